/*
 * Checks the redaction and uptime helpers directly, and the archive by writing real ZIP files and
 * reading them back with libzip. The fixture gives each test its own folder with a sample
 * configuration, and OpenStore adds a migrated SQLite database where one is needed. Tests then
 * compare entry names, order and contents, and check that files already at the target path
 * survive.
 */
#include "internal/diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"

namespace viza::diagnostics::diagnostics_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An entry as read back; deflated records whether it was stored with the deflate method.
struct ArchiveEntry {
  std::string name;
  std::string data;
  bool deflated;
};

// Returns the entries in archive order, which lets tests check the order and index by position.
std::vector<ArchiveEntry> ReadArchive(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // A fatal ASSERT can't be used in a function that returns a value, so this records the failure
  // and the empty list below makes the caller's own checks fail.
  EXPECT_NE(za, nullptr) << "zip error " << err;
  std::vector<ArchiveEntry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // st.name points into the open archive, so it has to be copied before zip_close.
    out.push_back({st.name, data, st.comp_method == ZIP_CM_DEFLATE});
  }
  zip_close(za);
  return out;
}

std::vector<std::string> Names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Shared set-up for tests that need files: a scratch folder, a sample configuration in it and a
// path for the archive that doesn't exist yet.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The folder is removed first in
    // case an earlier process with the same id left one behind.
    dir_ = fs::temp_directory_path() /
           ("viza-diag-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    configPath_ = (dir_ / "brisko-viza.toml").string();
    // Binary mode keeps the mixed line ends as written: CRLF on the first two lines, LF on the
    // rest. Five lines hold a sensitive word, one of them a comment and one with capitals in its
    // key.
    std::ofstream(configPath_, std::ios::binary)
        << "[app]\r\ndevice_id = \"01HXDEVICE\"\r\n# the admin password is below\n"
           "[telemetry]\ndsn = \"https://abc@crash.example/1\"\n[analytics]\n"
           "write_key = \"wk_live_abcdefghijklmnopqrstuvwx\"\nfirebase_api_key = \"AIza\"\n"
           "[ui]\ntheme = \"light\"\nAuth_Token = \"t\"\n";
    archive_ = (dir_ / "out.zip").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives a database with its tables in place but no printers or jobs. The file lies in dir_, and
  // a test's local store is closed before TearDown removes the folder.
  std::unique_ptr<store::SQLiteStore> OpenStore() {
    auto s = store::Open((dir_ / "viza.db").string());
    EXPECT_THAT(s, IsOk());
    EXPECT_THAT(store::RunMigrations(base::Background(), **s), IsOk());
    return std::move(s).value();
  }

  fs::path dir_;
  std::string configPath_;
  std::string archive_;
  // A fixed start time, so tests that add to it get an exact uptime.
  const base::Time start_ = base::ParseRFC3339("2024-05-01T10:00:00Z").value();
};

// Covers words inside longer keys, such as token in refresh_token, upper case, comments, and lines
// that must come through unchanged.
TEST(RedactTest, SecretsGoDeviceIdStays) {
  struct Case {
    const char* line;
    const char* out;
  };
  for (const Case& c : {
           Case{"firebase_api_key = \"AIza\"", "# [REDACTED]"},
           Case{"device_id = \"01HX\"", "device_id = \"01HX\""},
           Case{"# Set a PASSWORD here", "# [REDACTED]"},
           Case{"refresh_token = \"x\"", "# [REDACTED]"},
           Case{"client_secret = 1", "# [REDACTED]"},
           Case{"write_key = \"wk_live\"", "# [REDACTED]"},
           Case{"dsn = \"https://k@host/1\"", "# [REDACTED]"},
           Case{"theme = \"dark\"", "theme = \"dark\""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RedactConfig(c.line), c.out);
  }
  // Both CRLF pairs become LF, and the final newline is kept without an extra line after it.
  EXPECT_EQ(RedactConfig("a = 1\r\ntoken = 2\r\n"), "a = 1\n# [REDACTED]\n");
}

TEST(UptimeTest, Forms) {
  // The 900 ms are cut off, not rounded up to 4s.
  EXPECT_EQ(FormatUptime(1h + 2min + 3s + 900ms), "1h2m3s");
  EXPECT_EQ(FormatUptime(1h), "1h0m0s");
  EXPECT_EQ(FormatUptime(2min + 5s), "2m5s");
  EXPECT_EQ(FormatUptime(45s), "45s");
  EXPECT_EQ(FormatUptime(0s), "0s");
  // Hours run on past 24; there is no unit for days.
  EXPECT_EQ(FormatUptime(27h), "27h0m0s");
}

// The full case: file mode, entry order, compression and the exact text of the entries with fixed
// content.
TEST_F(DiagnosticsTest, ArchiveWithDatabaseHasFiveDeflatedEntries) {
  auto db = OpenStore();
  // Kitchen goes in before Front to show that the listing sorts by name, and Broken has a NULL
  // status to show that such a row is skipped.
  ASSERT_THAT(db->Exec(base::Background(),
                       "INSERT INTO printers (id, name, driver, address, status, is_default) "
                       "VALUES ('p2', 'Kitchen', 'os_driver', 'k', 'online', 0), "
                       "('p1', 'Front', 'os_driver', 'f', 'offline', 1), "
                       "('p3', 'Broken', 'os_driver', 'b', NULL, 0)"),
              IsOk());
  // j2 was created 30 minutes after j1, so it must come first in the listing.
  ASSERT_THAT(db->Exec(base::Background(),
                       "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, "
                       "label_spec, attempts, created_at, updated_at) VALUES "
                       "('j1', 'k1', 'p1', 'printed', '{}', '{}', 1, '2024-05-01 09:00:00', "
                       "'2024-05-01 09:00:05'), "
                       "('j2', 'k2', 'p2', 'failed', '{}', '{}', 20, '2024-05-01 09:30:00', "
                       "'2024-05-01 09:40:00')"),
              IsOk());

  auto path = WriteDiagnosticsArchive(archive_, configPath_, db.get(), "v1.4.6", start_,
                                      start_ + 1h + 2min + 3s);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, archive_);
  struct stat st;
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  // The mask keeps just the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = ReadArchive(archive_);
  ASSERT_THAT(Names(entries), ElementsAre("config.toml", "system-info.txt", "db-integrity.txt",
                                          "printers.txt", "recent-jobs.txt"));
  for (const auto& e : entries) EXPECT_TRUE(e.deflated) << e.name;

  const std::string& cfg = entries[0].data;
  // Five lines are blanked, the section headers and the device_id and theme lines stay, and the
  // CRLF of the first two lines is gone.
  EXPECT_EQ(cfg,
            "[app]\ndevice_id = \"01HXDEVICE\"\n# [REDACTED]\n[telemetry]\n# [REDACTED]\n"
            "[analytics]\n# [REDACTED]\n# [REDACTED]\n[ui]\ntheme = \"light\"\n# [REDACTED]\n");
  EXPECT_THAT(cfg, ::testing::Not(HasSubstr("crash.example")));
  EXPECT_THAT(cfg, ::testing::Not(HasSubstr("wk_live")));

  std::string info = entries[1].data;
  // The text after GCC depends on the build, so the match stops there. The OS line ties this test
  // to Linux on amd64.
  EXPECT_THAT(info, StartsWith("Version: v1.4.6\nOS: linux/amd64\nCompiler: GCC "));
  EXPECT_THAT(info, HasSubstr("\nUptime: 1h2m3s\nTimestamp: "));
  size_t cpu = info.rfind("\nNumCPU: ");
  ASSERT_NE(cpu, std::string::npos);
  // The searched text "\nNumCPU: " is 9 characters long, so the number starts at cpu + 9. Its
  // value depends on the machine, so only the lower bound is checked.
  EXPECT_GE(std::stoi(info.substr(cpu + 9)), 1);
  EXPECT_EQ(info.back(), '\n');
  // Six newlines for six lines: version, OS, compiler, uptime, timestamp and CPU count.
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 6);

  EXPECT_EQ(entries[2].data, "Integrity check: ok\n");
  // Broken is missing, and only the default printer carries the marker.
  EXPECT_EQ(entries[3].data,
            "p1  Front  driver=os_driver  status=offline [DEFAULT]\n"
            "p2  Kitchen  driver=os_driver  status=online\n");
  EXPECT_EQ(entries[4].data,
            "j2  printer=p2  status=failed  attempts=20  created=2024-05-01 09:30:00  "
            "updated=2024-05-01 09:40:00\n"
            "j1  printer=p1  status=printed  attempts=1  created=2024-05-01 09:00:00  "
            "updated=2024-05-01 09:00:05\n");
}

// Empty tables still give entries with a placeholder line, while a null database or an unreadable
// configuration leaves its entries out.
TEST_F(DiagnosticsTest, EmptyTablesAndNoDatabase) {
  auto db = OpenStore();
  ASSERT_THAT(WriteDiagnosticsArchive(archive_, configPath_, db.get(), "v1", start_, start_),
              IsOk());
  auto entries = ReadArchive(archive_);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].data, "(no printers configured)\n");
  EXPECT_EQ(entries[4].data, "(no print jobs)\n");

  // With neither a configuration nor a database, the system information is the one entry left.
  std::string bare = (dir_ / "bare.zip").string();
  ASSERT_THAT(WriteDiagnosticsArchive(bare, (dir_ / "missing.toml").string(), nullptr, "v1", start_,
                                      start_),
              IsOk());
  EXPECT_THAT(Names(ReadArchive(bare)), ElementsAre("system-info.txt"));
  std::string noDb = (dir_ / "nodb.zip").string();
  ASSERT_THAT(WriteDiagnosticsArchive(noDb, configPath_, nullptr, "v1", start_, start_), IsOk());
  EXPECT_THAT(Names(ReadArchive(noDb)), ElementsAre("config.toml", "system-info.txt"));
}

// Dropping the table makes the jobs query fail, yet the archive is written with all five entries
// and the error stands in place of the list.
TEST_F(DiagnosticsTest, QueryFailuresAreWrittenIntoTheEntries) {
  auto db = OpenStore();
  ASSERT_THAT(db->Exec(base::Background(), "DROP TABLE print_jobs"), IsOk());
  ASSERT_THAT(WriteDiagnosticsArchive(archive_, configPath_, db.get(), "v1", start_, start_),
              IsOk());
  auto entries = ReadArchive(archive_);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_THAT(entries[4].data, StartsWith("Error querying jobs: "));
  // The error takes up exactly one line.
  EXPECT_EQ(std::count(entries[4].data.begin(), entries[4].data.end(), '\n'), 1);
}

// Both a plain file and a symbolic link at the target path must give the same error and leave the
// old content as it was.
TEST_F(DiagnosticsTest, ExistingFileOrLinkIsNeverOverwritten) {
  std::ofstream(archive_) << "keep me";
  EXPECT_THAT(WriteDiagnosticsArchive(archive_, configPath_, nullptr, "v1", start_, start_),
              HasErrorText("create zip: create " + archive_ + ": file exists"));
  EXPECT_EQ(base::ReadFile(archive_).value(), "keep me");

  std::string victim = (dir_ / "victim").string();
  std::ofstream(victim) << "precious";
  std::string link = (dir_ / "link.zip").string();
  // Writing through this link would replace the content of victim, so victim is read again
  // afterwards.
  fs::create_symlink(victim, link);
  EXPECT_THAT(WriteDiagnosticsArchive(link, configPath_, nullptr, "v1", start_, start_),
              HasErrorText("create zip: create " + link + ": file exists"));
  EXPECT_EQ(base::ReadFile(victim).value(), "precious");
}

TEST_F(DiagnosticsTest, ExportWritesIntoTheTemporaryFolder) {
  std::string tmp = (dir_ / "tmp").string();
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; old is used below only to tell
  // whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto path = ExportDiagnostics(configPath_, nullptr, "v1", base::Now() - 5s);
  // Restored before the first ASSERT, since a failing one returns at once and would leave TMPDIR
  // changed for later tests.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(tmp));
  std::string name = fs::path(*path).filename().string();
  // The date in this sample doesn't matter; it only supplies the expected length of 36.
  ASSERT_EQ(name.size(), std::string("brisko-viza-diag-20240501-120000.zip").size());
  EXPECT_THAT(name, StartsWith("brisko-viza-diag-"));
  EXPECT_THAT(name, ::testing::EndsWith(".zip"));
  EXPECT_EQ(name[25], '-');
  // The prefix takes positions 0 to 16, the date 17 to 24, the hyphen 25 and the time 26 to 31.
  for (size_t i : {17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;
  }
  EXPECT_THAT(Names(ReadArchive(*path)), ElementsAre("config.toml", "system-info.txt"));
}

}  // namespace
}  // namespace viza::diagnostics::diagnostics_test
