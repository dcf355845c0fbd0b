#include "internal/ui/panels/checkout/lookup_services.h"

#include "internal/modules/auth/module.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/checkout/module.h"

namespace viza::ui::checkout {

std::string LookupServices::currency() const {
  std::optional<auth::StoreInfo> s = store();
  return s ? s->Currency : "";
}

LookupServices LookupServicesFor(std::shared_ptr<auth::Module> accounts) {
  LookupServices s;
  s.Client = [accounts]() -> std::shared_ptr<connect::APIClient> {
    if (!accounts) return nullptr;
    std::shared_ptr<auth::Service> svc = accounts->Service();
    return svc ? svc->Client() : nullptr;
  };
  s.Store = [accounts]() -> std::optional<auth::StoreInfo> {
    if (!accounts || !accounts->State()) return std::nullopt;
    return accounts->State()->Store();
  };
  return s;
}

LookupServices LookupServicesFor(std::shared_ptr<::viza::checkout::Module> module) {
  LookupServices s;
  s.Client = [module]() -> std::shared_ptr<connect::APIClient> {
    return module ? LookupServicesFor(module->Auth()).client() : nullptr;
  };
  s.Store = [module]() -> std::optional<auth::StoreInfo> {
    return module ? LookupServicesFor(module->Auth()).store() : std::nullopt;
  };
  return s;
}

}  // namespace viza::ui::checkout
