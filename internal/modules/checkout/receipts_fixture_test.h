// A paired, signed-in till of store "7" against the fake cloud, on a real
// database file: the station sync fed from the cloud's configuration, the
// checkout catalogue, the real receipt queue over the fake print driver, and
// a running bus, for the receipt and station ticket tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/storetime/storetime.h"
#include "internal/testing/fakecloud/catalog.h"

namespace viza::checkout {

using nlohmann::json;

// The store's configuration as the cloud sends it; tests change members.
inline json ReceiptConfig() {
  return {
      {"store_id", 7},
      {"store_name", "Corner"},
      {"currency", "NGN"},
      {"timezone", "Africa/Lagos"},
      {"logo", nullptr},
      {"stations",
       {{{"id", "b-1"}, {"name", "Bar"}, {"printers", json::array()}},
        {{"id", "k-1"}, {"name", "Kitchen"}, {"printers", json::array()}}}},
      {"device", {{"id", "dev-1"}, {"name", "Front"}}},
  };
}

class ReceiptsFixture : public connect::CloudFixture {
 protected:
  void SetUp() override {
    connect::CloudFixture::SetUp();
    Pair();
    SignIn();
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1", .FirstName = "Sam", .LastName = "Kay"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
    bus_ = events::NewInMemoryBus(2, 256, logs_.Logger());
    ASSERT_THAT(bus_->Start(), base::testing::IsOk());
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
    print::SpoolerConfig cfg;
    cfg.Workers = 1;
    cfg.RetryTickInterval = std::chrono::hours(24);
    spooler_ = std::make_unique<print::ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, nullptr,
                                                       bus_.get(), logs_.Logger(), cfg);
    sync_ = std::make_unique<connect::StationSync>(client_.get(), db_.get(), logs_.Logger());
    products_ = std::make_unique<CheckoutProductStore>(*db_, *client_, state_, logs_.Logger());
  }
  void TearDown() override {
    service_.reset();
    products_.reset();
    sync_.reset();
    spooler_.reset();
    bus_->Stop();
    catalog_.reset();
    storetime::ResetForTesting();
    connect::CloudFixture::TearDown();
  }

  // Serves the configuration and syncs the station sync from it.
  void SyncConfig(const json& cfg) {
    cloud_->Respond("GET", "/v1/api/viza/config/",
                    testing::fakecloud::Reply::JSON(200, cfg.dump()));
    ASSERT_THAT(sync_->Sync(ctx_), base::testing::IsOk());
  }
  // Serves the checkout catalogue: product id to station id ("" for none).
  void ServeProducts(const std::vector<std::pair<std::string, std::string>>& products) {
    json list = json::array();
    for (const auto& [id, station] : products) {
      list.push_back(
          {{"id", id}, {"name", "Product " + id}, {"price", "10.00"}, {"station_id", station}});
    }
    catalog_->SetProducts("7", list.dump());
    catalog_->SetCategories("7", "[]");
    catalog_->SetOptions("7", "{}");
  }

  ReceiptService& Service(bool withSpooler = true) {
    service_ = std::make_unique<ReceiptService>(
        state_, logs_.Logger(),
        ReceiptServiceOptions{.spooler = withSpooler ? spooler_.get() : nullptr,
                              .productStore = products_.get(),
                              .stationSync = sync_.get(),
                              .db = relayDB_});
    return *service_;
  }

  static SearchResult Product(std::string id, std::string price) {
    return SearchResult{.PublicID = id, .Name = "Product " + id, .Price = price, .Currency = "NGN"};
  }

  // The idempotency keys of the stored receipt jobs, oldest first.
  std::vector<std::string> JobKeys() {
    std::vector<std::string> keys;
    auto rows = db_->Query(ctx_, "SELECT idempotency_key FROM receipt_jobs ORDER BY rowid");
    EXPECT_THAT(rows, base::testing::IsOk());
    if (!rows.ok()) return keys;
    while (rows->Next()) {
      std::string k;
      EXPECT_THAT(rows->Scan(k), base::testing::IsOk());
      keys.push_back(k);
    }
    return keys;
  }
  // The stored payload of the job under the key.
  json JobPayload(const std::string& key) {
    std::string payload;
    EXPECT_THAT(
        db_->QueryRow(ctx_, "SELECT payload FROM receipt_jobs WHERE idempotency_key = ?", key)
            .Scan(payload),
        base::testing::IsOk());
    return json::parse(payload, nullptr, false);
  }

  base::Context ctx_ = base::Background();
  auth::AuthState state_;
  std::unique_ptr<testing::fakecloud::FakeCatalog> catalog_;
  std::shared_ptr<events::InMemoryBus> bus_;
  print::drivers::FakeDriver driver_;
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  std::unique_ptr<connect::StationSync> sync_;
  std::unique_ptr<CheckoutProductStore> products_;
  std::unique_ptr<ReceiptService> service_;
  // Where Service() keeps unconfirmed relays; null: in memory only.
  store::Store* relayDB_ = nullptr;
};

}  // namespace viza::checkout
