// The sell screen's product configurator: every picked or scanned product
// passes through an options look-up on a background task; one with option
// groups or an open price opens a modal dialog where staff choose options
// within each group's limits and type the price within the product's
// limits; the confirmed choice becomes one cart line.
//
// productConfigurator is the dialog (its rules testable without a window);
// OptionsConfigurator is the sell screen's part around it: the stock checks,
// the one look-up at a time, and the hand-over to the cart.
//
// Thread-safety: the frame task's, except the look-up task, which only
// stages its answer under mu_ and asks for a redraw.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panels/checkout/catalog_search.h"
#include "internal/ui/panels/checkout/parts.h"

namespace viza::ui::checkout {

inline constexpr std::chrono::milliseconds kConfiguratorReveal{160};
inline constexpr std::string_view kLoadingOptions = "Loading options...";
// F2 while a product is on its way to the sale: the payment waits for it.
inline constexpr std::string_view kPaymentAfterOptions =
    "Payment opens once the options are chosen";

// How many options of the group staff must choose.
int64_t groupMinimum(const ::viza::checkout::ProductOptionGroup& g);
// Whether staff may choose the option.
bool optionAvailable(const ::viza::checkout::ProductOption& o);

// What staff confirmed.
struct configuredSelection {
  ::viza::checkout::SearchResult Product;
  base::Decimal Price;
  // In group order, then option order.
  std::vector<::viza::checkout::SelectedOption> Options;
};

// The answer of Handle for one frame.
struct configuratorOutcome {
  std::optional<configuredSelection> Selection;
  // The dialog closed this frame (with a selection or without).
  bool Done = false;
};

class productConfigurator {
 public:
  productConfigurator();

  void Open(std::vector<::viza::checkout::ProductOptionGroup> groups,
            ::viza::checkout::SearchResult product);
  bool Active() const { return product_.has_value(); }
  void Cancel();
  configuratorOutcome Handle(gui::Context& ctx);
  // Selects or deselects one option under its group's rules.
  void toggle(const ::viza::checkout::ProductOptionGroup& g,
              const ::viza::checkout::ProductOption& o);
  // The price and an empty message when staff may confirm; else the message.
  std::pair<base::Decimal, std::string> validate() const;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);

  // For tests and the screen.
  const std::string& errorText() const { return errorText_; }
  components::TextField& priceField() { return priceField_; }
  bool isSelected(std::string_view groupID, std::string_view optionID) const;
  const std::vector<::viza::checkout::ProductOptionGroup>& groups() const { return groups_; }

 private:
  gui::Dimensions layoutGroup(gui::Context& ctx, const gui::Theme& th,
                              const ::viza::checkout::ProductOptionGroup& g);
  gui::Dimensions optionRow(gui::Context& ctx, const gui::Theme& th,
                            const ::viza::checkout::ProductOptionGroup& g,
                            const ::viza::checkout::ProductOption& o);
  gui::Dimensions layoutContent(gui::Context& ctx, const gui::Theme& th);

  std::optional<::viza::checkout::SearchResult> product_;
  std::vector<::viza::checkout::ProductOptionGroup> groups_;
  std::map<std::string, ::viza::checkout::SelectedOption, std::less<>> selected_;
  std::map<std::string, gui::Clickable, std::less<>> optionBtns_;
  components::TextField priceField_;
  gui::Clickable cancelBtn_, confirmBtn_;
  gui::List groupList_;
  std::string errorText_;
  // The price the error was given for: a new price clears it.
  std::string errorPrice_;
  // Enter in the price field, taken by the next Handle.
  bool priceSubmitted_ = false;
  components::Tween reveal_;
};

// The option groups of a product, read on a background task.
using OptionsLookup = std::function<base::Result<std::vector<::viza::checkout::ProductOptionGroup>>(
    const base::Context& ctx, const std::string& productID)>;

struct OptionsConfiguratorDeps {
  ::viza::checkout::Cart* Cart = nullptr;
  // Empty or answering an error: the product is not added.
  OptionsLookup Lookup;
  // The line was added: the scan flash text.
  std::function<void(std::string)> Added;
  // A refusal, shown in place of the product list (empty text clears it);
  // `scanned` says whether the product came from a scan.
  std::function<void(std::string, bool scanned)> Refused;
  // Gives the search field the focus in the next frame.
  std::function<void()> FocusSearch;
  gui::Frame* Frame = nullptr;
  // Empty: a thread of the object's own, waited for by Stop.
  TaskRunner Run;
  base::Context Life;
};

// The look-up's answer, staged for the frame task.
struct pendingConfigure {
  ::viza::checkout::SearchResult result;
  std::vector<::viza::checkout::ProductOptionGroup> groups;
  std::string errMsg;
  bool scanned = false;
};

class OptionsConfigurator final : public ProductConfigurator {
 public:
  explicit OptionsConfigurator(OptionsConfiguratorDeps deps);
  ~OptionsConfigurator() override;

  bool open() const override { return dialog_.Active(); }
  bool loadingOptions() const override;
  bool choosing() const override;
  void addOrConfigure(const ::viza::checkout::SearchResult& product, bool scanned) override;
  void drainStaged() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  void finishConfigure(pendingConfigure p);
  productConfigurator& dialog() { return dialog_; }

 private:
  void addedFlash(const ::viza::checkout::SearchResult& product);
  void refuse(std::string text, bool scanned);

  OptionsConfiguratorDeps deps_;
  base::CancelContext life_;
  std::atomic<bool> stopped_{false};
  base::WaitGroup tasks_;
  productConfigurator dialog_;

  mutable std::mutex mu_;
  // The product whose options are being read, while loading_.
  std::string optionsLookupFor_;
  bool loading_ = false;
  std::optional<pendingConfigure> pending_;
};

}  // namespace viza::ui::checkout
