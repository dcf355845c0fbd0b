// The Inventory screen of checkout mode ("inventory"): a live stock look-up
// of the chosen store's products in the cloud, by name, SKU or barcode,
// narrowed by one of four stock filters. It only reads.
//
// Each search is a look-up action (the text and filter it is for) whose
// answer lands on the frame, so all state below is the frame task's. A
// search asked for while one runs waits for it and only the latest such
// search is sent, so a slow answer for an old text or filter never replaces
// a newer one, and a Refresh pressed while the same search runs is that
// search.
//
// Thread-safety: Layout, Refresh and the test accessors run on the frame
// task; Stop (and the destructor) on any thread once the frame no longer
// lays the screen out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/lookup_services.h"

namespace viza::ui::checkout {

inline constexpr std::string_view kInventoryID = "inventory";
inline constexpr int kInventoryPageSize = 50;
inline constexpr std::string_view kNoStoreSelected = "No store selected";

// One product of the stock answer.
struct invProduct {
  std::string ID;
  std::string PublicID;
  std::string Slug;
  std::string Name;
  std::string Price;
  std::string RawPrice;
  std::string Currency;
  std::string Barcode;
  std::string ProductType;
  std::string AvailStock;
  bool Enabled = false;
  bool OnDemand = false;
  std::string LowThresh;
  std::string OverThresh;
};
void from_json(const nlohmann::json& j, invProduct& p);

// The request path of one search; the query goes as one query value, so
// "&", "=", "#" and "+" in it cannot add or end parameters.
std::string inventoryPath(std::string_view storeID, std::string_view query,
                          std::string_view stockFilter);

struct StockText {
  std::string Text;
  gui::Color Color;
  friend bool operator==(const StockText&, const StockText&) = default;
};
// "On Demand"; "N left" under 5; "N available" from 5; else "Out of Stock".
StockText stockText(const invProduct& p);
// The price shown ("price", else "raw_price"); empty when both are.
std::string shownPrice(const invProduct& p, std::string_view currency);

class InventoryPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // `frame` must outlive the panel. Without a checkout module the screen
  // shows "No store selected" and sends nothing.
  InventoryPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                 base::Logger logger);
  // Over given services (tests, or a window without the module).
  InventoryPanel(LookupServices services, gui::Frame* frame, base::Logger logger);
  ~InventoryPanel() override;
  InventoryPanel(const InventoryPanel&) = delete;
  InventoryPanel& operator=(const InventoryPanel&) = delete;

  std::string ID() const override { return std::string(kInventoryID); }
  std::string Title() const override { return "Inventory"; }
  std::string Icon() const override { return ""; }
  // The next frame searches with an empty query and the chosen filter.
  void Refresh() override { needsLoad_ = true; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // For tests.
  components::TextField& SearchField() { return searchField_; }
  const std::vector<invProduct>& Products() const { return products_; }
  bool Loading() const { return search_.Busy(); }
  const std::string& ErrorMessage() const { return errorMsg_; }
  const std::string& StockFilter() const { return stockFilter_; }
  const std::string& LastQuery() const { return lastQuery_; }

 private:
  void doSearch(std::string query);
  gui::Dimensions layoutBody(gui::Context& ctx, const gui::Theme& th, const std::string& currency);
  gui::Dimensions layoutProductRow(gui::Context& ctx, const gui::Theme& th,
                                   const std::string& currency, const invProduct& p);

  LookupServices services_;
  bool hasModule_;
  gui::Frame* frame_;
  base::Logger logger_;

  // The frame task's state.
  components::TextField searchField_;
  std::string lastQuery_;
  std::vector<invProduct> products_;
  std::string errorMsg_;
  std::string stockFilter_;
  gui::Clickable filterBtns_[4];
  gui::Clickable refreshBtn_;
  gui::List scrollList_;
  bool needsLoad_ = true;
  gui::Action<std::vector<invProduct>> search_;
};

std::shared_ptr<InventoryPanel> NewInventoryPanel(std::shared_ptr<::viza::checkout::Module> module,
                                                  gui::Frame* frame, base::Logger logger);

}  // namespace viza::ui::checkout
