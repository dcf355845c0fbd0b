#include "internal/testing/fakecloud/pospay.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/ids.h"

namespace viza::testing::fakecloud {

namespace {

Reply notFound() { return Reply::JSON(404, R"({"error":"not found"})"); }

nlohmann::json bodyOf(const RecordedRequest& r) {
  nlohmann::json j = nlohmann::json::parse(r.Body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

nlohmann::json objectOf(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

struct FakePosPay::State {
  mutable std::mutex mu;
  int64_t mintAmount = 2500;
  nlohmann::json mintPatch = nlohmann::json::object();
  std::map<std::string, nlohmann::json> sessions;
  std::map<std::string, std::string> byMintKey;
  bool failShown = false;
  int failCollects = 0;
  std::string nextOrderID;
  std::function<void(const std::string&, const std::string&)> onPaid;
  int orders = 0;

  // Answers the session after fn changes it, under the lock.
  template <class F>
  Reply update(const RecordedRequest& r, F&& fn) {
    std::lock_guard lock(mu);
    auto it = sessions.find(r.PathValue("id"));
    if (it == sessions.end() || it->second["store_id"] != r.PathValue("store")) return notFound();
    nlohmann::json& s = it->second;
    if (!fn(s)) return Reply::JSON(400, R"({"error":"invalid"})");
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
    auto known = s->byMintKey.find(key);
    if (known != s->byMintKey.end()) return Reply::JSON(200, s->sessions[known->second].dump());
    std::string id = base::NewUUID();
    std::string code = id.substr(0, 6);
    nlohmann::json session{{"id", id},
                           {"store_id", r.PathValue("store")},
                           {"store_name", "Store " + r.PathValue("store")},
                           {"status", "open"},
                           {"revision", 1},
                           {"currency", "NGN"},
                           {"amount_minor", s->mintAmount},
                           {"store_credit_applied_minor", 0},
                           {"app_credit_applied_minor", 0},
                           {"remainder_minor", s->mintAmount},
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
    session.merge_patch(s->mintPatch);
    s->sessions[id] = session;
    s->byMintKey[key] = id;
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
      std::lock_guard lock(s->mu);
      if (s->failShown) return Reply::JSON(503, R"({"error":"unavailable"})");
    }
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
      if (s->failCollects > 0) {
        --s->failCollects;
        return Reply::JSON(503, R"({"error":"unavailable"})");
      }
    }
    nlohmann::json in = bodyOf(r);
    return s->update(r, [&](nlohmann::json& session) {
      int64_t amount = in.value("amount_minor", int64_t{0});
      int64_t remainder = session["remainder_minor"].get<int64_t>();
      if (amount <= 0 || amount > remainder || in.value("request_key", "").empty()) return false;
      remainder -= amount;
      session["remainder_minor"] = remainder;
      if (remainder == 0) {
        session["status"] = "completed";
        session["order_paid"] = true;
        session["order_id"] =
            s->nextOrderID.empty() ? base::NewUUID() : std::exchange(s->nextOrderID, {});
        session["order_number"] = "APP-" + std::to_string(++s->orders);
        if (s->onPaid) s->onPaid(session["order_id"].get<std::string>(), session.dump());
      }
      return true;
    });
  });
  cloud.Handle("POST", base + "/sessions/{id}/confirm-till-refund/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    return s->update(r, [&](nlohmann::json& session) {
      std::string payment = std::to_string(in.value("payment_id", int64_t{0}));
      for (auto& refund : session["till_refunds"]) {
        if (refund["payment_id"] == payment) {
          refund["status"] = "refunded";
          return true;
        }
      }
      return false;
    });
  });
  cloud.Handle("POST", base + "/sessions/{id}/lookup-phone/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    if (s->sessions.count(r.PathValue("id")) == 0) return notFound();
    if (in.value("phone", "").empty()) return Reply::JSON(400, R"({"error":"phone"})");
    return Reply::JSON(200, R"({"customer_name":"Ada","store_credit_balance_minor":700,)"
                            R"("store_credit_offer_minor":150})");
  });
}

void FakePosPay::SetMintAmount(int64_t amountMinor) {
  std::lock_guard lock(state_->mu);
  state_->mintAmount = amountMinor;
}

void FakePosPay::SetMintPatch(std::string patchJSON) {
  std::lock_guard lock(state_->mu);
  state_->mintPatch = objectOf(patchJSON);
}

void FakePosPay::PatchSession(const std::string& sessionID, std::string patchJSON) {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it != state_->sessions.end()) it->second.merge_patch(objectOf(patchJSON));
}

void FakePosPay::AddTillRefund(const std::string& sessionID, int64_t paymentID,
                               int64_t amountMinor) {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it == state_->sessions.end()) return;
  it->second["till_refunds"].push_back({{"payment_id", std::to_string(paymentID)},
                                        {"amount_minor", amountMinor},
                                        {"status", "pending"}});
}

void FakePosPay::FailCollects(int n) {
  std::lock_guard lock(state_->mu);
  state_->failCollects = n;
}

void FakePosPay::SetNextOrderID(std::string orderID) {
  std::lock_guard lock(state_->mu);
  state_->nextOrderID = std::move(orderID);
}

void FakePosPay::OnOrderPaid(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->onPaid = std::move(fn);
}

void FakePosPay::FailShown(bool on) {
  std::lock_guard lock(state_->mu);
  state_->failShown = on;
}

std::optional<std::string> FakePosPay::Session(const std::string& sessionID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(sessionID);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second.dump();
}

struct FakeTill::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> registers;
  std::map<std::string, std::string> myShifts;
  std::map<std::string, nlohmann::json> shifts;
  int nextShift = 0;
  int nextDrop = 0;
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
    std::lock_guard lock(s->mu);
    std::string id = "shift-" + std::to_string(++s->nextShift);
    nlohmann::json shift{
        {"id", id},
        {"status", "OPEN"},
        {"opened_by", 11},
        {"opened_by_detail", {{"id", 11}, {"display_name", "Ada L"}, {"first_name", "Ada"}}},
        {"closed_by_detail", nullptr},
        {"cash_register", {{"id", *reg}, {"register_number", "1"}}},
        {"opening_float", in.value("opening_float", nlohmann::json(nullptr))},
        {"opened_at", "2026-12-16T08:00:00Z"},
        {"created_at", "2026-12-16T08:00:00Z"}};
    s->shifts[id] = shift;
    return Reply::JSON(201, shift.dump());
  });
  cloud.Handle("POST", "/v1/api/cash-shifts/{store}/{shift}/close/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(r.PathValue("shift"));
    if (it == s->shifts.end()) return notFound();
    if (it->second["status"] != "OPEN")
      return Reply::JSON(400, R"({"detail":"Shift is not open."})");
    it->second["status"] = "CLOSED";
    it->second["actual_cash"] = in.value("total", nlohmann::json(nullptr));
    it->second["shift_notes"] = in.value("shift_notes", "");
    it->second["closed_at"] = "2026-12-16T16:00:00Z";
    return Reply::JSON(200, it->second.dump());
  });
  cloud.Handle("GET", "/v1/api/cash-shifts/{store}/{shift}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(r.PathValue("shift"));
    if (it == s->shifts.end()) return notFound();
    return Reply::JSON(200, it->second.dump());
  });
  // After the single-shift route, which would otherwise take this path.
  cloud.Handle("GET", "/v1/api/cash-shifts/{store}/my-shifts/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->myShifts.find(r.PathValue("store"));
    if (it == s->myShifts.end()) return notFound();
    return Reply::JSON(200, R"({"results":)" + it->second + "}");
  });
  cloud.Handle("POST", "/v1/api/safe-drops/{store}/", [s](const RecordedRequest& r) {
    nlohmann::json in = bodyOf(r);
    std::lock_guard lock(s->mu);
    auto it = s->shifts.find(in.value("cash_shift_id", ""));
    if (it == s->shifts.end() || it->second["status"] != "OPEN") {
      return Reply::JSON(400, R"({"detail":"No open shift."})");
    }
    nlohmann::json drop{{"id", "drop-" + std::to_string(++s->nextDrop)},
                        {"amount", in.value("amount", nlohmann::json(nullptr))},
                        {"notes", in.value("notes", "")},
                        {"status", "PENDING"},
                        {"created_at", "2026-12-16T12:00:00Z"}};
    return Reply::JSON(201, drop.dump());
  });
}

void FakeTill::SetRegisters(std::string storeID, std::string registersJSON) {
  std::lock_guard lock(state_->mu);
  state_->registers[std::move(storeID)] = std::move(registersJSON);
}

void FakeTill::SetMyShifts(std::string storeID, std::string shiftsJSON) {
  std::lock_guard lock(state_->mu);
  state_->myShifts[std::move(storeID)] = std::move(shiftsJSON);
}

std::optional<std::string> FakeTill::Shift(const std::string& shiftID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->shifts.find(shiftID);
  if (it == state_->shifts.end()) return std::nullopt;
  return it->second.dump();
}

}  // namespace viza::testing::fakecloud
