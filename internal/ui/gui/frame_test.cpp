/*
 * Checks where the in-frame mark is set and that blocking work noted under it fails a test. Each
 * case wraps a closure in one way of running it; the closure first reads the mark, then notes a
 * statement.
 */
#include "internal/ui/gui/frame.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/frame_mark.h"
#include "internal/ui/gui/testing/frame_check.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::frame_test {
namespace {

// The headless frames mark their work as the window does, and what blocks
// inside the mark fails the test (the test environment's hook).
TEST(FrameMarkTest, LayoutAndPostsRunMarkedAndAStatementThereFailsTheTest) {
  // Installed before the cases, since this check is what turns a noted statement into a test
  // failure.
  gui::testing::InstallFrameStoreCheck();
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> run;
    bool marked;
  } cases[] = {
      {"a headless frame's layout",
       [](std::function<void()> fn) {
         gui::testing::FrameRunner runner({200, 100});
         runner.Frame([&](Context&) {
           fn();
           return Dimensions{};
         });
       },
       true},
      {"a closure posted to the queued frame",
       [](std::function<void()> fn) {
         QueuedFrame frame;
         frame.Post(fn);
         frame.Drain();
       },
       true},
      {"the test's own thread", [](std::function<void()> fn) { fn(); }, false},
      {"a task's work run in place by a frame",
       [](std::function<void()> fn) {
         QueuedFrame frame;
         // The work runs inside the drain yet counts as the task's own, so the mark must be lifted
         // around it.
         frame.Post([&] { gui::testing::RunInPlace("task", fn); });
         frame.Drain();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool marked = false;
    c.run([&] { marked = base::InFrame(); });
    EXPECT_EQ(marked, c.marked);
    EXPECT_FALSE(base::InFrame()) << "the mark ends with the frame";
    // Each its own text: a statement fails a test once.
    const std::string what = std::string("SELECT 1 -- ") + c.name;
    if (c.marked) {
      // The failure is expected and caught here, and its message must contain this case's
      // statement.
      EXPECT_NONFATAL_FAILURE(c.run([&] { base::NoteFrameBlocking(what); }), what);
    } else {
      // Nothing catches a failure here, so one raised without the mark fails the test.
      c.run([&] { base::NoteFrameBlocking(what); });
    }
  }
}

}  // namespace
}  // namespace viza::ui::gui::frame_test
