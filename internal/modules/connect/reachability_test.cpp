/*
 * Checks the reachability tracker alone on a fake clock, then as the API client feeds it from
 * requests and probes to a fake cloud. The clock moves only when a test sets it, so both sides of
 * the 90 s window are tested without waiting. Published events arrive through a running bus and
 * are collected by a helper that waits for them.
 */
#include "internal/modules/connect/reachability.h"

#include <mutex>

#include "internal/base/task.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/modules/connect/topics.h"

namespace viza::connect::reachability_test {
namespace {

using base::testing::IsOk;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

// Collects the payloads of "connect.reachability.changed".
struct Changes {
  std::shared_ptr<events::InMemoryBus> bus = events::NewInMemoryBus(1, 64, base::Logger());
  // Guards the collected payloads, which the bus handler appends while the test reads them.
  std::mutex mu;
  std::vector<std::string> seen;
  events::Unsubscribe unsubscribe;

  Changes() {
    unsubscribe = bus->Subscribe(kTopicReachabilityChanged,
                                 [this](const base::Context&, const std::string& s) {
                                   std::lock_guard lk(mu);
                                   seen.push_back(s);
                                   return base::OkStatus();
                                 });
    EXPECT_TRUE(bus->Start().ok());
  }
  ~Changes() {
    // The handler captures this object, so it is unsubscribed and the bus stopped before the
    // members are destroyed.
    unsubscribe();
    bus->Stop();
  }
  // The payloads once n have arrived (or what came within the bound).
  std::vector<std::string> Wait(size_t n) {
    // Polls up to 1000 times at 5 ms, so about 5 s at most. The wait happens outside the lock,
    // which lets the handler append meanwhile.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (seen.size() >= n) return seen;
      }
      base::Background().WaitFor(5ms);
    }
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(ReachabilityTest, WindowAndFirstObservation) {
  base::FakeClock clock(base::Now());
  Reachability r(nullptr, {}, &clock);
  EXPECT_TRUE(r.Online());
  EXPECT_FALSE(r.DefinitelyOffline());

  r.Observe(false);
  struct Case {
    std::chrono::seconds age;
    bool offline;
    bool online;
  };
  // The window includes its end: at 90 s the failure still counts, at 91 s it has expired and the
  // tracker turns optimistic again.
  const Case cases[] = {{0s, true, false}, {90s, true, false}, {91s, false, true}};
  base::Time seen = clock.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    clock.Set(seen + c.age);
    EXPECT_EQ(r.DefinitelyOffline(), c.offline);
    EXPECT_EQ(r.Online(), c.online);
  }
  r.Observe(true);
  EXPECT_FALSE(r.DefinitelyOffline());
  EXPECT_TRUE(r.Online());
}

// What the rail reads besides the realtime channel: one answer makes the till
// connected at once, an old answer proves nothing, a failure undoes it.
TEST(ReachabilityTest, AnsweredRecently) {
  base::FakeClock clock(base::Now());
  Reachability r(nullptr, {}, &clock);
  EXPECT_FALSE(r.AnsweredRecently()) << "nothing asked yet";
  r.Observe(false);
  EXPECT_FALSE(r.AnsweredRecently());
  r.Observe(true);
  EXPECT_TRUE(r.AnsweredRecently());
  clock.Set(clock.Now() + 90s);
  EXPECT_TRUE(r.AnsweredRecently());
  // One second past the 90 s set above brings the age to 91 s, so the earlier answer no longer
  // counts.
  clock.Set(clock.Now() + 1s);
  EXPECT_FALSE(r.AnsweredRecently());
  // Both observations carry the same clock time; the later call wins.
  r.Observe(true);
  r.Observe(false);
  EXPECT_FALSE(r.AnsweredRecently());
}

TEST(ReachabilityTest, PublishesTheFirstObservationAndEachChange) {
  Changes changes;
  testing::LogCapture logs;
  Reachability r(changes.bus, logs.Logger());
  // Four observations make two events: the first one and the change from true to false.
  for (bool v : {true, true, false, false}) r.Observe(v);
  EXPECT_EQ(changes.Wait(2), (std::vector<std::string>{"reachable", "unreachable"}));
  EXPECT_EQ(logs.Named("backend reachability changed").size(), 2u);

  // The tracker's stored value starts as false, yet a first observation of false must still be
  // published, because nothing had been observed before.
  Changes firstDown;
  Reachability r2(firstDown.bus);
  r2.Observe(false);
  EXPECT_EQ(firstDown.Wait(1), std::vector<std::string>{"unreachable"});
}

class ReachabilityClientTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // No bus is needed here, since the tests read the tracker's state directly.
    tracker_ = std::make_shared<Reachability>(nullptr, base::Logger(), &clock_);
    client_->SetReachability(tracker_);
    Pair();
  }
  base::FakeClock clock_{base::Now()};
  std::shared_ptr<Reachability> tracker_;
};

TEST_F(ReachabilityClientTest, RequestsFeedTheTracker) {
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds deadline;  // 0: none
    bool cancelFirst;
    bool wantObserved;
    bool wantOffline;
  };
  Reply slow = Reply::JSON(200, "{}");
  // Far longer than the 100 ms deadline of its case, so the deadline ends the request first.
  slow.Delay = 5s;
  const Case cases[] = {
      {"answer 500 is reachable", Reply::JSON(500, "{}"), 0ms, false, true, false},
      {"dropped connection is unreachable", Reply::Dropped(), 0ms, false, true, true},
      {"own deadline is unreachable", slow, 100ms, false, true, true},
      {"caller's cancel observes nothing", Reply::JSON(200, "{}"), 0ms, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case keeps an earlier observation from deciding a later result.
    tracker_ = std::make_shared<Reachability>(nullptr, base::Logger(), &clock_);
    client_->SetReachability(tracker_);
    cloud_->Respond("GET", "/v1/api/viza/ping/", c.reply);
    base::Context ctx = base::Background();
    // Does nothing by default, so the call after the request is valid for cases without a deadline
    // too.
    base::CancelFunc cancel = [] {};
    if (c.deadline.count() > 0) {
      auto cc = base::WithTimeout(ctx, c.deadline);
      ctx = cc.ctx;
      cancel = cc.cancel;
    } else if (c.cancelFirst) {
      auto cc = base::WithCancel(ctx);
      ctx = cc.ctx;
      cc.cancel();
    }
    base::Status st = client_->Get(ctx, "/v1/api/viza/ping/");
    // The request fails in each case, including the 500, so an error alone does not mean the cloud
    // is unreachable.
    EXPECT_FALSE(st.ok());
    cancel();
    // An observation is seen as Online turning to its value; none leaves
    // both at their start.
    EXPECT_EQ(tracker_->DefinitelyOffline(), c.wantOffline);
    if (!c.wantObserved) {
      EXPECT_TRUE(tracker_->Online());
    }
  }
}

TEST_F(ReachabilityClientTest, StoppedCloudIsOfflineForTheWindow) {
  cloud_->Respond("GET", "/health", Reply::JSON(503, "down"));
  client_->ProbeReachability(base::Background());
  EXPECT_FALSE(tracker_->DefinitelyOffline());  // any answer is reachable
  EXPECT_TRUE(tracker_->Online());

  auto probe = cloud_->WaitForRequest("GET", "/health", 5s);
  ASSERT_TRUE(probe);
  // The till is paired, but the health probe is sent without its credentials.
  EXPECT_FALSE(probe->Header.Has("Authorization"));
  EXPECT_FALSE(probe->Header.Has("Accept"));
  EXPECT_EQ(probe->Header.Get("User-Agent"), "BriskoViza/1.2.3");
  EXPECT_EQ(probe->Header.Get("X-App-Version"), "1.2.3");

  // Destroys the fake cloud, so the next probe finds no server to answer it.
  cloud_.reset();
  client_->ProbeReachability(base::Background());
  base::Time down = clock_.Now();
  EXPECT_TRUE(tracker_->DefinitelyOffline());
  // This request fails at the same fake time as the probe, so the window still starts at the time
  // taken above.
  EXPECT_FALSE(client_->GetDevice(base::Background()).ok());
  clock_.Set(down + 90s);
  EXPECT_TRUE(tracker_->DefinitelyOffline());
  clock_.Set(down + 91s);
  EXPECT_FALSE(tracker_->DefinitelyOffline());
  EXPECT_TRUE(tracker_->Online());

  // A probe cancelled by its caller changes nothing.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The earlier failure has expired by now, so a failure recorded here would show as offline
  // again.
  client_->ProbeReachability(ctx);
  EXPECT_FALSE(tracker_->DefinitelyOffline());
}

}  // namespace
}  // namespace viza::connect::reachability_test
