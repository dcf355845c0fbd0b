#include "internal/ui/gui/action.h"

#include <atomic>
#include <mutex>

#include "internal/base/ids.h"
#include "internal/base/task.h"

namespace viza::ui::gui::detail {

struct ActionCore::State {
  std::atomic<bool> stopped{false};
  // StopFor gave up on a task: it ends alone, holding this state.
  std::atomic<bool> abandoned{false};
  // Where the tasks post their answers; null once the action let go of a
  // task that may outlive it (and the frame).
  std::mutex frameMu;
  Frame* frame = nullptr;
  base::Context life;
  base::CancelFunc cancel;
  base::WaitGroup tasks;
  // The frame task's alone.
  uint64_t serial = 0;
  bool running = false;
  base::CancelFunc runCancel;
  base::DoneRegistration deadline;
  Land land;
  Late late;
};

ActionCore::ActionCore(Frame& frame, ActionOptions options)
    : frame_(frame), options_(std::move(options)), state_(std::make_shared<State>()) {
  auto root = base::WithCancel(base::Background());
  state_->life = root.ctx;
  state_->cancel = root.cancel;
  state_->frame = &frame;
}

ActionCore::~ActionCore() {
  if (state_->abandoned.load()) return;
  Stop();
}

bool ActionCore::Start(ActionSubject subject, Body body, Land land, Late late) {
  State& s = *state_;
  if (s.stopped.load() || s.running) return false;
  if (key_.empty() || keySubject_ != subject.ID) {
    key_ = base::NewUUID();
    keySubject_ = subject.ID;
  }
  runKey_ = key_;
  subject_ = std::move(subject);
  const uint64_t serial = ++s.serial;
  s.running = true;
  s.land = std::move(land);
  s.late = std::move(late);
  auto run = options_.Deadline.count() > 0 ? base::WithTimeout(s.life, options_.Deadline)
                                           : base::WithCancel(s.life);
  s.runCancel = run.cancel;
  std::weak_ptr<State> weak = state_;
  // Runs on the task (or the deadline's callback): `this` is reached only
  // from the frame, behind the state and its stopped flag.
  auto post = [this, weak, serial](bool timedOut) {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->frameMu);
    // Nothing is applied after Stop: nothing is posted either.
    if (st->frame == nullptr || st->stopped.load()) return;
    st->frame->Post([this, weak, serial, timedOut] {
      std::shared_ptr<State> held = weak.lock();
      if (!held || held->stopped.load()) return;
      finish(serial, timedOut);
    });
  };
  if (options_.Deadline.count() > 0) {
    // Also called when the run is cancelled after it landed: finish then
    // finds another serial, or no run, and does nothing.
    s.deadline = run.ctx.OnDone([post] { post(true); });
  }
  std::string name = options_.Name.empty() ? std::string("action") : options_.Name;
  // The task holds the state, so a task StopFor left behind still has its
  // group and frame guard when it ends.
  s.tasks.Go(name, [held = state_, logger = options_.Logger, name, ctx = run.ctx, key = runKey_,
                    body = std::move(body), post] {
    std::optional<base::Panic> panic = base::CatchPanic([&] { body(ctx, key); });
    if (panic) {
      logger.Error("action crashed",
                   {{"action", name}, {"error", panic->value}, {"stack", panic->stack}});
    }
    post(false);
  });
  return true;
}

void ActionCore::finish(uint64_t serial, bool timedOut) {
  State& s = *state_;
  if (serial != s.serial || !s.running) {
    // The deadline's call for a run that already landed does nothing; an
    // answer after the deadline was reported is the run's late one.
    if (timedOut) return;
    if (serial == s.serial && s.late) {
      std::exchange(s.late, nullptr)(subject_, runKey_);
    } else {
      options_.Logger.Warn("action answered after its deadline", {{"action", options_.Name}});
    }
    return;
  }
  s.running = false;
  Land land = std::exchange(s.land, nullptr);
  if (!timedOut) s.late = nullptr;
  if (s.runCancel) std::exchange(s.runCancel, nullptr)();
  s.deadline.Reset();
  frame_.Invalidate();
  if (land) land(timedOut, subject_, runKey_);
}

bool ActionCore::Busy() const { return state_->running && !state_->stopped.load(); }

void ActionCore::Forget() {
  key_.clear();
  keySubject_.clear();
}

bool ActionCore::Settle(const base::Status& st, const ActionSubject& subject,
                        const std::string& key) {
  if (st.ok()) {
    if (keySubject_ == subject.ID) Forget();
  } else {
    options_.Logger.Warn("action failed", {{"action", options_.Name},
                                           {"subject", subject.ID},
                                           {"key", key},
                                           {"error", st.error().Message()}});
  }
  if (options_.Shown && options_.Shown() != subject.ID) {
    unshown(st, subject, false);
    return false;
  }
  return true;
}

void ActionCore::Answered(const base::Status& st, const ActionSubject& subject,
                          const std::string& key) {
  options_.Logger.Warn("action answered after its deadline",
                       {{"action", options_.Name},
                        {"subject", subject.ID},
                        {"key", key},
                        {"error", st.ok() ? std::string() : st.error().Message()}});
  if (st.ok() && keySubject_ == subject.ID && !state_->running) Forget();
  unshown(st, subject, true);
}

void ActionCore::unshown(const base::Status& st, const ActionSubject& subject, bool late) {
  const std::string source = subject.Label.empty() ? options_.Name : subject.Label;
  std::string text;
  if (!st.ok()) {
    // A late failure was already reported as no answer in time.
    if (late || !options_.NoticeUnshownFailure) return;
    text = options_.Name + ": " + st.error().Message();
  } else if (late) {
    text = options_.Name + ": done after all";
  } else if (options_.NoticeUnshownSuccess) {
    text = options_.Name + ": done";
  } else {
    return;
  }
  frame_.Notices().Add(Notice{.Source = source, .Text = std::move(text), .Problem = !st.ok()});
  frame_.Invalidate();
}

void ActionCore::Notify(std::string text, bool problem) {
  const std::string source = subject_.Label.empty() ? options_.Name : subject_.Label;
  if (problem) {
    options_.Logger.Warn("action notice",
                         {{"action", options_.Name}, {"subject", subject_.ID}, {"text", text}});
  } else {
    options_.Logger.Info("action notice",
                         {{"action", options_.Name}, {"subject", subject_.ID}, {"text", text}});
  }
  frame_.Notices().Add(Notice{.Source = source, .Text = std::move(text), .Problem = problem});
  frame_.Invalidate();
}

void ActionCore::Dropped(const ActionSubject& subject) {
  options_.Logger.Debug("action answer dropped for a later request",
                        {{"action", options_.Name}, {"subject", subject.ID}});
}

void ActionCore::NotifyFor(const ActionSubject& subject, const std::string& text) {
  const std::string source = subject.Label.empty() ? options_.Name : subject.Label;
  options_.Logger.Warn("action notice",
                       {{"action", options_.Name}, {"subject", subject.ID}, {"text", text}});
  frame_.Notices().Add(Notice{.Source = source, .Text = text, .Problem = true});
  frame_.Invalidate();
}

void ActionCore::Stop() {
  State& s = *state_;
  if (!s.stopped.exchange(true)) s.cancel();
  // A task left to end alone is not waited for again.
  if (s.abandoned.load()) return;
  s.tasks.Wait();
}

bool ActionCore::StopFor(std::chrono::milliseconds bound) {
  State& s = *state_;
  if (!s.stopped.exchange(true)) s.cancel();
  if (s.abandoned.load()) return false;
  if (s.tasks.WaitFor(bound)) return true;
  {
    std::lock_guard lock(s.frameMu);
    s.frame = nullptr;
  }
  s.abandoned.store(true);
  return false;
}

}  // namespace viza::ui::gui::detail

namespace viza::ui::gui {

base::Time IntentTimes::At(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  for (const auto& [k, at] : kept_) {
    if (k == key) return at;
  }
  kept_.emplace_back(key, now);
  if (kept_.size() > kKept) kept_.pop_front();
  return now;
}

}  // namespace viza::ui::gui
