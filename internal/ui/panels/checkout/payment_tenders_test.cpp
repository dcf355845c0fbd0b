/*
 * Checks the tender functions against a small fixture of two methods, Cash and Card, mostly with
 * an order total of 100.00. Most tests are tables: each case builds a new PaymentState, runs one
 * function on it, then compares both the result and what the state holds afterwards. The lenient
 * live sync and the strict submit check get similar bad texts, which shows where they differ: the
 * first leaves the text out, the second returns an error and empties the splits.
 */
#include "internal/ui/panels/checkout/payment_tenders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace viza::ui::checkout::payment_tenders_test {
namespace {

using ::testing::ElementsAre;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::PaymentMethod;
using ::viza::checkout::PaymentState;

// Dereferences the parse result unchecked, so pass only literals that parse.
base::Decimal D(std::string_view s) { return *base::Decimal::Parse(s); }

// The one id serves as both the method's and its type's ID; give each method its own, since
// useRemaining finds a split by method ID.
PaymentMethod Method(int64_t id, std::string name, std::string code) {
  return PaymentMethod{.ID = id,
                       .Name = std::move(name),
                       .IsActive = true,
                       .Type = {.ID = id, .Code = std::move(code)}};
}

// The order matters: the first text in every case belongs to Cash and the second to Card.
const std::vector<PaymentMethod> kTenders = {Method(1, "Cash", "cash"), Method(2, "Card", "card")};

PaymentState State(std::string_view total) {
  PaymentState st = ::viza::checkout::NewPaymentState(D(total), kTenders);
  // Each case starts with no splits, whatever NewPaymentState set up for the tenders.
  st.Splits.clear();
  return st;
}

// Bank transfer stays in the list, so the filter drops just the two credit codes, and the fetched
// order is kept.
TEST(TenderMethodsTest, StoreAndAppCreditTakeNoField) {
  const auto got = tenderMethods(
      {Method(1, "Cash", "cash"), Method(2, "Card", "card"), Method(3, "Credit", "store_credit"),
       Method(4, "App", "app_credit"), Method(5, "Bank", "bank_transfer")});
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m.Name);
  EXPECT_THAT(names, ElementsAre("Cash", "Card", "Bank"));
}

TEST(LiveAmountsTest, RemainingFollowsTheReadableAmounts) {
  struct Case {
    std::vector<std::string> texts;
    std::string remaining;
    size_t splits;
  };
  // Remaining is 100.00 less the amounts that could be read. It may go below zero: a currency sign
  // and grouping commas are accepted, so 1,500.00 leaves -1400.00. Unreadable, zero and negative
  // texts add no split, which is why their remaining stays at 100.00.
  const std::vector<Case> cases = {
      {{"60", ""}, "40.00", 1},
      {{"60", "40"}, "0.00", 2},
      {{"150", ""}, "-50.00", 1},
      {{"abc", "0"}, "100.00", 0},
      {{"-5", ""}, "100.00", 0},
      {{"\u20a61,500.00", ""}, "-1400.00", 1},
      {{"12,5x", "."}, "100.00", 0},
      {{" 30 ", "20.50"}, "49.50", 2},
      {{"1", "2", "3"}, "97.00", 2},  // one field more than tenders
      // Past any sale: left out, so the remaining stays a readable figure.
      {{"1e308", "40"}, "60.00", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.texts));
    PaymentState st = State("100.00");
    syncPaymentAmounts(st, kTenders, tc.texts);
    EXPECT_EQ(st.Remaining().StringFixed(2), tc.remaining);
    EXPECT_EQ(st.Splits.size(), tc.splits);
  }
}

TEST(UseRemainingTest, WritesWhatIsLeftWithTheFieldCounted) {
  struct Case {
    std::vector<std::string> texts;
    size_t at;
    std::optional<std::string> want;
    std::string remaining;
  };
  // Each row gives the texts, the index of the field asked for, the text wanted and the remaining
  // afterwards. In the second row the field already holds 50, so it is raised to 100.00 instead of
  // being given the missing 50. An unreadable "abc" counts as nothing and is replaced by the full
  // 100.00. The rows with no text cover an order already met or exceeded.
  const std::vector<Case> cases = {
      {{"60", ""}, 1, "40.00", "0.00"},       {{"50", ""}, 0, "100.00", "0.00"},
      {{"", "50"}, 1, "100.00", "0.00"},      {{"150", ""}, 1, std::nullopt, "-50.00"},
      {{"100", ""}, 1, std::nullopt, "0.00"}, {{"abc", ""}, 0, "100.00", "0.00"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.texts));
    PaymentState st = State("100.00");
    EXPECT_EQ(useRemaining(st, kTenders, tc.texts, tc.at), tc.want);
    // Also checked when no text is returned, since the state must be synced with the fields either
    // way.
    EXPECT_EQ(st.Remaining().StringFixed(2), tc.remaining);
  }
}

// A percentage discount leaves a long fraction on the cart total; the
// amount due is held to two places so two-decimal tenders meet it.
TEST(AmountDueTest, TwoPlaces) {
  EXPECT_EQ(amountDue(D("33.3333333333333333")).String(), "33.33");
  EXPECT_EQ(amountDue(D("66.665")).String(), "66.67");
  EXPECT_EQ(amountDue(D("100.00")).StringFixed(2), "100.00");
  // The zero total is a placeholder; the next line sets the rounded amount due.
  PaymentState st = State("0");
  st.OrderTotal = amountDue(D("33.3333333333333333"));
  auto text = useRemaining(st, kTenders, {"", ""}, 1);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "33.33");
  // Completion needs an exact match, which the unrounded total could not give to a tender of
  // 33.33.
  EXPECT_TRUE(st.IsComplete());
}

TEST(StoreCreditTest, CustomerCredit) {
  struct Case {
    std::optional<std::string> credit;
    std::string want;
  };
  // No value stands for no chosen customer, unlike the empty text, which is a customer whose
  // credit cannot be read. A currency sign is refused here although the amount fields accept one,
  // because the credit is parsed as a plain decimal.
  const std::vector<Case> cases = {
      {std::nullopt, "0"}, {"30.00", "30"}, {" 12.5 ", "12.5"}, {"abc", "0"},
      {"-5", "0"},         {"", "0"},       {"\u20a610", "0"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.credit.value_or("none"));
    std::optional<CustomerResult> c;
    if (tc.credit) c = CustomerResult{.StoreCredit = *tc.credit};
    EXPECT_EQ(customerStoreCredit(c), D(tc.want));
  }
}

TEST(StoreCreditTest, AppliedIsAtMostTheTotal) {
  struct Case {
    bool on;
    std::string credit;
    std::string applied;
    bool use;
    bool covers;
    std::string remaining;
  };
  // The second row shows the cap: 500 of credit on a total of 100 applies 100 and leaves nothing
  // to pay. The last row has the switch on but no credit, and the stored flag must still come out
  // false.
  const std::vector<Case> cases = {
      {true, "30", "30", true, false, "70.00"},
      {true, "500", "100", true, true, "0.00"},
      {false, "500", "0", false, false, "100.00"},
      {true, "0", "0", false, false, "100.00"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.credit);
    PaymentState st = State("100.00");
    recomputeStoreCreditApplied(st, tc.on, D(tc.credit));
    EXPECT_EQ(st.StoreCreditApplied, D(tc.applied));
    EXPECT_EQ(st.UseStoreCredit, tc.use);
    EXPECT_EQ(creditCoversAll(st), tc.covers);
    EXPECT_EQ(st.Remaining().StringFixed(2), tc.remaining);
  }
}

TEST(CheckTendersTest, WhatStopsAnOrder) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> errors;
    size_t splits;
  };
  // The split count tells the two kinds of failure apart. An unreadable or out-of-range text
  // leaves 0 splits, even when the field before it was good, as with 60 and 40.005. A wrong sum
  // keeps the splits it read, so 50 alone leaves 1. Spaces around an amount are trimmed, and a
  // blank or "0" field is passed over without an error.
  const std::vector<Case> cases = {
      {{"60", "40"}, {}, 2},
      {{"12,5x", "40"},
       {"Invalid amount for Cash: 12,5x \u2014 Enter a number, such as 1,250.00"},
       0},
      {{"50", ""}, {"Remaining: \u20a650.00 \u2014 allocate full amount"}, 1},
      {{"150", ""}, {"Remaining: \u20a6-50.00 \u2014 allocate full amount"}, 1},
      // A negative tender cannot hide an over-allocation.
      {{"150", "-50"}, {"Invalid amount for Card: -50 \u2014 Amounts can't be negative"}, 0},
      {{"abc", ""}, {"Invalid amount for Cash: abc \u2014 Enter a number, such as 1,250.00"}, 0},
      {{"60", "40.005"},
       {"Invalid amount for Card: 40.005 \u2014 Amounts can have at most two decimal places"},
       0},
      {{"1e308", ""},
       {"Invalid amount for Cash: 1e308 \u2014 Amounts can't be more than 999,999,999.99"},
       0},
      {{"100", "0"}, {}, 1},
      {{" 100 ", " "}, {}, 1},
      {{std::string(25, '9'), ""},
       {"Invalid amount for Cash: " + std::string(25, '9') +
        " \u2014 Amounts can't be more than 999,999,999.99"},
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.texts));
    PaymentState st = State("100.00");
    SubmitCheck got = checkTenders(st, kTenders, tc.texts, "NGN");
    // The whole message is compared, including the parser's own wording, so a change to that
    // wording fails here too.
    EXPECT_EQ(got.Errors, tc.errors);
    EXPECT_EQ(st.Splits.size(), tc.splits);
  }
}

TEST(CheckTendersTest, CreditCoveringEverythingNeedsNoTender) {
  PaymentState st = State("100.00");
  recomputeStoreCreditApplied(st, true, D("500"));
  // The 70 typed for Cash would overpay on top of the credit, which is capped at 100; it is
  // ignored and no split is sent for it.
  SubmitCheck got = checkTenders(st, kTenders, {"70", ""}, "NGN");
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(st.Splits.empty());
}

}  // namespace
}  // namespace viza::ui::checkout::payment_tenders_test
