// Background tasks and the small primitives that coordinate them.
//
// Go starts a named thread that catches whatever its function throws: the
// failure goes to the process-wide panic hook (by default, logged ERROR
// through the default logger) and only that task ends.
// WaitGroup waits for a set of tasks; Signal is a one-shot event; Wake is a
// one-slot wake-up whose notifications collapse; Channel is a bounded queue;
// RunTicker is the loop "every interval or on a wake-up until the context
// ends". Every blocking wait takes a Context or a bound and returns early
// when the context ends. When a value and the end of the context are both
// ready, the end of the context wins, so that loops stop promptly.
//
// Thread-safety: every member of WaitGroup, Once, Signal, Wake and Channel,
// and SetPanicHook, may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace viza::base {

// What escaped a task's function: the exception's what() text (or "unknown
// exception") and the stack of the thread where it was caught (empty when
// none can be taken).
struct Panic {
  std::string value;
  std::string stack;
};

// Runs fn on this thread; gives the Panic when it throws, nothing when it
// returns. Thread cancellation unwinding is not caught.
std::optional<Panic> CatchPanic(const std::function<void()>& fn);

// The calling thread's stack as text, one frame a line.
std::string StackTrace();

// Names the calling thread (cut to 15 bytes, the system's limit).
void SetThreadName(std::string_view name);

// Receives what escaped the function of the task named task, on that task's
// thread, before the task ends. It may block (to flush a report): only the
// failing task waits. It must not throw.
using PanicHook = std::function<void(std::string_view task, const Panic& panic)>;

// Installs the process-wide hook of Go, Spawn and WaitGroup::Go (crash
// reporting installs its own at start); an empty hook restores the default,
// which logs ERROR "panic recovered in background task" with "task", "panic"
// and "stack" through the default logger. Gives the hook it replaces. Tasks
// already running use the new hook from their next panic on.
PanicHook SetPanicHook(PanicHook hook);

// Starts fn on a new detached thread named name. An exception escaping fn is
// handed to the panic hook, and the thread ends. When no thread can be
// started this is logged ERROR "start background task failed" and fn does
// not run.
void Go(std::string name, std::function<void()> fn);

// As Go, returning the thread for joining (not joinable when it could not be
// started). The jthread joins when destroyed.
std::jthread Spawn(std::string name, std::function<void()> fn);

// Counts running tasks. Done below zero is a programming fault and ends the
// process.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  // Blocks until the count is zero.
  void Wait();
  // Whether the count reached zero within d.
  bool WaitFor(Context::Clock::duration d);
  // Whether the count reached zero before ctx ended.
  bool Wait(const Context& ctx);
  // Add(1), then base::Go with Done once fn has ended (after the panic hook
  // has returned). The group must outlive the task.
  void Go(std::string name, std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Once {
 public:
  // Runs f the first time only; concurrent callers wait for that first run.
  template <class F>
  void Do(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

// A one-shot event: once raised it stays raised.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal; later calls do nothing.
  void Raise();
  bool IsRaised() const;
  void Wait() const;
  // Whether the signal was raised within d.
  bool WaitFor(Context::Clock::duration d) const;
  // Whether the signal was raised before ctx ended.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// A one-slot wake-up: Notify never blocks and any number of notifications
// before a wait collapse into one.
class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void Notify();
  // Takes a pending wake-up without waiting; whether there was one.
  bool TryWait();
  // Waits for and takes a wake-up; false when ctx ended first.
  bool Wait(const Context& ctx);
  // As Wait, also false when d passed (or t came) without a wake-up.
  bool WaitFor(const Context& ctx, Context::Clock::duration d);
  bool WaitUntil(const Context& ctx, Context::Clock::time_point t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Calls fn every interval and on each wake-up (wake may be null) until ctx
// ends; returns then. A wake-up does not move the next tick; ticks missed
// while fn runs are dropped. interval must be positive.
void RunTicker(const Context& ctx, Context::Clock::duration interval, Wake* wake,
               const std::function<void()>& fn);

// A bounded first-in first-out queue. Sending never blocks.
template <class T>
class Channel {
 public:
  // A capacity below 1 is taken as 1.
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v; false (and v dropped) when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    if (waiters_ > 0) cv_.notify_one();
    return true;
  }

  // The oldest value, waiting for one; nothing when ctx ended, or when the
  // channel is closed and empty.
  std::optional<T> Receive(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) return Pop();
      if (closed_) return std::nullopt;
    }
    // Declared before the lock: it may run at once and take the lock, and
    // its destructor waits for a running callback, which needs the lock.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    --waiters_;
    if (ctx.Done() || items_.empty()) return std::nullopt;
    return Pop();
  }

  // The oldest value without waiting, or nothing.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  // Refuses further sends and ends waiting receivers once the queue is
  // empty; values already queued can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Requires mu_.
  std::optional<T> Pop() {
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  int waiters_ = 0;
  bool closed_ = false;
};

}  // namespace viza::base
