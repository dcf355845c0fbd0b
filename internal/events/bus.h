// The in-process publish/subscribe channel between modules, services and
// screens. Publishers never wait: an event goes into a bounded queue and a
// fixed pool of workers hands it to every handler of exactly its topic.
//
// Topics are typed: a Topic<T> names a topic and its payload type, and is
// declared once, beside the code that publishes it. Publish and Subscribe
// take the Topic, so a payload of the wrong type does not compile; the
// payload travels type-erased only inside the bus.
//
// Thread-safety: every operation may be called from any thread, including
// from inside a handler. The handlers of one event run one after another on
// one worker; different events may be handled at the same time, in any order.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace viza::events {

// A topic and the type of its payload; Topic<void> carries none.
//
// A topic declared as a constant names a string literal. A topic whose name is
// made at run time (one of a family such as "print.job." and a status) owns
// its name.
template <typename T>
class Topic {
 public:
  using Payload = T;

  // name must outlive the topic: a string literal.
  constexpr explicit Topic(const char* name) : name_(name) {}
  explicit Topic(std::string name) : owned_(std::move(name)), name_(*owned_) {}

  Topic(const Topic& o) : owned_(o.owned_), name_(o.owns() ? std::string_view(*owned_) : o.name_) {}
  Topic& operator=(const Topic& o) {
    if (this != &o) {
      owned_ = o.owned_;
      name_ = o.owns() ? std::string_view(*owned_) : o.name_;
    }
    return *this;
  }
  Topic(Topic&& o) noexcept : Topic(static_cast<const Topic&>(o)) {}
  Topic& operator=(Topic&& o) noexcept { return *this = static_cast<const Topic&>(o); }
  constexpr ~Topic() = default;

  constexpr std::string_view Name() const { return name_; }

 private:
  bool owns() const { return owned_.has_value() && name_.data() == owned_->data(); }

  // An optional, not an empty string, so that a constant topic is built
  // without constructing a std::string: clang cannot do that at compile time
  // with GCC 12's library.
  std::optional<std::string> owned_;
  std::string_view name_;
};

// One bus message as the bus carries it; only the bus reads Payload.
struct Event {
  std::string Type;  // the topic
  std::any Payload;  // of the topic's payload type; empty for Topic<void>
};

using Handler = std::function<base::Status(const base::Context&, const Event&)>;
using Unsubscribe = std::function<void()>;

// The text of the error a handler gets when an event's payload is not of its
// topic's type (two declarations of one topic name that disagree).
std::string PayloadMismatch(const Event& event);

class Bus {
 public:
  virtual ~Bus() = default;

  // Enqueues without waiting; fails only when the queue is full. The bus
  // logs each refused event at WARN with its topic and counts it, so a
  // publisher need not.
  template <typename T>
  requires(!std::is_void_v<T>) base::Status
      Publish(const base::Context& ctx, const Topic<T>& topic, std::type_identity_t<T> payload) {
    return publish(ctx, Event{std::string(topic.Name()), std::any(std::move(payload))});
  }
  base::Status Publish(const base::Context& ctx, const Topic<void>& topic) {
    return publish(ctx, Event{std::string(topic.Name()), std::any()});
  }

  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  // How many events Publish refused since the bus was built.
  virtual uint64_t Dropped() const = 0;

  // Adds a handler for exactly this topic. Calling the result removes it;
  // calling it twice is harmless.
  template <typename T, typename F>
  requires(!std::is_void_v<T> &&
           std::is_invocable_r_v<base::Status, const F&, const base::Context&, const T&>)
      Unsubscribe Subscribe(const Topic<T>& topic, F fn) {
    return subscribe(std::string(topic.Name()),
                     [fn = std::move(fn)](const base::Context& ctx, const Event& ev) {
                       const T* payload = std::any_cast<T>(&ev.Payload);
                       if (payload == nullptr) {
                         return base::Status(base::Error(PayloadMismatch(ev)));
                       }
                       return base::Status(fn(ctx, *payload));
                     });
  }
  template <typename F>
  requires std::is_invocable_r_v<base::Status, const F&, const base::Context&> Unsubscribe
  Subscribe(const Topic<void>& topic, F fn) {
    return subscribe(std::string(topic.Name()),
                     [fn = std::move(fn)](const base::Context& ctx, const Event& ev) {
                       if (ev.Payload.has_value()) {
                         return base::Status(base::Error(PayloadMismatch(ev)));
                       }
                       return base::Status(fn(ctx));
                     });
  }

 private:
  virtual base::Status publish(const base::Context& ctx, Event event) = 0;
  virtual Unsubscribe subscribe(std::string topic, Handler handler) = 0;
};

class InMemoryBus : public Bus {
 public:
  ~InMemoryBus() override;

  // Starts the workers; events queued before are delivered now.
  base::Status Start() override;
  // Ends the workers after they have delivered what is queued.
  void Stop() override;
  uint64_t Dropped() const override;

  struct Impl;
  explicit InMemoryBus(std::shared_ptr<Impl> impl);

 private:
  base::Status publish(const base::Context& ctx, Event event) override;
  Unsubscribe subscribe(std::string topic, Handler handler) override;

  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<InMemoryBus> NewInMemoryBus(int workers, int queueSize, base::Logger logger);

}  // namespace viza::events
