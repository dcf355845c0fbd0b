// The shape of a fuzz target: one function over a byte string that must
// return without a crash, a sanitizer report, a hang or a huge allocation
// whatever the bytes are. The same function is built twice: into a libFuzzer
// binary of its own (VIZA_FUZZ_ENGINE, `make fuzz`), and into fuzz_test,
// which replays every tracked seed through it under the ordinary sanitizer
// build, so an input that once crashed keeps being checked.
//
//   VIZA_FUZZ_TARGET(json) {
//     viza::fuzz::Input in(data, size);
//     ...
//     return 0;
//   }
//
// A target that finds a broken invariant (a rewrite that no longer parses)
// calls Check, which aborts: the engine keeps the input, the replay test dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace viza::fuzz {

using TargetFunc = int (*)(const std::uint8_t* data, std::size_t size);

// Registers a target for the replay test; returns true so it can seed a static.
bool RegisterTarget(const char* name, TargetFunc fn);

// Reads a fuzz input front to back: selector bytes first, then the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t Byte() {
    if (pos_ >= size_) return 0;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  // Bytes up to the next '\n' (left out), or the rest.
  std::string_view Line() {
    std::string_view rest = Rest();
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += nl + 1;
    return rest.substr(0, nl);
  }
  // What is left, without taking it.
  std::string_view Rest() const { return std::string_view(data_ + pos_, size_ - pos_); }
  std::string_view All() const { return std::string_view(data_, size_); }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  // A copy: an empty view may carry no pointer at all.
  const std::string text(detail);
  std::fprintf(stderr, "fuzz invariant broken: %s: %s\n", what, text.c_str());
  std::abort();
}

// Marks a call whose failure is an ordinary outcome for a fuzz input: what
// is checked is that it returned.
template <class R>
void Returned(const R& result) {
  static_cast<void>(result.ok());
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace viza::fuzz

#define VIZA_FUZZ_CAT_(a, b) a##b
#define VIZA_FUZZ_CAT(a, b) VIZA_FUZZ_CAT_(a, b)

#ifdef VIZA_FUZZ_ENGINE
#define VIZA_FUZZ_ENTRY_(name, fn)                                                    \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fn(data, size);                                                            \
  }
#else
#define VIZA_FUZZ_ENTRY_(name, fn)                                              \
  [[maybe_unused]] static const bool VIZA_FUZZ_CAT(vizaFuzzRegistered_, name) = \
      ::viza::fuzz::RegisterTarget(#name, &fn);
#endif

#define VIZA_FUZZ_TARGET(name)                                                           \
  static int VIZA_FUZZ_CAT(vizaFuzz_, name)(const std::uint8_t* data, std::size_t size); \
  VIZA_FUZZ_ENTRY_(name, VIZA_FUZZ_CAT(vizaFuzz_, name))                                 \
  static int VIZA_FUZZ_CAT(vizaFuzz_, name)([[maybe_unused]] const std::uint8_t* data,   \
                                            [[maybe_unused]] std::size_t size)
