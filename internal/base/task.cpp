/*
 * Runs background tasks and implements the waits that coordinate them. Go, Spawn and WaitGroup::Go
 * all lead to RunTask, which names the thread, runs the function under CatchPanic and passes what
 * escaped to the installed hook or the log. WaitGroup, Signal and Wake each guard a small state
 * with a mutex and a condition variable; their waits on a context also register a callback that
 * wakes the waiter when the context ends. RunTicker builds its loop on Wake::WaitUntil.
 */
#include "internal/base/task.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "internal/base/log.h"

namespace viza::base {
namespace {

std::mutex gHookMu;
// Guarded by gHookMu; null means default logging. Shared ownership keeps a replaced hook alive
// while a task is still calling it.
std::shared_ptr<const PanicHook> gHook;

void LogPanic(std::string_view name, const Panic& p) {
  std::vector<Attr> attrs{{"task", std::string(name)}, {"panic", p.value}};
  if (!p.stack.empty()) attrs.emplace_back("stack", p.stack);
  DefaultLogger().Log(Level::kError, "panic recovered in background task", attrs);
}

void RunTask(const std::string& name, const std::function<void()>& fn) {
  SetThreadName(name);
  std::optional<Panic> p = CatchPanic(fn);
  if (!p) return;
  std::shared_ptr<const PanicHook> hook;
  {
    // Only the pointer is copied under the lock. The hook runs outside it, so a slow hook does not
    // hold up other failing tasks and may itself call SetPanicHook.
    std::lock_guard lock(gHookMu);
    hook = gHook;
  }
  if (!hook) {
    LogPanic(name, *p);
    return;
  }
  // A hook that throws would end the process; the panic is logged instead.
  if (CatchPanic([&] { (*hook)(name, *p); })) LogPanic(name, *p);
}

void LogStartFailure(const std::string& name, const std::system_error& e) {
  DefaultLogger().Error("start background task failed",
                        {{"task", name}, {"error", Error(e.what())}});
}

}  // namespace

// The forced-unwind clause must precede the catch-all, which would otherwise swallow the
// cancellation. The stack is taken inside a handler, after fn's frames have unwound, so it shows
// where the exception was caught.
std::optional<Panic> CatchPanic(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the end
  } catch (const std::exception& e) {
    return Panic{e.what(), StackTrace()};
  } catch (const Error& e) {
    return Panic{e.Message(), StackTrace()};
  } catch (...) {
    return Panic{"unknown exception", StackTrace()};
  }
}

PanicHook SetPanicHook(PanicHook hook) {
  std::shared_ptr<const PanicHook> next;
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  std::shared_ptr<const PanicHook> old;
  {
    std::lock_guard lock(gHookMu);
    old = std::exchange(gHook, std::move(next));
  }
  // Null becomes an empty hook, so handing the result back to SetPanicHook restores the earlier
  // state, default included.
  return old ? *old : PanicHook();
}

void Go(std::string name, std::function<void()> fn) {
  try {
    // name is copied while fn is moved, because the handler below still needs the name if the
    // thread cannot start.
    std::thread([name, fn = std::move(fn)] { RunTask(name, fn); }).detach();
  } catch (const std::system_error& e) {
    LogStartFailure(name, e);
  }
}

std::jthread Spawn(std::string name, std::function<void()> fn) {
  try {
    return std::jthread([name, fn = std::move(fn)] { RunTask(name, fn); });
  } catch (const std::system_error& e) {
    LogStartFailure(name, e);
    return {};
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "WaitGroup: negative counter\n");
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

// Notifies under the lock: a waiter may destroy the group as soon as it
// sees zero.
void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Context::Clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  DoneRegistration reg = ctx.OnDone([this] {
    // Taking mu_ closes the gap between a waiter testing its condition and going to sleep; a
    // notification in that gap would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  // A count of zero gives true even if the context has ended too.
  return count_ == 0;
}

void WaitGroup::Go(std::string name, std::function<void()> fn) {
  // Counted before the thread exists, so a Wait straight after Go cannot see zero while the task
  // has yet to start. A failed start takes the count back.
  Add(1);
  try {
    std::thread([this, name, fn = std::move(fn)] {
      RunTask(name, fn);
      Done();
    }).detach();
  } catch (const std::system_error& e) {
    LogStartFailure(name, e);
    Done();
  }
}

void Signal::Raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::IsRaised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::WaitFor(Context::Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_; });
}

bool Signal::Wait(const Context& ctx) const {
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_ || ctx.Done(); });
  return raised_;
}

void Wake::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool Wake::TryWait() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool Wake::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
  // Tested before pending_ is cleared, so a wake-up that coincides with the end of the context is
  // left for a later wait.
  if (ctx.Done()) return false;
  pending_ = false;
  return true;
}

bool Wake::WaitFor(const Context& ctx, Context::Clock::duration d) {
  return WaitUntil(ctx, Context::Clock::now() + d);
}

bool Wake::WaitUntil(const Context& ctx, Context::Clock::time_point t) {
  if (ctx.Done()) return false;
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [&] { return pending_ || ctx.Done(); });
  if (ctx.Done() || !pending_) return false;
  pending_ = false;
  return true;
}

void RunTicker(const Context& ctx, Context::Clock::duration interval, Wake* wake,
               const std::function<void()>& fn) {
  auto next = Context::Clock::now() + interval;
  while (!ctx.Done()) {
    const bool woken = wake != nullptr ? wake->WaitUntil(ctx, next) : !ctx.WaitUntil(next);
    if (ctx.Done()) return;
    fn();
    // With interval 10 and a tick due at 10, fn ending at 15 leaves the next tick at 20. If fn
    // ends at 35, 20 has passed, so the next tick is at 45.
    if (!woken) {
      next += interval;
      const auto now = Context::Clock::now();
      if (next <= now) next = now + interval;
    }
  }
}

}  // namespace viza::base
