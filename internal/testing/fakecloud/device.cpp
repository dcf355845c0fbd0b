/*
 * Answers the device side of the cloud from memory: the device's name, heartbeats, printer
 * registration and status, and print activity. The constructor gives the FakeCloud one handler per
 * route, and each handler shares ownership of a single State, so that state outlives this object
 * for as long as a handler is kept. Handlers that read a body parse it before locking, then record
 * and answer under the State's mutex. The accessors take the same mutex and return copies, while
 * the setters change how later requests are answered.
 */
#include "internal/testing/fakecloud/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"

namespace viza::testing::fakecloud {

namespace {

// Reads leniently: a missing key, a value that is not a string or a `j` that is not an object all
// give "", so {"name":5} counts as no name.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Everything here is guarded by `mu`. The two helpers don't lock, because their callers already
// hold the mutex and it is not recursive.
struct FakeDeviceCloud::State {
  mutable std::mutex mu;
  // Raw JSON text, quotes included, so a test can also make the id a number.
  std::string deviceID = R"("dev-1")";
  std::string deviceName;
  // One entry per heartbeat, empty when it carried no diagnostics.
  std::vector<std::string> heartbeats;
  std::vector<RegisteredPrinter> printers;
  // Only goes up, so the ID of a forgotten printer is not handed out again.
  int printerSerial = 0;
  // 0 lets the printer list succeed; any other value is the HTTP status it fails with.
  int listFailure = 0;
  bool countUpdates = true;
  std::vector<std::string> statusPosts;
  std::optional<int64_t> evidenceVersion = 1;
  std::vector<std::string> uploaded;
  int uploads = 0;

  // The id goes in verbatim and the name is escaped: 7 and Bar give {"id":7,"name":"Bar"}.
  std::string deviceJSON() const {
    return fmt::format(R"({{"id":{},"name":{}}})", deviceID, nlohmann::json(deviceName).dump());
  }
  bool known(std::string_view id) const {
    return std::any_of(printers.begin(), printers.end(),
                       [&](const RegisteredPrinter& p) { return base::EqualFoldASCII(p.ID, id); });
  }
};

FakeDeviceCloud::FakeDeviceCloud(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  auto s = state_;
  cloud.Handle("GET", "/v1/api/viza/device/", [s](const RecordedRequest&) {
    std::lock_guard lock(s->mu);
    return Reply::JSON(200, s->deviceJSON());
  });
  cloud.Handle("PATCH", "/v1/api/viza/device/", [s](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    if (!body.is_object()) return Reply::JSON(400, R"({"detail":"JSON parse error"})");
    // Trimmed before the check, so "  Bar " is stored as "Bar", and a name of spaces alone is
    // refused with the old one kept.
    std::string name(base::TrimASCIISpace(TextOf(body, "name")));
    if (name.empty()) return Reply::JSON(400, R"({"name":["This field may not be blank."]})");
    std::lock_guard lock(s->mu);
    s->deviceName = name;
    return Reply::JSON(200, s->deviceJSON());
  });
  // A body that is not JSON still counts as a heartbeat and gets a 200.
  cloud.Handle("POST", "/v1/api/viza/heartbeat/", [s](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    std::lock_guard lock(s->mu);
    std::string diag;
    if (body.is_object() && body.contains("diagnostics")) diag = body["diagnostics"].dump();
    s->heartbeats.push_back(std::move(diag));
    return Reply::JSON(200, R"({"ok":true,"device":)" + s->deviceJSON() + "}");
  });
  cloud.Handle("POST", "/v1/api/viza/printers/register/", [s](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    if (!body.is_object()) return Reply::JSON(400, R"({"detail":"JSON parse error"})");
    RegisteredPrinter p{"",
                        TextOf(body, "name"),
                        TextOf(body, "address"),
                        TextOf(body, "driver"),
                        TextOf(body, "printer_type"),
                        TextOf(body, "connection")};
    std::lock_guard lock(s->mu);
    // The address is the printer's identity, compared exactly. Registering it again replaces the
    // other fields but keeps the ID, and answers 200 where a new printer gets 201.
    for (RegisteredPrinter& have : s->printers) {
      if (have.Address == p.Address) {
        p.ID = have.ID;
        have = p;
        return Reply::JSON(200, fmt::format(R"({{"id":"{}","created":false}})", p.ID));
      }
    }
    // The serial is padded to twelve digits, so the first printer's ID ends in 000000000001.
    p.ID = fmt::format("00000000-0000-4000-8000-{:012d}", ++s->printerSerial);
    s->printers.push_back(p);
    return Reply::JSON(201, fmt::format(R"({{"id":"{}","created":true}})", p.ID));
  });
  cloud.Handle("GET", "/v1/api/viza/printers/", [s](const RecordedRequest&) {
    std::lock_guard lock(s->mu);
    if (s->listFailure != 0) return Reply::JSON(s->listFailure, R"({"detail":"list failed"})");
    nlohmann::json list = nlohmann::json::array();
    for (const RegisteredPrinter& p : s->printers) {
      list.push_back({{"id", p.ID}, {"name", p.Name}, {"address", p.Address}});
    }
    return Reply::JSON(200, list.dump());
  });
  cloud.Handle("POST", "/v1/api/viza/printers/status/", [s](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body.contains("statuses") || !body["statuses"].is_array()) {
      return Reply::JSON(400, R"({"statuses":["This field is required."]})");
    }
    std::lock_guard lock(s->mu);
    // Recorded before any counting, so a test sees the post even when its printers are unknown.
    s->statusPosts.push_back(body["statuses"].dump());
    int updated = 0;
    for (const auto& st : body["statuses"]) {
      // Counts entries, not printers: one known printer listed twice adds 2, an unknown ID adds
      // nothing.
      if (st.is_object() && s->known(TextOf(st, "printer_id"))) ++updated;
    }
    if (!s->countUpdates) return Reply::JSON(200, "{}");
    return Reply::JSON(200, fmt::format(R"({{"updated":{}}})", updated));
  });
  cloud.Handle("POST", "/v1/api/viza/print-activity/", [s](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body.contains("jobs") || !body["jobs"].is_array()) {
      return Reply::JSON(400, R"({"jobs":["This field is required."]})");
    }
    std::lock_guard lock(s->mu);
    // Counts posts, while `uploaded` grows by rows: one post with two job objects adds 1 here and
    // 2 there.
    ++s->uploads;
    for (const auto& row : body["jobs"]) {
      if (row.is_object()) s->uploaded.push_back(TextOf(row, "job_id"));
    }
    // The number accepted is the length of the whole array, including rows that are not objects
    // and were skipped above.
    nlohmann::json answer = {{"accepted", body["jobs"].size()}};
    // With no version set, the field is left out rather than sent as null.
    if (s->evidenceVersion) answer["station_evidence_version"] = *s->evidenceVersion;
    return Reply::JSON(200, answer.dump());
  });
}

FakeDeviceCloud::~FakeDeviceCloud() = default;

// `idJSON` must be valid JSON by itself, such as "\"dev-2\"" with its inner quotes, since it is
// pasted into the answers.
void FakeDeviceCloud::SetDevice(std::string idJSON, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->deviceID = std::move(idJSON);
  state_->deviceName = std::move(name);
}

std::string FakeDeviceCloud::DeviceName() const {
  std::lock_guard lock(state_->mu);
  return state_->deviceName;
}

std::vector<std::string> FakeDeviceCloud::HeartbeatDiagnostics() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}

std::vector<FakeDeviceCloud::RegisteredPrinter> FakeDeviceCloud::Printers() const {
  std::lock_guard lock(state_->mu);
  return state_->printers;
}

// Matches the ID without regard to ASCII case. A later registration of the same address is then a
// new printer with a new ID.
void FakeDeviceCloud::ForgetPrinter(std::string_view id) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->printers,
                [&](const RegisteredPrinter& p) { return base::EqualFoldASCII(p.ID, id); });
}

void FakeDeviceCloud::FailPrinterList(int status) {
  std::lock_guard lock(state_->mu);
  state_->listFailure = status;
}

// When off, status posts are still checked and recorded, but the answer is {} without a count.
void FakeDeviceCloud::CountStatusUpdates(bool on) {
  std::lock_guard lock(state_->mu);
  state_->countUpdates = on;
}

std::vector<std::string> FakeDeviceCloud::StatusPosts() const {
  std::lock_guard lock(state_->mu);
  return state_->statusPosts;
}

void FakeDeviceCloud::SetStationEvidenceVersion(std::optional<int64_t> version) {
  std::lock_guard lock(state_->mu);
  state_->evidenceVersion = version;
}

std::vector<std::string> FakeDeviceCloud::UploadedJobs() const {
  std::lock_guard lock(state_->mu);
  return state_->uploaded;
}

int FakeDeviceCloud::Uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

}  // namespace viza::testing::fakecloud
