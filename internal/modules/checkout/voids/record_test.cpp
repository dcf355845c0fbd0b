/*
 * Checks the predicates on records built in memory, then the repository against the store that the
 * fixture provides. The predicate tests use tables of small edits to a base record, so each row
 * shows which field tips the result. The repository tests write through voidRepo or with raw SQL,
 * then compare both what loadAll returns and what the tables hold. Several tests change one record
 * step by step, so their later assertions depend on the earlier edits.
 */
#include "internal/modules/checkout/voids/record.h"

#include <gmock/gmock.h>

#include "internal/base/matchers.h"
#include "internal/testing/store_fixture.h"

namespace viza::checkout::voids::record_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A mistyped literal gives kZeroTime and not an error, so it would show up as a failed comparison
// further on.
base::Time at(std::string_view rfc) {
  auto t = base::ParseRFC3339(rfc);
  return t.ok() ? *t : kZeroTime;
}

// Status and Wire stay empty, so OwedRefunds takes the local path and Open depends on the cash
// alone. The card payment is there to prove that it is left out.
VoidRecord offlineCashVoid() {
  VoidRecord r;
  r.ClientRequestID = "c1";
  r.Kind = "order";
  r.Phase = "stranded";
  r.Offline = true;
  r.Target.Currency = "NGN";
  r.Target.Payments = {{"local-0", "cash", "Cash", "10.00", true},
                       {"local-1", "card", "Visa", "5.00", true}};
  return r;
}

// The single refund is marked required, so it is owed until a return for pay-1 exists. Target has
// no payments, which means the amount can come only from the Wire.
VoidRecord completedOnline() {
  VoidRecord r;
  r.ClientRequestID = "c2";
  r.Kind = "order";
  r.Phase = "synced";
  r.VoidID = "v2";
  r.Status = "completed";
  VoidWire w;
  w.ID = "v2";
  w.Status = "completed";
  w.TillRefunds = {{"pay-1", "cash", "7.00", "NGN", "required"}};
  r.Wire = w;
  return r;
}

TEST(VoidRecord, OwedRefundsAndOpen) {
  VoidRecord off = offlineCashVoid();
  EXPECT_THAT(off.OwedRefunds(), ElementsAre(OwedRefund{"local-0", "cash", "10.00", "NGN"}));
  EXPECT_TRUE(off.Open()) << "a stranded void stays open while it owes cash";
  // The two flags are LocalOnly true and Synced false. The entry settles the payment, and
  // returnsUnsent skips it, so nothing is left to keep the record open.
  off.Returns["local-0"] = {"local-0", "cash", "10.00", "", true, false, kZeroTime};
  EXPECT_THAT(off.OwedRefunds(), IsEmpty());
  EXPECT_FALSE(off.Open()) << "a local-only return owes nothing to the cloud";

  VoidRecord on = completedOnline();
  EXPECT_THAT(on.OwedRefunds(), ElementsAre(OwedRefund{"pay-1", "cash", "7.00", "NGN"}));
  // Here both flags are false: the money has been handed back but the return is not synced.
  // Nothing is owed any more, and it is returnsUnsent that keeps the record open.
  on.Returns["pay-1"] = {"pay-1", "cash", "7.00", "till-return:v2:pay-1", false, false, kZeroTime};
  EXPECT_THAT(on.OwedRefunds(), IsEmpty());
  EXPECT_TRUE(on.returnsUnsent());
  EXPECT_TRUE(on.Open());
  EXPECT_TRUE(on.pollable());
  on.Returns["pay-1"].Synced = true;
  EXPECT_FALSE(on.Open());
  EXPECT_TRUE(on.pollable()) << "a completed void with required refunds is still polled";
  // Dismissing closes the record and also ends polling, since pollable accepts no phase but
  // synced.
  on.Phase = "dismissed";
  EXPECT_FALSE(on.Open());
  EXPECT_FALSE(on.pollable());
}

// Each row edits an order in phase synced with no status, no void id and Offline false. The four
// flags are the expected Open, blocksNewVoid, lostOffline and TabPending.
TEST(VoidRecord, Predicates) {
  struct Case {
    std::string name;
    std::function<void(VoidRecord&)> edit;
    bool open, blocks, lost, tabPending;
  };
  const std::vector<Case> cases = {
      {"sending", [](VoidRecord& r) { r.Phase = "sending"; }, true, true, false, false},
      {"queued offline",
       [](VoidRecord& r) {
         r.Phase = "queued_offline";
         r.Offline = true;
       },
       true, true, false, false},
      {"pending", [](VoidRecord& r) { r.Status = "pending_approval"; }, true, true, false, false},
      {"rejected online", [](VoidRecord& r) { r.Status = "rejected"; }, false, false, false, false},
      {"failed offline, never recorded",
       [](VoidRecord& r) {
         // Not open, because the phase is synced, the status is failed and Target holds no
         // payments that could be owed. It still blocks a new void because it is offline.
         r.Status = "failed";
         r.Offline = true;
       },
       false, true, true, false},
      {"failed offline with void id",
       [](VoidRecord& r) {
         // The void id is the one difference from the row above, and it turns lostOffline off.
         r.Status = "failed";
         r.Offline = true;
         r.VoidID = "v";
       },
       false, true, false, false},
      {"dismissed completed",
       [](VoidRecord& r) {
         // Still blocks a new void, since blocksNewVoid looks at the status and not at the phase.
         r.Phase = "dismissed";
         r.Status = "completed";
       },
       false, true, false, false},
      {"tab queued",
       [](VoidRecord& r) {
         // The status is empty, so the phase alone makes the tab pending.
         r.Kind = "tab";
         r.Phase = "queued_request";
       },
       true, true, false, true},
      {"tab approved but dismissed",
       [](VoidRecord& r) {
         // Approved would count as open and pending, but both predicates test for dismissed before
         // they look at the status.
         r.Kind = "tab";
         r.Phase = "dismissed";
         r.Status = "approved";
       },
       false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoidRecord r;
    r.Kind = "order";
    r.Phase = "synced";
    // Runs after the defaults so that a row can override the kind and the phase.
    c.edit(r);
    EXPECT_EQ(r.Open(), c.open);
    EXPECT_EQ(r.blocksNewVoid(), c.blocks);
    EXPECT_EQ(r.lostOffline(), c.lost);
    EXPECT_EQ(r.TabPending(), c.tabPending);
  }
}

TEST(VoidRecord, Requester) {
  struct Case {
    std::string recEmail, recID, email, id;
    bool want;
  };
  // Columns are the recorded e-mail and id, then the actor's e-mail and id. The second row matches
  // despite different ids because the trimmed, case-folded e-mails agree; the third fails despite
  // equal ids because the e-mails differ.
  const std::vector<Case> cases = {
      {"", "", "x@y", "9", true},
      {" Ann@X ", "1", "ann@x", "2", true},
      {"ann@x", "1", "bo@x", "1", false},
      {"ann@x", "1", "", "1", true},  // no e-mail given: ids decide
      {"ann@x", "1", "", "2", false},
      {"", "1", "ann@x", "1", true},
      {"", "1", "ann@x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recEmail + "/" + c.recID + " vs " + c.email + "/" + c.id);
    VoidRecord r;
    r.RequestedEmail = c.recEmail;
    r.RequestedID = c.recID;
    EXPECT_EQ(r.isRequester(c.id, c.email, "", ""), c.want);
    // In this phase waitsForRequester is the exact opposite of isRequester, so one expected value
    // covers both.
    r.Phase = "queued_request";
    EXPECT_EQ(r.waitsForRequester({c.id, c.email, "", ""}), !c.want);
  }
  EXPECT_TRUE(isAdopted("adopted-1"));
  EXPECT_FALSE(isAdopted("x-adopted-1"));
}

TEST(TableTime, Form) {
  EXPECT_EQ(rfc3339(kZeroTime), "");
  EXPECT_EQ(parseTableTime(""), kZeroTime);
  EXPECT_EQ(parseTableTime("garbage"), kZeroTime);
  // The +01:00 offset moves 10:00 to 09:00 UTC, and the trailing zero of .120 is trimmed to .12.
  EXPECT_EQ(rfc3339(at("2026-12-01T10:00:00.120+01:00")), "2026-12-01T09:00:00.12Z");
  EXPECT_EQ(rfc3339(at("2026-12-01T10:00:00Z")), "2026-12-01T10:00:00Z");
}

class RepoTest : public viza::testing::StoreTest {
 protected:
  // Each call gives a new repository over the same store, so data written through one is visible
  // through the next.
  voidRepo repo() { return voidRepo(db_.get()); }
};

TEST_F(RepoTest, SaveUpsertsAndLoadReadsBack) {
  auto r = repo();
  VoidRecord rec = completedOnline();
  rec.Target.AnalyticsActor.UserID = "u1";
  rec.OccurredAt = at("2026-12-01T09:00:00.5Z");
  rec.CreatedAt = at("2026-12-01T09:00:00Z");
  rec.UpdatedAt = rec.CreatedAt;
  rec.Attempts = 3;
  rec.SlipPrinted = true;
  ASSERT_THAT(r.save(ctx_, rec), IsOk());
  // The second save carries a later creation time on purpose: the stored created_at must stay at
  // the first value while updated_at and error follow the new ones.
  rec.CreatedAt = at("2026-12-05T00:00:00Z");
  rec.UpdatedAt = at("2026-12-05T00:00:00Z");
  rec.Error = "later";
  ASSERT_THAT(r.save(ctx_, rec), IsOk());
  EXPECT_EQ(Text("SELECT created_at FROM order_voids"), "2026-12-01T09:00:00Z");
  EXPECT_EQ(Text("SELECT updated_at FROM order_voids"), "2026-12-05T00:00:00Z");
  EXPECT_EQ(Text("SELECT error FROM order_voids"), "later");

  VoidReturn ret{"pay-1", "cash", "7.00", "ref-1", false, false, at("2026-12-02T00:00:00Z")};
  ASSERT_THAT(r.upsertReturn(ctx_, "c2", ret), IsOk());
  ret.Synced = true;
  ret.Reference = "ref-2";
  // A later confirmation time that must not reach the table; the query below expects 2 December
  // next to the new reference and synced flag.
  ret.ConfirmedAt = at("2026-12-03T00:00:00Z");
  ASSERT_THAT(r.upsertReturn(ctx_, "c2", ret), IsOk());
  EXPECT_EQ(
      Text("SELECT confirmed_at || ' ' || reference || ' ' || synced FROM order_void_returns"),
      "2026-12-02T00:00:00Z ref-2 1");

  auto loaded = r.loadAll(ctx_, at("2026-12-06T00:00:00Z"));
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->size(), 1u);
  const VoidRecord& got = (*loaded)[0];
  EXPECT_EQ(got.OccurredAt, rec.OccurredAt);
  EXPECT_EQ(got.CreatedAt, at("2026-12-01T09:00:00Z"));
  EXPECT_EQ(got.Attempts, 3);
  EXPECT_TRUE(got.SlipPrinted);
  EXPECT_EQ(got.Target.AnalyticsActor.UserID, "u1");
  ASSERT_TRUE(got.Wire.has_value());
  EXPECT_TRUE(wireEqual(*got.Wire, *rec.Wire));
  ASSERT_EQ(got.Returns.size(), 1u);
  EXPECT_EQ(got.Returns.at("pay-1").ConfirmedAt, at("2026-12-02T00:00:00Z"));

  // Neither count can be negative, so a sum of zero proves that both tables are empty.
  ASSERT_THAT(r.remove(ctx_, "c2"), IsOk());
  EXPECT_EQ(
      Int("SELECT COUNT(*) FROM order_voids") + Int("SELECT COUNT(*) FROM order_void_returns"), 0);
}

// Rows go in by raw SQL because save writes what the marshal functions produce and could not
// create this damage. A bad row must cost its own unreadable parts, not the whole load.
TEST_F(RepoTest, DamagedRowsStillLoad) {
  Exec(
      "INSERT INTO order_voids (client_request_id, kind, phase, target, wire, occurred_at, "
      "created_at, "
      "updated_at) VALUES ('bad-wire', 'order', 'synced', '{}', '{not json', 'x', "
      "'2026-12-01T00:00:00Z', 'nope')");
  Exec(
      "INSERT INTO order_voids (client_request_id, kind, phase, target, wire, created_at, "
      "updated_at) "
      "VALUES ('bad-target', 'order', 'synced', 'garbage', '', '2026-12-02T00:00:00Z', '')");
  // Valid JSON with numbers in Total and id. The target keeps its readable OrderID, while the wire
  // is dropped as a whole.
  Exec(
      "INSERT INTO order_voids (client_request_id, kind, phase, target, wire, created_at, "
      "updated_at) "
      "VALUES ('wrong-wire', 'order', 'synced', '{\"OrderID\":\"o9\",\"Total\":12}', "
      "'{\"id\":5,\"status\":\"x\"}', '2026-12-03T00:00:00Z', '')");
  // A return without a record must neither fail the load nor add a fourth entry.
  Exec(
      "INSERT INTO order_void_returns (client_request_id, payment_id, confirmed_at) "
      "VALUES ('orphan', 'p', '')");
  auto loaded = repo().loadAll(ctx_, at("2026-12-06T00:00:00Z"));
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->size(), 3u);
  // The fixed indexes rely on loadAll sorting by created_at, which runs from 1 to 3 December in
  // these rows.
  EXPECT_EQ((*loaded)[0].ClientRequestID, "bad-wire");
  EXPECT_FALSE((*loaded)[0].Wire.has_value());
  EXPECT_EQ((*loaded)[0].OccurredAt, kZeroTime);
  EXPECT_EQ((*loaded)[0].UpdatedAt, kZeroTime);
  EXPECT_EQ((*loaded)[1].Target.OrderID, "");
  EXPECT_EQ((*loaded)[2].Target.OrderID, "o9") << "a wrong-typed member keeps the rest";
  EXPECT_FALSE((*loaded)[2].Wire.has_value());
}

// With now at 31 December the cutoff is 1 December, so the November and October rows are old
// enough and the one from 15 December is not. The two offline rows differ in the void id, which
// decides between them, and the synced row stays despite dating from January because it was not
// dismissed.
TEST_F(RepoTest, PruningKeepsWhatStillMatters) {
  const base::Time now = at("2026-12-31T00:00:00Z");
  struct Row {
    std::string crid, phase, voidID;
    bool offline;
    std::string updated;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"old-dismissed", "dismissed", "v1", false, "2026-11-01T00:00:00Z", false},
      {"recent-dismissed", "dismissed", "v2", false, "2026-12-15T00:00:00Z", true},
      {"old-offline-unrecorded", "dismissed", "", true, "2026-10-01T00:00:00Z", true},
      {"old-offline-recorded", "dismissed", "v3", true, "2026-10-01T00:00:00Z", false},
      {"old-synced", "synced", "v4", false, "2026-01-01T00:00:00Z", true},
  };
  auto r = repo();
  for (const auto& row : rows) {
    VoidRecord rec;
    rec.ClientRequestID = row.crid;
    rec.Kind = "order";
    rec.Phase = row.phase;
    rec.VoidID = row.voidID;
    rec.Offline = row.offline;
    rec.CreatedAt = at(row.updated);
    rec.UpdatedAt = at(row.updated);
    ASSERT_THAT(r.save(ctx_, rec), IsOk());
    // One return per record, so the count at the end shows that returns are pruned together with
    // their record and otherwise kept.
    ASSERT_THAT(r.upsertReturn(ctx_, row.crid, {"p", "cash", "1", "", false, false, now}), IsOk());
  }
  auto loaded = r.loadAll(ctx_, now);
  ASSERT_THAT(loaded, IsOk());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.crid);
    bool found = std::any_of(loaded->begin(), loaded->end(),
                             [&](const VoidRecord& v) { return v.ClientRequestID == row.crid; });
    EXPECT_EQ(found, row.kept);
    EXPECT_EQ(
        Int("SELECT COUNT(*) FROM order_void_returns WHERE client_request_id = '" + row.crid + "'"),
        row.kept ? 1 : 0);
  }
}

TEST_F(RepoTest, ErrorsCarryTheirStep) {
  auto r = repo();
  EXPECT_FALSE(r.getSetting(ctx_, "void.shift.x").has_value());
  ASSERT_THAT(r.setSetting(ctx_, "void.shift.x", R"({"opened_at":"2026-12-01T08:00:00Z"})"),
              IsOk());
  EXPECT_EQ(r.getSetting(ctx_, "void.shift.x").value_or(""),
            R"({"opened_at":"2026-12-01T08:00:00Z"})");

  // With only the returns table gone, the error prefixes prove that loadAll and remove touch the
  // returns before the records.
  Exec("DROP TABLE order_void_returns");
  EXPECT_THAT(r.loadAll(ctx_, at("2026-12-01T00:00:00Z")),
              HasErrorMessage(StartsWith("prune void returns: ")));
  EXPECT_THAT(r.remove(ctx_, "c"), HasErrorMessage(StartsWith("delete void returns: ")));
  EXPECT_THAT(r.upsertReturn(ctx_, "c", {}), HasErrorMessage(StartsWith("save void return: ")));
  Exec("DROP TABLE order_voids");
  EXPECT_THAT(r.save(ctx_, completedOnline()), HasErrorMessage(StartsWith("save void: ")));

  // A null store reports success and loads an empty list, even though the tables have been dropped
  // by now.
  voidRepo none(nullptr);
  EXPECT_THAT(none.save(ctx_, completedOnline()), IsOk());
  auto empty = none.loadAll(ctx_, at("2026-12-01T00:00:00Z"));
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());
  // deleteReturn adds no prefix of its own, so the check looks for the database's message.
  EXPECT_THAT(r.deleteReturn(ctx_, "c", "p"), HasErrorMessage(HasSubstr("no such table")));
}

}  // namespace
}  // namespace viza::checkout::voids::record_test
