// A void manager over a real database file, the real bus and the receipt
// spooler printing through the fake driver, with its analytics, log and
// changed events recorded.
#pragma once

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::voids {

// Holds each event payload in memory so that a test can count them by name. The lock lets the test
// count while another thread enqueues.
class CaptureSink : public analytics::Sink {
 public:
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(data);
  }
  void TriggerFlush() override {}
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) {
      // Matches the raw JSON text, with no space after the colon. A payload adds at most one
      // however often the text occurs in it.
      n += e.find("\"event_name\":\"" + std::string(name) + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Published by Drain alone, so a marker that arrives shows how far the bus has got.
inline constexpr events::Topic<void> kMarker{"test.marker"};

class ManagerTest : public print::SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    unsubs_.push_back(bus_->Subscribe(kTopicVoidsChanged, [this](const base::Context&) {
      std::lock_guard lock(mu_);
      changed_++;
      cv_.notify_all();
      return base::Status();
    }));
    unsubs_.push_back(bus_->Subscribe(kMarker, [this](const base::Context&) {
      std::lock_guard lock(mu_);
      markers_++;
      cv_.notify_all();
      return base::Status();
    }));
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    printer_ = AddPrinter("Front", "receipt", true);
    spooler_ = std::make_unique<print::ReceiptSpooler>(
        *jobs_, *printers_, *db_, &driver_, renderer_.get(), bus_.get(), base::Logger(),
        ManualConfig(), print::DefaultReceiptConfig(), &clock_);
    ASSERT_THAT(spooler_->Start(ctx_), base::testing::IsOk());
    analytics_ = analytics::NewFacade(sink_, "anon-1", "1.0", base::Logger());
    deps_.StoreID = [] { return std::string("s1"); };
    deps_.StoreName = [] { return std::string("Mama Put"); };
    deps_.Currency = [] { return std::string("NGN"); };
    deps_.DeviceID = [] { return std::string("dev-1"); };
    // Taken under mu_ because a test may switch the actor while the manager's task runs. A test
    // must not call into the manager while it holds mu_, or this would deadlock.
    deps_.Actor = [this] {
      std::lock_guard lock(mu_);
      return actor_;
    };
    deps_.AnalyticsRoot = [this] { return analytics_; };
    deps_.Printer = SpoolerSlipPrinter(*spooler_);
    tabRepo_ = std::make_unique<DraftTabRepo>(*db_);
    tabs_.SetRepo(tabRepo_.get());
    deps_.Tabs = &tabs_;
  }
  void TearDown() override {
    // The manager goes first, since its work uses the spooler, the tabs and the bus. It is null in
    // a test that never called Start.
    if (mgr_) mgr_->Stop();
    mgr_.reset();
    tabs_.WaitWritten();
    for (auto& u : unsubs_) u();
    spooler_->Stop();
    SpoolerFixture::TearDown();
  }

  // A test that restarts must stop and reset the old manager first. The reference returned is good
  // only until mgr_ is reset.
  VoidManager& Start() {
    mgr_ = NewVoidManager(deps_, db_.get(), bus_.get(), log_.Logger(), {&now_});
    mgr_->Start(ctx_);
    return *mgr_;
  }

  // Writes the row without a manager, to set up what the next Start restores. Tests that need
  // returns in the database store them apart, through upsertReturn.
  void Save(const VoidRecord& r) {
    ASSERT_THAT(voidRepo(db_.get()).save(ctx_, r), base::testing::IsOk());
  }

  // Every event published before this call has been handled.
  void Drain() {
    size_t want;
    {
      std::lock_guard lock(mu_);
      // Read before publishing: with two markers seen it waits for the third, even if that one is
      // handled before the wait begins.
      want = markers_ + 1;
    }
    ASSERT_THAT(bus_->Publish(ctx_, kMarker), base::testing::IsOk());
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, print::kWait, [&] { return markers_ >= want; }));
  }
  // Parks a one-line tab whose items went to a kitchen under the reference.
  std::string ParkTab(const std::string& stationRef) {
    CartSnapshot snap;
    CartItem item;
    item.LineID = "l1";
    item.ProductID = "p1";
    item.Name = "Suya";
    item.UnitPrice = base::Decimal(5);
    item.Quantity = base::Decimal(1);
    snap.Items.push_back(item);
    snap.StationReference = stationRef;
    Cart cart;
    cart.Restore(snap);
    return tabs_.ParkCurrent(cart);
  }
  size_t Changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  // Here n is the total since SetUp, not a number of further events.
  bool WaitChanged(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, print::kWait, [&] { return changed_ >= n; });
  }
  void PublishVoid(const std::string& raw) {
    ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicVoidUpdated, raw), base::testing::IsOk());
  }
  size_t LogCount(std::string_view msg) {
    std::string text = log_.Text();
    std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  // The slip jobs stored, as key → payload.
  std::map<std::string, print::ReceiptPayload> Slips() {
    std::map<std::string, print::ReceiptPayload> out;
    auto rows = db_->Query(ctx_, "SELECT idempotency_key, payload FROM receipt_jobs");
    EXPECT_THAT(rows, base::testing::IsOk());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string key, payload;
      EXPECT_THAT(rows->Scan(key, payload), base::testing::IsOk());
      auto p = print::UnmarshalReceiptPayload(payload);
      EXPECT_THAT(p, base::testing::IsOk());
      if (p.ok()) out[key] = *p;
    }
    return out;
  }
  // Both arguments are pasted into the SQL. So col may be an expression such as "slip_printed ||
  // status", and crid must hold no single quote.
  std::string Col(const std::string& col, const std::string& crid) {
    return Text("SELECT " + col + " FROM order_voids WHERE client_request_id = '" + crid + "'");
  }

  static base::Time At(std::string_view rfc) {
    // A time that does not parse becomes kZeroTime instead of failing the test.
    auto t = base::ParseRFC3339(rfc);
    return t.ok() ? *t : kZeroTime;
  }

  // The manager's clock, apart from the spooler's clock_. It stands at noon on 10 December, so
  // ages in the tests are counted back from there.
  base::FakeClock now_{At("2026-12-10T12:00:00Z")};
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  print::Printer printer_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  analytics::Facade analytics_;
  print::LogCapture log_;
  std::unique_ptr<DraftTabRepo> tabRepo_;
  DraftTabManager tabs_;
  VoidDeps deps_;
  std::shared_ptr<VoidManager> mgr_;

  // Guards changed_, markers_ and actor_, which bus handlers, the manager's task and the test
  // thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  size_t changed_ = 0;
  size_t markers_ = 0;
  VoidActor actor_{"12", "ann@x", "Ann Obi", "cashier"};
  std::vector<events::Unsubscribe> unsubs_;
};

}  // namespace viza::checkout::voids
