/*
 * Records early commands as flags in a mutex-guarded shared state for Open to replay; later ones
 * run on the caller's thread.
 */
#include "cmd/brisko-viza/command_gate.h"

#include <functional>

#include "internal/base/task.h"

namespace viza::entry {

namespace si = platform::singleinstance;

CommandGate::CommandGate() : state_(std::make_shared<State>()) {}

si::CommandHandlers CommandGate::Handlers() const {
  // The lambdas share ownership of the state instead of capturing the gate, which may be destroyed
  // first.
  std::shared_ptr<State> s = state_;
  // Each command either finds the gate open and runs its handler, or is
  // remembered for Open; never both, never neither.
  auto forward = [s](bool State::*pending, std::function<void()> si::CommandHandlers::*handler) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (!s->open) {
        (*s).*pending = true;
        return;
      }
      fn = s->handlers.*handler;
    }
    // Called with the mutex released, so a slow handler holds up no other command and may send one
    // itself without deadlock.
    if (fn) fn();
  };
  return {
      .Activate = [forward] { forward(&State::activate, &si::CommandHandlers::Activate); },
      .Stop = [forward] { forward(&State::stop, &si::CommandHandlers::Stop); },
  };
}

void CommandGate::Open(si::CommandHandlers handlers) {
  std::function<void()> pending;
  {
    std::lock_guard lock(state_->mu);
    state_->handlers = std::move(handlers);
    state_->open = true;
    // With both flags set and an empty Stop handler nothing runs; activation is no fallback.
    if (state_->stop) {
      pending = state_->handlers.Stop;
    } else if (state_->activate) {
      pending = state_->handlers.Activate;
    }
    state_->stop = state_->activate = false;
  }
  if (pending) base::Go("ipc.pending", std::move(pending));
}

}  // namespace viza::entry
