// The receipt-report side of the fake cloud: POST
// /v1/api/viza/jobs/sync-receipt/ with the device credential, one stored
// report per "idempotency_key" (a repeat folds into the first), and
// scripted failures.
//
//   auto cloud = FakeCloud::Start();
//   FakeReceiptSync receipts(*cloud, "dev-1");
//   receipts.FailNext({Reply::JSON(503, "{}")});
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeReceiptSync {
 public:
  struct Report {
    std::string IdempotencyKey;
    std::string Body;  // the first body, as sent
    int Posts = 0;     // accepted posts folded into it
  };

  // Posts need "VizaBearer <deviceID's current access token>", else 401.
  FakeReceiptSync(FakeCloud& cloud, std::string deviceID);
  FakeReceiptSync(const FakeReceiptSync&) = delete;
  FakeReceiptSync& operator=(const FakeReceiptSync&) = delete;

  // Accepted reports, in arrival order.
  std::vector<Report> Reports() const;
  // Answers for the next posts instead of accepting them, one each.
  void FailNext(std::vector<Reply> replies);
  // Every post answers this (0 accepts again).
  void FailAll(int status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
