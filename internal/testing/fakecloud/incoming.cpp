/*
 * Plays the server side of a store's incoming orders for tests, over HTTP routes and a WebSocket
 * channel. The constructor registers handlers on a FakeCloud, and the test's setters and those
 * handlers meet in one State guarded by its mutex. Requests read or change the stored JSON
 * entries, and posted actions are logged for the test to read back. Each channel connection runs
 * its own read loop in ServeChannel, which records messages and closes and wakes the waiting
 * methods through the shared condition variable. Refusals and holds stay in force until the test
 * resets them.
 */
#include "internal/testing/fakecloud/incoming.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/net/http_server.h"

namespace viza::testing::fakecloud {

namespace {

constexpr int kDefaultPageSize = 20;

struct Channel {
  // Holds only connections whose read loop is still running, in the order they were accepted, so
  // the back is the newest.
  std::vector<std::shared_ptr<base::WebSocketConn>> open;
  std::vector<std::string> received;
  // Counts accepted connections and never goes down, so a reconnect shows as 2 even when only one
  // connection is open.
  int connections = 0;
  // How each channel that ended with a close frame was closed, in order.
  std::vector<base::CloseError> closes;
};

// A missing key and a value that is not a string both give "", so an entry whose id is a JSON
// number cannot be found by its digits.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Empty pieces are dropped: "a,,b" gives a and b, and "" gives an empty list, which List takes as
// no status filter.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// std::stoi throws when there are no leading digits or the number is out of range, and both end in
// the fallback. Trailing text is ignored, so "12x" gives 12.
int IntOr(const std::string& s, int fallback) {
  if (s.empty()) return fallback;
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// State shared by the test's thread and the request handlers. Refused, Find, List and Act take no
// lock themselves and must be called with mu held; ServeChannel locks mu itself, so it must be
// called without it.
struct FakeIncomingOrders::State {
  mutable std::mutex mu;
  // One condition variable serves waiters with different conditions (holds, channels, closes), so
  // a change must use notify_all; notify_one could wake a waiter whose condition is still false
  // and leave the right one asleep.
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> entries;
  std::map<std::string, std::string, std::less<>> details;    // store + "\n" + entry
  std::map<std::string, std::string, std::less<>> timelines;  // store + "\n" + entry
  // An entry here overrides the number of stored entries that the count route would otherwise
  // report.
  std::map<std::string, int64_t, std::less<>> counts;
  Reply fanOut = Reply::JSON(200, R"({"jobs": [], "routed": 0})");
  int refuseDevice = 0;
  int refuseStaff = 0;
  std::vector<std::string> actions;
  int refuseChannel = 0;
  // How long a channel dial waits before it is checked and answered; zero means no wait.
  std::chrono::milliseconds hold{0};
  bool holdActions = false;
  bool holdLists = false;
  // Number of list requests whose answer is already built but still held back.
  int listsHeld = 0;
  std::string channelToken;
  std::map<std::string, Channel, std::less<>> channels;

  // The Authorization scheme picks which refusal applies: the device prefix uses refuseDevice, and
  // everything else, a missing header included, uses refuseStaff. A status of 0 means the request
  // goes through.
  std::optional<Reply> Refused(const RecordedRequest& rec) const {
    const bool device = rec.Header.Get("Authorization").starts_with("VizaBearer ");
    int status = device ? refuseDevice : refuseStaff;
    if (status == 0) return std::nullopt;
    return Reply::JSON(status, status == 401 ? R"({"code":"token_not_valid"})"
                                             : R"({"code":"permission_denied"})");
  }

  // The pointer goes into the entries vector, so it is valid only while mu stays held and no entry
  // is added or removed.
  nlohmann::json* Find(std::string_view store, std::string_view id) {
    auto it = entries.find(store);
    if (it == entries.end()) return nullptr;
    for (auto& e : it->second) {
      if (Text(e, "id") == id) return &e;
    }
    return nullptr;
  }

  // Filters, sorts, then cuts out one page. The count in the reply is the number of matches before
  // paging, so a page past the end has empty results but the full count.
  Reply List(const RecordedRequest& rec) {
    const std::string store = rec.PathValue("store");
    std::vector<std::string> statuses = SplitComma(rec.QueryValue("status"));
    const std::string channel = rec.QueryValue("channel");
    // Page and size are raised to at least 1, so page=0 or a negative value cannot make the offset
    // below negative.
    const int page = std::max(1, IntOr(rec.QueryValue("page"), 1));
    const int size = std::max(1, IntOr(rec.QueryValue("page_size"), kDefaultPageSize));
    std::vector<nlohmann::json> match;
    if (auto it = entries.find(store); it != entries.end()) {
      for (const auto& e : it->second) {
        if (!statuses.empty() &&
            std::find(statuses.begin(), statuses.end(), Text(e, "status")) == statuses.end()) {
          continue;
        }
        if (!channel.empty() && Text(e, "channel") != channel) continue;
        match.push_back(e);
      }
    }
    // Compares created_at as text, newest first, which follows time only if the timestamps share
    // one format and zone. The stable sort keeps entries with equal times in the order they were
    // added.
    std::stable_sort(match.begin(), match.end(), [](const auto& a, const auto& b) {
      return Text(a, "created_at") > Text(b, "created_at");
    });
    nlohmann::json results = nlohmann::json::array();
    // Page 2 with size 20 starts at index 20 and ends before 40. The casts come before the
    // multiplication because the product of two ints could overflow.
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
    for (size_t i = from; i < match.size() && i < from + size; ++i) results.push_back(match[i]);
    nlohmann::json body = {{"count", match.size()}, {"results", results}};
    return Reply::JSON(200, body.dump());
  }

  Reply Act(const RecordedRequest& rec, const std::string& action) {
    const std::string store = rec.PathValue("store");
    const std::string id = rec.PathValue("entry");
    // Logged before the lookup, so an action on an unknown entry is still recorded although it
    // gets a 404. A refused request never reaches this point and is not logged.
    actions.push_back(action + " " + id + " " + rec.Body);
    nlohmann::json* e = Find(store, id);
    if (e == nullptr) return Reply::JSON(404, R"({"detail":"Not found."})");
    if (action == "accept" || action == "restock-and-accept") (*e)["status"] = "accepted";
    if (action == "reject") (*e)["status"] = "rejected";
    // A decided order needs no one any more: the till reads that from the
    // capabilities, not the status.
    if (action != "acknowledge" && e->contains("capabilities")) {
      auto& c = (*e)["capabilities"];
      c["is_unresolved"] = false;
      c["can_accept"] = false;
      c["can_reject"] = false;
    }
    if (action == "acknowledge") (*e)["acknowledged_at"] = "2026-01-01T00:00:00Z";
    return Reply::JSON(200, "{}");
  }

  void ServeChannel(base::Request& req, base::Response& res, const std::string& store);
};

void FakeIncomingOrders::State::ServeChannel(base::Request& req, base::Response& res,
                                             const std::string& store) {
  // The hold is copied out so that the wait runs without mu; waiting with it held would block the
  // other handlers and the test's own calls.
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(mu);
    wait = hold;
  }
  // If the request's context ends during the wait, there is no one to answer and the dial is
  // dropped.
  if (wait.count() > 0 && !req.Ctx.WaitFor(wait)) return;
  {
    std::lock_guard lk(mu);
    // Checked after the hold, so a refusal set while a dial is waiting still applies to it.
    if (refuseChannel != 0) {
      res.JSON(refuseChannel, "{\"error\":\"refused\"}\n");
      return;
    }
    const std::string auth = req.Header.Get("Authorization");
    // The prefix is 11 characters long, so a size of 11 means an empty token. With no expected
    // token set, any token that is not empty passes.
    if (!auth.starts_with("VizaBearer ") || auth.size() == 11 ||
        (!channelToken.empty() && auth != "VizaBearer " + channelToken)) {
      res.JSON(401, "{\"code\":\"token_not_valid\"}\n");
      return;
    }
    if (req.Header.Get("X-App-Version").empty()) {
      res.JSON(400, "{\"error\":\"missing app version\"}\n");
      return;
    }
  }
  auto accepted = base::AcceptWebSocket(req, res);
  if (!accepted.ok()) return;
  std::shared_ptr<base::WebSocketConn> conn = std::move(accepted).value();
  {
    std::lock_guard lk(mu);
    Channel& c = channels[store];
    // The connection is published and counted in one locked step, so a waiter never sees the count
    // raised without the connection being open.
    c.open.push_back(conn);
    ++c.connections;
    cv.notify_all();
  }
  for (;;) {
    // The read blocks with mu free; the lock is taken only once there is a result to store.
    auto msg = conn->ReadText(req.Ctx);
    std::lock_guard lk(mu);
    if (!msg.ok()) {
      // Only an end reported as a CloseError is recorded. Other read failures end the loop without
      // adding to closes.
      if (const base::CloseError* ce = base::As<base::CloseError>(msg.error())) {
        channels[store].closes.push_back(*ce);
        cv.notify_all();
      }
      break;
    }
    channels[store].received.push_back(std::move(msg).value());
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    // Looks the channel up again and removes just this connection, since others for the same store
    // may still be open.
    std::erase(channels[store].open, conn);
    cv.notify_all();
  }
  if (base::Status st = conn->Close(base::kCloseNormal, ""); !st.ok()) {
    // The till has gone already; nothing is left to tell it.
  }
}

FakeIncomingOrders::FakeIncomingOrders(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  // The handlers keep only a weak reference, so the cloud's routes do not keep the state alive
  // once this object is gone; they answer 503 instead.
  std::weak_ptr<State> weak = state_;
  auto route = [&cloud, weak](std::string method, std::string pattern,
                              std::function<Reply(State&, const RecordedRequest&)> fn,
                              bool holdable = false) {
    cloud.Handle(std::move(method), std::move(pattern),
                 [weak, fn, holdable](const RecordedRequest& rec) {
                   // The strong reference is declared before the lock, so the lock is released
                   // first and the mutex cannot be destroyed while still held.
                   auto s = weak.lock();
                   if (!s) return Reply::JSON(503, "{}");
                   std::unique_lock lk(s->mu);
                   // The wait frees mu, so the test can go on and release it. After 20 seconds the
                   // action goes ahead anyway, and refusals are checked only then.
                   if (holdable)
                     s->cv.wait_for(lk, std::chrono::seconds(20), [&] { return !s->holdActions; });
                   if (auto refused = s->Refused(rec)) return *refused;
                   return fn(*s, rec);
                 });
  };
  const std::string base = "/v1/api/stores/incoming-orders/{store}/";
  // A held list is answered as things stood when it arrived.
  cloud.Handle("GET", base, [weak](const RecordedRequest& rec) {
    auto s = weak.lock();
    if (!s) return Reply::JSON(503, "{}");
    std::unique_lock lk(s->mu);
    // Built before the hold, so entries added or removed while the request waits do not show in
    // its reply.
    Reply reply = [&] {
      if (auto refused = s->Refused(rec)) return *refused;
      return s->List(rec);
    }();
    if (s->holdLists) {
      ++s->listsHeld;
      s->cv.wait_for(lk, std::chrono::seconds(20), [&] { return !s->holdLists; });
      --s->listsHeld;
    }
    return reply;
  });
  route("GET", base + "{entry}/", [](State& s, const RecordedRequest& rec) {
    const std::string store = rec.PathValue("store");
    const std::string id = rec.PathValue("entry");
    // A detail set by the test wins over the stored entry and is returned as is, so later actions
    // on the entry do not show in it.
    if (auto it = s.details.find(store + "\n" + id); it != s.details.end()) {
      return Reply::JSON(200, it->second);
    }
    if (nlohmann::json* e = s.Find(store, id)) return Reply::JSON(200, e->dump());
    return Reply::JSON(404, R"({"detail":"Not found."})");
  });
  route("GET", base + "{entry}/timeline/", [](State& s, const RecordedRequest& rec) {
    auto it = s.timelines.find(rec.PathValue("store") + "\n" + rec.PathValue("entry"));
    return Reply::JSON(200, it != s.timelines.end() ? it->second : "[]");
  });
  // These routes are holdable; the read routes and the station-tickets route are not affected by
  // HoldActions.
  for (const char* action : {"accept", "restock-and-accept", "reject", "acknowledge"}) {
    route(
        "POST", base + "{entry}/" + action + "/",
        [action](State& s, const RecordedRequest& rec) { return s.Act(rec, action); }, true);
  }
  route(
      "POST", base + "{entry}/fulfillment/transition/",
      [](State& s, const RecordedRequest& rec) { return s.Act(rec, "transition"); }, true);
  route("GET", base + "count/", [](State& s, const RecordedRequest& rec) {
    const std::string store = rec.PathValue("store");
    int64_t n = 0;
    // Without a set count, the fallback is the number of all stored entries, whatever their
    // status.
    if (auto it = s.counts.find(store); it != s.counts.end()) {
      n = it->second;
    } else if (auto e = s.entries.find(store); e != s.entries.end()) {
      n = static_cast<int64_t>(e->second.size());
    }
    return Reply::JSON(200, nlohmann::json{{"count", n}}.dump());
  });
  route("POST", "/v1/api/print-jobs/{store}/station-tickets/",
        [](State& s, const RecordedRequest& rec) {
          s.actions.push_back("station-tickets " + rec.PathValue("store") + " " + rec.Body);
          return s.fanOut;
        });
  cloud.HandleRaw("GET", "/ws/incoming-orders/{store}/",
                  [weak](base::Request& req, base::Response& res, const RecordedRequest& rec) {
                    // The strong reference lasts as long as the connection is served, so the read
                    // loop can still use the state after the destructor has run.
                    if (auto s = weak.lock()) s->ServeChannel(req, res, rec.PathValue("store"));
                  });
}

FakeIncomingOrders::~FakeIncomingOrders() {
  // Connections are copied under the lock and closed outside it, because their read loops need mu
  // to record the close and remove themselves.
  std::vector<std::shared_ptr<base::WebSocketConn>> conns;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [store, c] : state_->channels)
      conns.insert(conns.end(), c.open.begin(), c.open.end());
  }
  for (auto& c : conns) {
    if (base::Status st = c->Close(base::kCloseGoingAway, "server going away"); !st.ok()) {
      // Already closed by the till.
    }
  }
}

// Text that is not valid JSON makes parse throw, so the error surfaces in the test that supplied
// it.
void FakeIncomingOrders::AddEntry(std::string storeID, std::string entryJSON) {
  std::lock_guard lk(state_->mu);
  state_->entries[storeID].push_back(nlohmann::json::parse(entryJSON));
}

// One lock covers the whole batch, so a list request cannot be answered from a half-added one.
void FakeIncomingOrders::AddEntries(std::string storeID,
                                    const std::vector<std::string>& entryJSONs) {
  std::lock_guard lk(state_->mu);
  for (const std::string& e : entryJSONs) {
    state_->entries[storeID].push_back(nlohmann::json::parse(e));
  }
}

// Removes every entry with this id. Details, timelines and a set count for the store stay in
// place.
void FakeIncomingOrders::RemoveEntry(std::string_view storeID, std::string_view entryID) {
  std::lock_guard lk(state_->mu);
  if (auto it = state_->entries.find(storeID); it != state_->entries.end()) {
    std::erase_if(it->second, [&](const nlohmann::json& e) { return Text(e, "id") == entryID; });
  }
}

void FakeIncomingOrders::SetDetail(std::string storeID, std::string entryID, std::string json) {
  std::lock_guard lk(state_->mu);
  state_->details[storeID + "\n" + entryID] = std::move(json);
}

void FakeIncomingOrders::SetTimeline(std::string storeID, std::string entryID, std::string json) {
  std::lock_guard lk(state_->mu);
  state_->timelines[storeID + "\n" + entryID] = std::move(json);
}

void FakeIncomingOrders::SetCount(std::string storeID, int64_t count) {
  std::lock_guard lk(state_->mu);
  state_->counts[storeID] = count;
}

void FakeIncomingOrders::SetFanOutReply(Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->fanOut = std::move(reply);
}

// Applies to HTTP requests with the device scheme until set back to 0; a 401 carries a different
// error code from other statuses. The WebSocket channel has its own refusal.
void FakeIncomingOrders::RefuseDeviceCredential(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuseDevice = status;
}

void FakeIncomingOrders::RefuseStaffCredential(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuseStaff = status;
}

void FakeIncomingOrders::HoldActions() {
  std::lock_guard lock(state_->mu);
  state_->holdActions = true;
}

void FakeIncomingOrders::ReleaseActions() {
  {
    std::lock_guard lock(state_->mu);
    state_->holdActions = false;
  }
  state_->cv.notify_all();
}

void FakeIncomingOrders::HoldLists() {
  std::lock_guard lock(state_->mu);
  state_->holdLists = true;
}

void FakeIncomingOrders::ReleaseLists() {
  {
    std::lock_guard lock(state_->mu);
    state_->holdLists = false;
  }
  state_->cv.notify_all();
}

// Lets a test wait until a list's answer is fixed before changing entries, then release it to
// deliver a stale reply.
int FakeIncomingOrders::ListsHeld() const {
  std::lock_guard lock(state_->mu);
  return state_->listsHeld;
}

std::vector<std::string> FakeIncomingOrders::Actions() const {
  std::lock_guard lk(state_->mu);
  return state_->actions;
}

void FakeIncomingOrders::RefuseChannel(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuseChannel = status;
}

void FakeIncomingOrders::HoldChannelDials(std::chrono::milliseconds d) {
  std::lock_guard lk(state_->mu);
  state_->hold = d;
}

void FakeIncomingOrders::ExpectChannelToken(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->channelToken = std::move(token);
}

// Returns at once if a channel is already open, and false if none is by the timeout.
bool FakeIncomingOrders::WaitForChannel(std::string_view storeID,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->channels.find(storeID);
    return it != state_->channels.end() && !it->second.open.empty();
  });
}

int FakeIncomingOrders::ChannelConnections(std::string_view storeID) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->channels.find(storeID);
  return it == state_->channels.end() ? 0 : it->second.connections;
}

// Asks for an open channel as well as the count: with n = 2, a second connection that has already
// ended does not satisfy it.
bool FakeIncomingOrders::WaitForConnections(std::string_view storeID, int n,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->channels.find(storeID);
    return it != state_->channels.end() && it->second.connections >= n && !it->second.open.empty();
  });
}

// Writes to the newest open connection only. The write happens outside the lock, and the shared
// pointer keeps the connection alive if its read loop removes it meanwhile.
base::Status FakeIncomingOrders::Push(std::string_view storeID, std::string_view text) {
  std::shared_ptr<base::WebSocketConn> conn;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->channels.find(storeID);
    if (it == state_->channels.end() || it->second.open.empty()) {
      return base::Error("fakecloud: no open orders channel for the store");
    }
    conn = it->second.open.back();
  }
  return conn->WriteText(base::Background(), text);
}

// Closes all open connections of the store but does not remove them; each read loop does that when
// its read ends, so a channel can still count as open just after this returns.
void FakeIncomingOrders::CloseChannel(std::string_view storeID, int code, std::string_view reason) {
  std::vector<std::shared_ptr<base::WebSocketConn>> conns;
  {
    std::lock_guard lk(state_->mu);
    if (auto it = state_->channels.find(storeID); it != state_->channels.end()) {
      conns = it->second.open;
    }
  }
  for (auto& c : conns) {
    if (base::Status st = c->Close(code, reason); !st.ok()) {
      // Closed from the other side meanwhile.
    }
  }
}

// Passes 0, which picks the latest close. One recorded before the call counts too, so this may
// return without waiting.
std::optional<base::CloseError> FakeIncomingOrders::LastChannelClose(
    std::string_view storeID, std::chrono::milliseconds timeout) const {
  return ChannelClose(storeID, 0, timeout);
}

// n counts from 1 in the order the closes were recorded. With n = 2 and one close so far it keeps
// waiting, and then returns closes[1]; zero or less takes the latest. A timeout gives nullopt.
std::optional<base::CloseError> FakeIncomingOrders::ChannelClose(
    std::string_view storeID, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  std::optional<base::CloseError> out;
  state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->channels.find(storeID);
    if (it == state_->channels.end()) return false;
    const auto& closes = it->second.closes;
    if (closes.empty() || std::cmp_less(closes.size(), n)) return false;
    out = n > 0 ? closes[n - 1] : closes.back();
    return true;
  });
  return out;
}

// Returns a copy of the messages from all of the store's connections so far, joined in order of
// arrival; a reconnect does not clear them.
std::vector<std::string> FakeIncomingOrders::ChannelMessages(std::string_view storeID) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->channels.find(storeID);
  return it == state_->channels.end() ? std::vector<std::string>{} : it->second.received;
}

}  // namespace viza::testing::fakecloud
