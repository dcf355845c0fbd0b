// Customer receipts and reprints of the ReceiptService.

#include "internal/modules/checkout/receipts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>

#include "internal/base/money.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/receipt_relay_state.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/connect/stations.h"

namespace viza::checkout {
namespace {

// Turns a sale, an open tab or an order from the history into print jobs for the customer and the
// kitchen stations. A first receipt goes through submitOriginal, which stores its payload before
// queuing it; a reprint looks that stored payload up, rebuilds one from the order when there is
// none, and goes through submitReprint. Station tickets take a separate path through
// fanOutStationTickets. The idempotency keys tie these paths together: a first print's key is made
// of the sale, a reprint's of the order and a time. The public print operations check spooler_
// before they call the submit helpers, which use it unchecked.
constexpr std::string_view kSpoolerMissing = "Receipt spooler not available";
// Upper bound for the copy count a store's receipt profile may ask for; submitOriginal applies it.
constexpr int kMaxCopies = 10;

// Unix milliseconds of `at`, or of now when it is zero.
std::string millisOf(base::Time at) {
  // A default-constructed time means "not given", so the clock is read here. Two calls without a
  // time give different text once a millisecond has passed, while a caller's own time gives the
  // same text again.
  if (at == base::Time{}) at = base::Now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return std::to_string(ms.count());
}

std::string nowMillis() { return millisOf({}); }

std::string joinIDs(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

}  // namespace

// The pointers in opts are borrowed and may be null. The relay state receives a raw pointer to
// this service, which is why the destructor has to close it.
ReceiptService::ReceiptService(const auth::AuthState& auth, base::Logger logger,
                               ReceiptServiceOptions opts)
    : auth_(auth),
      logger_(std::move(logger)),
      spooler_(opts.spooler),
      productStore_(opts.productStore),
      stationSync_(opts.stationSync),
      db_(opts.db),
      relays_(std::make_shared<relayState>(this)) {}

ReceiptService::~ReceiptService() {
  // The bus subscriptions end before the relay state is closed. That state is shared, so a timer
  // still holding it can outlive this object, and close() is what cuts it off.
  for (auto& u : unsubs_) u();
  relays_->close();
}

print::StationBoard* ReceiptService::StationBoard() const { return routing_.Board; }

// Stores the payload as the sale's original, then queues it unless the store has auto-print off. A
// failed save returns before anything is queued, so a queued receipt has a stored original behind
// it. The spooler must not be null; callers check it.
base::Result<std::vector<std::string>> ReceiptService::submitOriginal(
    const base::Context& ctx, const OrderResult& result, print::ReceiptSubmitRequest req) {
  BASE_TRY(spooler_->SaveReceiptOriginal(ctx, req.Payload));
  // The same receipt is stored a second time under the station reference, so a later lookup finds
  // it by either id.
  if (!result.StationReference.empty()) {
    print::ReceiptPayload alias = req.Payload;
    alias.sale_id = result.StationReference;
    BASE_TRY(spooler_->SaveReceiptOriginal(ctx, alias));
  }
  // This check comes after the saves, so a sale that prints nothing still has an original for a
  // later reprint. The empty list is a success, not an error.
  if (autoPrintOffFor(req.Payload.store_id)) return std::vector<std::string>{};
  if (stationSync_) {
    auto profile = stationSync_->ReceiptProfile();
    // The profile counts only when it belongs to the receipt's store and has been configured;
    // otherwise the caller's copy count stands.
    if (profile && profile->StoreID == req.Payload.store_id && profile->SettingsConfigured) {
      if (int copies = profile->Settings.DefaultReceiptCopies; copies > 0) {
        // A setting of 3 gives 3 copies and 25 gives 10; zero or less never gets here and leaves
        // the request's own count.
        req.Copies = std::min(copies, kMaxCopies);
      }
    }
  }
  return spooler_->Submit(ctx, req);
}

// With no store signed in the answer is false, meaning printing is not switched off.
bool ReceiptService::AutoPrintOff() const {
  auto store = auth_.Store();
  return store && autoPrintOffFor(store->ID);
}

// Auto-print is on unless a configured profile of this very store says otherwise. A missing
// directory, a missing profile or another store's profile all give false.
bool ReceiptService::autoPrintOffFor(std::string_view storeID) const {
  if (!stationSync_) return false;
  auto profile = stationSync_->ReceiptProfile();
  return profile && profile->StoreID == storeID && profile->SettingsConfigured &&
         !profile->Settings.AutoPrintEnabled;
}

// A sale's tickets are keyed by the sale's own key, the one its order was
// placed under, so they are the same tickets whether the sale went online
// or offline, and on every retry or second placement of it.
std::string ReceiptService::saleReference(const OrderResult& result, const Cart& cart) {
  std::string key = cart.Snapshot().StationReference;
  // A cart key "k1" gives "client:k1", the form FireStationTickets also uses, so a tab's fired
  // tickets and its later sale share one reference. Without a cart key the result's station
  // reference is used, then its id.
  if (!key.empty()) return "client:" + key;
  return !result.StationReference.empty() ? result.StationReference : result.ID;
}

// The customer receipt follows the same rule: one receipt for one sale, even
// when it was printed once as an offline capture and again as the cloud's
// order after a restart.
std::string ReceiptService::saleReceiptKey(const OrderResult& result, const Cart& cart) {
  std::string key = cart.Snapshot().StationReference;
  // Cart key "k1" gives "order-client:k1"; without one, order id "42" gives "order-42". No time
  // goes into the key, so repeating the print repeats the key.
  return "order-" + (!key.empty() ? "client:" + key : result.ID);
}

void ReceiptService::salePrinted(const base::Context& ctx, const Cart& cart) const {
  if (!salePrinted_) return;
  std::string key = cart.Snapshot().StationReference;
  // The callback gets the bare cart key, without the "client:" prefix the references carry. A sale
  // without a key is not reported.
  if (!key.empty()) salePrinted_(ctx, key);
}

// Runs the station fan-out on a second thread while this one stores and queues the customer
// receipt, then waits for both. The two outcomes are returned side by side.
std::pair<StationFanOutResult, base::Result<ReceiptService::ReceiptJobIDs>>
ReceiptService::PrintOrderReceipt(const base::Context& ctx, const OrderResult& result, Cart& cart,
                                  const PaymentState* payment) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping print");
    return {StationFanOutResult{.Reason = std::string(kSpoolerMissing)}, ReceiptJobIDs{}};
  }
  print::ReceiptPayload payload = buildOrderPayload(result, cart, payment);
  std::vector<stationLine> lines = cartStationLines(cart);
  std::string reference = saleReference(result, cart);

  // Declared outside the block so that it outlives the thread that writes it.
  StationFanOutResult fan;
  {
    // The fan-out works on copies; the receipt is stored and queued meanwhile.
    std::jthread task = base::Spawn(
        "checkout.stationFanOut", [&, base = payload, lines = std::move(lines)]() mutable {
          // The lambda took its own copy of the payload when it was created, on the calling
          // thread, so the receipt below can move the original away. The rest is captured by
          // reference, so the thread must end before this function returns.
          fan = fanOutStationTickets(ctx, reference, result.ID, result.OrderNumber,
                                     fanOutOptions{"order", std::move(base), std::move(lines)});
        });
    auto ids =
        submitOriginal(ctx, result,
                       print::ReceiptSubmitRequest{.IdempotencyKey = saleReceiptKey(result, cart),
                                                   .Payload = std::move(payload),
                                                   .Copies = 1,
                                                   .Source = "local"});
    // The result in fan may be read or moved only after this join. It also means the tickets have
    // been dealt with before the sale is reported as printed.
    if (task.joinable()) task.join();
    salePrinted(ctx, cart);
    if (!ids.ok()) return {std::move(fan), base::Wrap(ids.error(), "submit receipt")};
    logger_.Info("receipt queued for printing",
                 {{"order_number", result.OrderNumber}, {"job_ids", joinIDs(*ids)}});
    return {std::move(fan), std::move(ids)};
  }
}

// The receipt half of PrintOrderReceipt, for a sale whose station tickets were already fired. It
// uses the same idempotency key, so both calls for one sale name the same receipt.
base::Result<ReceiptService::ReceiptJobIDs> ReceiptService::PrintCustomerReceipt(
    const base::Context& ctx, const OrderResult& result, Cart& cart, const PaymentState* payment) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping print");
    // A missing spooler is a success with no job ids, which looks to the caller the same as
    // auto-print being off.
    return ReceiptJobIDs{};
  }
  auto ids = submitOriginal(
      ctx, result,
      print::ReceiptSubmitRequest{.IdempotencyKey = saleReceiptKey(result, cart),
                                  .Payload = buildOrderPayload(result, cart, payment),
                                  .Copies = 1,
                                  .Source = "local"});
  salePrinted(ctx, cart);
  if (!ids.ok()) return base::Wrap(ids.error(), "submit receipt");
  logger_.Info("customer receipt queued (station fan-out skipped — already fired)",
               {{"order_number", result.OrderNumber}, {"job_ids", joinIDs(*ids)}});
  return ids;
}

// Marks the payload as a reprint and queues one copy. It goes straight to the spooler rather than
// through submitOriginal, so the stored original is not replaced and neither auto-print nor the
// profile's copy count applies.
base::Result<ReceiptService::ReceiptJobIDs> ReceiptService::submitReprint(
    const base::Context& ctx, print::ReceiptPayload p, std::string_view orderID,
    std::string_view orderNumber, std::string_view status, base::Time at) {
  p.reprinted_at = receiptSaleTime("");
  // The status comes from the order as the caller passes it, and replaces the one in a stored
  // original.
  p.document_status = receiptStatus(status);
  // Order "42" asked for at 1700000000123 ms gets the key "reprint-42-1700000000123". The same
  // request time repeats the key; a new request time makes a new job.
  print::ReceiptSubmitRequest req{
      .ReprintOf = fmt::format("order:{}", orderID),
      .IdempotencyKey = fmt::format("reprint-{}-{}", orderID, millisOf(at)),
      .Payload = std::move(p),
      .Copies = 1,
      .Source = "local"};
  auto ids = spooler_->Submit(ctx, req);
  if (!ids.ok()) return base::Wrap(ids.error(), "submit receipt reprint");
  if (ids->empty()) {
    // A retry of a reprint already queued (or printed) stores nothing: its
    // line follows the job the first try stored.
    if (auto job = spooler_->JobByKey(ctx, req.IdempotencyKey); job.ok()) {
      // If the lookup fails, the list stays empty and the reprint still counts as a success.
      ids->push_back(job->ID);
    }
  }
  logger_.Info("receipt reprint queued",
               {{"order_number", std::string(orderNumber)}, {"job_ids", joinIDs(*ids)}});
  return ids;
}

base::Result<ReceiptService::ReceiptJobIDs> ReceiptService::ReprintOrderReceipt(
    const base::Context& ctx, const OrderResult& result, Cart& cart, const PaymentState* payment,
    base::Time at) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping reprint");
    return ReceiptJobIDs{};
  }
  // Built before the lookup because it supplies the store id to search with, and because it is the
  // fallback.
  print::ReceiptPayload p = buildOrderPayload(result, cart, payment);
  // A read error ends the reprint here; only a successful read that finds nothing leads to the
  // rebuilt receipt.
  BASE_ASSIGN_OR_RETURN(auto original, spooler_->ReceiptOriginal(ctx, p.store_id, result.ID));
  if (original) {
    // The stored payload replaces the rebuilt one whole, so no fields of the two are mixed.
    p = std::move(*original);
  } else {
    p.reconstruction_note = "Reconstructed from sale data; original receipt unavailable";
  }
  return submitReprint(ctx, std::move(p), result.ID, result.OrderNumber, result.Status, at);
}

base::Result<ReceiptService::ReceiptJobIDs> ReceiptService::PrintOrderDetailReceipt(
    const base::Context& ctx, const OrderDetail& order, base::Time at) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping reprint");
    return ReceiptJobIDs{};
  }
  auto store = auth_.Store();
  if (!store) return base::Error(kNoStoreSelected);
  print::ReceiptPayload p = buildDetailPayload(order);
  BASE_ASSIGN_OR_RETURN(auto original, spooler_->ReceiptOriginal(ctx, store->ID, order.ID));
  // A receipt may be stored under the sale's client key instead of the cloud's order id. For
  // client request id "k1" the second search uses "client:k1".
  if (!original && !order.ClientRequestID.empty()) {
    BASE_ASSIGN_OR_RETURN(
        original, spooler_->ReceiptOriginal(ctx, store->ID, "client:" + order.ClientRequestID));
  }
  if (original) {
    p = std::move(*original);
  } else {
    // Only a rebuilt receipt takes today's profile; a stored original keeps the content it was
    // saved with.
    applyReceiptProfile(p);
    p.reconstruction_note =
        "Reconstructed from order history; original tender/change and receipt may be unavailable";
  }
  return submitReprint(ctx, std::move(p), order.ID, order.OrderNumber, order.Status, at);
}

base::Result<ReceiptService::ReceiptJobIDs> ReceiptService::PrintOrderDetailSaleReceipt(
    const base::Context& ctx, const OrderDetail& order) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping print");
    return ReceiptJobIDs{};
  }
  if (!auth_.Store()) return base::Error(kNoStoreSelected);
  print::ReceiptPayload p = buildDetailPayload(order);
  applyReceiptProfile(p);
  // submitOriginal needs an OrderResult, so a small one is filled from the order. Its station
  // reference is left unset, so the receipt is stored once, under the payload's own sale id.
  OrderResult result;
  result.ID = order.ID;
  result.OrderNumber = order.OrderNumber;
  auto ids = submitOriginal(ctx, result,
                            print::ReceiptSubmitRequest{.IdempotencyKey = "order-" + order.ID,
                                                        .Payload = std::move(p),
                                                        .Copies = 1,
                                                        .Source = "local"});
  if (!ids.ok()) return base::Wrap(ids.error(), "submit receipt");
  logger_.Info("receipt queued for printing",
               {{"order_number", order.OrderNumber}, {"job_ids", joinIDs(*ids)}});
  return ids;
}

// Edits the order in place and replaces only blank values, plus names that merely repeat the
// product id. Trouble reading the receipt or the catalogue is not returned: the fields concerned
// stay as they were.
void ReceiptService::CompleteOrderDetail(const base::Context& ctx, OrderDetail& order) const {
  auto blank = [](std::string_view t) { return base::TrimASCIISpace(t).empty(); };
  // A product name equal to the product's id counts as missing, so it is looked up like a blank
  // one.
  auto named = [&](const OrderItem& it) {
    return it.Product && !blank(it.Product->Name) && it.Product->Name != it.Product->ID.String();
  };
  std::optional<print::ReceiptPayload> original;
  if (spooler_ != nullptr) {
    if (auto store = auth_.Store()) {
      auto got = spooler_->ReceiptOriginal(ctx, store->ID, order.ID);
      // The client key is tried only when the first read succeeded and found nothing; a failed
      // read goes to the warning below.
      if (got.ok() && !*got && !order.ClientRequestID.empty()) {
        got = spooler_->ReceiptOriginal(ctx, store->ID, "client:" + order.ClientRequestID);
      }
      if (got.ok()) {
        original = std::move(*got);
      } else {
        logger_.Warn("read receipt original failed",
                     {{"order_id", order.ID}, {"error", got.error()}});
      }
    }
  }
  if (!order.Cart) return;
  auto& items = order.Cart->Items;
  // The printed lines stand for the cloud's only when they are the same lines.
  const bool sameLines = original && original->line_items.size() == items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    OrderItem& it = items[i];
    const print::ReceiptLineItem* line = sameLines ? &original->line_items[i] : nullptr;
    if (!named(it)) {
      std::string name;
      if (line != nullptr) name = line->name;
      // The catalogue is the second choice, asked only when the receipt gave no name and the item
      // has a product id.
      if (blank(name) && db_ != nullptr && it.Product && !it.Product->ID.String().empty()) {
        auto rows = db_->Query(ctx, "SELECT name FROM checkout_products WHERE product_id = ?",
                               it.Product->ID.String());
        if (rows.ok()) {
          if (rows->Next()) {
            // The optional lets a NULL name be read without an error; it then counts as no name.
            std::optional<std::string> n;
            if (rows->Scan(n).ok()) name = n.value_or("");
          }
          rows->Close();
        }
      }
      if (!blank(name)) {
        // An item without a product can still get its name from the printed line, so a product is
        // created to hold it.
        if (!it.Product) it.Product = OrderItemProduct{};
        it.Product->Name = name;
      }
    }
    // Prices come from the printed line alone, even for an item that already had a name. The
    // catalogue query supplies no prices.
    if (line != nullptr) {
      if (blank(it.ItemPrice)) it.ItemPrice = line->unit_price;
      if (blank(it.Subtotal)) it.Subtotal = line->total;
    }
  }
  if (!original) return;
  // Tenders by position, when the receipt lists the same number of them.
  std::vector<OrderPayment*> paid;
  // Pointers let the payments be reached by index, and writes through them change the order
  // itself.
  for (auto& p : order.Payments) paid.push_back(&p);
  // One payment against two printed tenders fills nothing, because the positions could not be
  // matched.
  if (paid.size() != original->payments.size()) return;
  for (size_t i = 0; i < paid.size(); ++i) {
    OrderPayment& p = *paid[i];
    if (p.PaymentMethod && !blank(p.PaymentMethod->Name)) continue;
    if (blank(original->payments[i].method)) continue;
    if (!p.PaymentMethod) p.PaymentMethod = OrderPaymentMethod{};
    p.PaymentMethod->Name = original->payments[i].method;
  }
}

base::Result<StationFanOutResult> ReceiptService::ReprintStationTickets(const base::Context& ctx,
                                                                        const OrderResult& result,
                                                                        Cart& cart,
                                                                        const PaymentState* payment,
                                                                        base::Time at) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping station reprint");
    return StationFanOutResult{.Reason = std::string(kSpoolerMissing)};
  }
  // The reference is the one the first print used; the "reprint-" prefix with its time is what
  // sets these tickets apart from the "order" ones.
  std::string reference = saleReference(result, cart);
  StationFanOutResult r = fanOutStationTickets(
      ctx, reference, result.ID, result.OrderNumber,
      fanOutOptions{"reprint-" + millisOf(at), buildOrderPayload(result, cart, payment),
                    cartStationLines(cart)});
  logger_.Info(
      "station reprint submitted",
      {{"order_number", result.OrderNumber}, {"submitted", r.Submitted}, {"skipped", r.Skipped}});
  return r;
}

base::Result<StationFanOutResult> ReceiptService::FireStationTickets(const base::Context& ctx,
                                                                     std::string_view tabLabel,
                                                                     Cart& cart) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping kitchen fire");
    return StationFanOutResult{.Reason = std::string(kSpoolerMissing)};
  }
  // The label stands in for the order number on the tickets, so it must not be empty.
  std::string label = tabLabel.empty() ? "Open Tab" : std::string(tabLabel);
  OrderResult tab;
  tab.ID = label;
  tab.OrderNumber = label;
  // The order id is passed empty because there is no order to name. The prefix takes the current
  // time, for example "fire-1700000000123", so items fired later in the same tab carry a new
  // prefix.
  StationFanOutResult r = fanOutStationTickets(
      ctx, "client:" + cart.StationReference(), "", label,
      fanOutOptions{"fire-" + nowMillis(), buildOrderPayload(tab, cart, nullptr),
                    cartStationLines(cart)});
  logger_.Info("kitchen fire submitted",
               {{"ref", label}, {"submitted", r.Submitted}, {"skipped", r.Skipped}});
  return r;
}

base::Result<StationFanOutResult> ReceiptService::PrintOrderDetailStationTickets(
    const base::Context& ctx, const OrderDetail& order, base::Time at) {
  if (!spooler_) {
    logger_.Warn("receipt spooler not available, skipping station reprint");
    return StationFanOutResult{.Reason = std::string(kSpoolerMissing)};
  }
  auto store = auth_.Store();
  if (!store) return base::Error(kNoStoreSelected);
  // Only header fields are filled here; the lines travel separately in the fan-out options, each
  // with the product it is routed by.
  print::ReceiptPayload base;
  base.barcode_type = "qr";
  base.store_name = store->Name;
  base.order_id = order.OrderNumber;
  // The ticket carries the time the order was created, not the time of the reprint.
  base.order_date = receiptHistoricalTime(order.CreatedAt);
  base.currency_symbol = base::CurrencySymbol(store->Currency);
  base.total = order.Total;
  if (order.Customer) {
    base.customer_name =
        !order.Customer->DisplayName.empty() ? order.Customer->DisplayName : order.Customer->Name;
  }
  base.barcode_data = order.OrderNumber;
  // The order's id serves as both the reference and the order id. A retry with the same `at` gives
  // the same prefix again.
  StationFanOutResult r = fanOutStationTickets(
      ctx, order.ID, order.ID, order.OrderNumber,
      fanOutOptions{"reprint-" + millisOf(at), std::move(base), detailStationLines(order)});
  logger_.Info(
      "station reprint queued from order detail",
      {{"order_number", order.OrderNumber}, {"submitted", r.Submitted}, {"skipped", r.Skipped}});
  return r;
}

}  // namespace viza::checkout
