/*
 * Turns start at log-in on and off through a single desktop entry file. The constructor fixes its
 * name and path from the environment, and the file's presence is the only state: Enable() writes
 * it whole, Disable() unlinks it and IsEnabled() tries to open it.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/fileutil.h"
#include "internal/platform/appid/appid.h"
#include "internal/platform/autostart.h"

namespace viza::platform {

namespace fs = std::filesystem;

namespace {

std::string AutostartDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    return (fs::path(x) / "autostart").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : "") / ".config" / "autostart").string();
}

}  // namespace

std::string DesktopExecValue(const std::string& program) {
  // Quoting: inside double quotes ", `, $ and \ take a backslash, "%" is
  // doubled. The value is also a string whose own backslashes are doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The string layer must come second, so that it also doubles the backslashes added by quoting. A
  // "$" in the path ends up as "\\$", and one backslash becomes four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

SystemAutoStart::SystemAutoStart()
    : name_(appid::Dir()),
      path_((fs::path(AutostartDir()) / (appid::Dir() + ".desktop")).string()) {}

base::Result<bool> SystemAutoStart::IsEnabled() {
  std::ifstream in(path_);
  return in.good();
}

base::Status SystemAutoStart::Enable() {
  std::string exe = BASE_TRY_WRAP(base::ExecutablePath(), "get executable path");
  std::error_code ec;
  // A directory that already exists leaves ec clear, so only a real failure stops here.
  fs::create_directories(fs::path(path_).parent_path(), ec);
  if (ec) return base::Wrap(base::Error(ec.message()), "create autostart directory");
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name_ +
                      "\nExec=" + DesktopExecValue(exe) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  BASE_TRY_WRAP(base::WriteFileAtomic(path_, entry, 0644), "write autostart entry");
  return {};
}

base::Status SystemAutoStart::Disable() {
  // An entry that is already gone counts as success, so Disable() can be repeated.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Error(std::string("remove autostart entry: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace viza::platform
