// A paired-till fixture for the cloud link's tests: a real SQLite file with
// the migrations in a temporary folder, its own secret key file, the fake
// cloud on loopback, and a client over both.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/secret.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"

namespace viza::connect {

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-connect-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    OpenDB();
    cloud_ = testing::fakecloud::FakeCloud::Start();
    base::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(30);
    http_ = std::make_shared<base::HttpClient>(opts);
    auth_ = std::make_unique<AuthStore>(*db_, logs_.Logger());
    client_ =
        std::make_unique<APIClient>(cloud_->BaseURL(), http_, auth_.get(), logs_.Logger(), "1.2.3");
  }

  void TearDown() override {
    client_.reset();
    auth_.reset();
    cloud_.reset();
    if (db_) {
      base::Status st = db_->Close();
      EXPECT_TRUE(st.ok());
    }
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }

  void OpenDB() {
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(db).value();
    ASSERT_TRUE(store::RunMigrations(base::Background(), *db_).ok());
  }

  // Pairs the till as device "dev-1" of store 42 with tokens that expire in
  // `life`, and tells the fake cloud about them.
  void Pair(std::chrono::seconds life = std::chrono::hours(1), std::string access = "acc-1",
            std::string refresh = "ref-1") {
    AuthCredentials c{"dev-1", "42", access, refresh, base::Now() + life, base::Now()};
    ASSERT_TRUE(auth_->Save(base::Background(), c).ok());
    cloud_->IssueDeviceTokens("dev-1", access, refresh);
  }

  // Signs a staff member in on the client and the fake cloud.
  void SignIn(std::string idToken = "id-1", std::string session = "sess-1") {
    client_->SetUserTokenWithExpiry(idToken, base::Now() + std::chrono::hours(1));
    client_->SetSessionToken(session);
    cloud_->AddStaffIDToken(idToken);
    cloud_->AddStaffSession(session);
  }

  std::filesystem::path dir_;
  testing::LogCapture logs_;
  std::unique_ptr<store::SQLiteStore> db_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<AuthStore> auth_;
  std::unique_ptr<APIClient> client_;
};

}  // namespace viza::connect
