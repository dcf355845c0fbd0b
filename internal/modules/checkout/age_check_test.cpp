/*
 * Checks the key functions with tables of cases, and the cart's age methods by building small
 * carts and confirming, declining or clearing them. Restricted describes a product and Add puts
 * one unit of it in a cart without options, so tests can address the line by its product id.
 * Moments are offsets from kT0, which keeps results independent of the clock. SCOPED_TRACE names
 * the table row in a failure message.
 */
#include "internal/modules/checkout/age_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/checkout/snapshot.h"

namespace viza::checkout::age_check_test {
namespace {

using base::Decimal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// value() relies on the literal being a valid RFC 3339 time; every expected moment below is this
// one or a fixed offset from it.
const base::Time kT0 = base::ParseRFC3339("2026-03-01T10:00:00Z").value();

// Sets the fields the age checks read, plus an id and a price. An empty class list with age 0
// gives a line that needs no check.
SearchResult Restricted(std::string id, std::vector<std::string> classes, int64_t minAge) {
  SearchResult p;
  p.PublicID = std::move(id);
  p.Price = "1";
  p.ContentClasses = std::move(classes);
  p.MinAge = minAge;
  return p;
}

// The price is passed directly, so the text in p.Price is not parsed on this path.
void Add(Cart& c, const SearchResult& p) { c.AddConfiguredItem(p, Decimal(1), {}); }

// Keys are sorted while the label keeps the given order, which is why alcohol before adult appears
// reversed between the two expectations. A repeated class stays repeated in both.
TEST(AgeCheckTest, KeysAndLabel) {
  struct Case {
    std::vector<std::string> classes;
    int64_t minAge;
    std::vector<std::string> keys;
    std::string label;
  };
  const Case cases[] = {
      {{"adult", "alcohol"}, 18, {"adult", "alcohol", "min_age:18"}, "Adult · Alcohol · 18+"},
      {{"alcohol", "adult"}, 0, {"adult", "alcohol"}, "Alcohol · Adult"},
      {{"tobacco_vape"}, 21, {"min_age:21", "tobacco_vape"}, "Tobacco / vape · 21+"},
      {{"gambling"}, 0, {}, ""},
      {{"gambling", "alcohol", "alcohol"}, 0, {"alcohol", "alcohol"}, "Alcohol · Alcohol"},
      {{}, 16, {"min_age:16"}, "16+"},
      {{"Alcohol"}, -3, {}, ""},  // classes are compared exactly; no negative ages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AgeCheckKeys(c.classes, c.minAge), c.keys);
    CartItem it;
    it.ContentClasses = c.classes;
    it.MinAge = c.minAge;
    // The member must agree with the free function, since the cart asks through the line.
    EXPECT_EQ(it.AgeCheckKeys(), c.keys);
    EXPECT_EQ(it.AgeCheckLabel(), c.label);
  }
}

// Each row puts its confirmations in a map and asks about one key. Rows with malformed ages show
// that such a key matches itself but takes no part in the comparison of ages.
TEST(AgeCheckTest, Satisfaction) {
  struct Case {
    std::vector<std::string> confirmed;
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {{"alcohol"}, "alcohol", true},
      {{"alcohol"}, "adult", false},
      {{"alcohol"}, "min_age:18", false},
      {{"min_age:21"}, "min_age:18", true},
      {{"min_age:18"}, "min_age:18", true},
      {{"min_age:18"}, "min_age:21", false},
      {{"min_age:18"}, "min_age:16", true},
      {{"min_age:16", "min_age:25"}, "min_age:21", true},
      {{"min_age:x"}, "min_age:18", false},
      {{"min_age:"}, "min_age:", true},  // the key itself, though not an age
      {{"min_age:21"}, "min_age:", false},
      {{"min_age:+21"}, "min_age:18", true},
      {{}, "alcohol", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " by " + ::testing::PrintToString(c.confirmed));
    AgeCheckMap m;
    // The moment does not matter here, as coverage depends on the keys alone.
    for (const std::string& k : c.confirmed) m[k] = kT0;
    EXPECT_EQ(ageCheckSatisfied(m, c.key), c.want);
  }
}

// Confirming wine stores just "min_age:21"; beer's "min_age:18" is then covered by comparison, as
// 21 >= 18. The second cart confirms 18 first, and 18 >= 21 fails, so wine stays pending.
TEST(AgeCheckTest, HigherAgeCoversLowerNotTheReverse) {
  Cart cart;
  Add(cart, Restricted("wine", {}, 21));
  Add(cart, Restricted("beer", {}, 18));
  EXPECT_TRUE(cart.NeedsAgeCheck("beer"));
  ASSERT_TRUE(cart.ConfirmAgeCheck("wine", kT0));
  EXPECT_FALSE(cart.NeedsAgeCheck("beer"));
  EXPECT_THAT(cart.PendingAgeChecks(), IsEmpty());

  // A fresh cart is needed because the confirmation of 21 in the first one would cover both lines.
  Cart other;
  Add(other, Restricted("beer", {}, 18));
  Add(other, Restricted("wine", {}, 21));
  ASSERT_TRUE(other.ConfirmAgeCheck("beer", kT0));
  EXPECT_TRUE(other.NeedsAgeCheck("wine"));
  auto pending = other.PendingAgeChecks();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ProductID, "wine");
}

// A class outside the restricted table yields no key, so the line answers just as an unknown id
// does: no check needed and nothing to confirm.
TEST(AgeCheckTest, UnrestrictedLineNeedsNoCheck) {
  Cart cart;
  Add(cart, Restricted("chips", {"gambling"}, 0));
  EXPECT_FALSE(cart.NeedsAgeCheck("chips"));
  EXPECT_FALSE(cart.ConfirmAgeCheck("chips", kT0));
  EXPECT_FALSE(cart.NeedsAgeCheck("nothing"));
  EXPECT_FALSE(cart.ConfirmAgeCheck("nothing", kT0));
  EXPECT_EQ(cart.AgeConfirmation(), std::nullopt);
  // The refused confirmations must leave no entry behind.
  EXPECT_FALSE(cart.Snapshot().AgeChecks.size());
}

TEST(AgeCheckTest, ConfirmKeepsTheFirstMomentInUTC) {
  Cart cart;
  Add(cart, Restricted("wine", {"alcohol"}, 18));
  Add(cart, Restricted("vape", {"tobacco_vape"}, 18));
  ASSERT_TRUE(cart.ConfirmAgeCheck("wine", kT0));
  // Still succeeds, because the line has keys, but both of them keep the moment kT0.
  ASSERT_TRUE(cart.ConfirmAgeCheck("wine", kT0 + 1h));
  // The second line's min_age:18 was already confirmed; only its class is new.
  ASSERT_TRUE(cart.ConfirmAgeCheck("vape", kT0 + 2h));
  // Three keys for two lines, since "min_age:18" is shared. Had the later calls overwritten it,
  // its moment would be kT0 + 2h.
  AgeCheckMap want{{"alcohol", kT0}, {"min_age:18", kT0}, {"tobacco_vape", kT0 + 2h}};
  EXPECT_EQ(cart.Snapshot().AgeChecks, want);
  auto conf = cart.AgeConfirmation();
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ(conf->ConfirmedAt, kT0);
  EXPECT_EQ(conf->Method, "operator_check");
}

// Both wine lines share a product id, so "wine" matches either and the one added first goes.
TEST(AgeCheckTest, DeclineRemovesOnlyTheFirstMatchingLine) {
  Cart cart;
  SearchResult wine = Restricted("wine", {"alcohol"}, 0);
  Add(cart, wine);
  // The option gives this line an id of its own, "wine|giftx1", so it is not merged into the plain
  // line.
  cart.AddConfiguredItem(wine, Decimal(1),
                         {SelectedOption{"gift", "", "", Decimal(1), Decimal(0)}});
  Add(cart, Restricted("bread", {}, 0));
  EXPECT_TRUE(cart.DeclineAgeCheck("wine"));
  auto items = cart.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].LineID, "wine|giftx1");
  EXPECT_EQ(items[1].ProductID, "bread");
  // The remaining wine line is found through its product id, and its alcohol key was never
  // confirmed.
  EXPECT_TRUE(cart.NeedsAgeCheck("wine"));
  EXPECT_FALSE(cart.DeclineAgeCheck("nothing"));
  EXPECT_EQ(cart.ItemCount(), 2);
}

// Each row states which moment should stand for the whole order, or that there is none. In the row
// with ages 21 and 16 against a line for 18, the earlier moment belongs to 16, which is too low,
// so the later one counts.
TEST(AgeCheckTest, OrderConfirmation) {
  struct Case {
    std::string name;
    std::vector<SearchResult> lines;
    AgeCheckMap confirmations;
    std::optional<base::Time> want;
  };
  const std::vector<Case> cases = {
      {"earliest of two confirmed lines",
       {Restricted("a", {"alcohol"}, 0), Restricted("b", {"adult"}, 0)},
       {{"alcohol", kT0 + 5min}, {"adult", kT0 + 1min}},
       kT0 + 1min},
      {"a confirmation no line needs does not count",
       {Restricted("a", {"alcohol"}, 0)},
       {{"alcohol", kT0 + 5min}, {"adult", kT0}},
       kT0 + 5min},
      {"a higher age counts for a lower one",
       {Restricted("a", {}, 18)},
       {{"min_age:21", kT0 + 3min}, {"min_age:16", kT0}},
       kT0 + 3min},
      {"no line has keys", {Restricted("a", {}, 0)}, {{"alcohol", kT0}}, std::nullopt},
      {"nothing confirmed", {Restricted("a", {"alcohol"}, 18)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CartSnapshot s;
    Cart cart;
    for (const SearchResult& p : c.lines) Add(cart, p);
    s = cart.Snapshot();
    // The confirmations go in through a snapshot because ConfirmAgeCheck adds just the keys of
    // lines in the cart, and some rows need a key that no line has.
    s.AgeChecks = c.confirmations;
    cart.Restore(s);
    // The restored cart and the snapshot it came from must give the same answer.
    for (const auto& got : {cart.AgeConfirmation(), s.AgeConfirmation()}) {
      if (!c.want) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->ConfirmedAt, *c.want);
        EXPECT_EQ(got->Method, "operator_check");
      }
    }
  }
}

// A confirmation must not carry over to the next sale: the same wine is added again and has to be
// pending again, along with the vape.
TEST(AgeCheckTest, ClearForgetsConfirmations) {
  Cart cart;
  Add(cart, Restricted("wine", {"alcohol"}, 18));
  ASSERT_TRUE(cart.ConfirmAgeCheck("wine", kT0));
  cart.Clear();
  Add(cart, Restricted("wine", {"alcohol"}, 18));
  Add(cart, Restricted("vape", {"tobacco_vape"}, 0));
  EXPECT_EQ(cart.PendingAgeChecks().size(), 2u);
}

// Unreadable, blank and non-list columns must all decode to no classes without an error, while
// space around a valid list is accepted.
TEST(AgeCheckTest, ContentClassColumn) {
  struct Case {
    std::string_view stored;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n", {}},
      {"[]", {}},
      {"null", {}},
      {"not json", {}},
      {"{\"a\":1}", {}},
      {"[\"alcohol\", 5]", {}},  // not a list of texts: nothing, never part of it
      {" [\"alcohol\",\"adult\"] ", {"alcohol", "adult"}},
      {"[\"tobacco_vape\"]", {"tobacco_vape"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(decodeContentClasses(c.stored), c.want);
  }
  EXPECT_EQ(encodeContentClasses({}), "[]");
  EXPECT_EQ(encodeContentClasses({"alcohol", "adult"}), R"(["alcohol","adult"])");
  // Round trip with a quote, which JSON has to escape, a "<" and a letter outside ASCII; each must
  // come back unchanged.
  for (const std::vector<std::string>& classes :
       {std::vector<std::string>{"alcohol"}, std::vector<std::string>{"a<b", "é\"x"}}) {
    EXPECT_EQ(decodeContentClasses(encodeContentClasses(classes)), classes);
  }
}

}  // namespace
}  // namespace viza::checkout::age_check_test
