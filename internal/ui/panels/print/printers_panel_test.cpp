/*
 * Drives the Printers screen as staff would, by clicking drawn texts and filling form fields, then
 * checks what it shows, what the store holds and how many configuration changes reached the bus.
 * The panel's work finishes on other threads and its answers wait in a queued frame, so the
 * helpers draw frames until no action runs. A holding store and a fake driver can stop that work
 * midway, which makes races between clicks and late answers repeatable. Clicks are aimed at
 * positions from the last drawn frame, so a form changed by code is drawn once more before its
 * buttons are pressed. The tests on a real print system reuse the same fixture with a CUPS driver
 * in place of the fake.
 */
#include "internal/ui/panels/print/printers_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/store/store.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/device.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::print::printers_panel_test {
namespace {

namespace fs = std::filesystem;
namespace vp = viza::print;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;

// The store underneath, except that once armed the next statement holding
// a chosen text waits until released (or its context ends): a slow disk,
// so a test can act while a task is inside the repository.
class HoldingStore final : public store::Store {
 public:
  // Keeps a reference, not ownership: the inner store must outlive this one, so TearDown drops
  // this wrapper before the base fixture cleans up.
  explicit HoldingStore(store::Store& inner) : inner_(inner) {}

  // Arms a single hold. The text is matched as a plain, case-sensitive part of the SQL, so it must
  // be spelled as the repository writes it. Arm it right before the action under test, or an
  // earlier statement with the same text takes the hold.
  void HoldNext(std::string match) {
    std::lock_guard lock(mu_);
    match_ = std::move(match);
  }
  // The panel's thread raises held once it has arrived at the chosen statement, and the test
  // raises release to let it go on. Waiting for held first is what proves the task is inside the
  // repository and not merely started.
  base::Signal held, release;

  base::Result<store::ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                           store::Args args) override {
    // The wait comes before the inner call, so a held statement has not touched the database yet:
    // a held INSERT leaves the row count as it was.
    wait(ctx, sql);
    return inner_.ExecArgs(ctx, sql, args);
  }
  base::Result<store::Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                      store::Args args) override {
    wait(ctx, sql);
    return inner_.QueryArgs(ctx, sql, args);
  }
  store::Row QueryRowArgs(const base::Context& ctx, std::string_view sql,
                          store::Args args) override {
    wait(ctx, sql);
    return inner_.QueryRowArgs(ctx, sql, args);
  }
  base::Status Close() override { return inner_.Close(); }
  sqlite3* DB() override { return inner_.DB(); }
  // The function goes to the inner store whole, so statements it runs on the transaction it is
  // given do not pass through wait and cannot be held. The same goes for work on the raw handle
  // from DB.
  base::Status Tx(const base::Context& ctx, const store::TxFunc& fn) override {
    return inner_.Tx(ctx, fn);
  }
  base::Status TxDeferred(const base::Context& ctx, const store::TxFunc& fn) override {
    return inner_.TxDeferred(ctx, fn);
  }

 private:
  void wait(const base::Context& ctx, std::string_view sql) {
    {
      // The lock covers only the match and the disarming, never the waiting. Were it kept while
      // held, the other statements would block here too, and an edit could not be saved while an
      // add is stuck.
      std::lock_guard lock(mu_);
      if (match_.empty() || sql.find(match_) == std::string_view::npos) return;
      // Disarmed before the hold begins, so just one statement stops. With "FROM settings" armed,
      // the first profile read waits here while a second one passes straight through.
      match_.clear();
    }
    held.Raise();
    // Both outcomes lead on to the inner store. When the context ended first, the inner call gets
    // that ended context and reports the failure itself, so nothing is returned from here.
    if (!release.Wait(ctx)) {
      // Stopped while held: the statement fails with the context's error.
    }
  }

  store::Store& inner_;
  std::mutex mu_;
  std::string match_;
};

// A migrated store in a temporary folder, the printer repository over it
// (through a holding store), a one-worker bus with a count of
// "printer.config.changed", and a panel over a print service on a driver of
// the test's choice, drawn by a frame runner.
class PrintersPanelTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    held_ = std::make_unique<HoldingStore>(*db_);
    repo_ = std::make_unique<vp::PrinterRepo>(*held_);
    // The 1 is the worker count that Changes relies on: with two workers its marker could be
    // handled while an earlier event was still in progress.
    bus_ = events::NewInMemoryBus(1, 64, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    changes_ = 0;
    // Runs on the bus's worker thread while the test reads the count, hence the atomic. It
    // captures the fixture, so the subscription has to end before the fixture goes.
    unsub_ = bus_->Subscribe(vp::kTopicPrinterConfigChanged, [this](const base::Context&) {
      ++changes_;
      return base::OkStatus();
    });
  }

  // Takes things down from user to used: the panel before the service, frame and repository it
  // refers to, and the cloud module before the bus and the repository it was given. The null
  // checks matter because GoogleTest calls TearDown even after a fatal failure in SetUp, when some
  // members were never made.
  void TearDown() override {
    // The panel's destructor waits for its running work, so a task still held inside the store is
    // let go first.
    if (held_) held_->release.Raise();
    panel_.reset();
    frame_.Close();
    svc_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
      module_.reset();
    }
    if (unsub_) unsub_();
    unsub_ = nullptr;
    if (bus_) bus_->Stop();
    cloud_.reset();
    repo_.reset();
    held_.reset();
    base::secret::SetKeyFileForTesting("");
    StoreTest::TearDown();
  }

  // A fresh screen over an empty printer list, for cases run in a row.
  void Restart() {
    // A case may end with a statement still held, and destroying the panel waits for it, so the
    // hold is released before anything else.
    held_->release.Raise();
    panel_.reset();
    svc_.reset();
    Exec("DELETE FROM printers");
    repo_.reset();
    // A new holding store brings unarmed matching and fresh signals, since the earlier case may
    // have raised both. The repository refers to the store, which is why it was dropped first and
    // is built again after.
    held_ = std::make_unique<HoldingStore>(*db_);
    repo_ = std::make_unique<vp::PrinterRepo>(*held_);
    fake_.FailDiscover(std::nullopt);
    Changes();  // what earlier cases announced has arrived
    changes_ = 0;
  }

  // Keeps references to the driver, repository, bus and frame, which must outlive the panel. To
  // call it twice in one test, reset panel_ first: assigning svc_ destroys the old service, and a
  // panel still alive would be left referring to it.
  void MakePanel(vp::drivers::PrinterDriver& driver) {
    svc_ = std::make_unique<vp::PrintService>(driver, *repo_, bus_.get(), log_.Logger(), 0ns);
    panel_ = NewPrintersPanel(*svc_, *repo_, bus_.get(), frame_, log_.Logger());
  }

  // Writes through the repository alone, which has no bus, so nothing is announced and an open
  // panel learns of the printer only at its next list read. Save fills in the ID on this copy,
  // which is what callers get back.
  std::string AddPrinter(vp::Printer p) {
    if (p.Status.empty()) p.Status = "unknown";
    if (p.DefaultLayout.empty()) p.DefaultLayout = "column";
    EXPECT_THAT(repo_->Save(ctx_, p), IsOk());
    return p.ID;
  }

  // Posted answers are drained before the layout, so whatever a task had posted by the time of the
  // call already shows in this frame.
  gui::Dimensions Frame() {
    frame_.Drain();
    return fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Frames until pred holds (the panel's tasks finish on their threads).
  bool Until(const std::function<bool()>& pred) {
    return Eventually(
        [&] {
          // Drawing is part of the polling: an action's answer stays in the queue until a frame
          // drains it, so waiting without frames would run into the time limit. The predicate runs
          // on the test's thread between frames and can read the panel without a lock.
          Frame();
          return pred();
        },
        30s, 1ms);
  }
  // Frames until no task runs and what they posted is drawn.
  void Settle() {
    // A fatal assertion leaves just this helper, not the calling test, so after a timeout the test
    // goes on and its own checks fail too.
    ASSERT_TRUE(Until([&] { return panel_->running() == 0; }));
    Frame();
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Clicks the n-th text s of the last frame (in paint order).
  void ClickText(const std::string& s, std::size_t n = 0) {
    // Counts from 0 over the texts as last drawn. When a form or confirmation appears above the
    // cards, the same text and number can mean a different button than before.
    auto all = components::TextsOf(fr_, s);
    ASSERT_LT(n, all.size()) << s;
    gui::RectF b = all[n].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    // This frame hands the click to the panel. An action the click started may still be running on
    // return, so callers wait with Settle or Until before checking its result.
    Frame();
  }
  // Queries the underlying store, not the holding one, so a check made while a statement is held
  // does not get stuck. The column is read as text whatever its type, which Count turns back into
  // a number.
  std::string Col(const std::string& sql) {
    std::string v;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(v), IsOk());
    return v;
  }
  int Count(const std::string& table) { return std::stoi(Col("SELECT COUNT(*) FROM " + table)); }
  // The bus has one worker: a marker published after the events arrives last.
  int Changes() {
    // The handler writes to this local flag, so the marker's subscription is ended before the
    // function returns.
    std::atomic<bool> seen{false};
    auto u = bus_->Subscribe(kMarker, [&](const base::Context&) {
      seen = true;
      return base::OkStatus();
    });
    EXPECT_THAT(bus_->Publish(ctx_, kMarker), IsOk());
    Eventually([&] { return seen.load(); }, 10s, 1ms);
    u();
    return changes_;
  }
  // Sets the name, type and label fields but leaves the receipt fields with the default profile
  // they opened with. The width has a fraction on purpose, to show that it survives the save.
  // Callers draw a frame afterwards because choosing this type changes which fields show, and Save
  // may move.
  void FillBoth(const std::string& name) {
    panel_->addName.Editor.SetText(name);
    panel_->addTypeDD.Selected = kTypeBoth;
    panel_->addWidth.Editor.SetText("62.5");
    panel_->addHeight.Editor.SetText("40");
    panel_->addDPI.Editor.SetText("203");
  }
  // Opens the add form and waits for its discovery.
  void OpenAdd() {
    // The first frame draws the button that is about to be clicked. Settling afterwards matters
    // because a save pressed while discovery still runs is refused.
    Frame();
    ClickText("Add printer");
    Settle();
    ASSERT_TRUE(panel_->showAdd());
  }

  static constexpr events::Topic<void> kMarker{"test.marker"};
  std::unique_ptr<HoldingStore> held_;
  std::unique_ptr<vp::PrinterRepo> repo_;
  viza::testing::LogCapture log_;
  std::shared_ptr<events::InMemoryBus> bus_;
  events::Unsubscribe unsub_;
  std::atomic<int> changes_{0};
  vp::drivers::FakeDriver fake_;
  std::unique_ptr<vp::PrintService> svc_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::shared_ptr<connect::Module> module_;
  gui::QueuedFrame frame_;
  gui::testing::FrameRunner fr_{{1400, 1400}};
  gui::Theme th_ = components::KitTheme(false);
  std::shared_ptr<PrintersPanel> panel_;
};

TEST_F(PrintersPanelTest, CardsShowTypeSizeStatusAndLastError) {
  AddPrinter({.Name = "A both",
              .Type = "both",
              .LabelWidthMM = 62.5,
              .LabelHeightMM = 40,
              .DPI = 203,
              .Status = "online"});
  AddPrinter({.Name = "B receipt", .Type = "receipt", .Status = "unknown"});
  AddPrinter({.Name = "C label",
              .Type = "label",
              .LabelWidthMM = 60,
              .LabelHeightMM = 40,
              .DPI = 300,
              .DefaultLayout = "sidebyside",
              .IsDefault = true,
              .Status = "offline",
              .LastError = "paper out"});
  MakePanel(fake_);
  Settle();
  ASSERT_EQ(panel_->printers().size(), 3u);
  // A width of 62.5 shows as 62: the card gives whole millimetres, while the stored value keeps
  // its fraction.
  EXPECT_TRUE(HasText("62×40mm  203 DPI"));
  EXPECT_TRUE(HasText("Both  |  Column layout"));
  EXPECT_TRUE(HasText("Receipt"));
  EXPECT_TRUE(HasText("60×40mm  300 DPI"));
  EXPECT_TRUE(HasText("Label  |  Sidebyside layout  |  Default"));
  EXPECT_TRUE(HasText("Last error: paper out"));
  // The receipt printer's card has no size: two size texts for three cards.
  int sizes = 0;
  for (const auto& t : fr_.Texts()) sizes += t.Text.ends_with(" DPI") ? 1 : 0;
  EXPECT_EQ(sizes, 2);
  // One green dot; "unknown" and "offline" red (the error line is red too).
  EXPECT_EQ(fr_.FillsOf(gui::Rgb(0x10B981)).size(), 1u);
  EXPECT_EQ(fr_.FillsOf(gui::Rgb(0xEF4444)).size(), 2u);
  EXPECT_EQ(components::TextsOf(fr_, "Last error: paper out")[0].Color, gui::Rgb(0xEF4444));
  EXPECT_FALSE(HasText("No printers configured. Click \"+ Add Printer\" to get started."));
}

TEST_F(PrintersPanelTest, EmptyListAndNoHostingWithoutCallbacks) {
  MakePanel(fake_);
  Settle();
  EXPECT_TRUE(HasText("No printers configured. Click \"+ Add Printer\" to get started."));
  EXPECT_TRUE(HasText("PRINT HARDWARE"));
  EXPECT_FALSE(HasText("Station tickets"));
  // The add form hides the empty text; with nothing discovered it says so.
  OpenAdd();
  EXPECT_FALSE(HasText("No printers configured. Click \"+ Add Printer\" to get started."));
  EXPECT_TRUE(HasText("No printers found on this computer."));
  EXPECT_FALSE(HasText("Discovering printers..."));
  // The default profile fills the receipt fields.
  EXPECT_EQ(panel_->addReceiptWidth.Text(), "72");
  EXPECT_EQ(panel_->addReceiptDPI.Text(), "300");
  EXPECT_EQ(panel_->addReceiptMargin.Text(), "3");
}

TEST_F(PrintersPanelTest, HostingBannerIsAskedEveryFrame) {
  MakePanel(fake_);
  std::vector<HostedStationInfo> stations;
  bool distributed = false;
  // Set before the first frame, which Settle draws. The callbacks refer to this test's locals, and
  // no frame is drawn once the test body has returned.
  panel_->SetHostedStations([&] { return stations; }, [&] { return distributed; });
  Settle();
  EXPECT_TRUE(HasText("Station tickets"));
  EXPECT_TRUE(
      HasText("Every till prints its own orders' station tickets (store setting: not "
              "distributed)."));
  // The values change without telling the panel: no Refresh, no bus event. One plain frame has to
  // be enough to show them.
  stations = {{"Grill", "Kitchen A"}};
  distributed = true;
  Frame();
  EXPECT_TRUE(HasText("This till hosts: Grill (on Kitchen A)"));
  EXPECT_TRUE(
      HasText("Every till sends these stations' tickets here. Keep this till on and its printer "
              "stocked."));
}

TEST_F(PrintersPanelTest, AddingABothPrinterStoresRowAndProfileAndAnnouncesOnce) {
  fake_.AddPrinter("Zebra ZD421");
  MakePanel(fake_);
  OpenAdd();
  ASSERT_TRUE(HasText("Zebra ZD421"));  // the OS printer dropdown's choice
  FillBoth("Kitchen");
  Frame();
  EXPECT_TRUE(HasText("Receipt printable width (mm)"));  // both groups show
  EXPECT_TRUE(HasText("Label Width (mm) *"));
  ClickText("Save");
  Settle();
  EXPECT_EQ(panel_->statusMsg(), "Printer added");
  EXPECT_FALSE(panel_->statusErr());
  EXPECT_FALSE(panel_->showAdd());
  ASSERT_EQ(panel_->printers().size(), 1u);
  const vp::Printer& p = panel_->printers()[0];
  EXPECT_EQ(p.Type, "both");
  EXPECT_EQ(p.LabelWidthMM, 62.5);
  EXPECT_EQ(p.DPI, 203);
  // The address is never typed: it is the operating system's name for the printer selected in the
  // dropdown, which discovery filled.
  EXPECT_EQ(p.Address, "Zebra ZD421");
  EXPECT_EQ(p.Status, "unknown");
  // The receipt profile is not part of the printer's row. It is stored as JSON in the settings
  // table under a key made from the printer's ID.
  const std::string profile =
      Col("SELECT value FROM settings WHERE key = '" + vp::ReceiptConfigKey(p.ID) + "'");
  auto cfg = nlohmann::json::parse(profile);
  // No form field asks for the paper width or the logo's height, yet the stored profile must hold
  // them beside the 72 mm printable width the form does show.
  EXPECT_EQ(cfg["PaperWidthMM"], 80);
  EXPECT_EQ(cfg["LogoMaxHeightMM"], 15);
  EXPECT_EQ(cfg["PrintableWidthMM"], 72);
  EXPECT_EQ(Changes(), 1);
  EXPECT_EQ(components::TextsOf(fr_, "Printer added")[0].Color, gui::Rgb(0x10B981));
  // Nothing clears the add form: it opens again as it was left.
  ClickText("Add printer");
  Settle();
  EXPECT_EQ(panel_->addName.Text(), "Kitchen");
}

TEST_F(PrintersPanelTest, FormErrorsStoreNothingAndAnnounceNothing) {
  // Each receipt case puts one value just outside its range and keeps the other receipt fields
  // valid: 29.9 and 112.1 around 30–112 mm, 0.49 under the 0.5 mm margin. "300.0" is within
  // 150–600 as a number but is refused because of its form. The label case shows that receipt
  // fields are ignored for that type, so "junk" raises nothing, and that NaN, which C++ number
  // parsing accepts, is still refused as a width.
  struct Case {
    const char* name;
    int type;
    const char* width;    // label width
    const char* rwidth;   // receipt width
    const char* rdpi;     // receipt DPI
    const char* rmargin;  // receipt margin
    std::string status;   // status line
    std::string nameErr, widthErr;
  } cases[] = {
      {"receipt width low", kTypeBoth, "60", "29.9", "300", "3",
       "receipt printable width must be 30–112 mm", "", ""},
      {"receipt width high", kTypeReceipt, "60", "112.1", "300", "3",
       "receipt printable width must be 30–112 mm", "", ""},
      {"dpi with a point", kTypeReceipt, "60", "72", "300.0", "3",
       "receipt resolution must be 150–600 DPI", "", ""},
      {"margin too small", kTypeBoth, "60", "72", "300", "0.49",
       "receipt margin must be 0.5 mm to one quarter of printable width", "", ""},
      {"label fields", kTypeLabel, "NaN", "junk", "", "", "", "Printer name is required",
       "Invalid label width"},
  };
  MakePanel(fake_);
  OpenAdd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused save leaves the form open, so all cases share one form. The errors are cleared by
    // hand, or one case's error could pass for the next one's.
    panel_->addName.Editor.SetText("");
    panel_->addName.Error.clear();
    panel_->addWidth.Error.clear();
    panel_->addTypeDD.Selected = c.type;
    panel_->addWidth.Editor.SetText(c.width);
    panel_->addHeight.Editor.SetText("40");
    panel_->addDPI.Editor.SetText("203");
    panel_->addReceiptWidth.Editor.SetText(c.rwidth);
    panel_->addReceiptDPI.Editor.SetText(c.rdpi);
    panel_->addReceiptMargin.Editor.SetText(c.rmargin);
    // The type decides which fields show, so the form is drawn with this case's type before its
    // areas are measured. Otherwise the change of type would look like a move caused by the
    // errors.
    Frame();
    // No field moves when the errors show.
    auto areas = [&] {
      std::vector<gui::RectF> out;
      for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
      return out;
    };
    const auto before = areas();
    ClickText("Save");
    Settle();
    Frame();
    EXPECT_TRUE(areas() == before) << "a field or Save moved when the errors showed";
    // The label case leaves the status line unchecked, because its errors are expected on the
    // fields themselves.
    if (!c.status.empty()) {
      EXPECT_EQ(panel_->statusMsg(), c.status);
      EXPECT_TRUE(panel_->statusErr());
    }
    // A receipt field error comes before any other check.
    EXPECT_EQ(panel_->addName.Error, c.nameErr);
    EXPECT_EQ(panel_->addWidth.Error, c.widthErr);
    EXPECT_TRUE(panel_->showAdd());
  }
  EXPECT_EQ(Count("printers"), 0);
  EXPECT_EQ(Changes(), 0);
}

TEST_F(PrintersPanelTest, AFieldsErrorGoesWhenItsValueChanges) {
  MakePanel(fake_);
  OpenAdd();
  panel_->addTypeDD.Selected = kTypeLabel;
  panel_->addWidth.Editor.SetText("NaN");
  Frame();
  ClickText("Save");
  Settle();
  ASSERT_EQ(panel_->addName.Error, "Printer name is required");
  ASSERT_EQ(panel_->addWidth.Error, "Invalid label width");
  // The text is typed as key input rather than set by code, so the field changes the way it does
  // for staff. Focus is requested and drawn first, so that the keys have a field to go to.
  panel_->addName.Editor.Focus();
  Frame();
  fr_.Type("Front");
  Frame();
  Frame();
  EXPECT_EQ(panel_->addName.Error, "") << "the name's error outlived its value";
  EXPECT_FALSE(HasText("Printer name is required"));
  EXPECT_EQ(panel_->addWidth.Error, "Invalid label width") << "an unchanged field lost its error";
  EXPECT_TRUE(HasText("Invalid label width"));
  EXPECT_EQ(Count("printers"), 0);
}

TEST_F(PrintersPanelTest, APrinterSavedWithoutItsProfileIsStillAnnounced) {
  MakePanel(fake_);
  OpenAdd();
  FillBoth("Half saved");
  Frame();
  // The profile's table is gone: the printer row is written, its profile not.
  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE settings RENAME TO settings_gone"), IsOk());
  ClickText("Save");
  Settle();
  // The row was stored and only its profile failed, so the outcome is mixed: an error is shown and
  // the form stays open, but the list is read again and the change is announced once.
  EXPECT_TRUE(panel_->statusMsg().starts_with("Printer saved; receipt settings failed: "))
      << panel_->statusMsg();
  EXPECT_TRUE(panel_->statusErr());
  EXPECT_TRUE(panel_->showAdd());
  // The printer exists, so the list shows it and the cloud hears of it.
  EXPECT_EQ(panel_->printers().size(), 1u);
  EXPECT_EQ(Changes(), 1);
  // The table gets its name back so that whatever runs after the checks finds the usual schema.
  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE settings_gone RENAME TO settings"), IsOk());
}

TEST_F(PrintersPanelTest, TwoQuickSavesStoreOnePrinter) {
  MakePanel(fake_);
  OpenAdd();
  FillBoth("Once");
  Frame();
  auto save = components::TextsOf(fr_, "Save");
  ASSERT_EQ(save.size(), 1u);
  const gui::PointF at{(save[0].Bounds.Min.X + save[0].Bounds.Max.X) / 2,
                       (save[0].Bounds.Min.Y + save[0].Bounds.Max.Y) / 2};
  // Two clicks before one frame reach the panel together, and the third comes a frame later, when
  // the save may be running or done. The position is worked out by hand because ClickText draws a
  // frame after each click.
  fr_.Click(at);
  fr_.Click(at);
  Frame();
  fr_.Click(at);
  Frame();
  Settle();
  EXPECT_EQ(Count("printers"), 1);
  EXPECT_EQ(Changes(), 1);
}

// A click on Save while the form showed, taken up only after the save had
// finished and closed the form, stores nothing more.
TEST_F(PrintersPanelTest, AClickArrivingAfterTheSaveClosedTheFormStoresNothing) {
  MakePanel(fake_);
  OpenAdd();
  FillBoth("Once");
  Frame();
  auto save = components::TextsOf(fr_, "Save");
  ASSERT_EQ(save.size(), 1u);
  const gui::PointF at{(save[0].Bounds.Min.X + save[0].Bounds.Max.X) / 2,
                       (save[0].Bounds.Min.Y + save[0].Bounds.Max.Y) / 2};
  fr_.Click(at);
  Frame();
  // The save finishes; its answer waits for the next frame.
  ASSERT_TRUE(Eventually([&] { return Count("printers") == 1; }));
  // The row exists, but no frame has been drawn since the save began. The next one either lands
  // the save's answer and closes the form, or finds the save still busy with the profile. Neither
  // may store a second printer. Waiting with Until instead would draw frames and let the answer
  // land too early.
  fr_.Click(at);
  Frame();
  Settle();
  EXPECT_FALSE(panel_->showAdd());
  EXPECT_EQ(Count("printers"), 1);
  EXPECT_EQ(Changes(), 1);
}

TEST_F(PrintersPanelTest, EditKeepsWhatTheFormDoesNotShow) {
  const std::string id = AddPrinter({.Name = "Labels",
                                     .Driver = "os_driver",
                                     .Address = "Queue 1",
                                     .Type = "label",
                                     .LabelWidthMM = 62.5,
                                     .LabelHeightMM = 40,
                                     .DPI = 203,
                                     .IsDefault = true,
                                     .Status = "online"});
  MakePanel(fake_);
  Settle();
  ClickText("Edit");
  Settle();
  ASSERT_TRUE(panel_->showEdit());
  EXPECT_EQ(panel_->editID(), id);
  EXPECT_EQ(panel_->editWidth.Text(), "62.5");
  EXPECT_EQ(panel_->editHeight.Text(), "40");
  EXPECT_EQ(panel_->editReceiptWidth.Text(), "72");  // the default profile
  // The name is stored without its outer spaces: "  Labels 2 " becomes "Labels 2".
  panel_->editName.Editor.SetText("  Labels 2 ");
  panel_->editTypeDD.Selected = kTypeBoth;
  panel_->editReceiptWidth.Editor.SetText("48");
  Frame();
  ClickText("Save");
  Settle();
  EXPECT_EQ(panel_->statusMsg(), "Printer updated");
  EXPECT_FALSE(panel_->showEdit());
  auto got = repo_->Get(ctx_, id);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Name, "Labels 2");
  EXPECT_EQ(got->Type, "both");
  EXPECT_EQ(got->LabelWidthMM, 62.5);
  // The edit form has no field for the address, the default mark or the status, so a save that
  // built the printer from the form alone would wipe them.
  EXPECT_EQ(got->Address, "Queue 1");
  EXPECT_TRUE(got->IsDefault);
  EXPECT_EQ(got->Status, "online");
  EXPECT_EQ(repo_->ReceiptConfig(ctx_, id, {}).Config.PrintableWidthMM, 48);
  EXPECT_EQ(Changes(), 1);

  // A stored profile out of bounds keeps the form closed.
  ASSERT_THAT(db_->Exec(ctx_, "UPDATE settings SET value = '{\"DPI\":5}' WHERE key = ?",
                        vp::ReceiptConfigKey(id)),
              IsOk());
  ClickText("Edit");
  Settle();
  EXPECT_FALSE(panel_->showEdit());
  EXPECT_TRUE(panel_->statusMsg().starts_with("Receipt settings: ")) << panel_->statusMsg();
  EXPECT_TRUE(panel_->statusErr());
}

// A printer's load into the edit form that answers after staff chose
// another form shows nothing.
TEST_F(PrintersPanelTest, ALateEditLoadGivesWayToALaterChoice) {
  struct Case {
    const char* name;
    const char* click;  // clicked while the first printer's load is held
    std::size_t nth;
    std::function<void()> check;
  } cases[] = {
      {"add opened", "Add printer", 0,
       [&] {
         EXPECT_TRUE(panel_->showAdd());
         EXPECT_FALSE(panel_->showEdit());
       }},
      {"another edit", "Edit", 1,
       [&] {
         ASSERT_TRUE(panel_->showEdit());
         EXPECT_EQ(panel_->editID(), panel_->printers()[1].ID);
         EXPECT_EQ(panel_->editName.Text(), "B second");
       }},
      {"delete asked", "Delete", 0,
       [&] {
         EXPECT_TRUE(panel_->showDelete());
         EXPECT_FALSE(panel_->showEdit());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    AddPrinter({.Name = "A first", .Type = "receipt"});
    AddPrinter({.Name = "B second", .Type = "receipt"});
    MakePanel(fake_);
    Settle();
    // Armed after the list has settled and right before the click, so the statement caught is the
    // first printer's profile read. In the second case the other printer's read contains the same
    // text but passes, since the hold takes one statement.
    held_->HoldNext("FROM settings");
    ClickText("Edit", 0);
    ASSERT_TRUE(held_->held.WaitFor(20s));
    ClickText(c.click, c.nth);
    // The later choice has been drawn before the first load answers.
    ASSERT_TRUE(Until([&] { return panel_->running() <= 1; }));
    // In the first case Add also began a discovery. It has landed by now, so at most the held load
    // is left, and its answer is the late one under test.
    held_->release.Raise();
    Settle();
    c.check();
    // A dropped load leaves no message either: staff have moved on, and the status line must not
    // speak of the printer they left.
    EXPECT_EQ(panel_->statusMsg(), "");
  }
}

// The add and edit forms save on their own: an edit saved while an add is
// inside the repository is not dropped.
TEST_F(PrintersPanelTest, AnEditSavesWhileAnAddRuns) {
  const std::string id = AddPrinter({.Name = "Old name", .Type = "receipt"});
  MakePanel(fake_);
  OpenAdd();
  FillBoth("New one");
  Frame();
  // The add takes the single hold, so the edit's save passes through the store whatever statement
  // it uses.
  held_->HoldNext("INSERT INTO printers");
  ClickText("Save");
  ASSERT_TRUE(held_->held.WaitFor(20s));
  ASSERT_TRUE(panel_->addSaving());
  ClickText("Edit");
  ASSERT_TRUE(Until([&] { return panel_->showEdit(); }));
  panel_->editName.Editor.SetText("Renamed");
  Frame();
  ClickText("Save");
  // Settle would not do here: the held add keeps the count of running actions above zero, so it
  // would wait until its time limit.
  ASSERT_TRUE(Until([&] { return panel_->statusMsg() == "Printer updated"; }));
  EXPECT_FALSE(panel_->showEdit());
  EXPECT_TRUE(panel_->addSaving());
  held_->release.Raise();
  Settle();
  // The add lands last, so its message replaces the edit's.
  EXPECT_EQ(panel_->statusMsg(), "Printer added");
  EXPECT_EQ(Count("printers"), 2);
  EXPECT_EQ(Col("SELECT name FROM printers WHERE id = '" + id + "'"), "Renamed");
  EXPECT_EQ(Changes(), 2);
}

// Cases of the screen's contract not covered above, each on a fresh screen.
TEST_F(PrintersPanelTest, AnAddWaitsForDiscoveryAndKeepsTheOSPrinterChosen) {
  fake_.AddPrinter("Front Zebra");
  fake_.AddPrinter("Back Zebra");
  MakePanel(fake_);
  Settle();

  // Saved while the OS printers are still being found.
  fake_.HoldDiscover(true);
  ClickText("Add printer");
  // The discovery runs on its own thread, so the test waits until the driver is really inside it.
  // Saving earlier could miss the moment it is meant to test.
  ASSERT_TRUE(Eventually([&] { return fake_.Discovering() == 1; }, 30s, 1ms));
  FillBoth("Early");
  Frame();
  ASSERT_TRUE(HasText("Discovering printers..."));
  ClickText("Save");
  Frame();
  EXPECT_EQ(Count("printers"), 0) << "stored without an OS printer";
  EXPECT_TRUE(panel_->statusErr());
  fake_.HoldDiscover(false);
  Settle();
  ASSERT_EQ(panel_->addPrinterDD.Items.size(), 2u);

  // The second OS printer chosen; a later discovery answers.
  panel_->addPrinterDD.Selected = 1;
  fake_.HoldDiscover(true);
  // Pressing the button with the form already open does not close it but asks for the system's
  // printers again. The press after it comes while that discovery is held, and the choice must
  // survive both.
  ClickText("Add printer");
  ASSERT_TRUE(Eventually([&] { return fake_.Discovering() == 1; }, 30s, 1ms));
  ClickText("Add printer");
  fake_.HoldDiscover(false);
  Settle();
  EXPECT_EQ(panel_->addPrinterDD.Selected, 1) << "the late list reset the choice";
  FillBoth("Back");
  Frame();
  ClickText("Save");
  Settle();
  // The stored address shows that the kept index still means the printer staff picked: position 1
  // is "Back Zebra", not the first in the list.
  EXPECT_EQ(Col("SELECT address FROM printers WHERE name = 'Back'"), "Back Zebra");
  // One row in all: the early save was refused with an error, not put aside and carried out when
  // the discovery answered.
  EXPECT_EQ(Count("printers"), 1);
}

TEST_F(PrintersPanelTest, ASecondTestPrintPressWhileOneRunsPrintsNoSecondPage) {
  fake_.AddPrinter("Q1");
  AddPrinter({.Name = "Q1", .Address = "Q1", .Type = "receipt"});
  MakePanel(fake_);
  Settle();
  // Held before the first press, so that page cannot finish before the second press arrives.
  fake_.HoldPrints(true);
  ClickText("Test Print");
  ASSERT_TRUE(Eventually([&] { return panel_->running() > 0; }, 30s, 1ms));
  ClickText("Test Print");
  fake_.HoldPrints(false);
  Settle();
  EXPECT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(panel_->statusMsg(), "Test print sent");
  // Once it is done, a press is another page.
  ClickText("Test Print");
  Settle();
  EXPECT_EQ(fake_.Calls().size(), 2u);
}

// A test print's answer shows beside the header's buttons: the cards, and
// the button staff press next, stay where they were.
TEST_F(PrintersPanelTest, AStatusLineMovesNoCard) {
  fake_.AddPrinter("Q1");
  fake_.AddPrinter("Q2");
  AddPrinter({.Name = "Q1", .Address = "Q1", .Type = "receipt"});
  AddPrinter({.Name = "Q2", .Address = "Q2", .Type = "receipt"});
  struct Case {
    const char* name;
    std::optional<base::Error> fail;
    std::string starts;
  };
  const Case cases[] = {
      {"sent", std::nullopt, "Test print sent"},
      {"failed", base::Error("the queue refused the job: " + std::string(150, 'x')),
       "Test print failed: the queue refused the job"},
  };
  // A narrower window leaves less room beside the header's buttons, and the failure text with its
  // 150 extra characters is far too long for it. That is the case most likely to push the cards
  // down.
  fr_.Resize({960, 1400});
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    MakePanel(fake_);
    Settle();
    ASSERT_EQ(components::TextsOf(fr_, "Test Print").size(), 2u);
    const auto before = areas();
    const float firstCard = components::TextsOf(fr_, "Test Print")[0].Bounds.Min.Y;
    // Only Q2 is given the case's outcome, and the second button is pressed, so the test depends
    // on the cards being in the order Q1, Q2. The successful case passes an empty optional, which
    // sets no failure.
    fake_.FailPrints("Q2", c.fail);
    ClickText("Test Print", 1);
    Settle();
    ASSERT_TRUE(panel_->statusMsg().starts_with(c.starts)) << panel_->statusMsg();
    std::optional<gui::testing::TextRecord> line;
    for (const auto& t : fr_.Texts()) {
      // Matched by its beginning, because a long message may be shortened when drawn.
      if (t.Text.starts_with(c.starts)) line = t;
    }
    ASSERT_TRUE(line.has_value()) << "the status is not shown";
    EXPECT_EQ(areas(), before) << "a card or button moved when the status showed";
    EXPECT_LT(line->Bounds.Max.Y, firstCard);
    // Writes a picture of each case only when the variable names a folder; otherwise nothing is
    // saved.
    if (const char* keep = std::getenv("VIZA_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
      EXPECT_THAT(fr_.WritePNG(std::string(keep) + "/printers-status-" + c.name + ".png", th_.Bg),
                  IsOk());
    }
    for (const char* other : {"Printers", "Refresh", "Add printer"}) {
      for (const auto& t : components::TextsOf(fr_, other)) {
        // Two boxes are apart when one ends before the other begins on either axis. Touching edges
        // count as apart: a line ending at x = 300 beside a button starting at 300 passes.
        const bool apart =
            line->Bounds.Max.X <= t.Bounds.Min.X || t.Bounds.Max.X <= line->Bounds.Min.X ||
            line->Bounds.Max.Y <= t.Bounds.Min.Y || t.Bounds.Max.Y <= line->Bounds.Min.Y;
        EXPECT_TRUE(apart) << "drawn over \"" << other << "\"";
      }
    }
  }
}

TEST_F(PrintersPanelTest, StatusDiscoveryAndEditCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"Refresh clears the status line",
       [&] {
         fake_.AddPrinter("Q1");
         AddPrinter({.Name = "Q1", .Address = "Q1", .Type = "receipt"});
         MakePanel(fake_);
         Settle();
         ClickText("Test Print");
         Settle();
         ASSERT_EQ(panel_->statusMsg(), "Test print sent");
         panel_->Refresh();
         Settle();
         EXPECT_EQ(panel_->statusMsg(), "");
         EXPECT_FALSE(HasText("Test print sent"));
       }},
      {"a failed rediscovery keeps the earlier list",
       [&] {
         fake_.AddPrinter("Zebra ZD421");
         MakePanel(fake_);
         OpenAdd();
         // Restart empties the printers table but leaves the fake driver's printers, so Q1 from
         // the case before may be offered too. The checks therefore compare with the first entry
         // offered instead of a fixed name.
         const std::vector<std::string> offered = panel_->addPrinterDD.Items;
         ASSERT_FALSE(offered.empty());
         ASSERT_TRUE(HasText(offered[0]));
         fake_.FailDiscover(base::Error("spooler gone"));
         ClickText("Add printer");
         Settle();
         fake_.FailDiscover(std::nullopt);
         EXPECT_EQ(panel_->discoverErr(), "Discovery failed: spooler gone");
         // Still offered, and still what a save binds to.
         EXPECT_EQ(panel_->addPrinterDD.Items, offered);
         EXPECT_TRUE(HasText(offered[0]));
         FillBoth("Kept");
         Frame();
         ClickText("Save");
         Settle();
         EXPECT_EQ(Col("SELECT address FROM printers WHERE name = 'Kept'"), offered[0]);
       }},
      {"a label printer of height 0 fails as required",
       [&] {
         const std::string id = AddPrinter(
             {.Name = "Flat", .Type = "label", .LabelWidthMM = 60, .LabelHeightMM = 0, .DPI = 203});
         MakePanel(fake_);
         Settle();
         ClickText("Edit");
         Settle();
         ASSERT_TRUE(panel_->showEdit());
         // A stored height of 0 opens as an empty field, not as "0", which is why the save below
         // reports the height as required and leaves the row alone.
         EXPECT_EQ(panel_->editHeight.Text(), "");
         ClickText("Save");
         Settle();
         EXPECT_EQ(panel_->editHeight.Error, "Label height is required");
         EXPECT_TRUE(panel_->showEdit());
         auto stored = repo_->Get(ctx_, id);
         ASSERT_THAT(stored, IsOk());
         EXPECT_EQ(stored->LabelHeightMM, 0);
         EXPECT_EQ(Changes(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    c.run();
  }
}

// A printer with label history cannot go: staff read why in words, not its
// id, and the confirmation closes.
TEST_F(PrintersPanelTest, APrinterWithLabelHistoryIsRefusedInWords) {
  const std::string id = AddPrinter({.Name = "Front", .Type = "label"});
  // The job is written straight into the table, without printing anything: a finished job that
  // refers to the printer is enough to keep it from being deleted.
  ASSERT_THAT(db_->Exec(ctx_,
                        "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, "
                        "label_spec) VALUES ('j-1', 'k-1', ?, 'printed', '{}', '{}')",
                        id),
              IsOk());
  MakePanel(fake_);
  Settle();
  ClickText("Delete", 0);
  ClickText("Delete", 0);
  Settle();
  EXPECT_EQ(panel_->statusMsg(),
            "\"Front\" has printed labels, and their history keeps it: it cannot be deleted. Edit "
            "it instead, or stop using it for new labels.");
  EXPECT_TRUE(panel_->statusErr());
  // Unlike the repository error in the next test, which leaves the confirmation open, this refusal
  // closes it.
  EXPECT_FALSE(panel_->showDelete());
  EXPECT_EQ(Count("printers"), 1);
}

TEST_F(PrintersPanelTest, DeleteConfirmsWithTheQuotedNameAndAnnouncesNothing) {
  AddPrinter({.Name = "Back \"B\"\\", .Type = "receipt"});
  const std::string gone = AddPrinter({.Name = "Gone", .Type = "receipt"});
  MakePanel(fake_);
  Settle();
  ClickText("Delete", 0);
  EXPECT_TRUE(HasText("Delete \"Back \\\"B\\\"\\\\\"? Pending jobs for this printer will fail."));
  // The confirmation is drawn above the cards: its button is the first.
  ClickText("Delete", 0);
  Settle();
  EXPECT_EQ(panel_->statusMsg(), "Deleted \"Back \\\"B\\\"\\\\\"");
  EXPECT_FALSE(panel_->showDelete());
  EXPECT_EQ(Count("printers"), 1);

  // Deleted behind the screen's back: the repository's error, and the
  // confirmation stays open.
  ClickText("Delete", 0);
  // Removed directly while the confirmation is open, so the panel's list still holds a printer
  // that the repository no longer has.
  ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM printers WHERE id = ?", gone), IsOk());
  ClickText("Delete", 0);
  Settle();
  EXPECT_TRUE(panel_->statusMsg().starts_with("Failed to delete: ")) << panel_->statusMsg();
  EXPECT_TRUE(panel_->showDelete());
  // Once the list no longer holds it.
  panel_->Refresh();
  Settle();
  // The confirmation stayed open across the refresh. With the printer gone from the list there is
  // no name to quote, so the sentence does without one.
  EXPECT_TRUE(HasText("Delete this printer? Pending jobs for this printer will fail."));
  ClickText("Delete", 0);
  Settle();
  // The same press that reported a failed delete before the refresh now tells staff the printer is
  // gone and closes the confirmation, since the list no longer holds it.
  EXPECT_EQ(panel_->statusMsg(), "That printer is no longer available");
  EXPECT_TRUE(panel_->statusErr());
  EXPECT_FALSE(panel_->showDelete());
  EXPECT_EQ(Changes(), 0);
}

TEST_F(PrintersPanelTest, StatusEventsRereadTheListUntilStopped) {
  MakePanel(fake_);
  Settle();
  // The row is stored without an announcement, so only the status event published next can bring
  // it onto the screen.
  AddPrinter({.Name = "Later", .Type = "receipt"});
  ASSERT_THAT(bus_->Publish(ctx_, vp::kTopicPrinterStatusChanged, vp::PrinterStatusEvent{}),
              IsOk());
  ASSERT_TRUE(Until([&] { return panel_->printers().size() == 1; }));
  panel_->Stop();
  AddPrinter({.Name = "After stop", .Type = "receipt"});
  ASSERT_THAT(bus_->Publish(ctx_, vp::kTopicPrinterStatusChanged, vp::PrinterStatusEvent{}),
              IsOk());
  Changes();  // the event has been handled
  // Had the event asked for another read, this frame would take the request up, and the checks
  // below would find it running or the second printer listed.
  Frame();
  EXPECT_EQ(panel_->printers().size(), 1u);
  EXPECT_EQ(panel_->running(), 0);
}

TEST_F(PrintersPanelTest, StopEndsAHungTestPrint) {
  fake_.AddPrinter("Stuck");
  AddPrinter({.Name = "Stuck",
              .Address = "Stuck",
              .Type = "label",
              .LabelWidthMM = 60,
              .LabelHeightMM = 40,
              .DPI = 203});
  MakePanel(fake_);
  Settle();
  fake_.HoldPrints(true);
  ClickText("Test Print");
  // No waiting is needed: the list read has settled, and the click's own frame starts the print,
  // so exactly one action runs.
  ASSERT_EQ(panel_->running(), 1);
  // The held print waits for its context, which Stop ends.
  panel_->Stop();
  EXPECT_EQ(panel_->running(), 0);
  fake_.HoldPrints(false);
}

TEST_F(PrintersPanelTest, AnAddedPrinterReachesTheCloudRegistry) {
  cloud_ = testing::fakecloud::FakeCloud::Start();
  testing::fakecloud::FakeDeviceCloud device(*cloud_);
  auto cfg = config::NewProvider("");
  ASSERT_THAT(cfg->Set("connect.base_url", cloud_->BaseURL()), IsOk());
  connect::AuthStore auth(*db_, log_.Logger());
  ASSERT_THAT(auth.Save(ctx_, {"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()}),
              IsOk());
  // The same device and tokens as those saved on the till's side, so the fake cloud knows them.
  // Both sides are set up before the module starts.
  cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  module_ = std::make_shared<connect::Module>();
  // The module shares the fixture's bus, which is its only link with the panel: the panel never
  // calls it, so the registration below has to come from the published change.
  ASSERT_THAT(module_->Init(ctx_, core::ModuleDeps{.Store = db_,
                                                   .EventBus = bus_,
                                                   .Config = cfg->Sub("connect"),
                                                   .Logger = log_.Logger(),
                                                   .DeviceID = "cfg-dev",
                                                   .AppVersion = "1.2.3"}),
              IsOk());
  module_->SetPrintDeps(repo_.get(), nullptr);
  fake_.AddPrinter("Zebra ZD421");
  MakePanel(fake_);
  OpenAdd();
  FillBoth("Kitchen");
  Frame();
  ClickText("Save");
  Settle();
  ASSERT_EQ(panel_->statusMsg(), "Printer added");
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/printers/register/", 20s).has_value());
  // The request can be seen before the fake device has recorded the printer, so the list is waited
  // for separately.
  Eventually([&] { return !device.Printers().empty(); });
  ASSERT_EQ(device.Printers().size(), 1u);
  EXPECT_EQ(device.Printers()[0].Name, "Kitchen");
  EXPECT_EQ(device.Printers()[0].Address, "Zebra ZD421");
}

// The real print system: a private CUPS scheduler with one PDF queue.
class PrintersCupsTest : public PrintersPanelTest {
 protected:
  void SetUp() override {
    std::string why;
    // The scheduler is looked up before the rest of the fixture, so when it is missing the test
    // fails with the reason and opens no store.
    server_ = testing::cupsd::Shared(&why);
    ASSERT_NE(server_, nullptr) << testing::cupsd::Missing(why);
    PrintersPanelTest::SetUp();
    // CUPS keeps a stopped queue stopped until it is enabled, so one left that way by an earlier
    // job would accept this test's page and never print it.
    ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
    // Connects through the private server's socket, so the machine's own printers are neither
    // listed nor used.
    cups_ = std::make_unique<vp::drivers::CupsDriver>(base::Logger(), server_->Socket());
  }
  // Counts the PDFs written at or after the given time, because the folder may still hold output
  // from earlier tests. A folder that cannot be opened counts as 0, since the error code replaces
  // the exception.
  size_t PDFsSince(fs::file_time_type start) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server_->PDFDir(), ec)) {
      std::error_code tec;
      // If a file's time cannot be read, the library returns the earliest possible time, which is
      // before start, so the file is not counted.
      n += e.path().extension() == ".pdf" && e.last_write_time(tec) >= start ? 1 : 0;
    }
    return n;
  }

  testing::cupsd::Server* server_ = nullptr;
  std::unique_ptr<vp::drivers::CupsDriver> cups_;
};

TEST_F(PrintersCupsTest, DiscoveryOffersTheQueueAndATestPrintReachesIt) {
  MakePanel(*cups_);
  OpenAdd();
  ASSERT_TRUE(HasText(server_->Queue())) << panel_->discoverErr();
  panel_->addName.Editor.SetText("PDF labels");
  panel_->addWidth.Editor.SetText("60");
  panel_->addHeight.Editor.SetText("40");
  panel_->addDPI.Editor.SetText("203");
  Frame();
  ClickText("Save");
  Settle();
  ASSERT_EQ(panel_->statusMsg(), "Printer added");
  ASSERT_EQ(panel_->printers().size(), 1u);
  EXPECT_EQ(panel_->printers()[0].Address, server_->Queue());

  // One second of slack: file times can be coarser than the clock, and a PDF written at once could
  // otherwise seem older than the start.
  const auto start = fs::file_time_type::clock::now() - 1s;
  ClickText("Test Print");
  Settle();
  EXPECT_EQ(panel_->statusMsg(), "Test print sent");
  EXPECT_FALSE(panel_->statusErr());
  // "Test print sent" means the job was handed over, not that a page exists: the scheduler writes
  // the PDF later in its own process, so the wait is long.
  Eventually([&] { return PDFsSince(start) != 0; }, 60s, 20ms);
  EXPECT_GE(PDFsSince(start), 1u) << server_->LogTail();
}

TEST_F(PrintersCupsTest, FailuresOfDiscoveryAndTestPrintAreShown) {
  AddPrinter({.Name = "Nowhere",
              .Address = "NoSuchQueue",
              .Type = "label",
              .LabelWidthMM = 60,
              .LabelHeightMM = 40,
              .DPI = 203});
  // The socket path lies in the test's own folder, where nothing listens, so both discovery and
  // printing fail on connecting.
  vp::drivers::CupsDriver broken(base::Logger(), (dir_ / "no-cups.sock").string());
  MakePanel(broken);
  OpenAdd();
  EXPECT_TRUE(panel_->discoverErr().starts_with("Discovery failed: ")) << panel_->discoverErr();
  EXPECT_TRUE(HasText(panel_->discoverErr()));
  ClickText("Test Print");
  Settle();
  EXPECT_TRUE(panel_->statusMsg().starts_with("Test print failed: ")) << panel_->statusMsg();
  EXPECT_TRUE(panel_->statusErr());
  // With no OS printer listed the printer is stored without one.
  panel_->addName.Editor.SetText("Manual");
  panel_->addWidth.Editor.SetText("60");
  panel_->addHeight.Editor.SetText("40");
  panel_->addDPI.Editor.SetText("203");
  Frame();
  // A discovery that failed does not hold the save back, unlike one that is still running.
  ClickText("Save");
  Settle();
  ASSERT_EQ(panel_->statusMsg(), "Printer added");
  EXPECT_EQ(Col("SELECT address FROM printers WHERE name = 'Manual'"), "");
}

}  // namespace
}  // namespace viza::ui::print::printers_panel_test
