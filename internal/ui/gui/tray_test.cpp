// The tray facility: the desktop's tray is absent under a bare X server, and
// the fake tray records what the tray code tells it.
#include "internal/ui/gui/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <thread>

#include "internal/base/image/image.h"
#include "internal/base/task.h"
#include "internal/testing/eventually.h"
#include "internal/ui/gui/testing/fake_tray.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::tray_test {
namespace {

using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeTray;
using ::testing::Field;

// The posted task shows that a failed request for a tray leaves the application's loop working.
TEST(SystemTrayTest, AbsentWithoutATrayHostAndTheLoopCarriesOn) {
  EXPECT_EQ(NewSystemTray(testing::XvfbApp()), nullptr);
  bool ran = false;
  testing::XvfbApp().Post([&] { ran = true; });
  EXPECT_TRUE(testing::XvfbApp().ProcessEventsUntil([&] { return ran; }, 5s));
}

// The menu the Qt tray built, once one with `n` entries is there.
QMenu* TrayMenu(std::size_t n) {
  // The tray does not expose its menu, so it is looked for among all widgets by its number of
  // actions. A separator counts as one, and a menu still being filled does not match yet.
  for (QWidget* w : QApplication::allWidgets()) {
    auto* m = qobject_cast<QMenu*>(w);
    if (m != nullptr && std::size_t(m->actions().size()) == n) return m;
  }
  return nullptr;
}

TEST(SystemTrayTest, WithATrayHostTheMenuRetitlesAndReportsEachClick) {
  // The host is claimed before the tray is asked for, because NewSystemTray looks for one at that
  // moment, and it stays claimed until the test ends.
  auto host = testing::TrayHost::Claim(testing::XvfbServer().Display());
  ASSERT_TRUE(host.ok()) << host.error().Message();
  App& app = testing::XvfbApp();
  std::unique_ptr<Tray> tray = NewSystemTray(app);
  ASSERT_NE(tray, nullptr);

  base::Signal ready;
  // Starts as true so that the check below passes only if the callback ran and found itself off
  // the main thread.
  std::atomic<bool> readyOnMain{true};
  tray->Start(
      [&] {
        readyOnMain = App::OnMainThread();
        ready.Raise();
      },
      {});
  base::Image img;
  img.width = img.height = 16;
  img.pixels.assign(16 * 16 * 4, 0xFF);
  auto png = base::EncodePNG(img);
  ASSERT_TRUE(png.ok());
  tray->SetIcon(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  tray->SetTooltip("1 order needs action");
  auto show = tray->AddMenuItem("Show window", "Bring the window to the front");
  tray->AddSeparator();
  auto quit = tray->AddMenuItem("Quit", "End the program");
  // Retitled while the menu may still be unbuilt: the change has to wait its turn behind the task
  // that adds the entry.
  show->SetTitle("Show Brisko Viza");
  std::atomic<int> shows{0}, quits{0};
  show->OnClicked([&] { ++shows; });
  quit->OnClicked([&] { ++quits; });

  QMenu* menu = nullptr;
  // The test runs on the main thread, so nothing posted happens until it processes events. Three
  // entries are expected: two items and the separator between them.
  ASSERT_TRUE(app.ProcessEventsUntil(
      [&] {
        menu = TrayMenu(3);
        return menu != nullptr && ready.IsRaised() &&
               menu->actions()[0]->text() == "Show Brisko Viza";
      },
      10s));
  EXPECT_FALSE(readyOnMain) << "ready ran on the main thread";
  QList<QAction*> actions = menu->actions();
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "Quit");
  EXPECT_EQ(actions[2]->toolTip().toStdString(), "End the program");

  // Triggering reports at once on this thread, but the callbacks run on tasks of their own, so the
  // counts have to be waited for.
  actions[0]->trigger();
  actions[0]->trigger();
  actions[2]->trigger();
  EXPECT_TRUE(app.ProcessEventsUntil([&] { return shows == 2 && quits == 1; }, 10s));

  // After the end, retitles change nothing.
  tray->End();
  quit->SetTitle("changed");
  bool drained = false;
  // Posted after the retitle, so once this has run the retitle has had its turn too, and an
  // unchanged title means it was ignored rather than still pending.
  app.Post([&] { drained = true; });
  ASSERT_TRUE(app.ProcessEventsUntil([&] { return drained; }, 10s));
  EXPECT_EQ(actions[2]->text().toStdString(), "Quit");
  // Comes last because the tray keeps the menu alive, and the actions read above belong to that
  // menu.
  tray.reset();
}

TEST(FakeTrayTest, RecordsIconTooltipMenuAndRetitles) {
  FakeTray tray;
  base::Signal ready, exited;
  std::thread::id readyOn;
  tray.Start(
      [&] {
        readyOn = std::this_thread::get_id();
        ready.Raise();
      },
      [&] { exited.Raise(); });
  // The wait also orders the threads: readyOn is written before the signal is raised and read only
  // after it was seen.
  ASSERT_TRUE(ready.WaitFor(60s));
  EXPECT_NE(readyOn, std::this_thread::get_id()) << "ready ran on the caller";

  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  tray.SetIcon(png);
  tray.SetTooltip("2 orders need action");
  auto show = tray.AddMenuItem("Show window", "Bring the window to the front");
  tray.AddSeparator();
  auto quit = tray.AddMenuItem("Quit", "");
  show->SetTitle("Show Brisko Viza");

  EXPECT_EQ(tray.Icon(), png);
  EXPECT_EQ(tray.Tooltip(), "2 orders need action");
  // A separator takes a place in the list, so Quit is entry 2, the index used for clicks below.
  EXPECT_THAT(tray.Menu(),
              ElementsAre(AllOf(Field(&FakeTray::Entry::Title, "Show Brisko Viza"),
                                Field(&FakeTray::Entry::Tooltip, "Bring the window to the front"),
                                Field(&FakeTray::Entry::Separator, false)),
                          Field(&FakeTray::Entry::Separator, true),
                          Field(&FakeTray::Entry::Title, "Quit")));

  // One notification per click, for the item clicked.
  std::atomic<int> shows{0}, quits{0};
  show->OnClicked([&] { ++shows; });
  quit->OnClicked([&] { ++quits; });
  EXPECT_TRUE(tray.Click(0));
  EXPECT_TRUE(tray.Click(0));
  EXPECT_TRUE(tray.Click(2));
  // Neither the separator at 1 nor the index 9 past the end has anything to click, and both must
  // report that instead of counting for a neighbour.
  EXPECT_FALSE(tray.Click(1)) << "a separator is no item";
  EXPECT_FALSE(tray.Click(9));
  // Waits for at least the expected counts, then compares exactly, so an extra notification that
  // has already arrived fails the test instead of prolonging the wait.
  Eventually([&] { return shows >= 2 && quits >= 1; }, 5s, 1ms);
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(quits, 1);

  // After the end nothing changes and nothing is clicked.
  tray.End();
  // The exit callback runs on another task and refers to a local signal, so it is awaited before
  // the test goes on.
  ASSERT_TRUE(exited.WaitFor(60s));
  tray.SetTooltip("changed");
  quit->SetTitle("changed");
  EXPECT_FALSE(tray.Click(0));
  // The record stays readable after the end and keeps the last values set before it.
  EXPECT_EQ(tray.Tooltip(), "2 orders need action");
  EXPECT_EQ(tray.Menu()[2].Title, "Quit");
}

}  // namespace
}  // namespace viza::ui::gui::tray_test
