/*
 * Keeps one process-wide pointer to the store's zone and converts instants through it. SetLocation
 * publishes the pointer, Location reads it and falls back to the machine's zone while it is null,
 * and Now and In go through Location on each call.
 */
#include "internal/storetime/storetime.h"

#include <atomic>
#include <exception>
#include <string>

namespace viza::storetime {
namespace {

// Zones of the tz database live as long as the process, so a plain pointer
// can be published.
std::atomic<const date::time_zone*> gStoreZone{nullptr};

const date::time_zone* LocalZone() {
  // Looked up once, on first use, so a later change of the machine's zone goes unnoticed. Where
  // that zone cannot be determined, UTC stands in.
  static const date::time_zone* local = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return date::locate_zone("UTC");
    }
  }();
  return local;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

base::Status SetLocation(std::string_view name) {
  if (name.empty()) return {};
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "load timezone " + Quoted(name));
  }
  // Reached only after a successful lookup, so a throw above leaves the published zone alone.
  gStoreZone.store(zone, std::memory_order_release);
  return {};
}

const date::time_zone* Location() {
  const date::time_zone* z = gStoreZone.load(std::memory_order_acquire);
  return z != nullptr ? z : LocalZone();
}

ZonedTime Now() { return In(std::chrono::system_clock::now()); }

ZonedTime In(std::chrono::system_clock::time_point t) { return ZonedTime(Location(), t); }

void ResetForTesting() { gStoreZone.store(nullptr, std::memory_order_release); }

}  // namespace viza::storetime
