/*
 * Computes the settings, retry delays, permanent-error verdicts and log texts that the label and
 * receipt queues share. Nothing here keeps state: each result depends on the arguments alone.
 * RetryBackoff does not check its settings, so they should pass through SpoolerConfigWithDefaults
 * first. Both sets of log texts come from one builder, so a wording changed there changes for both
 * queues.
 */
#include "internal/modules/print/spooler_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/base/strings.h"

namespace viza::print {

SpoolerConfig SpoolerConfigWithDefaults(SpoolerConfig cfg) {
  // The defaults are the member initialisers of SpoolerConfig, so they are changed there and not
  // here.
  const SpoolerConfig d;
  if (cfg.Workers < 1) cfg.Workers = d.Workers;
  if (cfg.MaxRetries < 1) cfg.MaxRetries = d.MaxRetries;
  // Durations count in nanoseconds, so even 1ns is kept. Base and cap are checked separately; a
  // base above the cap makes every delay equal the cap.
  if (cfg.RetryBase.count() < 1) cfg.RetryBase = d.RetryBase;
  if (cfg.RetryCap.count() < 1) cfg.RetryCap = d.RetryCap;
  if (cfg.RetryTickInterval.count() < 1) cfg.RetryTickInterval = d.RetryTickInterval;
  return cfg;
}

std::chrono::nanoseconds RetryBackoff(const SpoolerConfig& cfg, int attempts) {
  // With the defaults, attempts 1 gives 2s, 5 gives 32s, and 6 gives 64s, cut to 60s. However high
  // the cap, the delay stops growing at 32 times the base.
  const int k = std::min(std::max(attempts - 1, 0), 5);
  const double d = static_cast<double>(cfg.RetryBase.count()) * std::pow(2.0, k);
  const double cap = static_cast<double>(cfg.RetryCap.count());
  // Capped while still a double, so a large base cannot overflow an integer multiplication.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(cap, d)));
}

bool IsPermanentPrintError(std::string_view errText) {
  const std::string lower = base::ToLowerASCII(errText);
  // Entries must be lower case, since only the error text is lowered. They match anywhere in it:
  // "Printer NOT FOUND" is permanent, an empty text is not.
  static constexpr std::array<std::string_view, 6> kWords = {"unsupported media", "invalid label",
                                                             "unknown printer",   "not found",
                                                             "permission denied", "access denied"};
  return std::ranges::any_of(
      kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

namespace {

// spooler names the queue ("print" spooler, "print" job retrying); jobKind
// goes before "job", "jobs" and "printed key" where the queue says which
// jobs (empty: none); image is what its cached image is ("rendered" image).
QueueLogTexts MakeQueueLogTexts(std::string_view spooler, std::string_view jobKind,
                                std::string_view image) {
  // "receipt job", or plain "job" for a queue that does not say.
  auto kinded = [&](std::string_view what) {
    return jobKind.empty() ? std::string(what) : fmt::format("{} {}", jobKind, what);
  };
  const std::string job = kinded("job");
  const std::string jobs = kinded("jobs");
  // Designated initialisers must follow the field order of QueueLogTexts; a field left out would
  // log as an empty text.
  return QueueLogTexts{
      .Started = fmt::format("{} spooler started", spooler),
      .Stopped = fmt::format("{} spooler stopped", spooler),
      .ChannelFull = fmt::format("{} channel full, job will be picked up by retry loop", job),
      .Retrying = fmt::format("{} job retrying", spooler),
      .Failed = fmt::format("{} job failed permanently", spooler),
      .Deferred = fmt::format("{} submission deferred", spooler),
      .ImageFailed = fmt::format("failed to cache {} image", image),
      .StatusFailed = fmt::format("failed to record {} job status", spooler),
      .KeyFailed = fmt::format("failed to record {}", kinded("printed key")),
      .RetryReadyFailed = fmt::format("failed to list retry-ready {}", jobs),
      .RetryingForPrinterFailed = fmt::format("failed to list retrying {} for printer", jobs),
      .RequeueOnline = fmt::format("re-queuing retrying {}, printer back online", job),
      .ResumeFailed = fmt::format("failed to resume {} from database", jobs),
      .Resuming = fmt::format("resuming {} from database", jobs),
  };
}

}  // namespace

// With no job kind, KeyFailed reads "failed to record printed key"; the receipt queue's reads
// "failed to record receipt printed key".
QueueLogTexts LabelQueueLogTexts() { return MakeQueueLogTexts("print", "", "rendered"); }
QueueLogTexts ReceiptQueueLogTexts() { return MakeQueueLogTexts("receipt", "receipt", "receipt"); }

}  // namespace viza::print
