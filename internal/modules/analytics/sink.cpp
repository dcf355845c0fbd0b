#include "internal/modules/analytics/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace viza::analytics {

namespace fs = std::filesystem;

namespace {

base::Error ErrnoError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// Creates the folder and its parents with mode 0755.
base::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path p;
  for (const fs::path& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir " + p.string());
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error("mkdir " + dir.string() + ": not a directory");
  }
  return {};
}

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(base::HttpClientOptions options) : client_(std::move(options)) {}

  PostResult Post(const base::Context& ctx, const std::string& url, const std::string& writeKey,
                  const std::string& body) override {
    base::HttpRequest req{.method = "POST", .url = url, .body = body};
    req.headers.Set("Content-Type", "application/json");
    req.headers.SetCredential("X-Brisko-Write-Key", writeKey);
    base::Result<base::HttpResponse> resp = client_.Do(ctx, req);
    if (!resp.ok()) return {0, resp.error()};
    return {resp->status, {}};
  }

 private:
  base::HttpClient client_;
};

}  // namespace

std::shared_ptr<Transport> NewHTTPTransport(base::HttpClientOptions options) {
  if (options.timeout.count() <= 0) options.timeout = std::chrono::seconds(15);
  return std::make_shared<HTTPTransport>(std::move(options));
}

BriskoSink::BriskoSink(std::string ingestURL, std::string writeKey, std::string path,
                       std::shared_ptr<Transport> transport, base::Logger logger,
                       SinkOptions options)
    : ingestURL_(std::move(ingestURL)),
      writeKey_(std::move(writeKey)),
      path_(std::move(path)),
      transport_(transport ? std::move(transport) : NewHTTPTransport()),
      logger_(std::move(logger)),
      clock_(options.clock != nullptr ? options.clock : &base::DefaultClock()),
      tickInterval_(options.tickInterval.count() > 0 ? options.tickInterval
                                                     : std::chrono::milliseconds(kTickInterval)),
      stop_(base::WithCancel(base::Background())) {
  Load();
  if (!path_.empty()) writer_ = base::Spawn("analytics-file", [this] { WriterLoop(); });
}

BriskoSink::~BriskoSink() {
  stop_.cancel();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(mu_);
    writerStop_ = true;
  }
  writerCv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void BriskoSink::Load() {
  if (path_.empty()) return;
  std::FILE* f = std::fopen(path_.c_str(), "rb");
  if (f == nullptr) return;
  std::deque<QueuedEvent> loaded;
  std::string line;
  bool skipping = false;  // inside a line past the limit
  char last = '\n';
  size_t total = 0;
  auto keep = [&] {
    std::string_view text = base::TrimASCIISpace(line);
    if (!skipping && !text.empty() && base::IsValidJSON(text)) {
      loaded.push_back({++nextSeq_, std::make_shared<const std::string>(text)});
      if (loaded.size() > kMaxQueuedEvents) loaded.pop_front();
    }
    line.clear();
    skipping = false;
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    total += n;
    last = buf[n - 1];
    for (size_t i = 0; i < n;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + i, '\n', n - i));
      size_t end = nl != nullptr ? static_cast<size_t>(nl - buf.data()) : n;
      if (!skipping) {
        if (line.size() + (end - i) > kMaxLineBytes) {
          skipping = true;
          line.clear();
        } else {
          line.append(buf.data() + i, end - i);
        }
      }
      if (nl == nullptr) break;
      keep();
      i = end + 1;
    }
  }
  std::fclose(f);
  if (!line.empty() || skipping) keep();
  needsNewline_ = total > 0 && last != '\n';
  queue_ = std::move(loaded);
  if (!queue_.empty()) {
    logger_.Info("analytics queue reloaded", {{"count", queue_.size()}});
  }
}

void BriskoSink::QueueAppendLocked(std::string_view data) {
  if (path_.empty()) return;
  if (rewriteFailed_) {
    // The rewrite is retried; it writes this event too.
    rewriteFailed_ = false;
    QueueRewriteLocked();
    return;
  }
  bool idle = pendingAppend_.empty() && !rewriteWanted_;
  pendingAppend_.append(data);
  pendingAppend_.push_back('\n');
  ++fileGenAsked_;
  if (idle) writerCv_.notify_one();
}

void BriskoSink::QueueRewriteLocked() {
  if (path_.empty()) return;
  rewriteWanted_ = true;
  ++fileGenAsked_;
  writerCv_.notify_one();
}

std::vector<std::shared_ptr<const std::string>> BriskoSink::SnapshotLocked(
    std::unique_lock<std::mutex>& lock) {
  // Copied a slice at a time: a whole queue at the cap held under the lock
  // would stall every Enqueue, the frame's included. Events only leave at
  // the front and their numbers run without gaps, so the copy goes on from
  // the next number; those added after the rewrite was asked for are
  // appended after it, and so are left out.
  constexpr size_t kSlice = 256;
  std::vector<std::shared_ptr<const std::string>> events;
  if (queue_.empty()) return events;
  const uint64_t last = queue_.back().seq;
  uint64_t next = queue_.front().seq;
  const size_t size = queue_.size();
  lock.unlock();
  events.reserve(size);
  lock.lock();
  for (;;) {
    if (queue_.empty() || queue_.front().seq > last) break;
    next = std::max(next, queue_.front().seq);
    size_t at = static_cast<size_t>(next - queue_.front().seq);
    for (size_t n = 0; n < kSlice && at < queue_.size() && queue_[at].seq <= last; ++n, ++at) {
      events.push_back(queue_[at].data);
    }
    next = at < queue_.size() ? queue_[at].seq : last + 1;
    if (next > last) break;
    lock.unlock();
    lock.lock();
  }
  return events;
}

void BriskoSink::WriterLoop() {
  const fs::path file(path_);
  const fs::path dir = file.parent_path();
  std::unique_lock lock(mu_);
  for (;;) {
    writerCv_.wait(lock, [&] { return writerStop_ || rewriteWanted_ || !pendingAppend_.empty(); });
    if (!rewriteWanted_ && pendingAppend_.empty()) break;  // stopping, all written
    const uint64_t gen = fileGenAsked_;
    if (rewriteWanted_) {
      rewriteWanted_ = false;
      pendingAppend_.clear();
      const size_t drops = pendingDrops_;
      bool ok = false;
      {
        std::vector<std::shared_ptr<const std::string>> events = SnapshotLocked(lock);
        lock.unlock();
        if (base::Status st = MakeDirs(dir); !st.ok()) {
          logger_.Warn("analytics queue dir", {{"error", st.error()}});
        } else {
          size_t size = 0;
          for (const auto& e : events) size += e->size() + 1;
          std::string all;
          all.reserve(size);
          for (const auto& e : events) all.append(*e).push_back('\n');
          if (base::Status st2 = base::WriteFileAtomic(path_, all); !st2.ok()) {
            logger_.Warn("analytics queue rewrite", {{"error", st2.error()}});
          } else {
            ok = true;
          }
        }
        // The copy is let go before the lock is taken again: at the cap it
        // holds the whole queue, and releasing it under the lock would stall
        // Enqueue for as long.
      }

      lock.lock();
      if (ok) {
        pendingDrops_ -= std::min(drops, pendingDrops_);
        needsNewline_ = false;
      } else {
        // Retried with the next write, so the file catches up with memory.
        rewriteFailed_ = true;
      }
    } else {
      std::string lines;
      lines.swap(pendingAppend_);
      const bool newline = needsNewline_;
      lock.unlock();

      bool opened = false;
      if (base::Status st = MakeDirs(dir); !st.ok()) {
        logger_.Warn("analytics queue dir", {{"error", st.error()}});
      } else {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
          logger_.Warn("analytics queue append", {{"error", ErrnoError("open " + path_)}});
        } else {
          opened = true;
          if (newline) lines.insert(lines.begin(), '\n');
          if (base::Status st2 = base::WriteAll(fd, lines); !st2.ok()) {
            logger_.Warn("analytics queue write", {{"error", base::Wrap(st2.error(), "write")}});
          }
          if (::close(fd) != 0) {
            logger_.Warn("analytics queue close", {{"error", ErrnoError("close " + path_)}});
          }
        }
      }
      lock.lock();
      if (opened) needsNewline_ = false;
      // The buffer goes back with its capacity, so that Enqueue does not
      // grow a fresh one (copying and faulting in pages) on every pass.
      if (pendingAppend_.empty()) {
        lines.clear();
        pendingAppend_.swap(lines);
      }
    }
    fileGenDone_ = gen;
    syncCv_.notify_all();
  }
  fileGenDone_ = fileGenAsked_;
  syncCv_.notify_all();
}

void BriskoSink::Sync() {
  std::unique_lock lock(mu_);
  if (path_.empty()) return;
  const uint64_t target = fileGenAsked_;
  syncCv_.wait(lock, [&] { return fileGenDone_ >= target; });
}

void BriskoSink::Enqueue(std::string_view data) {
  if (data.empty()) return;
  size_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({++nextSeq_, std::make_shared<const std::string>(data)});
    while (queue_.size() > kMaxQueuedEvents) {
      queue_.pop_front();
      ++dropped;
    }
    QueueAppendLocked(data);
    if (dropped > 0) {
      pendingDrops_ += dropped;
      if (pendingDrops_ >= kRewriteAfterDrops && !rewriteWanted_) QueueRewriteLocked();
    }
    wake = queue_.size() >= kWakeThreshold;
  }
  if (dropped > 0) {
    logger_.Warn("analytics queue full, dropped oldest",
                 {{"dropped", dropped}, {"cap", kMaxQueuedEvents}});
  }
  if (wake) trigger_.Notify();
}

void BriskoSink::ResetBackoff() {
  std::lock_guard lock(mu_);
  failCount_ = 0;
  nextAttempt_.reset();
}

void BriskoSink::TriggerFlush() {
  ResetBackoff();
  trigger_.Notify();
}

size_t BriskoSink::QueueLen() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<base::Time> BriskoSink::NextAttempt() const {
  std::lock_guard lock(mu_);
  return nextAttempt_;
}

void BriskoSink::Start() {
  startOnce_.Do([this] {
    started_ = true;
    loop_ = base::Spawn("analytics-loop", [this] {
      DeliveryLoop(stop_.ctx);
      done_.Raise();
    });
    // Spawn logs when no thread could be started; Stop must not wait then.
    if (!loop_.joinable()) done_.Raise();
  });
}

void BriskoSink::DeliveryLoop(const base::Context& ctx) {
  base::RunTicker(ctx, tickInterval_, &trigger_, [&] { FlushOnce(ctx); });
}

void BriskoSink::Stop(const base::Context& ctx) {
  stopOnce_.Do([this] { stop_.cancel(); });
  if (started_) {
    done_.Wait();
    for (int i = 0; i < 5 && !ctx.Done(); ++i) {
      if (QueueLen() == 0) break;
      if (!FlushBatch(ctx)) break;
    }
  }
  Sync();
}

bool BriskoSink::FlushOnce(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (nextAttempt_ && clock_->Now() < *nextAttempt_) return false;
  }
  return FlushBatch(ctx);
}

bool BriskoSink::FlushBatch(const base::Context& ctx) {
  bool delivered = false;
  std::optional<base::Panic> panic =
      base::CatchPanic([&] { delivered = FlushBatchUnguarded(ctx); });
  if (panic) {
    logger_.Error("analytics flush panic recovered", {{"panic", panic->value}});
    return false;
  }
  return delivered;
}

namespace {

// A 4xx that refuses the content itself: sending the same batch again can
// never succeed, so keeping it would block every later event.
bool RejectsContent(int status) { return status == 400 || status == 413 || status == 422; }

}  // namespace

bool BriskoSink::FlushBatchUnguarded(const base::Context& ctx) {
  std::vector<std::shared_ptr<const std::string>> batch;
  uint64_t lastSeq = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return true;
    size_t n = std::min(queue_.size(), kMaxBatchEvents);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) batch.push_back(queue_[i].data);
    lastSeq = queue_[n - 1].seq;
  }

  // The events are stored canonical JSON, so the body is assembled as text;
  // keys in byte order put "batch" first.
  size_t size = 64;
  for (const auto& e : batch) size += e->size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"batch\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ',';
    body += *batch[i];
  }
  body += "],\"sent_at\":";
  body += base::QuoteJSON(base::FormatRFC3339(clock_->Now(), base::TimeFraction::kMillis));
  body += '}';

  PostResult r = transport_->Post(ctx, ingestURL_ + "/v1/events", writeKey_, body);
  const bool delivered = r.Err.ok() && r.Status >= 200 && r.Status <= 299;
  const bool rejected = r.Err.ok() && RejectsContent(r.Status);

  if (delivered || rejected) {
    size_t remaining = 0;
    {
      std::lock_guard lock(mu_);
      // The batch was the oldest events; any of them still queued are at
      // the front (the cap may have dropped some meanwhile).
      while (!queue_.empty() && queue_.front().seq <= lastSeq) queue_.pop_front();
      QueueRewriteLocked();
      failCount_ = 0;
      nextAttempt_.reset();
      remaining = queue_.size();
    }
    if (delivered) {
      logger_.Debug("analytics flushed", {{"count", batch.size()}, {"remaining", remaining}});
    } else {
      logger_.Warn("analytics batch rejected, dropped",
                   {{"status", r.Status}, {"count", batch.size()}, {"remaining", remaining}});
    }
    return true;
  }

  std::chrono::seconds wait;
  int attempt;
  {
    std::lock_guard lock(mu_);
    attempt = ++failCount_;
    // 2 s doubled per earlier failure; the shift is bounded before the cap.
    int doublings = std::min(attempt - 1, 10);
    wait = std::min<std::chrono::seconds>(kBackoffBase * (1 << doublings), kBackoffCap);
    nextAttempt_ = clock_->Now() + wait;
  }
  if (r.Err.ok()) {
    logger_.Warn("analytics flush failed, backing off",
                 {{"status", r.Status}, {"attempt", attempt}, {"retry_in", wait}});
  } else {
    logger_.Warn(
        "analytics flush failed, backing off",
        {{"status", r.Status}, {"error", r.Err.error()}, {"attempt", attempt}, {"retry_in", wait}});
  }
  return false;
}

std::shared_ptr<BriskoSink> NewBriskoSink(std::string ingestURL, std::string writeKey,
                                          std::string path, std::shared_ptr<Transport> transport,
                                          std::optional<base::Logger> logger, SinkOptions options) {
  return std::make_shared<BriskoSink>(std::move(ingestURL), std::move(writeKey), std::move(path),
                                      std::move(transport),
                                      logger ? *logger : base::DefaultLogger(), options);
}

}  // namespace viza::analytics
