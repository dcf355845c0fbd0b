// Desktop notifications (toasts): a title and a body, no icon.
//
// Thread-safety: Show and Ready may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::platform {

class Toaster {
 public:
  virtual ~Toaster() = default;
  // Fails when the desktop refuses it or has no notification service.
  virtual base::Status Show(std::string_view title, std::string_view body) = 0;
  // Whether a notification service answers now, asked without showing one.
  virtual base::Status Ready() = 0;
};

// The desktop's notification service (libnotify over the session bus).
std::unique_ptr<Toaster> NewDesktopToaster(std::string appName);

}  // namespace viza::platform
