// The machinery both print queues share: a bounded channel of job ids, the
// set of ids that are queued or being worked, the worker tasks and the retry
// ticker. The queue owns no job data: workers read the row again by id.
//
// Thread-safety: every member may be called from any thread. Start and Stop
// are called once each, from the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace viza::print::internal {

class SpoolQueue {
 public:
  explicit SpoolQueue(size_t capacity) : ch_(capacity) {}
  SpoolQueue(const SpoolQueue&) = delete;
  SpoolQueue& operator=(const SpoolQueue&) = delete;
  ~SpoolQueue() { Stop(); }

  // Starts `workers` tasks running process(ctx, id) and a retry task running
  // retryPass(ctx) every tick and on each Kick. As soon as the channel is
  // half empty after an Enqueue found it full, the retry task runs
  // refill(ctx) instead, and retryPass when refill returns false (nothing
  // left to give) or a tick is due.
  void Start(const base::Context& ctx, int workers, std::chrono::nanoseconds tick, std::string name,
             std::function<void(const base::Context&, const std::string&)> process,
             std::function<void(const base::Context&)> retryPass,
             std::function<bool(const base::Context&)> refill);
  // Cancels and waits for every task. Ids still in the channel are dropped.
  void Stop();

  enum class Enqueued { kAdded, kAlready, kFull };
  // Never blocks; an id already queued or being worked is passed over.
  Enqueued Enqueue(const std::string& id);
  // Between Start and Stop; read on the owner's thread only.
  bool Running() const { return !tasks_.empty(); }
  // Runs the retry task's pass now.
  void Kick();
  // Whether no id is queued or being worked within d.
  bool WaitIdle(std::chrono::nanoseconds d);

 private:
  void done(const std::string& id);

  base::Channel<std::string> ch_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string, std::less<>> queued_;
  // An Enqueue found the channel full since the last refill.
  bool overflowed_ = false;
  // What the retry task's next wake-up asks for.
  bool refill_ = false;
  bool kicked_ = false;
  base::Wake wake_;
  base::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
};

}  // namespace viza::print::internal
