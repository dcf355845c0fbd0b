#include "internal/modules/analytics/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Up to kEvents events in kBytes, each followed by a line feed; an event
// longer than that gets a block of its own size. Events are appended under
// mu_ only, and what lies below a count read under mu_ never changes, so a
// holder of the block reads those events without the lock.
struct BriskoSink::Block {
  static constexpr size_t kBytes = 64 * 1024;
  static constexpr size_t kEvents = 256;

  explicit Block(size_t bytes)
      : text(std::make_unique_for_overwrite<char[]>(bytes)), capacity(bytes) {}

  bool Fits(size_t bytes) const { return count < kEvents && used + bytes <= capacity; }
  void Append(std::string_view data) {
    std::memcpy(text.get() + used, data.data(), data.size());
    used += data.size();
    text[used++] = '\n';
    ends[count++] = used;
  }
  size_t Start(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  // Event i without its line feed.
  std::string_view Event(size_t i) const { return {text.get() + Start(i), ends[i] - Start(i) - 1}; }
  // Events [begin, end) with their line feeds.
  std::string_view Lines(size_t begin, size_t end) const {
    return {text.get() + Start(begin), ends[end - 1] - Start(begin)};
  }

  std::unique_ptr<char[]> text;
  size_t capacity;
  size_t used = 0;
  size_t count = 0;
  std::array<size_t, kEvents> ends;
};

void BriskoSink::EventQueue::PushBack(uint64_t seq, std::string_view data) {
  const size_t bytes = data.size() + 1;
  if (blocks_.empty() || !blocks_.back()->Fits(bytes)) {
    if (size_ == 0) {
      blocks_.clear();
      first_ = 0;
    }
    blocks_.push_back(std::make_shared<Block>(std::max(Block::kBytes, bytes)));
  }
  if (size_ == 0) frontSeq_ = seq;
  blocks_.back()->Append(data);
  ++size_;
}

void BriskoSink::EventQueue::PopFront() {
  ++first_;
  --size_;
  ++frontSeq_;
  if (first_ == blocks_.front()->count && blocks_.size() > 1) {
    blocks_.pop_front();
    first_ = 0;
  }
}

std::vector<BriskoSink::BlockRange> BriskoSink::EventQueue::Front(size_t n) const {
  std::vector<BlockRange> out;
  size_t left = std::min(n, size_);
  size_t begin = first_;
  for (const auto& b : blocks_) {
    if (left == 0) break;
    const size_t end = std::min(b->count, begin + left);
    if (end > begin) out.push_back({b, begin, end});
    left -= end - begin;
    begin = 0;
  }
  return out;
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
  EventQueue loaded;
  std::string line;
  bool skipping = false;  // inside a line past the limit
  char last = '\n';
  size_t total = 0;
  auto keep = [&] {
    std::string_view text = base::TrimASCIISpace(line);
    if (!skipping && !text.empty() && base::IsValidJSON(text)) {
      loaded.PushBack(++nextSeq_, text);
      if (loaded.size() > kMaxQueuedEvents) loaded.PopFront();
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
  ++fileGenAsked_;
  // The rewrite asked for writes this event too and drops the appends
  // before it. At the cap a rewrite is asked for while the last one is
  // still writing, so the lines kept for nothing would pile up (and be
  // copied as the buffer grows) for as long as the drops go on.
  if (rewriteWanted_) return;
  const bool idle = pendingAppend_.empty();
  pendingAppend_.append(data);
  pendingAppend_.push_back('\n');
  if (idle) writerCv_.notify_one();
}

void BriskoSink::QueueRewriteLocked() {
  if (path_.empty()) return;
  rewriteWanted_ = true;
  ++fileGenAsked_;
  writerCv_.notify_one();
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
        // The queue as it is now: the appends just dropped are in it.
        std::vector<BlockRange> events = queue_.Front(queue_.size());
        lock.unlock();
        if (base::Status st = MakeDirs(dir); !st.ok()) {
          logger_.Warn("analytics queue dir", {{"error", st.error()}});
        } else {
          size_t size = 0;
          for (const BlockRange& r : events) size += r.block->Lines(r.begin, r.end).size();
          std::string all;
          all.reserve(size);
          for (const BlockRange& r : events) all.append(r.block->Lines(r.begin, r.end));
          // Same mode as a file the appends create.
          if (base::Status st2 = base::WriteFileAtomic(path_, all, 0644); !st2.ok()) {
            logger_.Warn("analytics queue rewrite", {{"error", st2.error()}});
          } else {
            ok = true;
          }
        }
        // The blocks are let go before the lock is taken again: those the
        // queue dropped meanwhile are freed here, not under it.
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
    queue_.PushBack(++nextSeq_, data);
    while (queue_.size() > kMaxQueuedEvents) {
      queue_.PopFront();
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
  std::vector<BlockRange> batch;
  size_t count = 0;
  uint64_t lastSeq = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return true;
    count = std::min(queue_.size(), kMaxBatchEvents);
    batch = queue_.Front(count);
    lastSeq = queue_.FrontSeq() + count - 1;
  }

  // The events are stored canonical JSON, so the body is assembled as text;
  // keys in byte order put "batch" first.
  size_t size = 64;
  for (const BlockRange& r : batch) size += r.block->Lines(r.begin, r.end).size();
  std::string body;
  body.reserve(size);
  body += "{\"batch\":[";
  bool first = true;
  for (const BlockRange& r : batch) {
    for (size_t i = r.begin; i < r.end; ++i) {
      if (!first) body += ',';
      first = false;
      body += r.block->Event(i);
    }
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
      while (!queue_.empty() && queue_.FrontSeq() <= lastSeq) queue_.PopFront();
      QueueRewriteLocked();
      failCount_ = 0;
      nextAttempt_.reset();
      remaining = queue_.size();
    }
    if (delivered) {
      logger_.Debug("analytics flushed", {{"count", count}, {"remaining", remaining}});
    } else {
      logger_.Warn("analytics batch rejected, dropped",
                   {{"status", r.Status}, {"count", count}, {"remaining", remaining}});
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
