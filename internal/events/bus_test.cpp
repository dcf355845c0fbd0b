/*
 * Runs the in-memory bus through its typed Publish and Subscribe calls and checks what handlers
 * received and what reached the log. The fixture gives each bus test its own captured log, logger
 * and context. Handlers run on worker threads, so they record into atomics or under a mutex, and
 * the final counts are read after Stop, which drains the queue and ends the workers. Log
 * assertions match JSON fragments, so field order and handler ids count as well. The checks on
 * payload types happen at compile time.
 */
#include "internal/events/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/task.h"

namespace viza::events::bus_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// Collects log lines so tests can see what the bus reported.
class CaptureWriter : public base::Writer {
 public:
  // Workers log while the test thread may be publishing or reading, so the append takes the same
  // lock as Text.
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Returns a copy made under the lock, so a test can search it while workers go on logging.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

constexpr Topic<std::string> kPrinted{"print.job.printed"};
constexpr Topic<void> kFailed{"print.job.failed"};
constexpr Topic<void> kPrefix{"print.job"};
// kT and kTVoid share the name "t" but disagree on the payload. The mismatch test depends on that;
// tests that use just one of them see an ordinary topic.
constexpr Topic<int> kT{"t"};
constexpr Topic<void> kTVoid{"t"};

// The requires expression turns "this call compiles" into a bool, so the assertions below can also
// prove that a wrong call is rejected.
template <typename T, typename V>
concept Publishable = requires(Bus& bus, const base::Context& ctx, const Topic<T>& topic, V v) {
  bus.Publish(ctx, topic, v);
};
template <typename T, typename F>
concept Subscribable = requires(Bus& bus, const Topic<T>& topic, F fn) {
  bus.Subscribe(topic, fn);
};
using StringHandler = base::Status (*)(const base::Context&, const std::string&);
using IntHandler = base::Status (*)(const base::Context&, const int&);
using VoidHandler = base::Status (*)(const base::Context&);
// A const char* is accepted because Publish takes its payload as std::type_identity_t<T>: T comes
// from the topic alone, and the literal then converts to std::string.
static_assert(Publishable<std::string, std::string> && Publishable<std::string, const char*>);
static_assert(!Publishable<std::string, int> && !Publishable<int, std::string>);
// The payload overload excludes void, so a Topic<void> can be published only without a value.
static_assert(!Publishable<void, int>);
static_assert(Subscribable<std::string, StringHandler> && !Subscribable<std::string, IntHandler>);
static_assert(Subscribable<void, VoidHandler> && !Subscribable<void, StringHandler>);
static_assert(!Subscribable<int, VoidHandler>);

// Members are built in declaration order, so log has to stay ahead of the logger that writes to
// it.
struct BusFixture : ::testing::Test {
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  base::Logger logger{base::NewJSONHandler(log)};
  base::Context ctx = base::Background();
};

TEST_F(BusFixture, TopicsMatchExactlyAndHandlersRunInOrder) {
  auto bus = NewInMemoryBus(2, 10, logger);
  std::mutex mu;
  std::vector<std::string> seen;
  // The second handler counts down once for each of the two kPrinted events. It runs after the
  // first handler of its event, so once the latch opens, all four entries have been recorded.
  std::latch done(2);
  auto unsub1 = bus->Subscribe(kPrinted, [&](const base::Context&, const std::string& text) {
    std::lock_guard lock(mu);
    seen.push_back("first:" + text);
    return base::OkStatus();
  });
  auto unsub2 = bus->Subscribe(kPrinted, [&](const base::Context&, const std::string&) {
    {
      std::lock_guard lock(mu);
      seen.push_back("second");
    }
    done.count_down();
    return base::OkStatus();
  });
  auto unsub3 = bus->Subscribe(kPrefix, [&](const base::Context&) {
    ADD_FAILURE() << "no prefix matching";
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kFailed), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kPrinted, "a"), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kPrinted, "a"), IsOk());
  done.wait();
  bus->Stop();
  // Two events times two handlers make four entries; kFailed has no subscriber and adds none.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "first:a"), 2);
  // Within one event the handlers keep subscription order.
  for (size_t i = 0; i < seen.size(); ++i) {
    // Two workers may interleave the events, for example first, first, second, second, so the
    // check is that index 0 never holds "second".
    if (seen[i] == "second") {
      EXPECT_GT(i, 0u);
    }
  }
}

TEST_F(BusFixture, QueueBeforeStartAndFullQueue) {
  auto bus = NewInMemoryBus(8, 100, logger);
  std::atomic<int> got{0};
  std::latch all(100);
  auto unsub = bus->Subscribe(kT, [&](const base::Context&, const int&) {
    ++got;
    all.count_down();
    return base::OkStatus();
  });
  // No worker runs yet, so nothing leaves the queue: 100 events fill it exactly and the next one
  // is refused.
  for (int i = 0; i < 100; ++i) ASSERT_THAT(bus->Publish(ctx, kT, i), IsOk());
  EXPECT_THAT(bus->Publish(ctx, kT, 101),
              HasErrorText("event bus: channel full, dropping event t"));
  EXPECT_EQ(bus->Dropped(), 1u);
  ASSERT_THAT(bus->Start(), IsOk());
  all.wait();
  bus->Stop();
  EXPECT_EQ(got, 100);
}

// A handler that holds the only worker: the queue fills behind it, and every
// refused event is logged with its topic and counted, whoever published it.
TEST_F(BusFixture, RefusedEventsAreLoggedWithTheirTopicAndCounted) {
  // With one worker and room for two, event 0 sits in the handler, events 1 and 2 fill the queue,
  // and the next three publishes are refused.
  auto bus = NewInMemoryBus(1, 2, logger);
  base::Signal inside, release;
  std::atomic<int> got{0};
  auto unsub = bus->Subscribe(kT, [&](const base::Context&, const int& n) {
    if (n == 0) {
      inside.Raise();
      // The wait has a limit so that a failing test ends instead of hanging.
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(20)));
    }
    ++got;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kT, 0), IsOk());
  // Event 0 must have left the queue before the next two are published; otherwise it could still
  // hold a place and event 2 would be refused.
  ASSERT_TRUE(inside.WaitFor(std::chrono::seconds(20)));
  ASSERT_THAT(bus->Publish(ctx, kT, 1), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kT, 2), IsOk());
  struct Case {
    std::function<base::Status()> publish;
    std::string topic;
  };
  // Two of these topics have no subscriber: a full queue refuses an event whether or not anyone
  // listens.
  const std::vector<Case> cases = {
      {[&] { return bus->Publish(ctx, kT, 3); }, "t"},
      {[&] { return bus->Publish(ctx, kPrinted, "x"); }, "print.job.printed"},
      {[&] { return bus->Publish(ctx, kFailed); }, "print.job.failed"},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_THAT(c.publish(), HasErrorText("event bus: channel full, dropping event " + c.topic));
    // n is raised here, and the log check below needs the new value: the first case expects
    // "dropped":1, the third "dropped":3.
    EXPECT_EQ(bus->Dropped(), ++n);
    EXPECT_NE(log->Text().find(R"("level":"WARN","msg":"event bus: channel full, dropping event",)"
                               R"("event_type":")" +
                               c.topic + R"(","dropped":)" + std::to_string(n) + "}"),
              std::string::npos)
        << log->Text();
  }
  // The worker has to be let go before Stop, which waits for it to deliver events 1 and 2.
  release.Raise();
  bus->Stop();
  EXPECT_EQ(got, 3) << "the queued events are still delivered";
  EXPECT_EQ(bus->Dropped(), 3u);
}

TEST_F(BusFixture, StopDrainsAndNothingIsDeliveredAfter) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  auto unsub = bus->Subscribe(kT, [&](const base::Context&, const int&) {
    ++got;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  for (int i = 0; i < 5; ++i) ASSERT_THAT(bus->Publish(ctx, kT, i), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 5) << "queued events are drained by Stop";
  // Stop does not close the queue to publishers, but a later Start does not bring delivery back:
  // event 6 is accepted and the count stays at 5.
  ASSERT_THAT(bus->Publish(ctx, kT, 6), IsOk()) << "still accepted while there is room";
  ASSERT_THAT(bus->Start(), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 5);
}

TEST_F(BusFixture, UnsubscribeTwiceAndDuplicateSubscriptions) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  auto h = [&](const base::Context&) {
    ++got;
    return base::OkStatus();
  };
  // The same callable subscribed twice makes two independent subscriptions, so one event raises
  // got to 2.
  auto a = bus->Subscribe(kTVoid, h);
  auto b = bus->Subscribe(kTVoid, h);
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 2);
  // The second a() must do nothing, and in particular must not take away b's subscription to the
  // same topic. The calls also come after Stop, so removal has to work on a stopped bus.
  a();
  a();
  b();
}

TEST_F(BusFixture, FailingAndThrowingHandlersAreLoggedAndOthersStillRun) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> after{0};
  auto a = bus->Subscribe(kTVoid,
                          [](const base::Context&) -> base::Status { return base::Error("nope"); });
  // The exception must stop at this handler: the bus logs it as "handler panicked: kaboom" and
  // goes on to the third handler.
  auto b = bus->Subscribe(
      kTVoid, [](const base::Context&) -> base::Status { throw std::runtime_error("kaboom"); });
  auto c = bus->Subscribe(kTVoid, [&](const base::Context&) {
    ++after;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  // The second event needs the same single worker, so it is delivered only if the exception did
  // not end that thread.
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  bus->Stop();
  EXPECT_EQ(after, 2) << "the worker survived the throwing handler";
  std::string text = log->Text();
  // Handler ids follow the order of subscription, starting at 1.
  EXPECT_NE(
      text.find(R"("msg":"event handler error","event_type":"t","handler_id":1,"error":"nope")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("handler_id":2,"error":"handler panicked: kaboom")"), std::string::npos);
}

// Two declarations of one name that disagree on the payload: the handler of
// the other type is not called, and the bus reports it.
TEST_F(BusFixture, PayloadOfAnotherTypeIsReportedNotHandled) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> ints{0}, voids{0};
  auto a = bus->Subscribe(kT, [&](const base::Context&, const int&) {
    ++ints;
    return base::OkStatus();
  });
  auto b = bus->Subscribe(kTVoid, [&](const base::Context&) {
    ++voids;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  // The empty event runs the void handler and is a mismatch for the int handler; the 7 does the
  // reverse. Each handler therefore runs once and reports one error.
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kT, 7), IsOk());
  bus->Stop();
  EXPECT_EQ(ints, 1);
  EXPECT_EQ(voids, 1);
  std::string text = log->Text();
  EXPECT_NE(
      text.find(R"("handler_id":1,"error":"event bus: payload of t is not of its topic's type")"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("handler_id":2,"error":"event bus: payload of t is not of its topic's type")"),
      std::string::npos)
      << text;
}

TEST(TopicTest, NamesMadeAtRunTimeSurviveCopiesAndMoves) {
  std::string name = "print.job.";
  name += "a-status-long-enough-for-the-heap";
  Topic<int> made(name);
  Topic<int> copy = made;
  Topic<int> moved = std::move(made);
  // Moving a Topic copies it, so made can be given a new name without disturbing moved.
  made = Topic<int>(std::string("x"));
  // Overwriting the source text shows that the topics kept their own copy and do not view this
  // string.
  name.assign(name.size(), '?');
  EXPECT_EQ(copy.Name(), "print.job.a-status-long-enough-for-the-heap");
  EXPECT_EQ(moved.Name(), copy.Name());
  EXPECT_EQ(made.Name(), "x");
  Topic<int> shortName(std::string("p.j.s"));
  Topic<int> shortCopy = shortName;
  // Short strings usually sit inside the std::string object, so a copied view would still point
  // into shortName. Overwriting shortName would then change shortCopy's name.
  shortName = copy;
  EXPECT_EQ(shortCopy.Name(), "p.j.s") << "a short owned name lives in the topic itself";
  EXPECT_EQ(shortName.Name(), copy.Name());
  Topic<int> literal = kT;
  EXPECT_EQ(literal.Name().data(), kT.Name().data()) << "a literal name is not copied";
}

TEST_F(BusFixture, HandlerMayUnsubscribeItself) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  Unsubscribe self;
  // Guards self, which the test thread assigns and the handler calls from a worker.
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    self = bus->Subscribe(kTVoid, [&](const base::Context&) {
      ++got;
      std::lock_guard l(mu);
      // Removing a subscription from its own handler must not wait for the delivery in progress,
      // or this call would never return. The one worker takes the second event afterwards and
      // finds no handler, so got stays at 1.
      self();
      return base::OkStatus();
    });
  }
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  ASSERT_THAT(bus->Publish(ctx, kTVoid), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace viza::events::bus_test
