/*
 * Ties the look-ups to the signed-in account: the functions put into a LookupServices own the
 * module they were given and ask it again on every call, so a client or store that appears later
 * is found without building new services. The checkout variant goes through the accounts variant.
 * The DecodeValue pair writes through the reference in its wrapper only after the value has
 * converted.
 */
#include "internal/ui/panels/checkout/lookup_services.h"

#include "internal/base/json.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/checkout/module.h"

namespace viza::ui::checkout {

base::Status DecodeValue(const nlohmann::json& v, std::string_view, wireCount& out) {
  base::Result<int64_t> n = base::FlexInt64(v);
  if (!n.ok()) return n.error();
  out.Value = *n;
  return {};
}

base::Status DecodeValue(const nlohmann::json& v, std::string_view, wireFlag& out) {
  base::Result<bool> b = base::FlexBool(v);
  if (!b.ok()) return b.error();
  out.Value = *b;
  return {};
}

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
    // A null accounts module is handled one step down, where both look-ups answer none.
    return module ? LookupServicesFor(module->Auth()).client() : nullptr;
  };
  s.Store = [module]() -> std::optional<auth::StoreInfo> {
    return module ? LookupServicesFor(module->Auth()).store() : std::nullopt;
  };
  return s;
}

}  // namespace viza::ui::checkout
