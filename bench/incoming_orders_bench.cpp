// Decoding one page of 200 listed orders, as each list refresh does, and
// reading the tracked orders, as the window does every frame.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {
namespace {

// Writes the response by hand, with a comma before each result but the first. Page(0) gives a
// count of 0 and an empty results array.
std::string Page(int n) {
  std::string s = R"({"count":)" + std::to_string(n) + R"(,"results":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    // The phone is a bare number and unread_count a quoted one, so the decoder has to cope with
    // both forms; expires_at is null.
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
    auto page = DecodeListResponse(text);
    benchmark::DoNotOptimize(page.ok() ? page->Results.size() : 0);
  }
}
BENCHMARK(BM_DecodePage200)->Unit(benchmark::kMicrosecond);

void BM_TrackerEntries250(benchmark::State& state) {
  auto page = DecodeListResponse(Page(250));
  Tracker tracker(nullptr, nullptr, nullptr, base::Logger());
  for (auto e : page->Results) {
    // The minute comes from the length of the ID: e0 to e9 give 12, e10 to e99 give 13 and e100 to
    // e249 give 14. The 250 entries share three times, so an ordering by time meets long runs of
    // equal values.
    e.CreatedAt = "2026-03-01T11:" + std::to_string(10 + e.ID.size()) + ":00Z";
    tracker.Upsert(e);
  }
  for (auto _ : state) {
    auto entries = tracker.Entries();
    benchmark::DoNotOptimize(entries.data());
  }
  // Read after the timed loop, this shows how many of the 250 upserted entries the tracker holds.
  state.counters["tracked"] = static_cast<double>(tracker.Count());
}
BENCHMARK(BM_TrackerEntries250)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::incoming_orders
