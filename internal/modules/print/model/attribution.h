// Who and what caused a print: the object stored under "_print" in job
// payloads and in the activity ledger's rows, with its JSON form.
//
// The types mirror the receipt payload's: the field names are the JSON keys.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace viza::base {
class JSONWriter;
}  // namespace viza::base

namespace viza::print {

struct StationEvidenceLine {
  std::string key;
  std::string name;
  std::string quantity;
  std::string unit_price;  // omitted when empty

  friend bool operator==(const StationEvidenceLine&, const StationEvidenceLine&) = default;
};

struct StationSnapshot {
  std::string quality;
  std::string order_id;
  std::string payable;  // omitted when empty
  std::string paid;     // omitted when empty
  std::string currency;
  std::vector<StationEvidenceLine> items;  // always written, [] when empty

  friend bool operator==(const StationSnapshot&, const StationSnapshot&) = default;
};

struct Attribution {
  std::optional<StationSnapshot> station_snapshot;
  std::string store_id;
  std::string device_id;
  std::string staff_id;
  std::string staff_name;
  std::string source;
  std::string reprint_of;    // omitted when empty
  std::string kind;          // omitted when empty
  std::string cloud_job_id;  // omitted when empty

  friend bool operator==(const Attribution&, const Attribution&) = default;
};

// Compact JSON in declared key order: the "_print" object of every stored
// payload.
base::Result<std::string> MarshalAttribution(const Attribution& a);
// Writes the same object into a larger document.
void WriteAttributionJSON(base::JSONWriter& w, const Attribution& a);
base::Result<std::string> MarshalStationSnapshot(const StationSnapshot& s);

// Reads an attribution object leniently: keys without regard to case,
// unknown keys and values of the wrong type ignored. Text that is not a JSON
// object fails. (Payload codecs read "_print" strictly, as part of their
// document.)
base::Result<Attribution> ParseAttribution(std::string_view json);

}  // namespace viza::print
