// The incoming orders module ("incoming_orders"). Until incoming orders are
// built it holds the cloud-link module and starts and stops cleanly.
//
// Thread-safety: follows the core::Module contract.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/modules/connect/module.h"

namespace viza::incoming_orders {

class Module : public core::Module {
 public:
  explicit Module(std::shared_ptr<connect::Module> connect) : connect_(std::move(connect)) {}

  std::vector<std::string> Dependencies() const override { return {"connect"}; }
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return "incoming_orders"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Incoming Orders"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

 private:
  std::shared_ptr<connect::Module> connect_;
  core::ModuleDeps deps_;
};

std::shared_ptr<Module> NewModule(std::shared_ptr<connect::Module> connect);

}  // namespace viza::incoming_orders
