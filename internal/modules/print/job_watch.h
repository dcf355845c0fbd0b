// What a screen shows of the receipts and tickets it started: each job's
// last state as the receipt queue announced it, so "queued" on screen turns
// into printed or failed (with the reason) when the job gets there.
//
// The watch subscribes when it is built, so a job that fails before its
// submitter has its id back is still seen; it keeps the newest kWatchedJobs
// jobs. Bus workers may deliver one job's events out of order: a state is
// taken only when it is not older than the one kept (by the queue's
// publication order, or for events without it by the job's pass and how
// settled the state is).
//
// Thread-safety: every method may be called from any thread; Stop waits for
// a delivery under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::print {

inline constexpr std::size_t kWatchedJobs = 512;

// The jobs of one print as they stand.
struct JobProgress {
  int Total = 0;
  // Not started yet, or not seen since it was stored.
  int Queued = 0;
  int Printing = 0;
  int Printed = 0;
  // Waiting for a retry, or held at a paused printer.
  int Waiting = 0;
  int Failed = 0;
  int Cancelled = 0;
  // The first failure's reason, else the first waiting job's.
  std::string Error;

  bool Done() const { return Printed + Failed + Cancelled == Total; }
  bool operator==(const JobProgress&) const = default;
};

class ReceiptJobWatch {
 public:
  // bus may be null: nothing is seen and every job reads as queued.
  // onChange, when set, runs on a bus worker after each state taken.
  explicit ReceiptJobWatch(events::Bus* bus, std::function<void()> onChange = {});
  ~ReceiptJobWatch();
  ReceiptJobWatch(const ReceiptJobWatch&) = delete;
  ReceiptJobWatch& operator=(const ReceiptJobWatch&) = delete;

  void Stop();

  // The event handler, also called by tests.
  void Observe(const ReceiptJobEvent& e);
  JobProgress Progress(std::span<const std::string> jobIDs) const;

 private:
  struct Seen {
    std::string status;
    std::string error;
    int pass = 0;
    int rank = 0;
    uint64_t seq = 0;
  };
  static bool Newer(const Seen& next, const Seen& old);

  std::function<void()> onChange_;
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::mutex unsubMu_;
  std::vector<events::Unsubscribe> unsubs_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Seen> jobs_;
  std::deque<std::string> order_;
};

}  // namespace viza::print
