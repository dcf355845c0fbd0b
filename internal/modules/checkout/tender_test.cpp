/*
 * Checks how a payment state picks its first split, adds up what is left, gives change and limits
 * its splits. States come from NewPaymentState; tests then set split amounts directly, as the
 * payment arithmetic reads the fields afresh on each call.
 */
#include "internal/modules/checkout/tender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace viza::checkout::tender_test {
namespace {

using base::Decimal;

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

PaymentMethod Method(int64_t id, std::string code, bool active = true) {
  PaymentMethod m;
  m.ID = id;
  // The name is built before code is moved from below. The type's ID is ten times the method's, so
  // a split that took the wrong one would show 80 instead of 8 in FirstSplit.
  m.Name = "Method " + code;
  m.IsActive = active;
  m.Type = PaymentMethodType{id * 10, std::move(code), "type", active};
  return m;
}

TEST(TenderTest, FirstSplit) {
  struct Case {
    std::string name;
    std::vector<PaymentMethod> methods;
    std::vector<std::string> want;  // codes of the splits
  };
  // In the last case "Cash" wins only as the first active method: the code is compared exactly, so
  // it does not count as cash.
  const std::vector<Case> cases = {
      {"cash first even when listed later", {Method(1, "card"), Method(2, "cash")}, {"cash"}},
      {"an inactive cash gives the first active",
       {Method(1, "cash", false), Method(2, "card")},
       {"card"}},
      {"no active method", {Method(1, "cash", false), Method(2, "card", false)}, {}},
      {"no methods", {}, {}},
      {"cash compared exactly", {Method(1, "Cash"), Method(2, "transfer")}, {"Cash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentState s = NewPaymentState(D("50"), c.methods);
    std::vector<std::string> codes;
    for (const PaymentSplit& sp : s.Splits) {
      codes.push_back(sp.MethodCode);
      EXPECT_EQ(sp.Amount, D("50"));
      EXPECT_EQ(sp.MethodName, "Method " + sp.MethodCode);
    }
    EXPECT_EQ(codes, c.want);
    EXPECT_EQ(s.Methods.size(), c.methods.size());
  }
  PaymentState s = NewPaymentState(D("50"), {Method(7, "card"), Method(8, "cash")});
  EXPECT_EQ(s.Splits[0].MethodID, 8);
}

TEST(TenderTest, RemainingAndComplete) {
  struct Case {
    std::string name;
    std::string credit;
    std::vector<std::string> splits;
    std::string remaining;
    bool complete;
  };
  // The first case runs 100 - 30 - 50 - 20 = 0. Going over by 10 gives -10, which is not complete
  // either.
  const std::vector<Case> cases = {
      {"exact with store credit", "30", {"50", "20"}, "0", true},
      {"over-allocated", "30", {"50", "30"}, "-10", false},
      {"under-allocated", "0", {"50"}, "50", false},
      {"nothing yet", "0", {}, "100", false},
      {"exact to the cent", "0", {"33.33", "33.33", "33.34"}, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without methods the state starts with no split, so the case's own amounts are the only ones
    // counted.
    PaymentState s = NewPaymentState(D("100"), {});
    s.StoreCreditApplied = D(c.credit);
    s.UseStoreCredit = !s.StoreCreditApplied.IsZero();
    for (const std::string& a : c.splits) {
      ASSERT_TRUE(s.AddSplit(Method(1, "card")));
      s.Splits.back().Amount = D(a);
    }
    EXPECT_EQ(s.Remaining(), D(c.remaining));
    EXPECT_EQ(s.IsComplete(), c.complete);
  }
}

TEST(TenderTest, ChangeDue) {
  struct Case {
    std::string tendered;
    std::string change;
  };
  const Case cases[] = {{"50", "10"}, {"40", "0"}, {"30", "0"}, {"40.01", "0.01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tendered);
    PaymentState s = NewPaymentState(D("40"), {Method(1, "cash")});
    s.CashTendered = D(c.tendered);
    EXPECT_EQ(s.ChangeDue(), D(c.change));
    EXPECT_TRUE(s.HasCash());
  }
  // Only the first cash split counts.
  PaymentState s = NewPaymentState(D("40"), {Method(1, "card")});
  s.CashTendered = D("100");
  EXPECT_TRUE(s.ChangeDue().IsZero());
  EXPECT_FALSE(s.HasCash());
  ASSERT_TRUE(s.AddSplit(Method(2, "cash")));
  // The splits are now card 40, cash 90 and cash 10. Change is 100 - 90 = 10; counting both cash
  // splits would give 0.
  s.Splits.back().Amount = D("90");
  ASSERT_TRUE(s.AddSplit(Method(3, "cash")));
  s.Splits.back().Amount = D("10");
  EXPECT_EQ(s.ChangeDue(), D("10"));
}

TEST(TenderTest, AtMostFourSplits) {
  // The cash split made here takes one of the four places, so three more fit and the fourth
  // AddSplit is refused.
  PaymentState s = NewPaymentState(D("40"), {Method(1, "cash")});
  EXPECT_TRUE(s.AddSplit(Method(2, "card")));
  EXPECT_TRUE(s.AddSplit(Method(3, "transfer")));
  EXPECT_TRUE(s.AddSplit(Method(4, "store_credit")));
  EXPECT_FALSE(s.AddSplit(Method(5, "card")));
  ASSERT_EQ(s.Splits.size(), 4u);
  EXPECT_TRUE(s.Splits[3].Amount.IsZero());

  // 4 equals the size and so is the first index past the end.
  for (int64_t bad : {-1, 4, 100}) s.RemoveSplit(bad);
  EXPECT_EQ(s.Splits.size(), 4u);
  // Drops method 2 and keeps the others in order, which also frees a place for the AddSplit at the
  // end.
  s.RemoveSplit(1);
  std::vector<int64_t> ids;
  for (const PaymentSplit& sp : s.Splits) ids.push_back(sp.MethodID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_TRUE(s.AddSplit(Method(5, "card")));
}

TEST(TenderTest, MethodCodes) {
  EXPECT_TRUE(Method(1, "cash").IsCash());
  EXPECT_FALSE(Method(1, "CASH").IsCash());
  EXPECT_TRUE(Method(1, "store_credit").IsStoreCredit());
  EXPECT_EQ(Method(1, "card").Code(), "card");
}

}  // namespace
}  // namespace viza::checkout::tender_test
