// The test process's QGuiApplication, on Qt's offscreen platform.
#include <QGuiApplication>
#include <cstdlib>

#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui::testing {

void EnsureGuiApplication() {
  if (QGuiApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  HideSystemFonts();
  static int argc = 1;
  static char name[] = "viza-test";
  static char* argv[] = {name, nullptr};
  // Lives until the process exits.
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

}  // namespace viza::ui::gui::testing
