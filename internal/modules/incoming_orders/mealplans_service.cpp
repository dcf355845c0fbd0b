// The meal-plan calls of Service and the scheduled-action journal of Cache.
#include <fmt/format.h>

#include "internal/base/secret.h"
#include "internal/base/textform.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/store/settings.h"

namespace viza::incoming_orders {

namespace {

// The returned target holds a reference to out, so out must live until the request call returns;
// callers pass a local of the method that makes the call. A body that does not parse, or that
// decode refuses, comes back as the target's status.
template <class T, class F>
connect::JSONTarget decodeInto(T& out, F decode) {
  return connect::JSONTarget::Func([&out, decode](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(body));
    BASE_ASSIGN_OR_RETURN(out, decode(v));
    return {};
  });
}

// The store ID is escaped into a single segment. The closing slash matters to
// LoadScheduledRequests, which uses this path as a prefix: "/v1/api/plans/7/" does not match a
// path of store 70.
std::string plansPath(std::string_view storeID) {
  return "/v1/api/plans/" + base::PathEscape(storeID) + "/";
}

// The row's text: sealed rows are opened; a plain row is read as it is.
// On a failure, why in words that quote none of the row: a decode error
// can quote the body, which holds a pass authorisation.
struct rowRead {
  // Set only when the row could be read; the two texts below are then empty.
  std::optional<ScheduledRequest> req;
  std::string reason, error;
};

rowRead readRow(const std::string& value) {
  std::string plain = value;
  if (base::secret::IsProtected(value)) {
    auto opened = base::secret::Unprotect(value);
    if (!opened.ok()) return {std::nullopt, "unsealable", opened.error().Message()};
    plain = std::move(opened).value();
  }
  auto req = DecodeScheduledRequest(plain);
  if (!req.ok()) return {std::nullopt, "undecodable", "not a scheduled request"};
  return {std::move(req).value(), "", ""};
}

}  // namespace

// The body is passed on unparsed, so the caller supplies finished JSON such as ScanPayload's
// result. The answer counts only when it names this store and carries a token, checked in that
// order.
base::Result<PlanResolution> Service::ResolvePlanPass(const base::Context& ctx,
                                                      std::string_view storeID,
                                                      std::string_view bodyJSON, bool assisted) {
  PlanResolution res;
  std::string path =
      plansPath(storeID) + (assisted ? "passes/assisted-resolve/" : "passes/resolve/");
  BASE_TRY(client_.DoUserAuth(ctx, "POST", path, connect::JSONBody::Raw(std::string(bodyJSON)),
                              decodeInto(res, DecodePlanResolution)));
  // Compared as decimal text: 7 equals "7", but a storeID written "07" would be refused.
  if (std::to_string(res.StoreID) != storeID) return base::Error(kPassOtherStore);
  if (res.ResolutionToken.empty()) return base::Error(kPassNoToken);
  return res;
}

// Path and body go out exactly as the request holds them, so a retry, even of a request loaded
// from the journal, repeats the same bytes with the same idempotency key.
base::Result<PlanOccurrence> Service::ExecuteScheduled(const base::Context& ctx,
                                                       const ScheduledRequest& req) {
  PlanOccurrence occ;
  BASE_TRY(client_.DoUserAuth(ctx, "POST", req.Path, connect::JSONBody::Raw(req.Body),
                              decodeInto(occ, DecodePlanOccurrence)));
  // A reply can decode and still name no occurrence. That does not prove the action's outcome, so
  // the caller gets an error that asks for the same request again.
  if (occ.ID.empty()) return base::Error(kScheduledIncomplete);
  return occ;
}

base::Result<std::vector<PlanSubscriber>> Service::ListActiveSubscribers(const base::Context& ctx,
                                                                         std::string_view storeID) {
  std::vector<PlanSubscriber> subs;
  // Not decodeInto: DecodeSubscriberList takes the body's text rather than a parsed value.
  connect::JSONTarget target =
      connect::JSONTarget::Func([&](std::string_view body) -> base::Status {
        BASE_ASSIGN_OR_RETURN(subs, DecodeSubscriberList(body));
        return {};
      });
  BASE_TRY(client_.DoUserAuth(ctx, "GET", plansPath(storeID) + "subscriptions/?status=Active", {},
                              target));
  return subs;
}

base::Result<incoming_orders::OccurrenceReference> Service::OccurrenceReference(
    const base::Context& ctx, std::string_view storeID, std::string_view occurrenceID) {
  // Qualified because inside Service the plain name finds this method, not the type.
  incoming_orders::OccurrenceReference ref;
  std::string path = plansPath(storeID) + "occurrences/" + base::PathEscape(occurrenceID) + "/";
  BASE_TRY(client_.DoUserAuth(ctx, "GET", path, {}, decodeInto(ref, DecodeOccurrenceReference)));
  return ref;
}

// Rows are keyed by resource, so a later action on the same occurrence or subscription replaces
// the earlier one. If encoding or sealing fails, nothing is written.
base::Status Cache::SaveScheduledRequest(const base::Context& ctx, const ScheduledRequest& req) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  BASE_ASSIGN_OR_RETURN(std::string plain, EncodeScheduledRequest(req));
  BASE_ASSIGN_OR_RETURN(std::string sealed, base::secret::Protect(plain));
  return store::Settings(*db_).SetString(ctx, ScheduledResourceKey(req), sealed);
}

// Returns the requests that can be repeated for this actor and store. A row that cannot be used is
// logged and left in place, and does not fail the load; a failed listing does.
base::Result<std::vector<ScheduledRequest>> Cache::LoadScheduledRequests(const base::Context& ctx,
                                                                         std::string_view actorID,
                                                                         std::string_view storeID) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  const std::string key = ScheduledRequestKey(actorID, storeID);
  const std::string prefix = plansPath(storeID);
  BASE_ASSIGN_OR_RETURN(std::vector<store::Settings::Entry> rows,
                        store::Settings(*db_).ListPrefix(ctx, key));
  std::vector<ScheduledRequest> out;
  for (store::Settings::Entry& row : rows) {
    // Another store's key shares the prefix ("7" and "70").
    if (row.Key != key && !row.Key.starts_with(key + ":")) continue;
    rowRead got = readRow(row.Value);
    if (!got.req) {
      logger_.Warn("skipped unusable scheduled-action journal row",
                   {{"key", row.Key}, {"reason", got.reason}, {"error", got.error}});
      continue;
    }
    ScheduledRequest& req = *got.req;
    // The key alone does not prove where a request goes. A row under store 7 whose path starts
    // "/v1/api/plans/8/" would otherwise be repeated against store 8.
    if (req.ActorID != actorID || req.StoreID != storeID || !req.Path.starts_with(prefix)) {
      logger_.Warn("skipped unusable scheduled-action journal row",
                   {{"key", row.Key}, {"reason", "identity mismatch"}, {"error", ""}});
      continue;
    }
    out.push_back(std::move(req));
  }
  return out;
}

// Removes the resource's row first, then looks at the bare key. A failed first delete returns
// before the bare row is touched.
base::Status Cache::ClearScheduledRequest(const base::Context& ctx, const ScheduledRequest& req) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  store::Settings settings(*db_);
  BASE_TRY(settings.Delete(ctx, ScheduledResourceKey(req)));
  // A request under the bare key goes only when it is this very one.
  const std::string bare = ScheduledRequestKey(req.ActorID, req.StoreID);
  // Read in place, as store::Settings does (GCC 12 at -O3).
  base::Result<std::optional<std::string>> value = settings.GetString(ctx, bare);
  if (!value.ok()) return value.error();
  if (!value->has_value()) return {};
  rowRead held = readRow(**value);
  // A bare row that cannot be read, or whose path or body differs, may stand for another action,
  // so it stays and the call still succeeds. The same path with idempotency key "k2" instead of
  // "k1" is already a different body.
  if (!held.req || held.req->Path != req.Path || held.req->Body != req.Body) return {};
  return settings.Delete(ctx, bare);
}

}  // namespace viza::incoming_orders
