/*
 * Drives the till service against a fake cloud and checks each step from several sides: the value
 * handed back, the JSON body the cloud received, and the log records and analytics events left
 * behind. Typed amounts enter as decimals and leave as two-place text, so most expectations
 * compare strings. The cases share one register, which means a shift has to be closed before the
 * next one can open. Store choice and analytics come from the fixture's shared state, which some
 * tests change midway to see how the same service object reacts.
 */
#include "internal/modules/checkout/till.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/orders_fixture_test.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_error.h"
#include "internal/testing/fakecloud/pospay.h"

namespace viza::checkout::till::till_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A text that does not parse marks the test failed but still returns a default decimal, because
// the fatal ASSERT macros cannot be used in a function that returns a value.
base::Decimal Typed(std::string_view text) {
  auto d = base::Decimal::Parse(text);
  EXPECT_THAT(d, IsOk());
  return d.ok() ? *d : base::Decimal();
}

// The fake till is built on the cloud of the base fixture, so it is created after the base SetUp
// and released before the base TearDown.
class TillTest : public OrdersFixture {
 protected:
  void SetUp() override {
    OrdersFixture::SetUp();
    till_ = std::make_unique<testing::fakecloud::FakeTill>(*cloud_);
  }
  void TearDown() override {
    till_.reset();
    OrdersFixture::TearDown();
  }
  // The service works on the fixture's own client, state and log. A later change to state_ is seen
  // by a service made earlier, which the no-store checks rely on.
  till::Service Till() { return till::Service(*client_, state_, logs_.Logger()); }
  // Gives the body of the latest matching request. With no such request it gives JSON null, so a
  // comparison with an expected object fails cleanly instead of reading the back of an empty list.
  nlohmann::json LastBody(std::string_view method, std::string_view path) {
    auto reqs = cloud_->RequestsTo(method, path);
    if (reqs.empty()) return nullptr;
    return nlohmann::json::parse(reqs.back().Body);
  }

  std::unique_ptr<testing::fakecloud::FakeTill> till_;
};

TEST_F(TillTest, TypedAmountsGoOutWithTwoPlacesHalfAwayFromZero) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  // 2.675 and 1.005 would round down if they passed through a binary double, and 0.125 would
  // become 0.12 under half-to-even rounding. 19.999 carries into the whole part, and 0.004 is sent
  // as 0.00 rather than refused.
  const std::vector<Case> cases = {
      {"50", "50.00"},   {"12.5", "12.50"}, {"2.675", "2.68"},  {"1.005", "1.01"},
      {"0.004", "0.00"}, {"0.125", "0.13"}, {"1e3", "1000.00"}, {"19.999", "20.00"},
  };
  till::Service svc = Till();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto shift = svc.OpenShift(base::Background(), "reg-1", Typed(c.typed));
    ASSERT_THAT(shift, IsOk());
    nlohmann::json body = LastBody("POST", "/v1/api/cash-shifts/7/");
    // The whole object is compared, so an extra key in the request would fail the test as well as
    // a wrong amount.
    EXPECT_EQ(body, (nlohmann::json{{"cash_register_id", "reg-1"}, {"opening_float", c.sent}}));
    // The answer's text is kept as the cloud sent it.
    EXPECT_EQ(shift->OpeningFloat, c.sent);

    auto drop = svc.CreateSafeDrop(base::Background(), shift->ID, "", Typed(c.typed));
    ASSERT_THAT(drop, IsOk());
    // The empty note passed above must not appear in the body at all, not even as an empty string.
    EXPECT_EQ(LastBody("POST", "/v1/api/safe-drops/7/"),
              (nlohmann::json{{"cash_shift_id", shift->ID}, {"amount", c.sent}}));
    EXPECT_EQ(drop->Amount, c.sent);
    // The register takes one open shift at a time.
    ASSERT_THAT(svc.CloseShift(base::Background(), shift->ID, "", Typed(c.typed)), IsOk());
  }
}

// Follows one register through two shifts, the first closed without a note and the second with
// one, then closes the second again to see the refusal.
TEST_F(TillTest, ShiftOpensAndCloses) {
  till::Service svc = Till();
  auto opened = svc.OpenShift(base::Background(), "reg-1", Typed("50"));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->Status, "OPEN");
  ASSERT_TRUE(opened->Register.has_value());
  EXPECT_EQ(opened->Register->ID, "reg-1");
  ASSERT_TRUE(opened->OpenedByDetail.has_value());
  EXPECT_EQ(opened->OpenedByDetail->ID, 11);
  // The same person appears twice: as text in OpenedBy and as a number in the detail.
  EXPECT_EQ(opened->OpenedBy, "11");
  EXPECT_FALSE(opened->ClosedByDetail.has_value());
  auto logged = logs_.Named("shift opened");
  ASSERT_THAT(logged, SizeIs(1));
  EXPECT_EQ(logged[0]["shift_id"], opened->ID);
  EXPECT_EQ(logged[0]["register"], "reg-1");

  struct Case {
    const char* name;
    std::string notes;
    nlohmann::json body;
  };
  const std::string closePath = "/v1/api/cash-shifts/7/" + opened->ID + "/close/";
  auto closed = svc.CloseShift(base::Background(), opened->ID, "", Typed("212.345"));
  ASSERT_THAT(closed, IsOk());
  // 212.345 is rounded to 212.35 before it is sent, and the empty note leaves total as the only
  // key.
  EXPECT_EQ(LastBody("POST", closePath), (nlohmann::json{{"total", "212.35"}}));
  EXPECT_EQ(closed->Status, "CLOSED");
  EXPECT_EQ(closed->ActualCash, "212.35");
  logged = logs_.Named("shift closed");
  ASSERT_THAT(logged, SizeIs(1));
  // The log holds the rounded amount as a number, while the request and the answer carry it as
  // text.
  EXPECT_EQ(logged[0]["counted"], 212.35);

  auto second = svc.OpenShift(base::Background(), "reg-1", Typed("10"));
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(svc.CloseShift(base::Background(), second->ID, "short by 5", Typed("5")), IsOk());
  EXPECT_EQ(LastBody("POST", "/v1/api/cash-shifts/7/" + second->ID + "/close/"),
            (nlohmann::json{{"total", "5.00"}, {"shift_notes", "short by 5"}}));

  auto got = svc.GetShift(base::Background(), second->ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ShiftNotes, "short by 5");

  // The cloud's validation message reaches the caller inside the wrap.
  auto again = svc.CloseShift(base::Background(), second->ID, "", Typed("5"));
  EXPECT_THAT(again, HasErrorMessage(StartsWith("close shift: ")));
  EXPECT_THAT(again, HasErrorMessage(HasSubstr("Shift is not open.")));
  ASSERT_FALSE(again.ok());
  // The wrap keeps its cause, so a caller can still get at the API error behind the text.
  EXPECT_NE(base::As<connect::APIError>(again.error()), nullptr);
  // Two closes succeeded before this one, so a count of two shows that the refused close logged
  // nothing.
  EXPECT_THAT(logs_.Named("shift closed"), SizeIs(2));
}

// The status must be exactly OPEN, and the first match in the cloud's order wins. Finding no open
// shift is a success with an empty optional, not an error.
TEST_F(TillTest, CurrentOpenShiftIsTheFirstOpenOne) {
  struct Case {
    const char* name;
    std::string shifts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"closed, open, open",
       R"([{"id":"a","status":"CLOSED"},{"id":"b","status":"OPEN","opened_at":"2026-12-16T08:00:00Z"},{"id":"c","status":"OPEN"}])",
       "b"},
      {"only closed", R"([{"id":"a","status":"CLOSED"},{"id":"b","status":"CLOSED"}])",
       std::nullopt},
      {"open in lower case", R"([{"id":"a","status":"open"}])", std::nullopt},
      {"none", "[]", std::nullopt},
  };
  till::Service svc = Till();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    till_->SetMyShifts("7", c.shifts);
    auto shift = svc.CurrentOpenShift(base::Background());
    ASSERT_THAT(shift, IsOk());
    // Ends the test on a mismatch, so that the dereference below has a value to read.
    ASSERT_EQ(shift->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*shift)->ID, *c.want);
    }
  }
}

// Keys match without regard to case; a value of the wrong kind is left empty
// and the shift is still shown.
TEST_F(TillTest, ShiftKeysIgnoreCaseAndOddValuesAreLeftEmpty) {
  till_->SetMyShifts("7",
                     R"([{"ID":"a","Status":"OPEN","Opening_Float":50.5,"opened_by":7,)"
                     R"("cash_register":"reg-1","opened_by_detail":{"id":"11","FIRST_NAME":"Ada"},)"
                     R"("variance":true}])");
  auto shift = Till().CurrentOpenShift(base::Background());
  ASSERT_THAT(shift, IsOk());
  ASSERT_TRUE(shift->has_value());
  const CashShift& s = **shift;
  EXPECT_EQ(s.ID, "a");
  // A JSON number is accepted for an amount and keeps its own text: 50.5 is not padded to 50.50.
  EXPECT_EQ(s.OpeningFloat, "50.5");
  EXPECT_EQ(s.OpenedBy, "7");
  EXPECT_FALSE(s.Register.has_value());
  ASSERT_TRUE(s.OpenedByDetail.has_value());
  // An id sent as text is not converted and reads as 0, yet FIRST_NAME in the same object is still
  // taken.
  EXPECT_EQ(s.OpenedByDetail->ID, 0);
  EXPECT_EQ(s.OpenedByDetail->FirstName, "Ada");
  EXPECT_EQ(s.Variance, "");
}

TEST_F(TillTest, FailuresAreWrappedOnceAndRecordNothing) {
  till::Service svc = Till();
  // No lists set for store 7: the cloud answers 404.
  EXPECT_THAT(svc.ListRegisters(base::Background()),
              HasErrorMessage(StartsWith("list registers: ")));
  EXPECT_THAT(svc.MyShifts(base::Background()), HasErrorMessage(StartsWith("list my shifts: ")));
  // This call reads the shifts through the same listing, so it shows the listing's prefix and adds
  // none of its own in front.
  EXPECT_THAT(svc.CurrentOpenShift(base::Background()),
              HasErrorMessage(StartsWith("list my shifts: ")));
  EXPECT_THAT(svc.GetShift(base::Background(), "nope"), HasErrorMessage(StartsWith("get shift: ")));
  auto open = svc.OpenShift(base::Background(), "", Typed("50"));
  EXPECT_THAT(open, HasErrorMessage(StartsWith("open shift: ")));
  EXPECT_THAT(open, HasErrorMessage(HasSubstr("A cash register is required.")));
  EXPECT_THAT(svc.CreateSafeDrop(base::Background(), "nope", "", Typed("1")),
              HasErrorMessage(StartsWith("create safe drop: ")));
  // The refused open and drop above must leave no success record in the log and no analytics
  // event.
  EXPECT_THAT(logs_.Named("shift opened"), SizeIs(0));
  EXPECT_THAT(logs_.Named("safe drop created"), SizeIs(0));
  EXPECT_THAT(sink_->Named("register_opened"), SizeIs(0));

  till_->SetRegisters("7", R"([{"id":"reg-1","register_number":"1","location":"Front",)"
                           R"("status":"ACTIVE","default_opening_float":"50.00"}])");
  auto regs = svc.ListRegisters(base::Background());
  ASSERT_THAT(regs, IsOk());
  ASSERT_THAT(*regs, SizeIs(1));
  EXPECT_EQ((*regs)[0].DefaultOpeningFloat, "50.00");

  // No store chosen: nothing is sent.
  state_.Clear();
  // Forgets the earlier requests, so the zero count at the end covers just the calls made without
  // a store.
  cloud_->ClearRequests();
  EXPECT_THAT(svc.ListRegisters(base::Background()), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.OpenShift(base::Background(), "reg-1", Typed("1")), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.CloseShift(base::Background(), "s", "", Typed("1")), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.CreateSafeDrop(base::Background(), "s", "", Typed("1")),
              ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.MyShifts(base::Background()), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.GetShift(base::Background(), "s"), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(cloud_->Requests(), SizeIs(0));
}

// An analytics event is recorded when the operator's analytics belong to the store of the shift.
// The log line does not depend on that.
TEST_F(TillTest, RegisterEventsOnlyForTheSameStore) {
  till::Service svc = Till();
  auto opened = svc.OpenShift(base::Background(), "reg-1", Typed("50"));
  ASSERT_THAT(opened, IsOk());
  ASSERT_THAT(svc.CloseShift(base::Background(), opened->ID, "", Typed("50")), IsOk());
  auto open = sink_->Named("register_opened");
  ASSERT_THAT(open, SizeIs(1));
  EXPECT_EQ(open[0]["properties"], (nlohmann::json{{"store_id", "7"}}));
  EXPECT_THAT(sink_->Named("register_closed"), SizeIs(1));

  // The operator's analytics attributed to another store record nothing.
  state_.Mutate([](auth::AuthState::Fields& f) {
    // The operator is now attributed to store 9 while the till still works in store 7.
    f.operatorAnalytics = f.analyticsRoot.ForOperator("uid-1", "9", "");
    return true;
  });
  auto other = svc.OpenShift(base::Background(), "reg-1", Typed("50"));
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(svc.CloseShift(base::Background(), other->ID, "", Typed("50")), IsOk());
  // Still one event of each kind from the first round, although the second shift opened and closed
  // normally and was logged.
  EXPECT_THAT(sink_->Named("register_opened"), SizeIs(1));
  EXPECT_THAT(sink_->Named("register_closed"), SizeIs(1));
  EXPECT_THAT(logs_.Named("shift opened"), SizeIs(2));
}

}  // namespace
}  // namespace viza::checkout::till::till_test
