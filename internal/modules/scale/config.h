// The scale's configuration, kept under the keys beginning "scale." of the
// writable configuration.
//
// Thread-safety: Config is a plain value; Load and Save use the provider's
// own locking.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/modules/scale/driver.h"

namespace viza::scale {

struct Config {
  bool Enabled = false;
  std::string Protocol = "mock";
  std::string Port;  // empty: no port
  int Baud = 9600;
  // Stored, reported and edited; no driver applies these two.
  double TareOffsetG = 0;  // grams
  scale::Unit UnitOverride;

  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// Reads the six keys over the defaults: the protocol trimmed and lower-cased,
// the unit override lower-cased, a baud or tare offset that is not above 0
// left at its default.
Config Load(const config::Provider& provider);

// The bounds of what a configuration may hold.
inline constexpr double kMaxTareOffsetG = 100000;  // 100 kg
inline constexpr int kMaxBaud = 4000000;
inline constexpr std::size_t kMaxConfigText = 256;

// Ok when cfg can be stored; otherwise why not, in words for the person who
// typed it. A baud of 0 or less is left to the caller, which keeps the
// current one.
base::Status Validate(const Config& cfg);

// Sets the six keys in order; the first failing Set ends it with its error,
// the keys before it staying written.
base::Status Save(config::WritableProvider& provider, const Config& cfg);

// The field names as keys: "Enabled", "Protocol", "Port", "Baud",
// "TareOffsetG", "UnitOverride".
std::string ToJSON(const Config& cfg);

}  // namespace viza::scale
