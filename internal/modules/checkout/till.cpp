#include "internal/modules/checkout/till.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"

namespace viza::checkout::till {

namespace {

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

template <class T>
std::optional<T> nested(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return it->get<T>();
}

// A list under "results".
template <class T>
struct Page {
  std::vector<T> Results;
};
template <class T>
void from_json(const nlohmann::json& j, Page<T>& p) {
  auto it = j.find("results");
  if (it != j.end() && it->is_array()) p.Results = it->get<std::vector<T>>();
}

double asNumber(const std::string& fixed) { return std::strtod(fixed.c_str(), nullptr); }

}  // namespace

void from_json(const nlohmann::json& j, CashRegister& r) {
  r.ID = text(j, "id");
  r.RegisterNumber = text(j, "register_number");
  r.Location = text(j, "location");
  r.Status = text(j, "status");
  r.DefaultOpeningFloat = text(j, "default_opening_float");
}

void from_json(const nlohmann::json& j, ShiftUser& u) {
  auto id = j.find("id");
  u.ID = id != j.end() && id->is_number_integer() ? id->get<int64_t>() : 0;
  u.DisplayName = text(j, "display_name");
  u.FirstName = text(j, "first_name");
}

void from_json(const nlohmann::json& j, CashShift& s) {
  s.ID = text(j, "id");
  s.Status = text(j, "status");
  auto by = j.find("opened_by");
  s.OpenedBy = by == j.end() ? "" : by->dump();
  s.OpenedByDetail = nested<ShiftUser>(j, "opened_by_detail");
  s.ClosedByDetail = nested<ShiftUser>(j, "closed_by_detail");
  s.Register = nested<CashRegister>(j, "cash_register");
  s.OpeningFloat = text(j, "opening_float");
  s.ExpectedCash = text(j, "expected_cash");
  s.ActualCash = text(j, "actual_cash");
  s.Variance = text(j, "variance");
  s.VarianceStatus = text(j, "variance_status");
  s.TotalSales = text(j, "total_sales");
  s.TotalRefunds = text(j, "total_refunds");
  s.TotalSafeDrops = text(j, "total_safe_drops");
  s.ShiftNotes = text(j, "shift_notes");
  s.OpenedAt = text(j, "opened_at");
  s.ClosedAt = text(j, "closed_at");
  s.CreatedAt = text(j, "created_at");
}

void from_json(const nlohmann::json& j, SafeDrop& d) {
  d.ID = text(j, "id");
  d.Amount = text(j, "amount");
  d.Notes = text(j, "notes");
  d.Status = text(j, "status");
  d.CreatedAt = text(j, "created_at");
}

std::string MoneyText(const base::Decimal& amount) { return amount.StringFixed(2); }

base::Result<std::string> Service::storeID() const {
  std::optional<auth::StoreInfo> store = auth_.Store();
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  return store->ID;
}

void Service::trackForStore(std::string_view storeID, std::string_view event,
                            std::string_view key) {
  analytics::Facade facade = auth_.Analytics();
  if (!facade || facade.Attribution().StoreID != storeID) return;
  facade.TrackOnce(event, key, nlohmann::json{{"store_id", std::string(storeID)}});
}

base::Result<std::vector<CashRegister>> Service::ListRegisters(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  Page<CashRegister> page;
  base::Status st = client_.Get(ctx, fmt::format("/v1/api/cash-registers/{}/", store), &page);
  if (!st.ok()) return base::Wrap(st.error(), "list registers");
  return std::move(page.Results);
}

base::Result<std::vector<CashShift>> Service::MyShifts(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  Page<CashShift> page;
  base::Status st =
      client_.Get(ctx, fmt::format("/v1/api/cash-shifts/{}/my-shifts/", store), &page);
  if (!st.ok()) return base::Wrap(st.error(), "list my shifts");
  return std::move(page.Results);
}

base::Result<std::optional<CashShift>> Service::CurrentOpenShift(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::vector<CashShift> shifts, MyShifts(ctx));
  for (auto& s : shifts) {
    if (s.Status == kShiftOpen) return std::optional<CashShift>(std::move(s));
  }
  return std::optional<CashShift>();
}

base::Result<CashShift> Service::OpenShift(const base::Context& ctx, std::string_view registerID,
                                           const base::Decimal& openingFloat) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  nlohmann::ordered_json body{{"cash_register_id", std::string(registerID)},
                              {"opening_float", MoneyText(openingFloat)}};
  CashShift shift;
  base::Status st = client_.Post(ctx, fmt::format("/v1/api/cash-shifts/{}/", store), body, &shift);
  if (!st.ok()) return base::Wrap(st.error(), "open shift");
  trackForStore(store, "register_opened", shift.ID);
  logger_.Info("shift opened", {{"shift_id", shift.ID}, {"register", std::string(registerID)}});
  return shift;
}

base::Result<CashShift> Service::CloseShift(const base::Context& ctx, std::string_view shiftID,
                                            std::string_view notes, const base::Decimal& counted) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  std::string total = MoneyText(counted);
  nlohmann::ordered_json body{{"total", total}};
  if (!notes.empty()) body["shift_notes"] = std::string(notes);
  CashShift shift;
  base::Status st = client_.Post(
      ctx, fmt::format("/v1/api/cash-shifts/{}/{}/close/", store, shiftID), body, &shift);
  if (!st.ok()) return base::Wrap(st.error(), "close shift");
  trackForStore(store, "register_closed", shiftID);
  logger_.Info("shift closed", {{"shift_id", std::string(shiftID)}, {"counted", asNumber(total)}});
  return shift;
}

base::Result<SafeDrop> Service::CreateSafeDrop(const base::Context& ctx, std::string_view shiftID,
                                               std::string_view notes,
                                               const base::Decimal& amount) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  std::string text = MoneyText(amount);
  nlohmann::ordered_json body{{"cash_shift_id", std::string(shiftID)}, {"amount", text}};
  if (!notes.empty()) body["notes"] = std::string(notes);
  SafeDrop drop;
  base::Status st = client_.Post(ctx, fmt::format("/v1/api/safe-drops/{}/", store), body, &drop);
  if (!st.ok()) return base::Wrap(st.error(), "create safe drop");
  logger_.Info("safe drop created", {{"drop_id", drop.ID}, {"amount", asNumber(text)}});
  return drop;
}

base::Result<CashShift> Service::GetShift(const base::Context& ctx, std::string_view shiftID) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  CashShift shift;
  base::Status st =
      client_.Get(ctx, fmt::format("/v1/api/cash-shifts/{}/{}/", store, shiftID), &shift);
  if (!st.ok()) return base::Wrap(st.error(), "get shift");
  return shift;
}

}  // namespace viza::checkout::till
