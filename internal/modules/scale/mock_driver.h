// The operator-fed scale: its reading is whatever was last set by hand.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>

#include "internal/modules/scale/config.h"
#include "internal/modules/scale/driver.h"

namespace viza::scale {

class MockDriver final : public Driver {
 public:
  // 0 "kg", "zero", now.
  MockDriver();

  // value and unit with "stable" or "motion", now.
  void SetWeight(double value, const scale::Unit& unit, bool stable);
  WeightReading Snapshot() const;

  base::Status Close() override;
  // ErrNotStable unless the reading is stable and above 0.
  base::Status Read(const base::Context& ctx, WeightReading* reading) override;
  // Offers the current reading every 150 ms until ctx ends.
  base::Status Stream(const base::Context& ctx, ReadingChannel& out) override;
  base::Status Tare() override;
  base::Status Zero() override;

 private:
  void setZero();

  mutable std::shared_mutex mu_;
  WeightReading reading_;
};

std::shared_ptr<MockDriver> NewMockDriver();
// Ignores every field, Enabled included.
base::Result<std::shared_ptr<Driver>> NewMockDriverFromConfig(const Config& cfg);

}  // namespace viza::scale
