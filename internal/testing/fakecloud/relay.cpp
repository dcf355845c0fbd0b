/*
 * Answers the relay POST from a single script that the setters rewrite under a mutex. Each request
 * works on its own copy of the script, so a setter called meanwhile changes only later answers.
 * The script stays in force until it is changed; nothing is used up by a request.
 */
#include "internal/testing/fakecloud/relay.h"

#include <nlohmann/json.hpp>

namespace viza::testing::fakecloud {

FakeRelay::FakeRelay(FakeCloud& cloud) {
  // The responder holds the script by shared pointer, so it stays valid for
  // the server's life even when this object goes first.
  auto mu = mu_;
  auto script = script_;
  cloud.Handle("POST", kRelayPath, [mu, script](const RecordedRequest& req) {
    Script s;
    {
      // The lock covers just the copy; the reply is built without it.
      std::lock_guard lock(*mu);
      s = *script;
    }
    Reply r;
    // Set before the status check, so failures are delayed as well.
    r.Delay = s.delay;
    if (s.status != 200) {
      r.Status = s.status;
      r.Body = R"({"error":"relay refused"})";
      return r;
    }
    // A body that is no JSON object still gets an answer, with empty key and station.
    nlohmann::json in = nlohmann::json::parse(req.Body, nullptr, false);
    nlohmann::json out = {{"route", s.route}};
    if (s.route == "remote") {
      out["job"] = {{"id", s.jobID},
                    {"kind", "station_ticket"},
                    {"status", s.jobStatus},
                    {"idempotency_key", in.is_object() ? in.value("idempotency_key", "") : ""},
                    {"station_id", in.is_object() ? in.value("station_id", "") : ""},
                    {"failover_state", s.failoverState},
                    {"failover_reason", s.failoverReason}};
      out["target_device"] = {{"id", "dev-host"}, {"name", s.host}, {"online", true}};
    } else {
      out["job"] = nullptr;
    }
    r.Body = out.dump();
    return r;
  });
}

void FakeRelay::AnswerRemote(std::string jobID, std::string status, std::string hostName,
                             std::string failoverState, std::string failoverReason) {
  std::lock_guard lock(*mu_);
  // Clears an earlier Fail, which would otherwise win over the route.
  script_->status = 200;
  script_->route = "remote";
  script_->jobID = std::move(jobID);
  script_->jobStatus = std::move(status);
  script_->host = std::move(hostName);
  script_->failoverState = std::move(failoverState);
  script_->failoverReason = std::move(failoverReason);
}

void FakeRelay::AnswerLocal() {
  std::lock_guard lock(*mu_);
  script_->status = 200;
  script_->route = "local";
}

void FakeRelay::Fail(int status) {
  std::lock_guard lock(*mu_);
  // The route and job fields stay, so Fail(200) brings back the answer scripted last.
  script_->status = status;
}

void FakeRelay::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(*mu_);
  script_->delay = d;
}

}  // namespace viza::testing::fakecloud
