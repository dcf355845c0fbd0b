// The delivery queue of product analytics: every event is kept in memory and
// in a JSON Lines file, and a background loop posts the oldest events in
// batches of up to 100 to the ingest endpoint, removing them only once the
// endpoint accepts them. Failed deliveries wait 2 s doubling up to 5 min.
//
// File writes run on a writer task of the sink, in the order they were asked
// for, so Enqueue never waits on the disk; Sync waits until the file has
// caught up with everything asked for before it.
//
// Thread-safety: Enqueue, TriggerFlush, ResetBackoff, QueueLen, FlushOnce and
// Sync may be called from any thread. One loop delivers; the final flush of
// Stop runs after it has ended, so two batches are never in flight together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net/http_client.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/analytics/facade.h"

namespace viza::analytics {

inline constexpr size_t kMaxQueuedEvents = 50000;
inline constexpr size_t kMaxBatchEvents = 100;
inline constexpr size_t kWakeThreshold = 20;
inline constexpr size_t kRewriteAfterDrops = 1000;
inline constexpr std::chrono::seconds kTickInterval{10};
inline constexpr std::chrono::seconds kBackoffBase{2};
inline constexpr std::chrono::minutes kBackoffCap{5};
// Longest queue file line read back; longer lines are skipped.
inline constexpr size_t kMaxLineBytes = 1 << 20;

struct PostResult {
  int Status = 0;  // 0 when no answer came
  base::Status Err;
};

// Carries one batch.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual PostResult Post(const base::Context& ctx, const std::string& url,
                          const std::string& writeKey, const std::string& body) = 0;
};

// POST over HTTP with the given client options; the whole-request limit is
// 15 seconds unless options set one.
std::shared_ptr<Transport> NewHTTPTransport(base::HttpClientOptions options = {});

struct SinkOptions {
  // Null: the system clock. Must outlive the sink.
  const base::Clock* clock = nullptr;
  // Between the loop's delivery attempts when nothing wakes it.
  std::chrono::milliseconds tickInterval = kTickInterval;
};

class BriskoSink final : public Sink {
 public:
  BriskoSink(std::string ingestURL, std::string writeKey, std::string path,
             std::shared_ptr<Transport> transport, base::Logger logger, SinkOptions options);
  // Finishes the file writes asked for, then ends the writer.
  ~BriskoSink() override;
  BriskoSink(const BriskoSink&) = delete;
  BriskoSink& operator=(const BriskoSink&) = delete;

  void Enqueue(std::string_view data) override;
  void TriggerFlush() override;
  void ResetBackoff();
  size_t QueueLen() const;

  // Starts the delivery loop, once.
  void Start();
  // Ends the loop and, when it was started, delivers up to five batches
  // while ctx lasts, stopping at the first failure.
  void Stop(const base::Context& ctx);

  // One delivery attempt as a tick makes it: nothing while a wait is set.
  // Whether a batch was delivered (or nothing was queued).
  bool FlushOnce(const base::Context& ctx);
  // Waits until every file write asked for so far is done.
  void Sync();
  // The time before which no scheduled delivery is made; empty when none.
  std::optional<base::Time> NextAttempt() const;

  const std::string& Path() const { return path_; }

 private:
  // The queued events' texts, a block at a time: each event is stored with
  // its line feed in a buffer that never moves, so a rewrite takes the list
  // of blocks under the lock instead of every event, and the caller
  // allocates and frees a block, not an event, now and then.
  struct Block;
  // Events [begin, end) of one block, kept alive for a batch or a rewrite.
  struct BlockRange {
    std::shared_ptr<const Block> block;
    size_t begin = 0;
    size_t end = 0;
  };
  // Oldest first; the sequence numbers run without gaps from front().
  class EventQueue {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint64_t FrontSeq() const { return frontSeq_; }
    void PushBack(uint64_t seq, std::string_view data);
    void PopFront();
    // The oldest n events (all when fewer are queued).
    std::vector<BlockRange> Front(size_t n) const;

   private:
    std::deque<std::shared_ptr<Block>> blocks_;
    size_t first_ = 0;  // index of the oldest event in blocks_.front()
    size_t size_ = 0;
    uint64_t frontSeq_ = 0;
  };

  void Load();
  // Appends lines to the pending file work; requires mu_.
  void QueueAppendLocked(std::string_view data);
  void QueueRewriteLocked();
  void WriterLoop();
  void DeliveryLoop(const base::Context& ctx);
  bool FlushBatch(const base::Context& ctx);
  bool FlushBatchUnguarded(const base::Context& ctx);

  const std::string ingestURL_;
  const std::string writeKey_;
  const std::string path_;
  std::shared_ptr<Transport> transport_;
  base::Logger logger_;
  const base::Clock* clock_;
  const std::chrono::milliseconds tickInterval_;

  mutable std::mutex mu_;
  EventQueue queue_;
  uint64_t nextSeq_ = 0;
  size_t pendingDrops_ = 0;
  int failCount_ = 0;
  std::optional<base::Time> nextAttempt_;
  // File work not yet taken by the writer.
  std::string pendingAppend_;
  bool rewriteWanted_ = false;
  bool rewriteFailed_ = false;
  // The file ends in a torn line: the next append starts a new line.
  bool needsNewline_ = false;
  uint64_t fileGenAsked_ = 0;
  uint64_t fileGenDone_ = 0;
  bool writerStop_ = false;
  std::condition_variable writerCv_;
  std::condition_variable syncCv_;

  base::Wake trigger_;
  base::CancelContext stop_;
  base::Signal done_;
  base::Once startOnce_;
  base::Once stopOnce_;
  std::atomic<bool> started_{false};
  std::jthread loop_;
  std::jthread writer_;
};

// Builds the sink and loads the queue file (empty path: memory only). No
// transport means HTTP with a 15-second limit; no logger the default logger.
std::shared_ptr<BriskoSink> NewBriskoSink(std::string ingestURL, std::string writeKey,
                                          std::string path,
                                          std::shared_ptr<Transport> transport = nullptr,
                                          std::optional<base::Logger> logger = std::nullopt,
                                          SinkOptions options = {});

}  // namespace viza::analytics
