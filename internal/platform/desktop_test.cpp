/*
 * Checks the argument vectors and the refusal without opening a dialog or browser, and runs the
 * updater against real files. The updater tests replace the exit function with one that records
 * the status, so the test process survives Apply. Each works in a directory that is made before it
 * and removed after it.
 */
#include "internal/platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"

namespace viza::platform::desktop_test {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

TEST(DesktopTest, FileDialogFilters) {
  EXPECT_EQ(FileDialogArgs("", {}),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Select a file",
                                      "--file-filter=All Files | *"}));
  EXPECT_EQ(FileDialogArgs("Logo", {"png", "jpg"}),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Logo",
                                      "--file-filter=Supported Files | *.png *.jpg",
                                      "--file-filter=All Files | *"}));
}

TEST(DesktopTest, FolderDialogArgs) {
  EXPECT_EQ(FolderDialogArgs("Select Data Directory"),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                      "--title=Select Data Directory"}));
  EXPECT_EQ(FolderDialogArgs(""),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                      "--title=Select a folder"}));
}

TEST(DesktopTest, OpenURLRefusesOptionLikeTargets) {
  EXPECT_THAT(OpenURL("--help"),
              HasErrorText("open \"--help\": a target may not begin with \"-\""));
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID keeps test processes running at the same time apart; leftovers under the same name
    // are cleared first.
    dir_ = fs::temp_directory_path() / ("viza-installer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SelfUpdaterTest, MissingInstallerIsReportedAndNothingExits) {
  // Apply passes 0 to exit_, so a remaining -1 proves that it was not called.
  int exited = -1;
  SystemSelfUpdater u([&](int code) { exited = code; });
  EXPECT_THAT(u.Apply((dir_ / "nope.exe").string()),
              HasErrorText("installer missing: No such file or directory"));
  EXPECT_EQ(exited, -1);
}

TEST_F(SelfUpdaterTest, InstallerRunsWithSilentFlagThenProcessEnds) {
  // The installer stands in as a script that records its arguments.
  fs::path marker = dir_ / "args";
  fs::path installer = dir_ / "setup.sh";
  {
    // The stream closes at the end of this block; Linux refuses to execute a file still open for
    // writing.
    std::ofstream out(installer);
    // The text goes to a .tmp file that mv then renames, so the marker exists only once it is
    // complete. $* joins all arguments, so an extra one would show.
    out << "#!/bin/sh\nprintf '%s' \"$*\" > '" << marker.string() << ".tmp'\nmv '"
        << marker.string() << ".tmp' '" << marker.string() << "'\n";
  }
  ::chmod(installer.c_str(), 0755);
  int exited = -1;
  SystemSelfUpdater u([&](int code) { exited = code; });
  ASSERT_THAT(u.Apply(installer.string()), IsOk());
  EXPECT_EQ(exited, 0);
  // The detached child finishes on its own; wait for its file with a bound.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    // 500 rounds of 10 ms give the script about 5 seconds; after that the read below fails the
    // test.
    usleep(10000);
  }
  auto args = base::ReadFile(marker.string());
  ASSERT_THAT(args, IsOk());
  EXPECT_EQ(*args, "/S");
}

}  // namespace
}  // namespace viza::platform::desktop_test
