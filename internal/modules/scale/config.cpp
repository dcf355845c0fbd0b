/*
 * Carries the scale's settings between the configuration provider, a Config value and JSON. Load
 * starts from the defaults and replaces them with what the provider holds in usable form; Save
 * writes the same six keys back in one call. Neither of them calls Validate, so bounds are checked
 * only where a caller does so before saving.
 */
#include "internal/modules/scale/config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace viza::scale {

Config DefaultConfig() { return Config{}; }

Config Load(const config::Provider& p) {
  Config cfg = DefaultConfig();
  // The null test keeps the default for an absent key, which GetBool alone could not tell from a
  // stored value.
  if (!p.Get("scale.enabled").is_null()) cfg.Enabled = p.GetBool("scale.enabled");
  if (std::string raw = p.GetString("scale.protocol"); !raw.empty()) {
    cfg.Protocol = base::ToLowerASCII(base::TrimASCIISpace(raw));
  }
  cfg.Port = p.GetString("scale.port");
  // The upper bound keeps the cast to int from changing the number. It is wider than kMaxBaud:
  // 5000000 loads here, yet Validate refuses it.
  if (int64_t baud = p.GetInt("scale.baud"); baud > 0 && baud <= INT32_MAX) {
    cfg.Baud = static_cast<int>(baud);
  }
  if (double tare = p.GetFloat("scale.tare_offset_grams"); tare > 0) cfg.TareOffsetG = tare;
  if (std::string unit = p.GetString("scale.unit_override"); !unit.empty()) {
    cfg.UnitOverride = base::ToLowerASCII(unit);
  }
  return cfg;
}

base::Status Validate(const Config& cfg) {
  // NaN fails both comparisons and would slip through without the isfinite test. The bounds
  // themselves, 0 and kMaxTareOffsetG, are accepted.
  if (!std::isfinite(cfg.TareOffsetG) || cfg.TareOffsetG < 0 || cfg.TareOffsetG > kMaxTareOffsetG) {
    return base::Error(fmt::format("the tare offset must be from 0 to {} grams", kMaxTareOffsetG));
  }
  if (cfg.Baud > kMaxBaud) {
    return base::Error(fmt::format("the baud rate must be at most {}", kMaxBaud));
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"protocol", &cfg.Protocol}, {"port", &cfg.Port}, {"unit override", &cfg.UnitOverride}};
  // The first text that is too long names the error; exactly kMaxConfigText still passes.
  for (const auto& [name, text] : texts) {
    if (text->size() > kMaxConfigText) {
      return base::Error(
          fmt::format("the {} must be at most {} characters long", name, kMaxConfigText));
    }
  }
  return {};
}

base::Status Save(config::WritableProvider& p, const Config& cfg) {
  // One write: a value the file refuses leaves the rest unwritten too.
  return p.SetAll({{"scale.enabled", cfg.Enabled},
                   {"scale.protocol", cfg.Protocol},
                   {"scale.port", cfg.Port},
                   {"scale.baud", cfg.Baud},
                   {"scale.tare_offset_grams", cfg.TareOffsetG},
                   {"scale.unit_override", cfg.UnitOverride}});
}

std::string ToJSON(const Config& cfg) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("Enabled").Bool(cfg.Enabled);
  w.Key("Protocol").String(cfg.Protocol);
  w.Key("Port").String(cfg.Port);
  w.Key("Baud").Int(cfg.Baud);
  // A tare offset is finite unless a caller stored a non-number.
  w.Key("TareOffsetG").Double(std::isfinite(cfg.TareOffsetG) ? cfg.TareOffsetG : 0);
  w.Key("UnitOverride").String(cfg.UnitOverride);
  w.EndObject();
  return w.Finish().value_or(std::string("{}"));
}

}  // namespace viza::scale
