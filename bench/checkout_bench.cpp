// The checkout cart at the size of a large sale: 200 lines, each with two
// options, content classes on some.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/cart_tax.h"
#include "internal/modules/checkout/snapshot.h"

namespace viza::checkout {
namespace {

using base::Decimal;

constexpr int kLines = 200;

Decimal D(const char* text) { return Decimal::Parse(text).value(); }

SearchResult Product(int i) {
  SearchResult p;
  p.PublicID = "prod-" + std::to_string(i);
  p.Name = "Product number " + std::to_string(i);
  p.Price = "1250.50";
  p.Currency = "NGN";
  p.Barcode = "50123456" + std::to_string(10000 + i);
  p.ImageURL = "https://cdn.example/p/" + std::to_string(i) + ".png";
  p.AvailableStock = "42";
  if (i % 5 == 0) {
    p.ContentClasses = {"alcohol"};
    p.MinAge = 18;
  }
  return p;
}

std::vector<SelectedOption> Options(int i) {
  return {
      SelectedOption{"size-" + std::to_string(i % 3), "Large", "Size", D("1"), D("200.00")},
      SelectedOption{"extra-" + std::to_string(i % 7), "Cheese", "Extras", D("2"), D("150.25")}};
}

void Fill(Cart& cart) {
  for (int i = 0; i < kLines; ++i) cart.AddConfiguredItem(Product(i), D("1250.50"), Options(i));
}

// Adding one more unit of the last line's configuration: the whole cart is
// walked before the merge.
void BM_AddConfiguredItem200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  SearchResult p = Product(kLines - 1);
  std::vector<SelectedOption> opts = Options(kLines - 1);
  Decimal price = D("1250.50");
  for (auto _ : state) cart.AddConfiguredItem(p, price, opts);
}
BENCHMARK(BM_AddConfiguredItem200);

// Snapshot, encode, decode and restore: what parking a tab and bringing it
// back costs.
void BM_SnapshotRoundTrip200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  Cart target;
  for (auto _ : state) {
    CartSnapshot s = cart.Snapshot();
    auto text = EncodeCartSnapshot(s);
    auto back = DecodeCartSnapshot(*text);
    target.Restore(std::move(*back));
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_SnapshotRoundTrip200)->Unit(benchmark::kMicrosecond);

void BM_SnapshotEncode200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  CartSnapshot s = cart.Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeCartSnapshot(s));
}
BENCHMARK(BM_SnapshotEncode200)->Unit(benchmark::kMicrosecond);

void BM_SnapshotDecode200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  std::string text = *EncodeCartSnapshot(cart.Snapshot());
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeCartSnapshot(text));
}
BENCHMARK(BM_SnapshotDecode200)->Unit(benchmark::kMicrosecond);

void BM_SnapshotParseOnly200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  std::string text = *EncodeCartSnapshot(cart.Snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(base::ParseJSONValue(text));
}
BENCHMARK(BM_SnapshotParseOnly200)->Unit(benchmark::kMicrosecond);

// Cart tax with three rules of all three charge bases, an order discount and
// a coupon to spread.
void BM_ComputeCartTax200(benchmark::State& state) {
  Cart cart;
  Fill(cart);
  cart.SetOrderDiscount(D("7.5"), "percentage");
  cart.SetCoupon(AppliedCoupon{"SAVE", "d1", "Deal", D("500"), false});
  connect::TaxRulesetWire wire;
  wire.Enabled = true;
  wire.RoundingStrategy = "half_up_invoice";
  wire.Places = 2;
  wire.Lines = {{"7.5", "", "VAT"}, {"1", "previous_row", "Levy"}, {"0.5", "grand_total", "Fund"}};
  std::optional<connect::TaxRulesetWire> w = wire;
  for (auto _ : state) benchmark::DoNotOptimize(computeCartTax(w, cart));
}
BENCHMARK(BM_ComputeCartTax200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::checkout
