/*
 * Pins the stored JSON text of a cart snapshot and the way back into a cart. Carts are built,
 * snapshotted and encoded to compare exact text, or text is decoded and restored into a fresh Cart
 * to see that nothing was lost. FullSnapshot supplies a richly filled cart, whose encoding is the
 * reference text that the lenient-reading cases edit. A changed key, key order or number format
 * therefore shows up as a failure.
 */
#include "internal/modules/checkout/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/ids.h"
#include "internal/base/matchers.h"
#include "internal/modules/checkout/age_check.h"

namespace viza::checkout::snapshot_test {
namespace {

using base::Decimal;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The quarter second lets the round trip show that a fraction is kept and written without padding,
// as .25Z.
const base::Time kT0 = base::ParseRFC3339("2026-03-01T10:00:00.25Z").value();

// Price does not set what a line costs in these tests: AddConfiguredItem takes the unit price as
// its own argument, so TotalsAndCurrency gets lines of 4 and 6 from products priced 10.
SearchResult Product(std::string id) {
  SearchResult p;
  p.PublicID = std::move(id);
  p.Name = "Jollof";
  p.Price = "10";
  p.Currency = "NGN";
  return p;
}

// A failed encode is recorded as a test failure and gives empty text, so the test runs on without
// reading a missing value.
std::string Encode(const CartSnapshot& s) {
  auto out = EncodeCartSnapshot(s);
  EXPECT_THAT(out, IsOk());
  return out.ok() ? *out : std::string();
}

CartSnapshot Decode(std::string_view text) {
  auto s = DecodeCartSnapshot(text);
  EXPECT_THAT(s, IsOk());
  return s.ok() ? *s : CartSnapshot{};
}

// Comparing the whole text fixes the key order and shows which keys stay when empty. 10.00 is
// written as "10" and 1.50 as "1.5", while empty age checks and content classes leave no key at
// all.
TEST(SnapshotTest, PlainCartForm) {
  Cart cart;
  cart.AddConfiguredItem(Product("p1"), D("10.00"), {});
  cart.SetQuantity("p1", D("1.50"));
  EXPECT_EQ(Encode(cart.Snapshot()),
            R"({"Items":[{"LineID":"p1","ProductID":"p1","Name":"Jollof","BasePrice":"10",)"
            R"("UnitPrice":"10","Quantity":"1.5","DiscountAmt":"0","Currency":"NGN","Barcode":"",)"
            R"("ImageURL":"","ProductType":"PRODUCT","VariablePrice":false,"AllowFractions":false,)"
            R"("AvailableStock":"","OnDemand":false,"Options":[]}],"Customer":null,)"
            R"("DiscountAmount":"0","DiscountType":"","Notes":"","ServiceType":"","Coupon":null,)"
            R"("Cashier":"","StationFired":false,"StationReference":""})");
}

// A cart with every field set, age checks included.
CartSnapshot FullSnapshot() {
  Cart cart;
  SearchResult wine = Product("wine");
  // Together with MinAge these lead to three recorded confirmations: adult, alcohol and
  // min_age:18.
  wine.ContentClasses = {"alcohol", "adult"};
  wine.MinAge = 18;
  wine.IsExplicit = true;
  wine.VariablePrice = true;
  wine.Barcode = "5012345678900";
  wine.ImageURL = "https://img/wine.png?a=1&b=<2>";
  wine.AvailableStock = "12.5";
  cart.AddConfiguredItem(wine, D("12.50"),
                         {SelectedOption{"ice", "Ice", "Extras", D("2.0"), D("0.250")}});
  cart.AddConfiguredItem(Product("p1"), D("10"), {});
  cart.SetLineDiscount("p1", D("1.10"));
  cart.SetCustomer(Customer{"c1", "Ada \"A\"", "+2348000000000"});
  cart.SetOrderDiscount(D("12.500"), "percentage");
  cart.SetCoupon(AppliedCoupon{"SAVE", "d9", "Deal", D("2.00"), true});
  cart.SetNotes("no onions\nthanks");
  cart.SetServiceType("takeaway");
  cart.SetCashier("Bola");
  cart.SetStationFired(true);
  EXPECT_TRUE(base::IsUUID(cart.StationReference()));
  EXPECT_TRUE(cart.ConfirmAgeCheck("wine", kT0));
  return cart.Snapshot();
}

TEST(SnapshotTest, FullCartRoundTrips) {
  CartSnapshot s = FullSnapshot();
  std::string text = Encode(s);
  EXPECT_THAT(text,
              HasSubstr(R"("Options":[{"OptionID":"ice","Name":"Ice","GroupName":"Extras",)"
                        R"("Quantity":"2","UnitPrice":"0.25"}],)"
                        R"("ContentClasses":["alcohol","adult"],"MinAge":18,"IsExplicit":true})"));
  EXPECT_THAT(text,
              HasSubstr(R"("Customer":{"id":"c1","name":"Ada \"A\"","phone":"+2348000000000"})"));
  EXPECT_THAT(text, HasSubstr(R"("Coupon":{"code":"SAVE","deal_id":"d9","deal_name":"Deal",)"
                              R"("discount_amount":"2","free_delivery":true})"));
  // Map keys ascending; times in UTC with the fraction they need.
  EXPECT_THAT(text, HasSubstr(R"("AgeChecks":{"adult":"2026-03-01T10:00:00.25Z",)"
                              R"("alcohol":"2026-03-01T10:00:00.25Z",)"
                              R"("min_age:18":"2026-03-01T10:00:00.25Z"}})"));
  EXPECT_THAT(text, HasSubstr(R"("ImageURL":"https://img/wine.png?a=1\u0026b=\u003c2\u003e")"));

  CartSnapshot back = Decode(text);
  EXPECT_EQ(back, s);
  // Equal text on the second encoding shows that storing a loaded snapshot again does not change
  // it.
  EXPECT_EQ(Encode(back), text);

  Cart cart;
  // Restoring must carry the confirmations and the station reference too, so a reopened cart
  // neither asks about the wine again nor gets a new reference.
  cart.Restore(back);
  EXPECT_EQ(cart.Snapshot(), s);
  EXPECT_EQ(cart.StationReference(), s.StationReference);
  EXPECT_FALSE(cart.NeedsAgeCheck("wine"));
}

TEST(SnapshotTest, LenientReadingRestoresTheSameCart) {
  const std::string canonical = Encode(FullSnapshot());
  struct Case {
    std::string name;
    std::string text;
  };
  // Swaps the first match only. A pattern that is not found fails the test, since the case would
  // otherwise pass on unedited text and prove nothing.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Each text differs in form but must mean the same cart; 1.25e1, for example, equals the stored
  // 12.5. The last case puts a Cashier key before Items while the original stays further on, so
  // the key occurs twice with the same value.
  const std::vector<Case> cases = {
      {"decimals as JSON numbers",
       replace(replace(replace(canonical, R"("BasePrice":"12.5")", R"("BasePrice":12.50)"),
                       R"("DiscountAmount":"12.5")", R"("DiscountAmount":1.25e1)"),
               R"("discount_amount":"2")", R"("discount_amount":2)")},
      {"keys in another case", replace(replace(replace(canonical, R"("Items":)", R"("items":)"),
                                               R"("LineID":)", R"("LINEID":)"),
                                       R"("code":)", R"("Code":)")},
      {"unknown keys",
       replace(replace(canonical, R"("Notes":)", R"("Extra":{"deep":[1,2,{"x":null}]},"Notes":)"),
               R"("OptionID":)", R"("Unknown":true,"OptionID":)")},
      {"keys in another order and white space",
       replace(canonical, R"("Items":)", "\n \"Cashier\" : \"Bola\" ,\t\"Items\" : ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CartSnapshot s = Decode(c.text);
    Cart cart;
    cart.Restore(s);
    EXPECT_EQ(Encode(cart.Snapshot()), canonical);
  }
}

TEST(SnapshotTest, OmittedKeysAndNulls) {
  // An older snapshot: no line id, nulls for lists and texts, no age checks.
  CartSnapshot s = Decode(
      R"({"Items":[{"ProductID":"p1","UnitPrice":"5","Quantity":"2","Options":null,)"
      R"("ContentClasses":null,"Name":null}],"Customer":null,"Coupon":null,"DiscountAmount":null})");
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].LineID, "");
  // 5 × 2 = 10, with the missing line discount reading as zero.
  EXPECT_EQ(s.Items[0].LineTotal(), D("10"));
  EXPECT_TRUE(s.Items[0].Options.empty());
  EXPECT_FALSE(s.Customer.has_value());
  EXPECT_FALSE(s.Coupon.has_value());
  EXPECT_TRUE(s.DiscountAmount.IsZero());
  EXPECT_TRUE(s.AgeChecks.empty());
  EXPECT_THAT(Encode(s), Not(HasSubstr("AgeChecks")));
  EXPECT_THAT(Encode(s), Not(HasSubstr("ContentClasses")));
  EXPECT_THAT(Encode(s), Not(HasSubstr("MinAge")));
  EXPECT_THAT(Encode(s), Not(HasSubstr("IsExplicit")));
  // An empty Options list is still written, even when it was read as null, unlike the four keys
  // above.
  EXPECT_THAT(Encode(s), HasSubstr(R"("Options":[])"));
}

TEST(SnapshotTest, BadText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The wanted text is a prefix, as a message may go on with details. For a bad value inside a
  // line the message names the inner key, Quantity or MinAge, and not the Items list around it.
  const Case cases[] = {
      {"", "decode cart snapshot: parse json: unexpected end of JSON input"},
      {"[]", "decode cart snapshot: snapshot: expected object, got []"},
      {R"({"Items":[{"Quantity":"abc"}]})", "decode cart snapshot: Quantity: invalid decimal"},
      {R"({"Items":[{"Quantity":true}]})",
       "decode cart snapshot: Quantity: expected decimal, got true"},
      {R"({"Items":{}})", "decode cart snapshot: Items: expected list, got {}"},
      {R"({"Notes":5})", "decode cart snapshot: Notes: expected string, got 5"},
      {R"({"Items":[{"MinAge":1.5}]})", "decode cart snapshot: MinAge: expected integer, got 1.5"},
      {R"({"AgeChecks":{"alcohol":"yesterday"}})", "decode cart snapshot: AgeChecks: parsing time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(DecodeCartSnapshot(c.text), HasErrorMessage(StartsWith(c.want)));
  }
}

TEST(SnapshotTest, RestoreReplacesEverything) {
  Cart cart;
  SearchResult wine = Product("wine");
  wine.ContentClasses = {"alcohol"};
  cart.AddConfiguredItem(wine, D("10"), {});
  ASSERT_TRUE(cart.ConfirmAgeCheck("wine", kT0));
  cart.SetCustomer(Customer{"c1", "Ada", ""});
  cart.SetCoupon(AppliedCoupon{"X", "", "", D("1"), false});
  std::string before = cart.StationReference();

  // A snapshot of the same line without age checks or reference.
  CartSnapshot s;
  // Only the lines are copied, so customer, coupon, age checks and reference are empty in s and
  // must overwrite what the cart holds.
  s.Items = cart.Items();
  cart.Restore(s);
  EXPECT_TRUE(cart.NeedsAgeCheck("wine"));
  EXPECT_FALSE(cart.Customer().has_value());
  EXPECT_FALSE(cart.Coupon().has_value());
  // An empty stored reference must not leave the old one in use; the cart answers with a fresh
  // UUID.
  std::string minted = cart.StationReference();
  EXPECT_TRUE(base::IsUUID(minted));
  EXPECT_NE(minted, before);

  // The snapshot is a copy: changing the cart leaves it alone.
  CartSnapshot taken = cart.Snapshot();
  cart.SetQuantity("wine", D("3"));
  EXPECT_EQ(taken.Items[0].Quantity, D("1"));
}

TEST(SnapshotTest, TotalsAndCurrency) {
  Cart cart;
  cart.AddConfiguredItem(Product("p1"), D("4"), {});
  cart.AddConfiguredItem(Product("p2"), D("6"), {});
  cart.SetCoupon(AppliedCoupon{"TWO", "", "", D("2"), false});
  CartSnapshot s = cart.Snapshot();
  // The snapshot's total leaves the coupon out; the cart's takes it off.
  EXPECT_EQ(s.Total(), D("10"));
  Cart restored;
  restored.Restore(Decode(Encode(s)));
  EXPECT_EQ(restored.Total(), D("8"));

  // The type decides how 10 is read: as a percentage it takes 1 off 10 and leaves 9, while an
  // empty type takes off the full 10 and leaves 0.
  s.DiscountAmount = D("10");
  s.DiscountType = "percentage";
  EXPECT_EQ(s.Total(), D("9"));
  s.DiscountType = "";
  EXPECT_EQ(s.Total(), D("0"));
  EXPECT_EQ(s.Currency(), "NGN");
  EXPECT_EQ(CartSnapshot{}.Currency(), "");
  EXPECT_TRUE(CartSnapshot{}.Total().IsZero());
}

}  // namespace
}  // namespace viza::checkout::snapshot_test
