// The table behind the relays a ReceiptService still follows.

#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/store/store.h"

namespace viza::checkout {
namespace {

// Turns relay records into rows of pending_station_relays and back, so a relay awaiting an answer
// survives a restart. Saving encodes the ticket as one JSON text, with the receipt payload nested
// as an already marshalled string, next to the key, host and deadline in columns of their own.
// Loading decodes each row in deadline order and deletes those that can't be decoded. Errors go
// back to the caller as a status or result; nothing is logged or retried here.
base::Result<std::string> encodeTicket(const stationTicket& t) {
  BASE_ASSIGN_OR_RETURN(std::string payload, print::MarshalReceiptPayload(t.payload));
  nlohmann::json j = {
      {"station_id", t.stationID},
      {"station_name", t.stationName},
      {"order_number", t.orderNumber},
      {"talvo_order_id", t.talvoOrderID},
      {"key", t.key},
      {"reprint_of", t.reprintOf},
      {"items", t.items},
      {"batch_id", t.batchID},
      {"decision",
       {{"remote", t.decision.remote},
        {"printer_id", t.decision.printerID},
        {"host_id", t.decision.hostID},
        {"host_name", t.decision.hostName}}},
      {"payload", payload},
  };
  return j.dump();
}

// Missing scalar fields fall back to empty, zero or false, while "decision" and "payload" are
// required because at() throws without them. A field of the wrong type throws too, and the catch
// turns either case into an ordinary error.
base::Result<stationTicket> decodeTicket(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Error("pending relay: ticket is not a JSON object");
  stationTicket t;
  try {
    t.stationID = j.value("station_id", "");
    t.stationName = j.value("station_name", "");
    t.orderNumber = j.value("order_number", "");
    t.talvoOrderID = j.value("talvo_order_id", "");
    t.key = j.value("key", "");
    t.reprintOf = j.value("reprint_of", "");
    t.items = j.value("items", 0);
    t.batchID = j.value("batch_id", "");
    const auto& d = j.at("decision");
    t.decision.remote = d.value("remote", false);
    t.decision.printerID = d.value("printer_id", "");
    t.decision.hostID = d.value("host_id", "");
    t.decision.hostName = d.value("host_name", "");
    BASE_ASSIGN_OR_RETURN(t.payload,
                          print::UnmarshalReceiptPayload(j.at("payload").get<std::string>()));
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("pending relay: ") + e.what());
  }
  // The key is what a later failover or repeated relay uses to name the same ticket, so a ticket
  // without one is rejected.
  if (t.key.empty()) return base::Error("pending relay: ticket has no key");
  return t;
}

}  // namespace

base::Status savePendingRelay(const base::Context& ctx, store::Store& db,
                              const pendingRelayRow& r) {
  BASE_ASSIGN_OR_RETURN(std::string ticket, encodeTicket(r.ticket));
  // OR REPLACE lets a key be saved again: the newer ticket, host and deadline take the place of a
  // conflicting row.
  BASE_TRY(db.Exec(ctx,
                   "INSERT OR REPLACE INTO pending_station_relays (relay_key, ticket, host_name, "
                   "deadline) VALUES (?, ?, ?, ?)",
                   r.key, ticket, r.host,
                   base::FormatRFC3339(r.deadline, base::TimeFraction::kMillis)));
  return {};
}

base::Status deletePendingRelay(const base::Context& ctx, store::Store& db, std::string_view key) {
  BASE_TRY(
      db.Exec(ctx, "DELETE FROM pending_station_relays WHERE relay_key = ?", std::string(key)));
  return {};
}

base::Result<std::vector<pendingRelayRow>> loadPendingRelays(const base::Context& ctx,
                                                             store::Store& db) {
  BASE_ASSIGN_OR_RETURN(auto rows, db.Query(ctx,
                                            "SELECT relay_key, ticket, host_name, deadline FROM "
                                            "pending_station_relays ORDER BY deadline"));
  std::vector<pendingRelayRow> out;
  std::vector<std::string> broken;
  while (rows.Next()) {
    pendingRelayRow r;
    std::string ticket, deadline;
    BASE_TRY(rows.Scan(r.key, ticket, r.host, deadline));
    auto t = decodeTicket(ticket);
    auto at = base::ParseRFC3339(deadline);
    // A bad ticket or deadline costs only its own row, and the remaining rows still load.
    if (!t.ok() || !at.ok()) {
      broken.push_back(r.key);
      continue;
    }
    r.ticket = std::move(t).value();
    r.deadline = *at;
    out.push_back(std::move(r));
  }
  BASE_TRY(rows.Err());
  // Deleting waits until the cursor has been read to its end without error. A failed delete fails
  // the whole load, so the caller then gets no rows.
  for (const std::string& key : broken) BASE_TRY(deletePendingRelay(ctx, db, key));
  return out;
}

}  // namespace viza::checkout
