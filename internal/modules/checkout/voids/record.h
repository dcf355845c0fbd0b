// The till's durable memory of one void (VoidRecord), its predicates, and
// the repository over order_voids, order_void_returns and the "void.shift."
// settings rows.
//
// Thread-safety: records are values. voidRepo holds no state of its own; the
// store serialises its statements, and the void manager serialises its
// writes of records.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/voids/target.h"
#include "internal/modules/checkout/voids/wire.h"
#include "internal/store/store.h"

namespace viza::checkout::voids {

// Phases of a record.
inline constexpr std::string_view kPhaseSending = "sending";
inline constexpr std::string_view kPhaseQueuedRequest = "queued_request";
inline constexpr std::string_view kPhaseQueuedOffline = "queued_offline";
inline constexpr std::string_view kPhaseSynced = "synced";
inline constexpr std::string_view kPhaseStranded = "stranded";
inline constexpr std::string_view kPhaseDismissed = "dismissed";

inline constexpr std::string_view kKindOrder = "order";
inline constexpr std::string_view kKindTab = "tab";

inline constexpr std::string_view kAdoptedPrefix = "adopted-";

// A refund that staff confirmed handing back.
struct VoidReturn {
  std::string PaymentID;
  std::string Method;
  std::string Amount;
  std::string Reference;
  bool LocalOnly = false;
  bool Synced = false;
  base::Time ConfirmedAt = kZeroTime;
  friend bool operator==(const VoidReturn&, const VoidReturn&) = default;
};

// A refund the till still owes.
struct OwedRefund {
  std::string PaymentID;
  std::string Method;
  std::string Amount;
  std::string Currency;
  friend bool operator==(const OwedRefund&, const OwedRefund&) = default;
};

struct VoidRecord {
  std::string ClientRequestID;
  std::string VoidID;
  std::string Kind;
  std::string StoreID;
  std::string OrderID;
  std::string OrderNumber;
  std::string OfflineKey;
  std::string ClientRef;
  std::string TabID;
  std::string ReasonCode;
  std::string ReasonNote;
  std::string Phase;
  std::string Status;
  bool Offline = false;
  base::Time OccurredAt = kZeroTime;
  std::string RequestedBy;
  std::string RequestedEmail;
  std::string RequestedID;
  VoidTarget Target;
  std::optional<VoidWire> Wire;
  std::string SlipKey;
  bool SlipPrinted = false;
  std::string Error;
  int64_t Attempts = 0;
  base::Time CreatedAt = kZeroTime;
  base::Time UpdatedAt = kZeroTime;
  std::map<std::string, VoidReturn> Returns;  // by payment id
  // Set only in the copies VoidManager::Records gives out.
  bool Held = false;

  bool Open() const;
  bool returnsUnsent() const;
  std::vector<OwedRefund> OwedRefunds() const;
  std::vector<OwedRefund> localCashOwed() const;
  bool pollable() const;
  bool TabPending() const;
  bool blocksNewVoid() const;
  bool lostOffline() const;
  bool isRequester(std::string_view id, std::string_view email, std::string_view name,
                   std::string_view role) const;
  bool waitsForRequester(const VoidActor& actor) const;
  // Every member is a value, so a copy shares nothing.
  VoidRecord clone() const { return *this; }
};

// A record as the screens get it: a read-only copy the manager shares with
// every reader until the record changes.
using SharedRecord = std::shared_ptr<const VoidRecord>;
// A listing of them, never null, never changed once handed out.
using SharedRecords = std::shared_ptr<const std::vector<SharedRecord>>;

bool isAdopted(std::string_view crid);

// Time text of the tables: RFC 3339 in UTC, up to nine fraction digits, the
// unset time as "". Reading takes any offset; bad text is the unset time.
std::string rfc3339(base::Time t);
base::Time parseTableTime(std::string_view text);

// The settings key of a staff member's remembered shift start.
std::string shiftSettingsKey(const VoidActor& actor);

class voidRepo {
 public:
  // A null store does nothing and reports success: for tests only.
  explicit voidRepo(store::Store* db) : db_(db) {}

  base::Status save(const base::Context& ctx, const VoidRecord& r);
  // The returns, then the record: two statements, no transaction.
  base::Status remove(const base::Context& ctx, std::string_view crid);
  // Prunes dismissed rows older than 30 days, then loads every row.
  base::Result<std::vector<VoidRecord>> loadAll(const base::Context& ctx, base::Time now);
  base::Result<std::map<std::string, std::map<std::string, VoidReturn>>> loadReturns(
      const base::Context& ctx);
  base::Status upsertReturn(const base::Context& ctx, std::string_view crid, const VoidReturn& r);
  base::Status deleteReturn(const base::Context& ctx, std::string_view crid,
                            std::string_view paymentID);
  std::optional<std::string> getSetting(const base::Context& ctx, std::string_view key);
  base::Status setSetting(const base::Context& ctx, std::string_view key, std::string_view value);

 private:
  store::Store* db_;
};

}  // namespace viza::checkout::voids
