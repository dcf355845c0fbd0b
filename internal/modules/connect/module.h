// The cloud link's lifecycle module ("connect"). Until the cloud link is
// built it holds its dependencies and starts and stops cleanly.
//
// Thread-safety: follows the core::Module contract.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"

namespace viza::connect {

class Module : public core::Module {
 public:
  std::vector<std::string> Dependencies() const override { return {}; }
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return "connect"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Darav Izuvava"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

 private:
  core::ModuleDeps deps_;
};

// A module with nothing set yet; Init and Start do the work.
std::shared_ptr<Module> NewModule();

}  // namespace viza::connect
