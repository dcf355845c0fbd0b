// The in-process publish/subscribe channel between modules, services and
// screens. Publishers never wait: an event goes into a bounded queue and a
// fixed pool of workers hands it to every handler of exactly its topic.
//
// Thread-safety: every operation may be called from any thread, including
// from inside a handler. The handlers of one event run one after another on
// one worker; different events may be handled at the same time, in any order.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace viza::events {

struct Event {
  std::string Type;  // the topic
  std::any Payload;  // defined by the publisher; may be empty
};

using Handler = std::function<base::Status(const base::Context&, const Event&)>;
using Unsubscribe = std::function<void()>;

class Bus {
 public:
  virtual ~Bus() = default;
  // Enqueues without waiting; fails only when the queue is full.
  virtual base::Status Publish(const base::Context& ctx, Event event) = 0;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  // Adds a handler for exactly this topic. Calling the result removes it;
  // calling it twice is harmless.
  virtual Unsubscribe Subscribe(const std::string& topic, Handler handler) = 0;
};

class InMemoryBus : public Bus {
 public:
  ~InMemoryBus() override;

  base::Status Publish(const base::Context& ctx, Event event) override;
  // Starts the workers; events queued before are delivered now.
  base::Status Start() override;
  // Ends the workers after they have delivered what is queued.
  void Stop() override;
  Unsubscribe Subscribe(const std::string& topic, Handler handler) override;

  struct Impl;
  explicit InMemoryBus(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<InMemoryBus> NewInMemoryBus(int workers, int queueSize, base::Logger logger);

}  // namespace viza::events
