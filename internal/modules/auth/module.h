// The accounts and sign-in module ("auth"), the signed-in state and the
// process-wide switch that stops the staff sign-in being kept across
// restarts. Until accounts are built the module starts and stops cleanly.
//
// Thread-safety: follows the core::Module contract; the switch may be read
// and set from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/module.h"

namespace viza::auth {

// Set from the command line before any module is built.
void SetPersistAuthDisabled(bool disabled);
bool PersistAuthDisabled();

std::shared_ptr<AuthState> NewAuthState();

class Module : public core::Module {
 public:
  Module(std::shared_ptr<AuthState> state, std::shared_ptr<core::Module> analytics,
         std::shared_ptr<connect::Module> connect)
      : state_(std::move(state)), analytics_(std::move(analytics)), connect_(std::move(connect)) {}

  std::vector<std::string> Dependencies() const override { return {"connect"}; }
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return "auth"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Dedoz Auth"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

 private:
  std::shared_ptr<AuthState> state_;
  std::shared_ptr<core::Module> analytics_;
  std::shared_ptr<connect::Module> connect_;
  core::ModuleDeps deps_;
};

std::shared_ptr<Module> NewModule(std::shared_ptr<AuthState> state,
                                  std::shared_ptr<core::Module> analytics,
                                  std::shared_ptr<connect::Module> connect);

}  // namespace viza::auth
