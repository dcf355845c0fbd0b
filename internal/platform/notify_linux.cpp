/*
 * Shows notifications through libnotify, whose functions are reached by pointers looked up at run
 * time. Show and Ready take the toaster's lock, get the shared function table and call init, which
 * must succeed before they use a pointer from it: it checks the table, then initializes libnotify
 * if needed. Failures come back as a Status.
 */
#include <libnotify/notify.h>

#include <mutex>

#include "internal/platform/dynlib.h"
#include "internal/platform/notify.h"

namespace viza::platform {

namespace {

// libnotify (and GLib under it) comes in with the first notification.
struct notifyLibrary {
  DynamicLibrary lib{"libnotify.so.4"};
  decltype(&notify_is_initted) IsInitted = nullptr;
  decltype(&notify_init) Init = nullptr;
  decltype(&notify_notification_new) New = nullptr;
  decltype(&notify_notification_show) Show = nullptr;
  decltype(&notify_get_server_info) ServerInfo = nullptr;
  decltype(&g_free) Free = nullptr;
  decltype(&g_object_unref) Unref = nullptr;
  decltype(&g_error_free) ErrorFree = nullptr;
  // One symbol not found makes lib.Status an error, and init then stops the caller before a null
  // pointer is called.
  notifyLibrary() {
    lib.Bind(IsInitted, "notify_is_initted");
    lib.Bind(Init, "notify_init");
    lib.Bind(New, "notify_notification_new");
    lib.Bind(Show, "notify_notification_show");
    lib.Bind(ServerInfo, "notify_get_server_info");
    // Found through libnotify's own dependencies.
    lib.Bind(Unref, "g_object_unref");
    lib.Bind(ErrorFree, "g_error_free");
    lib.Bind(Free, "g_free");
  }
};

class desktopToaster final : public Toaster {
 public:
  explicit desktopToaster(std::string appName) : appName_(std::move(appName)) {}

  base::Status Show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    const notifyLibrary& api = library();
    BASE_TRY(init(api));
    std::string t(title);
    std::string b(body);
    NotifyNotification* n = api.New(t.c_str(), b.c_str(), nullptr);
    if (n == nullptr) return base::Error("notification not created");
    GError* err = nullptr;
    gboolean shown = api.Show(n, &err);
    // Drops our reference whether or not it was shown; err is a separate allocation and stays
    // readable.
    api.Unref(n);
    if (!shown) {
      // A failure may leave err null, hence the fixed text.
      std::string msg = err != nullptr && err->message != nullptr ? err->message : "not shown";
      if (err != nullptr) api.ErrorFree(err);
      return base::Error(msg);
    }
    return {};
  }

  base::Status Ready() override {
    std::lock_guard lock(mu_);
    const notifyLibrary& api = library();
    BASE_TRY(init(api));
    // Asks the service for its name over the session bus: no answer, no
    // notification would show either.
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    const bool answered = api.ServerInfo(&name, &vendor, &version, &spec);
    // The strings belong to the caller; g_free ignores those still null after a failed call.
    for (char* s : {name, vendor, version, spec}) api.Free(s);
    if (!answered) return base::Error("no notification service is running on this desktop");
    return {};
  }

 private:
  static const notifyLibrary& library() {
    // Built once, on first use, and shared by all toasters; concurrent first calls wait until it
    // is complete.
    static const notifyLibrary api;
    return api;
  }
  base::Status init(const notifyLibrary& api) {
    BASE_TRY(api.lib.Status());
    // Initialization is per process, so a later toaster's appName_ goes unused while libnotify
    // stays initialized.
    if (!api.IsInitted() && !api.Init(appName_.c_str())) {
      return base::Error("notification service unavailable");
    }
    return {};
  }

  std::mutex mu_;
  std::string appName_;
};

}  // namespace

std::unique_ptr<Toaster> NewDesktopToaster(std::string appName) {
  return std::make_unique<desktopToaster>(std::move(appName));
}

}  // namespace viza::platform
