// A signed-in till against the fake cloud on a real database file, with the
// checkout catalogue routes and store "7" (currency EUR) chosen.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/fakecloud/catalog.h"

namespace viza::checkout {

class CatalogFixture : public connect::CloudFixture {
 protected:
  void SetUp() override {
    connect::CloudFixture::SetUp();
    SignIn();
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
    ChooseStore("7");
  }
  void TearDown() override {
    catalog_.reset();
    connect::CloudFixture::TearDown();
  }

  void ChooseStore(std::string id, std::string currency = "EUR") {
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                      auth::StoreInfo{.ID = std::move(id), .Currency = std::move(currency)});
  }
  CheckoutProductStore Products() {
    return CheckoutProductStore(*db_, *client_, state_, logs_.Logger());
  }
  // Serves the three lists for store id (empty categories and options when
  // not given).
  void ServeCatalog(const std::string& store, std::string products, std::string categories = "[]",
                    std::string options = "{}") {
    catalog_->SetProducts(store, std::move(products));
    catalog_->SetCategories(store, std::move(categories));
    catalog_->SetOptions(store, std::move(options));
  }
  int64_t Rows(const std::string& table) {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM " + table).Scan(n).ok());
    return n;
  }
  // A label catalogue row the restriction reads fall back to.
  void LabelProduct(const std::string& id, const std::string& publicID,
                    std::optional<std::string> classes, std::optional<int64_t> minAge,
                    int64_t isExplicit) {
    ASSERT_TRUE(db_->Exec(base::Background(),
                          "INSERT INTO products (id, public_id, name, content_classes, min_age, "
                          "is_explicit) VALUES (?, ?, ?, ?, ?, ?)",
                          id, publicID, "label " + id, classes, minAge, isExplicit)
                    .ok());
  }

  auth::AuthState state_;
  std::unique_ptr<testing::fakecloud::FakeCatalog> catalog_;
};

}  // namespace viza::checkout
