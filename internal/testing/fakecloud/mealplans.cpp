/*
 * Serves canned answers about store hours and meal plans from one State, which the setters fill
 * and the routes read afresh on each request, so an answer can be changed after the routes are
 * registered. The constructor registers the routes through one helper that finds the State, locks
 * it, turns device credentials away from staff-only routes and only then runs the route's own
 * function. The action and walk-in routes also append to the log that Actions() copies out.
 */
#include "internal/testing/fakecloud/mealplans.h"

#include <map>
#include <mutex>
#include <optional>

namespace viza::testing::fakecloud {

struct FakeMealPlans::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> hours;
  int refuseDevice = 0;
  std::map<std::string, Reply> resolutions;
  std::map<std::string, std::string> references;  // store "\n" occurrence -> json
  std::optional<Reply> actionReply;
  std::map<std::string, std::string> subscribers;
  std::vector<std::string> actions;
};

namespace {
bool deviceCredential(const RecordedRequest& rec) {
  return rec.Header.Get("Authorization").starts_with("VizaBearer ");
}
}  // namespace

FakeMealPlans::FakeMealPlans(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  // The routes hold the State weakly: once this object is destroyed, a request that still reaches
  // them gets 503 instead of touching freed memory.
  std::weak_ptr<State> weak = state_;
  auto route = [&cloud, weak](std::string method, std::string pattern, bool staffOnly,
                              std::function<Reply(State&, const RecordedRequest&)> fn) {
    cloud.Handle(std::move(method), std::move(pattern),
                 [weak, staffOnly, fn](const RecordedRequest& rec) {
                   // Declared before the lock so that it is destroyed after it: the State, and the
                   // mutex in it, outlive the unlock even if the fake goes away meanwhile.
                   auto s = weak.lock();
                   if (!s) return Reply::JSON(503, "{}");
                   // Held while fn runs, so a route function must not call the public methods:
                   // they lock the same non-recursive mutex.
                   std::lock_guard lk(s->mu);
                   // Checked ahead of fn, so a refused action leaves no trace in the log.
                   if (staffOnly && deviceCredential(rec)) {
                     return Reply::JSON(401, R"({"code":"not_authenticated"})");
                   }
                   return fn(*s, rec);
                 });
  };
  route("GET", "/v1/api/operating-hours/{store}/", false, [](State& s, const RecordedRequest& rec) {
    // Comes before the lookup, so the refusal is given even for a store without hours.
    if (s.refuseDevice != 0 && deviceCredential(rec)) {
      return Reply::JSON(s.refuseDevice, R"({"code":"permission_denied"})");
    }
    auto it = s.hours.find(rec.PathValue("store"));
    if (it == s.hours.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
    return Reply::JSON(200, it->second);
  });
  const std::string base = "/v1/api/plans/{store}/";
  for (const char* kind : {"passes/resolve/", "passes/assisted-resolve/"}) {
    route("POST", base + kind, true, [](State& s, const RecordedRequest& rec) {
      auto it = s.resolutions.find(rec.PathValue("store"));
      if (it == s.resolutions.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
      return it->second;
    });
  }
  route("GET", base + "occurrences/{occ}/", true, [](State& s, const RecordedRequest& rec) {
    // The newline keeps the two ids apart: store "1" with occurrence "23" and store "12" with "3"
    // would otherwise share a key.
    auto it = s.references.find(rec.PathValue("store") + "\n" + rec.PathValue("occ"));
    if (it == s.references.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
    return Reply::JSON(200, it->second);
  });
  route("POST", base + "occurrences/{occ}/actions/{action}/", true,
        [](State& s, const RecordedRequest& rec) {
          // Logged before the reply is chosen, so actions answered with a configured error are
          // listed too.
          s.actions.push_back(rec.Path + " " + rec.Body);
          if (s.actionReply) return *s.actionReply;
          return Reply::JSON(200, R"({"id":")" + rec.PathValue("occ") + R"(","version":1})");
        });
  route("POST", base + "subscriptions/{sub}/actions/walk-in/", true,
        [](State& s, const RecordedRequest& rec) {
          s.actions.push_back(rec.Path + " " + rec.Body);
          if (s.actionReply) return *s.actionReply;
          // Subscription "9" is answered with the id "walk-in-9".
          return Reply::JSON(200,
                             R"({"id":"walk-in-)" + rec.PathValue("sub") + R"(","version":1})");
        });
  route("GET", base + "subscriptions/", true, [](State& s, const RecordedRequest& rec) {
    auto it = s.subscribers.find(rec.PathValue("store"));
    return Reply::JSON(200, it != s.subscribers.end() ? it->second : "[]");
  });
}

FakeMealPlans::~FakeMealPlans() = default;

void FakeMealPlans::SetHours(std::string storeID, std::string json) {
  std::lock_guard lk(state_->mu);
  state_->hours[std::move(storeID)] = std::move(json);
}
void FakeMealPlans::RefuseDeviceCredential(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuseDevice = status;
}
void FakeMealPlans::SetResolution(std::string storeID, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->resolutions[std::move(storeID)] = std::move(reply);
}
void FakeMealPlans::SetOccurrenceReference(std::string storeID, std::string occurrenceID,
                                           std::string json) {
  std::lock_guard lk(state_->mu);
  state_->references[storeID + "\n" + occurrenceID] = std::move(json);
}
// One reply serves both action routes and all stores, and stays in force until another replaces
// it.
void FakeMealPlans::SetActionReply(Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->actionReply = std::move(reply);
}
void FakeMealPlans::SetSubscribers(std::string storeID, std::string json) {
  std::lock_guard lk(state_->mu);
  state_->subscribers[std::move(storeID)] = std::move(json);
}
std::vector<std::string> FakeMealPlans::Actions() const {
  std::lock_guard lk(state_->mu);
  return state_->actions;
}

}  // namespace viza::testing::fakecloud
