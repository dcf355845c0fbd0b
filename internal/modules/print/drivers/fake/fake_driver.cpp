/*
 * Imitates a print system in memory. The print operations all end in record, which logs the call,
 * then applies a failure set for the printer, and otherwise queues a job when the options carry a
 * document name. The job operations find that job again through findLocked, by printer and
 * reference together. One mutex guards all the state, and one condition variable serves both the
 * held calls and WaitForCalls.
 */
#include "internal/modules/print/drivers/fake/fake_driver.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/textform.h"

namespace viza::print::drivers {
namespace {

base::Error NotFound(std::string_view printer) {
  return base::WrapWithText(kPrinterNotFound,
                            fmt::format("printer {} not found", base::Quote(printer)));
}

}  // namespace

// Names are not compared with those already added: the same name added twice is listed twice by
// Discover.
void FakeDriver::AddPrinter(const std::string& name, bool isDefault) {
  std::lock_guard lock(mu_);
  printers_.emplace_back(name, isDefault);
}

// A status may be set before its printer is added, but Status answers "not found" until AddPrinter
// has run.
void FakeDriver::SetStatus(const std::string& name, PrinterStatus status) {
  std::lock_guard lock(mu_);
  statuses_[name] = std::move(status);
}

void FakeDriver::FailPrints(const std::string& name, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    // insert_or_assign replaces an earlier failure and, unlike operator[], needs no
    // default-constructed Error.
    failures_.insert_or_assign(name, *err);
  } else {
    failures_.erase(name);
  }
}

void FakeDriver::SetJobState(const std::string& ref, const std::string& state) {
  std::lock_guard lock(mu_);
  // Matches by reference alone, so jobs with this reference change on every printer; an unknown
  // reference changes nothing.
  for (Job& j : jobs_) {
    if (j.ref == ref) j.state = state;
  }
}

void FakeDriver::RemoveJob(const std::string& ref) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const Job& j) { return j.ref == ref; });
}

std::vector<FakeDriver::PrintCall> FakeDriver::Calls() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so a test can walk it while workers go on printing.
  return calls_;
}

std::vector<FakeDriver::Job> FakeDriver::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

bool FakeDriver::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // wait_for lets go of the mutex while it waits, so record can append. The result is the
  // condition's last value: false after a timeout, true at once when n is 0.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

base::Result<std::vector<PrinterInfo>> FakeDriver::Discover(const base::Context& ctx) {
  BASE_TRY(ctx.Err());
  std::unique_lock lock(mu_);
  // Without a hold the count goes up and down under one lock, so Discovering sees only calls that
  // are really waiting.
  ++discovering_;
  while (holdDiscover_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  --discovering_;
  // The loop also ends when the context does, so it is asked again. The count is lowered first,
  // which keeps it balanced on this early return.
  BASE_TRY(ctx.Err());
  if (discoverFailure_) return *discoverFailure_;
  std::vector<PrinterInfo> out;
  for (const auto& [name, isDefault] : printers_) {
    auto st = statuses_.find(name);
    out.push_back(PrinterInfo{
        name, std::string(kOSDriverID), isDefault, st == statuses_.end() || st->second.Online, {}});
  }
  return out;
}

void FakeDriver::HoldDiscover(bool held) {
  std::lock_guard lock(mu_);
  holdDiscover_ = held;
  // Wakes waiting calls at once instead of at their next look at the context.
  cv_.notify_all();
}

int FakeDriver::Discovering() const {
  std::lock_guard lock(mu_);
  return discovering_;
}

void FakeDriver::FailDiscover(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  discoverFailure_ = std::move(err);
}

std::string FakeDriver::ID() const { return std::string(kOSDriverID); }

void FakeDriver::HoldPrints(bool held) {
  std::lock_guard lock(mu_);
  holdPrints_ = held;
  cv_.notify_all();
}

// The shared path of the print operations. The order of its steps decides what a test sees: a call
// that is cancelled or names an unknown printer leaves no trace, a call that fails by FailPrints
// is in Calls but not in Jobs, and a successful one is in Jobs only if it has a document name.
base::Status FakeDriver::record(const base::Context& ctx, Kind kind, std::string_view printer,
                                std::span<const uint8_t> bytes, const PrintOpts& opts) {
  std::unique_lock lock(mu_);
  // The context has no wake-up of its own here, so a held call looks at it
  // every few milliseconds.
  while (holdPrints_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  BASE_TRY(ctx.Err());
  bool known = std::any_of(printers_.begin(), printers_.end(),
                           [&](const auto& p) { return p.first == printer; });
  if (!known) return NotFound(printer);
  calls_.push_back(PrintCall{kind, std::string(printer), {bytes.begin(), bytes.end()}, opts});
  // Wakes WaitForCalls, also for a call that is about to return a set failure.
  cv_.notify_all();
  if (auto f = failures_.find(printer); f != failures_.end()) return f->second;
  if (!opts.DocumentName.empty()) {
    jobs_.push_back(Job{std::string(printer), opts.DocumentName, std::string(kOSJobSubmitted)});
  }
  return {};
}

base::Status FakeDriver::Print(const base::Context& ctx, std::string_view printer,
                               std::span<const uint8_t> png, const PrintOpts& opts) {
  BASE_TRY(ctx.Err());
  return record(ctx, Kind::kPNG, printer, png, opts);
}

base::Status FakeDriver::PrintPDF(const base::Context& ctx, std::string_view printer,
                                  std::span<const uint8_t> pdf, const PrintOpts& opts) {
  BASE_TRY(ctx.Err());
  return record(ctx, Kind::kPDF, printer, pdf, opts);
}

base::Status FakeDriver::PrintRaw(const base::Context& ctx, std::string_view printer,
                                  std::span<const uint8_t> raw, const PrintOpts& opts) {
  BASE_TRY(ctx.Err());
  return record(ctx, Kind::kRaw, printer, raw, opts);
}

// An ended context and an unknown printer both come back as an offline status inside an Ok result,
// with the reason in Error.
base::Result<PrinterStatus> FakeDriver::Status(const base::Context& ctx, std::string_view printer) {
  std::lock_guard lock(mu_);
  PrinterStatus st;
  st.LastSeen = base::Now();
  if (ctx.Done()) {
    st.Error = ctx.Err().error().Message();
    return st;
  }
  bool known = std::any_of(printers_.begin(), printers_.end(),
                           [&](const auto& p) { return p.first == printer; });
  if (!known) {
    st.Error = NotFound(printer).Message();
    return st;
  }
  if (auto it = statuses_.find(printer); it != statuses_.end()) {
    st = it->second;
    // The time given to SetStatus is overwritten, so LastSeen tells when the status was asked for.
    st.LastSeen = base::Now();
    return st;
  }
  st.Online = true;
  return st;
}

// The caller must hold mu_. The pointer leads into jobs_, so it is good only until the lock is
// released or the vector changes. Two jobs with the same printer and reference give nullptr, just
// as none does.
FakeDriver::Job* FakeDriver::findLocked(std::string_view printer, std::string_view ref) {
  Job* found = nullptr;
  int count = 0;
  for (Job& j : jobs_) {
    if (j.printer == printer && j.ref == ref) {
      found = &j;
      ++count;
    }
  }
  return count == 1 ? found : nullptr;
}

base::Status FakeDriver::CancelJob(const base::Context& ctx, std::string_view printer,
                                   std::string_view jobRef) {
  // The reference is checked before the context, so a malformed one gives kInvalidJobReference
  // even when the context has ended.
  BASE_TRY(CheckJobReference(jobRef));
  BASE_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  Job* j = findLocked(printer, jobRef);
  if (j == nullptr) return kJobNotUnique;
  // Compares addresses, so just the job that was found goes.
  std::erase_if(jobs_, [&](const Job& x) { return &x == j; });
  return {};
}

base::Result<std::string> FakeDriver::JobStatus(const base::Context& ctx, std::string_view printer,
                                                std::string_view jobRef) {
  BASE_TRY(CheckJobReference(jobRef));
  BASE_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  Job* j = findLocked(printer, jobRef);
  // A missing or ambiguous job is an answer here, while CancelJob, HoldJob and ResumeJob return
  // kJobNotUnique for it.
  if (j == nullptr) return std::string(kOSJobUnconfirmed);
  return j->state;
}

// With an empty DocumentName the print queues no job, and the empty reference returned is one the
// job operations refuse.
TrackedPrint FakeDriver::PrintTracked(const base::Context& ctx, std::string_view printer,
                                      std::span<const uint8_t> png, const PrintOpts& opts) {
  return TrackedPrint{opts.DocumentName, Print(ctx, printer, png, opts)};
}

base::Status FakeDriver::HoldJob(const base::Context& ctx, std::string_view printer,
                                 std::string_view jobRef) {
  BASE_TRY(CheckJobReference(jobRef));
  BASE_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  Job* j = findLocked(printer, jobRef);
  if (j == nullptr) return kJobNotUnique;
  // Only the flag changes: JobStatus goes on reporting the same state for a held job.
  j->held = true;
  return {};
}

base::Status FakeDriver::ResumeJob(const base::Context& ctx, std::string_view printer,
                                   std::string_view jobRef) {
  BASE_TRY(CheckJobReference(jobRef));
  BASE_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  Job* j = findLocked(printer, jobRef);
  if (j == nullptr) return kJobNotUnique;
  j->held = false;
  return {};
}

}  // namespace viza::print::drivers
