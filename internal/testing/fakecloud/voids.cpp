/*
 * Plays the server side of voiding orders and tabs: a post makes a void record, decisions and
 * refund confirmations move it on, and the list shows what is still open. Each handler takes the
 * one mutex and first looks for a queued reply for its route, which replaces the normal handling
 * altogether. Records are JSON objects changed in place, so later answers and Void show the
 * current state. The order hook runs under that mutex when a void becomes completed, whether by
 * the post, an approval or SetStatus. Pushes to a device go out through the cloud, after the lock
 * is released.
 */
#include "internal/testing/fakecloud/voids.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace viza::testing::fakecloud {

using json = nlohmann::ordered_json;

struct FakeVoids::State {
  mutable std::mutex mu;
  // Wakes decision requests that wait for holdDecisions to turn false.
  std::condition_variable cv;
  bool holdDecisions = false;
  // Kept beside the map because the map sorts ids as text, which puts "v10" before "v2".
  std::vector<std::string> order;     // ids in arrival order
  std::map<std::string, json> voids;  // by id
  // Client request id to void id, so that a repeated post finds the void it made.
  std::map<std::string, std::string> byCRID;
  std::map<Route, std::deque<Reply>> queued;
  // The status and refunds below apply to voids made later, not to those already stored.
  std::string newStatus = "completed";
  json newRefunds = json::array();
  int next = 0;
  std::function<void(const std::string&)> onOrderVoided;
};

namespace {

// Tells whether a void still needs someone to act. A completed one does while a till refund is
// "required": with refunds "returned" and "required" it is open, and it closes once the second is
// returned too.
bool open(const json& v) {
  const std::string st = v.value("status", std::string());
  if (st == "pending_approval" || st == "approved") return true;
  if (st != "completed" || !v.contains("till_refunds")) return false;
  for (const json& r : v["till_refunds"]) {
    if (r.value("status", std::string()) == "required") return true;
  }
  return false;
}

// Takes the next queued reply of the route, if there is one. The caller must hold the mutex.
std::optional<Reply> scripted(FakeVoids::State& s, FakeVoids::Route route) {
  auto& q = s.queued[route];
  if (q.empty()) return std::nullopt;
  Reply r = q.front();
  q.pop_front();
  return r;
}

// Tells the hook of an order void that has just become completed.
void voided(const FakeVoids::State& s, const json& v) {
  // Callers make sure that the void was not completed before; this checks only the status it has
  // now.
  if (!s.onOrderVoided || v.value("status", std::string()) != "completed") return;
  auto it = v.find("order_id");
  if (it == v.end() || it->is_null()) return;
  // A numeric order id is passed on as its text, 42 as "42". Tab voids have an empty order id and
  // so never reach the hook.
  const std::string order = it->is_string() ? it->get<std::string>() : it->dump();
  if (!order.empty()) s.onOrderVoided(order);
}

Reply one(const json& v) { return Reply::JSON(200, json{{"void", v}}.dump()); }

// Gives "" for a missing key, a value that is no string and a body that failed to parse, so
// handlers need no checks of their own.
std::string str(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

}  // namespace

FakeVoids::FakeVoids(FakeCloud& cloud) : cloud_(cloud), state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  FakeCloud* c = &cloud;

  // Makes the void of a post, or answers the one its request id made.
  auto make = [s](const RecordedRequest& r, const json& body, const std::string& order,
                  const std::string& clientRef) {
    const std::string crid = str(body, "client_request_id");
    if (!crid.empty()) {
      // A repeat answers the void as it stands now, perhaps already decided, and neither adds a
      // record nor calls the hook. Posts without a request id each make a new void.
      if (auto it = s->byCRID.find(crid); it != s->byCRID.end()) return one(s->voids[it->second]);
    }
    json v;
    // Counts up before use, so the first id is "v1".
    v["id"] = "v" + std::to_string(++s->next);
    v["order_id"] = order;
    v["order_number"] = "";  // the order's number is not the void's to invent
    v["client_ref"] = clientRef;
    v["status"] = s->newStatus;
    v["approval_mode"] = s->newStatus == "pending_approval" ? "manager" : "self";
    v["reason_code"] = str(body, "reason_code");
    v["reason_note"] = str(body, "reason_note");
    v["requested_by"] = {{"id", "12"}, {"name", "Ann Obi"}};
    // A void that starts out pending has no refunds yet; SetStatus fills them in when it completes
    // the void.
    v["till_refunds"] = s->newStatus == "completed" ? s->newRefunds : json::array();
    v["currency"] = "NGN";
    v["created_at"] = "2026-12-10T12:00:00Z";
    v["requested_device"] =
        body.is_object() && body.contains("device_id") && body["device_id"].is_string()
            ? body["device_id"].get<std::string>()
            : "";
    v["client_request_id"] = crid;
    v["store_id"] = r.PathValue("store");
    const std::string id = v["id"];
    s->voids[id] = v;
    s->order.push_back(id);
    if (!crid.empty()) s->byCRID[crid] = id;
    // Comes after the record is stored, and does nothing unless new voids start as completed.
    voided(*s, v);
    return one(v);
  };

  cloud.Handle("POST", "/v1/api/orders/{store}/{order}/actions/void/",
               [s, c, make](const RecordedRequest& r) {
                 std::lock_guard lock(s->mu);
                 // Runs before the device check, so a queued reply also answers a post without
                 // proof.
                 if (auto q = scripted(*s, Route::kOrderVoid)) return *q;
                 json body = json::parse(r.Body, nullptr, false);
                 if (body.is_object() && body.value("offline", false)) {
                   const std::string dev = str(body, "device_id");
                   const std::string token = r.Header.Get("X-Viza-Device-Token");
                   // Both values must be non-empty, since otherwise a device with no token would
                   // match a request with no header. The token must be the current one of the
                   // device named in the body.
                   if (dev.empty() || token.empty() || c->DeviceTokens(dev).first != token) {
                     return Reply::JSON(401, R"({"code":"device_proof_required"})");
                   }
                 }
                 return make(r, body, r.PathValue("order"), "");
               });
  cloud.Handle("POST", "/v1/api/orders/{store}/tab-voids/", [s, make](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (auto q = scripted(*s, Route::kTabVoid)) return *q;
    json body = json::parse(r.Body, nullptr, false);
    // A tab has no order yet, so the client's own reference identifies it.
    return make(r, body, "", str(body, "client_ref"));
  });
  cloud.Handle("GET", "/v1/api/orders/{store}/voids/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (auto q = scripted(*s, Route::kList)) return *q;
    const std::string store = r.PathValue("store");
    const std::string device = r.QueryValue("device_id");
    const bool waiting = r.QueryValue("status") == "waiting";
    json list = json::array();
    for (const auto& id : s->order) {
      const json& v = s->voids[id];
      if (v.value("store_id", std::string()) != store) continue;
      // Here the store's voids are listed whatever their status or device; the device filter
      // applies only to the open list below.
      if (waiting) {
        list.push_back(v);  // the till filters what is not waiting
        continue;
      }
      if (!open(v)) continue;
      // Without a device_id in the query, open voids of all the store's devices are listed.
      if (!device.empty() && v.value("requested_device", std::string()) != device) continue;
      list.push_back(v);
    }
    return Reply::JSON(200, json{{"voids", list}}.dump());
  });
  cloud.Handle("GET", "/v1/api/orders/{store}/voids/{id}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (auto q = scripted(*s, Route::kOne)) return *q;
    auto it = s->voids.find(r.PathValue("id"));
    if (it == s->voids.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
    return one(it->second);
  });
  // Registered before the confirmation, which must win over {verb}.
  cloud.Handle("POST", "/v1/api/orders/{store}/voids/{id}/{verb}/", [s](const RecordedRequest& r) {
    // A unique_lock is needed because the wait gives up the mutex, which lets other routes, and
    // ReleaseDecisions itself, go on meanwhile.
    std::unique_lock lock(s->mu);
    // The limit keeps a forgotten release from blocking the request forever; after 60 seconds the
    // decision is handled as if released.
    s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return !s->holdDecisions; });
    // Looked up after the wait, so a reply queued while decisions are held still applies.
    if (auto q = scripted(*s, Route::kDecision)) return *q;
    auto it = s->voids.find(r.PathValue("id"));
    if (it == s->voids.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
    json& v = it->second;
    // A void can be decided once: a second approval, or a withdrawal after a rejection, answers
    // 409 and changes nothing.
    if (v.value("status", std::string()) != "pending_approval") {
      return Reply::JSON(409, R"({"code":"already_decided"})");
    }
    json body = json::parse(r.Body, nullptr, false);
    const std::string verb = r.PathValue("verb");
    if (verb == "approve") {
      // Approval completes the void at once, without stopping at "approved". The check above
      // ensures that it was pending, so the hook is told just once.
      v["status"] = "completed";
      v["decision_note"] = str(body, "note");
      v["decided_by"] = {{"id", "7"}, {"name", "Mo Manager"}};
      voided(*s, v);
    } else if (verb == "reject") {
      v["status"] = "rejected";
      v["decision_note"] = str(body, "note");
      v["decided_by"] = {{"id", "7"}, {"name", "Mo Manager"}};
    } else if (verb == "withdraw") {
      // A withdrawal ends in the same status as a rejection; the "withdrawn" flag, and no
      // "decided_by", tell them apart.
      v["status"] = "rejected";
      v["withdrawn"] = true;
    } else {
      return Reply::JSON(404, R"({"detail":"Not found."})");
    }
    return one(v);
  });
  cloud.Handle("POST", "/v1/api/orders/{store}/voids/{id}/confirm-returned/",
               [s](const RecordedRequest& r) {
                 std::lock_guard lock(s->mu);
                 if (auto q = scripted(*s, Route::kConfirm)) return *q;
                 auto it = s->voids.find(r.PathValue("id"));
                 if (it == s->voids.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
                 json body = json::parse(r.Body, nullptr, false);
                 if (!body.is_object() || !body.contains("payment_id")) {
                   return Reply::JSON(400, R"({"detail":"payment_id is required"})");
                 }
                 const json& pid = body["payment_id"];
                 // Ids are compared as text, so a payment_id of 17 matches "17" in the refund and
                 // the other way round.
                 const std::string want = pid.is_string() ? pid.get<std::string>() : pid.dump();
                 for (json& refund : it->second["till_refunds"]) {
                   const json& have = refund["payment_id"];
                   std::string id = have.is_string() ? have.get<std::string>() : have.dump();
                   if (id != want) continue;
                   // The earlier status is not looked at, so a repeated confirmation succeeds and
                   // overwrites the reference.
                   refund["status"] = "returned";
                   refund["reference"] = str(body, "reference");
                   return one(it->second);
                 }
                 return Reply::JSON(400, R"({"detail":"no such refund"})");
               });
}

void FakeVoids::SetNewStatus(std::string status) {
  std::lock_guard lock(state_->mu);
  state_->newStatus = std::move(status);
}

void FakeVoids::SetNewRefunds(std::string tillRefundsJSON) {
  std::lock_guard lock(state_->mu);
  state_->newRefunds = json::parse(tillRefundsJSON, nullptr, false);
  // Text that is no JSON list counts as no refunds.
  if (!state_->newRefunds.is_array()) state_->newRefunds = json::array();
}

void FakeVoids::HoldDecisions() {
  std::lock_guard lock(state_->mu);
  state_->holdDecisions = true;
}

void FakeVoids::ReleaseDecisions() {
  {
    // The flag changes under the mutex so that a waiting request cannot miss it; the lock ends
    // before the notify so that woken requests can take it at once.
    std::lock_guard lock(state_->mu);
    state_->holdDecisions = false;
  }
  state_->cv.notify_all();
}

void FakeVoids::Queue(Route route, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  // Adds behind replies still waiting for the route; each answers one request.
  for (Reply& r : replies) state_->queued[route].push_back(std::move(r));
}

Reply FakeVoids::Refusal(int status, std::string code, std::string voidJSON) {
  // Only builds the reply; it takes effect once passed to Queue. The code "already_decided" gives
  // the detail "refused: already_decided".
  json body = {{"code", code}, {"detail", "refused: " + code}};
  if (!voidJSON.empty()) body["void"] = json::parse(voidJSON, nullptr, false);
  return Reply::JSON(status, body.dump());
}

void FakeVoids::Put(std::string voidJSON) {
  json v = json::parse(voidJSON, nullptr, false);
  // Text that is no object, or has no id, is ignored without an error.
  if (!v.is_object() || !v.contains("id")) return;
  const std::string id = v["id"].is_string() ? v["id"].get<std::string>() : v["id"].dump();
  std::lock_guard lock(state_->mu);
  // Replacing a void keeps its place in the list. The hook is not called, even for a completed
  // void, and a client request id in the text is not registered for repeats.
  if (!state_->voids.contains(id)) state_->order.push_back(id);
  state_->voids[id] = std::move(v);
}

std::optional<std::string> FakeVoids::Void(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->voids.find(std::string(id));
  if (it == state_->voids.end()) return std::nullopt;
  return it->second.dump();
}

std::vector<std::string> FakeVoids::IDs() const {
  std::lock_guard lock(state_->mu);
  return state_->order;
}

void FakeVoids::SetStatus(std::string_view id, std::string status) {
  std::lock_guard lock(state_->mu);
  auto it = state_->voids.find(std::string(id));
  if (it == state_->voids.end()) return;
  // Read before the change, so that setting "completed" twice calls the hook only the first time.
  const bool was = it->second.value("status", std::string()) == "completed";
  it->second["status"] = status;
  // Refunds the void already has are kept; the current set is used only when there are none.
  if (status == "completed" && it->second["till_refunds"].empty()) {
    it->second["till_refunds"] = state_->newRefunds;
  }
  if (!was) voided(*state_, it->second);
}

void FakeVoids::OnOrderVoided(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  // The hook runs with the mutex held, so it must not call back into this object, which would lock
  // the same mutex again.
  state_->onOrderVoided = std::move(fn);
}

base::Status FakeVoids::PushUpdated(std::string_view deviceID, std::string_view id) {
  std::string text;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->voids.find(std::string(id));
    if (it == state_->voids.end()) return base::Error("no void " + std::string(id));
    // The text is made under the lock and sent after it, so the send never holds up the routes.
    text = json{{"type", "void.updated"}, {"void", it->second}}.dump();
  }
  return cloud_.SendToDevice(deviceID, text);
}

base::Status FakeVoids::PushChanged(std::string_view deviceID) {
  // Names no void, so there is nothing to look up and no need for the lock.
  return cloud_.SendToDevice(deviceID, R"({"type":"voids.changed"})");
}

}  // namespace viza::testing::fakecloud
