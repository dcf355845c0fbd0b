// The meal-plan calls of Service and the scheduled-action journal of Cache.
#include <fmt/format.h>

#include "internal/base/secret.h"
#include "internal/base/textform.h"
#include "internal/modules/incoming_orders/service.h"

namespace viza::incoming_orders {

namespace {

template <class T, class F>
connect::JSONTarget decodeInto(T& out, F decode) {
  return connect::JSONTarget::Func([&out, decode](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(body));
    BASE_ASSIGN_OR_RETURN(out, decode(v));
    return {};
  });
}

std::string plansPath(std::string_view storeID) {
  return "/v1/api/plans/" + base::PathEscape(storeID) + "/";
}

// The row's text: sealed rows are opened; a plain row is read as it is.
base::Result<ScheduledRequest> readRow(const std::string& value) {
  if (!base::secret::IsProtected(value)) return DecodeScheduledRequest(value);
  BASE_ASSIGN_OR_RETURN(std::string plain, base::secret::Unprotect(value));
  return DecodeScheduledRequest(plain);
}

}  // namespace

base::Result<PlanResolution> Service::ResolvePlanPass(const base::Context& ctx,
                                                      std::string_view storeID,
                                                      std::string_view bodyJSON, bool assisted) {
  PlanResolution res;
  std::string path =
      plansPath(storeID) + (assisted ? "passes/assisted-resolve/" : "passes/resolve/");
  BASE_TRY(client_.DoUserAuth(ctx, "POST", path, connect::JSONBody::Raw(std::string(bodyJSON)),
                              decodeInto(res, DecodePlanResolution)));
  if (std::to_string(res.StoreID) != storeID) return base::Error(kPassOtherStore);
  if (res.ResolutionToken.empty()) return base::Error(kPassNoToken);
  return res;
}

base::Result<PlanOccurrence> Service::ExecuteScheduled(const base::Context& ctx,
                                                       const ScheduledRequest& req) {
  PlanOccurrence occ;
  BASE_TRY(client_.DoUserAuth(ctx, "POST", req.Path, connect::JSONBody::Raw(req.Body),
                              decodeInto(occ, DecodePlanOccurrence)));
  if (occ.ID.empty()) return base::Error(kScheduledIncomplete);
  return occ;
}

base::Result<std::vector<PlanSubscriber>> Service::ListActiveSubscribers(const base::Context& ctx,
                                                                         std::string_view storeID) {
  std::vector<PlanSubscriber> subs;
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
  incoming_orders::OccurrenceReference ref;
  std::string path = plansPath(storeID) + "occurrences/" + base::PathEscape(occurrenceID) + "/";
  BASE_TRY(client_.DoUserAuth(ctx, "GET", path, {}, decodeInto(ref, DecodeOccurrenceReference)));
  return ref;
}

base::Status Cache::SaveScheduledRequest(const base::Context& ctx, const ScheduledRequest& req) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  BASE_ASSIGN_OR_RETURN(std::string plain, EncodeScheduledRequest(req));
  BASE_ASSIGN_OR_RETURN(std::string sealed, base::secret::Protect(plain));
  BASE_TRY(db_->Exec(ctx,
                     "INSERT INTO settings (key,value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET "
                     "value=excluded.value, updated_at=datetime('now')",
                     ScheduledResourceKey(req), sealed));
  return {};
}

base::Result<std::vector<ScheduledRequest>> Cache::LoadScheduledRequests(const base::Context& ctx,
                                                                         std::string_view actorID,
                                                                         std::string_view storeID) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  const std::string key = ScheduledRequestKey(actorID, storeID);
  const std::string prefix = plansPath(storeID);
  BASE_ASSIGN_OR_RETURN(
      store::Rows rows,
      db_->Query(ctx,
                 "SELECT key, value FROM settings WHERE key = ? OR substr(key, 1, ?) = ? "
                 "ORDER BY updated_at, key",
                 key, static_cast<int64_t>(key.size() + 1), key + ":"));
  std::vector<ScheduledRequest> out;
  while (rows.Next()) {
    std::string rowKey;
    std::string value;
    BASE_TRY(rows.Scan(rowKey, value));
    auto req = readRow(value);
    if (!req.ok()) {
      logger_.Warn("skipped unusable scheduled-action journal row",
                   {{"key", rowKey}, {"reason", "undecodable"}, {"error", req.error()}});
      continue;
    }
    if (req->ActorID != actorID || req->StoreID != storeID || !req->Path.starts_with(prefix)) {
      logger_.Warn("skipped unusable scheduled-action journal row",
                   {{"key", rowKey}, {"reason", "identity mismatch"}, {"error", ""}});
      continue;
    }
    out.push_back(std::move(*req));
  }
  BASE_TRY(rows.Err());
  return out;
}

base::Status Cache::ClearScheduledRequest(const base::Context& ctx, const ScheduledRequest& req) {
  if (db_ == nullptr) return base::Error(kRecoveryStorageUnavailable);
  BASE_TRY(db_->Exec(ctx, "DELETE FROM settings WHERE key=?", ScheduledResourceKey(req)));
  const std::string bare = ScheduledRequestKey(req.ActorID, req.StoreID);
  std::string value;
  base::Status st = db_->QueryRow(ctx, "SELECT value FROM settings WHERE key=?", bare).Scan(value);
  if (!st.ok()) {
    if (base::Is(st.error(), store::kNoRows)) return {};
    return st;
  }
  auto held = readRow(value);
  if (!held.ok() || held->Path != req.Path || held->Body != req.Body) return {};
  BASE_TRY(db_->Exec(ctx, "DELETE FROM settings WHERE key=?", bare));
  return {};
}

}  // namespace viza::incoming_orders
