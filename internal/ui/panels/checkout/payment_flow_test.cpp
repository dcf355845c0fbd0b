/*
 * Drives a real payment flow through its customer and payment steps against a fake cloud, timers
 * fired by hand and a frame queue that the test drains. A test arranges cart, services and cloud
 * replies, calls Build and then Start, which waits for the prefetch. A search runs from trigger to
 * timer to look-up to queued answer; FireAll does the timer's part and Settle the rest. Some tests
 * hand FlowClicks straight to handleClicks and read snapshots, others draw the overlay, click,
 * type and read the drawn texts. The flow reaches services, cart, timers and queue through
 * pointers and callbacks, so it has to go before them.
 */
#include "internal/ui/panels/checkout/payment_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/payments.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/input.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/app_payment.h"

namespace viza::ui::checkout::payment_flow_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::CustomerService;
using ::viza::checkout::FulfillmentService;
using ::viza::checkout::PaymentService;
using namespace std::chrono_literals;

// The tests lean on which rows match: "e" finds Abel Eze and Bola Ade, "ab" only Abel Eze, "ada"
// only Ada Obi, and "abc" or "zzz" nobody. Ada alone has credit to show; "0" and the empty string
// both count as none. Changing a name or number here changes those results.
constexpr const char* kCustomers = R"([
  {"id":"1","display_name":"Ada Obi","pretty_number":"0801 234 5678","store_credit":"1500.00"},
  {"id":"2","display_name":"Abel Eze","pretty_number":"0802 000 0000","store_credit":"0"},
  {"id":"3","display_name":"Bola Ade","pretty_number":"","store_credit":""}])";
// Both methods and their types are active, so the payment state and the tender count are expected
// to hold exactly two.
constexpr const char* kMethods = R"([
  {"id": 1, "name": "Cash", "is_active": true,
   "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
  {"id": 3, "name": "Card", "is_active": true,
   "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}}])";
// Two entries make channel index 1 (Delivery) valid and index 5 out of range in ClickOrder. In
// Store is also the name the flow shows when it has no list.
constexpr const char* kChannels = R"([
  {"id":"1","name":"In Store","code":"in_store","is_active":true},
  {"id":"4","name":"Delivery","code":"delivery","is_active":true}])";
// The 7 in both paths is the store SetUp chooses; with another store the request counts below
// would look at paths nobody calls.
constexpr std::string_view kCustomersPath = "/v1/api/customers/7/checkout/";
constexpr std::string_view kCreatePath = "/v1/api/stores/7/customers/";

// One-shot timers fired by hand.
struct FakeTimers {
  // One armed call: the delay asked for, what to run, and a flag shared with the cancel function
  // handed to the flow. The flag is on the heap because the Timer itself moves when the vector
  // grows or FireAll takes it.
  struct Timer {
    std::chrono::milliseconds d;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  // Cancelled timers stay in the list until the next FireAll, so its size counts every arming
  // since then, while Pending counts those still live.
  std::vector<Timer> armed;
  // The returned function records the timer and never runs it by itself. It holds this object's
  // address, so the timers must outlive the flow that was given it.
  AfterFunc After() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      auto cancelled = std::make_shared<bool>(false);
      armed.push_back({d, std::move(fn), cancelled});
      return [cancelled] { *cancelled = true; };
    };
  }
  // Counts only timers not cancelled: three quick triggers leave three armed entries and a Pending
  // of 1.
  int Pending() const {
    int n = 0;
    for (const Timer& t : armed) n += *t.cancelled ? 0 : 1;
    return n;
  }
  // Takes the list away before running it, so a callback that arms a new timer adds to a fresh
  // list: the loop stays valid and the new timer waits for the next call. The flag is read just
  // before each call, so a timer cancelled by an earlier one in the same round does not run.
  void FireAll() {
    std::vector<Timer> now = std::exchange(armed, {});
    for (Timer& t : now) {
      if (!*t.cancelled) t.fn();
    }
  }
};

// Fixture with store 7, three customers, two methods, two channels and a cart of one 100.00 line.
// The flow is left unbuilt, so a test can change the cart, the switches or the replies before
// Build.
class PaymentFlowTest : public ::viza::checkout::CatalogFixture {
 protected:
  // The base fixture comes first, since the services are built over its client, state, database
  // and cloud. The single line added last is where the order total of 100.00 in the tests comes
  // from.
  void SetUp() override {
    CatalogFixture::SetUp();
    ChooseStore("7", "NGN");
    gui::testing::EnsureGuiApplication();
    payments_ = std::make_unique<testing::fakecloud::FakePayments>(*cloud_);
    customers_ = std::make_unique<CustomerService>(*client_, state_, db_.get(), logs_.Logger());
    payment_ = std::make_unique<PaymentService>(*client_, state_, db_.get(), logs_.Logger());
    channels_ = std::make_unique<FulfillmentService>(*client_, state_, db_.get(), logs_.Logger());
    catalog_->SetCustomers("7", kCustomers);
    catalog_->SetChannels("7", kChannels);
    payments_->SetMethods("7", kMethods);
    AddLine("100.00");
  }
  // The order matters. Raising the gates first frees cloud handlers still waiting in Hold, which
  // could otherwise block for up to 60 s. The flow goes next, because its callbacks hand out raw
  // pointers to the services reset after it, and the base fixture goes last because those services
  // use its client and database.
  void TearDown() override {
    for (auto& g : gates_) g->Raise();
    flow_.reset();
    channels_.reset();
    payment_.reset();
    customers_.reset();
    payments_.reset();
    CatalogFixture::TearDown();
  }

  // The public ID is built from the price, so "100.00" becomes "p100.00" and two lines of one
  // price would share an ID. The assertion ends only this helper; the calling test goes on.
  void AddLine(std::string price) {
    ASSERT_THAT(cart_.AddItem(::viza::checkout::SearchResult{
                    .PublicID = "p" + price, .Name = "Item", .Price = price, .Currency = "NGN"}),
                base::testing::IsOk());
  }
  // Makes a new flow over the fixture's parts and drops the one before it, so a test can call it
  // once per case. The service callbacks read the members at each call: a service swapped or a
  // switch flipped after Build still takes effect, whereas lookupLimit_ is copied and must be set
  // before.
  void Build() {
    PaymentFlowOptions o;
    o.After = timers_.After();
    o.Cart = &cart_;
    // The throw is checked first, so it wins over withCustomers_. Since the callback runs when the
    // flow asks for the service, a test can break one action after an earlier one worked.
    o.Customers = [this]() -> CustomerService* {
      if (throwFromCustomers_) throw std::runtime_error("customers exploded");
      return withCustomers_ ? customers_.get() : nullptr;
    };
    o.Payment = [this]() { return payment_.get(); };
    o.Fulfillment = [this]() { return channels_.get(); };
    o.StoreCurrency = [] { return std::string("NGN"); };
    o.LookupLimit = lookupLimit_;
    flow_ = NewPaymentFlow(nullptr, &frame_, logs_.Logger(), std::move(o));
  }
  // Runs the flow's answers on the frame until none of its look-ups runs.
  void Settle() {
    // Look-ups run off the frame and queue their answers, so waiting alone would never show a
    // result: each try has to drain the queue as well. On a timeout the assertion leaves this
    // helper only, and the test carries on with its failure recorded.
    ASSERT_TRUE(testing::Eventually(
        [&] {
          // Draining comes before the check, so an answer that has to run on the frame before the
          // flow counts as idle gets its turn.
          frame_.Drain();
          return !flow_->customerActionsBusy();
        },
        60s))
        << "a look-up of the payment overlay never answered";
    // Runs what was queued between the last drain in the loop and the moment the flow was seen
    // idle.
    frame_.Drain();
  }
  // Returns once the prefetch of methods and channels has landed on the frame. A test that wants
  // to look while a look-up is still running calls flow_->Start() itself.
  void Start() {
    flow_->Start();
    Settle();
  }
  // A search for text, answered.
  void Search(std::string_view text) {
    // Goes past the search field: the text is given to the flow directly and the editor keeps what
    // it had. A test that cares about the field sets it separately.
    flow_->triggerCustomerSearch(text);
    timers_.FireAll();
    Settle();
  }
  // Holds the cloud's answers to method and path until the signal is raised
  // (or the test ends); then answers with reply.
  std::shared_ptr<base::Signal> Hold(std::string method, std::string path,
                                     testing::fakecloud::Reply reply) {
    // The gate has three owners: the handler, which may still be waiting when the test's own copy
    // is gone, the caller, and gates_, through which TearDown raises it if the test did not.
    auto gate = std::make_shared<base::Signal>();
    gates_.push_back(gate);
    cloud_->Handle(std::move(method), std::move(path),
                   [gate, reply](const testing::fakecloud::RecordedRequest&) {
                     // The wait is bounded and its result ignored, so a gate nobody raises delays
                     // the reply by 60 s instead of hanging the cloud's thread for good.
                     gate->WaitFor(60s);
                     return reply;
                   });
    return gate;
  }
  // Names in the order the step holds them, which is also the order a Row index counts in.
  std::vector<std::string> ResultNames() const {
    std::vector<std::string> out;
    for (const CustomerResult& r : flow_->snapshotCustomerStep().Results) out.push_back(r.Name);
    return out;
  }

  // Built in SetUp and reset by hand in TearDown, so the order of declaration does not decide when
  // they go.
  std::unique_ptr<testing::fakecloud::FakePayments> payments_;
  std::unique_ptr<CustomerService> customers_;
  std::unique_ptr<PaymentService> payment_;
  std::unique_ptr<FulfillmentService> channels_;
  ::viza::checkout::Cart cart_;
  // Answers wait here until Drain, which lets a test look at the flow between an answer's arrival
  // and its effect.
  gui::QueuedFrame frame_;
  FakeTimers timers_;
  // False makes the flow's Customers callback return null, as for a module without that service.
  bool withCustomers_ = true;
  // True makes the same callback throw, which stands for a crash inside an action.
  bool throwFromCustomers_ = false;
  // Handed to the flow by Build; only the hanging-cloud test sets it.
  std::chrono::milliseconds lookupLimit_{0};
  std::unique_ptr<PaymentFlow> flow_;
  // Every gate Hold made, kept so that TearDown can raise them all.
  std::vector<std::shared_ptr<base::Signal>> gates_;
};

// The shell acts on the first control of its fixed order that ends the
// frame, and on every control before it that does not.
TEST_F(PaymentFlowTest, ClickOrder) {
  // One frame's clicks, the actions expected from them in order, and the step the flow is on
  // afterwards.
  struct Case {
    std::string name;
    FlowClicks clicks;
    std::vector<FlowAction> want;
    PaymentFlowStep step;
  };
  // Each case sets clicks on both sides of a stopping point. With Back and Create New Customer
  // both act, because Back does not end the frame; with Change, channel 1 and the payment step's
  // Back, the channel ends it and Back is left out. An index outside its list counts as no click,
  // so row 7 of two lets Anonymous Checkout through.
  const std::vector<Case> cases = {
      {"a row and Anonymous Checkout select the row",
       {.Row = 0, .Anonymous = true},
       {FlowAction::kSelectRow},
       StepPayment},
      {"a row past the results is no row",
       {.Row = 7, .Anonymous = true},
       {FlowAction::kAnonymous},
       StepPayment},
      {"Change Customer ends the frame",
       {.ChangeCustomer = true, .CustomerBack = true},
       {FlowAction::kChangeCustomer},
       StepCustomer},
      {"Back goes on to Create New Customer",
       {.CustomerBack = true, .ShowCreate = true},
       {FlowAction::kCustomerBack, FlowAction::kShowCreate},
       StepCustomer},
      {"Create New Customer ends the frame",
       {.ShowCreate = true, .ChannelEdit = true},
       {FlowAction::kShowCreate},
       StepCustomer},
      {"Change and a channel both act",
       {.ChannelEdit = true, .Channel = 1, .PayBack = true},
       {FlowAction::kChannelEdit, FlowAction::kChannel},
       StepCustomer},
      {"a channel past the list is none",
       {.Channel = 5, .PayBack = true},
       {FlowAction::kPayBack},
       StepCustomer},
      {"nothing clicked", {}, {}, StepCustomer},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first case puts a customer in the cart, and a later Start would show that one as already
    // chosen.
    cart_.SetCustomer(std::nullopt);
    Build();
    Start();
    Search("e");
    // Guards the table: row 0 must exist and row 7 must not, or the first two cases would prove
    // nothing.
    ASSERT_EQ(ResultNames().size(), 2u);
    // handleClicks returns only the actions it carried out, so a click that was passed over shows
    // up as missing from the list.
    EXPECT_EQ(flow_->handleClicks(tc.clicks), tc.want);
    EXPECT_EQ(flow_->step(), tc.step);
  }
}

// Follows what choosing a row, going back and going on anonymously leave in the cart, the selected
// customer and the payment state. The cart and the flow each hold the customer, so both are
// checked.
TEST_F(PaymentFlowTest, RowAndAnonymousEffects) {
  Build();
  Start();
  Search("ada");
  ASSERT_THAT(ResultNames(), ElementsAre("Ada Obi"));
  flow_->handleClicks({.Row = 0});
  EXPECT_EQ(flow_->step(), StepPayment);
  ASSERT_TRUE(cart_.Customer());
  EXPECT_EQ(cart_.Customer()->Name, "Ada Obi");
  EXPECT_EQ(cart_.Customer()->Phone, "0801 234 5678");
  // The chosen row keeps its credit; the payment state starts empty.
  EXPECT_EQ(flow_->snapshotSelectedCustomer()->StoreCredit, "1500.00");
  ASSERT_TRUE(flow_->paymentState());
  // The one cart line of SetUp, 100.00, is the whole total.
  EXPECT_EQ(flow_->paymentState()->OrderTotal.StringFixed(2), "100.00");
  EXPECT_THAT(flow_->paymentState()->Splits, IsEmpty());
  EXPECT_EQ(flow_->paymentState()->Methods.size(), 2u);

  // Back, then Anonymous Checkout detaches the customer.
  flow_->handleClicks({.PayBack = true});
  EXPECT_EQ(flow_->step(), StepCustomer);
  flow_->handleClicks({.Anonymous = true});
  EXPECT_EQ(flow_->step(), StepPayment);
  EXPECT_FALSE(cart_.Customer());
  EXPECT_FALSE(flow_->snapshotSelectedCustomer());
}

// Back from the payment step keeps the customer, so Change Customer has something to clear in the
// field, the results, the selection and the cart.
TEST_F(PaymentFlowTest, ChangeCustomerClearsEverything) {
  Build();
  Start();
  // Search does not write to the editor; without this line the field would be empty from the start
  // and the check on it below would pass for nothing.
  flow_->customerField().Editor.SetText("ada");
  Search("ada");
  flow_->handleClicks({.Row = 0});
  flow_->handleClicks({.PayBack = true});
  flow_->handleClicks({.ChangeCustomer = true});
  EXPECT_EQ(flow_->step(), StepCustomer);
  EXPECT_EQ(flow_->customerField().Text(), "");
  auto snap = flow_->snapshotCustomerStep();
  EXPECT_FALSE(snap.Selected);
  EXPECT_THAT(snap.Results, IsEmpty());
  // Done is false as well as the rows being empty: Done with no rows would read as a search that
  // matched nobody.
  EXPECT_FALSE(snap.Done);
  EXPECT_FALSE(cart_.Customer());
}

// Typing quickly searches once, for the whole text, after the last key;
// the answers of earlier texts are dropped.
TEST_F(PaymentFlowTest, DebouncedSearchTakesOnlyTheLastText) {
  Build();
  Start();
  // The counter is compared with its value here, not with a fixed number, so what Start does to it
  // does not matter.
  const uint64_t before = flow_->searchGeneration();
  flow_->triggerCustomerSearch("a");
  const uint64_t genA = flow_->searchGeneration();
  flow_->triggerCustomerSearch("ab");
  const uint64_t genAB = flow_->searchGeneration();
  flow_->triggerCustomerSearch("abc");
  // Each trigger raises the generation by one, so "a" holds before + 1, "ab" before + 2 and "abc"
  // before + 3, the only one still current.
  EXPECT_EQ(flow_->searchGeneration(), before + 3);
  // Three armed but one pending: each new text cancelled the timer of the text before it.
  ASSERT_EQ(timers_.armed.size(), 3u);
  EXPECT_EQ(timers_.armed.back().d, 300ms);
  EXPECT_EQ(timers_.Pending(), 1);
  // Nothing may reach the cloud until the debounce timer fires.
  EXPECT_TRUE(cloud_->RequestsTo("GET", kCustomersPath).empty());
  timers_.FireAll();
  Settle();
  // "abc" matches nobody: done, without rows.
  auto snap = flow_->snapshotCustomerStep();
  EXPECT_TRUE(snap.Done);
  EXPECT_THAT(snap.Results, IsEmpty());
  EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);

  // Late timers for "a" and "ab" start nothing.
  flow_->startCustomerSearch("a", genA);
  flow_->startCustomerSearch("ab", genAB);
  Settle();
  // "a" and "ab" would both have found Abel Eze, so an empty list shows that their old generations
  // were turned away. The request count alone would not, as a service may answer from a list it
  // already has.
  EXPECT_THAT(ResultNames(), IsEmpty());
  EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);
}

// Blank text is handled at once, without a timer: rows, Done and Loading are reset, the pending
// timer is cancelled and the generation moves on.
TEST_F(PaymentFlowTest, ClearingTheFieldEmptiesAtOnceAndDropsTheRunningSearch) {
  Build();
  Start();
  Search("e");
  ASSERT_EQ(ResultNames().size(), 2u);
  flow_->triggerCustomerSearch("b");
  // Kept so the search for "b" can be started later with the generation it was armed under, like a
  // timer that fired just too late.
  const uint64_t running = flow_->searchGeneration();
  flow_->triggerCustomerSearch("   ");
  EXPECT_EQ(timers_.Pending(), 0);
  auto snap = flow_->snapshotCustomerStep();
  EXPECT_THAT(snap.Results, IsEmpty());
  EXPECT_FALSE(snap.Done);
  EXPECT_FALSE(snap.Loading);
  // "b" occurs in all three names, so any row or a Done here would mean the outdated search had
  // been let in.
  flow_->startCustomerSearch("b", running);
  Settle();
  EXPECT_THAT(ResultNames(), IsEmpty());
  EXPECT_FALSE(flow_->snapshotCustomerStep().Done);
}

// Each query goes through the whole path from trigger to answer. Done must follow whether a search
// was made, so a blank query is told apart from one that matched nobody.
TEST_F(PaymentFlowTest, QueriesOfEveryShape) {
  struct Case {
    std::string query;
    bool searches;
    std::vector<std::string> want;
  };
  // "0801234" has to match the stored "0801 234 5678" across its space. "%" and "_" are wildcards
  // in SQL's LIKE and must be taken literally, or each would bring back customers. The escaped
  // bytes are one four-byte UTF-8 character, and " bola " shows that the text is trimmed.
  const std::vector<Case> cases = {
      {"   ", false, {}},
      {"0801234", true, {"Ada Obi"}},
      {"%", true, {}},
      {"_", true, {}},
      {"\xF0\x9F\x8D\x95", true, {}},
      {std::string(500, 'a'), true, {}},
      {" bola ", true, {"Bola Ade"}},
  };
  Build();
  Start();
  for (const Case& tc : cases) {
    // Cut to 12 bytes so the 500-letter query does not fill the trace.
    SCOPED_TRACE(tc.query.substr(0, 12));
    flow_->triggerCustomerSearch(tc.query);
    EXPECT_EQ(timers_.Pending(), tc.searches ? 1 : 0);
    timers_.FireAll();
    Settle();
    EXPECT_EQ(ResultNames(), tc.want);
    EXPECT_EQ(flow_->snapshotCustomerStep().Done, tc.searches);
  }
}

// A missing service is reported like any failed search: Done is set, so the spinner ends, the
// reason goes to the step and one entry goes to the log.
TEST_F(PaymentFlowTest, FailedSearchSaysWhyAndIsLogged) {
  withCustomers_ = false;
  Build();
  Start();
  Search("ada");
  auto snap = flow_->snapshotCustomerStep();
  EXPECT_TRUE(snap.Done);
  EXPECT_FALSE(snap.Loading);
  EXPECT_THAT(snap.Results, IsEmpty());
  EXPECT_EQ(snap.Error, "Customer search failed: customer service unavailable");
  EXPECT_EQ(logs_.Named("customer search failed").size(), 1u);
  // The next search that answers clears it.
  withCustomers_ = true;
  Search("ada");
  EXPECT_EQ(flow_->snapshotCustomerStep().Error, "");
  EXPECT_THAT(ResultNames(), ElementsAre("Ada Obi"));
}

// An exception thrown inside the search must not leave Loading set. Staff get a general text,
// while the exception's own message and the stack go to the log only.
TEST_F(PaymentFlowTest, CrashInSearchEndsTheSpinner) {
  Build();
  Start();
  // Set after Start has settled, so the exception caught here comes from the search.
  throwFromCustomers_ = true;
  Search("ada");
  auto snap = flow_->snapshotCustomerStep();
  EXPECT_TRUE(snap.Done);
  EXPECT_FALSE(snap.Loading);
  EXPECT_EQ(snap.Error, "Customer search failed: something went wrong");
  auto crash = logs_.Named("action crashed");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["action"], "Customer search");
  EXPECT_EQ(crash[0]["error"], "customers exploded");
  EXPECT_TRUE(crash[0].contains("stack"));
}

// The line is empty when there is no credit, whether that is written "", "0" or "0.00". Otherwise
// the amount gets two decimals and grouped thousands, so "1500.00" reads 1,500.00 and "12.5" reads
// 12.50, and without a currency it carries no sign.
TEST(CustomerCreditLineTest, Texts) {
  struct Case {
    std::string credit, currency, want;
  };
  const std::vector<Case> cases = {
      {"1500.00", "NGN", "Credit: \u20a61,500.00"},
      {"0", "NGN", ""},
      {"0.00", "NGN", ""},
      {"", "NGN", ""},
      {"12.5", "", "Credit: 12.50"},
      {"7", "NGN", "Credit: \u20a67.00"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.credit);
    EXPECT_EQ(customerCreditLine(CustomerResult{.StoreCredit = tc.credit}, tc.currency), tc.want);
  }
}

// Spaces alone count as no phone. The refusal happens before any request, so Loading stays false
// and the cloud sees no POST.
TEST_F(PaymentFlowTest, CreateNeedsAPhoneAndSendsNothingWithout) {
  Build();
  Start();
  for (std::string phone : {"", "   "}) {
    SCOPED_TRACE("[" + phone + "]");
    // Opening the form again for each phone starts the second case from a fresh form, without the
    // first case's error.
    flow_->handleClicks({.ShowCreate = true});
    flow_->createPhoneField().Editor.SetText(phone);
    flow_->handleClicks({.CreateSubmit = true});
    auto snap = flow_->snapshotCreateState();
    EXPECT_EQ(snap.Error, kPhoneRequired);
    EXPECT_FALSE(snap.Loading);
  }
  EXPECT_TRUE(cloud_->RequestsTo("POST", kCreatePath).empty());
}

// The form takes over whatever was typed in the search, trimmed, as the phone, even when it looks
// like a name. The other fields are emptied, so "old" from an earlier form does not end up on a
// new customer. Back then works in two stages: the form first, the overlay on the next press.
TEST_F(PaymentFlowTest, CreateNewCustomerTakesTheSearchTextAsThePhone) {
  Build();
  Start();
  flow_->customerField().Editor.SetText("  Chidi  ");
  flow_->createFirstField().Editor.SetText("old");
  flow_->handleClicks({.ShowCreate = true});
  EXPECT_TRUE(flow_->showCreateForm());
  EXPECT_EQ(flow_->createPhoneField().Text(), "Chidi");
  EXPECT_EQ(flow_->createFirstField().Text(), "");
  // Back closes only the form.
  flow_->handleClicks({.CustomerBack = true});
  EXPECT_FALSE(flow_->showCreateForm());
  EXPECT_TRUE(flow_->IsActive());
  flow_->handleClicks({.CustomerBack = true});
  EXPECT_FALSE(flow_->IsActive());
}

// While a create is running, further presses are ignored; when it answers, the new customer goes
// into the cart, the form closes and the payment step opens without another press.
TEST_F(PaymentFlowTest, APressWhileTheCustomerIsCreatedIsThatRequestAndPaymentOpens) {
  Build();
  Start();
  // The held reply keeps the first request in flight for as long as the test needs to press again.
  auto gate = Hold("POST", std::string(kCreatePath),
                   testing::fakecloud::Reply::JSON(201, R"({"id":"9","display_name":"Chidi Okafor",
                     "pretty_number":"0809 111 2222"})"));
  flow_->handleClicks({.ShowCreate = true});
  flow_->createPhoneField().Editor.SetText("0809 111 2222");
  flow_->createFirstField().Editor.SetText("Chidi");
  flow_->createLastField().Editor.SetText("Okafor");
  flow_->handleClicks({.CreateSubmit = true});
  EXPECT_TRUE(flow_->snapshotCreateState().Loading);
  // Waits until the POST has reached the cloud, so the second press surely falls while the first
  // is running.
  ASSERT_TRUE(testing::Eventually(
      [&] { return cloud_->RequestsTo("POST", kCreatePath).size() == 1; }, 60s));
  // A second press while it runs is no second customer.
  EXPECT_THAT(flow_->handleClicks({.CreateSubmit = true}), IsEmpty());
  gate->Raise();
  Settle();
  EXPECT_EQ(cloud_->RequestsTo("POST", kCreatePath).size(), 1u);
  ASSERT_TRUE(cart_.Customer());
  EXPECT_EQ(cart_.Customer()->Name, "Chidi Okafor");
  EXPECT_EQ(flow_->step(), StepPayment);
  EXPECT_FALSE(flow_->showCreateForm());
  EXPECT_EQ(flow_->snapshotSelectedCustomer()->Name, "Chidi Okafor");
}

// A create answered after staff left its sale lands on nothing shown: not
// on the next sale's cart, form or button; staff are told what came of it.
TEST_F(PaymentFlowTest, CreateAnswerAfterCancelLeavesTheNextSaleAlone) {
  struct Case {
    std::string name;
    testing::fakecloud::Reply reply;
    std::string notice;
  };
  // One create that succeeds and one that is refused. Both have to end as a notice, as the form
  // that asked for them is gone.
  const std::vector<Case> cases = {
      {"created", testing::fakecloud::Reply::JSON(201, R"({"id":"9","display_name":"Chidi Okafor",
         "pretty_number":"0809"})"),
       "Created Chidi Okafor | 0809; the customer was not added to a sale."},
      {"refused", testing::fakecloud::Reply::JSON(400, R"({"detail":"phone taken"})"),
       "Create customer: create customer: phone taken"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cart_.SetCustomer(std::nullopt);
    // The notice queue belongs to the fixture and keeps the earlier case's notices, so each case
    // checks for one more than it found.
    const size_t noticesBefore = frame_.Notices().Count();
    Build();
    Start();
    auto gate = Hold("POST", std::string(kCreatePath), tc.reply);
    // Drops the requests of the case before, so the counts of 1 and 2 below start from zero.
    cloud_->ClearRequests();
    flow_->handleClicks({.ShowCreate = true});
    flow_->createPhoneField().Editor.SetText("0809");
    flow_->handleClicks({.CreateSubmit = true});
    ASSERT_TRUE(testing::Eventually(
        [&] { return cloud_->RequestsTo("POST", kCreatePath).size() == 1; }, 60s));
    // The sale is left while its create is held. The next one begins with flow_->Start() and not
    // the fixture's Start, which would wait for the held create to finish.
    flow_->Cancel();
    // The next sale, its own create form.
    flow_->Start();
    flow_->handleClicks({.ShowCreate = true});
    flow_->createPhoneField().Editor.SetText("0810");
    EXPECT_FALSE(flow_->snapshotCreateState().Loading) << "the next sale's button is its own";
    // The button is free but the earlier create still runs, so this press is refused with a
    // message and sends nothing; the count after the gate opens is still 1.
    flow_->handleClicks({.CreateSubmit = true});
    EXPECT_EQ(flow_->snapshotCreateState().Error,
              "Still creating the customer of an earlier sale. Try again in a moment.");
    gate->Raise();
    Settle();
    EXPECT_EQ(cloud_->RequestsTo("POST", kCreatePath).size(), 1u) << "one customer created";
    EXPECT_FALSE(cart_.Customer());
    EXPECT_EQ(flow_->step(), StepCustomer);
    EXPECT_TRUE(flow_->showCreateForm());
    EXPECT_FALSE(flow_->snapshotCreateState().Loading);
    // The refusal belongs to the earlier sale and must show in the notice, not in the form now
    // open.
    EXPECT_THAT(flow_->snapshotCreateState().Error, Not(::testing::HasSubstr("phone taken")));
    std::vector<std::string> notices;
    for (const auto& n : frame_.Notices().Pending()) notices.push_back(n.Text);
    EXPECT_THAT(notices, Contains(tc.notice));
    EXPECT_EQ(frame_.Notices().Count(), noticesBefore + 1);
    // Now the next sale's press creates its own.
    flow_->handleClicks({.CreateSubmit = true});
    Settle();
    EXPECT_EQ(cloud_->RequestsTo("POST", kCreatePath).size(), 2u);
  }
}

// Both ways a create can go wrong end with Loading false and an error on the form, so staff can
// press again. The typed phone stays, which is what lets the second press below go out without
// filling in the form anew.
TEST_F(PaymentFlowTest, CreateFailureAndCrashLeaveTheFormUsable) {
  Build();
  Start();
  flow_->handleClicks({.ShowCreate = true});
  flow_->createPhoneField().Editor.SetText("0809");
  cloud_->Respond("POST", std::string(kCreatePath),
                  testing::fakecloud::Reply::JSON(400, R"({"detail":"phone taken"})"));
  flow_->handleClicks({.CreateSubmit = true});
  Settle();
  auto snap = flow_->snapshotCreateState();
  EXPECT_FALSE(snap.Loading);
  EXPECT_THAT(snap.Error, ::testing::HasSubstr("create customer"));
  EXPECT_EQ(logs_.Named("create customer failed").size(), 1u);
  EXPECT_EQ(flow_->createPhoneField().Text(), "0809");

  // The service callback now throws, so this attempt ends before it gets a service to send a
  // request with.
  throwFromCustomers_ = true;
  flow_->handleClicks({.CreateSubmit = true});
  Settle();
  snap = flow_->snapshotCreateState();
  EXPECT_FALSE(snap.Loading);
  EXPECT_EQ(snap.Error, kCreateCrashText);
  auto crash = logs_.Named("action crashed");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["action"], "Create customer");
}

// The cart's customer carries no store credit, so Start shows name and phone and leaves the credit
// empty, where a row picked from a search would have it.
TEST_F(PaymentFlowTest, StartShowsTheCartsCustomerWithoutCredit) {
  cart_.SetCustomer(::viza::checkout::Customer{.ID = "1", .Name = "Ada Obi", .Phone = "0801"});
  Build();
  Start();
  EXPECT_TRUE(flow_->IsActive());
  EXPECT_EQ(flow_->step(), StepCustomer);
  auto sel = flow_->snapshotSelectedCustomer();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Name, "Ada Obi");
  EXPECT_EQ(sel->StoreCredit, "");
  // Starting again resets the step the same way.
  flow_->handleClicks({.Anonymous = true});
  cart_.SetCustomer(::viza::checkout::Customer{.ID = "2", .Name = "Abel Eze"});
  Start();
  EXPECT_EQ(flow_->step(), StepCustomer);
  EXPECT_EQ(flow_->snapshotSelectedCustomer()->Name, "Abel Eze");
}

// Methods and channels are ready only once their answers have run on the frame. The channel list
// is never left empty: an empty reply and a failed one both give In Store.
TEST_F(PaymentFlowTest, PrefetchPublishesMethodsAndChannels) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> channels;
  };
  // The failing case stands last because nothing in the loop puts the cloud's channel reply back.
  const std::vector<Case> cases = {
      {"the store's channels", [] {}, {"In Store", "Delivery"}},
      {"an empty list gives the default",
       [this] { catalog_->SetChannels("7", "[]"); },
       {"In Store"}},
      {"a failure gives the default",
       [this] {
         cloud_->Respond("GET", "/v1/api/fulfillment/7/channels/",
                         testing::fakecloud::Reply::JSON(500, "{}"));
       },
       {"In Store"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    // A new service without a database for each case, so the channels loaded by the case before
    // cannot stand in for an empty or failed answer.
    channels_ = std::make_unique<FulfillmentService>(*client_, state_, nullptr, logs_.Logger());
    Build();
    EXPECT_FALSE(flow_->qrDataReady());
    flow_->Start();
    EXPECT_FALSE(flow_->qrDataReady()) << "ready once its answer is on the frame";
    Settle();
    EXPECT_TRUE(flow_->qrDataReady());
    std::vector<std::string> names;
    for (const auto& ch : flow_->channels()) names.push_back(ch.Name);
    EXPECT_EQ(names, tc.channels);
    ASSERT_TRUE(flow_->methods());
    EXPECT_EQ(flow_->methods()->size(), 2u);
  }
}

// A failed refresh leaves the list from the last good one in place and sets methodsError beside
// it, so a brief outage does not take the tenders away.
TEST_F(PaymentFlowTest, FailedMethodsKeepThePreviousList) {
  Build();
  Start();
  auto first = flow_->methods();
  ASSERT_TRUE(first);
  // Without a database or an earlier fetch this service has nothing to fall back on, so the 500
  // reaches the flow. No new Build is needed, as the flow asks for the service each time; a new
  // flow would have lost the previous list.
  payment_ = std::make_unique<PaymentService>(*client_, state_, nullptr, logs_.Logger());
  cloud_->Respond("GET", "/v1/api/payment-methods/store/7/",
                  testing::fakecloud::Reply::JSON(500, "{}"));
  Start();
  EXPECT_EQ(flow_->methods(), first);
  EXPECT_EQ(logs_.Named("failed to fetch payment methods").size(), 1u);
  EXPECT_THAT(flow_->methodsError(), ::testing::HasSubstr("fetch payment methods"));
}

// A flow over a module that has not started: no services, no cart.
TEST_F(PaymentFlowTest, WithoutServicesNothingBreaks) {
  // No frame and empty options: each callback is unset, so the flow has to check for them before
  // use.
  flow_ = NewPaymentFlow(nullptr, nullptr, logs_.Logger(), {});
  // Cancelling a flow that was not started must be harmless.
  flow_->Cancel();
  EXPECT_FALSE(flow_->IsActive());
  flow_->Start();
  // Without a frame of its own the overlay runs its answers as it is drawn.
  gui::testing::FrameRunner fr({480, 800});
  BriskoTheme bt = *NewBriskoTheme("light");
  ASSERT_TRUE(testing::Eventually(
      [&] {
        // Drawing is what delivers the answers here, so the loop draws until the prefetch is in,
        // in place of Settle.
        fr.Frame([&](gui::Context& ctx) { return flow_->Layout(ctx, *bt.Theme); });
        return flow_->qrDataReady();
      },
      60s));
  flow_->Start();
  // Stop does not close the overlay: it is still active, and its clicks still work below.
  flow_->Stop();
  EXPECT_TRUE(flow_->IsActive());
  EXPECT_THAT(flow_->channels().size(), 1u);
  flow_->handleClicks({.Anonymous = true});
  EXPECT_EQ(flow_->step(), StepPayment);
  // With no cart the order total is zero and the payment step opens all the same.
  EXPECT_TRUE(flow_->paymentState()->OrderTotal.IsZero());
}

// Frames of the overlay in both themes.
class PaymentFlowFrameTest : public PaymentFlowTest {
 protected:
  // Clicks and keys sent to the runner take effect in the next frame drawn, so tests send input
  // first and then call this.
  void Frame(const gui::Theme& th) {
    fr_.Frame([&](gui::Context& ctx) { return flow_->Layout(ctx, th); });
  }
  // Matches the whole text, so a line whose ending varies has to be looked for by its prefix in a
  // loop instead. With several equal texts the first one drawn is returned.
  std::optional<gui::testing::TextRecord> Find(std::string_view text) const {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  // Aims at the middle of the drawn text, so the text must be in a frame already drawn. If it is
  // missing, only this helper stops and no click is sent.
  void ClickOn(std::string_view text) {
    auto t = Find(text);
    ASSERT_TRUE(t) << text;
    fr_.Click(gui::PointF{(t->Bounds.Min.X + t->Bounds.Max.X) / 2,
                          (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
  }
  gui::testing::FrameRunner fr_{{480, 820}};
};

// Runs the customer step as staff use it, in both themes: type, choose a row, land on payment with
// the customer, channel and total shown.
TEST_F(PaymentFlowFrameTest, TypingSearchesAndARowOpensPayment) {
  for (std::string mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    BriskoTheme bt = *NewBriskoTheme(mode);
    const gui::Theme& th = *bt.Theme;
    cart_.SetCustomer(std::nullopt);
    Build();
    Start();
    Frame(th);
    EXPECT_THAT(Texts(), Contains("Find Customer"));
    EXPECT_THAT(Texts(), Contains("Anonymous Checkout"));
    // No click comes before the typing, so this also relies on the search field having the focus
    // once the step is drawn.
    fr_.Type("0801");
    // This frame hands the typed text to the flow and arms the timer; firing it starts the search,
    // Settle brings the answer in, and the next frame draws the row.
    Frame(th);
    timers_.FireAll();
    Settle();
    Frame(th);
    auto credit = Find("Credit: \u20a61,500.00");
    ASSERT_TRUE(credit);
    EXPECT_EQ(credit->Color, components::Success);
    EXPECT_THAT(Texts(), Contains("Ada Obi"));
    // A row and Anonymous Checkout in one frame: the row wins.
    ClickOn("Ada Obi");
    // Both clicks are sent before a single frame is drawn, so they arrive in the same FlowClicks.
    ClickOn("Anonymous Checkout");
    Frame(th);
    EXPECT_EQ(flow_->step(), StepPayment);
    EXPECT_EQ(cart_.Customer()->ID, "1");
    Frame(th);
    EXPECT_THAT(Texts(), Contains("Customer: Ada Obi"));
    EXPECT_THAT(Texts(), Contains("Fulfillment: In Store"));
    EXPECT_THAT(Texts(), Contains("\u20a6100.00"));
  }
}

// Emptying the field by keyboard must also take "No customers found" away, as that line speaks of
// a text no longer there.
TEST_F(PaymentFlowFrameTest, ClearedFieldShowsNoNotFoundLine) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  Build();
  Start();
  Frame(th);
  fr_.Type("zzz");
  Frame(th);
  timers_.FireAll();
  Settle();
  Frame(th);
  EXPECT_THAT(Texts(), Contains("No customers found"));
  EXPECT_THAT(Texts(), Contains("Create New Customer"));
  // Three presses of the delete key for the three letters of "zzz".
  for (int i = 0; i < 3; ++i) fr_.Key(gui::kKeyBack);
  // Two frames: the first takes the keys, the second draws the state they left.
  Frame(th);
  Frame(th);
  EXPECT_THAT(Texts(), Not(Contains("No customers found")));
  EXPECT_EQ(timers_.Pending(), 0);
}

// A change in the search field, even of the caret alone, takes the chosen customer off the step.
// It does not touch the cart, so the two can differ until another is chosen.
TEST_F(PaymentFlowFrameTest, CaretMoveSearchesAgainAndHidesTheChosenCustomer) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  cart_.SetCustomer(::viza::checkout::Customer{.ID = "1", .Name = "Ada Obi", .Phone = "0801"});
  Build();
  Start();
  Frame(th);
  EXPECT_THAT(Texts(), Contains("Change Customer"));
  fr_.Type("ab");
  Frame(th);
  EXPECT_FALSE(flow_->snapshotSelectedCustomer());
  timers_.FireAll();
  Settle();
  Frame(th);
  // "ab" finds only Abel Eze, so row 0 is customer 2; that is why the cart ends with ID 2 and not
  // the 1 it began with.
  flow_->handleClicks({.Row = 0});
  flow_->handleClicks({.PayBack = true});
  Frame(th);
  ASSERT_TRUE(flow_->snapshotSelectedCustomer());
  // Only the caret moves: the chosen customer goes and a search is armed.
  fr_.Key(gui::kKeyLeft);
  Frame(th);
  EXPECT_FALSE(flow_->snapshotSelectedCustomer());
  EXPECT_EQ(timers_.Pending(), 1);
  // The cart keeps its customer until another is chosen.
  EXPECT_EQ(cart_.Customer()->ID, "2");
}

// Takes the form through its three looks: refused for want of a phone, waiting with "Creating...",
// and refused by the cloud with the button's own label back.
TEST_F(PaymentFlowFrameTest, CreateFormShowsItsErrorAndLoadingLabel) {
  BriskoTheme bt = *NewBriskoTheme("dark");
  const gui::Theme& th = *bt.Theme;
  Build();
  Start();
  auto gate = Hold("POST", std::string(kCreatePath),
                   testing::fakecloud::Reply::JSON(400, R"({"detail":"phone taken"})"));
  flow_->handleClicks({.ShowCreate = true});
  Frame(th);
  EXPECT_THAT(Texts(), Contains("Create Customer"));
  EXPECT_THAT(Texts(), Contains("Phone Number"));
  // The phone is still empty, so this press stops at the form and the held reply is not used up.
  ClickOn("Create & Continue");
  Frame(th);
  auto err = Find(std::string(kPhoneRequired));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Color, components::Danger);
  flow_->createPhoneField().Editor.SetText("0809");
  ClickOn("Create & Continue");
  Frame(th);
  EXPECT_THAT(Texts(), Contains("Creating..."));
  gate->Raise();
  Settle();
  Frame(th);
  EXPECT_THAT(Texts(), Contains("create customer: phone taken"));
  EXPECT_THAT(Texts(), Contains("Create & Continue"));
}

// A search that fails is said as such: "No customers found" would send
// staff to create a customer the store may already have.
TEST_F(PaymentFlowFrameTest, AFailedSearchIsSaidNotShownAsNoMatch) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  Build();
  Start();
  // Replaced before the first search, so the service has had no occasion to load the customers.
  cloud_->Respond("GET", std::string(kCustomersPath),
                  testing::fakecloud::Reply::JSON(503, R"({"detail":"down"})"));
  Frame(th);
  fr_.Type("ada");
  Frame(th);
  timers_.FireAll();
  Settle();
  Frame(th);
  EXPECT_THAT(Texts(), Not(Contains("No customers found")));
  bool said = false;
  for (const auto& t : fr_.Texts()) {
    // The words after the prefix depend on the failure, so only the beginning is compared.
    if (t.Text.starts_with("Customer search failed: ")) {
      said = true;
      EXPECT_EQ(t.Color, components::Danger);
    }
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(Texts());
  EXPECT_THAT(Texts(), Contains("Create New Customer"));
}

// Payment methods that could not be fetched are said on the payment step,
// not shown as a store without any.
TEST_F(PaymentFlowFrameTest, AFailedMethodsFetchIsSaidOnThePaymentStep) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  // A new service without a database has no kept methods to offer in place of the failed fetch.
  payment_ = std::make_unique<PaymentService>(*client_, state_, nullptr, logs_.Logger());
  cloud_->Respond("GET", "/v1/api/payment-methods/store/7/",
                  testing::fakecloud::Reply::JSON(500, "{}"));
  Build();
  Start();
  flow_->handleClicks({.Anonymous = true});
  Frame(th);
  EXPECT_THAT(Texts(), Not(Contains("No payment methods available")));
  bool said = false;
  for (const auto& t : fr_.Texts()) {
    if (t.Text.starts_with("Payment methods could not be loaded: ")) {
      said = true;
      EXPECT_EQ(t.Color, components::Danger);
    }
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(Texts());
}

// A cloud that holds its answers (Wi-Fi up, internet gone) holds back
// nothing the till keeps: the methods fetched at sign-in and the default
// channel show at once, and the held look-up's end changes neither nor says
// anything but what happened.
TEST_F(PaymentFlowFrameTest, AHangingCloudHoldsBackNothingTheTillKnows) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  // Stands for the fetch at sign-in: the service now holds the methods, and the flow can show them
  // with no answer from the cloud.
  ASSERT_THAT(payment_->FetchMethods(base::Background()), base::testing::IsOk());
  const std::string chansPath = "/v1/api/fulfillment/7/channels/";
  auto gate = Hold("GET", chansPath, testing::fakecloud::Reply::JSON(200, kChannels));
  // Far shorter than the 60 s the gate may hold, so the look-up ends by its own limit. It has to
  // be set before Build copies it.
  lookupLimit_ = 1s;
  Build();
  flow_->Start();
  // Makes sure the channel look-up is really waiting at the cloud; otherwise the first pass might
  // run before it had begun.
  ASSERT_TRUE(cloud_->WaitForRequest("GET", chansPath, 60s));
  frame_.Drain();
  flow_->handleClicks({.Anonymous = true});
  ASSERT_EQ(flow_->step(), StepPayment);
  // The same checks run twice: once with the look-up held, once after Settle has seen it end. The
  // gate stays closed in both, so the second pass shows the time-out and not a late answer.
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "after the look-up ended" : "while the cloud holds the channels");
    if (answered) Settle();
    Frame(th);
    EXPECT_EQ(flow_->tenderCount(), 2u);
    EXPECT_THAT(Texts(), Contains("Cash"));
    EXPECT_THAT(Texts(), Contains("Card"));
    EXPECT_THAT(Texts(), Contains("Fulfillment: In Store"));
    for (const std::string& t : Texts()) {
      EXPECT_THAT(t, Not(::testing::HasSubstr("could not be loaded")));
    }
  }
  EXPECT_EQ(frame_.Notices().Count(), 0u) << "a look-up whose answer reached the screen";
  auto warned = logs_.Named("failed to fetch channels, using default");
  ASSERT_EQ(warned.size(), 1u);
  const std::string why = warned[0]["error"].get<std::string>();
  // The logged reason must be the time limit itself and not be passed off as a problem with the
  // staff session.
  EXPECT_THAT(why, ::testing::HasSubstr("deadline exceeded"));
  EXPECT_THAT(why, Not(::testing::HasSubstr("staff session")));
  // Frees the waiting handler as soon as the checks are done.
  gate->Raise();
}

// While a scan checkout is being cancelled, neither Back nor Anonymous Checkout may act, or the
// sale could move on before the cancel has ended.
TEST_F(PaymentFlowFrameTest, NothingFiresWhileTheScanCheckoutIsBeingCancelled) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  Build();
  Start();
  // A visible scan checkout whose resolving cancel is in flight.
  auto held = std::make_shared<appPayment>(flow_.get(), ::viza::checkout::PosPayRecovery{});
  held->busy = true;
  held->cancelling = true;
  // An empty callback is enough, since its being set is what marks the cancel as unresolved.
  // Further down only this one is cleared, with busy and cancelling still true, and Back works
  // again.
  held->onCancelled = [] {};
  flow_->holdScanCheckout(held);
  Frame(th);
  ClickOn("Back");
  Frame(th);
  ClickOn("Anonymous Checkout");
  Frame(th);
  EXPECT_TRUE(flow_->IsActive());
  EXPECT_EQ(flow_->step(), StepCustomer);
  // Once the cancellation has ended, Back closes the overlay.
  held->onCancelled = nullptr;
  ClickOn("Back");
  Frame(th);
  EXPECT_FALSE(flow_->IsActive());
}

// What a search shows as it answers (its rows, "Searching...", no match, a
// failure, the chosen customer going as staff type) moves nothing staff
// press: "Anonymous Checkout", "Back" and the field stay where they were.
TEST_F(PaymentFlowFrameTest, WhatTheSearchShowsMovesNothingStaffPress) {
  using Places = std::map<gui::Tag, gui::RectF>;
  // Positions of the pressable controls by their tag, so the same control can be found in two
  // frames whatever was drawn around it.
  auto places = [&] { return fr_.PressPlaces(); };
  // What is typed, whether the answer is let in before the check, whether the cloud fails, whether
  // a customer is already chosen, and a text that proves the state was reached.
  struct Case {
    const char* name;
    const char* typed;
    bool answered;
    bool fails;
    bool chosen;
    std::string shown;
  } cases[] = {
      {"results arrive", "0801", true, false, false, "Ada Obi"},
      {"a search running", "ab", false, false, false, "Searching..."},
      {"no customer matches", "zzz", true, false, false, "No customers found"},
      {"typing hides the chosen customer", "0802", true, false, true, "Abel Eze"},
      {"the search fails", "ada", true, true, false, "Create New Customer"},
  };
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  // The payment column of a 1024x768 window under the banners.
  fr_.Resize({370, 668});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own, so no case finds the list another loaded (the
    // failing one not even in the database).
    customers_ = std::make_unique<CustomerService>(*client_, state_, c.fails ? nullptr : db_.get(),
                                                   logs_.Logger());
    // Last in the table: the cloud stays down from here on.
    if (c.fails) {
      cloud_->Respond("GET", std::string(kCustomersPath),
                      testing::fakecloud::Reply::JSON(503, R"({"detail":"down"})"));
    }
    if (c.chosen) {
      cart_.SetCustomer(
          ::viza::checkout::Customer{.ID = "1", .Name = "Ada Obi", .Phone = "0801 234 5678"});
    } else {
      cart_.SetCustomer(std::nullopt);
    }
    Build();
    Start();
    // Drawn twice before measuring, so the positions compared are those of a layout that has come
    // to rest.
    Frame(th);
    Frame(th);
    ASSERT_THAT(Texts(), Contains("Anonymous Checkout"));
    if (c.chosen) {
      ASSERT_THAT(Texts(), Contains("Change Customer"));
    }
    // Measured with the field still empty; everything the search then shows has to fit without
    // shifting these.
    const Places before = places();
    fr_.Type(c.typed);
    Frame(th);
    timers_.FireAll();
    frame_.Drain();
    Frame(th);
    // Unanswered, the search's answer waits on the frame's queue.
    if (c.answered) Settle();
    Frame(th);
    Frame(th);
    ASSERT_THAT(Texts(), Contains(c.shown));
    const Places after = places();
    int kept = 0;
    // Only controls present in both frames are compared. One that went away, like Change Customer
    // once staff type, has not moved and is skipped.
    for (const auto& [tag, at] : before) {
      auto it = after.find(tag);
      if (it == after.end()) continue;
      ++kept;
      EXPECT_TRUE(it->second == at)
          << "a control at (" << at.Min.X << "," << at.Min.Y << ")-(" << at.Max.X << "," << at.Max.Y
          << ") moved to (" << it->second.Min.X << "," << it->second.Min.Y << ")";
    }
    // Without a minimum the loop would pass even if no tag matched; the three expected are
    // Anonymous Checkout, Back and the field.
    EXPECT_GE(kept, 3) << "the step lost its controls";
    // Ends the search left unanswered in its case before the next round replaces the customer
    // service it uses.
    Settle();
  }
}

// A flow that was built but not started takes no room and draws no text, so it can sit inside
// another layout unnoticed.
TEST_F(PaymentFlowFrameTest, InactiveDrawsNothing) {
  BriskoTheme bt = *NewBriskoTheme("light");
  const gui::Theme& th = *bt.Theme;
  Build();
  fr_.Frame([&](gui::Context& ctx) {
    gui::Context k = ctx;
    // The minimum is set to zero so that the size returned is the flow's own and not one forced on
    // it by the frame.
    k.Constraints.Min = {0, 0};
    gui::Dimensions d = flow_->LayoutInline(k, th);
    EXPECT_EQ(d.Size, gui::Point(0, 0));
    return d;
  });
  EXPECT_THAT(fr_.Texts(), IsEmpty());
}

}  // namespace
}  // namespace viza::ui::checkout::payment_flow_test
