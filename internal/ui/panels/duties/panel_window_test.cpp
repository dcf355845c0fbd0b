// The duties screen and its banner in a real X window on this binary's own
// Xvfb server, over the fake cloud's roster routes, in both themes: the duty
// list under the banner, and a hand-over form with its tasks, checked at
// pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/timeutil.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/duty_roster_client.h"
#include "internal/testing/fakecloud/duties.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/duties/panel.h"

namespace viza::ui::duties::panel_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;
using json = nlohmann::json;

constexpr const char* kTitle = "Duties screen";

// Compares the top three bytes of px with red, green and blue in that order and ignores the lowest
// byte. Each channel may be off by up to 2, so a channel of 100 accepts 98 through 102, and all
// three have to agree.
bool Near(std::uint32_t px, gui::Color c) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 2; };
  return d(int(px >> 24 & 0xFF), c.R) && d(int(px >> 16 & 0xFF), c.G) &&
         d(int(px >> 8 & 0xFF), c.B);
}

// Both rows stay at -1 while count is 0, so minY and maxY mean something only once count is
// positive.
struct Box {
  int minY = -1, maxY = -1;
  int count = 0;
};
Box BoxOf(const base::Image& img, gui::Color c) {
  Box b;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (!Near(img.At(x, y), c)) continue;
      // Rows are scanned from the top down, so the first match is the smallest y and the latest
      // match is the largest; no comparison is needed.
      if (b.count++ == 0) b.minY = y;
      b.maxY = y;
    }
  }
  return b;
}

// The first row with at least `wide` pixels of colour c, or -1.
int FirstWideRow(const base::Image& img, gui::Color c, int wide) {
  for (int y = 0; y < img.height; ++y) {
    int n = 0;
    // Matches are added up over the whole row and need not touch: two runs of 300 pixels satisfy a
    // wide of 600.
    for (int x = 0; x < img.width; ++x) n += Near(img.At(x, y), c) ? 1 : 0;
    if (n >= wide) return y;
  }
  return -1;
}

// The duty runs from one hour before now to five hours after it, so the current time stays well
// inside it while the test runs. The member id and name are derived from user: "u1" gives "tm-u1"
// and "Holder u1".
json Duty(std::string id, std::string kind, std::string user, base::Time now) {
  return {{"id", id},
          {"kind", kind},
          {"user_id", user},
          {"team_member_id", "tm-" + user},
          {"name", "Holder " + user},
          {"starts_at", base::FormatRFC3339(now - 1h)},
          {"ends_at", base::FormatRFC3339(now + 5h)},
          {"source", "manual"},
          {"reason", "Rota"},
          {"status", "active"},
          {"capabilities", json::array()},
          {"revision", 1}};
}

class DutiesPanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory,
    // which TearDown removes whole.
    dir_ = fs::temp_directory_path() / ("viza-duties-x-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    cloud_ = ::viza::testing::fakecloud::FakeCloud::Start();
    // These two strings have to match the ones given to api_ below, because the fake cloud is told
    // about no others.
    cloud_->AddStaffIDToken("id-A");
    cloud_->AddStaffSession("sess-A");
    duties_ = std::make_unique<::viza::testing::fakecloud::FakeDuties>(*cloud_);
    const base::Time now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // Identity in Open answers user u1 and "42", so d-mine is the viewer's own duty and d-shift is
    // somebody else's.
    duties_->SetRoster("42", "Africa/Lagos",
                       json::array({Duty("d-mine", "manager_on_duty", "u1", now),
                                    Duty("d-shift", "shift_supervisor", "u2", now)})
                           .dump());
    // Both tasks carry d-mine as their duty, which is why the hand-over form is expected to load
    // exactly two.
    duties_->SetTasks("42", json::array({{{"id", "t1"},
                                          {"title", "Count the bar fridge"},
                                          {"status", "in_progress"},
                                          {"duty_assignment_id", "d-mine"}},
                                         {{"id", "t2"},
                                          {"title", "Sign off the delivery"},
                                          {"status", "in_progress"},
                                          {"duty_assignment_id", "d-mine"}}})
                                .dump());
    api_ = std::make_shared<connect::APIClient>(
        cloud_->BaseURL(), std::make_shared<base::HttpClient>(), nullptr, base::Logger(), "1.2.3");
    api_->SetUserTokenWithExpiry("id-A", base::Time{});
    api_->SetSessionToken("sess-A");
    roster_ = std::make_shared<connect::DutyRosterClient>(*api_);
  }
  // Releases in the reverse order of construction. The panel goes first because its Client
  // callback reads roster_, then the roster client before the API client it was built from, and
  // the fake duties before their cloud.
  void TearDown() override {
    Shut();
    roster_.reset();
    api_.reset();
    duties_.reset();
    cloud_.reset();
    fs::remove_all(dir_);
  }
  // Closes the panel before its window, then processes events until the window reports closed; the
  // pointers are dropped only afterwards because the wait still reads window_. Null checks let
  // Open call this before anything exists and TearDown call it after a setup that stopped early.
  void Shut() {
    if (panel_) panel_->Close();
    if (window_) {
      window_->Close();
      EXPECT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    }
    panel_.reset();
    window_.reset();
  }

  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 30s) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }
  void Open(const gui::Theme& theme) {
    Shut();
    window_ = gui::Window::New(
        XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {1000, 900}, .Background = theme.Bg},
        [this, &theme](gui::Context& ctx) {
          // The panel's constructor takes the window, so the window has to exist first, and a
          // frame drawn in between finds no panel.
          if (!panel_) return;
          gui::Context k = ctx;
          // Minimum and maximum are both set to the full size, so the column fills the window: the
          // banner takes the height it needs and the panel gets what remains.
          k.Constraints = gui::Constraints::Exact(ctx.Constraints.Max);
          gui::Flex{.Axis = gui::Axis::kVertical}.Layout(
              k, {gui::Rigid([&](gui::Context& c) { return panel_->Banner(c, theme); }),
                  gui::Flexed(1, [&](gui::Context& c) { return panel_->Layout(c, theme); })});
        },
        nullptr);
    PanelOptions o;
    o.Identity = [] { return auth::SessionIdentity{"u1", "42", "sess-A"}; };
    o.Client = [this] { return std::shared_ptr<connect::DutyAPI>(roster_); };
    panel_ = std::make_shared<Panel>(*window_, std::move(o));
    window_->Invalidate();
    // A first frame alone could still show a screen without data, so the wait also requires a
    // snapshot.
    ASSERT_TRUE(Pump([&] { return window_->Frames() > 0 && panel_->Snapshot().has_value(); }));
    Redrawn();
  }
  // Forces two complete frames one after the other. The counter is read before Invalidate, so only
  // a later frame ends the wait: from 7 it has to reach at least 8.
  void Redrawn() {
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t frames = window_->Frames();
      window_->Invalidate();
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }
  }
  // Writes a PNG for people to look at and grabs the window separately for the pixel checks. The
  // PNG outlives the test only when VIZA_SCREENSHOT_DIR is set and not empty; otherwise it lands
  // in the directory TearDown deletes. A failed grab is recorded and yields a default image.
  base::Image Shot(const std::string& name) {
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(
        gui::testing::WriteWindowPNG(*window_, (dir / ("duties-" + name + ".png")).string()),
        IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    EXPECT_THAT(shot, IsOk());
    return shot.ok() ? std::move(*shot) : base::Image{};
  }

  fs::path dir_;
  std::unique_ptr<::viza::testing::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<::viza::testing::fakecloud::FakeDuties> duties_;
  std::shared_ptr<connect::APIClient> api_;
  std::shared_ptr<connect::DutyRosterClient> roster_;
  std::shared_ptr<gui::Window> window_;
  std::shared_ptr<Panel> panel_;
};

TEST_F(DutiesPanelWindowTest, TheListUnderTheBannerAndAHandoverFormInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto th = NewBriskoTheme(mode);
    ASSERT_THAT(th, IsOk());
    const gui::Theme& theme = *th->Theme;

    Open(theme);
    ASSERT_EQ(panel_->Notice(), kTextNoticeScheduled);
    base::Image img = Shot(std::string("list-") + mode);
    ASSERT_EQ(img.width, 1000);
    // The banner's "View duties" is the topmost accent, above the page's
    // own "Refresh"; no wide accent fill (no primary button) on the list.
    const Box accent = BoxOf(img, theme.ContrastBg);
    // Checked before minY, since a picture without the accent would leave minY at -1 and pass the
    // limit of 70.
    ASSERT_GT(accent.count, 100);
    EXPECT_LT(accent.minY, 70);
    EXPECT_EQ(FirstWideRow(img, theme.ContrastBg, 600), -1);

    // The own duty's hand-over form with its two tasks.
    std::optional<dutyRow> row = panel_->findRow("d-mine");
    ASSERT_TRUE(row.has_value());
    // The duty is copied into the callback, so the posted work does not depend on the local row.
    window_->Post([this, duty = row->duty] {
      panel_->openForm(kModeHandover, std::chrono::system_clock::now(), duty);
    });
    window_->Invalidate();
    // The form has to exist, have finished loading and hold both tasks; a picture taken sooner
    // could show it half filled.
    ASSERT_TRUE(Pump([&] {
      return panel_->Form() != nullptr && !panel_->Form()->taskLoading &&
             panel_->Form()->tasks.size() == 2;
    }));
    // The wait above looked at the form's state and not at pixels, so fresh frames are needed
    // before the grab.
    Redrawn();
    img = Shot(std::string("handover-") + mode);
    // The enabled save button across the width, below the banner and the
    // notes.
    const int save = FirstWideRow(img, theme.ContrastBg, 600);
    // A missing button gives -1, which fails this same check.
    EXPECT_GT(save, 200);
  }
}

}  // namespace
}  // namespace viza::ui::duties::panel_window_test
