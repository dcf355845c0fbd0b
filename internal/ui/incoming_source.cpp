#include "internal/ui/incoming_source.h"

#include <utility>

#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::ui {
namespace {

class serviceAdapter final : public IncomingOrderService {
 public:
  explicit serviceAdapter(std::shared_ptr<incoming_orders::Service> s) : s_(std::move(s)) {}
  base::Status AcknowledgeOrder(const base::Context& ctx, std::string_view storeID,
                                std::string_view entryID) override {
    return s_->AcknowledgeOrder(ctx, storeID, entryID);
  }

 private:
  std::shared_ptr<incoming_orders::Service> s_;
};

class trackerAdapter final : public IncomingOrderTracker {
 public:
  explicit trackerAdapter(std::shared_ptr<incoming_orders::Tracker> t) : t_(std::move(t)) {}
  std::vector<IncomingOrderEntry> Entries() const override { return t_->Entries(); }
  void Remove(std::string_view id) override { t_->Remove(id); }

 private:
  std::shared_ptr<incoming_orders::Tracker> t_;
};

class partsSource final : public IncomingOrderSource {
 public:
  explicit partsSource(IncomingParts parts) : parts_(std::move(parts)) {}

  std::shared_ptr<IncomingOrderService> Service() override {
    auto s = parts_.Service ? parts_.Service() : nullptr;
    if (!s) return nullptr;
    return std::make_shared<serviceAdapter>(std::move(s));
  }
  base::Result<std::string> StoreID(const base::Context& ctx) override {
    if (!parts_.StoreID) return base::Error(incoming_orders::kConnectModuleNotSet);
    return parts_.StoreID(ctx);
  }
  std::shared_ptr<IncomingOrderTracker> Tracker() override {
    auto t = parts_.Tracker ? parts_.Tracker() : nullptr;
    if (!t) return nullptr;
    return std::make_shared<trackerAdapter>(std::move(t));
  }

 private:
  IncomingParts parts_;
};

}  // namespace

std::shared_ptr<IncomingOrderSource> NewIncomingOrderSource(IncomingParts parts) {
  return std::make_shared<partsSource>(std::move(parts));
}

std::shared_ptr<IncomingOrderSource> SourceOfModule(std::shared_ptr<incoming_orders::Module> m) {
  if (!m) return nullptr;
  return NewIncomingOrderSource({
      .Service = [m] { return m->Service(); },
      .Tracker = [m] { return m->Tracker(); },
      .StoreID = [m](const base::Context& ctx) { return m->StoreID(ctx); },
  });
}

}  // namespace viza::ui
