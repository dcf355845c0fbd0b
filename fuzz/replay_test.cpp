// Replays every seed of every fuzz target (fuzz/<name>/seeds, as tracked)
// through the target, so that an input that once crashed, hung or leaked is
// checked by every test run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/registry.h"
#include "internal/base/fileutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace viza::fuzz::replay_test {
namespace {

namespace fs = std::filesystem;

// The file being replayed, named on a crash so the failing input is known.
char currentFile[4096];

void nameCurrentFile() {
  const char prefix[] = "\nfuzz replay: crashed on ";
  [[maybe_unused]] ssize_t a = ::write(2, prefix, sizeof prefix - 1);
  [[maybe_unused]] ssize_t b = ::write(2, currentFile, std::strlen(currentFile));
  [[maybe_unused]] ssize_t c = ::write(2, "\n", 1);
}

void onFatalSignal(int sig) {
  nameCurrentFile();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  std::string_view list = VIZA_FUZZ_NAMES;
  while (!list.empty()) {
    size_t semi = list.find(',');
    std::string_view n = list.substr(0, semi);
    if (!n.empty()) names.emplace_back(n);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
  }
  return names;
}

std::vector<fs::path> SeedFiles(const std::string& name) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(VIZA_FUZZ_DIR) / name / "seeds", ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGABRT, onFatalSignal);
    ::signal(SIGSEGV, onFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(nameCurrentFile);
#endif
  }
};

TEST_P(CorpusReplay, EveryFileRunsThroughTheTarget) {
  const std::string& name = GetParam();
  auto it = Targets().find(name);
  ASSERT_NE(it, Targets().end()) << "target " << name << " is not linked into the replay test";
  std::vector<fs::path> files = SeedFiles(name);
  ASSERT_FALSE(files.empty()) << "target " << name << " has no seed files";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::snprintf(currentFile, sizeof currentFile, "%s", file.c_str());
    auto bytes = base::ReadFile(file.string());
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    EXPECT_EQ(it->second(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), 0);
  }
  currentFile[0] = '\0';
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

// A target compiled in but missing from the build's list would never be run
// by `make fuzz`.
TEST(CorpusReplayList, EveryLinkedTargetIsListed) {
  std::vector<std::string> names = TargetNames();
  for (const auto& [name, fn] : Targets()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(Targets().size(), names.size());
}

}  // namespace
}  // namespace viza::fuzz::replay_test
