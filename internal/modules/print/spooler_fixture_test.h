// Shared parts of the print queue tests: a migrated store file, the fake
// driver, a one-worker bus (events arrive in publication order), an event
// recorder, a fake clock and a small fake ledger.
#pragma once

#include <gmock/gmock.h>

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/matchers.h"
#include "internal/base/timeutil.h"
#include "internal/base/writer.h"
#include "internal/events/bus.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/testing/store_fixture.h"

namespace viza::print {

inline constexpr auto kWait = std::chrono::seconds(30);

// One job event as seen on the bus.
struct SeenEvent {
  std::string topic;
  std::string jobID;
  std::string key;
  std::string printerID;
  std::string status;
  int attempts = 0;
  std::string error;
};

class EventRecorder {
 public:
  // Topics under "receipt.job." carry a ReceiptJobEvent, the others a PrintJobEvent.
  void Attach(events::Bus& bus, const std::vector<std::string>& topics) {
    for (const auto& t : topics) {
      if (t.starts_with("receipt.job.")) {
        add(bus, events::Topic<ReceiptJobEvent>(t));
      } else {
        add(bus, events::Topic<PrintJobEvent>(t));
      }
    }
  }
  template <typename T>
  void add(events::Bus& bus, const events::Topic<T>& topic) {
    unsubs_.push_back(bus.Subscribe(
        topic, [this, name = std::string(topic.Name())](const base::Context&, const T& e) {
          SeenEvent s{name, e.JobID, e.IdempotencyKey, e.PrinterID, e.Status, e.Attempts, e.Error};
          std::lock_guard lock(mu_);
          seen_.push_back(s);
          cv_.notify_all();
          return base::Status();
        }));
  }
  ~EventRecorder() {
    for (auto& u : unsubs_) u();
  }
  std::vector<SeenEvent> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Topics(const std::string& jobID) {
    std::vector<std::string> out;
    for (const auto& e : All()) {
      if (e.jobID == jobID) out.push_back(e.topic);
    }
    return out;
  }
  // Waits until n events with the topic have been seen.
  bool WaitCount(const std::string& topic, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t c = 0;
      for (const auto& e : seen_) c += e.topic == topic ? 1 : 0;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenEvent> seen_;
  std::vector<events::Unsubscribe> unsubs_;
};

// A ledger that admits, submits and recovers as a test tells it, setting the
// job row the way the real one does.
class FakeLedger : public SpoolerLedger {
 public:
  using SetRow =
      std::function<void(const std::string& id, const std::string& status, const std::string& err)>;
  // db, when given, takes the queue's record of a job handed over, as the
  // real ledger's submitting commit does.
  explicit FakeLedger(SetRow setRow, store::Store* db = nullptr)
      : setRow_(std::move(setRow)), db_(db) {}

  Attribution Capture(const base::Context&, std::string_view source, std::string_view reprintOf,
                      const Attribution& base) override {
    Attribution a = base;
    a.source = std::string(source);
    a.reprint_of = std::string(reprintOf);
    a.device_id = "device-1";
    a.staff_id = "staff-7";
    a.staff_name = "Ann";
    return a;
  }
  bool CanProcess(const base::Context&, std::string_view jobID, std::string_view queue,
                  std::string_view, base::Time, bool) override {
    std::lock_guard lock(mu_);
    queues.push_back(std::string(queue));
    if (!admit) setRow_(std::string(jobID), "held", "Printer queue paused");
    return admit;
  }
  base::Status Submit(const base::Context&, std::string_view jobID, std::string_view,
                      std::string_view address, std::span<const uint8_t>, const drivers::PrintOpts&,
                      const Activity::AcceptedFunc&, const Activity::Handing& handing) override {
    std::lock_guard lock(mu_);
    submitted.emplace_back(jobID, address);
    if (submitErr) {
      setRow_(std::string(jobID), "retrying", submitErr->Message());
      return *submitErr;
    }
    if (db_ != nullptr && handing.record) {
      BASE_TRY(
          db_->Tx(base::Background(), [&](store::TxHandle& tx) { return handing.record(tx); }));
    }
    if (handing.recorded) handing.recorded();
    return {};
  }
  bool Recoverable(const base::Context&, std::string_view jobID) override {
    std::lock_guard lock(mu_);
    auto it = status.find(std::string(jobID));
    if (it == status.end()) return false;
    if (it->second == "printing") {
      it->second = "unconfirmed";
      reason[it->first] = "Interrupted printing; review before reprinting";
      return false;
    }
    return it->second == "queued" || it->second == "rendering" || it->second == "retrying";
  }
  CancelResult CancelUnsubmitted(const base::Context&, std::string_view jobID,
                                 std::string_view why) override {
    std::lock_guard lock(mu_);
    reason[std::string(jobID)] = std::string(why);
    return {"cancelled", {}};
  }
  std::optional<std::string> JobState(const base::Context&, std::string_view jobID) override {
    std::lock_guard lock(mu_);
    auto it = status.find(std::string(jobID));
    if (it == status.end()) return std::nullopt;
    return it->second;
  }
  base::Status ExpectStation(const base::Context&, std::string_view orderID,
                             std::string_view stationID) override {
    std::lock_guard lock(mu_);
    expected.emplace_back(orderID, stationID);
    return {};
  }
  base::Status PrintExternal(const base::Context& ctx, std::string_view kind, std::string_view,
                             std::string_view, std::string_view, const drivers::PrintOpts& opts,
                             const Activity::PrintFunc& print) override {
    {
      std::lock_guard lock(mu_);
      external.emplace_back(kind);
    }
    drivers::PrintOpts named = opts;
    named.DocumentName = "Brisko-external-test";
    return print(ctx, named).Err;
  }

  std::mutex mu_;
  bool admit = true;
  std::optional<base::Error> submitErr;
  std::vector<std::string> queues;
  std::vector<std::pair<std::string, std::string>> submitted;
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> reason;
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::string> external;

 private:
  SetRow setRow_;
  store::Store* db_;
};

// A logger whose JSON lines a test can read back.
class LogCapture {
 public:
  base::Logger Logger() {
    return base::Logger(base::NewJSONHandler(base::NewFuncWriter([this](std::string_view line) {
      std::function<void(std::string_view)> onLine;
      {
        std::lock_guard lock(mu_);
        text_ += line;
        onLine = onLine_;
      }
      if (onLine) onLine(line);
      return base::Status();
    })));
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Runs f on the logging thread after each line is kept, so a test can stop
  // that thread at a chosen line; nullptr removes it.
  void OnLine(std::function<void(std::string_view)> f) {
    std::lock_guard lock(mu_);
    onLine_ = std::move(f);
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::function<void(std::string_view)> onLine_;
};

class SpoolerFixture : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bus_ = events::NewInMemoryBus(1, 4096, base::Logger());
    ASSERT_THAT(bus_->Start(), base::testing::IsOk());
    printers_ = std::make_unique<PrinterRepo>(*db_);
    auto r = NewRenderer();
    ASSERT_THAT(r, base::testing::IsOk());
    renderer_ = std::move(r).value();
  }
  void TearDown() override {
    bus_->Stop();
    StoreTest::TearDown();
  }

  // A printer in the table and known to the fake driver.
  Printer AddPrinter(const std::string& name, const std::string& type, bool isDefault = false,
                     std::optional<std::string> station = std::nullopt) {
    Printer p;
    p.Name = name;
    p.Driver = "os_driver";
    p.Address = name + "-queue";
    p.Type = type;
    p.LabelWidthMM = 50;
    p.LabelHeightMM = 30;
    p.DPI = 203;
    p.Status = "unknown";
    p.StationID = station;
    EXPECT_THAT(printers_->Save(ctx_, p), base::testing::IsOk());
    if (isDefault) {
      EXPECT_THAT(printers_->SetDefault(ctx_, p.ID), base::testing::IsOk());
    }
    driver_.AddPrinter(p.Address);
    return p;
  }

  // A retry tick that never fires on its own: tests drive the passes.
  static SpoolerConfig ManualConfig(int workers = 2) {
    SpoolerConfig c;
    c.Workers = workers;
    c.RetryTickInterval = std::chrono::hours(24);
    return c;
  }

  // Well before the database's datetime('now'), so the queue's clock alone
  // decides which retries are due.
  base::FakeClock clock_{
      base::Time(std::chrono::sys_days(std::chrono::year(2020) / std::chrono::January / 1))};
  drivers::FakeDriver driver_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<PrinterRepo> printers_;
  std::unique_ptr<Renderer> renderer_;
};

}  // namespace viza::print
