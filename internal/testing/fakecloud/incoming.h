// The online-orders side of the fake cloud: each store's incoming orders
// (listed with status and channel filters and paging, newest first), their
// detail and timeline, the order actions, the count, the kitchen station
// fan-out, and the realtime orders channel /ws/incoming-orders/{store}/ with
// pushes of any text, closes and refused dials.
//
//   auto cloud = FakeCloud::Start();
//   FakeIncomingOrders orders(*cloud);
//   orders.AddEntry("7", R"({"id": "e1", "status": "pending_acceptance", ...})");
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net/websocket.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeIncomingOrders {
 public:
  explicit FakeIncomingOrders(FakeCloud& cloud);
  ~FakeIncomingOrders();
  FakeIncomingOrders(const FakeIncomingOrders&) = delete;
  FakeIncomingOrders& operator=(const FakeIncomingOrders&) = delete;

  // An order entry as the cloud's JSON object; it needs an "id". Listed by
  // "created_at", newest first; "status" and "channel" are filtered on.
  void AddEntry(std::string storeID, std::string entryJSON);
  // Several at once: no list is answered with only some of them.
  void AddEntries(std::string storeID, const std::vector<std::string>& entryJSONs);
  void RemoveEntry(std::string_view storeID, std::string_view entryID);
  // The detail answer (the entry itself until set) and the timeline ([]).
  void SetDetail(std::string storeID, std::string entryID, std::string json);
  void SetTimeline(std::string storeID, std::string entryID, std::string json);
  // The count answer; the number of the store's entries until set.
  void SetCount(std::string storeID, int64_t count);
  // The answer of the station-tickets request ({"jobs": [], "routed": 0}).
  void SetFanOutReply(Reply reply);
  // While not 0, requests with the device credential ("VizaBearer ...")
  // answer this status; likewise those with any other credential.
  void RefuseDeviceCredential(int status);
  void RefuseStaffCredential(int status);
  // While held, the order actions (accept, reject, acknowledge, restock,
  // fulfilment) wait for ReleaseActions (at most 20 s) before they are
  // answered, refused or not as things stand then.
  void HoldActions();
  void ReleaseActions();
  // While held, an order list is worked out as the orders stand when it
  // arrives and then waits for ReleaseLists (at most 20 s) before it is
  // sent. ListsHeld: lists waiting now.
  void HoldLists();
  void ReleaseLists();
  int ListsHeld() const;
  // The order actions in arrival order: "<action> <entry id> <body>".
  std::vector<std::string> Actions() const;

  // The realtime channel. Upgrades are refused with this status while it
  // is not 0; otherwise they need "X-App-Version" (400) and
  // "VizaBearer <token>" (401), the token given here, any until then.
  void RefuseChannel(int status);
  // Upgrades wait this long before they are answered (a hung dial).
  void HoldChannelDials(std::chrono::milliseconds d);
  void ExpectChannelToken(std::string token);
  bool WaitForChannel(std::string_view storeID, std::chrono::milliseconds timeout) const;
  // Connections the store's channel has accepted so far; waits up to
  // timeout for at least n.
  int ChannelConnections(std::string_view storeID) const;
  bool WaitForConnections(std::string_view storeID, int n, std::chrono::milliseconds timeout) const;
  // Sends to the store's newest open channel.
  base::Status Push(std::string_view storeID, std::string_view text);
  void CloseChannel(std::string_view storeID, int code, std::string_view reason);
  // How the till closed the store's last channel, waiting up to timeout.
  std::optional<base::CloseError> LastChannelClose(std::string_view storeID,
                                                   std::chrono::milliseconds timeout) const;
  // How the till closed the nth of the store's channels to be closed (from
  // 1), waiting up to timeout. The till reconnects before the server has read
  // the old channel's close, so after a reconnect the last close may be older.
  std::optional<base::CloseError> ChannelClose(std::string_view storeID, int n,
                                               std::chrono::milliseconds timeout) const;
  // Every message the till sent on the store's channels.
  std::vector<std::string> ChannelMessages(std::string_view storeID) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
