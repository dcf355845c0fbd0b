/*
 * Talks to the cloud about a store's incoming orders and keeps the last seen lists in a local
 * table. The Service methods build a path and a body and hand them to send, which tries the device
 * credential and may fall back to the user session; answers are decoded by callbacks or taken as
 * raw text. The needs-action list is put together here from several cloud lists, by a function
 * that calls back into the lister. The Cache is independent of the Service: callers save a page
 * per store and filter and load it again later.
 */
#include "internal/modules/incoming_orders/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_error.h"

namespace viza::incoming_orders {

namespace {

constexpr std::string_view kOrdersPath = "/v1/api/stores/incoming-orders/";
constexpr auto kNeedsActionTimeout = std::chrono::seconds(20);
// Page size for the internal scan only; the caller's page is cut from the collected result
// afterwards.
constexpr int kNeedsActionPageSize = 200;
// Age at which the scan of the accepted group stops asking for further pages.
constexpr auto kAcknowledgeRecent = std::chrono::hours(12);
// Several statuses joined by commas travel as one status filter, so a group costs one series of
// requests.
constexpr std::string_view kPendingGroup =
    "pending_acceptance,pending_modification,needs_attention";
constexpr std::string_view kAcceptedGroup = "accepted,modified";

// Both IDs are escaped, so a slash within one cannot add a path segment. The tail brings its own
// closing slash: store 7, entry e1 and "accept/" end in "/7/e1/accept/", and an empty tail
// addresses the entry itself as "/7/e1/".
std::string EntryPath(std::string_view storeID, std::string_view entryID,
                      std::string_view tail = "") {
  return fmt::format("{}{}/{}/{}", kOrdersPath, base::PathEscape(storeID),
                     base::PathEscape(entryID), tail);
}

connect::JSONBody EmptyObject() { return connect::JSONBody::Raw("{}"); }

connect::JSONBody OneText(std::string_view key, std::string_view value) {
  base::JSONWriter w;
  w.BeginObject().Key(key).String(value).EndObject();
  auto text = w.Finish();
  return connect::JSONBody::Raw(text.ok() ? *text : "{}");
}

}  // namespace

Service::Service(connect::APIClient& client, base::Logger logger, const base::Clock* clock)
    : client_(client),
      logger_(std::move(logger)),
      clock_(clock != nullptr ? clock : &base::DefaultClock()) {}

// Common path of the order and ticket requests. The same body and target serve both attempts, so a
// target's callback must cope with being run more than once.
base::Status Service::send(const base::Context& ctx, std::string_view method,
                           const std::string& path, const connect::JSONBody& body,
                           const connect::JSONTarget& out) {
  base::Status first = client_.DoAuth(ctx, method, path, body, out);
  if (first.ok()) return first;
  const base::Error& err = first.error();
  // Only the cloud's own refusal of the device credential, not an error that
  // merely carries one further down.
  const connect::APIError* api = err.Cause() == nullptr ? connect::AsAPIError(err) : nullptr;
  // Other failures, such as a 500 or a timeout, are returned as they are. This matters for POST:
  // an order action that may already have taken effect is not sent a second time under the other
  // login.
  if (api == nullptr || (api->StatusCode != 401 && api->StatusCode != 403)) return first;
  logger_.Debug("VizaBearer auth failed, falling back to user session",
                {{"status", api->StatusCode}, {"path", path}});
  base::Status second = client_.DoUserAuth(ctx, method, path, body, out);
  if (second.ok()) return second;
  // Built on the first error, with both messages in the text, so the refusal that led to the
  // fallback is not lost.
  return base::WrapWithText(err, fmt::format("both auth methods failed: viza={}, user={}",
                                             err.Message(), second.error().Message()));
}

// The page parameter is written in every case, so the "&" after the channel has something to
// follow it. Status "accepted", no channel, page 1 and size 25 give
// "page=1&page_size=25&status=accepted". A size of 0 or less leaves page_size out.
std::string ListQuery(std::string_view status, std::string_view channel, int page, int pageSize) {
  std::string q;
  if (!channel.empty()) q += "channel=" + base::QueryEscape(channel) + "&";
  q += "page=" + std::to_string(page);
  if (pageSize > 0) q += "&page_size=" + std::to_string(pageSize);
  if (!status.empty()) q += "&status=" + base::QueryEscape(status);
  return q;
}

// Absent and null are read as empty, both for the whole body and for either field, but a wrong
// type is an error. One entry that does not decode fails the whole page, unlike Cache::Load, which
// skips it.
base::Result<ListResponse> DecodeListResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(body));
  ListResponse out;
  if (v.IsNull()) return out;
  if (!v.IsObject()) return base::Error("decode list: expected object");
  if (const base::JSONValue* c = v.Find("count"); c != nullptr && !c->IsNull()) {
    if (!c->IsNumber()) return base::Error("decode list: count is not a number");
    auto n = base::FlexInt64(*c);
    if (!n.ok()) return base::Wrap(n.error(), "decode list: count");
    out.Count = *n;
  }
  if (const base::JSONValue* r = v.Find("results"); r != nullptr && !r->IsNull()) {
    if (!r->IsArray()) return base::Error("decode list: results is not an array");
    out.Results.reserve(r->Items().size());
    for (const auto& item : r->Items()) {
      auto e = DecodeEntry(item);
      if (!e.ok()) return base::Wrap(e.error(), "decode list");
      out.Results.push_back(std::move(e).value());
    }
  }
  return out;
}

base::Result<ListResponse> Service::ListIncomingOrders(const base::Context& ctx,
                                                       std::string_view storeID,
                                                       std::string_view status,
                                                       std::string_view channel, int page,
                                                       int pageSize) {
  // This filter is worked out here and not by the cloud. listNeedsAction calls this method again
  // with the status groups, which take the plain path below, so the recursion is one level deep.
  if (status == kNeedsActionFilter) {
    return listNeedsAction(ctx, *this, storeID, channel, page, pageSize, clock_->Now());
  }
  ListResponse out;
  auto target = connect::JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(out, DecodeListResponse(body));
    return {};
  });
  std::string path = fmt::format("{}{}/?{}", kOrdersPath, base::PathEscape(storeID),
                                 ListQuery(status, channel, page, pageSize));
  if (base::Status st = send(ctx, "GET", path, {}, target); !st.ok()) {
    return base::Wrap(st.error(), "list incoming orders");
  }
  return out;
}

base::Result<IncomingOrderDetail> Service::GetIncomingOrderDetail(const base::Context& ctx,
                                                                  std::string_view storeID,
                                                                  std::string_view entryID) {
  IncomingOrderDetail out;
  auto target = connect::JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(body));
    BASE_ASSIGN_OR_RETURN(out, DecodeDetail(v));
    return {};
  });
  if (base::Status st = send(ctx, "GET", EntryPath(storeID, entryID), {}, target); !st.ok()) {
    return base::Wrap(st.error(), "get incoming order detail");
  }
  return out;
}

base::Result<std::vector<TimelineEvent>> Service::GetTimeline(const base::Context& ctx,
                                                              std::string_view storeID,
                                                              std::string_view entryID) {
  std::vector<TimelineEvent> out;
  auto target = connect::JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(body));
    // Starts from an empty list on each run, so that events from an earlier attempt cannot end up
    // in the result twice.
    out.clear();
    if (v.IsNull()) return {};
    if (!v.IsArray()) return base::Error("decode timeline: expected array");
    for (const auto& item : v.Items()) {
      BASE_ASSIGN_OR_RETURN(TimelineEvent ev, DecodeTimelineEvent(item));
      out.push_back(std::move(ev));
    }
    return {};
  });
  if (base::Status st = send(ctx, "GET", EntryPath(storeID, entryID, "timeline/"), {}, target);
      !st.ok()) {
    return base::Wrap(st.error(), "get incoming order timeline");
  }
  return out;
}

// Without a payment method the body is an empty object, not an empty body. With ID 5 it is
// {"payment_method_id":5}.
base::Status Service::AcceptOrder(const base::Context& ctx, std::string_view storeID,
                                  std::string_view entryID,
                                  const std::optional<AcceptPayload>& payload) {
  connect::JSONBody body = EmptyObject();
  if (payload && payload->PaymentMethodID) {
    base::JSONWriter w;
    w.BeginObject().Key("payment_method_id").Int(*payload->PaymentMethodID).EndObject();
    BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
    body = connect::JSONBody::Raw(std::move(text));
  }
  if (base::Status st = send(ctx, "POST", EntryPath(storeID, entryID, "accept/"), body, {});
      !st.ok()) {
    return base::Wrap(st.error(), "accept order");
  }
  return {};
}

base::Status Service::TransitionFulfillment(const base::Context& ctx, std::string_view storeID,
                                            std::string_view entryID, std::string_view action) {
  if (base::Status st = send(ctx, "POST", EntryPath(storeID, entryID, "fulfillment/transition/"),
                             OneText("action", action), {});
      !st.ok()) {
    return base::Wrap(st.error(), "update fulfillment");
  }
  return {};
}

base::Status Service::RestockAndAccept(const base::Context& ctx, std::string_view storeID,
                                       std::string_view entryID) {
  if (base::Status st =
          send(ctx, "POST", EntryPath(storeID, entryID, "restock-and-accept/"), EmptyObject(), {});
      !st.ok()) {
    return base::Wrap(st.error(), "restock and accept");
  }
  return {};
}

base::Status Service::RejectOrder(const base::Context& ctx, std::string_view storeID,
                                  std::string_view entryID, std::string_view reason) {
  if (base::Status st =
          send(ctx, "POST", EntryPath(storeID, entryID, "reject/"), OneText("reason", reason), {});
      !st.ok()) {
    return base::Wrap(st.error(), "reject order");
  }
  return {};
}

// Sends no body, whereas accepting and restocking send at least "{}".
base::Status Service::AcknowledgeOrder(const base::Context& ctx, std::string_view storeID,
                                       std::string_view entryID) {
  if (base::Status st = send(ctx, "POST", EntryPath(storeID, entryID, "acknowledge/"), {}, {});
      !st.ok()) {
    return base::Wrap(st.error(), "acknowledge order");
  }
  return {};
}

// Has no error result: by the time there is a body the request has succeeded, so whatever can be
// read is returned. For {"routed":2,"jobs":[]} Routed is 2 and JobsReported is true with no jobs;
// without the "jobs" key Routed is still 2 but JobsReported is not set. Callers need that flag to
// tell an empty list from no list.
StationFanOutResponse ParseStationFanOut(std::string_view body, const base::Logger& logger) {
  StationFanOutResponse out;
  std::string_view trimmed = base::TrimASCIISpace(body);
  if (trimmed.empty() || trimmed.front() != '{') return out;
  auto v = base::ParseJSONValue(trimmed);
  if (!v.ok() || !v->IsObject()) return out;
  const base::JSONValue* routed = v->Find("routed");
  int64_t routedCount = 0;
  // Missing or null counts as 0 and reading goes on, but a value that is no readable number ends
  // it before the jobs are looked at.
  if (routed != nullptr && !routed->IsNull()) {
    if (!routed->IsNumber()) return out;
    auto n = base::FlexInt64(*routed);
    if (!n.ok()) return out;
    routedCount = *n;
  }
  out.Routed = routedCount;
  const base::JSONValue* jobs = v->Find("jobs");
  // An empty list is still a report: nothing was routed.
  if (jobs == nullptr || !jobs->IsArray()) return out;
  out.JobsReported = true;
  for (const auto& item : jobs->Items()) {
    auto job = print::ParseCloudJob(item.Raw());
    if (!job.ok()) {
      logger.Warn("station fan-out response job unreadable", {{"error", job.error()}});
      // One bad job must not hide the others. Jobs can therefore be shorter than the list the
      // cloud sent.
      continue;
    }
    out.Jobs.push_back(std::move(job).value());
  }
  return out;
}

base::Result<StationFanOutResponse> Service::FanOutStationTickets(const base::Context& ctx,
                                                                  std::string_view storeID,
                                                                  std::string_view orderID,
                                                                  std::string_view originDeviceID) {
  base::JSONWriter w;
  w.BeginObject().Key("order_id").String(orderID);
  // Left out when unknown, so the cloud gets no empty device ID.
  if (!originDeviceID.empty()) w.Key("origin_device_id").String(originDeviceID);
  w.EndObject();
  BASE_ASSIGN_OR_RETURN(std::string body, w.Finish());
  // Taken as raw text so that ParseStationFanOut decides what to make of an odd answer, instead of
  // a decoding error making a request that went through look failed.
  std::string raw;
  std::string path =
      fmt::format("/v1/api/print-jobs/{}/station-tickets/", base::PathEscape(storeID));
  if (base::Status st = send(ctx, "POST", path, connect::JSONBody::Raw(std::move(body)),
                             connect::JSONTarget::Raw(&raw));
      !st.ok()) {
    return base::Wrap(st.error(), "fan out station tickets");
  }
  return ParseStationFanOut(raw, logger_);
}

// Collects every matching order first and cuts the caller's page afterwards. Since NeedsAction is
// applied here, the cloud's own pages and count would not fit the filtered list. An error on any
// request fails the whole call; a partial list is not returned. The caller passes now, so one
// moment is used for all entries.
base::Result<ListResponse> listNeedsAction(const base::Context& ctx, entryLister& lister,
                                           std::string_view storeID, std::string_view channel,
                                           int page, int pageSize, base::Time now) {
  // One limit for all requests together, not for each.
  auto tctx = base::WithTimeout(ctx, kNeedsActionTimeout);
  std::unordered_set<std::string> taken;
  std::vector<IncomingOrderEntry> entries;
  for (std::string_view group : {kPendingGroup, kAcceptedGroup}) {
    for (int p = 1;; ++p) {
      auto resp =
          lister.ListIncomingOrders(tctx.ctx, storeID, group, channel, p, kNeedsActionPageSize);
      if (!resp.ok()) {
        tctx.cancel();
        return base::Wrap(resp.error(), "list actionable incoming orders");
      }
      for (auto& e : resp->Results) {
        // An order can turn up twice, within a group or in both, when its status or position
        // changes between two requests. The first one taken stays.
        if (taken.contains(e.ID) || !e.NeedsAction(now)) continue;
        taken.insert(e.ID);
        // Copied, not moved: the age check below still reads CreatedAt from the last entry of this
        // page.
        entries.push_back(e);
      }
      // With a count of 450, page 3 is the last because 3 * 200 reaches it. An empty page also
      // ends the group, so a count that is too high cannot keep the loop going.
      if (resp->Results.empty() || static_cast<int64_t>(p) * kNeedsActionPageSize >= resp->Count) {
        break;
      }
      // Assumes the cloud lists newest first: once the last entry is 12 hours old or more, later
      // pages are older still. A date that cannot be parsed does not stop the scan. Pending orders
      // have no such cut-off and are read to the end.
      if (group == kAcceptedGroup) {
        const IncomingOrderEntry& last = resp->Results.back();
        auto created = base::ParseRFC3339(last.CreatedAt);
        if (created.ok() && !(now - *created < kAcknowledgeRecent)) break;
      }
    }
  }
  tctx.cancel();
  // Newest first. The dates are compared as text, which matches time order as long as they share
  // one format and offset. Being stable, the sort keeps pending orders ahead of accepted ones with
  // the same date.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IncomingOrderEntry& a, const IncomingOrderEntry& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  const int64_t size = pageSize < 1 ? 20 : pageSize;
  const int64_t pageNo = page < 1 ? 1 : page;
  const int64_t n = static_cast<int64_t>(entries.size());
  // With 45 entries and a size of 20, page 3 covers 40 to 45 and returns five; page 4 is held at
  // 45 and returns none. The arithmetic is 64-bit so that a large page number does not overflow
  // int.
  const int64_t offset = std::min((pageNo - 1) * size, n);
  const int64_t end = std::min(offset + size, n);
  ListResponse out;
  // The number of all matching orders, not of those on this page.
  out.Count = n;
  out.Results.assign(std::make_move_iterator(entries.begin() + offset),
                     std::make_move_iterator(entries.begin() + end));
  return out;
}

Cache::Cache(std::shared_ptr<store::Store> db, base::Logger logger, const base::Clock* clock)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      clock_(clock != nullptr ? clock : &base::DefaultClock()) {}

// Replaces what is stored for this store and filter. Delete and inserts share a transaction, so a
// failure part way does not leave half a page. Saving an empty list removes the old rows and
// writes none, after which Load answers as if nothing had been saved. Without a database or a
// store ID it does nothing and reports success.
base::Status Cache::Save(const base::Context& ctx, std::string_view storeID,
                         std::string_view statusFilter,
                         const std::vector<IncomingOrderEntry>& entries, int64_t total) {
  if (db_ == nullptr || storeID.empty()) return {};
  const std::string syncedAt = base::FormatRFC3339(clock_->Now(), base::TimeFraction::kTrimmed);
  return db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx,
                     "DELETE FROM incoming_order_cache WHERE store_id = ? AND status_filter = ?",
                     storeID, statusFilter));
    // The cloud has been seen to repeat an order across a page boundary; one
    // repeat must not cost the whole page.
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
      const IncomingOrderEntry& e = entries[i];
      // The first copy wins. Positions come from the original index and may have gaps: a, b, a, c
      // is stored at 0, 1 and 3, which still sorts correctly. The total is stored as given,
      // without taking off the repeats.
      if (e.ID.empty() || !seen.insert(e.ID).second) continue;
      auto payload = EncodeEntryJSON(e);
      if (!payload.ok()) return base::Wrap(payload.error(), fmt::format("marshal entry {}", e.ID));
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO incoming_order_cache (store_id, status_filter, entry_id, "
                       "position, payload, total_count, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       storeID, statusFilter, e.ID, static_cast<int64_t>(i), *payload, total,
                       syncedAt));
    }
    return {};
  });
}

// An empty optional means there is nothing to show: no database, no store ID, no rows, or none
// that could be read. That is not an error.
base::Result<std::optional<CachedList>> Cache::Load(const base::Context& ctx,
                                                    std::string_view storeID,
                                                    std::string_view statusFilter) {
  if (db_ == nullptr || storeID.empty()) return std::optional<CachedList>();
  BASE_ASSIGN_OR_RETURN(
      store::Rows rows,
      db_->Query(ctx,
                 "SELECT payload, total_count, synced_at FROM incoming_order_cache "
                 "WHERE store_id = ? AND status_filter = ? ORDER BY position",
                 storeID, statusFilter));
  CachedList list;
  bool any = false;
  while (rows.Next()) {
    std::string payload, syncedAt;
    int64_t total = 0;
    BASE_TRY(rows.Scan(payload, total, syncedAt));
    auto v = base::ParseJSONValue(payload);
    base::Result<IncomingOrderEntry> e =
        v.ok() ? DecodeEntry(*v) : base::Result<IncomingOrderEntry>(v.error());
    // A row whose payload does not decode costs only that order. A failed Scan, by contrast, ends
    // the load with an error.
    if (!e.ok()) {
      logger_.Warn("incoming order cache: skipping unreadable row", {{"error", e.error()}});
      continue;
    }
    any = true;
    list.Entries.push_back(std::move(e).value());
    // Save writes the same total and time to all rows of a page, so it does not matter which
    // readable row sets them last.
    list.Total = total;
    if (auto t = base::ParseRFC3339(syncedAt); t.ok()) list.SyncedAt = *t;
  }
  // Next also returns false when reading breaks off, so this check must come before an empty or
  // short list is taken as the answer.
  BASE_TRY(rows.Err());
  if (!any) return std::optional<CachedList>();
  return std::optional<CachedList>(std::move(list));
}

}  // namespace viza::incoming_orders
