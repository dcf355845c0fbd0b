/*
 * Keeps decoded pictures by URL for a frame loop and draws a lettered tile to stand in for a
 * picture. On a miss, Get records a loading entry, queues the URL and starts a worker if fewer
 * than MaxDownloads run; a worker takes URLs from queue_ until it is empty, and fetch leaves each
 * one ready or failed. Only finished entries join recency_, so eviction cannot remove one whose
 * download is still pending. The methods ending in Locked need mu_ held by their caller. The
 * initials and the tile share no state with the cache.
 */
#include "internal/ui/imagecache/imagecache.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "internal/base/image/image.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::imagecache {
namespace {

// Stops reading a body at the limit; the bytes so far are decoded.
inline constexpr base::Sentinel kBodyCut{"image body cut at its limit"};

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         base::EqualFoldASCII(url.substr(0, scheme.size()), scheme);
}

bool Fetchable(std::string_view url, bool allowHTTP) {
  return HasScheme(url, "https") || (allowHTTP && HasScheme(url, "http"));
}

}  // namespace

std::unique_ptr<Cache> Cache::New(gui::Frame* window) { return New(window, Options{}); }

std::unique_ptr<Cache> Cache::NewWithCapacity(gui::Frame* window, int capacity) {
  Options o;
  o.Capacity = capacity;
  return New(window, std::move(o));
}

std::unique_ptr<Cache> Cache::New(gui::Frame* window, Options options) {
  return std::make_unique<Cache>(window, std::move(options));
}

Cache::Cache(gui::Frame* window, Options options)
    : window_(window),
      options_(std::move(options)),
      client_([&] {
        // Raised here, before any worker can start, because client_ is initialized after options_.
        // A Capacity of 0 would evict each entry as it finished, and a MaxDownloads of 0 would
        // never start a worker.
        options_.Capacity = std::max(1, options_.Capacity);
        options_.MaxDownloads = std::max(1, options_.MaxDownloads);
        base::HttpClientOptions o;
        o.timeout = options_.Timeout;
        // Connecting gets no more time than the whole request has.
        o.connectTimeout = std::min<std::chrono::milliseconds>(o.connectTimeout, options_.Timeout);
        o.extraCaFile = options_.ExtraCaFile;
        // Each hop must stay fetchable, and once on https it stays there.
        o.redirectHook = [allowHTTP = options_.AllowHTTP](const base::HttpRequest& next,
                                                          const base::HttpResponse& from) {
          // Judged by the URL that sent the redirect, not the first one asked for. From https to
          // http is refused even with AllowHTTP, http to http passes only with it, and http to
          // https passes either way.
          const bool fromHTTPS = HasScheme(from.url, "https");
          if (HasScheme(next.url, "https") || (!fromHTTPS && Fetchable(next.url, allowHTTP))) {
            return base::Status();
          }
          return base::Status(base::Error("redirect to " + next.url + " refused"));
        };
        return o;
      }()),
      life_(base::WithCancel(base::Background())) {}

Cache::~Cache() {
  {
    // The flag and the empty queue come before the cancel, so a worker whose download is cut short
    // finds nothing more to take and returns. Waiting comes last, since workers use the members
    // until they return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  life_.cancel();
  wg_.Wait();
}

Result Cache::Get(std::string_view url) {
  if (url.empty()) return {};
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(url); it != entries_.end()) {
      Entry& e = it->second;
      // A loading entry has no place in recency_ yet, so asking for it again moves nothing.
      if (e.el && *e.el != recency_.begin()) recency_.splice(recency_.begin(), recency_, *e.el);
      return Result{e.op, e.size, e.ready};
    }
    auto [it, _] = entries_.emplace(std::string(url), Entry{});
    Entry& e = it->second;
    e.url = it->first;
    if (!Fetchable(url, options_.AllowHTTP) || stopping_) {
      // Not fetched at all: failed at once, like a download that failed.
      e.failed = true;
      toFrontLocked(e);
      evictLocked();
      return {};
    }
    e.loading = true;
    queue_.emplace_back(url);
    // At the limit no task is needed: a running worker looks at the queue again after its download
    // and will reach this URL.
    if (workers_ < options_.MaxDownloads) {
      ++workers_;
      start = true;
    }
  }
  if (start) wg_.Go("image fetch", [this] { worker(); });
  return {};
}

int Cache::Len() const {
  std::lock_guard lock(mu_);
  return int(entries_.size());
}

void Cache::worker() {
  for (;;) {
    std::string url;
    {
      std::lock_guard lock(mu_);
      // The worker gives up its slot under the same lock that found the queue empty. A concurrent
      // Get therefore either queues in time for this worker or sees the lower count and starts
      // another.
      if (queue_.empty() || stopping_) {
        --workers_;
        return;
      }
      url = std::move(queue_.front());
      queue_.pop_front();
    }
    fetch(url);
  }
}

void Cache::fetch(const std::string& url) {
  std::string body;
  int status = 0;
  bool cut = false;
  base::HttpRequest req;
  req.url = url;
  req.onBody = [&](const base::HttpResponse& head, std::string_view chunk) -> base::Status {
    // Kept outside the response because a cut body makes Do return an error, and then this is the
    // only status there is.
    status = head.status;
    // A redirect's own body is of no use.
    if (head.status != 200) return {};
    // Exactly the limit is not a cut. With 2097000 bytes held and a chunk of 1000, the first 152
    // are kept and the transfer stops.
    if (body.size() + chunk.size() > kMaxImageBytes) {
      body.append(chunk.substr(0, kMaxImageBytes - body.size()));
      cut = true;
      return base::Status(base::Error(kBodyCut));
    }
    body.append(chunk);
    return {};
  };
  base::Result<base::HttpResponse> res = client_.Do(life_.ctx, req);
  // Of the errors, only the stop made by onBody goes on to decoding; a timeout or a cancel fails
  // the URL even if part of the body came.
  if (res.ok()) {
    status = res->status;
  } else if (!(cut && base::Is(res.error(), kBodyCut))) {
    markFailed(url);
    return;
  }
  if (status != 200) {
    markFailed(url);
    return;
  }
  base::Result<base::Image> img = base::DecodeImage(body);
  if (!img.ok()) {
    markFailed(url);
    return;
  }
  gui::ImageRef op = gui::MakeImage(*img);
  const gui::Point size{img->width, img->height};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(url);
    if (it == entries_.end()) {
      it = entries_.emplace(url, Entry{}).first;
      it->second.url = url;
    }
    Entry& e = it->second;
    e.op = std::move(op);
    e.size = size;
    e.ready = true;
    e.loading = false;
    e.failed = false;
    toFrontLocked(e);
    evictLocked();
  }
  // Only success asks for a redraw: after a failure Get still answers not ready, so the frame
  // would look the same.
  if (window_ != nullptr) window_->Invalidate();
}

void Cache::markFailed(const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return;
  it->second.loading = false;
  it->second.failed = true;
  toFrontLocked(it->second);
  evictLocked();
}

// The first call links the entry in and stores its position; later calls move the same list node,
// which keeps that iterator valid. The raw pointers in the list survive a rehash of entries_, but
// not the erasing of their entry.
void Cache::toFrontLocked(Entry& e) {
  if (e.el) {
    recency_.splice(recency_.begin(), recency_, *e.el);
  } else {
    recency_.push_front(&e);
    e.el = recency_.begin();
  }
}

// Loading entries do not count here, so entries_ may hold more than Capacity. The pointer leaves
// the list before erase destroys the Entry behind it.
void Cache::evictLocked() {
  while (recency_.size() > std::size_t(options_.Capacity)) {
    Entry* e = recency_.back();
    recency_.pop_back();
    entries_.erase(e->url);
  }
}

// Takes the first letter or digit of each word, not its first character: in "(new) bread" the
// bracket is passed over, 'n' gives N, and 'b' gives B. A word without either, such as "-", uses
// up no initial.
std::string productInitials(std::string_view name) {
  std::string out;
  int taken = 0;
  bool inWord = false;
  bool wordTaken = false;
  std::size_t pos = 0;
  while (pos < name.size() && taken < 2) {
    const char32_t cp = base::NextCodePoint(name, pos);
    if (base::IsUnicodeSpace(cp)) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      inWord = true;
      wordTaken = false;
    }
    if (wordTaken) continue;
    const auto c = UChar32(cp);
    if (u_isalpha(c) || u_isdigit(c)) {
      base::AppendUTF8(out, char32_t(u_toupper(c)));
      wordTaken = true;
      ++taken;
    }
  }
  return out.empty() ? "P" : out;
}

gui::Dimensions ProductImageFallback(gui::Context& outer, const gui::Theme& th,
                                     std::string_view name, float side) {
  using components::Accent;
  using components::MixColor;
  const int s = outer.Dp(side);
  const int r = outer.Dp(8);
  const int line = outer.Dp(1);
  // Works on a copy, so the caller's constraints stay as they were.
  gui::Context ctx = outer;
  ctx.Constraints = gui::Constraints::Exact({s, s});
  const components::Palette p = components::P(th);
  const bool dark = components::IsDark(th);
  const gui::Color fill =
      dark ? MixColor(p.SurfaceElevated, Accent, 0.18f) : MixColor(p.Surface, Accent, 0.10f);
  const gui::Color border = MixColor(p.Border, Accent, 0.30f);
  const gui::Color ink = dark ? components::AccentLight : components::AccentDeep;

  auto tile = [&](gui::Context& c) -> gui::Dimensions {
    gui::FillShape(*c.Ops, border, gui::RoundedRectShape(gui::RectOfSize({s, s}), float(r)));
    const gui::RectF inner{{float(line), float(line)}, {float(s - line), float(s - line)}};
    // The border is a full tile showing around this smaller one. Its radius shrinks by the line
    // width to keep the corners parallel: at 2 pixels per dp, 16 outside and 14 inside.
    gui::FillShape(*c.Ops, fill, gui::RoundedRectShape(inner, float(std::max(0, r - line))));
    return gui::Dimensions{{s, s}, 0};
  };
  auto initials = [&](gui::Context& c) -> gui::Dimensions {
    // Without a shaper the tile is drawn bare.
    if (!th.Shaper) return {};
    gui::TextStyle style;
    style.Typeface = std::string(gui::kDisplayFace);
    style.Weight = 700;
    style.Size = 14;
    style.Color = ink;
    style.Alignment = gui::TextAlign::kMiddle;
    // The context demands exactly the tile's size; dropping the minimum lets the label keep its
    // own size, which is what gets centred.
    c.Constraints.Min = {0, 0};
    return gui::Label(c, *th.Shaper, style, productInitials(name));
  };
  gui::Stack{gui::Direction::kCenter}.Layout(ctx, {gui::Stacked(tile), gui::Stacked(initials)});
  return gui::Dimensions{{s, s}, 0};
}

}  // namespace viza::ui::imagecache
