#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/ids.h"
#include "internal/base/json.h"

namespace {

std::string SampleJob() {
  std::string items;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) items += ",";
    items += R"({"name":"Jollof rice <large> & chicken","qty":2,"price":12.50,"sku":"SKU-)" +
             std::to_string(i) + R"(","mods":["extra pepper","no onions"]})";
  }
  return R"({"id":4711,"job_id":"4711","kind":"customer_receipt","order_number":"A-17",)"
         R"("payload":{"items":[)" +
         items + R"(],"total":"1,312.50","currency":"NGN"}})";
}

void BM_ParseJSONValue(benchmark::State& state) {
  const std::string text = SampleJob();
  for (auto _ : state) {
    auto v = viza::base::ParseJSONValue(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJSONValue);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string text = SampleJob();
  for (auto _ : state) {
    auto v = viza::base::ParseJSON(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNlohmann);

void BM_CanonicalJSON(benchmark::State& state) {
  const auto v = *viza::base::ParseJSONValue(SampleJob());
  for (auto _ : state) {
    auto out = viza::base::CanonicalJSON(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalJSON);

void BM_NewULID(benchmark::State& state) {
  viza::base::ULIDGenerator gen;
  for (auto _ : state) {
    auto id = gen.New();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NewULID);

}  // namespace
