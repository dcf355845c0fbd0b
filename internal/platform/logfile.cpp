#include "internal/platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/base/fileutil.h"

namespace viza::platform {

namespace fs = std::filesystem;

namespace {

// The file first, then standard error; stops at the first that fails.
class TeeWriter : public base::Writer {
 public:
  explicit TeeWriter(int fd) : fd_(fd) {}

  base::Status Write(std::string_view data) override {
    int fd = fd_.load();
    if (fd < 0) return base::Error("write log file: file already closed");
    BASE_TRY_WRAP(base::WriteAll(fd, data), "write log");
    BASE_TRY_WRAP(base::WriteAll(STDERR_FILENO, data), "write log");
    return {};
  }

  void Close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

std::mutex gMu;
std::shared_ptr<TeeWriter> gWriter;
bool gOpen = false;

}  // namespace

void InitLogFile(const std::string& dataDir) {
  std::error_code ec;
  if (!dataDir.empty()) {
    bool created = fs::create_directories(dataDir, ec);
    if (ec) return;
    if (created) ::chmod(dataDir.c_str(), 0700);
  }
  std::string path = (fs::path(dataDir) / "brisko-viza.log").string();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogFileBytes) {
    if (::truncate(path.c_str(), 0) != 0) return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::lock_guard lock(gMu);
  if (gWriter && gOpen) gWriter->Close();
  gWriter = std::make_shared<TeeWriter>(fd);
  gOpen = true;
}

std::shared_ptr<base::Writer> GetLogWriter() {
  std::lock_guard lock(gMu);
  return gWriter;
}

void CloseLogFile() {
  std::lock_guard lock(gMu);
  if (gWriter && gOpen) gWriter->Close();
  gOpen = false;
}

void ResetLogFileForTesting() {
  std::lock_guard lock(gMu);
  if (gWriter && gOpen) gWriter->Close();
  gOpen = false;
  gWriter.reset();
}

}  // namespace viza::platform
