/*
 * Turns an event name and properties into an Envelope and passes its JSON bytes to a Sink. The
 * tracking methods go through Build, which takes one snapshot of session and identity under the
 * lock, and then Emit, which serialises and enqueues with the lock released. The once-only
 * variants swap the random event id for one computed from their inputs between those two steps.
 * Identity is set by Identify and SetContext and stays on the shared State until replaced or
 * Reset, so those calls must come before the events that should carry it.
 */
#include "internal/modules/analytics/facade.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/platform/sysinfo.h"

namespace viza::analytics {

namespace {

// Sorted, so that lookups are a binary search.
constexpr auto kKnownEvents = [] {
  // The size must match the list. A larger size would leave empty names that sort to the front,
  // and IsKnownEvent("") would become true; a smaller one does not compile.
  std::array<std::string_view, 66> names = {
      "signup_started",
      "signup_completed",
      "login_completed",
      "profile_setup_completed",
      "identity_linked",
      "store_created",
      "store_selected",
      "product_created",
      "customer_created",
      "order_created",
      "expense_created",
      "register_opened",
      "register_closed",
      "order_voided",
      "order_refunded",
      "discount_applied",
      "stock_adjusted",
      "stock_received",
      "purchase_order_created",
      "low_stock_list_viewed",
      "screen_viewed",
      "page_viewed",
      "nav_item_clicked",
      "nav_group_toggled",
      "command_palette_opened",
      "command_palette_selected",
      "item_pinned",
      "item_unpinned",
      "persona_toggled",
      "store_switched",
      "feature_gated",
      "plans_viewed",
      "subscription_started",
      "subscription_viewed",
      "founding_page_viewed",
      "founding_scroll_depth",
      "founding_cta_clicked",
      "founding_segment_toggled",
      "founding_form_started",
      "founding_form_field_errored",
      "founding_form_submitted",
      "search_performed",
      "product_impression",
      "product_viewed",
      "store_viewed",
      "pdp_quantity_changed",
      "pdp_category_clicked",
      "pdp_breadcrumb_clicked",
      "whatsapp_cta_clicked",
      "checkout_paid",
      "checkout_started",
      "order_placed",
      "qr_scanned",
      "catalog_type_selected",
      "catalog_type_changed",
      "catalog_attribute_saved",
      "catalog_attributes_save_failed",
      "catalog_completeness_changed",
      "catalog_marketplace_attribute_viewed",
      "catalog_marketplace_facet_used",
      "referral_link_shared",
      "referral_link_opened",
      "suggestion_shown",
      "suggestion_accepted",
      "suggestion_rejected",
      "suggestion_edited",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

// RFC 3339 in UTC with three digits of milliseconds, the form of client_ts;
// written by hand because it is on every event's path.
std::string FormatClientTS(base::Time t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time within the day is non-negative even before 1970.
  // Digits below a millisecond are cut, not rounded: .123456 becomes .123.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // The buffer has room for exactly four year digits, so other years take the general formatter.
  if (year < 0 || year > 9999) return base::FormatRFC3339(t, base::TimeFraction::kMillis);
  // Milliseconds since midnight. For 12:00:01.123 this is 43201123: milli takes 123, leaving 43201
  // seconds, which give hour 12, minute 720 % 60 = 0 and second 1.
  int64_t rest = (ms - day).count();
  const int milli = static_cast<int>(rest % 1000);
  rest /= 1000;
  char buf[24];
  auto put = [&](int at, int value, int width) {
    // Fills from the last digit backwards, which pads with zeros: value 5 at width 2 gives "05".
    for (int i = width - 1; i >= 0; --i, value /= 10)
      buf[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  buf[4] = '-';
  put(5, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  buf[7] = '-';
  put(8, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  buf[10] = 'T';
  put(11, static_cast<int>(rest / 3600), 2);
  buf[13] = ':';
  put(14, static_cast<int>(rest / 60 % 60), 2);
  buf[16] = ':';
  put(17, static_cast<int>(rest % 60), 2);
  buf[19] = '.';
  put(20, milli, 3);
  buf[23] = 'Z';
  // The length is passed because buf holds no terminating zero.
  return std::string(buf, 24);
}

bool HasEntries(const Properties* p) { return p != nullptr && p->is_object() && !p->empty(); }

std::string NewSessionID(const std::string& platform) { return platform + "." + base::NewUUID(); }

// Derives the id from the text alone, so a repeat with the same device, store, name and key gets
// the same id, even after a restart. Changing the prefix, the separators or the order of the parts
// would change the ids and break the match with events already recorded.
std::string OnceID(std::string_view anonymousID, std::string_view storeID, std::string_view name,
                   std::string_view key) {
  std::string text = "brisko-viza:";
  text.append(anonymousID).append(":").append(storeID).append(":");
  text.append(name).append(":").append(key);
  return base::UUIDv5URL(text);
}

}  // namespace

void to_json(nlohmann::json& j, const Attribution& a) {
  j = nlohmann::json{{"user_id", a.UserID},
                     {"store_id", a.StoreID},
                     {"org_id", a.OrgID},
                     {"session_id", a.SessionID}};
}

void from_json(const nlohmann::json& j, Attribution& a) {
  // A missing key or a value that isn't a string reads as empty instead of throwing, so incomplete
  // records still load.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.UserID = text("user_id");
  a.StoreID = text("store_id");
  a.OrgID = text("org_id");
  a.SessionID = text("session_id");
}

bool IsKnownEvent(std::string_view name) {
  return std::binary_search(kKnownEvents.begin(), kKnownEvents.end(), name);
}

base::Result<std::string> CanonicalJSON(const Envelope& e) {
  // Top-level keys are written by hand in byte order; nested objects are
  // sorted by the writer.
  base::JSONWriter w({.sortKeys = true});
  // A new key has to be inserted at its byte-order position, as app_version is after anonymous_id.
  w.BeginObject();
  w.Key("anonymous_id").String(e.AnonymousID);
  w.Key("app_version").String(e.AppVersion);
  w.Key("client_ts").String(FormatClientTS(e.ClientTS));
  w.Key("consent").String(e.Consent);
  // Build leaves Context null, so events made through a Facade have no "context" key.
  if (HasEntries(e.Context)) w.Key("context").Value(*e.Context);
  w.Key("event_id").String(e.EventID);
  w.Key("event_name").String(e.EventName);
  if (!e.OrgID.empty()) w.Key("org_id").String(e.OrgID);
  w.Key("platform").String(e.Platform);
  if (HasEntries(e.Props)) w.Key("properties").Value(*e.Props);
  w.Key("schema_version").Int(e.SchemaVersion);
  w.Key("session_id").String(e.SessionID);
  if (!e.StoreID.empty()) w.Key("store_id").String(e.StoreID);
  w.Key("surface").String(e.Surface);
  if (!e.UserID.empty()) w.Key("user_id").String(e.UserID);
  w.EndObject();
  return w.Finish();
}

// Shared by the copies of one handle. The fields above the mutex are set in NewFacade and not
// changed afterwards, so they are read without it; those below it need the lock.
struct Facade::State {
  std::shared_ptr<Sink> sink;
  base::Logger logger;
  std::string anonymousID;
  std::string appVersion;
  std::string platform;
  const base::Clock* clock = nullptr;

  std::mutex mu;
  std::string sessionID;
  base::Time sessionStart;
  base::Time lastActivity;
  std::string userID;
  std::string storeID;
  std::string orgID;
  // Last user linked for each anonymous id; Identify compares against it to avoid repeating the
  // event.
  std::map<std::string, std::string> linkedAnon;

  // Requires mu.
  void TouchSessionLocked() {
    base::Time now = clock->Now();
    // Both limits are strict: a gap of exactly 30 minutes keeps the session, one nanosecond more
    // replaces it.
    if (sessionID.empty() || now - lastActivity > kSessionIdleLimit ||
        now - sessionStart > kSessionMaxAge) {
      sessionID = NewSessionID(platform);
      sessionStart = now;
    }
    // Activity moves forward here while sessionStart does not, so steady use still ends a session
    // once it is older than 12 hours.
    lastActivity = now;
  }

  // Counts as session activity. The envelope borrows props, so it must be emitted while the
  // caller's object is still alive.
  Envelope Build(std::string_view name, const Properties* props) {
    std::string eventID = base::NewUUID();
    std::lock_guard lock(mu);
    TouchSessionLocked();
    return Envelope{
        .EventID = std::move(eventID),
        .EventName = std::string(name),
        .SchemaVersion = 1,
        .ClientTS = clock->Now(),
        .AnonymousID = anonymousID,
        .UserID = userID,
        .StoreID = storeID,
        .OrgID = orgID,
        .SessionID = sessionID,
        .Surface = "viza",
        .Platform = platform,
        .AppVersion = appVersion,
        .Consent = "not_required",
        .Props = props,
    };
  }

  // Writes and enqueues; on failure logs at the given level and drops it.
  void Emit(const Envelope& e, base::Level failLevel) {
    // Only the error level logs the reason; Track uses it, and the once-only methods ask for a
    // warning with just the event name.
    base::Result<std::string> data = CanonicalJSON(e);
    if (!data.ok()) {
      if (failLevel == base::Level::kError) {
        logger.Error("analytics: envelope marshal failed",
                     {{"event", e.EventName}, {"error", data.error()}});
      } else {
        logger.Warn("analytics: envelope marshal failed", {{"event", e.EventName}});
      }
      return;
    }
    sink->Enqueue(*data);
  }
};

Facade NewFacade(std::shared_ptr<Sink> sink, std::string anonymousID, std::string appVersion,
                 std::optional<base::Logger> logger, const base::Clock* clock) {
  auto s = std::make_shared<Facade::State>();
  s->sink = std::move(sink);
  s->logger = logger ? *logger : base::DefaultLogger();
  s->anonymousID = std::move(anonymousID);
  s->appVersion = std::move(appVersion);
  s->platform = platform::OSName();
  s->clock = clock != nullptr ? clock : &base::DefaultClock();
  base::Time now = s->clock->Now();
  s->sessionID = NewSessionID(s->platform);
  s->sessionStart = now;
  s->lastActivity = now;
  return Facade(std::move(s));
}

void Facade::Track(std::string_view name, const Properties& props) const {
  if (!state_) return;
  // An unknown name is only warned about; the event is still sent.
  if (!IsKnownEvent(name)) {
    state_->logger.Warn("analytics: unregistered event name", {{"event", name}});
  }
  state_->Emit(state_->Build(name, &props), base::Level::kError);
}

void Facade::TrackOnce(std::string_view name, std::string_view key, const Properties& props) const {
  if (!state_ || key.empty()) return;
  Envelope e = state_->Build(name, &props);
  // Uses the store copied into the envelope, so the id agrees with the body even if another thread
  // changes the store meanwhile.
  e.EventID = OnceID(e.AnonymousID, e.StoreID, name, key);
  state_->Emit(e, base::Level::kWarn);
}

void Facade::TrackAttributedOnce(const analytics::Attribution& who, std::string_view name,
                                 std::string_view key, const Properties& props) const {
  if (!state_ || key.empty() || who.UserID.empty() || who.StoreID.empty()) return;
  Envelope e = state_->Build(name, &props);
  // The organisation is overwritten even when empty, so the facade's own organisation isn't paired
  // with another store. An empty session, by contrast, keeps the facade's current one.
  e.UserID = who.UserID;
  e.StoreID = who.StoreID;
  e.OrgID = who.OrgID;
  e.EventID = OnceID(e.AnonymousID, who.StoreID, name, key);
  if (!who.SessionID.empty()) e.SessionID = who.SessionID;
  state_->Emit(e, base::Level::kWarn);
}

void Facade::Screen(std::string_view screenName, Properties props) const {
  if (!state_) return;
  // The default null, or any other non-object, becomes an object so that the key can be set. A
  // "screen" property from the caller is overwritten.
  if (!props.is_object()) props = Properties::object();
  props["screen"] = std::string(screenName);
  Track("screen_viewed", props);
}

void Facade::Identify(const std::string& userID) const {
  if (!state_ || userID.empty()) return;
  {
    std::lock_guard lock(state_->mu);
    // Set before the duplicate check, so that identifying the same user after Reset restores the
    // operator although no new link is recorded.
    state_->userID = userID;
    std::string& linked = state_->linkedAnon[state_->anonymousID];
    if (linked == userID) return;
    linked = userID;
  }
  // Runs after the lock's scope has closed, because Track locks the same non-recursive mutex
  // through Build.
  Track("identity_linked", {{"anonymous_id", state_->anonymousID}, {"user_id", userID}});
}

void Facade::SetContext(const std::string& storeID, const std::string& orgID) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!storeID.empty()) state_->storeID = storeID;
  if (!orgID.empty()) state_->orgID = orgID;
}

void Facade::Reset() const {
  if (!state_) return;
  // The link memory is left alone as well, so only a different user produces another
  // "identity_linked".
  std::lock_guard lock(state_->mu);
  state_->userID.clear();
  state_->storeID.clear();
  state_->orgID.clear();
}

void Facade::Flush() const {
  if (!state_) return;
  state_->sink->TriggerFlush();
}

Facade Facade::ForOperator(const std::string& userID, const std::string& storeID,
                           const std::string& orgID) const {
  if (!state_ || userID.empty() || storeID.empty()) return Facade();
  Facade f = NewFacade(state_->sink, state_->anonymousID, state_->appVersion, state_->logger,
                       state_->clock);
  // Context comes first so that the link event sent by Identify carries the store and
  // organisation. The new facade has no link memory, so each successful call here tries to record
  // a link.
  f.SetContext(storeID, orgID);
  f.Identify(userID);
  return f;
}

// The return type is qualified because inside the class the plain name means this method. The
// session id returned may already be past its limits, in which case the next event replaces it.
analytics::Attribution Facade::Attribution() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return {state_->userID, state_->storeID, state_->orgID, state_->sessionID};
}

}  // namespace viza::analytics
