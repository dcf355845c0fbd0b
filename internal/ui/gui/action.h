// A screen's slow work (a cloud call, a print, a save), started from a
// control and answered on the frame. The screen owns one Action per control
// (or per kind of work) and keeps its own state; the work runs on a task and
// never touches that state, and its answer comes back as a reply run on the
// frame task, the only place the screen changes what it shows.
//
// Each run has:
//  - a subject: the id of the sale, order, item, job or shipment it acts on.
//    When the screen says what it shows now (ActionOptions::Shown), an answer
//    for another subject is not handed to the reply: a failure (or, when
//    asked, any outcome) goes to the frame's notice board instead;
//  - busy: while it runs, Run refuses a second start, and the control asks
//    Busy() to show it;
//  - a key: one idempotency key per intent, the same for every retry of a
//    subject until a run of it succeeds (or the screen calls Forget);
//  - a deadline: then the work's context ends, the control comes back and
//    the reply gets kActionDeadline. What the work answers after that is
//    logged, and a success is put on the notice board, since staff were told
//    it did not finish;
//  - failures logged at warn with the action, subject and key;
//  - Stop: cancels and waits for the tasks; no reply runs after it. StopFor
//    waits only so long: a task still running then (work that takes no
//    context) ends alone, reaching neither the screen nor the frame.
//
// Look-ups where the latest request wins (a search as staff type, a page, an
// order opened) use Follow instead of Run: a request made while one runs
// waits for it, replacing any request kept before, and the running one's
// answer is dropped when it lands; a request for the subject already running
// is that run.
//
//   gui::Action<Placed> place_{frame, {.Name = "Place order"}};
//   if (clicked && !place_.Busy())
//     place_.Run({sale.ID, "Order"}, [svc, cart](const base::Context& ctx,
//                                               const std::string& key) {
//       return svc->Place(ctx, cart, key);
//     }, [this](gui::Outcome<Placed> got) { /* on the frame */ });
//
// Thread-safety: Run, Follow, Busy, BusyFor, Subject, Key, Forget and Notify on the
// frame task; Stop from any thread but not from inside a work function. The
// frame must outlive the action.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/ui/gui/frame.h"

namespace viza::ui::gui {

inline constexpr base::Sentinel kActionDeadline{"no answer in time"};
// The work threw (logged with its stack) instead of answering.
inline constexpr base::Sentinel kActionCrashed{"something went wrong"};

struct ActionOptions {
  // What staff call it, for the log and the notices: "Place order".
  std::string Name;
  // From the start of a run to the control coming back.
  std::chrono::milliseconds Deadline = std::chrono::seconds(30);
  base::Logger Logger;
  // The subject the screen shows now; empty function: every answer is
  // handed to the reply.
  std::function<std::string()> Shown;
  // Put a failure for a subject no longer shown on the notice board; off
  // for work whose failure means nothing once its subject is gone (a
  // look-up for a sale that was cancelled).
  bool NoticeUnshownFailure = true;
  // Also put a success for a subject no longer shown on the notice board
  // (an outcome staff walked away from).
  bool NoticeUnshownSuccess = false;
};

struct ActionSubject {
  std::string ID;
  // As staff name it in a notice: "Order #1042"; empty: the action's name.
  std::string Label;
};

template <class T>
struct Outcome {
  ActionSubject Subject;
  std::string Key;
  base::Result<T> Value;
  bool Ok() const { return Value.ok(); }
  bool TimedOut() const { return !Value.ok() && base::Is(Value.error(), kActionDeadline); }
};

namespace detail {

// The untyped part of Action.
class ActionCore {
 public:
  // Runs on the frame once the run ended (or its deadline passed), with the
  // run's subject and key.
  using Land =
      std::function<void(bool timedOut, const ActionSubject& subject, const std::string& key)>;
  // Runs on the frame when the work answers after its deadline was reported.
  using Late = std::function<void(const ActionSubject& subject, const std::string& key)>;
  using Body = std::function<void(const base::Context& ctx, const std::string& key)>;

  ActionCore(Frame& frame, ActionOptions options);
  ~ActionCore();
  ActionCore(const ActionCore&) = delete;
  ActionCore& operator=(const ActionCore&) = delete;

  bool Start(ActionSubject subject, Body body, Land land, Late late);
  bool Busy() const;
  const ActionSubject& Subject() const { return subject_; }
  const std::string& Key() const { return runKey_; }
  void Forget();
  void Stop();
  bool StopFor(std::chrono::milliseconds bound);

  // What every landing does before the reply: keeps or drops the key, logs
  // a failure, hands an answer for a subject not shown to the notice board.
  // Gives whether the reply may run.
  bool Settle(const base::Status& st, const ActionSubject& subject, const std::string& key);
  // An answer that came after the deadline was reported.
  void Answered(const base::Status& st, const ActionSubject& subject, const std::string& key);
  void Notify(std::string text, bool problem);
  // A run's answer dropped because a later request followed it.
  void Dropped(const ActionSubject& subject);
  void NotifyFor(const ActionSubject& subject, const std::string& text);

  struct State;

 private:
  void finish(uint64_t serial, bool timedOut);
  void unshown(const base::Status& st, const ActionSubject& subject, bool late);

  Frame& frame_;
  ActionOptions options_;
  std::shared_ptr<State> state_;
  ActionSubject subject_;
  std::string runKey_;
  // The intent's key, kept for its retries until a run of it succeeds.
  std::string key_;
  std::string keySubject_;
};

}  // namespace detail

template <class T>
class Action {
 public:
  using Work = std::function<base::Result<T>(const base::Context& ctx, const std::string& key)>;
  using Reply = std::function<void(Outcome<T> outcome)>;
  // For a success no longer shown: what staff must still be told of it
  // (a station ticket skipped), or empty.
  using Unseen =
      std::function<std::string(const std::conditional_t<std::is_void_v<T>, bool, T>& value)>;

  Action(Frame& frame, ActionOptions options) : core_(frame, std::move(options)) {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Starts work for the subject unless a run is going (then false, and
  // nothing starts) or the action is stopped.
  bool Run(ActionSubject subject, Work work, Reply reply = {}, Unseen unseen = {}) {
    if (core_.Busy()) return false;
    auto slot = std::make_shared<std::optional<base::Result<T>>>();
    auto body = [slot, work = std::move(work)](const base::Context& ctx, const std::string& key) {
      slot->emplace(work(ctx, key));
    };
    auto land = [this, slot, reply = std::move(reply), unseen = std::move(unseen)](
                    bool timedOut, const ActionSubject& s, const std::string& key) {
      if (next_) {
        // A later request was made meanwhile: this answer is no longer
        // wanted, and the later one starts.
        core_.Dropped(s);
        followed next = std::move(*next_);
        next_.reset();
        Run(std::move(next.subject), std::move(next.work), std::move(next.reply));
        return;
      }
      base::Result<T> got = timedOut ? base::Result<T>(kActionDeadline) : take(*slot);
      if (!core_.Settle(status(got), s, key)) {
        if constexpr (!std::is_void_v<T>) {
          if (got.ok() && unseen) {
            if (std::string text = unseen(*got); !text.empty()) core_.NotifyFor(s, text);
          }
        }
        return;
      }
      if (reply) reply(Outcome<T>{s, key, std::move(got)});
    };
    auto late = [this, slot](const ActionSubject& s, const std::string& key) {
      core_.Answered(status(take(*slot)), s, key);
    };
    return core_.Start(std::move(subject), std::move(body), std::move(land), std::move(late));
  }

  // Starts work for the subject now when nothing runs; else keeps it to
  // start when the running one lands (whose answer is then dropped). A
  // request for the running subject drops the one kept. Nothing starts
  // after Stop.
  void Follow(ActionSubject subject, Work work, Reply reply = {}) {
    if (!core_.Busy()) {
      next_.reset();
      Run(std::move(subject), std::move(work), std::move(reply));
      return;
    }
    if (subject.ID == core_.Subject().ID) {
      next_.reset();
      return;
    }
    next_ = followed{std::move(subject), std::move(work), std::move(reply)};
  }
  // The subject a Follow kept to start next, or empty.
  std::string Following() const { return next_ ? next_->subject.ID : std::string(); }

  // A run is going (its deadline not yet passed).
  bool Busy() const { return core_.Busy(); }
  // A run for this subject is going.
  bool BusyFor(std::string_view subjectID) const {
    return core_.Busy() && core_.Subject().ID == subjectID;
  }
  // The subject of the last run.
  const ActionSubject& Subject() const { return core_.Subject(); }
  // The idempotency key of the last run.
  const std::string& Key() const { return core_.Key(); }
  // Ends the intent: the next run gets a new key even for the same subject.
  void Forget() { core_.Forget(); }
  // Puts an outcome on the notice board (and the log) under the action's
  // name and the last subject's label.
  void Notify(std::string text, bool problem = true) { core_.Notify(std::move(text), problem); }
  void Stop() { core_.Stop(); }
  // Stop, waiting for the work at most `bound`: whether it ended. Work
  // still running then is left to end alone; it holds what its closure
  // holds, and its answer goes nowhere. The action may then be destroyed
  // (and the frame after it) at once.
  bool StopFor(std::chrono::milliseconds bound) { return core_.StopFor(bound); }

 private:
  static base::Result<T> take(std::optional<base::Result<T>>& slot) {
    if (slot.has_value()) return std::move(*slot);
    return base::Result<T>(kActionCrashed);
  }
  static base::Status status(const base::Result<T>& r) {
    if (r.ok()) return {};
    return r.error();
  }

  struct followed {
    ActionSubject subject;
    Work work;
    Reply reply;
  };

  detail::ActionCore core_;
  // The frame task's.
  std::optional<followed> next_;
};

// When each intent was first run, by its key, for the services whose print
// keys are made of a time ("reprint-<order>-<ms>"): a run that retries an
// intent (the same action key) makes the same print key, so it is one job,
// and the next intent another. The work asks with the key it was given.
//
// Thread-safety: every member from any thread.
class IntentTimes {
 public:
  // The time of the intent's first run: now, the first time the key is seen.
  base::Time At(const std::string& key, base::Time now);

 private:
  // Intents are retried soon or not at all: the last few are enough.
  static constexpr std::size_t kKept = 64;
  std::mutex mu_;
  std::deque<std::pair<std::string, base::Time>> kept_;
};

}  // namespace viza::ui::gui
