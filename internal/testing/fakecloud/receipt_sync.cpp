/*
 * Keeps posted receipt reports in memory, one for each key, so that a test can read back what
 * arrived. A post passes the token check, then a queued failure, then the standing failure status,
 * and only then is its key looked up, so a refused post leaves the reports untouched. The handler
 * and the methods share one mutex-guarded state, which the handler co-owns.
 */
#include "internal/testing/fakecloud/receipt_sync.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace viza::testing::fakecloud {

struct FakeReceiptSync::State {
  std::mutex mu;
  std::vector<Report> reports;
  std::deque<Reply> failures;
  int failAll = 0;
};

FakeReceiptSync::FakeReceiptSync(FakeCloud& cloud, std::string deviceID)
    : state_(std::make_shared<State>()) {
  auto s = state_;
  FakeCloud* c = &cloud;
  cloud.Handle("POST", "/v1/api/viza/jobs/sync-receipt/",
               [s, c, deviceID](const RecordedRequest& r) {
                 // An empty token is refused on its own, as otherwise a bare "VizaBearer " header
                 // would match it.
                 std::string token = c->DeviceTokens(deviceID).first;
                 if (token.empty() || r.Header.Get("Authorization") != "VizaBearer " + token) {
                   return Reply::JSON(401, R"({"code":"token_not_valid"})");
                 }
                 std::lock_guard lock(s->mu);
                 // Queued failures go ahead of failAll and of the body check, so even a malformed
                 // post uses one up.
                 if (!s->failures.empty()) {
                   Reply f = s->failures.front();
                   s->failures.pop_front();
                   return f;
                 }
                 if (s->failAll != 0) return Reply::JSON(s->failAll, R"({"detail":"failing"})");
                 // With exceptions off, bad JSON parses to a discarded value, which is no object
                 // and so ends in the 400 below.
                 auto body = nlohmann::json::parse(r.Body, nullptr, false);
                 const nlohmann::json* key = body.is_object() && body.contains("idempotency_key")
                                                 ? &body["idempotency_key"]
                                                 : nullptr;
                 if (key == nullptr || !key->is_string() || key->get<std::string>().empty()) {
                   return Reply::JSON(400, R"({"idempotency_key":["required"]})");
                 }
                 for (Report& rep : s->reports) {
                   if (rep.IdempotencyKey == key->get<std::string>()) {
                     // A second post of a key takes Posts from 1 to 2; its own body is dropped.
                     ++rep.Posts;
                     return Reply::JSON(200, R"({"status":"duplicate"})");
                   }
                 }
                 s->reports.push_back(Report{key->get<std::string>(), r.Body, 1});
                 return Reply::JSON(201, R"({"status":"created"})");
               });
}

std::vector<FakeReceiptSync::Report> FakeReceiptSync::Reports() const {
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

void FakeReceiptSync::FailNext(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  for (Reply& r : replies) state_->failures.push_back(std::move(r));
}

void FakeReceiptSync::FailAll(int status) {
  std::lock_guard lock(state_->mu);
  state_->failAll = status;
}

}  // namespace viza::testing::fakecloud
