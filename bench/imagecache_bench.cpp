// The product image cache is asked for every thumbnail on every frame: a
// hit must cost well under a microsecond, and a frame full of new URLs must
// return at once while the downloads queue behind it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/image/image.h"
#include "internal/base/log.h"
#include "internal/testing/loopback/server.h"
#include "internal/ui/imagecache/imagecache.h"

namespace viza::ui::imagecache {
namespace {

void BM_GetHit(benchmark::State& state) {
  viza::testing::loopback::Server server;
  if (!server.Start().ok()) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  server.Reply("/p.png", 200, std::move(base::EncodePNG(base::NewImage(64, 64))).value());
  auto cache = Cache::New(nullptr, {.AllowHTTP = true});
  const std::string url = server.URL("/p.png");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cache->Get(url).Ready && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!cache->Get(url).Ready) {
    state.SkipWithError("the picture never arrived");
    return;
  }
  for (auto _ : state) {
    Result r = cache->Get(url);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetHit);

// 300 URLs no cache has seen, asked for in one frame, from a server that
// takes its time (it answers when the cache goes).
void BM_FrameOfNewURLs(benchmark::State& state) {
  viza::testing::loopback::Server server;
  if (!server.Start().ok()) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) {
    const std::string path = "/p" + std::to_string(i) + ".png";
    server.Handle(path, [](const base::Context& ctx, const auto&) {
      if (ctx.WaitFor(std::chrono::seconds(2))) {
      }
      return viza::testing::loopback::Response{404};
    });
    urls.push_back(server.URL(path));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = Cache::New(nullptr, {.AllowHTTP = true});
    state.ResumeTiming();
    for (const auto& u : urls) benchmark::DoNotOptimize(cache->Get(u));
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["urls"] = 300;
}
BENCHMARK(BM_FrameOfNewURLs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::ui::imagecache
