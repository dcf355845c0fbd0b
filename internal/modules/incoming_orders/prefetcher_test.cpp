/*
 * Tests when the prefetcher runs a pass and what a pass leaves in the cache. A fake lister serves
 * the pages and records the calls, while the cache writes to the fixture's database. Two sources
 * of time are under test control: a fake clock for the trigger gap and a replaced wait for the
 * periodic tick. Tests that start the loop wait for it to come back to waiting, which means the
 * work before that is done.
 */
#include "internal/modules/incoming_orders/prefetcher.h"

#include <atomic>
#include <map>
#include <set>

#include "internal/base/task.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"

namespace viza::incoming_orders::prefetcher_test {
namespace {

using ::testing::ElementsAre;

class PageLister : public entryLister {
 public:
  base::Result<ListResponse> ListIncomingOrders(const base::Context&, std::string_view,
                                                std::string_view status, std::string_view channel,
                                                int page, int pageSize) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused call shows up too. The first page of 25 for
    // needs_action with no channel reads "needs_action||1|25".
    calls.push_back(std::string(status) + "|" + std::string(channel) + "|" + std::to_string(page) +
                    "|" + std::to_string(pageSize));
    if (failing.contains(std::string(status))) return base::Error("cloud down");
    ListResponse r;
    r.Results = pages[std::string(status)];
    // Kept apart from the number of entries so that a test can tell the cloud's count from the
    // page size: two entries give 102.
    r.Count = 100 + static_cast<int64_t>(r.Results.size());
    return r;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::map<std::string, std::vector<IncomingOrderEntry>> pages;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

IncomingOrderEntry Entry(std::string id) {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.CreatedAt = "2026-03-01T11:00:00Z";
  return e;
}

class PrefetcherTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cache_ = std::make_unique<Cache>(db_, logs_.Logger());
    lister_.pages["needs_action"] = {Entry("n1")};
    lister_.pages[""] = {Entry("a1"), Entry("a2")};
  }
  void TearDown() override {
    // The loop uses prefetch_, so it must have ended before the reset, and the prefetcher holds a
    // plain pointer to the cache, so it goes before the fixture's parts do.
    if (run_.cancel) run_.cancel();
    if (runner_.joinable()) runner_.join();
    prefetch_.reset();
    CloudFixture::TearDown();
  }
  // Separate from SetUp so that a test can supply its own store lookup. Call it before Start or
  // warm; without an argument the store is "7" and each lookup is counted.
  void Build(StoreIDFunc storeID = nullptr) {
    if (!storeID) {
      storeID = [this](const base::Context&) -> base::Result<std::string> {
        ++storeCalls_;
        return std::string("7");
      };
    }
    PrefetcherOptions opts;
    opts.Clock = &clock_;
    opts.Wait = [this](const base::Context& ctx, base::Wake& trigger, std::chrono::nanoseconds) {
      {
        std::lock_guard lock(mu_);
        // Run warms once before its first wait, so a count of 1 means the opening pass is over,
        // and each later count means one more wake-up has been dealt with.
        ++waits_;
        cv_.notify_all();
      }
      while (!ctx.Done()) {
        if (trigger.WaitFor(ctx, 5ms)) return true;
        std::lock_guard lock(mu_);
        // A flag, not a counter: two Tick calls before the loop looks end a single wait.
        if (tick_) {
          tick_ = false;
          return false;
        }
      }
      return false;
    };
    prefetch_ =
        std::make_unique<Prefetcher>(&lister_, cache_.get(), storeID, logs_.Logger(),
                                     std::vector<std::string>{"needs_action", ""}, 25, opts);
  }
  void Start() {
    run_ = base::WithCancel(base::Background());
    runner_ = base::Spawn("prefetch-test", [this] { prefetch_->Run(run_.ctx); });
  }
  // Waits until the loop has come back to waiting n times in all.
  bool WaitWaits(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waits_ >= n; });
  }
  void Tick() {
    std::lock_guard lock(mu_);
    tick_ = true;
  }
  std::vector<std::string> Stored(std::string_view filter) {
    std::vector<std::string> ids;
    auto page = cache_->Load(base::Background(), "7", filter);
    EXPECT_THAT(page, IsOk());
    // Nothing stored gives an empty list here, while a failed load also fails the test.
    if (page.ok() && page->has_value()) {
      for (const auto& e : (*page)->Entries) ids.push_back(e.ID);
    }
    return ids;
  }

  base::FakeClock clock_{base::Now()};
  PageLister lister_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Prefetcher> prefetch_;
  std::atomic<int> storeCalls_{0};
  base::CancelContext run_;
  std::jthread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  bool tick_ = false;
};

TEST_F(PrefetcherTest, TriggersSoonAfterAPassAreDroppedTicksAlwaysWarm) {
  Build();
  Start();
  ASSERT_TRUE(WaitWaits(1));
  EXPECT_THAT(lister_.Calls(), ElementsAre("needs_action||1|25", "||1|25"));
  EXPECT_THAT(Stored("needs_action"), ElementsAre("n1"));
  EXPECT_THAT(Stored(""), ElementsAre("a1", "a2"));
  EXPECT_EQ((*cache_->Load(base::Background(), "7", ""))->Total, 102);

  for (int i = 0; i < 10; ++i) {
    clock_.Advance(90ms);
    prefetch_->Trigger();
    // Waiting for the loop each time keeps the triggers from merging, so all ten are judged one by
    // one. The last comes 900 ms after the opening pass, still under the 3 s gap.
    ASSERT_TRUE(WaitWaits(2 + i));
  }
  EXPECT_EQ(lister_.Calls().size(), 2u) << "ten triggers within a second ran a pass";

  // 0.9 s plus 4 s is 4.9 s since the last pass, which clears the gap. Dropped triggers did not
  // restart it. Two passes of two filters make four calls.
  clock_.Advance(4s);
  prefetch_->Trigger();
  ASSERT_TRUE(WaitWaits(12));
  EXPECT_EQ(lister_.Calls().size(), 4u);

  // The fake clock has not moved since the last pass, so a trigger would be dropped here; a tick
  // skips the gap check.
  Tick();
  ASSERT_TRUE(WaitWaits(13));
  EXPECT_EQ(lister_.Calls().size(), 6u) << "a tick right after a pass still warms";
}

TEST_F(PrefetcherTest, AFailedListEndsThePassAFailedWriteDoesNot) {
  Build();
  lister_.failing.insert("needs_action");
  prefetch_->warm(base::Background());
  // The second filter was not asked for: the pass stopped at the first failure.
  EXPECT_THAT(lister_.Calls(), ElementsAre("needs_action||1|25"));
  ASSERT_EQ(logs_.Named("incoming orders prefetch failed").size(), 1u);
  EXPECT_EQ(logs_.Named("incoming orders prefetch failed")[0]["status_filter"], "needs_action");

  lister_.failing.clear();
  // Makes the database refuse rows of one filter, so that the list succeeds and only its save
  // fails.
  ASSERT_THAT(db_->Exec(base::Background(),
                        "CREATE TRIGGER refuse_na BEFORE INSERT ON incoming_order_cache "
                        "WHEN NEW.status_filter = 'needs_action' "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"),
              IsOk());
  prefetch_->warm(base::Background());
  auto warned = logs_.Named("incoming orders cache write failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["status_filter"], "needs_action");
  EXPECT_THAT(Stored(""), ElementsAre("a1", "a2"));
}

TEST_F(PrefetcherTest, WithoutAPairedStoreAPassEndsAtOnceAndStillCounts) {
  Build([this](const base::Context&) -> base::Result<std::string> {
    ++storeCalls_;
    return base::Error(connect::kNotPaired);
  });
  Start();
  ASSERT_TRUE(WaitWaits(1));
  // One second is within the 3 s gap, which counts from the end of the pass even though the store
  // lookup failed.
  clock_.Advance(1s);
  prefetch_->Trigger();
  ASSERT_TRUE(WaitWaits(2));
  EXPECT_EQ(storeCalls_, 1) << "the failed pass counts for the gap rule";
  EXPECT_TRUE(lister_.Calls().empty());
  EXPECT_TRUE(Stored("").empty());
}

}  // namespace
}  // namespace viza::incoming_orders::prefetcher_test
