// The void side of the fake cloud: order voids (a repeated
// "client_request_id" answers the void it first made; with "offline" true
// the post needs X-Viza-Device-Token with the device's current access
// token), tab voids, the store's open and waiting lists, one void, the
// confirmation of a refund handed back and the manager's decisions.
//
//   auto cloud = FakeCloud::Start();
//   FakeVoids voids(*cloud);
//   voids.SetNewStatus("pending_approval");
//   ... the till posts a void ...
//   voids.Decide(id, "completed");
//   voids.PushUpdated("dev-1", id);
//
// Voids get ids "v1", "v2", … in arrival order. Every void is kept as the
// JSON object the cloud answers with. Routes are registered on the cloud
// when constructed; scripted answers for a route are given before its normal
// handling, one each.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeVoids {
 public:
  enum class Route { kOrderVoid, kTabVoid, kList, kOne, kConfirm, kDecision };

  explicit FakeVoids(FakeCloud& cloud);
  FakeVoids(const FakeVoids&) = delete;
  FakeVoids& operator=(const FakeVoids&) = delete;

  // The status a new void gets ("completed" unless set), and the
  // "till_refunds" array it carries (none unless set).
  void SetNewStatus(std::string status);
  void SetNewRefunds(std::string tillRefundsJSON);

  // Answers given instead of the normal handling, one per request.
  void Queue(Route route, std::vector<Reply> replies);
  // While held, decisions (approve, reject, withdraw) wait for
  // ReleaseDecisions (at most 60 s) before they are answered.
  void HoldDecisions();
  void ReleaseDecisions();
  // A refusal answer: {"code": code, "detail": ..., "void": voidJSON}.
  static Reply Refusal(int status, std::string code, std::string voidJSON = "");

  // Adds or replaces a void (by its "id") as another till or the web made it.
  void Put(std::string voidJSON);
  // The void as the cloud now has it.
  std::optional<std::string> Void(std::string_view id) const;
  // Every void id, in arrival order.
  std::vector<std::string> IDs() const;
  // Moves a void to a status, as a decision or an execution elsewhere would.
  void SetStatus(std::string_view id, std::string status);
  // Called with the order id whenever an order void becomes "completed"
  // (made so, approved or moved there by SetStatus), so the orders can show
  // the sale cancelled as the cloud does. Runs under the fake's lock: fn
  // must not call back.
  void OnOrderVoided(std::function<void(const std::string&)> fn);

  // Device channel messages: "void.updated" with the void, "voids.changed".
  base::Status PushUpdated(std::string_view deviceID, std::string_view id);
  base::Status PushChanged(std::string_view deviceID);

  struct State;

 private:
  FakeCloud& cloud_;
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
