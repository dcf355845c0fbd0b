// The tender side of the fake cloud: a store's payment methods, card
// readers and the card-present intent / process / capture steps, and
// coupon validation.
//
//   auto cloud = FakeCloud::Start();
//   FakePayments payments(*cloud);
//   payments.SetMethods("7", R"([{"id": 1, "is_active": true, ...}])");
//
// Routes are registered on the cloud when constructed; unknown stores answer
// 404. A test may still script a path afterwards (a later registration wins).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakePayments {
 public:
  explicit FakePayments(FakeCloud& cloud);
  FakePayments(const FakePayments&) = delete;
  FakePayments& operator=(const FakePayments&) = delete;

  // The JSON list GET /v1/api/payment-methods/store/{store}/ answers.
  void SetMethods(std::string storeID, std::string methodsJSON);
  // The JSON list of readers GET .../card-present/{store}/readers answers
  // inside {"readers": ...}.
  void SetReaders(std::string storeID, std::string readersJSON);
  // The status of capture answers ("succeeded" unless set).
  void SetCaptureStatus(std::string status);
  // The answer of POST /v1/api/deals/{store}/validate-coupon/ for any store
  // (404 until set).
  void SetCouponReply(Reply reply);
  // A coupon the store's deals take, worked out as the cloud does from the
  // lines sent: a percentage of their total, or a fixed amount (never more
  // than the total). Any other code answers {"valid": false}. A reply set
  // above comes first.
  void AddCoupon(std::string code, std::string dealName, double percent, double fixedAmount);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
