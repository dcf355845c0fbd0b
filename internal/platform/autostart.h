// Start at log-in for the current user. On this platform the entry is an XDG
// autostart file, ~/.config/autostart/<Dir>.desktop, that runs the program's
// own executable with no arguments.
//
// Thread-safety: the operations touch only the entry's file; call them from
// one thread at a time.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace viza::platform {

class AutoStartManager {
 public:
  virtual ~AutoStartManager() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status Enable() = 0;
  // Whether start at log-in is on; never fails on this platform.
  virtual base::Result<bool> IsEnabled() = 0;
};

class SystemAutoStart : public AutoStartManager {
 public:
  // The entry is named after the profile's folder name, fixed now.
  SystemAutoStart();

  base::Status Disable() override;
  base::Status Enable() override;
  base::Result<bool> IsEnabled() override;

  // Where the entry lives: $XDG_CONFIG_HOME/autostart or ~/.config/autostart.
  std::string EntryPath() const { return path_; }

 private:
  std::string name_;
  std::string path_;
};

// The Exec line value for a program path, quoted and escaped as desktop
// entries require.
std::string DesktopExecValue(const std::string& program);

}  // namespace viza::platform
