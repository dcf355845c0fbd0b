// GoogleTest matchers for Error, Result and Status. Test code only.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "internal/base/error.h"

namespace viza::base {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(\"" << e.Message() << "\")"; }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "ok";
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace viza::base

namespace viza::base::testing {

namespace internal {
template <class T>
const Error* ErrorOf(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return &v;
  } else {
    return v.ok() ? nullptr : &v.error();
  }
}
}  // namespace internal

// The result or status succeeded.
MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "error: " << arg.error().Message();
  return false;
}

MATCHER_P(ErrorIsSentinel, sentinel, std::string("fails with \"") + sentinel->text + "\"") {
  const ::viza::base::Error* e = internal::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << e->Message();
  return ::viza::base::Is(*e, *sentinel);
}

// The result, status or error failed with the sentinel somewhere in its chain.
// Sentinels compare by address, so the matcher keeps a pointer.
inline auto ErrorIs(const Sentinel& sentinel) { return ErrorIsSentinel(&sentinel); }

// The result, status or error failed with exactly this text.
MATCHER_P(HasErrorText, text, std::string("fails with text \"") + std::string(text) + "\"") {
  const ::viza::base::Error* e = internal::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << e->Message();
  return e->Message() == std::string(text);
}

// The result, status or error failed with a message that m matches: for
// messages that end in a library's own words (StartsWith, HasSubstr).
MATCHER_P(HasErrorMessage, m,
          std::string("fails with a message that ") + ::testing::DescribeMatcher<std::string>(m)) {
  const ::viza::base::Error* e = internal::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << e->Message();
  return ::testing::Matches(m)(e->Message());
}

}  // namespace viza::base::testing
