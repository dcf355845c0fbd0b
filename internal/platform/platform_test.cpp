/*
 * Runs the autostart entry, the log file, private directories and the host name against the real
 * file system and kernel. The tests that write files use aliases of TempDir, which name their
 * group and give each test an empty directory. The log tests share one process-wide writer, so
 * what one leaves behind can reach the next; they open it with InitLogFile and close or reset it
 * themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/platform/autostart.h"
#include "internal/platform/datadir.h"
#include "internal/platform/logfile.h"
#include "internal/platform/sysinfo.h"

namespace viza::platform::platform_test {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // PID and test name together keep tests, and test processes running at the same time, out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("viza-platform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using AutoStartTest = TempDir;

TEST_F(AutoStartTest, EnableWritesEntryWithQuotedExecutableAndDisableIsIdempotent) {
  // Sends the entry into the temporary directory instead of the user's own configuration.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  unsetenv("BRISKO_VIZA_PROFILE");
  SystemAutoStart a;
  EXPECT_EQ(a.EntryPath(), (dir_ / "autostart" / "BriskoViza.desktop").string());
  EXPECT_FALSE(*a.IsEnabled());
  ASSERT_THAT(a.Enable(), IsOk());
  EXPECT_TRUE(*a.IsEnabled());
  auto text = base::ReadFile(a.EntryPath());
  ASSERT_THAT(text, IsOk());
  std::string exe = *base::ExecutablePath();
  // The line feeds on both sides make this match the whole Exec line, not a part of one.
  EXPECT_NE(text->find("\nExec=\"" + exe + "\"\n"), std::string::npos) << *text;
  EXPECT_THAT(a.Disable(), IsOk());
  // The entry is already gone here, and disabling must still succeed.
  EXPECT_THAT(a.Disable(), IsOk());
  EXPECT_FALSE(*a.IsEnabled());
  unsetenv("XDG_CONFIG_HOME");
}

// Two layers of escaping apply. Quoting puts a backslash before a dollar sign, quote or backslash,
// and the desktop file's string rules then double each backslash: a dollar sign gets two in front,
// and a single backslash becomes four. A percent sign is doubled because it would otherwise begin
// a field code.
TEST(DesktopExecTest, QuotesAndEscapes) {
  EXPECT_EQ(DesktopExecValue("/opt/brisko viza/run"), "\"/opt/brisko viza/run\"");
  EXPECT_EQ(DesktopExecValue("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(DesktopExecValue("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(DesktopExecValue("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(DesktopExecValue("/100%"), "\"/100%%\"");
}

using LogFileTest = TempDir;

TEST_F(LogFileTest, SizeLimitAtStart) {
  // The limit is inclusive: a file of exactly 10 MiB is kept and appended to, one byte more moves
  // it away.
  struct Case {
    long long size;
    bool emptied;
  } cases[] = {{kMaxLogFileBytes, false}, {kMaxLogFileBytes + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path log = dir_ / "brisko-viza.log";
    { std::ofstream(log) << ""; }
    // Sets the length without having to write 10 MiB of text.
    fs::resize_file(log, static_cast<uintmax_t>(c.size));
    // Cleared so that the check for this name below speaks of this case alone.
    fs::remove(dir_ / "brisko-viza.log.1");
    InitLogFile(dir_.string());
    EXPECT_EQ(fs::file_size(log), c.emptied ? 0u : static_cast<uintmax_t>(c.size));
    // The lines of the run before are kept.
    EXPECT_EQ(fs::exists(dir_ / "brisko-viza.log.1"), c.emptied);
    if (c.emptied) {
      EXPECT_EQ(fs::file_size(dir_ / "brisko-viza.log.1"), static_cast<uintmax_t>(c.size));
    }
    CloseLogFile();
  }
}

// A long run rotates too, and only one earlier file is kept, so the two never
// hold more than twice the limit.
TEST_F(LogFileTest, ARunningLogRotatesWithinABoundedTotal) {
  fs::path log = dir_ / "brisko-viza.log";
  fs::path previous = dir_ / "brisko-viza.log.1";
  // Each record goes to standard error too; 30 MB of it would bury the report.
  int savedErr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);
  // A destructor restores standard error because a failing ASSERT returns from the test early.
  struct RestoreErr {
    int fd;
    ~RestoreErr() {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  } restore{savedErr};
  InitLogFile(dir_.string());
  auto w = GetLogWriter();
  ASSERT_NE(w, nullptr);
  // A record is 8 + 1000 + 3 = 1011 bytes, so 10371 of them (10485081 bytes) fit in the limit of
  // 10485760 and one more would pass it.
  const std::string record = "{\"msg\":\"" + std::string(1000, 'x') + "\"}\n";
  const uintmax_t perFile = static_cast<uintmax_t>(kMaxLogFileBytes) / record.size();
  std::vector<uintmax_t> rotations;
  for (uintmax_t i = 0; i < 3 * perFile; ++i) {
    ASSERT_THAT(w->Write(record), IsOk());
    ASSERT_LE(fs::file_size(log), static_cast<uintmax_t>(kMaxLogFileBytes));
    // A file holding just one record has been started by this write; the very first write looks
    // the same and is left out.
    if (fs::file_size(log) == record.size() && i > 0) rotations.push_back(i);
  }
  // Three files' worth of records gives two rotations, at writes 10371 and 20742 counted from 0.
  EXPECT_EQ(rotations, (std::vector<uintmax_t>{perFile, 2 * perFile}));
  // The second rotation replaced the first earlier file, so this is the middle third of the
  // records.
  EXPECT_EQ(fs::file_size(previous), perFile * record.size());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"brisko-viza.log", "brisko-viza.log.1"}));
  CloseLogFile();
}

TEST_F(LogFileTest, WriterAppendsAndDropsAfterClose) {
  fs::path data = dir_ / "data";
  InitLogFile(data.string());
  auto w = GetLogWriter();
  ASSERT_NE(w, nullptr);
  ASSERT_THAT(w->Write("{\"msg\":\"one\"}\n"), IsOk());
  CloseLogFile();
  // A writer obtained earlier stays valid after the close, but its writes fail before reaching the
  // file or standard error.
  EXPECT_THAT(w->Write("{\"msg\":\"two\"}\n"), HasErrorText("write log file: file already closed"));
  auto text = base::ReadFile((data / "brisko-viza.log").string());
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "{\"msg\":\"one\"}\n");
  struct stat st;
  ASSERT_EQ(::stat((data / "brisko-viza.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // InitLogFile sets 0700 only on a directory it created itself, as it did here; one that already
  // exists keeps its mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

using PrivateDirTest = TempDir;

TEST_F(PrivateDirTest, AnOpenTreeIsClosedToOthersButNotWhatItLinksTo) {
  fs::path data = dir_ / "data";
  fs::path outside = dir_ / "outside.txt";
  fs::create_directories(data / "queue" / "deep");
  for (const fs::path& f : {data / "viza.db", data / "queue" / "events.jsonl", outside}) {
    std::ofstream(f) << "x";
  }
  // The modes are set explicitly so that the starting point does not depend on the umask.
  for (const fs::path& p : {data, data / "queue", data / "queue" / "deep"})
    ::chmod(p.c_str(), 0755);
  ::chmod((data / "viza.db").c_str(), 0644);
  ::chmod((data / "queue" / "events.jsonl").c_str(), 0664);
  ::chmod(outside.c_str(), 0644);
  // The link's target lies outside the tree and must keep 0644, which shows that links are not
  // followed.
  fs::create_symlink(outside, data / "link");

  ASSERT_THAT(MakePrivateDir(data.string()), IsOk());
  auto mode = [](const fs::path& p) {
    struct stat st;
    // 01000 lies outside the 0777 mask, so a path that cannot be read matches no expected mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  const std::pair<fs::path, unsigned> want[] = {
      {data, 0700},
      {data / "queue", 0700},
      {data / "queue" / "deep", 0700},
      {data / "viza.db", 0600},
      {data / "queue" / "events.jsonl", 0600},
      {outside, 0644},
  };
  for (const auto& [p, m] : want) EXPECT_EQ(mode(p), m) << p;

  // A missing one is made with its parents, closed from the start.
  fs::path fresh = dir_ / "new" / "data";
  ASSERT_THAT(MakePrivateDir(fresh.string()), IsOk());
  EXPECT_EQ(mode(fresh), 0700u);
}

TEST_F(LogFileTest, UncreatableDirectoryLeavesNoLogFile) {
  fs::path blocker = dir_ / "file";
  { std::ofstream(blocker) << "x"; }
  // InitLogFile leaves the old writer in place when it fails, and CloseLogFile does not forget it,
  // so one from an earlier test would make the null check below fail.
  ResetLogFileForTesting();
  // A directory below a plain file cannot be created.
  InitLogFile((blocker / "data").string());
  EXPECT_EQ(GetLogWriter(), nullptr);
  EXPECT_FALSE(fs::exists(blocker / "data" / "brisko-viza.log"));
}

// The same name the kernel reports, with no line end.
TEST(SysInfoTest, HostNameIsTheKernelsName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string want;
  // getline drops the line feed that ends the kernel's file, so want is the bare name.
  std::getline(in, want);
  auto got = HostName();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace viza::platform::platform_test
