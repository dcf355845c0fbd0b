/*
 * Drives the poller against the fixture's cloud without sitting out its intervals. The poller's
 * wait is swapped for one that notes the interval it was given and ends on a wake-up or when the
 * test fires it. Since the poller runs on its own task, a test waits for the nth wait and the nth
 * event before it looks at counts or logs. The failure test starts no task and calls poll
 * directly.
 */
#include "internal/modules/incoming_orders/poller.h"

#include <atomic>

#include "internal/base/task.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"

namespace viza::incoming_orders::poller_test {
namespace {

using ::testing::ElementsAre;

// Zero and below pick the default before the clamp applies, so -4 gives 10 s and not the lower
// bound of 5 s. 5 and 60 are the edges and pass through; 3 rises to 5 and 600 falls to 60.
TEST(PollIntervalTest, ConfiguredSecondsAreClamped) {
  const std::pair<int64_t, std::chrono::seconds> cases[] = {
      {0, 10s}, {-4, 10s}, {3, 5s}, {5, 5s}, {20, 20s}, {60, 60s}, {600, 60s}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(configuredPollInterval(in), want);
  }
}

class PollerTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    events_->Watch(*bus_, kTopicCountChanged);
    cfg_ = config::NewProvider("");
    ASSERT_THAT(cfg_->Set("incoming_orders.poll_interval_seconds", 20), IsOk());
    PollerOptions opts;
    // Records each armed interval; returns when the poller is woken or the
    // test fires the timer.
    opts.Wait = [this](const base::Context& ctx, base::Wake& wake, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(mu_);
        armed_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        cv_.notify_all();
      }
      while (!ctx.Done()) {
        // Waits in 5 ms slices so that both a wake-up and a Fire are noticed. mu_ is not held
        // during a slice, which leaves it free for Fire and WaitArmed.
        if (wake.WaitFor(ctx, 5ms)) return true;
        std::lock_guard lock(mu_);
        // False reads as a timer that ran out, so the poller polls. fire_ is a counter: two Fire
        // calls end two waits.
        if (fire_ > 0) {
          --fire_;
          return false;
        }
      }
      return false;
    };
    poller_ = std::make_unique<poller>(
        auth_.get(), client_.get(), bus_, cfg_->Sub("incoming_orders"), logs_.Logger(),
        [this] { ++changes_; }, opts);
  }
  void TearDown() override {
    // Cancel has to come before join, or run would not end and join would block. Both are checked
    // because a test may not have called Start.
    if (run_.cancel) run_.cancel();
    if (runner_.joinable()) runner_.join();
    CloudFixture::TearDown();
  }
  void Start() {
    run_ = base::WithCancel(base::Background());
    runner_ = base::Spawn("poller-test", [this] { poller_->run(run_.ctx); });
  }
  bool WaitArmed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return armed_.size() >= n; });
  }
  void Fire() {
    std::lock_guard lock(mu_);
    ++fire_;
  }
  std::vector<std::chrono::seconds> Armed() {
    std::lock_guard lock(mu_);
    return armed_;
  }
  size_t Polls() {
    return cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/count/").size();
  }

  std::shared_ptr<config::LayeredProvider> cfg_;
  std::unique_ptr<poller> poller_;
  std::atomic<int> changes_{0};
  base::CancelContext run_;
  std::jthread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> armed_;
  int fire_ = 0;
};

TEST_F(PollerTest, ChannelStateSetsTheRateAndChangesWakeTheList) {
  orders_->SetCount("7", 3);
  Start();
  ASSERT_TRUE(WaitArmed(1));
  ASSERT_TRUE(events_->WaitFor(kTopicCountChanged, 1));
  EXPECT_EQ(changes_, 0) << "the first poll only learns the count";

  poller_->SetWSConnected(true);
  ASSERT_TRUE(WaitArmed(2));
  poller_->SetWSConnected(true);  // no change: no log, no re-arm
  orders_->SetCount("7", 2);
  Fire();
  ASSERT_TRUE(WaitArmed(3));
  ASSERT_TRUE(events_->WaitFor(kTopicCountChanged, 2));
  EXPECT_EQ(changes_, 1);

  poller_->SetWSConnected(false);
  ASSERT_TRUE(WaitArmed(4));
  EXPECT_EQ(Polls(), 2u) << "a restored rate polls one interval later, not at once";
  Fire();
  ASSERT_TRUE(WaitArmed(5));
  ASSERT_TRUE(events_->WaitFor(kTopicCountChanged, 3));
  EXPECT_EQ(changes_, 1) << "the same count again changes nothing";

  // 20 s at the start, 60 s once slowed, 60 s after the first Fire, 20 s when the channel drops,
  // 20 s after the second Fire. A re-arm on the repeated SetWSConnected(true) would add a sixth
  // entry.
  EXPECT_THAT(Armed(), ElementsAre(20s, 60s, 60s, 20s, 20s));
  std::vector<int64_t> counts;
  for (const auto& c : events_->Of(kTopicCountChanged)) counts.push_back(c.Count);
  // All three polls publish, even the last, which finds 2 again; the callback ran just for 3 to 2.
  EXPECT_THAT(counts, ElementsAre(3, 2, 2));
  auto slowed = logs_.Named("incoming orders polling slowed to heartbeat (WebSocket connected)");
  ASSERT_EQ(slowed.size(), 1u);
  EXPECT_EQ(slowed[0]["interval"], "1m0s");
  auto resumed =
      logs_.Named("incoming orders polling resumed at full rate (WebSocket disconnected)");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["interval"], "20s");
  auto changed = logs_.Named("incoming order count changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["from"], 3);
  EXPECT_EQ(changed[0]["to"], 2);
}

TEST_F(PollerTest, FailedOrUnpairedPollsKeepTheLastCount) {
  orders_->SetCount("7", 3);
  poller_->poll(base::Background());
  orders_->RefuseDeviceCredential(500);
  poller_->poll(base::Background());
  EXPECT_EQ(logs_.Named("incoming orders poll failed").size(), 1u);
  orders_->RefuseDeviceCredential(0);
  ASSERT_THAT(auth_->Clear(base::Background()), IsOk());
  poller_->poll(base::Background());
  // The refused poll reached the cloud and counts; the one after Clear sent no request.
  EXPECT_EQ(Polls(), 2u);
  ASSERT_TRUE(events_->WaitFor(kTopicCountChanged, 1));
  EXPECT_EQ(events_->Of(kTopicCountChanged).size(), 1u);
  EXPECT_EQ(changes_, 0);
}

}  // namespace
}  // namespace viza::incoming_orders::poller_test
