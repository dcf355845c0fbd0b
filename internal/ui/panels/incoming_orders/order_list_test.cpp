/*
 * Drives an orderList against the fixture's cloud and the local cache, and checks what view()
 * holds after each step. A fetch has two halves: selectFilter, beginFetch, nextPage,
 * beginFirstLoad or beginReloadIfIdle hands out a ticket, and run() carries that ticket out and
 * updates the view before it returns. The calls that may have nothing to fetch return an empty
 * optional instead. The redraw callback copies each view into seen_, so a test can also check
 * states that are over by the time run() ends.
 */
#include "internal/ui/panels/incoming_orders/order_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::order_list_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::EntryJSON;
using ::viza::incoming_orders::IncomingOrderEntry;
using ::viza::incoming_orders::Service;

// A list over the module, recording what each redraw would have drawn.
class OrderListTest : public testing::ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    service_ = std::make_unique<Service>(connect_->APIClient(), logs_.Logger());
    // The callback reads list_ itself, so it must not fire before this assignment is done. Nothing
    // is fetched in SetUp, which keeps that true.
    list_ = std::make_unique<orderList>(*module_, *service_, logs_.Logger(), [this] {
      std::lock_guard lock(mu_);
      seen_.push_back(list_->view());
    });
  }
  void TearDown() override {
    // The list holds references to the service and the module, so it goes first, then the service,
    // and the fixture with the module last.
    list_.reset();
    service_.reset();
    ScreenFixture::TearDown();
  }
  std::vector<listView> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // n entries created a minute apart, newest first as the cloud lists them.
  void AddEntries(int n, const std::string& status = "pending_acceptance") {
    // i is used as the minute, so n may be at most 60 for the times to stay valid. The highest
    // index is the newest: with n = 3 the list starts with "-2" and ends with "-0".
    for (int i = 0; i < n; ++i) {
      orders_->AddEntry("7", EntryJSON(status + "-" + std::to_string(i),
                                       fmt::format("2026-03-01T10:{:02}:00Z", i), true, status));
    }
  }
  std::vector<std::string> IDs(const std::vector<IncomingOrderEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.ID);
    return out;
  }
  std::shared_ptr<::viza::incoming_orders::Cache> Cache() { return module_->Cache(); }
  // Saves page 1 of the "All" filter.
  void SaveCachedAll(std::vector<std::string> ids, int64_t total) {
    std::vector<IncomingOrderEntry> es;
    for (const auto& id : ids) {
      IncomingOrderEntry e;
      e.ID = id;
      e.Reference = "R-" + id;
      es.push_back(e);
    }
    // The empty string is the cache's key for the "All" filter; other filters are saved under
    // their status, such as "pending_acceptance".
    ASSERT_THAT(Cache()->Save(base::Background(), "7", "", es, total), IsOk());
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<Service> service_;
  std::unique_ptr<orderList> list_;
  std::mutex mu_;
  std::vector<listView> seen_;
};

TEST_F(OrderListTest, SavedRowsShowFirstThenGoStaleWhenTheCloudIsDown) {
  SaveCachedAll({"c1", "c2"}, 2);
  CloudDown();
  // This ticket is dropped on purpose: the call only sets the filter, and beginFetch() then makes
  // the ticket that is run.
  list_->selectFilter(1);  // "All"
  list_->run(ctx_, list_->beginFetch());

  std::vector<listView> seen = Seen();
  // The saved rows with loading still set exist only in the middle of run(), so they are looked
  // for in the recorded views. The final view keeps the same rows but trades fromCache for stale.
  bool checking = false;
  for (const listView& v : seen) {
    if (v.fromCache && v.loading && v.orders.size() == 2) checking = true;
  }
  EXPECT_TRUE(checking) << "the saved rows showed while the cloud was asked";
  const listView v = list_->view();
  EXPECT_EQ(IDs(v.orders), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(v.stale);
  EXPECT_FALSE(v.fromCache);
  EXPECT_FALSE(v.loading);
  EXPECT_EQ(v.listErr, "");
}

TEST_F(OrderListTest, FailuresWithNothingShown) {
  struct Case {
    const char* name;
    bool unpair;
    std::string wantPrefix;
  } cases[] = {
      {"cloud down", false, "Failed to load: list incoming orders: "},
      {"unpaired", true, "Not paired to a store"},
  };
  // Unpair() is not undone between cases, so the unpaired case has to stay last. Each case builds
  // its own list, so no rows or error carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudDown();
    if (c.unpair) Unpair();
    // A null redraw callback is allowed; run() still updates the view.
    orderList list(*module_, *service_, logs_.Logger(), nullptr);
    list.run(ctx_, list.selectFilter(1));
    const listView v = list.view();
    EXPECT_TRUE(v.orders.empty());
    EXPECT_TRUE(v.listErr.starts_with(c.wantPrefix)) << v.listErr;
    EXPECT_FALSE(v.fromCache);
    EXPECT_FALSE(v.stale);
    EXPECT_FALSE(v.loading);
  }
}

TEST_F(OrderListTest, CloudRowsReplaceTheSavedOnesAndArePageOneSaved) {
  SaveCachedAll({"old"}, 1);
  AddEntries(3);
  list_->run(ctx_, list_->selectFilter(1));
  const listView v = list_->view();
  EXPECT_EQ(IDs(v.orders), (std::vector<std::string>{"pending_acceptance-2", "pending_acceptance-1",
                                                     "pending_acceptance-0"}));
  EXPECT_EQ(v.total, 3);
  EXPECT_FALSE(v.fromCache);
  EXPECT_FALSE(v.stale);
  // Loaded under the same store and filter as the "old" row was saved: the cloud's page replaces
  // the saved rows instead of being added to them.
  auto saved = Cache()->Load(ctx_, "7", "");
  ASSERT_THAT(saved, IsOk());
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(IDs((*saved)->Entries), IDs(v.orders));
  EXPECT_EQ((*saved)->Total, 3);
}

TEST_F(OrderListTest, PagingAndPageTwoLeavesTheCacheAlone) {
  // A page holds 25 orders, so 26 is the smallest number that gives a second page. That page holds
  // only the oldest order, index 0.
  AddEntries(26);
  list_->run(ctx_, list_->selectFilter(1));
  ASSERT_EQ(list_->view().total, 26);
  EXPECT_FALSE(list_->previousPage().has_value()) << "no page before the first";

  auto next = list_->nextPage();
  ASSERT_TRUE(next.has_value());
  list_->run(ctx_, *next);
  listView v = list_->view();
  EXPECT_EQ(v.page, 2);
  EXPECT_EQ(IDs(v.orders), std::vector<std::string>{"pending_acceptance-0"});
  EXPECT_FALSE(list_->nextPage().has_value()) << "26 orders: page 2 is the last";
  auto saved = Cache()->Load(ctx_, "7", "");
  ASSERT_THAT(saved, IsOk());
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ((*saved)->Entries.size(), 25u) << "page 1 stays saved";

  // Page 2 failing with rows shown: they stay, marked stale, and the saved
  // page 1 is not read back in.
  CloudDown();
  // beginFetch() asks again for the page being shown, here page 2, and does not go back to page 1.
  list_->run(ctx_, list_->beginFetch());
  v = list_->view();
  EXPECT_EQ(v.page, 2);
  EXPECT_EQ(IDs(v.orders), std::vector<std::string>{"pending_acceptance-0"});
  EXPECT_TRUE(v.stale);
  EXPECT_FALSE(v.fromCache);

  // Exactly 25: one page, no "Next".
  orders_->RemoveEntry("7", "pending_acceptance-0");
  // The cloud has to answer again here, because the total can only move from 26 to 25 through a
  // new reply.
  orders_->RefuseDeviceCredential(0);
  orders_->RefuseStaffCredential(0);
  list_->run(ctx_, list_->selectFilter(1));
  EXPECT_EQ(list_->view().total, 25);
  EXPECT_FALSE(list_->nextPage().has_value());
}

TEST_F(OrderListTest, AnOvertakenFetchChangesNothing) {
  AddEntries(2, "pending_acceptance");
  AddEntries(1, "rejected");
  // Both tickets are taken before either is run, so taking the second one makes the first out of
  // date. What counts is the order of the tickets, not the order in which the fetches finish.
  const fetchTicket pending = list_->selectFilter(2);
  const fetchTicket rejected = list_->selectFilter(4);
  list_->run(ctx_, rejected);
  list_->run(ctx_, pending);  // finishes last, but was started first
  const listView v = list_->view();
  EXPECT_EQ(v.activeFilter, 4);
  EXPECT_EQ(IDs(v.orders), std::vector<std::string>{"rejected-0"});
  EXPECT_FALSE(v.loading);
  auto saved = Cache()->Load(ctx_, "7", "pending_acceptance");
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->has_value()) << "the overtaken answer is not saved either";
}

TEST_F(OrderListTest, EventReloadsOnlyOnceLoadedAndIdle) {
  EXPECT_FALSE(list_->beginReloadIfIdle().has_value()) << "not loaded yet";
  // The first load is handed out once; a second call gets nothing until reset() is called. Reloads
  // are refused until that first ticket has been run.
  auto first = list_->beginFirstLoad();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(list_->beginFirstLoad().has_value());
  EXPECT_FALSE(list_->beginReloadIfIdle().has_value()) << "a fetch is running";
  list_->run(ctx_, *first);
  auto reload = list_->beginReloadIfIdle();
  ASSERT_TRUE(reload.has_value());
  list_->run(ctx_, *reload);

  // Refresh: page 1 again, same filter, loaded anew.
  list_->run(ctx_, list_->selectFilter(3));
  // reset() forgets that the list was loaded but keeps the filter, so the next first load asks for
  // page 1 of filter 3.
  list_->reset();
  EXPECT_FALSE(list_->beginReloadIfIdle().has_value());
  auto again = list_->beginFirstLoad();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->page, 1);
  EXPECT_EQ(again->filter, 3);
}

TEST_F(OrderListTest, UnreadableSavedRowsAreSkipped) {
  SaveCachedAll({"c1", "c2"}, 2);
  // Broken JSON is written straight into one saved row. With the cloud down the rows shown can
  // only come from the cache, so "c2" alone proves that one bad row does not cost the others.
  ASSERT_THAT(db_->Exec(ctx_, "UPDATE incoming_order_cache SET payload = ? WHERE entry_id = ?",
                        "{not json", "c1"),
              IsOk());
  CloudDown();
  list_->run(ctx_, list_->selectFilter(1));
  EXPECT_EQ(IDs(list_->view().orders), std::vector<std::string>{"c2"});
}

}  // namespace
}  // namespace viza::ui::incoming_screen::order_list_test
