/*
 * Writes small TOML files, loads each with config::LoadFrom and checks what
 * QueueSettingsFromConfig makes of it. A table drives the single test: a row gives the lines under
 * [print] and the three values they should lead to, while the retry durations and the rest of the
 * paper profile must come out the same for every row.
 */
#include "internal/modules/print/queue_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include "internal/base/matchers.h"

namespace viza::print::queue_settings_test {
namespace {

// The settings as the stack's builder reads them from a configuration file.
TEST(QueueSettingsTest, ReadFromTheConfigurationFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("viza-queue-settings-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same process id would otherwise be reused.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // A count beyond int is cut, not wrapped: 99999999999 gives INT_MAX.
  const struct {
    const char* name;
    const char* printSection;  // lines under [print]
    int workers;
    int maxRetries;
    double printableWidthMM;
  } cases[] = {
      {"defaults", "", 2, 20, 72},
      {"zero counts take the defaults", "spooler_workers = 0\nmax_retries = 0\n", 2, 20, 72},
      {"negative workers", "spooler_workers = -3\n", 2, 20, 72},
      {"counts kept", "spooler_workers = 5\nmax_retries = 7\n", 5, 7, 72},
      {"count beyond int", "spooler_workers = 99999999999\n", INT_MAX, 20, 72},
      {"narrow paper", "printable_width_mm = 48\n", 2, 20, 48},
      {"fractional width", "printable_width_mm = 57.5\n", 2, 20, 57.5},
      {"zero width keeps 72", "printable_width_mm = 0\n", 2, 20, 72},
      {"negative width keeps 72", "printable_width_mm = -1\n", 2, 20, 72},
      {"retry base not passed on", "retry_base_seconds = 9\n", 2, 20, 72},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / ("viza-" + std::to_string(n++) + ".toml")).string();
    {
      std::ofstream out(path);
      out << "[app]\ndevice_id = \"01J00000000000000000000000\"\n\n[print]\n" << c.printSection;
    }
    auto cfg = config::LoadFrom(path);
    ASSERT_THAT(cfg, base::testing::IsOk());
    const QueueSettings s = QueueSettingsFromConfig(**cfg);

    EXPECT_EQ(s.Spooler.Workers, c.workers);
    EXPECT_EQ(s.Spooler.MaxRetries, c.maxRetries);
    // No key reaches the durations, so even the row with retry_base_seconds = 9 expects 2 seconds
    // here.
    EXPECT_EQ(s.Spooler.RetryBase, std::chrono::seconds(2));
    EXPECT_EQ(s.Spooler.RetryCap, std::chrono::seconds(60));
    EXPECT_EQ(s.Spooler.RetryTickInterval, std::chrono::seconds(5));

    // Comparing the whole profile shows that nothing but the width departs from the default.
    ReceiptConfig want = DefaultReceiptConfig();
    want.PrintableWidthMM = c.printableWidthMM;
    EXPECT_EQ(s.Receipt, want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace viza::print::queue_settings_test
