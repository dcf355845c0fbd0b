/*
 * Checks the job screen texts by exact comparison, mostly with tables of cases run in a loop under
 * SCOPED_TRACE, so a failure names its case. Job and Labels build a sample label job and reduce
 * its actions to their captions. Ledger tests start from a filled row and change a few members per
 * case. Only the redraw test needs the gui frame runner; the rest call the functions directly.
 */
#include "internal/ui/panels/print/job_texts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::print::job_texts_test {
namespace {

namespace vp = viza::print;
using namespace std::chrono_literals;

// Fixed instant behind the expected ages, parsed times and the "07 Mar 14:05" texts below;
// changing it means changing those strings too.
const base::Time kNow = base::ParseRFC3339("2026-03-07T14:05:00Z").value();

// Covers both sides of each limit: 59 s and 60 s, 3599 s and 1 h, one second short of 24 h and 24
// h itself. One day reads "1 days ago", as the text has no singular form.
TEST(JobTextsTest, TimeAgoCountsWholeUnitsAndGivesTheZeroTimeNoAge) {
  struct Case {
    base::Time Created;
    std::string Want;
  } cases[] = {
      {kNow - 59s, "just now"},   {kNow + 2h, "just now"},
      {kNow - 60s, "1 min ago"},  {kNow - 3599s, "59 min ago"},
      {kNow - 1h, "1 hr ago"},    {kNow - 24h + 1s, "23 hr ago"},
      {kNow - 24h, "1 days ago"}, {kNow - 24h * 30, "30 days ago"},
      {base::Time{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(timeAgo(c.Created, kNow), c.Want);
  }
}

// A list of ages asks for one frame, when the first of its texts changes;
// a list without ages asks for none.
TEST(JobTextsTest, AgesAskForAFrameWhenTheFirstTextChanges) {
  using namespace std::chrono;
  // Read once, so the ages in the table are exact offsets from it and the expected waits do not
  // depend on when the test runs.
  const base::Time now = base::Now();
  struct Case {
    const char* name;
    std::vector<base::Time> created;
    // The wait until the first text changes, or nullopt when no frame may be asked for. An age of
    // 5 h 20 min has 40 min left to the next hour, and 25 h has 23 h left to the second day.
    std::optional<nanoseconds> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"the zero time has no age", {base::Time{}}, std::nullopt},
      {"just now", {now - 10s}, 50s},
      {"minutes and hours", {now - 3h, now - 90s}, 30s},
      {"hours", {now - (5h + 20min)}, 40min},
      {"days", {now - 25h}, 23h},
      {"a time ahead", {now + 5s, now - 3h}, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::testing::FrameRunner fr({100, 100});
    fr.Frame([&](gui::Context& ctx) {
      RedrawWhenAgesChange(ctx, now, c.created);
      return gui::Dimensions{};
    });
    if (!c.want) {
      EXPECT_FALSE(fr.RedrawAt().has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(fr.RedrawAt().has_value());
    // Measured from the runner's own clock, as the request is made relative to ctx.Now and not to
    // the `now` passed in.
    EXPECT_EQ(*fr.RedrawAt() - fr.Now(), *c.want);
  }
}

// Offsets are taken off to reach UTC: 15:05+01:00 and 09:05-05:00 both mean 14:05Z, with the half
// second kept on the latter. A date without a time is refused and gives the zero time.
TEST(JobTextsTest, ShippingTimesReadRFC3339WithFractionsAndOffsets) {
  struct Case {
    std::string Text;
    base::Time Want;
  } cases[] = {
      {"", base::Time{}},
      {"garbage", base::Time{}},
      {"2026-03-07", base::Time{}},
      {"2026-03-07T14:05:00Z", kNow},
      {"2026-03-07T14:05:00.250Z", kNow + 250ms},
      {"2026-03-07T15:05:00+01:00", kNow},
      {"2026-03-07T09:05:00.5-05:00", kNow + 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(parseShippingTime(c.Text), c.Want);
  }
  // Follows a failed parse through to the screen text, which stays empty instead of showing a huge
  // age.
  EXPECT_EQ(timeAgo(parseShippingTime("garbage"), kNow), "");
}

// The numbers here reappear in expected texts: 5 copies in the voided lines and "Attempt 2/3" in
// the details. VoidedCopies is left alone, and the "Void All" case relies on it being zero.
vp::PrintJob Job(std::string status) {
  vp::PrintJob j;
  j.ID = "01JOB";
  j.PrinterID = "p-1";
  j.Status = std::move(status);
  j.Copies = 5;
  j.Attempts = 2;
  j.MaxRetries = 3;
  return j;
}

// Keeps the captions in display order and drops the JobAction values, so a caption paired with the
// wrong action would not be noticed by these tests.
std::vector<std::string> Labels(const JobRowTexts& t) {
  std::vector<std::string> out;
  for (const auto& [action, label] : t.Actions) out.push_back(label);
  return out;
}

// The last two statuses have no branch in DescribeJob and show the fallback: raw text, grey, no
// buttons.
TEST(JobTextsTest, BadgesAndActionsFollowTheStatus) {
  using V = std::vector<std::string>;
  struct Case {
    std::string Status;
    std::string Badge;
    std::uint32_t Color;
    V Actions;
  } cases[] = {
      {"pending", "PENDING", 0x9CA3AF, {"Cancel"}},
      {"rendering", "RENDERING", 0x3B82F6, {"Cancel"}},
      {"printing", "PRINTING", 0x3B82F6, {"Cancel"}},
      {"printed", "SUBMITTED", 0x10B981, {"Reprint", "Void All"}},
      {"retrying", "RETRYING", 0xF59E0B, {"Retry Now", "Cancel"}},
      {"failed", "FAILED", 0xEF4444, {"Reprint"}},
      {"skipped", "SKIPPED", 0x9CA3AF, {"Reprint"}},
      {"voided", "VOIDED", 0x8B5CF6, {"Reprint"}},
      {"cancelled", "cancelled", 0x9CA3AF, {"Reprint"}},
      {"unconfirmed", "unconfirmed", 0x9CA3AF, {"Reprint (may duplicate)"}},
      {"held", "held", 0x9CA3AF, {}},
      {"exploded", "exploded", 0x9CA3AF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    const JobRowTexts t = DescribeJob(Job(c.Status), {});
    EXPECT_EQ(t.Badge, c.Badge);
    EXPECT_EQ(t.BadgeColor, gui::Rgb(c.Color));
    EXPECT_EQ(Labels(t), c.Actions);
    // The same status again as a shipping label, since the item type must remove the actions in
    // every case.
    vp::PrintJob shipping = Job(c.Status);
    shipping.ItemType = "shipping_label";
    EXPECT_TRUE(DescribeJob(shipping, {}).Actions.empty()) << "a shipping label has no actions";
  }
}

// The steps build on each other: j and f are changed in place, so a value set early still holds in
// later expectations.
TEST(JobTextsTest, DetailsVoidedAndErrorLines) {
  vp::PrintJob j = Job("printed");
  j.VoidedCopies = 2;
  JobRowTexts t = DescribeJob(j, {"Honey", "B-7", "sidebyside"}, "Back Office Zebra");
  EXPECT_EQ(t.Title, "Honey");
  EXPECT_EQ(t.Details, "Printer: Back Office Zebra  |  Side-by-Side");
  EXPECT_EQ(DescribeJob(j, {"Honey", "B-7", "sidebyside"}).Details, "Printer: p-1  |  Side-by-Side")
      << "a printer whose name is not known is named by its id";
  EXPECT_EQ(t.Voided, "Voided: 2 of 5 copies");
  EXPECT_EQ(Labels(t), std::vector<std::string>{"Reprint"}) << "no Void All once copies are voided";
  EXPECT_EQ(t.Error, "");

  // With the status now voided, the line switches from a share to "all 5 copies" and the reason is
  // appended.
  j.Status = "voided";
  j.VoidedCopies = 5;
  j.VoidReason = "Wrong price";
  EXPECT_EQ(DescribeJob(j, {}).Voided, "Voided: all 5 copies — Wrong price");

  vp::PrintJob f = Job("failed");
  f.BatchID = "batch-1";
  f.PrintDate = "2026-03-07";
  // Long enough to show that DescribeJob passes the error on whole, without shortening it.
  f.LastError = std::string(5000, 'x');
  t = DescribeJob(f, {"", "B-7", "column"});
  EXPECT_EQ(t.Title, "(untitled)");
  // Shows B-7 from the fields, not the job's own "batch-1", which only switches the part on.
  EXPECT_EQ(t.Details,
            "Printer: p-1  |  Column  |  Batch: B-7  |  Date: 2026-03-07  |  Attempt 2/3");
  EXPECT_EQ(t.Error, "Error: " + std::string(5000, 'x'));

  // Empty optional texts count as absent.
  f.BatchID = "";
  f.PrintDate = "";
  f.LastError = "";
  t = DescribeJob(f, {});
  // The empty JobFields also has no layout, and anything other than "sidebyside" reads as Column.
  EXPECT_EQ(t.Details, "Printer: p-1  |  Column  |  Attempt 2/3");
  EXPECT_EQ(t.Error, "");
}

TEST(JobTextsTest, ActivityRowsNameTheirKindOrderAndState) {
  vp::PrintActivity a;
  a.JobID = "job-1";
  a.Kind = "shipping_label";
  a.OrderID = "shipment:shp_1";
  a.Status = "completed";
  a.CompletionSource = "os";
  a.Copies = 2;
  a.PrinterID = "p-1";
  a.PrinterName = "Front";
  a.CreatedAt = kNow;
  a.Reason = "";
  ActivityRowTexts t = DescribeActivity(a, base::TimeZone::UTC());
  // Queue is not set, so the row misses the label branch and is named by its kind, with the
  // underscore turned into a space.
  EXPECT_EQ(t.Title, "shipping label | shipment:shp_1 | OS completed");
  // An empty reason still leaves its separator, hence the trailing bar and space.
  EXPECT_EQ(t.Details, "07 Mar 14:05 | Unattributed / automatic | Front | 2 copies | ");
  a.Copies = 1;
  EXPECT_EQ(DescribeActivity(a, base::TimeZone::UTC()).Details,
            "07 Mar 14:05 | Unattributed / automatic | Front | 1 copy | ");
  EXPECT_FALSE(t.Release);
  EXPECT_FALSE(t.Cancel);
  EXPECT_FALSE(t.Pause) << "a finished job has nothing left to pause";

  struct Case {
    std::string Status;
    bool Release, Cancel;
  } cases[] = {
      {"held", true, true},         {"queued", false, true},     {"submitted", false, true},
      {"unconfirmed", false, true}, {"failed", false, false},    {"voided", false, false},
      {"skipped", false, false},    {"cancelled", false, false}, {"mystery", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    // A fresh copy for each case. Clearing the order id makes the title fall back to job-1, and
    // clearing the printer id must hide Pause even where Cancel is offered.
    vp::PrintActivity r = a;
    r.Status = c.Status;
    r.OrderID = "";
    r.PrinterID = "";
    r.Attribution.staff_name = "Ada";
    const ActivityRowTexts rt = DescribeActivity(r, base::TimeZone::UTC());
    EXPECT_EQ(rt.Title, "shipping label | job-1 | " + c.Status);
    // 19 characters reach just past the staff name: 12 for the time, 3 for the separator, then
    // "Ada" and a space.
    EXPECT_EQ(rt.Details.substr(0, 19), "07 Mar 14:05 | Ada ");
    EXPECT_EQ(rt.Release, c.Release);
    EXPECT_EQ(rt.Cancel, c.Cancel);
    EXPECT_FALSE(rt.Pause) << "no printer, no pause button";
    r.PrinterID = "p-1";
    EXPECT_EQ(DescribeActivity(r, base::TimeZone::UTC()).Pause, c.Cancel)
        << "with a printer: only while the job is not finished";
  }
}

// Each edit starts from the queued receipt built in the loop and sets only what its case is about.
// The ticket cases without a subject also show that the order part vanishes completely.
TEST(JobTextsTest, ActivityRowsAreNamedByWhatTheyPrint) {
  struct Case {
    std::string name;
    std::function<void(vp::PrintActivity&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"receipt", [](vp::PrintActivity& a) { a.Subject = "ORD-0024"; },
       "Receipt for order ORD-0024"},
      {"receipt without a number", [](vp::PrintActivity&) {}, "Receipt"},
      {"reprint",
       [](vp::PrintActivity& a) {
         a.Subject = "ORD-0024";
         a.Attribution.reprint_of = "order:o-1";
       },
       "Receipt reprint for order ORD-0024"},
      {"void slip",
       [](vp::PrintActivity& a) {
         a.Subject = "ORD-0024";
         a.Document = "void";
       },
       "Void slip for order ORD-0024"},
      {"cancel ticket",
       [](vp::PrintActivity& a) {
         a.Document = "cancel";
         a.StationName = "Bar";
       },
       "Bar cancel ticket"},
      {"station ticket",
       [](vp::PrintActivity& a) {
         a.Kind = "station_ticket";
         a.Subject = "ORD-7";
         a.StationName = "Bar";
       },
       "Bar ticket for order ORD-7"},
      {"ticket of no known station", [](vp::PrintActivity& a) { a.Kind = "station_ticket"; },
       "Station ticket"},
      {"label",
       [](vp::PrintActivity& a) {
         a.Queue = "label";
         a.Kind = "price_label";
         a.Subject = "Fridge 1";
       },
       "Label: Fridge 1"},
      {"test print", [](vp::PrintActivity& a) { a.Kind = "test"; }, "Test print"},
      {"label with no product",
       [](vp::PrintActivity& a) {
         a.Queue = "label";
         a.Kind = "label";
         a.OrderID.clear();
       },
       "label | job-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::PrintActivity a;
    a.JobID = "job-9";
    a.Kind = "receipt";
    a.OrderID = "0b6c8c52-52a4-4f4e-9a57-2b7a3f0c1d11";
    a.Status = "queued";
    // Runs after the defaults so that a case can override any of them, as "label with no product"
    // does by clearing the order id to reach job-9.
    c.edit(a);
    EXPECT_EQ(activityName(a), c.want);
    // The title must carry the same name, followed by the raw status, because only completed rows
    // have theirs reworded.
    EXPECT_EQ(DescribeActivity(a, base::TimeZone::UTC()).Title, c.want + " | queued");
  }
}

}  // namespace
}  // namespace viza::ui::print::job_texts_test
