// Identifiers: ULIDs and UUIDs.
//
// A ULID is 48 bits of Unix milliseconds and 80 random bits from the OS,
// written as 26 Crockford base32 characters, so text order is time order. A
// ULIDGenerator is monotonic: within one millisecond (or when the clock steps
// back) each id is the previous one plus one in its random part, so ids from
// one generator sort in creation order. When that random part is exhausted
// within a millisecond, New fails with kULIDOverflow rather than wait (with
// 80 random bits this needs about 2^79 ids in one millisecond).
// UUIDs are written in canonical lower-case 8-4-4-4-12 form: random ones are
// version 4, name-based ones version 5 (SHA-1, RFC 4122).
//
// Thread-safety: ULIDGenerator and the free functions may be used from any
// thread. ULID and UUID are plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace viza::base {

inline constexpr Sentinel kULIDOverflow{"ulid: monotonic entropy overflow"};
inline constexpr Sentinel kInvalidULID{"invalid ulid"};
inline constexpr Sentinel kInvalidUUID{"invalid uuid"};

struct ULID {
  std::array<uint8_t, 16> bytes{};

  // 26 upper-case Crockford base32 characters.
  std::string String() const;
  // The embedded Unix milliseconds and that instant.
  uint64_t Millis() const;
  Time Timestamp() const;

  auto operator<=>(const ULID&) const = default;
};

// 26 Crockford base32 characters, either case; the first at most '7'.
// Fails with kInvalidULID.
Result<ULID> ParseULID(std::string_view text);

// Fills `out` with random bytes from the OS (getrandom).
Status OSRandom(std::span<uint8_t> out);

class ULIDGenerator {
 public:
  using Entropy = std::function<Status(std::span<uint8_t>)>;

  // The clock must outlive the generator.
  explicit ULIDGenerator(const Clock& clock = DefaultClock(), Entropy entropy = OSRandom);

  // Fails with kULIDOverflow (see above), an entropy error, or "ulid: time out
  // of range" before 1970 or past the 48-bit millisecond range.
  Result<ULID> New();

 private:
  const Clock* clock_;
  Entropy entropy_;
  std::mutex mu_;
  bool started_ = false;
  uint64_t lastMs_ = 0;
  std::array<uint8_t, 10> lastRandom_{};
};

// A new ULID text from the process-wide generator on the system clock.
Result<std::string> NewULID();

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical lower-case form, 36 characters.
  std::string String() const;

  auto operator<=>(const UUID&) const = default;
};

// The RFC 4122 URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kNamespaceURL{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// A random (version 4) UUID in canonical form.
std::string NewUUID();
// The name-based (version 5, SHA-1) UUID of `name` in namespace `ns`.
UUID UUIDv5(const UUID& ns, std::string_view name);
// The version 5 UUID of `name` in the URL namespace, in canonical form.
std::string UUIDv5URL(std::string_view name);

// Canonical 8-4-4-4-12 hexadecimal text, digits of either case. Fails with
// kInvalidUUID.
Result<UUID> ParseUUID(std::string_view text);
bool IsUUID(std::string_view text);

}  // namespace viza::base
