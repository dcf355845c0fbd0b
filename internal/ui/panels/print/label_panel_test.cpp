/*
 * Drives the label screen through drawn frames, clicks and job events, then checks its state, the
 * text on screen, the rows in print_jobs and the requests a fake cloud received. The panel's tasks
 * end on other threads and come back through the frame, so tests wait with Until, which keeps
 * drawing, or with Eventually, which leaves the screen as it is. Time moves by hand on two clocks,
 * fr_ for the preview's wait and double clicks and clock_ for dates and print keys. The fixture's
 * queue only stores jobs, and a test that needs an outcome publishes the event itself; the last
 * test instead runs a started queue against a CUPS server.
 */
#include "internal/ui/panels/print/label_panel.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/store/store.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/print/label_panel_fixture_test.h"

namespace viza::ui::print::label_panel_test {
namespace {

namespace fs = std::filesystem;
namespace vp = viza::print;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::Reply;

// The status line's two colours: red when statusErr() holds, green otherwise, which includes
// "Retrying".
constexpr gui::Color kGreen = gui::Rgb(0x10B981);
constexpr gui::Color kRed = gui::Rgb(0xEF4444);

using label_panel_fixture::LabelPanelTest;

// The first rectangle that differs, as "area 3: (0,202 120x48) became
// (0,240 120x48)"; empty when none does.
std::string FirstMoved(const std::vector<gui::RectF>& before, const std::vector<gui::RectF>& now) {
  auto text = [](const gui::RectF& r) {
    return fmt::format("({},{} {}x{})", r.Min.X, r.Min.Y, r.Dx(), r.Dy());
  };
  // Lists of different length end here, so the loop can index both: 12 and 13 rectangles give "12
  // areas became 13".
  if (before.size() != now.size()) {
    return fmt::format("{} areas became {}", before.size(), now.size());
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!(before[i] == now[i])) {
      return fmt::format("area {}: {} became {}", i, text(before[i]), text(now[i]));
    }
  }
  return "";
}

// The three cases share one store and one configuration, so each begins by undoing what the one
// before it set up.
TEST_F(LabelPanelTest, ModeFollowsPairing) {
  struct Case {
    const char* name;
    bool module, paired;
    int mode;
  } cases[] = {{"no cloud link", false, false, kModeManual},
               {"not paired", true, false, kModeManual},
               {"paired", true, true, kModeProduct}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same order as in TearDown: the panel was given the module, and the module talks to the
    // cloud, so each goes before what it uses.
    panel_.reset();
    if (module_) {
      ASSERT_THAT(module_->Stop(ctx_), IsOk());
    }
    module_.reset();
    cloud_.reset();
    // The store outlives the cases. Without this a pairing saved by one case would still be there
    // for the next, and "not paired" would depend on its place in the list.
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM viza_auth"), IsOk());
    if (c.module) MakeModule(c.paired);
    MakePanel();
    EXPECT_EQ(panel_->labelMode(), c.mode);
    Frame();
    EXPECT_EQ(HasText("Product"), c.paired) << "the pills show only when paired";
    EXPECT_EQ(HasText("Search Products"), c.paired);
    EXPECT_EQ(HasText("Product Name *"), !c.paired) << "the manual fields otherwise";
  }
  // A click on the current pill keeps the form; another pill clears it.
  panel_->Widgets().labelTitle.Editor.SetText("Kept?");
  // The loop ended with the paired case, so its panel is still here and has pills to click.
  ClickText("Product");
  EXPECT_EQ(panel_->Widgets().labelTitle.Text(), "Kept?");
  SetCopies(4);
  ClickText("Material");
  EXPECT_EQ(panel_->labelMode(), kModeMaterial);
  EXPECT_EQ(panel_->Widgets().labelTitle.Text(), "");
  EXPECT_EQ(panel_->Widgets().copyStepper.Value, 4) << "copies stay";
  EXPECT_EQ(panel_->Widgets().searchField.Label, "Search Materials");
}

// Each stored option is judged by itself: in the third case the batch mode "existing" is kept
// while day 32, month 0 and year 2024 fall back to 2, 6 and 2025, the date on clock_. Words must
// match exactly, so "Custom" means today, and neither "False" nor "0" turns a toggle off.
TEST_F(LabelPanelTest, OptionsRestoredWithinBounds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    int batch, date, day, month, year;
    bool showPrice, printDate;
  } cases[] = {
      {"nothing stored", {}, kBatchNone, kDateToday, 2, 6, 2025, true, true},
      {"stored and in range",
       {{"print.batch_mode", "new"},
        {"print.date_mode", "custom"},
        {"print.date_day", "31"},
        {"print.date_month", "12"},
        {"print.date_year", "2030"},
        {"print.show_price", "false"},
        {"print.include_print_date", "false"}},
       kBatchNew,
       kDateCustom,
       31,
       12,
       2030,
       false,
       false},
      {"out of range or not exact",
       {{"print.batch_mode", "existing"},
        {"print.date_mode", "Custom"},
        {"print.date_day", "32"},
        {"print.date_month", "0"},
        {"print.date_year", "2024"},
        {"print.show_price", "False"},
        {"print.include_print_date", "0"}},
       kBatchExisting,
       kDateToday,
       2,
       6,
       2025,
       true,
       true},
      {"too far ahead",
       {{"print.date_year", "2031"}, {"print.date_day", "x"}},
       kBatchNone,
       kDateToday,
       2,
       6,
       2025,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider drops the last case's values. The panel reads the options while it is built,
    // so they are set before MakePanel and checked without drawing a frame.
    cfg_ = config::NewProvider("");
    for (const auto& [k, v] : c.set) ASSERT_THAT(cfg_->Set(k, v), IsOk());
    MakePanel();
    LabelWidgets& w = panel_->Widgets();
    EXPECT_EQ(panel_->batchMode(), c.batch);
    EXPECT_EQ(panel_->dateMode(), c.date);
    EXPECT_EQ(w.dateDayStepper.Value, c.day);
    EXPECT_EQ(w.dateMonthStepper.Value, c.month);
    EXPECT_EQ(w.dateYearStepper.Value, c.year);
    // The year runs from the clock's own to five years later, 2025 to 2030, which is why 2030 is
    // accepted above and 2031 is not.
    EXPECT_EQ(w.dateYearStepper.Min, 2025);
    EXPECT_EQ(w.dateYearStepper.Max, 2030);
    EXPECT_EQ(w.showPrice.Value, c.showPrice);
    EXPECT_EQ(w.includePrintDate.Value, c.printDate);
  }
}

// A change starts a wait of 300 ms on the frame runner's clock, and the next change starts it
// again. The five texts get 250 ms each, so 1250 ms go by without a render; 50 ms more after
// "Honey" complete the 300 and give exactly one.
TEST_F(LabelPanelTest, PreviewRendersOnceAfterTypingStops) {
  MakePanel();
  Frame();
  EXPECT_TRUE(HasText("Preview will appear here"));
  // The box: 200 dp high, the column's width, in SurfaceElevated.
  auto boxes = fr_.FillsOf(components::PaletteFor(th_).SurfaceElevated);
  ASSERT_FALSE(boxes.empty());
  EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [](const gui::testing::FillRecord& f) {
    return f.Bounds.Max.Y - f.Bounds.Min.Y == 200;
  }));
  // An empty form renders nothing.
  fr_.Advance(400ms);
  // 400 ms is longer than the wait, so it is the empty form and not the clock that holds the
  // render back.
  Frame();
  EXPECT_EQ(panel_->previewRenders(), 0u);

  for (const char* typed : {"H", "Ho", "Hon", "Hone", "Honey"}) {
    panel_->Widgets().productName.Editor.SetText(typed);
    // The panel notices the new text when it draws, so this frame must come before the clock
    // moves, or the wait would start too late.
    Frame();
    fr_.Advance(250ms);
    Frame();
    EXPECT_EQ(panel_->previewRenders(), 0u) << typed;
  }
  ASSERT_TRUE(fr_.RedrawAt().has_value()) << "the wait asks for its own frame";
  fr_.Advance(50ms);
  Frame();
  EXPECT_EQ(panel_->previewRenders(), 1u);
  ASSERT_TRUE(Until([&] { return panel_->previewImage() != nullptr; }));
  // Without a printer: 60 × 40 mm at 150 dpi.
  EXPECT_EQ(panel_->previewImage()->Width, 354);
  // 60 mm / 25.4 × 150 = 354.3 and 40 mm / 25.4 × 150 = 236.2; the fractions are dropped.
  EXPECT_EQ(panel_->previewImage()->Height, 236);
  EXPECT_FALSE(HasText("Preview will appear here"));
  auto images = fr_.Images();
  // Keeps the label's own image, told apart from others in the frame by its width in pixels.
  std::erase_if(images, [](const gui::testing::ImageRecord& r) { return r.Width != 354; });
  ASSERT_EQ(images.size(), 1u);
  const float w = images[0].Bounds.Max.X - images[0].Bounds.Min.X;
  const float h = images[0].Bounds.Max.Y - images[0].Bounds.Min.Y;
  // The box is 200 high, so the scale is 200 / 236 and the image is drawn 354 × 200 / 236 = 300
  // wide.
  EXPECT_NEAR(h, 200, 1) << "a wide box: the height limits the scale";
  EXPECT_NEAR(w / h, 354.0 / 236.0, 0.01);
  fr_.Advance(1s);
  Frame();
  EXPECT_EQ(panel_->previewRenders(), 1u) << "an unchanged form renders no more";

  // Choosing another printer re-renders at its size.
  AddPrinter("Big", 100, 150);
  panel_->Refresh();
  ASSERT_TRUE(Until([&] { return panel_->printers().size() == 1; }));
  // The frame that brought the printer into the list also began a new wait, just as typing does,
  // so a full 300 ms must pass again.
  fr_.Advance(300ms);
  Frame();
  EXPECT_EQ(panel_->previewRenders(), 2u);
  // 150 mm / 25.4 × 150 = 885.8, cut to 885 and not rounded up. The preview stays at 150 dpi
  // although AddPrinter gives the printer 203.
  ASSERT_TRUE(Until([&] { return panel_->previewImage()->Height == 885; }));

  // Another tab starts empty: the last label's preview does not linger there.
  panel_->switchMode(kModeManual);
  Frame();
  EXPECT_EQ(panel_->previewImage(), nullptr);
  EXPECT_TRUE(HasText("Preview will appear here"));
}

// A side of 0 mm has no pixels at all, and one of 5000 mm comes to 29527 at 150 dpi, some 870
// million pixels for the square. Both must end in an error on the screen and not in an image.
TEST_F(LabelPanelTest, SizesWithoutPixelsOrTooManyShowTheirError) {
  std::size_t logged = 0;
  for (double mm : {0.0, 5000.0}) {
    SCOPED_TRACE(mm);
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM printers"), IsOk());
    AddPrinter("Odd", mm, mm);
    MakePanel();
    Fill("Honey", "5");
    // The test never picks the printer: the only one in the list is used by itself, and its size
    // is what the preview fails on.
    ASSERT_TRUE(Until([&] { return panel_->printers().size() == 1; }));
    fr_.Advance(300ms);
    ASSERT_TRUE(Until([&] { return !panel_->previewError().empty(); }));
    EXPECT_TRUE(HasText(panel_->previewError()));
    EXPECT_EQ(panel_->statusMsg(), "Preview failed: " + panel_->previewError());
    EXPECT_TRUE(panel_->statusErr());
    // The log is shared by both rounds, so the count expected is 1 and then 2, one entry for each
    // failed render.
    EXPECT_EQ(log_.Named("preview render error").size(), ++logged);
    panel_.reset();
  }
}

// Each form here must be refused, with its messages shown, nothing on the screen moved and no job
// stored. A missing printer alone is named in the status line; as soon as a field is wrong too,
// the status line speaks of the fields and the printer keeps a line of its own.
TEST_F(LabelPanelTest, FormErrorsOnPrint) {
  struct Case {
    const char* name;
    bool printer;
    std::string product, price, barcode;
    std::string status, nameErr, priceErr, barcodeErr;
    bool printerLine;
  } cases[] = {
      {"no printer only", false, "Honey", "5", "", "No printers configured", "", "", "", true},
      {"fields and printer", false, " ", "", "", "Please fix the errors above",
       "Product name is required", "Price is required", "", true},
      {"bad price and barcode", true, "Honey", "Inf", "123", "Please fix the errors above", "",
       "Invalid price", "EAN-13 requires 12 or 13 digits", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM printers"), IsOk());
    if (c.printer) AddPrinter("Shelf");
    MakePanel();
    // Waits for the load itself and not for a number of printers, since the list stays empty in
    // two of the cases.
    ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
    // "Inf" is a text that common number parsers accept, so a parse that succeeds is not enough to
    // make a price.
    Fill(c.product, c.price);
    // With this entry the value is checked as an EAN-13: "123" is refused for its length, while
    // the empty value of the other cases raises no error.
    panel_->Widgets().barcodeDropdown.Selected = 2;
    panel_->Widgets().barcodeValue.Editor.SetText(c.barcode);
    // The print settings' controls stay where they were when the errors show.
    auto settings = [&] {
      std::vector<gui::RectF> out;
      for (const char* t : {"Copies:", "Print", "Clear Form", "Refresh"}) {
        for (const auto& r : components::TextsOf(fr_, t)) out.push_back(r.Bounds);
      }
      return out;
    };
    // Nor does any field under a field that shows its error.
    auto areas = [&] {
      std::vector<gui::RectF> out;
      for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
      return out;
    };
    Frame();
    // Both lists are taken after the form is filled and before the press, so the errors are the
    // change that the later comparison sees.
    const auto before = settings();
    const auto fieldsBefore = areas();
    Print();
    EXPECT_EQ(panel_->statusMsg(), c.status);
    EXPECT_TRUE(panel_->statusErr());
    EXPECT_EQ(panel_->Widgets().productName.Error, c.nameErr);
    EXPECT_EQ(panel_->Widgets().price.Error, c.priceErr);
    EXPECT_EQ(panel_->Widgets().barcodeValue.Error, c.barcodeErr);
    Frame();
    // In the first case the status message is this same text, yet it is drawn once and not twice.
    EXPECT_EQ(components::TextsOf(fr_, "No printers configured").size(), c.printerLine ? 1u : 0u);
    EXPECT_EQ(settings(), before) << "Copies, Print or Refresh moved when the errors showed";
    EXPECT_EQ(FirstMoved(fieldsBefore, areas()), "") << "a field moved when the errors showed";
    for (const std::string& err : {c.nameErr, c.priceErr, c.barcodeErr}) {
      if (!err.empty()) {
        EXPECT_EQ(components::TextsOf(fr_, err).size(), 1u) << err;
      }
    }
    EXPECT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "0");
  }
}

TEST_F(LabelPanelTest, JobEventsOfTheLastPrintMoveTheStatusLine) {
  const std::string printer = AddPrinter("Shelf");
  MakePanel();
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  Fill("Honey", "1250");
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Printing 1 label...");
  EXPECT_FALSE(panel_->statusErr());
  // Only one job is stored so far, so the query needs no condition.
  const std::string first = Col("SELECT id FROM print_jobs");

  // The print's key is made from clock_'s time. Without this step both prints would fall on the
  // same instant and the second could pass for a repeat of the first.
  clock_.Advance(1ms);
  SetCopies(3);
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Printing 3 labels...");
  const std::string second = Col("SELECT id FROM print_jobs WHERE copies = 3");
  EXPECT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "2") << "every click prints";
  EXPECT_EQ(Col("SELECT printer_id FROM print_jobs WHERE id = '" + second + "'"), printer);
  EXPECT_TRUE(
      Col("SELECT idempotency_key FROM print_jobs WHERE id = '" + second + "'").starts_with("ui-"));

  // Subscribed after the screen: on the one worker it runs after the
  // screen's handler of the same event.
  std::atomic<int> seen{0};
  // The number of events sent so far. Once seen has caught up with it, the screen's handler has
  // run for each of them too.
  int published = 0;
  std::vector<events::Unsubscribe> unsubs;
  for (const char* st : {"printed", "failed", "retrying"}) {
    unsubs.push_back(bus_->Subscribe(vp::PrintJobTopic(st), [&](const base::Context&, const auto&) {
      ++seen;
      return base::OkStatus();
    }));
  }
  struct Step {
    const char* name;
    const char* status;
    std::string job;
    int attempts;
    std::string err;
    std::string line;
    bool red;
  } steps[] = {
      {"retrying", "retrying", second, 2, "", "Retrying (attempt 2)...", false},
      {"earlier print ignored", "printed", first, 0, "", "Retrying (attempt 2)...", false},
      {"another screen's job ignored", "failed", "other", 0, "x", "Retrying (attempt 2)...", false},
      {"failed without text", "failed", second, 3, "", "Print failed: unknown error", true},
      {"failed with text", "failed", second, 3, "paper out", "Print failed: paper out", true},
      {"printed", "printed", second, 3, "", "Submitted 3 labels to the printer queue", false},
  };
  // The steps build on one another in a single panel: the two ignored events must leave the line
  // of the first step standing, and a job reported as failed can still become printed.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Publish(s.status, s.job, s.attempts, s.err);
    ++published;
    ASSERT_TRUE(Until([&] { return seen.load() == published; }));
    // The screen's handler only posts its update to the frame, and the post may have come after
    // the last frame drawn by Until. This one applies and draws it.
    Frame();
    EXPECT_EQ(panel_->statusMsg(), s.line);
    EXPECT_EQ(panel_->statusErr(), s.red);
    auto texts = components::TextsOf(fr_, s.line);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].Color, s.red ? kRed : kGreen);
    EXPECT_EQ(texts[0].PixelSize, 14);
  }

  // After Stop no event reaches the screen.
  panel_->Stop();
  Publish("retrying", second, 9);
  ++published;
  ASSERT_TRUE(Until([&] { return seen.load() == published; }));
  // Runs anything still queued without laying out the stopped panel, so a late update would show
  // up in the check below.
  frame_.Drain();
  EXPECT_EQ(panel_->statusMsg(), "Submitted 3 labels to the printer queue");
  // The handlers refer to seen, a local variable, so they must be gone before the test returns.
  for (auto& u : unsubs) u();
}

// A press that got no answer in time and is pressed again is one print: its
// job carries the key of the first press, so a job the first press stored
// after all is not queued twice. A changed form is another print.
TEST_F(LabelPanelTest, APressAgainAfterNoAnswerIsTheSamePrint) {
  struct Case {
    const char* name;
    bool changeCopies;
    bool sameKey;
  } cases[] = {
      {"the same form", false, true},
      {"more copies asked", true, false},
  };
  AddPrinter("Shelf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM print_jobs");
    // No test clock moves while this deadline passes, so the 5 seconds are real. They must stay
    // well under the 30 that Until waits.
    MakePanel({.PrintDeadline = 5s});
    ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
    Fill("Honey", "1250");
    Frame();
    // The queue's store is busy past the deadline.
    base::Signal holding, release;
    std::jthread holder([&] {
      EXPECT_THAT(db_->Tx(base::Background(),
                          [&](store::TxHandle&) -> base::Status {
                            // Raised from inside the transaction, so the press below comes only
                            // once the store is really taken.
                            holding.Raise();
                            release.Wait();
                            return {};
                          }),
                  IsOk());
    });
    holding.Wait();
    // clock_ stands still until the test moves it, so this is also the time of the press and gives
    // the key it will carry.
    const base::Time first = clock_.Now();
    ClickText("Print");
    EXPECT_TRUE(panel_->printing());
    ASSERT_TRUE(Until([&] { return !panel_->printing(); }));
    EXPECT_EQ(panel_->statusMsg(), "Print failed: no answer in time");
    // The store has to be free again before Col can query it, and the join makes sure that the
    // transaction is over.
    release.Raise();
    holder.join();

    // Three seconds set the two presses apart, so the stored key tells which of them it was made
    // from.
    clock_.Advance(3s);
    if (c.changeCopies) SetCopies(2);
    const base::Time second = clock_.Now();
    Print();
    // One row in both cases: the press that timed out has not left a second job beside the new
    // one.
    ASSERT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "1");
    const std::string want =
        "ui-" + std::to_string((c.sameKey ? first : second).time_since_epoch().count());
    EXPECT_EQ(Col("SELECT idempotency_key FROM print_jobs"), want)
        << "the press again is " << (c.sameKey ? "the same print" : "a new print");

    // Once it went through, a press is another print.
    clock_.Advance(3s);
    Print();
    EXPECT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "2") << panel_->statusMsg();
    // But not the second click of its double click.
    clock_.Advance(80ms);
    fr_.Advance(80ms);
    // ClickText and not Print(), because Print() first moves the frame runner past the
    // double-click time, and this click has to fall inside it.
    ClickText("Print");
    EXPECT_FALSE(panel_->printing()) << "a second print started";
    EXPECT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "2");
    panel_.reset();
  }
}

// Follows one panel through two product prints, a refused batch, a material and a manual label.
// Counts of jobs and requests therefore add up from step to step.
TEST_F(LabelPanelTest, NewBatchModeMakesADraftBatchPerPrint) {
  MakeModule(true);
  // Set before MakePanel, since the panel takes its batch mode from the configuration when it is
  // built.
  ASSERT_THAT(cfg_->Set("print.batch_mode", "new"), IsOk());
  int made = 0;
  cloud_->Handle("POST", "/v1/api/viza/batches/create/",
                 [&made](const testing::fakecloud::RecordedRequest& r) {
                   // The answer repeats the number the screen asked for, so the number on the
                   // label can be traced back to the request. The IDs count up as b-1, b-2.
                   std::smatch m;
                   std::regex_search(r.Body, m, std::regex(R"("batch_number":"([^"]+)\")"));
                   return Reply::JSON(201, R"({"id":"b-)" + std::to_string(++made) +
                                               R"(","batch_number":")" + m[1].str() +
                                               R"(","batch_type":"adhoc","status":"draft"})");
                 });
  AddPrinter("Shelf");
  MakePanel();
  panel_->selectedProduct = connect::LocalProduct{.PublicID = "prod-1"};
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  Fill("Honey", "5");
  Print();
  clock_.Advance(1ms + 7ns);
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Printing 1 label...");

  auto sent = cloud_->RequestsTo("POST", "/v1/api/viza/batches/create/");
  ASSERT_EQ(sent.size(), 2u);
  const std::regex body(
      R"(\{"batch_number":"E-\d{6}-\d{4}","batch_type":"adhoc","product_public_id":"prod-1"\})");
  // regex_match compares the whole body, so a field too many fails as well as one missing.
  EXPECT_TRUE(std::regex_match(sent[0].Body, body)) << sent[0].Body;
  EXPECT_TRUE(std::regex_match(sent[1].Body, body)) << sent[1].Body;
  EXPECT_NE(sent[0].Body, sent[1].Body);
  // After two prints only the latest batch is listed; b-1 went with the print that used it.
  ASSERT_EQ(panel_->batches().size(), 1u);
  EXPECT_EQ(panel_->batches()[0].ID, "b-2");
  // The highest rowid is the row inserted last, which here is the second print's job.
  EXPECT_EQ(Col("SELECT batch_id FROM print_jobs ORDER BY rowid DESC LIMIT 1"), "b-2");
  EXPECT_THAT(Col("SELECT payload FROM print_jobs WHERE batch_id = 'b-2'"),
              ::testing::HasSubstr(panel_->batches()[0].BatchNumber));
  // Joins both columns into one text because Col reads a single value.
  EXPECT_EQ(Col("SELECT item_type || ':' || item_public_id FROM print_jobs WHERE batch_id = 'b-2'"),
            "product:prod-1");

  // A refused batch stops the print.
  cloud_->Respond("POST", "/v1/api/viza/batches/create/",
                  Reply::JSON(400, R"({"detail":"bad number"})"));
  clock_.Advance(1ms);
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Could not create a batch for this label: bad number");
  EXPECT_TRUE(panel_->statusErr());
  // Still the two jobs from before: the batch is asked for first, and without it no job is stored.
  EXPECT_EQ(Col("SELECT COUNT(*) FROM print_jobs"), "2");

  // A material's batch names the material; manual labels make none.
  cloud_->Respond("POST", "/v1/api/viza/batches/create/",
                  Reply::JSON(201, R"({"id":"b-m","batch_number":"M1","batch_type":"adhoc",)"
                                   R"("material_id":44,"status":"draft"})"));
  panel_->switchMode(kModeMaterial);
  panel_->selectedMaterial = connect::LocalMaterial{.ID = 44};
  // A material prints with an empty price, which the manual form refuses.
  Fill("Flour", "");
  clock_.Advance(1ms);
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Printing 1 label...");
  sent = cloud_->RequestsTo("POST", "/v1/api/viza/batches/create/");
  // Two product prints, the refused one and this one make four.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      sent[3].Body,
      std::regex(R"(\{"batch_number":"E-\d{6}-\d{4}","batch_type":"adhoc","material_id":44\})")))
      << sent[3].Body;
  EXPECT_EQ(Col("SELECT item_type || ':' || item_public_id FROM print_jobs WHERE batch_id = 'b-m'"),
            "material:44");
  panel_->switchMode(kModeManual);
  EXPECT_TRUE(panel_->batches().empty());
  Fill("Loose", "5");
  clock_.Advance(1ms);
  Print();
  // Still four, so the manual print asked for no batch although the mode is still "new".
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/viza/batches/create/").size(), 4u);
  EXPECT_EQ(Col("SELECT COALESCE(batch_id, 'none') FROM print_jobs ORDER BY rowid DESC LIMIT 1"),
            "none");
}

// A print that made its batch but could not store its job keeps the batch
// listed, and the press again prints on it instead of making another.
TEST_F(LabelPanelTest, APressAgainAfterAFailedPrintKeepsTheBatchItMade) {
  // Pairing and batch mode come first, as the panel needs both to make a batch for each print.
  MakeModule(true);
  ASSERT_THAT(cfg_->Set("print.batch_mode", "new"), IsOk());
  std::atomic<int> made = 0;
  cloud_->Handle("POST", "/v1/api/viza/batches/create/",
                 [&made](const testing::fakecloud::RecordedRequest&) {
                   const std::string n = std::to_string(++made);
                   return Reply::JSON(201, R"({"id":"b-)" + n + R"(","batch_number":"E-)" + n +
                                               R"(","batch_type":"adhoc","status":"draft"})");
                 });
  AddPrinter("Shelf");
  MakePanel();
  panel_->selectedProduct = connect::LocalProduct{.PublicID = "prod-1"};
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  Fill("Honey", "5");
  // Deleted while the screen still lists it: the job cannot be stored.
  Exec("CREATE TEMP TABLE kept AS SELECT * FROM printers");
  Exec("DELETE FROM printers");
  Print();
  EXPECT_THAT(panel_->statusMsg(), ::testing::StartsWith("Print failed: "));
  ASSERT_EQ(panel_->batches().size(), 1u) << "the batch made is not listed";
  EXPECT_EQ(panel_->batches()[0].ID, "b-1");

  // Puts back the same row with the same ID, so the printer the screen still lists can be stored
  // with a job again.
  Exec("INSERT INTO printers SELECT * FROM kept");
  // Reusing the batch does not depend on pressing again at the same instant.
  clock_.Advance(1s);
  Print();
  EXPECT_EQ(panel_->statusMsg(), "Printing 1 label...");
  // Two presses and one request: the second press found the batch of the first and used it.
  EXPECT_EQ(made.load(), 1) << "the press again made another batch";
  EXPECT_EQ(Col("SELECT batch_id FROM print_jobs"), "b-1");
  EXPECT_THAT(Col("SELECT payload FROM print_jobs"), ::testing::HasSubstr("E-1"));

  // The next print makes the next batch.
  clock_.Advance(1s);
  Print();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(Col("SELECT batch_id FROM print_jobs ORDER BY rowid DESC LIMIT 1"), "b-2");
}

// The fake cloud's batch creation, held until the test opens the gate,
// then made or refused.
class HeldBatches {
 public:
  // The handler keeps a pointer to this object, so the object must live as long as requests can
  // still reach the cloud.
  explicit HeldBatches(FakeCloud& cloud) {
    cloud.Handle("POST", "/v1/api/viza/batches/create/",
                 [this](const testing::fakecloud::RecordedRequest&) {
                   // The gate is copied under the lock but waited on outside it. Waiting with the
                   // lock held would block Open, which needs the same lock to raise the gate.
                   std::shared_ptr<base::Signal> gate;
                   {
                     std::lock_guard lock(mu_);
                     ++asked_;
                     gate = gate_;
                   }
                   if (gate) gate->Wait();
                   // Read after the wait and without the lock, which is why refuse_ is atomic.
                   // Without a gate the request gets here at once.
                   if (refuse_) return Reply::JSON(400, R"({"detail":"bad number"})");
                   return Reply::JSON(201, R"({"id":"b-old","batch_number":"OLD-1",)"
                                           R"("batch_type":"adhoc","status":"draft"})");
                 });
  }
  // From now on each answer waits for Open.
  void Hold(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
    // Each Hold makes a new gate. A request that is already waiting shares ownership of its own,
    // so it can finish after Open has let go of it.
    gate_ = std::make_shared<base::Signal>();
  }
  void Open() {
    std::lock_guard lock(mu_);
    if (gate_) gate_->Raise();
    gate_.reset();
  }
  // Counts a request when it arrives, before it waits, so a higher number tells the test that a
  // print is now held at the gate.
  int Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<base::Signal> gate_;
  std::atomic<bool> refuse_{false};
  int asked_ = 0;
};

// Each case leaves the product while its batch is still being made, then lets the answer in. A
// batch that was made must not appear under the new item, and a refusal must be told as a notice
// that names the old one.
TEST_F(LabelPanelTest, ABatchAnsweredAfterStaffMovedOnStaysWithItsItem) {
  MakeModule(true);
  ASSERT_THAT(cfg_->Set("print.batch_mode", "new"), IsOk());
  HeldBatches batches(*cloud_);
  AddPrinter("Shelf");
  MakePanel();
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  struct Case {
    std::string name;
    std::function<void()> moveOn;
    bool refused;
    std::string notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"another product", [&] { panel_->selectProduct({.PublicID = "prod-2", .Name = "Jam"}); },
       false, ""},
      {"manual", [&] { ClickText("Manual"); }, false, ""},
      {"asset", [&] { ClickText("Asset"); }, false, ""},
      {"another product, batch refused",
       [&] { panel_->selectProduct({.PublicID = "prod-2", .Name = "Jam"}); }, true,
       "Honey|Print label: Could not create a batch for this label: bad number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns to the product tab, which the manual and asset cases have left.
    ClickText("Product");
    panel_->selectProduct({.PublicID = "prod-1", .Name = "Honey"});
    Fill("Honey", "5");
    Frame();
    // The count adds up over the cases, so it is noted before the press and the wait below looks
    // for one more.
    const int asked = batches.Asked();
    batches.Hold(c.refused);
    clock_.Advance(1ms);
    fr_.Advance(gui::kDoubleClick);
    // Not Print(), which would wait for an answer that stays held until Open.
    ClickText("Print");
    // Waits without drawing, so the screen stays as the press left it until the case moves on.
    ASSERT_TRUE(::viza::testing::Eventually([&] { return batches.Asked() > asked; }));
    EXPECT_TRUE(HasText("Printing…"));
    c.moveOn();
    Frame();
    batches.Open();
    ASSERT_TRUE(Until([&] { return !panel_->printing(); }));
    // The text after << is built only when the check fails, and then the list has a first entry to
    // name.
    EXPECT_TRUE(panel_->batches().empty()) << panel_->batches()[0].BatchNumber;
    EXPECT_THAT(panel_->Widgets().batchDropdown.Items,
                ::testing::Not(::testing::Contains("OLD-1")));
    EXPECT_EQ(panel_->statusMsg(), "");
    std::vector<std::string> notices;
    // Marking each notice as seen clears it away, so the next case starts with none pending.
    for (const gui::Notice& n : frame_.Notices().Pending()) {
      notices.push_back(n.Source + "|" + n.Text);
      frame_.Notices().Seen(n.ID);
    }
    if (c.notice.empty()) {
      EXPECT_THAT(notices, ::testing::IsEmpty());
    } else {
      // The notice speaks of Honey, the label the batch was for, although Jam is the product
      // selected by now.
      EXPECT_THAT(notices, ::testing::ElementsAre(c.notice));
    }
  }
}

// Two messages compete for one status line: the outcome of a print stays while a preview fails and
// recovers, and a preview error takes the line only when no print has it.
TEST_F(LabelPanelTest, APreviewFailureLeavesThePrintLineAlone) {
  struct Case {
    std::string status, err, line;
    bool red;
  } cases[] = {
      {"printed", "", "Submitted 1 label to the printer queue", false},
      {"failed", "paper out", "Print failed: paper out", true},
  };
  AddPrinter("Shelf");
  AddPrinter("Odd", 0, 0);
  MakePanel();
  ASSERT_TRUE(Until([&] { return panel_->printers().size() == 2; }));
  // Finds the printer by name, so the test does not rely on the order in which the list was
  // loaded.
  auto choose = [&](const std::string& name) {
    const auto& all = panel_->printers();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].Name == name) panel_->Widgets().printerDropdown.Selected = int(i);
    }
    // The change is seen, then the preview's wait passes.
    Frame();
    // This only lets the wait run out. The render starts with the next frame, which the caller
    // draws through Until or Print.
    fr_.Advance(300ms);
  };
  Fill("Honey", "5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    choose("Shelf");
    clock_.Advance(1ms);
    Print();
    // The newest row is the job this round has just stored, and the screen listens only to events
    // of its latest print.
    Publish(c.status, Col("SELECT id FROM print_jobs ORDER BY rowid DESC LIMIT 1"), 3, c.err);
    ASSERT_TRUE(Until([&] { return panel_->statusMsg() == c.line; })) << panel_->statusMsg();
    // A size the preview cannot draw.
    choose("Odd");
    ASSERT_TRUE(Until([&] { return !panel_->previewError().empty(); }));
    EXPECT_EQ(panel_->statusMsg(), c.line);
    EXPECT_EQ(panel_->statusErr(), c.red);
    // Back on a size that can be drawn, the preview's error clears while the print's outcome stays
    // as it was.
    choose("Shelf");
    ASSERT_TRUE(Until([&] { return panel_->previewError().empty() && panel_->previewImage(); }));
    EXPECT_EQ(panel_->statusMsg(), c.line);
  }
  // Without a print's line to keep, the failure says so, and goes with it.
  panel_->resetForm();
  Fill("Honey", "5");
  choose("Odd");
  ASSERT_TRUE(Until([&] { return !panel_->previewError().empty(); }));
  EXPECT_EQ(panel_->statusMsg(), "Preview failed: " + panel_->previewError());
  // This time the status line holds the preview's own message, so it empties as soon as the
  // preview works again.
  choose("Shelf");
  ASSERT_TRUE(Until([&] { return panel_->previewError().empty() && panel_->previewImage(); }));
  EXPECT_EQ(panel_->statusMsg(), "");
}

TEST_F(LabelPanelTest, ThePrintLineGoesWithWhatItSpeaksOf) {
  MakeModule(true);
  HeldBatches batches(*cloud_);
  AddPrinter("Shelf");
  MakePanel();
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));

  // Another tab: the last print's copies are not its business.
  ClickText("Manual");
  Fill("Honey", "5");
  SetCopies(5);
  Print();
  // Kept for later, when events for this job arrive after the screen has moved to another tab.
  const std::string job = Col("SELECT id FROM print_jobs ORDER BY rowid DESC LIMIT 1");
  Publish("printed", job);
  ASSERT_TRUE(
      Until([&] { return panel_->statusMsg() == "Submitted 5 labels to the printer queue"; }));
  ClickText("Material");
  EXPECT_EQ(panel_->statusMsg(), "");
  // Both outcomes arrive late for a job of the tab that was left, and neither may bring the line
  // back.
  Publish("printed", job);
  Publish("failed", job, 3, "late");
  ASSERT_TRUE(Until([&] { return panel_->statusMsg().empty() && !HasText("Print failed: late"); }));
  Frame();
  EXPECT_EQ(panel_->statusMsg(), "") << "an earlier tab's job moved the line";

  // A refused batch, then the next print: its error is not shown meanwhile.
  ASSERT_THAT(cfg_->Set("print.batch_mode", "new"), IsOk());
  // The batch mode is read when a panel is built, so the change needs a new one. Being paired, it
  // starts on the product tab.
  panel_.reset();
  MakePanel();
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  panel_->selectProduct({.PublicID = "prod-1", .Name = "Honey"});
  Fill("Honey", "5");
  batches.Hold(true);
  // Opening straight after Hold leaves the refusal set but no gate, so the next request is refused
  // without waiting.
  batches.Open();
  Print();
  ASSERT_EQ(panel_->statusMsg(), "Could not create a batch for this label: bad number");
  // The next batch will be granted, but only after Open, which gives the test time to look at the
  // screen in between.
  batches.Hold(false);
  const int asked = batches.Asked();
  clock_.Advance(1ms);
  fr_.Advance(gui::kDoubleClick);
  ClickText("Print");
  ASSERT_TRUE(::viza::testing::Eventually([&] { return batches.Asked() > asked; }));
  Frame();
  // The new print clears the last one's error when it starts and not when it is answered.
  EXPECT_EQ(panel_->statusMsg(), "");
  EXPECT_FALSE(HasText("Could not create a batch for this label: bad number"));
  batches.Open();
  ASSERT_TRUE(Until([&] { return !panel_->printing(); }));
  EXPECT_EQ(panel_->statusMsg(), "Printing 1 label...");
}

TEST_F(LabelPanelTest, LogoFromTheDefaultAndFromTheChooser) {
  // Writes bytes to a file in the test's folder and returns its path. The stream is a temporary,
  // so the file is closed before the path is used.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  };
  auto png = base::EncodePNG(base::NewImage(8, 8));
  ASSERT_THAT(png, IsOk());
  const std::string good = write("logo.png", *png);
  // Named .png but starting like a GIF, so the content has to decide and not the extension.
  const std::string gif = write("anim.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  const std::string empty = write("empty.png", "");
  // The dialog's answer, and how many times it was shown (its task reads
  // the answer on its own thread).
  std::mutex pickMu;
  std::string picked;
  std::atomic<int> shown{0};
  LabelPanelOptions opts;
  opts.OpenFile = [&](const std::string& title, const std::vector<std::string>& exts) {
    EXPECT_EQ(title, "Select Logo Image");
    EXPECT_EQ(exts, (std::vector<std::string>{"png", "jpg", "jpeg"}));
    // picked is set on the test's thread and read on the dialog's, so both sides take this lock.
    std::lock_guard lock(pickMu);
    ++shown;
    return base::Result<std::string>(picked);
  };

  // A missing default: one warning, nothing more until the path changes.
  ASSERT_THAT(cfg_->Set("print.default_logo", (dir_ / "missing.png").string()), IsOk());
  MakePanel(std::move(opts));
  ASSERT_TRUE(Until([&] { return log_.Named("default logo file not found").size() == 1; }));
  // More frames with the same missing path must not repeat the warning, though the panel draws
  // again each time.
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(log_.Named("default logo file not found").size(), 1u);
  EXPECT_EQ(panel_->logoFilename(), "");

  ASSERT_THAT(cfg_->Set("print.default_logo", good), IsOk());
  // Nothing but drawing happens between the change and this wait: the panel picks up the new path
  // by itself.
  ASSERT_TRUE(Until([&] { return panel_->logoFilename() == "Default Logo"; }));
  EXPECT_EQ(panel_->logoData(), *png);

  // Chooser results: cancelled, not an image, empty, then a real one.
  struct Pick {
    std::string path;
    const char* logged;
    std::string shown;
  } picks[] = {{"", nullptr, "Default Logo"},
               {gif, "invalid image file", "Default Logo"},
               {empty, "invalid image file", "Default Logo"},
               {(dir_ / "gone.png").string(), "read logo file", "Default Logo"},
               {good, nullptr, "logo.png"}};
  for (const Pick& p : picks) {
    SCOPED_TRACE(p.path);
    {
      std::lock_guard lock(pickMu);
      picked = p.path;
    }
    // Two of the picks log the same message, so each round looks for one entry more than before
    // and not for a fixed number.
    const std::size_t before = p.logged ? log_.Named(p.logged).size() : 0;
    const int calls = shown.load();
    Frame();
    ClickText("Upload Logo");
    ASSERT_TRUE(Until([&] { return shown.load() == calls + 1; }));
    // What to wait for depends on the pick: a bad file ends in a log entry, a good one in a custom
    // logo. A cancelled dialog leaves nothing to wait for beyond its being shown.
    if (p.logged) {
      ASSERT_TRUE(Until([&] { return log_.Named(p.logged).size() == before + 1; }));
    } else if (p.shown != "Default Logo") {
      ASSERT_TRUE(Until([&] { return panel_->usingCustomLogo(); }));
    }
    Frame();
    EXPECT_EQ(panel_->logoFilename(), p.shown);
  }
  Frame();
  EXPECT_TRUE(HasText("Use Default Logo"));
  // "Remove logo" brings the default back on the next frames.
  ClickText("Remove logo");
  ASSERT_TRUE(Until([&] { return panel_->logoFilename() == "Default Logo"; }));
  EXPECT_FALSE(panel_->usingCustomLogo());
  Frame();
  EXPECT_FALSE(HasText("Use Default Logo"));
}

// A press on "Upload Logo" while its dialog is open is that dialog, not a
// second one over it; once it answered, a press opens the next.
TEST_F(LabelPanelTest, APressWhileTheLogoDialogIsOpenOpensNoSecond) {
  auto png = base::EncodePNG(base::NewImage(8, 8));
  ASSERT_THAT(png, IsOk());
  const std::string good = (dir_ / "logo.png").string();
  std::ofstream(good, std::ios::binary) << *png;
  std::atomic<int> shown{0};
  auto answer = std::make_shared<base::Signal>();
  LabelPanelOptions opts;
  // The signal is captured as a shared pointer, so the dialog's thread keeps it alive by itself.
  opts.OpenFile = [&shown, answer, good](const std::string&, const std::vector<std::string>&) {
    ++shown;
    answer->Wait();
    return base::Result<std::string>(good);
  };
  MakePanel(std::move(opts));
  Frame();
  ClickText("Upload Logo");
  ASSERT_TRUE(Until([&] { return shown.load() == 1; }));
  // The first dialog is still waiting for its answer, so this press must not call OpenFile again.
  ClickText("Upload Logo");
  Frame();
  answer->Raise();
  ASSERT_TRUE(Until([&] { return panel_->logoFilename() == "logo.png"; }));
  EXPECT_EQ(shown.load(), 1) << "a second dialog opened over the first";
  ClickText("Upload Logo");
  ASSERT_TRUE(Until([&] { return shown.load() == 2; }));
  ASSERT_TRUE(Until([&] { return panel_->logoData() == *png; }));
}

TEST_F(LabelPanelTest, PreviewDrawnInBothThemes) {
  AddPrinter("Shelf", 100, 20);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    th_ = components::KitTheme(dark);
    MakePanel();
    ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
    Fill("Organic Honey 500g", "1250");
    panel_->Widgets().barcodeDropdown.Selected = 2;
    // A valid EAN-13: 1+3+5+7+9+1 = 26 and 3 × (2+4+6+8+0+2) = 66 make 92, so the check digit is
    // 8.
    panel_->Widgets().barcodeValue.Editor.SetText("1234567890128");
    Frame();
    fr_.Advance(300ms);
    ASSERT_TRUE(Until([&] { return panel_->previewImage() != nullptr; }));
    // A wide label fills the box's width.
    auto images = fr_.Images();
    std::erase_if(images, [&](const gui::testing::ImageRecord& r) {
      return r.Width != panel_->previewImage()->Width;
    });
    ASSERT_EQ(images.size(), 1u);
    const auto& box = components::PaletteFor(th_).SurfaceElevated;
    auto fills = fr_.FillsOf(box);
    // Other areas share this colour; the preview's box is the one that is 200 high.
    std::erase_if(fills, [](const gui::testing::FillRecord& f) {
      return f.Bounds.Max.Y - f.Bounds.Min.Y != 200;
    });
    ASSERT_EQ(fills.size(), 1u);
    // The label is five times as wide as it is high and would need 1000 at the box's height of
    // 200, so here the width sets the scale.
    EXPECT_NEAR(images[0].Bounds.Max.X - images[0].Bounds.Min.X,
                fills[0].Bounds.Max.X - fills[0].Bounds.Min.X, 1);
    // Three shadow layers under the image, lightest first.
    std::vector<std::uint8_t> alphas;
    // Around the image, not the option toggles' knobs.
    for (const auto& f : fr_.Fills()) {
      // Looks for black that is almost transparent, alpha 1 to 31, and spans the image from its
      // left edge to its right.
      if (f.Color.R == 0 && f.Color.G == 0 && f.Color.B == 0 && f.Color.A > 0 && f.Color.A < 32 &&
          f.Bounds.Min.X <= images[0].Bounds.Min.X && f.Bounds.Max.X >= images[0].Bounds.Max.X) {
        alphas.push_back(f.Color.A);
      }
    }
    EXPECT_EQ(alphas, (std::vector<std::uint8_t>{8, 16, 24}));
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    // With the variable set, the pictures are kept in that folder; otherwise they go to the test's
    // own, which TearDown deletes.
    const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(fr_.WritePNG((out / (dark ? "label-dark.png" : "label-light.png")).string(),
                             components::PaletteFor(th_).Background),
                IsOk());
    panel_.reset();
  }
}

// A print through the real queue into the private scheduler's PDF printer.
TEST_F(LabelPanelTest, ThreeCopiesPrintAsOneJobOnTheCupsQueue) {
  std::string why;
  testing::cupsd::Server* server = testing::cupsd::Shared(&why);
  ASSERT_NE(server, nullptr) << testing::cupsd::Missing(why);
  // The server is shared, so its queue is enabled here and not assumed to be running.
  ASSERT_THAT(server->Command({"cupsenable", server->Queue()}), IsOk());
  vp::drivers::CupsDriver cups(log_.Logger(), server->Socket());
  // Replaces the fixture's queue, which has no driver, before the panel is built, because the
  // panel keeps a plain pointer to the queue it is given.
  spooler_ = std::make_unique<vp::Spooler>(*jobs_, *printers_, &cups, renderer_.get(), bus_.get(),
                                           log_.Logger(), vp::SpoolerConfig{});
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  AddPrinter("PDF", 60, 40, server->Queue());
  // clock_ would stand still while the queue works in real time, so this panel gets the default
  // clock.
  MakePanel(LabelPanelOptions{.Clock = &base::DefaultClock()});
  ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  Fill("Organic Honey 500g", "1250");
  SetCopies(3);
  Print();
  ASSERT_TRUE(Until([&] {
    return panel_->statusMsg() == "Submitted 3 labels to the printer queue";
  })) << panel_->statusMsg()
      << "\n"
      << server->LogTail();
  // One row for all three copies: "1:3:printed" is the number of jobs, the copies asked for and
  // the status.
  EXPECT_EQ(Col("SELECT COUNT(*) || ':' || MIN(copies) || ':' || MIN(status) FROM print_jobs"),
            "1:3:printed");
  EXPECT_TRUE(Col("SELECT idempotency_key FROM print_jobs").starts_with("ui-"));
  auto texts = components::TextsOf(fr_, panel_->statusMsg());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Color, kGreen);
  panel_.reset();
  // The queue uses the driver cups, a local variable, so it has to stop before the test returns;
  // TearDown would be too late.
  spooler_->Stop();
}

}  // namespace
}  // namespace viza::ui::print::label_panel_test
