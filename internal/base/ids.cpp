/*
 * Makes 16-byte identifiers and turns them into text and back. ULID text treats the bytes as one
 * big-endian 128-bit number cut into 5-bit digits; the generator keeps its last time and random
 * part under a mutex and counts on from them. Random UUIDs are cut from a per-thread pool of OS
 * bytes, with libuuid as the fallback when the OS call fails, and name-based ones are left to
 * libuuid.
 */
#include "internal/base/ids.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace viza::base {

namespace {

// The digits stand in ASCII order, so comparing texts gives the same order as comparing bytes.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr uint64_t kMaxULIDMillis = (uint64_t{1} << 48) - 1;

// Crockford digit values by character, either case; -1 for others.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is a valid digit value, so unused entries need a mark of their own.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kCrockford[i]);
    t[c] = static_cast<int8_t>(i);
    if (c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

using U128 = unsigned __int128;

U128 ToU128(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// ULID

std::string ULID::String() const {
  U128 v = ToU128(bytes);
  std::string s(26, '0');
  // Filled from the right. 26 digits hold 130 bits, two more than the value, so the first digit
  // carries three bits and is at most 7.
  for (int i = 25; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return s;
}

uint64_t ULID::Millis() const {
  uint64_t ms = 0;
  for (size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

Time ULID::Timestamp() const { return Time{std::chrono::milliseconds{Millis()}}; }

Result<ULID> ParseULID(std::string_view text) {
  if (text.size() != 26) return kInvalidULID;
  U128 v = 0;
  for (size_t i = 0; i < 26; ++i) {
    // The cast matters where char is signed: a byte above 127 would otherwise index before the
    // table.
    int d = kDecode[static_cast<unsigned char>(text[i])];
    // A first digit of 8 would stand for 2^128 and be shifted out unnoticed.
    if (d < 0 || (i == 0 && d > 7)) return kInvalidULID;
    v = (v << 5) | static_cast<unsigned>(d);
  }
  ULID id;
  for (int i = 15; i >= 0; --i) {
    id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return id;
}

Status OSRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may give fewer bytes than asked, so the loop resumes at done.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

ULIDGenerator::ULIDGenerator(const Clock& clock, Entropy entropy)
    : clock_(&clock), entropy_(std::move(entropy)) {}

Result<ULID> ULIDGenerator::New() {
  // floor rounds down, so half a millisecond before 1970 gives -1 and is refused; truncation would
  // give 0.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  if (ms < 0 || static_cast<uint64_t>(ms) > kMaxULIDMillis) {
    return Error("ulid: time out of range");
  }
  auto now = static_cast<uint64_t>(ms);

  // The clock was read before locking, so a thread can arrive here with an older time than
  // lastMs_; it is handled like a clock that stepped back.
  std::lock_guard lock(mu_);
  // started_ keeps a first call at millisecond 0 from counting on from the all-zero start without
  // entropy.
  if (started_ && now <= lastMs_) {
    // Same millisecond, or the clock stepped back: keep counting from the
    // last id so that order holds.
    std::array<uint8_t, 10> next = lastRandom_;
    // Adds one from the last byte, carrying on wrap: 01 FF becomes 02 00. If all ten wrap, i ends
    // at -1 and lastRandom_ stays as it was, so later calls in that millisecond fail too.
    int i = 9;
    for (; i >= 0; --i) {
      if (++next[static_cast<size_t>(i)] != 0) break;
    }
    if (i < 0) return kULIDOverflow;
    lastRandom_ = next;
  } else {
    std::array<uint8_t, 10> fresh{};
    // State changes only after the entropy call succeeds, so a failure leaves the generator as it
    // was.
    Status st = entropy_(fresh);
    if (!st.ok()) return Wrap(st.error(), "ulid");
    lastRandom_ = fresh;
    lastMs_ = now;
    started_ = true;
  }

  ULID id;
  // Uses lastMs_, not now, so an id made after a step back keeps the later time.
  for (size_t k = 0; k < 6; ++k) id.bytes[k] = static_cast<uint8_t>(lastMs_ >> (8 * (5 - k)));
  std::memcpy(id.bytes.data() + 6, lastRandom_.data(), lastRandom_.size());
  return id;
}

Result<std::string> NewULID() {
  static ULIDGenerator generator;
  BASE_ASSIGN_OR_RETURN(ULID id, generator.New());
  return id.String();
}

// ---------------------------------------------------------------------------
// UUID

std::string UUID::String() const {
  char buf[37];
  uuid_unparse_lower(bytes.data(), buf);
  return std::string(buf, 36);
}

namespace {

// Random bytes drawn from the OS a few kilobytes at a time: one getrandom
// call per id costs a system call on every analytics event. A forked child
// drops the bytes it inherited so that it never repeats its parent's ids.
class RandomPool {
 public:
  bool Take(std::span<uint8_t> out) {
    static std::once_flag once;
    // Handlers add up with every registration, hence once per process; only the child's side is
    // set.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { generation_++; }); });
    // Both start values force a fill on first use. A request must not exceed 4096 bytes; at 16 per
    // id a fill serves 256.
    if (seenGeneration_ != generation_ || used_ + out.size() > buf_.size()) {
      if (!OSRandom(buf_).ok()) return false;
      used_ = 0;
      seenGeneration_ = generation_;
    }
    std::memcpy(out.data(), buf_.data() + used_, out.size());
    // Spent bytes are not kept.
    std::memset(buf_.data() + used_, 0, out.size());
    used_ += out.size();
    return true;
  }

 private:
  static inline std::atomic<uint64_t> generation_{0};
  std::array<uint8_t, 4096> buf_{};
  size_t used_ = 4096;
  uint64_t seenGeneration_ = ~uint64_t{0};
};

}  // namespace

std::string NewUUID() {
  UUID u;
  thread_local RandomPool pool;
  if (pool.Take(u.bytes)) {
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(u.bytes.data());
  }
  return u.String();
}

UUID UUIDv5(const UUID& ns, std::string_view name) {
  UUID u;
  uuid_generate_sha1(u.bytes.data(), ns.bytes.data(), name.data(), name.size());
  return u;
}

std::string UUIDv5URL(std::string_view name) { return UUIDv5(kNamespaceURL, name).String(); }

Result<UUID> ParseUUID(std::string_view text) {
  if (text.size() != 36) return kInvalidUUID;
  UUID u;
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    // The groups between dashes have even lengths, so pairs line up with them and the last pair
    // reads positions 34 and 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return kInvalidUUID;
      ++i;
      continue;
    }
    int hi = HexVal(text[i]);
    int lo = HexVal(text[i + 1]);
    if (hi < 0 || lo < 0) return kInvalidUUID;
    u.bytes[out++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return u;
}

bool IsUUID(std::string_view text) { return ParseUUID(text).ok(); }

}  // namespace viza::base
