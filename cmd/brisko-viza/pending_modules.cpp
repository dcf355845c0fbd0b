// Stand-ins for the analytics and updater modules; replaced when
// internal/modules/analytics and internal/modules/updater exist.
#include "cmd/brisko-viza/pending_modules.h"

namespace viza::entry {

namespace {

// Does no work: lifecycle calls return a default-constructed status, and only the ID and name
// passed at construction tell instances apart.
class PendingModule : public core::Module {
 public:
  PendingModule(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  std::vector<std::string> Dependencies() const override { return {}; }
  // Reports OK even before Init or after Stop, since no running state is kept.
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return id_; }
  base::Status Init(const base::Context&, const core::ModuleDeps&) override { return {}; }
  std::string Name() const override { return name_; }
  base::Status Start(const base::Context&) override { return {}; }
  base::Status Stop(const base::Context&) override { return {}; }

 private:
  std::string id_;
  std::string name_;
};

}  // namespace

// Both strings are ignored; the signature takes the same version and device ID arguments that
// RegisterModules passes to analytics::NewModule.
std::shared_ptr<core::Module> NewAnalyticsModule(const std::string&, const std::string&) {
  return std::make_shared<PendingModule>("analytics", "Product Analytics");
}

// The flag is ignored, so true and false give equivalent modules.
std::shared_ptr<core::Module> NewUpdaterModule(bool) {
  return std::make_shared<PendingModule>("updater", "Auto-Updater");
}

}  // namespace viza::entry
