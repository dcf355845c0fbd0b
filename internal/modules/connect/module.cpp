#include "internal/modules/connect/module.h"

namespace viza::connect {

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  deps_ = deps;
  return {};
}

base::Status Module::Start(const base::Context&) { return {}; }
base::Status Module::Stop(const base::Context&) { return {}; }

std::shared_ptr<Module> NewModule() { return std::make_shared<Module>(); }

}  // namespace viza::connect
