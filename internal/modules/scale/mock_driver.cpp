/*
 * Keeps one reading in memory and serves it through the driver interface. SetWeight, Tare and Zero
 * replace it under the exclusive lock; Read and Stream take copies through Snapshot under the
 * shared lock. No reader therefore sees a new value beside an old unit or status.
 */
#include "internal/modules/scale/mock_driver.h"

#include <mutex>

namespace viza::scale {

namespace {
constexpr std::chrono::milliseconds kMockStreamPeriod{150};
}  // namespace

MockDriver::MockDriver() {
  reading_.Unit = kUnitKilogram;
  reading_.Status = kStatusZero;
  reading_.Timestamp = base::Now();
}

void MockDriver::SetWeight(double value, const scale::Unit& unit, bool stable) {
  std::unique_lock lock(mu_);
  reading_ =
      WeightReading{value, unit, std::string(stable ? kStatusStable : kStatusMotion), base::Now()};
}

WeightReading MockDriver::Snapshot() const {
  std::shared_lock lock(mu_);
  return reading_;
}

// Nothing is held open, so a caller that still has the mock can go on using it.
base::Status MockDriver::Close() { return {}; }

base::Status MockDriver::Read(const base::Context&, WeightReading* reading) {
  *reading = Snapshot();
  if (!reading->Stable()) return ErrNotStable;
  return {};
}

base::Status MockDriver::Stream(const base::Context& ctx, ReadingChannel& out) {
  auto next = base::Context::Clock::now() + kMockStreamPeriod;
  while (ctx.WaitUntil(next)) {
    out.TrySend(Snapshot());
    // Counted from the deadline, not from now, to avoid drift: a wake at 160 ms still makes 300 ms
    // the next tick.
    next += kMockStreamPeriod;
    // Ticks missed while the thread was held up are dropped, not caught up.
    if (auto now = base::Context::Clock::now(); next < now) next = now + kMockStreamPeriod;
  }
  return ctx.Err();
}

// The unit stays: 2.5 lb becomes 0 lb. No offset is kept, so a later SetWeight(5, ...) reads 5.
void MockDriver::setZero() {
  std::unique_lock lock(mu_);
  reading_.Value = 0;
  reading_.Status = kStatusZero;
  reading_.Timestamp = base::Now();
}

base::Status MockDriver::Tare() {
  setZero();
  return {};
}

base::Status MockDriver::Zero() {
  setZero();
  return {};
}

std::shared_ptr<MockDriver> NewMockDriver() { return std::make_shared<MockDriver>(); }

base::Result<std::shared_ptr<Driver>> NewMockDriverFromConfig(const Config&) {
  return std::shared_ptr<Driver>(NewMockDriver());
}

}  // namespace viza::scale
