/*
 * Turns the argument list into a Flags value by looking names up in one table that ties each
 * switch to its help text and its member. The same table feeds the usage text, so a switch added
 * there is parsed and documented at once. Reading ends at the first argument that is no flag; a
 * malformed or unknown flag ends it with exit code 2 and a message followed by the usage.
 */
#include "cmd/brisko-viza/flags.h"

#include <algorithm>
#include <utility>

#include "internal/base/textform.h"

namespace viza::entry {

namespace {

struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

// Sorted by name, the order of the usage text.
constexpr FlagDef kFlags[] = {
    {"debug", "enable debug logging and allocate a console on Windows", &Flags::debug},
    {"headless", "run without GUI (service mode)", &Flags::headless},
    {"no-persist-auth",
     "do not keep the dedoz sign-in across restarts (non-production profiles only, where it is "
     "on by default)",
     &Flags::noPersistAuth},
    {"paths", "print config/data paths for the active profile and exit", &Flags::paths},
    {"stop-running", "stop the running instance for the active profile and exit",
     &Flags::stopRunning},
    {"version", "print version and exit", &Flags::version},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += std::string("  -") + f.name + "\n    \t" + f.help + "\n";
  }
  return out;
}

ParsedFlags ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  ParsedFlags r;
  auto fail = [&](const std::string& why) {
    r.exitCode = 2;
    r.errorText = why + "\n" + Usage(program);
    return r;
  };
  for (const std::string& arg : args) {
    // A lone "-" is one character long and counts as an ordinary argument, so it ends the flags
    // too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits: "-debug=a=b" gives the name "debug" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      // Reached only when the table has no match. A value is not looked at, so "-help=false"
      // prints the usage as well.
      if (name == "help" || name == "h") {
        r.exitCode = 0;
        r.errorText = Usage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    bool on = true;
    if (hasValue) {
      auto parsed = base::ParseBool(value);
      if (!parsed.ok()) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name +
                    ": parse error");
      }
      on = *parsed;
    }
    // A repeated flag overwrites the earlier one: "-debug -debug=false" leaves debug off.
    r.flags.*(f->field) = on;
  }
  return r;
}

}  // namespace viza::entry
