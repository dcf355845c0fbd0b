// The card reader screen: pairs this till with a card reader for in-person
// payments through the cloud (registration code, optional label and
// location, with a look-up of the store's reader locations), shows the
// paired reader and unpairs it.
//
// Which view shows is read from the stored pairing every frame, so a
// pairing or unpairing made elsewhere switches it too. Pairing (30 s),
// fetching locations (20 s) and unpairing (it rewrites the configuration
// file) are gui::Actions, one at a time: while one runs every click is
// dropped and the pair button reads "Pairing…". The store id comes from the till's
// own pairing credentials; a cloud seen unreachable fails an action at once,
// before any request.
//
// Lifecycle: Stop (and the destructor) cancels and waits for the running
// action; the service and the resolver outlive the screen.
//
// Thread-safety: the frame task's; the actions' work only calls the service
// and the resolver.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/modules/stripeterminal/service.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::connect {
class AuthStore;
class Module;
class Reachability;
}  // namespace viza::connect

namespace viza::ui::stripeterminal_screen {

// What the screen needs of the cloud link; each may be absent.
class storeResolver {
 public:
  virtual ~storeResolver() = default;
  virtual connect::AuthStore* AuthStore() = 0;
  virtual std::shared_ptr<connect::Reachability> Reachability() = 0;
};

// The cloud link module as a resolver; it must outlive the resolver.
std::shared_ptr<storeResolver> ModuleResolver(std::shared_ptr<connect::Module> module);

// "Locations: Front — tml_1 · (unnamed) — tml_2", or the hint for none.
std::string locationsHint(const std::vector<::viza::stripeterminal::Location>& locations);

class Panel final : public ui::Panel, public Stoppable {
 public:
  // svc may be null (the screen then says so); connect may be null. window
  // is required: a task's result, which also ends the busy state, reaches
  // the screen only through it.
  Panel(std::shared_ptr<::viza::stripeterminal::Service> svc,
        std::shared_ptr<storeResolver> connect, gui::Frame& window, base::Logger logger);
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  std::string ID() const override { return "stripe-terminal"; }
  std::string Title() const override { return "Hardware → Card Reader"; }
  std::string Icon() const override { return "credit-card"; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  components::TextField codeField, labelField, locationField;

  bool isBusy() const;
  const std::string& statusMsg() const { return statusMsg_; }
  bool statusErr() const { return statusErr_; }
  const std::string& locHint() const { return locHint_; }

 private:
  void handleEvents(gui::Context& ctx);
  void onPair();
  void onUnpair();
  void onFetchLocations();
  bool offline() const;
  std::string resolveStoreID(const base::Context& ctx) const;
  void fail(std::string msg);

  gui::Dimensions header(gui::Context& ctx, const gui::Theme& th, std::string_view heading);
  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPaired(gui::Context& ctx, const gui::Theme& th,
                               const ::viza::stripeterminal::Config& cfg);
  gui::Dimensions detailRow(gui::Context& ctx, const gui::Theme& th, std::string_view caption,
                            std::string_view value);
  gui::Dimensions statusLine(gui::Context& ctx, const gui::Theme& th);

  std::shared_ptr<::viza::stripeterminal::Service> svc_;
  std::shared_ptr<storeResolver> connect_;
  gui::Frame& window_;
  base::Logger logger_;

  // A status line a task answers with; offline: it says the cloud is
  // unreachable.
  struct Said {
    std::string msg;
    bool err = true;
    bool offline = false;
  };
  // One runs at a time.
  gui::Action<Said> pair_;
  gui::Action<void> unpair_;
  struct Found {
    Said err;
    std::vector<::viza::stripeterminal::Location> found;
  };
  gui::Action<Found> locations_;

  // The frame's.
  gui::Clickable pairBtn_, unpairBtn_, locationsBtn_;
  gui::List list_;
  std::string statusMsg_;
  bool statusErr_ = false;
  // The status line says the cloud is unreachable: it goes once it is back.
  bool offlineErr_ = false;
  std::string locHint_;
  bool initialized_ = false;
};

}  // namespace viza::ui::stripeterminal_screen
