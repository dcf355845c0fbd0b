/*
 * Checks the till's pure functions mostly as tables, one row for an input and what it must give.
 * Tests that turn UTC times into text hold a LagosStore, which sets the store's zone for as long
 * as it lives. Shift builds the records for the badge, title and detail tests, and Sent turns a
 * read amount into text so that results compare as strings. Amounts are formatted with the
 * currency "NGN", apart from the rows that check an empty one.
 */
#include "internal/ui/panels/till/till_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storetime/storetime.h"
#include "internal/ui/components/colors.h"

namespace viza::ui::till::till_view_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::viza::checkout::till::CashRegister;
using ::viza::checkout::till::CashShift;

// The store's clock for one test: Lagos, an hour ahead of UTC.
class LagosStore {
 public:
  // The zone is shared state outside this object, so an instance must be declared before the first
  // call that formats a time.
  LagosStore() { EXPECT_TRUE(storetime::SetLocation("Africa/Lagos").ok()); }
  // Puts the zone back even when an assertion ends the test early, so later tests do not run on
  // Lagos time.
  ~LagosStore() { storetime::ResetForTesting(); }
};

// What a typed amount goes out as, or "" when it does not read.
std::string Sent(const base::Result<base::Decimal>& d) {
  // MoneyText writes two decimal places, so "1e3" compares as "1000.00". An accepted amount
  // therefore has some text, which leaves "" free to mean a refusal.
  return d.ok() ? ::viza::checkout::till::MoneyText(*d) : "";
}

// The rows pair each limit with its neighbour: 999999999.99 reads and 1000000000 does not.
// "19.999" and "0.004" are refused for their third decimal place, not rounded.
TEST(ReadAmountTest, OnlyAPlainBoundedDecimalReads) {
  struct Case {
    const char* typed;
    const char* sent;  // "" when refused
  } cases[] = {
      {"12.5", "12.50"},  {" 12.5 ", "12.50"},
      {"\t7\n", "7.00"},  {"1e3", "1000.00"},
      {"0", "0.00"},      {"+3.", "3.00"},
      {".5", "0.50"},     {"2E-1", "0.20"},
      {"12.50", "12.50"}, {"999999999.99", "999999999.99"},
      {"1e308", ""},      {"1000000000", ""},
      {"-5", ""},         {"19.999", ""},
      {"0.004", ""},      {"", ""},
      {"   ", ""},        {"1,000", ""},
      {"1 000", ""},      {"1_000", ""},
      {"\u20a650", ""},   {"$5", ""},
      {"inf", ""},        {"-Infinity", ""},
      {"NaN", ""},        {"0x10", ""},
      {"1e400", ""},      {"-1e400", ""},
      {"12.5.1", ""},     {"12.5abc", ""},
      {"e5", ""},         {"1e", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    base::Result<base::Decimal> got = ReadAmount(c.typed);
    EXPECT_EQ(Sent(got), c.sent);
    // Checks ok() apart from the text, so a value that read but came out as empty text could not
    // pass for a refusal.
    EXPECT_EQ(got.ok(), *c.sent != '\0');
  }
  // A refusal says why.
  EXPECT_EQ(ReadAmount("1e308").error().Message(), "Amounts can't be more than 999,999,999.99");
  // The number parses here, so the message comes from the bounds check; "abc" below fails earlier,
  // at the parse.
  EXPECT_EQ(ReadAmount("-5").error().Message(), "Amounts can't be negative");
  EXPECT_EQ(ReadAmount("abc").error().Message(), "Enter a number, such as 1250.00");
}

// "-0" passes or fails on its sign, which counts as zero and not as negative, so it is refused
// like "0". The smallest drop that reads is 0.01.
TEST(ReadAmountTest, ADropMustBeAboveZero) {
  struct Case {
    const char* typed;
    bool reads;
  } cases[] = {
      {"0", false},     {"0.00", false}, {"-0", false}, {"-5", false},   {"", false},
      {"1,000", false}, {"0.01", true},  {"50", true},  {" 1e2 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ReadDropAmount(c.typed).ok(), c.reads);
  }
}

// Covers both paths of the function. 14:05:59Z is a full RFC 3339 time and moves an hour on to
// 15:05, and 23:30Z on 31 December lands in the next year. The text without a zone is not RFC
// 3339, so its characters are cut with no shift; seconds are dropped, not rounded.
TEST(ShortDateTimeTest, TheStoresWallClockToTheMinute) {
  LagosStore lagos;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"2026-03-07T14:0", "2026-03-07T14:0"},    // 15: whole
      {"2026-03-07T14:05", "2026-03-07 14:05"},  // no zone: cut as it stands
      {"2026-03-07T14:05:59.123+01:00", "2026-03-07 14:05"},
      {"2026-03-07T14:05:59Z", "2026-03-07 15:05"},
      {"2026-12-31T23:30:00Z", "2027-01-01 00:30"},
      {"yesterday", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortDateTime(c.in), c.out);
  }
}

// Sets the three fields the badge depends on; the others keep their defaults, so the shift has no
// register and its dates and amounts are empty.
CashShift Shift(std::string status, std::string variance, std::string varianceStatus) {
  CashShift s;
  s.Status = std::move(status);
  s.Variance = std::move(variance);
  s.VarianceStatus = std::move(varianceStatus);
  return s;
}

TEST(ShiftRowTest, TitleAndVarianceBadge) {
  CashShift withRegister = Shift("CLOSED", "", "");
  withRegister.Register = CashRegister{.ID = "reg-1", .RegisterNumber = "R2"};
  EXPECT_EQ(ShiftTitle(withRegister), "Register R2 \u00b7 CLOSED");
  EXPECT_EQ(ShiftTitle(Shift("CLOSED", "", "")), "CLOSED");

  // Status words match by exact case. "open" is therefore not taken for an open shift and still
  // gets a badge, and "over" falls through to "Balanced". A shortage shows the same way whether
  // its amount comes with a minus sign or without.
  struct Case {
    const char* name;
    CashShift shift;
    std::optional<std::string> text;
    gui::Color color;
  } cases[] = {
      {"open with a variance", Shift("OPEN", "5.00", "OVER"), std::nullopt, {}},
      {"no variance", Shift("CLOSED", "", "OVER"), std::nullopt, {}},
      {"over", Shift("CLOSED", "1500.00", "OVER"), "Over \u20a61,500.00", components::Warning},
      {"short", Shift("CLOSED", "-250.50", "SHORT"), "Short \u20a6250.50", components::Danger},
      {"short sent unsigned", Shift("CLOSED", "90", "SHORT"), "Short \u20a690.00",
       components::Danger},
      {"over in whole units", Shift("CLOSED", "1500", "OVER"), "Over \u20a61,500.00",
       components::Warning},
      {"lower-case over", Shift("CLOSED", "5.00", "over"), "Balanced", components::Success},
      {"empty status", Shift("CLOSED", "0.00", ""), "Balanced", components::Success},
      {"balanced", Shift("CLOSED", "0.00", "BALANCED"), "Balanced", components::Success},
      {"lower-case open", Shift("open", "5.00", "OVER"), "Over \u20a65.00", components::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Badge> b = VarianceBadge(c.shift, "NGN");
    // Must hold before either optional is read: it proves that both have a value or neither does,
    // so the dereferences after the skip are sound.
    ASSERT_EQ(b.has_value(), c.text.has_value());
    if (!b) continue;
    EXPECT_EQ(b->Text, *c.text);
    EXPECT_EQ(b->Color, c.color);
  }
}

TEST(DetailLinesTest, LinesWithoutAValueAreLeftOut) {
  LagosStore lagos;
  CashShift full = Shift("CLOSED", "-5.00", "SHORT");
  full.OpenedAt = "2026-03-07T08:00:00Z";
  full.ClosedAt = "2026-03-07T17:30:12Z";
  full.OpeningFloat = "20000";
  full.ExpectedCash = "45000.00";
  full.ActualCash = "44995.00";
  full.TotalSales = "25000.00";
  full.TotalSafeDrops = "0.00";
  using L = DetailLine;
  // DetailLine has no equality operator, so the lines are compared as pairs of label and value.
  auto pair = [](const L& l) { return std::make_pair(l.Label, l.Value); };
  std::vector<std::pair<std::string, std::string>> got;
  for (const L& l : DetailLines(full, "NGN")) got.push_back(pair(l));
  // ElementsAre fixes the order and the number of lines as well as their text. Unlike the badge,
  // the variance line keeps its minus sign, and its label carries the status as sent.
  EXPECT_THAT(got, ElementsAre(std::make_pair("Status", "CLOSED"),
                               std::make_pair("Opened", "2026-03-07 09:00"),
                               std::make_pair("Closed", "2026-03-07 18:30"),
                               std::make_pair("Opening Float", "\u20a620,000.00"),
                               std::make_pair("Expected Cash", "\u20a645,000.00"),
                               std::make_pair("Counted Cash", "\u20a644,995.00"),
                               std::make_pair("Variance (SHORT)", "-\u20a65.00"),
                               std::make_pair("Total Sales", "\u20a625,000.00"),
                               std::make_pair("Total Safe Drops", "\u20a60.00")));

  // An open shift: no close time, count or variance; "Opened" even empty,
  // and amounts without a store currency show bare.
  CashShift open = Shift("OPEN", "", "");
  open.OpeningFloat = "50.00";
  std::vector<std::string> labels;
  for (const L& l : DetailLines(open, "")) labels.push_back(l.Label);
  // Compares labels alone, because the expected cash and the totals are empty in this shift and
  // their text is not the point here. Six lines remain of the nine above.
  EXPECT_THAT(labels, ElementsAre("Status", "Opened", "Opening Float", "Expected Cash",
                                  "Total Sales", "Total Safe Drops"));
  EXPECT_THAT(DetailLines(open, ""),
              ::testing::Contains(
                  ::testing::AllOf(Field(&L::Label, "Opening Float"), Field(&L::Value, "50.00"))));
  EXPECT_THAT(DetailLines(open, ""), ::testing::Contains(::testing::AllOf(
                                         Field(&L::Label, "Opened"), Field(&L::Value, ""))));
}

// Each density is tried one pixel under the limit and at it: 519 and 520 at density 1, 1039 and
// 1040 at density 2. The limit itself counts as wide enough.
TEST(ButtonBesideCopyTest, FromFiveHundredTwentyDp) {
  struct Case {
    int px;
    float density;
    bool beside;
  } cases[] = {
      {519, 1, false}, {520, 1, true},   {900, 1, true},
      {0, 1, false},   {1039, 2, false}, {1040, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.px);
    EXPECT_EQ(ButtonBesideCopy(c.px, gui::Metric{c.density, c.density}), c.beside);
  }
}

}  // namespace
}  // namespace viza::ui::till::till_view_test
