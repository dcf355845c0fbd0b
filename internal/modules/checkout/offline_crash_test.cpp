// A till killed at random points while it captures sales offline, while it
// re-posts them, and while it sells online: no sale whose placement returned
// may be lost or doubled, nor its kitchen ticket.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/base/process.h"
#include "internal/modules/checkout/orders_fixture_test.h"
#include "internal/modules/checkout/replay_pass_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/relay.h"

namespace viza::checkout::offline_crash_test {
namespace {

using base::testing::IsOk;
using ::viza::testing::Eventually;

// The child is built beside this binary; finding it at run time keeps build
// paths out of the compiled text, so other clones share its cached objects.
std::string CrashChild() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "checkout_crash_child")
      .string();
}

class OfflineCrashTest : public OrdersFixture {
 protected:
  // Runs the child, killing it after `after` when it is still running.
  base::ProcessResult Child(std::vector<std::string> args, std::chrono::milliseconds after) {
    args.insert(args.begin(), CrashChild());
    base::ProcessSpec spec{
        .argv = args, .timeout = after, .killGrace = std::chrono::milliseconds(0)};
    auto res = base::Run(base::Background(), spec);
    EXPECT_THAT(res, IsOk());
    if (!res.ok()) return {};
    // Either it finished cleanly or it was killed; any other end is a fault.
    EXPECT_TRUE(res->exitCode == 0 || res->termSignal != 0)
        << "exit " << res->exitCode << ": " << res->stdErr;
    return *res;
  }
  std::set<std::string> Returned() {
    std::ifstream in(logPath_);
    std::set<std::string> keys;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) keys.insert(line);
    }
    return keys;
  }

  std::string tillDB_;
  std::string logPath_;
};

TEST_F(OfflineCrashTest, EveryReturnedCaptureReachesTheCloudExactlyOnce) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  tillDB_ = (dir_ / "till.db").string();
  logPath_ = (dir_ / "returned.log").string();

  // One round killed for certain in the middle of its sales: once two have
  // returned, while it keeps ringing up more.
  {
    base::CancelContext run = base::WithCancel(base::Background());
    std::thread watcher([&] {
      Eventually([&] { return Returned().size() >= 2; }, std::chrono::seconds(30),
                 std::chrono::milliseconds(10));
      run.cancel();
    });
    base::ProcessSpec spec{.argv = {CrashChild(), "capture", tillDB_, logPath_, "90000", "100000"},
                           .killGrace = std::chrono::milliseconds(0)};
    auto res = base::Run(run.ctx, spec);
    watcher.join();
    ASSERT_THAT(res, IsOk());
    EXPECT_NE(res->termSignal, 0) << res->stdErr;
    EXPECT_GE(Returned().size(), 2u);
  }

  // Capture rounds, each killed somewhere between start-up and the end.
  int killed = 1;
  for (int round = 0; round < 10; ++round) {
    auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 1500)(rng));
    auto res = Child({"capture", tillDB_, logPath_, std::to_string(round * 100), "12"}, after);
    killed += res.termSignal != 0 ? 1 : 0;
  }
  // One clean round so there is always something to replay.
  Child({"capture", tillDB_, logPath_, "5000", "5"}, std::chrono::seconds(120));
  std::set<std::string> returned = Returned();
  ASSERT_GE(returned.size(), 5u);

  // Replays killed mid-way: posts that reached the cloud but were never
  // marked synced are posted again.
  orders_->SetPlaceDelay(std::chrono::milliseconds(15));
  for (int round = 0; round < 6; ++round) {
    auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1200)(rng));
    auto res = Child({"replay", tillDB_, cloud_->BaseURL()}, after);
    killed += res.termSignal != 0 ? 1 : 0;
  }
  auto last = Child({"replay", tillDB_, cloud_->BaseURL()}, std::chrono::seconds(120));
  ASSERT_EQ(last.exitCode, 0) << last.stdErr;
  RecordProperty("killed", killed);

  auto db = store::Open(tillDB_);
  ASSERT_THAT(db, IsOk());
  offline::Repo repo(**db);
  auto rows = repo.ListRecent(base::Background(), 100000);
  ASSERT_THAT(rows, IsOk());
  std::set<std::string> queued;
  for (const offline::OfflineOrder& row : *rows) {
    EXPECT_EQ(row.Status, offline::StatusSynced) << row.IdempotencyKey;
    queued.insert(row.IdempotencyKey);
  }
  std::map<std::string, int> inCloud;
  for (const auto& order : orders_->Orders()) ++inCloud[order.IdempotencyKey];
  for (const std::string& key : returned) {
    EXPECT_TRUE(queued.count(key)) << "capture lost from the queue: " << key;
    EXPECT_EQ(inCloud[key], 1) << key;
  }
  // Nothing reached the cloud that the till does not hold, and nothing twice.
  EXPECT_EQ(inCloud.size(), queued.size());
  for (const auto& [key, n] : inCloud) EXPECT_EQ(n, 1) << key;
  ASSERT_THAT((*db)->Close(), IsOk());
}

TEST_F(OfflineCrashTest, ASaleKilledAroundItsPlacementIsOneOrderWithOneTicket) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  tillDB_ = (dir_ / "till.db").string();
  logPath_ = (dir_ / "placed.log").string();
  testing::fakecloud::FakeRelay relay(*cloud_);
  cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  // Wide enough that kills land inside the post as well as around it.
  orders_->SetPlaceDelay(std::chrono::milliseconds(20));

  int killed = 0;
  for (int round = 0; round < 14; ++round) {
    auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 900)(rng));
    auto res = Child(
        {"sell", tillDB_, cloud_->BaseURL(), logPath_, std::to_string(round * 100), "30"}, after);
    killed += res.termSignal != 0 ? 1 : 0;
  }
  // A clean round finishes whatever the last kill left.
  auto last =
      Child({"sell", tillDB_, cloud_->BaseURL(), logPath_, "9000", "2"}, std::chrono::seconds(120));
  ASSERT_EQ(last.exitCode, 0) << last.stdErr;
  RecordProperty("killed", killed);
  std::set<std::string> confirmed = Returned();
  ASSERT_GE(confirmed.size(), 2u);

  // Each product is one sale: two orders of one product is a sale sold twice.
  std::map<std::string, int> ordersOfProduct, ordersOfKey;
  for (const auto& order : orders_->Orders()) {
    ++ordersOfKey[order.IdempotencyKey];
    nlohmann::json body = nlohmann::json::parse(order.Body);
    for (const auto& line : body["cart_items"]) {
      ++ordersOfProduct[line["product_id"].get<std::string>()];
    }
  }
  std::map<std::string, std::set<std::string>> ticketsOfSale;
  for (const auto& req : cloud_->RequestsTo("POST", testing::fakecloud::kRelayPath)) {
    std::string key = nlohmann::json::parse(req.Body).value("idempotency_key", "");
    ASSERT_TRUE(key.starts_with("order-") && key.ends_with("-station-k1")) << key;
    ticketsOfSale[key.substr(6, key.size() - 6 - 11)].insert(key);
  }
  for (const auto& [product, n] : ordersOfProduct) EXPECT_EQ(n, 1) << product;
  for (const std::string& key : confirmed) {
    EXPECT_EQ(ordersOfKey[key], 1) << "confirmed sale " << key;
  }
  // Every order the cloud holds has its ticket, and no ticket is of a sale
  // the cloud does not hold.
  for (const auto& [key, n] : ordersOfKey) {
    EXPECT_EQ(ticketsOfSale[key].size(), 1u) << "tickets of " << key;
  }
  EXPECT_EQ(ticketsOfSale.size(), ordersOfKey.size());

  // Nothing of a sold sale is left for the counter to ring up again.
  auto db = store::Open(tillDB_);
  ASSERT_THAT(db, IsOk());
  int64_t rows = -1;
  ASSERT_THAT((*db)->QueryRow(base::Background(), "SELECT count(*) FROM active_cart").Scan(rows),
              IsOk());
  EXPECT_EQ(rows, 0);
  ASSERT_THAT((*db)->Close(), IsOk());
}

}  // namespace
}  // namespace viza::checkout::offline_crash_test
