// Linked into test binaries as an object file, so its registration runs: the
// QGuiApplication exists before the first test, and a frame that runs a
// store statement fails its test.
#include <gtest/gtest.h>

#include "internal/ui/gui/testing/frame_check.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::testing {
namespace {

class GuiEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    EnsureGuiApplication();
    InstallFrameStoreCheck();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace
}  // namespace viza::ui::gui::testing
