/*
 * Sends the till's register, shift and safe-drop requests to the cloud for the store chosen in
 * auth and turns the answers into plain records. Every request starts from storeID, so without a
 * store nothing is sent. Failures come back wrapped with the action that failed; tracking and
 * logging happen only after success. Answers are decoded through the WireFields key lists, which
 * leave a value of the wrong kind empty.
 */
#include "internal/modules/checkout/till.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"

namespace viza::checkout::till {

namespace wire = base::wire;

namespace {

// The till shows what the cloud sends and does none of the arithmetic, so
// its answers are read leniently: a value of the wrong kind is left empty
// instead of refusing the shift.
template <class T>
void readLenient(const nlohmann::json& j, T& out) {
  wire::Fields<nlohmann::json> in(j, nullptr);
  wire::FieldDecoder<nlohmann::json>::fill(in, out);
}

// A list under "results".
template <class T>
struct Page {
  std::vector<T> Results;
};
// Returns success whatever the page holds, so an answer without results gives an empty list rather
// than an error. Items must be JSON objects and go through their own DecodeJSON.
template <class T>
base::Status DecodeJSON(const nlohmann::json& j, Page<T>& p) {
  wire::Fields<nlohmann::json> in(j, nullptr);
  in.List("results", p.Results, [](const nlohmann::json& item, T& t) {
    return item.is_object() && DecodeJSON(item, t).ok();
  });
  return {};
}

// For the log only; read without the locale, which may use a decimal comma.
double asNumber(const std::string& fixed) {
  // Stays 0 when the text does not parse, as from_chars then leaves v unchanged. "12.50" gives
  // 12.5; the request carries the text, never this double.
  double v = 0;
  std::from_chars(fixed.data(), fixed.data() + fixed.size(), v);
  return v;
}

}  // namespace

// The keys must match the cloud's names. As reading is lenient, a misspelled key shows up as an
// empty member and not as an error.
template <class IO, wire::Is<CashRegister> T>
void WireFields(IO& io, T& r) {
  io.Text("id", r.ID);
  io.Text("register_number", r.RegisterNumber);
  io.Text("location", r.Location);
  io.Text("status", r.Status);
  io.Text("default_opening_float", r.DefaultOpeningFloat);
}

template <class IO, wire::Is<ShiftUser> T>
void WireFields(IO& io, T& u) {
  // The user's ID is an integer, unlike the text IDs of the other records, so it does not go
  // through Text.
  io("id", u.ID);
  io.Text("display_name", u.DisplayName);
  io.Text("first_name", u.FirstName);
}

// opened_by is kept as its JSON text, below.
template <class IO, wire::Is<CashShift> T>
void WireFields(IO& io, T& s) {
  io.Text("id", s.ID);
  io.Text("status", s.Status);
  io("opened_by_detail", s.OpenedByDetail);
  io("closed_by_detail", s.ClosedByDetail);
  io("cash_register", s.Register);
  io.Text("opening_float", s.OpeningFloat);
  io.Text("expected_cash", s.ExpectedCash);
  io.Text("actual_cash", s.ActualCash);
  io.Text("variance", s.Variance);
  io.Text("variance_status", s.VarianceStatus);
  io.Text("total_sales", s.TotalSales);
  io.Text("total_refunds", s.TotalRefunds);
  io.Text("total_safe_drops", s.TotalSafeDrops);
  io.Text("shift_notes", s.ShiftNotes);
  io.Text("opened_at", s.OpenedAt);
  io.Text("closed_at", s.ClosedAt);
  io.Text("created_at", s.CreatedAt);
}

template <class IO, wire::Is<SafeDrop> T>
void WireFields(IO& io, T& d) {
  io.Text("id", d.ID);
  io.Text("amount", d.Amount);
  io.Text("notes", d.Notes);
  io.Text("status", d.Status);
  io.Text("created_at", d.CreatedAt);
}

base::Status DecodeJSON(const nlohmann::json& j, CashRegister& r) {
  readLenient(j, r);
  return {};
}

base::Status DecodeJSON(const nlohmann::json& j, CashShift& s) {
  readLenient(j, s);
  // The key list above leaves this key out, so it is read here. dump keeps the JSON form: a number
  // 7 becomes 7, while a string keeps its quotes. Without the key OpenedBy stays as it was.
  if (const nlohmann::json* by = wire::FindKey(j, "opened_by")) s.OpenedBy = by->dump();
  return {};
}

base::Status DecodeJSON(const nlohmann::json& j, SafeDrop& d) {
  readLenient(j, d);
  return {};
}

// 5 gives "5.00" and 2.345 gives "2.35".
std::string MoneyText(const base::Decimal& amount) { return amount.StringFixed(2); }

// A missing store and a store with an empty ID give the same error, which callers return before
// they build a route with it.
base::Result<std::string> Service::storeID() const {
  std::optional<auth::StoreInfo> store = auth_.Store();
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  return store->ID;
}

void Service::trackForStore(std::string_view storeID, std::string_view event,
                            std::string_view key) {
  analytics::Facade facade = auth_.Analytics();
  // The caller read storeID before its request, and the facade is fetched after it. If analytics
  // name another store by then, the event is dropped instead of being counted there.
  if (!facade || facade.Attribution().StoreID != storeID) return;
  facade.TrackOnce(event, key, nlohmann::json{{"store_id", std::string(storeID)}});
}

base::Result<std::vector<CashRegister>> Service::ListRegisters(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  Page<CashRegister> page;
  base::Status st = client_.Get(ctx, fmt::format("/v1/api/cash-registers/{}/", store), &page);
  if (!st.ok()) return base::Wrap(st.error(), "list registers");
  // Results is a member of page, so a plain return would copy the list.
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

// No open shift is a success with an empty optional; an error means that the shifts could not be
// fetched. Callers must tell the two apart, or a failed request looks like a closed till.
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
  // The key is the ID the cloud gave the new shift, known only from the answer.
  trackForStore(store, "register_opened", shift.ID);
  logger_.Info("shift opened", {{"shift_id", shift.ID}, {"register", std::string(registerID)}});
  return shift;
}

base::Result<CashShift> Service::CloseShift(const base::Context& ctx, std::string_view shiftID,
                                            std::string_view notes, const base::Decimal& counted) {
  BASE_ASSIGN_OR_RETURN(std::string store, storeID());
  // Formatted once, so the amount sent and the amount logged come from the same rounded text.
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
  // The shift travels in the body and only the store in the route, unlike CloseShift, which puts
  // both in the route.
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
  // Success does not mean that every member is filled: a value of the wrong kind is empty here
  // too.
  return shift;
}

}  // namespace viza::checkout::till
