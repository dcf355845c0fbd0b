#include "internal/modules/checkout/module.h"

namespace viza::checkout {

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  deps_ = deps;
  return {};
}

base::Status Module::Start(const base::Context&) { return {}; }
base::Status Module::Stop(const base::Context&) { return {}; }

std::shared_ptr<Module> New(std::shared_ptr<auth::Module> auth,
                            std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(auth), std::move(connect));
}

}  // namespace viza::checkout
