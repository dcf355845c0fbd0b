// Linked into window test binaries as an object file: the server and the
// App exist before the first test and end after the last; a frame that runs
// a store statement fails its test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/matchers.h"
#include "internal/ui/gui/testing/frame_check.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::testing {
namespace {

std::unique_ptr<Xvfb> gServer;
std::unique_ptr<App> gApp;

class XvfbEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    InstallFrameStoreCheck();
    auto server = Xvfb::Start();
    ASSERT_TRUE(server.ok()) << server.error().Message();
    gServer = std::move(*server);
    setenv("DISPLAY", gServer->Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No accessibility bridge nor desktop portal behind a test's own server.
    setenv("QT_ACCESSIBILITY", "0", 1);
    setenv("QT_NO_XDG_DESKTOP_PORTAL", "1", 1);
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
      runtime_ = (std::filesystem::temp_directory_path() / "viza-xvfb-XXXXXX").string();
      ASSERT_NE(::mkdtemp(runtime_.data()), nullptr);
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    auto app = App::New();
    ASSERT_TRUE(app.ok()) << app.error().Message();
    gApp = std::move(*app);
  }
  void TearDown() override {
    gApp.reset();
    gServer.reset();
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }

 private:
  std::string runtime_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

App& XvfbApp() { return *gApp; }
const Xvfb& XvfbServer() { return *gServer; }

}  // namespace viza::ui::gui::testing
