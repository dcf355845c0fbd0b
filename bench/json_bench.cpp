/*
 * Times the JSON code on one made-up job of 40 items: parsing the text into two document models,
 * decoding a parsed document into structs, and writing it back in canonical form; making a new ID
 * is timed as well. SampleJob supplies the text to each JSON benchmark, which prepares its input
 * before the loop so that building it is not measured. For decoding, wire::DecodeFields is given a
 * WireJob, and the WireFields overloads lead from the job to its payload and on to the items.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"

namespace {

// The values are chosen to exercise the readers: names contain <, > and &, the price is a bare
// number, the total is a quoted one with a comma, and the same digits appear as a number in id and
// as a string in job_id.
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
  // Bytes handled are passes times the text's length, from which the library reports a rate that
  // can be compared between the two parsers.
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

// The sample job as a cloud record read with base::wire.
struct WireItem {
  std::string Name;
  int64_t Qty = 0;
  std::string Price;
  std::string SKU;
  std::vector<std::string> Mods;
};
struct WirePayload {
  std::vector<WireItem> Items;
  std::string Total;
  std::string Currency;
};
struct WireJob {
  int64_t ID = 0;
  std::string JobID;
  std::string Kind;
  std::string OrderNumber;
  WirePayload Payload;
};

namespace wire = viza::base::wire;

// The constraint ties this overload to WireItem, so the three WireFields templates do not compete
// for one type. The names given here must match the keys in SampleJob.
template <class IO, wire::Is<WireItem> T>
void WireFields(IO& io, T& v) {
  io("name", v.Name);
  io("qty", v.Qty);
  // The price is a number in the document but a string in the struct, hence Text; the total below
  // is already quoted and takes the plain call.
  io.Text("price", v.Price);
  io("sku", v.SKU);
  io("mods", v.Mods);
}
template <class IO, wire::Is<WirePayload> T>
void WireFields(IO& io, T& v) {
  io("items", v.Items);
  io("total", v.Total);
  io("currency", v.Currency);
}
template <class IO, wire::Is<WireJob> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("job_id", v.JobID);
  io("kind", v.Kind);
  io("order_number", v.OrderNumber);
  io("payload", v.Payload);
}

// Decoding alone, from a document parsed once: the field reader's cost over
// each document model.
template <class Doc>
void BM_WireDecode(benchmark::State& state) {
  Doc doc;
  // Each model has its own parser. The choice is made at compile time, so the branch for the other
  // model is dropped and need not fit Doc.
  if constexpr (std::is_same_v<Doc, viza::base::JSONValue>) {
    doc = *viza::base::ParseJSONValue(SampleJob());
  } else {
    doc = *viza::base::ParseJSON(SampleJob());
  }
  for (auto _ : state) {
    // A new job for each pass, so no pass gains from strings or vectors that an earlier one has
    // already grown.
    WireJob job;
    auto st = wire::DecodeFields(doc, job, "WireJob");
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_WireDecode<nlohmann::json>);
BENCHMARK(BM_WireDecode<viza::base::JSONValue>);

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
