// Printing an online order on this till: the customer receipt, and the
// kitchen send, which asks the cloud to route station tickets and follows
// them as "connect.job.update" reports them, or prints a kitchen ticket on
// this till's receipt printer. A print gives its outcome to the caller (the
// screen runs each as a gui::Action, one of each kind per order at a time);
// a station update goes to the detail store's feedback line for its order.
//
// Thread-safety: every member may be called from any thread. kitchenMu_
// guards only which send is followed; the send guards its own tickets, and
// the detail store its own state, so no two of these locks are held at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/incoming_orders/kitchen_send.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/ui/panels/incoming_orders/detail_store.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::incoming_orders {
class Module;
class Service;
}  // namespace viza::incoming_orders
namespace viza::print {
class ReceiptSpooler;
class PrinterRepo;
struct ReceiptSubmitRequest;
}  // namespace viza::print

namespace viza::ui::incoming_screen {

inline constexpr std::string_view kPrinterNotAvailable = "Printer not available";
inline constexpr std::string_view kReceiptSent = "Receipt sent to printer";
inline constexpr std::string_view kScheduledKitchenText =
    "Scheduled preparation is released and printed by the server. Refresh to check its status; "
    "use printer job recovery for a failed ticket.";

// The payloads as the till prints them. store is the signed-in store, if
// any; profile the synced receipt profile.
print::ReceiptPayload receiptPayloadFor(const ::viza::incoming_orders::IncomingOrderDetail& d,
                                        const std::optional<auth::StoreInfo>& store,
                                        const std::optional<connect::ReceiptProfile>& profile);
print::ReceiptPayload kitchenPayloadFor(const ::viza::incoming_orders::IncomingOrderDetail& d,
                                        const std::optional<auth::StoreInfo>& store);

class orderPrinter {
 public:
  enum class Kind { kReceipt, kKitchen };

  struct Deps {
    ::viza::incoming_orders::Module& Module;
    ::viza::incoming_orders::Service& Service;
    detailStore& Store;
    // Each may be null: no queue says "Printer not available"; no printer
    // list leaves the printer choice to the queue.
    print::ReceiptSpooler* Spooler = nullptr;
    print::PrinterRepo* Printers = nullptr;
    std::shared_ptr<auth::Module> Auth;
    base::Logger Logger;
    std::function<void()> Redraw;
    // Stamps the idempotency keys; null is the system clock.
    const base::Clock* Clock = nullptr;
  };
  explicit orderPrinter(Deps deps);

  // What staff are told of a print; an empty text: nothing was asked.
  struct outcome {
    std::string text;
    bool isError = false;
    // The receipt's jobs in the queue, for the line to follow to their end.
    std::vector<std::string> receiptJobs;
  };
  // `at` is when staff first asked for this print (zero: now); the print
  // key is made of it, so a retry of that request is the same job.
  outcome printReceipt(const base::Context& ctx,
                       const std::shared_ptr<const ::viza::incoming_orders::IncomingOrderDetail>& d,
                       base::Time at = {});
  outcome sendToKitchen(
      const base::Context& ctx,
      const std::shared_ptr<const ::viza::incoming_orders::IncomingOrderDetail>& d,
      base::Time at = {});
  base::Status printKitchenTicket(const base::Context& ctx,
                                  const ::viza::incoming_orders::IncomingOrderDetail& d,
                                  base::Time at = {});
  // The bus handler of "connect.job.update".
  void onKitchenJobUpdate(const print::CloudJob& job);
  std::optional<connect::ReceiptProfile> receiptProfile() const;

 private:
  std::optional<auth::StoreInfo> store() const;
  // Unix milliseconds of `at`, or of the clock's now when it is zero.
  int64_t millisOf(base::Time at) const;
  // The stored jobs' ids, or the missing receipt printer.
  base::Result<std::vector<std::string>> submit(const base::Context& ctx,
                                                const print::ReceiptSubmitRequest& req);
  void feedback(const std::string& entryID, std::string msg, bool isError);

  Deps d_;
  std::mutex kitchenMu_;
  std::shared_ptr<::viza::incoming_orders::KitchenSend> kitchenSend_;
};

}  // namespace viza::ui::incoming_screen
