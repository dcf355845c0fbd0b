/*
 * Keeps orders in memory and answers the place, save, list and detail requests from them. An order
 * stores the posted body, not its figures: work() prices it again for each answer, so a later
 * change of catalog, tax or payment methods also shows in earlier orders. record() makes an order,
 * or folds a repeated idempotency key into the first one. The mutex in State guards everything,
 * and the helpers that take a State expect it to be held. The route handlers share ownership of
 * State, so it lives as long as they do.
 */
#include "internal/testing/fakecloud/orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"

namespace viza::testing::fakecloud {

struct FakeOrders::State {
  mutable std::mutex mu;
  // In order of creation. An order's id is its index plus one, so nothing may be removed or
  // reordered here.
  std::vector<Order> orders;
  // Idempotency key to index in orders; an index stays right when the vector reallocates, a
  // pointer would not. One key space covers all stores.
  std::map<std::string, size_t> byKey;
  // Replies for coming place-order requests, used from the front, one per request.
  std::deque<Reply> queued;
  // How many more place-order answers are replaced by text that is not JSON.
  int garble = 0;
  std::chrono::milliseconds delay{0};
  bool held = false;
  // Signalled when held becomes false; waits use mu.
  std::condition_variable released;
  // Order id to detail JSON text that takes precedence over the detail worked out from the order.
  std::map<std::string, std::string> details;

  struct Priced {
    std::string name;
    double price = 0;
    std::string group;  // options only
  };
  // By product id. Empty or not decides how work() finds a total: from the tenders, or from
  // prices.
  std::map<std::string, Priced> products;
  // By option id alone, whatever product or group the option was listed under.
  std::map<std::string, Priced> options;
  std::map<int64_t, std::string> methods;
  // In percent: 7.5 means 7.5 %. At 0 no tax lines are made.
  double taxRate = 0;
  std::string taxLabel;
  bool taxInclusive = true;
};

namespace {

using json = nlohmann::ordered_json;

// Pads to four digits and grows beyond them: 7 gives "ORD-0007", 12345 gives "ORD-12345".
std::string numberOf(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ORD-%04zu", n);
  return buf;
}

// Adding 0.0 turns a negative zero into a plain one: -0.001 rounds to -0.0, which would otherwise
// print as "-0.00".
std::string money(double v) { return fmt::format("{:.2f}", std::round(v * 100) / 100 + 0.0); }

// Takes an amount as a number or as a decimal string. A missing key, another type or text that
// does not start with a number counts as 0, and so does a j that is not an object, since find()
// then gives end().
double amountOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return std::strtod(it->get<std::string>().c_str(), nullptr);
  return 0;
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An order as the cloud works it out from the body that made it.
struct Worked {
  json items = json::array();
  json payments = json::array();
  std::string total;
  std::string taxTotal = "0.00";
  std::string taxIncluded;  // the part of the tax inside the total
  json taxLines = json::array();
  std::string discount;
};

// Works in two modes. Without a catalog the total is simply the sum of the tenders, and lines
// carry no prices. With one, the total comes from the catalog prices, options and discount, and
// the tenders are only listed. A body that is not an object gives a total of "0.00" in both.
Worked work(const FakeOrders::State& s, const json& body) {
  Worked w;
  const json payment = body.is_object() && body.contains("payment") && body["payment"].is_object()
                           ? body["payment"]
                           : json::object();
  double paid = 0;
  // Shared by payments and items, so ids are unique across both: after two payments the first item
  // gets 3.
  int n = 0;
  if (payment.contains("payment_methods") && payment["payment_methods"].is_array()) {
    for (const json& m : payment["payment_methods"]) {
      if (!m.is_object()) continue;
      paid += amountOf(m, "amount");
      json method = {{"id", m.value("payment_method_id", json(0))}};
      if (m.contains("payment_method_id") && m["payment_method_id"].is_number_integer()) {
        // A method id that was not registered still yields a payment, just without a name.
        if (auto it = s.methods.find(m["payment_method_id"].get<int64_t>());
            it != s.methods.end()) {
          method["name"] = it->second;
        }
      }
      w.payments.push_back({{"id", ++n},
                            {"payment_method", method},
                            {"amount", textOf(m, "amount")},
                            {"status", "paid"}});
    }
  }
  const bool priced = !s.products.empty();
  double sum = 0;
  if (body.is_object() && body.contains("cart_items") && body["cart_items"].is_array()) {
    for (const json& line : body["cart_items"]) {
      if (!line.is_object()) continue;
      const std::string id = textOf(line, "product_id");
      json item = {{"id", ++n},
                   {"product", {{"id", id}, {"name", id}}},
                   {"product_type", textOf(line, "product_type")},
                   {"quantity", line.contains("quantity") ? line["quantity"] : json("0")}};
      if (priced) {
        auto p = s.products.find(id);
        // An unknown product costs 0 and keeps its id as its name, unless the line brings its own
        // price.
        double unit = p != s.products.end() ? p->second.price : 0;
        if (p != s.products.end()) item["product"]["name"] = p->second.name;
        // A price on the line overrides the catalog, but only as a non-empty string, because
        // textOf gives "" for a JSON number.
        if (!textOf(line, "item_price").empty()) unit = amountOf(line, "item_price");
        json options = json::array();
        double extras = 0;
        if (line.contains("options") && line["options"].is_array()) {
          for (const json& o : line["options"]) {
            if (!o.is_object()) continue;
            auto known = s.options.find(textOf(o, "option_id"));
            // Unknown options are dropped from the answer and add nothing to the price.
            if (known == s.options.end()) continue;
            // A missing or zero quantity counts as one.
            const double q = std::max(1.0, amountOf(o, "quantity"));
            extras += known->second.price * q;
            options.push_back({{"price_snapshot", money(known->second.price)},
                               {"name_snapshot", known->second.name},
                               {"group_name_snapshot", known->second.group},
                               {"quantity", q}});
          }
        }
        const double qty = amountOf(line, "quantity");
        item["item_price"] = money(unit);
        // Extras are per unit: a unit of 1000 with an option of 150 taken twice, at quantity 3,
        // gives (1000 + 300) * 3 = "3900.00".
        item["subtotal"] = money((unit + extras) * qty);
        item["options"] = options;
        // Rounded line by line, so that the total is the sum of the subtotals shown and not of
        // hidden fractions.
        sum += std::round((unit + extras) * qty * 100) / 100;
      }
      w.items.push_back(std::move(item));
    }
  }
  if (!priced) {
    w.total = money(paid);
    return w;
  }
  const double discount = amountOf(payment, "discount_amount");
  if (discount > 0) w.discount = money(discount);
  // The total is the lines' prices less the discount; a tax they do not
  // include comes on top of it.
  const double total = std::max(0.0, sum - discount);
  if (s.taxRate > 0) {
    // An included tax is taken out of the total: at 7.5 %, 1075 holds 1075 * 7.5 / 107.5 = 75. One
    // that is not included is worked out on top: 1000 gives 75, while the total stays 1000 and the
    // included part is "0.00".
    const double tax =
        s.taxInclusive ? total * s.taxRate / (100 + s.taxRate) : total * s.taxRate / 100;
    w.taxTotal = money(tax);
    w.taxIncluded = s.taxInclusive ? money(tax) : "0.00";
    w.taxLines.push_back(
        {{"label", s.taxLabel}, {"tax_amount", money(tax)}, {"is_inclusive", s.taxInclusive}});
  }
  w.total = money(total);
  return w;
}

json answerOf(const FakeOrders::State& s, const FakeOrders::Order& o) {
  // With exceptions switched off, parse gives a discarded value for bad JSON. It is not an object,
  // so work() treats it as an empty body.
  Worked w = work(s, json::parse(o.Body, nullptr, false));
  json a = {{"id", o.ID},
            {"order_number", o.OrderNumber},
            {"total_price", w.total},
            {"total_price_currency", "NGN"},
            {"tax_total", w.taxTotal},
            {"status", o.Status},
            {"created_at", o.CreatedAt}};
  // The two extra tax fields appear only when a tax rate applied; tax_total is sent in either
  // case, as "0.00" without one.
  if (!w.taxLines.empty()) {
    a["tax_inclusive_total"] = w.taxIncluded;
    a["tax_lines"] = w.taxLines;
  }
  return a;
}

json summaryOf(const FakeOrders::State& s, const FakeOrders::Order& o) {
  json body = json::parse(o.Body, nullptr, false);
  json j = {{"id", o.ID},
            {"order_number", o.OrderNumber},
            {"total_price", work(s, body).total},
            {"status", o.Status},
            {"created_by", {{"id", 1}, {"display_name", "Till staff"}}},
            {"created_at", o.CreatedAt},
            {"notes", body.is_object() ? textOf(body, "notes") : ""}};
  if (body.is_object() && body.contains("customer_id")) {
    j["customer"] = {{"id", 1}, {"name", "Customer " + textOf(body, "customer_id")}};
  }
  return j;
}

// Extends answerOf with the cart, the payments and the fields copied from the body; optional ones
// are left out when the body lacks them.
json detailOf(const FakeOrders::State& s, const FakeOrders::Order& o) {
  json body = json::parse(o.Body, nullptr, false);
  Worked w = work(s, body);
  json d = answerOf(s, o);
  // At most eight digits, so that std::stoi cannot overflow an int. Id "12" becomes the number 12;
  // an id with letters, or a longer one, stays a string.
  const bool numbered =
      !o.ID.empty() && o.ID.size() < 9 && o.ID.find_first_not_of("0123456789") == std::string::npos;
  d["cart"] = {{"id", numbered ? json(std::stoi(o.ID)) : json(o.ID)}, {"items", w.items}};
  d["payments"] = w.payments;
  d["source_system"] = "internal";
  if (!w.discount.empty()) d["discount_amount"] = w.discount;
  if (body.is_object()) {
    d["created_by"] = {{"id", 1}, {"display_name", "Till staff"}};
    if (!textOf(body, "notes").empty()) d["notes"] = textOf(body, "notes");
    if (body.contains("placed_via")) d["placed_via"] = body["placed_via"];
    if (body.contains("service_mode")) d["service_mode"] = body["service_mode"];
  }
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
    // A repeat changes nothing but the post count: the body, status and store of the first post
    // stay. The reference returned here and below points into the vector, so it holds only until
    // the next order is added and must be used under the lock.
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
  // Must come before the push_back, while size() is still the index the new order will get.
  if (!key.empty()) s.byKey[key] = s.orders.size();
  s.orders.push_back(std::move(o));
  return s.orders.back();
}

}  // namespace

FakeOrders::FakeOrders(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("POST", "/v1/api/orders/{store}/place-order/", [s](const RecordedRequest& r) {
    std::unique_lock lock(s->mu);
    // Waiting gives up the mutex, so other requests and ReleasePlace can go on. After 20 seconds
    // the request is answered even if still held, so a forgotten release cannot block it for good.
    s->released.wait_for(lock, std::chrono::seconds(20), [&] { return !s->held; });
    Reply reply;
    // A queued reply is sent without looking at the body, and no order is made from it.
    if (!s->queued.empty()) {
      reply = s->queued.front();
      s->queued.pop_front();
    } else {
      json body = json::parse(r.Body, nullptr, false);
      if (!body.is_object() || !body.contains("cart_items") || !body["cart_items"].is_array() ||
          body["cart_items"].empty()) {
        return Reply::JSON(400, R"({"cart_items":["This field is required."]})");
      }
      // The till posts only sales its tenders cover, so a placed sale is paid.
      const Order& o = record(*s, r, "completed");
      // Runs after record(), so the order exists although its answer is unreadable. A retry with
      // the same idempotency key finds it and raises Posts instead of making a second one.
      if (s->garble > 0) {
        --s->garble;
        reply = Reply::Text(200, "<html>accepted</html>");
      } else {
        reply = Reply::JSON(200, answerOf(*s, o).dump());
      }
    }
    // A delay set on a queued reply wins over the general one. It is only noted on the reply, so
    // the lock is not held for its length. The 400 above returns earlier and does not get it.
    if (reply.Delay.count() == 0) reply.Delay = s->delay;
    return reply;
  });
  // Drafts go through the same record() as sales but take no notice of the hold, the queued
  // replies, the garbling or the delay.
  cloud.Handle("POST", "/v1/api/orders/{store}/save-order/", [s](const RecordedRequest& r) {
    if (!json::parse(r.Body, nullptr, false).is_object()) {
      return Reply::JSON(400, R"({"detail":"JSON parse error"})");
    }
    std::lock_guard lock(s->mu);
    return Reply::JSON(200, answerOf(*s, record(*s, r, "draft")).dump());
  });
  cloud.Handle("GET", "/v1/api/stores/{store}/orders/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    std::string store = r.PathValue("store");
    std::string status = r.QueryValue("status");
    size_t limit = r.QueryValue("limit").empty() ? 20 : std::stoul(r.QueryValue("limit"));
    size_t offset = r.QueryValue("offset").empty() ? 0 : std::stoul(r.QueryValue("offset"));
    std::vector<const Order*> matching;
    // Walks backwards to put the newest first. This is the order of adding; created_at plays no
    // part. The pointers stay good because the lock is held to the end.
    for (auto it = s->orders.rbegin(); it != s->orders.rend(); ++it) {
      if (it->StoreID == store && (status.empty() || it->Status == status)) {
        matching.push_back(&*it);
      }
    }
    json results = json::array();
    for (size_t i = offset; i < matching.size() && i < offset + limit; ++i) {
      results.push_back(summaryOf(*s, *matching[i]));
    }
    // The count is that of all matches, not of the page: with 45 matches, limit 20 and offset 40
    // give 5 results and a count of 45.
    return Reply::JSON(200, json{{"results", results}, {"count", matching.size()}}.dump());
  });
  cloud.Handle("GET", "/v1/api/orders/{store}/order/{id}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    std::string id = r.PathValue("id");
    // Looked up by id only, so a set detail is served for whatever store is in the path and needs
    // no matching order; the loop below also compares the store.
    if (auto it = s->details.find(id); it != s->details.end()) return Reply::JSON(200, it->second);
    for (const Order& o : s->orders) {
      if (o.ID == id && o.StoreID == r.PathValue("store")) {
        return Reply::JSON(200, detailOf(*s, o).dump());
      }
    }
    return Reply::JSON(404, R"({"detail":"Not found."})");
  });
}

void FakeOrders::Add(std::string storeID, std::string bodyJSON, std::string status,
                     std::string createdAt) {
  // Dresses the arguments up as a request so that record() treats them as a post, folding of
  // idempotency keys included.
  RecordedRequest r;
  r.Body = std::move(bodyJSON);
  r.Params = {{"store", std::move(storeID)}};
  std::lock_guard lock(state_->mu);
  const Order& o = record(*state_, r, std::move(status));
  // record() returns a const order, so it is reached again through its id: "3" is orders[2].
  if (!createdAt.empty()) state_->orders[std::stoul(o.ID) - 1].CreatedAt = std::move(createdAt);
}

std::vector<FakeOrders::Order> FakeOrders::Orders() const {
  std::lock_guard lock(state_->mu);
  return state_->orders;
}

void FakeOrders::QueuePlaceReplies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  for (Reply& r : replies) state_->queued.push_back(std::move(r));
}

// Replaces what is left of an earlier count instead of adding to it.
void FakeOrders::GarbleNextAnswers(int n) {
  std::lock_guard lock(state_->mu);
  state_->garble = n;
}

void FakeOrders::SetPlaceDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void FakeOrders::HoldPlace() {
  std::lock_guard lock(state_->mu);
  state_->held = true;
}

void FakeOrders::ReleasePlace() {
  {
    std::lock_guard lock(state_->mu);
    // Changed under the lock, so a request that has just seen held as true cannot miss the
    // notification before it sleeps.
    state_->held = false;
  }
  state_->released.notify_all();
}

void FakeOrders::SetDetail(std::string orderID, std::string detailJSON) {
  std::lock_guard lock(state_->mu);
  state_->details[std::move(orderID)] = std::move(detailJSON);
}

// Also rewrites the status inside a detail set by hand, since that text is served in place of the
// order and would otherwise show the old one. A detail that is not a JSON object is left as it is.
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

// Adds to the catalog: an id given again is overwritten, others stay. Options are nested as
// product, then group key, then an object with a name and an options array. Products are stored
// even when the options text is unusable.
void FakeOrders::SetCatalog(std::string productsJSON, std::string optionsJSON) {
  json products = json::parse(productsJSON, nullptr, false);
  json groups = json::parse(optionsJSON, nullptr, false);
  std::lock_guard lock(state_->mu);
  if (products.is_array()) {
    for (const json& p : products) {
      if (!p.is_object()) continue;
      state_->products[textOf(p, "id")] = {textOf(p, "name"), amountOf(p, "price"), ""};
    }
  }
  if (!groups.is_object()) return;
  for (const auto& [product, byGroup] : groups.items()) {
    if (!byGroup.is_object()) continue;
    for (const auto& [key, group] : byGroup.items()) {
      if (!group.is_object() || !group.contains("options") || !group["options"].is_array()) {
        continue;
      }
      for (const json& o : group["options"]) {
        if (!o.is_object()) continue;
        state_->options[textOf(o, "id")] = {textOf(o, "name"), amountOf(o, "price"),
                                            textOf(group, "name")};
      }
    }
  }
}

void FakeOrders::SetTax(double ratePercent, std::string label, bool inclusive) {
  std::lock_guard lock(state_->mu);
  state_->taxRate = ratePercent;
  state_->taxLabel = std::move(label);
  state_->taxInclusive = inclusive;
}

// Adds to the known methods; entries without an integer id are skipped, and text that is not an
// array changes nothing.
void FakeOrders::SetPaymentMethods(std::string methodsJSON) {
  json methods = json::parse(methodsJSON, nullptr, false);
  std::lock_guard lock(state_->mu);
  if (!methods.is_array()) return;
  for (const json& m : methods) {
    if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
      state_->methods[m["id"].get<int64_t>()] = textOf(m, "name");
    }
  }
}

// Runs the same calculation as the answers do, with the catalog and tax as they stand now, and
// records no order.
std::string FakeOrders::Total(std::string_view bodyJSON) const {
  std::lock_guard lock(state_->mu);
  return work(*state_, json::parse(bodyJSON, nullptr, false)).total;
}

// Builds a detail for an order that is not stored, so it neither takes an id nor shows up in
// lists.
std::string FakeOrders::DetailFor(std::string orderID, std::string orderNumber,
                                  std::string bodyJSON, std::string status) const {
  Order o;
  o.ID = std::move(orderID);
  o.OrderNumber = std::move(orderNumber);
  o.Body = std::move(bodyJSON);
  o.Status = std::move(status);
  o.CreatedAt = base::FormatRFC3339(base::Now());
  std::lock_guard lock(state_->mu);
  return detailOf(*state_, o).dump();
}

// Writes the orders and the set details only; catalog, tax, payment methods, queued replies and
// the hold are not part of it.
std::string FakeOrders::Save() const {
  std::lock_guard lock(state_->mu);
  json orders = json::array();
  for (const Order& o : state_->orders) {
    orders.push_back({{"store_id", o.StoreID},
                      {"id", o.ID},
                      {"order_number", o.OrderNumber},
                      {"idempotency_key", o.IdempotencyKey},
                      {"status", o.Status},
                      {"body", o.Body},
                      {"posts", o.Posts},
                      {"created_at", o.CreatedAt}});
  }
  json details = json::object();
  for (const auto& [id, text] : state_->details) details[id] = text;
  return json{{"orders", orders}, {"details", details}}.dump();
}

// Reads everything into locals first and swaps it in at the end, so an error leaves the present
// orders untouched. The catalog, tax and payment methods stay as they are.
base::Status FakeOrders::Restore(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("orders") || !j["orders"].is_array()) {
    return base::Error("fakecloud: orders: not a saved order list");
  }
  std::vector<Order> orders;
  std::map<std::string, size_t> byKey;
  for (const json& o : j["orders"]) {
    if (!o.is_object()) return base::Error("fakecloud: orders: an order is not an object");
    // Filled by position, so the values must follow the order of the fields in Order.
    Order out{textOf(o, "store_id"),        textOf(o, "id"),        textOf(o, "order_number"),
              textOf(o, "idempotency_key"), textOf(o, "status"),    textOf(o, "body"),
              o.value("posts", 1),          textOf(o, "created_at")};
    // Ids and numbers follow the position, as new ones are made.
    if (out.ID != std::to_string(orders.size() + 1)) {
      return base::Error("fakecloud: orders: order " + out.ID + " is out of place");
    }
    // The key index is not in the saved text; it is rebuilt here, so posts repeated after a
    // restore are still folded.
    if (!out.IdempotencyKey.empty()) byKey[out.IdempotencyKey] = orders.size();
    orders.push_back(std::move(out));
  }
  std::map<std::string, std::string> details;
  if (j.contains("details") && j["details"].is_object()) {
    for (const auto& [id, d] : j["details"].items()) {
      if (d.is_string()) details[id] = d.get<std::string>();
    }
  }
  std::lock_guard lock(state_->mu);
  state_->orders = std::move(orders);
  state_->byKey = std::move(byKey);
  state_->details = std::move(details);
  return base::OkStatus();
}

}  // namespace viza::testing::fakecloud
