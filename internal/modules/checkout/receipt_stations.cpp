// Station tickets of the ReceiptService: the fan-out of a sale over its
// preparation stations, the choice between printing here and relaying to the
// host till, and the follow-up of relays the cloud has not confirmed.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/receipt_relay_state.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/connect/stations.h"
#include "internal/modules/print/cloud/topics.h"

namespace viza::checkout {
namespace {

// Splits a sale into one ticket per station, sends each to the local spooler or through the cloud
// relay, and reports one row per ticket. Relays with a definite failure go to failover at once.
// Those with an unknown outcome are stored, kept in the shared relay state and given a timer; then
// either a bus event or the timer settles them, whichever takes the entry first. Routing has to be
// set before pending relays are restored, because without a bus each stored relay goes straight to
// failover.
constexpr auto kSyncLimit = std::chrono::seconds(3);
constexpr auto kRelayLimit = std::chrono::seconds(3);
constexpr auto kDefaultFailoverTimeout = std::chrono::seconds(10);
constexpr std::string_view kRerouted = "rerouted";
constexpr std::string_view kReroutedDetail = "Waiting for you to print it here";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kSent = "sent";

// 8-4-4-4-12 hexadecimal digits, either case.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Maps a cloud job status to the state shown on a station row. "dispatched" becomes "confirmed",
// and a status not listed here counts as "sent", so a new cloud status doesn't turn into a
// failure.
std::string jobRowState(std::string_view status) {
  if (status == "queued") return "sent";
  if (status == "dispatched") return "confirmed";
  if (status == "printed") return "printed";
  if (status == "retrying") return "retrying";
  if (status == "failed") return "failed";
  return "sent";
}

// Empty and "none" both mean that the job is still the host's to print; other values mean it has
// entered failover.
bool noFailover(std::string_view state) { return state.empty() || state == "none"; }

// The row a ticket starts with, before an attempt to print or relay it. Later steps rebuild it
// from the stored ticket too, since the row itself isn't kept with a pending relay.
print::StationRow firstRow(const stationTicket& t) {
  print::StationRow r;
  r.StationID = t.stationID;
  r.StationName = t.stationName;
  r.Remote = t.decision.remote;
  r.HostName = t.decision.hostName;
  r.LocalKey = t.key;
  if (t.decision.remote) {
    r.State = kSent;
    r.Detail = "Sending";
  } else {
    r.State = kQueued;
  }
  return r;
}

// Adapts the connect module to the StationRelay interface. It keeps a reference, so the module has
// to outlive it.
class moduleRelay final : public StationRelay {
 public:
  explicit moduleRelay(connect::Module& m) : m_(m) {}
  bool Offline() override {
    // Without a reachability object the answer is "not offline", so the relay is tried and its own
    // error decides what follows.
    auto r = m_.Reachability();
    return r && r->DefinitelyOffline();
  }
  base::Result<connect::RelayPrintJobResponse> Relay(const base::Context& ctx, std::string_view key,
                                                     std::string_view kind,
                                                     std::string_view stationID,
                                                     std::optional<std::string> orderID,
                                                     std::string_view payloadJSON,
                                                     std::string_view reprintOf) override {
    return m_.APIClient().RelayPrintJob(ctx, key, kind, stationID, std::move(orderID), payloadJSON,
                                        reprintOf);
  }

 private:
  connect::Module& m_;
};

}  // namespace

std::unique_ptr<StationRelay> connectRelay(connect::Module& link) {
  return std::make_unique<moduleRelay>(link);
}

std::vector<stationLine> cartStationLines(const Cart& cart) {
  std::vector<stationLine> out;
  for (const auto& item : cart.Items()) {
    stationLine l;
    l.ProductID = item.ProductID;
    // An empty product type is written as PRODUCT, so product "p1" without a type gets the
    // evidence key "PRODUCT:p1".
    l.Line.evidence_key = (item.ProductType.empty() ? std::string("PRODUCT") : item.ProductType) +
                          ":" + item.ProductID;
    l.Line.name = item.Name;
    l.Line.quantity = base::FormatQuantity(item.Quantity);
    l.Line.unit_price = item.UnitPrice.StringFixed(2);
    l.Line.total = item.LineTotal().StringFixed(2);
    l.Line.options = cartReceiptOptions(item.Options);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<stationLine> detailStationLines(const OrderDetail& order) {
  std::vector<stationLine> out;
  for (const auto& item : order.Items()) {
    stationLine l;
    // A line whose product is gone keeps an empty ProductID. The fan-out leaves empty ids out of
    // its station lookup.
    if (item.Product) l.ProductID = item.Product->ID.String();
    l.Line.name = item.Product ? item.Product->Name : "Unknown";
    l.Line.quantity = item.QtyDisplay();
    l.Line.unit_price = detailReceiptUnitPrice(item);
    l.Line.option_prices = detailOptionPrices(item.Options);
    l.Line.options = detailReceiptOptions(item.Options);
    l.Line.total = item.Subtotal;
    out.push_back(std::move(l));
  }
  return out;
}

// Builds the ticket from the full receipt: the station's lines replace the order's, and payments,
// totals, taxes, loyalty, promotion, barcode and logo are cleared. A field later added to the
// payload will show up on station tickets unless it is cleared here as well.
print::ReceiptPayload buildStationPayload(std::string_view stationName,
                                          const std::vector<print::ReceiptLineItem>& lines,
                                          const print::ReceiptPayload& base) {
  // The evidence is taken from a copy that has this station's lines but still the amounts of the
  // base receipt. Taking it from the finished ticket would lose what is cleared below.
  print::ReceiptPayload forEvidence = base;
  forEvidence.line_items = lines;
  print::StationSnapshot snap = print::StationEvidence(forEvidence);

  print::ReceiptPayload p = base;
  p.print.station_snapshot = snap;
  p.is_station_ticket = true;
  p.station_name = std::string(stationName);
  p.order_number = base.order_id;
  p.line_items = lines;
  p.payments.clear();
  p.amount_received.clear();
  p.change.clear();
  p.subtotal.clear();
  p.total.clear();
  p.discount_amount.clear();
  p.discount_label.clear();
  p.tax_amount.clear();
  p.tax_lines.clear();
  p.balance_due.clear();
  p.customer_fees.clear();
  p.tax_label.clear();
  p.fulfillment_cost.clear();
  p.customer_brand.clear();
  p.loyalty_points.clear();
  p.loyalty_total.clear();
  p.promo_text.clear();
  p.feedback_url.clear();
  p.feedback_label.clear();
  p.barcode_data.clear();
  p.barcode_type.clear();
  p.logo_image_base64.clear();
  return p;
}

// Caps the key at 200 bytes. A longer one keeps its first 183 bytes, then a dash and 16 hex digits
// from the first 8 bytes of its SHA-256: 183 + 1 + 16 = 200. The digest covers the whole key, so
// two long keys that differ only near the end still come out different. The pending map, the table
// and the relay call use this form, while the spooler and failover get the uncut key.
std::string relayKey(std::string_view key) {
  if (key.size() <= 200) return std::string(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return std::string(key.substr(0, 183)) + "-" + hex;
}

// Separates "it failed" from "it may have worked". A 503 or a timeout can follow a request the
// cloud has already acted on, so printing here at once could give two tickets. A 404 whose message
// mentions no timeout is a definite failure. The text search is case-sensitive and catches
// timeouts that arrive as plain messages.
bool relayOutcomeUnknown(const base::Error& err) {
  if (const auto* api = base::As<connect::APIError>(err); api && api->StatusCode >= 500)
    return true;
  if (base::Is(err, base::kDeadlineExceeded)) return true;
  const std::string& m = err.Message();
  return m.find("timed out") != std::string::npos || m.find("time-out") != std::string::npos ||
         m.find("timeout") != std::string::npos;
}

// Stores the routing and, when there is a bus, subscribes to job updates and failovers. Call it
// before RestorePendingRelays, which looks at the bus to choose between waiting and failing over.
void ReceiptService::SetStationRouting(StationRouting routing) {
  routing_ = std::move(routing);
  if (!routing_.Bus) return;
  // The handlers hold the state weakly, so a subscription doesn't keep it alive. The shared gate
  // then holds off close() while the service is in use, and a null svc means the service has
  // already gone.
  std::weak_ptr<relayState> weak = relays_;
  auto handle = [weak](const print::CloudJob& job) {
    auto st = weak.lock();
    if (!st) return;
    std::shared_lock g(st->gate);
    if (st->svc) st->svc->onRelayJobEvent(job);
  };
  unsubs_.push_back(routing_.Bus->Subscribe(
      print::kTopicJobUpdate, [handle](const base::Context&, const print::CloudJob& job) {
        handle(job);
        return base::Status();
      }));
  unsubs_.push_back(routing_.Bus->Subscribe(
      print::kTopicJobFailover, [handle](const base::Context&, const print::CloudFailover& cf) {
        print::CloudJob job = cf.Job;
        // A failover event can carry a job whose own state is still empty or "none". Marking it
        // "pending" makes onRelayJobEvent show the ticket as rerouted instead of as a normal
        // relay.
        if (noFailover(job.FailoverState)) job.FailoverState = "pending";
        handle(job);
        return base::Status();
      }));
}

// Chooses between this till and the host. A ticket is remote only if printing is distributed, the
// station has a ticket printer that isn't local, and both device ids are known and differ. For
// example, with printer "p7" on till A, till B relays in distributed mode; in another mode, till B
// prints the ticket itself with an empty printer id.
stationDecision ReceiptService::classifyStation(const base::Context& ctx,
                                                std::string_view stationID, bool distributed,
                                                std::string_view deviceID) const {
  connect::StationRoute route = stationSync_->RouteStation(stationID);
  stationDecision d;
  std::string printer = route.TicketPrinterID;
  bool local = !printer.empty() && spooler_->IsLocalPrinter(ctx, printer);
  // Another till's printer id means nothing to this spooler, so it is dropped. The fan-out treats
  // an empty id as the default receipt printer.
  if (!printer.empty() && !local) printer.clear();
  if (distributed && !route.TicketPrinterID.empty() && !local && !route.HostDeviceID.empty() &&
      !deviceID.empty() && route.HostDeviceID != deviceID) {
    d.remote = true;
    d.hostID = route.HostDeviceID;
    d.hostName = route.HostDeviceName;
    return d;
  }
  d.printerID = printer;
  return d;
}

// Queues the ticket on this till. The row may come from a failed or returned relay, so its remote
// marks are reset first; the fan-out then counts it as submitted here. The ticket's key goes along
// as idempotency key, the same one a failover request carries.
print::StationRow ReceiptService::submitStationTicket(const base::Context& ctx,
                                                      const stationTicket& t,
                                                      std::string_view printerID,
                                                      print::StationRow row) {
  print::ReceiptSubmitRequest req{.ReprintOf = t.reprintOf,
                                  .IdempotencyKey = t.key,
                                  .PrinterID = std::string(printerID),
                                  .StationID = t.stationID,
                                  .Payload = t.payload,
                                  .Copies = 1,
                                  .Source = "local"};
  row.Remote = false;
  row.HostName.clear();
  row.State = kQueued;
  row.Detail.clear();
  auto ids = spooler_->Submit(ctx, req);
  if (!ids.ok()) {
    logger_.Error("station fan-out: submit failed", {{"station_id", t.stationID},
                                                     {"station_name", t.stationName},
                                                     {"printer_id", std::string(printerID)},
                                                     {"order_number", t.orderNumber},
                                                     {"error", ids.error()}});
    // A refused submission is final for this call: the error text becomes the row's detail, and
    // the fan-out lists it among its errors.
    row.State = kFailed;
    row.Detail = ids.error().Message();
    return row;
  }
  logger_.Info("station ticket queued", {{"station_name", t.stationName},
                                         {"printer_id", std::string(printerID)},
                                         {"order_number", t.orderNumber},
                                         {"items", t.items},
                                         {"job_ids", fmt::format("{}", fmt::join(*ids, ","))}});
  return row;
}

print::StationRow ReceiptService::failoverStationTicket(const stationTicket& t,
                                                        print::StationRow row,
                                                        std::string_view jobID,
                                                        std::string_view reason,
                                                        std::string_view hostName) {
  // Without a failover manager nobody could be asked to print the ticket, so it is queued here
  // directly. The relay state's own context is used because this also runs from timers, where no
  // caller's context exists.
  if (!routing_.Failover) {
    return submitStationTicket(relays_->life, t, "", std::move(row));
  }
  print::FailoverRequest req{.JobID = std::string(jobID),
                             .IdempotencyKey = t.key,
                             .StationID = t.stationID,
                             .StationName = t.stationName,
                             .OrderNumber = t.orderNumber,
                             .HostName = std::string(hostName),
                             .Reason = std::string(reason),
                             .Mode = "",
                             .Payload = t.payload};
  // Whether the item is new does not matter here: the board shows it either way.
  routing_.Failover->Raise(relays_->life, req);
  // Remote stays as it was, which is how the fan-out tells a ticket waiting in failover from one
  // queued on this till.
  row.HostName = std::string(hostName);
  row.CloudJobID = std::string(jobID);
  row.State = kRerouted;
  row.Detail = kReroutedDetail;
  return row;
}

// Parks a ticket whose relay may or may not have arrived. Without a bus no confirmation could come
// in, so it fails over immediately.
print::StationRow ReceiptService::awaitRelay(const stationTicket& t, print::StationRow row) {
  if (!routing_.Bus) {
    return failoverStationTicket(t, std::move(row), "", "relay_error", t.decision.hostName);
  }
  std::chrono::nanoseconds wait = kDefaultFailoverTimeout;
  if (routing_.FailoverTimeout) {
    // Only a positive setting replaces the default; zero or a negative value leaves it at 10
    // seconds.
    if (auto d = routing_.FailoverTimeout(); d.count() > 0) wait = d;
  }
  std::string key = relayKey(t.key);
  // Written before the timer runs, so that a restart at any point after
  // this still knows the ticket is owed.
  persistRelay(key, t, t.decision.hostName,
               base::Now() + std::chrono::duration_cast<base::Time::duration>(wait));
  armRelay(key, t, t.decision.hostName, wait);
  row.State = kSent;
  row.Detail =
      "Checking with " +
      (t.decision.hostName.empty() ? std::string("the station's till") : t.decision.hostName) + "…";
  return row;
}

// Registers the pending relay and starts its timer. Arming a key again cancels the earlier timer
// and replaces the entry, so one key has one live timer.
void ReceiptService::armRelay(const std::string& key, const stationTicket& t,
                              const std::string& host, std::chrono::nanoseconds wait) {
  std::lock_guard lock(relays_->mu);
  auto timer = base::WithCancel(relays_->life);
  auto old = relays_->items.find(key);
  if (old != relays_->items.end() && old->second.stopTimer) old->second.stopTimer();
  // The cancel function is stored with the entry so that take() can stop the timer when an event
  // settles the relay first.
  relays_->items[key] = relayState::pending{t, host, timer.cancel};
  std::weak_ptr<relayState> weak = relays_;
  relays_->timers.Go("checkout.relayTimer", [weak, key, ctx = timer.ctx, wait] {
    // A wait of zero skips the sleep and expires the relay straight away, as happens for a
    // restored relay whose deadline has passed. A cancelled wait ends the task without touching
    // the service.
    if (wait.count() > 0 &&
        !ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(wait))) {
      return;
    }
    if (ctx.Done()) return;
    auto st = weak.lock();
    if (!st) return;
    // Holding the gate shared for the whole expiry keeps close() from clearing svc in the middle
    // of it.
    std::shared_lock g(st->gate);
    if (st->svc) st->svc->expireRelay(key);
  });
}

// Without a database, pending relays live in memory only. A failed save is logged and the timer
// still runs, so the ticket is then followed up only as long as the process lives.
void ReceiptService::persistRelay(const std::string& key, const stationTicket& t,
                                  const std::string& host, base::Time deadline) {
  if (!db_) return;
  pendingRelayRow r{.key = key, .ticket = t, .host = host, .deadline = deadline};
  if (base::Status st = savePendingRelay(relays_->life, *db_, r); !st.ok()) {
    logger_.Error(
        "save pending station relay failed",
        {{"station", t.stationName}, {"order_number", t.orderNumber}, {"error", st.error()}});
  }
}

// If the delete fails the row stays, and the next start will restore the relay and settle it again
// under the same key.
void ReceiptService::forgetRelay(const std::string& key) {
  if (!db_) return;
  if (base::Status st = deletePendingRelay(relays_->life, *db_, key); !st.ok()) {
    logger_.Warn("delete pending station relay failed", {{"key", key}, {"error", st.error()}});
  }
}

// Picks up at startup the relays that were still open when the process ended. A failed load is
// logged and leaves them in the table.
void ReceiptService::RestorePendingRelays(const base::Context& ctx) {
  if (!db_) return;
  auto rows = loadPendingRelays(ctx, *db_);
  if (!rows.ok()) {
    logger_.Error("load pending station relays failed", {{"error", rows.error()}});
    return;
  }
  base::Time now = base::Now();
  for (const pendingRelayRow& r : *rows) {
    if (!routing_.Bus) {
      // Nothing could ever confirm it: this till prints it.
      failoverStationTicket(r.ticket, firstRow(r.ticket), "", "unconfirmed", r.host);
      forgetRelay(r.key);
      continue;
    }
    // Only the rest of the original wait is served. With a 10-second wait and a restart after 4
    // seconds, 6 remain; after 15 seconds the result is 0 and the timer fires at once.
    std::chrono::nanoseconds left =
        r.deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(r.deadline - now)
                         : std::chrono::nanoseconds(0);
    armRelay(r.key, r.ticket, r.host, left);
  }
  if (!rows->empty()) {
    logger_.Info("restored pending station relays",
                 {{"count", static_cast<int64_t>(rows->size())}});
  }
}

// Runs when the wait ends without an answer. take() hands the entry to one caller only, so if an
// event got there first, this finds nothing and leaves the ticket alone.
void ReceiptService::expireRelay(const std::string& key) {
  auto p = relays_->take(key);
  if (!p) return;
  print::StationRow row;
  if (std::optional<print::StationRow> settled = askRelayAgain(p->t, p->host)) {
    row = std::move(*settled);
  } else {
    row = failoverStationTicket(p->t, firstRow(p->t), "", "unconfirmed", p->host);
  }
  // After the failover is recorded: a crash in between raises it again at
  // the next start, which the failover manager takes as the same ticket.
  forgetRelay(key);
  if (routing_.Board && !p->t.batchID.empty()) routing_.Board->Merge(p->t.batchID, {row});
}

// Before printing here a ticket the host till may already have printed, the
// cloud is asked once more under the ticket's own key: it answers with the
// job that key made, if any, rather than making a second one.
std::optional<print::StationRow> ReceiptService::askRelayAgain(const stationTicket& t,
                                                               const std::string& host) {
  // An empty result means "not confirmed", and the caller then fails the ticket over. Offline, a
  // marshalling error, a failed call, another route and a job already in failover all end that
  // way.
  if (!routing_.Relay || routing_.Relay->Offline()) return std::nullopt;
  print::ReceiptPayload payload = t.payload;
  payload.print = spooler_->CaptureAttribution(relays_->life, "local", t.reprintOf, payload.print);
  auto body = print::MarshalReceiptPayload(payload);
  if (!body.ok()) return std::nullopt;
  std::optional<std::string> orderID;
  if (isUUID(t.talvoOrderID)) orderID = t.talvoOrderID;
  // The timeout hangs on the relay state's context, since the call runs on a timer long after the
  // sale's own context may have ended.
  auto call = base::WithTimeout(relays_->life, kRelayLimit);
  auto resp = routing_.Relay->Relay(call.ctx, relayKey(t.key), "station_ticket", t.stationID,
                                    orderID, *body, t.reprintOf);
  call.cancel();
  if (!resp.ok() || resp->Route != "remote" || !resp->Job ||
      !noFailover(resp->Job->FailoverState)) {
    return std::nullopt;
  }
  print::StationRow row = firstRow(t);
  row.HostName =
      resp->TargetDevice && !resp->TargetDevice->Name.empty() ? resp->TargetDevice->Name : host;
  row.CloudJobID = resp->Job->ID;
  row.State = jobRowState(resp->Job->Status);
  logger_.Info("unconfirmed station relay confirmed on asking again",
               {{"station", t.stationName}, {"job_id", resp->Job->ID}});
  return row;
}

// Settles a pending relay from a job event. Events for keys not waiting here are ignored,
// including repeats, because take() removes the entry the first time. The event has to carry the
// shortened form of the key, as that is what the map is keyed by.
void ReceiptService::onRelayJobEvent(const print::CloudJob& job) {
  if (job.IdempotencyKey.empty()) return;
  auto p = relays_->take(job.IdempotencyKey);
  if (!p) return;
  forgetRelay(job.IdempotencyKey);
  print::StationRow row = firstRow(p->t);
  row.HostName = p->host;
  row.CloudJobID = job.ID;
  // A normal job takes its state from the job status. One in failover only has its row marked as
  // rerouted; no failover request is raised from here.
  if (noFailover(job.FailoverState)) {
    row.State = jobRowState(job.Status);
    row.Detail.clear();
  } else {
    row.State = kRerouted;
    row.Detail = kReroutedDetail;
  }
  logger_.Info("unconfirmed station relay settled by talvo",
               {{"station", p->t.stationName}, {"job_id", job.ID}, {"status", job.Status}});
  // The fan-out has usually returned by now, so the result reaches the screen by merging this one
  // row into the batch on the board.
  if (routing_.Board && !p->t.batchID.empty()) routing_.Board->Merge(p->t.batchID, {row});
}

// Tries the host through the cloud and returns the row that results. Each way out either confirms
// the relay, parks it, hands it to failover or prints it here, so the ticket isn't dropped without
// a row saying what became of it.
print::StationRow ReceiptService::relayStationTicket(const base::Context& ctx,
                                                     const stationTicket& t,
                                                     print::StationRow row) {
  if (!routing_.Relay || routing_.Relay->Offline()) {
    return failoverStationTicket(t, std::move(row), "", "offline", t.decision.hostName);
  }
  print::ReceiptPayload payload = t.payload;
  payload.print = spooler_->CaptureAttribution(ctx, "local", t.reprintOf, payload.print);
  auto body = print::MarshalReceiptPayload(payload);
  if (!body.ok()) {
    logger_.Warn(
        "station relay failed, failing over to this till",
        {{"station", t.stationName}, {"order_number", t.orderNumber}, {"error", body.error()}});
    return failoverStationTicket(t, std::move(row), "", "relay_error", t.decision.hostName);
  }
  std::optional<std::string> orderID;
  // Only an order id in UUID form is passed on. For an id such as "local-17" the relay is sent
  // without one.
  if (isUUID(t.talvoOrderID)) orderID = t.talvoOrderID;
  auto call = base::WithTimeout(ctx, kRelayLimit);
  auto resp = routing_.Relay->Relay(call.ctx, relayKey(t.key), "station_ticket", t.stationID,
                                    orderID, *body, t.reprintOf);
  call.cancel();
  if (!resp.ok()) {
    // With an unknown outcome the host may be printing already, so the ticket waits for
    // confirmation. Other errors fail over at once.
    if (relayOutcomeUnknown(resp.error())) {
      logger_.Warn(
          "station relay unconfirmed, waiting for talvo before failing over",
          {{"station", t.stationName}, {"order_number", t.orderNumber}, {"error", resp.error()}});
      return awaitRelay(t, std::move(row));
    }
    logger_.Warn(
        "station relay failed, failing over to this till",
        {{"station", t.stationName}, {"order_number", t.orderNumber}, {"error", resp.error()}});
    return failoverStationTicket(t, std::move(row), "", "relay_error", t.decision.hostName);
  }
  if (resp->Route == "remote" && resp->Job) {
    const print::CloudJob& job = *resp->Job;
    std::string host = resp->TargetDevice && !resp->TargetDevice->Name.empty()
                           ? resp->TargetDevice->Name
                           : t.decision.hostName;
    if (noFailover(job.FailoverState)) {
      row.HostName = host;
      row.CloudJobID = job.ID;
      row.State = jobRowState(job.Status);
      row.Detail.clear();
      logger_.Info("station ticket relayed", {{"station", t.stationName},
                                              {"host", host},
                                              {"order_number", t.orderNumber},
                                              {"job_id", job.ID}});
      return row;
    }
    // The cloud made a job but has already put it in failover, so its id goes along to tie the
    // request to that job.
    return failoverStationTicket(t, std::move(row), job.ID,
                                 job.FailoverReason.empty() ? "host_offline" : job.FailoverReason,
                                 host);
  }
  logger_.Info("talvo routed station ticket back to this till",
               {{"station", t.stationName}, {"order_number", t.orderNumber}});
  // Tickets marked remote have no printer id, since classifyStation returns before setting one, so
  // the spooler gets an empty id here.
  return submitStationTicket(ctx, t, t.decision.printerID, std::move(row));
}

// Runs the whole fan-out for one sale. It returns early with a Reason when a dependency is
// missing, the cart is empty, the lookup fails or no product belongs to a station; none of these
// touches the board.
StationFanOutResult ReceiptService::fanOutStationTickets(const base::Context& ctx,
                                                         std::string_view reference,
                                                         std::string_view talvoOrderID,
                                                         std::string_view orderNumber,
                                                         fanOutOptions opts) {
  StationFanOutResult r;
  std::string number(orderNumber);
  if (!productStore_ || !stationSync_) {
    logger_.Warn("station fan-out: dependency unavailable, skipping",
                 {{"product_store_nil", productStore_ == nullptr},
                  {"station_sync_nil", stationSync_ == nullptr},
                  {"order_number", number}});
    r.Reason = "Print or sync subsystem not ready";
    return r;
  }
  if (opts.lines.empty()) {
    logger_.Debug("station fan-out: no cart lines");
    r.Reason = "Cart has no items";
    return r;
  }
  std::vector<std::string> ids;
  for (const auto& l : opts.lines) {
    if (!l.ProductID.empty()) ids.push_back(l.ProductID);
  }
  if (productStore_->Count(ctx) == 0) {
    logger_.Info("station fan-out: checkout product cache empty, triggering inline sync");
    auto sc = base::WithTimeout(ctx, kSyncLimit);
    // The sync gets at most 3 seconds so that a slow network can't hold up the sale for long. A
    // failure is only logged, and the lookup goes on with what the cache holds.
    if (auto st = productStore_->Sync(sc.ctx); !st.ok()) {
      logger_.Warn("station fan-out: inline checkout product sync failed",
                   {{"order_number", number}, {"error", st.error()}});
    }
    sc.cancel();
  }
  auto stationMap = productStore_->GetStationMap(ctx, ids);
  if (!stationMap.ok()) {
    logger_.Warn("station fan-out: product lookup failed", {{"error", stationMap.error()}});
    r.Reason = "Product lookup failed: " + stationMap.error().Message();
    return r;
  }
  if (stationMap->empty()) {
    logger_.Info(
        "station fan-out: no station-routed products in cart",
        {{"order_number", number}, {"cart_product_ids", fmt::format("{}", fmt::join(ids, ","))}});
    r.Reason = "No items in this order are routed to a station";
    return r;
  }
  // std::map keeps the station ids in ascending byte order.
  std::map<std::string, std::vector<print::ReceiptLineItem>> groups;
  for (const auto& l : opts.lines) {
    auto it = stationMap->find(l.ProductID);
    // Lines without a station are left out, and several products of one station share a ticket.
    if (it != stationMap->end()) groups[it->second].push_back(l.Line);
  }
  // Stations are refreshed before the printing mode, names and routes are read below, since those
  // come from the same sync object.
  if (stationSync_->GetStations().empty()) {
    logger_.Info("station fan-out: station cache empty, triggering inline sync");
    auto sc = base::WithTimeout(ctx, kSyncLimit);
    if (auto st = stationSync_->Sync(sc.ctx); !st.ok()) {
      logger_.Warn("station fan-out: inline station sync failed, continuing with fallback",
                   {{"error", st.error()}});
    }
    sc.cancel();
  }
  // The prefix and reference make the keys repeatable: "sale" and "42" give batch "sale-42" and,
  // for station "s1", the ticket key "sale-42-station-s1". The same input gives the same keys
  // again, while a prefix starting with "reprint-" also links the ticket to "order:42".
  r.BatchID = opts.keyPrefix + "-" + std::string(reference);
  auto printing = stationSync_->StationPrinting();
  bool distributed = printing && printing->Mode == "distributed";
  std::string deviceID = routing_.DeviceID ? routing_.DeviceID() : std::string();
  std::string reprintOf =
      opts.keyPrefix.starts_with("reprint-") ? "order:" + std::string(reference) : std::string();

  std::vector<stationTicket> tickets;
  for (const auto& [stationID, lines] : groups) {
    // Failing to record the expectation is logged but doesn't stop the ticket.
    if (auto st = spooler_->ExpectStation(ctx, opts.base.order_id, stationID); !st.ok()) {
      logger_.Warn("record station print expectation", {{"error", st.error()}});
    }
    std::string name;
    if (auto station = stationSync_->FindStation(stationID)) {
      name = station->Name;
    } else {
      // An unknown station still gets its ticket, named after the first 8 characters of its id; a
      // shorter id is used whole.
      name = "Station " + stationID.substr(0, 8);
      logger_.Warn("station fan-out: station not in local cache, printing with fallback name",
                   {{"station_id", stationID}, {"fallback_name", name}, {"order_number", number}});
    }
    stationTicket t;
    t.stationID = stationID;
    t.stationName = name;
    t.orderNumber = number;
    t.talvoOrderID = std::string(talvoOrderID);
    t.key = opts.keyPrefix + "-" + std::string(reference) + "-station-" + stationID;
    t.reprintOf = reprintOf;
    t.payload = buildStationPayload(name, lines, opts.base);
    if (t.payload.print.station_snapshot) t.payload.print.station_snapshot->order_id = reference;
    t.items = static_cast<int>(lines.size());
    t.decision = classifyStation(ctx, stationID, distributed, deviceID);
    t.batchID = r.BatchID;
    if (t.decision.printerID.empty()) {
      logger_.Info("station fan-out: no local station printer, using the default receipt printer",
                   {{"station_id", stationID},
                    {"station_name", name},
                    {"order_number", number},
                    {"remote", t.decision.remote}});
    }
    tickets.push_back(std::move(t));
  }

  std::vector<print::StationRow> rows;
  for (const auto& t : tickets) rows.push_back(firstRow(t));
  // The board learns of the batch before a ticket is sent, so rows merged while relays run have a
  // batch to land in.
  if (routing_.Board) routing_.Board->Track(r.BatchID, rows);

  {
    // Relays run side by side, so three that each need the full 3 seconds take about 3 together,
    // not 9. Each task writes only its own element of rows, which isn't resized meanwhile. The
    // tasks refer to locals of this function, so Wait() has to come before they go out of scope.
    base::WaitGroup relays;
    for (size_t i = 0; i < tickets.size(); ++i) {
      if (tickets[i].decision.remote) {
        relays.Go("checkout.stationRelay", [this, &ctx, &tickets, &rows, i] {
          rows[i] = relayStationTicket(ctx, tickets[i], rows[i]);
        });
      } else {
        rows[i] = submitStationTicket(ctx, tickets[i], tickets[i].decision.printerID, rows[i]);
      }
    }
    relays.Wait();
  }

  // The order of the tests matters. Failure comes first, even for a relayed job the cloud reports
  // as failed. Tickets queued here, also after a relay came back, are no longer Remote and count
  // as submitted. A relay still awaiting confirmation counts as relayed.
  for (const auto& row : rows) {
    bool failed = row.State == kFailed;
    if (failed) {
      r.Skipped++;
      r.Errors.push_back(row.StationName + ": " + row.Detail);
    } else if (!row.Remote) {
      r.Submitted++;
    } else if (row.State == kRerouted) {
      r.FailedOver++;
    } else {
      r.Relayed++;
    }
  }
  r.Rows = rows;
  if (routing_.Board) {
    // The final rows go to the board first and the open failover items are applied on top of them.
    routing_.Board->Track(r.BatchID, rows);
    if (routing_.Failover) {
      for (const auto& item : routing_.Failover->Items()) routing_.Board->ApplyFailover(item);
    }
  }
  // A Reason is given only when no ticket got anywhere; if some failed and others went through,
  // the details are in Errors.
  if (r.Submitted == 0 && r.Relayed == 0 && r.FailedOver == 0) {
    r.Reason = r.Errors.empty() ? "Nothing to print" : "All station tickets failed to queue";
  }
  logger_.Info("station fan-out complete",
               {{"order_number", number},
                {"stations_in_cart", static_cast<int64_t>(groups.size())},
                {"tickets_submitted", r.Submitted},
                {"tickets_relayed", r.Relayed},
                {"tickets_failed_over", r.FailedOver},
                {"tickets_skipped", r.Skipped}});
  return r;
}

}  // namespace viza::checkout
