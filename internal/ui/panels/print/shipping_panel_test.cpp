/*
 * Drives the shipping panel through drawn frames and simulated clicks against a fake cloud, a fake
 * label host and a printer driver, then checks the status text, the requests made, the files
 * opened and the database rows. Cloud() comes first, because it builds the module that MakePanel()
 * hands to the panel and the two hosts the labels come from. MakePanel() then builds the panel,
 * Loaded() waits until the list is drawn, and Print() presses a button and waits for its outcome.
 * The label host's handler and the panel's Open callback share mu_ with the test body. The first
 * fixture uses a scripted Windows driver, the second a CUPS server whose PDF output can be read
 * back.
 */
#include "internal/ui/panels/print/shipping_panel.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/shipping.h"
#include "internal/ui/panels/print/jobs_fixture_test.h"

namespace viza::ui::print::shipping_panel_test {
namespace {

using jobs_fixture::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::FakeShipping;
using testing::fakecloud::Reply;
using testing::fakecloud::ShippingLabel;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vp = viza::print;

class ShippingPanelTest : public jobs_fixture::JobsTest {
 protected:
  // Resetting an empty pointer does nothing, so a test that already dropped its panel can still
  // come through here.
  void StopPanels() override { panel_.reset(); }

  // A paired till, the fake cloud's shipping routes and a label host.
  void Cloud() {
    MakeModule(true);
    // The shipping routes are attached to *cloud_, so the cloud has to exist by the time
    // MakeModule() returns.
    shipping_ = std::make_unique<FakeShipping>(*cloud_);
    labelHost_ = FakeCloud::Start();
    labelHost_->Handle("GET", "/label.pdf", [this](const testing::fakecloud::RecordedRequest&) {
      // The signal is copied under the lock but waited on outside it. Waiting with mu_ held would
      // block Downloads() and HoldDownloads(), and with them the test that is meant to raise the
      // signal.
      std::shared_ptr<base::Signal> gate;
      {
        std::lock_guard lock(mu_);
        gate = hold_;
        // Counted before the wait, so a count of 1 means a download has arrived, not that it was
        // answered.
        ++downloads_;
      }
      if (gate) gate->Wait();
      Reply r;
      r.Body = testing::fakecloud::LabelPDF("DHL 1Z");
      r.ContentType = "application/pdf";
      return r;
    });
  }
  // withLedger decides both whether a ledger is made and whether the panel gets a pointer to it.
  // With a null ledger the panel records its prints in print_jobs instead of print_activity.
  void MakePanel(vp::drivers::PrinterDriver& driver, bool withLedger) {
    if (withLedger) MakeLedger(driver);
    ShippingPanelOptions opts;
    opts.FileDir = (dir_ / "labels").string();
    opts.Clock = &clock_;
    // Read once here, so a test that wants another deadline sets printDeadline_ before calling
    // MakePanel().
    opts.PrintDeadline = printDeadline_;
    // Stands in for the desktop's file opener: it notes the path and reports success, so no viewer
    // starts and Opened() can tell what would have been shown.
    opts.Open = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      return base::OkStatus();
    };
    panel_ = std::make_unique<ShippingPanel>(module_, printers_.get(), jobs_.get(), driver,
                                             bus_.get(), &frame_, log_.Logger(),
                                             withLedger ? ledger_.get() : nullptr, std::move(opts));
  }
  gui::Dimensions Frame() {
    return JobsTest::Frame([&](gui::Context& c) { return panel_->Layout(c, th_); });
  }
  // Returns whether the predicate came true, so each caller chooses between ASSERT and EXPECT. The
  // panel is laid out during the wait, which lets finished background work reach the screen.
  bool Until(const std::function<bool()>& pred) {
    return JobsTest::Until([&](gui::Context& c) { return panel_->Layout(c, th_); }, pred);
  }
  // Frames until the labels (and printers, when any are stored) are in.
  void Loaded(std::size_t labels) {
    // With no printer stored the printer list stays empty, so it is only waited for when the table
    // has rows. A failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_TRUE(Until([&] {
      ShippingPanel::View v = panel_->view();
      return v.labels->size() == labels && !v.loading &&
             (Count("SELECT COUNT(*) FROM printers") == 0 || !panel_->printers().empty());
    }));
    // One more frame draws the rows that just arrived, since ClickText() and HasText() go by what
    // is drawn.
    Frame();
  }
  // Clicks the button, past the last press's double-click time, and waits
  // for the print's end.
  std::string Print(const std::string& button, int nth = 0) {
    fr_.Advance(gui::kDoubleClick);
    // Read before the click, so that a print that ends quickly still counts: from 3 the wait ends
    // at 4. The nth argument picks among buttons with the same text, which is how a row is chosen.
    const std::uint64_t before = panel_->printsDone();
    ClickText(button, nth);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(Until([&] { return panel_->printsDone() > before; }));
    // Draws the finished state, so that the button has its usual caption again for the next
    // ClickText().
    Frame();
    return panel_->view().statusMsg;
  }
  // Hands out a copy made under the lock, so the caller can go through it without holding mu_.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Label downloads wait for the signal until it is raised.
  std::shared_ptr<base::Signal> HoldDownloads() {
    // Applies to downloads that arrive from now on. The signal stays in hold_ after it is raised,
    // so later downloads find it raised and pass straight through.
    std::lock_guard lock(mu_);
    hold_ = std::make_shared<base::Signal>();
    return hold_;
  }
  int Downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

  // Past the slowest print of a loaded machine, unless a test is about it.
  std::chrono::milliseconds printDeadline_ = 120s;
  std::unique_ptr<FakeShipping> shipping_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  // Null until HoldDownloads() is called, and then downloads are answered at once.
  std::shared_ptr<base::Signal> hold_;
  int downloads_ = 0;
  // Declared last and so destroyed first: its Open callback locks mu_ and appends to opened_,
  // which must still exist while the panel shuts down.
  std::unique_ptr<ShippingPanel> panel_;
};

// Answers every command as a Windows print system would for a ready printer.
vp::drivers::CommandRunner ReadyPrinter(std::vector<vp::drivers::Command>* seen) {
  // The runner keeps only the pointer, so the vector has to outlive every driver built with it.
  return [seen](const base::Context&, const vp::drivers::Command& c) {
    seen->push_back(c);
    return vp::drivers::CommandOutput{"Normal", base::OkStatus()};
  };
}

TEST_F(ShippingPanelTest, ListAreaFollowsPairingAndTheCloudsLabels) {
  // No cloud link: the pairing state, no print buttons, no load.
  std::vector<vp::drivers::Command> seen;
  vp::drivers::WinPrintDriver win(base::Logger(), ReadyPrinter(&seen));
  MakePanel(win, false);
  Frame();
  EXPECT_TRUE(HasText("Pair this device"));
  EXPECT_TRUE(HasText("Connect Viza to Vuzur to see shipping labels."));
  EXPECT_TRUE(HasText("No label printer configured"));
  EXPECT_FALSE(HasText("Print ZPL"));
  // The first panel goes before Cloud() builds a new module and the paired state replaces the
  // unpaired one.
  panel_.reset();

  Cloud();
  // An empty carrier must show as "(unknown carrier)", and a time two hours before the test clock
  // as "2 hr ago".
  shipping_->AddLabel({.ShipmentPublicID = "shp_1",
                       .TrackingNumber = "1Z999",
                       .Carrier = "",
                       .CreatedAt = base::FormatRFC3339(clock_.Now() - 2h),
                       .Printed = true});
  // No tracking number and a time that cannot be parsed: the row must still appear, with its
  // carrier alone.
  shipping_->AddLabel({.ShipmentPublicID = "shp_2", .Carrier = "GIG", .CreatedAt = "garbage"});
  MakePanel(win, false);
  Loaded(2);
  EXPECT_TRUE(HasText("(unknown carrier)  ·  1Z999"));
  EXPECT_TRUE(HasText("GIG"));
  EXPECT_TRUE(HasText("2 hr ago"));
  EXPECT_TRUE(HasText("PRINTED"));
  EXPECT_TRUE(HasText("NOT PRINTED"));
  // Both rows keep their button, the one already printed included, so a label can be printed
  // again.
  EXPECT_EQ(components::TextsOf(fr_, "Print ZPL").size(), 2u);
  EXPECT_EQ(fr_.FillsOf(gui::Rgb(0x10B981)).size() >= 1, true) << "the printed label's dot";

  // From here the cloud answers 503. The reload has to report the failure while the two labels
  // read earlier stay listed.
  shipping_->Fail(503);
  ClickText("Refresh");
  ASSERT_TRUE(Until([&] { return panel_->view().statusErr; }));
  EXPECT_TRUE(panel_->view().statusMsg.starts_with("Failed to load shipping labels: "));
  EXPECT_EQ(panel_->view().labels->size(), 2u) << "the list stays";
}

TEST_F(ShippingPanelTest, WithoutAPrinterZPLAsksForOneAndAPDFOpensForManualPrinting) {
  Cloud();
  shipping_->AddLabel({.ShipmentPublicID = "shp_1",
                       .Carrier = "DHL",
                       .LabelFormat = "pdf",
                       .LabelURL = labelHost_->BaseURL() + "/label.pdf"});
  std::vector<vp::drivers::Command> seen;
  vp::drivers::WinPrintDriver win(base::Logger(), ReadyPrinter(&seen));
  MakePanel(win, true);
  Loaded(1);
  cloud_->ClearRequests();
  // Row positions before any message is shown. Comparing them afterwards proves that the status
  // line takes no space from the list, so a row cannot move under the pointer between two presses.
  const std::set<float> tops = AreaTops();
  EXPECT_EQ(Print("Print ZPL"), "Select a label printer first");
  EXPECT_TRUE(panel_->view().statusErr);
  Frame();
  EXPECT_TRUE(HasText("Select a label printer first"));
  EXPECT_EQ(AreaTops(), tops) << "the status pushed the rows down";
  EXPECT_TRUE(cloud_->RequestsTo("GET", "/v1/api/viza/shipping/labels/shp_1/").empty())
      << "nothing is fetched without a printer";

  // The same missing printer does not stop a PDF: it is downloaded and opened for the user to
  // print by hand, and that counts as success.
  EXPECT_EQ(Print("Print PDF"), "Opened label PDF for manual printing");
  EXPECT_FALSE(panel_->view().statusErr);
  ASSERT_EQ(Opened().size(), 1u);
  const fs::path file = Opened()[0];
  // The six characters before the extension vary from file to file, so only their form is checked.
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("brisko-shipping-label-[A-Za-z0-9]{6}\\.pdf")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file can be read and written
  // by its owner alone, and its directory entered by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  // Compared byte for byte, hence the binary mode above: the file must be exactly what the label
  // host sent.
  EXPECT_EQ(body.str(), testing::fakecloud::LabelPDF("DHL 1Z"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_activity"), 0) << "nothing was printed";

  // The file goes with the screen, and a leftover at the next start.
  panel_.reset();
  EXPECT_FALSE(fs::exists(file));
  // The directory may have gone with the panel, and this call does nothing if it is still there.
  fs::create_directories(file.parent_path());
  // This name has the prefix and extension of a label file, so the next panel must delete it.
  // keep.txt has neither and must survive, which shows that the directory is not simply emptied.
  std::ofstream(file.parent_path() / "brisko-shipping-label-old123.pdf") << "%PDF-";
  std::ofstream(file.parent_path() / "keep.txt") << "x";
  MakePanel(win, false);
  // No frame was drawn since MakePanel(), so the clean-up has to be done by the time the
  // constructor returns.
  EXPECT_FALSE(fs::exists(file.parent_path() / "brisko-shipping-label-old123.pdf"));
  EXPECT_TRUE(fs::exists(file.parent_path() / "keep.txt"));
}

TEST_F(ShippingPanelTest, APressPrintsTheShipmentItsRowShowedThoughTheListWasReadAgain) {
  Cloud();
  for (const char* id : {"shp_1", "shp_2"}) {
    shipping_->AddLabel({.ShipmentPublicID = id,
                         .Carrier = "DHL",
                         .LabelFormat = "zpl",
                         .LabelZPL = "^XA^XZ",
                         .LabelURL = labelHost_->BaseURL() + "/label.pdf"});
  }
  printerID_ = AddPrinter("Zebra", "zebra-queue");
  std::vector<vp::drivers::Command> seen;
  vp::drivers::WinPrintDriver win(base::Logger(), ReadyPrinter(&seen));
  MakePanel(win, false);
  // Each button gets its own pass on the same panel, so the second pass starts with the label the
  // first one added.
  for (const std::string button : {"Print ZPL", "Print PDF"}) {
    SCOPED_TRACE(button);
    // In the first pass the list may still be empty, so 2 labels are awaited. In the second it
    // already holds 3, and that size is kept.
    Loaded(panel_->view().labels->size() < 2 ? 2 : panel_->view().labels->size());
    const std::string top = (*panel_->view().labels)[0].ShipmentPublicID;
    // A newer label comes in on a read the screen has not drawn yet.
    const std::string newer = "shp_new_" + button.substr(6);
    shipping_->AddLabelFirst({.ShipmentPublicID = newer, .Carrier = "GIG"});
    // Read before Refresh(), so the wait below sees this reload end and not an earlier one.
    const std::uint64_t loads = panel_->loadsDone();
    panel_->Refresh();
    // Landed on the frame, but not drawn.
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return panel_->loadsDone() > loads;
    }));
    cloud_->ClearRequests();
    // The press on the top row, as it was drawn.
    Print(button);
    // The request must name the shipment that was on top when the row was drawn. Looking the row
    // up by its index in the new list would fetch the newer label instead.
    EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/viza/shipping/labels/" + top + "/").size(), 1u);
    EXPECT_TRUE(cloud_->RequestsTo("GET", "/v1/api/viza/shipping/labels/" + newer + "/").empty())
        << "another shipment was fetched";
  }
}

TEST_F(ShippingPanelTest, ADriverWithoutPDFOrRawSupportFallsBackOrSaysSo) {
  Cloud();
  shipping_->AddLabel({.ShipmentPublicID = "shp_1",
                       .Carrier = "DHL",
                       .LabelFormat = "zpl",
                       .LabelZPL = "^XA^XZ",
                       .LabelURL = labelHost_->BaseURL() + "/label.pdf"});
  printerID_ = AddPrinter("Zebra", "zebra-queue");
  std::vector<vp::drivers::Command> seen;
  vp::drivers::WinPrintDriver win(base::Logger(), ReadyPrinter(&seen));
  MakePanel(win, true);
  Loaded(1);
  // The label has proper ZPL and a printer is chosen, so the driver's lack of raw output is the
  // only reason left to refuse.
  EXPECT_EQ(Print("Print ZPL"),
            "Raw ZPL printing isn't supported on this platform — use Print PDF instead");
  // For a PDF the same lack is no failure to the user, since the file is opened for manual
  // printing instead. The ledger still notes a failed row, because no job reached a printer.
  EXPECT_EQ(Print("Print PDF"), "Opened label PDF for manual printing");
  EXPECT_EQ(Opened().size(), 1u);
  // Both tries stand in the ledger as failed external rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_activity WHERE queue = 'external' AND kind = "
                  "'shipping_label' AND order_id = 'shipment:shp_1' AND status = 'failed' AND "
                  "reason = 'Direct output unsupported; no job submitted'"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 0);

  // A paused queue refuses both, and nothing opens.
  ASSERT_THAT(ledger_->Pause(ctx_, printerID_, true), IsOk());
  EXPECT_EQ(Print("Print PDF"), "Print failed: printer queue is paused");
  EXPECT_EQ(Print("Print ZPL"), "Print failed: printer queue is paused");
  // Still the one file from before the pause: a refusal by the ledger must not fall back to
  // opening the PDF.
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(ShippingPanelTest, BadLabelsAndFilesOpenNothing) {
  Cloud();
  labelHost_->Handle("GET", "/empty.pdf", [](const testing::fakecloud::RecordedRequest&) {
    return Reply::Text(200, "");
  });
  labelHost_->Handle("GET", "/page.html", [](const testing::fakecloud::RecordedRequest&) {
    return Reply::Text(200, "<html><body>Sign in</body></html>");
  });
  labelHost_->Handle("GET", "/huge.pdf", [](const testing::fakecloud::RecordedRequest&) {
    // The right first bytes followed by 50 << 20 = 52,428,800 more, 52,428,805 in all. It passes
    // for a PDF and is five bytes over 50 MiB, so only its size can get it refused.
    return Reply::Text(200, "%PDF-" + std::string(50 << 20, 'x'));
  });
  labelHost_->Handle("GET", "/moved.pdf", [](const testing::fakecloud::RecordedRequest&) {
    Reply r;
    r.Status = 302;
    // The label's own URL points at the label host and only the redirect leads to plain http, so
    // the check has to cover the redirect and not just the first URL.
    r.Headers = {{"Location", "http://example.com/label.pdf"}};
    return r;
  });
  const std::string host = labelHost_->BaseURL();
  // A case with WantZPL set tries Print ZPL and expects that exact text. The others try Print PDF
  // and compare only the start of the message, as the rest may come from the transport.
  struct Case {
    std::string Name;
    ShippingLabel Label;
    std::string WantZPL;  // empty: Print PDF is tried instead
    std::string WantPrefix;
  } cases[] = {
      {"upper-case ZPL",
       {.LabelFormat = "ZPL", .LabelZPL = "^XA^XZ"},
       "No ZPL available for this label — use Print PDF instead",
       ""},
      {"empty ZPL",
       {.LabelFormat = "zpl"},
       "No ZPL available for this label — use Print PDF instead",
       ""},
      {"no URL", {.LabelFormat = "pdf"}, "", "No PDF available for this label"},
      {"plain http", {.LabelURL = "http://example.com/label.pdf"}, "", "Download failed: "},
      {"a file", {.LabelURL = "file:///etc/passwd"}, "", "Download failed: "},
      {"redirect to http", {.LabelURL = host + "/moved.pdf"}, "", "Download failed: "},
      {"empty body", {.LabelURL = host + "/empty.pdf"}, "", "Download failed: not a PDF file"},
      {"an HTML page", {.LabelURL = host + "/page.html"}, "", "Download failed: not a PDF file"},
      {"50 MiB",
       {.LabelURL = host + "/huge.pdf"},
       "",
       "Download failed: fetch label file: read body: limit"},
  };
  std::vector<vp::drivers::Command> seen;
  vp::drivers::WinPrintDriver win(base::Logger(), ReadyPrinter(&seen));
  // Every row on screen at once.
  fr_.Resize({1400, 2600});
  int n = 0;
  for (Case& c : cases) {
    // The ids run from shp_0 to shp_8 in the order of the table, so a case's index is also the row
    // its button is found in.
    c.Label.ShipmentPublicID = "shp_" + std::to_string(n++);
    shipping_->AddLabel(c.Label);
  }
  MakePanel(win, true);
  Loaded(std::size(cases));
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int row = n++;
    if (!c.WantZPL.empty()) {
      // Without a printer Print ZPL stops early, so give it one.
      EXPECT_EQ(Print("Print ZPL", row), "Select a label printer first");
      continue;
    }
    const std::string msg = Print("Print PDF", row);
    EXPECT_TRUE(msg.starts_with(c.WantPrefix)) << msg;
    EXPECT_TRUE(panel_->view().statusErr);
  }
  EXPECT_TRUE(Opened().empty());

  // With a printer, ZPL texts that are not lower-case "zpl" with content.
  printerID_ = AddPrinter("Zebra", "zebra-queue");
  panel_->Refresh();
  // A printer row is stored now, so this also waits until the panel has read it. Without it Print
  // ZPL would still ask for a printer.
  Loaded(std::size(cases));
  EXPECT_EQ(Print("Print ZPL", 0), cases[0].WantZPL);
  EXPECT_EQ(Print("Print ZPL", 1), cases[1].WantZPL);
  // The panel has a ledger, yet labels refused for their content or their download leave no row in
  // it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_activity"), 0);
}

class ShippingCupsTest : public ShippingPanelTest {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::cupsd::Shared(&why);
    // Ends the set-up before anything is built when no CUPS server can be had, with the reason in
    // the failure message.
    ASSERT_NE(server_, nullptr) << testing::cupsd::Missing(why);
    ShippingPanelTest::SetUp();
    // The server may have been used by another test, and a stopped queue would hold the jobs
    // instead of printing them.
    ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
    cups_ = std::make_unique<vp::drivers::CupsDriver>(base::Logger(), server_->Socket());
    Cloud();
    shipping_->AddLabel({.ShipmentPublicID = "shp_9",
                         .Carrier = "DHL",
                         .LabelFormat = "pdf",
                         .LabelURL = labelHost_->BaseURL() + "/label.pdf"});
    printerID_ = AddPrinter("PDF queue", server_->Queue());
  }
  testing::cupsd::Server* server_ = nullptr;
  std::unique_ptr<vp::drivers::CupsDriver> cups_;
};

TEST_F(ShippingCupsTest, WithTheLedgerAPDFPrintsToTheQueueAsAnExternalRow) {
  MakePanel(*cups_, true);
  Loaded(1);
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> printedEvents = 0;
  auto unsub = bus_->Subscribe(vp::PrintJobTopic("printed"),
                               [&](const base::Context&, const vp::PrintJobEvent&) {
                                 ++printedEvents;
                                 return base::OkStatus();
                               });
  const std::size_t loadsBefore = panel_->loadsDone();
  EXPECT_EQ(Print("Print PDF"), "Label sent to " + server_->Queue());
  EXPECT_FALSE(panel_->view().statusErr);
  EXPECT_GT(panel_->loadsDone(), loadsBefore) << "the list is read again after a print";
  // The ledger's job id is also part of the name given to the CUPS job, so the printed PDF can be
  // found by it.
  const std::string id = Col(
      "SELECT job_id FROM print_activity WHERE queue = 'external' AND kind = 'shipping_label' AND "
      "order_id = 'shipment:shp_9'");
  ASSERT_FALSE(id.empty());
  const std::string pdf = server_->TakePDF("Brisko-" + id);
  EXPECT_FALSE(pdf.empty()) << "no PDF named after Brisko-" << id << " in " << server_->PDFDir();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 0) << "the ledger's row is the record";
  EXPECT_TRUE(Opened().empty());
  // The handler refers to a local counter, so it is removed before the function returns.
  unsub();
  // A print kept as an external ledger row announces no "printed" job. The test without the ledger
  // expects exactly one.
  EXPECT_EQ(printedEvents.load(), 0);
}

// ZPL for the PDF queue would print a blank page: staff are told before
// anything is sent, and no printed label is recorded.
// Presses while a print runs (two in one frame, then either button of its
// row) print nothing more; once it ended a press prints again.
TEST_F(ShippingCupsTest, PressesWhileAPrintRunsPrintItOnce) {
  MakePanel(*cups_, true);
  Loaded(1);
  const std::string rows = "SELECT COUNT(*) FROM print_activity WHERE order_id = 'shipment:shp_9'";
  // Holding the download keeps the first print running for as long as the test needs to press
  // again.
  std::shared_ptr<base::Signal> gate = HoldDownloads();
  ClickText("Print PDF");
  ClickText("Print PDF");
  Frame();
  // The print has now reached the label host and is waiting there, so the presses below do fall
  // within it.
  ASSERT_TRUE(Until([&] { return Downloads() == 1; }));
  // There is one label, so these are the two buttons of its row: both show that it is being
  // printed, whichever was pressed.
  EXPECT_EQ(components::TextsOf(fr_, "Printing...").size(), 2u);
  ClickText("Printing...", 0);
  ClickText("Printing...", 1);
  Frame();
  gate->Raise();
  ASSERT_TRUE(Until([&] { return panel_->printsDone() == 1; }));
  EXPECT_EQ(panel_->view().statusMsg, "Label sent to " + server_->Queue());
  EXPECT_EQ(Downloads(), 1) << "a press while the print ran started another";
  EXPECT_EQ(Count(rows), 1);
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/viza/shipping/labels/shp_9/").size(), 1u);

  // Once it ended, a press is another print.
  clock_.Advance(2s);
  EXPECT_EQ(Print("Print PDF"), "Label sent to " + server_->Queue());
  EXPECT_EQ(Count(rows), 2);
  EXPECT_EQ(Downloads(), 2);

  // A double click whose first print ended before its second click: the
  // second starts nothing.
  fr_.Advance(80ms);
  ClickText("Print PDF");
  Frame();
  // One frame is enough to tell, because a print that had started would have changed the captions
  // by now.
  EXPECT_TRUE(components::TextsOf(fr_, "Printing...").empty()) << "a second print started";
  EXPECT_EQ(Downloads(), 2);
}

// A printer whose PDF submission, once asked for, waits for the test and
// then goes through whatever its caller said meanwhile, as an operating
// system call that cannot be called back does.
class SlowPDFDriver final : public vp::drivers::PrinterDriver {
 public:
  // Keeps a reference only, so the wrapped driver has to outlive this one.
  explicit SlowPDFDriver(vp::drivers::PrinterDriver& inner) : inner_(inner) {}
  // The driver raises entered when a PDF submission begins and then blocks until the test raises
  // release.
  base::Signal entered, release;

  base::Result<std::vector<vp::drivers::PrinterInfo>> Discover(const base::Context& ctx) override {
    return inner_.Discover(ctx);
  }
  std::string ID() const override { return inner_.ID(); }
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const vp::drivers::PrintOpts& opts) override {
    return inner_.Print(ctx, printer, png, opts);
  }
  base::Status PrintPDF(const base::Context&, std::string_view printer,
                        std::span<const uint8_t> pdf, const vp::drivers::PrintOpts& opts) override {
    entered.Raise();
    release.Wait();
    // The caller's context is ignored and a background one passed on, so the submission goes
    // through even when the panel's deadline has long passed.
    return inner_.PrintPDF(base::Background(), printer, pdf, opts);
  }
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const vp::drivers::PrintOpts& opts) override {
    return inner_.PrintRaw(ctx, printer, raw, opts);
  }
  base::Result<vp::drivers::PrinterStatus> Status(const base::Context& ctx,
                                                  std::string_view printer) override {
    return inner_.Status(ctx, printer);
  }

 private:
  vp::drivers::PrinterDriver& inner_;
};

// The first press's print held past its deadline, then going through, and
// a press again meanwhile: one label on paper.
TEST_F(ShippingCupsTest, APressAgainAfterNoAnswerPrintsTheLabelOnce) {
  // Long enough for a press's fetch and download on a loaded machine.
  printDeadline_ = 30s;
  SlowPDFDriver slow(*cups_);
  // Raises the signal when the scope ends, also when an ASSERT returns early, as a submission left
  // waiting would otherwise never finish. It is declared after the driver and so runs before the
  // driver is destroyed.
  struct Let {
    base::Signal& s;
    ~Let() { s.Raise(); }
  } let{slow.release};
  MakePanel(slow, true);
  Loaded(1);
  // Leaves out failed and cancelled rows, so what it counts are prints that did or may still reach
  // paper.
  const std::string live =
      "SELECT COUNT(*) FROM print_activity WHERE order_id = 'shipment:shp_9' AND status NOT IN "
      "('failed', 'cancelled')";
  // Presses, and waits for the screen's answer.
  auto press = [&] {
    fr_.Advance(gui::kDoubleClick);
    const std::uint64_t before = panel_->printsDone();
    ClickText("Print PDF");
    EXPECT_TRUE(Until([&] { return panel_->printsDone() > before; }));
    return panel_->view().statusMsg;
  };
  EXPECT_EQ(press(), "Print failed: no answer in time");
  // Shows that the deadline ran out inside the driver and not during the fetch or the download, so
  // a label may still come out.
  ASSERT_TRUE(slow.entered.IsRaised());
  // The press again waits for the first print's outcome, which comes now.
  fr_.Advance(gui::kDoubleClick);
  const std::uint64_t before = panel_->printsDone();
  ClickText("Print PDF");
  // The second press is taken up while the first submission is still blocked, and only then is
  // that one released. The other way round, the first print could end before the press.
  Frame();
  slow.release.Raise();
  ASSERT_TRUE(Until([&] { return panel_->printsDone() > before; }));
  // The second press learns that the first went through, so it reports success of a kind and sends
  // nothing to the queue.
  EXPECT_EQ(panel_->view().statusMsg, "Already submitted (duplicate)");
  EXPECT_FALSE(panel_->view().statusErr);
  EXPECT_EQ(Count(live), 1) << "printed twice";
  const std::string id =
      Col("SELECT job_id FROM print_activity WHERE order_id = 'shipment:shp_9' AND status NOT IN "
          "('failed', 'cancelled')");
  EXPECT_FALSE(server_->TakePDF("Brisko-" + id).empty()) << "the first press's label";
  // The second press fetched and downloaded the label anew. What it did not do is print it.
  EXPECT_EQ(Downloads(), 2);

  // The intent ended: a press now is a new print.
  clock_.Advance(1min);
  EXPECT_EQ(press(), "Label sent to " + server_->Queue());
  EXPECT_EQ(Count(live), 2);
}

TEST_F(ShippingCupsTest, ZPLForThePDFQueueIsRefusedWithAReason) {
  shipping_->AddLabel({.ShipmentPublicID = "shp_z",
                       .Carrier = "DHL",
                       .LabelFormat = "zpl",
                       .LabelZPL = "^XA^FO50,50^FDHello^FS^XZ",
                       .LabelURL = labelHost_->BaseURL() + "/label.pdf"});
  MakePanel(*cups_, false);
  Loaded(2);
  const std::string want =
      "This printer cannot print ZPL labels — choose a ZPL label printer or use Print PDF instead";
  // One row is the PDF-only label; the other is refused for its printer.
  const std::vector<std::string> got{Print("Print ZPL", 0), Print("Print ZPL", 1)};
  EXPECT_THAT(got, ::testing::Contains(want));
  EXPECT_THAT(got, ::testing::Contains("No ZPL available for this label — use Print PDF instead"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs WHERE status = 'printed'"), 0);
}

TEST_F(ShippingCupsTest, WithoutTheLedgerAPrintIsRecordedAsAPrintedLabelJob) {
  std::atomic<int> printedEvents = 0;
  std::string eventJob;
  std::mutex evMu;
  // The job id is stored before the counter goes up, so a count above zero means that eventJob is
  // filled in.
  auto unsub = bus_->Subscribe(vp::PrintJobTopic("printed"),
                               [&](const base::Context&, const vp::PrintJobEvent& ev) {
                                 std::lock_guard lock(evMu);
                                 eventJob = ev.JobID;
                                 ++printedEvents;
                                 return base::OkStatus();
                               });
  MakePanel(*cups_, false);
  Loaded(1);
  // A first press that failed: the press again is the same print, recorded
  // under the first press's time.
  const base::Time first = clock_.Now();
  // Set after the list was loaded, so it is the fetch of this one label that fails. Fail(0) puts
  // the cloud back to normal.
  shipping_->Fail(503);
  EXPECT_THAT(Print("Print PDF"), ::testing::StartsWith("Fetch failed: "));
  shipping_->Fail(0);
  clock_.Advance(2s);
  EXPECT_EQ(Print("Print PDF"), "Label sent to " + server_->Queue());
  ASSERT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 1);
  EXPECT_EQ(Col("SELECT status FROM print_jobs"), "printed");
  EXPECT_EQ(Col("SELECT item_type FROM print_jobs"), "shipping_label");
  EXPECT_EQ(Col("SELECT item_public_id FROM print_jobs"), "shp_9");
  EXPECT_EQ(Count("SELECT copies FROM print_jobs"), 1);
  const std::string key = Col("SELECT idempotency_key FROM print_jobs");
  // Ends in the first press's time, not the one 2 seconds later. With the same key for both
  // presses, a retry cannot be recorded as a second print.
  EXPECT_EQ(key, "shipping-label-shp_9-" + std::to_string(first.time_since_epoch().count()));
  auto job = jobs_->Get(ctx_, Col("SELECT id FROM print_jobs"));
  ASSERT_THAT(job, IsOk());
  const vp::LabelPayload p = vp::UnmarshalLabelPayload(job->Payload);
  EXPECT_EQ(p.ProductName, "Shipping label — DHL");
  EXPECT_EQ(p.Description, "PDF label");
  // The event may arrive after the panel has reported the print. Should it not come at all, the
  // next check fails.
  Eventually([&] { return printedEvents.load() != 0; });
  EXPECT_EQ(printedEvents.load(), 1);
  {
    std::lock_guard lock(evMu);
    EXPECT_EQ(eventJob, job->ID);
  }
  EXPECT_FALSE(server_->TakePDF("pdf").empty());
  unsub();
}

}  // namespace
}  // namespace viza::ui::print::shipping_panel_test
