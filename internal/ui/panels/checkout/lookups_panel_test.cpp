// The Inventory and Customers look-ups headless against the fake cloud: a
// signed-in staff member of store "7" (NGN), the real cloud client, the fake
// cloud's stock search and customer list, the screens over a frame without
// a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/customers_panel.h"
#include "internal/ui/panels/checkout/inventory_panel.h"

namespace viza::ui::checkout::lookups_panel_test {
namespace {

using namespace std::chrono_literals;
namespace fc = ::viza::testing::fakecloud;
using json = nlohmann::json;
using ::viza::testing::Eventually;

constexpr std::string_view kInventoryPath = "/v1/api/inventory/store/7/";
constexpr std::string_view kCustomersPath = "/v1/api/stores/7/customers/";

// The name doubles as the id and as the tail of the barcode, so "Tea" gets barcode "615Tea". Stock
// goes in as text, which lets a test pass values such as "4.9", "1,200" or "".
json Item(std::string name, std::string stock, bool onDemand = false) {
  return {{"id", name},
          {"name", name},
          {"price", "100.00"},
          {"barcode", "615" + name},
          {"available_stock", stock},
          {"on_demand", onDemand}};
}

// Ids run from 1 to n with matching names, "Guest 1" to "Guest n", so a test picks the page count
// by n: at 20 a page, 20 profiles fill one page and 21 need a second.
json Profiles(int n) {
  json out = json::array();
  for (int i = 1; i <= n; ++i) {
    out.push_back({{"id", i},
                   {"display_name", "Guest " + std::to_string(i)},
                   {"total_orders", i},
                   {"total_order_amount", "10.00"}});
  }
  return out;
}

// Holds the fake cloud, the session and the screen under test: where both pointers are set, Shown
// and Loading take the inventory one. A test that moves from one screen to the other therefore
// resets inventory_ before it uses customers_.
class LookupsTest : public connect::CloudFixture {
 protected:
  // The base goes first, since the catalogue is made over its cloud_. The session is set last and
  // puts store "7" in state_, the store both request paths name.
  void SetUp() override {
    CloudFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    SignIn();
    catalog_ = std::make_unique<fc::FakeCatalog>(*cloud_);
    state_->SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                       auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
  }
  // Takes things down in reverse of use: the screens stop and go while frame_ is still open,
  // because they hold a pointer to it, and the catalogue goes before the base, whose cloud_ it was
  // built over.
  void TearDown() override {
    if (inventory_) inventory_->Stop();
    if (customers_) customers_->Stop();
    inventory_.reset();
    customers_.reset();
    frame_.Close();
    catalog_.reset();
    CloudFixture::TearDown();
  }

  // The client stays owned by the fixture: the shared pointer handed out has a deleter that does
  // nothing. The store is read from state_ at each call, so state_->Clear() in the middle of a
  // test takes the store away from a screen already built.
  LookupServices Services() {
    LookupServices s;
    s.Client = [this] {
      return std::shared_ptr<connect::APIClient>(client_.get(), [](connect::APIClient*) {});
    };
    s.Store = [this] { return state_->Store(); };
    return s;
  }
  Panel& Shown() {
    if (inventory_) return *inventory_;
    return *customers_;
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return Shown().Layout(ctx, th_); });
  }
  bool Loading() const { return inventory_ ? inventory_->Loading() : customers_->Loading(); }
  // Applies what the screen's look-ups answered until none runs.
  bool WaitIdle() {
    return Eventually(
        [&] {
          // An answer is applied when the queue is drained, so the drain belongs inside the polled
          // condition; polling Loading alone would run into the time limit.
          frame_.Drain();
          return !Loading();
        },
        60s);
  }
  void Settle() {
    // Two rounds, because the frame that ends the first may itself start a look-up, which the
    // second then waits for and draws. It ends on a frame, so the texts read afterwards are those
    // of the settled state.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(WaitIdle());
      frame_.Drain();
      Frame();
    }
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // A press and its frame, without waiting for what it started.
  void Press(const std::string& label) {
    // Takes the first text found with this label and presses the middle of its bounds; where a
    // label appears more than once, the order TextsOf gives decides.
    auto all = components::TextsOf(fr_, label);
    ASSERT_FALSE(all.empty()) << label;
    const gui::RectF b = all.front().Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  void Click(const std::string& label) {
    Press(label);
    Settle();
  }
  std::vector<fc::RecordedRequest> Requests(std::string_view path) const {
    return cloud_->RequestsTo("GET", path);
  }

  std::shared_ptr<auth::AuthState> state_ = std::make_shared<auth::AuthState>();
  std::unique_ptr<fc::FakeCatalog> catalog_;
  gui::QueuedFrame frame_;
  std::shared_ptr<InventoryPanel> inventory_;
  std::shared_ptr<CustomersPanel> customers_;
  gui::testing::FrameRunner fr_{{1200, 900}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(LookupsTest, InventoryFirstFrameListsWithoutQueryThenFiltersAndSearches) {
  // One product for each edge of the stock text: 4.9 is cut to 4, not rounded; 5 is the first
  // "available"; 0, -3 and "" all count as out of stock; "1,200" is read past its comma; and Soup
  // is on demand, which wins over its stock of 0.
  catalog_->SetInventory(
      "7", json::array({Item("Tea", "4.9"), Item("Bun", "5"), Item("Jam", "0"), Item("Oil", "-3"),
                        Item("Egg", ""), Item("Rice", "1,200"), Item("Soup", "0", true)})
               .dump());
  inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  EXPECT_TRUE(HasText("Searching..."));
  Settle();
  auto reqs = Requests(kInventoryPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RawQuery, "page_size=50");
  ASSERT_EQ(inventory_->Products().size(), 7u);
  struct Want {
    std::string text;
    gui::Color color;
    size_t count;
  };
  for (const Want& w :
       {Want{"4 left", components::Warning, 1}, Want{"5 available", components::Success, 1},
        Want{"Out of Stock", components::Danger, 3}, Want{"1200 available", components::Success, 1},
        Want{"On Demand", components::Success, 1}}) {
    SCOPED_TRACE(w.text);
    // "Out of Stock" is a pill too, in its own colours.
    size_t coloured = 0;
    for (auto& t : components::TextsOf(fr_, w.text)) coloured += t.Color == w.color ? 1 : 0;
    EXPECT_EQ(coloured, w.count);
  }
  EXPECT_TRUE(HasText("\u20a6100.00"));

  Click("Out of Stock");  // the pill comes first
  EXPECT_EQ(Requests(kInventoryPath).back().RawQuery, "page_size=50&stock_status=out_of_stock");
  EXPECT_EQ(inventory_->Products().size(), 3u);
  Click("All");
  EXPECT_EQ(Requests(kInventoryPath).back().RawQuery, "page_size=50");

  // The ends are trimmed while the inner space stays, and "&", "=" and "#" must reach the cloud
  // inside the one query value: unescaped, "&" would split off a second parameter and "#" would
  // cut the rest off.
  inventory_->SearchField().Editor.SetText("  a&b=c #d ");
  Frame();
  Settle();
  const fc::RecordedRequest last = Requests(kInventoryPath).back();
  EXPECT_EQ(last.QueryValue("query"), "a&b=c #d");
  EXPECT_EQ(last.QueryValue("page_size"), "50");
  EXPECT_TRUE(HasText("No matching products"));

  // Shown again: searches without the text still in the field.
  inventory_->Refresh();
  // Refresh only marks the screen for loading; the request goes out from this frame's Layout.
  Frame();
  Settle();
  EXPECT_EQ(Requests(kInventoryPath).back().RawQuery, "page_size=50");
  EXPECT_EQ(inventory_->Products().size(), 7u);
}

TEST_F(LookupsTest, InventoryFailureKeepsLastResultsUnderTheBanner) {
  catalog_->SetInventory("7", json::array({Item("Tea", "9")}).dump());
  inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  // From here the path answers 500, so the press below is a reload that fails after a good one:
  // the banner must appear and the old row must stay.
  cloud_->Respond("GET", std::string(kInventoryPath), fc::Reply::JSON(500, R"({"detail":"x"})"));
  Click("Refresh");
  EXPECT_TRUE(HasText("Inventory unavailable"));
  EXPECT_THAT(inventory_->ErrorMessage(), ::testing::StartsWith("Search failed: "));
  EXPECT_TRUE(HasText("Tea"));
}

TEST_F(LookupsTest, InventoryWithoutStoreOrModuleSendsNothing) {
  // Cleared before the screen is built, so it has a client but no store from its first frame on.
  state_->Clear();
  inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  EXPECT_TRUE(HasText("No store selected"));
  inventory_.reset();
  inventory_ = NewInventoryPanel(nullptr, &frame_, logs_.Logger());
  Frame();
  Settle();
  EXPECT_TRUE(HasText("No store selected"));
  EXPECT_TRUE(Requests(kInventoryPath).empty());
}

TEST_F(LookupsTest, CustomersPagerAtTwentyOneNotTwenty) {
  // The two counts sit either side of a full page. With 20 profiles there is one page and no
  // pager; with 21 the first page still holds 20 rows and the last profile needs page 2.
  for (int n : {20, 21}) {
    SCOPED_TRACE(n);
    catalog_->SetStoreCustomers("7", Profiles(n).dump());
    customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
    Frame();
    Settle();
    EXPECT_EQ(Requests(kCustomersPath).back().RawQuery, "page_size=20&page=1");
    EXPECT_EQ(customers_->Customers().size(), 20u);
    EXPECT_TRUE(HasText(std::to_string(n) + " customer profiles in the active store."));
    EXPECT_EQ(HasText("Page 1 of 2"), n == 21);
    EXPECT_EQ(HasText("Next \u2192"), n == 21);
    EXPECT_FALSE(HasText("\u2190 Previous"));
    if (n == 21) {
      Click("Next \u2192");
      EXPECT_EQ(Requests(kCustomersPath).back().RawQuery, "page_size=20&page=2");
      EXPECT_TRUE(HasText("Page 2 of 2"));
      EXPECT_TRUE(HasText("\u2190 Previous"));
      EXPECT_FALSE(HasText("Next \u2192"));
    }
    customers_->Stop();
  }
}

TEST_F(LookupsTest, CustomersSearchGoesOutWithPlusFromPageOne) {
  // 26 profiles with the one added below, so there is a page 2 to leave before the search.
  json profiles = Profiles(25);
  profiles.push_back({{"id", 99}, {"display_name", "jo hn"}, {"pretty_number", "0803"}});
  catalog_->SetStoreCustomers("7", profiles.dump());
  customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  Click("Next \u2192");
  ASSERT_EQ(customers_->Page(), 2);
  customers_->SearchField().Editor.SetText(" jo hn ");
  Frame();
  Settle();
  EXPECT_EQ(customers_->Page(), 1);
  // The new search starts at page 1 although page 2 was shown; the text goes out trimmed, with its
  // inner space as "+".
  EXPECT_EQ(Requests(kCustomersPath).back().RawQuery, "page_size=20&page=1&search=jo+hn");
  ASSERT_EQ(customers_->Customers().size(), 1u);
  // Only the spaces around it changed: nothing is sent.
  const size_t before = Requests(kCustomersPath).size();
  customers_->SearchField().Editor.SetText("jo hn");
  Frame();
  Settle();
  EXPECT_EQ(Requests(kCustomersPath).size(), before);
  customers_->SearchField().Editor.SetText("");
  Frame();
  Settle();
  // An emptied field drops the search parameter instead of sending it blank.
  EXPECT_EQ(Requests(kCustomersPath).back().RawQuery, "page_size=20&page=1");
}

TEST_F(LookupsTest, CustomerDetailHidesZeroDebtAndKeepsSelectionAcrossReloads) {
  // Both amounts are zero, yet they differ on screen: the debt line is left out, while the store
  // credit is shown as 0.00, rewritten from "0.0" to two decimals.
  catalog_->SetStoreCustomers("7", json::array({{{"id", 1},
                                                 {"display_name", "Ada Obi"},
                                                 {"total_orders", 4},
                                                 {"total_order_amount", "50.00"},
                                                 {"total_debt", "0.00"},
                                                 {"store_credit", "0.0"}}})
                                       .dump());
  customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  EXPECT_TRUE(HasText("4 orders"));
  Click("Ada Obi");
  ASSERT_EQ(customers_->View(), kViewDetail);
  EXPECT_FALSE(HasText("Outstanding Debt"));
  EXPECT_TRUE(HasText("Store Credit"));
  EXPECT_TRUE(HasText("\u20a60.00"));
  EXPECT_EQ(components::TextsOf(fr_, "\u2014").size(), 2u);  // phone and email

  // Same id, new name and a debt above zero: the open detail must follow the id to the fresh
  // record, and the debt line must now appear.
  catalog_->SetStoreCustomers("7", json::array({{{"id", 1},
                                                 {"display_name", "Ada Obi-Eze"},
                                                 {"total_orders", 5},
                                                 {"total_debt", "12.00"}}})
                                       .dump());
  Click("Refresh");
  EXPECT_EQ(customers_->Selected()->DisplayName, "Ada Obi-Eze");
  EXPECT_TRUE(HasText("Outstanding Debt"));
  customers_->Refresh();
  EXPECT_EQ(customers_->View(), kViewList);
}

TEST_F(LookupsTest, CustomersFailureAndNoStore) {
  catalog_->SetStoreCustomers("7", Profiles(2).dump());
  customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  cloud_->Respond("GET", std::string(kCustomersPath), fc::Reply::JSON(500, R"({"detail":"x"})"));
  Click("Refresh");
  EXPECT_TRUE(HasText("Customers unavailable"));
  EXPECT_THAT(customers_->ErrorMessage(), ::testing::StartsWith("Failed to load customers: "));
  EXPECT_TRUE(HasText("Guest 1"));
  // Counted after the failed reload, so that the check at the end sees only what the press without
  // a store sends.
  const size_t before = Requests(kCustomersPath).size();
  state_->Clear();
  Click("Refresh");
  EXPECT_EQ(customers_->ErrorMessage(), "No store selected");
  EXPECT_EQ(Requests(kCustomersPath).size(), before);
}

// The answers are read leniently: items that are not objects are dropped,
// members of the wrong kind left empty, and counts and flags may come as text.
TEST_F(LookupsTest, OddItemsAndMembersOfAnAnswerAreSkipped) {
  // Three items are not objects and go; the fourth stays with what fits: "true" as text sets the
  // flag, while a boolean price and an object as barcode leave their fields empty.
  cloud_->Respond("GET", std::string(kInventoryPath),
                  fc::Reply::JSON(200, json{{"results", json::array({nullptr,
                                                                     "x",
                                                                     7,
                                                                     {{"name", "Tea"},
                                                                      {"on_demand", "true"},
                                                                      {"price", true},
                                                                      {"barcode", {{"a", 1}}}}})}}
                                           .dump()));
  inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  EXPECT_EQ(inventory_->ErrorMessage(), "");
  ASSERT_EQ(inventory_->Products().size(), 1u);
  EXPECT_EQ(inventory_->Products()[0].Name, "Tea");
  EXPECT_TRUE(inventory_->Products()[0].OnDemand);
  EXPECT_EQ(inventory_->Products()[0].Price, "");
  EXPECT_EQ(inventory_->Products()[0].Barcode, "");
  EXPECT_TRUE(HasText("On Demand"));
  inventory_->Stop();
  // Shown and Loading prefer inventory_, so it has to go before the customers screen can be
  // driven.
  inventory_.reset();

  // The count comes as the text "21" and is taken as it is, although one usable profile follows:
  // at 20 a page it gives two pages. The numeric id 3 becomes the text "3", and the object given
  // for total_orders leaves 0.
  cloud_->Respond("GET", std::string(kCustomersPath),
                  fc::Reply::JSON(200, json{{"count", "21"},
                                            {"results", json::array({json::array(),
                                                                     {{"id", 3},
                                                                      {"display_name", "Ada"},
                                                                      {"total_orders", {{"n", 1}}},
                                                                      {"email", false}}})}}
                                           .dump()));
  customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
  Frame();
  Settle();
  EXPECT_EQ(customers_->ErrorMessage(), "");
  ASSERT_EQ(customers_->Customers().size(), 1u);
  EXPECT_EQ(customers_->Customers()[0].ID, "3");
  EXPECT_EQ(customers_->Customers()[0].TotalOrders, 0);
  EXPECT_EQ(customers_->Customers()[0].Email, "");
  EXPECT_TRUE(HasText("21 customer profiles in the active store."));
  EXPECT_TRUE(HasText("Page 1 of 2"));
}

struct Screen {
  const char* name;
  std::string_view path;
  std::string_view param;  // the search text's query parameter
};
const Screen kScreens[] = {{"inventory", kInventoryPath, "query"},
                           {"customers", kCustomersPath, "search"}};

// Staff type while a search is still out: what they typed meanwhile waits
// for it, only the latest text is sent, and only its answer is shown.
TEST_F(LookupsTest, TheLatestSearchFollowsTheRunningOneAndOnlyItIsShown) {
  for (const Screen& sc : kScreens) {
    SCOPED_TRACE(sc.name);
    auto gate = std::make_shared<base::Signal>();
    // Raises the gate when the round ends, also when an ASSERT leaves the test early; otherwise
    // the fake's handler would sit in its wait for up to 60 seconds.
    struct Open {
      std::shared_ptr<base::Signal> g;
      ~Open() { g->Raise(); }
    } open{gate};
    const bool inventory = sc.name == std::string_view("inventory");
    cloud_->Handle("GET", std::string(sc.path), [=](const fc::RecordedRequest& r) {
      std::string text = r.QueryValue(sc.param);
      // Only "old" is held back; the first load and the later texts answer at once.
      if (text == "old") gate->WaitFor(60s);
      if (text.empty()) text = "first";
      const json body =
          inventory
              ? json{{"results", json::array({Item(text, "9")})}}
              : json{{"count", 1}, {"results", json::array({{{"id", 1}, {"display_name", text}}})}};
      return fc::Reply::JSON(200, body.dump());
    });
    if (inventory) {
      inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
    } else {
      customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
    }
    auto shown = [&]() -> std::string {
      if (inventory) return inventory_->Products().empty() ? "" : inventory_->Products()[0].Name;
      return customers_->Customers().empty() ? "" : customers_->Customers()[0].DisplayName;
    };
    auto field = [&]() -> components::TextField& {
      return inventory ? inventory_->SearchField() : customers_->SearchField();
    };
    auto sent = [&](std::string_view text) {
      int n = 0;
      for (const auto& r : Requests(sc.path)) n += r.QueryValue(sc.param) == text ? 1 : 0;
      return n;
    };
    cloud_->ClearRequests();
    Frame();
    Settle();
    ASSERT_EQ(shown(), "first");
    field().Editor.SetText("old");
    Frame();
    // The old search must have reached the cloud before the next text is typed, or it would not be
    // certain that it is the one running.
    ASSERT_TRUE(Eventually([&] { return sent("old") == 1; }, 60s));
    // Each text gets a frame of its own, so each is asked for as a search; "new" then takes the
    // place of "mid" in the wait.
    for (const char* text : {"mid", "new"}) {
      field().Editor.SetText(text);
      Frame();
    }
    frame_.Drain();
    Frame();
    EXPECT_TRUE(Loading());
    EXPECT_EQ(shown(), "first") << "nothing shown before the latest search answers";
    EXPECT_EQ(sent("new"), 0) << "the latest search waits for the running one";
    gate->Raise();
    // One wait covers both searches, as the screen stays busy from the old one into the new one.
    ASSERT_TRUE(WaitIdle());
    Frame();
    EXPECT_EQ(shown(), "new");
    EXPECT_EQ(sent("mid"), 0) << "a search overtaken while it waited is not sent";
    EXPECT_EQ(sent("new"), 1);
    // The empty first load, "old" and "new".
    EXPECT_EQ(Requests(sc.path).size(), 3u);
    if (inventory_) inventory_->Stop();
    if (customers_) customers_->Stop();
    inventory_.reset();
    customers_.reset();
  }
}

// A double press on Refresh while the page loads is one load: one request,
// whose answer is shown.
TEST_F(LookupsTest, ARefreshPressedWhileTheSameLoadRunsIsThatLoad) {
  for (const Screen& sc : kScreens) {
    SCOPED_TRACE(sc.name);
    auto gate = std::make_shared<base::Signal>();
    struct Open {
      std::shared_ptr<base::Signal> g;
      ~Open() { g->Raise(); }
    } open{gate};
    const bool inventory = sc.name == std::string_view("inventory");
    cloud_->Handle("GET", std::string(sc.path), [=](const fc::RecordedRequest&) {
      // Every request waits, so the first load is certain to be running when Refresh is pressed.
      gate->WaitFor(60s);
      const json body =
          inventory ? json{{"results", json::array({Item("Tea", "9")})}}
                    : json{{"count", 1},
                           {"results", json::array({{{"id", 1}, {"display_name", "Ada"}}})}};
      return fc::Reply::JSON(200, body.dump());
    });
    if (inventory) {
      inventory_ = std::make_shared<InventoryPanel>(Services(), &frame_, logs_.Logger());
    } else {
      customers_ = std::make_shared<CustomersPanel>(Services(), &frame_, logs_.Logger());
    }
    cloud_->ClearRequests();
    Frame();
    ASSERT_TRUE(Eventually([&] { return Requests(sc.path).size() == 1; }, 60s));
    // Press and not Click: Click would settle, which means waiting for the very load the gate
    // holds.
    Press("Refresh");
    Press("Refresh");
    frame_.Drain();
    Frame();
    EXPECT_TRUE(Loading());
    gate->Raise();
    ASSERT_TRUE(WaitIdle());
    Frame();
    EXPECT_EQ(Requests(sc.path).size(), 1u) << "the presses were the running load";
    EXPECT_TRUE(HasText(inventory ? "Tea" : "Ada"));
    if (inventory_) inventory_->Stop();
    if (customers_) customers_->Stop();
    inventory_.reset();
    customers_.reset();
  }
}

}  // namespace
}  // namespace viza::ui::checkout::lookups_panel_test
