/*
 * Drives the void manager as a till would: rows are saved first, Start restores them, and cloud
 * answers then arrive through ApplyWire, bindWire or the bus. Each outcome is checked in several
 * places, among them the record in memory, its database row, the stored slip jobs, the log and the
 * analytics events. A void the till did not ask for itself is kept under "adopted-" plus its void
 * id, and much of the code here is about matching or folding such records with the till's own.
 * Start also runs a background task that can do the same work as the test thread, so tests drain
 * the bus, wait for the spooler or poll before they check. The last suite needs no manager and
 * covers how refusals from the cloud are sorted.
 */
#include "internal/modules/checkout/voids/manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "internal/modules/checkout/voids/manager_fixture_test.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/modules/print/render/money.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/storetime/storetime.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::voids::manager_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pointee;
using ::testing::SizeIs;
using ::viza::testing::Eventually;

// Builds the least a restorable order void needs, dated 26 hours before the fixture's clock. The
// void id, order id and target stay empty, so a test sets just the ones its case depends on.
VoidRecord orderRecord(std::string crid, std::string phase, std::string status) {
  VoidRecord r;
  r.ClientRequestID = std::move(crid);
  r.Kind = "order";
  r.StoreID = "s1";
  r.Phase = std::move(phase);
  r.Status = std::move(status);
  r.CreatedAt = base::ParseRFC3339("2026-12-09T10:00:00Z").value();
  r.UpdatedAt = r.CreatedAt;
  return r;
}

// Derives the order from the void id: "v9" gives order "o-v9" with number "Nv9". The extra text
// goes in before the closing brace, so it must start with a comma.
std::string wireJSON(std::string_view id, std::string_view status, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","status":"{}","order_id":"o-{}","order_number":"N{}"{}}})", id,
                     status, id, id, extra);
}

TEST_F(ManagerTest, RestoreRequeuesOfflineVoidsTheCloudNeverRecorded) {
  // Offline, failed and without a void id: that combination is what sends it back to the queue.
  // The status is cleared, while the count of attempts carries over.
  VoidRecord lost = orderRecord("lost", "synced", "failed");
  lost.Offline = true;
  lost.Attempts = 4;
  lost.SlipPrinted = true;  // its slip is not due again
  Save(lost);
  // Failed as well, but made online and known to the cloud by its id, so the restore leaves it
  // failed.
  VoidRecord online = orderRecord("online", "synced", "failed");
  online.VoidID = "v-on";
  Save(online);
  // Dismissed and last touched 39 days before the clock, so the restore drops it from memory and
  // from the table.
  VoidRecord oldDismissed = orderRecord("old-dismissed", "dismissed", "completed");
  oldDismissed.VoidID = "v-old";
  oldDismissed.UpdatedAt = At("2026-11-01T00:00:00Z");
  Save(oldDismissed);
  // Older still, at 70 days, yet kept: age and dismissal alone do not remove a record. This one is
  // offline and has no void id.
  VoidRecord oldOffline = orderRecord("old-offline", "dismissed", "");
  oldOffline.Offline = true;
  oldOffline.SlipPrinted = true;
  oldOffline.UpdatedAt = At("2026-10-01T00:00:00Z");
  Save(oldOffline);

  VoidManager& m = Start();
  auto r = m.Record("lost");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Phase, "queued_offline");
  EXPECT_EQ(r->Status, "");
  EXPECT_EQ(r->Error, "Brisko refused this void earlier.");
  EXPECT_EQ(r->Attempts, 4);
  // Saved at once, before the manager stops.
  EXPECT_EQ(Col("phase || '|' || status || '|' || error", "lost"),
            "queued_offline||Brisko refused this void earlier.");
  EXPECT_EQ(m.Record("online")->Phase, "synced");
  EXPECT_EQ(m.Record("online")->Status, "failed");
  EXPECT_FALSE(m.Record("old-dismissed").has_value());
  EXPECT_TRUE(m.Record("old-offline").has_value());
  // Four rows were saved and one was pruned, which also gives the count of 3 in the log line.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_voids"), 3);
  EXPECT_EQ(LogCount("re-queued offline voids Brisko never recorded"), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr(R"("msg":"restored order voids","count":3)"));
  EXPECT_TRUE(m.forcePollForTesting());
}

TEST_F(ManagerTest, RestoreFoldsAnAdoptedDuplicate) {
  // Both rows carry void id v1. The one under the till's own key must survive, and it has the
  // lower status, so the test can tell that the better state was carried across.
  VoidRecord own = orderRecord("crid-own", "synced", "approved");
  own.VoidID = "v1";
  Save(own);
  VoidRecord adopted = orderRecord("adopted-v1", "synced", "completed");
  adopted.VoidID = "v1";
  VoidWire w;
  w.ID = "v1";
  w.Status = "completed";
  adopted.Wire = w;
  adopted.SlipPrinted = true;
  adopted.SlipKey = "void-v1";
  Save(adopted);
  voidRepo repo(db_.get());
  // Stored under the adopted key, so the fold has to move this row too, or the confirmed return
  // would be lost with the record.
  ASSERT_THAT(repo.upsertReturn(ctx_, "adopted-v1",
                                {"p1", "cash", "5.00", "till-return:v1:p1", false, true,
                                 At("2026-12-09T11:00:00Z")}),
              IsOk());

  VoidManager& m = Start();
  EXPECT_FALSE(m.Record("adopted-v1").has_value());
  auto kept = m.Record("crid-own");
  ASSERT_TRUE(kept.has_value());
  // Raised from approved by the adopted record, along with the slip flag and key.
  EXPECT_EQ(kept->Status, "completed");
  EXPECT_TRUE(kept->SlipPrinted);
  EXPECT_EQ(kept->SlipKey, "void-v1");
  ASSERT_EQ(kept->Returns.count("p1"), 1u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_voids"), 1);
  // The return row now hangs on the surviving key.
  EXPECT_EQ(Text("SELECT client_request_id FROM order_void_returns"), "crid-own");
  EXPECT_EQ(Col("status", "crid-own"), "completed");
  EXPECT_EQ(LogCount("folded duplicate void"), 1u);
  ASSERT_TRUE(WaitChanged(1));
  EXPECT_THAT(Slips(), IsEmpty()) << "the slip already printed under the adopted key";
}

// Until the records are loaded no sale may be voided again: the one voided
// earlier would look unvoided. The next sync pass tries the restore again.
TEST_F(ManagerTest, FailedRestoreBlocksVoidsUntilAPassLoadsTheRecords) {
  VoidRecord done = orderRecord("done", "synced", "completed");
  done.OrderID = "o-done";
  done.VoidID = "v-done";
  done.SlipPrinted = true;
  Save(done);
  // Loading needs this table, so the restore fails although the void's own row is intact.
  Exec("DROP TABLE order_void_returns");
  VoidManager& m = Start();
  EXPECT_THAT(m.Records(), Pointee(IsEmpty()));
  // Start says so itself; its first background pass, kicked at once, may
  // already have tried again and said it a second time.
  EXPECT_GE(LogCount("restore order voids"), 1u);
  EXPECT_FALSE(m.CanVoid("o-done", "", ""));
  // No void exists for this sale, but without its records the manager cannot know that, so it
  // refuses here too.
  EXPECT_FALSE(m.CanVoid("o-other", "", ""));

  // Puts the table back with the same columns, empty, so the next load can succeed.
  Exec(
      "CREATE TABLE order_void_returns (client_request_id TEXT NOT NULL, payment_id TEXT NOT NULL, "
      "method TEXT NOT NULL DEFAULT '', amount TEXT NOT NULL DEFAULT '', reference TEXT NOT NULL "
      "DEFAULT '', local_only INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0, "
      "confirmed_at TEXT NOT NULL, PRIMARY KEY (client_request_id, payment_id))");
  // Runs a pass on the test's own thread, so the result does not depend on when the background
  // task wakes.
  m.SyncOnce(ctx_);
  EXPECT_THAT(m.Records(), Pointee(SizeIs(1)));
  // Still refused, but now because the loaded record says it was voided, whereas the unrelated
  // sale opens up again.
  EXPECT_FALSE(m.CanVoid("o-done", "", ""));
  EXPECT_TRUE(m.CanVoid("o-other", "", ""));
}

TEST_F(ManagerTest, CanVoidAndQueries) {
  struct Row {
    std::string crid, phase, status;
    bool offline;
    std::string orderID;
  };
  // A rejected void frees the sale. A failed one made offline, a queued one and a dismissed
  // completed one all keep it blocked.
  const std::vector<Row> rows = {
      {"rejected", "synced", "rejected", false, "o-rej"},
      {"refused-offline", "synced", "failed", true, "o-off"},
      {"queued", "queued_request", "", false, "o-q"},
      {"dismissed", "dismissed", "completed", false, "o-dis"},
      {"old-then-new-a", "synced", "completed", false, "o-two"},
  };
  for (const auto& row : rows) {
    VoidRecord r = orderRecord(row.crid, row.phase, row.status);
    r.Offline = row.offline;
    r.OrderID = row.orderID;
    r.VoidID = "v-" + row.crid;
    // Marks the slip as done so that Start has nothing to print for these rows.
    r.SlipPrinted = true;
    Save(r);
  }
  // A newer rejected void of the same sale decides.
  VoidRecord newer = orderRecord("old-then-new-b", "synced", "rejected");
  // Sets the order id on the target alone, which shows that lookups read it there as well as on
  // the record itself.
  newer.Target.OrderID = "o-two";
  newer.VoidID = "v-newer";
  // One hour after the completed void of the same sale. The later rejection decides, so "o-two"
  // may be voided again although an earlier void completed.
  newer.CreatedAt = At("2026-12-09T11:00:00Z");
  Save(newer);
  VoidRecord voided = orderRecord("numbered", "synced", "completed");
  voided.OrderID = "o-old";
  voided.OrderNumber = "ORD-0001";
  voided.VoidID = "v-numbered";
  voided.SlipPrinted = true;
  Save(voided);

  VoidManager& m = Start();
  struct Case {
    std::string orderID;
    bool want;
  };
  const std::vector<Case> cases = {
      {"o-none", true}, {"o-rej", true},  {"o-off", false},
      {"o-q", false},   {"o-dis", false}, {"o-two", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orderID);
    EXPECT_EQ(m.CanVoid(c.orderID, "", ""), c.want);
  }
  EXPECT_EQ(m.ForOrder("o-two", "")->ClientRequestID, "old-then-new-b");
  // Dismissing hides the notice, but the void still answers for its order.
  EXPECT_EQ(m.ForOrder("o-dis", "")->ClientRequestID, "dismissed");
  EXPECT_TRUE(m.HasOpen());

  // After a cloud restart a new sale gets a voided order's number: it is
  // another order, with no void of its own; the number alone still finds one.
  EXPECT_TRUE(m.CanVoid("o-new", "ORD-0001", ""));
  EXPECT_FALSE(m.ForOrder("o-new", "ORD-0001").has_value());
  EXPECT_FALSE(m.CanVoid("o-old", "ORD-0001", ""));
  EXPECT_EQ(m.ForOrder("", "ORD-0001")->ClientRequestID, "numbered");
}

// The queries follow a record whose sale keys and state change after it is
// loaded: the cloud's answer names the order, staff dismiss the notice.
TEST_F(ManagerTest, QueriesFollowARecordChangedAfterRestore) {
  VoidRecord r = orderRecord("late", "synced", "pending_approval");
  // The sale is known by its offline key alone at this point, so a lookup by order id finds
  // nothing and allows a void.
  r.OfflineKey = "k-late";
  r.VoidID = "v-late";
  r.SlipPrinted = true;
  Save(r);
  VoidManager& m = Start();
  EXPECT_FALSE(m.CanVoid("", "", "k-late"));
  EXPECT_TRUE(m.CanVoid("o-late", "", ""));
  EXPECT_FALSE(m.ForOrder("o-late", "").has_value());
  EXPECT_TRUE(m.HasOpen());

  VoidWire w;
  // The wire carries no client request id, so the record is found through its void id.
  w.ID = "v-late";
  w.Status = "completed";
  w.OrderID = "o-late";
  w.OrderNumber = "1042";
  m.ApplyWire(false, w);
  // The order id and number came with the wire. The lookups must pick up both, or the same sale
  // could be voided a second time.
  EXPECT_FALSE(m.CanVoid("o-late", "", ""));
  EXPECT_FALSE(m.CanVoid("", "1042", ""));
  ASSERT_TRUE(m.ForOrder("", "1042").has_value());
  EXPECT_EQ(m.ForOrder("", "1042")->ClientRequestID, "late");
  EXPECT_FALSE(m.HasOpen());
  // A completed void is no longer open, yet it stays listed until staff dismiss it.
  EXPECT_THAT(m.Records(), Pointee(SizeIs(1)));

  m.Dismiss("late");
  EXPECT_THAT(m.Records(), Pointee(IsEmpty()));
  EXPECT_FALSE(m.CanVoid("o-late", "", "")) << "a dismissed void still counts as the sale's";
}

TEST_F(ManagerTest, RecordsFiltersByStoreAndMarksHeldRequests) {
  auto add = [&](std::string crid, std::string store, std::string phase, std::string created,
                 std::string email, std::string id) {
    VoidRecord r = orderRecord(std::move(crid), std::move(phase), "");
    r.StoreID = std::move(store);
    r.CreatedAt = At(created);
    r.RequestedEmail = std::move(email);
    r.RequestedID = std::move(id);
    // Uses the key now held by the record, because crid has been moved from.
    r.VoidID = "v-" + r.ClientRequestID;
    // Replaces the empty status given to orderRecord, so the phase alone tells these rows apart.
    r.Status = "pending_approval";
    Save(r);
  };
  add("mine", "s1", "queued_request", "2026-12-09T09:00:00Z", "ann@x", "12");
  add("bos", "s1", "queued_request", "2026-12-09T10:00:00Z", "bo@x", "13");
  add("anyone", "", "queued_request", "2026-12-09T11:00:00Z", "", "");
  add("other-store", "s2", "synced", "2026-12-09T12:00:00Z", "", "");
  add("gone", "s1", "dismissed", "2026-12-09T13:00:00Z", "", "");
  VoidManager& m = Start();

  auto rec = *m.Records();
  std::vector<std::string> keys;
  std::vector<bool> held;
  for (const auto& r : rec) {
    keys.push_back(r->ClientRequestID);
    held.push_back(r->Held);
  }
  // Newest first: 11:00, 10:00, 09:00. A record with no store shows in every store, while the one
  // of store s2 and the dismissed one are left out.
  EXPECT_THAT(keys, ElementsAre("anyone", "bos", "mine"));
  // A queued request is held when someone other than the signed-in staff member made it. One with
  // no requester is not held.
  EXPECT_THAT(held, ElementsAre(false, true, false));

  // Without a store lookup there is no filter by store, so the s2 record joins the list. Just the
  // dismissed one stays out, which leaves four.
  deps_.StoreID = {};
  mgr_->Stop();
  mgr_.reset();
  VoidManager& all = Start();
  EXPECT_THAT(all.Records(), Pointee(SizeIs(4)));
}

// Records shares its copies between calls: a listing handed out keeps what it
// showed, and the next one shows every change to a record, the store or the
// signed-in staff member.
TEST_F(ManagerTest, RecordsListingsAreSnapshotsAndFollowEveryChange) {
  std::string store = "s1";
  deps_.StoreID = [this, &store] {
    // The manager's task may ask for the store while the test changes it, so both sides take mu_.
    std::lock_guard lock(mu_);
    return store;
  };
  VoidRecord waiting = orderRecord("waiting", "synced", "pending_approval");
  waiting.VoidID = "v-waiting";
  waiting.SlipPrinted = true;
  waiting.CreatedAt = At("2026-12-09T11:00:00Z");
  Save(waiting);
  VoidRecord queued = orderRecord("queued", "queued_request", "");
  queued.RequestedEmail = "bo@x";
  queued.RequestedID = "13";
  Save(queued);
  VoidManager& m = Start();

  // A plain copy of the fields under test. The defaulted comparison lets whole listings be
  // compared at once.
  struct Row {
    std::string crid, status;
    bool held;
    bool operator==(const Row&) const = default;
  };
  auto rows = [](const std::vector<SharedRecord>& list) {
    std::vector<Row> out;
    for (const SharedRecord& r : list) out.push_back({r->ClientRequestID, r->Status, r->Held});
    return out;
  };
  const std::vector<Row> before = {{"waiting", "pending_approval", false}, {"queued", "", true}};
  // Kept to the end of the test, through every change below, to show that a listing already handed
  // out does not move.
  const SharedRecords first = m.Records();
  ASSERT_EQ(rows(*first), before);

  VoidWire w;
  w.ID = "v-waiting";
  w.Status = "completed";
  // Must replace the shared copy rather than edit it, since the first listing still points at the
  // old one.
  m.ApplyWire(false, w);
  EXPECT_EQ(rows(*m.Records()),
            (std::vector<Row>{{"waiting", "completed", false}, {"queued", "", true}}));
  {
    std::lock_guard lock(mu_);
    // The requester signs in. No record changes, yet the queued request must stop showing as held,
    // so a cached copy may not outlive a change of actor.
    actor_ = {"13", "bo@x", "Bo", "cashier"};
  }
  EXPECT_EQ(rows(*m.Records()),
            (std::vector<Row>{{"waiting", "completed", false}, {"queued", "", false}}));
  m.Dismiss("waiting");
  EXPECT_EQ(rows(*m.Records()), (std::vector<Row>{{"queued", "", false}}));
  {
    std::lock_guard lock(mu_);
    // Switching store also leaves the records untouched, and the next listing must still come out
    // empty.
    store = "s2";
  }
  EXPECT_THAT(m.Records(), Pointee(IsEmpty()));

  // Status, phase and the absent wire are all as they were before the first change.
  EXPECT_EQ(rows(*first), before);
  EXPECT_EQ(first->at(0)->Phase, "synced");
  EXPECT_FALSE(first->at(0)->Wire.has_value());
}

TEST_F(ManagerTest, PushedVoidIsAdoptedPrintedOnceAndAppliedOnce) {
  VoidManager& m = Start();
  // Another till's request is not ours.
  PublishVoid(wireJSON("v7", "pending_approval", R"(,"requested_device":"dev-2")"));
  // The same void, now asked for by this till and wrapped in a "void" object. Both the wrapped and
  // the bare form are accepted.
  PublishVoid(R"({"void":)" + wireJSON("v7", "pending_approval", R"(,"requested_device":"dev-1")") +
              "}");
  // Handlers run apart from the publisher, so the record can be looked up only after the marker
  // has come through.
  Drain();
  auto adopted = m.Record("adopted-v7");
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->Kind, "order");
  EXPECT_EQ(adopted->Phase, "synced");
  EXPECT_EQ(adopted->StoreID, "s1");
  EXPECT_THAT(Slips(), IsEmpty()) << "no slip before the void completes";

  const std::string completed = wireJSON(
      "v7", "completed",
      R"(,"requested_device":"dev-1","currency":"NGN","till_refunds":[{"payment_id":1,"method":"cash","amount":"4.00","status":"returned"}])");
  PublishVoid(completed);
  Drain();
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  auto slips = Slips();
  ASSERT_THAT(slips, SizeIs(1));
  // The key joins the void id and the order id, here "v7" and "o-v7".
  ASSERT_EQ(slips.count("void-v7-o-v7"), 1u);
  EXPECT_EQ(slips["void-v7-o-v7"].void_banner, "VOID");
  EXPECT_EQ(slips["void-v7-o-v7"].store_name, "Mama Put");
  EXPECT_TRUE(m.Record("adopted-v7")->SlipPrinted);
  // SQLite joins the flag and the status into one text, so a single read checks that both were
  // saved.
  EXPECT_EQ(Col("slip_printed || status", "adopted-v7"), "1completed");

  // The same wire again: nothing saved, logged or published.
  Drain();
  const size_t changed = Changed();
  const size_t logged = LogCount("void updated");
  // SQLite counts changed rows per connection, so an equal total later shows that not even an
  // identical row was rewritten.
  const int64_t writes = Int("SELECT total_changes()");
  PublishVoid(completed);
  Drain();
  // The first drain waits for the void's handler, the second for any changed event that handler
  // would have published.
  Drain();
  EXPECT_EQ(Int("SELECT total_changes()"), writes);
  EXPECT_EQ(LogCount("void updated"), logged);
  EXPECT_EQ(Changed(), changed);
  EXPECT_THAT(Slips(), SizeIs(1));

  // Bad payloads are logged and dropped.
  PublishVoid("{\"id\":");
  Drain();
  EXPECT_EQ(LogCount("parse void.updated"), 1u);
}

TEST_F(ManagerTest, OwnCompletedVoidTracksAndPrintsOnce) {
  // In phase "sending" with no void id, as a void is before its answer is known. The client
  // request id in the wire links the two, and the record then takes over id v9.
  VoidRecord own = orderRecord("crid-9", "sending", "");
  own.Target.AnalyticsActor = {"u1", "s1", "org", ""};
  own.Target.Currency = "NGN";
  own.Target.Total = "35.50";
  own.Target.Payments = {{"1", "cash", "Cash", "15.50", true}, {"2", "card", "Visa", "20", true}};
  own.RequestedBy = "Ann Obi";
  own.ReasonCode = "wrong_items";
  Save(own);
  VoidManager& m = Start();
  m.ApplyWire(false,
              *parseVoidEnvelope(wireJSON("v9", "approved", R"(,"client_request_id":"crid-9")")));
  EXPECT_EQ(m.Record("crid-9")->VoidID, "v9");
  EXPECT_THAT(Slips(), IsEmpty());

  const std::string refunds =
      R"(,"approval_mode":"manager","decided_by":{"id":1,"name":" Kemi "},"till_refunds":[)"
      R"({"payment_id":1,"method":"cash","amount":"10.00","status":"required"},)"
      R"({"payment_id":2,"method":"card","amount":20,"status":"required"},)"
      R"({"payment_id":3,"method":"Cash","amount":"5.50","status":"required"}])";
  m.ApplyWire(false, *parseVoidEnvelope(wireJSON("v9", "completed", refunds)));
  auto slips = Slips();
  ASSERT_EQ(slips.count("void-v9-o-v9"), 1u);
  // The decider's name is printed without the spaces around it, and the reason code appears as its
  // sentence.
  EXPECT_THAT(slips["void-v9-o-v9"].void_notes,
              ElementsAre("Order Nv9 is cancelled", "Reason: Wrong items rung up",
                          "Voided by Ann Obi · Approved by Kemi", "Return cash: ₦15.50",
                          "Refund to card: ₦20.00"));
  EXPECT_EQ(sink_->Count("order_voided"), 1u);

  // Refunds changed: applied, but no second event or slip.
  m.ApplyWire(
      false,
      *parseVoidEnvelope(wireJSON(
          "v9", "completed",
          R"(,"till_refunds":[{"payment_id":1,"method":"cash","amount":"10.00","status":"returned"}])")));
  // The status is unchanged but the refunds differ, so the wire still applies. Its list replaces
  // the old one, three entries becoming one, rather than merging with it.
  EXPECT_EQ(m.Record("crid-9")->Wire->TillRefunds.size(), 1u);
  // A lower rank is stale.
  m.ApplyWire(false, *parseVoidEnvelope(wireJSON("v9", "approved")));
  EXPECT_EQ(m.Record("crid-9")->Status, "completed");
  EXPECT_EQ(sink_->Count("order_voided"), 1u);
  EXPECT_THAT(Slips(), SizeIs(1));
  // The one refund left is already returned, so nothing is owed any more.
  EXPECT_EQ(m.Record("crid-9")->OwedRefunds().size(), 0u);
}

TEST_F(ManagerTest, OfflineVoidPrintsItsLocalSlipAtStart) {
  // An offline void is due its slip at once, without waiting for the cloud, because the cash is
  // handed back on the spot.
  VoidRecord off = orderRecord("crid-off", "queued_offline", "");
  off.Offline = true;
  off.OrderNumber = "L-3";
  off.Target.Currency = "NGN";
  // There is no wire to list refunds, so the amounts on the slip come from the payments of the
  // sale.
  off.Target.Payments = {{"local-0", "cash", "Cash", "3.00", true}};
  Save(off);
  VoidManager& m = Start();
  // The slip is printed by the task before its loop; wait for the flag.
  // The task stores the printed flag right after setting it.
  ASSERT_TRUE(Eventually([&] { return Col("slip_printed || ''", "crid-off") == "1"; }));
  ASSERT_TRUE(m.Record("crid-off")->SlipPrinted);
  auto slips = Slips();
  // Without a void id the key is built from the client request id.
  ASSERT_EQ(slips.count("void-local-crid-off"), 1u);
  const auto& p = slips["void-local-crid-off"];
  // An empty reason leaves its line blank, and a void with no requester's name is put down to
  // "cashier".
  EXPECT_THAT(
      p.void_notes,
      ElementsAre("Order L-3 is cancelled", "Reason: ", "Voided by cashier", "Return cash: ₦3.00",
                  "Voided offline. It will sync when the till is back online."));
  // The record holds no items, so one line naming the order takes their place. The total is
  // likewise 0.00 because none was saved.
  ASSERT_THAT(p.line_items, SizeIs(1));
  EXPECT_EQ(p.line_items[0].name, "Order L-3");
  EXPECT_EQ(p.total, "0.00");
  EXPECT_EQ(Col("slip_key || slip_printed", "crid-off"), "void-local-crid-off1");

  // The cloud's record of it: the key stays, nothing prints again.
  m.bindWire("crid-off", *parseVoidEnvelope(wireJSON("v-off", "completed")));
  EXPECT_EQ(m.Record("crid-off")->SlipKey, "void-local-crid-off");
  EXPECT_THAT(Slips(), SizeIs(1));
}

TEST_F(ManagerTest, SlipPayloadRules) {
  VoidManager& m = Start();
  struct Case {
    std::string name;
    std::function<void(VoidRecord&)> edit;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"unknown reason, empty note",
       [](VoidRecord& r) { r.ReasonCode = "spilled"; },
       {"Order N1 is cancelled", "Reason: spilled", "Voided by cashier"}},
      {"note and decider outside manager mode",
       [](VoidRecord& r) {
         r.ReasonCode = "other";
         r.ReasonNote = "typo";
         VoidWire w;
         w.ID = "1";
         w.Status = "completed";
         // In a mode other than "manager" the decider is left off the slip, even though the wire
         // names one.
         w.ApprovalMode = "self";
         w.DecidedBy = VoidPerson{"1", "Kemi"};
         // The zero amount and the one that is not a number give no line. The returned voucher
         // does, and a method the slip has no words for is called a non-cash method.
         w.TillRefunds = {{"p", "cash", "0", "", "required"},
                          {"q", "wallet", "x", "", "required"},
                          {"r", "voucher", "2", "", "returned"}};
         r.Wire = w;
       },
       {"Order N1 is cancelled", "Reason: Other: typo", "Voided by cashier",
        "Refund (a non-cash method): ₦2.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoidRecord r = orderRecord("x", "synced", "completed");
    r.OrderNumber = "N1";
    c.edit(r);
    EXPECT_EQ(m.SlipPayload(r).void_notes, c.notes);
  }
  // "Sold at" is when the sale was made, in the store's zone, not the void's time.
  ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), base::testing::IsOk());
  VoidRecord sold = orderRecord("x", "synced", "completed");
  sold.Target.CreatedAt = *base::ParseRFC3339("2026-03-05T13:07:00Z");
  EXPECT_EQ(m.SlipPayload(sold).order_date, "2026-03-05 14:07 WAT");
  // A sale time that is not known prints as a word, not as a date from the zero time.
  sold.Target.CreatedAt = kZeroTime;
  EXPECT_EQ(m.SlipPayload(sold).order_date, "Unavailable");
  storetime::ResetForTesting();

  // Its money is printed as the sale receipts print it: "TOTAL (NGN)".
  const print::ReceiptPayload slip = m.SlipPayload(sold);
  EXPECT_EQ(slip.currency, "NGN");
  EXPECT_EQ(slip.currency_symbol, "\u20a6");
  // Goes through the receipt renderer's own functions, so the slip and the sale receipts cannot
  // drift apart in how they show the total.
  const auto totals = print::totalsRows(print::receiptDisplayPayload(slip));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back().left, "TOTAL (NGN)");

  // A store name of nothing but spaces counts as missing, and a fixed name is printed instead. The
  // restart below gives a new manager this dependency.
  deps_.StoreName = [] { return std::string("  "); };
  mgr_->Stop();
  mgr_.reset();
  EXPECT_EQ(Start().SlipPayload(orderRecord("x", "synced", "")).store_name, "Brisko");
}

// Wires of one void applied from many threads at once: the highest rank wins
// in memory and in the row, and the slip prints once.
TEST_F(ManagerTest, ConcurrentWiresKeepTheHighestRank) {
  VoidManager& m = Start();
  // Just one of the eight is completed, so nearly every apply that follows it brings a lower rank
  // and must change nothing.
  const std::vector<std::string> statuses = {"pending_approval", "approved", "completed",
                                             "pending_approval", "approved", "approved",
                                             "pending_approval", "approved"};
  std::vector<VoidWire> wires;
  for (const auto& s : statuses) {
    wires.push_back(*parseVoidEnvelope(wireJSON("v8", s, R"(,"requested_device":"dev-1")")));
  }
  // Holds the threads back until all eight exist, to make their applies overlap.
  base::Signal go;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      go.Wait();
      // Each thread starts at a different wire and goes round the list: thread 3 begins with index
      // 3. Twenty steps over eight wires mean each thread applies every wire at least twice.
      for (int i = 0; i < 20; ++i) m.ApplyWire(false, wires[(t + i) % wires.size()]);
    });
  }
  go.Raise();
  for (auto& t : threads) t.join();
  auto r = m.Record("adopted-v8");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(Col("status", "adopted-v8"), "completed");
  // The row must hold the same wire as memory. If saves could overtake each other, an older wire
  // might end up on disk under the newer status.
  EXPECT_EQ(Col("wire", "adopted-v8"), marshalVoidWire(*r->Wire));
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  // Counts rows directly, since the map from Slips would hide a second job with the same key.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM receipt_jobs WHERE idempotency_key = 'void-v8-o-v8'"), 1);
}

TEST_F(ManagerTest, AdoptionRules) {
  // Two tabs are parked so that a match by reference has a wrong one to avoid.
  ParkTab("ref-a");
  const std::string tab = ParkTab("ref-b");
  ASSERT_FALSE(tab.empty());
  VoidManager& m = Start();
  struct Case {
    std::string name, raw;
    // Passed to ApplyWire as its first argument. When true, a void asked for by another till is
    // taken on too, as the cases a3 and a4 show: they differ in nothing else that matters.
    bool adopt;
    std::string wantKind;  // "" when ignored
  };
  // A completed void with nothing to hand back needs no work here and is ignored even when
  // adoption is asked for. One required refund is enough to keep it.
  const std::vector<Case> cases = {
      {"completed, nothing owed", wireJSON("a1", "completed"), true, ""},
      {"completed, a required refund",
       wireJSON("a2", "completed", R"(,"till_refunds":[{"payment_id":"p","status":"required"}])"),
       true, "order"},
      {"other till, no adopt flag", wireJSON("a3", "approved", R"(,"requested_device":"dev-2")"),
       false, ""},
      {"other till, polled", wireJSON("a4", "approved", R"(,"requested_device":"dev-2")"), true,
       "order"},
      {"tab", R"({"id":"a5","status":"pending_approval","client_ref":"ref-b"})", true, "tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = parseVoidEnvelope(c.raw);
    ASSERT_THAT(w, IsOk());
    m.ApplyWire(c.adopt, *w);
    auto r = m.Record("adopted-" + w->ID);
    if (c.wantKind.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Kind, c.wantKind);
    }
  }
  EXPECT_EQ(m.Record("adopted-a5")->TabID, tab);
  EXPECT_TRUE(m.TabPending(tab));
  // The adopt flag no longer matters, because the record exists. Completing it removes the voided
  // tab and ends its pending state.
  m.ApplyWire(false,
              *parseVoidEnvelope(R"({"id":"a5","status":"completed","client_ref":"ref-b"})"));
  ASSERT_EQ(tabs_.Tabs().size(), 1u) << "the voided tab left the list";
  EXPECT_EQ(tabs_.Tabs()[0].Snapshot.StationReference, "ref-a");
  // The list changes at once but the row is written later, so the count has to wait for that.
  tabs_.WaitWritten();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM draft_tabs"), 1);
  EXPECT_FALSE(m.TabPending(tab));
  auto slips = Slips();
  // Of the adopted voids just a2 is a completed order, so its slip is the single one expected.
  EXPECT_EQ(slips.size(), 1u) << "a tab void has no slip";
  EXPECT_EQ(slips.count("void-a2-o-a2"), 1u);
}

// No dependency runs under the manager's lock, so one may ask the manager.
TEST_F(ManagerTest, DependenciesMayCallBackIntoTheManager) {
  const std::string tab = ParkTab("ref-a");
  // Asks the manager from inside one of its own calls. With a plain mutex held at that moment,
  // this would hang.
  deps_.DeviceID = [this] {
    EXPECT_FALSE(mgr_->HasOpen() && mgr_->Records()->empty());
    return std::string("dev-1");
  };
  // Records looks up the store, so this one is also reached from within DeviceID, one call deeper.
  // Both use mgr_, which is set only once the manager is built, so building it must not call them.
  deps_.StoreID = [this] {
    EXPECT_TRUE(mgr_->CanVoid("o-x", "", ""));
    return std::string("s1");
  };
  VoidManager& m = Start();
  m.ApplyWire(
      false,
      *parseVoidEnvelope(
          R"({"id":"t1","status":"pending_approval","client_ref":"ref-a","requested_device":"dev-1"})"));
  EXPECT_EQ(m.Record("adopted-t1")->TabID, tab);
  EXPECT_EQ(m.Record("adopted-t1")->StoreID, "s1");
}

TEST_F(ManagerTest, ReturnsAreReconciledWithTheCloud) {
  VoidRecord off = orderRecord("crid-r", "queued_offline", "");
  off.Offline = true;
  off.SlipPrinted = true;
  off.Target.Payments = {{"local-0", "cash", "Cash", "8.00", true}};
  // Cash handed back before the cloud knew of the void: filed under a local payment id, with no
  // reference, marked local only and not synced.
  off.Returns["local-0"] = {"local-0", "cash", "8.00", "", true, false, At("2026-12-09T10:05:00Z")};
  Save(off);
  VoidRecord local = orderRecord("crid-l", "synced", "approved");
  local.VoidID = "v-l";
  local.Returns["p1"] = {"p1", "cash", "1", "", true, false, kZeroTime};
  local.Returns["p2"] = {"p2", "cash", "2", "", true, false, kZeroTime};
  Save(local);
  voidRepo repo(db_.get());
  for (const auto& [crid, rec] : {std::pair{"crid-r", off}, std::pair{"crid-l", local}}) {
    // Returns have a table of their own, keyed by request and payment, so each is written here as
    // well.
    for (const auto& [_, ret] : rec.Returns)
      ASSERT_THAT(repo.upsertReturn(ctx_, crid, ret), IsOk());
  }
  VoidManager& m = Start();

  m.bindWire(
      "crid-r",
      *parseVoidEnvelope(wireJSON(
          "v-r", "completed",
          R"(,"till_refunds":[{"payment_id":"cloud-77","method":"cash","amount":"8.00","status":"required"}])")));
  auto r = m.Record("crid-r");
  // The refund with the same method and amount, cash 8.00, takes over the local entry, which moves
  // from "local-0" to "cloud-77".
  ASSERT_EQ(r->Returns.count("cloud-77"), 1u);
  // The reference is built from the void id and the payment id, so it could not exist until the
  // cloud had given both.
  EXPECT_EQ(r->Returns["cloud-77"].Reference, "till-return:v-r:cloud-77");
  EXPECT_FALSE(r->Returns["cloud-77"].LocalOnly);
  // The money is back with the customer, but the cloud still lists the refund as required, so the
  // return must be sent.
  EXPECT_TRUE(r->returnsUnsent());
  EXPECT_EQ(Text("SELECT reference FROM order_void_returns WHERE payment_id = 'cloud-77'"),
            "till-return:v-r:cloud-77");

  m.ApplyWire(
      false,
      *parseVoidEnvelope(wireJSON(
          "v-l", "completed",
          R"(,"till_refunds":[{"payment_id":"p1","status":"required"},{"payment_id":"p2","status":"returned"}])")));
  auto l = m.Record("crid-l");
  // Still required at the cloud, so it gets a reference and stops being local only, ready to send.
  EXPECT_EQ(l->Returns["p1"].Reference, "till-return:v-l:p1");
  EXPECT_FALSE(l->Returns["p1"].LocalOnly);
  // The cloud already has this one as returned, so it counts as synced and need not be sent.
  EXPECT_TRUE(l->Returns["p2"].Synced);
  // A returned refund is never undone by an older view of the cloud.
  m.ApplyWire(
      false,
      *parseVoidEnvelope(wireJSON(
          "v-l", "completed",
          R"(,"till_refunds":[{"payment_id":"p1","status":"required"},{"payment_id":"p2","status":"required"}])")));
  // The last wire said "required" for p2 at the same status. The stored wire keeps the earlier
  // "returned", or the till would ask for the same cash again.
  EXPECT_EQ(m.Record("crid-l")->Wire->TillRefunds[1].Status, "returned");
}

TEST_F(ManagerTest, ReconnectAndLifetime) {
  VoidManager& m = Start();
  m.setStreaksForTesting("c", 2, 1);
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicConnectionChanged, std::string("disconnected")),
              IsOk());
  Drain();
  // Losing the connection clears nothing. Only the news that the cloud can be reached again does.
  EXPECT_EQ(m.streaksForTesting(), 2u);
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicConnectionChanged, std::string("connected")),
              IsOk());
  Drain();
  EXPECT_EQ(m.streaksForTesting(), 0u);
  // Set again so that the reachability topic is tested by itself, not helped by the connection
  // event above.
  m.setStreaksForTesting("c", 2, 1);
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicReachabilityChanged, std::string("reachable")),
              IsOk());
  Drain();
  EXPECT_EQ(m.streaksForTesting(), 0u);

  // A handler running when the manager is stopped and released keeps it
  // alive. It blocks in the printer, which is called without the lock.
  base::Signal entered, release;
  std::atomic<bool> first{true};
  deps_.Printer =
      [&](const base::Context&,
          const print::ReceiptSubmitRequest&) -> base::Result<std::vector<std::string>> {
    // The manager's own task must not block here: Stop waits for it.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    // Only the first call from a thread other than the manager's task blocks. Later calls go
    // straight on to the error.
    if (std::string_view(name) != "void-manager" && first.exchange(false)) {
      entered.Raise();
      EXPECT_TRUE(release.WaitFor(print::kWait));
    }
    return base::Error("printer unplugged");
  };
  // Restarts so that a new manager runs with the blocking printer.
  mgr_->Stop();
  mgr_.reset();
  // Approved, so no slip is due at Start. The pushed completion makes it due, and the printer is
  // then called from the bus handler.
  VoidRecord own = orderRecord("crid-life", "synced", "approved");
  own.VoidID = "v-life";
  Save(own);
  Start();
  PublishVoid(wireJSON("v-life", "completed"));
  // From here on the handler is known to be inside the printer.
  ASSERT_TRUE(entered.WaitFor(print::kWait));
  // Stop must return while that handler is still blocked. If it waited for it, release could not
  // be raised in time and the wait inside the printer would fail.
  mgr_->Stop();
  mgr_.reset();
  release.Raise();
  // The marker comes after the blocked handler, so once it is through, the handler has finished on
  // a manager the test no longer holds.
  Drain();
  EXPECT_GE(LogCount("print VOID slip; will retry"), 1u);
  // Built with no dependencies, database or bus, so stopping it must not touch any of them.
  auto stopped = NewVoidManager({}, nullptr, nullptr, std::nullopt);
  stopped->Stop();  // without Start
}

TEST_F(ManagerTest, ShiftStartIsRememberedForOfflineUse) {
  // The manager's own pass reads these too.
  std::atomic<bool> offline{false};
  base::Result<base::Time> live = At("2026-12-10T08:00:00Z");
  deps_.Offline = [&] { return offline.load(); };
  deps_.ShiftOpenedAt = [&](const base::Context&) { return live; };
  VoidManager& m = Start();
  VoidTarget before;
  // The same id as the signed-in staff member, so the shift is the one rule that can object.
  before.CreatedByID = "12";
  before.CreatedAt = At("2026-12-10T07:00:00Z");
  auto reasons = [&](bool strict) { return m.evaluate(ctx_, strict, before).Reasons; };

  // The sale at 07:00 comes before the shift opened at 08:00.
  EXPECT_THAT(reasons(true), ElementsAre("The sale is not from your current shift"));
  // The key holds both the id and the email, so each staff member's shift start is remembered
  // separately.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'void.shift.12|ann@x'"),
            R"({"opened_at":"2026-12-10T08:00:00Z"})");
  offline = true;
  // Puts an error where the live answer was, so a start of 08:00 can now come just from what was
  // remembered.
  live = base::Error("must not be asked offline");
  EXPECT_THAT(reasons(true), ElementsAre("The sale is not from your current shift"))
      << "the remembered start still applies";

  // A new manager offline reads the settings row.
  mgr_->Stop();
  mgr_.reset();
  VoidManager& again = Start();
  // One hour after the shift opened. Strict evaluation objects when the start is unknown, so an
  // empty list shows that the saved row was read.
  before.CreatedAt = At("2026-12-10T09:00:00Z");
  EXPECT_THAT(again.evaluate(ctx_, true, before).Reasons, IsEmpty());

  // No memo and no row: only strict evaluation treats that as unknown.
  {
    std::lock_guard lock(mu_);
    actor_ = {"99", "new@x", "", "cashier"};
  }
  before.CreatedByID = "99";
  before.CreatedAt = At("2026-12-10T11:00:00Z");
  // Nothing is remembered for this staff member. Strict evaluation then counts the sale as outside
  // the shift, while EvaluatePolicy raises no objection.
  EXPECT_THAT(again.evaluate(ctx_, true, before).Reasons,
              ElementsAre("The sale is not from your current shift"));
  EXPECT_THAT(again.EvaluatePolicy(ctx_, before).Reasons, IsEmpty());
}

TEST_F(ManagerTest, StaleAndTerminalWires) {
  // Each case gives the state a record is saved in, the status of the wire applied to it, and the
  // status and phase expected afterwards.
  struct Case {
    std::string name, phase, status, wireStatus;
    std::string wantStatus, wantPhase;
  };
  // A wire of lower rank is dropped, and once a void is completed or rejected another final answer
  // does not replace it. An unknown status ranks lowest, so it cannot overwrite a known one.
  const std::vector<Case> cases = {
      {"approved ignores pending", "synced", "approved", "pending_approval", "approved", "synced"},
      {"completed ignores failed", "synced", "completed", "failed", "completed", "synced"},
      {"rejected ignores completed", "synced", "rejected", "completed", "rejected", "synced"},
      {"pending takes approved", "synced", "pending_approval", "approved", "approved", "synced"},
      {"dismissed takes the wire and stays", "dismissed", "approved", "completed", "completed",
       "dismissed"},
      {"sending takes any wire", "sending", "", "pending_approval", "pending_approval", "synced"},
      {"unknown status is rank 0", "synced", "approved", "weird", "approved", "synced"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(i++);
    VoidRecord r = orderRecord("crid-" + id, c.phase, c.status);
    // The "sending" case gets no void id, so its wire can be matched by the client request id
    // alone.
    r.VoidID = c.status.empty() ? "" : id;
    r.SlipPrinted = true;
    Save(r);
  }
  VoidManager& again = Start();
  i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(i++);
    again.ApplyWire(false, *parseVoidEnvelope(wireJSON(
                               id, c.wireStatus, R"(,"client_request_id":"crid-)" + id + "\"")));
    auto r = again.Record("crid-" + id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.wantStatus);
    EXPECT_EQ(r->Phase, c.wantPhase);
    // Memory and row are compared for every case, so a wire that was refused must not have reached
    // the disk either.
    EXPECT_EQ(Col("status || '|' || phase", "crid-" + id), c.wantStatus + "|" + c.wantPhase);
  }
}

// Which records print a slip when the loop starts, and under which key.
TEST_F(ManagerTest, SlipsDueAtStart) {
  struct Case {
    std::string crid, kind, phase, status;
    bool offline;
    std::string voidID, wantKey;  // "" when nothing prints
  };
  // An online order prints once it is completed and has a void id. With no order id saved, the key
  // is "void-v-c" without a second part. A stranded offline void prints under its local key, and
  // one still being sent waits.
  const std::vector<Case> cases = {
      {"pending", "order", "synced", "pending_approval", false, "v-p", ""},
      {"approved", "order", "synced", "approved", false, "v-a", ""},
      {"rejected", "order", "synced", "rejected", false, "v-r", ""},
      {"failed", "order", "synced", "failed", false, "v-f", ""},
      {"completed", "order", "synced", "completed", false, "v-c", "void-v-c"},
      {"completed-no-id", "order", "synced", "completed", false, "", ""},
      {"stranded", "order", "stranded", "", true, "", "void-local-stranded"},
      {"offline-sending", "order", "sending", "", true, "", ""},
      {"dismissed", "order", "dismissed", "completed", false, "v-d", ""},
      {"tab", "tab", "synced", "completed", false, "v-t", ""},
  };
  for (const auto& c : cases) {
    VoidRecord r = orderRecord(c.crid, c.phase, c.status);
    r.Kind = c.kind;
    r.Offline = c.offline;
    r.VoidID = c.voidID;
    Save(r);
  }
  VoidManager& m = Start();
  // Runs a full pass here, so the cases that expect no slip are checked after printing had its
  // chance.
  m.SyncOnce(ctx_);
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  auto slips = Slips();
  size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crid);
    // The task's first pass may print the same slip beside this one.
    if (!c.wantKey.empty()) {
      EXPECT_TRUE(Eventually([&] { return m.Record(c.crid)->SlipPrinted; }));
    }
    auto r = m.Record(c.crid);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->SlipKey, c.wantKey);
    EXPECT_EQ(r->SlipPrinted, !c.wantKey.empty());
    if (!c.wantKey.empty()) {
      ++want;
      EXPECT_EQ(slips.count(c.wantKey), 1u);
    }
  }
  // Catches a slip stored under a key that no case expects.
  EXPECT_EQ(slips.size(), want);
}

TEST_F(ManagerTest, NoPrinterNoSlipAndNoKey) {
  deps_.Printer = {};
  VoidRecord r = orderRecord("off", "queued_offline", "");
  r.Offline = true;
  Save(r);
  VoidManager& m = Start();
  m.SyncOnce(ctx_);
  EXPECT_EQ(m.Record("off")->SlipKey, "");
  // An empty key joined with the flag 0 reads "0". No key is fixed while nothing can be printed,
  // and the slip stays due.
  EXPECT_EQ(Col("slip_key || slip_printed", "off"), "0");
  EXPECT_THAT(Slips(), IsEmpty());
}

// A post answered after the poll already took the void over: one record
// stays, under the till's own key, with the adopted one's returns and slip.
TEST_F(ManagerTest, AVoidIdTheCloudGaveAgainIsAnotherOrdersVoid) {
  // A cloud that lost its voids in a restart numbers them from v1 again,
  // while its orders go on; each order keeps its own void and slip.
  auto wire = [](std::string_view order, std::string_view extra) {
    return *parseVoidEnvelope(
        fmt::format(R"({{"id":"v1","status":"completed","order_id":"{}","order_number":"N{}"{}}})",
                    order, order, extra));
  };
  // A completed void made elsewhere is adopted only if something is owed, so the two foreign
  // orders need this refund.
  const std::string owed =
      R"(,"till_refunds":[{"payment_id":"p","method":"cash","amount":"1","status":"required"}])";
  auto own = [&](std::string crid, std::string order) {
    VoidRecord r = orderRecord(std::move(crid), "sending", "");
    r.OrderID = order;
    r.Target.OrderID = order;
    return r;
  };
  const std::string tabA = ParkTab("ref-a");
  const std::string tabB = ParkTab("ref-b");
  Save(own("crid-a", "o-3"));
  // A pointer, because the manager is replaced several times below while the checks stay the same.
  VoidManager* m = &Start();
  // Puts a tab's void under v1 before the order's void with the same id arrives. Neither may
  // absorb the other.
  m->ApplyWire(
      true, *parseVoidEnvelope(R"({"id":"v1","status":"pending_approval","client_ref":"ref-a"})"));
  m->ApplyWire(false, wire("o-3", R"(,"client_request_id":"crid-a")"));
  // The slip has to be out before the restart, so that the later v1 voids meet a key already in
  // use.
  ASSERT_TRUE(Eventually([&] { return m->Record("crid-a")->SlipPrinted; }));

  // After the cloud's restart: this till's void of another order, and two
  // voids made elsewhere, all under v1.
  m->Stop();
  mgr_.reset();
  Save(own("crid-b", "o-6"));
  m = &Start();
  m->ApplyWire(false, wire("o-6", R"(,"client_request_id":"crid-b")"));
  // Applied with the adopt flag and no client request id, as voids this till did not ask for. The
  // second must not be taken for an update of the first.
  m->ApplyWire(true, wire("o-9", owed));
  m->ApplyWire(true, wire("o-12", owed));
  m->ApplyWire(
      true, *parseVoidEnvelope(R"({"id":"v1","status":"pending_approval","client_ref":"ref-b"})"));
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));

  // The second round reads what a new manager restored. The restore folds records that share a
  // void id when they are the same void, so it too has to compare the orders.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as applied" : "after a restart");
    for (auto [order, crid] : std::initializer_list<std::pair<const char*, const char*>>{
             {"o-3", "crid-a"}, {"o-6", "crid-b"}, {"o-9", ""}, {"o-12", ""}}) {
      SCOPED_TRACE(order);
      auto r = m->ForOrder(order, "");
      ASSERT_TRUE(r.has_value());
      // An empty key stands for an adopted void, whose request id is not checked.
      if (*crid != '\0') {
        EXPECT_EQ(r->ClientRequestID, crid);
      }
      EXPECT_EQ(r->OrderID, order);
      EXPECT_EQ(r->Status, "completed");
      EXPECT_TRUE(Eventually([&] { return m->ForOrder(order, "")->SlipPrinted; }));
      // The order id in the key keeps the four slips apart. With the void id alone, the spooler
      // would see one job four times.
      EXPECT_EQ(m->ForOrder(order, "")->SlipKey, std::string("void-v1-") + order);
    }
    for (const std::string& tab : {tabA, tabB}) {
      auto r = m->TabVoid(tab);
      ASSERT_TRUE(r.has_value()) << "no void for tab " << tab;
      EXPECT_EQ(r->Status, "pending_approval");
      EXPECT_EQ(r->TabID, tab);
    }
    // Four orders and two tabs, with no row merged or added by the restart.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM order_voids"), 6);
    m->Stop();
    mgr_.reset();
    m = &Start();
  }
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  auto slips = Slips();
  EXPECT_EQ(slips.size(), 4u);
  for (const char* order : {"o-3", "o-6", "o-9", "o-12"}) {
    ASSERT_EQ(slips.count(std::string("void-v1-") + order), 1u) << order;
    ASSERT_FALSE(slips[std::string("void-v1-") + order].void_notes.empty());
    // The first note names the order, so this checks that each slip was built from its own void,
    // not just stored under its own key.
    EXPECT_THAT(slips[std::string("void-v1-") + order].void_notes[0], HasSubstr(order));
  }
}

TEST_F(ManagerTest, BindWireFoldsTheAdoptedRecord) {
  // The till's request is still waiting for its answer and has no void id, so it cannot yet be
  // linked to the cloud's void.
  VoidRecord own = orderRecord("crid-own", "sending", "");
  own.SlipPrinted = false;
  Save(own);
  VoidManager& m = Start();
  // Brings no client request id, so the void is adopted as a second record beside the till's own.
  m.ApplyWire(
      true,
      *parseVoidEnvelope(wireJSON(
          "v5", "completed",
          R"(,"till_refunds":[{"payment_id":"p1","method":"cash","amount":"3","status":"required"}])")));
  ASSERT_TRUE(m.Record("adopted-v5").has_value());
  EXPECT_TRUE(Eventually([&] { return m.Record("adopted-v5")->SlipPrinted; }));
  ASSERT_THAT(
      voidRepo(db_.get()).upsertReturn(
          ctx_, "adopted-v5", {"p1", "cash", "3", "till-return:v5:p1", false, false, kZeroTime}),
      IsOk());
  // The return as the inbox would have confirmed it on the adopted record.
  m.Stop();
  mgr_.reset();
  VoidManager& again = Start();
  ASSERT_EQ(again.Record("adopted-v5")->Returns.count("p1"), 1u);

  // The answer ties v5 to the till's request. Now that both records are known to be one void, the
  // adopted one is folded in and deleted.
  again.bindWire(
      "crid-own",
      *parseVoidEnvelope(wireJSON(
          "v5", "completed",
          R"(,"till_refunds":[{"payment_id":"p1","method":"cash","amount":"3","status":"required"}])")));
  EXPECT_FALSE(again.Record("adopted-v5").has_value());
  auto kept = again.Record("crid-own");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->VoidID, "v5");
  EXPECT_EQ(kept->Status, "completed");
  EXPECT_TRUE(kept->SlipPrinted);
  // Taken from the adopted record with the printed flag, which is why the count at the end is
  // still one slip.
  EXPECT_EQ(kept->SlipKey, "void-v5-o-v5");
  EXPECT_EQ(kept->Returns.count("p1"), 1u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_voids WHERE client_request_id = 'adopted-v5'"), 0);
  // The return follows to the surviving key, so the cash is not asked for twice.
  EXPECT_EQ(Text("SELECT client_request_id FROM order_void_returns"), "crid-own");
  EXPECT_THAT(Slips(), SizeIs(1));
}

TEST(Refusals, FinalAnswers) {
  struct Case {
    int status;
    std::string body;
    // A final refusal ends the request, while a stranded one means the cloud does not have what
    // the request needs. No case is both.
    bool final, stranded;
    std::string err;
  };
  // A 409 is final just for the codes that are known. With another code its message is still
  // shown, but the request stays open. A 400 is final whatever its code, and 404 and 410 count as
  // stranded.
  const std::vector<Case> cases = {
      {409, R"({"code":"refund_exists"})", true, false,
       "This sale already has a refund. Ask a manager to handle it in Vuzur."},
      {409, R"({"code":"void_in_progress"})", true, false,
       "this order already has a void in progress"},
      {409, R"({"code":"something_else","message":"Busy"})", false, false, "Busy"},
      {400, R"({"message":"Bad reason"})", true, false, "Bad reason"},
      {404, R"({})", false, true, ""},
      {410, R"({})", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error err = connect::MakeAPIError({c.status, c.body, "https://x/v1", "POST"});
    EXPECT_EQ(finalAPIError(err) != nullptr, c.final);
    EXPECT_EQ(strandedVoidError(err) != nullptr, c.stranded);
    // The stranded cases give no text, so the wording is checked only where one is expected.
    if (!c.err.empty()) {
      EXPECT_THAT(refusalError(*connect::AsAPIError(err)), HasErrorText(c.err));
    }
  }
  base::Error vip = refusalError({409, R"({"code":"void_in_progress"})", "", ""});
  // The error can be matched by identity as well as by its words, so a caller need not compare
  // text.
  EXPECT_THAT(vip, ErrorIs(kVoidInProgress));
  EXPECT_EQ(refusalSentence("already_cancelled"), "The order was already cancelled.");
  EXPECT_EQ(refusalSentence("refund_exists"), kRefundExists.text);
}

}  // namespace
}  // namespace viza::checkout::voids::manager_test
