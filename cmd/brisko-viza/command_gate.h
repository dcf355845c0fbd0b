// Holds the commands of the activation listener while the run is still being
// built. The listener starts right after the lock is taken, so that a second
// start always gets an answer from an instance that is starting (a silent one
// would be taken for stuck); each command is answered at once and acted on
// once the run opens the gate.
//
// Thread-safety: Handlers' functions may run on any thread, several at once;
// Open is called once, by the owner.
#pragma once

#include <memory>
#include <mutex>

#include "internal/platform/singleinstance/singleinstance.h"

namespace viza::entry {

class CommandGate {
 public:
  CommandGate();

  // The handlers to give the listener. They stay valid after the gate is gone.
  platform::singleinstance::CommandHandlers Handlers() const;

  // From now on commands go to handlers. What came before is acted on now, on
  // a task of its own as a listener's command would be: a stop only (the
  // instance is ending anyway), else one activation for any number.
  void Open(platform::singleinstance::CommandHandlers handlers);

 private:
  struct State {
    std::mutex mu;
    bool open = false;
    bool stop = false;
    bool activate = false;
    platform::singleinstance::CommandHandlers handlers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace viza::entry
