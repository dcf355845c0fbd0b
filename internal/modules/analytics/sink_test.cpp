/*
 * Drives the analytics sink against a loopback HTTP server and a queue file in a temporary
 * directory, and compares three views of the same events: the length in memory, the lines on disk
 * and the batches the server received. A test usually builds a sink with Make, enqueues texts from
 * Ev, and calls FlushOnce directly so that one call is one attempt; the few that call Start
 * exercise the loop's wake-ups and Stop. File writes happen on the sink's own writer, so a test
 * calls Sync, ends the sink or stops it before it reads the file. Time for backoff and sent_at
 * comes from a fake clock that the tests advance by hand.
 */
#include "internal/modules/analytics/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/base/writer.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/loopback/server.h"

namespace viza::analytics::sink_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using json = nlohmann::json;
using testing::loopback::Request;
using testing::loopback::Response;
using testing::loopback::Server;

using viza::testing::LogCapture;

// The text has no spaces or line feed, so it can be compared byte for byte with one line of the
// queue file. Ev(7) gives {"event_id":"e7","n":7}.
std::string Ev(int i) {
  return R"({"event_id":"e)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
}

// A missing file reads as no lines, just like an empty one, so an empty result does not prove that
// the file exists. A last line without a line feed still counts as a line.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Binary mode keeps line endings as given. The stream is a temporary that closes at the end of the
// statement, so the file is complete on return. It does not create directories, so the caller
// makes the parent first.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The half second makes the fraction in sent_at visible: .5 must come out as .500.
const base::Time kStart = base::ParseRFC3339("2024-05-01T12:00:00.5Z").value();

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // queue files.
    dir_ = fs::temp_directory_path() /
           ("viza-analytics-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could otherwise feed old
    // events into the first load.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The "q" directory is deliberately not created here: tests that seed the file create it, and
    // in the others the sink has to.
    path_ = (dir_ / "q" / "analytics_queue.jsonl").string();
    ASSERT_THAT(server_.Start(), IsOk());
    server_.Reply("/v1/events", 200, "{}");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With an hour between ticks, a started loop delivers during a test only when something wakes
  // it. A null transport selects the real HTTP one, so requests reach server_.
  std::shared_ptr<BriskoSink> Make(std::chrono::milliseconds tick = std::chrono::hours(1),
                                   std::shared_ptr<Transport> transport = nullptr) {
    return NewBriskoSink(server_.URL(), "wk_test_key", path_, std::move(transport), log_.Logger(),
                         {.clock = &clock_, .tickInterval = tick});
  }

  // The events of each batch the server received, in order.
  std::vector<std::vector<std::string>> Batches() {
    // Needs every body sent to the events route to be valid JSON whose batch entries carry a
    // string event_id. The server keeps requests for the whole test, so batches of an earlier sink
    // come first.
    std::vector<std::vector<std::string>> out;
    for (const Request& r : server_.Requests()) {
      if (r.path != "/v1/events") continue;
      std::vector<std::string> ids;
      json body = json::parse(r.body);
      for (const json& e : body["batch"]) ids.push_back(e["event_id"]);
      out.push_back(ids);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
  Server server_;
  LogCapture log_;
  // Sinks keep a pointer to this clock. They are locals of the test bodies and so are gone before
  // the fixture's members are destroyed.
  base::FakeClock clock_{kStart};
};

TEST_F(SinkTest, BatchRequestIsExactAndDeliveryEmptiesQueueAndFile) {
  auto sink = Make();
  sink->Enqueue(R"({"a":1,"event_id":"e1"})");
  // An empty text is ignored: three calls leave two events, and no blank line reaches the file.
  sink->Enqueue("");
  // The escape has to arrive unchanged in the file and in the request. Parsing and writing the
  // event again would turn it into a plain "<", so this shows that stored texts are passed on as
  // they are.
  sink->Enqueue(R"({"event_id":"e2","z":"\u003c"})");
  EXPECT_EQ(sink->QueueLen(), 2u);
  sink->Sync();
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{R"({"a":1,"event_id":"e1"})",
                                                    R"({"event_id":"e2","z":"\u003c"})"}));

  EXPECT_TRUE(sink->FlushOnce(base::Background()));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/events");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("X-Brisko-Write-Key"), "wk_test_key");
  EXPECT_EQ(reqs[0].body, R"({"batch":[{"a":1,"event_id":"e1"},{"event_id":"e2","z":"\u003c"}],)"
                          R"("sent_at":"2024-05-01T12:00:00.500Z"})");

  EXPECT_EQ(sink->QueueLen(), 0u);
  // Removing delivered events from the file is also work for the writer, so the file may lag
  // behind QueueLen until this returns.
  sink->Sync();
  EXPECT_TRUE(Lines(path_).empty());
  ASSERT_EQ(log_.Named("analytics flushed").size(), 1u);
  EXPECT_EQ(log_.Named("analytics flushed")[0]["count"], 2);
}

// The loop is not started, so passing the wake threshold sends nothing and the three calls make
// exactly three requests: 250 splits into 100, 100 and 50.
TEST_F(SinkTest, BatchesHoldAtMostOneHundredInQueueOrder) {
  auto sink = Make();
  for (int i = 1; i <= 250; ++i) sink->Enqueue(Ev(i));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink->FlushOnce(base::Background()));
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0].front(), "e1");
  EXPECT_EQ(batches[1].front(), "e101");
  EXPECT_EQ(batches[2].back(), "e250");
}

TEST_F(SinkTest, FailuresBackOffDoublingToFiveMinutes) {
  server_.Reply("/v1/events", 500, "down");
  auto sink = Make();
  sink->Enqueue(Ev(1));

  // The wait after failure n is 2 s doubled n - 1 times: the eighth gives 256 s, and the ninth
  // would give 512 s but is held at 300 s.
  const std::vector<int> waits = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  int hits = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    EXPECT_FALSE(sink->FlushOnce(base::Background()));
    EXPECT_EQ(server_.Hits("/v1/events"), ++hits);
    EXPECT_EQ(sink->NextAttempt(), clock_.Now() + std::chrono::seconds(waits[i]));
    auto warns = log_.Named("analytics flush failed, backing off");
    ASSERT_EQ(warns.size(), i + 1);
    EXPECT_EQ(warns.back()["status"], 500);
    EXPECT_EQ(warns.back()["attempt"], static_cast<int>(i + 1));
    // The log carries the wait as a count of nanoseconds, so 2 s appears as 2000000000.
    EXPECT_EQ(warns.back()["retry_in"],
              std::chrono::nanoseconds(std::chrono::seconds(waits[i])).count());

    // Ticks and wake-ups before the wait is over send nothing.
    clock_.Advance(std::chrono::seconds(waits[i]) - 1ns);
    // False here means the attempt was skipped, not that a post failed; the unchanged hit count
    // tells the two apart.
    EXPECT_FALSE(sink->FlushOnce(base::Background()));
    EXPECT_EQ(server_.Hits("/v1/events"), hits);
    // The clock now stands exactly at NextAttempt, and the next pass expects a request, so the
    // wait ends at that instant and not after it.
    clock_.Advance(1ns);
  }
  EXPECT_EQ(sink->QueueLen(), 1u);

  // An explicit flush clears the wait.
  EXPECT_FALSE(sink->FlushOnce(base::Background()));
  // The last pass left the clock at the end of its wait, so the call above was a real eleventh
  // attempt. It set a new wait, which gives TriggerFlush something to clear without the clock
  // moving.
  ++hits;
  sink->TriggerFlush();
  EXPECT_FALSE(sink->NextAttempt().has_value());
  server_.Reply("/v1/events", 204, "");
  EXPECT_TRUE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(server_.Hits("/v1/events"), hits + 1);
  EXPECT_EQ(sink->QueueLen(), 0u);
}

TEST_F(SinkTest, AnswersThatKeepOrDropTheBatch) {
  struct Case {
    int status;
    bool kept;
  };
  // A content rejection can never succeed and would block every later event;
  // a refused key, a missing route or rate limiting may pass later.
  const std::vector<Case> cases = {{500, true},  {503, true},  {401, true},  {403, true},
                                   {404, true},  {429, true},  {408, true},  {302, true},
                                   {400, false}, {413, false}, {422, false}, {201, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Reply("/v1/events", c.status, "");
    // A case that keeps its batch leaves two lines on disk. Without this the next sink would load
    // them and hold four events instead of two.
    fs::remove(path_);
    auto sink = Make();
    sink->Enqueue(Ev(1));
    sink->Enqueue(Ev(2));
    bool cleared = sink->FlushOnce(base::Background());
    sink->Sync();
    if (c.kept) {
      EXPECT_FALSE(cleared);
      EXPECT_EQ(sink->QueueLen(), 2u);
      EXPECT_EQ(Lines(path_).size(), 2u);
      EXPECT_TRUE(sink->NextAttempt().has_value());
    } else {
      EXPECT_TRUE(cleared);
      EXPECT_EQ(sink->QueueLen(), 0u);
      EXPECT_TRUE(Lines(path_).empty());
      EXPECT_FALSE(sink->NextAttempt().has_value());
    }
  }
  // The log gathers records across all cases. Only 400, 413 and 422 count as rejections; 201 also
  // empties the queue, but as a delivery.
  auto rejected = log_.Named("analytics batch rejected, dropped");
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0]["status"], 400);
  EXPECT_EQ(rejected[0]["count"], 2);
}

// Nothing listens on the port, so the attempt ends without an HTTP answer. It must back off like a
// server error and keep the event, with the cause in the log record.
TEST_F(SinkTest, NoAnswerCountsAsFailureWithStatusZero) {
  auto sink = NewBriskoSink("http://127.0.0.1:" + std::to_string(testing::loopback::UnusedPort()),
                            "k", path_, nullptr, log_.Logger(), {.clock = &clock_});
  sink->Enqueue(Ev(1));
  EXPECT_FALSE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(sink->QueueLen(), 1u);
  auto warns = log_.Named("analytics flush failed, backing off");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["status"], 0);
  EXPECT_TRUE(warns[0].contains("error"));
}

TEST_F(SinkTest, PanicInsideAnAttemptIsRecovered) {
  class Throwing : public Transport {
   public:
    PostResult Post(const base::Context&, const std::string&, const std::string&,
                    const std::string&) override {
      // The exception must not leave FlushOnce, where on the delivery loop's thread it would end
      // the process. The attempt counts as failed, the event stays queued, and the exception's
      // text is logged.
      throw std::runtime_error("boom");
    }
  };
  auto sink = Make(std::chrono::hours(1), std::make_shared<Throwing>());
  sink->Enqueue(Ev(1));
  EXPECT_FALSE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(sink->QueueLen(), 1u);
  auto recs = log_.Named("analytics flush panic recovered");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["panic"], "boom");
}

TEST_F(SinkTest, TwentiethEventWakesTheLoop) {
  auto sink = Make(std::chrono::hours(1));
  sink->Start();
  for (int i = 1; i <= 19; ++i) sink->Enqueue(Ev(i));
  // This event brings the queue to kWakeThreshold. If an earlier one had woken the loop, the first
  // batch would be smaller than 20.
  sink->Enqueue(Ev(20));
  ASSERT_TRUE(server_.WaitForHits("/v1/events", 1, 10s));
  sink->Stop(base::Background());
  auto batches = Batches();
  ASSERT_GE(batches.size(), 1u);
  // Nothing went out before the twentieth event.
  EXPECT_EQ(batches[0].size(), 20u);
}

TEST_F(SinkTest, TriggerFlushWakesTheLoop) {
  auto sink = Make(std::chrono::hours(1));
  sink->Start();
  sink->Enqueue(Ev(1));
  // One event is far below the wake threshold and the next tick is an hour away, so only this call
  // can cause the request awaited below.
  sink->TriggerFlush();
  ASSERT_TRUE(server_.WaitForHits("/v1/events", 1, 10s));
  sink->Stop(base::Background());
  EXPECT_EQ(sink->QueueLen(), 0u);
}

TEST_F(SinkTest, EventQueuedWhileBatchInFlightStaysQueuedAndInFile) {
  base::Signal inFlight, release;
  // The handler holds back its answer until the test raises release, which keeps the batch in
  // flight for as long as the test needs.
  server_.Handle("/v1/events", [&](const base::Context& ctx, const Request&) {
    inFlight.Raise();
    release.Wait(ctx);
    return Response{200, {}, "{}"};
  });
  auto sink = Make();
  sink->Enqueue(Ev(1));
  sink->Enqueue(Ev(2));
  // FlushOnce blocks until the answer comes, so it needs its own thread while this one enqueues.
  std::jthread flusher([&] { EXPECT_TRUE(sink->FlushOnce(base::Background())); });
  // Once the request has arrived, the batch is fixed as events 1 and 2. Enqueuing event 3 before
  // that could put it into the same batch.
  ASSERT_TRUE(inFlight.WaitFor(60s));
  sink->Enqueue(Ev(3));
  release.Raise();
  flusher.join();
  sink->Sync();
  EXPECT_EQ(sink->QueueLen(), 1u);
  // An accepted batch removes only the events it carried, not whatever is queued when the answer
  // arrives.
  EXPECT_EQ(Lines(path_), std::vector<std::string>{Ev(3)});
}

TEST_F(SinkTest, StopSendsFiveBatchesAndLeavesTheRestInTheFile) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += Ev(i) + "\n";
  fs::create_directories(fs::path(path_).parent_path());
  WriteText(path_, text);
  auto sink = Make(std::chrono::hours(1));
  EXPECT_EQ(sink->QueueLen(), 1000u);
  sink->Start();
  // The final flush is limited to five batches, so 5 x 100 events go out and e501 becomes the
  // oldest one left. Loading 1000 events must not wake the loop by itself, or more than five
  // requests would be seen.
  sink->Stop(base::Background());
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 5u);
  for (const auto& b : batches) EXPECT_EQ(b.size(), 100u);
  // Read without Sync, so this relies on Stop having brought the file up to date before it
  // returns.
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), Ev(501));
}

// The final flush belongs to a started loop. Without Start, Stop leaves the event in the file for
// the next run.
TEST_F(SinkTest, StopWithoutStartSendsNothing) {
  auto sink = Make();
  sink->Enqueue(Ev(1));
  sink->Stop(base::Background());
  EXPECT_EQ(server_.Hits("/v1/events"), 0);
  EXPECT_EQ(Lines(path_), std::vector<std::string>{Ev(1)});
}

TEST_F(SinkTest, LoadKeepsValidTrimmedLinesAndSurvivesATornLastLine) {
  fs::create_directories(fs::path(path_).parent_path());
  // Valid JSON of kMaxLineBytes + 8 characters, so only its length can be the reason it is
  // skipped.
  std::string longLine = "{\"x\":\"" + std::string(kMaxLineBytes, 'a') + "\"}";
  WriteText(path_, "\n  " + Ev(1) + "  \r\n\nnot json\n" + longLine + "\n\t" + Ev(2) +
                       "\n{\"event_id\":\"torn");
  {
    auto sink = Make();
    EXPECT_EQ(sink->QueueLen(), 2u);
    auto reloaded = log_.Named("analytics queue reloaded");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0]["count"], 2);
    // The file ends in a torn line without a line feed. The sink has to start a new line first, or
    // this event would be joined to the fragment and lost with it on the next load.
    sink->Enqueue(Ev(3));
  }
  // Only the torn line is lost; the event appended after it is whole.
  auto sink = Make();
  ASSERT_EQ(sink->QueueLen(), 3u);
  EXPECT_TRUE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(Batches().at(0), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(SinkTest, LoadKeepsNewestFiftyThousandAndLeavesFileAlone) {
  fs::create_directories(fs::path(path_).parent_path());
  std::string text;
  for (int i = 1; i <= 60000; ++i) text += Ev(i) + "\n";
  WriteText(path_, text);
  auto sink = Make();
  EXPECT_EQ(sink->QueueLen(), 50000u);
  sink->Sync();
  // Loading drops the oldest 10000 events from memory only; the file stays byte for byte the same,
  // and the first batch therefore starts at e10001.
  EXPECT_EQ(base::ReadFile(path_).value(), text);
  EXPECT_TRUE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(Batches().at(0).front(), "e10001");
}

TEST_F(SinkTest, FullQueueDropsOldestAndRewritesAfterAThousandDrops) {
  fs::create_directories(fs::path(path_).parent_path());
  std::string text;
  for (int i = 1; i <= 50000; ++i) text += Ev(i) + "\n";
  WriteText(path_, text);
  auto sink = Make();

  sink->Enqueue(Ev(50001));
  auto warns = log_.Named("analytics queue full, dropped oldest");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["dropped"], 1);
  EXPECT_EQ(warns[0]["cap"], 50000);
  EXPECT_EQ(sink->QueueLen(), 50000u);
  sink->Sync();
  // The dropped event leaves memory at once but its line stays, so the file holds one line more
  // than the queue.
  EXPECT_EQ(Lines(path_).size(), 50001u);  // grows until the rewrite

  // These 998 events bring the drops to 999, one short of kRewriteAfterDrops, so the file has
  // grown to 50999 lines.
  for (int i = 50002; i <= 50999; ++i) sink->Enqueue(Ev(i));
  sink->Sync();
  EXPECT_EQ(Lines(path_).size(), 50999u);
  sink->Enqueue(Ev(51000));  // the thousandth drop
  sink->Sync();
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 50000u);
  // After 51000 events with 50000 kept, the oldest is 51000 - 50000 + 1 = 1001.
  EXPECT_EQ(lines.front(), Ev(1001));
  EXPECT_EQ(lines.back(), Ev(51000));
  // The rewritten file keeps the mode the appends create it with.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Rewrites run while events keep coming at the cap (the writer takes the
// queue's blocks while the caller fills the last one): the file never loses,
// repeats or reorders an event, and reloads as the queue in memory.
TEST_F(SinkTest, RewritesWhileEnqueuingAtTheCapKeepTheFileInOrder) {
  fs::create_directories(fs::path(path_).parent_path());
  std::string text;
  for (int i = 1; i <= 50000; ++i) text += Ev(i) + "\n";
  WriteText(path_, text);
  auto sink = Make();
  // 8500 events beyond the cap cause 8500 drops, which spans several rewrites and ends between two
  // of them.
  constexpr int kLast = 58500;
  for (int i = 50001; i <= kLast; ++i) sink->Enqueue(Ev(i));
  sink->Sync();
  EXPECT_EQ(sink->QueueLen(), 50000u);
  auto lines = Lines(path_);
  ASSERT_GE(lines.size(), 50000u);
  ASSERT_LE(lines.size(), 51000u) << "a rewrite every thousand drops";
  // How many lines follow the last rewrite depends on the writer's timing, so the first number is
  // worked out from the count: 50500 lines would have to start at event 8001. From there each line
  // must be the next event.
  const int first = kLast - static_cast<int>(lines.size()) + 1;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], Ev(first + static_cast<int>(i))) << "line " << i;
  }
  // The destructor finishes the pending file writes, so the second sink loads a complete file and
  // no two sinks use it at once.
  sink.reset();
  auto again = Make();
  EXPECT_EQ(again->QueueLen(), 50000u);
  EXPECT_TRUE(again->FlushOnce(base::Background()));
  EXPECT_EQ(Batches().at(0).front(), "e" + std::to_string(kLast - 50000 + 1));
}

// Appends race the writer's passes (each takes the lines asked for so far
// and hands its buffer back): no line is lost, repeated or reordered.
TEST_F(SinkTest, AppendsRacingTheWriterKeepEveryLineInOrder) {
  auto sink = Make();
  constexpr int kEvents = 20000;
  for (int i = 1; i <= kEvents; ++i) {
    sink->Enqueue(Ev(i));
    // An occasional Sync lets the writer catch up, so the run covers both an idle writer and one
    // with a backlog. With 20000 events the queue stays below its cap, so every line comes from an
    // append and none from a rewrite.
    if (i % 5000 == 0) sink->Sync();
  }
  sink->Sync();
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(lines[i], Ev(i + 1)) << "line " << i;
}

// Events are stored a block of texts at a time; one longer than a block gets
// its own. Small and long events mixed keep their bytes and order in the
// file, its rewrite, the reload and the batches.
TEST_F(SinkTest, LongAndShortEventsKeepTheirBytesAndOrderAcrossBlocks) {
  auto event = [](int i, size_t pad) {
    return R"({"event_id":"e)" + std::to_string(i) + R"(","pad":")" + std::string(pad, 'x') +
           R"("})";
  };
  // The sizes repeat every six events. Counting starts at 1, so the first event is padded with
  // 70000 characters and the sixth with none.
  const size_t pads[] = {0, 70000, 10, 65520, 5, 300};
  std::vector<std::string> sent;
  auto sink = Make();
  for (int i = 1; i <= 150; ++i) {
    sent.push_back(event(i, pads[i % std::size(pads)]));
    sink->Enqueue(sent.back());
  }
  sink->Sync();
  EXPECT_EQ(Lines(path_), sent);

  ASSERT_TRUE(sink->FlushOnce(base::Background()));  // delivered: the file is rewritten
  sink->Sync();
  // The batch took events 1 to 100, so the rewritten file must hold exactly the other 50,
  // including long ones.
  const std::vector<std::string> rest(sent.begin() + 100, sent.end());
  EXPECT_EQ(Lines(path_), rest);
  std::vector<std::string> ids;
  for (int i = 1; i <= 100; ++i) ids.push_back("e" + std::to_string(i));
  EXPECT_EQ(Batches().at(0), ids);

  sink.reset();
  auto again = Make();
  EXPECT_EQ(again->QueueLen(), rest.size());
  ASSERT_TRUE(again->FlushOnce(base::Background()));
  // Index 1, because the server still holds the first sink's batch at index 0.
  EXPECT_EQ(Batches().at(1).front(), "e101");
  EXPECT_EQ(Batches().at(1).back(), "e150");
}

TEST_F(SinkTest, MemoryOnlyWithoutPath) {
  auto sink = NewBriskoSink(server_.URL(), "k", "", nullptr, log_.Logger(), {.clock = &clock_});
  sink->Enqueue(Ev(1));
  // With an empty path there is no file to catch up with, and Sync must still return instead of
  // waiting forever.
  sink->Sync();
  EXPECT_TRUE(sink->FlushOnce(base::Background()));
  EXPECT_EQ(Batches().size(), 1u);
}

}  // namespace
}  // namespace viza::analytics::sink_test
