// What the customer and stock look-ups read: the one cloud client and the
// chosen store, asked afresh on every use (the sign-in service exists only
// once the modules have started, after the window is built).
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/modules/auth/state.h"

namespace viza::connect {
class APIClient;
}  // namespace viza::connect
namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::checkout {
class Module;
}  // namespace viza::checkout

namespace viza::ui::checkout {

struct LookupServices {
  // Null while there is no sign-in service yet.
  std::function<std::shared_ptr<connect::APIClient>()> Client;
  // None before a store is chosen.
  std::function<std::optional<auth::StoreInfo>()> Store;

  std::shared_ptr<connect::APIClient> client() const { return Client ? Client() : nullptr; }
  std::optional<auth::StoreInfo> store() const { return Store ? Store() : std::nullopt; }
  std::string currency() const;
};

// Through the accounts module: its state's store, its service's client. A
// null module answers none.
LookupServices LookupServicesFor(std::shared_ptr<auth::Module> accounts);
// The same through the checkout module's accounts module.
LookupServices LookupServicesFor(std::shared_ptr<::viza::checkout::Module> module);

}  // namespace viza::ui::checkout
