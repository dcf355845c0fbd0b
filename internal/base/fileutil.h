// Small file helpers shared by the configuration, the platform layer and the
// stores of downloaded files.
//
// Thread-safety: plain functions; concurrent writers of one path must be
// serialised by the caller.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace viza::base {

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file with data through a temporary file and a rename, so a
// crash never leaves half a file. The new file gets the given mode.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The absolute path of the running program.
Result<std::string> ExecutablePath();

}  // namespace viza::base
