#include "internal/modules/incoming_orders/module.h"

namespace viza::incoming_orders {

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  deps_ = deps;
  return {};
}

base::Status Module::Start(const base::Context&) { return {}; }
base::Status Module::Stop(const base::Context&) { return {}; }

std::shared_ptr<Module> NewModule(std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(connect));
}

}  // namespace viza::incoming_orders
