// Decoding one page of 200 listed orders, as each list refresh does.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/modules/incoming_orders/models.h"

namespace viza::incoming_orders {
namespace {

std::string Page(int n) {
  std::string s = R"({"count":)" + std::to_string(n) + R"(,"results":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":"e)" + std::to_string(i) +
         R"(","reference":"R-1001","channel":"marketplace","status":"pending_acceptance",)"
         R"("customer_name":"Ada","customer_phone":2348012345678,"item_count":3,"total":"12.50",)"
         R"("currency":"NGN","time_since_placed":"2 min","requires_acceptance":true,)"
         R"("capabilities":{"can_accept":true,"can_reject":true,"is_unresolved":true},)"
         R"("created_at":"2026-03-01T11:58:00Z","expires_at":null,)"
         R"("thread_ref":{"channel_id":"c1","unread_count":"2"}})";
  }
  return s + "]}";
}

void BM_DecodePage200(benchmark::State& state) {
  const std::string text = Page(200);
  for (auto _ : state) {
    auto v = base::ParseJSONValue(text);
    size_t n = 0;
    for (const base::JSONValue& item : v->Find("results")->Items()) {
      auto e = DecodeEntry(item);
      n += e.ok() ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodePage200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::incoming_orders
