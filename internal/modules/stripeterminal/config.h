// The paired card reader, cached in the four "stripe_terminal." keys of the
// configuration so that it survives restarts and reads without the cloud.
//
// Thread-safety: Config is a plain value; Load and Save use the provider's
// own locking.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace viza::stripeterminal {

inline constexpr std::string_view kKeyReaderID = "stripe_terminal.reader_id";
inline constexpr std::string_view kKeyReaderLabel = "stripe_terminal.reader_label";
inline constexpr std::string_view kKeyLocationID = "stripe_terminal.location_id";
inline constexpr std::string_view kKeyStoreID = "stripe_terminal.store_id";

struct Config {
  std::string ReaderID;
  std::string ReaderLabel;
  std::string LocationID;
  std::string StoreID;

  // A reader id that is not blank.
  bool IsPaired() const;
  bool operator==(const Config&) const = default;
};

// The ids come back trimmed, the label as stored.
Config Load(const config::Provider& provider);

// Sets reader id, label, location id and store id in that order; the first
// failing Set ends it with its error, the keys before it staying written.
base::Status Save(config::WritableProvider& provider, const Config& cfg);

}  // namespace viza::stripeterminal
