#include "internal/modules/auth/module.h"

#include <atomic>

namespace viza::auth {

namespace {
std::atomic<bool> gPersistAuthDisabled{false};
}  // namespace

void SetPersistAuthDisabled(bool disabled) { gPersistAuthDisabled.store(disabled); }
bool PersistAuthDisabled() { return gPersistAuthDisabled.load(); }

std::shared_ptr<AuthState> NewAuthState() { return std::make_shared<AuthState>(); }

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  deps_ = deps;
  return {};
}

base::Status Module::Start(const base::Context&) { return {}; }
base::Status Module::Stop(const base::Context&) { return {}; }

std::shared_ptr<Module> NewModule(std::shared_ptr<AuthState> state,
                                  std::shared_ptr<core::Module> analytics,
                                  std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(state), std::move(analytics), std::move(connect));
}

}  // namespace viza::auth
