// The customer QR check-in against the fake cloud's pay sessions and the
// recovery rows of a real database file: saved scan checkouts on opening,
// setting one aside for another path, the resolving and deferred cancel,
// another cashier's checkout, the saved-checkout notice and the shop QR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/task.h"
#include "internal/testing/eventually.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/scan_fixture_test.h"
#include "internal/ui/panels/checkout/store_hold_test.h"

namespace viza::ui::checkout::customer_qr_test {
namespace {

namespace co = ::viza::checkout;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::fakecloud::Reply;

constexpr std::string_view kErrRequest =
    "Could not confirm checkout. Reconnect and retry the same request.";

class CustomerQRTest : public ScanFixture {
 protected:
  // A pay session minted earlier and saved for the signed-in cashier, as a
  // restart finds it.
  co::PosPaySession SavedSession(nlohmann::json patch = nlohmann::json::object(),
                                 bool cancelPending = false) {
    const std::string key = base::NewUUID();
    auto s = svc_->Mint(base::Background(), "7", key, &cart_, "1", "qr");
    EXPECT_THAT(s, IsOk());
    if (!patch.empty()) pay_->PatchSession(s->ID, patch.dump());
    co::PosPayRecovery rec{.ActorID = "u1",
                           .StoreID = "7",
                           .MintKey = key,
                           .SessionID = s->ID,
                           .ChannelID = "1",
                           .Snapshot = cart_.Snapshot(),
                           .CancelPending = cancelPending};
    EXPECT_THAT(co::PosPayRecoveryStore(db_.get(), state_).Save(base::Background(), &rec), IsOk());
    return *s;
  }
  std::vector<nlohmann::json> Cancels(const std::string& id) {
    return Bodies("sessions/" + id + "/cancel/");
  }
  // The cloud's cancel answers the session in this status (once gate is
  // raised, when given).
  void CancelLeaves(const std::string& id, std::string status,
                    std::shared_ptr<base::Signal> gate = nullptr) {
    auto s = nlohmann::json::parse(*pay_->Session(id));
    s["status"] = std::move(status);
    s["revision"] = s["revision"].get<int64_t>() + 1;
    if (!gate) {
      cloud_->Script("POST", Routes("sessions/" + id + "/cancel/"), {Reply::JSON(200, s.dump())});
      return;
    }
    cloud_->Handle("POST", Routes("sessions/" + id + "/cancel/"),
                   [gate, body = s.dump()](const testing::fakecloud::RecordedRequest&) {
                     gate->WaitFor(std::chrono::seconds(60));
                     return Reply::JSON(200, body);
                   });
  }
  int64_t SavedRows(std::string_view actor) { return Rows(co::PosPayRecoveryRowID(actor, "7")); }
  void TearDown() override {
    if (flow_) flow_->Stop();
    ScanFixture::TearDown();
  }
  // Frames that do not wait for the scan checkout's answers, as in the
  // window.
  void Threaded() { settle_ = false; }
  // Opens the overlay with threaded tasks and waits for the minted QR.
  void OpenQRThreaded() {
    Threaded();
    Build();
    flow_->Start();
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      Frame();
      return Scan() && Scan()->session && !Scan()->busy;
    }));
  }
  // Refuses the recovery row's writes whose record matches `when` (SQL over
  // NEW.snapshot), as a full disk would.
  void RefuseSaves(std::string_view when) {
    ASSERT_THAT(db_->Exec(base::Background(),
                          "CREATE TRIGGER refuse_recovery BEFORE INSERT ON active_cart WHEN "
                          "NEW.id LIKE 'pos-pay:%' AND (" +
                              std::string(when) + ") BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
                IsOk());
  }

  // The customer checks in, `cloud` is applied to the session, then the
  // cashier goes the ordinary way and presses "Place Order" `presses`
  // times (while still on the payment step); gives the session id.
  std::string CheckedInThenPressed(const std::function<void(const std::string&)>& cloud,
                                   int presses) {
    CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
    Frames(2);
    EXPECT_TRUE(Scan()->customerRecognised());
    const std::string id = Scan()->session->ID;
    cloud(id);
    flow_->handleClicks({.Anonymous = true});
    EXPECT_EQ(flow_->step(), StepPayment);
    Type({"100", ""});
    for (int press = 0; press < presses && flow_->step() == StepPayment; ++press) {
      flow_->handleClicks({.PlaceOrder = true});
      SettleActions();
      Frames(3);
      SettleActions();
      Frames(1);
      if (presses > 1) {
        EXPECT_THAT(flow_->payErrors(), ElementsAre(std::string(kErrUnverified))) << press;
      }
    }
    return id;
  }
  // The customer checks in, the cashier goes the ordinary way and places
  // the order while the cloud's cancel leaves the session `leaves`; gives
  // the session id. Nothing is placed before the cancel is answered.
  std::string CheckedInThenPlaced(std::string leaves) {
    CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
    Frames(2);
    EXPECT_TRUE(Scan()->customerRecognised());
    const std::string id = Scan()->session->ID;
    auto gate = Gate();
    CancelLeaves(id, std::move(leaves), gate);
    settle_ = false;
    flow_->handleClicks({.Anonymous = true});
    EXPECT_EQ(flow_->step(), StepPayment);
    Type({"100", ""});
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    EXPECT_EQ(Posts(), 0u);
    gate->Raise();
    settle_ = true;
    SettleScan();
    EXPECT_EQ(Posts(), 0u);
    Frames(3);
    SettleActions();
    Frames(1);
    return id;
  }
};

TEST_F(CustomerQRTest, ASavedCheckInIsShownWithTheRecognisedCustomer) {
  const co::PosPaySession s =
      SavedSession({{"status", "attached"}, {"customer_name", "Ada Obi"}, {"revision", 3}});
  Build();
  flow_->Start();
  Frames(2);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->session->ID, s.ID);
  EXPECT_FALSE(Scan()->hidden);
  EXPECT_FALSE(Scan()->onCancelled);
  EXPECT_EQ(flow_->step(), StepCustomer);
  EXPECT_TRUE(Has("Customer checked in"));
  EXPECT_TRUE(Has("Ada Obi"));
  EXPECT_FALSE(Has("Search by phone or name..."));
  EXPECT_THAT(Cancels(s.ID), IsEmpty());
  ASSERT_TRUE(Click("Continue to payment"));
  Frames(2);
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Customer payment"));
  EXPECT_TRUE(Has("Customer: Ada Obi"));
}

TEST_F(CustomerQRTest, ACheckedInCustomerIsShownAloneAndChangedRatherThanDropped) {
  OpenQR();
  flow_->customerField().Editor.SetText("Rich");
  flow_->triggerCustomerSearch("Rich");
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Has("Rich Eze");
  }));
  EXPECT_TRUE(Has("Find Customer"));
  {
    // The buttons stand under the field, the results and the QR under them.
    const auto qr = Find("Scan with your phone to get started.");
    const auto anon = Find("Anonymous Checkout");
    const auto row = Find("Rich Eze");
    ASSERT_TRUE(qr && anon && row);
    EXPECT_LT(anon->Bounds.Max.Y, row->Bounds.Min.Y) << "the results stand above the buttons";
    EXPECT_LT(row->Bounds.Max.Y, qr->Bounds.Min.Y) << "the QR stands above the results";
  }
  CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
  ASSERT_TRUE(Scan()->customerRecognised());
  EXPECT_TRUE(Has("Customer"));
  EXPECT_FALSE(Has("Find Customer"));
  EXPECT_FALSE(Has("Rich Eze")) << "no search results beside the checked-in customer";
  EXPECT_FALSE(Has("Anonymous Checkout"));
  const std::string id = Scan()->session->ID;
  ASSERT_TRUE(Click("Change customer"));
  Frames(3);
  EXPECT_EQ(flow_->step(), StepCustomer);
  auto cancels = Cancels(id);
  ASSERT_THAT(cancels, SizeIs(1));
  EXPECT_EQ(cancels[0]["reason"], "cashier_changed_flow");
  EXPECT_FALSE(cart_.Customer());
  EXPECT_EQ(flow_->customerField().Text(), "");
  // A fresh QR is offered for the next customer.
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && Scan()->session && Scan()->session->ID != id;
  }));
  EXPECT_TRUE(Has("Find Customer"));
  EXPECT_TRUE(Has("Anonymous Checkout"));
}

TEST_F(CustomerQRTest, PlaceOrderDuringTheMintGoesAheadAndTheCancelFollows) {
  auto gate = Gate();
  HoldMint(gate);
  settle_ = false;
  Build();
  flow_->Start();
  Opened();
  SettleActions();  // the prefetch
  Frame();
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(Scan()->busy);  // the mint
  flow_->handleClicks({.Anonymous = true});
  ASSERT_EQ(flow_->step(), StepPayment);
  Type({"100", ""});
  flow_->handleClicks({.PlaceOrder = true});
  EXPECT_TRUE(flow_->payLoading());
  // The order went ahead at once; the cancel waits for the mint's answer.
  gate->Raise();
  settle_ = true;
  SettleScan();
  SettleActions();
  EXPECT_EQ(Posts(), 1u);
  ASSERT_TRUE(Saved());
  EXPECT_TRUE(Saved()->CancelPending);
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(Scan()->session);
  const std::string id = Scan()->session->ID;
  Frames(5);
  auto cancels = Cancels(id);
  ASSERT_THAT(cancels, SizeIs(1));
  EXPECT_EQ(cancels[0]["reason"], "cashier_changed_flow");
  EXPECT_EQ(SavedRows("u1"), 0);
  EXPECT_EQ(flow_->step(), StepConfirm);
  // No second scan checkout for a basket already paid.
  EXPECT_EQ(Scan(), nullptr);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1));
}

TEST_F(CustomerQRTest, PlaceOrderAfterACheckInWaitsForTheVoid) {
  OpenQR();
  const std::string id = CheckedInThenPlaced("voided");
  ASSERT_THAT(Cancels(id), SizeIs(1));
  EXPECT_EQ(Posts(), 1u);
  EXPECT_EQ(SavedRows("u1"), 0);
  EXPECT_EQ(flow_->step(), StepConfirm);
}

TEST_F(CustomerQRTest, PlaceOrderAfterACheckInShowsTheCreditBeingReturned) {
  OpenQR();
  const std::string id = CheckedInThenPlaced("reversing");
  ASSERT_THAT(Cancels(id), SizeIs(1));
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Returning credit. Keep checkout open until confirmed."));
  EXPECT_EQ(SavedRows("u1"), 1);
}

// The customer checked in and the cashier places the order the ordinary
// way while the cloud cannot cancel the session: a session it no longer
// holds ends, so the order goes ahead once; a cancel that failed keeps the
// order waiting on every press, each press asking again.
TEST_F(CustomerQRTest, PlaceOrderAfterTheCloudForgotTheSessionGoesAheadOnce) {
  OpenQR();
  const std::string id =
      CheckedInThenPressed([&](const std::string& sid) { pay_->ForgetSession(sid); }, 1);
  EXPECT_THAT(flow_->payErrors(), IsEmpty());
  EXPECT_EQ(Posts(), 1u);
  EXPECT_THAT(Cancels(id), SizeIs(1));
  EXPECT_EQ(SavedRows("u1"), 0);
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_THAT(logs_.Named("scan cancel found no session"), SizeIs(1));
}

TEST_F(CustomerQRTest, PlaceOrderAfterAFailedCancelStaysRefused) {
  OpenQR();
  const std::string id = CheckedInThenPressed(
      [&](const std::string& sid) {
        cloud_->Script("POST", Routes("sessions/" + sid + "/cancel/"),
                       {Reply::JSON(503, R"({"error":"unavailable"})"),
                        Reply::JSON(503, R"({"error":"unavailable"})")});
      },
      2);
  EXPECT_THAT(flow_->payErrors(), ElementsAre(std::string(kErrUnverified)));
  EXPECT_EQ(Posts(), 0u);
  EXPECT_THAT(Cancels(id), SizeIs(2));
  EXPECT_EQ(SavedRows("u1"), 1);
  EXPECT_EQ(flow_->step(), StepPayment);
  EXPECT_THAT(logs_.Named("scan cancel found no session"), IsEmpty());
}

TEST_F(CustomerQRTest, ACancelLeavingTheSessionAuthorizedFails) {
  OpenQR();
  CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
  ASSERT_TRUE(Scan()->customerRecognised());
  const std::string id = Scan()->session->ID;
  CancelLeaves(id, "authorized");
  flow_->handleClicks({.Anonymous = true});
  Frames(2);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->session->Status, "attached");
  EXPECT_EQ(Scan()->err, kErrRequest);
  EXPECT_TRUE(Scan()->hidden);
  EXPECT_TRUE(flow_->skipCustomerQR());
  // The armed action waits for the cashier to retry.
  EXPECT_TRUE(Scan()->onCancelled);
  auto logs = logs_.Named("scan result rejected");
  ASSERT_THAT(logs, Not(IsEmpty()));
  EXPECT_EQ(logs.back()["invalid_response"], false);
  // It was already set aside when the cancel failed: nothing more to say.
  EXPECT_THAT(logs_.Named("scan optional UI suppressed"), IsEmpty());
}

TEST_F(CustomerQRTest, AnotherCashiersCheckoutIsDroppedAndComesBackToItsOwner) {
  OpenQR();
  const std::string key = Scan()->record->MintKey;
  flow_->Cancel();
  auto other = auth::UserInfo{.ID = "u2", .FirstName = "Eve"};
  auto store = auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"};
  state_.SetSession("sess-2", other, store);
  flow_->Start();
  EXPECT_EQ(Scan(), nullptr);
  EXPECT_THAT(logs_.Named("scan scope changed"), SizeIs(1));
  EXPECT_EQ(SavedRows("u1"), 1);
  Frames(2);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->record->ActorID, "u2");
  flow_->Cancel();
  state_.SetSession("sess-1", auth::UserInfo{.ID = "u1", .FirstName = "Sam"}, store);
  flow_->Start();
  Opened();
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->record->MintKey, key);
  EXPECT_EQ(SavedRows("u2"), 1);
}

TEST_F(CustomerQRTest, ResumeCheckoutReopensAtItsStep) {
  ToTillCollection();
  ASSERT_TRUE(Click("Save and leave"));
  Frame();
  EXPECT_FALSE(flow_->IsActive());
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(flow_->scanCheckoutShowing());
  auto bt = NewBriskoTheme("light");
  ASSERT_THAT(bt, IsOk());
  const gui::Theme& th = *bt->Theme;
  auto notice = [&] {
    fr_.Frame([&](gui::Context& ctx) { return flow_->layoutPendingCheckout(ctx, th); });
  };
  notice();
  EXPECT_TRUE(Has("Checkout saved"));
  ASSERT_TRUE(Click("Resume checkout"));
  notice();
  EXPECT_TRUE(flow_->IsActive());
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Customer payment"));
  EXPECT_TRUE(Has("Still to pay"));
}

TEST_F(CustomerQRTest, AResultWaitsWhileTheOverlayIsClosed) {
  OpenQR();
  CloudSays({{"status", "cash_handoff"}});
  Frames(2);
  ASSERT_EQ(flow_->step(), StepAppPayment);
  auto gate = Gate();
  HoldStatus(Scan()->session->ID, gate);
  settle_ = false;
  ASSERT_TRUE(Click("Refresh status"));
  Frame();
  ASSERT_TRUE(Scan()->busy);
  ASSERT_TRUE(Click("Save and leave"));
  Frame();
  EXPECT_FALSE(flow_->IsActive());
  ASSERT_TRUE(Scan());
  gate->Raise();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    frame_.Drain();
    return !Scan()->requestRunning();
  }));
  frame_.Drain();
  // Nobody takes the answer while the overlay is closed.
  EXPECT_TRUE(Scan()->busy);
  auto bt = NewBriskoTheme("dark");
  ASSERT_THAT(bt, IsOk());
  const gui::Theme& th = *bt->Theme;
  auto notice = [&] {
    fr_.Frame([&](gui::Context& ctx) { return flow_->layoutPendingCheckout(ctx, th); });
  };
  notice();
  ASSERT_TRUE(Click("Resume checkout"));
  notice();
  EXPECT_FALSE(Scan()->busy);
  EXPECT_TRUE(Scan()->err.empty());
  EXPECT_TRUE(Has("Still to pay"));
}

TEST_F(CustomerQRTest, AnUnreadableSavedCheckoutIsSetAside) {
  ASSERT_THAT(
      db_->Exec(base::Background(),
                "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES (?, ?, "
                "datetime('now'))",
                co::PosPayRecoveryRowID("u1", "7"), std::string("{not json")),
      IsOk());
  Build();
  flow_->Start();
  Frames(2);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->err, "Saved checkout could not be read. Retry or go back to keep it pending.");
  EXPECT_TRUE(Scan()->hidden);
  EXPECT_TRUE(flow_->skipCustomerQR());
  EXPECT_FALSE(Has("Your profile. Your perks."));
  EXPECT_EQ(PayRequests(), 0u);
  // The cashier carries on the ordinary way.
  flow_->handleClicks({.Anonymous = true});
  EXPECT_EQ(flow_->step(), StepPayment);
  EXPECT_EQ(SavedRows("u1"), 1);
}

TEST_F(CustomerQRTest, NoFreshQRWhileAnOrderIsBeingPlaced) {
  const co::PosPaySession saved = SavedSession();
  Build();
  flow_->Start();
  Opened();
  SettleScan();
  flow_->handleClicks({.Anonymous = true});
  ASSERT_EQ(flow_->step(), StepPayment);
  Type({"100", ""});
  orders_->HoldPlace();
  flow_->handleClicks({.PlaceOrder = true});
  // The old code is cancelled first; the order then goes, and while it is
  // being placed no new scan checkout is opened for the same basket.
  Frames(5);
  ASSERT_THAT(Cancels(saved.ID), SizeIs(1));
  EXPECT_TRUE(flow_->payLoading());
  EXPECT_EQ(Scan(), nullptr);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1));
  orders_->ReleasePlace();
  SettleActions();
  Frames(2);
  EXPECT_EQ(Posts(), 1u);
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1));
}

TEST_F(CustomerQRTest, ADeferredCancelIsCarriedOutAfterARestart) {
  const co::PosPaySession s = SavedSession({}, /*cancelPending=*/true);
  Build();
  flow_->Start();
  Frames(3);
  auto cancels = Cancels(s.ID);
  ASSERT_THAT(cancels, SizeIs(1));
  EXPECT_EQ(cancels[0]["reason"], "cashier_changed_flow");
  // Its row is gone and a fresh QR follows.
  Frames(2);
  ASSERT_TRUE(Scan());
  EXPECT_NE(Scan()->session->ID, s.ID);
  EXPECT_FALSE(Scan()->record->CancelPending);
  EXPECT_FALSE(flow_->skipCustomerQR());
}

TEST_F(CustomerQRTest, OfflineTheUntouchedCheckoutWaitsToBeCancelled) {
  OpenQR();
  const std::string id = Scan()->session->ID;
  online_ = false;
  flow_->handleClicks({.Anonymous = true});
  Frames(2);
  EXPECT_THAT(Cancels(id), IsEmpty());
  ASSERT_TRUE(Saved());
  EXPECT_TRUE(Saved()->CancelPending);
  online_ = true;
  Frames(3);
  EXPECT_THAT(Cancels(id), SizeIs(1));
  EXPECT_EQ(SavedRows("u1"), 0);
}

TEST_F(CustomerQRTest, TheShopQRFollowsTheStoresBrand) {
  Build();
  flow_->capability().set("7", false);
  flow_->Start();
  SettleActions();
  Frame();
  EXPECT_EQ(Scan(), nullptr);
  EXPECT_TRUE(Has("Explore Brisko"));
  EXPECT_TRUE(Has("shop.brisko.app"));
  state_.SetSession(
      "sess-1", auth::UserInfo{.ID = "u1", .FirstName = "Sam"},
      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN", .OrganizationID = "1002"});
  Frame();
  EXPECT_TRUE(Has("Explore Zestoria"));
  EXPECT_TRUE(Has("shop.zestoria.app"));
  EXPECT_THAT(Bodies("mint/"), IsEmpty());
}

// What "Place Order" leaves on the payment step moves no control staff
// pressed: the shop QR it sets aside keeps its place, and a refusal keeps
// to a place under the buttons as tall as the page's own longest refusal,
// a longer one running on below. The panes are the payment column of a
// 1920x1080 window (the page fits) and of a 1024x768 one under the banners
// (the page taller than it, scrolled to its end to reach "Place Order").
TEST_F(CustomerQRTest, WhatPlaceOrderLeavesOnThePageMovesNoControl) {
  using Places = std::map<gui::Tag, gui::RectF>;
  auto places = [&] { return fr_.PressPlaces(); };
  struct Case {
    const char* name;
    gui::Point pane;
    // A scan checkout the customer checked in with, whose cancel the cloud
    // refuses; else the shop QR.
    bool checkedIn;
    const char* cash;
    std::optional<Reply> placed;
    std::string shown;
    // The whole text in view, not only its first line.
    bool whole;
  } cases[] = {
      {"too much cash, the shop QR set aside",
       {370, 1040},
       false,
       "999",
       std::nullopt,
       "Remaining: \u20a6-899.00 \u2014 allocate full amount",
       true},
      {"four reasons from the cloud",
       {370, 560},
       false,
       "100",
       Reply::JSON(400, R"({"errors":["p-k is out of stock","store is closed",
           "the kitchen is closed for the night","try again tomorrow morning"]})"),
       "\u2022 p-k is out of stock",
       false},
      // Last: its checkout stays saved.
      {"an earlier checkout could not be verified",
       {370, 560},
       true,
       "100",
       std::nullopt,
       std::string(kErrUnverified),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fr_.Resize(c.pane);
    if (flow_) flow_->Stop();
    if (c.placed) orders_->QueuePlaceReplies({*c.placed});
    std::string id;
    if (c.checkedIn) {
      ASSERT_NO_FATAL_FAILURE(OpenQR());
      CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
      ASSERT_TRUE(Scan()->customerRecognised());
      id = Scan()->session->ID;
      CancelLeaves(id, "authorized");
    } else {
      Build();
      flow_->capability().set("7", false);
      flow_->Start();
      SettleActions();
      Frame();
    }
    flow_->handleClicks({.Anonymous = true});
    ASSERT_EQ(flow_->step(), StepPayment);
    SettleActions();
    Frames(2);
    if (!c.checkedIn) {
      ASSERT_TRUE(Has("Explore Brisko")) << "the shop QR on the page";
    }
    // Staff scroll to the end to reach "Place Order" (a page that fits does
    // not move).
    fr_.Wheel({185, 400}, {0, 100000});
    Frames(2);
    const auto place = Find("Place Order");
    ASSERT_TRUE(place && place->Bounds.Max.Y <= place->Clip.Max.Y) << "Place Order is out of view";
    const Places before = places();
    ASSERT_FALSE(before.empty());
    const size_t posts = Posts();
    Type({c.cash, ""});
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    Frames(3);
    SettleActions();
    Frames(2);
    EXPECT_EQ(Posts() - posts, c.placed ? 1u : 0u);
    const auto t = Find(c.shown);
    ASSERT_TRUE(t.has_value()) << ::testing::PrintToString(flow_->payErrors());
    EXPECT_GE(t->Bounds.Min.Y, std::max(t->Clip.Min.Y, 0.f)) << "the refusal is above the pane";
    if (c.whole) {
      EXPECT_LE(t->Bounds.Max.Y, std::min(t->Clip.Max.Y, float(c.pane.Y)))
          << "the refusal is cut by the pane's end";
    } else {
      EXPECT_LT(t->Bounds.Min.Y, float(c.pane.Y)) << "the refusal is below the pane, out of view";
    }
    const Places after = places();
    int kept = 0;
    for (const auto& [tag, at] : before) {
      auto it = after.find(tag);
      if (it == after.end()) continue;
      ++kept;
      EXPECT_TRUE(it->second == at)
          << "a control at (" << at.Min.X << "," << at.Min.Y << ")-(" << at.Max.X << "," << at.Max.Y
          << ") moved to (" << it->second.Min.X << "," << it->second.Min.Y << ")";
    }
    EXPECT_GE(kept, 4) << "the page lost its controls";
  }
}

// The fixture's flow as the sell screen mounts it: the screen reaches the
// overlay only through this interface, and the flow stays the fixture's.
class MountedFlow final : public PaymentOverlay {
 public:
  explicit MountedFlow(PaymentFlow& f) : f_(f) {}
  bool active() const override { return f_.active(); }
  bool scanCheckoutShowing() const override { return f_.scanCheckoutShowing(); }
  void Start() override { f_.Start(); }
  void Cancel() override { f_.Cancel(); }
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme& th) override {
    return f_.LayoutInline(ctx, th);
  }
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme& th) override {
    return f_.layoutPendingCheckout(ctx, th);
  }

 private:
  PaymentFlow& f_;
};

// The sell screen with the scan checkout in its cart column.
class SellScreenScanTest : public CustomerQRTest {
 protected:
  static constexpr gui::Point kScreen{1280, 1100};
  void TearDown() override {
    panel_.reset();
    CustomerQRTest::TearDown();
  }
  void Mount() {
    Build();
    CheckoutPanelOptions o;
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Search = [] { return static_cast<co::SearchService*>(nullptr); };
    o.Cart = &cart_;
    o.Parts.Payment = std::make_unique<MountedFlow>(*flow_);
    panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
    fr_.Resize(kScreen);
  }
  void Screen(std::string_view mode = "light") {
    if (settle_ && flow_) {
      ASSERT_NO_FATAL_FAILURE(SettleScan());
    }
    themes_.push_back(std::make_unique<BriskoTheme>(*NewBriskoTheme(mode)));
    const gui::Theme& th = *themes_.back()->Theme;
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th); });
  }
  // Drawn in the cart column, right of the catalogue's place.
  bool InCartColumn(std::string_view text) const {
    auto t = Find(text);
    return t && t->Bounds.Min.X >= float(kScreen.X - panel_->CartWidth());
  }

  gui::QueuedFrame frame_;
  std::shared_ptr<CheckoutPanel> panel_;
};

TEST_F(SellScreenScanTest, TheQRTheSavedCheckoutAndItsResumeOnTheSellScreen) {
  Mount();
  Screen();
  ASSERT_TRUE(Click("Choose payment (F2)"));
  for (int i = 0; i < 3; ++i) Screen();
  ASSERT_TRUE(flow_->IsActive());
  EXPECT_EQ(flow_->step(), StepCustomer);
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(Scan()->session);
  const co::PosPaySession s = *Scan()->session;
  // The customer step offers the code in the cart column; the basket's
  // summary takes the catalogue's place.
  EXPECT_TRUE(InCartColumn("Your profile. Your perks."));
  EXPECT_TRUE(InCartColumn("Code " + s.ShortCode));
  EXPECT_TRUE(Has("Order Summary"));
  bool qr = false;
  for (const auto& img : fr_.Images()) {
    qr = qr || (img.Width == 320 && img.Height == 320 && img.Filter == gui::ImageFilter::kNearest &&
                img.Bounds.Min.X >= float(kScreen.X - panel_->CartWidth()));
  }
  EXPECT_TRUE(qr);
  // The customer hands cash over: the scan screen takes the column.
  auto now = nlohmann::json::parse(*pay_->Session(s.ID));
  pay_->PatchSession(s.ID, nlohmann::json{{"status", "cash_handoff"},
                                          {"customer_name", "Ada"},
                                          {"revision", now["revision"].get<int64_t>() + 1}}
                               .dump());
  fr_.Advance(std::chrono::seconds(61));
  for (int i = 0; i < 3; ++i) Screen();
  ASSERT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(InCartColumn("Still to pay"));
  ASSERT_TRUE(Click("Save and leave"));
  Screen();
  // Saved: the notice holds the cart column and the basket stays locked.
  EXPECT_FALSE(flow_->IsActive());
  for (std::string mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    Screen(mode);
    EXPECT_TRUE(InCartColumn("Checkout saved"));
    EXPECT_TRUE(InCartColumn("Resume checkout"));
    EXPECT_TRUE(Has("Order Summary"));
    EXPECT_FALSE(Has("Choose payment (F2)"));
  }
  fr_.Key("F2");
  Screen();
  EXPECT_FALSE(flow_->IsActive());
  EXPECT_TRUE(Has("Checkout saved"));
  ASSERT_TRUE(Click("Resume checkout"));
  Screen();
  Screen();
  // Back at its step, the same pay session: nothing minted again.
  EXPECT_TRUE(flow_->IsActive());
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(InCartColumn("Customer payment"));
  EXPECT_TRUE(InCartColumn("Still to pay"));
  EXPECT_EQ(Scan()->session->ID, s.ID);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1));
}

// While the customer's code shows, Escape, F1 and F5 leave the payment (F5
// then signs out), with the focus in the customer search box too; F2 and F4
// do nothing there.
TEST_F(SellScreenScanTest, KeysLeaveThePaymentWhileTheCodeShows) {
  Mount();
  std::vector<std::string> calls;
  panel_->SetSwitchUserCallback([&] { calls.push_back("switch user"); });
  Screen();
  struct Case {
    std::string key;
    bool inSearchBox;
  };
  for (const Case& c : {Case{"Escape", false}, Case{"F1", false}, Case{"F5", false},
                        Case{"Escape", true}, Case{"F1", true}}) {
    SCOPED_TRACE(c.key + (c.inSearchBox ? " in the search box" : ""));
    calls.clear();
    if (!Click("Choose payment (F2)")) {
      ASSERT_TRUE(Click("Resume checkout"));
    }
    for (int i = 0; i < 3; ++i) Screen();
    ASSERT_TRUE(flow_->IsActive());
    ASSERT_TRUE(panel_->SearchField().Text().empty());
    ASSERT_TRUE(Scan() && Scan()->session);
    if (c.inSearchBox) {
      auto hint = Find("Search by phone or name...");
      ASSERT_TRUE(hint.has_value());
      fr_.Click({hint->Bounds.Min.X + 2, (hint->Bounds.Min.Y + hint->Bounds.Max.Y) / 2});
      Screen();
      fr_.Type("ad");
      Screen();
    }
    fr_.Key("F2");
    fr_.Key("F4");
    Screen();
    EXPECT_TRUE(flow_->IsActive());
    fr_.Key(c.key);
    Screen();
    Screen();
    EXPECT_FALSE(flow_->IsActive());
    EXPECT_FALSE(cart_.IsEmpty());
    EXPECT_FALSE(Has("Tap Clear again to reset this order"));
    EXPECT_EQ(calls,
              c.key == "F5" ? std::vector<std::string>{"switch user"} : std::vector<std::string>{});
  }
}

// The record is written by its writer, never by the frame: with the store
// held by another writer the frames go on, and the mint waits in its task
// until its key is on disk.
TEST_F(CustomerQRTest, AHeldStoreHoldsTheMintNotTheFrame) {
  Threaded();
  Build();
  flow_->Start();
  // The opening's read is made before the store is held.
  flow_->waitRecoveryWritten();
  {
    StoreHold hold(*db_);
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      Frame();
      return Scan() != nullptr;
    }));
    Frames(3);
    ASSERT_FALSE(hold.TimedOut()) << "the frame waited for the held store";
    ASSERT_TRUE(Scan());
    EXPECT_TRUE(Scan()->busy);
    EXPECT_EQ(Scan()->err, "");
    EXPECT_THAT(Bodies("mint/"), IsEmpty()) << "minted before its key was saved";
  }
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && Scan()->session;
  }));
  auto mints = Bodies("mint/");
  ASSERT_THAT(mints, SizeIs(1));
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(mints[0]["request_key"], saved->MintKey);
  EXPECT_EQ(saved->SessionID, Scan()->session->ID);
}

// The overlay's opening reads the saved checkout off the frame: with the
// store held by another writer the frames go on and say the checkout is
// opening, and nothing staff could press (nor a fresh QR over the saved
// one) is offered until the read is made. Closed meanwhile, the late read
// is not applied; the next opening reads again and the checkout comes back.
TEST_F(CustomerQRTest, AHeldStoreHoldsTheOpeningNotTheFrame) {
  const co::PosPaySession s =
      SavedSession({{"status", "attached"}, {"customer_name", "Ada Obi"}, {"revision", 3}});
  const size_t asked = PayRequests();
  Threaded();
  Build();
  {
    StoreHold hold(*db_);
    flow_->Start();
    Frames(3);
    ASSERT_FALSE(hold.TimedOut()) << "the frame waited for the held store";
    EXPECT_TRUE(flow_->opening());
    EXPECT_TRUE(Has(kOpeningCheckout));
    EXPECT_FALSE(Has("Anonymous Checkout")) << "staff could act before the saved checkout is known";
    EXPECT_FALSE(Has("Find Customer"));
    EXPECT_EQ(Scan(), nullptr);
    flow_->Cancel();
    EXPECT_FALSE(flow_->IsActive());
    EXPECT_FALSE(flow_->opening());
  }
  flow_->waitRecoveryWritten();
  Frames(2);
  EXPECT_EQ(Scan(), nullptr) << "a read for an opening that was closed was applied";
  EXPECT_EQ(PayRequests(), asked);

  flow_->Start();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && !Scan()->busy && Scan()->customerRecognised();
  })) << "the saved checkout did not come back";
  EXPECT_FALSE(Has(kOpeningCheckout));
  EXPECT_EQ(Scan()->session->ID, s.ID);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1)) << "only the saved session's own mint";
  EXPECT_EQ(logs_.Named("scan recovery loaded").size(), 1u);
}

// A store held past the opening's deadline gives the overlay back: staff
// can go on the ordinary way while the saved checkout is unread, and a
// retry once the store is back reads it and brings it back.
TEST_F(CustomerQRTest, AnOpeningPastItsDeadlineGivesTheOverlayBack) {
  const co::PosPaySession s =
      SavedSession({{"status", "attached"}, {"customer_name", "Ada Obi"}, {"revision", 3}});
  scanLimit_ = std::chrono::seconds(1);
  Threaded();
  Build();
  {
    StoreHold hold(*db_);
    flow_->Start();
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          Frame();
          return !flow_->opening();
        },
        std::chrono::seconds(30)))
        << "the opening waited for the held store past its deadline";
    Frame();
    ASSERT_FALSE(hold.TimedOut());
    EXPECT_FALSE(Has(kOpeningCheckout));
    EXPECT_TRUE(Has("Anonymous Checkout"));
    ASSERT_TRUE(Scan());
    EXPECT_FALSE(Scan()->record);
    EXPECT_TRUE(Scan()->hidden);
    EXPECT_FALSE(Has("Your profile. Your perks.")) << "a fresh QR over the unread checkout";
  }
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return !Scan()->requestRunning();
  }));
  Scan()->err.clear();
  Scan()->refresh();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && Scan()->record && Scan()->session && !Scan()->busy;
  })) << "the saved checkout did not come back";
  EXPECT_EQ(Scan()->record->SessionID, s.ID);
  EXPECT_EQ(Scan()->session->ID, s.ID);
  EXPECT_THAT(Bodies("mint/"), SizeIs(1)) << "only the saved session's own mint";
}

// The completion's write waits for the store in its request: a store held
// past the deadline gives the screen back saying the checkout was not
// cleared, and once the store is back the retry completes the sale.
TEST_F(CustomerQRTest, ACompletionPastItsDeadlineGivesTheScreenBack) {
  scanLimit_ = std::chrono::seconds(2);
  ToTillCollection();
  PayingOrder();
  std::optional<StoreHold> hold;
  base::Signal holding;
  // As the collection pays the rest, before the till reads the order.
  pay_->OnOrderPaid([&](const std::string&, const std::string&, const std::string&) {
    hold.emplace(*db_);
    holding.Raise();
  });
  ASSERT_TRUE(Click("Cash"));
  Frame();
  Scan()->amount.Editor.SetText("1500");
  Threaded();
  ASSERT_TRUE(Click("Confirm payment received"));
  ASSERT_TRUE(::viza::testing::Eventually(
      [&] {
        Frame();
        return Scan() && !Scan()->busy &&
               Scan()->err == "Could not clear checkout recovery. Retry opening the receipt.";
      },
      std::chrono::seconds(30)))
      << "the completion waited for the held store past its deadline";
  ASSERT_TRUE(holding.WaitFor(std::chrono::seconds(1)));
  EXPECT_FALSE(hold->TimedOut());
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Refresh status"));
  hold.reset();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return !Scan()->requestRunning();
  }));
  ASSERT_TRUE(Click("Refresh status"));
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return flow_->step() == StepConfirm;
  })) << "the retry did not complete the sale";
  EXPECT_FALSE(Saved());
  EXPECT_TRUE(cart_.IsEmpty());
}

// A scan checkout that holds no record (its row could not be read) reads it
// again as its one request, off the frame: a retry while the store is held
// leaves the frames going, and once read the record is adopted and polled.
TEST_F(CustomerQRTest, ARecordReadAgainIsReadOffTheFrame) {
  const co::PosPaySession s =
      SavedSession({{"status", "attached"}, {"customer_name", "Ada Obi"}, {"revision", 3}});
  const std::string row = co::PosPayRecoveryRowID("u1", "7");
  std::string good;
  ASSERT_THAT(
      db_->QueryRow(base::Background(), "SELECT snapshot FROM active_cart WHERE id = ?", row)
          .Scan(good),
      IsOk());
  auto setRow = [&](const std::string& text) {
    ASSERT_THAT(db_->Exec(base::Background(), "UPDATE active_cart SET snapshot = ? WHERE id = ?",
                          text, row),
                IsOk());
  };
  setRow("{not json");
  Threaded();
  Build();
  flow_->Start();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && !Scan()->busy && !Scan()->err.empty();
  }));
  ASSERT_FALSE(Scan()->record);
  EXPECT_EQ(Scan()->err, "Saved checkout could not be read. Retry or go back to keep it pending.");
  // The row is readable again (the disk came back).
  setRow(good);
  {
    StoreHold hold(*db_);
    Scan()->err.clear();
    Scan()->refresh();
    Frames(3);
    ASSERT_FALSE(hold.TimedOut()) << "the frame waited for the held store";
    ASSERT_TRUE(Scan());
    EXPECT_TRUE(Scan()->busy);
    EXPECT_FALSE(Scan()->record);
  }
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Scan() && !Scan()->busy && Scan()->customerRecognised();
  })) << "the record read again was not adopted and polled";
  ASSERT_TRUE(Scan()->record);
  EXPECT_EQ(Scan()->record->SessionID, s.ID);
  EXPECT_EQ(Scan()->session->ID, s.ID);
  EXPECT_EQ(Scan()->err, "");
}

// Saves reach the disk in the order the record changed: the save of a poll
// that was due before the cashier set the checkout aside never lands over
// the deferred cancel.
TEST_F(CustomerQRTest, APollSavedBeforeTheCheckoutWasSetAsideKeepsItsCancelPending) {
  OpenQRThreaded();
  const std::string id = Scan()->session->ID;
  // The cancel fails, so the row stays to be read.
  CancelLeaves(id, "authorized");
  {
    StoreHold hold(*db_);
    fr_.Advance(std::chrono::seconds(61));
    Frames(2);
    ASSERT_TRUE(Scan()->busy);  // the poll, behind its save
    flow_->handleClicks({.Anonymous = true});
    ASSERT_EQ(flow_->step(), StepPayment);
    ASSERT_TRUE(Scan()->record->CancelPending);
    ASSERT_FALSE(hold.TimedOut()) << "the frame waited for the held store";
  }
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    Frame();
    return Cancels(id).size() == 1 && Scan() && !Scan()->busy;
  }));
  EXPECT_EQ(Scan()->err, kErrRequest);
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->CancelPending);
  EXPECT_EQ(saved->SessionID, id);
  EXPECT_THAT(logs_.Named("scan cancel deferral not saved"), IsEmpty());
}

// A save that fails says so with its own line, and what it guards is not
// sent.
TEST_F(CustomerQRTest, AFailedSaveIsSaidAndSendsNothingItGuards) {
  struct Case {
    std::string name;
    std::string refuse;  // over NEW.snapshot
    bool atCollection;
    std::string err;
    std::string unsent;  // a route that got nothing; empty: none
  };
  const Case cases[] = {
      {"before the mint", "1", false,
       "Could not save checkout recovery. No payment request was sent.", "mint/"},
      {"the minted session", "json_extract(NEW.snapshot, '$.SessionID') != ''", false,
       "Checkout confirmed, but recovery could not be saved. Keep this screen open.", ""},
      {"before a collection", "json_extract(NEW.snapshot, '$.CollectionKey') != ''", true,
       "Could not save collection recovery. No request was sent.", "collect/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.atCollection) {
      ToTillCollection();
      RefuseSaves(c.refuse);
      ASSERT_TRUE(Click("Cash"));
      Frame();
      Scan()->amount.Editor.SetText("1500");
      ASSERT_TRUE(Click("Confirm payment received"));
    } else {
      RefuseSaves(c.refuse);
      Build();
      flow_->Start();
    }
    Frames(3);
    // No request waits for the adopted session's save: the frame after it
    // was made says it failed.
    flow_->waitRecoveryWritten();
    Frame();
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Scan()->err, c.err);
    EXPECT_THAT(logs_.Named("scan recovery not saved"), Not(IsEmpty()));
    if (c.unsent == "collect/") {
      EXPECT_EQ(Sent("POST", "sessions/" + Scan()->session->ID + "/collect/"), 0u);
    } else if (!c.unsent.empty()) {
      EXPECT_THAT(Bodies(c.unsent), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace viza::ui::checkout::customer_qr_test
