/*
 * Answers roster, unavailable, hand-over and task-list requests from rosters held in memory, which
 * tests fill through the setters. The constructor registers one handler per route; each takes the
 * state's mutex, lets a queued reply win, and only then looks up the store and reads or edits its
 * JSON. Handlers and methods share one State through a shared_ptr, so an edit made by a POST shows
 * up in later GETs and in Duty and Task. Duties and tasks are kept as ordered JSON, so fields this
 * code does not know pass through to the answers in their given order.
 */
#include "internal/testing/fakecloud/duties.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"

namespace viza::testing::fakecloud {

using json = nlohmann::ordered_json;

namespace {

// One store's data. The defaults double as the answer for a store that was never set up: UTC and
// empty lists.
struct Roster {
  std::string timezone = "UTC";
  json duties = json::array();
  json recent = json::array();
  std::optional<std::string> nextChangeAt;
  json tasks = json::array();
};

}  // namespace

struct FakeDuties::State {
  // Guards stores and queued. scripted and findDuty do not lock, so their callers must already
  // hold it.
  mutable std::mutex mu;
  std::map<std::string, Roster, std::less<>> stores;
  std::map<Route, std::deque<Reply>> queued;
};

namespace {

// Takes the oldest queued reply off the route's queue. A request answered this way skips the
// normal handling, so a queued reply to a POST leaves the duty and its tasks unchanged.
std::optional<Reply> scripted(FakeDuties::State& s, FakeDuties::Route route) {
  auto& q = s.queued[route];
  if (q.empty()) return std::nullopt;
  Reply r = q.front();
  q.pop_front();
  return r;
}

// With exceptions turned off, bad text parses to a discarded value, which is not an array; so bad
// text and a non-array such as {} both become an empty list.
json parseArray(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  return j.is_array() ? j : json::array();
}

Reply snapshot(const Roster& r) {
  json j;
  j["as_of"] = base::FormatRFC3339(std::chrono::system_clock::now());
  j["timezone"] = r.timezone;
  j["duties"] = r.duties;
  j["recent_duties"] = r.recent;
  if (r.nextChangeAt) j["next_change_at"] = *r.nextChangeAt;
  return Reply::JSON(200, j.dump());
}

// The pointer leads into the roster's own array, so edits through it change the stored duty, and
// it may be used only while the lock is held. Recent duties are not searched, and the first of
// duplicate ids wins. Entries must be objects, as value() throws on other JSON types.
json* findDuty(Roster& r, std::string_view id) {
  for (json& d : r.duties) {
    if (d.value("id", std::string()) == id) return &d;
  }
  return nullptr;
}

Reply notFound() { return Reply::JSON(404, R"({"detail":"Not found."})"); }

}  // namespace

FakeDuties::FakeDuties(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;

  cloud.Handle("GET", "/v1/api/rosters/{store}/duties/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (auto q = scripted(*s, Route::kDuties)) return *q;
    auto it = s->stores.find(r.PathValue("store"));
    // An unknown store reads as an empty roster here, while the POST handlers answer 404 for it.
    if (it == s->stores.end()) return snapshot(Roster{});
    return snapshot(it->second);
  });
  cloud.Handle("POST", "/v1/api/rosters/{store}/duties/{duty}/unavailable/",
               [s](const RecordedRequest& r) {
                 std::lock_guard lock(s->mu);
                 if (auto q = scripted(*s, Route::kUnavailable)) return *q;
                 auto it = s->stores.find(r.PathValue("store"));
                 if (it == s->stores.end()) return notFound();
                 json* d = findDuty(it->second, r.PathValue("duty"));
                 if (d == nullptr) return notFound();
                 json body = json::parse(r.Body, nullptr, false);
                 // Checked before the first edit, so a 400 leaves the duty and its revision as
                 // they were.
                 if (!body.is_object() || !body.contains("reason") || !body["reason"].is_string()) {
                   return Reply::JSON(400, R"({"reason":["This field is required."]})");
                 }
                 (*d)["status"] = "revoked";
                 (*d)["reason"] = body["reason"];
                 (*d)["revision"] = d->value("revision", 0) + 1;
                 return snapshot(it->second);
               });
  cloud.Handle(
      "POST", "/v1/api/rosters/{store}/duties/{duty}/handover/", [s](const RecordedRequest& r) {
        std::lock_guard lock(s->mu);
        if (auto q = scripted(*s, Route::kHandover)) return *q;
        auto it = s->stores.find(r.PathValue("store"));
        if (it == s->stores.end()) return notFound();
        const std::string id = r.PathValue("duty");
        json* d = findDuty(it->second, id);
        if (d == nullptr) return notFound();
        json body = json::parse(r.Body, nullptr, false);
        if (!body.is_object() || !body.contains("task_ids") || !body["task_ids"].is_array()) {
          return Reply::JSON(400, R"({"task_ids":["This field is required."]})");
        }
        // A task moves only when it is both asked for and assigned to this duty; other ids, and
        // entries that are not strings, are passed over without an error.
        for (const json& want : body["task_ids"]) {
          for (json& t : it->second.tasks) {
            if (want.is_string() && t.value("id", std::string()) == want.get<std::string>() &&
                t.value("duty_assignment_id", std::string()) == id) {
              t["status"] = "transferred";
            }
          }
        }
        (*d)["handover_notes"] = body.value("notes", std::string());
        (*d)["revision"] = d->value("revision", 0) + 1;
        return snapshot(it->second);
      });
  cloud.Handle("GET", "/v1/api/tasks/{store}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (auto q = scripted(*s, Route::kTasks)) return *q;
    json page = {
        {"count", 0}, {"next", nullptr}, {"previous", nullptr}, {"results", json::array()}};
    auto it = s->stores.find(r.PathValue("store"));
    if (it == s->stores.end()) return Reply::JSON(200, page.dump());
    const std::string duty = r.QueryValue("duty_assignment_id");
    const std::string status = r.QueryValue("status");
    std::vector<json> match;
    for (const json& t : it->second.tasks) {
      // An empty filter lets every task through; a task lacking the field does not match a filter
      // that is set.
      if (!duty.empty() && t.value("duty_assignment_id", std::string()) != duty) continue;
      if (!status.empty() && t.value("status", std::string()) != status) continue;
      match.push_back(t);
    }
    int number = std::max(1, std::atoi(r.QueryValue("page").c_str()));
    int size = std::clamp(std::atoi(r.QueryValue("page_size").c_str()), 1, 100);
    // A missing page_size was clamped from 0 to 1 above, so it is put back to 100. Given sizes are
    // held to the range: 0 becomes 1 and 500 becomes 100.
    if (r.QueryValue("page_size").empty()) size = 100;
    // With 5 matches, page 2 and page_size 2 give from = 2, so items 2 and 3 are sent and next
    // names page 3. Page 3 starts at 4, and 4 + 2 is not below 5, so next stays null.
    const std::size_t from = std::size_t(number - 1) * std::size_t(size);
    for (std::size_t i = from; i < match.size() && i < from + std::size_t(size); ++i) {
      page["results"].push_back(match[i]);
    }
    page["count"] = match.size();
    if (from + std::size_t(size) < match.size()) {
      page["next"] =
          "/v1/api/tasks/" + r.PathValue("store") + "/?page=" + std::to_string(number + 1);
    }
    return Reply::JSON(200, page.dump());
  });
}

// Replaces the zone and both duty lists but keeps the store's next_change_at and tasks, so the
// setters can be called in any order.
void FakeDuties::SetRoster(std::string storeID, std::string timezone, std::string dutiesJSON,
                           std::string recentJSON) {
  std::lock_guard lock(state_->mu);
  Roster& r = state_->stores[storeID];
  r.timezone = std::move(timezone);
  r.duties = parseArray(dutiesJSON);
  r.recent = parseArray(recentJSON);
}

void FakeDuties::SetNextChangeAt(std::string storeID, std::optional<std::string> at) {
  std::lock_guard lock(state_->mu);
  state_->stores[storeID].nextChangeAt = std::move(at);
}

void FakeDuties::SetTasks(std::string storeID, std::string tasksJSON) {
  std::lock_guard lock(state_->mu);
  state_->stores[storeID].tasks = parseArray(tasksJSON);
}

void FakeDuties::Queue(Route route, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  for (Reply& r : replies) state_->queued[route].push_back(std::move(r));
}

std::optional<std::string> FakeDuties::Duty(std::string_view storeID, std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->stores.find(storeID);
  if (it == state_->stores.end()) return std::nullopt;
  for (const json& d : it->second.duties) {
    if (d.value("id", std::string()) == id) return d.dump();
  }
  return std::nullopt;
}

std::optional<std::string> FakeDuties::Task(std::string_view storeID, std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->stores.find(storeID);
  if (it == state_->stores.end()) return std::nullopt;
  for (const json& t : it->second.tasks) {
    if (t.value("id", std::string()) == id) return t.dump();
  }
  return std::nullopt;
}

}  // namespace viza::testing::fakecloud
