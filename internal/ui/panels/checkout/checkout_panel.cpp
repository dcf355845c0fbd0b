#include "internal/ui/panels/checkout/checkout_panel.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/search.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/imagecache/imagecache.h"
#include "internal/ui/panels/checkout/age_check_ui.h"
#include "internal/ui/panels/checkout/cart_column.h"
#include "internal/ui/panels/checkout/catalog_view.h"
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/print_attention.h"
#include "internal/ui/panels/checkout/product_configurator.h"
#include "internal/ui/panels/checkout/void_center.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using gui::Point;
using ::viza::checkout::SearchResult;

namespace {

constexpr std::chrono::seconds kActionFlashFor{5};
constexpr std::chrono::seconds kModuleStartRetry{1};

// A circular arrow, drawn in the caller's colour.
constexpr std::string_view kRefreshSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<path fill="#000" d="M12 4a8 8 0 1 0 7.75 10h-2.1A6 6 0 1 1 12 6c1.6 0 3.1.7 4.2 1.8L13 11h7V4)"
    R"(l-2.35 2.35A7.96 7.96 0 0 0 12 4z"/></svg>)";

// The screen's widget kit only needs sizes scaled with the theme.
float Sp(const gui::Theme& th, float v) { return v * th.TextSize / 16; }

Dimensions Label(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                 gui::Color color, std::string_view face = {},
                 gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = c::KitStyle(th, Sp(th, sp), weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return c::KitLabel(ctx, th, st, text);
}

// The whole area, its content centred.
Dimensions Centred(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return gui::Stack{gui::Direction::kCenter}.Layout(k, {gui::Expanded([](Context& e) {
                                                          return Dimensions{e.Constraints.Min, 0};
                                                        }),
                                                        gui::Stacked([&](Context& s) {
                                                          s.Constraints.Min = {0, 0};
                                                          return w(s);
                                                        })});
}

Dimensions FullWidth(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

Dimensions Exact(Context& ctx, Point size, gui::WidgetRef w) {
  return gui::WithConstraints(ctx, gui::Constraints::Exact(size), w);
}

}  // namespace

CheckoutPanel::CheckoutPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                             base::Logger logger, std::shared_ptr<config::Provider> cfg,
                             CheckoutPanelOptions options)
    : module_(std::move(module)),
      cart_(options.Cart != nullptr ? options.Cart
            : module_               ? &module_->Cart()
                                    : nullptr),
      tabs_(options.Tabs != nullptr ? options.Tabs
            : module_               ? &module_->DraftTabs()
                                    : nullptr),
      frame_(frame),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      clock_(options.Clock),
      searchSvc_(options.Search ? std::move(options.Search)
                                : [m = module_.get()]() { return m ? m->Search() : nullptr; }),
      run_(options.Run),
      search_(CatalogSearchDeps{
          .Search = searchSvc_,
          .Customers = options.Customers
                           ? options.Customers
                           : [m = module_.get()]() { return m ? m->Customers() : nullptr; },
          .Frame = frame,
          .Logger = logger_,
          .After = options.After,
          .Clock = options.Clock,
      }),
      refreshIcon_(c::Icon::FromSVG(kRefreshSVG)) {
  searchField_.Hint = std::string(kSearchHint);
  searchField_.Editor.SingleLine = true;
  searchField_.Editor.Submit = true;
  // A wedge scanner types into whatever has the focus: codes typed while no
  // other text field has it land here.
  searchField_.Editor.TakeStrayText = true;
  // A code that stays (a miss, a name search) is replaced by the next scan
  // rather than prefixed to it, even one typed before this screen took the
  // first.
  searchField_.Editor.SelectOnSubmit = true;
  // Reached only when the event pass did not take the Enter itself (an
  // overlay held the screen's input).
  searchField_.OnSubmit = [this] { submitSearch(searchField_.Text()); };

  imagecache::Options io;
  io.Capacity = 256;
  io.Timeout = std::chrono::seconds(10);
  imgCache_ = imagecache::Cache::New(frame, io);

  CheckoutParts& parts = options.Parts;
  mountVoidParts(parts, module_, frame, logger_, tabs_,
                 [this](std::string text) { search_.flashFromBackground(std::move(text)); });
  ::viza::checkout::Cart* cart = cart_;
  if (parts.Payment) {
    paymentFlow_ = std::move(parts.Payment);
  } else {
    paymentFlow_ = NewPaymentFlow(module_, frame, logger_,
                                  PaymentFlowOptions{.After = options.After,
                                                     .Cart = cart_,
                                                     .Customers = options.Customers,
                                                     .Online = options.Online,
                                                     .StationStrip = layoutStationStrip});
  }
  if (frame == nullptr) ownFrame_ = std::make_unique<gui::QueuedFrame>();
  kitchen_ = std::make_unique<gui::Action<std::string>>(
      frame != nullptr ? *frame : *ownFrame_,
      gui::ActionOptions{
          .Name = "Kitchen send", .Deadline = std::chrono::seconds(60), .Logger = logger_});
  voidCenter_ = parts.Center ? std::move(parts.Center) : std::make_unique<ClosedVoidCenter>();
  voidDialog_ = parts.Dialog ? std::move(parts.Dialog) : std::make_unique<ClosedVoidDialog>();
  tabDelete_ = parts.TabDelete ? std::move(parts.TabDelete) : std::make_unique<SilentTabDelete>();
  auto storeCurrency = [m = module_.get()]() -> std::string {
    if (m == nullptr || !m->Auth() || !m->Auth()->State()) return {};
    auto store = m->Auth()->State()->Store();
    return store ? store->Currency : std::string();
  };
  tabPending_ = std::move(options.TabPending);
  online_ = std::move(options.Online);
  if (cart != nullptr) {
    ageCheck_ = std::make_unique<AgeCheckUI>(AgeCheckDeps{
        .Cart = cart,
        .Flash =
            [this](std::string text) {
              setActionFlash(std::move(text), frameNow_, c::ToneWarning);
            },
        .Frame = frame,
        .Clock = options.Clock,
    });
  }
  if (options.PrintBus != nullptr || options.Failover) {
    attention_ = std::make_unique<printAttention>(PrintAttentionDeps{
        .Bus = options.PrintBus,
        .Resolve = std::move(options.Failover),
        .Frame = frame,
        .Logger = logger_,
        .Clock = options.Clock,
    });
  } else {
    // Built with the screen, before the window starts the print queues, so
    // that a job the queue reports at its start is seen.
    attention_ = newPrintAttention(module_, frame, logger_);
  }
  receipt_ = options.Receipt ? std::move(options.Receipt) : [m = module_.get()]() {
    return m != nullptr ? m->Receipt() : nullptr;
  };
  tabBar_ = std::make_unique<DraftTabBar>(TabBarDeps{
      .Tabs = tabs_,
      .Cart = cart,
      .StoreCurrency = storeCurrency,
      .Pending = [this](const std::string& id) { return tabCancelPending(id); },
      .TabDelete = tabDelete_.get(),
      .Flash = [this](std::string text) { setActionFlash(std::move(text), frameNow_); },
      .Clock = options.Clock,
      .Frame = frame,
  });
  if (parts.Cart) {
    cartColumn_ = std::move(parts.Cart);
  } else if (cart != nullptr) {
    auto lines = std::make_unique<CartLines>(CartColumnDeps{
        .Cart = cart,
        .Config = cfg_.get(),
        .StoreCurrency = storeCurrency,
        .Flash = [this](std::string text) { setActionFlash(std::move(text), frameNow_); },
        .RequestReset = [this] { requestCartReset(); },
        .Thumbnail = [this](Context& ctx, const gui::Theme& th, std::string_view name,
                            std::string_view url,
                            float dp) { return layoutProductThumbnail(ctx, th, name, url, dp); },
        .ActionFlash = [this](gui::Time now) { return actionFlashAt(now); },
        .ActionFlashTone = [this] { return actionFlashTone_; },
        .TabBar = [this](Context& ctx,
                         const gui::Theme& th) { return tabBar_->layoutDraftTabBar(ctx, th); },
        .Line = [this](
                    Context& ctx, const gui::Theme& th, const ::viza::checkout::CartItem& it,
                    gui::WidgetRef line) { return ageCheck_->layoutCartLine(ctx, th, it, line); },
        .Actions = [this](Context& ctx,
                          const gui::Theme& th) { return layoutCartActions(ctx, th); },
        .Frame = frame,
    });
    cartLines_ = lines.get();
    cartColumn_ = std::move(lines);
  } else {
    cartColumn_ = std::make_unique<PlainCartColumn>(
        cart, [this](gui::Time now) { return actionFlashAt(now); });
  }
  if (parts.Configurator) {
    configurator_ = std::move(parts.Configurator);
  } else {
    OptionsLookup lookup = std::move(options.Options);
    if (!lookup) {
      lookup = [svc = searchSvc_](const base::Context& ctx, const std::string& id)
          -> base::Result<std::vector<::viza::checkout::ProductOptionGroup>> {
        ::viza::checkout::SearchService* s = svc ? svc() : nullptr;
        if (s == nullptr) return base::Error("the catalogue is not ready");
        return s->ProductOptions(ctx, id);
      };
    }
    configurator_ = std::make_unique<OptionsConfigurator>(OptionsConfiguratorDeps{
        .Cart = cart,
        .Lookup = std::move(lookup),
        .Added = [this](std::string text) { pendingScanFlash_ = std::move(text); },
        .Refused =
            [this](std::string text, bool scanned) {
              // A scanned product's refusal would go with the list's next
              // search: the flash line keeps it in view.
              if (scanned && !text.empty()) setActionFlash(text, frameNow_, c::ToneWarning);
              search_.setSearchErr(std::move(text));
            },
        .FocusSearch = [this] { focusSearchField_ = true; },
        .Frame = frame != nullptr ? frame : ownFrame_.get(),
        .Logger = logger_,
    });
  }

  if (module_ && module_->Bus()) {
    voidsUnsub_ = module_->Bus()->Subscribe(::viza::checkout::voids::kTopicVoidsChanged,
                                            [gate = busGate_, frame](const base::Context&) {
                                              gate->Run([frame] {
                                                if (frame != nullptr) frame->Invalidate();
                                              });
                                              return base::OkStatus();
                                            });
  }
}

CheckoutPanel::~CheckoutPanel() { Stop(); }

void CheckoutPanel::Stop() {
  if (voidsUnsub_) std::exchange(voidsUnsub_, nullptr)();
  busGate_->Close();
  search_.Stop();
  if (auto* s = dynamic_cast<Stoppable*>(paymentFlow_.get())) s->Stop();
  configurator_->Stop();
  attention_->Stop();
  kitchen_->Stop();
}

std::shared_ptr<CheckoutPanel> NewCheckoutPanel(std::shared_ptr<::viza::checkout::Module> module,
                                                gui::Frame* frame, base::Logger logger,
                                                std::shared_ptr<config::Provider> cfg,
                                                CheckoutPanelOptions options) {
  return std::make_shared<CheckoutPanel>(std::move(module), frame, std::move(logger),
                                         std::move(cfg), std::move(options));
}

bool CheckoutPanel::paying() const { return paymentFlow_->active(); }

void CheckoutPanel::submitSearch(std::string_view text) {
  // A code scanned over the sale just placed is the next customer's first
  // item: the confirmation gives way to it rather than the scan being lost.
  if (paying() && !base::TrimASCIISpace(text).empty()) paymentFlow_->TakeNextSale();
  search_.handleSearchSubmit(text, paying());
}

bool CheckoutPanel::tabCancelPending(const std::string& tabID) const {
  if (tabPending_) return tabPending_(tabID);
  if (!module_) return false;
  auto voids = module_->Voids();
  return voids != nullptr && voids->TabPending(tabID);
}

void CheckoutPanel::Refresh() {
  search_.Refresh(searchField_.Text());
  focusSearchField_ = true;
}

void CheckoutPanel::setActionFlash(std::string text, gui::Time now, c::StatusTone tone) {
  actionFlash_ = std::move(text);
  actionFlashTone_ = tone;
  actionFlashUntil_ = now + kActionFlashFor;
  if (frame_ != nullptr) frame_->InvalidateAt(actionFlashUntil_ + std::chrono::milliseconds(100));
}

std::string CheckoutPanel::actionFlashAt(gui::Time now) const {
  if (actionFlash_.empty() || now > actionFlashUntil_) return {};
  return actionFlash_;
}

void CheckoutPanel::applyDrained(const Drained& d, gui::Time now) {
  if (!d.Flash.empty()) {
    setActionFlash(d.Flash, now, std::exchange(pendingFlashTone_, c::ToneSuccess));
  }
  // Fresh clickables with each new list: a click on an old row never lands
  // on the row that took its place.
  if (d.Categories) categoryBtns_ = std::vector<gui::Clickable>(search_.categories().size());
  if (d.Results) resultBtns_ = std::vector<gui::Clickable>(search_.results().size());
}

void CheckoutPanel::handleEvents(Context& ctx, const gui::Theme& th) {
  if (configurator_->open()) return;
  stampCashier();
  applyDrained(search_.drainStaged(), ctx.Now);
  configurator_->drainStaged();
  if (configurator_->open()) return;

  // One scanned product per frame; a look-up of options under way holds the
  // rest back rather than drop them.
  if (!configurator_->loadingOptions() && !kitchenSending()) {
    if (std::optional<SearchResult> scanned = search_.takeScan()) {
      configurator_->addOrConfigure(*scanned, true);
      searchField_.Editor.SetText("");
      search_.afterScanTaken();
    }
  }
  if (focusSearchField_.exchange(false)) {
    searchField_.Editor.Focus();
  }
  if (refreshBtn_.Clicked(ctx) && !search_.isSyncing()) {
    search_.syncCheckoutProducts(true);
    search_.fetchCategories();
  }
  if (searchClearBtn_.Clicked(ctx)) {
    searchField_.Editor.SetText("");
    search_.clearProductSearch();
  }
  // Changes and Enter in the order they were typed, so that a scanner's
  // code and its Enter in one frame leave the scan as the newest request.
  c::EditorStyle style = c::DefaultEditorStyle(th, searchField_.Editor, searchField_.Hint);
  style.Text.Typeface = std::string(gui::kBodyFace);
  for (const gui::EditorEvent& e : style.Update(ctx)) {
    if (e.Kind == gui::EditorEventKind::kChange) {
      search_.textChanged(e.Text);
    } else if (e.Kind == gui::EditorEventKind::kSubmit) {
      submitSearch(e.Text);
    }
  }
  for (int i = 0; i < int(categoryBtns_.size()); ++i) {
    if (categoryBtns_[i].Clicked(ctx)) search_.selectCategory(i, searchField_.Text());
  }
  handleActionClicks(ctx);
  if (!kitchenSending()) tabBar_->handleClicks(ctx, paying());
  // The sale is held while the kitchen send runs, so that what is parked
  // is what was sent.
  if (kitchenSending()) return;
  if (!paying()) {
    const auto& results = search_.results();
    for (int i = 0; i < int(resultBtns_.size()); ++i) {
      if (resultBtns_[i].Clicked(ctx) && i < int(results.size())) {
        configurator_->addOrConfigure(results[i], false);
        ctx.Invalidate();
      }
    }
  }
  if (!pendingScanFlash_.empty())
    search_.setScanFlash(std::exchange(pendingScanFlash_, {}), ctx.Now);
  if (ageCheck_ && ageCheck_->handleAgeCheckEvents(ctx)) return;
  cartColumn_->handleCartEvents(ctx);
}

Dimensions CheckoutPanel::Layout(Context& ctx, const gui::Theme& th) {
  if (ownFrame_) ownFrame_->Drain();
  frameNow_ = ctx.Now;
  if (!search_.startFirstFrameWork()) ctx.InvalidateAt(ctx.Now + kModuleStartRetry);
  const bool scanShowing = paymentFlow_->scanCheckoutShowing();
  // The caret goes back to the search field when a dialog, the configurator
  // or the payment closes.
  const bool covered = scanShowing || paying() || voidDialog_->open() || voidCenter_->open() ||
                       configurator_->open();
  if (wasCovered_ && !covered) focusSearchField_ = true;
  wasCovered_ = covered;
  if (!voidDialog_->open() && !voidCenter_->open()) {
    if (!scanShowing) handleEvents(ctx, th);
    handleShortcuts(ctx, scanShowing);
    // After the search field's Enter of this frame has queued its scan.
    if (!scanShowing) startHeldPayment();
  }
  if (paying() && !wasPaying_) {
    payKeepsOfflineRow_ = !(online_ ? online_() : (module_ == nullptr || module_->IsOnline()));
  }
  wasPaying_ = paying();
  // Staff rest the pointer over a tender or "Place Order" while they read
  // the amount, then press: the bands above (the window's banners, this
  // screen's notices) keep their height until the payment closes.
  if (paying()) {
    if (gui::Router* r = ctx.Source()) r->HoldLayout();
  }

  const int w = ctx.Constraints.Max.X;
  const int h = ctx.Constraints.Max.Y;
  cartWidth_ = cartWidthPx(w, ctx.Metric);
  const int cartW = cartWidth_;

  auto left = [&](Context& k) {
    if (!paying() && !scanShowing) return layoutLeftPanel(k, th);
    if (paying() && paymentFlow_->showingPlacedSale()) {
      // Unseen, the search field still takes what a scanner types over the
      // placed sale (see submitSearch).
      Context x = k;
      x.Constraints = gui::Constraints::Exact({0, 0});
      c::EditorStyle style = c::DefaultEditorStyle(th, searchField_.Editor, "");
      style.Text.Color = {};
      style.HintColor = {};
      style.SelectionColor = {};
      style.Layout(x);
    }
    return gui::Inset{0, 12, 0, 0}.Layout(k, [&](Context& x) { return layoutOrderSummary(x, th); });
  };
  auto right = [&](Context& k) {
    if (paying()) return paymentFlow_->LayoutInline(k, th);
    if (!scanShowing) return cartColumn_->layoutCartPanel(k, th);
    return paymentFlow_->layoutPendingCheckout(k, th);
  };
  auto split = [&](Context& k) {
    const int sh = k.Constraints.Max.Y;
    auto l = [&](Context& x) { return Exact(x, {w - cartW, sh}, left); };
    auto r = [&](Context& x) { return Exact(x, {cartW, sh}, right); };
    return gui::Flex{gui::Axis::kHorizontal}.Layout(k, {gui::Rigid(l), gui::Rigid(r)});
  };
  int offlineH = 0, stripH = 0, attentionH = 0;
  auto measured = [](int& h, Dimensions d) {
    h = d.Size.Y;
    return d;
  };
  auto strip = [&](Context& k) { return measured(stripH, voidCenter_->LayoutStrip(k, th)); };
  auto attention = [&](Context& k) { return measured(attentionH, attention_->Layout(k, th)); };
  auto offline = [&](Context& k) { return measured(offlineH, layoutOfflineBanner(k, th)); };
  // The notices above the split hold their height while staff work below
  // them, so one that comes or goes does not move what is under the finger.
  auto notices = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(offline), gui::Rigid(strip), gui::Rigid(attention)});
  };
  auto held = [&](Context& k) {
    const Dimensions d = noticeBand_.Layout(k, notices);
    // While a payment holds the band, what it cuts off is named on the
    // order summary beside it.
    heldBack_ = {};
    if (paying()) {
      heldBack_.Cancels = stripH > 0 && offlineH + stripH > d.Size.Y;
      heldBack_.Print = attentionH > 0 && offlineH + stripH + attentionH > d.Size.Y;
    }
    return d;
  };
  auto base = [&](Context& k) {
    k.Constraints = gui::Constraints::Exact({w, h});
    return gui::Flex{gui::Axis::kVertical}.Layout(k, {gui::Rigid(held), gui::Flexed(1, split)});
  };
  auto overlay = [&](Context& k) -> Dimensions {
    k.Constraints = gui::Constraints::Exact({w, h});
    if (voidDialog_->open()) return voidDialog_->Layout(k, th);
    if (voidCenter_->open()) return voidCenter_->Layout(k, th);
    return configurator_->Layout(k, th);
  };
  if (voidDialog_->open() || voidCenter_->open() || configurator_->open()) {
    return gui::Stack{}.Layout(ctx, {gui::Stacked(base), gui::Stacked(overlay)});
  }
  return base(ctx);
}

Dimensions CheckoutPanel::layoutLeftPanel(Context& ctx, const gui::Theme& th) {
  auto row = [&](Context& k) {
    return FullWidth(k, [&](Context& x) { return layoutTabSwitcher(x, th); });
  };
  auto panel = [&](Context& k) { return layoutCategoryPanel(k, th); };
  auto column = [&](Context& k) {
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(row), gui::Rigid(gui::Spacer{0, 12}), gui::Flexed(1, panel)});
  };
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return gui::Inset{0, 12, 0, 0}.Layout(k, column);
}

Dimensions CheckoutPanel::layoutTabSwitcher(Context& ctx, const gui::Theme& th) {
  searchField_.Label.clear();
  if (!base::TrimASCIISpace(searchField_.Text()).empty()) {
    searchField_.Trailing = [this, &th](Context& k) {
      return c::DismissButton(k, th, searchClearBtn_, "Clear product search", false);
    };
  } else {
    searchField_.Trailing = nullptr;
  }
  auto field = [&](Context& k) {
    return FullWidth(k, [&](Context& x) { return searchField_.Layout(x, th); });
  };
  auto refresh = [&](Context& k) { return layoutRefreshButton(k, th); };
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Flexed(1, field), gui::Rigid(gui::Spacer{8, 0}), gui::Rigid(refresh)});
}

Dimensions CheckoutPanel::layoutRefreshButton(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  const bool syncing = search_.isSyncing();
  const base::Time synced = search_.syncedAt();
  std::string caption;
  if (synced != base::Time{}) {
    const base::Time now = clock_ != nullptr ? clock_->Now() : base::Now();
    caption = lastSyncCaption(now - synced);
    ctx.InvalidateAt(ctx.Now + lastSyncCaptionChangesIn(now - synced));
  }
  // A failed sync or category fetch stays in view until one succeeds: the
  // list may be out of date, and a Refresh pressed must not say nothing.
  const std::string problem = search_.catalogProblem();
  if (!problem.empty()) caption = caption.empty() ? problem : problem + " \u00b7 synced " + caption;
  auto captionW = [&](Context& k) {
    return Label(k, th, caption, 12, c::kWeightRegular,
                 problem.empty() ? pal.TextTertiary : c::Danger);
  };
  auto button = [&](Context& k) {
    return refreshBtn_.Layout(
        k,
        [&](Context& b) {
          const int s = b.Dp(40);
          if (refreshBtn_.Hovered()) {
            gui::FillShape(*b.Ops, c::RowHoverBg(th),
                           gui::EllipseShape(gui::ToRectF(gui::Rect{{0, 0}, {s, s}})));
          }
          const gui::Color glyph = refreshBtn_.Hovered() || syncing ? c::Accent : pal.TextSecondary;
          auto inner = [&](Context& x) {
            if (!syncing && !refreshIcon_.Absent()) {
              return c::LayoutIcon(x, refreshIcon_, glyph, 20);
            }
            return Label(x, th, "...", 16, c::kWeightRegular, glyph);
          };
          Exact(b, {s, s}, [&](Context& x) { return Centred(x, inner); });
          return Dimensions{{s, s}, 0};
        },
        "Refresh catalogue");
  };
  if (caption.empty()) return button(ctx);
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(captionW), gui::Rigid(gui::Spacer{8, 0}), gui::Rigid(button)});
}

Dimensions CheckoutPanel::layoutCategoryPanel(Context& ctx, const gui::Theme& th) {
  const int h = ctx.Constraints.Max.Y;
  const int sideW = ctx.Dp(sidebarWidthDp(ctx.Constraints.Max.X, ctx.Metric));
  auto sidebar = [&](Context& k) {
    return Exact(k, {sideW, h}, [&](Context& x) { return layoutCategorySidebar(x, th); });
  };
  auto area = [&](Context& k) {
    // The notice row keeps a flash's room while nothing shows, so the
    // products under the cashier's finger do not jump as a scan's flash
    // comes and goes.
    auto notice = [&](Context& n) {
      return FullWidth(n, [&](Context& x) {
        gui::Macro stand = x.Ops->Record();
        const int room = layoutFlashBox(x, th, "\u00a0").Size.Y;
        (void)stand.Stop();
        Dimensions d = configurator_->loadingOptions() ? layoutPendingNotice(x, th, kLoadingOptions)
                                                       : layoutScanFlash(x, th);
        d.Size.Y = std::max(d.Size.Y, room);
        return d;
      });
    };
    auto products = [&](Context& p) { return layoutProductArea(p, th); };
    k.Constraints.Min = k.Constraints.Max;
    return gui::Flex{gui::Axis::kVertical}.Layout(k,
                                                  {gui::Rigid(notice), gui::Flexed(1, products)});
  };
  if (search_.categories().empty()) {
    return gui::Flex{gui::Axis::kHorizontal}.Layout(
        ctx, {gui::Rigid(gui::Spacer{12, 0}), gui::Flexed(1, area)});
  }
  return gui::Flex{gui::Axis::kHorizontal}.Layout(
      ctx, {gui::Rigid(sidebar), gui::Rigid(gui::Spacer{12, 0}), gui::Flexed(1, area)});
}

Dimensions CheckoutPanel::layoutCategorySidebar(Context& ctx, const gui::Theme& th) {
  const int n = int(search_.categories().size());
  if (int(categoryBtns_.size()) < n) categoryBtns_ = std::vector<gui::Clickable>(n);
  const Point size = ctx.Constraints.Max;
  Context k = ctx;
  k.Constraints = gui::Constraints::Exact({std::max(0, size.X - ctx.Dp(1)), size.Y});
  categoryList_.Layout(k, n, [&](Context& e, int i) { return layoutCategoryRow(e, th, i); });
  gui::FillShape(*ctx.Ops, c::DividerColor(th),
                 gui::RectShape(gui::Rect{{size.X - ctx.Dp(1), 0}, size}));
  return Dimensions{size, 0};
}

Dimensions CheckoutPanel::layoutCategoryRow(Context& ctx, const gui::Theme& th, int i) {
  const auto& cats = search_.categories();
  if (i < 0 || i >= int(cats.size()) || i >= int(categoryBtns_.size())) return {};
  gui::Clickable& btn = categoryBtns_[i];
  const bool active = i == search_.activeCategoryIdx();
  const c::Palette pal = c::PaletteFor(th);
  auto label = [&](Context& k) {
    return gui::Inset{15, 8, 15, 12}.Layout(k, [&](Context& x) {
      return Label(x, th, cats[i].Name, 14, active ? c::kWeightSemibold : c::kWeightMedium,
                   active ? c::Accent : pal.TextSecondary);
    });
  };
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    const gui::RectF r = gui::ToRectF(gui::Rect{{0, 0}, s});
    if (active) {
      gui::FillShape(*k.Ops, c::MulAlpha(c::Accent, 26), gui::RoundedRectShape(r, k.Metric.DpF(6)));
      const float bar = k.Metric.DpF(3);
      gui::FillShape(*k.Ops, c::Accent,
                     gui::RoundedRectShape(gui::RectF{{0, 0}, {bar, float(s.Y)}}, bar / 2));
    } else if (btn.Hovered()) {
      gui::FillShape(*k.Ops, c::RowHoverBg(th), gui::RoundedRectShape(r, k.Metric.DpF(6)));
    }
    return Dimensions{s, 0};
  };
  auto row = [&](Context& k) {
    return btn.Layout(
        k,
        [&](Context& x) {
          return FullWidth(x, [&](Context& f) { return gui::Background(f, background, label); });
        },
        cats[i].Name);
  };
  return FullWidth(ctx, [&](Context& k) { return gui::Inset{0, 4, 2, 4}.Layout(k, row); });
}

Dimensions CheckoutPanel::layoutOfflineBanner(Context& ctx, const gui::Theme& th) {
  const bool online = online_ ? online_() : (module_ == nullptr || module_->IsOnline());
  auto banner = [&](Context& b) {
    return gui::Inset{0, 0, 8, 0}.Layout(b, [&](Context& k) {
      return c::StatusBanner(k, th, c::ToneWarning, "Working offline",
                             "The cloud cannot be reached. Sales are saved on this till and sync "
                             "when the connection is back.",
                             std::nullopt);
    });
  };
  // The state can change without an event for this screen: look again soon.
  if (!online) ctx.InvalidateAt(ctx.Now + std::chrono::seconds(2));
  if (!wasPaying_) return online ? Dimensions{} : banner(ctx);
  // A held band still gives way once the pointer rests, and staff rest it
  // over a tender before they press: while a payment is open the row keeps
  // the height it had when the payment opened (empty once back online), and
  // the payment step words the drop in its heading and under its buttons.
  if (!payKeepsOfflineRow_) return {};
  if (!online) return banner(ctx);
  gui::Macro probe = ctx.Ops->Record();
  Dimensions d = banner(ctx);
  probe.Stop();
  return Dimensions{d.Size, 0};
}

Dimensions CheckoutPanel::layoutPendingNotice(Context& ctx, const gui::Theme& th,
                                              std::string_view text) {
  auto content = [&](Context& k) { return c::LoadingRow(k, th, text); };
  auto box = [&](Context& k) {
    return gui::Background(
        k, [&](Context& b) { return gui::FillMinRounded(b, c::MulAlpha(c::TextSec(th), 24), 8); },
        [&](Context& b) {
          return gui::Inset{10, 14, 10, 14}.Layout(b, content);
        });
  };
  return gui::Inset{0, 0, 8, 0}.Layout(ctx, box);
}

Dimensions CheckoutPanel::layoutScanFlash(Context& ctx, const gui::Theme& th) {
  const std::string text = search_.scanFlashAt(ctx.Now);
  if (text.empty()) return Dimensions{{ctx.Constraints.Min.X, 0}, 0};
  return layoutFlashBox(ctx, th, text);
}

Dimensions CheckoutPanel::layoutFlashBox(Context& ctx, const gui::Theme& th,
                                         std::string_view text) {
  auto content = [&](Context& k) { return Label(k, th, text, 14, c::kWeightMedium, c::Success); };
  auto box = [&](Context& k) {
    return gui::Background(
        k, [&](Context& b) { return gui::FillMinRounded(b, c::MulAlpha(c::Success, 34), 8); },
        [&](Context& b) {
          b.Constraints.Min.X = b.Constraints.Max.X;
          return gui::Inset{10, 14, 10, 14}.Layout(b, content);
        });
  };
  return gui::Inset{0, 0, 8, 0}.Layout(ctx, box);
}

Dimensions CheckoutPanel::layoutProductArea(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string err = search_.searchError();
  if (search_.isSearching()) {
    return Centred(ctx, [&](Context& k) { return c::LoadingRow(k, th, "Loading products..."); });
  }
  if (!err.empty()) {
    return Centred(ctx, [&](Context& k) {
      return Label(k, th, err, 14, c::kWeightRegular, c::Danger, {}, gui::TextAlign::kMiddle);
    });
  }
  if (!search_.results().empty()) return layoutProductGrid(ctx, th);
  const std::string miss = search_.barcodeMiss();
  const std::string failure = search_.barcodeFailure();
  const std::string text =
      miss.empty() ? "No products match this view" : barcodeMissText(miss, failure);
  return Centred(ctx, [&](Context& k) {
    gui::TextStyle st =
        c::KitStyle(th, Sp(th, 16), c::kWeightRegular,
                    failure.empty() ? pal.TextSecondary : c::Danger, gui::TextAlign::kMiddle);
    // A scanner that ran on types a code longer than the screen: it ends in an
    // ellipsis rather than running off the bottom.
    st.MaxLines = 3;
    return c::KitLabel(k, th, st, text);
  });
}

namespace {
// What the widest cart count a card keeps room for adds to its price line:
// two digits and two decimals (a weighed product).
const std::string& WidestCountSuffix() {
  static const std::string suffix = priceLine(std::string(), *base::Decimal::Parse("99.99"));
  return suffix;
}
// A product's name goes over its price rather than beside it when it would
// get less than the first beside the bare price, or less than the floor
// beside the price with the widest count (a letter a line).
constexpr float kProductNameMinDp = 96;
constexpr float kProductNameFloorDp = 48;
}  // namespace

bool CheckoutPanel::productPricesBeside(Context& ctx, const gui::Theme& th, int room) {
  PriceShape& p = priceShape_;
  if (p.serial == search_.resultsSerial() && p.room == room && p.textSize == th.TextSize &&
      p.pxPerDp == ctx.Metric.PxPerDp && p.pxPerSp == ctx.Metric.PxPerSp) {
    return p.beside;
  }
  p = {search_.resultsSerial(), room, th.TextSize, ctx.Metric.PxPerDp, ctx.Metric.PxPerSp, true};
  // One shape for the whole list: cards side by side with the price beside
  // the name on some and under it on others read as a ragged list. The
  // choice does not depend on the cart count, so adding a product does not
  // reshape the cards under the cashier's finger.
  Context m = ctx;
  m.Constraints.Min = {};
  gui::Macro held = ctx.Ops->Record();
  for (const SearchResult& r : search_.results()) {
    const std::string bare = priceText(r);
    const int stockW =
        Label(m, th, r.StockDisplay(), 12, c::kWeightRegular, stockColorOf(r, th)).Size.X;
    auto widthOf = [&](const std::string& line) {
      return std::max(Label(m, th, line, 16, c::kWeightSemibold, c::Accent, gui::kMonoFace).Size.X,
                      stockW);
    };
    if (room - widthOf(bare) < ctx.Dp(kProductNameMinDp) ||
        room - widthOf(bare + WidestCountSuffix()) < ctx.Dp(kProductNameFloorDp)) {
      p.beside = false;
      break;
    }
  }
  (void)held.Stop();
  return p.beside;
}

Dimensions CheckoutPanel::layoutProductGrid(Context& ctx, const gui::Theme& th) {
  const auto& results = search_.results();
  const int n = int(results.size());
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return searchList_.Layout(k, n, [&](Context& e, int i) -> Dimensions {
    if (i >= n || i >= int(resultBtns_.size())) return {};
    // The card ends before the list's scrollbar, which would cover its border.
    return FullWidth(e, [&](Context& x) {
      return gui::Inset{0, gui::kScrollbarGutterDp, 6, 0}.Layout(
          x, [&](Context& y) { return layoutProductCard(y, th, resultBtns_[i], results[i]); });
    });
  });
}

Dimensions CheckoutPanel::layoutProductCard(Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                            const SearchResult& r) {
  const c::Palette pal = c::PaletteFor(th);
  const auto& results = search_.results();
  const int sel = search_.selectedResultIdx();
  const bool highlighted =
      sel >= 0 && sel < int(results.size()) && results[sel].PublicID == r.PublicID;
  base::Decimal inCart;
  if (cart_ != nullptr) inCart = cart_->QuantityForProduct(r.PublicID);
  // Written once: the card lays out and measures several lines of one price.
  const std::string bare = priceText(r);
  const std::string price = priceLine(bare, inCart);
  const std::string widest = bare + WidestCountSuffix();
  const std::string stockText = r.StockDisplay();
  const gui::Color stockColor = stockColorOf(r, th);

  auto thumb = [&](Context& k) { return layoutProductThumbnail(k, th, r.Name, r.ImageURL, 48); };
  auto names = [&](Context& k) {
    auto name = [&](Context& x) {
      return Label(x, th, r.Name, 16, c::kWeightMedium, th.Fg, gui::kDisplayFace);
    };
    auto category = [&](Context& x) {
      return Label(x, th, r.Category, 12, c::kWeightRegular, pal.TextTertiary);
    };
    if (r.Category.empty()) return name(k);
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(name), gui::Rigid(gui::Spacer{0, 2}), gui::Rigid(category)});
  };
  auto priceLabel = [&](Context& x, const std::string& line) {
    return Label(x, th, line, 16, c::kWeightSemibold, c::Accent, gui::kMonoFace);
  };
  auto pricesOf = [&](Context& k, gui::Alignment align, const std::string& line, int minHeight) {
    auto priceW = [&](Context& x) {
      Dimensions d = priceLabel(x, line);
      d.Size.Y = std::max(d.Size.Y, minHeight);
      return d;
    };
    auto stock = [&](Context& x) {
      return Label(x, th, stockText, 12, c::kWeightRegular, stockColor);
    };
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(
        k, {gui::Rigid(priceW), gui::Rigid(gui::Spacer{0, 2}), gui::Rigid(stock)});
  };
  auto row = [&](Context& k) {
    // A card too narrow for the name beside the price (a small window with
    // the rail open) puts the price under the name, rather than squeeze the
    // name to a letter a line. The price is laid out once, and drawn where
    // it fits beside the name.
    Context m = k;
    m.Constraints.Min = {};
    gui::Macro measured = k.Ops->Record();
    const Dimensions pricesD = pricesOf(m, gui::Alignment::kEnd, price, 0);
    const gui::CallOp pricesOps = measured.Stop();
    auto prices = [&](Context& x) {
      pricesOps.Add(*x.Ops);
      return pricesD;
    };
    const bool beside = productPricesBeside(k, th, k.Constraints.Max.X - k.Dp(48 + 12 + 12));
    if (beside) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(thumb), gui::Rigid(gui::Spacer{12, 0}), gui::Flexed(1, names),
                      gui::Rigid(gui::Spacer{12, 0}), gui::Rigid(prices)});
    }
    auto stacked = [&](Context& x) {
      // Under the name the price line may wrap once a count follows it; it
      // keeps the room of the widest count so the card does not grow as
      // products are added.
      Context w = x;
      w.Constraints.Min = {};
      gui::Macro held = x.Ops->Record();
      const int countRoom = priceLabel(w, widest).Size.Y;
      (void)held.Stop();
      return gui::Flex{gui::Axis::kVertical}.Layout(
          x, {gui::Rigid(names), gui::Rigid(gui::Spacer{0, 4}), gui::Rigid([&](Context& y) {
                return pricesOf(y, gui::Alignment::kStart, price, countRoom);
              })});
    };
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(thumb), gui::Rigid(gui::Spacer{12, 0}), gui::Flexed(1, stacked)});
  };
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    const bool lit = btn.Hovered() || highlighted;
    const float radius = k.Metric.DpF(10);
    const gui::RectF outer = gui::ToRectF(gui::Rect{{0, 0}, s});
    const gui::RectF inner{{1, 1}, {float(s.X - 1), float(s.Y - 1)}};
    gui::FillShape(*k.Ops, lit ? c::Accent : c::RowHoverBg(th),
                   gui::RoundedRectShape(outer, radius));
    gui::FillShape(*k.Ops, lit ? c::RowHoverBg(th) : pal.SurfaceSubtle,
                   gui::RoundedRectShape(inner, std::max(0.f, radius - 1)));
    return Dimensions{s, 0};
  };
  auto card = [&](Context& k) {
    k.Constraints.Min = {k.Constraints.Max.X, std::min(k.Dp(56), k.Constraints.Max.Y)};
    return gui::Background(k, background, [&](Context& x) {
      return gui::Inset{14, 16, 14, 16}.Layout(x, row);
    });
  };
  return btn.Layout(ctx, card, r.Name);
}

Dimensions CheckoutPanel::layoutProductThumbnail(Context& ctx, const gui::Theme& th,
                                                 std::string_view name, std::string_view url,
                                                 float sizeDp) {
  const int s = ctx.Dp(sizeDp);
  Context k = ctx;
  k.Constraints = gui::Constraints::Exact({s, s});
  imagecache::ProductImageFallback(k, th, name, sizeDp);
  if (!url.empty()) {
    const imagecache::Result pic = imgCache_->Get(url);
    if (pic.Ready && pic.Size.X > 0 && pic.Size.Y > 0) {
      gui::OpStack clip = gui::PushClip(
          *k.Ops, gui::RoundedRectShape(gui::ToRectF(gui::Rect{{0, 0}, {s, s}}), k.Metric.DpF(6)));
      gui::DrawImage(*k.Ops, pic.Op, coverRect(s, pic.Size));
      clip.Pop();
    }
  }
  return Dimensions{{s, s}, 0};
}

}  // namespace viza::ui::checkout
