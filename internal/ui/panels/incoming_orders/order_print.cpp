/*
 * Turns an incoming order into print payloads and hands them to the till's receipt queue. Both
 * kinds of print start from commonPayload and go through submit(), which refuses early when no
 * receipt printer is set up. A kitchen send asks the cloud for station tickets first and prints
 * here only when that gives no station jobs to rely on. When the cloud lists its jobs, they are
 * kept in kitchenSend_, and onKitchenJobUpdate later applies each update to them and shows the new
 * summary.
 */
#include "internal/ui/panels/incoming_orders/order_print.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/base/money.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;

// Starts in lower case because it follows a prefix that ends in a dash. Without a prefix,
// sendToKitchen uses its own capitalised sentence.
constexpr std::string_view kLocalTicketQueued = "kitchen ticket queued on this till's printer";

// The payload keys both prints share.
print::ReceiptPayload commonPayload(const io::IncomingOrderDetail& d) {
  print::ReceiptPayload p;
  p.order_id = d.Reference;
  p.order_date = d.CreatedAt;
  p.customer_name = d.CustomerName;
  p.order_notes = d.Notes();
  return p;
}

}  // namespace

// Without a store the name and currency fields keep their defaults; the items, total and barcode
// are still filled in.
print::ReceiptPayload receiptPayloadFor(const io::IncomingOrderDetail& d,
                                        const std::optional<auth::StoreInfo>& store,
                                        const std::optional<connect::ReceiptProfile>& profile) {
  print::ReceiptPayload p = commonPayload(d);
  if (store) {
    p.store_name = connect::ReceiptStoreName(store->ID, store->Name, profile);
    // The code too: the totals row and the places follow it, as on sale receipts.
    p.currency = store->Currency;
    p.currency_symbol = base::CurrencySymbol(store->Currency);
  }
  for (const io::LineItem& l : d.DisplayItems()) {
    print::ReceiptLineItem li;
    li.name = l.Name;
    li.quantity = l.Quantity.Display();
    li.total = l.Amount();
    p.line_items.push_back(std::move(li));
  }
  // The total is passed on as the order's own text, such as "2500"; grouping and decimals are left
  // to the renderer.
  p.total = d.Total.text;
  p.footer_text = "Incoming Order \u2014 " + channelBadgeOf(d.Channel).Text;
  p.barcode_data = d.Reference;
  p.barcode_type = "qr";
  return p;
}

// Carries names and quantities but no prices or currency. The store's name is used as it stands,
// without the receipt profile that the customer receipt applies.
print::ReceiptPayload kitchenPayloadFor(const io::IncomingOrderDetail& d,
                                        const std::optional<auth::StoreInfo>& store) {
  print::ReceiptPayload p = commonPayload(d);
  p.order_number = d.Reference;
  if (store) p.store_name = store->Name;
  for (const io::LineItem& l : d.DisplayItems()) {
    print::ReceiptLineItem li;
    li.name = l.Name;
    li.quantity = l.Quantity.Display();
    p.line_items.push_back(std::move(li));
  }
  p.is_station_ticket = true;
  p.station_name = "KITCHEN \u2014 " + channelBadgeOf(d.Channel).Text;
  return p;
}

orderPrinter::orderPrinter(Deps deps) : d_(std::move(deps)) {}

std::optional<auth::StoreInfo> orderPrinter::store() const {
  if (!d_.Auth || !d_.Auth->State()) return std::nullopt;
  return d_.Auth->State()->Store();
}

int64_t orderPrinter::millisOf(base::Time at) const {
  // Falls back from `at` to the given clock and then to the system clock. The cast drops anything
  // below a millisecond, so two requests for one order within the same millisecond share a key.
  const base::Time t = at != base::Time{} ? at : d_.Clock ? d_.Clock->Now() : base::Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<connect::ReceiptProfile> orderPrinter::receiptProfile() const {
  std::shared_ptr<connect::Module> c = d_.Module.ConnectModule();
  if (!c) return std::nullopt;
  return c->StationSync().ReceiptProfile();
}

void orderPrinter::feedback(const std::string& entryID, std::string msg, bool isError) {
  // The text is stored before the redraw is asked for, so the frame that follows already finds it.
  d_.Store.setActionResult(entryID, std::move(msg), isError);
  if (d_.Redraw) d_.Redraw();
}

base::Result<std::vector<std::string>> orderPrinter::submit(
    const base::Context& ctx, const print::ReceiptSubmitRequest& req) {
  // A queued job with no receipt printer only fails later, out of sight.
  if (d_.Printers != nullptr) {
    auto list = d_.Printers->ListByType(ctx, print::kPrinterTypeReceipt);
    // Only a successful, empty answer stops the print. If the lookup itself fails, the job is
    // still queued, so a failed read does not block printing.
    if (list.ok() && list->empty()) return base::Error(print::kNoReceiptPrinter);
  }
  // d_.Spooler must not be null here; printReceipt and sendToKitchen test it before they get this
  // far.
  return d_.Spooler->Submit(ctx, req);
}

orderPrinter::outcome orderPrinter::printReceipt(
    const base::Context& ctx, const std::shared_ptr<const io::IncomingOrderDetail>& d,
    base::Time at) {
  if (!d) return {};
  if (d_.Spooler == nullptr) {
    return {std::string(kPrinterNotAvailable), true};
  }
  print::ReceiptSubmitRequest req;
  // The kitchen key has "kitchen-" after "incoming-", so a receipt and a kitchen ticket for one
  // order at the same moment stay two separate jobs.
  req.IdempotencyKey = fmt::format("incoming-{}-{}", d->ID, millisOf(at));
  req.Copies = 1;
  req.Source = "local";
  req.Payload = receiptPayloadFor(*d, store(), receiptProfile());
  auto ids = submit(ctx, req);
  if (!ids.ok()) return {"Print failed: " + ids.error().Message(), true};
  if (ids->empty()) {
    // A retry of a print already queued stores nothing: the line follows
    // the job the first try stored.
    if (auto job = d_.Spooler->JobByKey(ctx, req.IdempotencyKey); job.ok()) {
      ids->push_back(job->ID);
    }
  }
  return {std::string(kReceiptSent), false, std::move(ids).value()};
}

base::Status orderPrinter::printKitchenTicket(const base::Context& ctx,
                                              const io::IncomingOrderDetail& d, base::Time at) {
  // Checked before anything is queued, so an order whose lines were all removed gives an error and
  // not a blank ticket.
  if (d.DisplayItems().empty()) return base::Error("order has no items");
  print::ReceiptSubmitRequest req;
  req.IdempotencyKey = fmt::format("incoming-kitchen-{}-{}", d.ID, millisOf(at));
  req.Copies = 1;
  req.Source = "local";
  req.Payload = kitchenPayloadFor(d, store());
  auto ids = submit(ctx, req);
  if (!ids.ok()) return ids.error();
  return base::OkStatus();
}

orderPrinter::outcome orderPrinter::sendToKitchen(
    const base::Context& ctx, const std::shared_ptr<const io::IncomingOrderDetail>& d,
    base::Time at) {
  if (!d) return {};
  // Comes before the queue check, so a scheduled order gets this answer even on a till without a
  // queue.
  if (d->ScheduledCommerce) {
    return {std::string(kScheduledKitchenText), true};
  }
  // The queue is required before the cloud is asked, because the local ticket is the fallback for
  // what the cloud may answer.
  if (d_.Spooler == nullptr) {
    return {std::string(kPrinterNotAvailable), true};
  }
  // An order without this id cannot be routed by the cloud. It goes straight to the local ticket
  // with an empty prefix, which counts as a plain success.
  const std::string orderID = mapStr(d->ChannelDetail, "order_id");
  std::string prefix;
  if (!orderID.empty()) {
    auto storeID = d_.Module.StoreID(ctx);
    if (!storeID.ok()) {
      d_.Logger.Warn("store id unavailable for station fan-out, printing local kitchen ticket",
                     {{"error", storeID.error().Message()}});
    } else {
      std::shared_ptr<connect::Module> c = d_.Module.ConnectModule();
      const std::string device = c ? c->ServerDeviceID() : std::string();
      auto answer = d_.Service.FanOutStationTickets(ctx, *storeID, orderID, device);
      if (!answer.ok()) {
        d_.Logger.Warn("backend station fan-out failed, printing local kitchen ticket",
                       {{"order_id", orderID}, {"error", answer.error().Message()}});
        prefix = "Couldn't reach the station printers \u2014 ";
      } else if (!answer->JobsReported) {
        return {"Station tickets requested \u2014 check the kitchen printers", false};
      } else if (!answer->Jobs.empty()) {
        std::shared_ptr<io::KitchenSend> send = io::NewKitchenSend(d->ID, answer->Jobs);
        // The summary is taken before the pointer is moved into kitchenSend_, as send is empty
        // after that. The new send replaces the one followed before, so later updates for the
        // earlier order's jobs no longer match.
        auto [text, trouble] = send->Summary();
        {
          std::lock_guard lock(kitchenMu_);
          kitchenSend_ = std::move(send);
        }
        return {std::move(text), trouble};
      } else {
        d_.Logger.Info("backend station fan-out routed nothing, printing local kitchen ticket",
                       {{"order_id", orderID}});
        prefix = "No station is set up for these items \u2014 ";
      }
    }
  }
  if (base::Status s = printKitchenTicket(ctx, *d, at); !s.ok()) {
    return {prefix + "Kitchen send failed: " + s.error().Message(), true};
  }
  if (prefix.empty()) {
    return {"Kitchen ticket queued on this till's printer", false};
  }
  return {prefix + std::string(kLocalTicketQueued), true};
}

void orderPrinter::onKitchenJobUpdate(const print::CloudJob& job) {
  std::shared_ptr<io::KitchenSend> send;
  {
    std::lock_guard lock(kitchenMu_);
    // The copied pointer keeps the send alive if sendToKitchen replaces it meanwhile, and lets
    // Apply and Summary run without kitchenMu_. Apply returns false for a job the send does not
    // hold, and then nothing is shown.
    send = kitchenSend_;
  }
  if (!send || !send->Apply(job)) return;
  auto [text, trouble] = send->Summary();
  // Shown only while that order is the open one.
  feedback(send->EntryID(), std::move(text), trouble);
}

}  // namespace viza::ui::incoming_screen
