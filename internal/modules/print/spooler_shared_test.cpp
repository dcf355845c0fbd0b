// The behaviour both print queues share, run against each of them on a real
// SQLite file seen through a store that can fail chosen statements.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <future>
#include <mutex>

#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/faultstore/faultstore.h"

namespace viza::print::spooler_shared_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using viza::testing::Eventually;
using viza::testing::FaultStore;

// The label queue as the shared tests see it.
struct LabelKit {
  using Spool = Spooler;
  using Repo = JobRepo;
  using Job = PrintJob;
  static constexpr std::string_view kPrinterType = "label";
  static constexpr std::string_view kQueued = "pending";
  static constexpr std::string_view kPrefix = "print.job.";
  static constexpr std::string_view kKeysTable = "printed_keys";
  static constexpr std::string_view kJobsTable = "print_jobs";
  static constexpr std::string_view kChannelFull =
      "job channel full, job will be picked up by retry loop";
  static constexpr std::string_view kDuplicate = "duplicate idempotency key, skipping";
  static constexpr std::string_view kBackOnline = "re-queuing retrying job, printer back online";
  static constexpr std::string_view kNoRenderer = "renderer unavailable";
  static constexpr std::string_view kStatusFailed = "failed to record print job status";
  static constexpr std::string_view kStatusErr = "update job status: injected fault";
  static constexpr std::string_view kKeyFailed = "failed to record printed key";
  static constexpr std::string_view kDeferred = "print submission deferred";
  // Submit: the key check and the insert; the worker: the row, the key, the
  // printer, and three state writes (the image and the key travel with two).
  static constexpr int64_t kStatements = 10;

  static std::vector<std::string> Topics() {
    return {"print.job.submitted", "print.job.rendering", "print.job.printing", "print.job.printed",
            "print.job.skipped",   "print.job.retrying",  "print.job.failed",   "print.job.voided"};
  }
  static std::unique_ptr<Spool> Make(Repo& jobs, PrinterRepo& printers, store::Store&,
                                     drivers::PrinterDriver* driver, const Renderer* renderer,
                                     events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                                     const base::Clock* clock) {
    return std::make_unique<Spooler>(jobs, printers, driver, renderer, bus, std::move(logger), cfg,
                                     clock);
  }
  static base::Result<std::vector<std::string>> Submit(Spool& s, const base::Context& ctx,
                                                       const std::string& key,
                                                       const std::string& printerID) {
    SubmitRequest r;
    r.IdempotencyKey = key;
    r.PrinterID = printerID;
    r.Payload.ProductName = "Tea";
    r.Payload.Price = "3.10";
    r.LabelSpec = {50, 30, 203, "column"};
    return s.Submit(ctx, r);
  }
  // A job stored as an earlier run left it, without a queue.
  static std::string Store(Repo& jobs, const base::Context& ctx, const std::string& key,
                           const std::string& printerID) {
    PrintJob j{.IdempotencyKey = key,
               .PrinterID = printerID,
               .LabelSpec = "{\"WidthMM\":50,\"HeightMM\":30,\"DPI\":203}"};
    EXPECT_THAT(jobs.Save(ctx, j), IsOk());
    return j.ID;
  }
};

ReceiptPayload Sale(const std::string& saleID) {
  ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = saleID;
  p.store_name = "Corner Shop";
  p.order_id = "order-" + saleID;
  p.order_date = "2026-12-15T10:00:00Z";
  p.currency = "EUR";
  p.line_items = {ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

// The receipt queue as the shared tests see it.
struct ReceiptKit {
  using Spool = ReceiptSpooler;
  using Repo = ReceiptJobRepo;
  using Job = ReceiptJob;
  static constexpr std::string_view kPrinterType = "receipt";
  static constexpr std::string_view kQueued = "queued";
  static constexpr std::string_view kPrefix = "receipt.job.";
  static constexpr std::string_view kKeysTable = "receipt_printed_keys";
  static constexpr std::string_view kJobsTable = "receipt_jobs";
  static constexpr std::string_view kChannelFull =
      "receipt job channel full, job will be picked up by retry loop";
  static constexpr std::string_view kDuplicate = "duplicate receipt idempotency key, skipping";
  static constexpr std::string_view kBackOnline =
      "re-queuing retrying receipt job, printer back online";
  static constexpr std::string_view kNoRenderer = "receipt renderer unavailable";
  static constexpr std::string_view kStatusFailed = "failed to record receipt job status";
  static constexpr std::string_view kStatusErr = "update receipt job status: injected fault";
  static constexpr std::string_view kKeyFailed = "failed to record receipt printed key";
  static constexpr std::string_view kDeferred = "receipt submission deferred";
  // Submit: the original, the key check and the insert; the worker: the
  // row, the key, the printer, its paper, and three state writes.
  static constexpr int64_t kStatements = 12;

  static std::vector<std::string> Topics() {
    return {"receipt.job.submitted", "receipt.job.rendering", "receipt.job.printing",
            "receipt.job.printed",   "receipt.job.skipped",   "receipt.job.retrying",
            "receipt.job.failed"};
  }
  static std::unique_ptr<Spool> Make(Repo& jobs, PrinterRepo& printers, store::Store& db,
                                     drivers::PrinterDriver* driver, const Renderer* renderer,
                                     events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                                     const base::Clock* clock) {
    return std::make_unique<ReceiptSpooler>(jobs, printers, db, driver, renderer, bus,
                                            std::move(logger), cfg, DefaultReceiptConfig(), clock);
  }
  static base::Result<std::vector<std::string>> Submit(Spool& s, const base::Context& ctx,
                                                       const std::string& key,
                                                       const std::string& printerID) {
    return s.Submit(ctx, {.IdempotencyKey = key, .PrinterID = printerID, .Payload = Sale(key)});
  }
  static std::string Store(Repo& jobs, const base::Context& ctx, const std::string& key,
                           const std::string& printerID) {
    auto json = MarshalReceiptPayload(Sale(key));
    EXPECT_THAT(json, IsOk());
    ReceiptJob j{.IdempotencyKey = key, .PrinterID = printerID, .Payload = json.value_or("{}")};
    EXPECT_THAT(jobs.Save(ctx, j), IsOk());
    return j.ID;
  }
};

template <class K>
class QueueTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    faults_ = std::make_unique<FaultStore>(*db_);
    printers_ = std::make_unique<PrinterRepo>(*faults_);
    jobs_ = std::make_unique<typename K::Repo>(*faults_);
    events_.Attach(*bus_, K::Topics());
    printer_ = this->AddPrinter("Front", std::string(K::kPrinterType));
  }
  void TearDown() override {
    if (spool_) spool_->Stop();
    spool_.reset();
    SpoolerFixture::TearDown();
  }

  typename K::Spool& Make(SpoolerConfig cfg = ManualConfig(), SpoolerLedger* ledger = nullptr,
                          bool withRenderer = true) {
    if (spool_) spool_->Stop();
    spool_ =
        K::Make(*jobs_, *printers_, *faults_, &driver_, withRenderer ? renderer_.get() : nullptr,
                bus_.get(), log_.Logger(), cfg, &clock_);
    spool_->SetActivity(ledger);
    return *spool_;
  }
  void Start() { ASSERT_THAT(spool_->Start(ctx_), IsOk()); }
  std::string SubmitOne(const std::string& key) {
    auto ids = K::Submit(*spool_, ctx_, key, printer_.ID);
    EXPECT_THAT(ids, IsOk());
    EXPECT_THAT(ids.value_or(std::vector<std::string>{}), SizeIs(1));
    return ids.ok() && !ids->empty() ? ids->front() : std::string();
  }
  typename K::Job Job(const std::string& id) {
    auto j = jobs_->Get(ctx_, id);
    EXPECT_THAT(j, IsOk());
    return j.ok() ? *j : typename K::Job{};
  }
  bool KeyPrinted(const std::string& key) {
    auto has = jobs_->HasPrintedKey(ctx_, key);
    EXPECT_THAT(has, IsOk());
    return has.value_or(false);
  }
  std::string Topic(std::string_view word) { return std::string(K::kPrefix) + std::string(word); }
  void WaitFor(std::string_view word, size_t n) {
    ASSERT_TRUE(events_.WaitCount(Topic(word), n)) << word;
    Idle();
  }
  void Idle() { ASSERT_TRUE(spool_->WaitIdle(kWait)); }
  void Online(const std::string& printerID, bool online) {
    drivers::PrinterStatus st;
    st.Online = online;
    ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterStatusChanged, PrinterStatusEvent{printerID, st}),
                IsOk());
  }
  size_t Count(std::string_view text) {
    const std::string all = log_.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<FaultStore> faults_;
  std::unique_ptr<typename K::Repo> jobs_;
  std::unique_ptr<typename K::Spool> spool_;
  EventRecorder events_;
  LogCapture log_;
  Printer printer_;
};

class KitNames {
 public:
  template <class K>
  static std::string GetName(int) {
    return std::is_same_v<K, LabelKit> ? "Label" : "Receipt";
  }
};
using Kits = ::testing::Types<LabelKit, ReceiptKit>;
TYPED_TEST_SUITE(QueueTest, Kits, KitNames);

// From Submit to printed: one commit for the stored job and one for each
// state, and no read the pass does not need.
TYPED_TEST(QueueTest, OneCommitPerStateFromSubmitToPrinted) {
  this->Make();
  this->Start();
  this->faults_->ResetCounts();
  const std::string id = this->SubmitOne("K");
  this->WaitFor("printed", 1);
  const FaultStore::Counts seen = this->faults_->Seen();
  EXPECT_EQ(seen.Commits(), 4)
      << "stored, rendering, printing with its image, printed with its key";
  // Recovery requeues a job found rendering or printing; without the ledger
  // only the printed state keeps a job from printing twice.
  EXPECT_EQ(seen.deferred, 2) << "rendering, printing";
  EXPECT_EQ(seen.later, 1) << "printed, synced beside the next job";
  EXPECT_LE(seen.Statements(), TypeParam::kStatements);
  EXPECT_EQ(seen.failed, 0);
  EXPECT_THAT(this->events_.Topics(id),
              ElementsAre(this->Topic("submitted"), this->Topic("rendering"),
                          this->Topic("printing"), this->Topic("printed")));
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_FALSE(this->Job(id).RenderedImage.empty());
  EXPECT_TRUE(this->KeyPrinted("K"));
}

// Without the ledger the printed state's sync runs beside the next job: the
// news of the print waits for it, and so does the next job's print.
TYPED_TEST(QueueTest, PrintedStateIsOnDiskBeforeItsNewsAndTheNextPrint) {
  constexpr std::chrono::seconds kBound(60);
  this->Make(SpoolerFixture::ManualConfig(1));
  this->Start();
  this->faults_->HoldSyncs();
  // A failed step still lets the queue stop.
  struct Release {
    FaultStore& faults;
    ~Release() { faults.ReleaseSyncs(); }
  } release{*this->faults_};
  const std::string first = this->SubmitOne("A");
  ASSERT_TRUE(Eventually([&] { return this->faults_->HeldSyncs() == 1; }, kBound))
      << "the printed state was not synced later";
  const std::string second = this->SubmitOne("B");
  ASSERT_TRUE(Eventually([&] { return this->faults_->SyncWaiters() == 1; }, kBound))
      << "the next job did not wait for the sync";
  EXPECT_EQ(this->Job(first).Status, "printed");
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1)) << "the next job printed before the sync ended";
  const std::vector<std::string> handed = {this->Topic("submitted"), this->Topic("rendering"),
                                           this->Topic("printing")};
  // The bus delivers on its own thread: wait for the news of the print.
  ASSERT_TRUE(
      Eventually([&] { return this->events_.Topics(first).size() >= handed.size(); }, kBound))
      << "printing was not announced";
  EXPECT_THAT(this->events_.Topics(first), ::testing::ElementsAreArray(handed))
      << "printed was announced before its sync ended";
  this->faults_->ReleaseSyncs();
  this->WaitFor("printed", 2);
  std::vector<std::string> printed = handed;
  printed.push_back(this->Topic("printed"));
  EXPECT_THAT(this->events_.Topics(first), ::testing::ElementsAreArray(printed));
  EXPECT_THAT(this->events_.Topics(second), ::testing::ElementsAreArray(printed));
  EXPECT_THAT(this->driver_.Calls(), SizeIs(2));
}

TYPED_TEST(QueueTest, DuplicateKeyNotYetPrintedStoresNothing) {
  this->Make();
  const std::string id = this->SubmitOne("D");
  auto again = TypeParam::Submit(*this->spool_, this->ctx_, "D", this->printer_.ID);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_THAT(this->log_.Text(),
              HasSubstr(R"("msg":")" + std::string(TypeParam::kDuplicate) + R"(","key":"D")"));
  this->Start();
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
  EXPECT_THAT(this->events_.Topics(id), ::testing::Contains(this->Topic("submitted")).Times(1));
}

TYPED_TEST(QueueTest, PrinterBackOnlineRequeuesItsRetryingJobs) {
  Printer other = this->AddPrinter("Back", std::string(TypeParam::kPrinterType));
  this->driver_.FailPrints(this->printer_.Address, base::Error("printer unreachable"));
  this->Make();
  this->Start();
  const std::string id = this->SubmitOne("V");
  this->WaitFor("retrying", 1);
  this->driver_.FailPrints(this->printer_.Address, std::nullopt);
  // Offline, or another printer online: nothing runs. Then this one comes
  // back long before next_retry_at, and the job prints.
  this->Online(this->printer_.ID, false);
  this->Online(other.ID, true);
  this->Online(this->printer_.ID, true);
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_THAT(this->driver_.Calls(), SizeIs(2));
  EXPECT_EQ(this->Count(TypeParam::kBackOnline), 1u);
}

// At start, jobs beyond what the channel holds are left to the retry loop;
// a retrying one among them waits for its time or for its printer.
TYPED_TEST(QueueTest, ChannelFullAtStart) {
  std::vector<std::string> queued;
  for (int i = 0; i < 9; ++i) {
    queued.push_back(
        TypeParam::Store(*this->jobs_, this->ctx_, "Q" + std::to_string(i), this->printer_.ID));
  }
  const std::string waiting = TypeParam::Store(*this->jobs_, this->ctx_, "W", this->printer_.ID);
  auto r = this->jobs_->Apply(this->ctx_, waiting,
                              JobChange{.Status = "retrying",
                                        .Error = "printer unreachable",
                                        .CountAttempt = true,
                                        .NextRetry = this->clock_.Now() + std::chrono::hours(1)});
  ASSERT_THAT(r, IsOk());
  // Rows of one second come back in id order, which is random: the retrying
  // job is made the newest, so that it is the one beyond the channel.
  const store::Value arg[] = {waiting};
  ASSERT_THAT(this->db_->ExecArgs(this->ctx_,
                                  fmt::format("UPDATE {} SET created_at = datetime(created_at, "
                                              "'+1 minute') WHERE id = ?",
                                              TypeParam::kJobsTable),
                                  arg),
              IsOk());
  // The one worker is held in its first print, so at most five jobs are in
  // hand. Its thread takes that job whenever it gets to run, and the slot
  // this frees goes to the next job the start-up pass tries, which could be
  // the retrying one: the pass waits at its first full channel until the
  // worker is in the print, and the retrying one never fits.
  this->driver_.HoldPrints(true);
  std::once_flag paused;
  this->log_.OnLine([&](std::string_view line) {
    if (line.find(TypeParam::kChannelFull) == std::string_view::npos) return;
    std::call_once(paused,
                   [&] { EXPECT_TRUE(this->events_.WaitCount(this->Topic("printing"), 1)); });
  });
  this->Make(SpoolerFixture::ManualConfig(1));
  this->Start();
  this->log_.OnLine(nullptr);
  EXPECT_THAT(this->log_.Text(), HasSubstr(R"("msg":")" + std::string(TypeParam::kChannelFull) +
                                           R"(","job_id":")" + waiting + R"(")"));
  this->driver_.HoldPrints(false);
  this->WaitFor("printed", queued.size());
  for (const auto& id : queued) EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_EQ(this->Job(waiting).Status, "retrying");
  EXPECT_THAT(this->driver_.Calls(), SizeIs(queued.size()));
  this->Online(this->printer_.ID, true);
  this->WaitFor("printed", queued.size() + 1);
  EXPECT_EQ(this->Job(waiting).Status, "printed");
}

// A listing that finds more jobs than the channel takes keeps the rest for
// the refills that follow as the channel drains; each is read again when its
// turn comes, so a job staff failed meanwhile is not printed.
TYPED_TEST(QueueTest, AJobLeftOverByAListingIsReadAgainWhenItsTurnComes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(
        TypeParam::Store(*this->jobs_, this->ctx_, "L" + std::to_string(i), this->printer_.ID));
  }
  // The newest, so that it is beyond the channel in every listing.
  const std::string& voided = ids.back();
  const store::Value arg[] = {voided};
  ASSERT_THAT(this->db_->ExecArgs(this->ctx_,
                                  fmt::format("UPDATE {} SET created_at = datetime(created_at, "
                                              "'+1 minute') WHERE id = ?",
                                              TypeParam::kJobsTable),
                                  arg),
              IsOk());
  this->driver_.HoldPrints(true);
  this->Make(SpoolerFixture::ManualConfig(1));
  this->Start();
  // One job in the print, at most four in the channel: the listing leaves
  // the newest over.
  ASSERT_TRUE(this->events_.WaitCount(this->Topic("printing"), 1));
  this->spool_->RunRetryPass(this->ctx_);
  ASSERT_THAT(this->jobs_->UpdateStatus(this->ctx_, voided, "failed", "voided by staff"), IsOk());
  this->driver_.HoldPrints(false);
  this->WaitFor("printed", ids.size() - 1);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(this->Job(id).Status, id == voided ? "failed" : "printed");
  }
  EXPECT_THAT(this->driver_.Calls(), SizeIs(ids.size() - 1));
}

// The requeue of a pass left unfinished names the state it found the job in:
// a job a worker finished since keeps its printed row instead of printing
// again.
TYPED_TEST(QueueTest, AChangeFromAStateTheJobHasLeftIsNotApplied) {
  const std::string id = TypeParam::Store(*this->jobs_, this->ctx_, "F", this->printer_.ID);
  ASSERT_THAT(this->jobs_->UpdateStatus(this->ctx_, id, "printing", ""), IsOk());
  struct Case {
    std::string_view now;  // the row's status before the change
    bool applied;
  };
  for (const Case& c : {Case{"printed", false}, Case{"rendering", false}, Case{"printing", true}}) {
    SCOPED_TRACE(c.now);
    ASSERT_THAT(this->jobs_->UpdateStatus(this->ctx_, id, std::string(c.now), ""), IsOk());
    auto r = this->jobs_->Apply(this->ctx_, id, JobChange{.Status = "queued", .From = "printing"});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Applied, c.applied);
    EXPECT_EQ(this->Job(id).Status, c.applied ? "queued" : c.now);
  }
}

// A job found printing may have reached the paper: the ledger says no, and
// it stays for review; one found rendering runs again.
TYPED_TEST(QueueTest, RecoverableNoLeavesAnInterruptedPrintForReview) {
  const std::string printing = TypeParam::Store(*this->jobs_, this->ctx_, "P", this->printer_.ID);
  const std::string rendering = TypeParam::Store(*this->jobs_, this->ctx_, "R", this->printer_.ID);
  ASSERT_THAT(this->jobs_->UpdateStatus(this->ctx_, printing, "printing", ""), IsOk());
  ASSERT_THAT(this->jobs_->UpdateStatus(this->ctx_, rendering, "rendering", ""), IsOk());
  FakeLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    EXPECT_THAT(this->jobs_->UpdateStatus(this->ctx_, id, s, e), IsOk());
  });
  ledger.status[printing] = "printing";
  ledger.status[rendering] = "rendering";
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(printing).Status, "printing");
  EXPECT_EQ(ledger.status[printing], "unconfirmed");
  EXPECT_EQ(ledger.reason[printing], "Interrupted printing; review before reprinting");
  EXPECT_EQ(this->Job(rendering).Status, "printed");
  ASSERT_THAT(ledger.submitted, SizeIs(1));
  EXPECT_EQ(ledger.submitted[0].first, rendering);
  EXPECT_THAT(this->events_.Topics(printing), IsEmpty());
}

TYPED_TEST(QueueTest, RendererUnavailableFailsAtTheFirstAttempt) {
  this->Make(SpoolerFixture::ManualConfig(), nullptr, /*withRenderer=*/false);
  this->Start();
  const std::string id = this->SubmitOne("N");
  this->WaitFor("failed", 1);
  auto j = this->Job(id);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.LastError.value_or(""), TypeParam::kNoRenderer);
  EXPECT_THAT(this->driver_.Calls(), IsEmpty());
  EXPECT_THAT(
      this->events_.Topics(id),
      ElementsAre(this->Topic("submitted"), this->Topic("rendering"), this->Topic("failed")));
}

// A state that cannot be written before the print stops the pass: nothing
// prints that could not be recorded, and the next retry pass runs the job
// again from its row, even one left rendering, without a restart.
TYPED_TEST(QueueTest, StatusWriteFailingBeforeThePrintStopsThePass) {
  struct Case {
    std::string name;
    int skip;              // state writes let through first
    std::string rowAfter;  // what the row holds
  };
  const std::vector<Case> cases = {
      {"rendering", 0, std::string(TypeParam::kQueued)},
      {"printing", 1, "rendering"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->Make();
    this->Start();
    const std::string key = "S" + std::to_string(n++);
    this->faults_->FailWhen("SET status = ?, last_error = ?", 1, c.skip);
    const std::string id = this->SubmitOne(key);
    ASSERT_TRUE(this->spool_->WaitIdle(kWait));  // the pass ends without a print
    this->faults_->Heal();
    EXPECT_EQ(this->Job(id).Status, c.rowAfter);
    EXPECT_THAT(this->log_.Text(),
                HasSubstr(R"("msg":")" + std::string(TypeParam::kStatusFailed) + R"(","job_id":")" +
                          id + R"(","status":")" + c.name + R"(","error":")" +
                          std::string(TypeParam::kStatusErr) + R"(")"));
    const size_t before = this->driver_.Calls().size();
    this->spool_->RunRetryPass(this->ctx_);
    this->WaitFor("printed", static_cast<size_t>(n));
    EXPECT_EQ(this->Job(id).Status, "printed");
    EXPECT_EQ(this->driver_.Calls().size(), before + 1);
  }
  EXPECT_THAT(this->driver_.Calls(), SizeIs(cases.size()));
}

// It printed but the key could not be recorded: the job is printed, never
// printed again, and the key is recorded at the next retry pass.
TYPED_TEST(QueueTest, KeyRecordFailingKeepsThePrintAndRecordsTheKeyLater) {
  this->Make();
  this->Start();
  this->faults_->FailWhen("INTO " + std::string(TypeParam::kKeysTable) + " ", 1);
  const std::string id = this->SubmitOne("K");
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_FALSE(this->KeyPrinted("K"));
  EXPECT_THAT(this->log_.Text(), HasSubstr(R"("msg":")" + std::string(TypeParam::kKeyFailed) +
                                           R"(","job_id":")" + id + R"(","key":"K")"));
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  EXPECT_TRUE(this->KeyPrinted("K"));
  auto again = TypeParam::Submit(*this->spool_, this->ctx_, "K", this->printer_.ID);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
}

// It printed but nothing of that could be written: the event says printed,
// this process never prints the job again (not even after a restart of the
// queue, which finds the row printing), and the retry pass writes it.
TYPED_TEST(QueueTest, PrintedStateFailingNeverPrintsTheJobAgain) {
  this->Make();
  this->Start();
  this->faults_->FailWhen("SET status = ?, last_error = ?", 1, /*skip=*/2);
  const std::string id = this->SubmitOne("P");
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(id).Status, "printing");
  EXPECT_FALSE(this->KeyPrinted("P"));
  EXPECT_THAT(this->log_.Text(), HasSubstr(R"("msg":")" + std::string(TypeParam::kStatusFailed) +
                                           R"(","job_id":")" + id + R"(","status":"printed")"));
  this->spool_->Stop();
  this->Start();  // recovery puts the row back in the queue
  this->Idle();
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_TRUE(this->KeyPrinted("P"));
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
}

// Without the ledger, the printed state committed but its sync failed: the
// event says printed (it did), the failure is logged, the job is not worked
// again, and the retry pass writes the state once more.
TYPED_TEST(QueueTest, PrintedStateWhoseSyncFailedIsWrittenAgain) {
  this->Make();
  this->Start();
  this->faults_->FailWhen(std::string(FaultStore::kLaterSync), 1);
  const std::string id = this->SubmitOne("Y");
  this->WaitFor("printed", 1);
  EXPECT_THAT(this->log_.Text(), HasSubstr(R"("msg":")" + std::string(TypeParam::kStatusFailed) +
                                           R"(","job_id":")" + id + R"(","status":"printed")"));
  this->faults_->ResetCounts();
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  EXPECT_GE(this->faults_->Matching("SET status = ?"), 1)
      << "the printed state was not written again";
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_TRUE(this->KeyPrinted("Y"));
  this->spool_->Stop();
  this->Start();
  this->Idle();
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
}

// With the ledger, a disk sync is paid for the stored job and for the
// submitting state before the hand-over, whose commit carries the job's
// printing state and image; everything else rides on them.
TYPED_TEST(QueueTest, WithTheLedgerOnlyTheStoredJobAndTheHandOverAreSynced) {
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  this->faults_->ResetCounts();
  const std::string id = this->SubmitOne("S");
  this->WaitFor("printed", 1);
  const FaultStore::Counts seen = this->faults_->Seen();
  EXPECT_EQ(seen.Commits() - seen.deferred, 2) << "stored, submitting with printing";
  EXPECT_EQ(seen.deferred, 2) << "rendering, submitted with printed";
  EXPECT_THAT(this->events_.Topics(id),
              ElementsAre(this->Topic("submitted"), this->Topic("rendering"),
                          this->Topic("printing"), this->Topic("printed")));
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_FALSE(this->Job(id).RenderedImage.empty());
  EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "submitted");
  EXPECT_TRUE(this->KeyPrinted("S"));
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
}

// With the ledger, the OS gets a job only once its submitting state is on
// disk; meanwhile the worker admits and renders the next job.
TYPED_TEST(QueueTest, WithTheLedgerAJobIsHandedOverOnlyAfterItsSubmittingStateIsSynced) {
  constexpr std::chrono::seconds kBound(60);
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(1), &ledger);
  this->Start();
  this->faults_->HoldSyncs();
  // A failed step still lets the queue stop.
  struct Release {
    FaultStore& faults;
    ~Release() { faults.ReleaseSyncs(); }
  } release{*this->faults_};
  const std::string first = this->SubmitOne("A");
  ASSERT_TRUE(Eventually([&] { return this->faults_->HeldSyncs() == 1; }, kBound))
      << "the submitting state was not synced beside other work";
  const std::string second = this->SubmitOne("B");
  ASSERT_TRUE(Eventually(
      [&] {
        return this->events_.Topics(second) ==
               std::vector<std::string>{this->Topic("submitted"), this->Topic("rendering")};
      },
      kBound))
      << "the next job was not admitted while the hand-over's sync ran";
  EXPECT_EQ(activity.JobState(this->ctx_, first).value_or(""), "submitting");
  EXPECT_EQ(this->driver_.Calls().size(), 0u) << "handed over before its sync ended";
  EXPECT_THAT(this->events_.Topics(first),
              ElementsAre(this->Topic("submitted"), this->Topic("rendering")))
      << "printing was announced before its sync ended";
  this->faults_->ReleaseSyncs();
  this->WaitFor("printed", 2);
  const auto calls = this->driver_.Calls();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[0].opts.DocumentName, std::string(drivers::kJobPrefix) + first);
  EXPECT_EQ(calls[1].opts.DocumentName, std::string(drivers::kJobPrefix) + second);
  for (const std::string& id : {first, second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(this->Job(id).Status, "printed");
    EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "submitted");
  }
}

// A staff cancel that arrives while the job's hand-over syncs waits for it
// and withdraws the job from the OS, instead of finding no OS job yet.
TYPED_TEST(QueueTest, WithTheLedgerACancelDuringTheHandOverWithdrawsItFromTheOS) {
  constexpr std::chrono::seconds kBound(60);
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(1), &ledger);
  this->Start();
  this->faults_->HoldSyncs();
  struct Release {
    FaultStore& faults;
    ~Release() { faults.ReleaseSyncs(); }
  } release{*this->faults_};
  const std::string id = this->SubmitOne("C");
  ASSERT_TRUE(Eventually([&] { return this->faults_->HeldSyncs() == 1; }, kBound))
      << "the submitting state was not synced beside other work";
  // The cancel reads the row while its sync is held: submitting, no OS job yet.
  constexpr std::string_view kReadRow = "SELECT queue, status, kind, os_ref";
  const int64_t reads = this->faults_->Matching(kReadRow);
  auto cancel = std::async(std::launch::async, [&] { return activity.Cancel(this->ctx_, id); });
  ASSERT_TRUE(Eventually([&] { return this->faults_->Matching(kReadRow) > reads; }, kBound))
      << "the cancel did not read the job";
  this->faults_->ReleaseSyncs();
  ASSERT_EQ(cancel.wait_for(kBound), std::future_status::ready) << "the cancel did not end";
  EXPECT_THAT(cancel.get(), IsOk());
  this->Idle();
  EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "cancelled");
  EXPECT_EQ(this->driver_.Calls().size(), 1u);
  EXPECT_EQ(this->driver_.Jobs().size(), 0u) << "the OS job was not withdrawn";
}

// A submitting state whose sync failed may be lost at a power cut: the job is
// not handed over, the next one prints, and a restart does not print it.
TYPED_TEST(QueueTest, WithTheLedgerAHandOverWhoseSyncFailedIsNeverPrinted) {
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(1), &ledger);
  this->Start();
  this->faults_->FailWhen(std::string(FaultStore::kLaterSync), 1);
  const std::string failed = this->SubmitOne("F");
  this->Idle();
  EXPECT_EQ(this->driver_.Calls().size(), 0u) << "handed over after its sync failed";
  EXPECT_THAT(this->log_.Text(),
              HasSubstr(R"("msg":")" + std::string(TypeParam::kDeferred) + R"(","job_id":")" +
                        failed + R"(","error":"sync the submitting state: injected fault")"));
  EXPECT_EQ(activity.JobState(this->ctx_, failed).value_or(""), "submitting");
  const std::string next = this->SubmitOne("G");
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(next).Status, "printed");
  this->Make(SpoolerFixture::ManualConfig(1), &ledger);
  this->Start();
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  const auto calls = this->driver_.Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].opts.DocumentName, std::string(drivers::kJobPrefix) + next);
  EXPECT_EQ(this->Job(failed).Status, "printing");
}

// With the ledger, the printed state goes in the commit of the ledger's
// result; one that cannot be written there leaves that commit standing and
// is written on its own.
TYPED_TEST(QueueTest, WithTheLedgerAPrintedStateRefusedInItsCommitIsWrittenOnItsOwn) {
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  // Rendering and printing pass; the printed state fails once.
  this->faults_->FailWhen("SET status = ?, last_error = ?", 1, /*skip=*/2);
  const std::string id = this->SubmitOne("W");
  this->WaitFor("printed", 1);
  EXPECT_EQ(this->Job(id).Status, "printed");
  EXPECT_TRUE(this->KeyPrinted("W"));
  EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "submitted");
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
}

// The real ledger on the failing store.
TYPED_TEST(QueueTest, LedgerHoldThatCannotBeWrittenLeavesTheJobWaiting) {
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  ASSERT_THAT(activity.Pause(this->ctx_, this->printer_.ID, true), IsOk());
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  this->faults_->FailWhen("updated_at = ? WHERE id = ?", 1);
  const std::string id = this->SubmitOne("H");
  this->Idle();
  EXPECT_EQ(this->Job(id).Status, TypeParam::kQueued);
  EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "queued");
  EXPECT_THAT(this->driver_.Calls(), IsEmpty());
  // The next pass holds it.
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  EXPECT_EQ(this->Job(id).Status, "held");
  EXPECT_THAT(this->driver_.Calls(), IsEmpty());
}

// The print reached the operating system but the ledger could not write its
// result: the job is not marked printed, and a restart does not print it again.
TYPED_TEST(QueueTest, LedgerResultThatCannotBeWrittenNeverPrintsTwice) {
  Activity activity(*this->faults_, this->driver_, nullptr, this->clock_);
  ActivityLedger ledger(activity);
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  this->faults_->FailWhen("submission_confirmed = ?", 1);
  const std::string id = this->SubmitOne("L");
  ASSERT_TRUE(this->events_.WaitCount(this->Topic("printing"), 1));
  this->Idle();
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
  EXPECT_THAT(this->log_.Text(),
              HasSubstr(R"("msg":")" + std::string(TypeParam::kDeferred) + R"(","job_id":")" + id +
                        R"(","error":"injected fault")"));
  EXPECT_EQ(this->Job(id).Status, "printing");
  EXPECT_EQ(activity.JobState(this->ctx_, id).value_or(""), "submitting");
  this->Make(SpoolerFixture::ManualConfig(), &ledger);
  this->Start();
  this->spool_->RunRetryPass(this->ctx_);
  this->Idle();
  EXPECT_THAT(this->driver_.Calls(), SizeIs(1));
  EXPECT_EQ(this->Job(id).Status, "printing");
}

}  // namespace
}  // namespace viza::print::spooler_shared_test
