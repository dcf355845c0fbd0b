// Errors as values.
//
// An Error is a cheap, immutable, shareable value: a text, an optional wrapped
// cause, an optional sentinel identity and an optional typed payload. Wrapping
// with Wrap keeps the cause recognisable to Is and As anywhere down the chain;
// WrapText keeps only the cause's text. Result<T> carries a value or an Error;
// Status is Result<void>. No exception crosses a unit: code that calls a
// throwing library catches there and returns an Error.
//
// Thread-safety: Error, Result and Status are values; a const instance may be
// read from any number of threads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace viza::base {

// A recurring error with a fixed text, compared by address:
//   inline constexpr base::Sentinel kNotPaired{"device is not paired"};
struct Sentinel {
  const char* text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The sentinel itself as an error; Is(err, s) holds.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)

  // A typed error: As<T>(err) finds the payload. T must have
  // `std::string Error() const` giving its text.
  template <class T>
  static Error Typed(T value);

  // The whole text, as "open store: disk full".
  const std::string& Message() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }

  // The wrapped cause, or nullptr for the end of the chain.
  const Error* Cause() const { return rep_->cause.get(); }
  // The sentinel this error is (not wraps), or nullptr.
  const Sentinel* SentinelID() const { return rep_->sentinel; }

  // Same underlying error (not equal text).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error Wrap(Error cause, std::string_view prefix);
  friend Error WrapWithText(Error cause, std::string text);
  template <class T>
  friend const T* As(const Error& err);

  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// "prefix: cause", keeping the cause recognisable (the %w form).
Error Wrap(Error cause, std::string_view prefix);
// The given full text, keeping the cause recognisable, for messages where
// the cause's text is not simply at the end.
Error WrapWithText(Error cause, std::string text);
// "prefix: cause text" without keeping the cause (the %v form).
Error WrapText(const Error& cause, std::string_view prefix);

// Whether the sentinel, or the very error, is anywhere in the chain.
bool Is(const Error& err, const Sentinel& target);
bool Is(const Error& err, const Error& target);

// The first typed payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->rep_->payloadType != nullptr && *e->rep_->payloadType == typeid(T)) {
      return static_cast<const T*>(e->rep_->payload.get());
    }
  }
  return nullptr;
}

template <class T>
Error Error::Typed(T value) {
  auto rep = std::make_shared<Rep>();
  rep->text = value.Error();
  rep->payload = std::make_shared<const T>(std::move(value));
  rep->payloadType = &typeid(T);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

namespace internal {
[[noreturn]] void DieOnBadAccess(const Error* err);
}  // namespace internal

// A value or an error. Reading the value of a failed result, or the error of
// a successful one, is a programming fault and ends the process.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is meaningless");

 public:
  using value_type = T;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Sentinel> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}          // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) internal::DieOnBadAccess(&std::get<1>(v_));
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) internal::DieOnBadAccess(&std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) internal::DieOnBadAccess(&std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    if (ok()) internal::DieOnBadAccess(nullptr);
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) internal::DieOnBadAccess(nullptr);
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Success is the absence of an error: an Error is already a shared handle,
// so a Status is one pointer plus a flag and success allocates nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error err) : err_(std::move(err)) {}            // NOLINT
  Result(const Sentinel& s) : err_(std::in_place, s) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) internal::DieOnBadAccess(&*err_);
  }
  const Error& error() const& {
    if (ok()) internal::DieOnBadAccess(nullptr);
    return *err_;
  }
  Error&& error() && {
    if (ok()) internal::DieOnBadAccess(nullptr);
    return *std::move(err_);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Whether a failed result's error matches; false for success.
template <class T>
bool Is(const Result<T>& r, const Sentinel& target) {
  return !r.ok() && Is(r.error(), target);
}

namespace internal {
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(r).value();
}
inline void TakeValue(Result<void>&&) {}
template <class T>
Error TakeError(Result<T>&& r) {
  return std::move(r).error();
}
}  // namespace internal

}  // namespace viza::base

// Evaluates a Result or Status; on failure returns its error from the
// enclosing function, otherwise yields the value:
//   auto rows = BASE_TRY(store.Query(ctx, sql));
#define BASE_TRY(expr)                                                                       \
  __extension__({                                                                            \
    auto base_try_r_ = (expr);                                                               \
    if (!base_try_r_.ok()) return ::viza::base::internal::TakeError(std::move(base_try_r_)); \
    ::viza::base::internal::TakeValue(std::move(base_try_r_));                               \
  })

// As BASE_TRY, wrapping the error as "prefix: cause".
#define BASE_TRY_WRAP(expr, prefix)                                                        \
  __extension__({                                                                          \
    auto base_try_r_ = (expr);                                                             \
    if (!base_try_r_.ok())                                                                 \
      return ::viza::base::Wrap(::viza::base::internal::TakeError(std::move(base_try_r_)), \
                                (prefix));                                                 \
    ::viza::base::internal::TakeValue(std::move(base_try_r_));                             \
  })

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Declares or assigns lhs from a Result, returning its error on failure:
//   BASE_ASSIGN_OR_RETURN(auto cfg, Load(path));
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_aor_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                       \
  if (!tmp.ok()) return ::viza::base::internal::TakeError(std::move(tmp)); \
  lhs = std::move(tmp).value()
