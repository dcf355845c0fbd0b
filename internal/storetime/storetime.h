// The store clock: wall-clock time in the store's time zone, which may differ
// from the zone of the PC the till runs on.
//
// Thread-safety: the zone is published with one atomic store and read with
// atomic loads; every function may be called from any thread.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace viza::storetime {

using ZonedTime = date::zoned_time<std::chrono::system_clock::duration>;

// Makes the named IANA zone the store zone. An empty name changes nothing.
// An unknown name fails with "load timezone %q: %w" and keeps the old zone.
base::Status SetLocation(std::string_view name);

// The store zone, or the machine's local zone while none is set.
const date::time_zone* Location();

// The current time in Location().
ZonedTime Now();

// The same instant in Location().
ZonedTime In(std::chrono::system_clock::time_point t);

// Forgets the store zone. For tests.
void ResetForTesting();

}  // namespace viza::storetime
