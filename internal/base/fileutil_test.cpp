/*
 * Runs the atomic writers, the descriptor owner and the write loop against the real file system,
 * with a fresh temporary folder for each test. Checks compare the folder's whole listing as well
 * as a file's content, so a stray temporary fails them. Errors come from the kernel itself: a size
 * limit, a folder in the way, a missing parent, a full device. The umask and the size limit belong
 * to the whole process, so the tests that change them put them back before they assert.
 */
#include "internal/base/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/matchers.h"

namespace viza::base::fileutil_test {
namespace {

using ::testing::HasSubstr;
using ::viza::base::testing::ErrorIs;
using ::viza::base::testing::HasErrorText;
using ::viza::base::testing::IsOk;
namespace fs = std::filesystem;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "viza-fileutil-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so tmpl holds the real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // lstat describes a link itself, not its target. The mask drops the file type: a regular file's
  // 0100600 becomes 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The names in the folder: a temporary file left behind shows here.
  std::set<std::string> Names() const {
    // A directory iterator gives names in no set order; the set makes two listings comparable.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir_;
};

TEST_F(FileUtilTest, WriteFileAtomicSetsTheModeAskedFor) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t before;  // 0: no file yet
    mode_t mode;    // 0: the default
    mode_t want;
  };
  const Case cases[] = {
      {"new file is owner-only", 022, 0, 0, 0600},
      {"umask does not widen it", 0, 0, 0, 0600},
      {"umask does not narrow an asked mode", 077, 0, 0644, 0644},
      {"replaced file takes the new mode", 022, 0644, 0, 0600},
      {"replaced private file may be widened on request", 022, 0600, 0644, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("f");
    // Each case starts without the file the previous one left; removing an absent file is no
    // error.
    fs::remove(path);
    if (c.before != 0) {
      ASSERT_THAT(WriteFileAtomic(path, "old", c.before), IsOk());
    }
    // The mask is restored before the status is asserted, because a failing ASSERT returns from
    // the test and would leave the changed mask to later ones. Under 077 a plain open asking for
    // 0644 would create 0600, so that case shows the asked mode is set whatever the mask.
    const mode_t old = ::umask(c.umask);
    Status st = c.mode == 0 ? WriteFileAtomic(path, "new") : WriteFileAtomic(path, "new", c.mode);
    ::umask(old);
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(ReadFile(path).value_or(""), "new");
    EXPECT_EQ(Mode(path), c.want);
    EXPECT_EQ(Names(), std::set<std::string>{"f"});
  }
}

// Makes writes of more than `limit` bytes fail with EFBIG for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; it must be ignored before the limit drops for write to
    // return EFBIG instead.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in reverse: the limit goes back up first, so the default signal action never meets the
  // low limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(FileUtilTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    // Puts the obstacle in place after the folder has been emptied.
    std::function<void(const std::string& path)> arrange;
    std::string path;
    bool limitSize;  // writes beyond 1 KiB fail
    std::string error;
    // "-" skips the check of the path, for the case where not even its parent exists.
    std::string afterwards;  // what the path then holds; empty: a folder
  };
  const Case cases[] = {
      {"data does not fit",
       [](const std::string& path) { ASSERT_THAT(WriteFileAtomic(path, "old"), IsOk()); }, "f",
       true, "File too large", "old"},
      {"a folder is in the way",
       [](const std::string& path) { fs::create_directories(path + "/x"); }, "f", false,
       "Is a directory", ""},
      {"the folder is missing", [](const std::string&) {}, "missing/f", false,
       "No such file or directory", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = Path(c.path);
    c.arrange(path);
    // Taken after arrange, so the listing includes what the case set up and a difference can only
    // come from the failed write.
    const std::set<std::string> before = Names();
    Status st;
    {
      // The limit lasts just for the write: the assertions below may print to a file that is
      // itself over 1 KiB. Of the 4096 bytes only the first 1024 can land, so the failure strikes
      // with a partly written file.
      std::optional<FileSizeLimit> limit;
      if (c.limitSize) limit.emplace(1024);
      st = WriteFileAtomic(path, std::string(4096, 'n'));
    }
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(Names(), before);
    if (c.afterwards.empty()) {
      EXPECT_TRUE(fs::is_directory(path));
    } else if (c.afterwards != "-") {
      EXPECT_EQ(ReadFile(path).value_or(""), c.afterwards);
    }
  }
}

TEST_F(FileUtilTest, CreateFileAtomicNeverReplacesAnything) {
  ASSERT_THAT(CreateFileAtomic(Path("new"), "fresh"), IsOk());
  EXPECT_EQ(ReadFile(Path("new")).value_or(""), "fresh");
  EXPECT_EQ(Mode(Path("new")), 0600u);

  ASSERT_THAT(WriteFileAtomic(Path("victim"), "precious"), IsOk());
  fs::create_symlink(Path("victim"), Path("link"));
  // The link's target does not exist, so a check that follows links would find the name free. The
  // last line of the test makes sure nothing was created through it.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  fs::create_directory(Path("folder"));
  for (const char* name : {"new", "victim", "link", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    const std::set<std::string> before = Names();
    EXPECT_THAT(CreateFileAtomic(Path(name), "intruder"), ErrorIs(kFileExists));
    EXPECT_EQ(Names(), before);
  }
  EXPECT_EQ(ReadFile(Path("new")).value_or(""), "fresh");
  EXPECT_EQ(ReadFile(Path("victim")).value_or(""), "precious");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(FileUtilTest, AtomicFileShowsNothingUntilCommitted) {
  const std::string path = Path("download");
  ASSERT_THAT(WriteFileAtomic(path, "old"), IsOk());
  {
    // The inner scope destroys f without a Commit, which is the case under test.
    auto f = AtomicFile::Create(path);
    ASSERT_THAT(f, IsOk());
    ASSERT_THAT(f->Write("part one, "), IsOk());
    ASSERT_THAT(f->Write("part two"), IsOk());
    EXPECT_EQ(ReadFile(path).value_or(""), "old");
    // Reading through a separate open shows that Write has already passed its bytes to the file.
    EXPECT_EQ(ReadFile(f->TempPath()).value_or(""), "part one, part two");
    // Dropped uncommitted: the old file stays and the temporary goes.
  }
  EXPECT_EQ(ReadFile(path).value_or(""), "old");
  EXPECT_EQ(Names(), std::set<std::string>{"download"});

  // A fixed temporary name truncates a stale file of that name.
  ASSERT_THAT(WriteFileAtomic(Path("download.partial"), "stale and longer"), IsOk());
  auto f = AtomicFile::Create(path, {.mode = 0640, .tempPath = Path("download.partial")});
  ASSERT_THAT(f, IsOk());
  ASSERT_THAT(f->Write("new"), IsOk());
  // Without truncation this would read "newle and longer".
  EXPECT_EQ(ReadFile(Path("download.partial")).value_or(""), "new");
  ASSERT_THAT(f->Commit(), IsOk());
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Names(), std::set<std::string>{"download"});
  // The error names the target path, not the temporary the bytes went to.
  EXPECT_THAT(f->Write("more"), HasErrorText("write " + path + ": file already closed"));
}

TEST_F(FileUtilTest, ScopedFDClosesOnce) {
  // F_GETFD changes nothing and fails on a number that is not an open descriptor.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b to c, so of the three destructors only c's may close raw.
    ScopedFD a(raw);
    ScopedFD b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.get(), raw);
    ScopedFD c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  // The kernel hands out freed numbers again, so this holds only while nothing else opens a
  // descriptor in between.
  EXPECT_FALSE(isOpen(raw));

  raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ScopedFD kept(raw);
  EXPECT_EQ(kept.Release(), raw);
  // After Release there is nothing left to close, so raw must survive and closer can take it over.
  kept.Reset();
  EXPECT_TRUE(isOpen(raw));
  ScopedFD closer(raw);
  EXPECT_THAT(closer.Close(), IsOk());
  EXPECT_FALSE(closer.ok());
  EXPECT_FALSE(isOpen(raw));
}

TEST_F(FileUtilTest, WriteAllDeliversEverythingOrSaysWhy) {
  // More than a pipe holds, so the writes come back short and are resumed.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ScopedFD readEnd(p[0]), writeEnd(p[1]);
  std::string data(1 << 20, '\0');
  // As 7 is odd, the bytes pass through all 256 values before they repeat, so misplaced data
  // shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // The reader must run alongside: with nobody draining the pipe, WriteAll would block once it is
  // full.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  Status st = WriteAll(writeEnd.get(), data);
  // read returns 0 only when the write end is closed; joining before this would wait forever.
  writeEnd.Reset();
  reader.join();
  // Asserted only after the join, because leaving the test with a joinable thread ends the
  // process.
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(got, data);

  // On Linux each write to this device fails with ENOSPC.
  ScopedFD full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.ok());
  EXPECT_THAT(WriteAll(full.get(), "x"), HasErrorText("No space left on device"));
  EXPECT_THAT(ReadFile(Path("absent")),
              HasErrorText("open " + Path("absent") + ": No such file or directory"));
}

}  // namespace
}  // namespace viza::base::fileutil_test
