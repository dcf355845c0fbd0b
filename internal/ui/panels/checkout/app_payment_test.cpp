#include "internal/ui/panels/checkout/app_payment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/matchers.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/ws_message.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panels/checkout/scan_fixture_test.h"

namespace viza::ui::checkout::app_payment_test {
namespace {

namespace co = ::viza::checkout;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

constexpr std::string_view kErrRequest =
    "Could not confirm checkout. Reconnect and retry the same request.";
constexpr std::string_view kErrScope =
    "Cashier or store changed. Return to the original session to recover checkout.";
constexpr std::string_view kErrCollection =
    "Choose a method and enter an amount within the remaining balance.";

constexpr std::string_view kReceiptFailed = "Receipt printing failed. Use Reprint to try again.";
constexpr std::string_view kStationFailed = "Station printing failed. Use Reprint to try again.";

class ScanCheckoutTest : public ScanFixture {};

// Sales paid in full at the till while the receipt queue's store is held,
// so their prints wait where a busy till's would. The scan checkout's rows
// are in a file of their own: a sale goes on while the prints wait.
class ScanPrintTest : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    rowsPath_ = (fs::path(::testing::TempDir()) /
                 ("scan-rows-" + std::to_string(::getpid()) + "-" + base::NewUUID() + ".db"))
                    .string();
    auto opened = store::Open(rowsPath_);
    ASSERT_THAT(opened, IsOk());
    rows_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(base::Background(), *rows_), IsOk());
    posPayHost_ =
        std::make_shared<ScanHost>(*svc_, *rows_, state_, cart_, bus_.get(), logs_.Logger());
  }
  void TearDown() override {
    ReleasePrints();
    ScanFixture::TearDown();
    if (rows_) {
      EXPECT_THAT(rows_->Close(), IsOk());
    }
    rows_.reset();
    std::error_code ec;
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(rowsPath_ + end, ec);
  }
  // Takes the receipt queue's store until ReleasePrints; `last` runs in the
  // hold's transaction as it ends (a fault for the prints to meet).
  void HoldPrints() {
    base::Signal holding;
    auto release = std::make_shared<base::Signal>();
    release_ = release;
    holder_ = std::jthread([this, &holding, release] {
      base::Status st = db_->Tx(base::Background(), [&](store::TxHandle& tx) -> base::Status {
        holding.Raise();
        EXPECT_TRUE(release->WaitFor(60s)) << "the prints' store was held too long";
        return last_ ? last_(tx) : base::Status();
      });
      EXPECT_THAT(st, IsOk());
    });
    holding.Wait();
  }
  void ReleasePrints(std::function<base::Status(store::TxHandle&)> last = {}) {
    if (!holder_.joinable()) return;
    last_ = std::move(last);
    release_->Raise();
    holder_.join();
    if (flow_) SettleActions();
  }
  // A basket of a bar and a kitchen line, paid at the till; the sale is
  // complete and its prints wait on the held store.
  void PaidWithPrintsHeld(bool fired) {
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), IsOk());
    }
    cart_.SetStationFired(fired);
    if (!holder_.joinable()) {
      jobsBefore_ = JobKeys().size();
      HoldPrints();
    }
    if (!flow_) Build();
    flow_->Start();
    Frames(3);
    ASSERT_TRUE(Scan());
    ASSERT_TRUE(Scan()->session);
    CloudSays({{"status", "cash_handoff"}, {"customer_name", "Ada"}});
    ASSERT_EQ(flow_->step(), StepAppPayment);
    PayingOrder({}, nlohmann::json::parse(R"([
      {"product": {"id": "p-k", "name": "Jollof"}, "quantity": 1, "subtotal": "900.00",
       "item_price": "900.00"},
      {"product": {"id": "p-bar", "name": "Lager"}, "quantity": 2, "subtotal": "600.00",
       "item_price": "300.00"}])"));
    ASSERT_TRUE(Click("Cash"));
    Frame();
    Scan()->amount.Editor.SetText("1500");
    ASSERT_TRUE(Click("Confirm payment received"));
    Frames(3);
    ASSERT_EQ(flow_->step(), StepConfirm);
    ASSERT_TRUE(flow_->actionsBusy()) << "the prints are waiting";
  }
  std::string rowsPath_;
  std::unique_ptr<store::SQLiteStore> rows_;
  std::jthread holder_;
  std::shared_ptr<base::Signal> release_;
  // Set before release_ is raised; read by the holder after.
  std::function<base::Status(store::TxHandle&)> last_;
  size_t jobsBefore_ = 0;
};

base::Status DropReceiptOriginals(store::TxHandle& tx) {
  auto done = tx.Exec(base::Background(), "DROP TABLE receipt_snapshots");
  return done.ok() ? base::Status() : base::Status(done.error());
}

TEST(AppPaymentTest, CollectionAmounts) {
  struct Case {
    std::string text;
    std::optional<int64_t> minor;
  };
  const std::vector<Case> cases = {
      {"1500", 150000},           {"1,500.00", 150000},  {"0.01", 1},
      {"1500.001", std::nullopt}, {"0", std::nullopt},   {"-5", std::nullopt},
      {"1500.01", std::nullopt},  {"abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(collectionMinor(c.text, 150000), c.minor);
  }
  EXPECT_EQ(appPaymentMoney(150000), "\u20a61,500.00");
  EXPECT_EQ(appPaymentMoney(5), "\u20a60.05");
}

TEST(AppPaymentTest, CapabilityCacheKeepsOneStoreFor600Seconds) {
  auto t = std::chrono::steady_clock::time_point{} + 1000h;
  capabilityCache cache([&] { return t; });
  EXPECT_FALSE(cache.lookup("7").found);
  cache.set("7", false);
  EXPECT_TRUE(cache.lookup("7").found);
  EXPECT_FALSE(cache.lookup("7").enabled);
  EXPECT_FALSE(cache.lookup("8").found);
  t += 600s;
  EXPECT_TRUE(cache.lookup("7").found);
  t += 1s;
  EXPECT_FALSE(cache.lookup("7").found);
}

// The scan checkout's capability held by the cloud (a network that drops
// packets) holds back no tender: the payment step's look-up lands and the
// tenders the till keeps are offered while the capability still waits.
TEST_F(ScanCheckoutTest, AHeldCapabilityHoldsBackNoTender) {
  ASSERT_THAT(paymentSvc_->FetchMethods(base::Background()), IsOk());
  auto gate = std::make_shared<base::Signal>();
  cloud_->Handle("GET", Routes("capability/"), [gate](const testing::fakecloud::RecordedRequest&) {
    gate->WaitFor(60s);
    return Reply::JSON(200, R"({"enabled":false,"reason":"off"})");
  });
  // The scan checkout's own request waits at the gate too: no frame waits
  // for it.
  settle_ = false;
  Build();
  flow_->Start();
  ASSERT_NO_FATAL_FAILURE(Opened());
  ASSERT_TRUE(cloud_->WaitForRequest("GET", Routes("capability/"), 60s));
  ASSERT_TRUE(::viza::testing::Eventually(
      [&] {
        frame_.Drain();
        return flow_->qrDataReady();
      },
      60s))
      << "the methods and channels waited for the capability";
  flow_->handleClicks({.Anonymous = true});
  ASSERT_EQ(flow_->step(), StepPayment);
  Frame();
  EXPECT_EQ(flow_->tenderCount(), 2u);
  EXPECT_TRUE(Has("Cash"));
  EXPECT_THAT(logs_.Named("scan capability"), ::testing::IsEmpty()) << "its answer is still out";
  gate->Raise();
  SettleScan();
  SettleActions();
  EXPECT_TRUE(flow_->capability().lookup("7").found);
  EXPECT_EQ(frame_.Notices().Count(), 0u);
}

TEST_F(ScanCheckoutTest, QRCardShowsTheTillAddressAsAReadableCode) {
  OpenQR();
  const co::PosPaySession s = *Scan()->session;
  EXPECT_EQ(Saved()->SessionID, s.ID);
  EXPECT_TRUE(Has("Your profile. Your perks."));
  EXPECT_TRUE(Has("Code " + s.ShortCode));
  // The caption names the host the code opens, not the brand's shop.
  std::string host = s.TillURL.substr(s.TillURL.find("://") + 3);
  host.resize(host.find('/') == std::string::npos ? host.size() : host.find('/'));
  ASSERT_FALSE(host.empty());
  EXPECT_TRUE(Has(host)) << s.TillURL;
  ASSERT_TRUE(Scan()->qrReady);
  EXPECT_EQ(Scan()->qrEncodedURL, s.TillURL);
  bool qr = false;
  for (const auto& img : fr_.Images()) {
    qr = qr || (img.Width == 320 && img.Height == 320 && img.Filter == gui::ImageFilter::kNearest);
  }
  EXPECT_TRUE(qr);
  // Once faded in, the frame's pixels decode to the address.
  fr_.Advance(200ms);
  Frame();
  // One file per process: copies of this test may run side by side.
  const fs::path png =
      fs::path(::testing::TempDir()) / ("scan-qr-" + std::to_string(::getpid()) + ".png");
  ASSERT_THAT(fr_.WritePNG(png.string(), gui::Rgb(0xFFFFFF)), IsOk());
  auto out = base::Run(base::Background(),
                       base::ProcessSpec{.argv = {"zbarimg", "--raw", "-q", png.string()}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(base::TrimASCIISpace(out->stdOut), s.TillURL);
  // The next refresh reports the code as shown.
  fr_.Advance(61s);
  Frames(2);
  EXPECT_EQ(Sent("POST", "sessions/" + s.ID + "/shown/"), 1u);
  EXPECT_TRUE(Scan()->shown);
}

TEST_F(ScanCheckoutTest, AnswersAreAdoptedByRevision) {
  OpenQR();
  const co::PosPaySession held = *Scan()->session;
  struct Case {
    std::string name;
    int64_t revision;
    int64_t amount;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"lower", held.Revision - 1, 1, false},
      {"negative", -1, 2, false},
      {"equal", held.Revision, 3, true},
      {"higher", held.Revision + 1, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    co::PosPaySession next = *Scan()->session;
    next.Revision = c.revision;
    next.AmountMinor = c.amount;
    // A later answer without address or code keeps the QR.
    next.TillURL.clear();
    next.ShortCode.clear();
    ASSERT_TRUE(Scan()->results->put(appPaymentResult{.session = next}));
    Scan()->receive();
    EXPECT_EQ(Scan()->session->AmountMinor == c.amount, c.adopted);
    EXPECT_EQ(Scan()->session->TillURL, held.TillURL);
    EXPECT_EQ(Scan()->session->ShortCode, held.ShortCode);
    EXPECT_EQ(Scan()->qrEncodedURL, held.TillURL);
  }
}

TEST_F(ScanCheckoutTest, RefusedAnswersKeepTheSessionAndTheQR) {
  OpenQR();
  // Past the report of the code as shown: refreshes read the status.
  fr_.Advance(61s);
  Frames(2);
  ASSERT_TRUE(Scan()->shown);
  const co::PosPaySession held = *Scan()->session;
  const std::string path = Routes("sessions/" + held.ID + "/");
  auto answer = nlohmann::json::parse(*pay_->Session(held.ID));
  struct Case {
    std::string name;
    nlohmann::json patch;
  };
  const std::vector<Case> cases = {
      {"another id", {{"id", base::NewUUID()}}},
      {"another host", {{"till_url", "https://evil.example/t/abc"}}},
      {"a port", {{"till_url", "https://shop.zestoria.app:8443/t/abc"}}},
      {"plain http", {{"till_url", "http://shop.zestoria.app/t/abc"}}},
      {"another currency", {{"currency", "USD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json bad = answer;
    bad.merge_patch(c.patch);
    bad["revision"] = held.Revision + 5;
    cloud_->Script("GET", path, {testing::fakecloud::Reply::JSON(200, bad.dump())});
    Scan()->err.clear();
    Scan()->refresh();
    Frame();
    EXPECT_EQ(Scan()->err, kErrRequest);
    EXPECT_EQ(*Scan()->session, held);
    EXPECT_EQ(Scan()->qrEncodedURL, held.TillURL);
    auto logs = logs_.Named("scan result rejected");
    ASSERT_THAT(logs, Not(::testing::IsEmpty()));
    EXPECT_EQ(logs.back()["invalid_response"], true);
  }
}

TEST_F(ScanCheckoutTest, CollectionIsValidatedAndRetriedWithTheSameKeyUntilPaid) {
  ToTillCollection();
  EXPECT_TRUE(Has("Still to pay"));
  EXPECT_TRUE(Has("Cash"));
  EXPECT_FALSE(Has("Wallet"));
  // No method chosen: refused, nothing sent.
  Scan()->amount.Editor.SetText("1500");
  ASSERT_TRUE(Click("Confirm payment received"));
  Frame();
  Frame();
  EXPECT_TRUE(Has(kErrCollection));
  EXPECT_EQ(Sent("POST", "sessions/" + Scan()->session->ID + "/collect/"), 0u);
  ASSERT_TRUE(Click("Cash"));
  Frame();
  Frame();
  EXPECT_TRUE(Has("Cash (selected)"));
  for (const char* bad : {"1500.01", "0", "abc"}) {
    SCOPED_TRACE(bad);
    Scan()->amount.Editor.SetText(bad);
    ASSERT_TRUE(Click("Confirm payment received"));
    Frames(2);
    EXPECT_EQ(Scan()->err, kErrCollection);
  }
  const std::string id = Scan()->session->ID;
  const std::string orderID = PayingOrder();
  pay_->FailCollects(1);
  Scan()->amount.Editor.SetText("1,500.00");
  ASSERT_TRUE(Click("Confirm payment received"));
  Frames(2);
  EXPECT_EQ(Scan()->err, kErrRequest);
  ASSERT_TRUE(Saved());
  EXPECT_FALSE(Saved()->CollectionKey.empty());
  EXPECT_TRUE(Has("Retry the same collection"));
  // The retry sends the same key, method and amount, whatever is typed now.
  Scan()->amount.Editor.SetText("5");
  co::ActiveCart(db_.get(), &cart_, logs_.Logger()).SavePass(base::Background());
  ASSERT_EQ(Rows("current"), 1);
  ASSERT_TRUE(Click("Retry the same collection"));
  Frames(3);
  auto sent = Bodies("sessions/" + id + "/collect/");
  ASSERT_THAT(sent, SizeIs(2));
  EXPECT_EQ(sent[0]["request_key"], sent[1]["request_key"]);
  EXPECT_EQ(sent[1]["payment_method_id"], 1);
  EXPECT_EQ(sent[1]["amount_minor"], 150000);
  // Paid: the order is fetched once and the sale completes.
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_EQ(flow_->appPay(), nullptr);
  EXPECT_EQ(Rows("current"), 0);
  EXPECT_EQ(Rows(co::PosPayRecoveryRowID("u1", "7")), 0);
  EXPECT_TRUE(cart_.IsEmpty());
  auto confirm = flow_->snapshotConfirm();
  ASSERT_TRUE(confirm.Order);
  EXPECT_EQ(confirm.Order->ID, orderID);
  EXPECT_EQ(confirm.Order->OrderNumber, "APP-9");
  state_.Analytics().Flush();
  ASSERT_THAT(sink_->Named("order_created"), SizeIs(1));
  EXPECT_EQ(sink_->Named("order_created")[0]["properties"]["channel"], "pos");
  EXPECT_EQ(sink_->Named("order_created")[0]["properties"]["store_id"], "7");
  ASSERT_THAT(sink_->Named("checkout_paid"), SizeIs(1));
  EXPECT_EQ(sink_->Named("checkout_paid")[0]["properties"]["order_id"], orderID);
  Frame();
  EXPECT_TRUE(Has("APP-9") || Has("#APP-9") || Has("Order #APP-9"));
}

// The panel's scrollbar is drawn over its rows at the right: amounts
// right-aligned to the rows' edge would run under it.
TEST_F(ScanCheckoutTest, TheCustomerPaymentKeepsClearOfItsScrollbar) {
  OpenQR();
  CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
  ASSERT_TRUE(Click("Continue to payment"));
  Frames(2);
  ASSERT_EQ(flow_->step(), StepAppPayment);
  ASSERT_TRUE(Has("Basket total"));
  // A window short enough for the panel to scroll shows its scrollbar.
  fr_.Resize({480, 420});
  Frames(2);
  const gui::Color thumb = gui::kScrollThumb;
  std::optional<gui::RectF> bar;
  for (const auto& f : fr_.Fills()) {
    if (f.Color == thumb && f.Bounds.Dx() <= 8 && f.Bounds.Dy() >= 20) bar = f.Bounds;
  }
  ASSERT_TRUE(bar) << "the panel did not scroll";
  for (const auto& t : fr_.Texts()) {
    if (t.Bounds.Min.X >= bar->Max.X) continue;
    EXPECT_LE(t.Bounds.Max.X, bar->Min.X) << "\"" << t.Text << "\" runs under the scrollbar";
  }
}

// In the payment column of a 1024x768 window under both banners, the amount
// received and its confirm are in view without scrolling, and take presses.
TEST_F(ScanCheckoutTest, TheCollectionsConfirmIsInViewInTheSmallestWindow) {
  OpenQR();
  // Checked in: the longest of the collection's screens.
  CloudSays({{"status", "attached"}, {"customer_name", "Adaeze Obi-Nwankwo"}});
  ASSERT_TRUE(Click("Continue to payment"));
  Frames(2);
  ASSERT_EQ(flow_->step(), StepAppPayment);
  fr_.Resize({370, 668});
  Frames(2);
  const auto confirm = Find("Confirm payment received");
  ASSERT_TRUE(confirm) << "no confirm button";
  const gui::RectF seen = confirm->Clip.Intersect(gui::RectF{{0, 0}, {370, 668}});
  EXPECT_GE(confirm->Bounds.Min.Y, seen.Min.Y) << "the confirm is cut at its top";
  EXPECT_LE(confirm->Bounds.Max.Y, seen.Max.Y) << "the confirm sits below the fold";
  bool field = false;
  for (const auto& a : fr_.Areas()) {
    if ((a.Filters & gui::kTakeText) == 0) continue;
    field = field || (a.Bounds.Max.Y <= confirm->Bounds.Min.Y && a.Bounds.Min.Y >= 0);
  }
  EXPECT_TRUE(field) << "the amount field is not in view above the confirm";
  // A press there is the collection's: no method chosen yet, so refused.
  ASSERT_TRUE(Click("Confirm payment received"));
  Frames(2);
  EXPECT_EQ(Scan()->err, kErrCollection);
}

TEST_F(ScanCheckoutTest, ARefusedCollectionAmountKeepsTheCheckedInCustomersScreen) {
  OpenQR();
  CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
  ASSERT_TRUE(Click("Continue to payment"));
  Frames(2);
  ASSERT_EQ(flow_->step(), StepAppPayment);
  const std::string id = Scan()->session->ID;
  struct Case {
    const char* name;
    bool chooseCash;
    const char* amount;
  } cases[] = {
      {"no method", false, "1500"},
      {"three decimals", true, "1500.001"},
      {"over the balance", true, "1500.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chooseCash && !Has("Cash (selected)")) {
      ASSERT_TRUE(Click("Cash"));
      Frames(2);
    }
    Scan()->amount.Editor.SetText(c.amount);
    ASSERT_TRUE(Click("Confirm payment received"));
    Frames(2);
    EXPECT_EQ(flow_->step(), StepAppPayment);
    EXPECT_TRUE(Has("Customer payment"));
    EXPECT_TRUE(Has(kErrCollection));
    EXPECT_FALSE(Scan()->hidden);
    EXPECT_FALSE(Has("Find Customer"));
  }
  EXPECT_EQ(Sent("POST", "sessions/" + id + "/collect/"), 0u);
  EXPECT_THAT(logs_.Named("scan optional UI suppressed"), ::testing::IsEmpty());
  // The session's next poll keeps the refusal, so the button under it stays
  // where staff are about to press; changing the amount clears it.
  {
    const auto polled = Scan()->lastPoll;
    const auto before = Find("Confirm payment received");
    ASSERT_TRUE(before);
    fr_.Advance(61s);
    Frames(3);
    ASSERT_NE(Scan()->lastPoll, polled) << "a poll answered";
    EXPECT_TRUE(Has(kErrCollection));
    const auto after = Find("Confirm payment received");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Bounds.Min.Y, before->Bounds.Min.Y);
    Scan()->amount.Editor.SetText("1400");
    Frames(2);
    EXPECT_FALSE(Has(kErrCollection));
  }
  // A good amount then goes through.
  PayingOrder();
  Scan()->amount.Editor.SetText("1500");
  ASSERT_TRUE(Click("Confirm payment received"));
  Frames(3);
  EXPECT_EQ(Sent("POST", "sessions/" + id + "/collect/"), 1u);
  EXPECT_EQ(flow_->step(), StepConfirm);
}

TEST_F(ScanCheckoutTest, ACollectionTheCloudRefusesCanBeCancelledAndPaidAtTheTill) {
  OpenQR();
  CloudSays({{"status", "attached"}, {"customer_name", "Ada Obi"}});
  ASSERT_TRUE(Click("Continue to payment"));
  Frames(2);
  const std::string id = Scan()->session->ID;
  cloud_->Script("POST", Routes("sessions/" + id + "/collect/"),
                 {Reply::JSON(400, R"({"detail":"Method not allowed for this session."})")});
  ASSERT_TRUE(Click("Cash"));
  Frames(2);
  Scan()->amount.Editor.SetText("1500");
  ASSERT_TRUE(Click("Confirm payment received"));
  Frames(3);
  EXPECT_EQ(Scan()->err, kErrRequest);
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Retry the same collection"));
  // The way on: cancel the pay session, then take the payment at the till.
  ASSERT_TRUE(Click("Cancel and return credit"));
  Frames(3);
  auto cancels = Bodies("sessions/" + id + "/cancel/");
  ASSERT_THAT(cancels, SizeIs(1));
  EXPECT_EQ(cancels[0]["reason"], "cashier_cancel");
  ASSERT_TRUE(Click("Continue with till payment")) << ::testing::PrintToString(Texts());
  Frames(2);
  EXPECT_EQ(flow_->step(), StepPayment);
  EXPECT_EQ(flow_->appPay(), nullptr);
  EXPECT_EQ(Rows(co::PosPayRecoveryRowID("u1", "7")), 0);
  EXPECT_FALSE(cart_.IsEmpty()) << "the basket is kept for the till payment";
}

TEST_F(ScanCheckoutTest, OnlyAFullyPaidSessionWithTheRightOrderCompletes) {
  ToTillCollection();
  const std::string id = Scan()->session->ID;
  struct Case {
    std::string name;
    nlohmann::json patch;
    bool fetched;
  };
  const std::string other = base::NewUUID();
  const std::vector<Case> cases = {
      {"status outside the table", {{"status", "pondering"}}, false},
      {"paid but a remainder left",
       {{"status", "completed"},
        {"order_paid", true},
        {"order_id", other},
        {"remainder_minor", 100}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSays(c.patch);
    EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/orders/7/order/" + other + "/").size() > 0,
              c.fetched);
    ASSERT_TRUE(Scan());
    EXPECT_EQ(flow_->step(), StepAppPayment);
  }
  // Not paid: nothing to finish, and no more automatic refreshes.
  EXPECT_TRUE(Has("Basket total"));
  EXPECT_TRUE(Has("Cancel and return credit"));
  EXPECT_FALSE(Has("Still to pay"));
  fr_.Advance(61s);
  const size_t polls = Sent("GET", "sessions/" + id + "/");
  Frames(2);
  EXPECT_EQ(Sent("GET", "sessions/" + id + "/"), polls);
  // "closed" and paid completes; an order answered under another id does
  // not.
  const std::string orderID = PayingOrder(base::NewUUID());
  pay_->PatchSession(id, nlohmann::json{{"status", "closed"},
                                        {"revision", 40},
                                        {"order_paid", true},
                                        {"order_id", orderID},
                                        {"remainder_minor", 0}}
                             .dump());
  ASSERT_TRUE(Click("Refresh status"));
  Frames(3);
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/orders/7/order/" + orderID + "/").size(), 1u);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Scan()->err, kErrRequest);
  EXPECT_EQ(flow_->step(), StepAppPayment);
  EXPECT_EQ(Rows(co::PosPayRecoveryRowID("u1", "7")), 1);
  auto logs = logs_.Named("scan result rejected");
  ASSERT_THAT(logs, Not(::testing::IsEmpty()));
  EXPECT_EQ(logs.back()["invalid_response"], true);
  EXPECT_EQ(logs.back()["error_type"], "sentinel");
}

TEST_F(ScanCheckoutTest, ARestartMintsAgainWithTheSameKeyAndGetsTheFirstSession) {
  const std::string key = base::NewUUID();
  auto first = svc_->Mint(base::Background(), "7", key, &cart_, "1", "qr");
  ASSERT_THAT(first, IsOk());
  co::PosPayRecovery rec{.ActorID = "u1",
                         .StoreID = "7",
                         .MintKey = key,
                         .ChannelID = "1",
                         .Snapshot = cart_.Snapshot()};
  ASSERT_THAT(co::PosPayRecoveryStore(db_.get(), state_).Save(base::Background(), &rec), IsOk());
  Build();
  flow_->Start();
  Opened();
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(Scan()->hidden);
  Frame();
  auto mints = Bodies("mint/");
  ASSERT_THAT(mints, SizeIs(2));
  EXPECT_EQ(mints[1]["request_key"], key);
  // The first look finds it untouched: cancelled, its row deleted, and a
  // fresh scan checkout with a new QR follows.
  Frames(3);
  auto cancels = Bodies("sessions/" + first->ID + "/cancel/");
  ASSERT_THAT(cancels, SizeIs(1));
  EXPECT_EQ(cancels[0]["reason"], "cashier_changed_flow");
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(Scan()->session);
  EXPECT_NE(Scan()->session->ID, first->ID);
  EXPECT_NE(Scan()->record->MintKey, key);
  EXPECT_FALSE(Scan()->hidden);
  EXPECT_EQ(Saved()->SessionID, Scan()->session->ID);
  EXPECT_TRUE(Has("Code " + Scan()->session->ShortCode));
}

TEST_F(ScanCheckoutTest, AfterACashierSwitchNoButtonSendsAnything) {
  // Tall enough for the open screen's every row.
  fr_.Resize({480, 1600});
  ToTillCollection();
  const std::string id = Scan()->session->ID;
  auto switchTo = [&](std::string user) {
    state_.SetSession("sess-" + user, auth::UserInfo{.ID = user, .FirstName = "Eve"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
  };
  // The first cashier's screen in this status again.
  auto showAs = [&](std::string status) {
    switchTo("u1");
    Scan()->err.clear();
    auto now = nlohmann::json::parse(*pay_->Session(id));
    pay_->PatchSession(id, nlohmann::json{{"status", status},
                                          {"customer_name", nullptr},
                                          {"revision", now["revision"].get<int64_t>() + 1}}
                               .dump());
    Scan()->refresh();
    Frames(2);
    ASSERT_EQ(Scan()->session->Status, status);
  };
  // Every button of the scan screen, each where it shows: the open code
  // with a Rewards lookup done and a till refund pending, then the
  // collection at the till.
  pay_->AddTillRefund(id, 41, 500);
  showAs("open");
  Scan()->phone.Editor.SetText("08030000011");
  ASSERT_TRUE(Click("Check merchant Rewards"));
  Frames(2);
  ASSERT_TRUE(Has("Send approval request"));
  ASSERT_TRUE(Has("Confirm \u20a65.00 has been returned"));
  struct Case {
    std::string status;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"open", "Check merchant Rewards"},
      {"open", "Send approval request"},
      {"open", "Confirm \u20a65.00 has been returned"},
      {"open", "Cancel and return credit"},
      {"open", "Refresh status"},
      {"cash_handoff", "Confirm payment received"},
      {"cash_handoff", "Cancel and return credit"},
      {"cash_handoff", "Refresh status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + ": " + c.label);
    // A refusal before money moved sets the optional code aside: the open
    // screen is shown again for each button.
    if (c.status == "open" || Scan()->session->Status != c.status) {
      if (c.status == "open") showAs("cash_handoff");
      showAs(c.status);
      ASSERT_EQ(flow_->step(), StepAppPayment);
      if (c.status == "cash_handoff") {
        ASSERT_TRUE(Click("Cash"));
        Frame();
        Scan()->amount.Editor.SetText("100");
      }
    }
    switchTo("u2");
    Scan()->err.clear();
    const size_t before = PayRequests();
    Frame();
    ASSERT_TRUE(Click(c.label));
    Frames(2);
    EXPECT_EQ(Scan()->err, kErrScope);
    EXPECT_EQ(PayRequests(), before);
  }
  EXPECT_TRUE(Has(kErrScope));
}

TEST_F(ScanCheckoutTest, TheWatchRaisesTheHintAndARefreshFollows) {
  OpenQR();
  const std::string id = Scan()->session->ID;
  const int64_t rev = Scan()->session->Revision;
  pay_->PatchSession(id, nlohmann::json{{"revision", rev + 3}}.dump());
  auto publish = [&](std::string session, int64_t revision) {
    ASSERT_THAT(
        bus_->Publish(base::Background(), connect::kTopicPosPayUpdated,
                      connect::WSMessage{.SessionID = std::move(session), .Revision = revision}),
        IsOk());
  };
  auto polls = [&] {
    return Sent("GET", "sessions/" + id + "/") + Sent("POST", "sessions/" + id + "/shown/");
  };
  struct Case {
    std::string name;
    std::vector<int64_t> pushed;
    int64_t hint;
    bool reconnected;
  };
  // A lower revision after a higher one leaves the hint; -1 says the
  // channel came back and news may have been missed.
  const std::vector<Case> cases = {
      {"higher, then lower", {rev + 3, rev + 1}, rev + 3, false},
      {"reconnected", {-1}, rev + 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t r : c.pushed) publish(id, r);
    ASSERT_TRUE(viza::testing::Eventually([&] {
      return Scan()->watch->hintRevision.load() == c.hint &&
             Scan()->watch->reconnected.load() == c.reconnected;
    }));
    // News is followed a second after the last look, not at once.
    const size_t before = polls();
    EXPECT_FALSE(Scan()->refreshDue(Scan()->lastPoll + 500ms));
    EXPECT_TRUE(Scan()->refreshDue(Scan()->lastPoll + 1s));
    fr_.Advance(1s);
    Frames(2);
    EXPECT_EQ(polls(), before + 1);
    EXPECT_GE(Scan()->session->Revision, rev + 3);
    EXPECT_FALSE(Scan()->watch->reconnected.load());
    EXPECT_FALSE(Scan()->refreshDue(fr_.Now() + 1s));
  }
}

TEST_F(ScanCheckoutTest, TillRefundsAreConfirmedByTheirNumericReference) {
  ToTillCollection();
  const std::string id = Scan()->session->ID;
  pay_->AddTillRefund(id, 41, 500);
  auto now = nlohmann::json::parse(*pay_->Session(id));
  now["till_refunds"].push_back(
      {{"payment_id", "12a"}, {"amount_minor", 700}, {"status", "pending"}});
  CloudSays({{"till_refunds", now["till_refunds"]}});
  EXPECT_TRUE(Has("Return \u20a65.00 using the original till payment method."));
  EXPECT_TRUE(Has("Return \u20a67.00 using the original till payment method."));
  ASSERT_TRUE(Click("Confirm \u20a67.00 has been returned"));
  Frames(2);
  EXPECT_EQ(Scan()->err, "Invalid till refund reference");
  EXPECT_THAT(Bodies("sessions/" + id + "/confirm-till-refund/"), ::testing::IsEmpty());
  ASSERT_TRUE(Click("Confirm \u20a65.00 has been returned"));
  Frames(3);
  auto sent = Bodies("sessions/" + id + "/confirm-till-refund/");
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0]["payment_id"], 41);
  EXPECT_FALSE(Has("Return \u20a65.00 using the original till payment method."));
}

TEST_F(ScanCheckoutTest, RewardsLookupThenApprovalRequest) {
  ToTillCollection();
  const std::string id = Scan()->session->ID;
  CloudSays({{"status", "open"}, {"customer_name", nullptr}});
  ASSERT_EQ(flow_->step(), StepAppPayment);
  EXPECT_TRUE(Has("Waiting for customer review"));
  EXPECT_FALSE(Has("Send approval request"));
  Scan()->phone.Editor.SetText("08030000011");
  ASSERT_TRUE(Click("Check merchant Rewards"));
  Frames(2);
  EXPECT_TRUE(Has("Rewards: \u20a67.00 \u00b7 usable: \u20a61.50"));
  // A changed phone number needs a new lookup first.
  Scan()->phone.Editor.SetText("0803");
  Frame();
  EXPECT_FALSE(Has("Send approval request"));
  Scan()->phone.Editor.SetText("08030000011");
  Frame();
  ASSERT_TRUE(Click("Send approval request"));
  Frames(2);
  auto sent = Bodies("sessions/" + id + "/invite/");
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0]["phone"], "08030000011");
  EXPECT_TRUE(Has("Request sent. Customer must review and approve on their phone."));
  EXPECT_FALSE(Has("Send approval request"));
}

// The completed sale's receipt and station tickets reach the real queue
// after the confirm step shows, and what became of them is shown there.
TEST_F(ScanPrintTest, TheCompletedSalePrintsAndSaysHowItWent) {
  struct Case {
    std::string name;
    bool fired;
    std::function<void()> before;
    std::function<base::Status(store::TxHandle&)> fault;
    size_t jobs;
    std::string_view message;
    bool problem;
    bool batch;
  };
  const std::vector<Case> cases = {
      {"receipt and station tickets", false, {}, {}, 3, "Queued 2 station tickets", false, true},
      {"the kitchen has the basket already", true, {}, {}, 1, "", false, false},
      // Receipt originals cannot be looked up; tickets keep none.
      {"receipt not queued", false, {}, DropReceiptOriginals, 2, kReceiptFailed, true, true},
      {"receipt not queued, the kitchen has the basket",
       true,
       {},
       {},
       0,
       kReceiptFailed,
       true,
       false},
      {"signed out before the prints ran",
       false,
       [&] { state_.Clear(); },
       {},
       0,
       kStationFailed,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (flow_) flow_->handleClicks({.NewOrder = true});
    PaidWithPrintsHeld(c.fired);
    if (HasFatalFailure()) return;
    if (c.before) c.before();
    ReleasePrints(c.fault);
    const auto confirm = flow_->snapshotConfirm();
    EXPECT_EQ(JobKeys().size() - jobsBefore_, c.jobs);
    EXPECT_EQ(confirm.Message, c.message);
    EXPECT_EQ(confirm.MessageIsErr, c.problem);
    EXPECT_EQ(!confirm.Batch.empty(), c.batch);
    Frame();
    if (!c.message.empty()) {
      EXPECT_TRUE(Has(std::string(c.message)));
    }
  }
}

// A print still running when the cashier moves on keeps its outcome off the
// next sale's confirm step; the tickets still print.
TEST_F(ScanPrintTest, APrintOutlastingTheSaleSaysNothingToTheNext) {
  PaidWithPrintsHeld(false);
  if (HasFatalFailure()) return;
  flow_->handleClicks({.NewOrder = true});
  ASSERT_FALSE(flow_->IsActive());
  ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
  // The next sale is paid the ordinary way.
  flow_->capability().set("7", false);
  flow_->Start();
  ReleasePrints();
  Frames(2);
  EXPECT_EQ(JobKeys().size() - jobsBefore_, 3u);
  EXPECT_EQ(flow_->snapshotConfirm().Message, "");
  EXPECT_EQ(flow_->snapshotConfirm().Batch, "");
  // Placed from a basket the kitchen has, it prints its receipt and says
  // nothing about the last sale's tickets.
  cart_.SetStationFired(true);
  flow_->handleClicks({.Anonymous = true});
  SettleActions();
  ASSERT_EQ(flow_->step(), StepPayment);
  Type({"60", ""});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  Frames(2);
  ASSERT_EQ(flow_->step(), StepConfirm);
  EXPECT_EQ(flow_->snapshotConfirm().Message, "");
  EXPECT_FALSE(Has("Queued 2 station tickets"));
  EXPECT_THAT(frame_.Notices().Pending(), ::testing::IsEmpty());
}

// A print that fails after the cashier moved on is not lost: it waits on the
// notice board, and the next sale's confirm step still says nothing of it.
TEST_F(ScanPrintTest, AFailedPrintOutlastingTheSaleReachesTheNoticeBoard) {
  PaidWithPrintsHeld(false);
  if (HasFatalFailure()) return;
  flow_->handleClicks({.NewOrder = true});
  ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
  flow_->capability().set("7", false);
  flow_->Start();
  ReleasePrints(DropReceiptOriginals);
  Frames(2);
  EXPECT_EQ(flow_->snapshotConfirm().Message, "");
  std::vector<std::string> notices;
  for (const gui::Notice& n : frame_.Notices().Pending()) {
    notices.push_back(n.Source + "|" + n.Text);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], StartsWith("Order #APP-9|Receipt and kitchen tickets: "));
  EXPECT_THAT(notices[0], HasSubstr(std::string(kReceiptFailed)));
}

// A scan sale completed while the last sale's receipt and tickets are still
// being sent prints its own, and its confirm step reads its own print.
TEST_F(ScanPrintTest, ASaleCompletedWhileTheLastOnePrintsGetsItsOwnPrint) {
  PaidWithPrintsHeld(false);
  if (HasFatalFailure()) return;
  const std::string first = flow_->snapshotConfirm().Order->ID;
  flow_->handleClicks({.NewOrder = true});
  PaidWithPrintsHeld(false);
  if (HasFatalFailure()) return;
  ASSERT_NE(flow_->snapshotConfirm().Order->ID, first);
  EXPECT_EQ(flow_->snapshotConfirm().Message, "") << "its print has not answered";
  ReleasePrints();
  Frames(2);
  // Each sale: one receipt and a ticket for each of its two stations, once.
  std::map<std::string, int> receipts, tickets;
  for (const std::string& k : JobKeys()) {
    ++(k.find("-station-") != std::string::npos ? tickets : receipts)[k];
  }
  EXPECT_EQ(receipts.size(), 2u) << ::testing::PrintToString(JobKeys());
  EXPECT_EQ(tickets.size(), 4u) << ::testing::PrintToString(JobKeys());
  for (const auto& [k, n] : receipts) EXPECT_EQ(n, 1) << k;
  for (const auto& [k, n] : tickets) EXPECT_EQ(n, 1) << k;
  auto snap = flow_->snapshotConfirm();
  EXPECT_EQ(snap.Message, "Queued 2 station tickets");
  EXPECT_FALSE(snap.MessageIsErr);
  EXPECT_FALSE(snap.Batch.empty());
  EXPECT_THAT(frame_.Notices().Pending(), ::testing::IsEmpty()) << "nothing for staff to see";
}

// Ways the scan checkout steps aside for good: it is dropped with its saved
// row, and the overlay goes on at `step`, offering a fresh code or not.
class ScanAsideTest : public ScanFixture {
 public:
  // Not offered in this store: asked once the checkout is saved, the
  // answer is kept for 600 s. The payment step's look-up and the scan
  // checkout's own may both ask, in either order; the store says no to
  // each, after a first refusal.
  void CapabilityDisabled() {
    const auto off = testing::fakecloud::Reply::JSON(200, R"({"enabled":false,"reason":"off"})");
    std::vector<testing::fakecloud::Reply> replies(8, off);
    replies.insert(replies.begin(), testing::fakecloud::Reply::JSON(503, R"({"error":"busy"})"));
    cloud_->Script("GET", Routes("capability/"), replies);
    Build();
    flow_->Start();
    SettleActions();
    Frames(3);
    EXPECT_THAT(Bodies("mint/"), ::testing::IsEmpty());
    const auto cached = flow_->capability().lookup("7");
    EXPECT_TRUE(cached.found);
    EXPECT_FALSE(cached.enabled);
    const size_t asked = Sent("GET", "capability/");
    EXPECT_GE(asked, 2u);
    for (auto [after, more] : {std::pair{600s, false}, std::pair{1s, true}}) {
      SCOPED_TRACE(after.count());
      fr_.Advance(after);
      flow_->Cancel();
      flow_->Start();
      SettleActions();
      Frames(2);
      if (more) {
        EXPECT_GT(Sent("GET", "capability/"), asked);
      } else {
        EXPECT_EQ(Sent("GET", "capability/"), asked);
      }
    }
    EXPECT_THAT(Bodies("mint/"), ::testing::IsEmpty());
  }
  // The row that could not be read is gone by the time it is read again.
  void SavedRowGoneDuringRefresh() {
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
    ASSERT_FALSE(Scan()->record);
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM active_cart WHERE id = ?",
                          co::PosPayRecoveryRowID("u1", "7")),
                IsOk());
    Scan()->refresh();
    Frames(3);
  }
  // A voided pay session ends at the till; the button records nothing.
  void ContinueWithTillPayment() {
    ToTillCollection();
    sessionID_ = Scan()->session->ID;
    CloudSays({{"status", "voided"}});
    ASSERT_TRUE(Click("Continue with till payment"));
    Frames(2);
    EXPECT_EQ(Sent("POST", "sessions/" + sessionID_ + "/cancel/"), 0u);
    EXPECT_EQ(Posts(), 0u);
  }

 protected:
  std::string sessionID_;
};

struct AsideCase {
  std::string name;
  void (ScanAsideTest::*run)();
  PaymentFlowStep step;
  bool freshQR;
  bool skipQR;
};

class ScanAsideTableTest : public ScanAsideTest, public ::testing::WithParamInterface<AsideCase> {};

TEST_P(ScanAsideTableTest, TheScanCheckoutStepsAside) {
  const AsideCase& c = GetParam();
  (this->*c.run)();
  if (HasFatalFailure()) return;
  EXPECT_EQ(flow_->step(), c.step);
  EXPECT_EQ(flow_->skipCustomerQR(), c.skipQR);
  if (c.freshQR) {
    ASSERT_TRUE(Scan());
    ASSERT_TRUE(Scan()->session);
    EXPECT_FALSE(Scan()->hidden);
    ASSERT_TRUE(Saved());
    EXPECT_EQ(Saved()->SessionID, Scan()->session->ID);
    EXPECT_TRUE(Has("Code " + Scan()->session->ShortCode));
  } else {
    EXPECT_EQ(Scan(), nullptr);
    EXPECT_FALSE(Saved());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScanAsideTableTest,
    ::testing::Values(AsideCase{"CapabilityDisabled", &ScanAsideTest::CapabilityDisabled,
                                StepCustomer, false, false},
                      AsideCase{"SavedRowGoneDuringRefresh",
                                &ScanAsideTest::SavedRowGoneDuringRefresh, StepCustomer, true,
                                false},
                      AsideCase{"ContinueWithTillPayment", &ScanAsideTest::ContinueWithTillPayment,
                                StepPayment, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace viza::ui::checkout::app_payment_test
