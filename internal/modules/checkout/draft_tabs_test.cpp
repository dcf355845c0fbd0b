#include "internal/modules/checkout/draft_tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"

namespace viza::checkout::draft_tabs_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::viza::testing::Eventually;

SearchResult Product(std::string id, std::string price) {
  return SearchResult{.PublicID = id, .Name = "P " + id, .Price = price, .Currency = "NGN"};
}

class DraftTabsTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Open();
  }
  // The manager's row writes end before the store closes.
  void TearDown() override {
    mgr_.reset();
    repo_.reset();
    StoreTest::TearDown();
  }
  // A fresh manager over the store, as at start.
  void Open() {
    repo_ = std::make_unique<DraftTabRepo>(*db_, logs_.Logger());
    mgr_ = std::make_unique<DraftTabManager>();
    mgr_->SetRepo(repo_.get());
    mgr_->SetLogger(logs_.Logger());
  }
  void Restart() {
    mgr_.reset();
    repo_.reset();
    Reopen();
    Open();
    ASSERT_THAT(mgr_->LoadFromStore(ctx_), IsOk());
  }
  void Fill(Cart& cart, int lines = 2) {
    for (int i = 0; i < lines; ++i) {
      ASSERT_THAT(cart.AddItem(Product("p-" + std::to_string(i), "1250")), IsOk());
    }
  }
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const DraftTab& t : mgr_->Tabs()) out.push_back(t.Label);
    return out;
  }

  testing::LogCapture logs_;
  std::unique_ptr<DraftTabRepo> repo_;
  std::unique_ptr<DraftTabManager> mgr_;
};

TEST_F(DraftTabsTest, ParkingLabelsNumbersAndStoresTabs) {
  Cart cart;
  EXPECT_EQ(mgr_->ParkCurrent(cart), "");
  EXPECT_EQ(mgr_->Count(), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 0);

  Fill(cart);
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  std::string first = mgr_->ParkCurrent(cart);
  EXPECT_THAT(first, MatchesRegex("tab-1-[0-9]+"));
  EXPECT_GE(std::stoll(first.substr(6)), before);
  EXPECT_TRUE(cart.IsEmpty());

  Fill(cart, 1);
  cart.SetCustomer(Customer{.ID = "c1", .Name = "Ada"});
  std::string second = mgr_->ParkCurrent(cart);
  EXPECT_THAT(second, MatchesRegex("tab-2-[0-9]+"));
  EXPECT_THAT(Labels(), ElementsAre("Tab 1", "Ada"));
  mgr_->WaitWritten();
  EXPECT_THAT(Text("SELECT created_at FROM draft_tabs WHERE id = '" + first + "'"),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_EQ(mgr_->Tabs()[0].TotalDisplay("NGN"), "₦2,500.00");
}

TEST_F(DraftTabsTest, RestartKeepsTabsAndContinuesNumbering) {
  Cart cart;
  Fill(cart);
  std::string ref = cart.StationReference();
  std::string id = mgr_->ParkCurrent(cart);
  mgr_->WaitWritten();
  Exec(
      "INSERT INTO draft_tabs (id, label, snapshot, created_at) SELECT 'tab-7-1', 'Seven', "
      "snapshot, '2020-01-01 00:00:00.000' FROM draft_tabs");
  Exec(
      "INSERT INTO draft_tabs (id, label, snapshot, created_at) SELECT 'tab-x-99', 'Odd', "
      "snapshot, '2020-01-02 00:00:00.000' FROM draft_tabs WHERE id = 'tab-7-1'");
  Exec("UPDATE draft_tabs SET id = 'tab-3-5' WHERE id = '" + id + "'");
  Restart();
  EXPECT_THAT(Labels(), ElementsAre("Seven", "Odd", "Tab 1"));  // oldest first

  Fill(cart, 1);
  EXPECT_THAT(mgr_->ParkCurrent(cart), MatchesRegex("tab-8-[0-9]+"));
  EXPECT_EQ(Labels().back(), "Tab 8");

  // A restored tab keeps its sale's reference, so a sale that did reach the
  // cloud folds into the same order when placed again.
  ASSERT_TRUE(mgr_->SwitchTo(cart, "tab-3-5"));
  EXPECT_EQ(cart.StationReference(), ref);
  EXPECT_EQ(cart.ItemCount(), 2);
}

TEST_F(DraftTabsTest, TabNumbersReadOnlyFromTheirOwnForm) {
  struct Case {
    const char* id;
    int64_t n;
  };
  const Case cases[] = {{"tab-3-1700000000000", 3},
                        {"tab-12-1", 12},
                        {"tab-7", 0},
                        {"tab-x-1", 0},
                        {"tab--1", 0},
                        {"tabs-4-1", 0},
                        {"", 0},
                        {"tab-4a-1", 0},
                        {"tab-5-1-2", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(draftTabNumber(c.id), c.n);
  }
}

TEST_F(DraftTabsTest, SwitchingParksTheCartOnScreen) {
  Cart cart;
  Fill(cart, 1);
  std::string a = mgr_->ParkCurrent(cart);
  Fill(cart, 3);
  ASSERT_TRUE(mgr_->SwitchTo(cart, a));
  EXPECT_EQ(cart.ItemCount(), 1);
  EXPECT_EQ(mgr_->Count(), 1);  // a came out, the three-line cart went in
  mgr_->WaitWritten();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs WHERE id = '" + a + "'"), 0);

  EXPECT_FALSE(mgr_->SwitchTo(cart, "tab-99-1"));
  EXPECT_TRUE(cart.IsEmpty());
  EXPECT_EQ(mgr_->Count(), 2);

  std::string keep = mgr_->Tabs()[0].ID;
  mgr_->Remove("tab-99-1");
  EXPECT_EQ(mgr_->Count(), 2);
  mgr_->Remove(keep);
  EXPECT_EQ(mgr_->Count(), 1);
  mgr_->WaitWritten();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 1);
}

TEST_F(DraftTabsTest, OneUndecodableTabDoesNotHideTheOthers) {
  Cart cart;
  Fill(cart);
  mgr_->ParkCurrent(cart);
  Exec(
      "INSERT INTO draft_tabs (id, label, snapshot, created_at) VALUES ('tab-9-1', 'Bad', "
      "'{not json', '2020-01-01 00:00:00.000')");
  Restart();
  EXPECT_THAT(Labels(), ElementsAre("Tab 1"));
  auto warn = logs_.Named("skip undecodable draft tab");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["id"], "tab-9-1");
  EXPECT_THAT(warn[0]["error"].get<std::string>(),
              ::testing::StartsWith("unmarshal draft tab snapshot: "));
  Fill(cart, 1);
  EXPECT_THAT(mgr_->ParkCurrent(cart), MatchesRegex("tab-2-[0-9]+"));
}

TEST_F(DraftTabsTest, FailedWritesKeepTheTabInMemory) {
  Exec("DROP TABLE draft_tabs");
  Cart cart;
  Fill(cart);
  std::string id = mgr_->ParkCurrent(cart);
  EXPECT_EQ(mgr_->Count(), 1);
  mgr_->WaitWritten();
  ASSERT_EQ(logs_.Named("persist draft tab failed").size(), 1u);
  EXPECT_EQ(logs_.Named("persist draft tab failed")[0]["id"], id);
  EXPECT_TRUE(mgr_->SwitchTo(cart, id));
  mgr_->WaitWritten();
  EXPECT_EQ(logs_.Named("delete persisted draft tab failed").size(), 1u);
  EXPECT_THAT(mgr_->LoadFromStore(ctx_),
              base::testing::HasErrorMessage(::testing::StartsWith("list draft tabs: ")));
}

TEST_F(DraftTabsTest, ParkingFromManyTasks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Cart cart;
        ASSERT_THAT(cart.AddItem(Product("p", "1")), IsOk());
        mgr_->ParkCurrent(cart);
        EXPECT_GE(mgr_->Count(), 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const DraftTab& t : mgr_->Tabs()) ids.insert(t.ID);
  EXPECT_EQ(ids.size(), 40u);
  mgr_->WaitWritten();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 40);
}

// Holds the store's one connection in a transaction until released (or the
// holder goes).
class StoreHold {
 public:
  explicit StoreHold(store::Store& db) {
    thread_ = std::jthread([this, &db] {
      base::Status st = db.Tx(base::Background(), [&](store::TxHandle&) -> base::Status {
        holding_.Raise();
        release_.Wait();
        return {};
      });
      EXPECT_THAT(st, IsOk());
    });
    holding_.Wait();
  }
  ~StoreHold() { Release(); }
  // Ends the hold and waits for its transaction to have let go of the
  // store, which may then be closed.
  void Release() {
    release_.Raise();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Signal holding_, release_;
  std::jthread thread_;
};

// Parking, switching and removing a tab change the list at once and leave
// the rows to the manager's writer: a store held by another write (a slow
// disk, a long sync) does not hold the screen that parked. Once the store is
// free the rows follow, in the order the list changed.
TEST_F(DraftTabsTest, TabsChangeAtOnceWhileTheStoreIsHeldAndTheRowsFollowInOrder) {
  Cart cart;
  Fill(cart, 1);
  const std::string kept = mgr_->ParkCurrent(cart);
  mgr_->WaitWritten();
  StoreHold hold(*db_);
  // On a task of the test's, so a manager that waits for the store fails
  // the test instead of hanging it.
  std::string a, b;
  auto done = std::async(std::launch::async, [&] {
    Fill(cart, 2);
    a = mgr_->ParkCurrent(cart);
    Fill(cart, 3);
    EXPECT_TRUE(mgr_->SwitchTo(cart, a));  // parks the three lines as b
    b = mgr_->Tabs().back().ID;
    mgr_->Remove(kept);
  });
  const bool returned = Eventually(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  if (!returned) hold.Release();
  done.get();
  ASSERT_TRUE(returned) << "parking waited for the held store";
  EXPECT_EQ(cart.ItemCount(), 2);
  ASSERT_EQ(mgr_->Count(), 1);
  EXPECT_EQ(mgr_->Tabs()[0].ID, b);
  hold.Release();
  mgr_->WaitWritten();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs WHERE id = '" + b + "'"), 1);
  EXPECT_THAT(logs_.Named("persist draft tab failed"), ::testing::IsEmpty());
  Restart();
  EXPECT_THAT(Labels(), ElementsAre("Tab 3"));
}

TEST(DraftTabAgeTest, AgeDisplayAndStaleness) {
  struct Case {
    std::chrono::seconds age;
    std::string text;
    bool stale;
  };
  const Case cases[] = {
      {std::chrono::seconds(0), "now", false},  {std::chrono::seconds(59), "now", false},
      {std::chrono::seconds(60), "1m", false},  {std::chrono::seconds(3599), "59m", false},
      {std::chrono::seconds(3600), "1h", true}, {std::chrono::seconds(9000), "2h", true},
  };
  base::Time now = base::Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.age.count()));
    DraftTab tab{.CreatedAt = now - c.age};
    EXPECT_EQ(tab.AgeDisplay(now), c.text);
    EXPECT_EQ(tab.IsStale(std::chrono::hours(1), now), c.stale);
  }
}

class ActiveCartTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CountWrites();
  }
  // Every write of the row, seen from SQLite itself.
  void CountWrites() {
    Exec("CREATE TABLE IF NOT EXISTS cart_writes (n INTEGER)");
    Exec(
        "CREATE TRIGGER IF NOT EXISTS count_cart_writes AFTER INSERT ON active_cart "
        "BEGIN INSERT INTO cart_writes VALUES (1); END");
  }
  int64_t Writes() { return Int("SELECT COUNT(*) FROM cart_writes"); }
  std::string Row() { return Text("SELECT snapshot FROM active_cart WHERE id = 'current'"); }

  testing::LogCapture logs_;
};

// A parked cart leaves the screen at once, but its 'current' row goes only
// once its tab's row is written: a till stopped in between still has the
// sale in one of them. The tabs here live in a store of their own, held.
TEST_F(ActiveCartTest, AParkedCartKeepsItsRowUntilItsTabIsWritten) {
  auto opened = store::Open((dir_ / "tabs.db").string());
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<store::SQLiteStore> tabsDB(std::move(opened).value());
  ASSERT_THAT(store::RunMigrations(ctx_, *tabsDB), IsOk());
  {
    DraftTabRepo repo(*tabsDB, logs_.Logger());
    DraftTabManager tabs;
    tabs.SetRepo(&repo);
    Cart cart;
    ActiveCart active(db_.get(), &cart, logs_.Logger());
    active.SetBeforeWrite([&] { tabs.WaitWritten(); });
    ASSERT_THAT(cart.AddItem(Product("p-1", "1250")), IsOk());
    active.SavePass(ctx_);
    ASSERT_NE(Row(), "<none>");
    StoreHold hold(*tabsDB);
    ASSERT_NE(tabs.ParkCurrent(cart), "");
    ASSERT_TRUE(cart.IsEmpty());
    auto pass = std::async(std::launch::async, [&] { active.SavePass(ctx_); });
    // Time for a pass that does not wait to delete the row.
    EXPECT_NE(pass.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    EXPECT_NE(Row(), "<none>") << "the cart's row went while its tab's was unwritten";
    hold.Release();
    pass.get();
    EXPECT_EQ(Row(), "<none>");
    int64_t n = 0;
    ASSERT_THAT(tabsDB->QueryRow(ctx_, "SELECT COUNT(*) FROM draft_tabs").Scan(n), IsOk());
    EXPECT_EQ(n, 1);
  }
  EXPECT_THAT(tabsDB->Close(), IsOk());
}

TEST_F(ActiveCartTest, SavesOnlyChangesAndDeletesWhenEmpty) {
  Cart cart;
  ActiveCart saver(db_.get(), &cart, logs_.Logger());
  saver.SavePass(ctx_);
  EXPECT_EQ(Row(), "<none>");
  ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
  for (int i = 0; i < 5; ++i) saver.SavePass(ctx_);
  EXPECT_EQ(Writes(), 1);
  auto snap = DecodeCartSnapshot(Row());
  ASSERT_THAT(snap, IsOk());
  EXPECT_EQ(snap->Items.size(), 1u);

  ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
  saver.SavePass(ctx_);
  saver.SavePass(ctx_);
  EXPECT_EQ(Writes(), 2);

  Exec("INSERT INTO active_cart (id, snapshot) VALUES ('pos-pay:1', '{}')");
  cart.Clear();
  saver.SavePass(ctx_);
  EXPECT_EQ(Row(), "<none>");
  Exec("INSERT INTO active_cart (id, snapshot) VALUES ('current', '{\"items\":[]}')");
  saver.SavePass(ctx_);  // every empty pass deletes
  EXPECT_EQ(Row(), "<none>");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM active_cart WHERE id = 'pos-pay:1'"), 1);

  // The same content as before the clear is a change again.
  ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
  saver.SavePass(ctx_);
  EXPECT_NE(Row(), "<none>");
}

TEST_F(ActiveCartTest, RestartRestoresTheSale) {
  std::string ref;
  {
    Cart cart;
    ActiveCart saver(db_.get(), &cart, logs_.Logger());
    ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
    ASSERT_THAT(cart.AddItem(Product("p-2", "5")), IsOk());
    ref = cart.StationReference();
    saver.SavePass(ctx_);
    // Added after the last pass: the crash below may lose this line only.
    ASSERT_THAT(cart.AddItem(Product("p-3", "1")), IsOk());
  }
  Reopen();
  Cart cart;
  ActiveCart saver(db_.get(), &cart, logs_.Logger());
  saver.Restore(ctx_);
  EXPECT_EQ(cart.ItemCount(), 2);
  EXPECT_EQ(cart.StationReference(), ref);
  auto info = logs_.Named("restored active cart from previous session");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["items"], 2);
  int64_t before = Writes();
  saver.SavePass(ctx_);
  EXPECT_EQ(Writes(), before + 1);  // the first pass after a start writes again

  // Only into an empty cart.
  Cart busy;
  ASSERT_THAT(busy.AddItem(Product("p-9", "1")), IsOk());
  ActiveCart other(db_.get(), &busy, logs_.Logger());
  other.Restore(ctx_);
  EXPECT_EQ(busy.ItemCount(), 1);
}

TEST_F(ActiveCartTest, APlacedSaleLeavesTheCartRowAndWaitsForItsPrints) {
  Cart cart;
  ActiveCart saver(db_.get(), &cart, logs_.Logger());
  ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
  const std::string key = cart.StationReference();
  saver.SavePass(ctx_);
  ASSERT_NE(Row(), "<none>");
  PaymentState paid;
  paid.OrderTotal = base::Decimal(10);
  paid.CashTendered = base::Decimal(20);
  paid.Splits.push_back(PaymentSplit{
      .MethodID = 3, .MethodCode = "cash", .MethodName = "Cash", .Amount = base::Decimal(10)});
  const SubmittedSale sent{.Key = key,
                           .StoreID = "7",
                           .Body = R"({"idempotency_key":")" + key + R"("})",
                           .CashierEmail = "sam@corner.test",
                           .Total = "10",
                           .SubmittedAt = "2026-12-19T10:00:00Z"};

  // Out at the cloud, the sale as sent takes the cart's place, and no pass
  // writes the cart back meanwhile.
  saver.Submitting(ctx_, cart, sent, paid);
  EXPECT_EQ(Row(), "<none>");
  saver.SavePass(ctx_);
  EXPECT_EQ(Row(), "<none>");
  {
    std::vector<UnsettledSale> out = saver.UnsettledSales(ctx_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Sale.Body, sent.Body);
    EXPECT_EQ(out[0].Sale.CashierEmail, sent.CashierEmail);
    EXPECT_EQ(out[0].Sale.SubmittedAt, sent.SubmittedAt);
    EXPECT_EQ(out[0].Cart, cart.Snapshot());
    EXPECT_EQ(out[0].Payment.Splits.size(), 1u);
  }
  // Refused: the cart is the one being rung up again, and only it.
  saver.NotPlaced(ctx_, cart);
  EXPECT_TRUE(saver.UnsettledSales(ctx_).empty());
  auto back = DecodeCartSnapshot(Row());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->StationReference, key);

  saver.Submitting(ctx_, cart, sent, paid);
  saver.Placed(ctx_, cart, OrderResult{.ID = "o-1", .OrderNumber = "N-1", .TotalPrice = "10"},
               paid);
  EXPECT_EQ(Row(), "<none>");
  EXPECT_TRUE(saver.UnsettledSales(ctx_).empty());
  // The sold lines are still in the cart while the receipt prints; no pass
  // may write them back.
  saver.SavePass(ctx_);
  EXPECT_EQ(Row(), "<none>");

  // A restart before the prints finds the sale to print, not a cart to sell.
  Cart after;
  ActiveCart restarted(db_.get(), &after, logs_.Logger());
  restarted.Restore(ctx_);
  EXPECT_TRUE(after.IsEmpty());
  std::vector<PlacedSale> left = restarted.PlacedSales(ctx_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Key, key);
  EXPECT_EQ(left[0].Cart, cart.Snapshot());
  EXPECT_EQ(left[0].Order.OrderNumber, "N-1");
  ASSERT_EQ(left[0].Payment.Splits.size(), 1u);
  EXPECT_EQ(left[0].Payment.Splits[0].MethodCode, "cash");
  EXPECT_EQ(left[0].Payment.ChangeDue().String(), "10");

  restarted.Printed(ctx_, key);
  EXPECT_TRUE(restarted.PlacedSales(ctx_).empty());
  // The next sale is saved again as usual.
  cart.Clear();
  saver.SavePass(ctx_);
  ASSERT_THAT(cart.AddItem(Product("p-2", "5")), IsOk());
  saver.SavePass(ctx_);
  EXPECT_NE(Row(), "<none>");

  // Another cart passing through placement leaves this one's row alone.
  Cart other;
  ASSERT_THAT(other.AddItem(Product("p-3", "1")), IsOk());
  saver.Placed(ctx_, other, OrderResult{.ID = "o-2"}, paid);
  EXPECT_NE(Row(), "<none>");
  EXPECT_TRUE(saver.PlacedSales(ctx_).empty());
}

TEST_F(ActiveCartTest, BrokenRowIsLoggedThenRemoved) {
  Exec("INSERT INTO active_cart (id, snapshot) VALUES ('current', 'not json')");
  Cart cart;
  ActiveCart saver(db_.get(), &cart, logs_.Logger());
  saver.Restore(ctx_);
  EXPECT_TRUE(cart.IsEmpty());
  EXPECT_EQ(logs_.Named("restore active cart: bad snapshot json").size(), 1u);
  saver.SavePass(ctx_);
  EXPECT_EQ(Row(), "<none>");
}

TEST_F(ActiveCartTest, RunSavesOnItsTickerUntilCancelled) {
  Cart cart;
  ActiveCart saver(db_.get(), &cart, logs_.Logger());
  base::CancelContext run = base::WithCancel(ctx_);
  std::thread task([&] { saver.Run(run.ctx, std::chrono::milliseconds(10)); });
  ASSERT_THAT(cart.AddItem(Product("p-1", "10")), IsOk());
  EXPECT_TRUE(Eventually([&] { return Row() != "<none>"; }));
  {
    // A completion holding the mutex clears cart and row with no pass between.
    std::lock_guard lock(saver.Mutex());
    cart.Clear();
    Exec("DELETE FROM active_cart WHERE id = 'current'");
    saver.ForgetWrittenLocked();
  }
  run.cancel();
  task.join();
  EXPECT_EQ(Row(), "<none>");
}

}  // namespace
}  // namespace viza::checkout::draft_tabs_test
