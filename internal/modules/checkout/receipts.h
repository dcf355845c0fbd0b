// ReceiptService: what a sale leaves on paper. Customer receipts of sales
// made on this till (their first printed form kept as the sale's original),
// reprints of the last sale or of any sale in the order history, and the
// kitchen station tickets of a sale or an open tab, printed here or relayed
// through the cloud to the till that hosts the station's printer.
//
// The receipt payload mapping (buildOrderPayload and the order-history form)
// is pure: it reads the signed-in state, the station sync's tax ruleset and
// receipt profile, and the store clock.
//
// Thread-safety: every operation may be called from any thread. The pending
// relays are guarded by one mutex; their timers and the bus handlers hold the
// relay state through a shared gate, so a timer or cloud event that outlives
// the service does nothing. Destroy the service before the spooler, board and
// failover manager it was handed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"  // kNoStoreSelected
#include "internal/modules/checkout/tender.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class Module;
class StationDirectory;
}  // namespace viza::connect
namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout {

class CheckoutProductStore;

// The outcome of one station fan-out, as the sales screens show it.
struct StationFanOutResult {
  int Submitted = 0;
  int Skipped = 0;
  std::string Reason;
  std::vector<std::string> Errors;
  int Relayed = 0;
  int FailedOver = 0;
  std::string BatchID;
  std::vector<print::StationRow> Rows;
};

// How a station ticket reaches the host till through the cloud.
class StationRelay {
 public:
  virtual ~StationRelay() = default;
  // True when the cloud is known to be unreachable now.
  virtual bool Offline() = 0;
  virtual base::Result<connect::RelayPrintJobResponse> Relay(
      const base::Context& ctx, std::string_view idempotencyKey, std::string_view kind,
      std::string_view stationID, std::optional<std::string> orderID, std::string_view payloadJSON,
      std::string_view reprintOf) = 0;
};

// The relay over the cloud link module (its reachability and API client).
std::unique_ptr<StationRelay> connectRelay(connect::Module& link);

struct StationRouting {
  StationRelay* Relay = nullptr;
  print::FailoverManager* Failover = nullptr;
  print::StationBoard* Board = nullptr;
  std::function<std::string()> DeviceID;
  events::Bus* Bus = nullptr;
  // Zero or less (or absent): 10 seconds.
  std::function<std::chrono::nanoseconds()> FailoverTimeout;
};

// One line of a station ticket, with the product it is routed by.
struct stationLine {
  std::string ProductID;
  print::ReceiptLineItem Line;
};

struct stationDecision {
  bool remote = false;
  std::string printerID;
  std::string hostID;
  std::string hostName;
};

struct stationTicket {
  std::string stationID;
  std::string stationName;
  std::string orderNumber;
  std::string talvoOrderID;
  std::string key;
  std::string reprintOf;
  print::ReceiptPayload payload;
  int items = 0;
  stationDecision decision;
  std::string batchID;
};

struct fanOutOptions {
  std::string keyPrefix;
  print::ReceiptPayload base;
  std::vector<stationLine> lines;
};

struct ReceiptServiceOptions {
  // Null: nothing prints (a headless run).
  print::ReceiptSpooler* spooler = nullptr;
  CheckoutProductStore* productStore = nullptr;
  connect::StationDirectory* stationSync = nullptr;
  // Null: relays the cloud has not confirmed are followed in memory only,
  // so a restart forgets them.
  store::Store* db = nullptr;
};

class ReceiptService {
 public:
  ReceiptService(const auth::AuthState& auth, base::Logger logger, ReceiptServiceOptions opts);
  ~ReceiptService();
  ReceiptService(const ReceiptService&) = delete;
  ReceiptService& operator=(const ReceiptService&) = delete;

  // Called once at start, before any fan-out.
  void SetStationRouting(StationRouting routing);
  // Told the sale's key once a sale's receipt and tickets were handed to
  // the print queue. Called once at start, before any print.
  void SetSalePrinted(std::function<void(const base::Context&, std::string_view key)> fn) {
    salePrinted_ = std::move(fn);
  }
  // Follows again the relays a previous run left unconfirmed: each waits
  // out what remained of its time, then fails over as it would have.
  // After SetStationRouting.
  void RestorePendingRelays(const base::Context& ctx);
  print::StationBoard* StationBoard() const;

  // The customer receipt's job ids (none when the store's auto-print is
  // off), and beside them the fan-out's result, which stands even when the
  // receipt failed.
  using ReceiptJobIDs = std::vector<std::string>;
  std::pair<StationFanOutResult, base::Result<ReceiptJobIDs>> PrintOrderReceipt(
      const base::Context& ctx, const OrderResult& result, Cart& cart, const PaymentState* payment);
  base::Result<ReceiptJobIDs> PrintCustomerReceipt(const base::Context& ctx,
                                                   const OrderResult& result, Cart& cart,
                                                   const PaymentState* payment);
  // A reprint's key is made of the order and `at`, the time staff first
  // asked for it (zero: now): a retry of that request with the same time is
  // the same job, and gives that job's id.
  base::Result<ReceiptJobIDs> ReprintOrderReceipt(const base::Context& ctx,
                                                  const OrderResult& result, Cart& cart,
                                                  const PaymentState* payment, base::Time at = {});
  base::Result<ReceiptJobIDs> PrintOrderDetailReceipt(const base::Context& ctx,
                                                      const OrderDetail& order, base::Time at = {});
  // The first customer receipt of a sale the customer paid in their app,
  // from the cloud's order: a sale's receipt, not marked as a reprint, kept
  // as the original a later reprint prints, one per order ("order-" + id).
  base::Result<ReceiptJobIDs> PrintOrderDetailSaleReceipt(const base::Context& ctx,
                                                          const OrderDetail& order);
  // The signed-in store's receipt profile turns printing after a sale off.
  bool AutoPrintOff() const;
  // Fills what the cloud's order detail leaves out from what this till knows
  // of the sale: the receipt it printed (names, prices, line totals, tender
  // names), else the catalogue's product names. What neither knows stays out.
  void CompleteOrderDetail(const base::Context& ctx, OrderDetail& order) const;

  // The tickets' keys are made of `at` as a reprint's are.
  base::Result<StationFanOutResult> ReprintStationTickets(const base::Context& ctx,
                                                          const OrderResult& result, Cart& cart,
                                                          const PaymentState* payment,
                                                          base::Time at = {});
  base::Result<StationFanOutResult> FireStationTickets(const base::Context& ctx,
                                                       std::string_view tabLabel, Cart& cart);
  base::Result<StationFanOutResult> PrintOrderDetailStationTickets(const base::Context& ctx,
                                                                   const OrderDetail& order,
                                                                   base::Time at = {});

  // The payload of a sale made here; payment is null for an open tab.
  print::ReceiptPayload buildOrderPayload(const OrderResult& result, const Cart& cart,
                                          const PaymentState* payment) const;
  // The payload of a sale from the order history, before the receipt
  // profile is applied.
  print::ReceiptPayload buildDetailPayload(const OrderDetail& order) const;
  void applyReceiptProfile(print::ReceiptPayload& p) const;

  base::Result<std::vector<std::string>> submitOriginal(const base::Context& ctx,
                                                        const OrderResult& result,
                                                        print::ReceiptSubmitRequest req);
  StationFanOutResult fanOutStationTickets(const base::Context& ctx, std::string_view reference,
                                           std::string_view talvoOrderID,
                                           std::string_view orderNumber, fanOutOptions opts);

  struct relayState;

 private:
  void salePrinted(const base::Context& ctx, const Cart& cart) const;
  static std::string saleReceiptKey(const OrderResult& result, const Cart& cart);
  static std::string saleReference(const OrderResult& result, const Cart& cart);
  std::string storeCurrency() const;
  std::string brand() const;
  void applyTax(print::ReceiptPayload& p, const Cart& cart) const;
  bool autoPrintOffFor(std::string_view storeID) const;
  base::Result<ReceiptJobIDs> submitReprint(const base::Context& ctx, print::ReceiptPayload p,
                                            std::string_view orderID, std::string_view orderNumber,
                                            std::string_view status, base::Time at);

  stationDecision classifyStation(const base::Context& ctx, std::string_view stationID,
                                  bool distributed, std::string_view deviceID) const;
  print::StationRow submitStationTicket(const base::Context& ctx, const stationTicket& t,
                                        std::string_view printerID, print::StationRow row);
  print::StationRow relayStationTicket(const base::Context& ctx, const stationTicket& t,
                                       print::StationRow row);
  print::StationRow failoverStationTicket(const stationTicket& t, print::StationRow row,
                                          std::string_view jobID, std::string_view reason,
                                          std::string_view hostName);
  print::StationRow awaitRelay(const stationTicket& t, print::StationRow row);
  // Holds the relay in memory and starts its timer.
  void armRelay(const std::string& key, const stationTicket& t, const std::string& host,
                std::chrono::nanoseconds wait);
  void persistRelay(const std::string& key, const stationTicket& t, const std::string& host,
                    base::Time deadline);
  void forgetRelay(const std::string& key);
  std::optional<print::StationRow> askRelayAgain(const stationTicket& t, const std::string& host);
  void expireRelay(const std::string& key);
  void onRelayJobEvent(const print::CloudJob& job);

  const auth::AuthState& auth_;
  base::Logger logger_;
  print::ReceiptSpooler* spooler_;
  CheckoutProductStore* productStore_;
  connect::StationDirectory* stationSync_;
  store::Store* db_;
  std::function<void(const base::Context&, std::string_view)> salePrinted_;
  StationRouting routing_;
  std::shared_ptr<relayState> relays_;
  std::vector<events::Unsubscribe> unsubs_;
};

// Helpers of the payload mapping.
std::string receiptSaleTime(std::string_view text);
std::string receiptHistoricalTime(std::string_view text);
std::string receiptStatus(std::string_view status);
std::string receiptPayable(std::string_view total, std::string_view tax,
                           std::string_view inclusiveTax, std::string_view fees);
std::vector<print::ReceiptTaxLine> receiptTaxLines(const std::vector<OrderTaxLine>& lines);
std::string receiptOptionLabel(std::string_view name, std::string_view group,
                               const base::Decimal& quantity);
std::vector<std::string> cartReceiptOptions(const std::vector<SelectedOption>& options);
std::vector<std::string> cartOptionPrices(const std::vector<SelectedOption>& options);
std::vector<std::string> detailReceiptOptions(const std::vector<OrderItemOption>& options);
std::vector<std::string> detailOptionPrices(const std::vector<OrderItemOption>& options);
std::string detailReceiptUnitPrice(const OrderItem& item);

std::vector<stationLine> cartStationLines(const Cart& cart);
std::vector<stationLine> detailStationLines(const OrderDetail& order);
print::ReceiptPayload buildStationPayload(std::string_view stationName,
                                          const std::vector<print::ReceiptLineItem>& lines,
                                          const print::ReceiptPayload& base);
// At most 200 bytes; a longer key is cut to 183 bytes, "-" and 16 hex digits
// of its SHA-256 digest.
std::string relayKey(std::string_view key);
bool relayOutcomeUnknown(const base::Error& err);

// A relay the cloud has not confirmed yet, as kept across restarts.
struct pendingRelayRow {
  std::string key;  // the relay key the cloud's events carry
  stationTicket ticket;
  std::string host;
  base::Time deadline{};
};
base::Status savePendingRelay(const base::Context& ctx, store::Store& db, const pendingRelayRow& r);
base::Status deletePendingRelay(const base::Context& ctx, store::Store& db, std::string_view key);
// Rows that do not decode are deleted and left out.
base::Result<std::vector<pendingRelayRow>> loadPendingRelays(const base::Context& ctx,
                                                             store::Store& db);

}  // namespace viza::checkout
