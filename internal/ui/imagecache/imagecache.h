// A memory cache of product pictures keyed by URL, and the tile drawn where
// a picture is missing.
//
// Get never waits on the network: a URL not seen before is queued for a
// background download and reported not ready; when its picture has been
// decoded the window is asked to redraw, and the next frame finds it. At
// most `capacity` finished entries (ready or failed) stay, least recently
// used out first; a failed URL is not tried again until it has been pushed
// out. Downloads run a few at a time, the rest wait their turn.
//
// Pictures come from the cloud, so only https is fetched (plain http only
// with Options::AllowHTTP, for tests against a loopback server), a redirect
// that leaves https is refused, at most 2 MiB of body is read and the
// decoder's pixel cap refuses a decompression bomb.
//
// Thread-safety: Get and Len may be called from any thread (the frame loop
// in practice); one mutex guards the entries, and the network exchange and
// decoding run outside it. The destructor cancels the downloads in progress
// and waits for them, so the window must outlive the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/net/http_client.h"
#include "internal/base/task.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::imagecache {

struct Result {
  // The picture, ready to draw; empty when not ready.
  gui::ImageRef Op;
  // Width and height in pixels; zero when not ready.
  gui::Point Size;
  bool Ready = false;
};

struct Options {
  // Most finished entries kept; below 1 counts as 1.
  int Capacity = 256;
  // Whole-request limit of one download, body included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
  // Downloads at once; below 1 counts as 1.
  int MaxDownloads = 4;
  // Fetches plain http URLs too (tests against a loopback server).
  bool AllowHTTP = false;
  // A PEM file trusted besides the system store (tests).
  std::string ExtraCaFile;
};

// The most body read for one picture; a longer one is cut to it.
inline constexpr std::size_t kMaxImageBytes = 2 * 1024 * 1024;

class Cache {
 public:
  // window, the frame of the window the pictures are drawn in, may be null:
  // nothing is asked to redraw. Its Invalidate is called from download
  // tasks, never under the cache's lock.
  static std::unique_ptr<Cache> New(gui::Frame* window);
  static std::unique_ptr<Cache> NewWithCapacity(gui::Frame* window, int capacity);
  static std::unique_ptr<Cache> New(gui::Frame* window, Options options);

  Cache(gui::Frame* window, Options options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The picture of url when it is there. An empty url records nothing.
  Result Get(std::string_view url);
  // URLs known: loading, ready or failed.
  int Len() const;

 private:
  struct Entry {
    std::string url;
    gui::ImageRef op;
    gui::Point size;
    bool ready = false;
    bool loading = false;
    bool failed = false;
    // Where the entry sits in recency_, once finished.
    std::optional<std::list<Entry*>::iterator> el;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void worker();
  void fetch(const std::string& url);
  void markFailed(const std::string& url);
  void evictLocked();
  void toFrontLocked(Entry& e);

  gui::Frame* window_;
  Options options_;
  base::HttpClient client_;
  base::CancelContext life_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  // Finished entries, most recently used first.
  std::list<Entry*> recency_;
  // URLs waiting for a download slot, oldest first.
  std::deque<std::string> queue_;
  int workers_ = 0;
  bool stopping_ = false;
  base::WaitGroup wg_;
};

// Up to two initials of a product name ("Coca-Cola Zero" gives "CZ"), "P"
// when it has no letter or digit.
std::string productInitials(std::string_view name);

// A side × side dp tile tinted with the accent, bearing the name's initials.
gui::Dimensions ProductImageFallback(gui::Context& ctx, const gui::Theme& th, std::string_view name,
                                     float side);

}  // namespace viza::ui::imagecache
