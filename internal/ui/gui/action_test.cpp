#include "internal/ui/gui/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/task.h"
#include "internal/testing/eventually.h"

namespace viza::ui::gui::action_test {
namespace {

using ::testing::ElementsAre;
using ::viza::testing::Eventually;

// The work a test holds until it says: the fake cloud of these tests.
struct Held {
  base::Signal release;
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  base::Result<int> answer = 7;

  gui::Action<int>::Work Work() {
    return [this](const base::Context& ctx, const std::string&) -> base::Result<int> {
      started = true;
      if (!release.Wait(ctx)) {
        sawCancel = true;
        return ctx.Err().error();
      }
      return answer;
    };
  }
};

// Drains the frame until the reply ran.
template <class T>
bool Landed(QueuedFrame& frame, const std::optional<Outcome<T>>& got) {
  return Eventually([&] {
    frame.Drain();
    return got.has_value();
  });
}

TEST(ActionTest, OneRunAtATimeAndTheReplyRunsOnTheFrame) {
  QueuedFrame frame;
  Action<int> act(frame, {.Name = "Place order"});
  Held held;
  std::optional<Outcome<int>> got;
  ASSERT_TRUE(
      act.Run({"sale-1", "Sale"}, held.Work(), [&](Outcome<int> o) { got = std::move(o); }));
  EXPECT_TRUE(act.Busy());
  EXPECT_TRUE(act.BusyFor("sale-1"));
  EXPECT_FALSE(act.BusyFor("sale-2"));
  int secondRuns = 0;
  EXPECT_FALSE(act.Run({"sale-1", "Sale"}, [&](const base::Context&, const std::string&) {
    ++secondRuns;
    return base::Result<int>(1);
  })) << "a second press while the first runs";
  ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
  frame.Drain();
  EXPECT_FALSE(got.has_value()) << "the reply waits for the work";
  held.release.Raise();
  ASSERT_TRUE(Landed(frame, got));
  EXPECT_EQ(secondRuns, 0);
  EXPECT_FALSE(act.Busy());
  EXPECT_EQ(got->Subject.ID, "sale-1");
  ASSERT_TRUE(got->Ok());
  EXPECT_EQ(*got->Value, 7);
  EXPECT_FALSE(got->Key.empty());
}

// One key per intent: the retries of a subject share it until one succeeds.
TEST(ActionTest, KeyIsKeptAcrossRetriesUntilASuccess) {
  QueuedFrame frame;
  Action<int> act(frame, {.Name = "Reprint"});
  std::vector<std::string> keys;
  std::vector<bool> answers = {false, false, true, true};
  size_t call = 0;
  auto runOnce = [&](const std::string& subject) {
    std::optional<Outcome<int>> got;
    bool ok = answers[call++];
    EXPECT_TRUE(act.Run(
        {subject, ""},
        [ok](const base::Context&, const std::string&) -> base::Result<int> {
          if (!ok) return base::Error("printer offline");
          return 1;
        },
        [&](Outcome<int> o) { got = std::move(o); }));
    EXPECT_TRUE(Landed(frame, got));
    keys.push_back(got ? got->Key : "");
  };
  runOnce("job-1");  // fails
  runOnce("job-1");  // the retry fails again
  runOnce("job-1");  // the retry succeeds
  runOnce("job-1");  // a new reprint
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[1], keys[2]);
  EXPECT_NE(keys[2], keys[3]);

  answers = {false, false, false};
  call = 0;
  keys.clear();
  runOnce("job-2");
  runOnce("job-3");  // another subject is another intent
  act.Forget();
  runOnce("job-3");
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

// A print key made of the intent's time is the same for its retries, and
// another for the next intent.
TEST(ActionTest, AnIntentsRetriesShareTheTimeOfItsFirstRun) {
  QueuedFrame frame;
  Action<base::Time> act(frame, {.Name = "Reprint"});
  IntentTimes times;
  const base::Time t0 = base::Time{} + std::chrono::hours(500000);
  struct Case {
    std::string subject;
    bool ok;
    int clock;     // seconds after t0 when the work runs
    int firstRun;  // seconds after t0 the time given should be
  } cases[] = {
      {"order-1", false, 0, 0},    // fails
      {"order-1", false, 5, 0},    // its retry
      {"order-1", true, 9, 0},     // its retry goes through
      {"order-1", true, 20, 20},   // the next reprint of it
      {"order-2", false, 30, 30},  // another order
      {"order-1", true, 40, 40},   // back to the first: another intent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " at " + std::to_string(c.clock));
    std::optional<Outcome<base::Time>> got;
    const base::Time now = t0 + std::chrono::seconds(c.clock);
    ASSERT_TRUE(act.Run(
        {c.subject, ""},
        [&times, now, ok = c.ok](const base::Context&,
                                 const std::string& key) -> base::Result<base::Time> {
          const base::Time at = times.At(key, now);
          if (!ok) return base::Error("disk is full");
          return at;
        },
        [&](Outcome<base::Time> o) { got = std::move(o); }));
    ASSERT_TRUE(Landed(frame, got));
    EXPECT_EQ(times.At(got->Key, base::Time{}), t0 + std::chrono::seconds(c.firstRun));
  }
}

TEST(ActionTest, DeadlineGivesTheControlBackAndALateSuccessIsNoticed) {
  QueuedFrame frame;
  Action<int> act(frame, {.Name = "Kitchen send", .Deadline = std::chrono::milliseconds(50)});
  std::atomic<bool> release{false};
  std::atomic<bool> cancelled{false};
  std::optional<Outcome<int>> got;
  ASSERT_TRUE(act.Run(
      {"sale-1", "Table 4"},
      [&](const base::Context& ctx, const std::string&) -> base::Result<int> {
        ctx.Wait();  // the work ignores nothing: its context ends at the deadline
        cancelled = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 3;  // and still answers, late
      },
      [&](Outcome<int> o) { got = std::move(o); }));
  ASSERT_TRUE(Landed(frame, got));
  EXPECT_TRUE(got->TimedOut());
  EXPECT_EQ(got->Value.error().Message(), "no answer in time");
  EXPECT_FALSE(act.Busy()) << "the control comes back";
  // The timed-out reply can land before the work's thread wakes to its
  // ended context.
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_EQ(frame.Notices().Count(), 0u);

  release = true;
  ASSERT_TRUE(Eventually([&] {
    frame.Drain();
    return frame.Notices().Count() == 1;
  }));
  Notice n = *frame.Notices().Oldest();
  EXPECT_EQ(n.Source, "Table 4");
  EXPECT_EQ(n.Text, "Kitchen send: done after all");
  EXPECT_FALSE(n.Problem);
}

// What the screen no longer shows is not handed to it; a failure reaches the
// notice board instead, and a success only when asked.
TEST(ActionTest, AnswerForASubjectNoLongerShownGoesToTheNoticeBoard) {
  struct Case {
    std::string name;
    bool fails;
    bool noticeFailure;
    bool noticeSuccess;
    std::string unseen;  // what the screen still wants told of a success
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"failure", true, true, false, "", {"Order #12|Print receipt: printer offline"}},
      {"failure not wanted", true, false, false, "", {}},
      {"success", false, true, false, "", {}},
      {"success noticed", false, true, true, "", {"Order #12|Print receipt: done"}},
      {"success with a problem",
       false,
       true,
       false,
       "1 ticket skipped",
       {"Order #12|1 ticket skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedFrame frame;
    std::string shown = "order-12";
    Action<int> act(frame, {.Name = "Print receipt",
                            .Shown = [&] { return shown; },
                            .NoticeUnshownFailure = c.noticeFailure,
                            .NoticeUnshownSuccess = c.noticeSuccess});
    Held held;
    if (c.fails) held.answer = base::Error("printer offline");
    bool replied = false;
    ASSERT_TRUE(act.Run(
        {"order-12", "Order #12"}, held.Work(), [&](Outcome<int>) { replied = true; },
        [&](const int&) { return c.unseen; }));
    shown = "order-13";  // staff moved on to the next sale
    held.release.Raise();
    ASSERT_TRUE(Eventually([&] {
      frame.Drain();
      return !act.Busy();
    }));
    EXPECT_FALSE(replied);
    std::vector<std::string> notices;
    for (const Notice& n : frame.Notices().Pending()) notices.push_back(n.Source + "|" + n.Text);
    EXPECT_EQ(notices, c.notices);
  }
}

// A look-up where the latest request wins: requests made while one runs
// wait for it, only the last of them runs, and the running one's answer is
// not applied; a request for the running subject is that run.
TEST(ActionTest, FollowRunsOnlyTheLatestRequestAfterTheRunningOne) {
  struct Case {
    const char* name;
    std::vector<std::string> asked;  // after "a", while "a" runs
    std::string wantNext;            // what follows "a"
  };
  const Case cases[] = {
      {"the latest of several follows", {"b", "c", "d"}, "d"},
      {"the running subject again is that run", {"a"}, ""},
      {"back to the running subject drops the kept one", {"b", "a"}, ""},
      {"the kept subject asked again stays kept", {"b", "b"}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedFrame frame;
    Action<int> act(frame, {.Name = "Search"});
    Held first;
    std::vector<std::string> started;
    std::vector<std::string> replied;
    auto work = [&](std::string id) -> Action<int>::Work {
      return [&started, id](const base::Context&, const std::string&) -> base::Result<int> {
        started.push_back(id);
        return 1;
      };
    };
    auto reply = [&](Outcome<int> o) { replied.push_back(o.Subject.ID); };
    act.Follow({"a", ""}, first.Work(), reply);
    ASSERT_TRUE(Eventually([&] { return first.started.load(); }));
    for (const std::string& id : c.asked) act.Follow({id, ""}, work(id), reply);
    EXPECT_EQ(act.Following(), c.wantNext);
    EXPECT_TRUE(act.BusyFor("a"));
    first.release.Raise();
    ASSERT_TRUE(Eventually([&] {
      frame.Drain();
      return !act.Busy() && !replied.empty();
    }));
    if (c.wantNext.empty()) {
      EXPECT_THAT(replied, ElementsAre("a"));
      EXPECT_TRUE(started.empty()) << "no second request";
    } else {
      EXPECT_THAT(replied, ElementsAre(c.wantNext)) << "the running one's answer is dropped";
      EXPECT_THAT(started, ElementsAre(c.wantNext));
    }
    EXPECT_EQ(act.Following(), "");
  }
}

TEST(ActionTest, StopCancelsWaitsAndDropsTheReply) {
  QueuedFrame frame;
  Action<int> act(frame, {.Name = "Save"});
  Held held;
  bool replied = false;
  ASSERT_TRUE(act.Run({"s", ""}, held.Work(), [&](Outcome<int>) { replied = true; }));
  ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
  act.Stop();
  EXPECT_TRUE(held.sawCancel.load()) << "Stop waited for the cancelled work";
  frame.Drain();
  EXPECT_FALSE(replied);
  EXPECT_FALSE(act.Busy());
  EXPECT_FALSE(act.Run({"s", ""}, held.Work())) << "nothing starts after Stop";
}

// Work that takes no context (a configuration write, a port opened): a
// bounded stop gives up on it, the action and the frame may go at once, and
// the work ends alone, posting nothing and letting go of what it holds.
TEST(ActionTest, ABoundedStopLeavesWorkThatIgnoresItsContextToEndAlone) {
  auto frame = std::make_unique<QueuedFrame>();
  auto act = std::make_unique<Action<int>>(*frame, gui::ActionOptions{.Name = "Save"});
  base::Signal release, entered;
  auto holds = std::make_shared<int>(0);
  bool replied = false;
  ASSERT_TRUE(act->Run(
      {"s", ""},
      [&release, &entered, holds](const base::Context&, const std::string&) -> base::Result<int> {
        entered.Raise();
        release.WaitFor(std::chrono::seconds(60));
        return 1;
      },
      [&](Outcome<int>) { replied = true; }));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(60)));
  const std::uint64_t posts = frame->Invalidations();
  EXPECT_FALSE(act->StopFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(act->Busy());
  act.reset();
  frame->Drain();
  EXPECT_EQ(frame->Invalidations(), posts);
  frame.reset();
  release.Raise();
  // The work's closure goes once the work has ended.
  EXPECT_TRUE(Eventually([&] { return holds.use_count() == 1; }));
  EXPECT_FALSE(replied);

  // Work that heeds the stop ends within the bound.
  QueuedFrame quick;
  Action<int> again(quick, {.Name = "Read"});
  Held held;
  ASSERT_TRUE(again.Run({"r", ""}, held.Work()));
  ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
  EXPECT_TRUE(again.StopFor(std::chrono::seconds(60)));
  EXPECT_TRUE(held.sawCancel.load());
}

TEST(ActionTest, WorkThatThrowsEndsTheRunWithAnError) {
  QueuedFrame frame;
  Action<int> act(frame, {.Name = "Save"});
  std::optional<Outcome<int>> got;
  ASSERT_TRUE(act.Run(
      {"s", ""},
      [](const base::Context&, const std::string&) -> base::Result<int> {
        throw std::runtime_error("boom");
      },
      [&](Outcome<int> o) { got = std::move(o); }));
  ASSERT_TRUE(Landed(frame, got));
  EXPECT_FALSE(got->Ok());
  EXPECT_FALSE(act.Busy());
}

TEST(NoticeBoardTest, KeepsUntilSeenAndFoldsRepeats) {
  NoticeBoard board;
  uint64_t a = board.Add({.Source = "Order #1", .Text = "Accept: offline"});
  uint64_t b = board.Add({.Source = "Order #2", .Text = "Accept: offline"});
  EXPECT_EQ(board.Add({.Source = "Order #1", .Text = "Accept: offline"}), a);
  std::vector<uint64_t> ids;
  for (const Notice& n : board.Pending()) ids.push_back(n.ID);
  EXPECT_THAT(ids, ElementsAre(a, b));
  board.Seen(a);
  EXPECT_EQ(board.Oldest()->ID, b);
  board.Seen(a);
  board.Seen(b);
  EXPECT_EQ(board.Count(), 0u);
  EXPECT_FALSE(board.Oldest().has_value());
}

}  // namespace
}  // namespace viza::ui::gui::action_test
