// What the windowed end-to-end tests of the till share: a folder of the
// test's own standing in for the user's profile, an Xvfb server, the fake
// cloud program with the demo store, and a till seeded as it would be from
// an earlier start. Each test drives the real brisko-viza binary in its own
// way (a thread running it to its end, or a child it can kill).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::testing::fakecloud {

using namespace std::chrono_literals;

inline constexpr auto kBound = 60s;
// Screen grabs are slow: a few a second are enough.
inline constexpr auto kPoll = 50ms;
inline constexpr char kTitle[] = "Brisko Viza";
inline constexpr std::uint32_t kReturn = 0xff0d, kF2 = 0xffbf, kBackSpace = 0xff08;

// A colour as the screen grabs hold it.
std::uint32_t Hex(ui::gui::Color c);

// The last lines of a log: enough to see why a step failed without burying
// the failure under the whole run.
std::string Tail(const std::string& text, size_t lines = 40);

class TillHarness : public ::testing::Test {
 protected:
  struct Options {
    std::string tempPrefix;               // names the test's folder under the temp dir
    std::vector<std::string> cloudFlags;  // added to the fake cloud's seed flags
    unsigned portLane = 0;                // 0 or 1: two binaries running side by side pick apart
  };
  explicit TillHarness(Options o) : options_(std::move(o)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the fake cloud program, its output going to a file, on a quiet
  // port or the one given (a restart), with the state file of the test. A
  // first start whose port is taken tries the next one.
  void StartCloud(const std::string& port = "");
  // Stops the fake cloud program as Ctrl-C would; it ends cleanly.
  void StopCloud();

  std::string CloudOutput() const;
  std::string CloudTail() const { return Tail(CloudOutput()); }
  // The rest of the first printed line with `prefix`.
  std::string Printed(std::string_view prefix) const;
  std::string Port() const { return baseURL_.substr(baseURL_.rfind(':') + 1); }

  std::filesystem::path DataDir() const { return root_ / "local" / "BriskoViza"; }

  // What the till would have from before: its printer, and the mode
  // remembered from an earlier start ("" when it is to ask), and its
  // settings file naming the fake cloud.
  void SeedTill(std::string_view mode);

  // The till's environment: the test's profile folders, the display, a free
  // API port, no telemetry and no CUPS.
  std::vector<std::string> TillEnv() const;

  base::Result<base::Image> Grab() const;

  std::filesystem::path root_;
  std::unique_ptr<ui::gui::testing::Xvfb> xvfb_;
  std::string display_;
  pid_t cloudPID_ = 0;
  std::string baseURL_;
  std::string code_;

 private:
  // One start; `bound` stays false when the program ended (its port taken).
  void SpawnCloud(const std::string& port, bool* bound);
  std::string QuietPort() const;

  Options options_;
};

}  // namespace viza::testing::fakecloud
