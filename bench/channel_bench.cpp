// Channel costs: an uncontended send and receive pair on one thread, and
// values handed from one thread to another.
#include <benchmark/benchmark.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace viza::base {
namespace {

void BM_TrySendTryReceive(benchmark::State& state) {
  Channel<int> ch(100);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
}
BENCHMARK(BM_TrySendTryReceive);

void BM_CrossThreadSendReceive(benchmark::State& state) {
  Channel<int> ch(static_cast<size_t>(state.range(0)));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread consumer([&ch, c = ctx] {
    while (ch.Receive(c)) {
    }
  });
  for (auto _ : state) {
    while (!ch.TrySend(1)) std::this_thread::yield();
  }
  cancel();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossThreadSendReceive)->Arg(1)->Arg(100);

}  // namespace
}  // namespace viza::base
