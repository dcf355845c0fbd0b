/*
 * Plays two services in memory: payment sessions that a customer settles, and the cash shifts of a
 * store's drawers. A session is one JSON document that minting creates, the other routes edit in
 * place and collecting brings to "completed" when nothing remains. A shift is likewise a JSON
 * document, opened, lowered by safe drops and closed against a count, with its expected cash
 * worked out from a sales callback. Each fake guards its State with its own plain mutex. Callbacks
 * run while that mutex is held, so they must not call back into the fake that invoked them.
 */
#include "internal/testing/fakecloud/pospay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"

namespace viza::testing::fakecloud {

namespace {

Reply notFound() { return Reply::JSON(404, R"({"error":"not found"})"); }

// Malformed or non-object bodies become an empty object, so handlers meet them as missing members
// and answer with their usual errors.
nlohmann::json bodyOf(const RecordedRequest& r) {
  nlohmann::json j = nlohmann::json::parse(r.Body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// A text member, "" when absent or of another kind.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Amounts are read from text only: "12.50" gives 12.5, while a JSON number, a missing member or an
// empty text gives 0.
double amountOf(const nlohmann::json& j, const char* key) {
  return std::strtod(textOf(j, key).c_str(), nullptr);
}

// A patch that does not parse to an object becomes an empty one, and merging that changes nothing.
nlohmann::json objectOf(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// Sessions, mint keys and drafts are three maps about the same sessions: minting fills them
// together and ForgetSession clears them together. Keep them in step when adding a route that
// creates or removes a session.
struct FakePosPay::State {
  mutable std::mutex mu;
  int64_t mintAmount = 2500;
  nlohmann::json mintPatch = nlohmann::json::object();
  std::map<std::string, nlohmann::json> sessions;
  std::map<std::string, std::string> byMintKey;
  bool failShown = false;
  int failCollects = 0;
  std::string nextOrderID;
  // Receives the order id, the session as JSON and the draft as JSON, in that order.
  std::function<void(const std::string&, const std::string&, const std::string&)> onPaid;
  // Takes the draft as JSON text and returns an amount in minor units; zero or less means the
  // fixed mint amount applies.
  std::function<int64_t(const std::string&)> pricing;
  std::map<std::string, std::string> drafts;  // session id -> draft
  std::function<void(const std::string&)> onMinted;
  int orders = 0;

  // Answers the session after fn changes it, under the lock.
  template <class F>
  Reply update(const RecordedRequest& r, F&& fn) {
    // Taken here, so a handler that needs the lock for its own check must release it before
    // calling update: the mutex is not recursive.
    std::lock_guard lock(mu);
    auto it = sessions.find(r.PathValue("id"));
    // A session asked for under another store gets the same 404 as an unknown one.
    if (it == sessions.end() || it->second["store_id"] != r.PathValue("store")) return notFound();
    nlohmann::json& s = it->second;
    // Nothing is rolled back, so fn must decide to refuse before it changes the session. A refusal
    // leaves the revision as it was.
    if (!fn(s)) return Reply::JSON(400, R"({"error":"invalid"})");
    // Minting starts at 1, so the first accepted change answers with revision 2.
    s["revision"] = s["revision"].get<int64_t>() + 1;
    return Reply::JSON(200, s.dump());
  }
};

FakePosPay::FakePosPay(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  const std::string base = "/v1/api/pos-pay/store/{store}";
  cloud.Handle("GET", base + "/capability/", [](const RecordedRequest&) {
    return Reply::JSON(
        200, R"({"enabled":true,"reason":"","app_brand":"Zestoria",)"
             R"("credit_name":"Zestoria credit","browser_url":"https://shop.zestoria.app"})");
  });
  cloud.Handle("POST", base + "/mint/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::string key = in.value("request_key", "");
    if (key.empty() || !in.contains("draft")) return Reply::JSON(400, R"({"error":"draft"})");
    std::lock_guard lock(s->mu);
    // A repeated request key answers the session it first made, in its present state: collections
    // since then show, and the new draft is neither stored nor priced.
    auto known = s->byMintKey.find(key);
    if (known != s->byMintKey.end()) return Reply::JSON(200, s->sessions[known->second].dump());
    std::string id = base::NewUUID();
    std::string code = id.substr(0, 6);
    const std::string draft = in["draft"].dump();
    int64_t amount = s->mintAmount;
    if (s->pricing) {
      // With the default amount of 2500, a priced 1800 mints 1800, while a priced 0 mints 2500.
      if (int64_t priced = s->pricing(draft); priced > 0) amount = priced;
    }
    nlohmann::json session{{"id", id},
                           {"store_id", r.PathValue("store")},
                           {"store_name", "Store " + r.PathValue("store")},
                           {"status", "open"},
                           {"revision", 1},
                           {"currency", "NGN"},
                           {"amount_minor", amount},
                           {"store_credit_applied_minor", 0},
                           {"app_credit_applied_minor", 0},
                           {"remainder_minor", amount},
                           {"order_id", nullptr},
                           {"order_number", nullptr},
                           {"order_paid", false},
                           {"customer_name", nullptr},
                           {"store_credit_balance_minor", 0},
                           {"store_credit_offer_minor", 0},
                           {"till_url", "https://shop.zestoria.app/t/" + code},
                           {"short_code", code},
                           {"invitation_status", ""},
                           {"till_refunds", nlohmann::json::array()}};
    // Merged after the defaults so that a test can override them, or remove one by giving null.
    // Members are not derived again: a patch of amount_minor to 900 leaves remainder_minor at the
    // minted amount unless it is patched too.
    session.merge_patch(s->mintPatch);
    s->sessions[id] = session;
    s->byMintKey[key] = id;
    s->drafts[id] = draft;
    // Called once the maps are filled but before the answer goes out, with the lock still held, so
    // the callback should only note the id or hand it to another thread.
    if (s->onMinted) s->onMinted(id);
    return Reply::JSON(200, session.dump());
  });
  cloud.Handle("GET", base + "/sessions/{id}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->sessions.find(r.PathValue("id"));
    if (it == s->sessions.end()) return notFound();
    return Reply::JSON(200, it->second.dump());
  });
  cloud.Handle("POST", base + "/sessions/{id}/shown/", [s](const RecordedRequest& r) {
    {
      // The inner scope frees the mutex before update locks it again; without it the request would
      // deadlock.
      std::lock_guard lock(s->mu);
      if (s->failShown) return Reply::JSON(503, R"({"error":"unavailable"})");
    }
    // Nothing but the revision changes, which is how a client can tell that the post was accepted.
    return s->update(r, [](nlohmann::json&) { return true; });
  });
  cloud.Handle("POST", base + "/sessions/{id}/invite/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    return s->update(r, [&](nlohmann::json& session) {
      if (in.value("phone", "").empty()) return false;
      session["invitation_status"] = "sent";
      return true;
    });
  });
  cloud.Handle("POST", base + "/sessions/{id}/cancel/", [s](const RecordedRequest& r) {
    return s->update(r, [](nlohmann::json& session) {
      session["status"] = "voided";
      return true;
    });
  });
  cloud.Handle("POST", base + "/sessions/{id}/collect/", [s](const RecordedRequest& r) {
    {
      std::lock_guard lock(s->mu);
      // Counted before the session is looked up, so a post for an unknown session uses up a
      // failure too. After FailCollects(2), two posts answer 503 and the third is processed.
      if (s->failCollects > 0) {
        --s->failCollects;
        return Reply::JSON(503, R"({"error":"unavailable"})");
      }
    }
    nlohmann::json in = bodyOf(r);
    return s->update(r, [&](nlohmann::json& session) {
      int64_t amount = in.value("amount_minor", int64_t{0});
      int64_t remainder = session["remainder_minor"].get<int64_t>();
      // Part payments are taken, overpayments are not: from 2500, collecting 1000 leaves 1500,
      // then 2000 is refused and 1500 completes the session. Once the remainder is 0, further
      // collections fail here, so an order is made only once per session.
      if (amount <= 0 || amount > remainder || in.value("request_key", "").empty()) return false;
      remainder -= amount;
      session["remainder_minor"] = remainder;
      if (remainder == 0) {
        session["status"] = "completed";
        session["order_paid"] = true;
        session["order_id"] =
            s->nextOrderID.empty() ? base::NewUUID() : std::exchange(s->nextOrderID, {});
        session["order_number"] = "APP-" + std::to_string(++s->orders);
        // Runs inside update, before the revision is raised: the callback sees the completed
        // session with its order id and number, but with a revision one lower than the answer
        // carries.
        if (s->onPaid) {
          s->onPaid(session["order_id"].get<std::string>(), session.dump(),
                    s->drafts[session["id"].get<std::string>()]);
        }
      }
      return true;
    });
  });
  cloud.Handle("POST", base + "/sessions/{id}/confirm-till-refund/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    return s->update(r, [&](nlohmann::json& session) {
      // The request sends the payment id as a number while refunds hold it as text, so 31 is
      // turned into "31" to match what AddTillRefund stored.
      std::string payment = std::to_string(in.value("payment_id", int64_t{0}));
      for (auto& refund : session["till_refunds"]) {
        if (refund["payment_id"] == payment) {
          refund["status"] = "refunded";
          return true;
        }
      }
      // No refund carries this payment id, so update answers 400 and the revision stays.
      return false;
    });
  });
  // Reads only: it bypasses update, so the session and its revision stay as they were. An existing
  // session and a non-empty phone get the same fixed customer.
  cloud.Handle("POST", base + "/sessions/{id}/lookup-phone/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    if (s->sessions.count(r.PathValue("id")) == 0) return notFound();
    if (in.value("phone", "").empty()) return Reply::JSON(400, R"({"error":"phone"})");
    return Reply::JSON(200, R"({"customer_name":"Ada","store_credit_balance_minor":700,)"
                            R"("store_credit_offer_minor":150})");
  });
}

// Applies to sessions minted afterwards; those already minted keep their amounts.
void FakePosPay::SetMintAmount(int64_t amountMinor) {
  std::lock_guard lock(state_->mu);
  state_->mintAmount = amountMinor;
}

void FakePosPay::SetMintPatch(std::string patchJSON) {
  std::lock_guard lock(state_->mu);
  state_->mintPatch = objectOf(patchJSON);
}

// Edits the stored session by JSON merge patch, where null removes a member. It does not go
// through update, so the revision moves only if the patch sets it. An unknown id does nothing.
void FakePosPay::PatchSession(const std::string& sessionID, std::string patchJSON) {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it != state_->sessions.end()) it->second.merge_patch(objectOf(patchJSON));
}

void FakePosPay::ForgetSession(const std::string& sessionID) {
  std::lock_guard lock(state_->mu);
  state_->sessions.erase(sessionID);
  state_->drafts.erase(sessionID);
  // The mint key must go as well: otherwise a repeated mint would find the old id, and operator[]
  // on sessions would insert and answer a null session.
  std::erase_if(state_->byMintKey, [&](const auto& kv) { return kv.second == sessionID; });
}

// The payment id is stored as text, which confirm-till-refund relies on when matching, while the
// amount stays a number.
void FakePosPay::AddTillRefund(const std::string& sessionID, int64_t paymentID,
                               int64_t amountMinor) {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it == state_->sessions.end()) return;
  it->second["till_refunds"].push_back({{"payment_id", std::to_string(paymentID)},
                                        {"amount_minor", amountMinor},
                                        {"status", "pending"}});
}

// Replaces the count still pending rather than adding to it, so 0 stops the failures.
void FakePosPay::FailCollects(int n) {
  std::lock_guard lock(state_->mu);
  state_->failCollects = n;
}

void FakePosPay::SetNextOrderID(std::string orderID) {
  std::lock_guard lock(state_->mu);
  state_->nextOrderID = std::move(orderID);
}

void FakePosPay::SetMintPricing(std::function<int64_t(const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->pricing = std::move(fn);
}

void FakePosPay::OnOrderPaid(
    std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->onPaid = std::move(fn);
}

void FakePosPay::OnMinted(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->onMinted = std::move(fn);
}

void FakePosPay::FailShown(bool on) {
  std::lock_guard lock(state_->mu);
  state_->failShown = on;
}

// Returns the session as JSON text copied under the lock, so later changes do not reach the
// caller.
std::optional<std::string> FakePosPay::Session(const std::string& sessionID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second.dump();
}

// Each id in opened has an entry in shifts, which Save relies on when it uses at. Shifts are never
// erased, and opened keeps the order that a map sorted by id text would lose.
struct FakeTill::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> registers;
  std::map<std::string, std::string> myShifts;
  std::map<std::string, nlohmann::json> shifts;
  std::vector<std::string> opened;  // shift ids, oldest first
  // Given the store id and the shift's opened_at, returns the cash taken since, in the same unit
  // as the opening float.
  std::function<double(const std::string&, const std::string&)> cashSales;
  int nextShift = 0;
  int nextDrop = 0;

  // The cloud's figures of a shift: what the drawer should hold, and once
  // counted, how far the count is from it.
  void figure(nlohmann::json& shift) const {
    // A closed shift keeps the figures it was closed with; later sales must not move them.
    if (textOf(shift, "status") != "OPEN") return;
    const double opening = amountOf(shift, "opening_float");
    const double sales =
        cashSales ? cashSales(textOf(shift, "store_id"), textOf(shift, "opened_at")) : 0;
    const double drops = amountOf(shift, "total_safe_drops");
    shift["total_sales"] = fmt::format("{:.2f}", sales);
    // A float of 100.00 with 82.50 in sales and 50.00 dropped gives "132.50". Without a callback,
    // sales count as 0.
    shift["expected_cash"] = fmt::format("{:.2f}", opening + sales - drops);
  }
};

FakeTill::FakeTill(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("GET", "/v1/api/cash-registers/{store}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->registers.find(r.PathValue("store"));
    if (it == s->registers.end()) return notFound();
    return Reply::JSON(200, R"({"count":0,"results":)" + it->second + "}");
  });
  cloud.Handle("POST", "/v1/api/cash-shifts/{store}/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    auto reg = in.find("cash_register_id");
    if (reg == in.end() || !reg->is_string() || reg->get<std::string>().empty()) {
      return Reply::JSON(400, R"({"detail":"A cash register is required."})");
    }
    const std::string regID = reg->get<std::string>();
    std::lock_guard lock(s->mu);
    const std::string store = r.PathValue("store");
    // One open shift per register and store: the scan covers the shifts of all stores, so the
    // store must match as well as the register.
    for (const auto& [id, open] : s->shifts) {
      if (textOf(open, "store_id") == store && textOf(open, "status") == "OPEN" &&
          open.contains("cash_register") && textOf(open["cash_register"], "id") == regID) {
        return Reply::JSON(400, R"({"detail":"This register already has an open shift."})");
      }
    }
    // Kept when the store's list has no such register or gives it no number, so a shift opens even
    // if the test never set registers.
    std::string registerNumber = "1";
    for (const auto& known : nlohmann::json::parse(
             s->registers.contains(store) ? s->registers[store] : "[]", nullptr, false)) {
      if (known.is_object() && textOf(known, "id") == regID) {
        if (!textOf(known, "register_number").empty()) {
          registerNumber = textOf(known, "register_number");
        }
      }
    }
    std::string id = "shift-" + std::to_string(++s->nextShift);
    const std::string now = base::FormatRFC3339(base::Now());
    nlohmann::json shift{
        {"id", id},
        {"store_id", store},
        {"status", "OPEN"},
        {"opened_by", 11},
        {"opened_by_detail", {{"id", 11}, {"display_name", "Ada L"}, {"first_name", "Ada"}}},
        {"closed_by_detail", nullptr},
        {"cash_register", {{"id", *reg}, {"register_number", registerNumber}}},
        {"opening_float", in.value("opening_float", nlohmann::json(nullptr))},
        {"total_refunds", "0.00"},
        {"total_safe_drops", "0.00"},
        {"actual_cash", ""},
        {"variance", ""},
        {"variance_status", ""},
        {"closed_at", ""},
        {"opened_at", now},
        {"created_at", now}};
    // Run before storing, so both the answer and the stored copy have total_sales and
    // expected_cash from the start.
    s->figure(shift);
    s->shifts[id] = shift;
    s->opened.push_back(id);
    return Reply::JSON(201, shift.dump());
  });
  cloud.Handle("POST", "/v1/api/cash-shifts/{store}/{shift}/close/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(r.PathValue("shift"));
    if (it == s->shifts.end()) return notFound();
    if (it->second["status"] != "OPEN")
      return Reply::JSON(400, R"({"detail":"Shift is not open."})");
    auto total = in.find("total");
    if (total == in.end() || !total->is_string() || total->get<std::string>().empty()) {
      return Reply::JSON(400, R"({"total":["This field is required."]})");
    }
    // Must come before the status changes, because figure skips shifts that are not open. This
    // brings in sales and drops made since opening and fixes them in the closed shift.
    s->figure(it->second);
    const double counted = std::strtod(total->get<std::string>().c_str(), nullptr);
    const double expected = amountOf(it->second, "expected_cash");
    // Rounded to cents before its sign is tested, so floating-point residue does not turn an exact
    // count into OVER or SHORT. Counting 130.00 against 132.50 gives -2.50, which is SHORT.
    const double variance = std::round((counted - expected) * 100) / 100;
    it->second["status"] = "CLOSED";
    it->second["actual_cash"] = *total;
    it->second["variance"] = fmt::format("{:.2f}", variance);
    it->second["variance_status"] = variance > 0 ? "OVER" : variance < 0 ? "SHORT" : "BALANCED";
    it->second["shift_notes"] = textOf(in, "shift_notes");
    it->second["closed_at"] = base::FormatRFC3339(base::Now());
    return Reply::JSON(200, it->second.dump());
  });
  cloud.Handle("GET", "/v1/api/cash-shifts/{store}/{shift}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(r.PathValue("shift"));
    if (it == s->shifts.end()) return notFound();
    // Figures are worked out on a copy, so reading an open shift asks for the sales again each
    // time and leaves the stored one unchanged.
    nlohmann::json shift = it->second;
    s->figure(shift);
    return Reply::JSON(200, shift.dump());
  });
  // After the single-shift route, which would otherwise take this path.
  // The shifts opened here, newest first, then those the test set.
  cloud.Handle("GET", "/v1/api/cash-shifts/{store}/my-shifts/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    const std::string store = r.PathValue("store");
    nlohmann::json out = nlohmann::json::array();
    for (auto id = s->opened.rbegin(); id != s->opened.rend(); ++id) {
      nlohmann::json shift = s->shifts[*id];
      if (textOf(shift, "store_id") != store) continue;
      s->figure(shift);
      out.push_back(std::move(shift));
    }
    auto it = s->myShifts.find(store);
    // The 404 needs both sources empty: a store with an opened shift answers a list even when the
    // test set none.
    if (it == s->myShifts.end() && out.empty()) return notFound();
    if (it != s->myShifts.end()) {
      // These are appended as the test wrote them, without passing through figure.
      for (auto& set : nlohmann::json::parse(it->second, nullptr, false)) out.push_back(set);
    }
    return Reply::JSON(200, nlohmann::json{{"results", out}}.dump());
  });
  cloud.Handle("POST", "/v1/api/safe-drops/{store}/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(textOf(in, "cash_shift_id"));
    if (it == s->shifts.end() || it->second["status"] != "OPEN") {
      return Reply::JSON(400, R"({"detail":"No open shift."})");
    }
    const double before = amountOf(it->second, "total_safe_drops");
    const double amount = amountOf(in, "amount");
    // Only the running total is kept, 20.00 and then 30.00 giving "50.00"; the drop itself exists
    // just in the answer. Expected cash follows when the shift is next read by its routes or
    // closed.
    it->second["total_safe_drops"] = fmt::format("{:.2f}", before + amount);
    nlohmann::json drop{{"id", "drop-" + std::to_string(++s->nextDrop)},
                        {"amount", in.value("amount", nlohmann::json(nullptr))},
                        {"notes", textOf(in, "notes")},
                        {"status", "PENDING"},
                        {"created_at", base::FormatRFC3339(base::Now())}};
    return Reply::JSON(201, drop.dump());
  });
}

void FakeTill::SetCashSales(std::function<double(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->cashSales = std::move(fn);
}

// Writes the shifts in opening order, which Restore needs to rebuild opened. Registers, the shifts
// set by the test and the sales callback are not included.
std::string FakeTill::Save() const {
  std::lock_guard lock(state_->mu);
  nlohmann::json shifts = nlohmann::json::array();
  for (const std::string& id : state_->opened) shifts.push_back(state_->shifts.at(id));
  return nlohmann::json{
      {"next_shift", state_->nextShift}, {"next_drop", state_->nextDrop}, {"shifts", shifts}}
      .dump();
}

base::Status FakeTill::Restore(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // Checked before the lock and before anything changes, so refused text leaves the held shifts as
  // they were.
  if (!j.is_object() || !j.contains("shifts") || !j["shifts"].is_array()) {
    return base::Error("fakecloud: till: not a saved shift list");
  }
  std::lock_guard lock(state_->mu);
  // The larger counter wins so that new ids do not repeat old ones: holding 3 and restoring 5
  // makes the next shift "shift-6", while holding 7 stays at 7.
  state_->nextShift = std::max(state_->nextShift, j.value("next_shift", 0));
  state_->nextDrop = std::max(state_->nextDrop, j.value("next_drop", 0));
  for (const auto& shift : j["shifts"]) {
    if (!shift.is_object() || !shift.contains("id") || !shift["id"].is_string()) continue;
    const std::string id = shift["id"].get<std::string>();
    // Tested before the assignment below inserts the id. A shift already held is replaced but
    // keeps its place, so opened never lists it twice; other held shifts stay.
    if (!state_->shifts.contains(id)) state_->opened.push_back(id);
    state_->shifts[id] = shift;
  }
  return base::OkStatus();
}

void FakeTill::SetRegisters(std::string storeID, std::string registersJSON) {
  std::lock_guard lock(state_->mu);
  state_->registers[std::move(storeID)] = std::move(registersJSON);
}

// Kept as text and parsed on each my-shifts request, so it should be a JSON array of shifts.
void FakeTill::SetMyShifts(std::string storeID, std::string shiftsJSON) {
  std::lock_guard lock(state_->mu);
  state_->myShifts[std::move(storeID)] = std::move(shiftsJSON);
}

// Gives the stored shift without refreshing its figures. While a shift opened here is still open,
// expected_cash is that of its opening even after drops; the GET route gives the current one.
std::optional<std::string> FakeTill::Shift(const std::string& shiftID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->shifts.find(shiftID);
  if (it == state_->shifts.end()) return std::nullopt;
  return it->second.dump();
}

}  // namespace viza::testing::fakecloud
