// The companions the sell screen draws beside its catalogue: the payment
// flow, the void screens, the cart column and the product configurator, as
// the small interfaces the screen uses of them, with stand-ins that never
// open until the real ones are mounted through CheckoutParts.
//
// Thread-safety: the frame task's, like the screen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::checkout {

// The pay overlay and the consumer-app scan checkout.
class PaymentOverlay {
 public:
  virtual ~PaymentOverlay() = default;
  // A payment is under way.
  virtual bool active() const = 0;
  // A scan checkout exists and is not set aside.
  virtual bool scanCheckoutShowing() const = 0;
  virtual void Start() = 0;
  virtual void Cancel() = 0;
  virtual gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme& th) = 0;
  virtual gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme& th) = 0;
  // The sale is placed and its confirmation shown.
  virtual bool showingPlacedSale() const { return false; }
  // Closes that confirmation for the next sale, leaving the cart (already
  // the next sale's) as it is; false (nothing done) when none is shown.
  virtual bool TakeNextSale() { return false; }
};

// The cancellations strip and centre.
class VoidCenter {
 public:
  virtual ~VoidCenter() = default;
  virtual bool open() const = 0;
  virtual gui::Dimensions LayoutStrip(gui::Context& ctx, const gui::Theme& th) = 0;
  virtual gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) = 0;
};

// The void and cancel-tab dialog.
class VoidDialog {
 public:
  virtual ~VoidDialog() = default;
  virtual bool open() const = 0;
  virtual gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) = 0;
  // Answers the tab to cancel once the cashier confirms; none when the sale
  // is gone.
  using ParkFunc = std::function<std::optional<::viza::checkout::DraftTab>()>;
  // Opens the cancel dialog of a tab; `message` gets the outcome from any
  // thread.
  virtual void openTabVoidDialog(const ::viza::checkout::DraftTab& tab, ParkFunc park,
                                 std::function<void(std::string)> message) = 0;
};

// The rules for deleting a parked tab: the text to show for a tap.
class TabDeleteFlow {
 public:
  virtual ~TabDeleteFlow() = default;
  virtual std::string Request(const ::viza::checkout::DraftTab& tab) = 0;
};

// The cart column beside the catalogue.
class CartColumn {
 public:
  virtual ~CartColumn() = default;
  virtual gui::Dimensions layoutCartPanel(gui::Context& ctx, const gui::Theme& th) = 0;
  // Acts on the clicks its controls took; true when one ended the frame's
  // event pass.
  virtual bool handleCartEvents(gui::Context&) { return false; }
};

// The options and price overlay, and the hand-over of a chosen product.
class ProductConfigurator {
 public:
  virtual ~ProductConfigurator() = default;
  // Holds a product: drawn over the screen, takes the frame's input.
  virtual bool open() const = 0;
  // A product's options are being looked up.
  virtual bool loadingOptions() const = 0;
  // A product was picked, or scanned (a refusal then also goes to the
  // action flash: the next search would clear it from the list).
  virtual void addOrConfigure(const ::viza::checkout::SearchResult& product, bool scanned) = 0;
  // Applies a finished look-up; on the frame task, with the dialog closed.
  virtual void drainStaged() {}
  // A picked product is not in the sale yet: its options are being looked
  // up, the answer waits for the frame, or the dialog is open.
  virtual bool choosing() const { return open() || loadingOptions(); }
  // Handles the dialog's clicks, then draws it while open.
  virtual gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) = 0;
  // Ends background work; nothing starts afterwards.
  virtual void Stop() {}
};

// What the screen mounts; each one left null gets its stand-in.
struct CheckoutParts {
  std::unique_ptr<PaymentOverlay> Payment;
  std::unique_ptr<VoidCenter> Center;
  std::unique_ptr<VoidDialog> Dialog;
  std::unique_ptr<TabDeleteFlow> TabDelete;
  std::unique_ptr<CartColumn> Cart;
  std::unique_ptr<ProductConfigurator> Configurator;
};

// Stand-ins: never open, draw nothing; the tab rule says nothing.
class ClosedPaymentFlow final : public PaymentOverlay {
 public:
  bool active() const override { return false; }
  bool scanCheckoutShowing() const override { return false; }
  void Start() override {}
  void Cancel() override {}
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme&) override;
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme&) override;
};

class ClosedVoidCenter final : public VoidCenter {
 public:
  bool open() const override { return false; }
  gui::Dimensions LayoutStrip(gui::Context&, const gui::Theme&) override { return {}; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override;
};

class ClosedVoidDialog final : public VoidDialog {
 public:
  bool open() const override { return false; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override;
  void openTabVoidDialog(const ::viza::checkout::DraftTab&, ParkFunc,
                         std::function<void(std::string)>) override {}
};

class SilentTabDelete final : public TabDeleteFlow {
 public:
  std::string Request(const ::viza::checkout::DraftTab&) override { return {}; }
};

}  // namespace viza::ui::checkout

namespace viza::checkout {
class Cart;
}

namespace viza::ui::checkout {

// Until the cart column is mounted: the lines with their quantities, the
// total and the action flash line.
class PlainCartColumn final : public CartColumn {
 public:
  // `cart` may be null; `flash` gives the action flash to show at a time.
  PlainCartColumn(::viza::checkout::Cart* cart, std::function<std::string(gui::Time)> flash)
      : cart_(cart), flash_(std::move(flash)) {}
  gui::Dimensions layoutCartPanel(gui::Context& ctx, const gui::Theme& th) override;

 private:
  ::viza::checkout::Cart* cart_;
  std::function<std::string(gui::Time)> flash_;
};

}  // namespace viza::ui::checkout
