// What the signed-in staff member may do in the chosen store, and the
// store choice of the sign-in screen.
//
// PermissionChecker holds one table (domain -> permission codes) for one
// store. Refresh replaces it as a whole: with the cloud's answer, or with the
// built-in fallback table when the cloud cannot be reached. The window's mode
// checks and Can read it on the frame task.
//
// Thread-safety: PermissionChecker may be used from any thread; the table is
// replaced under the write lock and read under the read lock, so a reader sees
// either the old or the new table. The free functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace viza::connect {
class APIClient;
}  // namespace viza::connect

namespace viza::auth {

// domain -> codes; looked up with string_view, without allocating.
using PermissionTable = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// The table granted when the permissions cannot be loaded.
const PermissionTable& DefaultDedozPermissions();

// The table of a permissions answer {"permissions": {domain: [{"code"}]}}.
base::Result<PermissionTable> ParsePermissionsResponse(std::string_view body);

class PermissionChecker {
 public:
  // client may be null: every Refresh then grants the fallback table.
  PermissionChecker(std::shared_ptr<connect::APIClient> client, base::Logger logger);

  // Loads the store's permissions. Never fails: a cloud that cannot be
  // reached gives the fallback table. A refusal (401, 403) leaves an empty
  // table instead, so a staff member the cloud turned down gets no rights.
  base::Status Refresh(const base::Context& ctx, const std::string& storeID);

  bool Can(std::string_view domain, std::string_view code) const;
  bool HasDomain(std::string_view domain) const;
  bool CanAccessCheckoutMode() const;
  bool CanAccessToolsMode() const;
  void Clear();

  std::string StoreID() const;
  // Replaces the table and store id at once.
  void Replace(PermissionTable table, std::string storeID);

 private:
  std::shared_ptr<connect::APIClient> client_;
  base::Logger logger_;
  mutable std::shared_mutex mu_;
  PermissionTable permissions_;
  std::string storeID_;
  // The two mode answers, worked out when the table is replaced, so the
  // frame task reads them without the lock.
  std::atomic<uint8_t> modes_{kCheckoutBit | kToolsBit};
  static constexpr uint8_t kCheckoutBit = 1;
  static constexpr uint8_t kToolsBit = 2;
};

struct Organization {
  std::string ID;  // a flex id
  std::string Name;
};

struct UserStore {
  std::string ID;  // a flex id
  std::string Name;
  std::string Currency;
  std::optional<auth::Organization> Organization;
};

struct StoreRole {
  std::string Role;
  std::string StoreID;  // the raw JSON value as received; compare after parseFlexID
};

struct UserByUIDResult {
  std::string ID;  // canonical staff id; empty when the cloud's is not one
  std::vector<UserStore> Stores;
  std::vector<StoreRole> StoreRoles;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string PhoneNumber;
};

struct StoreGroup {
  std::string OrgName;
  std::vector<UserStore> Stores;
};

inline constexpr const char* kIndependentOrg = "Independent";

// The cloud user record of an identity-provider user id.
base::Result<UserByUIDResult> FetchUserByUID(const base::Context& ctx, connect::APIClient& client,
                                             const std::string& uid);
// Decodes the user record's JSON.
base::Result<UserByUIDResult> ParseUserByUIDResponse(std::string_view body);

// Groups by organisation name in byte order, "Independent" last; stores by
// name within each group.
std::vector<StoreGroup> GroupStoresByOrg(const std::vector<UserStore>& stores);
std::string OrgName(const UserStore& s);

// An id sent as a number or a string, from its raw JSON text: a number as a
// whole decimal (fraction dropped, null is 0), a string as it is, anything
// else as the raw text; empty text gives empty.
std::string parseFlexID(std::string_view raw);
// A JSON number that is a canonical positive decimal integer, else empty.
std::string canonicalStaffID(std::string_view raw);

}  // namespace viza::auth
