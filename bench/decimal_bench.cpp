// Decimal arithmetic on the values a cart line sees (small, inline) and on
// the long fractions of tax division (heap coefficients).
#include <benchmark/benchmark.h>

#include "internal/base/decimal.h"

namespace viza::base {
namespace {

// The operands are parsed before the loop, so a pass times a single operation, and DoNotOptimize
// keeps its unused result from being dropped. BM_ParseAndString is the exception: there the
// parsing is part of what is measured.
Decimal D(const char* text) { return Decimal::Parse(text).value(); }

void BM_AddSmall(benchmark::State& state) {
  // The scales differ, so 3.7 has to be lined up as 3.70 before the sum, 16.20.
  Decimal a = D("12.50"), b = D("3.7");
  for (auto _ : state) {
    Decimal c = a + b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_AddSmall);

void BM_AddBig(benchmark::State& state) {
  // The coefficients have 22 and 24 digits, more than 64 bits can hold. The exact sum is
  // 99.99999999999999999999675.
  Decimal a = D("93.02325581395348837209"), b = D("6.97674418604651162790675");
  for (auto _ : state) {
    Decimal c = a + b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_AddBig);

void BM_MulSmall(benchmark::State& state) {
  // The trailing zeros count: 4535 times 750000000000000 is about 3.4e18, which still fits a
  // signed 64-bit integer.
  Decimal a = D("45.35"), b = D("0.0750000000000000");
  for (auto _ : state) {
    Decimal c = a * b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_MulSmall);

void BM_MulBig(benchmark::State& state) {
  // The same factor on a 22-digit coefficient gives a product of 37 digits.
  Decimal a = D("93.02325581395348837209"), b = D("0.0750000000000000");
  for (auto _ : state) {
    Decimal c = a * b;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_MulBig);

void BM_RoundHalfEvenSmall(benchmark::State& state) {
  // No tie arises here: the digits cut off, 125, are below half, so the result is 3.40.
  Decimal a = D("3.40125");
  for (auto _ : state) {
    Decimal c = a.Round(2, RoundingMode::kHalfEven);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RoundHalfEvenSmall);

void BM_RoundHalfAwayBig(benchmark::State& state) {
  Decimal a = D("6.97674418604651162790675");
  for (auto _ : state) {
    Decimal c = a.Round(2, RoundingMode::kHalfAwayFromZero);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RoundHalfAwayBig);

void BM_Div16(benchmark::State& state) {
  // The quotient never ends, so the 16 places decide where it stops: 4.6511627906976744.
  Decimal a = D("500.00"), b = D("107.50");
  for (auto _ : state) {
    Result<Decimal> c = a.Div(b, 16, RoundingMode::kHalfAwayFromZero);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Div16);

void BM_CopySmall(benchmark::State& state) {
  Decimal a = D("12.50");
  for (auto _ : state) {
    Decimal c = a;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopySmall);

void BM_CopyBig(benchmark::State& state) {
  Decimal a = D("6.97674418604651162790675");
  for (auto _ : state) {
    Decimal c = a;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyBig);

void BM_ParseAndString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Decimal::Parse("1234.50").value().String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseAndString);

}  // namespace
}  // namespace viza::base
