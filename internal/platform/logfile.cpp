#include "internal/platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/base/fileutil.h"

namespace viza::platform {

namespace fs = std::filesystem;

namespace {

// Moves the file to its ".1" name, replacing an older one: the lines that
// explain the last failure survive one rotation, and the two together stay
// within twice the limit.
bool Rotate(const std::string& path) { return ::rename(path.c_str(), (path + ".1").c_str()) == 0; }

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The file first, then standard error; stops at the first that fails. A file
// that would pass the limit is rotated before the write.
class TeeWriter : public base::Writer {
 public:
  TeeWriter(int fd, std::string path, long long size)
      : fd_(fd), path_(std::move(path)), size_(size) {}

  base::Status Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return base::Error("write log file: file already closed");
      if (size_ > 0 && size_ + static_cast<long long>(data.size()) > kMaxLogFileBytes &&
          Rotate(path_)) {
        if (int fresh = OpenLog(path_); fresh >= 0) {
          ::close(fd_);
          fd_ = fresh;
          size_ = 0;
        }
      }
      BASE_TRY_WRAP(base::WriteAll(fd_, data), "write log");
      size_ += static_cast<long long>(data.size());
    }
    BASE_TRY_WRAP(base::WriteAll(STDERR_FILENO, data), "write log");
    return {};
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
  const std::string path_;
  long long size_;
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
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogFileBytes && !Rotate(path)) {
    if (::truncate(path.c_str(), 0) != 0) return;
  }
  int fd = OpenLog(path);
  if (fd < 0) return;
  long long size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  std::lock_guard lock(gMu);
  if (gWriter && gOpen) gWriter->Close();
  gWriter = std::make_shared<TeeWriter>(fd, path, size);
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
