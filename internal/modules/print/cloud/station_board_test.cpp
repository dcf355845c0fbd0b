/*
 * Checks how StationBoard turns news about station tickets into the rows a sale shows: tracking
 * and merging of rows, receipt events, cloud job updates and failover items. The tests feed the
 * board by direct calls or through a real bus, then compare the rows and the sale keys announced
 * as changed. The recurring question is whether incoming news may replace a row's state, which
 * depends on the rank of the state, on whether the row is remote and on its failoverRank. Bus
 * handlers run apart from the test thread, so after publishing a test must call Settle or
 * TakeChanges before it reads rows.
 */
#include "internal/modules/print/cloud/station_board.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::print::station_board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Upper limit for one wait in Settle. The wait ends as soon as its condition holds, so only a
// failing run takes this long.
constexpr auto kBound = std::chrono::seconds(30);
// The detail of a pending failover. It has to match the board's text exactly, because Bad() is
// true for a rerouted row with this detail and false for the other rerouted details tested here.
constexpr std::string_view kWaiting = "Waiting for you to print it here";

StationRow Local(std::string station, std::string key, std::string state = "queued") {
  StationRow r;
  r.StationID = std::move(station);
  // Built from r.StationID because station has already been moved from; "grill" gives "grill
  // name".
  r.StationName = r.StationID + " name";
  r.LocalKey = std::move(key);
  r.State = std::move(state);
  return r;
}

// Starts from Local and then marks the row as relayed to another till. The default state is "sent"
// here but "queued" in Local, and the tests rely on that when they expect an untouched row.
StationRow Remote(std::string station, std::string key, std::string jobID,
                  std::string state = "sent") {
  StationRow r = Local(std::move(station), std::move(key), std::move(state));
  r.Remote = true;
  r.HostName = "Till 2";
  r.CloudJobID = std::move(jobID);
  return r;
}

// Joins state and detail so that one comparison covers both. A row without detail ends in the bar,
// as in "sent|".
std::string StateOf(const StationRow& r) { return r.State + "|" + r.Detail; }

CloudJob Job(std::string id, std::string status, std::string failoverState = "") {
  CloudJob j;
  j.ID = std::move(id);
  j.Status = std::move(status);
  j.FailoverState = std::move(failoverState);
  return j;
}

FailoverItem Item(std::string jobID, std::string key, std::string state) {
  FailoverItem it;
  it.JobID = std::move(jobID);
  it.IdempotencyKey = std::move(key);
  it.State = std::move(state);
  return it;
}

ReceiptJobEvent ReceiptEvent(std::string key, std::string error = "") {
  ReceiptJobEvent e;
  // Must run before key is moved away below; "K1" gives "job-K1".
  e.JobID = "job-" + key;
  e.IdempotencyKey = std::move(key);
  e.Error = std::move(error);
  return e;
}

// Label falls back to the raw state when there is no wording for it, so "cancelled" comes back as
// it is. Bad is true for failed and retrying, and for rerouted only while the detail says that the
// ticket waits to be printed.
TEST(StationRowTest, LabelAndBad) {
  struct Case {
    std::string state;
    std::string detail;
    std::string label;
    bool bad;
  };
  const Case cases[] = {
      {"sent", "", "Sent", false},
      {"queued", "", "Queued", false},
      {"printed", "", "Submitted to printer", false},
      {"failed", "paper out", "Failed", true},
      {"retrying", "", "Printer problem", true},
      {"rerouted", std::string(kWaiting), "Rerouted", true},
      {"rerouted", "Printing a duplicate here", "Rerouted", false},
      {"rerouted", "Duplicate submitted here", "Rerouted", false},
      {"rerouted", "", "Rerouted", false},
      {"confirmed", "", "Confirmed", false},
      {"cancelled", "Waiting", "cancelled", false},
      {"Failed", "", "Failed", false},  // states match exactly
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " / " + c.detail);
    StationRow r;
    r.State = c.state;
    r.Detail = c.detail;
    EXPECT_EQ(r.Label(), c.label);
    EXPECT_EQ(r.Bad(), c.bad);
  }
}

constexpr events::Topic<void> kFlush1{"test.flush.1"};
constexpr events::Topic<void> kFlush2{"test.flush.2"};

// Pins the topic's name at compile time, so a changed name stops the build.
static_assert(kTopicStationBoardChanged.Name() == "print.station_board.changed");

// A real one-worker bus, so events are handled in publication order, and a
// record of every "print.station_board.changed".
class StationBoardTest : public ::testing::Test {
 protected:
  StationBoardTest()
      : clock_(base::Time{} + std::chrono::hours(24 * 365 * 50)),
        bus_(events::NewInMemoryBus(1, 4096, base::Logger())) {
    unsubs_.push_back(bus_->Subscribe(kTopicStationBoardChanged,
                                      [this](const base::Context&, const std::string& key) {
                                        // Runs on the bus worker while the test thread may be
                                        // reading the list, hence the lock.
                                        std::lock_guard lock(mu_);
                                        changes_.push_back(key);
                                        return base::Status();
                                      }));
    // Two hops: news the board publishes while handling an event is queued
    // behind the first hop and delivered before the second.
    unsubs_.push_back(bus_->Subscribe(
        kFlush1, [this](const base::Context& ctx) { return bus_->Publish(ctx, kFlush2); }));
    // Reached only after kFlush1's handler has run, so a higher flushed_ shows that both hops are
    // through.
    unsubs_.push_back(bus_->Subscribe(kFlush2, [this](const base::Context&) {
      std::lock_guard lock(mu_);
      ++flushed_;
      cv_.notify_all();
      return base::Status();
    }));
    board_ = std::make_unique<StationBoard>(bus_.get(), clock_);
    board_->Start();
    // Started last, so the recorder, both flush hops and the board are subscribed before the first
    // event is delivered.
    EXPECT_TRUE(bus_->Start().ok());
  }

  ~StationBoardTest() override {
    bus_->Stop();
    // The board was given the bus as a raw pointer, so it is destroyed while bus_ still keeps the
    // bus alive.
    board_.reset();
    for (auto& u : unsubs_) u();
  }

  // type_identity_t keeps payload out of template deduction: T comes from the topic alone and the
  // argument converts to it. A failed ASSERT returns from this helper only, so the calling test
  // runs on.
  template <typename T>
  void Publish(const events::Topic<T>& topic, std::type_identity_t<T> payload) {
    ASSERT_TRUE(bus_->Publish(base::Background(), topic, std::move(payload)).ok());
  }

  // Waits until everything published so far, and what it caused, is handled.
  void Settle() {
    // The counts are cumulative: the first call waits for flushed_ to reach 1, the second for 2. A
    // flush from an earlier call therefore cannot end a later wait.
    int target;
    {
      std::lock_guard lock(mu_);
      target = ++flushTarget_;
    }
    // mu_ is free again here, since the handlers that this publish sets off need it.
    ASSERT_TRUE(bus_->Publish(base::Background(), kFlush1).ok());
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kBound, [&] { return flushed_ >= target; }));
  }

  // The sale keys announced since the last call.
  std::vector<std::string> TakeChanges() {
    // Settling comes first because changes still in the queue would otherwise slip into the next
    // call's result.
    Settle();
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

  StationRow Row(const std::string& sale, size_t i = 0) {
    auto rows = board_->Rows(sale);
    EXPECT_LT(i, rows.size());
    // An index past the end is recorded as a failure and yields an empty row, so the test goes on
    // without reading outside the vector.
    return i < rows.size() ? rows[i] : StationRow{};
  }

  base::FakeClock clock_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<StationBoard> board_;

 private:
  std::vector<events::Unsubscribe> unsubs_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, like the two counters below. Repeated keys are kept, which lets tests count
  // announcements and check their order.
  std::vector<std::string> changes_;
  int flushTarget_ = 0;
  int flushed_ = 0;
};

// An empty key leaves neither rows nor an announcement behind, for Track and Merge alike.
TEST_F(StationBoardTest, EmptySaleKeyDoesNothing) {
  board_->Track("", {Local("grill", "K1")});
  board_->Merge("", {Local("grill", "K1")});
  EXPECT_THAT(board_->Rows(""), IsEmpty());
  EXPECT_THAT(TakeChanges(), IsEmpty());
}

// Twenty-one sales are tracked, one more than the board keeps, so sale-1 drops out while sale-2,
// now the oldest, stays. Each Track announces its own sale, and dropping sale-1 adds no
// announcement.
TEST_F(StationBoardTest, FollowsTheLastTwentySales) {
  std::vector<std::string> want;
  for (int i = 1; i <= 21; ++i) {
    const std::string sale = "sale-" + std::to_string(i);
    board_->Track(sale, {Local("grill", "K" + std::to_string(i))});
    want.push_back(sale);
  }
  EXPECT_EQ(TakeChanges(), want);
  EXPECT_THAT(board_->Rows("sale-1"), IsEmpty());
  EXPECT_THAT(board_->Rows("sale-2"), SizeIs(1));
  EXPECT_THAT(board_->Rows("sale-21"), SizeIs(1));

  // The forgotten sale's rows take no more news.
  Publish(ReceiptJobTopic(kReceiptPrinted), ReceiptEvent("K1"));
  EXPECT_THAT(TakeChanges(), IsEmpty());
}

// Either call starts to follow an unknown sale and merges into a known one. Rows are matched by
// station: the second "grill" row updates the first, and "bar" is new and goes after it.
TEST_F(StationBoardTest, TrackAndMergeEachFollowOrMerge) {
  board_->Merge("s", {Local("grill", "K1")});  // not followed: tracks
  ASSERT_THAT(board_->Rows("s"), SizeIs(1));

  // Followed: Track merges, appending new stations in their order.
  StationRow printed = Local("grill", "", "printed");
  board_->Track("s", {printed, Local("bar", "K2")});
  auto rows = board_->Rows("s");
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[0].StationID, "grill");
  EXPECT_EQ(rows[0].State, "printed");
  EXPECT_EQ(rows[0].LocalKey, "K1");  // an empty key does not wipe the known one
  EXPECT_EQ(rows[1].StationID, "bar");

  board_->Track("s", {Local("grill", "K1", "queued")});  // lower rank: kept
  EXPECT_EQ(Row("s").State, "printed");
  // Published once per call, changed or not.
  EXPECT_THAT(TakeChanges(), ElementsAre("s", "s", "s"));
}

// Rank decides, not order of arrival: "queued" replaces "sent", but "sent" does not replace
// "confirmed", and an unknown state does not replace "printed". The other fields follow their own
// rule: a non-empty host, key or job id overwrites, an empty one leaves the old value, and the
// station name stays as first given.
TEST_F(StationBoardTest, MergeOfTheSameKindTakesStateByRank) {
  struct Case {
    std::string from;
    std::string to;
    std::string want;
  };
  const Case cases[] = {
      {"sent", "queued", "queued"},           {"confirmed", "sent", "confirmed"},
      {"printed", "failed", "failed"},        {"failed", "retrying", "failed"},
      {"retrying", "confirmed", "confirmed"}, {"rerouted", "printed", "printed"},
      {"rerouted", "retrying", "rerouted"},   {"printed", "whatever", "printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // One sale per case, such as "sent>queued", so that no case merges into rows left by another.
    const std::string sale = c.from + ">" + c.to;
    StationRow before = Remote("grill", "K", "J", c.from);
    before.Detail = "old";
    board_->Track(sale, {before});
    StationRow in = Remote("grill", "", "", c.to);
    in.StationName = "renamed";
    in.HostName = "";
    in.Detail = "new";
    board_->Merge(sale, {in});
    StationRow got = Row(sale);
    EXPECT_EQ(got.State, c.want);
    EXPECT_EQ(got.Detail, c.want == c.from ? "old" : "new");  // state and detail go together
    EXPECT_EQ(got.StationName, "grill name");
    EXPECT_EQ(got.HostName, "Till 2");
    EXPECT_EQ(got.LocalKey, "K");
    EXPECT_EQ(got.CloudJobID, "J");
  }

  // Here the incoming row brings real values: the new key and host replace the old ones, and the
  // job id fills an empty field.
  board_->Track("ids", {Remote("grill", "K", "")});
  StationRow in = Remote("grill", "K-new", "J-new");
  in.HostName = "Till 9";
  board_->Merge("ids", {in});
  StationRow got = Row("ids");
  EXPECT_EQ(got.LocalKey, "K-new");
  EXPECT_EQ(got.CloudJobID, "J-new");
  EXPECT_EQ(got.HostName, "Till 9");
}

TEST_F(StationBoardTest, MergeOfTheOtherKindReplacesTheRowButKeepsItsFailoverRank) {
  board_->Track("s", {Remote("grill", "K", "J")});
  board_->ApplyFailover(Item("J", "K", "printed"));
  // A printed failover item carries rank 3. The rest of the test shows that number outliving the
  // row contents it was set with.
  ASSERT_EQ(Row("s").failoverRank, 3);

  StationRow local = Local("grill", "K-local", "queued");
  local.StationName = "Grill";
  local.Detail = "here";
  // A local row meets a remote one, so name, host, state, detail, key and job id all come from the
  // incoming row, even the empty host and job id.
  board_->Merge("s", {local});
  StationRow got = Row("s");
  EXPECT_FALSE(got.Remote);
  EXPECT_EQ(got.StationName, "Grill");
  EXPECT_EQ(got.HostName, "");
  EXPECT_EQ(StateOf(got), "queued|here");
  EXPECT_EQ(got.LocalKey, "K-local");
  EXPECT_EQ(got.CloudJobID, "");
  EXPECT_EQ(got.failoverRank, 3);

  // The kept rank still holds the engine's states back.
  board_->Merge("s", {Local("grill", "", "printed")});
  // Without the kept rank "printed" would have replaced "queued", as it does in
  // TrackAndMergeEachFollowOrMerge.
  EXPECT_EQ(Row("s").State, "queued");
}

// Receipt events find their row by idempotency key. "pizza" shares K1 with "grill" but is remote,
// so it stays at "sent".
TEST_F(StationBoardTest, LocalReceiptEventsMoveLocalRowsOnly) {
  board_->Track("s", {Local("grill", "K1"), Local("bar", "K2"), Local("fry", "K3"),
                      Remote("pizza", "K1", "J1")});
  ASSERT_THAT(TakeChanges(), ElementsAre("s"));

  Publish(ReceiptJobTopic(kReceiptFailed), ReceiptEvent("K2", "paper out"));
  Publish(ReceiptJobTopic(kReceiptPrinted), ReceiptEvent("K1", "ignored"));
  Publish(ReceiptJobTopic(kReceiptRetrying), ReceiptEvent("K3", "jam"));
  Publish(ReceiptJobTopic(kReceiptRetrying), ReceiptEvent("K3", "jam"));  // same: unchanged
  // Four events give three announcements, because the repeated jam for K3 leaves its row as it
  // was. The error text becomes the detail of failed and retrying, while printed drops it.
  EXPECT_THAT(TakeChanges(), ElementsAre("s", "s", "s"));
  auto rows = board_->Rows("s");
  EXPECT_EQ(StateOf(rows[0]), "printed|");
  EXPECT_EQ(StateOf(rows[1]), "failed|paper out");
  EXPECT_EQ(StateOf(rows[2]), "retrying|jam");
  EXPECT_EQ(StateOf(rows[3]), "sent|");  // relayed: not this till's job

  // Printed is final against later receipt events; skipped counts as printed.
  Publish(ReceiptJobTopic(kReceiptRetrying), ReceiptEvent("K1", "jam"));
  Publish(ReceiptJobTopic(kReceiptFailed), ReceiptEvent("K1", "gone"));
  Publish(ReceiptJobTopic(kReceiptSkipped), ReceiptEvent("K2"));
  Publish(ReceiptJobTopic(kReceiptFailed), ReceiptEvent("K2", "late"));
  // Ignored: no key, and a payload of another type.
  Publish(ReceiptJobTopic(kReceiptFailed), ReceiptEvent(""));
  // Only the skipped event for K2 changes a row: it turns "failed|paper out" into "printed|",
  // which also clears the detail.
  EXPECT_THAT(TakeChanges(), ElementsAre("s"));
  rows = board_->Rows("s");
  EXPECT_EQ(StateOf(rows[0]), "printed|");
  EXPECT_EQ(StateOf(rows[1]), "printed|");
  EXPECT_EQ(StateOf(rows[2]), "retrying|jam");
}

// Each row gets one update under its own job id. The cloud's words map to board states, queued to
// sent and dispatched to confirmed, and rank decides whether they apply. A failoverState of
// unconfirmed or pending overrides the status and turns the row to rerouted, whereas "none" leaves
// the status to decide.
TEST_F(StationBoardTest, CloudUpdatesOfRelayedRows) {
  struct Case {
    std::string from;
    std::string status;
    std::string failoverState;
    std::string want;
    bool remote = true;
  };
  const std::string waiting = "rerouted|" + std::string(kWaiting);
  const std::vector<Case> cases = {
      {"", "queued", "", "sent|"},
      {"sent", "dispatched", "", "confirmed|"},
      {"sent", "printed", "none", "printed|"},
      {"sent", "retrying", "", "retrying|"},
      {"printed", "failed", "", "failed|"},         // failed always applies
      {"printed", "dispatched", "", "printed|"},    // confirmed ranks lower
      {"confirmed", "queued", "", "confirmed|"},    // so does sent
      {"sent", "cancelled", "", "sent|"},           // unknown status: no change
      {"sent", "queued", "unconfirmed", waiting},   // the cloud failed it over
      {"printed", "printed", "pending", waiting},   // whatever the rank
      {"rerouted", "printed", "", "rerouted|"},     // never touched
      {"queued", "printed", "", "queued|", false},  // this till's own row
  };
  std::vector<StationRow> rows;
  size_t wantChanged = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    StationRow r =
        Remote("st" + std::to_string(i), "K" + std::to_string(i), "J" + std::to_string(i), c.from);
    // Overrides what Remote set, which makes the last case a local row that still has a cloud job
    // id.
    r.Remote = c.remote;
    rows.push_back(r);
    // Seven of the twelve rows should move. The count is checked against the announcements, so a
    // row that stays as it was must not announce anything.
    if (c.want != StateOf(r)) ++wantChanged;
  }
  board_->Track("s", rows);
  ASSERT_THAT(TakeChanges(), ElementsAre("s"));
  Publish(print::kTopicJobUpdate, Job("", "printed"));  // no id: ignored
  for (size_t i = 0; i < cases.size(); ++i) {
    Publish(print::kTopicJobUpdate,
            Job("J" + std::to_string(i), cases[i].status, cases[i].failoverState));
  }
  EXPECT_THAT(TakeChanges(), SizeIs(wantChanged));
  auto got = board_->Rows("s");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].from + " + " + cases[i].status + "/" + cases[i].failoverState);
    EXPECT_EQ(StateOf(got[i]), cases[i].want);
  }
}

TEST_F(StationBoardTest, CloudUpdatesAreRememberedFor120Seconds) {
  // The update comes before the row knows its job id.
  Publish(print::kTopicJobUpdate, Job("J1", "printed"));
  board_->Track("a", {Remote("grill", "K", "")});
  // Makes sure that the update for J1 has been handled before Merge supplies that id. The row has
  // no job id yet, so nothing can apply to it.
  Settle();
  EXPECT_EQ(Row("a").State, "sent");
  // Learning the id is enough to apply the remembered update; no new event arrives.
  board_->Merge("a", {Remote("grill", "", "J1")});
  EXPECT_EQ(Row("a").State, "printed");
  board_->Track("b", {Remote("grill", "K", "J1")});
  EXPECT_EQ(Row("b").State, "printed");
  StationRow local = Local("grill", "K");
  local.CloudJobID = "J1";
  board_->Track("local", {local});
  // Track has added the row and this call merges into it, so both paths are checked.
  board_->Merge("local", {local});
  EXPECT_EQ(Row("local").State, "queued");  // only relayed rows take cloud news

  // Updates are forgotten only when a later one arrives over 120 s after them.
  clock_.Advance(std::chrono::seconds(120));
  // J1's update is exactly 120 s old at this point, not over, so it survives this arrival and row
  // "c" still becomes printed.
  Publish(print::kTopicJobUpdate, Job("J2", "dispatched"));
  Settle();
  board_->Track("c", {Remote("grill", "K", "J1")});
  EXPECT_EQ(Row("c").State, "printed");

  clock_.Advance(std::chrono::seconds(1));
  // Now J1's update is 121 s old and is dropped, while J2's is 1 s old and kept. That gives "sent"
  // for the first row of "d" and "confirmed" for the second.
  Publish(print::kTopicJobUpdate, Job("J3", "queued"));
  Settle();
  board_->Track("d", {Remote("grill", "K", "J1"), Remote("bar", "K2", "J2")});
  EXPECT_EQ(Row("d", 0).State, "sent");
  EXPECT_EQ(Row("d", 1).State, "confirmed");
}

// Fixes the text, rank and badness for each item state. Pending has rank 1, printing and failed
// have 2, printed and dismissed have 3. An unknown state ranks with pending and has no detail.
TEST_F(StationBoardTest, FailoverItemStates) {
  struct Case {
    std::string state;
    bool printerProblem;
    std::string want;
    int rank;
    bool bad;
  };
  const Case cases[] = {
      {"pending", false, "rerouted|" + std::string(kWaiting), 1, true},
      {"printing", false, "rerouted|Printing a duplicate here", 2, false},
      {"printing", true, "retrying|Duplicate stuck: this till's printer has a problem", 2, true},
      {"printed", false, "rerouted|Duplicate submitted here", 3, false},
      {"failed", false, "failed|Duplicate did not print here either", 2, true},
      {"dismissed", false, "failed|Dismissed — not printed", 3, true},
      {"odd", false, "rerouted|", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.printerProblem ? " (printer problem)" : ""));
    // std::to_string turns the flag into 0 or 1, so the two printing cases use "printing0" and
    // "printing1" and stay apart.
    const std::string sale = c.state + std::to_string(c.printerProblem);
    const std::string job = "J-" + sale;
    board_->Track(sale, {Remote("grill", "K-" + sale, job)});
    // The empty key leaves the job id as the only way to match the row.
    FailoverItem item = Item(job, "", c.state);
    item.PrinterProblem = c.printerProblem;
    board_->ApplyFailover(item);
    StationRow got = Row(sale);
    EXPECT_EQ(StateOf(got), c.want);
    EXPECT_EQ(got.failoverRank, c.rank);
    EXPECT_EQ(got.Bad(), c.bad);
  }
}

TEST_F(StationBoardTest, FailoverNewsMatchesByJobOrRelayedKey) {
  board_->Track("s", {Local("grill", "K1"), Remote("bar", "K2", "J2"), Local("fry", "K3")});
  // Same station and same kind, so this merge only adds J3 to the row, and the empty key leaves K3
  // in place.
  board_->Merge("s", {[] {
                  StationRow r = Local("fry", "");
                  r.CloudJobID = "J3";
                  return r;
                }()});
  board_->ApplyFailover(Item("", "K1", "pending"));  // a local row's key: no match
  board_->ApplyFailover(Item("", "K2", "printing"));
  board_->ApplyFailover(Item("J3", "other", "printed"));  // by job id, local or not
  board_->ApplyFailover(Item("", "", "failed"));          // matches nothing
  auto rows = board_->Rows("s");
  EXPECT_EQ(StateOf(rows[0]), "queued|");
  EXPECT_EQ(StateOf(rows[1]), "rerouted|Printing a duplicate here");
  EXPECT_EQ(StateOf(rows[2]), "rerouted|Duplicate submitted here");
  // Track, Merge and the two items that found a row account for the four; an item without a match
  // announces nothing.
  EXPECT_THAT(TakeChanges(), ElementsAre("s", "s", "s", "s"));
}

TEST_F(StationBoardTest, FailoverNewsOutranksOtherNews) {
  board_->Track("s", {Remote("grill", "K", "J")});
  // Matches by key and gives the row rank 3, which the pending item, the cloud updates and the
  // merge below cannot displace.
  board_->ApplyFailover(Item("", "K", "dismissed"));
  board_->ApplyFailover(Item("J", "K", "pending"));  // lower rank: not undone
  EXPECT_EQ(StateOf(Row("s")), "failed|Dismissed — not printed");

  Publish(print::kTopicJobUpdate, Job("J", "printed"));
  Publish(print::kTopicJobUpdate, Job("J", "queued", "unconfirmed"));
  Settle();
  board_->Merge("s", {Remote("grill", "", "", "printed")});
  EXPECT_EQ(StateOf(Row("s")), "failed|Dismissed — not printed");

  // Equal rank replaces: a failed duplicate printed again.
  board_->Track("t", {Remote("grill", "K9", "J9")});
  board_->ApplyFailover(Item("J9", "K9", "failed"));
  // Failed and printing both have rank 2, so the later one takes the row.
  board_->ApplyFailover(Item("J9", "K9", "printing"));
  EXPECT_EQ(StateOf(Row("t")), "rerouted|Printing a duplicate here");

  // A row already showing the news is unchanged, though its rank rises.
  board_->Track("u", {Remote("grill", "K8", "J8", "rerouted")});
  (void)TakeChanges();
  board_->ApplyFailover(Item("J8", "K8", "odd"));
  // The unknown state gives "rerouted" with no detail, which is just what the row already shows;
  // only the rank is new.
  EXPECT_EQ(Row("u").failoverRank, 1);
  EXPECT_THAT(TakeChanges(), IsEmpty());
}

TEST_F(StationBoardTest, AutomaticFailoverShowsOnTheBoard) {
  board_->Track("sale", {Remote("grill", "K7", "J7")});
  ASSERT_THAT(TakeChanges(), ElementsAre("sale"));

  // Goes through the bus topic instead of ApplyFailover, so the subscription made by Start is
  // covered as well.
  Publish(kTopicFailoverChanged, Item("J7", "K7", "printing"));
  EXPECT_THAT(TakeChanges(), ElementsAre("sale"));
  StationRow got = Row("sale");
  EXPECT_EQ(StateOf(got), "rerouted|Printing a duplicate here");
  EXPECT_EQ(got.Label(), "Rerouted");
  EXPECT_FALSE(got.Bad());

  Publish(kTopicFailoverChanged, Item("J7", "K7", "printed"));
  EXPECT_THAT(TakeChanges(), ElementsAre("sale"));
  got = Row("sale");
  EXPECT_EQ(StateOf(got), "rerouted|Duplicate submitted here");
  EXPECT_FALSE(got.Bad());

  // The host's late report does not change it.
  Publish(print::kTopicJobUpdate, Job("J7", "failed"));
  // A failed status gets past a printed row in CloudUpdatesOfRelayedRows, but not past a row that
  // holds failover news.
  EXPECT_THAT(TakeChanges(), IsEmpty());
  EXPECT_EQ(StateOf(Row("sale")), "rerouted|Duplicate submitted here");
}

TEST_F(StationBoardTest, StopEndsTheSubscriptions) {
  board_->Track("s", {Local("grill", "K1")});
  board_->Stop();
  board_->Stop();  // harmless
  // With the subscriptions in place this event would move K1's row to printed. The single "s"
  // expected below comes from Track.
  Publish(ReceiptJobTopic(kReceiptPrinted), ReceiptEvent("K1"));
  Publish(kTopicFailoverChanged, Item("", "K1", "printed"));
  EXPECT_THAT(TakeChanges(), ElementsAre("s"));
  EXPECT_EQ(Row("s").State, "queued");
}

// A null bus is accepted: Start, Stop and the row changes still work, and there is simply no event
// to receive or announce.
TEST(StationBoardNoBusTest, WorksWithoutABus) {
  base::FakeClock clock(base::Time{});
  StationBoard board(nullptr, clock);
  board.Start();
  board.Track("s", {Remote("grill", "K", "J")});
  board.ApplyFailover(Item("J", "K", "pending"));
  ASSERT_THAT(board.Rows("s"), SizeIs(1));
  EXPECT_EQ(board.Rows("s")[0].State, "rerouted");
  board.Stop();
}

}  // namespace
}  // namespace viza::print::station_board_test
