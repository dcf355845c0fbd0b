// The checkout engine's module ("checkout"). Until the engine is built it
// holds the accounts and cloud-link modules and starts and stops cleanly.
//
// Thread-safety: follows the core::Module contract.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/connect/module.h"

namespace viza::checkout {

class Module : public core::Module {
 public:
  Module(std::shared_ptr<auth::Module> auth, std::shared_ptr<connect::Module> connect)
      : auth_(std::move(auth)), connect_(std::move(connect)) {}

  std::vector<std::string> Dependencies() const override { return {"auth", "connect"}; }
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return "checkout"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Checkout"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

 private:
  std::shared_ptr<auth::Module> auth_;
  std::shared_ptr<connect::Module> connect_;
  core::ModuleDeps deps_;
};

std::shared_ptr<Module> New(std::shared_ptr<auth::Module> auth,
                            std::shared_ptr<connect::Module> connect);

}  // namespace viza::checkout
