// The cloud operations on the store's online orders, and the list cache
// that lets the screens show the last known page at once.
//
// Every order operation goes out with the till's device credential first
// and, when the cloud refuses that credential (401/403), once more with the
// signed-in staff member's. Nothing else is retried.
//
// Ownership: the client must outlive the service, the store the cache.
// Thread-safety: Service has no state of its own and may be called from any
// thread; Cache relies on the store's serialised connection, and writes one
// page in one transaction, so a reader never sees half a page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/store/store.h"

namespace viza::incoming_orders {

inline constexpr std::string_view kNeedsActionFilter = "needs_action";

struct AcceptPayload {
  std::optional<int64_t> PaymentMethodID;
};

// What the cloud did with a request to print an order's station tickets.
// Without reported jobs the request counts as sent with nothing to follow;
// with reported but zero jobs nothing was routed.
struct StationFanOutResponse {
  std::vector<print::CloudJob> Jobs;
  int64_t Routed = 0;
  bool JobsReported = false;
};

class Service : public entryLister {
 public:
  // client carries both the device and the staff calls. clock null means
  // the system clock (it decides which orders still need action).
  Service(connect::APIClient& client, base::Logger logger, const base::Clock* clock = nullptr);

  // "needs_action" is served by listNeedsAction over this service.
  base::Result<ListResponse> ListIncomingOrders(const base::Context& ctx, std::string_view storeID,
                                                std::string_view status, std::string_view channel,
                                                int page, int pageSize) override;
  base::Result<IncomingOrderDetail> GetIncomingOrderDetail(const base::Context& ctx,
                                                           std::string_view storeID,
                                                           std::string_view entryID);
  base::Result<std::vector<TimelineEvent>> GetTimeline(const base::Context& ctx,
                                                       std::string_view storeID,
                                                       std::string_view entryID);
  // Sends {} without a payload.
  base::Status AcceptOrder(const base::Context& ctx, std::string_view storeID,
                           std::string_view entryID,
                           const std::optional<AcceptPayload>& payload = std::nullopt);
  base::Status TransitionFulfillment(const base::Context& ctx, std::string_view storeID,
                                     std::string_view entryID, std::string_view action);
  base::Status RestockAndAccept(const base::Context& ctx, std::string_view storeID,
                                std::string_view entryID);
  base::Status RejectOrder(const base::Context& ctx, std::string_view storeID,
                           std::string_view entryID, std::string_view reason);
  // A POST with no body at all.
  base::Status AcknowledgeOrder(const base::Context& ctx, std::string_view storeID,
                                std::string_view entryID);
  // orderID is the cloud's sales-order id; originDeviceID is left out when
  // empty. Only the request itself can fail, never the answer's shape.
  base::Result<StationFanOutResponse> FanOutStationTickets(const base::Context& ctx,
                                                           std::string_view storeID,
                                                           std::string_view orderID,
                                                           std::string_view originDeviceID);

  // Meal plans. These carry the signed-in staff member's credential only,
  // never the till's, and return a failed request as it stands.
  // bodyJSON is the pass check (ScanPayload) or the occurrence reference;
  // the answer must be for storeID and carry a token.
  base::Result<PlanResolution> ResolvePlanPass(const base::Context& ctx, std::string_view storeID,
                                               std::string_view bodyJSON, bool assisted);
  // Sends the request's body unchanged; the answer must name the occurrence.
  base::Result<PlanOccurrence> ExecuteScheduled(const base::Context& ctx,
                                                const ScheduledRequest& req);
  base::Result<std::vector<PlanSubscriber>> ListActiveSubscribers(const base::Context& ctx,
                                                                  std::string_view storeID);
  base::Result<incoming_orders::OccurrenceReference> OccurrenceReference(
      const base::Context& ctx, std::string_view storeID, std::string_view occurrenceID);

 private:
  base::Status send(const base::Context& ctx, std::string_view method, const std::string& path,
                    const connect::JSONBody& body, const connect::JSONTarget& out);

  connect::APIClient& client_;
  base::Logger logger_;
  const base::Clock* clock_;
};

// The orders that need action now, newest first, paged locally from the
// grouped status lists of lister.
base::Result<ListResponse> listNeedsAction(const base::Context& ctx, entryLister& lister,
                                           std::string_view storeID, std::string_view channel,
                                           int page, int pageSize, base::Time now);

// The list query: keys sorted, "page_size" only above 0, "status" and
// "channel" only when not empty.
std::string ListQuery(std::string_view status, std::string_view channel, int page, int pageSize);
// The list answer; a wrongly typed member of any entry fails the whole answer.
base::Result<ListResponse> DecodeListResponse(std::string_view body);
// Never fails: an unexpected shape gives an empty result, an unreadable job
// is logged and skipped.
StationFanOutResponse ParseStationFanOut(std::string_view body, const base::Logger& logger);

// A page read back from the cache.
struct CachedList {
  std::vector<IncomingOrderEntry> Entries;  // in stored order
  int64_t Total = 0;
  base::Time SyncedAt{};  // zero when unreadable
};

class Cache {
 public:
  // db may be null: every operation is then a no-op. clock null means the
  // system clock.
  Cache(std::shared_ptr<store::Store> db, base::Logger logger, const base::Clock* clock = nullptr);

  // Replaces the cached page of (store, filter). Entries without an id are
  // skipped but keep their index; a repeated id keeps its first occurrence.
  // All or nothing: on a failure the previous page stays.
  base::Status Save(const base::Context& ctx, std::string_view storeID,
                    std::string_view statusFilter, const std::vector<IncomingOrderEntry>& entries,
                    int64_t total);
  // Nothing when no row is readable; unreadable rows are logged and skipped.
  base::Result<std::optional<CachedList>> Load(const base::Context& ctx, std::string_view storeID,
                                               std::string_view statusFilter);

  // The journal of meal-plan actions in the settings table: a request is
  // saved before it is sent and cleared once its outcome is settled, one
  // per actor, store and resource. Rows are sealed with base::secret (the
  // bodies carry pass authorisations). Without a store every call fails
  // with kRecoveryStorageUnavailable.
  base::Status SaveScheduledRequest(const base::Context& ctx, const ScheduledRequest& req);
  // Oldest first. Rows that do not read, or belong to another actor or
  // store, are logged, skipped and left in place.
  base::Result<std::vector<ScheduledRequest>> LoadScheduledRequests(const base::Context& ctx,
                                                                    std::string_view actorID,
                                                                    std::string_view storeID);
  base::Status ClearScheduledRequest(const base::Context& ctx, const ScheduledRequest& req);

 private:
  std::shared_ptr<store::Store> db_;
  base::Logger logger_;
  const base::Clock* clock_;
};

}  // namespace viza::incoming_orders
