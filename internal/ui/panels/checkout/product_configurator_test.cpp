/*
 * Tests the options dialog on its own, then the sell screen around it. The first tests call the
 * dialog's rules directly, without a window: what is chosen at the start, what a toggle does, when
 * confirming is refused. The rest drive a panel over a catalogue synced from the JSON below: a
 * pick starts a look-up on a background task, its answer comes back through the frame's queue, and
 * the result is read from the drawn texts, the cart and the parked tabs. Tasks given to the
 * panel's Run wait until the test runs them, so a test calls Settle before it checks what a
 * look-up led to.
 */
#include "internal/ui/panels/checkout/product_configurator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/search.h"
#include "internal/testing/eventually.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"

namespace viza::ui::checkout::product_configurator_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::viza::checkout::ProductOption;
using ::viza::checkout::ProductOptionGroup;
using ::viza::checkout::SearchResult;
using namespace std::chrono_literals;

// The name is built from the id, so a test can tell options apart by id alone. An empty price
// stands for an option without a surcharge text.
ProductOption Opt(std::string id, std::string price = "", bool available = true) {
  return ProductOption{.ID = id, .Name = "Opt " + id, .Price = price, .Available = available};
}

// The limits go in as given, even a minimum above the maximum, so that the dialog's own handling
// of odd limits is what gets tested. The refusal messages quote the name, "Group g" for the id
// "g".
ProductOptionGroup Group(std::string id, bool required, int64_t min, int64_t max,
                         std::vector<ProductOption> options) {
  return ProductOptionGroup{.ID = id,
                            .Name = "Group " + id,
                            .Required = required,
                            .MinSelect = min,
                            .MaxSelect = max,
                            .Options = std::move(options)};
}

// A fixed price product unless the caller sets VariablePrice afterwards. The currency is what puts
// the euro sign into the expected price messages.
SearchResult Product(std::string id, std::string price = "4.00") {
  return SearchResult{.PublicID = id, .Name = "Product " + id, .Price = price, .Currency = "EUR"};
}

// Stock counts only for an option that tracks it: "0" blocks a tracked option and leaves an
// untracked one available. A stock text that is empty or not a number does not block either, while
// Available = false wins over a stock of 9.
TEST(OptionAvailableTest, Table) {
  struct Case {
    std::string name;
    ProductOption o;
    bool want;
  };
  const Case cases[] = {
      {"not available", {.Available = false}, false},
      {"available", {.Available = true}, true},
      {"untracked stock of 0", {.Available = true, .AvailableStock = "0"}, true},
      {"tracked, stock 2", {.Available = true, .TrackStock = true, .AvailableStock = "2"}, true},
      {"tracked, stock 0", {.Available = true, .TrackStock = true, .AvailableStock = "0"}, false},
      {"tracked, stock -1", {.Available = true, .TrackStock = true, .AvailableStock = "-1"}, false},
      {"tracked, stock text",
       {.Available = true, .TrackStock = true, .AvailableStock = "abc"},
       true},
      {"tracked, no stock text",
       {.Available = true, .TrackStock = true, .AvailableStock = ""},
       true},
      {"tracked but unavailable",
       {.Available = false, .TrackStock = true, .AvailableStock = "9"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionAvailable(c.o), c.want);
  }
}

// Open chooses for staff only where no choice is left: the group is required, takes at most one,
// and exactly one of its options is available. Of s, m and l with only m available it picks m;
// with s and m available it picks nothing.
TEST(ProductConfiguratorTest, OpenChoosesTheOnlyAvailableOptionOfARequiredSingleGroup) {
  struct Case {
    std::string name;
    ProductOptionGroup g;
    std::string wantSelected;  // "" for none
  };
  const Case cases[] = {
      {"one option", Group("size", true, 1, 1, {Opt("l")}), "l"},
      {"one of three available",
       Group("size", true, 1, 1, {Opt("s", "", false), Opt("m"), Opt("l", "", false)}), "m"},
      {"two available", Group("size", true, 1, 1, {Opt("s"), Opt("m")}), ""},
      {"not required", Group("size", false, 1, 1, {Opt("l")}), ""},
      {"up to two", Group("size", true, 1, 2, {Opt("l")}), ""},
      {"none available", Group("size", true, 1, 1, {Opt("l", "", false)}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    productConfigurator d;
    d.Open({c.g}, Product("p"));
    EXPECT_TRUE(d.Active());
    // Checks the options that should stay unselected too. No option has an empty id, so an empty
    // wantSelected demands that none is chosen.
    for (const ProductOption& o : c.g.Options) {
      EXPECT_EQ(d.isSelected("size", o.ID), o.ID == c.wantSelected) << o.ID;
    }
  }
}

// Each step toggles one option of the group and says what is chosen after
// it and what message shows.
TEST(ProductConfiguratorTest, ToggleFollowsTheGroupsLimits) {
  // The expected ids stand in the group's option order, not in the order of the clicks, because
  // the test collects them by walking the group's options.
  struct Step {
    std::string option;
    std::vector<std::string> wantSelected;
    std::string wantError;
  };
  struct Case {
    std::string name;
    int64_t max;
    std::vector<Step> steps;
  };
  const std::string upTo2 = "Choose up to 2 from Group g";
  // The maximum of 2 traced: a and b fill it, c is refused with a message, deselecting a leaves b
  // and the message, and c then fits, which clears the message. With a maximum of 1 a second
  // option replaces the first instead of being refused, and a click on the chosen one empties the
  // group.
  const Case cases[] = {
      {"single choice replaces", 1, {{"a", {"a"}, ""}, {"b", {"b"}, ""}, {"b", {}, ""}}},
      {"a third of two is refused and the message stays on a deselect",
       2,
       {{"a", {"a"}, ""},
        {"b", {"a", "b"}, ""},
        {"c", {"a", "b"}, upTo2},
        {"a", {"b"}, upTo2},
        {"c", {"b", "c"}, ""}}},
      {"no maximum at 0", 0, {{"a", {"a"}, ""}, {"b", {"a", "b"}, ""}, {"c", {"a", "b", "c"}, ""}}},
      {"no maximum at -1",
       -1,
       {{"a", {"a"}, ""}, {"b", {"a", "b"}, ""}, {"c", {"a", "b", "c"}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group is optional, so Open chooses nothing and each case starts from an empty selection.
    const ProductOptionGroup g = Group("g", false, 0, c.max, {Opt("a"), Opt("b"), Opt("c")});
    productConfigurator d;
    d.Open({g}, Product("p"));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.option);
      // Turns the step's letter into an index, 'c' - 'a' = 2, so a step may name only a, b or c.
      const ProductOption& o = g.Options[std::size_t(s.option[0] - 'a')];
      d.toggle(g, o);
      std::vector<std::string> selected;
      for (const ProductOption& x : g.Options) {
        if (d.isSelected("g", x.ID)) selected.push_back(x.ID);
      }
      EXPECT_EQ(selected, s.wantSelected);
      EXPECT_EQ(d.errorText(), s.wantError);
    }
  }
}

// validate gives one message at a time: the price's first, then that of the first group in order
// that falls short. The cases leave one rule broken each, so the expected message does not hang on
// that order.
TEST(ProductConfiguratorTest, ValidateChecksThePriceThenEveryGroup) {
  struct Case {
    std::string name;
    SearchResult product;
    std::vector<ProductOptionGroup> groups;
    std::string typed;  // the price field's text after Open; "-" keeps it
    std::string wantMsg;
    std::string wantPrice;
  };
  // The variants below are copies of this product taken before their own changes, so a bound set
  // on one does not reach the others. The price limits are texts, as the catalogue holds them, and
  // an empty one sets no limit.
  SearchResult open = Product("v", "");
  open.VariablePrice = true;
  open.MinimumPrice = "500";
  SearchResult capped = open;
  capped.MaximumPrice = "800";
  SearchResult zeroMax = open;
  zeroMax.MaximumPrice = "0";
  SearchResult noMin = Product("n", "");
  noMin.VariablePrice = true;
  // With a minimum of 500 and a maximum of 100 no price could pass both, so the maximum is left
  // out and 650 is accepted.
  SearchResult broken = open;  // a maximum below the minimum
  broken.MaximumPrice = "100";
  SearchResult fine = open;  // limits with fewer places than money has
  fine.MinimumPrice = "2500.5";
  fine.MaximumPrice = "3000";
  // The bounds themselves are allowed: 800 passes a maximum of 800 and 800.01 does not. Messages
  // show a limit with two places and grouped thousands, so "2500.5" reads as 2,500.50. A required
  // group with a minimum of 0 still needs 1, and a minimum of 3 under a maximum of 1 asks for 1.
  const Case cases[] = {
      {"the minimum fills the field", open, {}, "-", "", "500"},
      {"below the minimum", open, {}, "499.99", "Price must be at least \u20ac500.00", ""},
      {"above the maximum", capped, {}, "800.01", "Price must be no more than \u20ac800.00", ""},
      {"a minimum in one place", fine, {}, "2500.49", "Price must be at least \u20ac2,500.50", ""},
      {"a whole maximum", fine, {}, "3000.01", "Price must be no more than \u20ac3,000.00", ""},
      {"at the maximum", capped, {}, "800", "", "800"},
      {"a maximum of 0 sets no bound", zeroMax, {}, "90000", "", "90000"},
      {"a maximum below the minimum", broken, {}, "650", "", "650"},
      {"empty", open, {}, "", "Enter a valid selling price", ""},
      {"letters", open, {}, "abc", "Enter a valid selling price", ""},
      {"negative", noMin, {}, "-5", "Enter a valid selling price", ""},
      {"zero without a minimum", noMin, {}, "0", "", "0"},
      {"spaces around", noMin, {}, "  12.5 ", "", "12.5"},
      {"a fixed price holds its catalogue price", Product("f", "4.00"), {}, "-", "", "4.00"},
      {"a fixed price that is not a number",
       Product("f", "abc"),
       {},
       "-",
       "Enter a valid selling price",
       ""},
      {"a required group without a choice",
       Product("f"),
       {Group("a", false, 0, 0, {Opt("x")}), Group("b", true, 0, 0, {Opt("y"), Opt("z")})},
       "-",
       "Choose at least 1 from Group b",
       ""},
      {"a minimum of 2",
       Product("f"),
       {Group("a", false, 2, 3, {Opt("x"), Opt("y")})},
       "-",
       "Choose at least 2 from Group a",
       ""},
      {"a minimum above the maximum counts as the maximum",
       Product("f"),
       {Group("a", true, 3, 1, {Opt("x"), Opt("y")})},
       "-",
       "Choose at least 1 from Group a",
       ""},
      {"an optional group may stay empty",
       Product("f"),
       {Group("a", false, 0, 2, {Opt("x")})},
       "-",
       "",
       "4.00"},
      {"a required group without options",
       Product("f"),
       {Group("a", true, 1, 1, {})},
       "-",
       "Choose at least 1 from Group a",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    productConfigurator d;
    d.Open(c.groups, c.product);
    // The empty text is a case of its own, so "-" marks the cases that keep what Open put in the
    // field, such as the minimum or the catalogue price.
    if (c.typed != "-") d.priceField().Editor.SetText(c.typed);
    auto [price, msg] = d.validate();
    EXPECT_EQ(msg, c.wantMsg);
    // The price means something only without a message. Comparing as decimals lets "12.5" typed
    // with spaces around it match.
    if (msg.empty()) {
      EXPECT_EQ(price, *base::Decimal::Parse(c.wantPrice));
    }
  }
}

// The third toggle goes over the maximum of 2 on purpose: Cancel then has both a selection and a
// message to forget. Opening the same object again with the same group shows that neither comes
// back.
TEST(ProductConfiguratorTest, CancelForgetsTheChoice) {
  const ProductOptionGroup g = Group("g", false, 0, 2, {Opt("a"), Opt("b"), Opt("c")});
  productConfigurator d;
  d.Open({g}, Product("p"));
  d.toggle(g, g.Options[0]);
  d.toggle(g, g.Options[1]);
  d.toggle(g, g.Options[2]);
  ASSERT_FALSE(d.errorText().empty());
  d.Cancel();
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.errorText().empty());
  d.Open({g}, Product("p"));
  EXPECT_FALSE(d.isSelected("g", "a"));
  EXPECT_TRUE(d.errorText().empty());
}

// The sell screen with its configurator over a real catalogue file: the
// look-up reads the options the catalogue sync stored.
constexpr const char* kProducts = R"([
  {"id":"tea","name":"Tea","price":"2.00","barcode":"111","available_stock":"3"},
  {"id":"burger","name":"Burger","price":"8.00","barcode":"222","available_stock":"50"},
  {"id":"cake","name":"Cake","variable_price":true,"minimum_price_point":"500","barcode":"333",
   "available_stock":"50"},
  {"id":"gone","name":"Gone","price":"1.00","available_stock":"0"},
  {"id":"soup","name":"Soup","price":"6.00","available_stock":"0","on_demand":true,
   "barcode":"555"},
  {"id":"odd","name":"Odd","price":"abc","barcode":"444","available_stock":"50"}])";
// Products missing here have no groups and go to the cart without a dialog, unless their price is
// open as the cake's is. The burger's only size is chosen by Open; its extras hold one option with
// a price that is not a number and one that is unavailable. Tea's single group is optional, but it
// still opens the dialog.
constexpr const char* kOptions = R"({
  "burger":{"size":{"name":"Size","required":true,"min_select":1,"max_select":1,
             "options":[{"id":"l","name":"Large","price":"1.00","available":true}]},
            "extras":{"name":"Extras","max_select":2,
             "options":[{"id":"c","name":"Cheese","price":"0.50","available":true},
                        {"id":"b","name":"Bacon","price":"1.50","available":true},
                        {"id":"e","name":"Egg","price":"abc","available":true},
                        {"id":"x","name":"Onion","available":false}]}},
  "tea":{"milk":{"name":"Milk","options":[{"id":"o","name":"Oat","price":"0.30",
          "available":true}]}}})";

// Two threads meet here: the test's, which runs frames and queued tasks, and the look-up's, which
// passes through the gate in SetUp. The gate lets a test keep a look-up under way while it changes
// the sale.
class ConfiguratorPanelTest : public ::viza::checkout::CatalogFixture {
 protected:
  // The order matters: the service is built over the store, the catalogue is served before
  // SyncProducts reads it, and the panel comes last because it uses all of them.
  void SetUp() override {
    CatalogFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    products_ = std::make_unique<::viza::checkout::CheckoutProductStore>(*db_, *client_, state_,
                                                                         logs_.Logger());
    svc_ = std::make_unique<::viza::checkout::SearchService>(*products_, *client_, state_,
                                                             logs_.Logger());
    ServeCatalog("7", kProducts, "[]", kOptions);
    catalog_->SetInventory("7", "[]");
    ASSERT_THAT(svc_->SyncProducts(base::Background()), base::testing::IsOk());
    auto th = NewBriskoTheme("light");
    ASSERT_TRUE(th.ok());
    theme_ = *th;
    CheckoutPanelOptions o;
    // The callback is dropped and the returned canceller does nothing, so whatever the panel
    // delays through After does not happen in these tests, however long one takes.
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    // Tasks wait until the test runs them.
    o.Run = [this](std::string, std::function<void()> fn) { tasks_.push_back(std::move(fn)); };
    o.Search = [this]() { return svc_.get(); };
    // The catalogue's own read, which a test may hold.
    o.Options = [this](const base::Context& ctx, const std::string& id) {
      {
        // The look-up is counted before it waits, so WaitForLookups sees one that is being held.
        // The wait gives up the mutex, which lets the test take it in Release.
        std::unique_lock lock(gateMu_);
        ++lookups_;
        gateCv_.notify_all();
        gateCv_.wait(lock, [&] { return !held_; });
      }
      // Read outside the locked block, so the catalogue is not read with the gate's mutex taken. A
      // held look-up therefore reads the options only after Release.
      return svc_->ProductOptions(ctx, id);
    };
    o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
    o.Cart = &cart_;
    o.Tabs = &tabs_;
    panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
  }
  // Release comes first so that a look-up still waiting at the gate can finish. The panel goes
  // before the service because its callbacks reach into svc_, and the service goes before the
  // store it was built on.
  void TearDown() override {
    Release();
    panel_.reset();
    svc_.reset();
    products_.reset();
    CatalogFixture::TearDown();
  }
  // Each task is taken off the queue before it runs, since it may queue another one; the loop runs
  // those as well.
  void RunTasks() {
    while (!tasks_.empty()) {
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      fn();
    }
  }
  // Lays out one frame and nothing more: it runs no queued task and does not drain frame_. Tests
  // use it alone to look at the screen while a look-up is still unanswered.
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *theme_.Theme); });
  }
  // Frames with every task run in between, until nothing is left to run
  // and no look-up is under way.
  void Settle() {
    // Input and answers can need several frames, one starting what the next one shows. These
    // rounds let such chains get going before the idle check below, which might otherwise hold too
    // early.
    for (int i = 0; i < 4; ++i) {
      RunTasks();
      frame_.Drain();
      Frame();
    }
    // The look-up runs on another thread, so the number of frames until its answer is not fixed. A
    // failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          RunTasks();
          frame_.Drain();
          Frame();
          return !panel_->Configurator().loadingOptions() && !panel_->Search().working() &&
                 tasks_.empty();
        },
        std::chrono::seconds(60)))
        << "an options look-up never answered";
    // The condition looks at tasks_ but not at what waits in frame_, so one more pass hands over
    // and draws what the last frame left there.
    RunTasks();
    frame_.Drain();
    Frame();
  }
  // Holds the catalogue's options read until Release.
  void Hold() {
    // Has to come before the pick: a look-up that already passed the gate is not stopped.
    std::lock_guard lock(gateMu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(gateMu_);
    held_ = false;
    gateCv_.notify_all();
  }
  // Waits until the look-up reached the catalogue `n` times in all.
  void WaitForLookups(int n) {
    // The count runs from the fixture's set-up and is not reset, so a test with several picks
    // passes a growing number.
    std::unique_lock lock(gateMu_);
    ASSERT_TRUE(gateCv_.wait_for(lock, std::chrono::seconds(60), [&] { return lookups_ >= n; }))
        << "look-ups seen: " << lookups_ << ", expected " << n;
  }
  SearchResult Listed(const std::string& code) {
    auto r = svc_->LookupBarcode(base::Background(), code);
    EXPECT_TRUE(r.ok() && r->has_value()) << code;
    return r.ok() && r->has_value() ? **r : SearchResult{};
  }
  // Searches the whole listing rather than barcodes, because "gone" has none. An unknown id fails
  // the test but still returns an empty product, so the test runs on with it.
  SearchResult ByID(const std::string& id) {
    auto r = svc_->Browse(base::Background(), "", "");
    if (r.ok()) {
      for (const SearchResult& s : *r) {
        if (s.PublicID == id) return s;
      }
    }
    ADD_FAILURE() << id;
    return {};
  }
  // Goes straight to the configurator, past the search field and the product list, and returns
  // before the look-up has answered.
  void Pick(const SearchResult& r, bool scanned = false) {
    panel_->Configurator().addOrConfigure(r, scanned);
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  std::optional<gui::testing::TextRecord> Find(std::string_view text) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  void ClickText(std::string_view text) {
    auto t = Find(text);
    ASSERT_TRUE(t.has_value()) << text;
    // Aims at the middle of the text: bounds from 100 to 200 give 150. The click acts in a frame,
    // so callers lay one out before they check its effect.
    fr_.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
  }
  bool Showing(std::string_view text) { return Find(text).has_value(); }

  std::unique_ptr<::viza::checkout::CheckoutProductStore> products_;
  std::unique_ptr<::viza::checkout::SearchService> svc_;
  ::viza::checkout::Cart cart_;
  ::viza::checkout::DraftTabManager tabs_;
  gui::QueuedFrame frame_;
  std::deque<std::function<void()>> tasks_;
  // Guards held_ and lookups_, which the look-up's thread and the test both use. The other members
  // belong to the test's thread.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool held_ = false;
  int lookups_ = 0;
  BriskoTheme theme_;
  std::shared_ptr<CheckoutPanel> panel_;
  gui::testing::FrameRunner fr_{{1600, 1000}};
};

// Soup has no groups, so it lands without a dialog, and it is sold on demand, so its stock of 0
// does not stop it.
TEST_F(ConfiguratorPanelTest, APlainProductLandsAfterTheLookUpCountingAllItsLines) {
  Settle();
  // One tea with oat milk already in the sale.
  cart_.AddConfiguredItem(ByID("tea"), base::Decimal(2),
                          {{.OptionID = "o",
                            .Name = "Oat",
                            .GroupName = "Milk",
                            .Quantity = base::Decimal(1),
                            .UnitPrice = base::Decimal(0)}});
  // A product without stored options.
  Pick(ByID("soup"));
  // Nothing has drained the frame's queue yet, so the look-up counts as running even if the
  // catalogue has already answered.
  EXPECT_TRUE(panel_->Configurator().loadingOptions());
  Frame();
  EXPECT_TRUE(Showing(kLoadingOptions));
  // A second pick while loading adds nothing, now or later, and says so
  // until the first lands; the same product again is that look-up.
  const std::string busy = "Still loading the options of Soup: pick Burger again after it";
  // The same product as the running look-up is neither refused nor counted twice: the quantity is
  // 1 at the end, although soup was picked two times.
  Pick(ByID("soup"));
  Frame();
  EXPECT_FALSE(Showing(busy));
  Pick(ByID("burger"));
  Frame();
  EXPECT_TRUE(Showing(busy));
  Settle();
  EXPECT_FALSE(panel_->Configurator().open());
  // The refused pick is not kept for later; staff have to pick the burger again.
  EXPECT_EQ(cart_.QuantityForProduct("burger"), base::Decimal(0));
  EXPECT_EQ(cart_.QuantityForProduct("soup"), base::Decimal(1));
  EXPECT_TRUE(Showing("Added Soup \u00b7 1 in cart"));
  EXPECT_FALSE(Showing(kLoadingOptions));
  EXPECT_FALSE(Showing(busy));
}

// A look-up, or the dialog it opened, belongs to the sale the product was
// picked for: parked or cleared meanwhile, that sale does not get the line
// and neither does the next one, and staff are told.
TEST_F(ConfiguratorPanelTest, AProductPickedForASaleThatMovedOnLandsNowhere) {
  struct Case {
    std::string name;
    std::string product;
    // Keys that move the sale on, while the look-up is held or, for a
    // product with options, while its dialog is open.
    std::vector<std::string> keys;
    bool parked;
  };
  // Soup has no options, so its sale moves on during the look-up; the burger's moves on under its
  // dialog. Clearing takes F1 twice: after a single F1 the dialog is still open, as
  // PaymentWaitsForTheScansBeforeIt shows.
  const Case cases[] = {
      {"parked during the look-up", "soup", {"F4"}, true},
      {"cleared during the look-up", "soup", {"F1", "F1"}, false},
      {"parked under the dialog", "burger", {"F4"}, true},
      {"cleared under the dialog", "burger", {"F1", "F1"}, false},
  };
  Settle();
  // Follows the fixture's running count: each case makes one look-up, so the four cases wait for
  // 1, 2, 3 and 4.
  int lookups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : tabs_.Tabs()) tabs_.Remove(t.ID);
    cart_.Clear();
    // Gives the sale a line that is not the picked product, so F4 has something to park and the
    // parked copy can be checked for additions.
    cart_.AddConfiguredItem(ByID("cake"), base::Decimal(600), {});
    // Marks the notices of earlier cases as seen, so that the count of 1 below covers this case
    // alone.
    for (const gui::Notice& n : frame_.Notices().Pending()) frame_.Notices().Seen(n.ID);
    Frame();
    const SearchResult product = ByID(c.product);
    const bool dialog = c.product == "burger";
    // The burger's look-up must be free to answer, or its dialog would not open.
    if (!dialog) Hold();
    Pick(product);
    // Makes sure the look-up is under way before the keys move the sale on; otherwise the case
    // would not test an answer that comes too late.
    WaitForLookups(++lookups);
    if (dialog) {
      Settle();
      ASSERT_TRUE(panel_->Configurator().open());
    }
    for (const std::string& k : c.keys) {
      fr_.Key(k);
      Frame();
    }
    Frame();
    if (dialog) {
      // The dialog went with its sale; nothing is left to confirm.
      EXPECT_FALSE(panel_->Configurator().open());
      EXPECT_FALSE(Showing("Add configured item"));
      // A dropped dialog speaks through the search error, while a late look-up leaves a notice,
      // checked further down.
      EXPECT_EQ(panel_->Search().searchError(),
                "Burger was not added: the sale changed while its options were open");
    }
    // Needed before Settle, which waits for the look-up to end and would run into its time limit
    // with the gate closed. For the dialog cases the gate is already open.
    Release();
    Settle();
    if (!dialog) {
      auto notices = frame_.Notices().Pending();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Source, "Soup");
      EXPECT_EQ(notices[0].Text, kNotAddedSaleChanged);
    }
    EXPECT_EQ(cart_.QuantityForProduct(c.product), base::Decimal(0)) << "in the next sale";
    ASSERT_EQ(tabs_.Tabs().size(), c.parked ? 1u : 0u);
    if (c.parked) {
      const auto parked = tabs_.Tabs()[0].Snapshot;
      // The snapshot still holds the cake alone, so the late answer did not reach the parked sale
      // either.
      ASSERT_EQ(parked.Items.size(), 1u) << "the parked sale changed";
      EXPECT_EQ(parked.Items[0].ProductID, "cake");
    }
  }
}

TEST_F(ConfiguratorPanelTest, StockChecksCountEveryConfiguration) {
  struct Case {
    std::string name;
    std::string id;
    std::string wantError;
  };
  Settle();
  // Three lines of one tea each, kept apart by their option ids, use up the stock of 3. A check
  // that looked at one line would see a quantity of 1 and let a fourth through.
  for (int i = 0; i < 3; ++i) {
    cart_.AddConfiguredItem(ByID("tea"), base::Decimal(2),
                            {{.OptionID = "o" + std::to_string(i),
                              .Name = "Oat",
                              .GroupName = "Milk",
                              .Quantity = base::Decimal(1),
                              .UnitPrice = base::Decimal(0)}});
  }
  const Case cases[] = {
      {"out of stock", "gone", "Gone is out of stock"},
      {"stock used by three configurations", "tea", "Tea has reached available stock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pick(ByID(c.id));
    // The refusal comes from addOrConfigure itself, before a look-up starts, so the error can be
    // read without a frame; drawing it takes one.
    EXPECT_FALSE(panel_->Configurator().loadingOptions());
    EXPECT_EQ(panel_->Search().searchError(), c.wantError);
    Frame();
    EXPECT_TRUE(Showing(c.wantError));
  }
  // On demand passes both checks.
  SearchResult soup = ByID("soup");
  soup.StockStatus = 2;
  Pick(soup);
  // A look-up starts only after the stock checks, so its running shows that soup passed them with
  // a stock of 0. It is left running for TearDown.
  EXPECT_TRUE(panel_->Configurator().loadingOptions());
}

// A scanned product's refusal also goes to the flash line, which the next
// search does not clear.
TEST_F(ConfiguratorPanelTest, AScannedRefusalStaysInTheFlashLine) {
  Settle();
  Pick(ByID("gone"), true);
  // Stands for the search moving on after the scan. It empties the search error, so the text found
  // below must come from the flash line.
  panel_->Search().afterScanTaken();
  Settle();
  EXPECT_EQ(panel_->Search().searchError(), "");
  EXPECT_TRUE(Showing("Gone is out of stock"));
}

// The price "abc" does not stop the look-up. The refusal comes when the line should be added, so
// the test settles before it checks that the cart is still empty.
TEST_F(ConfiguratorPanelTest, AFixedPriceThatIsNotANumberIsRefused) {
  Settle();
  Pick(ByID("odd"));
  Settle();
  EXPECT_TRUE(cart_.IsEmpty());
  // Checks just the product's name in front; the reason after it is left open, so its wording may
  // change.
  EXPECT_THAT(panel_->Search().searchError(), ::testing::HasSubstr("Odd: "));
  EXPECT_FALSE(Showing("Added Odd \u00b7 1 in cart"));
}

TEST_F(ConfiguratorPanelTest, TheDialogChoosesValidatesAndAddsOneLine) {
  Settle();
  Pick(ByID("burger"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  EXPECT_TRUE(Showing("Configure Burger"));
  EXPECT_TRUE(Showing("Choose the options for this line."));
  // The burger has a fixed price, so the dialog shows no price field and its subtitle speaks of
  // options alone.
  EXPECT_FALSE(Showing("Selling price"));
  // The only size is chosen; the extras show their limit and prices; an
  // unavailable option says so; a price that is not a number shows none.
  EXPECT_TRUE(Showing("Selected \u00b7 +\u20ac1.00"));
  EXPECT_TRUE(Showing("Optional \u00b7 choose up to 2"));
  EXPECT_TRUE(Showing("Required"));
  EXPECT_TRUE(Showing("Select \u00b7 +\u20ac0.50"));
  EXPECT_TRUE(Showing("Onion \u00b7 unavailable"));
  EXPECT_TRUE(Showing("Egg"));

  // Deselect the size, then confirm: refused, the dialog stays.
  ClickText("Large");
  Frame();
  ClickText("Add configured item");
  // Two frames let the click be taken and its result be laid out before the texts are read.
  Frame();
  Frame();
  auto err = Find("Choose at least 1 from Size");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Color, components::Danger);
  EXPECT_TRUE(panel_->Configurator().open());

  // Clicks on the unavailable option do nothing; a third extra is refused.
  ClickText("Large");
  Frame();
  ClickText("Onion \u00b7 unavailable");
  Frame();
  ClickText("Cheese");
  Frame();
  // Cheese and Bacon fill the maximum of 2. Had the click on Onion counted, Bacon would be refused
  // here and the price below would differ.
  ClickText("Bacon");
  Frame();
  ClickText("Egg");
  Frame();
  Frame();
  EXPECT_TRUE(Showing("Choose up to 2 from Extras"));
  // The message about the third extra does not block confirming: Egg was not selected, so validate
  // finds every group within its limits.
  ClickText("Add configured item");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Configurator().open());
  ASSERT_EQ(cart_.ItemCount(), 1);
  const auto line = cart_.Items()[0];
  // 8.00 + 1.00 + 0.50 + 1.50
  EXPECT_EQ(line.UnitPrice, base::Decimal(11));
  // The size and two extras.
  EXPECT_EQ(line.Options.size(), 3u);
  EXPECT_TRUE(Showing("Added Burger \u00b7 1 in cart"));

  // The same choice again: one line of 2.
  Pick(ByID("burger"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  // Large is not clicked this time: Open has chosen it already, and a click would deselect it.
  ClickText("Cheese");
  Frame();
  ClickText("Bacon");
  Frame();
  ClickText("Add configured item");
  Frame();
  Frame();
  // ItemCount counts lines, not pieces. The same product with the same options and price joins its
  // line and raises the quantity to 2.
  EXPECT_EQ(cart_.ItemCount(), 1);
  EXPECT_EQ(cart_.QuantityForProduct("burger"), base::Decimal(2));
  EXPECT_TRUE(Showing("Added Burger \u00b7 2 in cart"));
}

// A refusal shows in a place kept above the buttons: neither the buttons
// nor anything else of the centred dialog moves when it comes or clears.
TEST_F(ConfiguratorPanelTest, ARefusalMovesNoControlOfTheDialog) {
  struct Case {
    const char* name;
    const char* product;
    std::function<void()> refuse;
    const char* error;
    // Clears the error; empty when nothing staff do clears it but a close.
    std::function<void()> fix;
  };
  // The panel hands out the configurator by its interface, which does not show the dialog, hence
  // the cast. It throws if the panel uses another implementation.
  auto dialog = [&]() -> productConfigurator& {
    return dynamic_cast<OptionsConfigurator&>(panel_->Configurator()).dialog();
  };
  auto clickAndFrame = [&](std::string_view text) {
    ClickText(text);
    Frame();
    Frame();
  };
  // Each pair starts from a freshly opened dialog, with Large already chosen for the burger. The
  // first click on it therefore empties the size group, and the next one fills it again.
  const Case cases[] = {
      {"an open price below its minimum", "cake",
       [&] {
         dialog().priceField().Editor.SetText("499.99");
         clickAndFrame("Add configured item");
       },
       "Price must be at least \u20ac500.00",
       [&] {
         // Changing the price is enough to clear the message; no second confirm is needed.
         dialog().priceField().Editor.SetText("650");
         Frame();
         Frame();
       }},
      {"a required group left empty", "burger",
       [&] {
         clickAndFrame("Large");
         clickAndFrame("Add configured item");
       },
       "Choose at least 1 from Size", [&] { clickAndFrame("Large"); }},
      {"one extra too many", "burger",
       [&] {
         clickAndFrame("Cheese");
         clickAndFrame("Bacon");
         clickAndFrame("Egg");
       },
       "Choose up to 2 from Extras",
       [&] {
         // A deselection keeps the message; a selection clears it.
         clickAndFrame("Large");
         clickAndFrame("Large");
       }},
  };
  // A centred dialog that grew by the height of a message would shift everything in it, at either
  // window size.
  const gui::Point sizes[] = {{1024, 768}, {1920, 1080}};
  Settle();
  for (const gui::Point size : sizes) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y << ", " << tc.name);
      // A new runner for each case sets the window size and carries no input over from the case
      // before.
      fr_ = gui::testing::FrameRunner(size);
      Pick(ByID(tc.product));
      Settle();
      ASSERT_TRUE(panel_->Configurator().open());
      Frame();
      // A copy, because the list is read again after later frames to compare with this one.
      std::vector<gui::Router::AreaInfo> before(fr_.Areas().begin(), fr_.Areas().end());
      auto expectKept = [&](const char* when) {
        for (const auto& a : before) {
          bool kept = false;
          // A control counts as kept when the same tag has the same bounds. New areas are allowed;
          // one that moved, changed size or went away fails.
          for (const auto& b : fr_.Areas()) kept |= b.Tag == a.Tag && b.Bounds == a.Bounds;
          EXPECT_TRUE(kept) << when << ": a control at (" << a.Bounds.Min.X << "," << a.Bounds.Min.Y
                            << ")-(" << a.Bounds.Max.X << "," << a.Bounds.Max.Y << ") moved";
        }
      };
      tc.refuse();
      ASSERT_TRUE(Showing(tc.error)) << "the refusal is not shown";
      expectKept("the refusal came");
      tc.fix();
      EXPECT_FALSE(Showing(tc.error)) << "the refusal stayed";
      expectKept("the refusal cleared");
      // Closes without adding, so the cart stays empty for the cases that follow and the next pick
      // can open its own dialog.
      ClickText("Cancel");
      Frame();
      Frame();
      ASSERT_FALSE(panel_->Configurator().open());
    }
  }
}

TEST_F(ConfiguratorPanelTest, AnOpenPriceStartsAtItsMinimum) {
  Settle();
  Pick(ByID("cake"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  EXPECT_TRUE(Showing("Set the selling price and options for this line."));
  auto* dialog = dynamic_cast<OptionsConfigurator*>(&panel_->Configurator());
  ASSERT_NE(dialog, nullptr);
  // The field holds the catalogue's plain text, not the formatted amount the messages show.
  EXPECT_EQ(dialog->dialog().priceField().Text(), "500");
  dialog->dialog().priceField().Editor.SetText("499.99");
  ClickText("Add configured item");
  Frame();
  Frame();
  EXPECT_TRUE(Showing("Price must be at least \u20ac500.00"));
  // The new price and the click reach the same frame. 650 is above the minimum of 500 and the cake
  // has no options, so the line costs exactly 650.
  dialog->dialog().priceField().Editor.SetText("650");
  ClickText("Add configured item");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Configurator().open());
  ASSERT_EQ(cart_.ItemCount(), 1);
  EXPECT_EQ(cart_.Items()[0].UnitPrice, base::Decimal(650));

  // Cancel adds nothing and shows no flash.
  Pick(ByID("cake"));
  Settle();
  ClickText("Cancel");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Configurator().open());
  // The 1 is the line added above; the cancelled pick did not raise it.
  EXPECT_EQ(cart_.QuantityForProduct("cake"), base::Decimal(1));
}

// While the dialog is open the screen under it takes no clicks, but its
// keys still act; one that parks the sale closes the dialog with it.
TEST_F(ConfiguratorPanelTest, TheOpenDialogHoldsClicksButNotKeys) {
  Settle();
  // A line in the sale gives F4 something to park. The burger is not in the cart yet, as its
  // dialog is still open.
  cart_.AddConfiguredItem(ByID("tea"), base::Decimal(2), {});
  Pick(ByID("burger"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  fr_.Key("F4");
  Frame();
  Frame();
  EXPECT_EQ(tabs_.Tabs().size(), 1u);
  EXPECT_FALSE(panel_->Configurator().open());
}

// Codes a scanner types back to back, and F2 right after them: each scanned
// product reaches the sale before the payment opens, so the customer pays
// for all of it, and each options dialog opens over the sell screen, never
// over the payment. Leaving the sale drops the waiting payment.
TEST_F(ConfiguratorPanelTest, PaymentWaitsForTheScansBeforeIt) {
  struct Case {
    std::string name;
    // Typed before the first frame, as a wedge scanner does.
    std::vector<std::string> codes;
    // Dialogs to confirm, in order, before the payment may open.
    std::vector<std::string> dialogs;
    // A key pressed at the first dialog, after F2.
    std::string thenKey;
    bool wantPaying;
  };
  // Burger, tea and cake are separate products, so each scanned code ends as its own line. With
  // codes 111 and 555 the tea's dialog comes first, and the soup then lands without one, still
  // before the payment.
  const Case cases[] = {
      {"two products with options",
       {"222", "111"},
       {"Configure Burger", "Configure Tea"},
       "",
       true},
      {"a plain product still being looked up", {"555"}, {}, "", true},
      {"an options product, then a plain one", {"111", "555"}, {"Configure Tea"}, "", true},
      {"F4 parks the sale meanwhile", {"222"}, {"Configure Burger"}, "F4", false},
      {"F1 clears meanwhile", {"222"}, {"Configure Burger"}, "F1", false},
  };
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sale under way: F2 acts on it at once unless something waits.
    cart_.Clear();
    cart_.AddConfiguredItem(ByID("cake"), base::Decimal(600), {});
    Frame();
    // No frame runs between the codes, so the second code and F2 are already typed when the first
    // look-up starts.
    for (const std::string& code : c.codes) {
      fr_.Type(code);
      fr_.Key("Enter");
    }
    fr_.Key("F2");
    // This text appears on the payment screen and serves as the sign that it is open.
    auto paying = [&] { return Showing("Find Customer"); };
    for (std::size_t i = 0; i < c.dialogs.size(); ++i) {
      // Brings up the next dialog: confirming one lets the product scanned after it have its
      // look-up.
      Settle();
      ASSERT_TRUE(panel_->Configurator().open()) << "no dialog for " << c.dialogs[i];
      EXPECT_TRUE(Showing(c.dialogs[i]));
      EXPECT_FALSE(paying()) << "the payment opened under " << c.dialogs[i];
      if (i == 0) {
        EXPECT_TRUE(Showing(kPaymentAfterOptions)) << "F2 said nothing";
      }
      if (i == 0 && !c.thenKey.empty()) {
        fr_.Key(c.thenKey);
        Frame();
        // Both keys drop the waiting payment. After F4 the dialog is gone too, so the loop ends;
        // after F1 it stays open and is confirmed below, and the payment must still not open.
        EXPECT_FALSE(Showing(kPaymentAfterOptions)) << c.thenKey << " left the payment waiting";
        if (c.thenKey == "F4") {
          // The dialog went with the parked sale.
          Frame();
          EXPECT_FALSE(panel_->Configurator().open());
          break;
        }
      }
      ClickText("Add configured item");
      Frame();
    }
    Settle();
    EXPECT_FALSE(panel_->Configurator().open());
    EXPECT_EQ(paying(), c.wantPaying);
    if (!c.wantPaying) continue;
    // Every scanned product is in the sale being paid.
    EXPECT_EQ(cart_.ItemCount(), int64_t(1 + c.codes.size()));
    // Leaves the payment, so that the next case starts on the sell screen again.
    fr_.Key("Escape");
    Settle();
    EXPECT_FALSE(paying());
  }
}

// The open-price dialog takes the keys where the cashier is: the price is
// typed at once, Enter adds the line, Escape is its Cancel, and a refused
// price's message goes as soon as the price changes.
TEST_F(ConfiguratorPanelTest, TheOpenPriceDialogTakesTypingEnterAndEscape) {
  Settle();
  Pick(ByID("cake"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  // Typing replaces the minimum already in the field. If it were added to "500", the text would be
  // 500499 and the price would be accepted.
  fr_.Type("499");
  fr_.Key("Enter");
  Frame();
  Frame();
  EXPECT_TRUE(panel_->Configurator().open());
  EXPECT_TRUE(Showing("Price must be at least \u20ac500.00"));
  // The field still has the focus after the refusal and the digit goes to the end: "499" becomes
  // "4990", above the minimum, and the message goes without a confirm.
  fr_.Type("0");
  Frame();
  Frame();
  EXPECT_FALSE(Showing("Price must be at least \u20ac500.00"));
  fr_.Key("Enter");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Configurator().open());
  ASSERT_EQ(cart_.ItemCount(), 1);
  EXPECT_EQ(cart_.Items()[0].UnitPrice, base::Decimal(4990));

  // Escape closes it and leaves the sale as it was; the search keeps its
  // text.
  panel_->SearchField().Editor.SetText("cak");
  Pick(ByID("cake"));
  Settle();
  ASSERT_TRUE(panel_->Configurator().open());
  // With the dialog open, Escape goes to it and not to the search field below, whose text is
  // checked at the end.
  fr_.Key("Escape");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Configurator().open());
  EXPECT_EQ(cart_.QuantityForProduct("cake"), base::Decimal(1));
  EXPECT_EQ(panel_->SearchField().Text(), "cak");
}

}  // namespace
}  // namespace viza::ui::checkout::product_configurator_test
