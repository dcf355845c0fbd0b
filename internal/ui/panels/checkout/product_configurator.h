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
// A look-up and the dialog belong to the sale they were picked for: an
// answer or a dialog whose sale was parked, cleared or paid meanwhile adds
// nothing to the sale there now, and staff are told.
//
// Thread-safety: the frame task's; the look-up's work reads only the
// catalogue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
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
// A look-up answered for a sale parked, cleared or paid meanwhile.
inline constexpr std::string_view kNotAddedSaleChanged =
    "Not added: the sale changed while its options loaded";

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
  std::string productName() const { return product_ ? product_->Name : std::string(); }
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
  int errorPlaceHeight(gui::Context& ctx, const gui::Theme& th);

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
  // The error's kept place in pixels, the tallest since Open.
  int errorPlaceH_ = 0;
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
  // Where the look-up answers; null: a queue of the object's own, run by
  // its Layout.
  gui::Frame* Frame = nullptr;
  base::Logger Logger;
};

// The look-up's answer, kept for the frame's hand-over.
struct pendingConfigure {
  ::viza::checkout::SearchResult result;
  std::vector<::viza::checkout::ProductOptionGroup> groups;
  std::string errMsg;
  bool scanned = false;
  // The cart's sale the product was picked for.
  uint64_t sale = 0;
};

class OptionsConfigurator final : public ProductConfigurator {
 public:
  explicit OptionsConfigurator(OptionsConfiguratorDeps deps);
  ~OptionsConfigurator() override;

  bool open() const override { return dialog_.Active(); }
  bool loadingOptions() const override { return lookup_.Busy(); }
  bool choosing() const override;
  void addOrConfigure(const ::viza::checkout::SearchResult& product, bool scanned) override;
  void drainStaged() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  void finishConfigure(pendingConfigure p);
  productConfigurator& dialog() { return dialog_; }

 private:
  using Groups = std::vector<::viza::checkout::ProductOptionGroup>;

  void addedFlash(const ::viza::checkout::SearchResult& product);
  void refuse(std::string text, bool scanned);
  std::string saleID() const;
  // Closes a dialog whose sale is no longer in the cart, saying so.
  void dropDialogOfGoneSale();

  OptionsConfiguratorDeps deps_;
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  productConfigurator dialog_;
  // The sale the open dialog adds to.
  uint64_t dialogSale_ = 0;
  // The frame task's, as is the rest.
  std::optional<pendingConfigure> pending_;
  // A pick refused while a look-up ran is said in the refusal line, which
  // goes when the look-up lands.
  bool saidBusy_ = false;
  // The product of the running look-up.
  std::string lookupFor_;
  gui::Action<Groups> lookup_;
};

}  // namespace viza::ui::checkout
