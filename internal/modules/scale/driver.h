// The weighing scale's device layer: one reading, the driver contract and the
// errors every driver reports.
//
// Thread-safety: a Driver may be called from any number of threads at once;
// each driver locks for itself. WeightReading is a plain value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"

namespace viza::scale {

// "g", "kg", "lb" or "oz".
using Unit = std::string;
inline constexpr std::string_view kUnitGram = "g";
inline constexpr std::string_view kUnitKilogram = "kg";
inline constexpr std::string_view kUnitPound = "lb";
inline constexpr std::string_view kUnitOunce = "oz";

// What the scale says of its pan.
using Status = std::string;
inline constexpr std::string_view kStatusStable = "stable";
inline constexpr std::string_view kStatusMotion = "motion";
inline constexpr std::string_view kStatusZero = "zero";
inline constexpr std::string_view kStatusUnderCapacity = "under_capacity";
inline constexpr std::string_view kStatusOverCapacity = "over_capacity";

inline constexpr base::Sentinel ErrNotConfigured{"scale: not configured"};
inline constexpr base::Sentinel ErrNotStable{"scale: reading not stable"};
inline constexpr base::Sentinel ErrUnknownProtocol{"scale: unknown protocol"};

struct WeightReading {
  double Value = 0;
  scale::Unit Unit;
  scale::Status Status;
  // When it was taken or set; UTC.
  base::Time Timestamp{};

  // A settled, positive weight.
  bool Stable() const { return Status == kStatusStable && Value > 0; }
};

// {"value", "unit", "status", "timestamp"}: the time as RFC 3339 UTC with its
// fraction, trailing zeros dropped.
std::string ToJSON(const WeightReading& r);
void to_json(nlohmann::json& j, const WeightReading& r);
void from_json(const nlohmann::json& j, WeightReading& r);

using ReadingChannel = base::Channel<WeightReading>;

class Driver {
 public:
  virtual ~Driver() = default;

  virtual base::Status Close() = 0;
  // Fills *reading; with ErrNotStable the reading is still filled.
  virtual base::Status Read(const base::Context& ctx, WeightReading* reading) = 0;
  // Offers readings to out without waiting until ctx ends or the driver
  // gives up; gives the reason.
  virtual base::Status Stream(const base::Context& ctx, ReadingChannel& out) = 0;
  virtual base::Status Tare() = 0;
  virtual base::Status Zero() = 0;
};

}  // namespace viza::scale
