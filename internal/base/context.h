// Cancellation, deadlines and request-scoped values for blocking work.
//
// A Context is a cheap shared handle. Background() is never cancelled. A
// derived context ends when it is cancelled, when its deadline passes or when
// its parent ends, whichever comes first; ending is final. Blocking calls take
// a Context and either wait on it (WaitFor) or register an OnDone callback that
// interrupts their I/O.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace viza::base {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

// A typed key for context values; compare by address, so declare one per use:
//   inline const base::ContextKey<Hub*> kHubKey{"hub"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context;
using CancelFunc = std::function<void()>;

// Undoes an OnDone registration when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to finish.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters now; harmless when already done.
  void Reset();

  struct Impl;  // opaque

 private:
  friend class Context;
  explicit DoneRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as Background().
  Context();

  // Whether the context has ended.
  bool Done() const;
  // Ok while running; kCanceled or kDeadlineExceeded once ended.
  Status Err() const;
  // The effective deadline, the earliest of this context's and its parents'.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d, returning early when the context ends. True when the whole
  // time passed, false when the context ended first.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it; at once,
  // on this thread, when it has already ended. Never runs for Background().
  DoneRegistration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Whether two handles are the same context.
  bool SameAs(const Context& other) const { return s_ == other.s_; }

  struct State;

 private:
  friend Context Background();
  friend struct CancelContext WithCancel(const Context& parent);
  friend struct CancelContext WithDeadline(const Context& parent, Clock::time_point deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const void* FindValue(const void* key) const;
  static Context MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v);

  std::shared_ptr<State> s_;
};

struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
// A child that ends with its parent or when cancel is called.
CancelContext WithCancel(const Context& parent);
// A child that also ends with kDeadlineExceeded at the deadline.
CancelContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
CancelContext WithTimeout(const Context& parent, Context::Clock::duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace viza::base
