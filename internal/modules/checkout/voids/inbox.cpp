/*
 * Keeps the list of a store's voids that wait for approval and sends the decisions taken on them.
 * Bus events, the ticker and Kick wake one loop, which fetches the list while someone watches or
 * the user may approve, and otherwise drops a list that belongs to an earlier user. The list is
 * stored under mu_ with a key of store and user, and readers compare that key first, so a change
 * of user hides it at once. A decision's answer updates the list, is passed to the void manager,
 * and triggers a fresh fetch. Calls to the cloud and publishing happen without mu_.
 */
#include "internal/modules/checkout/voids/inbox.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/ws_client.h"

namespace viza::checkout::voids {
namespace {

// The limit is exclusive: a text of 159 bytes can be shown, one of 160 cannot.
constexpr size_t kMaxShownErrorBytes = 160;

// The extras of one waiting void; a member that does not read stays empty.
void readExtras(std::string_view raw, StoreVoid& sv) {
  // Text that is not a JSON object leaves the extras as they were. The void itself has been parsed
  // by then, so this is no error.
  auto parsed = base::ParseJSONValue(raw);
  if (!parsed.ok() || !parsed->IsObject()) return;
  const base::JSONValue& obj = *parsed;
  auto text = [&](std::string_view key) -> std::string {
    const base::JSONValue* v = obj.Find(key);
    if (v == nullptr || !v->IsString()) return "";
    return v->Text();
  };
  // Just a JSON true counts. A missing flag or one of another type reads as false, so a permission
  // is never assumed.
  auto flag = [&](std::string_view key) {
    const base::JSONValue* v = obj.Find(key);
    return v != nullptr && v->IsBool() && v->AsBool();
  };
  sv.Subject = std::string(base::TrimASCIISpace(text("subject")));
  if (const base::JSONValue* t = obj.Find("total"); t != nullptr) {
    if (auto s = wireText(*t); s.ok()) sv.Total = *s;
  }
  if (const base::JSONValue* items = obj.Find("items"); items != nullptr && items->IsArray()) {
    for (const auto& it : items->Items()) {
      if (!it.IsObject()) continue;
      StoreVoidItem item;
      if (const base::JSONValue* n = it.Find("name"); n != nullptr && n->IsString()) {
        item.Name = n->Text();
      }
      if (const base::JSONValue* q = it.Find("quantity"); q != nullptr) {
        if (auto s = wireText(*q); s.ok()) item.Quantity = *s;
      }
      sv.Items.push_back(std::move(item));
    }
  }
  sv.DeviceName = std::string(base::TrimASCIISpace(text("device_name")));
  sv.Withdrawn = flag("withdrawn");
  sv.CanApprove = flag("can_approve");
  sv.CanWithdraw = flag("can_withdraw");
}

// The error's own text when it is fit to show.
std::optional<std::string> showable(const connect::APIError& e) {
  // Long texts and those with an opening angle bracket, such as an HTML error page, are held back,
  // and the caller then uses its own wording.
  std::string t(base::TrimASCIISpace(e.Error()));
  if (t.empty() || t.size() >= kMaxShownErrorBytes || t.find('<') != std::string::npos) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

// Joins the items into one line and cuts it after max entries; a max of 0 or less shows them all.
// Five items with max 2 give, for example, "Suya, 2 × Rice, +3 more". An item without a name is
// skipped but still uses up one of the max places.
std::string StoreVoid::ItemsLine(int max) const {
  std::vector<std::string> parts;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (max > 0 && i >= static_cast<size_t>(max)) {
      parts.push_back("+" + std::to_string(Items.size() - static_cast<size_t>(max)) + " more");
      break;
    }
    std::string name(base::TrimASCIISpace(Items[i].Name));
    if (name.empty()) continue;
    std::string q = Items[i].Quantity;
    // Zeros are cut just behind a decimal point: 2.50 becomes 2.5 and 1.000 becomes 1, while 10
    // keeps its zero.
    if (q.find('.') != std::string::npos) {
      while (!q.empty() && q.back() == '0') q.pop_back();
      while (!q.empty() && q.back() == '.') q.pop_back();
    }
    // A single piece, or an unknown quantity, is shown by name alone.
    if (q.empty() || q == "1") {
      parts.push_back(std::move(name));
    } else {
      parts.push_back(q + " \u00d7 " + name);
    }
  }
  std::string line;
  for (const auto& p : parts) {
    if (!line.empty()) line += ", ";
    line += p;
  }
  return line;
}

// The void part has to parse, but the extras may be missing. Without a subject one is made from
// the ids: "Order ORD-1" with a number, "Tab" when there is just a client reference, and "Order"
// otherwise.
base::Result<StoreVoid> ParseStoreVoid(std::string_view raw) {
  auto w = ParseVoidWire(raw);
  if (!w.ok()) return w.error();
  StoreVoid sv;
  static_cast<VoidWire&>(sv) = std::move(w).value();
  readExtras(raw, sv);
  if (sv.Subject.empty()) {
    if (!sv.OrderNumber.empty()) {
      sv.Subject = "Order " + sv.OrderNumber;
    } else if (!sv.OrderID.empty() || sv.ClientRef.empty()) {
      sv.Subject = "Order";
    } else {
      sv.Subject = "Tab";
    }
  }
  return sv;
}

// Accepts a void wrapped in a "void" member as well as a bare one. If the member is missing or
// null, or the text does not parse, the whole text goes to ParseStoreVoid, which then reports any
// error.
base::Result<StoreVoid> parseStoreVoidEnvelope(std::string_view raw) {
  auto parsed = base::ParseJSONValue(raw);
  if (parsed.ok() && parsed->IsObject()) {
    if (const base::JSONValue* v = parsed->Find("void"); v != nullptr && !v->IsNull()) {
      std::string inner = v->Raw();
      if (!base::TrimASCIISpace(inner).empty()) return ParseStoreVoid(inner);
    }
  }
  return ParseStoreVoid(raw);
}

// Reads a bare array, or an object with the list under "voids" or "results". An empty "voids"
// falls through to "results", and an object with neither gives an empty list. Just text that is
// not JSON, or is neither array nor object, is an error.
base::Result<std::vector<StoreVoid>> parseStoreVoidList(std::string_view raw) {
  std::string_view body = base::TrimASCIISpace(raw);
  auto parsed = base::ParseJSONValue(body);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "parse cancellations");
  const base::JSONValue* list = nullptr;
  if (parsed->IsArray()) {
    list = &*parsed;
  } else if (parsed->IsObject()) {
    const base::JSONValue* voids = parsed->Find("voids");
    if (voids != nullptr && voids->IsArray() && !voids->Items().empty()) {
      list = voids;
    } else {
      list = parsed->Find("results");
    }
  } else {
    return base::Error("parse cancellations: not a list of cancellations");
  }
  std::vector<StoreVoid> out;
  if (list == nullptr || !list->IsArray()) return out;
  for (const auto& el : list->Items()) {
    auto sv = ParseStoreVoid(el.Raw());
    // An entry that does not parse is left out, so that it does not hide the others.
    if (sv.ok()) out.push_back(std::move(sv).value());
  }
  return out;
}

// Turns a failed decision into a sentence for the staff. An error that carries no API answer is
// read as the cloud not being reached. The server's own words are used just for 401, 403 and the
// statuses without a case here, and then only if they are fit to show.
std::string decisionError(const base::Error& err) {
  const connect::APIError* e = connect::AsAPIError(err);
  if (e == nullptr) return "could not reach Brisko. Try again";
  const int s = e->StatusCode;
  if (s == 409) return "this cancel was already decided";
  if (s == 401 || s == 403) return showable(*e).value_or("you can't decide this cancel");
  if (s == 404) return "this cancel is no longer there";
  if (s >= 500) return "the server could not do that just now. Try again";
  return showable(*e).value_or("that did not work. Try again");
}

// ---------------------------------------------------------------------------

struct VoidInbox::Private {};

// Start calls weak_from_this, which works just for an object owned by a shared_ptr, so the inbox
// is made as one here.
std::shared_ptr<VoidInbox> NewVoidInbox(VoidInboxDeps deps, events::Bus* bus,
                                        std::optional<base::Logger> logger, VoidInboxOptions opts) {
  return std::make_shared<VoidInbox>(VoidInbox::Private{}, std::move(deps), bus, std::move(logger),
                                     opts);
}

// Missing options fall back to defaults, and an interval of zero or less counts as missing.
VoidInbox::VoidInbox(Private, VoidInboxDeps deps, events::Bus* bus,
                     std::optional<base::Logger> logger, VoidInboxOptions opts)
    : deps_(std::move(deps)),
      bus_(bus),
      logger_(logger ? *logger : base::DefaultLogger()),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::DefaultClock()),
      interval_(opts.Interval > std::chrono::steady_clock::duration::zero()
                    ? opts.Interval
                    : kInboxRefreshInterval) {}

// The loop uses a plain this pointer, so it has to end before the members go away.
VoidInbox::~VoidInbox() { Stop(); }

// A second call does nothing while the inbox runs. After Stop has emptied cancel_, it can be
// started again.
void VoidInbox::Start(const base::Context& ctx) {
  std::lock_guard life(lifeMu_);
  if (cancel_) return;
  auto child = base::WithCancel(ctx);
  cancel_ = child.cancel;
  if (bus_ != nullptr) {
    // The subscriptions hold a weak pointer. A shared one would let the bus keep the inbox alive
    // for as long as it is subscribed.
    std::weak_ptr<VoidInbox> weak = weak_from_this();
    auto kick = [weak] {
      if (auto in = weak.lock()) in->Kick();
    };
    unsubs_.push_back(bus_->Subscribe(connect::kTopicVoidsChanged, [kick](const base::Context&) {
      kick();
      return base::Status();
    }));
    unsubs_.push_back(bus_->Subscribe(connect::kTopicConnectionChanged,
                                      [kick](const base::Context&, const std::string&) {
                                        kick();
                                        return base::Status();
                                      }));
    unsubs_.push_back(bus_->Subscribe(connect::kTopicVoidUpdated,
                                      [kick](const base::Context&, const std::string&) {
                                        kick();
                                        return base::Status();
                                      }));
  }
  wg_.Go("void-inbox", [this, c = child.ctx] { loop(c); });
  // Asks for a first pass at once instead of waiting for a whole interval.
  Kick();
}

// Takes the handles out under lifeMu_ and uses them after releasing it. The cancel comes before
// the wait, since the loop ends just when its context does. Calling it twice is harmless: the
// second call finds nothing to undo and waits for the loop.
void VoidInbox::Stop() {
  std::vector<events::Unsubscribe> unsubs;
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard life(lifeMu_);
    unsubs.swap(unsubs_);
    cancel.swap(cancel_);
  }
  for (auto& u : unsubs) u();
  if (cancel) (*cancel)();
  wg_.Wait();
}

void VoidInbox::Kick() { kick_.Notify(); }

// Counts the watchers, so several screens can watch at once. An off without a matching on leaves
// the count at zero, and each on asks for a fresh list.
void VoidInbox::Watch(bool on) {
  {
    std::lock_guard lock(mu_);
    if (on) {
      ++watchers_;
    } else if (watchers_ > 0) {
      --watchers_;
    }
  }
  if (on) Kick();
}

int VoidInbox::watchersForTesting() {
  std::lock_guard lock(mu_);
  return watchers_;
}

std::string VoidInbox::ownerForTesting() {
  std::lock_guard lock(mu_);
  return owner_;
}

// Names whose list is held, for example "7|12" for store 7 and user 12. It is empty when either
// part is missing, and an empty key never gives access to a list.
std::string VoidInbox::ownerKey() {
  std::string store = deps_.StoreID ? deps_.StoreID() : std::string();
  std::string user = deps_.UserKey ? deps_.UserKey() : std::string();
  if (store.empty() || user.empty()) return "";
  return store + "|" + user;
}

// A user who may approve counts as watching even with no screen open, so the list stays current
// for them.
bool VoidInbox::watched() {
  {
    std::lock_guard lock(mu_);
    if (watchers_ > 0) return true;
  }
  return deps_.Approver ? deps_.Approver() : false;
}

// Called after mu_ is released, so that a subscriber can read the list from its handler without
// blocking on that lock.
void VoidInbox::changed() {
  if (bus_ == nullptr) return;
  if (auto st = bus_->Publish(base::Background(), kTopicVoidsChanged); !st.ok()) {
    logger_.Debug("publish voids changed", {{"error", st.error()}});
  }
}

void VoidInbox::loop(const base::Context& ctx) {
  // One pass per interval or kick. A failed refresh is just logged here, and the next pass tries
  // again.
  base::RunTicker(ctx, interval_, &kick_, [&] {
    if (watched()) {
      if (auto st = Refresh(ctx); !st.ok()) {
        logger_.Debug("refresh cancellations", {{"error", st.error()}});
      }
    } else {
      clearIfStale();
    }
  });
}

// Drops the list of a user or store that is no longer current. The test for something left to
// clear keeps idle passes from publishing a change each time.
void VoidInbox::clearIfStale() {
  const std::string key = ownerKey();
  bool emptied = false;
  {
    std::lock_guard lock(mu_);
    if (key != owner_ && (!waiting_.empty() || !owner_.empty())) {
      waiting_.clear();
      owner_.clear();
      lastErr_.clear();
      emptied = true;
    }
  }
  if (emptied) changed();
}

// Returns a copy, and nothing at all if the list belongs to someone else. That covers the time
// between a change of user and the loop's next pass.
std::vector<StoreVoid> VoidInbox::Waiting() {
  const std::string key = ownerKey();
  std::lock_guard lock(mu_);
  if (key.empty() || key != owner_) return {};
  return waiting_;
}

int VoidInbox::ForYou() {
  auto list = Waiting();
  return static_cast<int>(
      std::count_if(list.begin(), list.end(), [](const StoreVoid& v) { return v.CanApprove; }));
}

std::string VoidInbox::LastError() {
  std::lock_guard lock(mu_);
  return lastErr_;
}

// Lets a caller tell a list that is loaded and empty from one not fetched yet for this user, as
// Waiting returns nothing in both cases.
bool VoidInbox::Loaded() {
  const std::string key = ownerKey();
  std::lock_guard lock(mu_);
  return !key.empty() && key == owner_ && loaded_;
}

// Fetches the waiting voids and replaces the list. Being signed out or having no client is not an
// error: the stale list is cleared and the call succeeds. While offline the list is left as it
// stands.
base::Status VoidInbox::Refresh(const base::Context& ctx) {
  const std::string key = ownerKey();
  VoidAPI* client = deps_.API ? deps_.API() : nullptr;
  if (key.empty() || client == nullptr) {
    clearIfStale();
    return {};
  }
  if (deps_.Offline && deps_.Offline()) return {};
  const std::string store = deps_.StoreID ? deps_.StoreID() : std::string();
  std::string raw;
  auto st = client->Get(ctx, "/v1/api/orders/" + base::PathEscape(store) + "/voids/?status=waiting",
                        &raw);
  if (!st.ok()) {
    {
      std::lock_guard lock(mu_);
      // Just the message is set. The list from the last good fetch stays, so a short outage does
      // not empty the screen.
      lastErr_ = std::string(kInboxLoadFailed);
    }
    changed();
    return st;
  }
  BASE_ASSIGN_OR_RETURN(auto list, parseStoreVoidList(raw));
  std::reverse(list.begin(), list.end());
  // The query already asks for waiting voids. This keeps out any entry whose own status says it is
  // decided.
  std::erase_if(list, [](const StoreVoid& v) { return v.Status != kStatusPendingApproval; });
  // The user or store may have changed while the request ran. The answer then belongs to the
  // earlier one and is dropped.
  if (ownerKey() != key) return {};
  {
    std::lock_guard lock(mu_);
    waiting_ = std::move(list);
    owner_ = key;
    loadedAt_ = clock_->Now();
    loaded_ = true;
    lastErr_.clear();
  }
  changed();
  return {};
}

// The trimmed note is sent even when it is empty, so the body has a note member in each case.
base::Result<StoreVoid> VoidInbox::Approve(const base::Context& ctx, std::string_view voidID,
                                           std::string_view note) {
  base::JSONWriter w;
  w.BeginObject().Key("note").String(base::TrimASCIISpace(note)).EndObject();
  BASE_ASSIGN_OR_RETURN(std::string body, w.Finish());
  return decide(ctx, voidID, "approve", body);
}

base::Result<StoreVoid> VoidInbox::Reject(const base::Context& ctx, std::string_view voidID,
                                          std::string_view note) {
  base::JSONWriter w;
  w.BeginObject().Key("note").String(base::TrimASCIISpace(note)).EndObject();
  BASE_ASSIGN_OR_RETURN(std::string body, w.Finish());
  return decide(ctx, voidID, "reject", body);
}

base::Result<StoreVoid> VoidInbox::Withdraw(const base::Context& ctx, std::string_view voidID) {
  return decide(ctx, voidID, "withdraw", "{}");
}

// Shared path of the three decisions, with the verb as the last part of the URL. The local checks
// run first and return before anything is sent: sign-in, connection, the user's right to approve,
// and the flags of the void itself. Withdrawing does not need the right to approve.
base::Result<StoreVoid> VoidInbox::decide(const base::Context& ctx, std::string_view voidID,
                                          std::string_view verb, std::string_view body) {
  VoidAPI* client = deps_.API ? deps_.API() : nullptr;
  const std::string store = deps_.StoreID ? deps_.StoreID() : std::string();
  if (client == nullptr || store.empty() || voidID.empty()) return base::Error(kSignInToDecide);
  if (deps_.Offline && deps_.Offline()) return base::Error(kDecideOffline);

  // The cloud decides in the end, but a till does not send a decision that
  // its own staff member is not allowed to take.
  const bool withdraw = verb == "withdraw";
  if (!withdraw && !(deps_.Approver && deps_.Approver())) return base::Error(kCannotDecide);
  {
    const std::string key = ownerKey();
    std::lock_guard lock(mu_);
    // The flags are checked just when the held list is this user's. A void not found in it goes on
    // to the cloud, which decides.
    if (!key.empty() && key == owner_) {
      for (const auto& v : waiting_) {
        if (v.ID != voidID) continue;
        if (withdraw ? !v.CanWithdraw : !v.CanApprove) return base::Error(kCannotDecide);
        break;
      }
    }
  }

  std::string raw;
  const std::string path = "/v1/api/orders/" + base::PathEscape(store) + "/voids/" +
                           base::PathEscape(voidID) + "/" + std::string(verb) + "/";
  if (auto st = client->Post(ctx, path, body, &raw); !st.ok()) {
    // A refusal can mean that the list is out of date, for example when someone else has already
    // decided, so it is fetched again.
    Kick();
    // The staff read the plain sentence, while the original error stays attached as the cause.
    return base::WrapWithText(st.error(), decisionError(st.error()));
  }
  auto answer = parseStoreVoidEnvelope(raw);
  if (!answer.ok()) {
    Kick();
    return answer.error();
  }
  {
    std::lock_guard lock(mu_);
    std::vector<StoreVoid> next;
    next.reserve(waiting_.size());
    for (auto& v : waiting_) {
      // A decided void leaves the list, and one still pending is replaced by the answer in its old
      // place. The remaining entries keep their order.
      if (v.ID != answer->ID) {
        next.push_back(std::move(v));
      } else if (answer->Status == kStatusPendingApproval) {
        next.push_back(*answer);
      }
    }
    waiting_ = std::move(next);
  }
  if (deps_.Voids) {
    // With adopt false the manager updates voids it already holds or that this device requested.
    // Deciding on another till's void does not create a record here.
    if (auto m = deps_.Voids()) m->ApplyWire(false, static_cast<const VoidWire&>(*answer));
  }
  changed();
  // The list was changed from one answer alone, so a full fetch follows to match it with the
  // cloud.
  Kick();
  return answer;
}

}  // namespace viza::checkout::voids
