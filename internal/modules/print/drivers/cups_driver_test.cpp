/*
 * Checks the CUPS driver in two layers. The plain tests feed fixed values to the pure helpers for
 * status, job choice, queue names and ZPL. The CupsDriverTest cases drive a real scheduler through
 * its socket: they print under a fresh reference, follow the job by that name and, where output
 * matters, read the PDF the queue wrote. Disabling the queue holds jobs back so that their waiting
 * states can be observed, and SetUp enables it again for the next test.
 */
#include "internal/modules/print/drivers/cups_driver.h"

#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/ids.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/testing/cupsd/cupsd.h"

namespace viza::print::drivers::cups_driver_test {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::HasSubstr;

// Each row gives a state, the accepting flag and the reasons, then the expected Online, PaperOut
// and Error. Several rows pin the order of the checks: "media-needed-warning" and "offline-report"
// take the printer offline despite suffixes that are otherwise informational, and "door open"
// shows two reasons joined while only the second sets PaperOut.
TEST(CupsStatus, StateReasons) {
  struct Case {
    std::string name;
    int state;
    bool accepting;
    std::vector<std::string> reasons;
    bool online;
    bool paperOut;
    std::string error;
  } cases[] = {
      {"idle", 3, true, {"none"}, true, false, ""},
      {"printing with notes",
       4,
       true,
       {"cups-waiting-for-job-completed", "toner-low-warning"},
       true,
       false,
       ""},
      {"paper out", 3, true, {"media-empty-error"}, false, true, "media-empty-error"},
      {"paper needed warning",
       4,
       true,
       {"media-needed-warning"},
       false,
       true,
       "media-needed-warning"},
      {"paused", 5, true, {"paused"}, false, false, "paused"},
      {"stopped without reasons", 5, true, {}, false, false, "stopped"},
      {"offline report", 3, true, {"offline-report"}, false, false, "offline-report"},
      {"not accepting", 3, false, {"none"}, false, false, "not accepting jobs"},
      {"door open",
       3,
       true,
       {"door-open-error", "media-empty-report"},
       false,
       true,
       "door-open-error, media-empty-report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterStatus st = StatusFromCUPS(c.state, c.accepting, c.reasons, "");
    EXPECT_EQ(st.Online, c.online);
    EXPECT_EQ(st.PaperOut, c.paperOut);
    EXPECT_EQ(st.Error, c.error);
  }
  // The scheduler's message is added after the reasons, in brackets; the table above runs without
  // one.
  EXPECT_EQ(StatusFromCUPS(5, true, {"paused"}, "Paused by staff").Error,
            "paused (Paused by staff)");
}

// The expected values are positions in the list, not job ids: Brisko-A gives 1, which is job 2,
// the later of its two finished attempts.
TEST(CupsJobs, PickTrackedJob) {
  std::vector<CUPSJob> jobs = {
      {1, IPP_JSTATE_ABORTED, "Brisko-A"},   {2, IPP_JSTATE_COMPLETED, "Brisko-A"},
      {3, IPP_JSTATE_PENDING, "Brisko-B"},   {4, IPP_JSTATE_COMPLETED, "Brisko-B"},
      {5, IPP_JSTATE_PENDING, "Brisko-C"},   {6, IPP_JSTATE_HELD, "Brisko-C"},
      {7, IPP_JSTATE_COMPLETED, "brisko-d"},
  };
  // A retried job keeps its name: the newest kept attempt counts.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-A", false), 1);
  // With activeOnly set, history does not count, so a job that has only finished attempts cannot
  // be controlled.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-A", true), -1);
  // The one still in the queue wins over history.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-B", false), 2);
  // The pending job 3, at position 2, is chosen in both modes although the completed job 4 has a
  // higher id.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-B", true), 2);
  // Two in the queue are ambiguous.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-C", false), -1);
  // Names match exactly.
  EXPECT_EQ(PickTrackedJob(jobs, "Brisko-D", false), -1);
}

// Each bad name breaks the rule in one place: "a;b$c\n" fails for its newline alone, as semicolon
// and dollar are allowed, and the last one is a single character over the limit of 127.
TEST(CupsNames, QueueNameRule) {
  EXPECT_TRUE(ValidCUPSPrinterName("Front_Desk-2"));
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "x'y", "x\"y", "a;b$c\n", "a/../b", "a#b", "a?b", "a\\b",
                                std::string(128, 'p')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidCUPSPrinterName(bad));
  }
}

// Against a real scheduler with a PDF queue.
class CupsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The fixture does not own the server. A null result fails the test with the reason instead of
    // skipping it.
    server_ = testing::cupsd::Shared(&why);
    ASSERT_NE(server_, nullptr) << testing::cupsd::Missing(why);
    driver_ = std::make_unique<CupsDriver>(base::Logger(), server_->Socket());
    // Tests here disable the queue and some end that way, so each one starts by enabling it.
    ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
  }

  // A white PNG of the given size with a black bar.
  static std::vector<uint8_t> MakePNG(int w, int h) {
    base::Image img;
    img.width = w;
    img.height = h;
    // Four bytes a pixel, all 255, make an opaque white image.
    img.pixels.assign(static_cast<size_t>(w * h * 4), 255);
    // The bar fills the top quarter, rounded down: 50 rows of 203. Only the three colour bytes are
    // cleared, so alpha stays at 255.
    for (int y = 0; y < h / 4; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) img.pixels[static_cast<size_t>((y * w + x) * 4 + c)] = 0;
      }
    }
    auto png = base::EncodePNG(img);
    EXPECT_THAT(png, IsOk());
    return png.ok() ? std::vector<uint8_t>(png->begin(), png->end()) : std::vector<uint8_t>{};
  }

  // A new name each time, because the scheduler keeps finished jobs and a reused one would match
  // an earlier test's job. The prefix is needed for the driver to accept the reference.
  static std::string NewRef() { return "Brisko-" + base::NewULID().value(); }

  // The job's IPP state as the scheduler keeps it.
  int JobState(const std::string& ref) {
    // Opens its own connection rather than asking the driver, whose JobStatus reports pending and
    // held alike as "submitted".
    http_t* http = httpConnect2(server_->Socket().c_str(), ippPort(), nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (http == nullptr) return -1;
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(http, &jobs, server_->Queue().c_str(), 0, CUPS_WHICHJOBS_ALL);
    // Stays -1 when no job has the title; finished jobs are searched too.
    int state = -1;
    for (int i = 0; i < n; ++i) {
      if (ref == jobs[i].title) state = jobs[i].state;
    }
    cupsFreeJobs(n, jobs);
    httpClose(http);
    return state;
  }

  // Polls the scheduler until the job reads `want`, within a generous bound.
  bool WaitForJobStatus(const std::string& ref, const std::string& want) {
    // The deadline bounds the whole wait and also each JobStatus call made with this context.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    while (true) {
      auto st = driver_->JobStatus(ctx, server_->Queue(), ref);
      if (st.ok() && *st == want) {
        cancel();
        return true;
      }
      // Pauses 50 ms between polls; false means the context ended first. A failed status query is
      // not fatal, it is just asked again.
      if (!ctx.WaitFor(std::chrono::milliseconds(50))) {
        cancel();
        return false;
      }
    }
  }

  testing::cupsd::Server* server_ = nullptr;
  std::unique_ptr<CupsDriver> driver_;
};

TEST_F(CupsDriverTest, DiscoverAndStatus) {
  auto printers = driver_->Discover(base::Background());
  ASSERT_THAT(printers, IsOk());
  auto it = std::find_if(printers->begin(), printers->end(),
                         [&](const PrinterInfo& p) { return p.Name == server_->Queue(); });
  ASSERT_NE(it, printers->end());
  EXPECT_EQ(it->Driver, "os_driver");
  // Relies on SetUp having enabled the queue.
  EXPECT_TRUE(it->IsOnline);

  auto st = driver_->Status(base::Background(), server_->Queue());
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Online) << st->Error;
  EXPECT_EQ(st->Error, "");
  // LastSeen is set on every status, so a default time would mean that it was never filled in.
  EXPECT_NE(st->LastSeen, base::Time{});

  // Disabling stops the queue, and the scheduler then gives "paused" as the reason, which has to
  // reach Error without being taken for missing paper.
  ASSERT_THAT(server_->Command({"cupsdisable", server_->Queue()}), IsOk());
  st = driver_->Status(base::Background(), server_->Queue());
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->Online);
  EXPECT_FALSE(st->PaperOut);
  EXPECT_THAT(st->Error, HasSubstr("paused"));
}

TEST_F(CupsDriverTest, TrackedPrintHoldResumeAndTheWrittenPDF) {
  // Stopped, the queue keeps the job pending so that it can be held.
  ASSERT_THAT(server_->Command({"cupsdisable", server_->Queue()}), IsOk());
  // The same string serves as document name, job title and reference, which is the link between
  // printing and tracking.
  const std::string ref = NewRef();
  PrintOpts opts;
  opts.DocumentName = ref;
  opts.Copies = 2;
  // Width and resolution fix the page: 203 rows at 203 dpi are 1 inch, or 25.4 mm, so the job
  // should ask for a custom page of 50.80 by 25.40 mm.
  opts.LabelWidth = 50.8;  // 2 in
  opts.DPI = 203;
  auto png = MakePNG(406, 203);  // 2 in × 1 in at 203 dpi

  TrackedPrint tp = driver_->PrintTracked(base::Background(), server_->Queue(), png, opts);
  ASSERT_THAT(tp.Err, IsOk());
  EXPECT_EQ(tp.JobRef, ref);
  EXPECT_EQ(JobState(ref), IPP_JSTATE_PENDING);
  auto st = driver_->JobStatus(base::Background(), server_->Queue(), ref);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, "submitted");

  ASSERT_THAT(driver_->HoldJob(base::Background(), server_->Queue(), ref), IsOk());
  EXPECT_EQ(JobState(ref), IPP_JSTATE_HELD);
  // Holding does not change the reported status, which is why the IPP state is checked directly as
  // well.
  st = driver_->JobStatus(base::Background(), server_->Queue(), ref);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, "submitted");

  ASSERT_THAT(driver_->ResumeJob(base::Background(), server_->Queue(), ref), IsOk());
  // Release brings the job back to pending, not to processing, because the queue is still
  // disabled.
  EXPECT_EQ(JobState(ref), IPP_JSTATE_PENDING);

  ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
  // Enabling the queue lets the job run; the PDF is read only after it has completed.
  ASSERT_TRUE(WaitForJobStatus(ref, "completed")) << server_->LogTail();

  std::string pdf = server_->TakePDF(ref);
  ASSERT_FALSE(pdf.empty()) << "no PDF for " << ref << " in " << server_->PDFDir() << "\n"
                            << server_->LogTail();
  EXPECT_TRUE(pdf.starts_with("%PDF"));
  // The custom page: 2 × 1 inches, 144 × 72 points.
  size_t box = pdf.find("/MediaBox");
  ASSERT_NE(box, std::string::npos) << "no MediaBox";
  double x0 = -1, y0 = -1, w = 0, h = 0;
  // All four box numbers must parse. Width and height are taken as differences below, so a box
  // that does not start at 0 0 is measured correctly too.
  ASSERT_EQ(std::sscanf(pdf.c_str() + box, "/MediaBox [%lf %lf %lf %lf]", &x0, &y0, &w, &h), 4)
      << pdf.substr(box, 60);
  // The tolerance of 1.5 points, about half a millimetre, leaves room for rounding on the way from
  // millimetres to points.
  EXPECT_NEAR(w - x0, 144, 1.5);
  EXPECT_NEAR(h - y0, 72, 1.5);

  // A finished job is no longer in the queue to hold or cancel.
  EXPECT_THAT(driver_->CancelJob(base::Background(), server_->Queue(), ref),
              ErrorIs(kJobNotUnique));
}

TEST_F(CupsDriverTest, CancelAPendingJob) {
  // Without this the small job could finish before the cancel arrives, which would then fail with
  // kJobNotUnique.
  ASSERT_THAT(server_->Command({"cupsdisable", server_->Queue()}), IsOk());
  const std::string ref = NewRef();
  PrintOpts opts;
  opts.DocumentName = ref;
  auto png = MakePNG(80, 40);
  ASSERT_THAT(driver_->Print(base::Background(), server_->Queue(), png, opts), IsOk());
  ASSERT_THAT(driver_->CancelJob(base::Background(), server_->Queue(), ref), IsOk());
  auto st = driver_->JobStatus(base::Background(), server_->Queue(), ref);
  ASSERT_THAT(st, IsOk());
  // The cancelled job is found in the kept history, since it is no longer in the queue. For the
  // same reason the hold that follows is refused.
  EXPECT_EQ(*st, "cancelled");
  EXPECT_THAT(driver_->HoldJob(base::Background(), server_->Queue(), ref), ErrorIs(kJobNotUnique));
}

TEST_F(CupsDriverTest, PDFAndRawReachTheQueue) {
  // A one-page PostScript program: raw bytes go to the PDF backend as they are.
  const std::string rawRef = NewRef();
  // The program sets its own 144 by 72 point page, as the raw path sends no media or fitting
  // options. It does not open with "^XA", so PrintRaw skips the model query.
  const std::string ps = "%!PS-Adobe-3.0\n%%Title: " + rawRef +
                         "\n<< /PageSize [144 72] >> setpagedevice\n"
                         "newpath 10 10 moveto 100 50 lineto stroke showpage\n%%EOF\n";
  PrintOpts opts;
  opts.DocumentName = rawRef;
  ASSERT_THAT(
      driver_->PrintRaw(base::Background(), server_->Queue(),
                        std::span(reinterpret_cast<const uint8_t*>(ps.data()), ps.size()), opts),
      IsOk());
  // The wait also orders the two halves: the PDF that this job writes is the input of the second
  // print.
  ASSERT_TRUE(WaitForJobStatus(rawRef, "completed")) << server_->LogTail();
  std::string written = server_->TakePDF(rawRef);
  ASSERT_FALSE(written.empty()) << server_->LogTail();

  // Print the PDF just written back through the PDF path.
  const std::string pdfRef = NewRef();
  // Only the name changes; with the old one, the wait below could be satisfied by the finished raw
  // job.
  opts.DocumentName = pdfRef;
  ASSERT_THAT(
      driver_->PrintPDF(base::Background(), server_->Queue(),
                        std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size()),
                        opts),
      IsOk());
  ASSERT_TRUE(WaitForJobStatus(pdfRef, "completed")) << server_->LogTail();
  EXPECT_TRUE(server_->TakePDF(pdfRef).starts_with("%PDF"));
}

TEST(CupsZPL, WhichQueuesTakeIt) {
  // The first model is a PDF queue, which must be refused. The empty model stands for a queue
  // without a driver, where the bytes pass through unchanged.
  const std::pair<std::string_view, bool> models[] = {
      {"Generic CUPS-PDF Printer (w/ options)", false},
      {"HP LaserJet Series PCL 6 CUPS", false},
      {"Local Raw Printer", true},
      {"Zebra ZPL Label Printer", true},
      {"", true},
  };
  for (const auto& [model, want] : models) EXPECT_EQ(QueueTakesZPL(model), want) << model;
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Leading blanks are skipped, while PostScript and empty data are not taken for ZPL.
  EXPECT_TRUE(LooksLikeZPL(bytes("\n ^XA^FO50,50^FDHi^FS^XZ")));
  EXPECT_FALSE(LooksLikeZPL(bytes("%!PS-Adobe-3.0")));
  EXPECT_FALSE(LooksLikeZPL(bytes("")));
}

// A ZPL label for the PDF queue would come out a blank page: it is refused and
// nothing reaches the queue.
TEST_F(CupsDriverTest, ZPLForAPDFQueueIsRefusedUnsent) {
  const std::string ref = NewRef();
  // The label is well formed, so the refusal can only come from the queue's model.
  const std::string zpl = "^XA^FO50,50^ADN,36,20^FD" + ref + "^FS^XZ";
  PrintOpts opts;
  opts.DocumentName = ref;
  EXPECT_THAT(
      driver_->PrintRaw(base::Background(), server_->Queue(),
                        std::span(reinterpret_cast<const uint8_t*>(zpl.data()), zpl.size()), opts),
      ErrorIs(kZPLNotAccepted));
  // The search covers finished and cancelled jobs too, so -1 shows that no job was created, not
  // even one that was taken back.
  EXPECT_EQ(JobState(ref), -1);
}

TEST_F(CupsDriverTest, UnknownAndHostilePrinterNames) {
  auto png = MakePNG(10, 10);
  // "NoSuchQueue" and "$(reboot)" satisfy the name rule and are looked up by the scheduler, which
  // does not know them. The other four contain a blank, quote, slash or newline and are refused
  // before connecting. Both routes must end in the same error.
  for (const std::string& name : std::vector<std::string>{
           "NoSuchQueue", "x'; rm -rf /; '", "$(reboot)", "a\nb", "../admin", "a b\"c"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(driver_->Print(base::Background(), name, png, {}), ErrorIs(kPrinterNotFound));
    auto st = driver_->Status(base::Background(), name);
    // Status reports an unknown queue inside the status and still succeeds, unlike the print and
    // job calls.
    ASSERT_THAT(st, IsOk());
    EXPECT_FALSE(st->Online);
    EXPECT_THAT(st->Error, HasSubstr("not found"));
    // The reference has to be well formed, because it is checked before the printer name and would
    // otherwise decide the error.
    EXPECT_THAT(driver_->JobStatus(base::Background(), name, "Brisko-X"),
                ErrorIs(kPrinterNotFound));
  }
}

TEST_F(CupsDriverTest, ReferencesAndUnknownJobs) {
  // References need the exact prefix: another word is refused, and so is the lowercase "brisko-"
  // below.
  EXPECT_THAT(driver_->JobStatus(base::Background(), server_->Queue(), "Job-1"),
              ErrorIs(kInvalidJobReference));
  EXPECT_THAT(driver_->CancelJob(base::Background(), server_->Queue(), "brisko-1"),
              ErrorIs(kInvalidJobReference));
  // A job the system does not know is unconfirmed, never printed.
  auto st = driver_->JobStatus(base::Background(), server_->Queue(), NewRef());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, "unconfirmed");
  // Where JobStatus can answer "unconfirmed", a control call needs a job to act on and fails
  // instead.
  EXPECT_THAT(driver_->ResumeJob(base::Background(), server_->Queue(), NewRef()),
              ErrorIs(kJobNotUnique));
}

TEST_F(CupsDriverTest, EndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the first call, so connect stops at its opening check and no job is created.
  // The error must be the context's own, not a libcups one.
  cancel();
  auto png = MakePNG(10, 10);
  EXPECT_THAT(driver_->Print(ctx, server_->Queue(), png, {}), ErrorIs(base::kCanceled));
  EXPECT_THAT(driver_->Discover(ctx), ErrorIs(base::kCanceled));
}

}  // namespace
}  // namespace viza::print::drivers::cups_driver_test
