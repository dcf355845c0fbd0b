/*
 * Keeps the signed-in store's permissions, and reads the staff record with its stores. Refresh
 * fetches and parses a reply, then passes exactly one table to Replace, through which Clear goes
 * as well. Domain and code questions read that table under a shared lock, while the two mode
 * questions read bits that Replace worked out beforehand. The staff record takes a separate path:
 * FetchUserByUID gets and parses it, and GroupStoresByOrg arranges a list of stores by
 * organisation.
 */
#include "internal/modules/auth/permissions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"

namespace viza::auth {

// Built on the first call and shared afterwards; Refresh installs a copy. It carries both user
// marks, so falling back to it opens both modes.
const PermissionTable& DefaultDedozPermissions() {
  static const PermissionTable table = {
      {"core", {"dedoz_user", "vuzur_user", "metadata", "view", "list"}},
      {"order", {"list", "create", "view", "metadata"}},
      {"inventory", {"list", "view", "metadata"}},
      {"customer", {"list", "create", "view", "metadata"}},
      {"cash_management",
       {"list", "create", "view", "metadata", "view_own_shifts", "perform_spot_check"}},
  };
  return table;
}

// Absence is accepted, a wrong shape is not. A missing or null "permissions" is a valid answer
// that grants nothing, while one member of the wrong kind fails the whole reply, and Refresh then
// uses the defaults.
base::Result<PermissionTable> ParsePermissionsResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue root, base::ParseJSONValue(body));
  if (!root.IsObject()) return base::Error("permissions response: expected an object");
  PermissionTable table;
  const base::JSONValue* perms = root.Find("permissions");
  if (perms == nullptr || perms->IsNull()) return table;
  if (!perms->IsObject())
    return base::Error("permissions response: \"permissions\" is not an object");
  for (const auto& domain : perms->Members()) {
    // The domain is created before its value is looked at, so "finance": [] or null makes
    // HasDomain true while Can stays false for its codes.
    auto& codes = table[domain.key];
    if (domain.value.IsNull()) continue;
    if (!domain.value.IsArray()) {
      return base::Error("permissions response: domain " + base::Quote(domain.key) +
                         " is not a list");
    }
    for (const base::JSONValue& item : domain.value.Items()) {
      if (!item.IsObject()) return base::Error("permissions response: an item is not an object");
      const base::JSONValue* code = item.Find("code");
      if (code == nullptr || code->IsNull()) {
        // An item without a code is kept as an empty one and does not fail the reply.
        codes.insert("");
        continue;
      }
      if (!code->IsString()) return base::Error("permissions response: a code is not text");
      codes.insert(code->Text());
    }
  }
  return table;
}

PermissionChecker::PermissionChecker(std::shared_ptr<connect::APIClient> client,
                                     base::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

// Returns OK in every case, and the previous table never survives: the outcome is the parsed
// table, an empty one or the defaults. Failures show only in the log.
base::Status PermissionChecker::Refresh(const base::Context& ctx, const std::string& storeID) {
  std::string body;
  base::Status st =
      client_ ? client_->Get(ctx, "/v1/api/users/permissions/" + base::PathEscape(storeID) + "/",
                             connect::JSONTarget::Raw(&body))
              : base::Status(base::Error("no cloud client"));
  // Joins request and parse failures into one result, so an unreadable reply is handled below like
  // an unreachable cloud.
  base::Result<PermissionTable> table =
      st.ok() ? ParsePermissionsResponse(body) : base::Result<PermissionTable>(st.error());
  if (!table.ok()) {
    const base::Error& err = table.error();
    if (connect::IsAPIStatus(err, 401) || connect::IsAPIStatus(err, 403)) {
      // The cloud answered and said no: grant nothing rather than the defaults.
      logger_.Warn("permissions refused by the cloud", {{"store_id", storeID}, {"error", err}});
      Replace({}, storeID);
      return {};
    }
    logger_.Warn("permissions endpoint failed, falling back to dedoz defaults",
                 {{"store_id", storeID}, {"error", err}});
    Replace(DefaultDedozPermissions(), storeID);
    return {};
  }
  // Names, marks and count are gathered first, because Replace takes the table by move.
  std::vector<std::string> names;
  for (const auto& [domain, codes] : *table) names.push_back(domain);
  auto core = table->find(std::string_view("core"));
  const bool dedoz = core != table->end() && core->second.contains(std::string_view("dedoz_user"));
  const bool vuzur = core != table->end() && core->second.contains(std::string_view("vuzur_user"));
  const size_t count = table->size();
  Replace(std::move(table).value(), storeID);
  logger_.Info("permissions refreshed",
               {{"store_id", storeID},
                {"domains", count},
                {"domain_names", base::RawJSON{nlohmann::json(names).dump()}},
                {"core.dedoz_user", dedoz},
                {"core.vuzur_user", vuzur}});
  return {};
}

bool PermissionChecker::Can(std::string_view domain, std::string_view code) const {
  std::shared_lock lock(mu_);
  auto it = permissions_.find(domain);
  return it != permissions_.end() && it->second.contains(code);
}

bool PermissionChecker::HasDomain(std::string_view domain) const {
  std::shared_lock lock(mu_);
  return permissions_.contains(domain);
}

namespace {
// Which of the two user kinds the "core" domain marks.
struct Marks {
  bool present = false;
  bool dedoz = false;
  bool vuzur = false;
};
Marks coreMarks(const PermissionTable& t) {
  auto it = t.find(std::string_view("core"));
  if (it == t.end()) return {};
  return {true, it->second.contains(std::string_view("dedoz_user")),
          it->second.contains(std::string_view("vuzur_user"))};
}
}  // namespace

// Takes no lock; the acquire pairs with the release in Replace. This and a call to Can are
// separate reads, so a refresh may fall between them.
bool PermissionChecker::CanAccessCheckoutMode() const {
  return (modes_.load(std::memory_order_acquire) & kCheckoutBit) != 0;
}

bool PermissionChecker::CanAccessToolsMode() const {
  return (modes_.load(std::memory_order_acquire) & kToolsBit) != 0;
}

// With no marks left, Replace opens both modes, so after clearing these stay true while Can and
// HasDomain answer false.
void PermissionChecker::Clear() { Replace({}, ""); }

std::string PermissionChecker::StoreID() const {
  std::shared_lock lock(mu_);
  return storeID_;
}

// The only place that changes the table, the store id and the mode bits. The marks have to be read
// before the table is moved into the member.
void PermissionChecker::Replace(PermissionTable table, std::string storeID) {
  // Marked as neither kind of user, both modes are open; otherwise each mode
  // needs its own mark.
  const Marks m = coreMarks(table);
  // For example, vuzur_user alone gives kToolsBit only, and both marks together give both bits.
  const bool either = m.dedoz || m.vuzur;
  const uint8_t modes = static_cast<uint8_t>(((!either || m.dedoz) ? kCheckoutBit : 0) |
                                             ((!either || m.vuzur) ? kToolsBit : 0));
  PermissionTable old;
  {
    std::unique_lock lock(mu_);
    modes_.store(modes, std::memory_order_release);
    old.swap(permissions_);
    permissions_ = std::move(table);
    storeID_ = std::move(storeID);
  }
  // The old table is freed outside the lock.
}

// ---------------------------------------------------------------------------
// Store choice

std::string OrgName(const UserStore& s) {
  if (!s.Organization || s.Organization->Name.empty()) return kIndependentOrg;
  return s.Organization->Name;
}

// Groups by displayed name, not by organisation id, so two organisations with the same name share
// a group. The stores are copied into the groups.
std::vector<StoreGroup> GroupStoresByOrg(const std::vector<UserStore>& stores) {
  std::vector<StoreGroup> groups;
  for (const UserStore& s : stores) {
    std::string name = OrgName(s);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const StoreGroup& g) { return g.OrgName == name; });
    if (it == groups.end()) {
      groups.push_back({std::move(name), {}});
      // push_back may move the vector's storage, which would leave the old iterator dangling, so
      // it is taken again.
      it = groups.end() - 1;
    }
    it->Stores.push_back(s);
  }
  for (StoreGroup& g : groups) {
    // Stable, so stores with equal names keep the order in which they came.
    std::stable_sort(g.Stores.begin(), g.Stores.end(),
                     [](const UserStore& a, const UserStore& b) { return a.Name < b.Name; });
  }
  std::sort(groups.begin(), groups.end(), [](const StoreGroup& a, const StoreGroup& b) {
    const bool ai = a.OrgName == kIndependentOrg;
    const bool bi = b.OrgName == kIndependentOrg;
    // Puts the independent group last: if only b is independent the result is true, and a goes
    // first. Names are unique by now, so the sort needs no further tie-break.
    if (ai != bi) return bi;
    return a.OrgName < b.OrgName;
  });
  return groups;
}

// Reduces the raw JSON of an id to plain text: 42 and 42.9 give "42", a quoted text gives its
// content, and null gives "0". An absent id stays empty, and other kinds or unreadable text come
// back unchanged.
std::string parseFlexID(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = base::ParseJSONValue(raw);
  if (!parsed.ok()) return std::string(raw);
  const base::JSONValue& v = *parsed;
  if (v.IsNull()) return "0";
  if (v.IsNumber()) {
    // Through a double, as the cloud's other clients read it; whole part only.
    auto d = base::ParseReal(v.Text());
    if (!d.ok()) return std::string(raw);
    double t = std::trunc(*d);
    // Saturate rather than overflow for values past the 64-bit range.
    if (t >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
    if (t <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(t));
  }
  if (v.IsString()) return v.Text();
  return std::string(raw);
}

// Stricter than parseFlexID: only a positive JSON integer in its plain form counts. 17 gives "17",
// while a quoted "17", 17.0, 0 and -5 give an empty text.
std::string canonicalStaffID(std::string_view raw) {
  auto parsed = base::ParseJSONValue(raw);
  if (!parsed.ok() || !parsed->IsNumber()) return "";
  const std::string& text = parsed->Text();
  auto n = base::ParseInt(text);
  if (!n.ok() || *n <= 0) return "";
  // The round trip rejects spellings that denote a number but are not its usual digits, so one
  // staff member has one id text.
  if (std::to_string(*n) != text) return "";
  return text;
}

namespace {
// The user record is read leniently: a text member of another kind is left
// empty.
using Lenient = base::wire::Fields<base::JSONValue>;

// An id member's raw text (null included), for the id forms above.
std::string rawMember(const base::JSONValue& obj, std::string_view key) {
  // Keeps absent and null apart, as "" and "null", which parseFlexID turns into "" and "0".
  const base::JSONValue* v = base::wire::FindKey(obj, key);
  return v == nullptr ? "" : v->Raw();
}
}  // namespace

base::Result<UserByUIDResult> FetchUserByUID(const base::Context& ctx, connect::APIClient& client,
                                             const std::string& uid) {
  // Rejected before the request, since an empty id would leave an empty segment in the path.
  if (uid.empty()) return base::Error("firebase UID is empty");
  std::string body;
  // The id comes from an unverified token: escaped so it stays one segment.
  base::Status st = client.Get(ctx, "/v1/api/users/" + base::PathEscape(uid) + "/uid/",
                               connect::JSONTarget::Raw(&body));
  if (!st.ok()) return base::Wrap(st.error(), "fetch user by uid");
  auto parsed = ParseUserByUIDResponse(body);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "fetch user by uid");
  return parsed;
}

// Fails only if the root, a store or a store role is not an object. Text members of another kind
// stay empty, and a list that is not an array is treated as absent.
base::Result<UserByUIDResult> ParseUserByUIDResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue root, base::ParseJSONValue(body));
  if (!root.IsObject()) return base::Error("user record: expected an object");
  UserByUIDResult r;
  r.ID = canonicalStaffID(rawMember(root, "id"));
  Lenient in(root, nullptr);
  in.Str("first_name", r.FirstName);
  in.Str("last_name", r.LastName);
  in.Str("email", r.Email);
  in.Str("phone_number", r.PhoneNumber);
  if (const base::JSONValue* stores = in.Find("stores"); stores && stores->IsArray()) {
    for (const base::JSONValue& s : stores->Items()) {
      if (!s.IsObject()) return base::Error("user record: a store is not an object");
      UserStore us;
      us.ID = parseFlexID(rawMember(s, "id"));
      Lenient store(s, nullptr);
      store.Str("name", us.Name);
      store.Str("currency", us.Currency);
      // Otherwise the organisation stays unset, which OrgName maps to kIndependentOrg.
      if (const base::JSONValue* org = store.Find("organization"); org && org->IsObject()) {
        Organization o{parseFlexID(rawMember(*org, "id")), ""};
        Lenient(*org, nullptr).Str("name", o.Name);
        us.Organization = std::move(o);
      }
      r.Stores.push_back(std::move(us));
    }
  }
  if (const base::JSONValue* roles = in.Find("store_roles"); roles && roles->IsArray()) {
    for (const base::JSONValue& sr : roles->Items()) {
      if (!sr.IsObject()) return base::Error("user record: a store role is not an object");
      std::string role;
      Lenient(sr, nullptr).Str("role", role);
      // The store id is kept as raw JSON and does not go through parseFlexID: 42 stays 42, and a
      // quoted id keeps its quotes.
      r.StoreRoles.push_back({std::move(role), rawMember(sr, "store_id")});
    }
  }
  return r;
}

}  // namespace viza::auth
