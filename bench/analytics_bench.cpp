// Product analytics on the caller's thread: recording one event through the
// facade into the disk-backed queue, and the queue's append rate up to its
// 50,000-event cap with the file caught up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/modules/analytics/facade.h"
#include "internal/modules/analytics/sink.h"

namespace {

namespace fs = std::filesystem;
using viza::analytics::BriskoSink;
using viza::analytics::NewBriskoSink;

std::string QueueFile(const char* name) {
  fs::path dir = fs::temp_directory_path() /
                 ("viza-analytics-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return (dir / "analytics_queue.jsonl").string();
}

// Nothing listens there, and the loop is never started: delivery plays no part.
std::shared_ptr<BriskoSink> MakeSink(const std::string& path) {
  return NewBriskoSink("http://127.0.0.1:9", "wk_bench", path, nullptr, viza::base::Logger());
}

void BM_Track(benchmark::State& state) {
  const std::string path = QueueFile("track");
  auto sink = MakeSink(path);
  auto facade = viza::analytics::NewFacade(sink, "01HXDEVICE0000000000000000", "v1.4.6",
                                           viza::base::Logger());
  facade.SetContext("store-1", "org-1");
  facade.Identify("user-1");
  const nlohmann::json props = {{"order_id", "A-17"}, {"total", 1312.5},      {"currency", "NGN"},
                                {"items", 40},        {"channel", "counter"}, {"paid", true}};
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    facade.Track("order_created", props);
    auto t1 = std::chrono::steady_clock::now();
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  sink->Sync();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
  state.counters["queued"] = static_cast<double>(sink->QueueLen());
  sink.reset();
  fs::remove_all(fs::path(path).parent_path());
}
BENCHMARK(BM_Track);

// Track with the queue held at its cap: every call drops the oldest event,
// and every 1,000 drops the writer rewrites the file from the queue while
// the calls go on. Each pass is 20,000 calls; p999_us is the figure that a
// frame on the caller's thread feels, over_250us the calls that took longer
// than a quarter of a millisecond.
void BM_TrackAtCap(benchmark::State& state) {
  const std::string path = QueueFile("cap");
  auto sink = MakeSink(path);
  auto facade = viza::analytics::NewFacade(sink, "01HXDEVICE0000000000000000", "v1.4.6",
                                           viza::base::Logger());
  facade.SetContext("store-1", "org-1");
  facade.Identify("user-1");
  const nlohmann::json props = {{"order_id", "A-17"}, {"total", 1312.5},      {"currency", "NGN"},
                                {"items", 40},        {"channel", "counter"}, {"paid", true}};
  for (size_t i = 0; i < viza::analytics::kMaxQueuedEvents; ++i) {
    facade.Track("order_created", props);
  }
  sink->Sync();
  constexpr int kCalls = 20000;
  std::vector<double> micros;
  micros.reserve(kCalls * 8);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      facade.Track("order_created", props);
      auto t1 = std::chrono::steady_clock::now();
      if (micros.size() < micros.capacity()) {
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }
  sink->Sync();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p999_us"] = micros[micros.size() * 999 / 1000];
    state.counters["p9999_us"] = micros[micros.size() * 9999 / 10000];
    state.counters["max_us"] = micros.back();
    // Calls a frame would feel, however the machine's own noise falls.
    state.counters["over_250us"] =
        static_cast<double>(micros.end() - std::upper_bound(micros.begin(), micros.end(), 250.0));
  }
  state.counters["queued"] = static_cast<double>(sink->QueueLen());
  sink.reset();
  fs::remove_all(fs::path(path).parent_path());
}
BENCHMARK(BM_TrackAtCap)->Iterations(5)->Unit(benchmark::kMillisecond);

// 50,000 events of a typical size appended, then waiting for the file.
void BM_QueueAppendToCap(benchmark::State& state) {
  const std::string event =
      R"({"anonymous_id":"01HXDEVICE0000000000000000","app_version":"v1.4.6",)"
      R"("client_ts":"2024-05-01T12:00:00.123Z","consent":"not_required",)"
      R"("event_id":"6f1c2a8e-1b7d-4c1e-9d8a-2f0e5b3c4d5e","event_name":"order_created",)"
      R"("org_id":"org-1","platform":"linux","properties":{"currency":"NGN","total":1312.5},)"
      R"("schema_version":1,"session_id":"linux.0b7e2a6c-1d2e-4f3a-8b9c-0d1e2f3a4b5c",)"
      R"("store_id":"store-1","surface":"viza","user_id":"user-1"})";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = QueueFile("append");
    auto sink = MakeSink(path);
    state.ResumeTiming();
    for (size_t i = 0; i < viza::analytics::kMaxQueuedEvents; ++i) sink->Enqueue(event);
    sink->Sync();
    state.PauseTiming();
    if (sink->QueueLen() != viza::analytics::kMaxQueuedEvents) state.SkipWithError("queue short");
    sink.reset();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(viza::analytics::kMaxQueuedEvents));
}
BENCHMARK(BM_QueueAppendToCap)->Unit(benchmark::kMillisecond);

}  // namespace
