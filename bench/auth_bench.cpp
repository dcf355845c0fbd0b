// The checks the window's frame task runs on every frame, the phone parsing
// of the sign-in screen, and building the phone country list.
#include <benchmark/benchmark.h>

#include "internal/base/log.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/modules/auth/permissions.h"

namespace {

using viza::auth::PermissionChecker;

// The static's initializer builds the checker on the first call and later calls return the same
// object, so both permission benchmarks measure against one filled permission set. It is never
// deleted, so no destructor runs for it at exit.
PermissionChecker& Checker() {
  static PermissionChecker* pc = [] {
    auto* c = new PermissionChecker(nullptr, viza::base::Logger());
    c->Replace(viza::auth::DefaultDedozPermissions(), "42");
    return c;
  }();
  return *pc;
}

void BM_Can(benchmark::State& state) {
  PermissionChecker& pc = Checker();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pc.Can("cash_management", "perform_spot_check"));
    benchmark::DoNotOptimize(pc.Can("order", "refund"));
  }
  // Two checks run in each iteration, so the count is doubled to make the reported rate one of
  // single checks.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Can);

void BM_ModeChecks(benchmark::State& state) {
  PermissionChecker& pc = Checker();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pc.CanAccessCheckoutMode());
    benchmark::DoNotOptimize(pc.CanAccessToolsMode());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ModeChecks);

void BM_ParsePhoneIdentifier(benchmark::State& state) {
  // Loads the library's tables once, outside the timing.
  benchmark::DoNotOptimize(viza::auth::ParsePhoneIdentifier("0803 123 4567", "NG"));
  // The two inputs differ on purpose: the first is in national form and depends on the region,
  // given here in lower case, while the second carries its own +44 prefix although the region
  // passed is NG.
  for (auto _ : state) {
    benchmark::DoNotOptimize(viza::auth::ParsePhoneIdentifier("0803 123 4567", "ng"));
    benchmark::DoNotOptimize(viza::auth::ParsePhoneIdentifier("+44 7400 123456", "NG"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ParsePhoneIdentifier);

void BM_BuildPhoneCountries(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(viza::auth::BuildPhoneCountries());
  }
}
BENCHMARK(BM_BuildPhoneCountries)->Unit(benchmark::kMillisecond);

}  // namespace
