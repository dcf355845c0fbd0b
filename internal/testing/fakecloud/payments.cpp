/*
 * Answers the routes a till calls when taking payment, from canned JSON text and a small coupon
 * calculator. The constructor registers handlers that share one mutex-guarded State with the
 * setters, so a value set later shows in the next answer. Payment methods and readers are looked
 * up by the store in the path and sent back as text. The card steps keep no intent between calls:
 * process and capture build their answers from the request body, and only the intent counter and
 * the capture status live in State.
 */
#include "internal/testing/fakecloud/payments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace viza::testing::fakecloud {

namespace {

Reply notFound() { return Reply::JSON(404, R"({"error":"not found"})"); }

// Parsing runs with exceptions off, so malformed text gives a discarded value. That and any other
// non-object become an empty object, which lets handlers call find, contains and value without
// checking first.
nlohmann::json bodyOf(const RecordedRequest& r) {
  nlohmann::json j = nlohmann::json::parse(r.Body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// Handlers hold this through their own shared_ptr, so it outlives the FakePayments object for as
// long as the cloud keeps them.
struct FakePayments::State {
  std::mutex mu;
  std::map<std::string, std::string> methods;
  std::map<std::string, std::string> readers;
  std::string captureStatus = "succeeded";
  std::optional<Reply> coupon;
  struct Coupon {
    std::string deal;
    double percent = 0;
    double fixed = 0;
    int id = 0;
  };
  std::map<std::string, Coupon> coupons;
  int intents = 0;

  // The caller must hold mu, since this reads both coupon and coupons without locking.
  Reply validate(const RecordedRequest& r) const {
    if (coupon) return *coupon;
    if (coupons.empty()) return notFound();
    nlohmann::json in = bodyOf(r);
    auto code = in.find("coupon_code");
    auto it = code != in.end() && code->is_string() ? coupons.find(code->get<std::string>())
                                                    : coupons.end();
    if (it == coupons.end()) {
      // An unknown, missing or non-text code is a normal 200 answer with valid false; the 404
      // above is kept for when no coupon was added.
      return Reply::JSON(200, R"({"valid":false,"error":"This coupon code is not valid."})");
    }
    double total = 0;
    if (in.contains("items") && in["items"].is_array()) {
      for (const auto& item : in["items"]) {
        if (!item.is_object()) continue;
        // Only text amounts count: "4.50" times "2" adds 9.00, while a JSON number or a missing
        // member reads as 0 and the line adds nothing.
        auto num = [&](const char* key) {
          auto v = item.find(key);
          return v != item.end() && v->is_string()
                     ? std::strtod(v->get<std::string>().c_str(), nullptr)
                     : 0.0;
        };
        total += num("item_price") * num("quantity");
      }
    }
    if (total <= 0) {
      return Reply::JSON(400, R"({"items":["Add items to the cart before applying a coupon."]})");
    }
    const Coupon& c = it->second;
    // A positive percent wins over the fixed amount. On a total of 40, 15 percent gives 6.00, and
    // a fixed 50 is cut to 40.00.
    const double off = std::min(total, c.percent > 0 ? total * c.percent / 100 : c.fixed);
    return Reply::JSON(
        200, nlohmann::json{{"valid", true},
                            {"discount_amount", fmt::format("{:.2f}", std::round(off * 100) / 100)},
                            {"deal",
                             {{"id", c.id},
                              {"name", c.deal},
                              {"kind", c.percent > 0 ? "percentage" : "fixed_amount"}}}}
                 .dump());
  }
};

FakePayments::FakePayments(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  // The handlers capture this copy rather than the object itself, so none of them depends on its
  // lifetime.
  std::shared_ptr<State> s = state_;
  cloud.Handle("GET", "/v1/api/payment-methods/store/{store}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->methods.find(r.PathValue("store"));
    return it == s->methods.end() ? notFound() : Reply::JSON(200, it->second);
  });
  cloud.Handle("GET", "/v1/api/payment/card-present/{store}/readers",
               [s](const RecordedRequest& r) {
                 std::lock_guard lock(s->mu);
                 auto it = s->readers.find(r.PathValue("store"));
                 if (it == s->readers.end()) return notFound();
                 // The stored list is spliced in as text and never parsed here, so it must itself
                 // be valid JSON for the answer to be valid.
                 return Reply::JSON(200, R"({"readers":)" + it->second + "}");
               });
  cloud.Handle("POST", "/v1/api/payment/card-present/{store}/intent",
               [s](const RecordedRequest& r) {
                 nlohmann::json in = bodyOf(r);
                 if (!in.contains("amount")) return Reply::JSON(400, R"({"error":"amount"})");
                 std::lock_guard lock(s->mu);
                 // The counter is shared by the stores: the first intent is pi_1 with the secret
                 // pi_1_secret, the next pi_2, whatever the store in the path.
                 std::string ref = "pi_" + std::to_string(++s->intents);
                 return Reply::JSON(200, nlohmann::json{{"intent_ref", ref},
                                                        {"client_secret", ref + "_secret"},
                                                        {"status", "requires_payment_method"}}
                                             .dump());
               });
  cloud.Handle("POST", "/v1/api/payment/card-present/{store}/process",
               [](const RecordedRequest& r) {
                 // The reference is echoed without checking that the intent route issued it, so a
                 // test may start at this step.
                 nlohmann::json in = bodyOf(r);
                 return Reply::JSON(200, nlohmann::json{{"status", "processing"},
                                                        {"intent_ref", in.value("intent_ref", "")}}
                                             .dump());
               });
  cloud.Handle(
      "POST", "/v1/api/payment/card-present/{store}/capture", [s](const RecordedRequest& r) {
        nlohmann::json in = bodyOf(r);
        std::lock_guard lock(s->mu);
        // The payment id derives from the order: order_id "41" gives "pay-41". The amount is a
        // constant "0", not what the intent asked for.
        return Reply::JSON(200, nlohmann::json{{"status", s->captureStatus},
                                               {"provider_ref", in.value("intent_ref", "")},
                                               {"payment_id", "pay-" + in.value("order_id", "")},
                                               {"amount", "0"},
                                               {"card_brand", "visa"},
                                               {"last4", "4242"}}
                                    .dump());
      });
  cloud.Handle("POST", "/v1/api/deals/{store}/validate-coupon/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    return s->validate(r);
  });
}

void FakePayments::SetMethods(std::string storeID, std::string methodsJSON) {
  std::lock_guard lock(state_->mu);
  state_->methods[std::move(storeID)] = std::move(methodsJSON);
}
void FakePayments::SetReaders(std::string storeID, std::string readersJSON) {
  std::lock_guard lock(state_->mu);
  state_->readers[std::move(storeID)] = std::move(readersJSON);
}
void FakePayments::SetCaptureStatus(std::string status) {
  std::lock_guard lock(state_->mu);
  state_->captureStatus = std::move(status);
}
// Once set, the reply stays for later requests and hides the added coupons; a further call can
// replace it but not clear it.
void FakePayments::SetCouponReply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->coupon = std::move(reply);
}

void FakePayments::AddCoupon(std::string code, std::string dealName, double percent,
                             double fixedAmount) {
  std::lock_guard lock(state_->mu);
  // Worked out before the assignment below, because operator[] inserts the entry and would change
  // the size; the first coupon gets id 1. Adding a code again replaces its terms.
  const int id = static_cast<int>(state_->coupons.size()) + 1;
  state_->coupons[std::move(code)] = {std::move(dealName), percent, fixedAmount, id};
}

}  // namespace viza::testing::fakecloud
