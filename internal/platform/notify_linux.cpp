#include <libnotify/notify.h>

#include <mutex>

#include "internal/platform/notify.h"

namespace viza::platform {

namespace {

class desktopToaster final : public Toaster {
 public:
  explicit desktopToaster(std::string appName) : appName_(std::move(appName)) {}

  base::Status Show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    if (!notify_is_initted() && !notify_init(appName_.c_str())) {
      return base::Error("notification service unavailable");
    }
    std::string t(title);
    std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    if (n == nullptr) return base::Error("notification not created");
    GError* err = nullptr;
    gboolean shown = notify_notification_show(n, &err);
    g_object_unref(G_OBJECT(n));
    if (!shown) {
      std::string msg = err != nullptr && err->message != nullptr ? err->message : "not shown";
      if (err != nullptr) g_error_free(err);
      return base::Error(msg);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::string appName_;
};

}  // namespace

std::unique_ptr<Toaster> NewDesktopToaster(std::string appName) {
  return std::make_unique<desktopToaster>(std::move(appName));
}

}  // namespace viza::platform
