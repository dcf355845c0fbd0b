// Registers the till's printers with the cloud, keeps each row's cloud id
// and registration hash, posts printer status, and marks printers the cloud
// has lost for registration again. The hash makes registration idempotent:
// a printer goes to the cloud again only when what the cloud knows of it
// would change.
//
// Ownership: the repository, client and credentials store outlive the sync.
// Thread-safety: every operation may be called from any thread; registration
// runs and ForgetRegistrations are serialised by one lock held across the
// cloud calls. SyncStatuses takes no lock (it touches only the hash column).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/print/printer.h"

namespace viza::connect {

class PrinterSync {
 public:
  PrinterSync(print::PrinterRepo& printerRepo, connect::APIClient& api, AuthStore& authStore,
              base::Logger logger);

  // Registers every address group that needs it. Fails only when the
  // printers cannot be listed; without credentials it does nothing.
  base::Status RegisterPrinters(const base::Context& ctx);
  // Posts the status of every printer the cloud knows by id.
  base::Status SyncStatuses(const base::Context& ctx);
  // Empties every registration hash, so the next run registers all again.
  void ForgetRegistrations(const base::Context& ctx);

 private:
  void reRegisterMissing(const base::Context& ctx, const std::vector<PrinterStatus>& sent,
                         int64_t matched);

  std::mutex registerMu_;
  print::PrinterRepo& printerRepo_;
  connect::APIClient& api_;
  AuthStore& authStore_;
  base::Logger logger_;
};

// "a4" when the name, driver or address mentions A4 or PDF, else "thermal".
std::string PrinterTypeFor(const print::Printer& p);
// "ipp", "tcp" or "usb" from the address.
std::string ConnectionFor(std::string_view address);
// 32 lower-case hex digits over what the cloud knows of a registration.
std::string PrinterRegistrationHash(std::string_view name, std::string_view address,
                                    std::string_view printerType, std::string_view connection,
                                    std::string_view storeID, std::string_view deviceID);
// Whether id has the form of a cloud printer id (a UUID).
bool IsCloudPrinterID(std::string_view id);

}  // namespace viza::connect
