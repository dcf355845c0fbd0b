/*
 * Passes events from publishers to subscribed handlers through a bounded queue and a set of worker
 * threads. publish queues an event or, when the queue is full, drops and counts it without
 * waiting; a worker takes it off and calls the topic's handlers one after another. The state sits
 * in a shared Impl with two locks, one for the handlers and one for the queue, so handlers run
 * with neither held. Events published before Start wait in the queue, and Stop lets the workers
 * empty it before they end.
 */
#include "internal/events/bus.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace viza::events {

namespace {
// The id identifies a subscription when it is removed, since std::function values can't be
// compared with each other.
struct HandlerEntry {
  uint64_t id;
  Handler handler;
};
struct Envelope {
  base::Context ctx;
  Event event;
};
}  // namespace

struct InMemoryBus::Impl {
  std::shared_mutex mu;  // guards handlers and nextID
  std::map<std::string, std::vector<HandlerEntry>, std::less<>> handlers;
  uint64_t nextID = 0;

  std::mutex qmu;  // guards queue, ended and dropped
  std::condition_variable qcv;
  std::deque<Envelope> queue;
  size_t capacity;
  bool ended = false;
  uint64_t dropped = 0;

  int workers;
  std::vector<std::thread> threads;
  bool started = false;
  base::Logger logger;

  // The loop of one worker. With several workers, events can be handled at the same time and
  // finish out of order.
  void Work() {
    for (;;) {
      Envelope env;
      {
        std::unique_lock lock(qmu);
        // Checking the queue as well as ended means that events still queued at Stop are delivered
        // before the worker leaves.
        qcv.wait(lock, [&] { return !queue.empty() || ended; });
        if (queue.empty()) return;  // ended and drained
        env = std::move(queue.front());
        queue.pop_front();
      }
      // Runs after the queue lock is released, so a slow handler doesn't block publishers or other
      // workers.
      Deliver(env);
    }
  }

  void Deliver(const Envelope& env) {
    std::vector<HandlerEntry> copy;
    {
      std::shared_lock lock(mu);
      auto it = handlers.find(env.event.Type);
      if (it == handlers.end()) return;
      // Handlers are called from a copy because they may subscribe or unsubscribe, which needs mu
      // exclusively and would deadlock here. A handler removed meanwhile may still get this event.
      copy = it->second;
    }
    for (const HandlerEntry& h : copy) {
      base::Status st;
      // A throwing handler is reported like a failing one; the worker lives on.
      try {
        st = h.handler(env.ctx, env.event);
      } catch (const std::exception& e) {
        st = base::Error(std::string("handler panicked: ") + e.what());
      } catch (...) {
        st = base::Error("handler panicked: unknown exception");
      }
      if (!st.ok()) {
        logger.Error("event handler error",
                     {{"event_type", env.event.Type}, {"handler_id", h.id}, {"error", st.error()}});
      }
    }
  }
};

std::string PayloadMismatch(const Event& event) {
  return "event bus: payload of " + event.Type + " is not of its topic's type";
}

InMemoryBus::InMemoryBus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

InMemoryBus::~InMemoryBus() { Stop(); }

std::shared_ptr<InMemoryBus> NewInMemoryBus(int workers, int queueSize, base::Logger logger) {
  auto impl = std::make_shared<InMemoryBus::Impl>();
  impl->workers = workers;
  // A size of 0 or less gives capacity 0, and then each publish is refused.
  impl->capacity = queueSize > 0 ? static_cast<size_t>(queueSize) : 0;
  impl->logger = std::move(logger);
  return std::make_shared<InMemoryBus>(std::move(impl));
}

base::Status InMemoryBus::publish(const base::Context& ctx, Event event) {
  uint64_t dropped;
  {
    std::lock_guard lock(impl_->qmu);
    if (impl_->queue.size() < impl_->capacity) {
      impl_->queue.push_back(Envelope{ctx, std::move(event)});
      if (!impl_->ended) impl_->qcv.notify_one();
      return {};
    }
    // event is moved from only when it is queued, so its Type can still be used below. With
    // capacity 2 and two events waiting, a third ends up here.
    dropped = ++impl_->dropped;
  }
  // Subscribers that follow work through events lose it here; the record
  // says which topic.
  impl_->logger.Warn("event bus: channel full, dropping event",
                     {{"event_type", event.Type}, {"dropped", dropped}});
  return base::Error("event bus: channel full, dropping event " + event.Type);
}

uint64_t InMemoryBus::Dropped() const {
  std::lock_guard lock(impl_->qmu);
  return impl_->dropped;
}

base::Status InMemoryBus::Start() {
  std::lock_guard lock(impl_->qmu);
  // A bus is used once: after Stop nothing is delivered again.
  if (impl_->started || impl_->ended) return {};
  impl_->started = true;
  for (int i = 0; i < impl_->workers; ++i) {
    // Each thread holds its own reference to Impl, so the state outlives the bus if a worker is
    // detached in Stop.
    impl_->threads.emplace_back([impl = impl_] { impl->Work(); });
  }
  impl_->logger.Info("event bus started", {{"workers", impl_->workers}});
  return {};
}

void InMemoryBus::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->qmu);
    if (impl_->ended) return;
    impl_->ended = true;
    // The threads are taken out so that they can be joined without qmu, which the workers need in
    // order to finish.
    threads.swap(impl_->threads);
  }
  impl_->qcv.notify_all();
  for (std::thread& t : threads) {
    // A thread can't join itself, so this one is let go and ends by itself once the handler
    // returns and the queue is empty.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own handlers
    } else {
      t.join();
    }
  }
  impl_->logger.Info("event bus stopped");
}

// Returns a function that removes this one subscription; calling it again does nothing, as ids
// aren't reused.
Unsubscribe InMemoryBus::subscribe(std::string topic, Handler handler) {
  uint64_t id;
  {
    std::unique_lock lock(impl_->mu);
    id = ++impl_->nextID;
    impl_->handlers[topic].push_back(HandlerEntry{id, std::move(handler)});
  }
  // A weak reference, so a kept unsubscribe function doesn't hold the state alive and does nothing
  // once it is gone.
  std::weak_ptr<Impl> weak = impl_;
  return [weak, topic, id] {
    auto impl = weak.lock();
    if (!impl) return;
    std::unique_lock lock(impl->mu);
    auto it = impl->handlers.find(topic);
    if (it == impl->handlers.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        list.erase(e);
        break;
      }
    }
  };
}

}  // namespace viza::events
