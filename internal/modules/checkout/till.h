// Till cash shifts: a thin client of the cloud's cash-register, cash-shift
// and safe-drop routes for the chosen store. The cloud keeps the state and
// does the arithmetic; nothing is stored here and nothing works offline.
// Amounts the staff type go out as decimal text with exactly two places,
// rounded half away from zero; amounts coming back are shown as received.
//
// Thread-safety: Service holds no state; any thread may call it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class APIClient;
}  // namespace viza::connect

namespace viza::checkout::till {

inline constexpr std::string_view kShiftOpen = "OPEN";

struct CashRegister {
  std::string ID;
  std::string RegisterNumber;
  std::string Location;
  std::string Status;
  std::string DefaultOpeningFloat;
};
// The cloud's records, keys without regard to case; read leniently (a value
// of the wrong kind is left empty), so these never fail.
base::Status DecodeJSON(const nlohmann::json& j, CashRegister& r);

struct ShiftUser {
  int64_t ID = 0;
  std::string DisplayName;
  std::string FirstName;
};

struct CashShift {
  std::string ID;
  std::string Status;
  std::string OpenedBy;  // the raw JSON text
  std::optional<ShiftUser> OpenedByDetail;
  std::optional<ShiftUser> ClosedByDetail;
  std::optional<CashRegister> Register;
  std::string OpeningFloat;
  std::string ExpectedCash;
  std::string ActualCash;
  std::string Variance;
  std::string VarianceStatus;
  std::string TotalSales;
  std::string TotalRefunds;
  std::string TotalSafeDrops;
  std::string ShiftNotes;
  std::string OpenedAt;
  std::string ClosedAt;
  std::string CreatedAt;
};
base::Status DecodeJSON(const nlohmann::json& j, CashShift& s);

struct SafeDrop {
  std::string ID;
  std::string Amount;
  std::string Notes;
  std::string Status;
  std::string CreatedAt;
};
base::Status DecodeJSON(const nlohmann::json& j, SafeDrop& d);

// The text a typed amount is sent as: two places, half away from zero.
std::string MoneyText(const base::Decimal& amount);

class Service {
 public:
  // client and auth outlive the service.
  Service(connect::APIClient& client, const auth::AuthState& auth, base::Logger logger)
      : client_(client), auth_(auth), logger_(std::move(logger)) {}

  base::Result<std::vector<CashRegister>> ListRegisters(const base::Context& ctx);
  base::Result<std::vector<CashShift>> MyShifts(const base::Context& ctx);
  // The first shift whose status is exactly "OPEN", in the cloud's order.
  base::Result<std::optional<CashShift>> CurrentOpenShift(const base::Context& ctx);
  base::Result<CashShift> OpenShift(const base::Context& ctx, std::string_view registerID,
                                    const base::Decimal& openingFloat);
  // notes are sent only when not empty.
  base::Result<CashShift> CloseShift(const base::Context& ctx, std::string_view shiftID,
                                     std::string_view notes, const base::Decimal& counted);
  base::Result<SafeDrop> CreateSafeDrop(const base::Context& ctx, std::string_view shiftID,
                                        std::string_view notes, const base::Decimal& amount);
  base::Result<CashShift> GetShift(const base::Context& ctx, std::string_view shiftID);

 private:
  base::Result<std::string> storeID() const;
  // Tracks once when the operator's analytics name the same store.
  void trackForStore(std::string_view storeID, std::string_view event, std::string_view key);

  connect::APIClient& client_;
  const auth::AuthState& auth_;
  base::Logger logger_;
};

}  // namespace viza::checkout::till
