// The station-ticket relay route of the fake cloud:
// POST /v1/api/viza/print-jobs/relay/. By default it queues the ticket for
// another till and answers a "remote" route with a queued job; a test can
// script the answer, its delay, or an HTTP failure.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

inline constexpr char kRelayPath[] = "/v1/api/viza/print-jobs/relay/";

class FakeRelay {
 public:
  explicit FakeRelay(FakeCloud& cloud);
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Answers "remote" with a job of this id and status (its idempotency key
  // is the request's), failover state and reason, and a target device.
  void AnswerRemote(std::string jobID, std::string status, std::string hostName,
                    std::string failoverState = "none", std::string failoverReason = "");
  // Answers the route "local": the ticket goes back to the sender.
  void AnswerLocal();
  // Answers this status with an error body.
  void Fail(int status);
  void SetDelay(std::chrono::milliseconds d);

 private:
  struct Script {
    int status = 200;
    std::string route = "remote";
    std::string jobID = "job-1";
    std::string jobStatus = "queued";
    std::string host = "Bar till";
    std::string failoverState = "none";
    std::string failoverReason;
    std::chrono::milliseconds delay{0};
  };

  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

}  // namespace viza::testing::fakecloud
