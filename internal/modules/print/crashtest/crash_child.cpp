/*
 * Puts one print queue through real work over a database that earlier, killed processes may have
 * left half done. RunChild opens the store, the print log and the acknowledgement file, builds the
 * bus and the activity ledger, and then picks an adapter by queue name. SubmitAll turns each input
 * number into a request and acknowledges it, and Drain then alternates idle checks, table counts
 * and retry kicks until nothing waits. The adapters borrow RunChild's locals, so teardown stops
 * and destroys the queue before the bus and the store go. Requests depend on the job number alone,
 * which lets a later process repeat one.
 */
#include "internal/modules/print/crashtest/crash_child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "internal/base/writer.h"
#include "internal/events/bus.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/crashtest/durable_print_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/spooler.h"
#include "internal/store/store.h"

namespace viza::print::crashtest {

namespace {

namespace fs = std::filesystem;

// Shorter than the six minutes the test gives its last run, so a stuck drain can end with a reason
// on standard error before the parent gives up.
constexpr auto kDrainDeadline = std::chrono::minutes(4);

// Built from n alone, so a job submitted again after a kill carries the same content under the
// same key.
ReceiptPayload Sale(int n) {
  ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = fmt::format("sale-{}", n);
  p.store_name = "Corner Shop";
  p.order_id = fmt::format("order-{}", n);
  p.order_date = "2026-12-15T10:00:00Z";
  p.currency = "EUR";
  p.line_items = {ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

SubmitRequest Label(int n, const std::string& printerID) {
  SubmitRequest r;
  r.IdempotencyKey = JobKey(n);
  r.PrinterID = printerID;
  r.Payload.ProductName = fmt::format("Tea {}", n);
  r.Payload.Price = "3.10";
  // Matches the 50 by 30 label at 203 DPI that the test saves on its printer.
  r.LabelSpec = {50, 30, 203, "column"};
  r.Copies = JobCopies(n);
  return r;
}

// Returns the exit code as well as printing, so callers can report and leave in one statement.
int Fail(std::string_view what, const base::Error& err) {
  std::cerr << "crash child: " << what << ": " << err.Message() << std::endl;
  return 2;
}

// One queue behind a common face, so the loop below serves both.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual base::Status Submit(const base::Context& ctx, int n) = 0;
  // True once the queue is idle, false if d runs out first; a zero d only asks about this moment.
  virtual bool WaitIdle(std::chrono::nanoseconds d) = 0;
  virtual void KickRetry() = 0;
  // Jobs still waiting to be worked by this queue.
  virtual base::Result<int64_t> Waiting(const base::Context& ctx) = 0;
};

// Adapts the receipt spooler. The member order matters: spool_ is built from jobs_, so jobs_ must
// be declared before it and is destroyed after it.
class ReceiptQueue final : public Queue {
 public:
  ReceiptQueue(store::SQLiteStore& db, PrinterRepo& printers, drivers::PrinterDriver& driver,
               const Renderer& renderer, events::Bus& bus, base::Logger logger,
               SpoolerLedger& ledger, std::string printerID)
      : db_(db),
        jobs_(db),
        spool_(jobs_, printers, db, &driver, &renderer, &bus, std::move(logger), Config()),
        printerID_(std::move(printerID)) {
    // Attached in the constructor, so the ledger is in place before Start can run. The spooler
    // gets a pointer, so the ledger must outlive this queue.
    spool_.SetActivity(&ledger);
  }
  base::Status Start(const base::Context& ctx) override { return spool_.Start(ctx); }
  void Stop() override { spool_.Stop(); }
  base::Status Submit(const base::Context& ctx, int n) override {
    ReceiptSubmitRequest req;
    req.IdempotencyKey = JobKey(n);
    req.PrinterID = printerID_;
    req.Payload = Sale(n);
    req.Source = "local";
    req.Copies = JobCopies(n);
    // Only success or failure matters here; what Submit returns besides is dropped.
    BASE_TRY(spool_.Submit(ctx, req));
    return {};
  }
  bool WaitIdle(std::chrono::nanoseconds d) override { return spool_.WaitIdle(d); }
  void KickRetry() override { spool_.KickRetry(); }
  // Asks the table, not the spooler, so jobs the channel had no room for are counted too. A row in
  // any other status, such as one being printed, is left to WaitIdle.
  base::Result<int64_t> Waiting(const base::Context& ctx) override {
    int64_t n = 0;
    BASE_TRY(db_.QueryRow(ctx, "SELECT count(*) FROM receipt_jobs WHERE status IN (?, ?)",
                          kReceiptQueued, kReceiptRetrying)
                 .Scan(n));
    return n;
  }
  // Shared with LabelQueue so both run kWorkers workers. The test's limit on unconfirmed jobs
  // rests on that number: 10 kills with 2 workers allow at most 20.
  static SpoolerConfig Config() {
    SpoolerConfig c;
    c.Workers = kWorkers;
    return c;
  }

 private:
  store::SQLiteStore& db_;
  ReceiptJobRepo jobs_;
  ReceiptSpooler spool_;
  std::string printerID_;
};

// Differs from the receipt adapter in its table and in how copies are stored: job 7 becomes one
// row asking for 3 copies here, but three rows of one copy there.
class LabelQueue final : public Queue {
 public:
  LabelQueue(store::SQLiteStore& db, PrinterRepo& printers, drivers::PrinterDriver& driver,
             const Renderer& renderer, events::Bus& bus, base::Logger logger, SpoolerLedger& ledger,
             std::string printerID)
      : db_(db),
        jobs_(db),
        spool_(jobs_, printers, &driver, &renderer, &bus, std::move(logger),
               ReceiptQueue::Config()),
        printerID_(std::move(printerID)) {
    spool_.SetActivity(&ledger);
  }
  base::Status Start(const base::Context& ctx) override { return spool_.Start(ctx); }
  void Stop() override { spool_.Stop(); }
  base::Status Submit(const base::Context& ctx, int n) override {
    BASE_TRY(spool_.Submit(ctx, Label(n, printerID_)));
    return {};
  }
  bool WaitIdle(std::chrono::nanoseconds d) override { return spool_.WaitIdle(d); }
  void KickRetry() override { spool_.KickRetry(); }
  base::Result<int64_t> Waiting(const base::Context& ctx) override {
    int64_t n = 0;
    BASE_TRY(db_.QueryRow(ctx, "SELECT count(*) FROM print_jobs WHERE status IN (?, ?)",
                          kJobPending, kJobRetrying)
                 .Scan(n));
    return n;
  }

 private:
  store::SQLiteStore& db_;
  JobRepo jobs_;
  Spooler spool_;
  std::string printerID_;
};

// Submits every number read from standard input, acknowledging each durably.
int SubmitAll(const base::Context& ctx, Queue& queue, int ackFd) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    int n = 0;
    try {
      // Throws on text that is not a number or does not fit an int; either ends the run rather
      // than skipping a job.
      n = std::stoi(line);
    } catch (...) {
      return Fail("read request", base::Error("not a job number: " + line));
    }
    // The acknowledgement must come after this returns. A kill in between leaves a stored job
    // without one, so the parent sends the number again and the key has to keep it to one row.
    if (base::Status st = queue.Submit(ctx, n); !st.ok()) return Fail("submit", st.error());
    const std::string ack = fmt::format("{}\n", n);
    // A short write counts as failure, and the sync finishes before the next job is read. The
    // parent counts these lines to choose its kill point and to work out what is left to send.
    if (::write(ackFd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()) ||
        ::fsync(ackFd) != 0) {
      return Fail("acknowledge", base::Error(std::strerror(errno)));
    }
  }
  return 0;
}

// Waits until no job is queued, being worked or waiting in the table.
int Drain(const base::Context& ctx, Queue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait keeps the loop turning, so a retry kick follows at least about every 200 ms
    // while work remains.
    if (queue.WaitIdle(std::chrono::milliseconds(200))) {
      auto waiting = queue.Waiting(ctx);
      if (!waiting.ok()) return Fail("count waiting jobs", waiting.error());
      // A retry pass may have moved a row from waiting to being worked between the first idle
      // check and the count, which would then read zero too early. Asking again closes that gap.
      if (*waiting == 0 && queue.WaitIdle(std::chrono::milliseconds(0))) return 0;
    }
    // Jobs the full channel turned away wait for a retry pass.
    queue.KickRetry();
  }
  return Fail("drain", base::Error("the queue did not drain in time"));
}

}  // namespace

// Parent and child both derive keys here, so the test can find the row of any job number.
std::string JobKey(int n) { return fmt::format("crash-{}", n); }

// Every run of eight consecutive numbers asks for 11 copies: six jobs of 1, one of 2 and one of 3.
// Job 11 gives 11 % 8 = 3, so 2 copies; 200 jobs make 275 receipt rows.
int JobCopies(int n) {
  switch (n % 8) {
    case 3:
      return 2;
    case 7:
      return 3;
    default:
      return 1;
  }
}

int RunChild(std::string_view queueName, const std::string& dir, const std::string& printerID) {
  const base::Context ctx = base::Background();
  const fs::path d(dir);
  // Warnings and errors go to standard error, which the parent keeps in a file.
  auto level = std::make_shared<base::LevelVar>(base::Level::kWarn);
  base::Logger logger(base::NewJSONHandler(base::NewFdWriter(2), level));

  auto opened = store::Open((d / kDatabaseFile).string());
  if (!opened.ok()) return Fail("open store", opened.error());
  std::unique_ptr<store::SQLiteStore> db = std::move(opened).value();
  if (base::Status st = store::RunMigrations(ctx, *db); !st.ok())
    return Fail("migrate", st.error());

  DurablePrintDriver driver(std::string(kPrinterAddress), (d / kPrintLogFile).string());
  if (base::Status st = driver.Open(); !st.ok()) return Fail("open print log", st.error());
  // Append mode keeps the acknowledgements of earlier children, which the parent reads as one
  // list.
  const int ackFd = ::open((d / kAckFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (ackFd < 0) return Fail("open acknowledgements", base::Error(std::strerror(errno)));

  auto renderer = NewRenderer();
  if (!renderer.ok()) return Fail("renderer", renderer.error());
  auto bus = events::NewInMemoryBus(1, 4096, logger);
  if (base::Status st = bus->Start(); !st.ok()) return Fail("start bus", st.error());
  PrinterRepo printers(*db);
  Activity activity(*db, driver, nullptr, base::DefaultClock(), logger);
  ActivityLedger ledger(activity);

  // Holds references to the locals above, so it is reset explicitly before the bus stops and the
  // store closes.
  std::unique_ptr<Queue> queue;
  if (queueName == "receipt") {
    queue = std::make_unique<ReceiptQueue>(*db, printers, driver, **renderer, *bus, logger, ledger,
                                           printerID);
  } else if (queueName == "label") {
    queue = std::make_unique<LabelQueue>(*db, printers, driver, **renderer, *bus, logger, ledger,
                                         printerID);
  } else {
    return Fail("queue", base::Error("unknown queue " + std::string(queueName)));
  }

  auto [runCtx, cancel] = base::WithCancel(ctx);
  activity.Start(runCtx);
  int rc = 0;
  // From here on failures are kept in rc instead of returned, so the shutdown below runs in every
  // case.
  if (base::Status st = queue->Start(runCtx); !st.ok()) {
    rc = Fail("start queue", st.error());
  } else {
    rc = SubmitAll(runCtx, *queue, ackFd);
    if (rc == 0) rc = Drain(runCtx, *queue);
  }
  // The queue stops while runCtx is still live; only then is the context cancelled and the
  // activity ledger stopped.
  queue->Stop();
  cancel();
  activity.Stop();
  queue.reset();
  bus->Stop();
  ::close(ackFd);
  // A close error is reported only if nothing failed earlier, so the first failure decides the
  // exit code.
  if (base::Status st = db->Close(); !st.ok() && rc == 0) rc = Fail("close store", st.error());
  return rc;
}

}  // namespace viza::print::crashtest
