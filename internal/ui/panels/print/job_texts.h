// The texts and choices of the job screens, as plain functions tested without
// a window: a label job's badge, details and actions; a ledger row's lines
// and buttons; the age of a job or a shipping label.
//
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/paint.h"

namespace viza::ui::print {

// "just now", "%d min ago", "%d hr ago", "%d days ago" (whole units, rounded
// down; a future time is "just now"); the zero time has no age: "".
std::string timeAgo(base::Time created, base::Time now);
// Asks `ctx` for a frame when the first of the times' timeAgo texts changes.
void RedrawWhenAgesChange(const gui::Context& ctx, base::Time now,
                          std::span<const base::Time> created);

// A shipping label's creation time: RFC 3339 (fractions and offsets
// allowed), else "YYYY-MM-DDTHH:MM:SSZ"; empty or unreadable text gives the
// zero time.
base::Time parseShippingTime(std::string_view text);

// The six filter items of the job history, and the status each selects
// (empty: every status).
inline constexpr std::string_view kHistoryFilterItems[] = {"All",    "Submitted", "Retrying",
                                                           "Failed", "Pending",   "Voided"};
std::string_view HistoryFilterStatus(int index);

enum class JobAction { kRetry, kCancel, kReprint, kVoid };

// What one label job row shows, from the job and its payload's fields.
struct JobRowTexts {
  std::string Badge;
  gui::Color BadgeColor;
  std::string Title;
  std::string Details;
  // Empty: no voided line (#F59E0B).
  std::string Voided;
  // "Error: ..." when the job has one; shown on the expanded card only.
  std::string Error;
  // Left to right, with their labels.
  std::vector<std::pair<JobAction, std::string>> Actions;
};

struct JobFields {
  std::string ProductName;
  std::string BatchNumber;
  std::string Layout;
};
JobFields ReadJobFields(const viza::print::PrintJob& job);
// printerName: the name of the job's printer; empty when it is not known,
// and the details name the printer by its id.
JobRowTexts DescribeJob(const viza::print::PrintJob& job, const JobFields& fields,
                        std::string_view printerName = {});
// A job in "pending", "rendering", "printing" or "retrying".
bool IsActiveJob(const viza::print::PrintJob& job);

// One ledger row of the activity view.
struct ActivityRowTexts {
  std::string Title;
  std::string Details;
  bool Release = false;
  bool Cancel = false;
  // Whether the row has a pause button (it has a printer id).
  bool Pause = false;
};
// What the row prints, by name: "Receipt for order ORD-0024", "Bar ticket
// for order ORD-0024", "Void slip …", "Label: Fridge 1", "Test print"; a
// kind without a name keeps its kind and order or job id.
std::string activityName(const viza::print::PrintActivity& row);
// `local` is the computer's time zone ("%d %b %H:%M" of CreatedAt).
ActivityRowTexts DescribeActivity(const viza::print::PrintActivity& row,
                                  const base::TimeZone& local);

}  // namespace viza::ui::print
