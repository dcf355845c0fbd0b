// Linked into test binaries as an object file, so its registration runs: the
// QGuiApplication exists before the first test.
#include <gtest/gtest.h>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::testing {
namespace {

class GuiEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { EnsureGuiApplication(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace
}  // namespace viza::ui::gui::testing
