// The product-analytics and self-update modules, until their packages land.
//
// Thread-safety: the modules follow the core::Module contract.
#pragma once

#include <memory>
#include <string>

#include "internal/core/module.h"

namespace viza::entry {

// "analytics", "Product Analytics", no dependencies.
std::shared_ptr<core::Module> NewAnalyticsModule(const std::string& version,
                                                 const std::string& deviceID);
// "updater", "Auto-Updater", no dependencies.
std::shared_ptr<core::Module> NewUpdaterModule(bool headless);

}  // namespace viza::entry
