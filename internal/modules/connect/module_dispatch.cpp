// The module's handling of realtime channel messages and the device name.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/store/settings.h"

namespace viza::connect {

namespace {
// The key under which the name is stored, read and deleted below. Renaming it would leave names
// already stored under the old key unread, and unpairing would no longer remove them.
constexpr std::string_view kSettingDeviceName = "device_name";
}  // namespace

// Best effort: without a bus nothing happens, and a refusal by the bus is logged, not returned.
// The background context keeps a cancelled caller from cancelling the event with it.
template <class T>
void Module::publish(const events::Topic<T>& topic, T payload) {
  if (!bus_) return;
  if (base::Status st = bus_->Publish(base::Background(), topic, std::move(payload)); !st.ok()) {
    logger_.Warn("publish failed", {{"topic", std::string(topic.Name())}, {"error", st.error()}});
  }
}

void Module::publish(const events::Topic<void>& topic) {
  if (!bus_) return;
  if (base::Status st = bus_->Publish(base::Background(), topic); !st.ok()) {
    logger_.Warn("publish failed", {{"topic", std::string(topic.Name())}, {"error", st.error()}});
  }
}

// Acknowledges first, then hands the job to the bus. A failed acknowledgement is only logged and
// the job still goes out, so a job can be printed while the channel is down.
void Module::handleJob(std::string_view raw) {
  auto job = print::ParseCloudJob(raw);
  if (!job.ok()) {
    logger_.Error("parse job.new", {{"error", job.error()}});
    return;
  }
  // The acknowledgement and the failure report both name the job by its id, so a job without one
  // is dropped before either is sent.
  if (job->ID.empty()) {
    logger_.Error("parse job.new", {{"error", "job has no id"}});
    return;
  }
  const base::Context ctx = base::Background();
  if (base::Status st = wsClient_->SendJobAck(ctx, job->ID); !st.ok()) {
    logger_.Warn("job ack failed", {{"job_id", job->ID}, {"error", st.error()}});
  }
  const std::string id = job->ID;
  const std::string kind = job->Kind;
  if (bus_) {
    // Published directly rather than through publish(), which would swallow the very failure that
    // has to be reported to the cloud.
    if (base::Status st = bus_->Publish(ctx, print::kTopicJobReceived, *job); !st.ok()) {
      // The cloud holds the job as delivered: tell it the job failed here,
      // so it is rerouted instead of waiting for a print that never comes.
      logger_.Error("cloud print job not delivered", {{"job_id", id}, {"error", st.error()}});
      if (base::Status sent = wsClient_->SendJobStatus(
              ctx, id, "failed", "not delivered: " + st.error().Message(), job->Attempts);
          !sent.ok()) {
        logger_.Warn("job status failed", {{"job_id", id}, {"error", sent.error()}});
      }
      return;
    }
  }
  logger_.Info("cloud print job received", {{"job_id", id}, {"kind", kind}});
}

void Module::HandleWSMessage(const WSMessage& m) {
  const std::string& t = m.Type;
  if (t == "job.new") {
    handleJob(MessageJob(m));
  } else if (t == "jobs.pending") {
    // The jobs go out in list order. One that cannot be parsed is logged and dropped inside
    // handleJob, and the rest still follow.
    for (const std::string& raw : MessageJobs(m)) handleJob(raw);
  } else if (t == "job.cancel") {
    std::string id = MessageJobID(m);
    if (id.empty()) return;
    logger_.Info("cloud print job cancelled (rerouted)", {{"job_id", id}, {"reason", m.Reason}});
    publish(print::kTopicJobCancel, std::move(id));
  } else if (t == "job.update") {
    auto job = print::ParseCloudJob(MessageJob(m));
    if (!job.ok()) {
      logger_.Warn("parse job.update", {{"error", job.error()}});
      return;
    }
    publish(print::kTopicJobUpdate, std::move(job).value());
  } else if (t == "job.failover") {
    auto job = print::ParseCloudJob(MessageJob(m));
    if (!job.ok()) {
      logger_.Error("parse job.failover", {{"error", job.error()}});
      return;
    }
    // The message's own reason wins; the job's fills in when that is empty. It has to be picked
    // before the job is moved into the event.
    std::string reason = m.Reason.empty() ? job->FailoverReason : m.Reason;
    logger_.Warn("cloud print job failed over to this device",
                 {{"job_id", job->ID}, {"mode", m.Mode}, {"reason", reason}});
    publish(print::kTopicJobFailover,
            print::CloudFailover{std::move(job).value(), m.Mode, std::move(reason)});
  } else if (t == "void.updated") {
    if (m.Void.empty()) {
      logger_.Warn("void.updated without a void");
      return;
    }
    publish(kTopicVoidUpdated, m.Void);
  } else if (t == "voids.changed") {
    publish(kTopicVoidsChanged);
  } else if (t == "heartbeat.ack") {
    // Every acknowledgement may carry the name: SetDeviceName ignores a blank or unchanged one, so
    // repeats write and publish nothing.
    if (auto device = DecodeDeviceInfo(m.Device)) SetDeviceName(base::Background(), device->Name);
  } else if (t == "config.updated") {
    // Bounded by the running set rather than a bare background context, so
    // Stop is not held up by a sync the reader is still running.
    base::Context ctx;
    {
      // Only the copy is made under the lock; the sync runs after its release, so cancelMu_ is not
      // held meanwhile.
      std::lock_guard lock(cancelMu_);
      ctx = tasksCtx_;
    }
    if (base::Status st = stationSync_->Sync(ctx); !st.ok()) {
      logger_.Warn("config sync after update failed", {{"error", st.error()}});
    }
    // Published even when the sync failed, and after it, so that subscribers reading the station
    // mirror find the result of the attempt.
    publish(kTopicConfigUpdated);
  } else if (t == "device.revoked") {
    handleDeviceRevoked();
  } else if (t == "pay_session.updated") {
    // Revision 0 is valid; only a negative one or a missing session id drops the message.
    if (m.SessionID.empty() || m.Revision < 0) return;
    publish(kTopicPosPayUpdated, m);
  }
}

// Trims first, so outer spaces do not count, then counts code points rather than bytes.
// NextCodePoint moves pos forward, which is what ends the loop.
base::Result<std::string> ValidateDeviceName(std::string_view name) {
  std::string_view trimmed = base::TrimASCIISpace(name);
  if (trimmed.empty()) return base::Error(kDeviceNameBlank);
  size_t chars = 0;
  for (size_t pos = 0; pos < trimmed.size();) {
    base::NextCodePoint(trimmed, pos);
    ++chars;
  }
  if (chars > kDeviceNameMaxChars) return base::Error(kDeviceNameTooLong);
  return std::string(trimmed);
}

std::string Module::DeviceName() const {
  std::shared_lock lock(deviceNameMu_);
  return deviceName_;
}

// The write lock spans both memory and store, so two callers store their names in the order they
// set them. deviceNameMu_ is held only for the swap, so DeviceName() never waits for the store.
void Module::SetDeviceName(const base::Context& ctx, std::string_view name) {
  std::string trimmed(base::TrimASCIISpace(name));
  if (trimmed.empty()) return;
  {
    std::lock_guard write(deviceNameWriteMu_);
    {
      std::unique_lock lock(deviceNameMu_);
      if (deviceName_ == trimmed) return;
      deviceName_ = trimmed;
    }
    if (db_) {
      // A failed write costs only the stored copy: the name stays in memory and is still
      // announced.
      if (base::Status st = store::Settings(*db_).SetString(ctx, kSettingDeviceName, trimmed);
          !st.ok()) {
        logger_.Warn("persist device name", {{"error", st.error()}});
      }
    }
  }
  // Announced after both locks are released, so that a subscriber may call DeviceName() or
  // SetDeviceName() without deadlock.
  publish(kTopicDeviceNameChanged, std::move(trimmed));
}

// Nothing changes locally until the cloud has accepted the name. The cloud's spelling is adopted,
// or the validated input when the answer has no name.
base::Status Module::Rename(const base::Context& ctx, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(std::string valid, ValidateDeviceName(name));
  BASE_ASSIGN_OR_RETURN(VizaDeviceInfo info, apiClient_->RenameDevice(ctx, valid));
  SetDeviceName(ctx, info.Name.empty() ? valid : info.Name);
  return {};
}

std::string FriendlyRenameError(const base::Status& st) {
  if (st.ok()) return "";
  const base::Error& err = st.error();
  if (base::Is(err, kDeviceNameBlank)) return "Device name can't be blank.";
  if (base::Is(err, kDeviceNameTooLong)) {
    return fmt::format("Device name must be {} characters or fewer.", kDeviceNameMaxChars);
  }
  const APIError* api = AsAPIError(err);
  // An error that is neither a validation sentinel nor an API answer is read as no answer from the
  // cloud.
  if (api == nullptr) {
    return "Couldn't reach Brisko. Check this device's internet connection and try again.";
  }
  if (api->StatusCode == 400) {
    // From the most specific text to the least: the field's own error, the first validation error,
    // the body's message, then a fixed sentence.
    if (std::string field = api->FieldError("name"); !field.empty()) return field;
    if (auto errs = api->ValidationErrors(); !errs.empty()) return errs.front();
    if (std::string msg = api->BodyMessage(); !msg.empty()) return msg;
    return fmt::format("That name wasn't accepted. Use 1\u2013{} characters.", kDeviceNameMaxChars);
  }
  if (api->StatusCode == 409) {
    return "This device has been revoked in Brisko Vuzur. Pair it again to rename it.";
  }
  if (api->StatusCode < 500) return "Rename failed: " + api->Error();
  return "Brisko is temporarily unavailable. Please try again in a moment.";
}

// Fills memory only: nothing is published or written back, and a missing key or failed read leaves
// the name as it was.
void Module::hydrateDeviceName(const base::Context& ctx) {
  if (!db_) return;
  base::Result<std::optional<std::string>> value =
      store::Settings(*db_).GetString(ctx, kSettingDeviceName);
  if (!value.ok()) {
    logger_.Warn("hydrate device name", {{"error", value.error()}});
    return;
  }
  if (!value->has_value()) return;
  std::unique_lock lock(deviceNameMu_);
  deviceName_ = std::move(**value);
}

void Module::ensureDeviceName(const base::Context& ctx) {
  if (!DeviceName().empty()) return;
  auto info = apiClient_->GetDevice(ctx);
  if (!info.ok()) {
    logger_.Info("device name not fetched; heartbeat will bring it", {{"error", info.error()}});
    return;
  }
  SetDeviceName(ctx, info->Name);
}

// Takes the locks in the same order as SetDeviceName. Holding the write lock through the delete
// keeps a name set meanwhile from being deleted from the store.
void Module::clearDeviceName(const base::Context& ctx) {
  std::lock_guard write(deviceNameWriteMu_);
  {
    std::unique_lock lock(deviceNameMu_);
    deviceName_.clear();
  }
  if (!db_) return;
  base::Status st = store::Settings(*db_).Delete(ctx, kSettingDeviceName);
  if (!st.ok()) logger_.Warn("clear device name", {{"error", st.error()}});
}

}  // namespace viza::connect
