/*
 * Drives a real SettingsPanel with synthetic clicks, keys and wheel steps, and checks what it
 * draws, stores in the configuration file and says in its status line. A test builds the panel
 * with Make, draws a frame so that there are texts and press areas to find, clicks at coordinates
 * taken from the last frame, and draws again to have the click handled. Tasks and configuration
 * writes finish off the frame and post their answers to a queue that Frame drains, so results are
 * looked at after Settle or SettleWrites. Dialogs, clipboard, autostart and export are scripted by
 * the fixture, and the cloud link runs against a local fake.
 */
#include "internal/ui/panels/settings/settings_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/held_provider_test.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::settings::settings_panel_test {
namespace {

namespace fs = std::filesystem;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::PointF;
using gui::RectF;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::Reply;

PointF Centre(const RectF& r) { return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2}; }
float MidY(const RectF& r) { return (r.Min.Y + r.Max.Y) / 2; }

// Enable and Disable both go through change, which leaves `on` as it was when `fail` holds a text,
// so a scripted error never flips the state. Tests touch `on` and `fail` without the lock, which
// holds because they do so after Settle, when no task is running.
class FakeAutoStart final : public platform::AutoStartManager {
 public:
  base::Status Disable() override { return change(false); }
  base::Status Enable() override { return change(true); }
  base::Result<bool> IsEnabled() override {
    std::lock_guard lock(mu);
    return on;
  }
  base::Status change(bool v) {
    std::lock_guard lock(mu);
    if (!fail.empty()) return base::Error(fail);
    on = v;
    return base::OkStatus();
  }
  std::mutex mu;
  bool on = false;
  std::string fail;
};

class FakeClipboard final : public gui::Clipboard {
 public:
  std::string ReadText() override { return text; }
  void WriteText(std::string_view t) override { text = std::string(t); }
  std::string text;
};

// Answers the dialogs from a script, in order; an empty script cancels.
struct ScriptedDialogs {
  std::mutex mu;
  std::deque<base::Result<std::string>> answers;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> extensions;

  // The call is recorded before the script is consulted, so titles and extensions also tell of
  // dialogs that were cancelled or failed. An empty string stands for a cancelled dialog and an
  // error result for a broken one. The lock is there because the panel asks from a task while the
  // test adds answers.
  base::Result<std::string> Next(const std::string& title, const std::vector<std::string>& exts) {
    std::lock_guard lock(mu);
    titles.push_back(title);
    extensions.push_back(exts);
    if (answers.empty()) return std::string();
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  void Answer(base::Result<std::string> a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
  }
};

// The screen over a real configuration file in a temporary folder, a
// queued frame, scripted dialogs and a window tall enough for the whole
// page.
class SettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // files. Whatever an earlier run left under the same name is removed before the folder is
    // made.
    dir_ = fs::temp_directory_path() /
           ("viza-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "viza.toml").string();
    // A fatal assertion inside a helper returns from that helper alone, not from its caller. Here
    // it is enough: GoogleTest skips the test body when SetUp has failed fatally.
    LoadConfig();
  }
  void TearDown() override {
    // The panel goes first, because it refers to the provider, the frame queue, the clipboard and
    // perhaps the store and the link. The link is stopped while its bus and database still work,
    // and the folder is removed once the database in it is closed.
    panel_.reset();
    if (connect_) {
      EXPECT_THAT(connect_->Stop(base::Background()), IsOk());
    }
    connect_.reset();
    if (bus_) bus_->Stop();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    cloud_.reset();
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  void LoadConfig() {
    // Works with no file there yet, as in SetUp, and then gives the defaults. A panel made earlier
    // stays on the old provider, so a test that loads again has to call Make afterwards.
    auto p = config::LoadFrom(path_);
    ASSERT_THAT(p, IsOk());
    cfg_ = std::dynamic_pointer_cast<config::LayeredProvider>(*p);
    ASSERT_NE(cfg_, nullptr);
  }

  // The callbacks capture the fixture and the clipboard is passed by address, so a panel built
  // from these options must not outlive the test. The link is taken from connect_ as it is now, so
  // Paired has to run before Options or Make. Store, OnTestAlert and AlertProblem are left unset
  // for the tests that need them to fill in.
  SettingsOptions Options() {
    SettingsOptions o;
    o.LogLevel = level_;
    o.Version = "v9.8.7";
    o.OnThemeChange = [this](const std::string& m) { themes_.push_back(m); };
    o.Autostart = autostart_;
    o.Clipboard = &clipboard_;
    o.OpenFile = [this](const base::Context&, const std::string& t,
                        const std::vector<std::string>& e) { return files_.Next(t, e); };
    o.OpenFolder = [this](const base::Context&, const std::string& t) {
      return folders_.Next(t, {});
    };
    o.Export = [this](const std::string& configPath, store::Store*, const std::string& version,
                      base::Time) -> base::Result<std::string> {
      // Recorded before the scripted failure is looked at, so a failed export leaves its trace
      // too, and an empty exported_ means that no export ran.
      exported_ = configPath + " " + version;
      if (!exportFail_.empty()) return base::Error(exportFail_);
      return std::string("/tmp/brisko-viza-diag-20260101-120000.zip");
    };
    o.ConnectModule = connect_;
    return o;
  }
  void Make() { Make(Options()); }
  // The screen writes through held_, which holds writes only when told.
  void Make(SettingsOptions o) {
    // The old panel holds a reference to *held_, which the next line replaces, so it has to be
    // gone before that.
    panel_.reset();
    held_ = std::make_shared<config::testing::HeldProvider>(cfg_);
    panel_ = std::make_unique<SettingsPanel>(*held_, frame_, log_.Logger(), std::move(o));
  }

  void Frame() {
    // What tasks have posted is applied before the layout, so the same frame shows it. Clicks and
    // keys given to fr_ beforehand are handled by this layout as well, which is why a click needs
    // a Frame after it.
    frame_.Drain();
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Waits, boundedly, for the panel's tasks, then applies what they posted
  // and draws the two frames that show it.
  void Settle() {
    // The queue is drained inside the wait so that answers are applied as they come. The wait's
    // own result is not used; the expectation after it reports a task that is still running after
    // 60 seconds.
    Eventually(
        [&] {
          frame_.Drain();
          return panel_->RunningTasks() == 0;
        },
        60s, 1ms);
    EXPECT_EQ(panel_->RunningTasks(), 0);
    Frame();
    // A task's answer can itself queue a configuration write, as a chosen sound file does, so the
    // writes are waited for after the tasks and not before.
    SettleWrites();
    Frame();
  }
  // Lets the changes made so far be written and draws their answers.
  void SettleWrites() {
    Eventually(
        [&] {
          // Draining is part of the wait, because a write's answer comes back through the same
          // queue as a task's.
          frame_.Drain();
          return !panel_->Writing();
        },
        60s, 1ms);
    EXPECT_FALSE(panel_->Writing()) << "a change is still not written";
    Frame();
  }

  std::vector<gui::testing::TextRecord> Texts(const std::string& s) const {
    return components::TextsOf(fr_, s);
  }
  bool Has(const std::string& s) const { return !Texts(s).empty(); }
  // The left-hand label of a row.
  RectF Label(const std::string& label) const {
    auto all = Texts(label);
    EXPECT_FALSE(all.empty()) << label;
    RectF best{};
    bool found = false;
    // The same words can stand further right as a value or a button, so the leftmost match is
    // taken as the label. With no match a failure is recorded and an empty rectangle at the origin
    // is returned, so the test goes on.
    for (auto& t : all) {
      if (!found || t.Bounds.Min.X < best.Min.X) best = t.Bounds;
      found = true;
    }
    return best;
  }
  // Of several rectangles, the one closest in height to a row's label.
  template <class Rects>
  RectF InRow(const std::string& label, const Rects& rects) const {
    // Rows have no identity in the drawing, so a control is matched to its label by height. With a
    // label centred at 300 and plus buttons centred at 180, 304 and 360, the distances are 120, 4
    // and 60, and the second is taken. On a tie the one drawn first stays.
    const float y = MidY(Label(label));
    RectF best{};
    float dist = 1e9;
    for (const RectF& r : rects) {
      if (std::abs(MidY(r) - y) < dist) {
        dist = std::abs(MidY(r) - y);
        best = r;
      }
    }
    // A best match 40 or more away belongs to another row. With no rectangles at all the distance
    // stays at 1e9, so the same check reports a control that is missing.
    EXPECT_LT(dist, 40) << label;
    return best;
  }
  std::vector<RectF> TextRects(const std::string& s) const {
    std::vector<RectF> out;
    for (auto& t : Texts(s)) out.push_back(t.Bounds);
    return out;
  }
  // The switch tracks of the toggles.
  std::vector<RectF> Switches() const {
    std::vector<RectF> out;
    for (const auto& f : fr_.Fills()) {
      // Switches are known by their shape alone: a rounded fill exactly 44 wide and less than 30
      // high. A change to the size of the switch has to be made here too, or InRow will find no
      // track.
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Dx() == 44 && f.Bounds.Dy() < 30) {
        out.push_back(f.Bounds);
      }
    }
    return out;
  }
  // Clicks `text` in the row labelled `label`, then draws the frame that
  // handles it and the one after.
  void ClickIn(const std::string& label, const std::string& text) {
    // InRow picks the button beside the label, which is needed for texts such as "Change..." and
    // "Browse" that stand in more than one row.
    fr_.Click(Centre(InRow(label, TextRects(text))));
    Frame();
    Frame();
    // Waits until the change is written, so this helper and the other clicking helpers cannot be
    // used while held_ holds writes: they would wait out the 60 seconds and fail. Tests that hold
    // writes click through fr_ and draw frames themselves.
    SettleWrites();
  }
  void ClickSwitch(const std::string& label) {
    fr_.Click(Centre(InRow(label, Switches())));
    Frame();
    Frame();
    SettleWrites();
  }
  // Whether the row's switch shows on: its knob sits in the right half.
  bool SwitchOn(const std::string& label) const {
    const RectF track = InRow(label, Switches());
    for (const auto& f : fr_.Fills()) {
      // The knob is the first white ellipse that lies wholly inside the track. For a track from
      // 900 to 944 the middle is 922, so a knob from 922 to 942, centred at 932, reads as on, and
      // one from 902 to 922, centred at 912, reads as off.
      if (f.Kind != gui::ShapeKind::kEllipse || f.Color != components::White) continue;
      if (f.Bounds.Min.X < track.Min.X || f.Bounds.Max.X > track.Max.X ||
          f.Bounds.Min.Y < track.Min.Y || f.Bounds.Max.Y > track.Max.Y) {
        continue;
      }
      return (f.Bounds.Min.X + f.Bounds.Max.X) / 2 > (track.Min.X + track.Max.X) / 2;
    }
    // Recorded as a failure of its own, since a plain false could not be told from a switch that
    // is off, and some tests expect off.
    ADD_FAILURE() << "no knob in the switch of " << label;
    return false;
  }
  // Opens a row's dropdown (showing `shown`) and picks `item`.
  void Pick(const std::string& label, const std::string& shown, const std::string& item) {
    fr_.Click(Centre(InRow(label, TextRects(shown))));
    // The item can be looked up only after a frame has drawn the opened list.
    Frame();
    auto items = TextRects(item);
    ASSERT_FALSE(items.empty()) << item;
    // The item's words may also stand elsewhere on the page, so the last match is taken, counting
    // on the open list being drawn after the page.
    fr_.Click(Centre(items.back()));
    Frame();
    Frame();
    SettleWrites();
  }
  void Click(const std::string& text) {
    auto all = TextRects(text);
    // Meant for texts that stand once on the page; a repeated button needs ClickIn. On failure the
    // assertion leaves this helper without a click and the test carries on.
    ASSERT_EQ(all.size(), 1u) << text;
    fr_.Click(Centre(all[0]));
    Frame();
    Frame();
    SettleWrites();
  }
  // The text shown in a row for one of the candidates.
  bool RowShows(const std::string& label, const std::string& text) const {
    const float y = MidY(Label(label));
    for (auto& t : Texts(text)) {
      // The same limit of 40 as in InRow, so a value found here is in the row where a click by
      // that label would land.
      if (std::abs(MidY(t.Bounds) - y) < 40) return true;
    }
    return false;
  }
  gui::Color ColorOf(const std::string& s) const {
    auto all = Texts(s);
    EXPECT_EQ(all.size(), 1u) << s;
    // Falls back to a default colour when the text is not drawn, after the expectation has
    // recorded it, instead of reading past the end of an empty list.
    return all.empty() ? gui::Color{} : all[0].Color;
  }
  std::string Slurp(const std::string& p) const {
    // Read as raw bytes, so that a copied image can be compared byte for byte. A file that does
    // not exist gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A paired cloud link over a migrated store and the fake cloud.
  void Paired() {
    // Done before the credentials are saved below, so the key used with them lives in the
    // temporary folder and goes with it.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(db, IsOk());
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = FakeCloud::Start();
    // The link gets a configuration of its own, apart from cfg_, so the address of the fake cloud
    // never reaches the panel's file.
    linkCfg_ = config::NewProvider("");
    ASSERT_THAT(linkCfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    bus_ = events::NewInMemoryBus(1, 64, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    connect::AuthStore auth(*db_, log_.Logger());
    // The same device and token strings are given to the fake cloud two lines below, so both sides
    // agree on the pairing. They are saved before Init, so the module has a pairing to find when
    // it starts.
    connect::AuthCredentials c{"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()};
    ASSERT_THAT(auth.Save(base::Background(), c), IsOk());
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
    connect_ = connect::NewModule();
    ASSERT_THAT(
        connect_->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                            .EventBus = bus_,
                                                            .Config = linkCfg_->Sub("connect"),
                                                            .Logger = log_.Logger(),
                                                            .DeviceID = "cfg-dev",
                                                            .AppVersion = "1.2.3"}),
        IsOk());
    // The name that the device name tests start from. It differs from the "cfg-dev" given to Init,
    // so the two cannot be mixed up in a result.
    connect_->SetDeviceName(base::Background(), "Till 1");
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  // Stands between the panel and cfg_. It can hold a write on its way and keeps a list of the
  // changes asked for, while tests read the stored values from cfg_ directly.
  std::shared_ptr<config::testing::HeldProvider> held_;
  viza::testing::LogCapture log_;
  gui::QueuedFrame frame_;
  // Shared with the panel, so a test can tell the level now in force from the one stored under
  // app.log_level.
  std::shared_ptr<base::LevelVar> level_ = std::make_shared<base::LevelVar>(base::Level::kInfo);
  // Collects each mode passed to OnThemeChange in order, so a list with one entry also proves that
  // the callback ran once.
  std::vector<std::string> themes_;
  std::shared_ptr<FakeAutoStart> autostart_ = std::make_shared<FakeAutoStart>();
  FakeClipboard clipboard_;
  // Files and folders have separate scripts, so an answer meant for one kind of dialog cannot be
  // used up by the other.
  ScriptedDialogs files_;
  ScriptedDialogs folders_;
  std::string exported_;
  // While not empty, the text that the scripted export fails with.
  std::string exportFail_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<config::LayeredProvider> linkCfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<connect::Module> connect_;
  // Declared after the members it refers to. Members are destroyed in reverse order, so it would
  // go before them even without the reset in TearDown.
  std::unique_ptr<SettingsPanel> panel_;
  gui::testing::FrameRunner fr_{{1100, 2600}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(SettingsTest, FreshConfigurationShowsTheDefaults) {
  Make();
  Frame();
  for (const char* s : {"SYSTEM", "Settings", "GENERAL", "PRINTING", "CHECKOUT", "INCOMING ORDERS",
                        "Export Diagnostics", "Reset to Defaults", "v9.8.7"}) {
    EXPECT_TRUE(Has(s)) << s;
  }
  EXPECT_TRUE(RowShows("Theme", "Light"));
  EXPECT_TRUE(RowShows("Log Level", "Info"));
  // With no data directory chosen, the row shows the folder that holds the default database.
  EXPECT_TRUE(RowShows("Data Directory", fs::path(store::DefaultDBPath()).parent_path().string()));
  EXPECT_TRUE(RowShows("Default Currency", "NGN"));
  EXPECT_TRUE(RowShows("Default Logo", "(none)"));
  EXPECT_TRUE(RowShows("Default Layout", "Column"));
  EXPECT_TRUE(RowShows("Spooler Workers", "2"));
  EXPECT_TRUE(RowShows("Max Retries", "20"));
  // Shown in percent but stored as a fraction, so 0.9 in the configuration reads 90 here.
  EXPECT_TRUE(RowShows("Alert Volume (%)", "90"));
  EXPECT_TRUE(RowShows("Repeat Alert (s, 0 = once)", "20"));
  EXPECT_TRUE(RowShows("Poll Interval (s)", "10"));
  // One for each sound row. Clear is drawn for a row that has something to clear, so on a fresh
  // configuration there is none.
  EXPECT_EQ(Texts("Built-in chime").size(), 6u);
  EXPECT_EQ(Texts("Clear").size(), 0u);
  EXPECT_TRUE(RowShows("Device ID", ShortDeviceID(cfg_->GetString("app.device_id"))));
  // Without a cloud link and an alert module their rows are absent.
  EXPECT_FALSE(Has("CONNECTIVITY"));
  EXPECT_FALSE(Has("Test alert"));
  EXPECT_FALSE(panel_->NeedsRestart());
  EXPECT_EQ(panel_->StatusMsg(), "");
}

TEST_F(SettingsTest, StoredValuesOutsideTheRangesAsShown) {
  // Written straight to the provider, past the controls, because their steppers and lists could
  // not produce these values.
  ASSERT_THAT(cfg_->Set("print.spooler_workers", 50), IsOk());
  ASSERT_THAT(cfg_->Set("incoming_orders.poll_interval_seconds", 3), IsOk());
  ASSERT_THAT(cfg_->Set("incoming_orders.sound_volume", 0.05), IsOk());
  ASSERT_THAT(cfg_->Set("app.log_level", "INFO"), IsOk());
  ASSERT_THAT(cfg_->Set("ui.theme", "Dark"), IsOk());
  Make();
  Frame();
  EXPECT_TRUE(RowShows("Spooler Workers", "50"));
  // A stored 3 reads 10, while the stored 50 above is shown as it is: the two rows do not treat a
  // value outside their range alike.
  EXPECT_TRUE(RowShows("Poll Interval (s)", "10"));
  // 0.05 times 100 gives 5.
  EXPECT_TRUE(RowShows("Alert Volume (%)", "5"));
  EXPECT_TRUE(RowShows("Log Level", "Debug")) << "an unmatched level keeps the first item";
  // The fixture's window is in the light theme, and the row goes by the window and not by the
  // stored "Dark".
  EXPECT_TRUE(RowShows("Theme", "Light"));
  // Plus does nothing above the maximum.
  ClickIn("Spooler Workers", "+");
  EXPECT_EQ(cfg_->GetInt("print.spooler_workers"), 50);
  EXPECT_FALSE(panel_->NeedsRestart());
  EXPECT_EQ(level_->Get(), base::Level::kInfo) << "the live level is left alone";
}

// Each change is written at once; four of them ask for a restart.
TEST_F(SettingsTest, ChangesAreWrittenAtOnceAndSomeAskForARestart) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument, so the table can be built once and run against a panel
    // that is made anew for each case.
    std::function<void(SettingsTest&)> act;
    std::string key;
    config::Value want;
    bool restart;
  };
  // Each case starts from the defaults: 2 workers plus one is 3, 20 retries minus one is 19, and
  // volume 90 plus one is stored as the fraction 0.91. The switches start on, so one click stores
  // false. The minus button is labelled with the minus sign U+2212, not with the hyphen on the
  // keyboard, and must be searched for as such.
  const std::vector<Case> cases = {
      {"workers", [](SettingsTest& t) { t.ClickIn("Spooler Workers", "+"); },
       "print.spooler_workers", 3, true},
      {"retries", [](SettingsTest& t) { t.ClickIn("Max Retries", "\u2212"); }, "print.max_retries",
       19, false},
      {"currency", [](SettingsTest& t) { t.Pick("Default Currency", "NGN", "GHS"); },
       "print.default_currency", "GHS", false},
      {"layout", [](SettingsTest& t) { t.Pick("Default Layout", "Column", "Side-by-Side"); },
       "print.default_layout", "side-by-side", false},
      {"enable", [](SettingsTest& t) { t.ClickSwitch("Enable"); }, "incoming_orders.enabled", false,
       true},
      {"notifications", [](SettingsTest& t) { t.ClickSwitch("Notifications"); },
       "incoming_orders.notification_enabled", false, false},
      {"service type", [](SettingsTest& t) { t.ClickSwitch("Service type picker"); },
       "checkout.service_type_enabled", false, false},
      {"raise", [](SettingsTest& t) { t.ClickSwitch("Bring Window to Front"); },
       "incoming_orders.raise_window_on_alert", false, false},
      {"volume", [](SettingsTest& t) { t.ClickIn("Alert Volume (%)", "+"); },
       "incoming_orders.sound_volume", 0.91, false},
      {"poll", [](SettingsTest& t) { t.ClickIn("Poll Interval (s)", "+"); },
       "incoming_orders.poll_interval_seconds", 11, false},
      {"retries typed",
       [](SettingsTest& t) {
         // Clicking the number puts the keyboard into its field. End moves the caret behind "20",
         // two backspaces empty the field and the 7 is typed into it. The frames in between let
         // the field take the keys before the next input arrives.
         t.ClickIn("Repeat Alert (s, 0 = once)", "20");
         t.fr_.Key(gui::kKeyEnd);
         t.Frame();
         t.fr_.Key(gui::kKeyBack);
         t.fr_.Key(gui::kKeyBack);
         t.Frame();
         t.fr_.Type("7");
         t.Frame();
         t.Frame();
         t.SettleWrites();
       },
       "incoming_orders.repeat_alert_seconds", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the file the next load starts from the defaults again, so one case's change cannot
    // carry over into the next, nor can its restart notice, since the panel is new as well.
    fs::remove(path_);
    LoadConfig();
    Make();
    Frame();
    c.act(*this);
    // A second provider reads the file from disk, which proves that the change was written and is
    // not just held in memory by cfg_.
    auto again = config::LoadFrom(path_);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ((*again)->Get(c.key), c.want) << "in the file";
    EXPECT_EQ(cfg_->Get(c.key), c.want) << "in memory";
    EXPECT_EQ(panel_->NeedsRestart(), c.restart);
    EXPECT_EQ(Has(std::string(kRestartText)), c.restart);
    if (c.restart) {
      EXPECT_EQ(ColorOf(std::string(kRestartText)), kAmber);
    }
  }
}

TEST_F(SettingsTest, RepeatZeroIsStoredAsNoRepeat) {
  // One press of minus takes 1 to 0. The screen shows that as 0, but -1 is what gets stored.
  ASSERT_THAT(cfg_->Set("incoming_orders.repeat_alert_seconds", 1), IsOk());
  Make();
  Frame();
  ClickIn("Repeat Alert (s, 0 = once)", "\u2212");
  EXPECT_EQ(cfg_->GetInt("incoming_orders.repeat_alert_seconds"), -1);
  // A new panel has to read the stored -1 and turn it back into the 0 that staff see, so both
  // directions are covered.
  Make();
  Frame();
  EXPECT_TRUE(RowShows("Repeat Alert (s, 0 = once)", "0"));
}

TEST_F(SettingsTest, ThemeAndLogLevelTakeEffectAtOnce) {
  Make();
  Frame();
  Pick("Theme", "Light", "Dark");
  EXPECT_EQ(cfg_->GetString("ui.theme"), "dark");
  // The callback gets the stored form "dark", not the label "Dark" from the list, and gets it
  // once.
  EXPECT_EQ(themes_, std::vector<std::string>{"dark"});
  Pick("Log Level", "Info", "Warn");
  EXPECT_EQ(cfg_->GetString("app.log_level"), "warn");
  // The level object shared with the logger's owner changes at once, which is why no restart is
  // asked for.
  EXPECT_EQ(level_->Get(), base::Level::kWarn);
  EXPECT_FALSE(panel_->NeedsRestart());
  EXPECT_NE(Slurp(path_).find("log_level = \"warn\""), std::string::npos);
}

// The Theme row names the theme the window is in, whatever the stored value
// says: a start in the window's kept mode, the rail's toggle, and a choice
// made here that is still being written.
TEST_F(SettingsTest, TheThemeRowShowsTheThemeInForce) {
  SettingsOptions o = Options();
  // Switches th_ the way a window would, so the frames after the callback are drawn in the theme
  // picked.
  o.OnThemeChange = [this](const std::string& m) {
    themes_.push_back(m);
    th_ = components::KitTheme(m == "dark");
  };
  Make(std::move(o));
  // The stored value is light and stays so for the checks that follow, so a row that went by the
  // configuration would fail at the first "Dark".
  ASSERT_EQ(cfg_->GetString("ui.theme"), "light");
  th_ = components::KitTheme(true);  // started dark
  Frame();
  EXPECT_TRUE(RowShows("Theme", "Dark")) << "started dark";
  th_ = components::KitTheme(false);  // the rail's toggle
  Frame();
  EXPECT_TRUE(RowShows("Theme", "Light")) << "switched to light";
  th_ = components::KitTheme(true);
  Frame();
  EXPECT_TRUE(RowShows("Theme", "Dark")) << "switched back to dark";
  // Picked here while the window is light: the row keeps the choice while
  // it is written, then the window follows it.
  th_ = components::KitTheme(false);
  Frame();
  held_->Hold();
  // The steps of Pick done by hand, because Pick ends by waiting for a write that is being held
  // here.
  fr_.Click(Centre(InRow("Theme", TextRects("Light"))));
  Frame();
  auto items = TextRects("Dark");
  ASSERT_FALSE(items.empty());
  fr_.Click(Centre(items.back()));
  Frame();
  Frame();
  // One waiting means that the write has reached the provider and is stopped there, so the row is
  // looked at while the choice is neither written nor refused.
  ASSERT_TRUE(Eventually([&] { return held_->Waiting() == 1; }, 60s, 1ms));
  EXPECT_TRUE(RowShows("Theme", "Dark")) << "while the choice is written";
  held_->Release();
  SettleWrites();
  // One entry: the theme is applied once, although the row showed the choice all along.
  EXPECT_EQ(themes_, std::vector<std::string>{"dark"});
  EXPECT_TRUE(RowShows("Theme", "Dark")) << "once in force";
}

// A value the configuration refuses, or a file it cannot rewrite: the
// control shows the value in force again, the status line says why, the log
// has it at warn, and nothing the change would have set off happens.
TEST_F(SettingsTest, AChangeNotWrittenShowsTheValueInForceAndWhy) {
  struct Case {
    const char* name;
    bool removeFolder;  // else the value itself is refused
    std::function<void(SettingsTest&)> act;
    std::string status;
    // Run right after act, to check that the control is back at the value in force and that the
    // change had no effect.
    std::function<void(SettingsTest&)> shows;
  };
  const std::vector<Case> cases = {
      {"stepper", true, [](SettingsTest& t) { t.ClickIn("Spooler Workers", "+"); },
       "Spooler Workers not saved: ",
       [](SettingsTest& t) {
         EXPECT_TRUE(t.RowShows("Spooler Workers", "2"));
         EXPECT_FALSE(t.panel_->NeedsRestart());
       }},
      {"switch", true, [](SettingsTest& t) { t.ClickSwitch("Sound"); },
       "Sound not saved: ", [](SettingsTest& t) { EXPECT_TRUE(t.SwitchOn("Sound")); }},
      {"theme", true, [](SettingsTest& t) { t.Pick("Theme", "Light", "Dark"); },
       "Theme not saved: ",
       [](SettingsTest& t) {
         EXPECT_TRUE(t.RowShows("Theme", "Light"));
         EXPECT_TRUE(t.themes_.empty()) << "the theme not in force was applied";
       }},
      {"refused sound file", false,
       [](SettingsTest& t) {
         // The byte 0xff occurs nowhere in valid UTF-8, and a TOML file has to be UTF-8, so the
         // configuration refuses the path although the folder is there to write to.
         t.files_.Answer(std::string("/media/sounds/b\xff.wav"));
         t.ClickIn("Chat Sound", "Browse");
         t.Settle();
       },
       "Chat Sound not saved: ",
       [](SettingsTest& t) { EXPECT_TRUE(t.RowShows("Chat Sound", "Built-in chime")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have removed the folder, and the configuration has to load before it can
    // be made to fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    LoadConfig();
    themes_.clear();
    Make();
    Frame();
    // Done after the panel is up, so that loading works and what fails is the write that the case
    // sets off.
    if (c.removeFolder) fs::remove_all(dir_);  // every rewrite fails
    // The log capture lives as long as the fixture and keeps the records of earlier cases, so the
    // new one is counted from here.
    const size_t warned = log_.Named("action failed").size();
    c.act(*this);
    c.shows(*this);
    // rfind from position 0 gives 0 just when the message starts with the text. What follows the
    // colon is the reason, which depends on the system and is not compared.
    EXPECT_EQ(panel_->StatusMsg().rfind(c.status, 0), 0u) << panel_->StatusMsg();
    EXPECT_TRUE(panel_->StatusErr());
    const auto logged = log_.Named("action failed");
    ASSERT_EQ(logged.size(), warned + 1);
    EXPECT_EQ(logged.back()["level"], "WARN");
  }
}

// Writes happen off the frame, one per change, in the order made: the
// screen keeps drawing while one is held, and the file ends with the last.
TEST_F(SettingsTest, ChangesAreWrittenOffTheFrameInOrder) {
  Make();
  Frame();
  held_->Hold();
  // ClickIn would wait for the held write, so the clicks go through fr_, with a frame after each
  // to have it handled.
  fr_.Click(Centre(InRow("Max Retries", TextRects("+"))));
  Frame();
  fr_.Click(Centre(InRow("Max Retries", TextRects("+"))));
  Frame();
  fr_.Click(Centre(InRow("Sound", Switches())));
  Frame();
  Frame();
  // Three changes have been made but a single one waits at the provider: the next is not handed
  // over until the one before is done.
  ASSERT_TRUE(Eventually([&] { return held_->Waiting() == 1; }, 60s, 1ms));
  EXPECT_TRUE(panel_->Writing());
  // Two presses take 20 to 22 on the screen while not even the 21 has been written.
  EXPECT_TRUE(RowShows("Max Retries", "22")) << "the frame drew while a write was held";
  EXPECT_FALSE(SwitchOn("Sound"));
  held_->Release();
  SettleWrites();
  // The 21 is written although 22 already replaced it on the screen: queued changes to one key are
  // not merged.
  EXPECT_EQ(held_->Asked(),
            (std::vector<std::string>{"print.max_retries=21", "print.max_retries=22",
                                      "incoming_orders.sound_enabled=false"}));
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->GetInt("print.max_retries"), 22);
  EXPECT_FALSE((*again)->GetBool("incoming_orders.sound_enabled"));
  EXPECT_EQ(panel_->StatusMsg(), "");
}

// A change still queued when the screen stops is written, not lost.
TEST_F(SettingsTest, StopWritesTheChangesStillQueued) {
  Make();
  Frame();
  held_->Hold();
  fr_.Click(Centre(InRow("Max Retries", TextRects("+"))));
  Frame();
  fr_.Click(Centre(InRow("Bring Window to Front", Switches())));
  Frame();
  Frame();
  ASSERT_TRUE(Eventually([&] { return held_->Waiting() == 1; }, 60s, 1ms));
  // Stop waits for the held write, and the Release below is what lets that go, so calling Stop on
  // this thread would block it. The two may run in either order, and both changes must be in the
  // file once Stop has returned.
  std::thread stopper([&] { panel_->Stop(); });
  held_->Release();
  stopper.join();
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->GetInt("print.max_retries"), 21);
  EXPECT_FALSE((*again)->GetBool("incoming_orders.raise_window_on_alert"));
}

TEST_F(SettingsTest, ChosenLogoIsCopiedBesideTheConfiguration) {
  // Four bytes for each pixel, so 2 by 2 pixels need 16 bytes.
  base::Image img{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  auto png = base::EncodePNG(img);
  ASSERT_THAT(png, IsOk());
  const fs::path pics = dir_ / "pics";
  fs::create_directories(pics);
  // PNG data under a JPG name. It is accepted as an image all the same, and the copy takes its
  // extension from the name in lower case, so Shop.JPG becomes default_logo.jpg.
  const std::string shop = (pics / "Shop.JPG").string();
  ASSERT_THAT(base::WriteFileAtomic(shop, *png), IsOk());
  // The reverse case: the name ends in .png but the content is text, so a test of the name alone
  // would let it through.
  const std::string text = (pics / "notes.png").string();
  ASSERT_THAT(base::WriteFileAtomic(text, "just some text"), IsOk());
  Make();
  Frame();

  // Cancelled: nothing changes.
  ClickIn("Default Logo", "Change...");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "");

  files_.Answer(shop);
  ClickIn("Default Logo", "Change...");
  Settle();
  const std::string copy = (dir_ / "default_logo.jpg").string();
  EXPECT_EQ(Slurp(copy), *png);
  // Readable for all and writable for the owner, whatever the source file's own permissions were.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(cfg_->GetString("print.default_logo"), copy);
  // The row names the file that was chosen, while the stored path is that of the copy.
  EXPECT_TRUE(RowShows("Default Logo", "Shop.JPG"));
  EXPECT_EQ(panel_->StatusMsg(), "Logo updated");
  EXPECT_EQ(ColorOf("Logo updated"), kStatusGreen);
  ASSERT_FALSE(files_.titles.empty());
  EXPECT_EQ(files_.titles.back(), "Select Logo Image");
  EXPECT_EQ(files_.extensions.back(), (std::vector<std::string>{"png", "jpg", "jpeg"}));

  files_.Answer(text);
  ClickIn("Default Logo", "Change...");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Invalid image file");
  EXPECT_EQ(ColorOf("Invalid image file"), kStatusRed);
  EXPECT_EQ(cfg_->GetString("print.default_logo"), copy);
  // The file is checked before it is copied, so a refused one leaves nothing behind and the logo
  // set earlier stays.
  EXPECT_FALSE(fs::exists(dir_ / "default_logo.png"));

  files_.Answer((pics / "missing.png").string());
  ClickIn("Default Logo", "Change...");
  Settle();
  EXPECT_TRUE(panel_->StatusMsg().starts_with("Failed to read image: ")) << panel_->StatusMsg();

  // Clear deletes the screen's own copy.
  ClickIn("Default Logo", "Clear");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(cfg_->GetString("print.default_logo"), "");
  EXPECT_TRUE(RowShows("Default Logo", "(none)"));

  // A logo configured elsewhere is only forgotten.
  ASSERT_THAT(cfg_->Set("print.default_logo", shop), IsOk());
  // The logo was set behind the panel's back, so a new panel is made to start from it.
  Make();
  Frame();
  ClickIn("Default Logo", "Clear");
  // The file is not the screen's own copy, so Clear removes the setting and leaves the file alone.
  EXPECT_TRUE(fs::exists(shop));
  EXPECT_EQ(cfg_->GetString("print.default_logo"), "");
}

TEST_F(SettingsTest, SoundFilesAreChosenAndCleared) {
  Make();
  Frame();
  // Nothing here creates the file, so the path is stored as it was chosen, with no copy made as
  // there is for a logo.
  files_.Answer(std::string("/media/sounds/bell.wav"));
  ClickIn("Chat Sound", "Browse");
  Settle();
  EXPECT_EQ(cfg_->GetString("incoming_orders.sound_chat"), "/media/sounds/bell.wav");
  EXPECT_TRUE(RowShows("Chat Sound", "bell.wav"));
  EXPECT_EQ(files_.titles.back(), "Select Sound File");
  EXPECT_EQ(files_.extensions.back(), (std::vector<std::string>{"wav", "mp3"}));

  // A dialog that fails is told apart from a cancelled one: it is logged, yet the row and the
  // status line stay as they were.
  files_.Answer(base::Error("dialog broke"));
  ClickIn("Default Sound", "Browse");
  Settle();
  EXPECT_EQ(log_.Named("sound file picker error").size(), 1u);
  EXPECT_TRUE(RowShows("Default Sound", "Built-in chime"));

  ClickIn("Chat Sound", "Clear");
  EXPECT_EQ(cfg_->GetString("incoming_orders.sound_chat"), "");
  EXPECT_EQ(Texts("Built-in chime").size(), 6u);
  EXPECT_EQ(panel_->StatusMsg(), "") << "sounds report nothing";
}

// Alerts that could not sound or show are said on the page without pressing
// the test: asked off the frame when the page is drawn, again after a test
// alert and when Sound or Notifications changes.
TEST_F(SettingsTest, AlertsThatCannotSoundOrShowHaveAStandingLine) {
  const std::string silent =
      "New-order alerts cannot sound: no audio output was found. Connect speakers or headphones, "
      "then restart Brisko Viza.";
  const std::string unshown =
      "New-order alerts cannot show a desktop notification (no notification service is running "
      "on this desktop). A notification service or tray on this desktop is needed.";
  // AlertProblem is called from a task's thread, so the text, the count and the thread id it
  // touches are shared with the test and guarded by this lock.
  std::mutex mu;
  std::string problem = silent;
  int asked = 0;
  std::thread::id askedOn;
  auto opts = Options();
  opts.OnTestAlert = [] { return base::OkStatus(); };
  opts.AlertProblem = [&] {
    std::lock_guard lock(mu);
    ++asked;
    askedOn = std::this_thread::get_id();
    return problem;
  };
  auto set = [&](std::string p) {
    std::lock_guard lock(mu);
    problem = std::move(p);
  };
  auto askedTimes = [&] {
    std::lock_guard lock(mu);
    return asked;
  };
  Make(std::move(opts));
  // The bounds of the input areas in the order drawn. Two such lists are equal just when no area
  // was moved, resized, added or removed.
  auto areas = [&] {
    std::vector<RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  // Drawn where it can be seen, not cut away by the line's held room.
  auto shown = [&](const std::string& text) {
    for (const auto& t : Texts(text)) {
      // A text is recorded even when its clip leaves it no room, so finding it does not prove it
      // can be seen. The clip must be at least as high as the text.
      if (t.Clip.Max.Y - t.Clip.Min.Y >= t.Bounds.Max.Y - t.Bounds.Min.Y) return true;
    }
    return false;
  };
  // The line takes the room of its text and no blank lines: the row under it
  // starts within a line's height of its last line.
  const float lineHeight = kNoticeLineSp;
  auto fitted = [&](const std::string& text) {
    const RectF line = Texts(text)[0].Bounds;
    // Measured from the bottom of the line to the top of the Enable row's label, the first thing
    // under it. One blank line more would bring the gap to a line's height and fail.
    const float below = Label("Enable").Min.Y - line.Max.Y;
    EXPECT_LT(below, lineHeight) << "the line leaves " << below << " px blank under it";
  };
  // No pointer in the window: the line takes its room when the answer comes.
  Frame();
  Settle();
  ASSERT_TRUE(shown(silent)) << "the line shows on the page as drawn";
  fitted(silent);
  EXPECT_EQ(ColorOf(silent), components::WarningColors(th_).Text) << "a shade that reads";
  EXPECT_EQ(panel_->StatusMsg(), "") << "nothing was pressed";
  // Read without the lock, since Settle has seen the last task end.
  EXPECT_NE(askedOn, std::this_thread::get_id()) << "never asked on the frame";
  const RectF line = Texts(silent)[0].Bounds;
  EXPECT_GT(line.Min.Y, Label("INCOMING ORDERS").Max.Y) << "in the incoming orders section";
  EXPECT_LT(line.Max.Y, Label("Notifications").Min.Y);
  // Where the row stands with the line above it. The steps below compare with it to see that the
  // room is given back.
  const float enableUnderLine = Label("Enable").Min.Y;
  // Two more frames with nothing changed must leave the count at one; otherwise the page would ask
  // again with each drawing.
  Frame();
  Frame();
  EXPECT_EQ(askedTimes(), 1) << "a frame does not ask again";

  // After a tap the answer keeps the rows where they were while the pointer
  // works; the room follows the answer once the pointer has rested.
  struct Step {
    std::string name;
    std::function<void()> act;
    std::string problem;
  };
  const Step steps[] = {
      {"sound switched off", [&] { ClickSwitch("Sound"); }, ""},
      {"notifications switched off", [&] { ClickSwitch("Notifications"); }, unshown},
      {"a test alert", [&] { Click("Play test alert"); }, silent + " " + unshown},
      {"what was missing came back", [&] { Click("Play test alert"); }, ""},
  };
  // The first drawing has asked once already, so the four steps bring the count to 2, 3, 4 and 5.
  int want = 1;
  float enableBare = -1;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    set(st.problem);
    st.act();
    // Taken before Settle waits for the answer, so a row that shifts when the answer arrives shows
    // up as a difference from this list.
    const auto tapped = areas();
    Settle();
    EXPECT_EQ(areas(), tapped) << "the answer moved a row while the pointer worked";
    EXPECT_EQ(askedTimes(), ++want);
    EXPECT_EQ(panel_->AlertProblemLine(), st.problem);
    // Moves the frame runner's clock on, so the pointer counts as rested and the line's room may
    // grow or go.
    fr_.Advance(1500ms);
    Frame();
    if (!st.problem.empty()) {
      EXPECT_TRUE(shown(st.problem)) << "the line once the pointer rested";
      fitted(st.problem);
    } else {
      // No room is kept for a line that is not there.
      EXPECT_LT(Label("Enable").Min.Y, enableUnderLine - lineHeight / 2);
      // The first step without a problem sets the measure, with -1 meaning not measured yet. The
      // last step has to bring the row back to exactly the same height, so repeated appearing
      // leaves no drift.
      if (enableBare < 0) enableBare = Label("Enable").Min.Y;
      EXPECT_EQ(Label("Enable").Min.Y, enableBare);
    }
    // In the third step the line is both sentences joined, which is another text, so the first
    // sentence alone is rightly not found there.
    EXPECT_EQ(shown(silent), st.problem == silent);
  }
}

TEST_F(SettingsTest, BackgroundActionsReportInTheStatusLine) {
  std::thread::id alertThread;
  auto opts = Options();
  // Both flags are read inside the callback on the task's thread. They are changed only after
  // Settle, when no callback is running.
  bool incomplete = false;
  bool alertOK = false;
  opts.OnTestAlert = [&] {
    alertThread = std::this_thread::get_id();
    if (alertOK) return base::OkStatus();
    if (incomplete) {
      // Wrapping kAlertIncomplete tells the panel that the alert was raised but fell short. Its
      // text is then shown as it is, without the "Test alert not sent: " that a plain error gets.
      return base::Status(base::WrapWithText(::viza::incoming_orders::kAlertIncomplete,
                                             "Test alert raised, but it cannot sound."));
    }
    return base::Status(base::Error("incoming orders are switched off"));
  };
  Make(std::move(opts));
  Frame();

  ClickSwitch("Start on boot");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Auto-start enabled");
  EXPECT_TRUE(autostart_->on);
  // The switch is on by now, so the next click tries to turn autostart off and meets the error.
  autostart_->fail = "permission denied";
  ClickSwitch("Start on boot");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Auto-start error: permission denied");
  EXPECT_TRUE(panel_->StatusErr());
  EXPECT_EQ(log_.Named("auto-start").size(), 1u);

  Click("Play test alert");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Test alert not sent: incoming orders are switched off");
  EXPECT_NE(alertThread, std::this_thread::get_id()) << "the frame never waits for the alert";
  // Raised but silent: said as it is, never as sent.
  incomplete = true;
  Click("Play test alert");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Test alert raised, but it cannot sound.");
  EXPECT_TRUE(panel_->StatusErr());
  // Sounded and shown.
  incomplete = false;
  alertOK = true;
  Click("Play test alert");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(),
            "Test alert sent \u2014 you should hear a sound and see a notification.");
  EXPECT_FALSE(panel_->StatusErr());

  Click("Export Diagnostics");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Diagnostics exported: /tmp/brisko-viza-diag-20260101-120000.zip");
  EXPECT_FALSE(panel_->StatusErr());
  // The export is given the configuration file's path and the version from the options, which the
  // fixture joins with a space.
  EXPECT_EQ(exported_, path_ + " v9.8.7");
  exportFail_ = "create zip: disk full";
  Click("Export Diagnostics");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Export failed: create zip: disk full");

  // A cancelled folder dialog changes nothing.
  ClickIn("Data Directory", "Change...");
  Settle();
  // The message of the export before it is still there, which shows that a cancelled dialog does
  // not even clear the status line.
  EXPECT_EQ(panel_->StatusMsg(), "Export failed: create zip: disk full");
  EXPECT_FALSE(panel_->NeedsRestart());
  folders_.Answer(std::string("/srv/till data"));
  ClickIn("Data Directory", "Change...");
  Settle();
  EXPECT_EQ(folders_.titles.back(), "Select Data Directory");
  EXPECT_EQ(cfg_->GetString("app.data_dir"), "/srv/till data");
  EXPECT_TRUE(RowShows("Data Directory", "/srv/till data"));
  EXPECT_EQ(panel_->StatusMsg(), "Data directory changed (restart required)");
  EXPECT_EQ(ColorOf("Data directory changed (restart required)"), kStatusGreen);
  EXPECT_TRUE(panel_->NeedsRestart());
}

// A second press while the first run is still going is that run: one
// archive, one alert, one dialog.
TEST_F(SettingsTest, APressWhileItsWorkRunsIsTheSameRun) {
  // One signal for each callback keeps it running until the test raises it, and 60 seconds bound
  // the wait if a test fails first. The callbacks refer to locals of the test, so each has to be
  // raised and settled before the test ends.
  std::array<base::Signal, 3> held;
  std::atomic<int> exports{0}, alerts{0}, dialogs{0};
  auto opts = Options();
  opts.Export = [&](const std::string&, store::Store*, const std::string&,
                    base::Time) -> base::Result<std::string> {
    ++exports;
    held[0].WaitFor(60s);
    return std::string("/tmp/diag.zip");
  };
  opts.OnTestAlert = [&] {
    ++alerts;
    held[1].WaitFor(60s);
    return base::OkStatus();
  };
  opts.OpenFolder = [&](const base::Context&, const std::string&) {
    ++dialogs;
    held[2].WaitFor(60s);
    // An empty path counts as cancelled, so the third case changes no setting and leaves no status
    // of its own.
    return base::Result<std::string>(std::string());
  };
  Make(std::move(opts));
  Frame();
  struct Case {
    const char* row;  // empty: a button of its own
    const char* button;
    std::atomic<int>* calls;
    const char* status;
    base::Signal* hold;
  } cases[] = {
      {"", "Export Diagnostics", &exports, "Diagnostics exported: /tmp/diag.zip", &held[0]},
      {"", "Play test alert", &alerts,
       "Test alert sent \u2014 you should hear a sound and see a notification.", &held[1]},
      {"Data Directory", "Change...", &dialogs, "", &held[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The first press starts the work, which is then held, so the second one arrives while it is
    // still running.
    for (int i = 0; i < 2; ++i) {
      if (*c.row == 0) {
        Click(c.button);
      } else {
        ClickIn(c.row, c.button);
      }
    }
    // The callback starts on another thread, so its start is waited for; until then a count of
    // runs would say little.
    ASSERT_TRUE(Eventually([&] { return c.calls->load() > 0; }, 60s, 1ms));
    EXPECT_EQ(panel_->RunningTasks(), 1);
    c.hold->Raise();
    Settle();
    EXPECT_EQ(c.calls->load(), 1);
    // A cancelled dialog leaves the message of the case before it standing, so there is nothing to
    // compare.
    if (*c.status != 0) {
      EXPECT_EQ(panel_->StatusMsg(), c.status);
    }
  }
}

TEST_F(SettingsTest, TheDataFolderStaysWhileTheTillHasWorkUnsent) {
  auto db = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(db, IsOk());
  db_ = std::shared_ptr<store::Store>(std::move(db).value());
  ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
  auto exec = [&](const std::string& sql) {
    ASSERT_THAT(db_->Exec(base::Background(), sql), IsOk());
  };
  // Queued and failed orders both count as unsent and synced ones do not, so of these three the
  // message has to name 2.
  exec(
      "INSERT INTO offline_orders (id, idempotency_key, local_ref, store_id, payload, status) "
      "VALUES ('o1', 'k1', 'OFFLINE-0001', '7', '{}', 'queued'), "
      "('o2', 'k2', 'OFFLINE-0002', '7', '{}', 'failed'), "
      "('o3', 'k3', 'OFFLINE-0003', '7', '{}', 'synced')");
  SettingsOptions o = Options();
  // Options leaves the store unset, and the panel needs it to count what is unsent. It gets a
  // plain pointer, which stays valid because TearDown drops the panel before the database.
  o.Store = db_.get();
  Make(std::move(o));
  Frame();
  const std::string before = cfg_->GetString("app.data_dir");

  folders_.Answer(std::string("/srv/elsewhere"));
  ClickIn("Data Directory", "Change...");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(),
            "Data directory not changed: 2 offline sales on this till have not been sent yet and "
            "would be left behind in the old folder. Let them finish (Offline Orders and Print "
            "Jobs show them), then change it.");
  EXPECT_TRUE(panel_->StatusErr());
  // A refusal after the dialog must leave the old folder stored and ask for no restart.
  EXPECT_EQ(cfg_->GetString("app.data_dir"), before);
  EXPECT_FALSE(panel_->NeedsRestart());

  // Sent: the change goes through.
  exec("UPDATE offline_orders SET status = 'synced'");
  folders_.Answer(std::string("/srv/elsewhere"));
  ClickIn("Data Directory", "Change...");
  Settle();
  EXPECT_EQ(cfg_->GetString("app.data_dir"), "/srv/elsewhere");
  EXPECT_TRUE(panel_->NeedsRestart());
}

TEST_F(SettingsTest, CopyPutsTheDeviceIDOnTheClipboard) {
  Make();
  Frame();
  Click("Copy");
  const std::string id = cfg_->GetString("app.device_id");
  // The whole id is copied, although the row shows it in its short form.
  EXPECT_EQ(clipboard_.text, id);
  EXPECT_EQ(panel_->StatusMsg(), "Device ID copied: " + id);
}

TEST_F(SettingsTest, ResetShowsTheDefaultsAndKeepsTheDeviceID) {
  // Kept from before the reset, because a new device id would look just as valid on the page.
  const std::string id = cfg_->GetString("app.device_id");
  ASSERT_THAT(cfg_->Set("print.max_retries", 7), IsOk());
  ASSERT_THAT(cfg_->Set("incoming_orders.sound_file_path", "/s/a.wav"), IsOk());
  ASSERT_THAT(cfg_->Set("print.default_currency", "EUR"), IsOk());
  Make();
  Frame();
  // Makes sure that the page showed the stored 7 first, so that the 20 after the reset is a real
  // change.
  ASSERT_TRUE(RowShows("Max Retries", "7"));
  Click("Reset to Defaults");
  EXPECT_EQ(panel_->StatusMsg(), "Settings reset to defaults");
  EXPECT_TRUE(panel_->NeedsRestart());
  EXPECT_TRUE(RowShows("Max Retries", "20"));
  EXPECT_TRUE(RowShows("Default Currency", "NGN"));
  EXPECT_EQ(Texts("Built-in chime").size(), 6u);
  EXPECT_EQ(Texts("Clear").size(), 0u);
  EXPECT_EQ(cfg_->GetString("app.device_id"), id);
  // Read anew from disk: the reset has to reach the file, and the id has to survive there as well
  // as in memory.
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->GetString("app.device_id"), id);
  EXPECT_EQ((*again)->GetInt("print.max_retries"), 20);
}

TEST_F(SettingsTest, UnpairedLinkShowsOnlyThePairingState) {
  // The same set-up as Paired but with no credentials saved and no cloud, so the module starts
  // without a pairing. It has to come before Make, which hands connect_ to the panel.
  base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
  auto db = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(db, IsOk());
  db_ = std::shared_ptr<store::Store>(std::move(db).value());
  ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
  bus_ = events::NewInMemoryBus(1, 64, log_.Logger());
  ASSERT_THAT(bus_->Start(), IsOk());
  linkCfg_ = config::NewProvider("");
  connect_ = connect::NewModule();
  ASSERT_THAT(
      connect_->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                          .EventBus = bus_,
                                                          .Config = linkCfg_->Sub("connect"),
                                                          .Logger = log_.Logger(),
                                                          .DeviceID = "cfg-dev",
                                                          .AppVersion = "1.2.3"}),
      IsOk());
  Make();
  Frame();
  EXPECT_TRUE(Has("CONNECTIVITY"));
  EXPECT_TRUE(RowShows("Cloud Pairing", "Not paired"));
  EXPECT_FALSE(Has("Device Name"));
}

TEST_F(SettingsTest, DeviceNameIsSavedThroughTheCloud) {
  Paired();
  Make();
  Frame();
  Frame();
  EXPECT_TRUE(RowShows("Cloud Pairing", "Connected to Brisko Vuzur"));
  // A reference into the panel, so it must not be used after another Make.
  components::TextField& field = panel_->DeviceNameField();
  EXPECT_EQ(field.Editor.Text(), "Till 1");

  struct Case {
    const char* typed;
    const char* status;
    bool err;
  } refused[] = {
      {"   ", "Device name can't be blank.", true},
      {" Till 1 ", "Device name unchanged", false},
      {"", "Device name can't be blank.", true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.typed);
    field.Editor.SetText(c.typed);
    Click("Save");
    EXPECT_EQ(panel_->StatusMsg(), c.status);
    EXPECT_EQ(panel_->StatusErr(), c.err);
  }
  // Proves that the names above were dealt with on the till and never sent.
  EXPECT_TRUE(cloud_->RequestsTo("PATCH", "/v1/api/viza/device/").empty());

  // While a rename runs a second Save does nothing.
  cloud_->Respond("PATCH", "/v1/api/viza/device/", [] {
    // The delay keeps the rename running long enough for the checks below to see the saving state.
    Reply r = Reply::JSON(200, R"({"id":7,"name":"Bar till"})");
    r.Delay = 300ms;
    return r;
  }());
  field.Editor.SetText("  Bar till  ");
  Click("Save");
  EXPECT_TRUE(panel_->Saving());
  EXPECT_TRUE(Has("Saving..."));
  // Called directly, because the button reads "Saving..." by now and could not be found as "Save".
  // The single request counted below shows that the call did nothing.
  panel_->saveDeviceName();
  Settle();
  const auto patches = cloud_->RequestsTo("PATCH", "/v1/api/viza/device/");
  ASSERT_EQ(patches.size(), 1u);
  // The quotes are part of the search, so the name must have been sent without the spaces typed
  // around it.
  EXPECT_NE(patches[0].Body.find("\"Bar till\""), std::string::npos) << patches[0].Body;
  EXPECT_EQ(panel_->StatusMsg(), "Device renamed to Bar till");
  EXPECT_FALSE(panel_->Saving());
  EXPECT_EQ(connect_->DeviceName(), "Bar till");

  // A 409 from the cloud is turned into the sentence about a revoked device, and the server's own
  // detail is not shown.
  cloud_->Respond("PATCH", "/v1/api/viza/device/", Reply::JSON(409, R"({"detail":"revoked"})"));
  field.Editor.SetText("Other");
  Click("Save");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(),
            "This device has been revoked in Brisko Vuzur. Pair it again to rename it.");
  EXPECT_TRUE(panel_->StatusErr());
  EXPECT_EQ(log_.Named("rename device").size(), 1u);
}

TEST_F(SettingsTest, TheEditorIsLeftAloneWhileStaffEditIt) {
  Paired();
  Make();
  Frame();
  components::TextField& field = panel_->DeviceNameField();
  ASSERT_EQ(field.Editor.Text(), "Till 1");
  // The text now differs from the last name the editor was given, which is how the panel knows
  // that someone is editing it. The new name from the cloud therefore does not overwrite it.
  field.Editor.SetText("Front co");
  connect_->SetDeviceName(base::Background(), "Till 2");
  Frame();
  EXPECT_EQ(field.Editor.Text(), "Front co");
  // Back at the old name, the editor follows the cloud again.
  field.Editor.SetText("Till 1");
  Frame();
  // "Till 1" equals the name the editor was last given, so it counts as unedited again, and the
  // "Till 2" that was kept back comes in.
  EXPECT_EQ(field.Editor.Text(), "Till 2");
}

TEST_F(SettingsTest, UnpairAsksFirstAndEndsThePairing) {
  Paired();
  Make();
  Frame();
  // The first press brings up the question and two buttons and does not touch the pairing. Cancel
  // puts the first button back, so the second round starts from the same place.
  Click("Unpair Device");
  EXPECT_TRUE(Has("Are you sure? You will need to re-pair this device."));
  EXPECT_EQ(ColorOf("Are you sure? You will need to re-pair this device."),
            components::WarningColors(th_).Text)
      << "a shade that reads";
  Click("Cancel");
  EXPECT_TRUE(Has("Unpair Device"));
  Click("Unpair Device");
  Click("Unpair");
  Settle();
  EXPECT_EQ(panel_->StatusMsg(), "Device unpaired successfully");
  EXPECT_FALSE(connect_->IsPaired());
  EXPECT_TRUE(RowShows("Cloud Pairing", "Not paired"));
  EXPECT_FALSE(Has("Device Name"));
}

// A till-sized window: the actions are below the fold until the page is
// scrolled to its end; painted in both themes (VIZA_SCREENSHOT_DIR keeps
// the pictures).
// The form's scrollbar is drawn over its right edge: no control of the form
// reaches under it (a dropdown widens itself to the row's end).
TEST_F(SettingsTest, TheFormsControlsKeepClearOfItsScrollbar) {
  Make();
  gui::testing::FrameRunner small({1008, 800});
  small.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  std::optional<gui::RectF> form;
  for (const auto& a : small.Areas()) {
    // The form is recognised as the area that takes vertical scrolling, and its bounds tell which
    // of the other areas belong to it.
    if ((a.Filters & gui::kTakeScrollY) != 0) form = a.Bounds;
  }
  ASSERT_TRUE(form.has_value()) << "no scrolling form";
  int controls = 0;
  for (const auto& a : small.Areas()) {
    const gui::RectF b = a.Bounds;
    // Its own thumb, and what lies outside the form (the header).
    if ((a.Filters & gui::kTakePress) == 0 || (a.Filters & gui::kTakeScrollY) != 0 ||
        b.Max.X - b.Min.X <= gui::kScrollbarGutterDp || b.Min.Y < form->Min.Y ||
        b.Max.Y > form->Max.Y) {
      continue;
    }
    ++controls;
    EXPECT_LE(b.Max.X, form->Max.X - gui::kScrollbarGutterDp)
        << "a control at " << b.Min.X << "," << b.Min.Y << " ends at " << b.Max.X
        << ", under the scrollbar of a form ending at " << form->Max.X;
  }
  // Guards against a pass by emptiness, should the filter above leave out nearly everything.
  EXPECT_GT(controls, 5);
}

TEST_F(SettingsTest, ThePageScrollsToItsActionsInEachTheme) {
  const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
  // With the variable unset or empty, the pictures go to the temporary folder and are removed with
  // it.
  const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Make();
    th_ = components::KitTheme(dark);
    gui::testing::FrameRunner small({1008, 800});
    auto frame = [&] { small.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); }); };
    // Reset to Defaults, within the window.
    auto resetShows = [&] {
      // The button is found by its danger colour. Its lower edge has to be within the window's
      // height of 800, and an empty rectangle does not count as showing.
      return std::ranges::any_of(small.FillsOf(components::Danger), [](const auto& f) {
        return !f.Bounds.Empty() && f.Bounds.Max.Y <= 800;
      });
    };
    frame();
    // Checked before scrolling, since otherwise a page that fits the window would pass without
    // having scrolled.
    EXPECT_FALSE(resetShows());
    // 40 steps of 120 ask for 4800 in all, well beyond the 2600 in which the fixture's window
    // holds the whole page, so the end is reached.
    for (int i = 0; i < 40; ++i) {
      small.Wheel({600, 500}, {0, 120});
      frame();
    }
    EXPECT_TRUE(resetShows());
    EXPECT_THAT(
        small.WritePNG(
            (out / (std::string("settings-bottom-") + (dark ? "dark" : "light") + ".png")).string(),
            th_.Bg),
        IsOk());
  }
}

// The restart notice and the status line take a place of their own, so a
// press aimed at a row lands where it was aimed whatever appeared meanwhile.
TEST_F(SettingsTest, NoticesThatAppearMoveNoControl) {
  // Long runs without a space cannot be broken between words, so this is the message most likely
  // to push its way into its neighbours.
  const std::string longFailure = "create zip: " + std::string(40, 'x') +
                                  ": no space left on device while writing " +
                                  std::string(120, 'y');
  struct Case {
    const char* name;
    std::function<void(SettingsTest&)> act;
    std::vector<std::string> shown;  // texts that must read whole
    std::string starts;              // a text that may be cut, by its start
  };
  const std::vector<Case> cases = {
      {"restart",
       [](SettingsTest& t) { t.ClickIn("Spooler Workers", "+"); },
       {std::string(kRestartText)},
       ""},
      {"status", [](SettingsTest& t) { t.Click("Copy"); }, {}, "Device ID copied: "},
      {"long failure",
       [&](SettingsTest& t) {
         t.exportFail_ = longFailure;
         t.Click("Export Diagnostics");
         t.Settle();
       },
       {},
       "Export failed: create zip: "},
      {"both",
       [](SettingsTest& t) {
         t.folders_.Answer(std::string("/srv/till data"));
         t.ClickIn("Data Directory", "Change...");
         t.Settle();
       },
       {std::string(kRestartText), "Data directory changed (restart required)"},
       ""},
  };
  // Narrower than the fixture's window, so the notices have less room beside the title, but still
  // as tall, so the controls of the whole page can be compared.
  fr_.Resize({1008, 2600});
  auto areas = [&] {
    std::map<gui::Tag, RectF> out;
    // Keyed by tag and not by order, so a control is compared with itself even when other areas
    // have appeared before it.
    for (const auto& a : fr_.Areas()) out[a.Tag] = a.Bounds;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A notice left from the case before would already be in place in the first picture and hide a
    // shift, so each case starts with a fresh file and panel.
    fs::remove(path_);
    LoadConfig();
    exportFail_.clear();
    Make();
    Frame();
    Frame();
    const auto before = areas();
    const RectF general = Label("GENERAL");
    c.act(*this);
    // Without a notice the comparison of positions would pass and prove nothing.
    ASSERT_TRUE(panel_->NeedsRestart() || !panel_->StatusMsg().empty()) << "nothing appeared";
    std::vector<gui::testing::TextRecord> notices;
    for (const std::string& s : c.shown) {
      auto t = Texts(s);
      // The text is looked up whole, so one match also means that it was not shortened.
      ASSERT_EQ(t.size(), 1u) << "\"" << s << "\" is not shown whole";
      notices.push_back(t[0]);
    }
    if (!c.starts.empty()) {
      bool found = false;
      for (const auto& t : fr_.Texts()) {
        if (!t.Text.starts_with(c.starts)) continue;
        notices.push_back(t);
        found = true;
      }
      EXPECT_TRUE(found) << "no text starting \"" << c.starts << "\"";
    }
    const auto after = areas();
    int compared = 0;
    int moved = 0;
    std::string first;
    for (const auto& [tag, r] : before) {
      auto it = after.find(tag);
      // An area that is in one picture alone has no position to compare, so it is passed over. The
      // count below makes sure that enough are left.
      if (it == after.end()) continue;
      ++compared;
      if (it->second == r) continue;
      // All moves are counted but the first one is described, which is enough to find the cause
      // when a whole column has shifted.
      if (moved++ == 0) {
        first =
            fmt::format("({},{}) to ({},{})", r.Min.X, r.Min.Y, it->second.Min.X, it->second.Min.Y);
      }
    }
    EXPECT_GT(compared, 20) << "too few controls compared";
    EXPECT_EQ(moved, 0) << moved << " of " << compared << " controls moved, the first from "
                        << first;
    EXPECT_EQ(Label("GENERAL"), general);
    if (const char* keep = std::getenv("VIZA_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
      EXPECT_THAT(
          fr_.WritePNG((fs::path(keep) / fmt::format("settings-notice-{}.png", c.name)).string(),
                       th_.Bg),
          IsOk());
    }
    // The notices sit above the form, clear of the title and description.
    for (const auto& n : notices) {
      SCOPED_TRACE(n.Text);
      EXPECT_LE(n.Bounds.Max.Y, general.Min.Y);
      // Half a unit is allowed for rounding. Beyond that the text is wider than the box it is
      // clipped to, and its end would be lost.
      EXPECT_LE(n.Bounds.Max.X, n.Clip.Max.X + 0.5f) << "cut by its box";
      for (const char* other :
           {"Settings", "Device behaviour, appearance, updates, and diagnostics.", "SYSTEM"}) {
        for (const auto& t : Texts(other)) {
          if (t.Bounds.Min.Y > general.Min.Y) continue;  // the form's own texts
          // Two rectangles are apart when one ends before the other begins, across or down, and
          // touching edges count as apart. A title from 24 to 140 across and a notice from 600 to
          // 900 are apart whatever their heights, since 140 is not beyond 600.
          const bool apart = n.Bounds.Max.X <= t.Bounds.Min.X || t.Bounds.Max.X <= n.Bounds.Min.X ||
                             n.Bounds.Max.Y <= t.Bounds.Min.Y || t.Bounds.Max.Y <= n.Bounds.Min.Y;
          EXPECT_TRUE(apart) << "drawn over \"" << other << "\"";
        }
      }
    }
  }
}

TEST_F(SettingsTest, StopClosesAnOpenDialogAndStartsNothingAfter) {
  // Atomic because the dialog's thread sets it while the test reads it.
  std::atomic<bool> closed{false};
  auto opts = Options();
  opts.OpenFolder = [&](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    base::Signal never;
    // Nothing raises the signal, so the wait can end only through the context, which Stop
    // therefore has to cancel.
    never.Wait(ctx);  // a dialog staff never answer
    closed = true;
    return std::string();
  };
  Make(std::move(opts));
  Frame();
  ClickIn("Data Directory", "Change...");
  EXPECT_EQ(panel_->RunningTasks(), 1);
  panel_->Stop();
  // Already true when Stop returns, so Stop does not merely ask the dialog to close but waits
  // until its task has ended.
  EXPECT_TRUE(closed);
  EXPECT_EQ(panel_->RunningTasks(), 0);
  // The panel can still be drawn and pressed after Stop, but the press starts no task, and the
  // empty exported_ shows that the export was not called.
  Click("Export Diagnostics");
  EXPECT_EQ(panel_->RunningTasks(), 0);
  EXPECT_EQ(exported_, "");
}

}  // namespace
}  // namespace viza::ui::settings::settings_panel_test
