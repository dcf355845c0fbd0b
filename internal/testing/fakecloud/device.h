// The device side of the fake cloud: this till's record (GET and PATCH
// /v1/api/viza/device/), the REST heartbeat, the printer registry (register,
// list, status) and the print-activity upload.
//
//   auto cloud = FakeCloud::Start();
//   FakeDeviceCloud device(*cloud);
//   device.SetDevice(R"(7)", "Front till");     // the id as raw JSON
//   device.SetStationEvidenceVersion(std::nullopt);
//
// The heartbeat answers {"ok":true,"device":{...}} with the record; a PATCH
// with a blank name answers 400 {"name":["This field may not be blank."]}.
// Registration keys printers by address: the same address answers the same
// id with "created": false. A status post answers "updated" with the number
// of sent ids the registry holds (ids compare without regard to case).
//
// Routes are registered when constructed; a test may still script a path
// afterwards (a later registration wins). Thread-safety: every method may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeDeviceCloud {
 public:
  explicit FakeDeviceCloud(FakeCloud& cloud);
  ~FakeDeviceCloud();
  FakeDeviceCloud(const FakeDeviceCloud&) = delete;
  FakeDeviceCloud& operator=(const FakeDeviceCloud&) = delete;

  // The record: idJSON is the id as raw JSON ("7" or "\"d-7\"").
  void SetDevice(std::string idJSON, std::string name);
  std::string DeviceName() const;

  // The "diagnostics" member of every heartbeat, as raw JSON ("" when absent).
  std::vector<std::string> HeartbeatDiagnostics() const;

  struct RegisteredPrinter {
    std::string ID;
    std::string Name;
    std::string Address;
    std::string Driver;
    std::string PrinterType;
    std::string Connection;
  };
  // The registry, in order of first registration.
  std::vector<RegisteredPrinter> Printers() const;
  // The cloud loses the printer: no longer listed nor matched by status.
  void ForgetPrinter(std::string_view id);
  // Makes the printer list answer this status (0: normal).
  void FailPrinterList(int status);
  // Whether status answers carry "updated" (on by default).
  void CountStatusUpdates(bool on);
  // Every status post's statuses, as raw JSON lists.
  std::vector<std::string> StatusPosts() const;

  // "station_evidence_version" of print-activity answers; left out when none.
  void SetStationEvidenceVersion(std::optional<int64_t> version);
  // The "job_id" of every uploaded row, in order, over all uploads.
  std::vector<std::string> UploadedJobs() const;
  int Uploads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
