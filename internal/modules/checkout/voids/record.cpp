/*
 * Works out from a void's phase, status, cloud reply and confirmed returns whether it still owes
 * money, stays open or should be polled, and keeps such records in two tables. The predicates
 * build on each other: Open asks OwedRefunds and returnsUnsent, and OwedRefunds falls back to
 * localCashOwed while an offline void has no Wire. The repository splits a record in two: save
 * writes the order_voids row without Returns, and upsertReturn writes each return under the same
 * client request id. loadAll prunes first, then reads the records and joins their returns back on,
 * so a return that was not upserted is gone after a reload.
 */
#include "internal/modules/checkout/voids/record.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/store/settings.h"

namespace viza::checkout::voids {

// A LocalOnly return does not count here even though its Synced flag stays false, so it cannot
// hold a record open or keep it polled.
bool VoidRecord::returnsUnsent() const {
  for (const auto& [_, r] : Returns) {
    if (!r.LocalOnly && !r.Synced) return true;
  }
  return false;
}

// Works from the order snapshot in Target, without any cloud data. Returns is keyed by payment id,
// so a confirmed return takes its payment off the list. With 10.00 paid in cash and 5.00 by card,
// the result is the one 10.00 entry, and it is empty once that payment is in Returns.
std::vector<OwedRefund> VoidRecord::localCashOwed() const {
  std::vector<OwedRefund> out;
  for (const auto& p : Target.PaidPayments()) {
    if (p.Method != kClassCash || Returns.contains(p.ID)) continue;
    out.push_back({p.ID, p.Method, p.Amount, Target.Currency});
  }
  return out;
}

// The till's own list counts just until a Wire arrives. From then on the cloud's required refunds
// replace it, and they are owed only at status completed: an offline void whose Wire is present
// but whose status is still pending owes nothing.
std::vector<OwedRefund> VoidRecord::OwedRefunds() const {
  if (Offline && !Wire) return localCashOwed();
  std::vector<OwedRefund> out;
  if (Wire && Status == kStatusCompleted) {
    for (const auto& r : Wire->RequiredRefunds()) {
      if (Returns.contains(r.PaymentID)) continue;
      out.push_back({r.PaymentID, r.Method, r.Amount, r.Currency});
    }
  }
  return out;
}

// The order of the tests matters. A sending or queued phase is open whatever the status says, and
// dismissed is ruled out before status, owed refunds and unsent returns are looked at, so a
// dismissed record stays closed even if it still owes cash.
bool VoidRecord::Open() const {
  if (Phase == kPhaseSending || Phase == kPhaseQueuedRequest || Phase == kPhaseQueuedOffline) {
    return true;
  }
  if (Phase == kPhaseDismissed) return false;
  if (Status == kStatusPendingApproval || Status == kStatusApproved) return true;
  if (!OwedRefunds().empty()) return true;
  return returnsUnsent();
}

// Polling needs a void id to ask about. The completed case reads the cloud's own list and not
// OwedRefunds, so confirming and syncing a return does not by itself end the polling.
bool VoidRecord::pollable() const {
  if (Phase != kPhaseSynced || VoidID.empty()) return false;
  if (Status == kStatusApproved || Status == kStatusPendingApproval) return true;
  if (Status == kStatusCompleted && Wire && !Wire->RequiredRefunds().empty()) return true;
  return returnsUnsent();
}

// The queued_offline phase is not in this list, so a tab in that phase counts as pending only if
// its status is pending approval or approved.
bool VoidRecord::TabPending() const {
  if (Kind != kKindTab || Phase == kPhaseDismissed) return false;
  return Phase == kPhaseSending || Phase == kPhaseQueuedRequest ||
         Status == kStatusPendingApproval || Status == kStatusApproved;
}

// An online void that failed or was rejected makes room for a new one, while an offline one goes
// on blocking. All other statuses block, the empty one included, and the phase plays no part, so
// dismissing a record does not lift the block.
bool VoidRecord::blocksNewVoid() const {
  if (Status == kStatusFailed || Status == kStatusRejected) return Offline;
  return true;
}

// The empty VoidID is what separates this case from a failed void the cloud did record. kPrunable
// spares dismissed rows with the same offline and void id values.
bool VoidRecord::lostOffline() const {
  return Kind == kKindOrder && Offline && VoidID.empty() && Status == kStatusFailed;
}

// When both sides have an e-mail it alone decides, so equal ids do not help if the addresses
// differ. If either e-mail is missing the ids decide, and an empty recorded id matches nobody.
// Name and role are accepted but not used.
bool VoidRecord::isRequester(std::string_view id, std::string_view email, std::string_view,
                             std::string_view) const {
  // A record without any requester belongs to everyone; otherwise waitsForRequester would hold it
  // for a person nobody could match.
  if (RequestedEmail.empty() && RequestedID.empty()) return true;
  if (!RequestedEmail.empty() && !email.empty()) {
    return base::EqualFoldASCII(base::TrimASCIISpace(RequestedEmail), base::TrimASCIISpace(email));
  }
  return !RequestedID.empty() && RequestedID == id;
}

bool VoidRecord::waitsForRequester(const VoidActor& a) const {
  return (Phase == kPhaseSending || Phase == kPhaseQueuedRequest) &&
         !isRequester(a.ID, a.Email, a.Name, a.Role);
}

bool isAdopted(std::string_view crid) { return crid.starts_with(kAdoptedPrefix); }

std::string rfc3339(base::Time t) {
  if (t == kZeroTime) return "";
  return base::FormatRFC3339(t, base::TimeFraction::kTrimmed);
}

base::Time parseTableTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t.ok() ? *t : kZeroTime;
}

std::string shiftSettingsKey(const VoidActor& actor) { return "void.shift." + actor.key(); }

namespace {

// The INSERT in save and the SELECT in loadAll share this list, so its order must match both the
// Exec arguments and the Scan targets. A new column also needs a placeholder and, if it may change
// later, an entry in the update list.
constexpr std::string_view kColumns =
    "client_request_id, void_id, kind, store_id, order_id, order_number, offline_key, "
    "client_ref, tab_id, reason_code, reason_note, phase, status, offline, occurred_at, "
    "requested_by, requested_email, requested_id, target, wire, slip_key, slip_printed, "
    "error, attempts, created_at, updated_at";

// Dismissed rows past the cutoff, except offline voids the cloud never recorded.
constexpr std::string_view kPrunable =
    "phase = 'dismissed' AND updated_at < ? AND NOT (offline = 1 AND void_id = '')";

}  // namespace

// Inserts or updates by client request id. created_at is left out of the update list, so the first
// saved value stays whatever later calls pass.
base::Status voidRepo::save(const base::Context& ctx, const VoidRecord& r) {
  if (db_ == nullptr) return {};
  std::string target = marshalVoidTarget(r.Target);
  // A missing Wire is stored as empty text, which loadAll reads back as no Wire.
  std::string wire = r.Wire ? marshalVoidWire(*r.Wire) : std::string();
  const std::string sql =
      "INSERT INTO order_voids (" + std::string(kColumns) +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(client_request_id) DO UPDATE SET void_id = excluded.void_id, "
      "kind = excluded.kind, store_id = excluded.store_id, order_id = excluded.order_id, "
      "order_number = excluded.order_number, offline_key = excluded.offline_key, "
      "client_ref = excluded.client_ref, tab_id = excluded.tab_id, "
      "reason_code = excluded.reason_code, reason_note = excluded.reason_note, "
      "phase = excluded.phase, status = excluded.status, offline = excluded.offline, "
      "occurred_at = excluded.occurred_at, requested_by = excluded.requested_by, "
      "requested_email = excluded.requested_email, requested_id = excluded.requested_id, "
      "target = excluded.target, wire = excluded.wire, slip_key = excluded.slip_key, "
      "slip_printed = excluded.slip_printed, error = excluded.error, "
      "attempts = excluded.attempts, updated_at = excluded.updated_at";
  auto res =
      db_->Exec(ctx, sql, r.ClientRequestID, r.VoidID, r.Kind, r.StoreID, r.OrderID, r.OrderNumber,
                r.OfflineKey, r.ClientRef, r.TabID, r.ReasonCode, r.ReasonNote, r.Phase, r.Status,
                r.Offline, rfc3339(r.OccurredAt), r.RequestedBy, r.RequestedEmail, r.RequestedID,
                target, wire, r.SlipKey, r.SlipPrinted, r.Error, static_cast<long long>(r.Attempts),
                rfc3339(r.CreatedAt), rfc3339(r.UpdatedAt));
  if (!res.ok()) return base::Wrap(res.error(), "save void");
  return {};
}

// Returns go first, so a failure there leaves the record in place and the call can be repeated.
// The other order could leave return rows that belong to no record.
base::Status voidRepo::remove(const base::Context& ctx, std::string_view crid) {
  if (db_ == nullptr) return {};
  auto a = db_->Exec(ctx, "DELETE FROM order_void_returns WHERE client_request_id = ?", crid);
  if (!a.ok()) return base::Wrap(a.error(), "delete void returns");
  auto b = db_->Exec(ctx, "DELETE FROM order_voids WHERE client_request_id = ?", crid);
  if (!b.ok()) return base::Wrap(b.error(), "delete void");
  return {};
}

base::Result<std::vector<VoidRecord>> voidRepo::loadAll(const base::Context& ctx, base::Time now) {
  std::vector<VoidRecord> out;
  if (db_ == nullptr) return out;
  // The cutoff is compared with updated_at as text, so it must be written by the same rfc3339 as
  // the column. For a now of 2026-12-31T00:00:00Z it is 2026-12-01T00:00:00Z.
  std::string cutoff = rfc3339(now - std::chrono::hours(24 * 30));
  // This must run before the records are pruned, because the subquery finds the returns through
  // the order_voids rows that the next statement deletes.
  auto pr = db_->Exec(ctx,
                      "DELETE FROM order_void_returns WHERE client_request_id IN (SELECT "
                      "client_request_id FROM order_voids WHERE " +
                          std::string(kPrunable) + ")",
                      cutoff);
  if (!pr.ok()) return base::Wrap(pr.error(), "prune void returns");
  auto pv = db_->Exec(ctx, "DELETE FROM order_voids WHERE " + std::string(kPrunable), cutoff);
  if (!pv.ok()) return base::Wrap(pv.error(), "prune voids");

  auto rows =
      db_->Query(ctx, "SELECT " + std::string(kColumns) + " FROM order_voids ORDER BY created_at");
  if (!rows.ok()) return base::Wrap(rows.error(), "load voids");
  while (rows->Next()) {
    VoidRecord r;
    int64_t offline = 0, slipPrinted = 0;
    std::string occurred, target, wire, created, updated;
    auto st =
        rows->Scan(r.ClientRequestID, r.VoidID, r.Kind, r.StoreID, r.OrderID, r.OrderNumber,
                   r.OfflineKey, r.ClientRef, r.TabID, r.ReasonCode, r.ReasonNote, r.Phase,
                   r.Status, offline, occurred, r.RequestedBy, r.RequestedEmail, r.RequestedID,
                   target, wire, r.SlipKey, slipPrinted, r.Error, r.Attempts, created, updated);
    if (!st.ok()) return base::Wrap(st.error(), "scan void");
    r.Offline = offline != 0;
    r.SlipPrinted = slipPrinted != 0;
    // Unreadable time text turns into the unset time here, so one bad column does not fail the
    // whole load.
    r.OccurredAt = parseTableTime(occurred);
    r.CreatedAt = parseTableTime(created);
    r.UpdatedAt = parseTableTime(updated);
    // A damaged target keeps what could be read; a damaged wire is left out.
    if (auto ts = unmarshalVoidTarget(target, &r.Target); !ts.ok()) {
      // Nothing to do: the record still loads.
    }
    if (!wire.empty()) {
      // Without a Wire, an offline record owes by its local cash list again, and an online one
      // owes nothing until a Wire is set.
      if (auto w = unmarshalVoidWire(wire); w.ok()) r.Wire = std::move(w).value();
    }
    out.push_back(std::move(r));
  }
  // Checked after the loop so that a read cut short is reported and not passed off as a shorter
  // list.
  if (auto st = rows->Err(); !st.ok()) return base::Wrap(st.error(), "iterate voids");
  rows->Close();

  BASE_ASSIGN_OR_RETURN(auto returns, loadReturns(ctx));
  for (auto& r : out) {
    auto it = returns.find(r.ClientRequestID);
    // Moving is fine because client_request_id is the conflict key, so each inner map is claimed
    // by one record. Returns without a record stay behind in the map and are dropped.
    if (it != returns.end()) r.Returns = std::move(it->second);
  }
  return out;
}

// The outer key is the client request id and the inner key the payment id, the same shape as
// VoidRecord::Returns.
base::Result<std::map<std::string, std::map<std::string, VoidReturn>>> voidRepo::loadReturns(
    const base::Context& ctx) {
  std::map<std::string, std::map<std::string, VoidReturn>> out;
  if (db_ == nullptr) return out;
  auto rows = db_->Query(ctx,
                         "SELECT client_request_id, payment_id, method, amount, reference, "
                         "local_only, synced, confirmed_at FROM order_void_returns");
  if (!rows.ok()) return base::Wrap(rows.error(), "load void returns");
  while (rows->Next()) {
    std::string crid, confirmed;
    VoidReturn r;
    int64_t localOnly = 0, synced = 0;
    auto st = rows->Scan(crid, r.PaymentID, r.Method, r.Amount, r.Reference, localOnly, synced,
                         confirmed);
    if (!st.ok()) return base::Wrap(st.error(), "scan void return");
    r.LocalOnly = localOnly != 0;
    r.Synced = synced != 0;
    r.ConfirmedAt = parseTableTime(confirmed);
    out[crid][r.PaymentID] = std::move(r);
  }
  if (auto st = rows->Err(); !st.ok()) return st.error();
  return out;
}

// Confirming the same payment again replaces its method, amount, reference and flags but keeps the
// stored confirmed_at, so the time of the first confirmation survives.
base::Status voidRepo::upsertReturn(const base::Context& ctx, std::string_view crid,
                                    const VoidReturn& r) {
  if (db_ == nullptr) return {};
  auto res = db_->Exec(
      ctx,
      "INSERT INTO order_void_returns (client_request_id, payment_id, method, amount, "
      "reference, local_only, synced, confirmed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(client_request_id, payment_id) DO UPDATE SET method = excluded.method, "
      "amount = excluded.amount, reference = excluded.reference, "
      "local_only = excluded.local_only, synced = excluded.synced",
      crid, r.PaymentID, r.Method, r.Amount, r.Reference, r.LocalOnly, r.Synced,
      rfc3339(r.ConfirmedAt));
  if (!res.ok()) return base::Wrap(res.error(), "save void return");
  return {};
}

base::Status voidRepo::deleteReturn(const base::Context& ctx, std::string_view crid,
                                    std::string_view paymentID) {
  if (db_ == nullptr) return {};
  auto res = db_->Exec(
      ctx, "DELETE FROM order_void_returns WHERE client_request_id = ? AND payment_id = ?", crid,
      paymentID);
  if (!res.ok()) return res.error();
  return {};
}

// A null store, a failed read and a missing key all come back as nullopt, so a caller cannot tell
// them apart. setSetting, by contrast, passes its error on.
std::optional<std::string> voidRepo::getSetting(const base::Context& ctx, std::string_view key) {
  if (db_ == nullptr) return std::nullopt;
  base::Result<std::optional<std::string>> value = store::Settings(*db_).GetString(ctx, key);
  if (!value.ok()) return std::nullopt;
  return *std::move(value);
}

base::Status voidRepo::setSetting(const base::Context& ctx, std::string_view key,
                                  std::string_view value) {
  if (db_ == nullptr) return {};
  return store::Settings(*db_).SetString(ctx, key, value);
}

}  // namespace viza::checkout::voids
