/*
 * Exercises the failover manager from raise to settled ticket against a database, an event bus and
 * a hand-moved clock that the base fixture supplies. Some tests put the real receipt queue behind
 * the manager to see a duplicate reach the print driver; the others use a scripted queue, so that
 * rare answers and races can be produced at will. A test raises a ticket directly or over the bus,
 * moves it on with staff actions or job events, and then compares the item in memory, its
 * print_failovers row, the published changes and the reports. Bus events arrive on their own
 * schedule, so a check that depends on one first waits on a recorder or drains the bus.
 */
#include "internal/modules/print/cloud/failover.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/base/task.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/log_capture.h"

namespace viza::print::failover_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr auto kSecond = std::chrono::seconds(1);

// The order id and the order number differ on purpose, so a test can tell which of the two ended
// up on the item.
ReceiptPayload Ticket(const std::string& station = "Grill") {
  ReceiptPayload p;
  p.store_name = "Corner Bistro";
  p.order_id = "order-12";
  p.order_number = "A12";
  p.order_date = "2026-12-15 10:00";
  p.is_station_ticket = true;
  p.station_name = station;
  p.line_items = {ReceiptLineItem{"", "Burger", "2", "", ""}};
  return p;
}

// An empty jobID gives an item with the id "local:<key>", any other "job:<jobID>". The default
// mode "prompt" keeps the item pending until the test acts, and the unset HostName makes reason
// texts fall back to "The station's till".
FailoverRequest Request(const std::string& jobID, const std::string& key,
                        const std::string& mode = "prompt") {
  return {.JobID = jobID,
          .IdempotencyKey = key,
          .StationID = "st-1",
          .StationName = "Grill",
          .OrderNumber = "A12",
          .Reason = "no_ack",
          .Mode = mode,
          .Payload = Ticket()};
}

struct Report {
  std::string jobID, action, text;
  friend bool operator==(const Report&, const Report&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a mismatching report as
// text.
void PrintTo(const Report& r, std::ostream* os) {
  *os << "{" << r.jobID << ", " << r.action << ", \"" << r.text << "\"}";
}

class FakeReporter : public FailoverReporter {
 public:
  base::Status SendFailoverResult(const base::Context&, std::string_view jobID,
                                  std::string_view action, std::string_view errText) override {
    std::lock_guard lock(mu_);
    // The views are copied into strings because they need not outlive the call, while the report
    // is compared much later.
    reports_.push_back({std::string(jobID), std::string(action), std::string(errText)});
    cv_.notify_all();
    if (fail_) return base::Error("not connected");
    return {};
  }
  // Counts from the creation of the reporter, not from this call, and is satisfied by more than n.
  // In a test with several managers the reports of the earlier ones are included. False means the
  // wait timed out.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return reports_.size() >= n; });
  }
  std::vector<Report> All() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void Fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  bool fail_ = false;
};

// A receipt queue whose answers a test sets.
class FakeSubmitter : public FailoverSubmitter {
 public:
  CancelResult CancelUnsubmitted(const base::Context&, std::string_view jobID,
                                 std::string_view reason) override {
    std::lock_guard lock(mu);
    cancels.emplace_back(jobID, reason);
    return cancel;
  }
  // The hook is copied under the lock but runs outside it, because it may block until another
  // thread has done its work, and that thread may need this fake. The lock is then taken afresh,
  // so an answer the hook changed is the one returned.
  base::Result<ReceiptJob> JobByKey(const base::Context&, std::string_view key) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      lookedUp.emplace_back(key);
      hook = onLookup;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    return lookup;
  }
  std::string JobState(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu);
    return state;
  }
  // The request is recorded before the answer is chosen, so an attempt that stores nothing is
  // visible too. Ids follow the number of requests so far: the first is "job-1". An empty list
  // means the key had printed or is already queued, which sends the manager on to JobByKey to find
  // out which.
  base::Result<std::vector<std::string>> Submit(const base::Context&,
                                                const ReceiptSubmitRequest& req) override {
    std::lock_guard lock(mu);
    submitted.push_back(req);
    if (submitErr) return *submitErr;
    if (storesNothing) return std::vector<std::string>{};
    return std::vector<std::string>{"job-" + std::to_string(submitted.size())};
  }
  std::vector<ReceiptSubmitRequest> Submitted() {
    std::lock_guard lock(mu);
    return submitted;
  }

  // Public so that a test can change an answer while the manager's threads may be calling in.
  std::mutex mu;
  bool storesNothing = false;
  std::optional<base::Error> submitErr;
  // Together with storesNothing this default settles an item as "printed" at once: nothing was
  // queued and no job exists under the key, so the key must have printed before.
  base::Result<ReceiptJob> lookup = store::kNoRows;
  std::string state;
  CancelResult cancel{"cancelled", {}};
  std::function<void()> onLookup;  // runs inside JobByKey, before it answers
  std::vector<std::pair<std::string, std::string>> cancels;
  std::vector<std::string> lookedUp;
  std::vector<ReceiptSubmitRequest> submitted;
};

// Every published copy of a changed item, in delivery order.
class ChangeRecorder {
 public:
  void Attach(events::Bus& bus) {
    unsub_ =
        bus.Subscribe(kTopicFailoverChanged, [this](const base::Context&, const FailoverItem& it) {
          std::lock_guard lock(mu_);
          seen_.push_back(it);
          cv_.notify_all();
          return base::OkStatus();
        });
  }
  ~ChangeRecorder() {
    if (unsub_) unsub_();
  }
  // Searches the whole history, so a change that arrived before the call counts. The reverse also
  // holds: a predicate that an older copy already satisfies returns at once and waits for nothing.
  // That is why looping tests give each case its own job number.
  bool WaitFor(const std::function<bool(const FailoverItem&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::any_of(seen_.begin(), seen_.end(), pred); });
  }
  bool WaitState(const std::string& id, const std::string& state) {
    return WaitFor([&](const FailoverItem& it) { return it.ID == id && it.State == state; });
  }
  // One entry for each published change, so a state published twice appears twice. Compare the
  // complete list only after the last expected change has been waited for.
  std::vector<std::string> States(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& it : seen_) {
      if (it.ID == id) out.push_back(it.State);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FailoverItem> seen_;
  events::Unsubscribe unsub_;
};

class FailoverTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    // A fraction of a second, so the stored times show their layout.
    clock_.Advance(std::chrono::nanoseconds(250000100));
    // Subscribed before a manager exists, so the recorder sees the first change of the first item.
    changes_.Attach(*bus_);
    StartSpooler();
  }
  // Users go before what they use: managers hold raw pointers to the submitter, the bus and the
  // store, and the queue refers to the job repository and the store. The base fixture tears down
  // last because the store and the bus belong to it.
  void TearDown() override {
    for (auto& m : managers_) m->Stop();
    managers_.clear();
    // Null when Reopen stopped at a failed assertion after it had dropped the queue.
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    SpoolerFixture::TearDown();
  }

  // With start false the queue can answer look-ups but has not begun work on its stored jobs. That
  // lets a test inspect what a manager restored before a waiting copy moves on.
  void StartSpooler(bool start = true) {
    jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
    spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                                bus_.get(), base::Logger(), ManualConfig(),
                                                DefaultReceiptConfig(), &clock_);
    if (start) {
      ASSERT_THAT(spooler_->Start(ctx_), IsOk());
    }
    // Holds a reference to the queue, so it has to be rebuilt together with it.
    submitter_ = std::make_unique<ReceiptSpoolerSubmitter>(*spooler_);
  }

  // Closes the database file and opens it again, with a new receipt queue
  // that is not started yet.
  void Reopen() {
    // The stopped managers stay in managers_ and keep pointers to the closed store and the
    // destroyed submitter. After this call a test must use a newly made manager and leave its old
    // references alone. TearDown stops these managers a second time, so Stop has to tolerate being
    // repeated.
    for (auto& m : managers_) m->Stop();
    spooler_->Stop();
    spooler_.reset();
    // The submitter and both repositories refer to the queue or the store, so they go before the
    // database closes.
    submitter_.reset();
    jobs_.reset();
    printers_.reset();
    const std::string path = db_->Path();
    ASSERT_THAT(db_->Close(), IsOk());
    auto opened = store::Open(path);
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    printers_ = std::make_unique<PrinterRepo>(*db_);
    StartSpooler(false);
  }

  // Starts the manager before returning it, so rows already in print_failovers are restored here;
  // a test that wants restored items inserts them first, and one that does not deletes them. The
  // returned reference stays valid when more managers are added, because the vector holds
  // pointers. The submitter must stay alive for as long as the manager may call it.
  FailoverManager& Manager(FailoverSubmitter* submitter, std::string mode = "prompt",
                           base::Logger logger = {}) {
    FailoverManagerOptions o;
    o.spooler = submitter;
    o.reporter = &reporter_;
    o.bus = bus_.get();
    o.db = db_.get();
    // A logger without a handler means the caller gave none, and records then go to log_, where
    // tests look them up by message.
    o.logger = logger.GetHandler() ? logger : log_.Logger();
    o.modeFn = [mode] { return mode; };
    o.storeName = [] { return std::string("Corner Bistro"); };
    o.clock = &clock_;
    managers_.push_back(std::make_unique<FailoverManager>(std::move(o)));
    managers_.back()->Start();
    return *managers_.back();
  }

  // Looks in memory only. An empty result means the item was dismissed, cleared, pruned by age or
  // never created; its row may still be there, which Row tells.
  std::optional<FailoverItem> Item(FailoverManager& m, const std::string& id) {
    for (auto& it : m.Items()) {
      if (it.ID == id) return it;
    }
    return std::nullopt;
  }

  // Plays the part of the receipt queue for tests that use the scripted one. The key is the copy's
  // own, such as "K-failover", not the ticket's "K"; the status picks the topic as well as the
  // field. The manager may not have handled the event when this returns, so callers wait for its
  // effect.
  void PublishJobEvent(const std::string& topicStatus, const std::string& key,
                       const std::string& err) {
    ReceiptJobEvent ev;
    ev.IdempotencyKey = key;
    ev.Status = topicStatus;
    ev.Error = err;
    ASSERT_THAT(bus_->Publish(ctx_, ReceiptJobTopic(topicStatus), ev), IsOk());
  }

  // Every event published before this call has been delivered when it returns.
  void Drain() {
    // Shared with the handler, so the signal outlives this call should the wait time out and the
    // event arrive later. The method depends on the bus delivering events of different topics in
    // the order they were published.
    auto done = std::make_shared<base::Signal>();
    static constexpr events::Topic<void> kDrain{"test.drain"};
    auto unsub = bus_->Subscribe(kDrain, [done](const base::Context&) {
      done->Raise();
      return base::OkStatus();
    });
    ASSERT_THAT(bus_->Publish(ctx_, kDrain), IsOk());
    ASSERT_TRUE(done->WaitFor(kWait));
    unsub();
  }

  // The column may be an SQL expression, such as "state || ' ' || mode", so one query can check
  // several values of a row together. The id is pasted in as it is and must not contain a quote.
  std::string Row(const std::string& id, const std::string& column) {
    return Text("SELECT " + column + " FROM print_failovers WHERE id = '" + id + "'");
  }

  // Declared in order of dependency: the queue refers to the repository, the submitter to the
  // queue, and the managers point at the submitter and the reporter. Members are destroyed in
  // reverse, so the managers would go first even without TearDown.
  std::unique_ptr<ReceiptJobRepo> jobs_;
  std::unique_ptr<ReceiptSpooler> spooler_;
  std::unique_ptr<ReceiptSpoolerSubmitter> submitter_;
  FakeReporter reporter_;
  ChangeRecorder changes_;
  viza::testing::LogCapture log_;
  std::vector<std::unique_ptr<FailoverManager>> managers_;
};

// Follows one ticket through the real queue. The request names no mode, so the store's "auto"
// applies; the raise submits a copy under "K-failover", the queue prints it, and its job event
// settles the item, which is then reported for cloud job 42.
TEST_F(FailoverTest, AutomaticFailoverPrintsTheDuplicateUnderItsKeyAndReports) {
  AddPrinter("Kitchen", "receipt", true);
  FailoverManager& m = Manager(submitter_.get(), "auto");
  FailoverRequest req = Request("42", "K", "");
  // Leaves the station name to be filled from the request, as the checks on the printed payload
  // show.
  req.Payload.station_name.clear();
  ASSERT_TRUE(m.Raise(ctx_, req));

  ASSERT_TRUE(reporter_.WaitCount(1));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"42", "printed", ""}));
  // The report and the published change are waited for separately, so the test does not depend on
  // which of the two comes first.
  ASSERT_TRUE(changes_.WaitState("job:42", "printed"));
  EXPECT_THAT(changes_.States("job:42"), ElementsAre("pending", "printing", "printed"));

  auto job = jobs_->GetByIdempotencyKey(ctx_, "K-failover");
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Status, "printed");
  EXPECT_EQ(job->Source, "local");
  EXPECT_EQ(job->StationID, "st-1");
  auto printed = UnmarshalReceiptPayload(job->Payload);
  ASSERT_THAT(printed, IsOk());
  EXPECT_EQ(printed->duplicate_banner, "DUPLICATE — Grill did not confirm");
  EXPECT_EQ(printed->station_name, "Grill");
  EXPECT_TRUE(printed->is_station_ticket);
  EXPECT_THAT(driver_.Calls(), SizeIs(1));

  auto item = Item(m, "job:42");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->State, "printed");
  EXPECT_EQ(item->attempts, 1);
  EXPECT_EQ(item->ReasonText(), "The station's till did not respond");
  EXPECT_EQ(Row("job:42", "state || ' ' || mode || ' ' || copy_key || ' ' || attempts"),
            "printed auto K-failover 1");
  auto raised = log_.Named("station ticket failed over to this till");
  ASSERT_THAT(raised, SizeIs(1));
  EXPECT_EQ(raised[0]["level"], "WARN");
  EXPECT_EQ(raised[0]["job_id"], "42");
  EXPECT_EQ(raised[0]["station"], "Grill");
  EXPECT_EQ(raised[0]["order"], "A12");
  EXPECT_EQ(raised[0]["reason"], "no_ack");
  EXPECT_EQ(raised[0]["mode"], "auto");

  // The same cloud job again: no item, nothing published, nothing printed.
  EXPECT_FALSE(m.Raise(ctx_, req));
  // Without this the count below could pass merely because a wrongly published change had not
  // arrived yet.
  Drain();
  EXPECT_THAT(changes_.States("job:42"), SizeIs(3));
  EXPECT_THAT(driver_.Calls(), SizeIs(1));
}

// Enters through the bus instead of Raise, so it covers the turning of a cloud job into a request:
// names taken from the ticket, the store's name filled in, and a job whose payload cannot be
// converted.
TEST_F(FailoverTest, CloudFailoverRaisesTheConvertedTicket) {
  AddPrinter("Kitchen", "receipt", true);
  FailoverManager& m = Manager(submitter_.get());
  auto publish = [&](CloudJob job, std::string mode) {
    ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobFailover,
                              CloudFailover{std::move(job), std::move(mode), "not_printed"}),
                IsOk());
  };
  // Station and order come from the ticket; the store's name fills a missing one.
  ReceiptPayload ticket = Ticket("Grill");
  ticket.store_name.clear();
  auto raw = MarshalReceiptPayload(ticket);
  ASSERT_THAT(raw, IsOk());
  publish({.ID = "42", .Kind = "station_ticket", .Payload = *raw, .IdempotencyKey = "K"}, "auto");
  ASSERT_TRUE(reporter_.WaitCount(1));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"42", "printed", ""}));
  auto item = Item(m, "job:42");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->StationName, "Grill");
  EXPECT_EQ(item->OrderNumber, "A12");
  EXPECT_EQ(item->Reason, "not_printed");
  EXPECT_EQ(item->Mode, "auto");
  EXPECT_EQ(item->HostName, "");
  auto job = jobs_->GetByIdempotencyKey(ctx_, "K-failover");
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Status, "printed");
  auto printed = UnmarshalReceiptPayload(job->Payload);
  ASSERT_THAT(printed, IsOk());
  EXPECT_EQ(printed->store_name, "Corner Bistro");
  EXPECT_EQ(printed->duplicate_banner, "DUPLICATE — Grill did not confirm");

  // A blank order number gives way to the order id.
  ReceiptPayload tab = Ticket("Bar");
  tab.order_number = "  ";
  raw = MarshalReceiptPayload(tab);
  ASSERT_THAT(raw, IsOk());
  // The empty mode falls to the store's setting, "prompt" here, so this item waits where the one
  // before it printed at once.
  publish({.ID = "43", .Kind = "station_ticket", .Payload = *raw}, "");
  ASSERT_TRUE(changes_.WaitState("job:43", "pending"));
  EXPECT_EQ(Item(m, "job:43").value_or(FailoverItem{}).OrderNumber, "order-12");
  EXPECT_EQ(Item(m, "job:43").value_or(FailoverItem{}).StationName, "Bar");

  // Nothing to convert: still listed, and printing it fails.
  publish({.ID = "44", .Kind = "station_ticket", .StationName = "Grill"}, "auto");
  ASSERT_TRUE(changes_.WaitState("job:44", "failed"));
  auto noPayload = log_.Named("failover job carries no printable payload");
  ASSERT_THAT(noPayload, SizeIs(1));
  EXPECT_EQ(noPayload[0]["job_id"], "44");
  EXPECT_EQ(noPayload[0]["error"], "job has no payload");
  auto automatic = log_.Named("automatic failover print failed");
  ASSERT_THAT(automatic, SizeIs(1));
  EXPECT_EQ(automatic[0]["failover_id"], "job:44");
  EXPECT_EQ(automatic[0]["error"], "the ticket's details were not available to reprint");
  EXPECT_EQ(Item(m, "job:44").value_or(FailoverItem{}).State, "failed");
  // A failed item may be printed again, but the payload is still missing, so the second try ends
  // with the same text.
  EXPECT_THAT(m.PrintHere(ctx_, "job:44"),
              HasErrorText("the ticket's details were not available to reprint"));
  ASSERT_THAT(m.Dismiss(ctx_, "job:44"), IsOk());
  Drain();
  // Jobs 42 and 43 remain. The printed one is still listed because the clock has not moved since
  // it settled.
  EXPECT_THAT(m.Items(), SizeIs(2));
}

TEST_F(FailoverTest, RestartRestoresItemsInTheirLastState) {
  Printer p = AddPrinter("Kitchen", "receipt", true);
  // Pins the clock the stored times are compared with: 250000100 nanoseconds is .250000100
  // seconds, written .2500001 once trailing zeros are trimmed.
  EXPECT_EQ(base::FormatRFC3339(clock_.Now(), base::TimeFraction::kTrimmed),
            "2020-01-01T00:00:00.2500001Z");
  // A copy that was printing when the till stopped, and a settled row too old to keep.
  Exec(
      "INSERT INTO print_failovers (id, job_id, idempotency_key, state, copy_key, attempts, "
      "created_at, updated_at) VALUES ('job:I', 'I', 'KI', 'printing', 'KI-failover', 1, "
      "'2019-12-31T23:00:00Z', '2019-12-31T23:00:00Z')");
  // The row is 48 hours and 100 nanoseconds old. Compared as text with the moment 48 hours ago,
  // ".25Z" would sort after ".2500001Z", because Z comes after 0, and the row would look newer
  // than it is. Its removal therefore depends on comparing times rather than strings.
  Exec(
      "INSERT INTO print_failovers (id, job_id, idempotency_key, state, created_at, updated_at) "
      "VALUES ('job:OLD', 'OLD', 'KO', 'printed', '2019-12-30T00:00:00.25Z', "
      "'2019-12-30T00:00:00.25Z')");

  FailoverManager& m = Manager(submitter_.get());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_failovers WHERE id = 'job:OLD'"), 0);
  // The interrupted copy never reached the queue.
  auto interrupted = Item(m, "job:I");
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->State, "failed");
  EXPECT_EQ(interrupted->Error, "Interrupted before printing; try again");
  // Needs no wait: Start restores the item, settles it and reports it before it returns.
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"I", "failed", "Interrupted before printing; try again"}));

  // Pending, waiting for staff.
  FailoverRequest pending = Request("", "P");
  pending.HostName = " Till 2 ";
  pending.Reason = "host_offline";
  ASSERT_TRUE(m.Raise(ctx_, pending));
  // Moving the clock between steps gives the items distinct creation times, and the restored list
  // is later expected in that order.
  clock_.Advance(kSecond);
  // Failed: nothing to print.
  FailoverRequest empty = Request("F", "KF");
  empty.Payload = ReceiptPayload{};
  ASSERT_TRUE(m.Raise(ctx_, empty));
  EXPECT_THAT(m.PrintHere(ctx_, "job:F"),
              HasErrorText("the ticket's details were not available to reprint"));
  clock_.Advance(kSecond);
  // Dismissed, and printed.
  ASSERT_TRUE(m.Raise(ctx_, Request("D", "KD")));
  ASSERT_THAT(m.Dismiss(ctx_, "job:D"), IsOk());
  ASSERT_TRUE(m.Raise(ctx_, Request("X", "KX", "auto")));
  ASSERT_TRUE(changes_.WaitState("job:X", "printed"));
  clock_.Advance(kSecond);
  // Printing, with the queue retrying its copy.
  driver_.FailPrints(p.Address, base::Error("printer unreachable"));
  ASSERT_TRUE(m.Raise(ctx_, Request("E", "KE", "auto")));
  ASSERT_TRUE(changes_.WaitFor(
      [](const FailoverItem& it) { return it.ID == "job:E" && it.PrinterProblem; }));
  // A cleared failed item leaves memory only; its row stays.
  m.Clear("job:F");
  EXPECT_FALSE(Item(m, "job:F").has_value());
  // Copied now because the first manager must not be used once the store has been reopened.
  const std::optional<FailoverItem> before = Item(m, "local:P");
  ASSERT_TRUE(before.has_value());

  Reopen();
  FailoverManager& again = Manager(submitter_.get(), "auto");
  std::vector<std::string> ids;
  for (const auto& it : again.Items()) ids.push_back(it.ID);
  // The dismissed "job:D" and the printed "job:X" are absent although their rows are recent:
  // settled tickets are remembered but not listed again. "job:F" returns because Clear had left
  // its row.
  EXPECT_THAT(ids, ElementsAre("job:I", "local:P", "job:F", "job:E"));
  // "job:I" and "job:F" are failed and "local:P" is pending; "job:E" is printing and does not
  // count.
  EXPECT_EQ(again.PendingCount(), 3);
  auto restored = log_.Named("restored station ticket failovers");
  // Two records because both managers log to the same capture; the second belongs to the restart.
  ASSERT_THAT(restored, SizeIs(2));
  EXPECT_EQ(restored[1]["level"], "INFO");
  EXPECT_EQ(restored[1]["count"], 4);

  // Every field of the pending item, times to the nanosecond; not printed
  // although the store's mode is now "auto".
  auto after = Item(again, "local:P");
  ASSERT_TRUE(after.has_value());
  for (const auto& [got, want] : {std::pair{after->JobID, before->JobID},
                                  {after->IdempotencyKey, before->IdempotencyKey},
                                  {after->StationID, before->StationID},
                                  {after->StationName, before->StationName},
                                  {after->OrderNumber, before->OrderNumber},
                                  {after->HostName, before->HostName},
                                  {after->Reason, before->Reason},
                                  {after->Mode, before->Mode},
                                  {after->State, before->State},
                                  {after->Error, before->Error},
                                  {after->copyKey, before->copyKey}}) {
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(after->State, "pending");
  EXPECT_EQ(after->Mode, "prompt");
  EXPECT_EQ(after->Payload, before->Payload);
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->ReasonText(), " Till 2  is offline");
  EXPECT_EQ(Row("local:P", "created_at"), "2020-01-01T00:00:00.2500001Z");

  auto failed = Item(again, "job:F");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->Error, "the ticket's details were not available to reprint");
  // The attempt and its copy key are counted although the payload was empty and nothing could be
  // submitted.
  EXPECT_EQ(failed->attempts, 1);
  EXPECT_EQ(failed->copyKey, "KF-failover");

  // The printing item read its copy's state from the queue.
  auto retrying = Item(again, "job:E");
  ASSERT_TRUE(retrying.has_value());
  EXPECT_EQ(retrying->State, "printing");
  EXPECT_TRUE(retrying->PrinterProblem);
  EXPECT_EQ(retrying->Error, "printer unreachable");

  // Settled tickets stay settled, under their ids and their keys.
  EXPECT_FALSE(again.Raise(ctx_, Request("D", "KD")));
  EXPECT_FALSE(again.Raise(ctx_, Request("X", "KX")));
  // A new job id with a settled key: the match has to come from the key, since "job:X2" was not
  // seen before.
  EXPECT_FALSE(again.Raise(ctx_, Request("X2", "KX")));
  EXPECT_FALSE(Item(again, "job:X2").has_value());

  // The printer is back: the restored copy prints and its outcome is followed.
  driver_.FailPrints(p.Address, std::nullopt);
  // The queue starts only now, so the state checked above came from the restore and not from a
  // fresh event.
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(changes_.WaitState("job:E", "printed"));
  ASSERT_TRUE(reporter_.WaitCount(5));
  EXPECT_EQ(reporter_.All().back(), (Report{"E", "printed", ""}));
}

// The ticket prints at zero and the clock then stands at 60 s, 61 s, 23 h 1 min 1 s and 24 h 1 min
// 1 s. The item is listed at the first, gone from memory at the second, still blocks its id and
// its key at the third, and is forgotten at the fourth, when the same ticket may be raised anew.
TEST_F(FailoverTest, TimeLimits) {
  FakeSubmitter q;
  q.storesNothing = true;  // the key had printed: the item settles "printed" at once
  FailoverManager& m = Manager(&q);
  ASSERT_TRUE(m.Raise(ctx_, Request("1", "K1", "auto")));
  ASSERT_EQ(Item(m, "job:1").value_or(FailoverItem{}).State, "printed");

  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Item(m, "job:1").has_value()) << "listed for 60 seconds";
  clock_.Advance(kSecond);
  EXPECT_FALSE(Item(m, "job:1").has_value());

  clock_.Advance(std::chrono::hours(23));
  EXPECT_FALSE(m.Raise(ctx_, Request("1", "K1"))) << "the id is resolved";
  EXPECT_FALSE(m.Raise(ctx_, Request("2", "K1"))) << "the key is resolved";
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(m.Raise(ctx_, Request("1", "K1"))) << "remembered for 24 hours only";
  EXPECT_EQ(Item(m, "job:1").value_or(FailoverItem{}).State, "pending");
  // The row of the first print was replaced by the new item's state.
  EXPECT_EQ(Row("job:1", "state"), "pending");
}

// The same ticket can be failed over by this till and then arrive again from the cloud. The key
// links the two, so the existing item changes its id from "local:K" to "job:7" and Raise returns
// false, because no item was created.
TEST_F(FailoverTest, CloudJobTakesOverTheLocalItemOfItsTicket) {
  FakeSubmitter q;
  FailoverManager& m = Manager(&q);
  ASSERT_TRUE(m.Raise(ctx_, Request("", "K")));
  FailoverRequest cloud = Request("7", "K");
  cloud.HostName = "Till 3";
  EXPECT_FALSE(m.Raise(ctx_, cloud));
  std::vector<FailoverItem> items = m.Items();
  ASSERT_THAT(items, SizeIs(1));
  EXPECT_EQ(items[0].ID, "job:7");
  EXPECT_EQ(items[0].JobID, "7");
  EXPECT_EQ(items[0].HostName, "Till 3");
  EXPECT_EQ(items[0].State, "pending");
  // The aggregate covers the whole table, so it also proves that the row under the old id is gone
  // and not left beside the new one.
  EXPECT_EQ(Text("SELECT group_concat(id || '=' || job_id || '/' || host_name) FROM "
                 "print_failovers"),
            "job:7=7/Till 3");
  ASSERT_TRUE(changes_.WaitState("job:7", "pending"));
  // Its outcome is now reported for the job.
  ASSERT_THAT(m.Dismiss(ctx_, "job:7"), IsOk());
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"7", "dismissed", ""}));
}

// The local ticket has no job to report for when it settles. The cloud job that arrives later
// under the same key creates no item, but the cloud must still learn the outcome, so Raise reports
// the earlier one under the new job id.
TEST_F(FailoverTest, TicketSettledHereIsNotRaisedAgainByTheCloud) {
  struct Case {
    std::string name;
    std::function<void(FailoverManager&, FakeSubmitter&)> settle;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"dismissed",
       [this](FailoverManager& m, FakeSubmitter&) {
         ASSERT_THAT(m.Dismiss(ctx_, "local:K"), IsOk());
       },
       "dismissed"},
      {"printed",
       [this](FailoverManager& m, FakeSubmitter& q) {
         q.storesNothing = true;
         ASSERT_THAT(m.PrintHere(ctx_, "local:K"), IsOk());
       },
       "printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would restore the row of the first and find key K already
    // settled.
    Exec("DELETE FROM print_failovers");
    FakeSubmitter q;
    FakeReporter reporter;
    FailoverManagerOptions o;
    o.spooler = &q;
    o.reporter = &reporter;
    o.db = db_.get();
    o.clock = &clock_;
    // Declared after the queue and the reporter so that it is destroyed before them. It has no
    // bus, so its work happens inside the calls and the reports can be checked straight after
    // them.
    FailoverManager m(std::move(o));
    m.Start();
    ASSERT_TRUE(m.Raise(ctx_, Request("", "K")));
    c.settle(m, q);
    EXPECT_FALSE(m.Raise(ctx_, Request("8", "K")));
    EXPECT_FALSE(Item(m, "job:8").has_value());
    EXPECT_THAT(reporter.All(), ElementsAre(Report{"8", c.action, ""}));
    // Recorded as resolved: the same job again reports nothing more.
    EXPECT_FALSE(m.Raise(ctx_, Request("8", "K")));
    EXPECT_THAT(reporter.All(), SizeIs(1));
  }
}

TEST_F(FailoverTest, ModeOfANewItem) {
  struct Case {
    std::string requested;
    std::function<std::string()> storeMode;
    std::string mode;
    std::string state;
  };
  // An empty request asks the store's function, and a missing function means "prompt". The match
  // is exact: "AUTO" and "later" become "prompt" and do not fall back to the store's "auto". A
  // valid request wins over the store. The automatic items stay "printing" because the scripted
  // queue accepts the copy and sends no event.
  const std::vector<Case> cases = {
      {"", [] { return std::string("auto"); }, "auto", "printing"},
      {"", [] { return std::string("prompt"); }, "prompt", "pending"},
      {"", nullptr, "prompt", "pending"},
      {"AUTO", [] { return std::string("auto"); }, "prompt", "pending"},
      {"later", [] { return std::string("auto"); }, "prompt", "pending"},
      {"auto", [] { return std::string("prompt"); }, "auto", "printing"},
  };
  FakeSubmitter q;
  FailoverManager& m = Manager(&q);
  int n = 0;
  for (const Case& c : cases) {
    const std::string job = std::to_string(++n);
    SCOPED_TRACE("case " + job + " requested \"" + c.requested + "\"");
    m.SetModeFunc(c.storeMode);
    ASSERT_TRUE(m.Raise(ctx_, Request(job, "K" + job, c.requested)));
    EXPECT_EQ(Item(m, "job:" + job).value_or(FailoverItem{}).State, c.state);
    EXPECT_EQ(Row("job:" + job, "mode"), c.mode);
  }
}

// Each attempt gets its own copy key, "K-failover" and then "K-failover-2". Under the first key
// again the queue could take the new attempt for one it already has and store nothing, and a late
// event of the old copy could not be told from one of the new.
TEST_F(FailoverTest, DuplicatesCarryTheirCopyKeyAndBanner) {
  FakeSubmitter q;
  FailoverManager& m = Manager(&q);
  FailoverRequest req = Request("", "K");
  req.StationName = "  Grill ";
  req.Payload.station_name.clear();
  ASSERT_TRUE(m.Raise(ctx_, req));
  ASSERT_THAT(m.PrintHere(ctx_, "local:K"), IsOk());
  // The copy failed in the queue; the item can be printed again.
  PublishJobEvent("failed", "K-failover", "paper jam");
  ASSERT_TRUE(changes_.WaitState("local:K", "failed"));
  EXPECT_EQ(Item(m, "local:K").value_or(FailoverItem{}).Error, "paper jam");
  EXPECT_EQ(m.PendingCount(), 1);
  ASSERT_THAT(m.PrintHere(ctx_, "local:K"), IsOk());
  // An outcome of the earlier copy changes nothing; the current one's retry marks a problem.
  PublishJobEvent("failed", "K-failover", "late");
  // The empty error text makes the manager supply its own wording, checked below.
  PublishJobEvent("retrying", "K-failover-2", "");
  ASSERT_TRUE(changes_.WaitFor([](const FailoverItem& it) { return it.PrinterProblem; }));
  auto item = Item(m, "local:K");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->State, "printing");
  EXPECT_EQ(item->Error, "This till's printer has a problem; still retrying");
  EXPECT_EQ(item->attempts, 2);

  ReceiptPayload cancel = Ticket("");
  cancel.cancel_banner = "CANCELLED — DO NOT PREPARE";
  cancel.is_station_ticket = false;
  // Without a ticket key the copy key is built from the job id, giving "job-42-failover", and a
  // blank station name becomes "Station" in the banner. The payload's own is_station_ticket flag
  // is false and must stay so.
  ASSERT_TRUE(m.Raise(ctx_, {.JobID = "42", .StationName = " ", .Payload = cancel}));
  ASSERT_THAT(m.PrintHere(ctx_, "job:42"), IsOk());

  auto sent = q.Submitted();
  ASSERT_THAT(sent, SizeIs(3));
  EXPECT_EQ(sent[0].IdempotencyKey, "K-failover");
  EXPECT_EQ(sent[1].IdempotencyKey, "K-failover-2");
  EXPECT_EQ(sent[2].IdempotencyKey, "job-42-failover");
  for (const auto& s : sent) {
    EXPECT_EQ(s.Copies, 1);
    EXPECT_EQ(s.Source, "local");
    EXPECT_EQ(s.PrinterID, "");
    EXPECT_EQ(s.ReprintOf, "");
    EXPECT_FALSE(s.Unattributed);
  }
  EXPECT_EQ(sent[0].StationID, "st-1");
  EXPECT_TRUE(sent[0].Payload.is_station_ticket);
  // The name goes to the payload with its spaces, while the banner below uses the trimmed form.
  EXPECT_EQ(sent[0].Payload.station_name, "  Grill ");
  EXPECT_EQ(sent[0].Payload.duplicate_banner, "DUPLICATE — Grill did not confirm");
  EXPECT_FALSE(sent[2].Payload.is_station_ticket);
  EXPECT_EQ(sent[2].Payload.duplicate_banner, "DUPLICATE — Station did not confirm");
}

// When the queue stores nothing, the look-up by copy key and then the job's state decide the item.
// Only the "no rows" answer counts as printed; another look-up error fails the item, since a
// ticket must not be taken for printed on a guess. A held or rendering job leaves it "printing",
// because an outcome is still to come.
TEST_F(FailoverTest, SettlingWhenTheSubmitStoresNothing) {
  ReceiptJob failedJob{.ID = "j1", .LastError = "paper jam"};
  struct Case {
    std::string name;
    base::Result<ReceiptJob> lookup;
    std::string jobState;
    std::string state;
    std::string error;
    bool problem = false;
  };
  const std::vector<Case> cases = {
      {"no job: the key had printed", store::kNoRows, "", "printed", ""},
      {"the look-up fails", base::Error("get receipt job by key: disk I/O error"), "", "failed",
       "get receipt job by key: disk I/O error"},
      {"the copy failed", failedJob, "failed", "failed", "paper jam"},
      {"the copy was cancelled", ReceiptJob{.ID = "j1"}, "Cancelled", "failed",
       "the duplicate did not print"},
      {"the copy is held", ReceiptJob{.ID = "j1"}, "held", "printing",
       "This till's printer has a problem; still retrying", true},
      {"the copy was handed over", ReceiptJob{.ID = "j1"}, "submitted", "printed", ""},
      {"the copy is rendering", ReceiptJob{.ID = "j1"}, "rendering", "printing", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = std::to_string(++n);
    Exec("DELETE FROM print_failovers");  // nothing left to restore from the last case
    FakeSubmitter q;
    q.storesNothing = true;
    q.lookup = c.lookup;
    q.state = c.jobState;
    FailoverManager& m = Manager(&q);
    // The reporter is shared by the cases, so each one measures against the count it started with.
    const size_t reports = reporter_.All().size();
    ASSERT_TRUE(m.Raise(ctx_, Request(job, "K" + job)));
    base::Status st = m.PrintHere(ctx_, "job:" + job);
    if (c.state == "failed") {
      EXPECT_THAT(st, HasErrorText(c.error));
    } else {
      EXPECT_THAT(st, IsOk());
    }
    EXPECT_THAT(q.lookedUp, ElementsAre("K" + job + "-failover"));
    auto item = Item(m, "job:" + job);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->State, c.state);
    EXPECT_EQ(item->Error, c.error);
    EXPECT_EQ(item->PrinterProblem, c.problem);
    EXPECT_EQ(Row("job:" + job, "state || '|' || error"), c.state + "|" + c.error);
    auto all = reporter_.All();
    // Nothing is reported while the copy is under way; the cloud hears of an outcome once there is
    // one.
    if (c.state == "printing") {
      EXPECT_EQ(all.size(), reports);
    } else {
      ASSERT_EQ(all.size(), reports + 1);
      EXPECT_EQ(all.back(), (Report{job, c.state, c.error}));
    }
    // The manager lives on in managers_ until TearDown, but q ends with this pass. Stop removes
    // the subscriptions and waits for running handlers, so none of them can call a queue that is
    // gone.
    m.Stop();
  }
}

TEST_F(FailoverTest, DismissAndClear) {
  FakeSubmitter q;
  FailoverManager& m = Manager(&q);
  ASSERT_TRUE(m.Raise(ctx_, Request("1", "K1")));
  ASSERT_THAT(m.Dismiss(ctx_, "job:1"), IsOk());
  EXPECT_FALSE(Item(m, "job:1").has_value());
  // The row outlives the item in memory, so the ticket still counts as settled after a restart.
  EXPECT_EQ(Row("job:1", "state"), "dismissed");
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"1", "dismissed", ""}));
  EXPECT_THAT(m.Dismiss(ctx_, "no-such-item"), IsOk());

  // Pending and printing items are not cleared; a printing copy is not dismissed.
  ASSERT_TRUE(m.Raise(ctx_, Request("2", "K2")));
  m.Clear("job:2");
  ASSERT_THAT(m.PrintHere(ctx_, "job:2"), IsOk());
  m.Clear("job:2");
  // Refused because the copy shows no printer problem and may be about to come out. One that the
  // queue keeps retrying is treated differently, as the next test shows.
  EXPECT_THAT(m.Dismiss(ctx_, "job:2"), HasErrorText("the duplicate is already printing"));
  EXPECT_EQ(Item(m, "job:2").value_or(FailoverItem{}).State, "printing");

  // A printed item is dropped silently.
  q.storesNothing = true;
  ASSERT_TRUE(m.Raise(ctx_, Request("3", "K3", "auto")));
  ASSERT_TRUE(changes_.WaitState("job:3", "printed"));
  const size_t reports = reporter_.All().size();
  ASSERT_THAT(m.Dismiss(ctx_, "job:3"), IsOk());
  EXPECT_FALSE(Item(m, "job:3").has_value());
  // Dismissing a printed item just takes it off the list: the row keeps "printed", and no change
  // or report follows, as the outcome was already told.
  EXPECT_EQ(Row("job:3", "state"), "printed");
  Drain();
  EXPECT_THAT(changes_.States("job:3"), ElementsAre("pending", "printing", "printed"));
  EXPECT_EQ(reporter_.All().size(), reports);
}

// A printing item can be dismissed once its copy has a printer problem, provided the queue gives
// the copy up. The manager looks the job up by copy key and asks for its withdrawal; "cancelled",
// "unconfirmed" or no job at all lets the dismissal through. A copy at the printer or an error
// refuses it, because paper might still come out after staff were told it would not.
TEST_F(FailoverTest, DismissWithdrawsACopyTheQueueKeepsRetrying) {
  struct Case {
    std::string name;
    base::Result<ReceiptJob> lookup;
    CancelResult cancel;
    std::string error;  // empty: dismissed
  };
  const ReceiptJob copy{.ID = "copy-1"};
  const std::vector<Case> cases = {
      {"withdrawn", copy, {"cancelled", {}}, ""},
      {"already failed", copy, {"unconfirmed", {}}, ""},
      {"no job", store::kNoRows, {}, ""},
      {"at the printer",
       copy,
       {"printing", {}},
       "the duplicate is already at the printer and cannot be withdrawn"},
      {"cancel fails",
       copy,
       {"queued", base::Error("database is locked")},
       "the duplicate is already at the printer and cannot be withdrawn"},
      {"look-up fails",
       base::Error("get receipt job by key: disk I/O error"),
       {},
       "get receipt job by key: disk I/O error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job:" + std::to_string(++n);
    Exec("DELETE FROM print_failovers");  // nothing left to restore from the last case
    FakeSubmitter q;
    q.lookup = c.lookup;
    q.cancel = c.cancel;
    FailoverManager& m = Manager(&q);
    ASSERT_TRUE(m.Raise(ctx_, Request(std::to_string(n), "K" + std::to_string(n))));
    ASSERT_THAT(m.PrintHere(ctx_, id), IsOk());
    // Sets PrinterProblem, without which Dismiss would refuse before asking the queue.
    PublishJobEvent("retrying", "K" + std::to_string(n) + "-failover", "paper out");
    ASSERT_TRUE(
        changes_.WaitFor([&](const FailoverItem& it) { return it.ID == id && it.PrinterProblem; }));
    base::Status st = m.Dismiss(ctx_, id);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
      EXPECT_FALSE(Item(m, id).has_value());
      EXPECT_EQ(Row(id, "state"), "dismissed");
    } else {
      EXPECT_THAT(st, HasErrorText(c.error));
      auto item = Item(m, id);
      ASSERT_TRUE(item.has_value());
      // A refused dismissal must leave the item as it was, including the text of the printer
      // problem.
      EXPECT_EQ(item->State, "printing");
      EXPECT_TRUE(item->PrinterProblem);
      EXPECT_EQ(item->Error, "paper out");
    }
    // Withdrawal can be asked only for a job that was found, so the failed look-ups have no call
    // to compare.
    if (c.lookup.ok()) {
      EXPECT_THAT(q.cancels, ElementsAre(std::pair<std::string, std::string>{
                                 "copy-1", "Failover dismissed by staff"}));
    }
    m.Stop();
  }
}

// Forces one interleaving: Dismiss has begun its look-up when the copy's "printed" event is
// handled in full. It also requires Dismiss to make the look-up without holding the item lock, or
// the event could not be processed and the wait in the hook would time out.
TEST_F(FailoverTest, CopyThatPrintsWhileDismissWithdrawsItStaysPrinted) {
  FakeSubmitter q;
  q.lookup = ReceiptJob{.ID = "copy-1"};
  FailoverManager& m = Manager(&q);
  ASSERT_TRUE(m.Raise(ctx_, Request("1", "K1")));
  ASSERT_THAT(m.PrintHere(ctx_, "job:1"), IsOk());
  PublishJobEvent("retrying", "K1-failover", "paper out");
  ASSERT_TRUE(changes_.WaitFor(
      [](const FailoverItem& it) { return it.ID == "job:1" && it.PrinterProblem; }));
  // The copy prints while Dismiss asks the queue about it.
  {
    std::lock_guard lock(q.mu);
    q.onLookup = [&] {
      PublishJobEvent("printed", "K1-failover", "");
      ASSERT_TRUE(changes_.WaitState("job:1", "printed"));
    };
  }
  ASSERT_THAT(m.Dismiss(ctx_, "job:1"), IsOk());
  EXPECT_FALSE(Item(m, "job:1").has_value());
  // The queue's default answer is "cancelled", yet the row must not turn to "dismissed" and no
  // second report may go out: the printed state came first and is final.
  EXPECT_EQ(Row("job:1", "state"), "printed");
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"1", "printed", ""}));
}

TEST_F(FailoverTest, ReportsCarryAnErrorTextOnlyForFailures) {
  FakeSubmitter q;
  FailoverManager& m = Manager(&q);
  ASSERT_TRUE(m.Raise(ctx_, Request("1", "K1")));
  ASSERT_THAT(m.PrintHere(ctx_, "job:1"), IsOk());
  // A text on a successful event stays on the item for staff, but the report to the cloud is sent
  // with an empty error.
  PublishJobEvent("printed", "K1-failover", "printed after a retry");
  ASSERT_TRUE(reporter_.WaitCount(1));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"1", "printed", ""}));
  EXPECT_EQ(Item(m, "job:1").value_or(FailoverItem{}).Error, "printed after a retry");
}

// During a restore a failed look-up is treated like a missing job: the item becomes "failed" with
// the fixed text, so staff can try again, and the database error is not shown to them. Contrast
// PrintHere, which returns the look-up's own error.
TEST_F(FailoverTest, RestoredCopyWhoseLookUpFailsIsInterrupted) {
  Exec(
      "INSERT INTO print_failovers (id, job_id, idempotency_key, state, copy_key, attempts, "
      "created_at, updated_at) VALUES ('job:I', 'I', 'KI', 'printing', 'KI-failover', 1, "
      "'2019-12-31T23:00:00Z', '2019-12-31T23:00:00Z')");
  FakeSubmitter q;
  q.lookup = base::Error("get receipt job by key: disk I/O error");
  FailoverManager& m = Manager(&q);
  auto item = Item(m, "job:I");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->State, "failed");
  EXPECT_EQ(item->Error, "Interrupted before printing; try again");
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"I", "failed", "Interrupted before printing; try again"}));
}

// Holds the first record with the given message until released.
class BlockingHandler : public base::Handler {
 public:
  explicit BlockingHandler(std::string msg) : msg_(std::move(msg)) {}
  bool Enabled(base::Level) const override { return true; }
  base::Status Handle(const base::Record& r) override {
    // The entered signal doubles as a latch, so only the first matching record blocks and later
    // ones pass. Handle runs on the thread that logs, which is how a test can halt the manager at
    // a chosen log line.
    if (r.message == msg_ && !entered.IsRaised()) {
      entered.Raise();
      release.Wait();
    }
    return {};
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr>) const override {
    return nullptr;
  }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }

  base::Signal entered;
  base::Signal release;

 private:
  std::string msg_;
};

// Raise logs between recording its change and writing the row, and the handler stops it there.
// PrintHere then writes the newer "printing" state, and when the raise goes on its older "pending"
// write has to be dropped by sequence number. Moving or rewording that log line in the manager
// breaks the test at its first wait.
TEST_F(FailoverTest, RowWritesLandInChangeOrder) {
  // The raise is held between its change and its write while a newer change
  // of the same item is written: the older state must not land over it.
  auto handler = std::make_shared<BlockingHandler>("station ticket failed over to this till");
  FakeSubmitter q;
  FailoverManager& m = Manager(&q, "prompt", base::Logger(handler));
  std::thread raiser([&] { EXPECT_TRUE(m.Raise(ctx_, Request("1", "K1"))); });
  ASSERT_TRUE(handler->entered.WaitFor(kWait));
  // Can finish only if the halted raise holds none of the manager's locks while it logs.
  ASSERT_THAT(m.PrintHere(ctx_, "job:1"), IsOk());
  EXPECT_EQ(Row("job:1", "state"), "printing");
  handler->release.Raise();
  raiser.join();
  EXPECT_EQ(Row("job:1", "state || ' ' || attempts || ' ' || copy_key"), "printing 1 K1-failover");
}

// A host that is not blank is used with its spaces, so " Bar " leaves two spaces before "could
// not". "no_host", "offline" and "relay_error" do not mention the host. Codes match exactly:
// "NO_ACK" and an empty code get the general text.
TEST_F(FailoverTest, ReasonTexts) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"no_ack", "Till 2", "Till 2 did not respond"},
      {"no_host", "Till 2", "No till is connected to this station's printer"},
      {"offline", "", "This till is offline, so it could not send the ticket"},
      {"not_printed", "Till 2", "Till 2 did not confirm printing"},
      {"relay_error", "", "Could not reach Brisko to send the ticket"},
      {"unconfirmed", "", "The station's till did not confirm it in time"},
      {"host_offline", "  ", "The station's till is offline"},
      {"print_failed", " Bar ", " Bar  could not print it"},
      {"printer_error", "Till 2", "Till 2 has a printer problem"},
      {"NO_ACK", "Till 2", "Till 2 did not confirm the ticket"},
      {"", "", "The station's till did not confirm the ticket"},
  };
  for (const auto& [reason, host, text] : cases) {
    SCOPED_TRACE(reason + "/" + host);
    EXPECT_EQ(FailoverReasonText(reason, host), text);
  }
}

TEST_F(FailoverTest, ReceiptQueueAsSubmitter) {
  Printer p = AddPrinter("Kitchen", "receipt", true);
  EXPECT_THAT(submitter_->JobByKey(ctx_, "missing"), ErrorIs(store::kNoRows));
  auto ids = submitter_->Submit(
      ctx_, {.IdempotencyKey = "K", .PrinterID = p.ID, .Payload = Ticket(), .Source = "local"});
  ASSERT_THAT(ids, IsOk());
  ASSERT_THAT(*ids, SizeIs(1));
  auto job = submitter_->JobByKey(ctx_, "K");
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->ID, (*ids)[0]);
  // A failing look-up is not "no job".
  ASSERT_TRUE(spooler_->WaitIdle(kWait));
  Exec("ALTER TABLE receipt_jobs RENAME TO receipt_jobs_gone");
  auto broken = submitter_->JobByKey(ctx_, "K");
  EXPECT_THAT(broken, HasErrorText("get receipt job by key: no such table: receipt_jobs"));
  // The difference matters to the manager: after a submit that stored nothing, kNoRows means the
  // ticket printed, so a broken database passed off as kNoRows would settle an unprinted ticket.
  EXPECT_THAT(broken, ::testing::Not(ErrorIs(store::kNoRows)));
  // Put back because the queue is still running and is stopped only in TearDown.
  Exec("ALTER TABLE receipt_jobs_gone RENAME TO receipt_jobs");
}

}  // namespace
}  // namespace viza::print::failover_test
