/*
 * Exercises the cart mostly through its public methods: how lines get their ids and merge, how
 * operations find a line, how totals and discounts come out, and what Clear and Restore replace.
 * Many tests are tables of named cases, each run on its own cart, with the wanted line ids and
 * quantities compared in cart order. The last test runs a writer thread against a reader to check
 * that a total comes from a single state of the cart.
 */
#include "internal/modules/checkout/cart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/base/ids.h"
#include "internal/base/matchers.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/snapshot.h"

namespace viza::checkout::cart_test {
namespace {

using base::Decimal;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes a successful parse for granted, so it is for valid decimal text. Price texts meant to be
// refused go to AddItem as plain strings.
Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The price text here counts for AddItem; AddConfiguredItem is given its price separately, which
// is why several tests pass "0". The variable flag decides whether the price becomes part of the
// line id.
SearchResult Product(std::string id, std::string price, bool variable = false) {
  SearchResult p;
  p.PublicID = std::move(id);
  p.Name = "Name of " + p.PublicID;
  p.Price = std::move(price);
  p.Currency = "NGN";
  p.VariablePrice = variable;
  return p;
}

// Name and group are fixed because the line id is built from the option's id and quantity alone.
SelectedOption Opt(std::string id, std::string_view qty, std::string_view price = "1") {
  return SelectedOption{std::move(id), "opt", "group", D(qty), D(price)};
}

std::vector<std::string> LineIDs(const Cart& c) {
  std::vector<std::string> ids;
  for (const CartItem& it : c.Items()) ids.push_back(it.LineID);
  return ids;
}

// Trimmed, so a quantity compares by value however many places it carries: 2.50 reads as 2.5.
std::vector<std::string> Quantities(const Cart& c) {
  std::vector<std::string> q;
  for (const CartItem& it : c.Items()) q.push_back(it.Quantity.StringTrimmed());
  return q;
}

// The line id decides what merges, so whatever makes two sales of a product differ has to show in
// it. A fixed price stays out even when options are present, and option quantities lose their
// trailing zeros: 2.50 becomes x2.5 and 0.00 becomes x0.
TEST(CartTest, LineIdentity) {
  struct Case {
    std::string name;
    bool variable;
    std::string_view price;
    std::vector<SelectedOption> options;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, "5", {}, "p1"},
      {"variable price", true, "5", {}, "p1|price=5.00"},
      {"price to two places, half away from zero", true, "2.675", {}, "p1|price=2.68"},
      {"negative price", true, "-2.675", {}, "p1|price=-2.68"},
      {"options sorted", true, "5", {Opt("b", "2"), Opt("a", "1")}, "p1|price=5.00|ax1|bx2"},
      {"fixed price with options", false, "5", {Opt("b", "2.50"), Opt("a", "1.0")}, "p1|ax1|bx2.5"},
      {"zero option quantity", false, "5", {Opt("a", "0.00")}, "p1|ax0"},
      // Sorted by byte value of the whole part: "a10x1" < "a2x1".
      {"byte order", false, "5", {Opt("a2", "1"), Opt("a10", "1")}, "p1|a10x1|a2x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(configurationLineID("p1", c.variable, D(c.price), c.options), c.want);
  }
}

// Adding merges by line id, so 5 and 5.000 meet in price=5.00 and give one line of 2, while 5 and
// 6 stay apart. Options are sorted before they are joined, so the order in which they were picked
// makes no second line.
TEST(CartTest, AddingMergesSameConfiguration) {
  struct Step {
    std::string id;
    bool variable;
    std::string_view price;
    std::vector<SelectedOption> options;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> wantIDs;
    std::vector<std::string> wantQty;
  };
  const std::vector<Case> cases = {
      {"same plain product twice", {{"p1", false, "5", {}}, {"p1", false, "5", {}}}, {"p1"}, {"2"}},
      {"variable price at 5 and 6",
       {{"p1", true, "5", {}}, {"p1", true, "6", {}}},
       {"p1|price=5.00", "p1|price=6.00"},
       {"1", "1"}},
      {"variable price twice at 5",
       {{"p1", true, "5", {}}, {"p1", true, "5.000", {}}},
       {"p1|price=5.00"},
       {"2"}},
      {"options in another order",
       {{"p1", false, "5", {Opt("a", "1"), Opt("b", "2")}},
        {"p1", false, "5", {Opt("b", "2"), Opt("a", "1")}}},
       {"p1|ax1|bx2"},
       {"2"}},
      {"different products",
       {{"p1", false, "5", {}}, {"p2", false, "5", {}}},
       {"p1", "p2"},
       {"1", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cart cart;
    for (const Step& s : c.steps) {
      // The price text "0" differs from the price argument on purpose: the wanted ids show that
      // the argument is the one used.
      cart.AddConfiguredItem(Product(s.id, "0", s.variable), D(s.price), s.options);
    }
    EXPECT_EQ(LineIDs(cart), c.wantIDs);
    EXPECT_EQ(Quantities(cart), c.wantQty);
  }
}

TEST(CartTest, NewLineCopiesTheProduct) {
  SearchResult p = Product("p1", "0");
  p.Barcode = "123";
  p.ImageURL = "http://img/p1.png";
  p.AvailableStock = "7";
  p.OnDemand = true;
  p.AllowFractions = true;
  p.ContentClasses = {"alcohol"};
  p.MinAge = 18;
  p.IsExplicit = true;
  Cart cart;
  // An option of quantity zero or below counts once toward the unit price.
  cart.AddConfiguredItem(p, D("10"),
                         {Opt("a", "2", "1.50"), Opt("b", "0", "0.25"), Opt("c", "-1", "1")});
  ASSERT_EQ(cart.ItemCount(), 1);
  CartItem it = cart.Items()[0];
  // The id keeps the quantities as given, 0 and -1 included, although the unit price counts those
  // options once.
  EXPECT_EQ(it.LineID, "p1|ax2|bx0|cx-1");
  EXPECT_EQ(it.ProductID, "p1");
  EXPECT_EQ(it.Name, "Name of p1");
  EXPECT_EQ(it.BasePrice, D("10"));
  // 10 + 2 × 1.50 + 0.25 + 1 = 14.25.
  EXPECT_EQ(it.UnitPrice, D("14.25"));
  EXPECT_EQ(it.Quantity, D("1"));
  EXPECT_TRUE(it.DiscountAmt.IsZero());
  // Product() sets no type, so the line falls back on kDefaultProductType. The second product
  // below brings its own type, which is kept.
  EXPECT_EQ(it.ProductType, "PRODUCT");
  EXPECT_EQ(it.Currency, "NGN");
  EXPECT_EQ(it.Barcode, "123");
  EXPECT_EQ(it.ImageURL, "http://img/p1.png");
  EXPECT_EQ(it.AvailableStock, "7");
  EXPECT_TRUE(it.OnDemand);
  EXPECT_TRUE(it.AllowFractions);
  EXPECT_FALSE(it.VariablePrice);
  EXPECT_EQ(it.Options.size(), 3u);
  EXPECT_THAT(it.ContentClasses, ElementsAre("alcohol"));
  EXPECT_EQ(it.MinAge, 18);
  EXPECT_TRUE(it.IsExplicit);

  p.PublicID = "p2";
  p.ProductType = "SERVICE";
  cart.AddConfiguredItem(p, D("1"), {});
  EXPECT_EQ(cart.Items()[1].ProductType, "SERVICE");
}

TEST(CartTest, AddItemReadsThePriceText) {
  Cart cart;
  ASSERT_THAT(cart.AddItem(Product("p1", "12.50")), IsOk());
  // Compared as text to show that the price keeps its two places.
  EXPECT_EQ(cart.Items()[0].UnitPrice.String(), "12.50");
  ASSERT_THAT(cart.AddItem(Product("p1", "12.50")), IsOk());
  EXPECT_THAT(Quantities(cart), ElementsAre("2"));

  // A price that is not a number is refused rather than sold for nothing.
  for (std::string bad : {"", "abc", "₦5", "1,000"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(cart.AddItem(Product("p2", bad)), ErrorIs(kInvalidPrice));
  }
  // Still the one p1 line: a refused product leaves nothing behind, not even a line with a zero
  // price.
  EXPECT_EQ(cart.ItemCount(), 1);
}

// A restored line with an empty LineID can still take another unit of the plain product, matched
// by its product id. A product with options must not merge into it, or the options and their price
// would be lost.
TEST(CartTest, LineWithoutIDFromOlderSnapshotMerges) {
  CartSnapshot s;
  CartItem old;
  old.ProductID = "p1";
  old.Quantity = D("1");
  old.UnitPrice = D("5");
  s.Items.push_back(old);

  Cart cart;
  cart.Restore(s);
  cart.AddConfiguredItem(Product("p1", "5"), D("5"), {Opt("a", "1")});
  EXPECT_THAT(Quantities(cart), ElementsAre("1", "1"));  // a configured line does not merge
  cart.AddConfiguredItem(Product("p1", "5"), D("5"), {});
  EXPECT_THAT(Quantities(cart), ElementsAre("2", "1"));  // a plain one does
  // Merging raises the old line's quantity but does not fill in its empty id, so later lookups
  // still reach it through the product id.
  EXPECT_THAT(LineIDs(cart), ElementsAre("", "p1|ax1"));

  // Merging adds exactly one even to a fractional quantity.
  cart.SetQuantity("p1|ax1", D("0.25"));
  cart.AddConfiguredItem(Product("p1", "5"), D("5"), {Opt("a", "1")});
  EXPECT_THAT(Quantities(cart), ElementsAre("2", "1.25"));
}

// Three lines: a configured p1 first, then plain p1 and p2.
class CartOpsTest : public ::testing::Test {
 protected:
  // The configured line has to go in first. Its LineID is p1|ax1 but its ProductID is p1, so the
  // id p1 reaches it before the plain line whose LineID is exactly p1.
  void SetUp() override {
    cart_.AddConfiguredItem(Product("p1", "5"), D("5"), {Opt("a", "1")});
    cart_.AddConfiguredItem(Product("p1", "5"), D("5"), {});
    cart_.AddConfiguredItem(Product("p2", "3"), D("3"), {});
  }
  Cart cart_;
};

// Each operation changes at most the first matching line, so the tables check the remaining ids as
// well as the quantities. A result below zero, such as 1 − 5 = −4, removes the line just as zero
// does.
TEST_F(CartOpsTest, OperationsByID) {
  struct Case {
    std::string name;
    std::function<void(Cart&)> op;
    std::vector<std::string> wantIDs;
    std::vector<std::string> wantQty;
  };
  const std::vector<Case> cases = {
      {"no match changes nothing",
       [](Cart& c) {
         c.RemoveItem("zz");
         c.SetQuantity("zz", D("4"));
         c.IncrementQuantity("zz", 3);
         c.SetLineDiscount("zz", D("1"));
       },
       {"p1|ax1", "p1", "p2"},
       {"1", "1", "1"}},
      // The product id p1 finds the configured line first.
      {"remove by product id", [](Cart& c) { c.RemoveItem("p1"); }, {"p1", "p2"}, {"1", "1"}},
      {"remove by line id", [](Cart& c) { c.RemoveItem("p1|ax1"); }, {"p1", "p2"}, {"1", "1"}},
      {"set quantity",
       [](Cart& c) { c.SetQuantity("p2", D("2.5")); },
       {"p1|ax1", "p1", "p2"},
       {"1", "1", "2.5"}},
      {"set quantity zero removes",
       [](Cart& c) { c.SetQuantity("p2", D("0")); },
       {"p1|ax1", "p1"},
       {"1", "1"}},
      {"set quantity negative removes",
       [](Cart& c) { c.SetQuantity("p1|ax1", D("-1")); },
       {"p1", "p2"},
       {"1", "1"}},
      {"increment by -1 from 1 removes",
       [](Cart& c) { c.IncrementQuantity("p2", -1); },
       {"p1|ax1", "p1"},
       {"1", "1"}},
      {"increment 1.5 by 1",
       [](Cart& c) {
         c.SetQuantity("p2", D("1.5"));
         c.IncrementQuantity("p2", 1);
       },
       {"p1|ax1", "p1", "p2"},
       {"1", "1", "2.5"}},
      {"increment below zero removes",
       [](Cart& c) { c.IncrementQuantity("p2", -5); },
       {"p1|ax1", "p1"},
       {"1", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cart cart;
    // Each case gets its own copy of the fixture's cart, so the order of the cases does not matter
    // and no case sees another's changes.
    cart.Restore(cart_.Snapshot());
    c.op(cart);
    EXPECT_EQ(LineIDs(cart), c.wantIDs);
    EXPECT_EQ(Quantities(cart), c.wantQty);
  }
}

// The steps build on one another: the line discount set first stays in force, so the subtotal is
// 13.5 throughout, and each SetOrderDiscount replaces the one before.
TEST_F(CartOpsTest, TotalsAndDiscounts) {
  cart_.SetLineDiscount("p2", D("0.5"));
  // 6 (5 + option 1) + 5 + 3 − 0.5
  EXPECT_EQ(cart_.Subtotal(), D("13.5"));
  EXPECT_EQ(cart_.Items()[2].LineTotal(), D("2.5"));

  cart_.SetOrderDiscount(D("2"), "");
  EXPECT_EQ(cart_.Discount(), D("2"));
  EXPECT_EQ(cart_.Total(), D("11.5"));

  cart_.SetOrderDiscount(D("10"), "percentage");
  // 10 % of 13.5, the subtotal after the line discount.
  EXPECT_EQ(cart_.Discount(), D("1.35"));

  cart_.SetCoupon(AppliedCoupon{"SAVE", "d1", "Deal", D("1"), false});
  // The coupon is added to the percentage's result and does not change what the percentage is
  // taken of: 1.35 + 1 = 2.35.
  EXPECT_EQ(cart_.Discount(), D("2.35"));
  EXPECT_EQ(cart_.Total(), D("11.15"));
  cart_.SetCoupon(std::nullopt);
  EXPECT_EQ(cart_.Discount(), D("1.35"));

  // Any other type is an amount, even one that differs only in case.
  cart_.SetOrderDiscount(D("10"), "Percentage");
  EXPECT_EQ(cart_.Discount(), D("10"));

  // Nothing is clamped.
  cart_.SetOrderDiscount(D("150"), "percentage");
  // 150 % of 13.5 is 20.25, and 13.5 − 20.25 = −6.75.
  EXPECT_EQ(cart_.Total(), D("-6.75"));
  cart_.SetOrderDiscount(D("-1"), "");
  // A negative discount works as a surcharge: 13.5 + 1 = 14.5.
  EXPECT_EQ(cart_.Total(), D("14.5"));
}

// The result is rounded at sixteen places, not at money's two. 0.000000000000005 % of 1 is exactly
// half a unit of the sixteenth place and rounds away from zero in either sign; 0.0000000000000049
// % is just under half and gives zero.
TEST(CartTest, PercentageKeepsEveryDecimalPlace) {
  struct Case {
    std::string_view subtotal, percent, want;
  };
  const Case cases[] = {
      {"33.33", "10", "3.333"},
      {"10", "33.3333333333333333", "3.3333333333333333"},  // 16 places
      {"1", "0.000000000000005", "0.0000000000000001"},     // half away from zero
      {"-1", "0.000000000000005", "-0.0000000000000001"},
      {"1", "0.0000000000000049", "0"},
      {"0", "10", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subtotal) + " at " + std::string(c.percent));
    Cart cart;
    // The zero subtotal comes from a cart with no lines rather than from a line priced at zero.
    if (D(c.subtotal) != Decimal()) {
      cart.AddConfiguredItem(Product("p1", "0", true), D(c.subtotal), {});
    }
    cart.SetOrderDiscount(D(c.percent), "percentage");
    EXPECT_EQ(cart.Discount(), D(c.want));
  }
}

// A percentage of nothing is nothing, but a fixed discount applies even without lines, so the
// total of an empty cart can be −5. Code that needs to know whether there is anything to sell
// should ask IsEmpty, not Total.
TEST(CartTest, EmptyCart) {
  Cart cart;
  EXPECT_TRUE(cart.IsEmpty());
  EXPECT_EQ(cart.Currency(), "");
  cart.SetOrderDiscount(D("10"), "percentage");
  EXPECT_TRUE(cart.Discount().IsZero());
  cart.SetOrderDiscount(D("5"), "");
  EXPECT_EQ(cart.Total(), D("-5"));
}

TEST(CartTest, QuantitiesAndCurrency) {
  Cart cart;
  SearchResult a = Product("a", "1");
  SearchResult b = Product("b", "1");
  b.Currency = "USD";
  cart.AddConfiguredItem(a, D("1"), {});
  cart.AddConfiguredItem(a, D("1"), {Opt("x", "1")});
  cart.AddConfiguredItem(b, D("1"), {});
  // Both a lines have the product id a; this reaches the plain one because it was added first. The
  // configured one needs its full line id.
  cart.SetQuantity("a", D("1.5"));
  cart.SetQuantity("a|xx1", D("2.25"));
  cart.SetQuantity("b", D("1000"));
  EXPECT_EQ(cart.ItemCount(), 3);
  // 1.5 + 2.25 + 1000 = 1003.75, cut to 1003 rather than rounded to 1004. The display form keeps
  // the fraction and groups the thousands.
  EXPECT_EQ(cart.TotalQuantity(), 1003);
  EXPECT_EQ(cart.TotalQuantityDisplay(), "1,003.75");
  // Adds up both configurations of the product, 1.5 + 2.25, unlike the operations by id, which
  // stop at the first match.
  EXPECT_EQ(cart.QuantityForProduct("a"), D("3.75"));
  EXPECT_TRUE(cart.QuantityForProduct("zz").IsZero());
  // The b line is in USD, but the first line decides.
  EXPECT_EQ(cart.Currency(), "NGN");
  EXPECT_EQ(cart.Items()[0].QuantityDisplay(), "1.5");

  cart.RemoveItem("b");
  EXPECT_EQ(cart.TotalQuantity(), 3);
  EXPECT_EQ(cart.TotalQuantityDisplay(), "3.75");
}

TEST(CartTest, StationReferenceLivesUntilClear) {
  Cart cart;
  std::string first = cart.StationReference();
  EXPECT_TRUE(base::IsUUID(first));
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen, so it is the first digit of
  // the third group, where a UUID holds its version.
  EXPECT_EQ(first[14], '4');  // version 4
  EXPECT_EQ(first, base::ToLowerASCII(first));
  EXPECT_EQ(cart.StationReference(), first);
  cart.Clear();
  std::string second = cart.StationReference();
  EXPECT_TRUE(base::IsUUID(second));
  EXPECT_NE(second, first);
}

// The sale changes with the cart's content as a whole, never with its
// lines, so that work started for one sale knows when it has gone.
TEST(CartTest, TheSaleChangesOnClearAndRestoreOnly) {
  Cart cart;
  const uint64_t first = cart.Sale();
  ASSERT_TRUE(cart.AddItem(Product("a", "1.00")).ok());
  cart.SetNotes("n");
  // This mints a reference and so changes the cart's state, yet the sale number has to stay the
  // same.
  cart.StationReference();
  EXPECT_EQ(cart.Sale(), first);
  const CartSnapshot parked = cart.Snapshot();
  cart.Clear();
  const uint64_t second = cart.Sale();
  EXPECT_NE(second, first);
  cart.Restore(parked);
  EXPECT_NE(cart.Sale(), second);
  // The snapshot was taken while the first sale was in the cart, but restoring it does not bring
  // that number back. Work started before the cart was parked therefore sees a different sale.
  EXPECT_NE(cart.Sale(), first);
  const uint64_t third = cart.Sale();
  // A temporary picks the overload that takes over the snapshot's lists; it has to change the sale
  // as the copying one does.
  cart.Restore(CartSnapshot(parked));
  EXPECT_NE(cart.Sale(), third);
}

TEST(CartTest, ClearResetsEverything) {
  Cart cart;
  cart.AddConfiguredItem(Product("p1", "1"), D("1"), {});
  cart.SetCustomer(Customer{"c1", "Ada", "+234"});
  cart.SetOrderDiscount(D("5"), "percentage");
  cart.SetCoupon(AppliedCoupon{"X", "", "", D("1"), true});
  cart.SetNotes("n");
  cart.SetServiceType("dine_in");
  cart.SetCashier("Bola");
  cart.SetStationFired(true);
  // Reading the values back first proves they were set, so finding them empty after Clear means
  // something.
  EXPECT_EQ(cart.Customer()->Name, "Ada");
  EXPECT_EQ(cart.Coupon()->Code, "X");
  EXPECT_EQ(cart.Notes(), "n");
  EXPECT_EQ(cart.ServiceType(), "dine_in");
  EXPECT_EQ(cart.Cashier(), "Bola");
  EXPECT_TRUE(cart.StationFired());
  std::string ref = cart.StationReference();

  cart.Clear();
  // The snapshot must be taken before StationReference is called again, because that call mints a
  // new reference and the snapshot would no longer equal an empty one. Comparing whole snapshots
  // covers the fields without naming each.
  CartSnapshot s = cart.Snapshot();
  EXPECT_EQ(s, CartSnapshot{});
  EXPECT_NE(cart.StationReference(), ref);
}

// Total reads the subtotal and the discount under one lock: with a 50 %
// discount it is 5 with one line of 10 and 10 with two, never the 15 or 0 of
// a subtotal and a discount taken from different states.
TEST(CartTest, TotalIsConsistentUnderConcurrentWrites) {
  Cart cart;
  cart.AddConfiguredItem(Product("p1", "10"), D("10"), {});
  cart.SetOrderDiscount(D("50"), "percentage");
  std::atomic<bool> stop{false};
  // p1 stays in the cart throughout and the writer only adds and removes p2, so the subtotal is 10
  // or 20 at any moment and the right totals are 5 and 10.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      cart.AddConfiguredItem(Product("p2", "10"), D("10"), {});
      cart.RemoveItem("p2");
    }
    // Set after the last round, so the reader keeps going while the writer works and then ends.
    stop = true;
  });
  // Counted instead of asserted inside the loop: a fatal assertion would leave the test before the
  // join, and destroying a thread that is still joinable terminates the program. Only the reading
  // thread touches the counter, so it needs no atomic.
  int torn = 0;
  while (!stop) {
    Decimal t = cart.Total();
    if (t != D("5") && t != D("10")) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace viza::checkout::cart_test
