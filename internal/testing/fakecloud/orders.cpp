#include "internal/testing/fakecloud/orders.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"

namespace viza::testing::fakecloud {

struct FakeOrders::State {
  mutable std::mutex mu;
  std::vector<Order> orders;
  std::map<std::string, size_t> byKey;
  std::deque<Reply> queued;
  int garble = 0;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::string> details;
};

namespace {

using json = nlohmann::ordered_json;

std::string numberOf(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ORD-%04zu", n);
  return buf;
}

std::string totalOf(const json& body) {
  double sum = 0;
  if (body.contains("payment") && body["payment"].contains("payment_methods")) {
    for (const json& m : body["payment"]["payment_methods"]) {
      sum += std::stod(m.value("amount", std::string("0")));
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", sum);
  return buf;
}

json answerOf(const FakeOrders::Order& o) {
  json body = json::parse(o.Body, nullptr, false);
  return json{{"id", o.ID},
              {"order_number", o.OrderNumber},
              {"total_price", totalOf(body)},
              {"total_price_currency", "NGN"},
              {"tax_total", "0.00"},
              {"status", o.Status},
              {"created_at", o.CreatedAt}};
}

json summaryOf(const FakeOrders::Order& o) {
  json body = json::parse(o.Body, nullptr, false);
  json s = {{"id", o.ID},
            {"order_number", o.OrderNumber},
            {"total_price", totalOf(body)},
            {"status", o.Status},
            {"created_by", {{"id", 1}, {"display_name", "Till staff"}}},
            {"created_at", o.CreatedAt},
            {"notes", body.value("notes", std::string())}};
  if (body.contains("customer_id")) {
    s["customer"] = {{"id", 1}, {"name", "Customer " + body.value("customer_id", std::string())}};
  }
  return s;
}

json detailOf(const FakeOrders::Order& o) {
  json body = json::parse(o.Body, nullptr, false);
  json items = json::array();
  int n = 0;
  if (body.contains("cart_items")) {
    for (const json& line : body["cart_items"]) {
      items.push_back({{"id", ++n},
                       {"product",
                        {{"id", line.value("product_id", std::string())},
                         {"name", line.value("product_id", std::string())}}},
                       {"product_type", line.value("product_type", std::string())},
                       {"quantity", line.value("quantity", std::string("0"))}});
    }
  }
  json payments = json::array();
  if (body.contains("payment") && body["payment"].contains("payment_methods")) {
    for (const json& m : body["payment"]["payment_methods"]) {
      payments.push_back({{"id", ++n},
                          {"payment_method", {{"id", m.value("payment_method_id", 0)}}},
                          {"amount", m.value("amount", std::string())},
                          {"status", "paid"}});
    }
  }
  json d = answerOf(o);
  d["cart"] = {{"id", std::stoi(o.ID)}, {"items", items}};
  d["payments"] = payments;
  d["source_system"] = "internal";
  if (body.contains("placed_via")) d["placed_via"] = body["placed_via"];
  if (!o.IdempotencyKey.empty()) d["client_request_id"] = o.IdempotencyKey;
  return d;
}

// Makes the order (or folds the post into the one its key made) under the lock.
const FakeOrders::Order& record(FakeOrders::State& s, const RecordedRequest& r,
                                std::string status) {
  json body = json::parse(r.Body, nullptr, false);
  std::string key = body.is_object() ? body.value("idempotency_key", std::string()) : "";
  if (!key.empty()) {
    auto it = s.byKey.find(key);
    if (it != s.byKey.end()) {
      ++s.orders[it->second].Posts;
      return s.orders[it->second];
    }
  }
  FakeOrders::Order o;
  o.StoreID = r.PathValue("store");
  o.ID = std::to_string(s.orders.size() + 1);
  o.OrderNumber = numberOf(s.orders.size() + 1);
  o.IdempotencyKey = key;
  o.Status = std::move(status);
  o.Body = r.Body;
  o.Posts = 1;
  o.CreatedAt = base::FormatRFC3339(base::Now());
  if (!key.empty()) s.byKey[key] = s.orders.size();
  s.orders.push_back(std::move(o));
  return s.orders.back();
}

}  // namespace

FakeOrders::FakeOrders(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("POST", "/v1/api/orders/{store}/place-order/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    Reply reply;
    if (!s->queued.empty()) {
      reply = s->queued.front();
      s->queued.pop_front();
    } else {
      // The till posts only sales its tenders cover, so a placed sale is paid.
      const Order& o = record(*s, r, "completed");
      if (s->garble > 0) {
        --s->garble;
        reply = Reply::Text(200, "<html>accepted</html>");
      } else {
        reply = Reply::JSON(200, answerOf(o).dump());
      }
    }
    if (reply.Delay.count() == 0) reply.Delay = s->delay;
    return reply;
  });
  cloud.Handle("POST", "/v1/api/orders/{store}/save-order/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    return Reply::JSON(200, answerOf(record(*s, r, "draft")).dump());
  });
  cloud.Handle("GET", "/v1/api/stores/{store}/orders/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    std::string store = r.PathValue("store");
    std::string status = r.QueryValue("status");
    size_t limit = r.QueryValue("limit").empty() ? 20 : std::stoul(r.QueryValue("limit"));
    size_t offset = r.QueryValue("offset").empty() ? 0 : std::stoul(r.QueryValue("offset"));
    std::vector<const Order*> matching;
    for (auto it = s->orders.rbegin(); it != s->orders.rend(); ++it) {
      if (it->StoreID == store && (status.empty() || it->Status == status)) {
        matching.push_back(&*it);
      }
    }
    json results = json::array();
    for (size_t i = offset; i < matching.size() && i < offset + limit; ++i) {
      results.push_back(summaryOf(*matching[i]));
    }
    return Reply::JSON(200, json{{"results", results}, {"count", matching.size()}}.dump());
  });
  cloud.Handle("GET", "/v1/api/orders/{store}/order/{id}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    std::string id = r.PathValue("id");
    if (auto it = s->details.find(id); it != s->details.end()) return Reply::JSON(200, it->second);
    for (const Order& o : s->orders) {
      if (o.ID == id && o.StoreID == r.PathValue("store")) {
        return Reply::JSON(200, detailOf(o).dump());
      }
    }
    return Reply::JSON(404, R"({"detail":"Not found."})");
  });
}

void FakeOrders::Add(std::string storeID, std::string bodyJSON, std::string status) {
  RecordedRequest r;
  r.Body = std::move(bodyJSON);
  r.Params = {{"store", std::move(storeID)}};
  std::lock_guard lock(state_->mu);
  record(*state_, r, std::move(status));
}

std::vector<FakeOrders::Order> FakeOrders::Orders() const {
  std::lock_guard lock(state_->mu);
  return state_->orders;
}

void FakeOrders::QueuePlaceReplies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  for (Reply& r : replies) state_->queued.push_back(std::move(r));
}

void FakeOrders::GarbleNextAnswers(int n) {
  std::lock_guard lock(state_->mu);
  state_->garble = n;
}

void FakeOrders::SetPlaceDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void FakeOrders::SetDetail(std::string orderID, std::string detailJSON) {
  std::lock_guard lock(state_->mu);
  state_->details[std::move(orderID)] = std::move(detailJSON);
}

void FakeOrders::SetStatus(std::string_view orderID, std::string status) {
  std::lock_guard lock(state_->mu);
  for (Order& o : state_->orders) {
    if (o.ID == orderID) o.Status = status;
  }
  if (auto it = state_->details.find(std::string(orderID)); it != state_->details.end()) {
    json d = json::parse(it->second, nullptr, false);
    if (d.is_object()) {
      d["status"] = status;
      it->second = d.dump();
    }
  }
}

}  // namespace viza::testing::fakecloud
