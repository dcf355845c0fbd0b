// A paired till against the fake cloud over real HTTP, on a real database
// file, and a paged catalogue the fake cloud serves the way the cloud does:
// records newer than "since" by "updated_at", page after page.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"

namespace viza::connect {

using testing::fakecloud::FakeCloud;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;

class CloudTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cloud_ = FakeCloud::Start();
    Connect();
  }
  void TearDown() override {
    api_.reset();
    auth_.reset();
    cloud_.reset();
    StoreTest::TearDown();
  }

  // A client over the current database, paired with a token valid for a day.
  void Connect() {
    api_.reset();
    auth_ = std::make_unique<AuthStore>(*db_, logs_.Logger());
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ASSERT_THAT(auth_->Save(ctx_, {.DeviceID = "till-a",
                                   .StoreID = "7",
                                   .AccessToken = "access",
                                   .RefreshToken = "refresh",
                                   .ExpiresAt = base::Time(now + std::chrono::hours(24)),
                                   .PairedAt = base::Time(now)}),
                base::testing::IsOk());
    http_ = std::make_shared<base::HttpClient>(
        base::HttpClientOptions{.timeout = std::chrono::seconds(10)});
    api_ =
        std::make_unique<APIClient>(cloud_->BaseURL(), http_, auth_.get(), logs_.Logger(), "1.2.3");
  }

  testing::LogCapture logs_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<AuthStore> auth_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<APIClient> api_;
};

// Records served page by page: those whose "updated_at" is after "since"
// (text order, as the cloud's timestamps sort), in that order.
class PagedFeed {
 public:
  PagedFeed(FakeCloud& cloud, std::string path, int pageSize)
      : path_(std::move(path)), pageSize_(pageSize) {
    cloud.Handle("GET", path_, [this](const RecordedRequest& req) { return serve(req); });
  }

  void Add(nlohmann::json record) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
    matchSince_.reset();
  }
  // Answers that page with the status until set back to 0.
  void FailPage(int page, int status) {
    std::lock_guard lock(mu_);
    failPage_ = page;
    failStatus_ = status;
  }

 private:
  Reply serve(const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    const std::string since = req.QueryValue("since");
    // Sorted once per pull, by reference and key: a feed of thousands sorted
    // again for every page made a long pull quadratic.
    if (matchSince_ != since) {
      match_.clear();
      for (const auto& r : records_) {
        std::string at = r.value("updated_at", "");
        if (since.empty() || at > since) match_.emplace_back(std::move(at), &r);
      }
      std::stable_sort(match_.begin(), match_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      matchSince_ = since;
    }
    const auto& match = match_;
    const int page = std::stoi(req.QueryValue("page"));
    if (page == failPage_) return Reply::JSON(failStatus_, "{}");
    const size_t from = static_cast<size_t>((page - 1) * pageSize_);
    nlohmann::json results = nlohmann::json::array();
    for (size_t i = from; i < match.size() && i < from + pageSize_; ++i)
      results.push_back(*match[i].second);
    nlohmann::json body = {{"results", results},
                           {"page", page},
                           {"limit", pageSize_},
                           {"total", match.size()},
                           {"has_next", from + pageSize_ < match.size()}};
    return Reply::JSON(200, body.dump());
  }

  std::string path_;
  int pageSize_;
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
  // The records after matchSince_, in order; reset by Add.
  std::optional<std::string> matchSince_;
  std::vector<std::pair<std::string, const nlohmann::json*>> match_;
  int failPage_ = 0;
  int failStatus_ = 0;
};

}  // namespace viza::connect
