#include "internal/events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::events {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// Collects log lines so tests can see what the bus reported.
class CaptureWriter : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct BusFixture : ::testing::Test {
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  base::Logger logger{base::NewJSONHandler(log)};
  base::Context ctx = base::Background();
};

TEST_F(BusFixture, TopicsMatchExactlyAndHandlersRunInOrder) {
  auto bus = NewInMemoryBus(2, 10, logger);
  std::mutex mu;
  std::vector<std::string> seen;
  std::latch done(2);
  auto unsub1 = bus->Subscribe("print.job.printed", [&](const base::Context&, const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back("first:" + std::any_cast<std::string>(e.Payload));
    return base::OkStatus();
  });
  auto unsub2 = bus->Subscribe("print.job.printed", [&](const base::Context&, const Event&) {
    {
      std::lock_guard lock(mu);
      seen.push_back("second");
    }
    done.count_down();
    return base::OkStatus();
  });
  auto unsub3 = bus->Subscribe("print.job", [&](const base::Context&, const Event&) {
    ADD_FAILURE() << "no prefix matching";
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"print.job.failed", {}}), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"print.job.printed", std::string("a")}), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"print.job.printed", std::string("a")}), IsOk());
  done.wait();
  bus->Stop();
  ASSERT_EQ(seen.size(), 4u);
  // Within one event the handlers keep subscription order.
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == "second") {
      EXPECT_GT(i, 0u);
    }
  }
}

TEST_F(BusFixture, QueueBeforeStartAndFullQueue) {
  auto bus = NewInMemoryBus(8, 100, logger);
  std::atomic<int> got{0};
  std::latch all(100);
  auto unsub = bus->Subscribe("t", [&](const base::Context&, const Event&) {
    ++got;
    all.count_down();
    return base::OkStatus();
  });
  for (int i = 0; i < 100; ++i) ASSERT_THAT(bus->Publish(ctx, Event{"t", i}), IsOk());
  EXPECT_THAT(bus->Publish(ctx, Event{"t", 101}),
              HasErrorText("event bus: channel full, dropping event t"));
  ASSERT_THAT(bus->Start(), IsOk());
  all.wait();
  bus->Stop();
  EXPECT_EQ(got, 100);
}

TEST_F(BusFixture, StopDrainsAndNothingIsDeliveredAfter) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  auto unsub = bus->Subscribe("t", [&](const base::Context&, const Event&) {
    ++got;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  for (int i = 0; i < 5; ++i) ASSERT_THAT(bus->Publish(ctx, Event{"t", i}), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 5) << "queued events are drained by Stop";
  ASSERT_THAT(bus->Publish(ctx, Event{"t", 6}), IsOk()) << "still accepted while there is room";
  ASSERT_THAT(bus->Start(), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 5);
}

TEST_F(BusFixture, UnsubscribeTwiceAndDuplicateSubscriptions) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  Handler h = [&](const base::Context&, const Event&) {
    ++got;
    return base::OkStatus();
  };
  auto a = bus->Subscribe("t", h);
  auto b = bus->Subscribe("t", h);
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"t", {}}), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 2);
  a();
  a();
  b();
}

TEST_F(BusFixture, FailingAndThrowingHandlersAreLoggedAndOthersStillRun) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> after{0};
  auto a = bus->Subscribe("t", [](const base::Context&, const Event&) -> base::Status {
    return base::Error("nope");
  });
  auto b = bus->Subscribe("t", [](const base::Context&, const Event&) -> base::Status {
    throw std::runtime_error("kaboom");
  });
  auto c = bus->Subscribe("t", [&](const base::Context&, const Event&) {
    ++after;
    return base::OkStatus();
  });
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"t", {}}), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"t", {}}), IsOk());
  bus->Stop();
  EXPECT_EQ(after, 2) << "the worker survived the throwing handler";
  std::string text = log->Text();
  EXPECT_NE(text.find(R"("msg":"event handler error","event_type":"t","handler_id":1,"error":"nope")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("handler_id":2,"error":"handler panicked: kaboom")"), std::string::npos);
}

TEST_F(BusFixture, HandlerMayUnsubscribeItself) {
  auto bus = NewInMemoryBus(1, 10, logger);
  std::atomic<int> got{0};
  Unsubscribe self;
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    self = bus->Subscribe("t", [&](const base::Context&, const Event&) {
      ++got;
      std::lock_guard l(mu);
      self();
      return base::OkStatus();
    });
  }
  ASSERT_THAT(bus->Start(), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"t", {}}), IsOk());
  ASSERT_THAT(bus->Publish(ctx, Event{"t", {}}), IsOk());
  bus->Stop();
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace viza::events
