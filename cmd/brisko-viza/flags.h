// The command line: six boolean switches, read by the usual rules of a flag
// reader ("-name", "--name", "-name=false"; parsing stops at the first
// argument that is not a flag or after "--").
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace viza::entry {

struct Flags {
  bool version = false;
  bool paths = false;
  bool stopRunning = false;
  bool headless = false;
  bool debug = false;
  bool noPersistAuth = false;
};

struct ParsedFlags {
  Flags flags;
  // 0 or 2 when the process must exit at once (help, malformed command line)
  // after writing errorText to standard error; -1 otherwise.
  int exitCode = -1;
  std::string errorText;
};

// args without the program name.
ParsedFlags ParseFlags(const std::vector<std::string>& args, const std::string& program);

// "Usage of <program>:" and every flag with its help text, sorted by name.
std::string Usage(const std::string& program);

}  // namespace viza::entry
