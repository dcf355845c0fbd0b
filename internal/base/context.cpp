#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/task.h"

namespace viza::base {

struct DoneRegistration::Impl {
  enum Phase { kPending, kRunning, kFinished, kRemoved };

  std::weak_ptr<Context::State> state;
  std::function<void()> fn;
  std::atomic<int> phase{kPending};
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id runner;
};

namespace {
class TimerService;
}

struct Context::State {
  std::shared_ptr<State> parent;
  // The node whose cancellation this context follows: itself for a
  // cancellable context, the nearest cancellable ancestor for a value node,
  // nullptr when no ancestor can end (background).
  State* canceller = nullptr;

  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const Sentinel* err = nullptr;
  std::optional<Clock::time_point> deadline;
  std::vector<std::shared_ptr<DoneRegistration::Impl>> callbacks;
  // Set once before the context is shared; the slot is guarded by the timer service.
  bool hasTimer = false;
  std::optional<std::multimap<Clock::time_point, std::pair<State*, std::weak_ptr<State>>>::iterator>
      timerSlot;

  DoneRegistration parentReg;

  ~State();
};

namespace {

void CancelState(Context::State* s, const Sentinel& why);

// One thread for every context deadline in the process.
class TimerService {
 public:
  using Map = std::multimap<Context::Clock::time_point,
                            std::pair<Context::State*, std::weak_ptr<Context::State>>>;

  static TimerService& Get() {
    // Leaked on purpose: contexts may outlive static destruction order.
    static TimerService* service = new TimerService();
    return *service;
  }

  void Add(const std::shared_ptr<Context::State>& s, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    s->timerSlot = timers_.emplace(when, std::make_pair(s.get(), std::weak_ptr<Context::State>(s)));
    if (!running_) {
      running_ = true;
      std::thread([this] {
        SetThreadName("ctx-timers");
        Loop();
      }).detach();
    }
    // The loop wakes by itself at the time it sleeps until, which may be a
    // removed timer's; only an earlier one needs a wake-up, which would
    // otherwise cost a switch to that thread on every request.
    if (when < sleepsUntil_) cv_.notify_one();
  }

  void Remove(Context::State* s) {
    std::lock_guard lock(mu_);
    if (s->timerSlot) {
      timers_.erase(*s->timerSlot);
      s->timerSlot.reset();
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        sleepsUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        sleepsUntil_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = timers_.begin();
      const Context::Clock::time_point due = first->first;  // the node may go while we wait
      if (Context::Clock::now() < due) {
        sleepsUntil_ = due;
        cv_.wait_until(lock, due);
        sleepsUntil_ = Context::Clock::time_point::min();
        continue;
      }
      // A state whose entry is still here has not passed Remove in its
      // destructor, so its slot may be touched under the lock.
      first->second.first->timerSlot.reset();
      std::shared_ptr<Context::State> s = first->second.second.lock();
      timers_.erase(first);
      lock.unlock();
      if (s) CancelState(s.get(), kDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Map timers_;
  bool running_ = false;
  // When the loop waits, the time it waits until; min while it is awake and
  // looks at the timers again before it waits.
  Context::Clock::time_point sleepsUntil_ = Context::Clock::time_point::min();
};

void RunCallback(const std::shared_ptr<DoneRegistration::Impl>& e) {
  int expected = DoneRegistration::Impl::kPending;
  if (!e->phase.compare_exchange_strong(expected, DoneRegistration::Impl::kRunning)) return;
  {
    std::lock_guard lock(e->mu);
    e->runner = std::this_thread::get_id();
  }
  e->fn();
  {
    std::lock_guard lock(e->mu);
    e->phase = DoneRegistration::Impl::kFinished;
    e->fn = nullptr;
  }
  e->cv.notify_all();
}

void CancelState(Context::State* s, const Sentinel& why) {
  std::vector<std::shared_ptr<DoneRegistration::Impl>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = &why;
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  if (s->hasTimer) TimerService::Get().Remove(s);
  for (auto& e : callbacks) RunCallback(e);
}

// Background is the handle without a state: copying one touches no shared
// count, which every thread would otherwise contend for.
Context::State* CancellerOf(const std::shared_ptr<Context::State>& s) {
  return s ? s->canceller : nullptr;
}

}  // namespace

Context::State::~State() {
  parentReg.Reset();
  if (hasTimer) TimerService::Get().Remove(this);
}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : impl_(std::move(other.impl_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (!impl_) return;
  std::shared_ptr<Impl> e = std::move(impl_);
  int expected = Impl::kPending;
  if (e->phase.compare_exchange_strong(expected, Impl::kRemoved)) {
    if (auto s = e->state.lock()) {
      std::lock_guard lock(s->mu);
      auto it = std::find(s->callbacks.begin(), s->callbacks.end(), e);
      if (it != s->callbacks.end()) s->callbacks.erase(it);
    }
    return;
  }
  std::unique_lock lock(e->mu);
  if (e->phase == Impl::kRunning && e->runner == std::this_thread::get_id()) return;
  e->cv.wait(lock, [&] { return e->phase != Impl::kRunning; });
}

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  State* c = CancellerOf(s_);
  if (c == nullptr) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Status Context::Err() const {
  State* c = CancellerOf(s_);
  if (c == nullptr) return OkStatus();
  std::lock_guard lock(c->mu);
  if (!c->done) return OkStatus();
  return Error(*c->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  State* c = CancellerOf(s_);
  if (c == nullptr) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  State* c = CancellerOf(s_);
  if (c == nullptr) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait_until(lock, t, [&] { return c->done; });
  return !c->done;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  State* c = CancellerOf(s_);
  if (c == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  State* c = CancellerOf(s_);
  if (c == nullptr) return DoneRegistration();
  auto e = std::make_shared<DoneRegistration::Impl>();
  e->fn = std::move(fn);
  {
    // A value node's canceller is an ancestor kept alive by the chain from s_.
    std::shared_ptr<State> owner = s_;
    while (owner.get() != c) owner = owner->parent;
    e->state = owner;
    std::lock_guard lock(c->mu);
    if (!c->done) {
      c->callbacks.push_back(e);
      return DoneRegistration(std::move(e));
    }
  }
  RunCallback(e);
  return DoneRegistration();
}

const void* Context::FindValue(const void* key) const {
  for (State* n = s_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->canceller = CancellerOf(parent.s_);
  s->key = key;
  s->value = std::move(v);
  return Context(std::move(s));
}

CancelContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->canceller = s.get();
  std::optional<Context::Clock::time_point> parentDeadline = parent.Deadline();
  bool ownDeadline = deadline != Context::Clock::time_point::max();
  if (parentDeadline && (!ownDeadline || *parentDeadline <= deadline)) {
    // The parent ends first and takes this context with it.
    s->deadline = parentDeadline;
    ownDeadline = false;
  } else if (ownDeadline) {
    s->deadline = deadline;
  }

  bool pastDue = ownDeadline && deadline <= Context::Clock::now();
  s->hasTimer = ownDeadline && !pastDue;

  std::weak_ptr<Context::State> weak = s;
  Context::State* parentCanceller = CancellerOf(parent.s_);
  if (parentCanceller != nullptr) {
    s->parentReg = parent.OnDone([weak, parentCanceller] {
      if (auto child = weak.lock()) {
        const Sentinel* why;
        {
          std::lock_guard lock(parentCanceller->mu);
          why = parentCanceller->err;
        }
        CancelState(child.get(), *why);
      }
    });
  }
  if (pastDue) {
    CancelState(s.get(), kDeadlineExceeded);
  } else if (s->hasTimer) {
    TimerService::Get().Add(s, deadline);
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) CancelState(child.get(), kCanceled);
  };
  return CancelContext{Context(std::move(s)), std::move(cancel)};
}

CancelContext WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

CancelContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace viza::base
