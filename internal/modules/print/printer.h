// The till's configured printers and their receipt paper profiles.
//
// PrinterRepo is the one repository of the printers table and of the paper
// profiles kept in settings under "receipt_printer:" and the printer's id.
// Every read returns fresh copies; only the count is kept in memory.
//
// Thread-safety: each operation is one statement (SetDefault one
// transaction) on the store's connection, so it may be called from any number
// of threads; the kept count has a lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/model/receipt_config.h"
#include "internal/store/store.h"

namespace viza::print {

// What a printer may print: "label" (the default), "receipt" or "both".
using PrinterType = std::string;
inline constexpr std::string_view kPrinterTypeLabel = "label";
inline constexpr std::string_view kPrinterTypeReceipt = "receipt";
inline constexpr std::string_view kPrinterTypeBoth = "both";

// The printer is still referenced by label jobs and cannot be deleted.
inline constexpr base::Sentinel kPrinterHasJobs{"printer still has label jobs"};

struct Printer {
  std::string ID;
  std::optional<std::string> ServerID;
  std::string Name;
  std::string Driver;
  // The operating system's queue name, handed to the driver.
  std::string Address;
  PrinterType Type;
  double LabelWidthMM = 0;
  double LabelHeightMM = 0;
  int DPI = 0;
  std::string DefaultLayout;
  bool HasCutter = false;
  std::optional<std::string> StationID;
  bool IsDefault = false;
  // "unknown", "online" or "offline".
  std::string Status;
  std::optional<std::string> LastError;
  std::optional<base::Time> LastSeen;
  base::Time CreatedAt{};

  bool SupportsLabel() const { return Type == kPrinterTypeLabel || Type == kPrinterTypeBoth; }
  bool SupportsReceipt() const { return Type == kPrinterTypeReceipt || Type == kPrinterTypeBoth; }
};

// A paper profile together with why the defaults were used, if they were.
struct ReceiptConfigResult {
  ReceiptConfig Config;
  base::Status Err;
};

// The settings key of a printer's paper profile.
std::string ReceiptConfigKey(std::string_view printerID);

class PrinterRepo {
 public:
  explicit PrinterRepo(store::Store& store);

  // All printers by name (byte order).
  base::Result<std::vector<Printer>> List(const base::Context& ctx);
  // How many List would return. Read once, then again only after rows were
  // added to or removed from the table through the store, by any writer.
  base::Result<int64_t> Count(const base::Context& ctx);
  // The printers of the type and the "both" printers, by name.
  base::Result<std::vector<Printer>> ListByType(const base::Context& ctx, std::string_view type);
  base::Result<Printer> Get(const base::Context& ctx, std::string_view id);
  // By local id, or else by the cloud's id.
  base::Result<Printer> GetByAnyID(const base::Context& ctx, std::string_view id);
  // Inserts or updates; fills an empty ID (a new UUID) and an empty Type
  // ("label"). Keeps the first created_at and empties registration_hash.
  base::Status Save(const base::Context& ctx, Printer& p);
  // Fails with kPrinterHasJobs while label jobs refer to the printer. The
  // paper profile stays in settings.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  base::Status SetDefault(const base::Context& ctx, std::string_view id);
  base::Status UpdateStatus(const base::Context& ctx, std::string_view id,
                            const drivers::PrinterStatus& status);
  base::Result<std::string> RegistrationHash(const base::Context& ctx, std::string_view id);
  base::Status SetRegistered(const base::Context& ctx, std::string_view id,
                             std::string_view serverID, std::string_view hash);
  base::Status ClearRegistrationHashes(const base::Context& ctx);
  base::Status ClearRegistrationHashesFor(const base::Context& ctx,
                                          const std::vector<std::string>& serverIDs);
  // The stored profile, or the defaults: alone when none is stored, together
  // with the error when it cannot be read or is out of bounds.
  ReceiptConfigResult ReceiptConfig(const base::Context& ctx, std::string_view id,
                                    const print::ReceiptConfig& defaults);
  base::Status SaveReceiptConfig(const base::Context& ctx, std::string_view id,
                                 const print::ReceiptConfig& cfg);

 private:
  base::Result<std::vector<Printer>> list(const base::Context& ctx, std::string_view where,
                                          store::Args args, std::string_view errPrefix);

  store::Store& store_;
  struct KeptCount {
    std::mutex mu;
    bool known = false;
    uint64_t at = 0;  // the store's change count it was read after
    int64_t n = 0;
  };
  const std::atomic<uint64_t>* changes_;
  std::unique_ptr<KeptCount> count_ = std::make_unique<KeptCount>();
};

}  // namespace viza::print
