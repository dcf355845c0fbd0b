/*
 * Checks the permission table and the store choice by feeding JSON text to the parsers and
 * comparing what comes out. For permissions, a body becomes a table, Replace installs it in a
 * checker, and the mode answers and lookups are read back. The checkers get a null client, which
 * is enough because Refresh is not called here. For the store choice, raw ids go through the two
 * id functions, and one user record is parsed and its stores are then grouped.
 */
#include "internal/modules/auth/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::auth::permissions_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;

TEST(PermissionCheckerTest, ModeRulesFromTheCoreDomain) {
  struct Case {
    const char* name;
    const char* body;
    bool checkout;
    bool tools;
  };
  // A mark closes the other mode only when it stands alone in the core domain. With just
  // "dedoz_user" checkout is true and tools false; with both marks, or neither as in {"code":
  // "view"}, both modes stay open.
  const Case cases[] = {
      {"no core domain", R"({"permissions": {"order": [{"code": "create"}]}})", true, true},
      {"empty answer", R"({"permissions": {}})", true, true},
      {"core with neither", R"({"permissions": {"core": [{"code": "view"}]}})", true, true},
      {"core empty", R"({"permissions": {"core": []}})", true, true},
      {"dedoz only", R"({"permissions": {"core": [{"code": "dedoz_user"}]}})", true, false},
      {"vuzur only", R"({"permissions": {"core": [{"code": "vuzur_user"}]}})", false, true},
      {"both", R"({"permissions": {"core": [{"code": "dedoz_user"}, {"code": "vuzur_user"}]}})",
       true, true},
      {"marks in another domain do not count",
       R"({"permissions": {"core": [{"code": "vuzur_user"}], "x": [{"code": "dedoz_user"}]}})",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = ParsePermissionsResponse(c.body);
    ASSERT_THAT(table, IsOk());
    // A new checker for each row, so the mode answers of one table cannot carry over to the next.
    PermissionChecker pc(nullptr, base::Logger());
    pc.Replace(*table, "42");
    EXPECT_EQ(pc.CanAccessCheckoutMode(), c.checkout);
    EXPECT_EQ(pc.CanAccessToolsMode(), c.tools);
  }
}

TEST(PermissionCheckerTest, EmptyBeforeSignInAndAfterClear) {
  PermissionChecker pc(nullptr, base::Logger());
  // Run before any Replace and again after Clear, so both must give the same state: both modes
  // open, yet every code and domain asked for is refused.
  auto check = [&] {
    EXPECT_TRUE(pc.CanAccessCheckoutMode());
    EXPECT_TRUE(pc.CanAccessToolsMode());
    EXPECT_FALSE(pc.Can("core", "view"));
    EXPECT_FALSE(pc.Can("order", "create"));
    EXPECT_FALSE(pc.HasDomain("core"));
  };
  check();
  // The table has to grant something first; otherwise the second check would pass even if Clear
  // did nothing.
  pc.Replace(DefaultDedozPermissions(), "42");
  EXPECT_TRUE(pc.Can("order", "create"));
  pc.Clear();
  check();
  EXPECT_EQ(pc.StoreID(), "");
}

TEST(PermissionCheckerTest, CanAndHasDomain) {
  // The entry carries name and description beside code, and the parser must accept those extra
  // members. The finance list is empty on purpose, to tell a present domain from one with codes.
  auto table = ParsePermissionsResponse(
      R"({"permissions": {"change_requests": [{"name": "n", "description": "d",
          "code": "approve_standard_change"}], "finance": []}})");
  ASSERT_THAT(table, IsOk());
  PermissionChecker pc(nullptr, base::Logger());
  pc.Replace(*table, "42");
  EXPECT_TRUE(pc.Can("change_requests", "approve_standard_change"));
  // Codes match as a whole: "approve" is only the start of the stored "approve_standard_change".
  EXPECT_FALSE(pc.Can("change_requests", "approve"));
  EXPECT_TRUE(pc.HasDomain("finance")) << "a domain with an empty list is present";
  EXPECT_FALSE(pc.Can("finance", ""));
  EXPECT_FALSE(pc.HasDomain("order"));
}

TEST(PermissionCheckerTest, MalformedAnswersAreErrors) {
  // Each body is wrong at a different depth: no JSON at all, an array at the root, an array for
  // permissions, an object for a domain's list and a number for a code. One bad entry fails the
  // whole answer.
  for (const char* body : {"", "[]", R"({"permissions": []})", R"({"permissions": {"core": {}}})",
                           R"({"permissions": {"core": [{"code": 5}]}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParsePermissionsResponse(body).ok());
  }
}

TEST(StoreChoiceTest, FlexIDs) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // The fraction is cut toward zero, so -7.5 gives -7 and not -8. A number too large for 64 bits,
  // such as 1e300, stops at the largest signed value. null gives 0, while empty text stays empty.
  const Case cases[] = {
      {"42", "42"},
      {R"("42")", "42"},
      {"42.9", "42"},
      {"-7.5", "-7"},
      {"null", "0"},
      {"", ""},
      {R"("abc")", "abc"},
      {"true", "true"},
      {"1e3", "1000"},
      {R"({"a":1})", R"({"a":1})"},
      {"1e300", "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseFlexID(c.raw), c.want);
  }
}

TEST(StoreChoiceTest, CanonicalStaffIDs) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Stricter than parseFlexID: a quoted "17" and 1e3 are refused although both could be read as
  // whole numbers. The last two rows stand on either side of the signed 64-bit limit, where one
  // more gives empty instead of the limit.
  const Case cases[] = {
      {"17", "17"},
      {"0", ""},
      {"-3", ""},
      {"1.5", ""},
      {R"("17")", ""},
      {"1e3", ""},
      {"null", ""},
      {"", ""},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(canonicalStaffID(c.raw), c.want);
  }
}

std::vector<std::string> Names(const StoreGroup& g) {
  std::vector<std::string> out;
  for (const auto& s : g.Stores) out.push_back(s.Name);
  return out;
}

TEST(StoreChoiceTest, GroupsSortedWithIndependentLast) {
  // The stores cover three ways into the Independent group: no organization, one really named
  // "Independent" and one with a blank name. The two Beta stores come in the wrong name order, so
  // the sort has work to do.
  auto user = ParseUserByUIDResponse(R"({
    "id": 17,
    "stores": [
      {"id": 1, "name": "Zeta", "currency": "NGN", "organization": {"id": "b", "name": "Beta"}},
      {"id": "2", "name": "Solo", "currency": "NGN"},
      {"id": 3, "name": "Mid", "currency": "GBP", "organization": {"id": 9, "name": "Alpha"}},
      {"id": 4, "name": "Alone", "currency": "NGN", "organization": {"id": 5, "name": "Independent"}},
      {"id": 5, "name": "Apex", "currency": "NGN", "organization": {"id": "b", "name": "Beta"}},
      {"id": 6, "name": "blank", "currency": "NGN", "organization": {"id": 6, "name": ""}}
    ],
    "store_roles": [{"role": "manager", "store_id": 3}, {"role": "cashier", "store_id": "1"}],
    "first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com",
    "phone_number": "+2348031234567"
  })");
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->ID, "17");
  EXPECT_EQ(user->Email, "ada@example.com");
  ASSERT_EQ(user->StoreRoles.size(), 2u);
  // StoreID keeps the raw JSON, so the second role still has its quotes here; both forms become
  // equal to a plain id only after parseFlexID.
  EXPECT_EQ(parseFlexID(user->StoreRoles[0].StoreID), "3");
  EXPECT_EQ(parseFlexID(user->StoreRoles[1].StoreID), "1");
  // An organization's id, by contrast, is already plain text after parsing, though the body sent
  // the number 9.
  EXPECT_EQ(user->Stores[2].Organization->ID, "9");

  auto groups = GroupStoresByOrg(user->Stores);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].OrgName, "Alpha");
  EXPECT_EQ(groups[1].OrgName, "Beta");
  EXPECT_THAT(Names(groups[1]), ElementsAre("Apex", "Zeta"));
  EXPECT_EQ(groups[2].OrgName, "Independent");
  EXPECT_THAT(Names(groups[2]), ElementsAre("Alone", "Solo", "blank"))
      << "byte order puts lower case after upper case";
}

}  // namespace
}  // namespace viza::auth::permissions_test
