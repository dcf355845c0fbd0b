// The data directory is private to its user, like the per-user application
// data folder it stands in for: the store's sales and customers, the log and
// the configuration are nobody else's to read.
//
// Thread-safety: a plain function; call it before anything else uses the
// directory.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace viza::platform {

// Creates dir (and missing parents) with mode 0700, or takes every group and
// other permission off an existing one and off everything of this user in
// it. Symbolic links are not followed. The first failure is returned; the
// others are still tried.
base::Status MakePrivateDir(const std::string& dir);

}  // namespace viza::platform
