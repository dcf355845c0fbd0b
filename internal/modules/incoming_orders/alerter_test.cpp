/*
 * Drives a real alerter through time on a fake clock and compares the sounds and escalations it
 * produces with worked timetables. Build connects the alerter to a Tracker, a RecordingSink and
 * callbacks that read fixture fields; a test then upserts orders, usually calls OnNewOrder, and
 * lets RunUntil step the clock with one evaluate per second. Times in the expectations are whole
 * seconds since kStart. Build must come before OnNewOrder or RunUntil, because alert_ is null
 * until then. The level rules are also checked directly through alertStateFor, without a running
 * alerter.
 */
#include "internal/modules/incoming_orders/alerter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/matchers.h"
#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders::alerter_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;

const base::Time kStart = *base::ParseRFC3339("2026-03-06T10:00:00Z");

// The creation time is stored as RFC 3339 text, so the code under test has to parse it back to
// work out the wait. unresolved sets the status and the capability flag together; canAck with
// unresolved false makes an order that waits only for acknowledgement.
IncomingOrderEntry Entry(std::string id, base::Time created, bool unresolved,
                         std::string channel = "marketplace", bool canAck = false) {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.Channel = std::move(channel);
  e.Status = unresolved ? "pending_acceptance" : "accepted";
  e.CreatedAt = base::FormatRFC3339(created);
  e.Capabilities.IsUnresolved = unresolved;
  e.Capabilities.CanAcknowledge = canAck;
  return e;
}

// One onEscalate call. The defaulted equality lets a test compare the whole list, so an extra or
// missing escalation fails it as surely as a wrong time.
struct Escalation {
  int64_t at;
  AlertLevel level;
  bool operator==(const Escalation&) const = default;
};

class AlerterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders apart when several test processes run at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-alerter-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a fresh alerter, so no alert state carries over from an earlier Build in the same test.
  // Only the repeat setting is written here; other settings must be in cfg_ beforehand.
  void Build(int64_t repeat) {
    ASSERT_THAT(cfg_->Set("incoming_orders.repeat_alert_seconds", repeat), IsOk());
    alerter::Options opts;
    // The callbacks read the fixture fields at call time, so a test can flip muted_ or loud_ after
    // Build and the next check sees it.
    opts.muted = [this] { return muted_; };
    opts.loudAllowed = [this] { return loud_; };
    opts.onEscalate = [this](AlertLevel level, const std::vector<IncomingOrderEntry>& es) {
      // The time is read from the fake clock during the call, so it is the second of the check
      // that escalated.
      escalations_.push_back({Seconds(), level});
      lastEscalated_ = es.size();
    };
    opts.clock = &clock_;
    alert_ = std::make_unique<alerter>(&tracker_, &sink_, cfg_->Sub("incoming_orders"),
                                       logs_.Logger(), opts);
  }
  int64_t Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - kStart).count();
  }
  // One check per second from the current time up to and including `to`.
  void RunUntil(int64_t to) {
    // The clock moves before the check, so second 0 never gets one: a sound at 0 can only come
    // from OnNewOrder. With the clock already at the target nothing runs.
    while (Seconds() < to) {
      clock_.Advance(1s);
      alert_->evaluate(clock_.Now());
    }
  }
  // Both ends count, so a window also proves that nothing else sounded inside it.
  std::vector<int64_t> PlayTimes(int64_t from, int64_t to) const {
    std::vector<int64_t> out;
    for (const PlayedAlert& p : sink_.Played()) {
      if (p.at >= from && p.at <= to) out.push_back(p.at);
    }
    return out;
  }

  std::filesystem::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  // Declared ahead of the tracker and the sink because their initialisers take this clock; members
  // are built in declaration order.
  base::FakeClock clock_{kStart};
  Tracker tracker_{nullptr, nullptr, nullptr, logs_.Logger(), &clock_};
  RecordingSink sink_{clock_, kStart};
  // Declared after the tracker and the sink, so it is destroyed before them, as the alerter's
  // ownership rule asks.
  std::unique_ptr<alerter> alert_;
  bool muted_ = false;
  bool loud_ = true;
  std::vector<Escalation> escalations_;
  size_t lastEscalated_ = 0;
};

// Both ends are inclusive when the step lands on them: Every(950, 1070, 60) gives 950, 1010 and
// 1070.
std::vector<int64_t> Every(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; t += step) out.push_back(t);
  return out;
}

TEST_F(AlerterTest, RepeatsFasterAsTheOldestOrderWaitsAndEscalatesAtTwoAndFiveMinutes) {
  struct Case {
    std::string name;
    int64_t repeat;
    int64_t from, to;
    std::vector<int64_t> plays;
  };
  // Each window starts shortly before a change of level or interval. A rise in level sounds at
  // once, then the new interval counts from that sound: 120, 135 and so on to 285, then 300.
  // Passing 15 minutes is no rise, so the longer interval counts from the last sound at 890,
  // giving 950. With a base of one second the step there is 3 s, from 899 to 902.
  const Case cases[] = {
      {"default, level 0 every 20 s", 20, 0, 119, Every(0, 100, 20)},
      {"default, level 1 at 120 then every 15 s", 20, 115, 299, Every(120, 285, 15)},
      {"default, level 2 at 300 then every 10 s", 20, 295, 899, Every(300, 890, 10)},
      {"default, every 60 s from 15 minutes", 20, 891, 1100, Every(950, 1070, 60)},
      {"zero behaves as the default", 0, 0, 130, {0, 20, 40, 60, 80, 100, 120}},
      {"one second at every level", 1, 118, 122, Every(118, 122, 1)},
      {"one second, level 2", 1, 400, 403, Every(400, 403, 1)},
      {"one second, three after 15 minutes", 1, 899, 910, {899, 902, 905, 908}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so clock, sink, escalations and the order from the previous
    // case are cleared before the alerter is rebuilt.
    clock_.Set(kStart);
    sink_.Reset();
    escalations_.clear();
    tracker_.Remove("a");
    Build(c.repeat);
    tracker_.Upsert(Entry("a", kStart, true));
    alert_->OnNewOrder("marketplace");
    RunUntil(c.to);
    EXPECT_EQ(PlayTimes(c.from, c.to), c.plays);
  }
}

TEST_F(AlerterTest, EscalationsComeOnceAtEachRiseWithTheLevelsSound) {
  Build(20);
  tracker_.Upsert(Entry("a", kStart, true, "chat"));
  alert_->OnNewOrder("chat");
  RunUntil(400);
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{120, 1}, {300, 2}}));
  std::vector<PlayedAlert> played = sink_.Played();
  // The first sound at exactly that second, or a value with time -1 that equals none of the
  // expected ones, so a missing sound fails the comparison.
  auto at = [&](int64_t t) {
    for (const PlayedAlert& p : played) {
      if (p.at == t) return p;
    }
    return PlayedAlert{-1, "", -1, false};
  };
  EXPECT_EQ(at(0), (PlayedAlert{0, "chat", 0, false}));
  EXPECT_EQ(at(120), (PlayedAlert{120, "chat", 1, false}));
  EXPECT_EQ(at(300), (PlayedAlert{300, "chat", 2, false}));
}

// A negative interval stops the checks from sounding or escalating, even past 2 and 5 minutes; the
// sound at 0 comes from OnNewOrder itself.
TEST_F(AlerterTest, NegativeRepeatSoundsOnlyTheNewOrder) {
  Build(-1);
  tracker_.Upsert(Entry("a", kStart, true));
  alert_->OnNewOrder("marketplace");
  RunUntil(400);
  EXPECT_EQ(PlayTimes(0, 400), std::vector<int64_t>{0});
  EXPECT_TRUE(escalations_.empty());
}

TEST_F(AlerterTest, AcknowledgementOnlyOrdersSoundForFiveMinutesAtLevelZero) {
  Build(20);
  // OnNewOrder is not called here, so the first check, at second 1, starts the alert. Repeats
  // follow every 20 s up to 281; the next would be 301, when the order is past its 5 minutes.
  tracker_.Upsert(Entry("k", kStart, false, "chowdeck", true));
  RunUntil(400);
  std::vector<int64_t> plays = PlayTimes(0, 400);
  ASSERT_FALSE(plays.empty());
  EXPECT_EQ(plays.front(), 1);   // the first check counts as an escalation
  EXPECT_EQ(plays.back(), 281);  // nothing once it has waited 5 minutes
  for (const PlayedAlert& p : sink_.Played()) EXPECT_EQ(p.level, 0);
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{1, 0}}));
}

TEST_F(AlerterTest, WhichOrdersCountAndWhichChannelSounds) {
  struct Case {
    std::string name;
    std::vector<IncomingOrderEntry> entries;
    AlertState want;
  };
  // The first case has an acknowledgement-only order waiting 400 s beside an unresolved one
  // waiting 130 s. The result is level 1 with 130 s: the longer wait is left out once an
  // unresolved order exists.
  const Case cases[] = {
      {"unresolved set the level over acknowledgement-only",
       {Entry("k", kStart - 400s, false, "chat", true), Entry("u", kStart - 130s, true)},
       {1, 130s, true}},
      {"acknowledgement-only placed 12 hours ago is ignored",
       {Entry("k", kStart - 12h, false, "chat", true)},
       {0, 0s, false}},
      {"acknowledgement-only under 5 minutes",
       {Entry("k", kStart - 299s, false, "chat", true)},
       {0, 299s, true}},
      {"unreadable creation time waits 0 s when unresolved",
       {[] {
         IncomingOrderEntry e = Entry("u", kStart, true);
         // Not an RFC 3339 time, so no wait can be worked out; the order still has to sound
         // because it is unresolved.
         e.CreatedAt = "yesterday";
         return e;
       }()},
       {0, 0s, true}},
      {"unreadable creation time never sounds for acknowledgement-only",
       {[] {
         IncomingOrderEntry e = Entry("k", kStart, false, "chat", true);
         e.CreatedAt = "";
         return e;
       }()},
       {0, 0s, false}},
      {"urgent at exactly 5 minutes", {Entry("u", kStart - 300s, true)}, {2, 300s, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertState got = alertStateFor(c.entries, kStart);
    EXPECT_EQ(got.Level, c.want.Level);
    EXPECT_EQ(got.Wait, c.want.Wait);
    EXPECT_EQ(got.Due, c.want.Due);
  }
}

TEST_F(AlerterTest, ChannelComesFromTheFirstUnresolvedOrder) {
  Build(20);
  tracker_.Upsert(Entry("old", kStart - 10s, true, "brisko_menu"));
  tracker_.Upsert(Entry("new", kStart, true, "chat"));
  // The oldest of the three, but not unresolved, so its channel must not be the one that sounds.
  tracker_.Upsert(Entry("acked", kStart - 20s, false, "chowdeck", true));
  RunUntil(1);
  ASSERT_EQ(sink_.Played().size(), 1u);
  EXPECT_EQ(sink_.Played()[0].channel, "brisko_menu");
}

TEST_F(AlerterTest, NewOrderResetsTheLevelAndOldOrdersRaiseItAgainAtOnce) {
  Build(20);
  tracker_.Upsert(Entry("old", kStart - 200s, true));
  RunUntil(1);
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{1, 1}}));
  // OnNewOrder puts the level back to 0. At second 2 the old order has waited 202 s, which is
  // level 1 again, so a second escalation follows one second after the first and now carries both
  // orders.
  tracker_.Upsert(Entry("fresh", kStart + 1s, true));
  alert_->OnNewOrder("marketplace");
  RunUntil(2);
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{1, 1}, {2, 1}}));
  EXPECT_EQ(lastEscalated_, 2u);
}

TEST_F(AlerterTest, MutedPlaysNothingButStillEscalates) {
  Build(20);
  // Muting holds back the sound alone; the escalation times are the same as with sound.
  muted_ = true;
  tracker_.Upsert(Entry("a", kStart, true));
  alert_->OnNewOrder("marketplace");
  RunUntil(310);
  EXPECT_TRUE(sink_.Played().empty());
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{120, 1}, {300, 2}}));
}

TEST_F(AlerterTest, OutsideHoursANewOrderIsQuietAndNothingRepeats) {
  Build(20);
  // Outside hours the new order plays through the quiet call, recorded with true in the last
  // field, and the checks neither repeat nor escalate.
  loud_ = false;
  tracker_.Upsert(Entry("a", kStart, true, "chat"));
  alert_->OnNewOrder("chat");
  RunUntil(400);
  EXPECT_EQ(sink_.Played(), (std::vector<PlayedAlert>{{0, "chat", 0, true}}));
  EXPECT_TRUE(escalations_.empty());
  // Back in hours the alert starts again as an escalation.
  loud_ = true;
  // The order has waited 401 s by now, so the first loud check goes straight to level 2 without
  // passing level 1.
  RunUntil(401);
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{401, 2}}));
}

TEST_F(AlerterTest, SoundSwitchedOffStillEscalates) {
  // Set before Build, which leaves this key alone. The expected result matches muting: no sound,
  // but the rise at 120 s is still reported.
  ASSERT_THAT(cfg_->Set("incoming_orders.sound_enabled", false), IsOk());
  Build(20);
  tracker_.Upsert(Entry("a", kStart, true));
  alert_->OnNewOrder("marketplace");
  RunUntil(130);
  EXPECT_TRUE(sink_.Played().empty());
  EXPECT_EQ(escalations_, (std::vector<Escalation>{{120, 1}}));
}

}  // namespace
}  // namespace viza::incoming_orders::alerter_test
