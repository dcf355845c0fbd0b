// The record of every realtime channel message, both directions, and the
// lenient extraction of jobs, ids and the device from a received one.
//
// Raw fields hold the member's JSON text exactly as received (a JSON null
// is kept as "null"); empty means the member was absent.
//
// Thread-safety: plain values and free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace viza::connect {

struct WSMessage {
  std::string Type;
  std::string SessionID;
  int64_t Revision = 0;
  std::string Payload;
  std::string Job;
  std::string Jobs;
  std::string JobID;
  std::string Mode;
  std::string Reason;
  std::string Void;
  std::string Diagnostics;  // raw diagnostics object
  std::string Device;
};

// Decodes one received text; anything but a JSON object whose typed members
// have their types fails.
base::Result<WSMessage> DecodeWSMessage(std::string_view text);
// The JSON text: "type" always, the others when not empty (not 0).
std::string EncodeWSMessage(const WSMessage& m);

// The id text of a raw value: a string's text, a number as written, empty
// for anything else (blank and null included).
std::string RawID(std::string_view raw);
// "job" when neither blank nor null, else "payload" unchanged.
std::string MessageJob(const WSMessage& m);
// The job list of "jobs" or of "payload" (itself a list or holding "jobs").
std::vector<std::string> MessageJobs(const WSMessage& m);
// "job_id", else "job_id" of a "payload" object.
std::string MessageJobID(const WSMessage& m);

struct DeviceInfo {
  std::string ID;
  std::string Name;
};
// The "device" object; none for blank, null or anything not an object.
std::optional<DeviceInfo> DecodeDeviceInfo(std::string_view raw);

}  // namespace viza::connect
