// The sell screen in a real X window on this binary's own Xvfb server, over a
// real catalogue file synced from the fake cloud: a barcode typed as a
// scanner types it reaches the cart, and the catalogue side is checked at
// pixels in both themes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/search.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/print_attention.h"
#include "internal/ui/panels/checkout/product_configurator.h"

namespace viza::ui::checkout::checkout_panel_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// Names the window for the key and click helpers as well: they find their target by this title, so
// it must match the one in `WindowOptions`.
constexpr const char* kTitle = "Sell screen";

// A colour laid at `alpha`/255 over `bg`, as the painter blends it.
gui::Color Over(gui::Color bg, gui::Color c, int alpha) {
  // Integer arithmetic that rounds down: a channel of 255 under 0 at alpha 34 gives 255 * 221 /
  // 255 = 221. The result is always opaque, since it stands for a finished pixel.
  auto ch = [&](int b, int f) { return std::uint8_t((b * (255 - alpha) + f * alpha) / 255); };
  return gui::Color{ch(bg.R, c.R), ch(bg.G, c.G), ch(bg.B, c.B), 255};
}

// Compares one grabbed pixel, packed with red in the top byte, then green, then blue. The low byte
// is ignored. Each channel may differ by up to 2, which absorbs rounding differences between
// `Over` and the painter.
bool Near(std::uint32_t px, gui::Color c) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 2; };
  return d(int(px >> 24 & 0xFF), c.R) && d(int(px >> 16 & 0xFF), c.G) &&
         d(int(px >> 8 & 0xFF), c.B);
}

// Looks at every second pixel of every second row, so the count is about a quarter of the real
// area: a 1200 by 760 image gives 600 * 380 = 228000 samples, and a threshold of 100 stands for
// roughly 400 pixels. A one-pixel line on an odd row or column is missed entirely, so thresholds
// must not rest on such lines.
int CountNear(const base::Image& img, gui::Color c) {
  int n = 0;
  for (int y = 0; y < img.height; y += 2) {
    for (int x = 0; x < img.width; x += 2) n += Near(img.At(x, y), c) ? 1 : 0;
  }
  return n;
}

// Holds the store, the search service, the cart, the window and the panel that each test wires
// together. The panel gets raw pointers to the window and the cart and reaches the service through
// a lambda, so it has to go before them.
class CheckoutPanelWindowTest : public ::viza::checkout::CatalogFixture {
 protected:
  // The base fixture goes first because the stores are built from its database and client. `svc_`
  // takes a reference to `*products_`, so the product store has to exist before it.
  void SetUp() override {
    CatalogFixture::SetUp();
    products_ = std::make_unique<::viza::checkout::CheckoutProductStore>(*db_, *client_, state_,
                                                                         logs_.Logger());
    svc_ = std::make_unique<::viza::checkout::SearchService>(*products_, *client_, state_,
                                                             logs_.Logger());
    // Four products, a number the first test waits for. The other tests serve their own catalogue
    // over this one and sync it.
    ServeCatalog("7", R"([
      {"id":"tea","name":"Green Tea","price":"2.50","barcode":"111","category_id":"1",
       "available_stock":"12"},
      {"id":"latte","name":"Oat Latte","price":"4.20","barcode":"222","category_id":"1",
       "available_stock":"2"},
      {"id":"cake","name":"Carrot Cake","variable_price":true,"barcode":"333",
       "category_id":"2","headline_image_url":"http://example.invalid/cake.png"},
      {"id":"soup","name":"Soup of the Day","price":"6.00","on_demand":true,
       "barcode":"444","category_id":"2"}])",
                 R"([{"id":1,"name":"Drinks","slug":"drinks"},
                     {"id":2,"name":"Kitchen","slug":"kitchen"}])");
    catalog_->SetInventory("7", "[]");
  }
  // Takes things down in the reverse order of use: the panel before the window and service it
  // points into, the service before its product store, and the base fixture's database and client
  // last.
  void TearDown() override {
    panel_.reset();
    window_.reset();
    svc_.reset();
    products_.reset();
    CatalogFixture::TearDown();
  }

  // Runs the application's event loop on the test's thread until `pred` holds or `bound` runs out.
  // Frames and search results are waited for through here, and callers assert on the result, so a
  // condition that never comes true fails the test instead of hanging it.
  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 10s) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }

  std::unique_ptr<::viza::checkout::CheckoutProductStore> products_;
  std::unique_ptr<::viza::checkout::SearchService> svc_;
  ::viza::checkout::Cart cart_;
  std::shared_ptr<gui::Window> window_;
  std::shared_ptr<CheckoutPanel> panel_;
};

TEST_F(CheckoutPanelWindowTest, ScanAndCatalogueInEachTheme) {
  // Each theme gets its own window, panel and parked sales. The theme, the repo and the tab
  // manager are locals of one pass and the panel points at them, so the pass must end with the
  // window closed and the panel gone.
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto th = NewBriskoTheme(mode);
    ASSERT_THAT(th, IsOk());
    const gui::Theme& theme = *th->Theme;
    const components::Palette pal = components::PaletteFor(theme);
    // The cart belongs to the fixture, so in the dark pass it still holds the light pass's lines.
    // Left there, the tea's quantity would not start from nothing and the wait for exactly 1 would
    // be wrong.
    cart_.Clear();
    panel_.reset();
    window_ = gui::Window::New(
        XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {1200, 760}, .Background = theme.Bg},
        [this, &theme](gui::Context& ctx) {
          // The window has to exist before the panel, which takes a pointer to it, so a frame may
          // be asked for while `panel_` is still null.
          if (panel_) panel_->Layout(ctx, theme);
        },
        nullptr);
    // Two parked sales, one of them parked over an hour ago.
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM draft_tabs"), IsOk());
    ::viza::checkout::DraftTabRepo repo(*db_);
    for (const char* label : {"Table 4", "Window seat by the door"}) {
      ::viza::checkout::Cart parked;
      ASSERT_THAT(
          parked.AddItem(::viza::checkout::SearchResult{
              .PublicID = "latte", .Name = "Oat Latte", .Price = "4.20", .Currency = "EUR"}),
          IsOk());
      parked.SetCashier("ada obi");
      ::viza::checkout::DraftTabManager scratch;
      // The scratch manager has no repo and serves only to turn a cart into a draft tab, which is
      // then edited and saved by hand.
      const std::string id = scratch.ParkCurrent(parked);
      ::viza::checkout::DraftTab tab = scratch.Tabs().at(0);
      // The label suffix keeps the two rows' IDs apart whatever ID each fresh manager hands out;
      // with equal IDs the two sales could not be told apart in the store.
      tab.ID = id + "-" + label;
      tab.Label = label;
      // Seventy minutes back puts this sale past the hour, which the stale chip's tint further
      // down depends on. The `string_view` makes this a comparison of text; two `const char*`
      // would compare addresses.
      if (std::string_view(label) == "Table 4") tab.CreatedAt -= std::chrono::minutes(70);
      ASSERT_THAT(repo.Save(base::Background(), tab), IsOk());
    }
    ::viza::checkout::DraftTabManager tabs;
    // The repo has to be set before the load, since it is where the saved rows are read from.
    tabs.SetRepo(&repo);
    ASSERT_THAT(tabs.LoadFromStore(base::Background()), IsOk());

    CheckoutPanelOptions o;
    o.Tabs = &tabs;
    o.Search = [this]() { return svc_.get(); };
    o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
    o.Cart = &cart_;
    panel_ = NewCheckoutPanel(nullptr, window_.get(), logs_.Logger(), nullptr, std::move(o));
    window_->Invalidate();
    // All four products showing means the unfiltered list has loaded, so the scan below starts
    // from a settled screen.
    ASSERT_TRUE(Pump([&] { return panel_->Search().results().size() == 4; }));

    // A scanner types into whatever has the keyboard: the field took the
    // focus on the first frame.
    ASSERT_THAT(gui::testing::TypeKeys(gui::testing::XvfbServer().Display(), kTitle,
                                       {'1', '1', '1', 0xff0d}),
                IsOk());
    // The typed keys are 1, 1, 1 and Return, and 111 is the tea's barcode. They go to the X
    // server, so this covers the whole path from keyboard focus to cart.
    ASSERT_TRUE(Pump([&] { return cart_.QuantityForProduct("tea") == base::Decimal(1); }));
    // After the scan the field must be empty and the full list back with no search running.
    // Without this wait, a late result could replace the list after the highlight is set below.
    ASSERT_TRUE(Pump([&] {
      return panel_->SearchField().Text().empty() && panel_->Search().results().size() == 4 &&
             !panel_->Search().isSearching();
    }));
    // Three lines and an order discount.
    for (const char* code : {"222", "444"}) {
      // These two go through the service directly, with no typing. The lookup can fail or can find
      // nothing, so both layers are checked before `**found` unwraps them.
      auto found = svc_->LookupBarcode(base::Background(), code);
      ASSERT_TRUE(found.ok() && found->has_value()) << code;
      ASSERT_THAT(cart_.AddItem(**found), IsOk());
    }
    // The lines are 2.50, 4.20 and 6.00, or 12.70 together, so ten percent takes off 1.27.
    cart_.SetOrderDiscount(base::Decimal(10), "percentage");
    // Index 1 is the second card, counting from zero. The highlight gives the grab an accent
    // border to find.
    panel_->Search().setSelectedResultIdx(1);
    // Two frames: the second lays out what the first's hand-overs changed
    // (the scan flash is still up, for 2.5 s).
    for (int i = 0; i < 2; ++i) {
      window_->Invalidate();
      // The count is read before the loop runs again, so only a frame drawn from here on can end
      // the wait.
      const std::uint64_t frames = window_->Frames();
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }

    // With the variable set, the images are kept in that directory. Unset and empty both fall back
    // to the fixture's own directory.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    ASSERT_THAT(gui::testing::WriteWindowPNG(
                    *window_, (dir / (std::string("sell-screen-") + mode + ".png")).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    ASSERT_THAT(shot, IsOk());
    // The scan flash, the active "All products" row, the highlighted card's
    // accent border and the plain cards' fill.
    EXPECT_GT(CountNear(*shot, Over(theme.Bg, components::Success, 34)), 100);
    // Alpha 26 of 255 is about a tenth of the accent over the background, so solid accent pixels
    // do not count here; they are counted on their own below.
    EXPECT_GT(CountNear(*shot, Over(theme.Bg, components::Accent, 26)), 100);
    EXPECT_GT(CountNear(*shot, components::Accent), 50);
    EXPECT_GT(CountNear(*shot, pal.SurfaceSubtle), 1000);
    // The stale chip's tint.
    EXPECT_GT(CountNear(*shot, Over(pal.Surface, components::Danger, 8)), 50);
    // Closing takes effect through the event loop, hence the wait. The panel is dropped before
    // `tabs` and `repo`, which it points at, go out of scope.
    window_->Close();
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    panel_.reset();
  }
}

// A tone surface's inside as painted over `bg`: the fill over the border.
gui::Color ToneFill(gui::Color bg, const components::ToneColors& t) {
  // An opaque fill hides both the border colour and the background, so no blending is needed.
  if (t.Fill.A == 255) return t.Fill;
  // The border's colour is laid first over the whole surface and the fill over that. With a white
  // background, and a black border and a black fill both at alpha 51, a channel goes from 255 to
  // 204 and then to 163.
  return Over(Over(bg, t.Border, t.Border.A), t.Fill, t.Fill.A);
}

// What the cards ask of a failover manager; here they only draw.
struct ShownSource final : failoverSource {
  void Clear(std::string_view) override {}
  base::Status Dismiss(const base::Context&, std::string_view) override { return base::OkStatus(); }
  // Returns the same single item on every call, with the same ID, so the card stays up from frame
  // to frame whatever `Clear` or `Dismiss` is told.
  std::vector<print::FailoverItem> Items() override {
    print::FailoverItem it;
    it.ID = "job:1";
    it.State = "pending";
    it.StationName = "Grill";
    it.OrderNumber = "B-12";
    it.HostName = "Back till";
    it.Reason = "no_ack";
    return {it};
  }
  base::Status PrintHere(const base::Context&, std::string_view) override {
    return base::OkStatus();
  }
};

// The option dialog over the screen, with two print alerts and a failover
// card above the selling area.
TEST_F(CheckoutPanelWindowTest, DialogAndPrintAlertsInEachTheme) {
  // One product with a required size and optional extras, which makes adding it open the option
  // dialog. One extra is unavailable, so that state is drawn too.
  ServeCatalog("7", R"([
      {"id":"burger","name":"Smash Burger","price":"8.00","barcode":"555","category_id":"2",
       "available_stock":"40"}])",
               R"([{"id":2,"name":"Kitchen","slug":"kitchen"}])",
               R"({"burger":{"size":{"name":"Size","required":true,"min_select":1,"max_select":1,
                   "options":[{"id":"l","name":"Large","price":"1.00","available":true}]},
                   "extras":{"name":"Extras","max_select":2,
                   "options":[{"id":"c","name":"Cheese","price":"0.50","available":true},
                              {"id":"x","name":"Onion","available":false}]}}})");
  // Synced before any panel exists, so the list can settle on this one product in place of the
  // fixture's four.
  ASSERT_THAT(svc_->SyncProducts(base::Background()), IsOk());
  ShownSource source;
  // The last frame's time, and the first frame's that showed the dialog.
  gui::Time lastFrame{};
  // Written by the layout callback and read by the wait for the reveal. Both times come from the
  // frames' own clock, the one the wait has to be measured on.
  std::optional<gui::Time> dialogSince;
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto th = NewBriskoTheme(mode);
    ASSERT_THAT(th, IsOk());
    const gui::Theme& theme = *th->Theme;
    cart_.Clear();
    panel_.reset();
    window_ = gui::Window::New(
        XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {1200, 760}, .Background = theme.Bg},
        [this, &theme, &lastFrame, &dialogSince](gui::Context& ctx) {
          if (!panel_) return;
          panel_->Layout(ctx, theme);
          lastFrame = ctx.Now;
          // Checked after `Layout`, so a dialog opened during this frame counts from this frame.
          // Only the first such frame is kept.
          if (!dialogSince && panel_->Configurator().open()) dialogSince = ctx.Now;
        },
        nullptr);
    // In the dark pass this still holds the light pass's time. Kept, it would end the reveal wait
    // at once and the grab could catch a half-shown dialog.
    dialogSince.reset();
    ::viza::checkout::DraftTabManager tabs;
    CheckoutPanelOptions o;
    o.Tabs = &tabs;
    o.Search = [this]() { return svc_.get(); };
    o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
    o.Cart = &cart_;
    o.Failover = [&source]() -> failoverSource* { return &source; };
    panel_ = NewCheckoutPanel(nullptr, window_.get(), logs_.Logger(), nullptr, std::move(o));
    // Two alerts with different job IDs, one in the danger tone and one in the warning tone, so
    // that each colour can be counted separately.
    panel_->Attention().addAlert(
        {.jobID = "r1",
         .title = "Receipt for order B-11 did not print",
         .detail = "No receipt printer is set up on this till. Add one in Print \u203a Printers.",
         .danger = true});
    panel_->Attention().addAlert({.jobID = "r2",
                                  .title = "Grill ticket is stuck \u2014 printer problem",
                                  .detail = "Still retrying. Check the printer's power, paper "
                                            "and cable.",
                                  .danger = false});
    window_->Invalidate();
    ASSERT_TRUE(Pump([&] { return panel_->Search().results().size() == 1; }));
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    {
      // Two frames, each asked for: the first takes up what the alerts and
      // the search handed over, the second draws what it left.
      for (int i = 0; i < 2; ++i) {
        window_->Invalidate();
        const std::uint64_t f = window_->Frames();
        ASSERT_TRUE(Pump([&] { return window_->Frames() > f; }));
      }
      ASSERT_THAT(gui::testing::WriteWindowPNG(
                      *window_, (dir / (std::string("sell-alerts-") + mode + ".png")).string()),
                  IsOk());
      auto shot = gui::testing::GrabWindow(*window_);
      ASSERT_THAT(shot, IsOk());
      // The danger alert, and the stuck ticket's and the failover card's
      // warning surfaces.
      const int danger = CountNear(*shot, ToneFill(theme.Bg, components::DangerColors(theme)));
      const int warning = CountNear(*shot, ToneFill(theme.Bg, components::WarningColors(theme)));
      EXPECT_GT(danger, 500);
      // Twice the danger threshold, because two surfaces share the warning colour: the stuck
      // ticket's alert and the failover card.
      EXPECT_GT(warning, 2 * 500);
    }
    // The burger has options, so this opens the dialog. Index 0 is valid because the wait above
    // saw exactly one result.
    panel_->Configurator().addOrConfigure(panel_->Search().results()[0], false);
    window_->Invalidate();
    ASSERT_TRUE(Pump([&] { return panel_->Configurator().open(); }));
    // Past the 160-ms reveal: a frame that long after the first one that
    // showed the dialog.
    ASSERT_TRUE(
        Pump([&] { return dialogSince && lastFrame >= *dialogSince + kConfiguratorReveal; }));
    // One more whole frame once the reveal time is over, so the grab shows the dialog at rest.
    window_->Invalidate();
    const std::uint64_t settled = window_->Frames();
    ASSERT_TRUE(Pump([&] { return window_->Frames() > settled; }));

    ASSERT_THAT(gui::testing::WriteWindowPNG(
                    *window_, (dir / (std::string("sell-dialog-") + mode + ".png")).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    ASSERT_THAT(shot, IsOk());
    // The chosen size's accent ring and the confirm button.
    EXPECT_GT(CountNear(*shot, components::Accent), 200);
    window_->Close();
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    panel_.reset();
  }
}

// Two codes with options and F2 typed in one burst, as a wedge scanner and
// a quick cashier do: each options dialog opens over the sell screen in
// turn and the payment opens once both products are in the sale; no frame
// draws a dialog over the payment.
TEST_F(CheckoutPanelWindowTest, ABurstOfScansAndF2OpensThePaymentAfterTheDialogs) {
  // The two products differ on purpose: the americano's size is required, so its dialog needs a
  // choice first, while the cappuccino's milk has no minimum and can be confirmed as it stands.
  ServeCatalog("7", R"([
      {"id":"americano","name":"Americano","price":"3.00","barcode":"6150000000020",
       "category_id":"1","available_stock":"40"},
      {"id":"cappuccino","name":"Cappuccino","price":"3.50","barcode":"6150000000037",
       "category_id":"1","available_stock":"40"}])",
               R"([{"id":1,"name":"Drinks","slug":"drinks"}])",
               R"({"americano":{"size":{"name":"Size","required":true,"min_select":1,
                   "max_select":1,"options":[
                     {"id":"s","name":"Small","price":"0","available":true},
                     {"id":"l","name":"Large","price":"1.00","available":true}]}},
                   "cappuccino":{"milk":{"name":"Milk","options":[
                     {"id":"o","name":"Oat","price":"0.30","available":true}]}}})");
  ASSERT_THAT(svc_->SyncProducts(base::Background()), IsOk());
  auto th = NewBriskoTheme("light");
  ASSERT_THAT(th, IsOk());
  const gui::Theme& theme = *th->Theme;
  std::vector<gui::testing::TextRecord> texts;
  // Stays true once set. Checking each frame in the callback catches an overlap that lasts a
  // single frame, which a look at the end would miss.
  bool dialogOverPayment = false;
  window_ = gui::Window::New(
      XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {1024, 768}, .Background = theme.Bg},
      [&](gui::Context& ctx) {
        if (!panel_) return;
        panel_->Layout(ctx, theme);
        // Read after `Layout`, which is what fills the frame's operations. The list is replaced
        // with each frame, so `texts` describes the latest one.
        texts = gui::testing::TextsOf(*ctx.Ops);
        bool paying = false, dialog = false;
        // The payment is recognised by its "Find Customer" text and a dialog by the start of its
        // title, whichever product it is for.
        for (const auto& t : texts) {
          paying = paying || t.Text == "Find Customer";
          dialog = dialog || t.Text.starts_with("Configure ");
        }
        dialogOverPayment = dialogOverPayment || (paying && dialog);
      },
      nullptr);
  ::viza::checkout::DraftTabManager tabs;
  CheckoutPanelOptions o;
  o.Tabs = &tabs;
  o.Search = [this]() { return svc_.get(); };
  o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
  o.Cart = &cart_;
  panel_ = NewCheckoutPanel(nullptr, window_.get(), logs_.Logger(), nullptr, std::move(o));
  // A sale under way, so that F2 would open the payment at once.
  ASSERT_THAT(cart_.AddItem(::viza::checkout::SearchResult{
                  .PublicID = "bun", .Name = "Bun", .Price = "1.00", .Currency = "EUR"}),
              IsOk());
  window_->Invalidate();
  ASSERT_TRUE(Pump([&] { return panel_->Search().results().size() == 2; }, 60s));
  // Finds an exact text in the latest frame. It returns a copy, so the bounds stay usable after
  // the next frame replaces `texts`.
  auto shown = [&](std::string_view s) -> std::optional<gui::testing::TextRecord> {
    for (const auto& t : texts) {
      if (t.Text == s) return t;
    }
    return std::nullopt;
  };
  // For these digits the character code is also the X key symbol, so '6' goes in as 0x36. Two
  // codes of 13 digits with a Return each, and F2, make 29 keys, all sent before the test answers
  // the first dialog.
  std::vector<std::uint32_t> keys;
  for (const char* code : {"6150000000020", "6150000000037"}) {
    for (const char* c = code; *c != '\0'; ++c) keys.push_back(std::uint32_t(*c));
    keys.push_back(0xff0d);  // Return
  }
  keys.push_back(0xffbf);  // F2
  ASSERT_THAT(gui::testing::TypeKeys(gui::testing::XvfbServer().Display(), kTitle, keys), IsOk());
  const std::string& display = gui::testing::XvfbServer().Display();
  // Clicks the middle of the bounds, cut to whole pixels: edges at 100 and 201 give 150.
  auto click = [&](const gui::RectF& b) {
    return gui::testing::Click(display, kTitle, int((b.Min.X + b.Max.X) / 2),
                               int((b.Min.Y + b.Max.Y) / 2));
  };
  // In the order scanned, each with the option to choose first, or null where nothing has to be
  // chosen.
  const std::pair<const char*, const char*> dialogs[] = {{"Configure Americano", "Small"},
                                                         {"Configure Cappuccino", nullptr}};
  for (const auto& [title, option] : dialogs) {
    SCOPED_TRACE(title);
    // The dialog, past its reveal: its button stands still over two frames.
    std::optional<gui::RectF> last;
    ASSERT_TRUE(Pump(
        [&] {
          auto add = shown("Add configured item");
          // Compares the button with where the previous check saw it: a move from 300 to 290 is
          // not still, 290 twice is. The first sighting never passes, as `last` is empty then.
          const bool still = shown(title) && add && last && add->Bounds == *last;
          if (add) last = add->Bounds;
          // Asks for another frame itself, because a dialog that has come to rest may give no
          // further reason to draw one.
          if (!still) window_->Invalidate();
          return still;
        },
        60s))
        << "the dialog never showed";
    EXPECT_FALSE(shown("Find Customer").has_value()) << "the payment opened under the dialog";
    // The click on the option only counts once "Selected" is drawn. Confirming earlier could meet
    // a dialog whose required size is still open.
    if (option != nullptr) {
      ASSERT_TRUE(shown(option).has_value());
      ASSERT_THAT(click(shown(option)->Bounds), IsOk());
      ASSERT_TRUE(Pump([&] { return shown("Selected").has_value(); }, 60s))
          << option << " was never chosen";
    }
    // `last` is set here, since the wait above cannot succeed without it.
    ASSERT_THAT(click(*last), IsOk());
    // The titles differ, so this wait ends even if the next product's dialog opens straight away.
    ASSERT_TRUE(Pump([&] { return !shown(title).has_value(); }, 60s)) << "the dialog stayed";
  }
  ASSERT_TRUE(Pump([&] { return shown("Find Customer").has_value(); }, 60s))
      << "F2 never opened the payment";
  EXPECT_FALSE(panel_->Configurator().open());
  // The bun, the americano and the cappuccino, one of each. A lost scan would leave 2 and a
  // doubled one would make 4.
  EXPECT_EQ(cart_.ItemCount(), 3) << "the sale paid for is not the one scanned";
  EXPECT_FALSE(dialogOverPayment) << "a frame drew an options dialog over the payment";
  window_->Close();
  ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
  panel_.reset();
}

}  // namespace
}  // namespace viza::ui::checkout::checkout_panel_window_test
