/*
 * Turns job, ledger and time records into the strings, colours and button choices of the job
 * screens. ReadJobFields decodes a label job's payload and spec, and DescribeJob joins the result
 * with the job itself; DescribeActivity does the same for ledger rows, taking its title from
 * activityName. The zero time stands for "no age" throughout: parseShippingTime returns it for
 * unreadable text, timeAgo shows it as empty and RedrawWhenAgesChange passes over it.
 */
#include "internal/ui/panels/print/job_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/base/strings.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/ui/components/time_format.h"

namespace viza::ui::print {

namespace vp = viza::print;

// Limits are tested from the smallest up, so a future time, whose elapsed is negative, already
// stops at the first one. duration_cast drops the remainder: 3599 s reads as 59 min, and exactly
// 24 h is the first age counted in days.
std::string timeAgo(base::Time created, base::Time now) {
  if (created == base::Time{}) return "";
  const auto elapsed = now - created;
  using namespace std::chrono;
  if (elapsed < 60s) return "just now";
  if (elapsed < 60min) return fmt::format("{} min ago", duration_cast<minutes>(elapsed).count());
  if (elapsed < 24h) return fmt::format("{} hr ago", duration_cast<hours>(elapsed).count());
  return fmt::format("{} days ago", duration_cast<days>(elapsed).count());
}

// Keeps the shortest wait, so a list makes one request: ages of 3 h and 90 s change in 60 min and
// 30 s, and 30 s is asked for. Later changes need another call.
void RedrawWhenAgesChange(const gui::Context& ctx, base::Time now,
                          std::span<const base::Time> created) {
  std::optional<std::chrono::nanoseconds> next;
  for (base::Time t : created) {
    if (t == base::Time{}) continue;
    const auto in = components::AgeTextChangesIn(now - t, std::chrono::hours(24));
    if (!next || in < *next) next = in;
  }
  // Only the wait is carried over to ctx.Now, since `now` may come from a different clock. With no
  // ages there is no request.
  if (next) ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(*next));
}

base::Time parseShippingTime(std::string_view text) {
  if (text.empty()) return {};
  // RFC 3339 covers the plain "...T...Z" form too.
  auto t = base::ParseRFC3339(text);
  return t.ok() ? *t : base::Time{};
}

// The cases follow the positions in kHistoryFilterItems, so both must be reordered together. Index
// 0 and anything out of range select every status.
std::string_view HistoryFilterStatus(int index) {
  switch (index) {
    case 1:
      return vp::kJobPrinted;
    case 2:
      return vp::kJobRetrying;
    case 3:
      return vp::kJobFailed;
    case 4:
      return vp::kJobPending;
    case 5:
      return vp::kJobVoided;
    default:
      return {};
  }
}

JobFields ReadJobFields(const vp::PrintJob& job) {
  const vp::LabelPayload p = vp::UnmarshalLabelPayload(job.Payload);
  const vp::LabelSpec s = vp::UnmarshalLabelSpec(job.LabelSpec);
  // Filled by position, in the order JobFields declares its members; the layout comes from the
  // spec, the other two from the payload.
  return JobFields{p.ProductName, p.BatchNumber, s.Layout};
}

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// The same statuses for which DescribeJob offers Cancel; keep the two in step.
bool IsActiveJob(const vp::PrintJob& job) {
  const std::string& s = job.Status;
  return s == vp::kJobPending || s == vp::kJobRendering || s == vp::kJobPrinting ||
         s == vp::kJobRetrying;
}

JobRowTexts DescribeJob(const vp::PrintJob& job, const JobFields& f, std::string_view printerName) {
  JobRowTexts t;
  const std::string& s = job.Status;
  constexpr gui::Color grey = gui::Rgb(0x9CA3AF), blue = gui::Rgb(0x3B82F6),
                       green = gui::Rgb(0x10B981), amber = gui::Rgb(0xF59E0B),
                       red = gui::Rgb(0xEF4444), violet = gui::Rgb(0x8B5CF6);
  using A = JobAction;
  std::vector<std::pair<A, std::string>> actions;
  // Defaults for a status without a branch below: its raw text on grey and no actions. Cancelled
  // and unconfirmed jobs set actions only, so they keep this badge.
  t.BadgeColor = grey;
  t.Badge = s;
  if (s == vp::kJobPending || s == vp::kJobRendering || s == vp::kJobPrinting) {
    t.Badge = s == vp::kJobPending ? "PENDING" : s == vp::kJobRendering ? "RENDERING" : "PRINTING";
    t.BadgeColor = s == vp::kJobPending ? grey : blue;
    actions = {{A::kCancel, "Cancel"}};
  } else if (s == vp::kJobPrinted) {
    t.Badge = "SUBMITTED";
    t.BadgeColor = green;
    actions = {{A::kReprint, "Reprint"}};
    // Voiding covers the whole job, so it is offered only while no copy has been voided.
    if (job.VoidedCopies == 0) actions.emplace_back(A::kVoid, "Void All");
  } else if (s == vp::kJobRetrying) {
    t.Badge = "RETRYING";
    t.BadgeColor = amber;
    actions = {{A::kRetry, "Retry Now"}, {A::kCancel, "Cancel"}};
  } else if (s == vp::kJobFailed) {
    t.Badge = "FAILED";
    t.BadgeColor = red;
    actions = {{A::kReprint, "Reprint"}};
  } else if (s == vp::kJobSkipped) {
    t.Badge = "SKIPPED";
    actions = {{A::kReprint, "Reprint"}};
  } else if (s == vp::kJobVoided) {
    t.Badge = "VOIDED";
    t.BadgeColor = violet;
    actions = {{A::kReprint, "Reprint"}};
  } else if (s == vp::kJobCancelled) {
    actions = {{A::kReprint, "Reprint"}};
  } else if (s == vp::kJobUnconfirmed) {
    actions = {{A::kReprint, "Reprint (may duplicate)"}};
  }
  // Shipping labels keep their badge and texts but get no buttons, whatever the status.
  if (job.ItemType.value_or("") != "shipping_label") t.Actions = std::move(actions);

  t.Title = f.ProductName.empty() ? "(untitled)" : f.ProductName;
  t.Details = fmt::format("Printer: {}  |  {}", printerName.empty() ? job.PrinterID : printerName,
                          f.Layout == "sidebyside" ? "Side-by-Side" : "Column");
  // The job's BatchID decides whether the part appears, but the text shown is the batch number
  // from the payload.
  if (present(job.BatchID)) t.Details += "  |  Batch: " + f.BatchNumber;
  if (present(job.PrintDate)) t.Details += "  |  Date: " + *job.PrintDate;
  if (s == vp::kJobRetrying || s == vp::kJobFailed) {
    t.Details += fmt::format("  |  Attempt {}/{}", job.Attempts, job.MaxRetries);
  }
  // A voided job names its full copy count, "all 5 copies"; any other status with voided copies
  // shows the share, as in "2 of 5 copies".
  if (job.VoidedCopies != 0) {
    t.Voided = s == vp::kJobVoided
                   ? (job.Copies == 1 ? std::string("Voided: 1 copy")
                                      : fmt::format("Voided: all {} copies", job.Copies))
                   : fmt::format("Voided: {} of {}", job.VoidedCopies,
                                 base::CountText(job.Copies, "copy", "copies"));
    if (present(job.VoidReason)) t.Voided += " — " + *job.VoidReason;
  }
  if (present(job.LastError)) t.Error = "Error: " + *job.LastError;
  return t;
}

// The first match wins, so the order matters: a receipt's void or cancel document is named before
// its reprint mark is looked at, and station tickets come before the label queue. A label without
// a subject falls through to the kind and reference at the end.
std::string activityName(const vp::PrintActivity& row) {
  const std::string order = row.Subject.empty() ? "" : " for order " + row.Subject;
  const std::string station = row.StationName.empty() ? "Station" : row.StationName;
  if (row.Kind == "receipt") {
    if (row.Document == "void") return "Void slip" + order;
    if (row.Document == "cancel") return station + " cancel ticket" + order;
    if (!row.Attribution.reprint_of.empty()) return "Receipt reprint" + order;
    return "Receipt" + order;
  }
  if (row.Kind == "station_ticket") return station + " ticket" + order;
  // Labels by their product, whatever kind of label they are.
  if (row.Queue == "label" && !row.Subject.empty()) return "Label: " + row.Subject;
  if (row.Kind == "test") return "Test print";
  // What the row knows no name for keeps its kind and reference.
  std::string kind = row.Kind;
  std::replace(kind.begin(), kind.end(), '_', ' ');
  return fmt::format("{} | {}", kind, row.OrderID.empty() ? row.JobID : row.OrderID);
}

ActivityRowTexts DescribeActivity(const vp::PrintActivity& row, const base::TimeZone& local) {
  ActivityRowTexts t;
  std::string status = row.Status;
  // Only the local copy is rewritten, "os" giving "OS completed"; the button rules below still
  // compare the raw row.Status.
  if (status == vp::kActivityCompleted) {
    status = base::ToUpperASCII(row.CompletionSource) + " completed";
  }
  t.Title = fmt::format("{} | {}", activityName(row), status);
  const base::LocalTime lt = local.ToLocal(row.CreatedAt);
  // floor rounds towards the past even before 1970, so the time left after taking off the day is
  // never negative.
  const auto day = std::chrono::floor<std::chrono::days>(lt);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(lt - day)};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned m = unsigned(ymd.month());
  const std::string when = fmt::format("{:02d} {} {:02d}:{:02d}", unsigned(ymd.day()),
                                       m >= 1 && m <= 12 ? kMonths[m - 1] : "", hms.hours().count(),
                                       hms.minutes().count());
  const std::string& staff = row.Attribution.staff_name;
  t.Details = fmt::format("{} | {} | {} | {} | {}", when,
                          staff.empty() ? "Unattributed / automatic" : staff, row.PrinterName,
                          base::CountText(row.Copies, "copy", "copies"), row.Reason);
  const std::string& s = row.Status;
  t.Release = s == vp::kActivityHeld;
  // Lists the finished statuses, so an unknown one can still be cancelled. Must be set before
  // Pause, which reads it.
  t.Cancel = !(s == vp::kActivityFailed || s == vp::kActivityVoided || s == vp::kActivitySkipped ||
               s == vp::kActivityCancelled || s == vp::kActivityCompleted);
  // Pausing the queue is about work still to print; a finished row has none.
  t.Pause = !row.PrinterID.empty() && t.Cancel;
  return t;
}

}  // namespace viza::ui::print
