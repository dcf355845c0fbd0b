/*
 * Prints sales, reprints and station tickets through the receipt service and checks the result in
 * the receipt_jobs table, where the idempotency key tells what kind of print a job is and the
 * payload tells what it would show. The first group has no relay, so station tickets are queued on
 * this till. The second group gives the one station a printer on another device and follows a
 * ticket through the cloud's answer, the wait for a confirmation, the failover and a restart.
 * Service() replaces the service built before it, so a reference kept from an earlier call is dead
 * after the next one.
 */
#include "internal/modules/checkout/receipts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/receipts_fixture_test.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/relay.h"

namespace viza::checkout::receipts_test {
namespace {

// The record as the client decodes it; a test fails on a decoding error.
template <class T>
T Decoded(const nlohmann::json& j) {
  T v;
  base::Status st = DecodeJSON(j, v);
  // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
  // returns one. After a decoding error the test is marked failed and goes on with whatever v
  // holds by then.
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return v;
}

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::viza::testing::Eventually;

// The relay over the till's real API client.
class ClientRelay : public StationRelay {
 public:
  explicit ClientRelay(connect::APIClient& c) : c_(c) {}
  // Answers from the flag alone and never asks the client, so a case can take the cloud away
  // without touching the fake server.
  bool Offline() override { return offline; }
  base::Result<connect::RelayPrintJobResponse> Relay(const base::Context& ctx, std::string_view key,
                                                     std::string_view kind,
                                                     std::string_view stationID,
                                                     std::optional<std::string> orderID,
                                                     std::string_view payload,
                                                     std::string_view reprintOf) override {
    // The views are passed straight on and stay owned by the caller; only the order id is moved.
    // An empty optional means the cloud is sent no order id.
    return c_.RelayPrintJob(ctx, key, kind, stationID, std::move(orderID), payload, reprintOf);
  }
  // Lasts as long as the relay object, so a loop over cases must set it back to false before the
  // next case.
  bool offline = false;

 private:
  // Borrowed, not owned: the client has to outlive each call to Relay.
  connect::APIClient& c_;
};

// Adds four products to the fixture: two for the bar, one for the kitchen and p-none without a
// station. A cart of p-none alone gives a customer receipt and no station ticket, which lets a
// test count receipt jobs without tickets among them.
class ReceiptServiceTest : public ReceiptsFixture {
 protected:
  void SetUp() override {
    // Must come first: the base creates the fake catalogue that ServeProducts writes to.
    ReceiptsFixture::SetUp();
    ServeProducts({{"p-bar1", "b-1"}, {"p-bar2", "b-1"}, {"p-k", "k-1"}, {"p-none", ""}});
  }

  // The id decides the job keys, as no station reference is set: Sale("s-1") printed from a plain
  // cart is stored under "order-s-1". A test that wants the key built from a client reference sets
  // StationReference itself.
  static OrderResult Sale(std::string id) {
    OrderResult r;
    r.ID = std::move(id);
    // Built from r.ID because id was moved from in the line above.
    r.OrderNumber = "N-" + r.ID;
    r.TotalPrice = "30.00";
    r.TaxTotal = "0";
    r.Status = "completed";
    return r;
  }
  void Fill(Cart& cart, const std::vector<std::string>& ids) {
    // The ASSERT leaves only this helper, not the test that called it, so after a failed add the
    // test runs on with a shorter cart.
    for (const auto& id : ids) ASSERT_THAT(cart.AddItem(Product(id, "10.00")), IsOk());
  }
  // A profile passed as nullptr becomes an explicit JSON null under receipt_profile, not a missing
  // member.
  json WithProfile(json profile) {
    json cfg = ReceiptConfig();
    cfg["receipt_profile"] = std::move(profile);
    return cfg;
  }
};

// The profile's settings count only when it is marked configured and names the session's store,
// "7". Otherwise one receipt prints, as it does for a copy count of zero or below. Auto-print
// turned off by a valid profile queues no receipt at all, yet the original is still stored for
// later reprints.
TEST_F(ReceiptServiceTest, CustomerReceiptCopiesAndAutoPrint) {
  struct Case {
    std::string name;
    json profile;
    // What follows "order-<id>" in each expected key. The first copy has an empty suffix, so three
    // copies of sale-1 are "order-sale-1", "order-sale-1:copy:2" and "order-sale-1:copy:3". An
    // empty list means that no job is queued.
    std::vector<std::string> keySuffixes;
  };
  auto profile = [](bool configured, std::string store, bool autoPrint, int copies) {
    return json{
        {"settings_configured", configured},
        {"store_id", store},
        {"store_name", "Corner"},
        {"settings", {{"auto_print_enabled", autoPrint}, {"default_receipt_copies", copies}}}};
  };
  // The empty suffix and ":copy:2" to ":copy:10" make ten entries, the most that a request for 25
  // copies may give.
  std::vector<std::string> ten = {""};
  for (int i = 2; i <= 10; ++i) ten.push_back(":copy:" + std::to_string(i));
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"three copies", profile(true, "7", true, 3), {"", ":copy:2", ":copy:3"}},
           {"25 is capped at ten", profile(true, "7", true, 25), ten},
           {"zero", profile(true, "7", true, 0), {""}},
           {"negative", profile(true, "7", true, -2), {""}},
           {"another store's profile", profile(true, "8", true, 3), {""}},
           {"not configured", profile(false, "7", true, 3), {""}},
           {"auto-print off", profile(true, "7", false, 3), {}},
           {"no profile", nullptr, {""}},
       }) {
    SCOPED_TRACE(c.name);
    SyncConfig(WithProfile(c.profile));
    // The cases share one database, and a key that is already queued adds no job, so each case
    // needs a sale id of its own.
    std::string id = "sale-" + std::to_string(++n);
    Cart cart;
    Fill(cart, {"p-none"});
    // Jobs of earlier cases stay in the table. JobKeys lists oldest first, so whatever stands
    // after this count was added by this case.
    auto before = JobKeys().size();
    auto [res, err] = Service().PrintOrderReceipt(ctx_, Sale(id), cart, nullptr);
    ASSERT_THAT(err, IsOk());
    // The reason speaks of the station tickets alone. It is set here even when receipts were
    // queued, because p-none belongs to no station.
    EXPECT_EQ(res.Reason, "No items in this order are routed to a station");
    auto keys = JobKeys();
    std::vector<std::string> added(keys.begin() + static_cast<long>(before), keys.end());
    std::vector<std::string> want;
    for (const auto& s : c.keySuffixes) want.push_back("order-" + id + s);
    EXPECT_EQ(added, want);
    // The original is stored whether or not it printed.
    auto original = spooler_->ReceiptOriginal(ctx_, "7", id);
    ASSERT_THAT(original, IsOk());
    EXPECT_TRUE(original->has_value());
  }
}

// Both prints make the key "order-s-1", so the queue keeps one job while both calls succeed. A
// reprint has a key of its own under "reprint-s-1-" and takes its lines from the stored original.
TEST_F(ReceiptServiceTest, SecondPrintOfASaleQueuesNothingNewAndReprintUsesTheOriginal) {
  SyncConfig(ReceiptConfig());
  Cart cart;
  Fill(cart, {"p-none"});
  auto& svc = Service();
  ASSERT_THAT(svc.PrintOrderReceipt(ctx_, Sale("s-1"), cart, nullptr).second, IsOk());
  ASSERT_THAT(svc.PrintOrderReceipt(ctx_, Sale("s-1"), cart, nullptr).second, IsOk());
  EXPECT_THAT(JobKeys(), ElementsAre("order-s-1"));
  EXPECT_THAT(logs_.Named("receipt queued for printing"), SizeIs(2));
  // The second call logs as well, but with no job ids, which is how the log tells a repeated print
  // from one that queued something.
  EXPECT_EQ(logs_.Named("receipt queued for printing").at(1)["job_ids"], "");

  // The cart changes afterwards; the reprint still shows what was printed.
  Fill(cart, {"p-none"});
  OrderResult voided = Sale("s-1");
  // The status is taken from the order handed in now, not from the original: the sale was
  // completed when first printed, and the reprint still carries the cancelled banner.
  voided.Status = "voided";
  ASSERT_THAT(svc.ReprintOrderReceipt(ctx_, voided, cart, nullptr), IsOk());
  auto keys = JobKeys();
  ASSERT_THAT(keys, SizeIs(2));
  EXPECT_THAT(keys[1], ::testing::StartsWith("reprint-s-1-"));
  json p = JobPayload(keys[1]);
  EXPECT_EQ(p["line_items"][0]["quantity"], "1");
  EXPECT_EQ(p["document_status"], "CANCELLED — original sale");
  EXPECT_NE(p["reprinted_at"], "");
  // The contains check is needed because operator[] on a non-const JSON object adds a null for a
  // missing key. That null differs from "", so a payload without the note would otherwise count as
  // having one.
  EXPECT_FALSE(p.contains("reconstruction_note") && p["reconstruction_note"] != "");

  // A sale printed elsewhere is rebuilt and says so.
  ASSERT_THAT(svc.ReprintOrderReceipt(ctx_, Sale("other"), cart, nullptr), IsOk());
  EXPECT_EQ(JobPayload(JobKeys().back())["reconstruction_note"],
            "Reconstructed from sale data; original receipt unavailable");
}

// A sale captured offline gets another id once the cloud has it, so its original cannot be found
// by order id. The link is the client request id: "client:req-9" on the offline result matches
// "req-9" on the cloud's record.
TEST_F(ReceiptServiceTest, OfflineSaleReprintedFromHistoryAfterSync) {
  SyncConfig(ReceiptConfig());
  Cart cart;
  Fill(cart, {"p-none"});
  OrderResult offline = Sale("OFFLINE-1A2B");
  offline.Offline = true;
  offline.Status = "offline_pending";
  offline.StationReference = "client:req-9";
  auto& svc = Service();
  // Prints the customer receipt alone, with no station fan-out, and stores the original that the
  // first case below looks for.
  ASSERT_THAT(svc.PrintCustomerReceipt(ctx_, offline, cart, nullptr), IsOk());
  EXPECT_THAT(logs_.Named("customer receipt queued (station fan-out skipped — already fired)"),
              SizeIs(1));

  struct Case {
    std::string name, id, clientRequestID, status, wantNote, wantBanner, wantOrderID;
  };
  // In the first case the original is found, so the reprint shows the offline number
  // N-OFFLINE-1A2B, not B-7, and carries no note. The second has no client request id to match, so
  // the receipt is rebuilt from the record with its number B-7, and the voided status adds the
  // banner.
  for (const auto& c : std::vector<Case>{
           {"synced offline sale", "cloud-uuid", "req-9", "completed", "", "", "N-OFFLINE-1A2B"},
           {"voided elsewhere", "cloud-2", "", "voided",
            "Reconstructed from order history; original tender/change and receipt may be "
            "unavailable",
            "CANCELLED — original sale", "B-7"},
       }) {
    SCOPED_TRACE(c.name);
    OrderDetail d;
    d.ID = c.id;
    d.OrderNumber = "B-7";
    d.ClientRequestID = c.clientRequestID;
    d.Status = c.status;
    d.Total = "10.00";
    ASSERT_THAT(svc.PrintOrderDetailReceipt(ctx_, d), IsOk());
    std::string key = JobKeys().back();
    // The reprint's key uses the id of the cloud's record even where the content comes from the
    // original stored under the offline sale.
    EXPECT_THAT(key, ::testing::StartsWith("reprint-" + c.id + "-"));
    json p = JobPayload(key);
    EXPECT_EQ(p.value("reconstruction_note", ""), c.wantNote);
    EXPECT_EQ(p.value("document_status", ""), c.wantBanner);
    EXPECT_EQ(p["order_id"], c.wantOrderID);
    EXPECT_NE(p["reprinted_at"], "");
  }

  // Done last because clearing the session leaves no store selected, and the prints above need
  // one.
  state_.Clear();
  EXPECT_THAT(svc.PrintOrderDetailReceipt(ctx_, OrderDetail{}),
              base::testing::ErrorIs(kNoStoreSelected));
}

// A sale the customer paid in their app prints its first receipt from the
// cloud's order as a sale's receipt: no reprint header, no rebuilt-from-
// history note, the service type in the till's words; once per order. A
// reprint from the history then prints that receipt, marked as a reprint.
TEST_F(ReceiptServiceTest, AnAppPaidSalesFirstReceiptIsNotAReprint) {
  SyncConfig(ReceiptConfig());
  auto& svc = Service();
  // eat_in and takeout are put into the till's words. A mode without such a word, here "delivery",
  // is printed as it came, and an empty mode leaves the order type empty.
  struct Case {
    std::string id, mode, wantType;
  };
  for (const Case& c : std::vector<Case>{{"app-1", "eat_in", "Dine-in"},
                                         {"app-2", "takeout", "Takeaway"},
                                         {"app-3", "", ""},
                                         {"app-4", "delivery", "delivery"}}) {
    SCOPED_TRACE(c.id);
    OrderDetail d;
    d.ID = c.id;
    d.OrderNumber = "APP-" + c.id;
    d.Status = "completed";
    d.Total = "1200.00";
    d.ServiceMode = c.mode;
    ASSERT_THAT(svc.PrintOrderDetailSaleReceipt(ctx_, d), IsOk());
    // Repeated on purpose: both calls make the key "order-" plus the order id, so the second finds
    // its job already in the queue.
    ASSERT_THAT(svc.PrintOrderDetailSaleReceipt(ctx_, d), IsOk());
    const std::vector<std::string> keys = JobKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "order-" + c.id), 1) << "one receipt per order";
    json p = JobPayload("order-" + c.id);
    // value() with a default treats a missing member like an empty one, so the check holds
    // whichever way the payload leaves the field out.
    EXPECT_EQ(p.value("reprinted_at", ""), "");
    EXPECT_EQ(p.value("reconstruction_note", ""), "");
    EXPECT_EQ(p.value("order_type", ""), c.wantType);
    EXPECT_EQ(p["order_id"], "APP-" + c.id);

    // The sale's receipt printed above was stored as the original, and the reprint finds it under
    // the same order id. That is why it has a reprint time but no note about being rebuilt.
    ASSERT_THAT(svc.PrintOrderDetailReceipt(ctx_, d), IsOk());
    json r = JobPayload(JobKeys().back());
    EXPECT_NE(r.value("reprinted_at", ""), "");
    EXPECT_EQ(r.value("reconstruction_note", ""), "") << "the sale's own receipt, not rebuilt";
  }
  state_.Clear();
  EXPECT_THAT(svc.PrintOrderDetailSaleReceipt(ctx_, OrderDetail{}),
              base::testing::ErrorIs(kNoStoreSelected));
}

// A paid sale placed with the cloud and reprinted from the order history
// prints its tenders and no outstanding-payment banner, whether the reprint
// is this till's original or rebuilt from the cloud's record.
TEST_F(ReceiptServiceTest, PaidSaleReprintedFromHistoryPrintsItsPayments) {
  SyncConfig(ReceiptConfig());
  testing::fakecloud::FakeOrders cloudOrders(*cloud_);
  OrderService orders(*client_, state_, logs_.Logger());
  // Builds a payment of a whole amount. The code and name given here reach the receipt through the
  // till's own payment state, so they show on a reprint of the stored original.
  auto split = [](int64_t id, std::string code, std::string name, int64_t amount) {
    return PaymentSplit{.MethodID = id,
                        .MethodCode = std::move(code),
                        .MethodName = std::move(name),
                        .Amount = base::Decimal(amount)};
  };
  struct Case {
    std::string name;
    std::vector<PaymentSplit> splits;
    // Cash handed over, 0 for a sale without cash. With 20 given for a total of 10, the receipt
    // shows 20 received and 10 change; with 4 given for a cash part of 4, it shows 4 received and
    // no change. Without cash both fields stay empty.
    int64_t tendered;
    bool printedHere;
    std::vector<std::pair<std::string, std::string>> wantPayments;
    std::string wantReceived, wantChange;
  };
  for (const auto& c : std::vector<Case>{
           {"cash", {split(1, "cash", "Cash", 10)}, 20, true, {{"Cash", "10"}}, "20", "10"},
           {"card", {split(2, "card", "Card", 10)}, 0, true, {{"Card", "10"}}, "", ""},
           {"part cash, part card",
            {split(1, "cash", "Cash", 4), split(2, "card", "Card", 6)},
            4,
            true,
            {{"Cash", "4"}, {"Card", "6"}},
            "4",
            ""},
           // Rebuilt from the cloud's record, whose payments here name no method.
           {"printed elsewhere",
            {split(2, "card", "Card", 10)},
            0,
            false,
            {{"Unknown", "10.00"}},
            "",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    Cart cart;
    Fill(cart, {"p-none"});
    PaymentState payment;
    // The cart holds one product at 10.00, so the splits of each case have to add up to 10 to
    // cover the sale, as 4 and 6 do in the mixed case.
    payment.OrderTotal = cart.Total();
    payment.Splits = c.splits;
    payment.CashTendered = base::Decimal(c.tendered);
    auto placed = orders.PlaceOrder(ctx_, cart, payment, "");
    ASSERT_THAT(placed, IsOk());
    auto& svc = Service();
    // Skipping this print leaves the till without an original, which forces the reprint below to
    // be rebuilt from the cloud's record.
    if (c.printedHere) {
      ASSERT_THAT(svc.PrintOrderReceipt(ctx_, *placed, cart, &payment).second, IsOk());
    }

    // Read back from the cloud and not taken from the placed result, so the reprint starts from
    // the same kind of record that the order history shows.
    auto detail = orders.GetOrder(ctx_, placed->ID);
    ASSERT_THAT(detail, IsOk());
    ASSERT_THAT(svc.PrintOrderDetailReceipt(ctx_, *detail), IsOk());
    std::string key = JobKeys().back();
    ASSERT_THAT(key, ::testing::StartsWith("reprint-" + placed->ID + "-"));
    json p = JobPayload(key);
    // An empty document status means no banner, so the sale is not presented as one with a payment
    // still outstanding.
    EXPECT_EQ(p.value("document_status", ""), "");
    std::vector<std::pair<std::string, std::string>> got;
    for (const json& pay : p.value("payments", json::array())) {
      got.emplace_back(pay.value("method", ""), pay.value("amount", ""));
    }
    // Compared in order and as text. The original gives "10" as the decimal was printed, while the
    // rebuilt receipt gives the record's "10.00".
    EXPECT_EQ(got, c.wantPayments);
    EXPECT_EQ(p.value("amount_received", ""), c.wantReceived);
    EXPECT_EQ(p.value("change", ""), c.wantChange);
  }
}

// A till without a spooler is not an error: each call succeeds, and those that return a fan-out
// give the reason. The cart holds a bar product, so the missing ticket cannot be put down to
// routing.
TEST_F(ReceiptServiceTest, WithoutSpoolerNothingPrints) {
  Cart cart;
  Fill(cart, {"p-bar1"});
  auto& svc = Service(false);
  auto [r, err] = svc.PrintOrderReceipt(ctx_, Sale("s"), cart, nullptr);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(r.Reason, "Receipt spooler not available");
  EXPECT_THAT(svc.PrintCustomerReceipt(ctx_, Sale("s"), cart, nullptr), IsOk());
  EXPECT_THAT(svc.ReprintOrderReceipt(ctx_, Sale("s"), cart, nullptr), IsOk());
  auto fire = svc.FireStationTickets(ctx_, "", cart);
  ASSERT_THAT(fire, IsOk());
  EXPECT_EQ(fire->Reason, "Receipt spooler not available");
  EXPECT_THAT(JobKeys(), IsEmpty());
  // Only firing a tab writes this line, so the three other calls above add nothing to the count.
  EXPECT_THAT(logs_.Named("receipt spooler not available, skipping kitchen fire"), SizeIs(1));
}

TEST_F(ReceiptServiceTest, FanOutOverStations) {
  json cfg = ReceiptConfig();
  SyncConfig(cfg);
  print::StationBoard board(bus_.get());
  auto& svc = Service();
  // A board but no relay: the tickets are queued on this till, and the board can still list them
  // by batch.
  svc.SetStationRouting(StationRouting{.Board = &board});

  Cart cart;
  // Four products make two tickets: two lines for the bar, one for the kitchen, and p-none on
  // neither. The kitchen's product goes in first, yet the rows below come with b-1 ahead of k-1.
  Fill(cart, {"p-k", "p-bar1", "p-bar2", "p-none"});
  OrderResult sale = Sale("s-9");
  sale.StationReference = "client:ref-9";
  auto [fan, err] = svc.PrintOrderReceipt(ctx_, sale, cart, nullptr);
  ASSERT_THAT(err, IsOk());
  auto* r = &fan;
  EXPECT_EQ(r->Reason, "");
  EXPECT_EQ(r->Submitted, 2);
  // The batch takes the station reference when the sale has one, not the order id s-9. Ticket keys
  // add "-station-" and the station id to the batch.
  EXPECT_EQ(r->BatchID, "order-client:ref-9");
  ASSERT_THAT(r->Rows, SizeIs(2));
  EXPECT_EQ(r->Rows[0].StationID, "b-1");
  EXPECT_EQ(r->Rows[1].StationID, "k-1");
  EXPECT_EQ(r->Rows[0].State, "queued");
  EXPECT_THAT(board.Rows(r->BatchID), SizeIs(2));

  json bar = JobPayload("order-client:ref-9-station-b-1");
  EXPECT_EQ(bar["station_name"], "Bar");
  EXPECT_EQ(bar["is_station_ticket"], true);
  EXPECT_EQ(bar["order_number"], "N-s-9");
  ASSERT_EQ(bar["line_items"].size(), 2u);
  EXPECT_EQ(bar["line_items"][0]["evidence_key"], "PRODUCT:p-bar1");
  EXPECT_EQ(bar["line_items"][0]["unit_price"], "10.00");
  // A station ticket carries unit prices but no order total and no barcode, unlike a customer
  // receipt. The defaults accept a field that is absent as well as an empty one.
  EXPECT_EQ(bar.value("total", ""), "");
  EXPECT_EQ(bar.value("barcode_data", ""), "");
  // The cashier comes from the session's user, Sam Kay, with the last name cut to its initial.
  EXPECT_EQ(bar["cashier_name"], "Sam K.");
  EXPECT_EQ(bar["_print"]["station_snapshot"]["order_id"], "client:ref-9");
  json kitchen = JobPayload("order-client:ref-9-station-k-1");
  EXPECT_EQ(kitchen["line_items"].size(), 1u);

  // The same sale again makes the same keys, which the queue has already.
  ASSERT_THAT(svc.PrintOrderReceipt(ctx_, sale, cart, nullptr).second, IsOk());
  // Three jobs are the customer receipt and the two tickets of the first call; the second call
  // added none.
  EXPECT_THAT(JobKeys(), SizeIs(3));

  // Firing a tab twice makes new keys each time.
  Cart tab;
  Fill(tab, {"p-k"});
  auto f1 = svc.FireStationTickets(ctx_, "Table 4", tab);
  // Puts the two firings at different milliseconds, so that batches named by the time cannot be
  // the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto f2 = svc.FireStationTickets(ctx_, "Table 4", tab);
  ASSERT_THAT(f1, IsOk());
  ASSERT_THAT(f2, IsOk());
  EXPECT_EQ(f1->Submitted, 1);
  EXPECT_NE(f1->BatchID, f2->BatchID);
  // The three jobs from before and one kitchen ticket for each firing. A fired tab queues no
  // customer receipt.
  EXPECT_THAT(JobKeys(), SizeIs(5));
}

// An order opened from the history sends its station tickets again, under
// new keys each time, with the order's own number and lines.
TEST_F(ReceiptServiceTest, ASaleHasOneReceiptAndOneTicketPerStationWhicheverWayItWasPlaced) {
  // Whichever of its two results a sale is printed under, its jobs are keyed by the cart's own
  // reference. The second print therefore meets keys that are already queued, and the sale ends
  // with one receipt and one kitchen ticket.
  SyncConfig(ReceiptConfig());
  // Each way is the order results one sale was printed under: captured
  // offline, then after a restart brought the cart back placed again online
  // under the same key (the cloud folds the two), and so on.
  struct Way {
    const char* name;
    std::vector<bool> offline;  // per print: the offline capture or the cloud's order
    bool fired = false;         // the tab's tickets went before payment
  };
  const Way ways[] = {
      {"offline, then online after a restart", {true, false}},
      {"online, then offline (the answer was lost)", {false, true}},
      {"offline twice", {true, true}},
      {"online twice", {false, false}},
      {"a fired tab, offline then online", {true, false}, true},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto& svc = Service();
    Cart cart;
    Fill(cart, {"p-k"});
    cart.SetStationFired(w.fired);
    // Identifies the sale across both prints. It belongs to the cart, not to the order result,
    // whose id differs between the offline capture and the cloud's order.
    const std::string key = cart.StationReference();
    for (bool offline : w.offline) {
      OrderResult r = Sale(offline ? "OFFLINE-AB12" : "55");
      // Only the offline result carries the reference. The online one has the id 55 alone, so its
      // print reaches the expected key only through the cart.
      if (offline) r.StationReference = "client:" + key;
      if (w.fired) {
        // The tab's tickets went out before payment, so only the customer receipt is printed, and
        // no station key is expected below.
        ASSERT_THAT(svc.PrintCustomerReceipt(ctx_, r, cart, nullptr), IsOk());
      } else {
        ASSERT_THAT(svc.PrintOrderReceipt(ctx_, r, cart, nullptr).second, IsOk());
      }
    }
    std::vector<std::string> want{"order-client:" + key};
    if (!w.fired) want.push_back("order-client:" + key + "-station-k-1");
    std::vector<std::string> got;
    for (const std::string& k : JobKeys()) {
      // The table also holds the jobs of the ways before, so only the keys containing this cart's
      // reference are compared.
      if (k.find(key) != std::string::npos) got.push_back(k);
    }
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  }
}

TEST_F(ReceiptServiceTest, AnOrderFromTheHistoryReprintsItsStationTickets) {
  SyncConfig(ReceiptConfig());
  // Three lines for two stations: the lager goes to the bar, the jollof to the kitchen and the
  // water to neither. The lager's subtotal is not its quantity times its item price, so the test
  // can tell which of them the ticket's price comes from.
  const OrderDetail order = Decoded<OrderDetail>(nlohmann::json::parse(R"({
    "id": "ord-9", "order_number": "B-2", "total_price": "30.00", "status": "completed",
    "created_at": "2026-03-05T13:07:00Z", "customer": {"display_name": "Tee", "name": "Tunde"},
    "cart": {"items": [
      {"product": {"id": "p-bar1", "name": "Lager"}, "quantity": 2, "subtotal": "21.00",
       "item_price": "10.00"},
      {"product": {"id": "p-k", "name": "Jollof"}, "quantity": 1, "subtotal": "10.00",
       "item_price": "10.00"},
      {"product": {"id": "p-none", "name": "Water"}, "quantity": 1, "subtotal": "0.00",
       "item_price": "0.00"}]}
  })"));
  auto first = Service().PrintOrderDetailStationTickets(ctx_, order);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Reason, "");
  EXPECT_EQ(first->Submitted, 2);
  // The digits are the time of the reprint. They make the batch new on each request, while a
  // sale's first tickets have a batch fixed by the order.
  EXPECT_THAT(first->BatchID, ::testing::MatchesRegex("reprint-[0-9]+-ord-9"));
  ASSERT_THAT(first->Rows, SizeIs(2));
  EXPECT_EQ(first->Rows[0].StationID, "b-1");
  EXPECT_EQ(first->Rows[1].StationID, "k-1");
  EXPECT_THAT(JobKeys(),
              ElementsAre(first->BatchID + "-station-b-1", first->BatchID + "-station-k-1"));

  json bar = JobPayload(first->BatchID + "-station-b-1");
  EXPECT_EQ(bar["station_name"], "Bar");
  EXPECT_EQ(bar["is_station_ticket"], true);
  EXPECT_EQ(bar["order_number"], "B-2");
  // The display name is preferred to the customer's name, Tunde.
  EXPECT_EQ(bar["customer_name"], "Tee");
  EXPECT_EQ(bar.value("store_id", ""), "");
  ASSERT_EQ(bar["line_items"].size(), 1u);
  EXPECT_EQ(bar["line_items"][0]["name"], "Lager");
  // 21.00 for two gives 10.5, where the item price would have given 10.00.
  EXPECT_EQ(bar["line_items"][0]["unit_price"], "10.5") << "the subtotal over the quantity";
  EXPECT_EQ(JobPayload(first->BatchID + "-station-k-1")["line_items"][0]["name"], "Jollof");
  EXPECT_THAT(logs_.Named("station reprint queued from order detail"), SizeIs(1));

  // Asked again, the tickets print again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the key's millisecond moves on
  auto again = Service().PrintOrderDetailStationTickets(ctx_, order);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Submitted, 2);
  EXPECT_NE(again->BatchID, first->BatchID);
  // Two tickets from each of the two reprints; the history reprint of tickets adds no customer
  // receipt.
  EXPECT_THAT(JobKeys(), SizeIs(4));
}

// A reprint asked for again with the time it was first asked for (a retry
// of one request) is the one job; asked with another time, another.
TEST_F(ReceiptServiceTest, AReprintRetriedWithItsFirstTimeIsOneJob) {
  SyncConfig(ReceiptConfig());
  const OrderDetail order = Decoded<OrderDetail>(nlohmann::json::parse(R"({
    "id": "ord-9", "order_number": "B-2", "total_price": "30.00", "status": "completed",
    "created_at": "2026-03-05T13:07:00Z",
    "cart": {"items": [
      {"product": {"id": "p-bar1", "name": "Lager"}, "quantity": 1, "subtotal": "10.00",
       "item_price": "10.00"},
      {"product": {"id": "p-k", "name": "Jollof"}, "quantity": 1, "subtotal": "10.00",
       "item_price": "10.00"}]}
  })"));
  Cart cart;
  Fill(cart, {"p-bar1", "p-k"});
  // Stores the original that the reprint of the last sale's receipt works from. It also leaves
  // three jobs in the table, which is why each case counts from its own starting size.
  ASSERT_THAT(Service().PrintOrderReceipt(ctx_, Sale("s-1"), cart, nullptr).second, IsOk());
  // An hour in the past, so a key made from the present time instead of the time passed in could
  // not contain it.
  const base::Time t0 = base::Now() - std::chrono::hours(1);
  // Each gives the job ids it returned and the key it stored, given the time.
  struct Case {
    std::string name;
    // Each call builds a new service, so a retry is recognised by the key in the database and not
    // by anything the service remembers.
    std::function<std::vector<std::string>(base::Time)> reprint;
    // Keys stored by one reprint.
    std::size_t jobs;
  } cases[] = {
      {"the last sale's receipt",
       [&](base::Time at) {
         auto ids = Service().ReprintOrderReceipt(ctx_, Sale("s-1"), cart, nullptr, at);
         EXPECT_THAT(ids, IsOk());
         return ids.ok() ? *ids : std::vector<std::string>{};
       },
       1},
      {"a receipt from the history",
       [&](base::Time at) {
         auto ids = Service().PrintOrderDetailReceipt(ctx_, order, at);
         EXPECT_THAT(ids, IsOk());
         return ids.ok() ? *ids : std::vector<std::string>{};
       },
       1},
      {"the last sale's station tickets",
       [&](base::Time at) {
         auto fan = Service().ReprintStationTickets(ctx_, Sale("s-1"), cart, nullptr, at);
         EXPECT_THAT(fan, IsOk());
         // A fan-out returns no list of job ids, so its batch id stands for the tickets; their
         // keys are made from it.
         return fan.ok() ? std::vector<std::string>{fan->BatchID} : std::vector<std::string>{};
       },
       2},
      {"station tickets from the history",
       [&](base::Time at) {
         auto fan = Service().PrintOrderDetailStationTickets(ctx_, order, at);
         EXPECT_THAT(fan, IsOk());
         return fan.ok() ? std::vector<std::string>{fan->BatchID} : std::vector<std::string>{};
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = JobKeys().size();
    const std::vector<std::string> first = c.reprint(t0);
    ASSERT_EQ(JobKeys().size(), before + c.jobs);
    // The newest key must contain the passed time as milliseconds since the epoch. This shows that
    // the key follows the request's first time and not the moment of the retry.
    EXPECT_THAT(
        JobKeys().back(),
        ::testing::HasSubstr(std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count())));
    EXPECT_EQ(c.reprint(t0), first) << "the retry names the same job";
    EXPECT_EQ(JobKeys().size(), before + c.jobs) << "and stores nothing";
    EXPECT_NE(c.reprint(t0 + std::chrono::seconds(1)), first);
    // Counted from before the first reprint: a case of two tickets has added four jobs by now, two
    // for t0 and two for one second later.
    EXPECT_EQ(JobKeys().size(), before + 2 * c.jobs) << "the next reprint is another";
  }
}

// The receipt and the station tickets succeed or fail apart from each other. The error and the
// fan-out are returned together, so a caller has to read the fan-out even when the error is set.
TEST_F(ReceiptServiceTest, ReceiptFailureStillReportsTheTickets) {
  SyncConfig(ReceiptConfig());
  // Originals cannot be stored; station tickets keep none, so they still queue.
  ASSERT_THAT(db_->Exec(ctx_, "DROP TABLE receipt_snapshots"), IsOk());
  Cart cart;
  Fill(cart, {"p-bar1", "p-k"});
  auto [fan, err] = Service().PrintOrderReceipt(ctx_, Sale("f-1"), cart, nullptr);
  EXPECT_THAT(err, base::testing::HasErrorMessage(::testing::StartsWith("submit receipt: ")));
  EXPECT_EQ(fan.Submitted, 2);
  // The receipt's own key, "order-f-1", is absent: a receipt whose original could not be stored is
  // not queued.
  EXPECT_THAT(JobKeys(), ElementsAre("order-f-1-station-b-1", "order-f-1-station-k-1"));
}

TEST_F(ReceiptServiceTest, FanOutReasonsAndFallbackName) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> products;
    std::vector<std::string> cart;
    std::string wantReason;
    std::string wantStationName;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing routed",
            {{"p-a", ""}},
            {"p-a"},
            "No items in this order are routed to a station",
            ""},
           {"empty cart", {{"p-a", ""}}, {}, "Cart has no items", ""},
           {"unknown station", {{"p-a", "abcdefghijkl"}}, {"p-a"}, "", "Station abcdefgh"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the products kept in the database, since p-a has another station in the last case and
    // a row from an earlier one could still be used.
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM checkout_products"), IsOk());
    ServeProducts(c.products);
    json cfg = ReceiptConfig();
    // With no stations configured, an item's station has no name. The ticket is still made, named
    // after the first eight characters of the id: "abcdefghijkl" gives "Station abcdefgh". The key
    // keeps the id in full.
    cfg["stations"] = json::array();
    SyncConfig(cfg);
    Cart cart;
    Fill(cart, c.cart);
    auto r = Service().ReprintStationTickets(ctx_, Sale("x"), cart, nullptr);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Reason, c.wantReason);
    // Only the routed case makes a row. For the other two the reason is the whole result.
    if (!c.wantStationName.empty()) {
      ASSERT_THAT(r->Rows, SizeIs(1));
      EXPECT_EQ(r->Rows[0].StationName, c.wantStationName);
      EXPECT_THAT(JobKeys().back(), ::testing::EndsWith("-x-station-abcdefghijkl"));
      EXPECT_THAT(JobKeys().back(), ::testing::StartsWith("reprint-"));
    }
  }
}

// Configures a single station, the bar, whose printer belongs to device dev-2 while this till is
// dev-1. A bar ticket therefore has to go through the cloud, and it waits in the failover list
// when the other device cannot be relied on.
class RelayTest : public ReceiptServiceTest {
 protected:
  void SetUp() override {
    ReceiptServiceTest::SetUp();
    relayCloud_ = std::make_unique<testing::fakecloud::FakeRelay>(*cloud_);
    json cfg = ReceiptConfig();
    cfg["stations"] = {{{"id", "b-1"},
                        {"name", "Bar"},
                        {"printers",
                         {{{"printer_id", "p-remote"},
                           {"role", "ticket"},
                           {"priority", 1},
                           {"viza_device_id", "dev-2"},
                           {"viza_device_name", "Bar till"}}}}}};
    cfg["station_printing"] = {
        {"mode", "distributed"}, {"failover_mode", "prompt"}, {"failover_timeout_seconds", 0}};
    SyncConfig(cfg);
    // Created before the failover manager, which keeps a plain pointer to it.
    submitter_ = std::make_unique<print::ReceiptSpoolerSubmitter>(*spooler_);
    failover_ = std::make_unique<print::FailoverManager>(
        print::FailoverManagerOptions{.spooler = submitter_.get(),
                                      .bus = bus_.get(),
                                      .db = db_.get(),
                                      .logger = logs_.Logger(),
                                      .modeFn = [] { return std::string("prompt"); }});
    failover_->Start();
    board_ = std::make_unique<print::StationBoard>(bus_.get());
    board_->Start();
    relay_ = std::make_unique<ClientRelay>(*client_);
  }
  void TearDown() override {
    // The service goes first because it holds plain pointers to the relay, the failover manager
    // and the board. Those two are then stopped while the bus still runs, as the base TearDown
    // stops it.
    service_.reset();
    board_->Stop();
    failover_->Stop();
    ReceiptServiceTest::TearDown();
  }
  // Builds a new service with full routing, replacing the one before. The timeout is how long a
  // relay may stay unconfirmed; the lambda captures it by value because the service calls it after
  // this function has returned.
  ReceiptService& Routed(std::chrono::nanoseconds failoverTimeout) {
    auto& svc = Service();
    svc.SetStationRouting(
        StationRouting{.Relay = relay_.get(),
                       .Failover = failover_.get(),
                       .Board = board_.get(),
                       .DeviceID = [] { return std::string("dev-1"); },
                       .Bus = bus_.get(),
                       .FailoverTimeout = [failoverTimeout] { return failoverTimeout; }});
    return svc;
  }
  // Returns a copy of the waiting item for the ticket's key, or nothing if the ticket has not been
  // handed to failover.
  std::optional<print::FailoverItem> Failover(const std::string& key) {
    for (const auto& item : failover_->Items()) {
      if (item.IdempotencyKey == key) return item;
    }
    return std::nullopt;
  }
  json LastRelayBody() {
    auto reqs = cloud_->RequestsTo("POST", testing::fakecloud::kRelayPath);
    // The newest request is the last one. Without any request the result is a null JSON value, and
    // a body that does not parse gives a discarded value instead of an exception.
    return reqs.empty() ? json() : json::parse(reqs.back().Body, nullptr, false);
  }

 public:  // reached from the case tables' lambdas
  std::unique_ptr<testing::fakecloud::FakeRelay> relayCloud_;
  std::unique_ptr<print::ReceiptSpoolerSubmitter> submitter_;
  std::unique_ptr<print::FailoverManager> failover_;
  std::unique_ptr<print::StationBoard> board_;
  std::unique_ptr<ClientRelay> relay_;
};

// One ticket for each answer the cloud can give. A queued job is "sent" and a dispatched one
// "confirmed"; a refusal, a host that is gone or an offline cloud hands the ticket to failover at
// once; a local answer puts it in this till's own queue. Each ticket is counted in one of the
// three totals.
TEST_F(RelayTest, AnswersOfTheCloud) {
  struct Case {
    std::string name;
    std::function<void(RelayTest&)> script;
    std::string wantState, wantDetail, wantJobID, wantHost, wantFailoverReason;
    int relayed, failedOver, submitted;
  };
  const std::string kUUID = "5f0c2a44-8d1e-4a55-9b21-0c4f7f0e9a10";
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"queued on the host",
            [](RelayTest& t) { t.relayCloud_->AnswerRemote("job-1", "queued", "Bar till"); },
            "sent", "", "job-1", "Bar till", "", 1, 0, 0},
           {"dispatched",
            [](RelayTest& t) { t.relayCloud_->AnswerRemote("job-2", "dispatched", ""); },
            "confirmed", "", "job-2", "Bar till", "", 1, 0, 0},
           {"client error", [](RelayTest& t) { t.relayCloud_->Fail(400); }, "rerouted",
            "Waiting for you to print it here", "", "Bar till", "relay_error", 0, 1, 0},
           {"host already gone",
            [](RelayTest& t) {
              t.relayCloud_->AnswerRemote("job-3", "queued", "Bar till", "pending", "");
            },
            "rerouted", "Waiting for you to print it here", "job-3", "Bar till", "host_offline", 0,
            1, 0},
           {"cloud offline", [](RelayTest& t) { t.relay_->offline = true; }, "rerouted",
            "Waiting for you to print it here", "", "Bar till", "offline", 0, 1, 0},
           {"sent back to this till", [](RelayTest& t) { t.relayCloud_->AnswerLocal(); }, "queued",
            "", "", "", "", 0, 0, 1},
       }) {
    SCOPED_TRACE(c.name);
    // The flag and the scripted answer both outlast a case, so they are put back before the script
    // changes what it needs.
    relay_->offline = false;
    relayCloud_->AnswerRemote("job-1", "queued", "Bar till");
    c.script(*this);
    // Only the first case has a UUID as its order id. The others are named "local-2" and so on,
    // which lets the test see how an id that is not a UUID is relayed.
    std::string id = n++ == 0 ? kUUID : "local-" + std::to_string(n);
    Cart cart;
    Fill(cart, {"p-bar1"});
    auto [fan, err] =
        Routed(std::chrono::seconds(60)).PrintOrderReceipt(ctx_, Sale(id), cart, nullptr);
    ASSERT_THAT(err, IsOk());
    auto* r = &fan;
    ASSERT_THAT(r->Rows, SizeIs(1));
    const auto& row = r->Rows[0];
    EXPECT_EQ(row.State, c.wantState);
    EXPECT_EQ(row.Detail, c.wantDetail);
    EXPECT_EQ(row.CloudJobID, c.wantJobID);
    // The dispatched answer names no host, yet the row says Bar till: the name then comes from the
    // printer in the configuration.
    EXPECT_EQ(row.HostName, c.wantHost);
    EXPECT_EQ(r->Relayed, c.relayed);
    EXPECT_EQ(r->FailedOver, c.failedOver);
    EXPECT_EQ(r->Submitted, c.submitted);
    std::string key = "order-" + id + "-station-b-1";
    auto item = Failover(key);
    EXPECT_EQ(item ? item->Reason : "", c.wantFailoverReason);
    if (c.name == "queued on the host") {
      json body = LastRelayBody();
      EXPECT_EQ(body["idempotency_key"], key);
      EXPECT_EQ(body["kind"], "station_ticket");
      EXPECT_EQ(body["station_id"], "b-1");
      EXPECT_EQ(body["order_id"], kUUID);
      EXPECT_EQ(body["reprint_of"], "");
      EXPECT_EQ(body["payload"]["station_name"], "Bar");
    }
    if (c.name == "dispatched") {
      // An order id that is not a UUID, here local-2, is sent as null. The key still carries it.
      EXPECT_TRUE(LastRelayBody()["order_id"].is_null());
    }
    if (c.name == "sent back to this till") {
      EXPECT_THAT(JobKeys(), ::testing::Contains(key));
    }
  }
}

// The cloud gets a shortened key once the ticket's own key is too long. "order-" is 6 characters,
// the id 200 and "-station-b-1" 12, which makes 218, and relayKey brings that to 200.
TEST_F(RelayTest, LongKeyIsSentAsTwoHundredBytes) {
  relayCloud_->AnswerRemote("job-1", "queued", "Bar till");
  std::string id(200, 'z');
  Cart cart;
  Fill(cart, {"p-bar1"});
  ASSERT_THAT(
      Routed(std::chrono::seconds(60)).PrintOrderReceipt(ctx_, Sale(id), cart, nullptr).second,
      IsOk());
  std::string key = "order-" + id + "-station-b-1";
  ASSERT_EQ(key.size(), 218u);
  EXPECT_EQ(LastRelayBody()["idempotency_key"], relayKey(key));
  EXPECT_EQ(relayKey(key).size(), 200u);
}

TEST_F(RelayTest, UnconfirmedRelayFailsOverAfterTheDefaultWait) {
  relayCloud_->AnswerRemote("job-late", "dispatched", "Bar till");
  // Long enough that the print returns before the answer is in. The ticket then counts as relayed
  // but unconfirmed, and the row says that the till is checking with the host.
  relayCloud_->SetDelay(std::chrono::seconds(5));
  Cart cart;
  Fill(cart, {"p-bar1"});
  // A timeout of zero does not mean at once: it selects the default wait, which is why the ticket
  // is not yet in failover right after the print.
  auto& svc = Routed(std::chrono::nanoseconds(0));
  auto [fan, err] = svc.PrintOrderReceipt(ctx_, Sale("late"), cart, nullptr);
  ASSERT_THAT(err, IsOk());
  auto* r = &fan;
  ASSERT_THAT(r->Rows, SizeIs(1));
  EXPECT_EQ(r->Rows[0].State, "sent");
  EXPECT_EQ(r->Rows[0].Detail, "Checking with Bar till…");
  EXPECT_EQ(r->Relayed, 1);
  std::string key = "order-late-station-b-1";
  EXPECT_FALSE(Failover(key).has_value());

  ASSERT_TRUE(Eventually([&] { return Failover(key).has_value(); }));
  EXPECT_EQ(Failover(key)->Reason, "unconfirmed");
  ASSERT_TRUE(Eventually([&] {
    auto rows = board_->Rows(r->BatchID);
    return rows.size() == 1 && rows[0].State == "rerouted";
  }));

  // A confirmation arriving afterwards changes nothing.
  base::Signal seen;
  auto unsub =
      bus_->Subscribe(print::kTopicJobUpdate, [&](const base::Context&, const print::CloudJob&) {
        seen.Raise();
        return base::Status();
      });
  print::CloudJob job{.ID = "job-late", .Status = "printed", .IdempotencyKey = key};
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobUpdate, job), IsOk());
  ASSERT_TRUE(seen.WaitFor(std::chrono::seconds(30)));
  // The handler refers to the local signal, so the subscription ends before that signal goes out
  // of scope.
  unsub();
  EXPECT_THAT(logs_.Named("unconfirmed station relay settled by talvo"), IsEmpty());
  // The ticket stays in failover as the one item: the late confirmation neither settles it nor
  // adds another.
  EXPECT_THAT(failover_->Items(), SizeIs(1));
}

TEST_F(RelayTest, AnUnconfirmedRelayAsksTheCloudAgainBeforePrintingHere) {
  // A 503 does not tell whether the cloud took the job, so the ticket stays pending. A 400, in the
  // table of answers above, is a plain refusal and fails over at once.
  relayCloud_->Fail(503);
  Cart cart;
  Fill(cart, {"p-bar1"});
  auto& svc = Routed(std::chrono::milliseconds(200));
  auto [fan, err] = svc.PrintOrderReceipt(ctx_, Sale("again"), cart, nullptr);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(fan.Rows.at(0).Detail, "Checking with Bar till…");
  // The first post did land: asked again under the same key, the cloud
  // answers with the job it made, and nothing prints on this till.
  relayCloud_->AnswerRemote("job-first", "printed", "Bar till");
  const std::string key = "order-again-station-b-1";
  ASSERT_TRUE(Eventually([&] {
    auto rows = board_->Rows(fan.BatchID);
    return rows.size() == 1 && rows[0].CloudJobID == "job-first";
  }));
  EXPECT_FALSE(Failover(key).has_value());
  auto posts = cloud_->RequestsTo("POST", testing::fakecloud::kRelayPath);
  // The first post and the one made when the wait ran out. The shared key is what lets the cloud
  // answer the second with the job it already has.
  ASSERT_THAT(posts, SizeIs(2));
  for (const auto& p : posts) EXPECT_EQ(json::parse(p.Body)["idempotency_key"], key);
}

TEST_F(RelayTest, EventSettlesAPendingRelayBeforeItsTimer) {
  relayCloud_->Fail(503);
  Cart cart;
  Fill(cart, {"p-bar1"});
  // A wait of a minute keeps the timer out of the way, so it is the event that settles the ticket.
  auto& svc = Routed(std::chrono::seconds(60));
  auto [fan, err] = svc.PrintOrderReceipt(ctx_, Sale("ev"), cart, nullptr);
  ASSERT_THAT(err, IsOk());
  auto* r = &fan;
  EXPECT_EQ(r->Rows.at(0).Detail, "Checking with Bar till…");
  std::string key = "order-ev-station-b-1";
  // The post failed, so the till never learned a job id. The event finds the ticket by its
  // idempotency key and brings the id that the row then shows.
  print::CloudJob job{.ID = "job-9", .Status = "dispatched", .IdempotencyKey = key};
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobUpdate, job), IsOk());
  ASSERT_TRUE(Eventually([&] {
    auto rows = board_->Rows(r->BatchID);
    return rows.size() == 1 && rows[0].State == "confirmed" && rows[0].CloudJobID == "job-9";
  }));
  EXPECT_THAT(logs_.Named("unconfirmed station relay settled by talvo"), SizeIs(1));
  EXPECT_FALSE(Failover(key).has_value());
}

TEST_F(RelayTest, PendingRelayNeverRunsOnADestroyedService) {
  relayCloud_->Fail(503);
  Cart cart;
  Fill(cart, {"p-bar1"});
  std::string key = "order-gone-station-b-1";
  {
    auto& svc = Routed(std::chrono::milliseconds(300));
    ASSERT_THAT(svc.PrintOrderReceipt(ctx_, Sale("gone"), cart, nullptr).second, IsOk());
    // Destroys the service while its 300 millisecond wait is still running. Without a relay
    // database the pending ticket is held in memory only and goes with it.
    service_.reset();
  }
  // Neither the timer nor a cloud event reaches the gone service.
  base::Signal seen;
  auto unsub =
      bus_->Subscribe(print::kTopicJobUpdate, [&](const base::Context&, const print::CloudJob&) {
        seen.Raise();
        return base::Status();
      });
  print::CloudJob job{.ID = "job-9", .Status = "dispatched", .IdempotencyKey = key};
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobUpdate, job), IsOk());
  ASSERT_TRUE(seen.WaitFor(std::chrono::seconds(30)));
  unsub();
  // Waits twice the relay's 300 milliseconds, so a timer that was still alive would have fired. A
  // passing run takes the full time, as it waits for something that must not happen.
  EXPECT_FALSE(
      Eventually([&] { return Failover(key).has_value(); }, std::chrono::milliseconds(600)));
  EXPECT_THAT(logs_.Named("unconfirmed station relay settled by talvo"), IsEmpty());
}

// A ticket whose relay the cloud never confirmed is still owed after the
// till restarts: it is failed over once its time is up, or settled by a
// confirmation that arrives after the restart.
TEST_F(RelayTest, UnconfirmedRelaySurvivesARestart) {
  struct Case {
    std::string name;
    bool timeRanOutWhileDown;
    bool confirmedAfterRestart;
    std::string wantFailoverReason;
  };
  const Case cases[] = {
      {"time ran out while the till was off", true, false, "unconfirmed"},
      {"confirmed after the restart", false, true, ""},
  };
  // Set before the service is built, because Service() reads it then. It makes the service keep
  // its unconfirmed relays in the database, where the next service can find them.
  relayDB_ = db_.get();
  // Stays in force for the whole test, so asking the cloud again after the restart cannot settle
  // the ticket either.
  relayCloud_->Fail(503);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "restart-" + std::to_string(++n);
    std::string key = "order-" + id + "-station-b-1";
    auto pendingRows = [&] {
      // Starts at -1 so that a failed query cannot pass for an empty table.
      int64_t count = -1;
      EXPECT_THAT(
          db_->QueryRow(ctx_, "SELECT COUNT(*) FROM pending_station_relays WHERE relay_key = ?",
                        relayKey(key))
              .Scan(count),
          IsOk());
      return count;
    };
    Cart cart;
    Fill(cart, {"p-bar1"});
    auto [fan, err] =
        Routed(std::chrono::seconds(60)).PrintOrderReceipt(ctx_, Sale(id), cart, nullptr);
    ASSERT_THAT(err, IsOk());
    ASSERT_THAT(fan.Rows, SizeIs(1));
    EXPECT_EQ(fan.Rows[0].Detail, "Checking with Bar till…");
    EXPECT_EQ(pendingRows(), 1);

    service_.reset();  // the till goes down with the relay unconfirmed
    // Shutting down leaves the row in place; it is removed only once the ticket is settled or
    // failed over.
    EXPECT_EQ(pendingRows(), 1);
    if (c.timeRanOutWhileDown) {
      // Moves the deadline into the past in place of a long wait. It has to happen between the two
      // services, so that the new one already finds the time run out when it restores the relay.
      ASSERT_THAT(
          db_->Exec(ctx_, "UPDATE pending_station_relays SET deadline = ? WHERE relay_key = ?",
                    "2020-01-01T00:00:00.000Z", relayKey(key)),
          IsOk());
    }
    // The log keeps the lines of earlier cases, so the check below looks for one more than this
    // count.
    size_t settledBefore = logs_.Named("unconfirmed station relay settled by talvo").size();
    Routed(std::chrono::seconds(60)).RestorePendingRelays(ctx_);
    if (c.confirmedAfterRestart) {
      // The cloud knows the job by the key it was sent, so the event carries relayKey(key), under
      // which the row is stored too.
      print::CloudJob job{.ID = "job-" + id, .Status = "printed", .IdempotencyKey = relayKey(key)};
      ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobUpdate, job), IsOk());
    }
    // Both ways out delete the row, which keeps a further restart from handling the same ticket
    // again.
    ASSERT_TRUE(Eventually([&] { return pendingRows() == 0; }));
    if (!c.wantFailoverReason.empty()) {
      ASSERT_TRUE(Eventually([&] { return Failover(key).has_value(); }));
      EXPECT_EQ(Failover(key)->Reason, c.wantFailoverReason);
    } else {
      EXPECT_FALSE(Failover(key).has_value());
      EXPECT_TRUE(Eventually([&] {
        return logs_.Named("unconfirmed station relay settled by talvo").size() ==
               settledBefore + 1;
      }));
    }
  }
}

// A row a later version cannot read is dropped rather than blocking every
// other relay.
TEST_F(RelayTest, UnreadablePendingRelayIsDropped) {
  // Written straight into the table because the service would not store a ticket that is not JSON.
  ASSERT_THAT(
      db_->Exec(ctx_,
                "INSERT INTO pending_station_relays (relay_key, ticket, host_name, deadline) "
                "VALUES ('bad', 'not json', '', '2020-01-01T00:00:00.000Z')"),
      IsOk());
  auto rows = loadPendingRelays(ctx_, *db_);
  // Loading succeeds with an empty list: a bad row is left out of the result and deleted, and does
  // not turn into an error for the caller.
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(*rows, IsEmpty());
  int64_t left = -1;
  ASSERT_THAT(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM pending_station_relays").Scan(left),
              IsOk());
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace viza::checkout::receipts_test
