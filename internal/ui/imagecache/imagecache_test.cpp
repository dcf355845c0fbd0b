/*
 * Runs the cache against real HTTP servers on the loopback interface, and checks the initials and
 * the fallback tile without any. FakeWindow counts redraw requests, which come only after a
 * picture has been stored, so tests wait on that count instead of sleeping. Gate holds responses
 * back to make the number of downloads in progress visible. Failures ask for no redraw, so tests
 * that expect them queue a good picture behind them on a single worker and wait for that one.
 */
#include "internal/ui/imagecache/imagecache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/testing/loopback/server.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::imagecache::imagecache_test {
namespace {

using base::testing::IsOk;
using std::chrono::milliseconds;
using viza::testing::loopback::Response;
using viza::testing::loopback::Server;
// A safety net for a loaded machine (ThreadSanitizer, parallel ctest), not a timing.
constexpr milliseconds kBound{60000};

// The pixel bytes step by 7 and wrap at 256 (0, 7, 14, and on to 252, 3), so the picture is not
// one flat colour.
std::string PNG(int w, int h) {
  base::Image img = base::NewImage(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 7);
  return std::move(base::EncodePNG(img)).value();
}

// A PNG of exactly `total` bytes: a private ancillary chunk of padding
// between the header and the pixel data, so the pixel data ends the file.
std::string PaddedPNG(std::size_t total) {
  const std::string png = PNG(16, 8);
  // The 8-byte signature, then the header chunk: 8 bytes of length and type, 13 of data and 4 of
  // CRC. Padding goes in at byte 33.
  const std::size_t afterIHDR = 8 + 8 + 13 + 4;
  // The 12 bytes are the padding chunk's own length, type and CRC. The total must be at least the
  // plain PNG plus these 12, or the unsigned subtraction wraps.
  const std::size_t padLen = total - png.size() - 12;
  std::string pad;
  // PNG stores a chunk's length as four bytes, highest first.
  for (int shift : {24, 16, 8, 0}) pad.push_back(char((padLen >> shift) & 0xFF));
  // The lower-case first letter marks the chunk as ancillary, so a decoder that does not know it
  // may skip it.
  pad += "pAdS";
  pad.append(padLen, '\0');
  pad.append(4, '\0');  // the decoder does not check the CRC
  std::string out = png.substr(0, afterIHDR) + pad + png.substr(afterIHDR);
  EXPECT_EQ(out.size(), total);
  return out;
}

// A small PNG whose header claims 60000 × 60000 pixels.
std::string BombPNG() {
  std::string png = PNG(4, 4);
  // Width and height start at bytes 16 and 20, after the signature and the header chunk's length
  // and type. The bytes 00 00 EA 60 read as 60000.
  for (std::size_t at : {16u, 20u}) {
    png[at] = 0;
    png[at + 1] = 0;
    png[at + 2] = char(0xEA);
    png[at + 3] = char(0x60);
  }
  return png;
}

// The window: counts redraw requests and reads the cache from inside the
// request, which deadlocks if the cache still holds its lock.
class FakeWindow : public gui::Frame {
 public:
  // Set before the first Get of a test, so that no download finds it half prepared; null leaves
  // the cache unread.
  Cache* cache = nullptr;

  // There is no event loop here, so posted work runs at once on the calling thread.
  void Post(std::function<void()> fn) override { fn(); }
  void InvalidateAt(gui::Time) override { Invalidate(); }
  void Invalidate() override {
    // Read before taking mu_, so this lock and the cache's are never held together.
    const int len = cache != nullptr ? cache->Len() : -1;
    std::lock_guard lock(mu_);
    ++count_;
    lastLen_ = len;
    cv_.notify_all();
  }
  // The count never goes back, so n is a total since the window was made: a test expecting one
  // more redraw passes an earlier Count() plus 1.
  bool WaitForCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int lastLen_ = 0;
};

// Handlers that wait until the test opens the gate, counting how many wait
// at once.
class Gate {
 public:
  // Blocks the handler until Open is called or the request's context ends, then hands back r
  // unchanged. The second way out lets a handler leave when the gate stays shut.
  Response Hold(const base::Context& ctx, Response r) {
    {
      std::unique_lock lock(mu_);
      ++arrived_;
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      cv_.notify_all();
    }
    // Registered with mu_ free, because the callback locks it. Taking the lock there means the
    // waiter either sees ctx.Done() in its check or is already waiting when the notification
    // comes. As reg is declared before the lock below, it is also destroyed after that lock is
    // released.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    --inFlight_;
    return r;
  }
  // The gate stays open from then on, so later requests pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The bound is the caller's because the wait is used both ways: a long one for requests that
  // must arrive, a short one to show that a further request does not.
  bool WaitArrived(int n, milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return arrived_ >= n; });
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

// Plain HTTP tests share one server, one window and one gate. The marker is a tiny picture that
// always loads; Settle uses it to learn that earlier downloads are over, including those that
// failed silently.
class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(server_.Start(), IsOk());
    server_.Reply("/marker", 200, PNG(1, 1));
  }

  // One download at a time, so that a marker fetched after others has
  // finished only when they have.
  std::unique_ptr<Cache> Make(Options o = {}) {
    // Forced on whatever the test passed, since server_ speaks plain http and its URLs would
    // otherwise fail without a request.
    o.AllowHTTP = true;
    auto c = Cache::New(&window_, std::move(o));
    window_.cache = c.get();
    return c;
  }
  // Waits until every download queued before now has finished (the cache
  // needs MaxDownloads 1).
  void Settle(Cache& c) {
    // A new query each time makes a URL the cache has not seen, so it has to be downloaded after
    // everything already queued. Each call thus adds one entry to the cache.
    const std::string url = server_.URL("/marker") + "?n=" + std::to_string(markers_++);
    for (;;) {
      // Counted before Get, so a redraw that comes between Get and the wait is not missed. Another
      // picture's redraw can end the wait too, hence the loop.
      const int seen = window_.Count();
      if (c.Get(url).Ready) return;
      ASSERT_TRUE(window_.WaitForCount(seen + 1));
    }
  }

  // Before the server, so that it outlives the server's handler threads.
  Gate gate_;
  Server server_;
  FakeWindow window_;
  int markers_ = 0;
};

TEST_F(ImageCacheTest, OneDownloadPerURLAndTheWindowRedrawsOnArrival) {
  Gate& gate = gate_;
  const std::string png = PNG(30, 20);
  server_.Handle("/slow.png", [&](const base::Context& ctx, const auto&) {
    return gate.Hold(ctx, Response{200, {}, png});
  });
  auto cache = Make();
  const std::string url = server_.URL("/slow.png");

  EXPECT_FALSE(cache->Get("").Ready);
  EXPECT_EQ(cache->Len(), 0);

  // A hundred frames ask while the response is held; the one entry in Len and the one hit checked
  // at the end show that the repeats queued nothing.
  for (int i = 0; i < 100; ++i) {
    Result r = cache->Get(url);
    ASSERT_FALSE(r.Ready);
    ASSERT_EQ(r.Op, nullptr);
  }
  EXPECT_EQ(cache->Len(), 1);
  ASSERT_TRUE(gate.WaitArrived(1, kBound));
  gate.Open();
  ASSERT_TRUE(window_.WaitForCount(1));
  Result r = cache->Get(url);
  ASSERT_TRUE(r.Ready);
  ASSERT_NE(r.Op, nullptr);
  EXPECT_EQ(r.Size, (gui::Point{30, 20}));
  EXPECT_EQ(r.Op->Width, 30);
  EXPECT_EQ(server_.Hits("/slow.png"), 1);
  EXPECT_EQ(cache->Len(), 1);
}

// Nine URLs cover a bad status, undecodable bodies, the size limit and redirects. The second round
// gives the same answers with no new request, as the entries are far below the default capacity of
// 256 and none is evicted.
TEST_F(ImageCacheTest, EachBadAnswerLeavesItsURLFailedForGood) {
  constexpr std::size_t kLimit = 2'097'152;
  ASSERT_EQ(kMaxImageBytes, kLimit);
  server_.Reply("/notfound.png", 404, PNG(4, 4));
  server_.Reply("/text.png", 200, "this is no picture");
  server_.Reply("/empty.png", 200, "");
  server_.Reply("/bomb.png", 200, BombPNG());
  // A body of exactly 2 MiB is read whole and decodes. The next one loses its last 100 bytes, and
  // as the padding sits in front, these come from the end of the picture itself.
  server_.Reply("/exact.png", 200, PaddedPNG(kLimit));
  server_.Reply("/over.png", 200, PaddedPNG(kLimit + 100));
  server_.Reply("/gif.png", 200, "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // Redirects are judged by where they end: this one leads to a 404, the later one to a good
  // picture.
  server_.Reply("/moved.png", 302, "", {{"Location", server_.URL("/gone.png")}});
  server_.Reply("/gone.png", 404, "");
  server_.Reply("/moved-ok.png", 302, "", {{"Location", server_.URL("/ok.png")}});
  server_.Reply("/ok.png", 200, PNG(5, 5));
  struct Case {
    std::string path;
    bool ready;
  } cases[] = {
      {"/notfound.png", false}, {"/text.png", false},  {"/empty.png", false},
      {"/bomb.png", false},     {"/exact.png", true},  {"/over.png", false},
      {"/gif.png", false},      {"/moved.png", false}, {"/moved-ok.png", true},
  };
  auto cache = Make({.MaxDownloads = 1});
  for (const Case& c : cases) EXPECT_FALSE(cache->Get(server_.URL(c.path)).Ready);
  Settle(*cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cache->Get(server_.URL(c.path)).Ready, c.ready);
  }
  // Asked again, none is downloaded again.
  Settle(*cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cache->Get(server_.URL(c.path)).Ready, c.ready);
    EXPECT_EQ(server_.Hits(c.path), 1);
  }
  EXPECT_EQ(cache->Get(server_.URL("/exact.png")).Size, (gui::Point{16, 8}));
  // Nine cases and two markers make 11. Redirect targets add nothing, because an entry is keyed by
  // the URL that was asked for.
  EXPECT_EQ(cache->Len(), int(std::size(cases)) + 2);
}

// With a single worker, the marker can only load once the hanging download has given up its slot,
// so Settle returning shows that the time limit ended it.
TEST_F(ImageCacheTest, AServerThatNeverAnswersFailsAtTheTimeOut) {
  Gate& never = gate_;
  server_.Handle("/hang.png", [&](const base::Context& ctx, const auto&) {
    return never.Hold(ctx, Response{200, {}, PNG(2, 2)});
  });
  auto cache = Make({.Timeout = milliseconds(300), .MaxDownloads = 1});
  const std::string url = server_.URL("/hang.png");
  EXPECT_FALSE(cache->Get(url).Ready);
  Settle(*cache);
  EXPECT_FALSE(cache->Get(url).Ready);
  EXPECT_EQ(server_.Hits("/hang.png"), 1);
  // Frees the handler in case its request context has not ended.
  never.Open();
}

TEST_F(ImageCacheTest, DestroyingTheCacheEndsADownloadInProgress) {
  Gate& never = gate_;
  server_.Handle("/hang.png", [&](const base::Context& ctx, const auto&) {
    return never.Hold(ctx, Response{200, {}, PNG(2, 2)});
  });
  auto cache = Make();
  EXPECT_FALSE(cache->Get(server_.URL("/hang.png")).Ready);
  // The request must have reached the server first; otherwise the cache might be destroyed with
  // the URL still queued and no download to cancel.
  ASSERT_TRUE(never.WaitArrived(1, kBound));
  base::Signal gone;
  // Destroyed on another thread, so that a destructor that hangs shows up as a failed wait and
  // does not block the test itself.
  std::thread t([&] {
    // Cleared first, so that a redraw request during the teardown does not read the cache.
    window_.cache = nullptr;
    cache.reset();
    gone.Raise();
  });
  EXPECT_TRUE(gone.WaitFor(kBound));
  // Should the cancel not have worked, this lets the download finish, so that the join can return.
  never.Open();
  t.join();
}

// Ten URLs meet four slots. The gate shows both sides of the limit: four requests do arrive
// together, and the peak over the whole run is still four after the rest have gone through.
TEST_F(ImageCacheTest, RunsAFewDownloadsAtOnceAndQueuesTheRest) {
  Gate& gate = gate_;
  const std::string png = PNG(3, 3);
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) {
    const std::string path = "/q" + std::to_string(i) + ".png";
    // png by value: a handler still running after a failed wait must not read a gone string.
    server_.Handle(path, [&gate, png](const base::Context& ctx, const auto&) {
      return gate.Hold(ctx, Response{200, {}, png});
    });
    urls.push_back(server_.URL(path));
  }
  auto cache = Make({.MaxDownloads = 4});
  for (const auto& u : urls) EXPECT_FALSE(cache->Get(u).Ready);
  // Waiting and running downloads count as known URLs alike.
  EXPECT_EQ(cache->Len(), 10);
  ASSERT_TRUE(gate.WaitArrived(4, kBound));
  // No fifth request while the first four are held.
  EXPECT_FALSE(gate.WaitArrived(5, milliseconds(300)));
  gate.Open();
  ASSERT_TRUE(window_.WaitForCount(10));
  EXPECT_EQ(gate.MaxInFlight(), 4);
  for (const auto& u : urls) EXPECT_TRUE(cache->Get(u).Ready);
}

// Recency, newest first: after three fetches c b a; asking for a gives a c b; fetching d pushes
// out b; asking for a again gives a d c; fetching b pushes out c; fetching c pushes out d.
TEST_F(ImageCacheTest, TheLeastRecentlyUsedFinishedEntryLeavesFirst) {
  for (const char* p : {"/a.png", "/b.png", "/c.png", "/d.png"}) server_.Reply(p, 200, PNG(2, 2));
  auto cache = Make({.Capacity = 3, .MaxDownloads = 1});
  // Loads one picture and checks all three stages: a miss, one more redraw, then ready. A URL that
  // is still cached fails the first check, so each call also proves that its entry was gone.
  auto fetch = [&](const char* p) {
    const int before = window_.Count();
    EXPECT_FALSE(cache->Get(server_.URL(p)).Ready);
    ASSERT_TRUE(window_.WaitForCount(before + 1));
    EXPECT_TRUE(cache->Get(server_.URL(p)).Ready);
  };
  fetch("/a.png");
  fetch("/b.png");
  fetch("/c.png");
  EXPECT_TRUE(cache->Get(server_.URL("/a.png")).Ready);  // a is the most recent now
  fetch("/d.png");                                       // b goes
  EXPECT_EQ(cache->Len(), 3);
  EXPECT_TRUE(cache->Get(server_.URL("/a.png")).Ready);
  fetch("/b.png");  // downloaded again; c goes
  EXPECT_EQ(server_.Hits("/b.png"), 2);
  EXPECT_EQ(server_.Hits("/a.png"), 1);
  fetch("/c.png");
  EXPECT_EQ(server_.Hits("/c.png"), 2);
  EXPECT_EQ(cache->Len(), 3);
}

TEST_F(ImageCacheTest, ThreeHundredNewURLsLoadAtOnceAndSettleAtTheCapacity) {
  const std::string png = PNG(2, 2);
  Gate& gate = gate_;
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) {
    const std::string path = "/p" + std::to_string(i) + ".png";
    // png by value: a handler still running after a failed wait must not read a gone string.
    server_.Handle(path, [&gate, png](const base::Context& ctx, const auto&) {
      return gate.Hold(ctx, Response{200, {}, png});
    });
    urls.push_back(server_.URL(path));
  }
  auto cache = Make();
  for (const auto& u : urls) EXPECT_FALSE(cache->Get(u).Ready);
  // The gate is shut, so nothing has finished, and the capacity of 256 does not yet apply.
  EXPECT_EQ(cache->Len(), 300);
  gate.Open();
  ASSERT_TRUE(window_.WaitForCount(300));
  // Each redraw request follows its own eviction, so after the 300th the cache has already dropped
  // 44 entries.
  EXPECT_EQ(cache->Len(), 256);
}

TEST_F(ImageCacheTest, The257thFinishedEntryEvictsTheLeastRecentlyUsed) {
  const std::string png = PNG(2, 2);
  std::vector<std::string> urls;
  for (int i = 0; i < 257; ++i) {
    const std::string path = "/e" + std::to_string(i) + ".png";
    server_.Reply(path, 200, png);
    urls.push_back(server_.URL(path));
  }
  auto cache = Make();
  // Only the first 256 URLs, which fill the cache exactly and evict nothing.
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(cache->Get(urls[std::size_t(i)]).Ready);
  ASSERT_TRUE(window_.WaitForCount(256));
  // Asked for in this order, the first URL is the least recently used.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(cache->Get(urls[std::size_t(i)]).Ready);
  // A miss; once loaded it is the 257th finished entry, and the first URL leaves.
  EXPECT_FALSE(cache->Get(urls[256]).Ready);
  ASSERT_TRUE(window_.WaitForCount(257));
  EXPECT_EQ(cache->Len(), 256);
  EXPECT_TRUE(cache->Get(urls[256]).Ready);
  EXPECT_TRUE(cache->Get(urls[1]).Ready);
  // Asking is itself what starts the second download of the evicted URL, hence the 258th redraw
  // and the two hits.
  EXPECT_FALSE(cache->Get(urls[0]).Ready);
  ASSERT_TRUE(window_.WaitForCount(258));
  EXPECT_TRUE(cache->Get(urls[0]).Ready);
  EXPECT_EQ(server_.Hits("/e0.png"), 2);
  EXPECT_EQ(server_.Hits("/e1.png"), 1);
}

// Capacities of 0 and -5 both act as 1. The first cache shows it with a failed entry, which takes
// up room like a picture does; the second with a picture that is still there when asked for again.
TEST_F(ImageCacheTest, ACapacityBelowOneKeepsOneEntry) {
  server_.Reply("/one.png", 200, PNG(2, 2));
  auto cache = Cache::NewWithCapacity(&window_, 0);
  window_.cache = cache.get();
  // Only https by default: the loopback URL fails without a request.
  EXPECT_FALSE(cache->Get(server_.URL("/one.png")).Ready);
  EXPECT_FALSE(cache->Get(server_.URL("/one.png")).Ready);
  EXPECT_EQ(cache->Len(), 1);
  EXPECT_EQ(server_.Hits("/one.png"), 0);

  auto kept = Make({.Capacity = -5});
  EXPECT_FALSE(kept->Get(server_.URL("/one.png")).Ready);
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_TRUE(kept->Get(server_.URL("/one.png")).Ready);
  EXPECT_EQ(kept->Len(), 1);
}

// Pairs a TLS server with a plain one, so that a redirect can cross from https to http. The
// certificate is made for each test in a temporary directory that TearDown removes.
class ImageCacheTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char dirTemplate[] = "/tmp/viza-imagecache-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    auto certs = viza::testing::loopback::MakeSelfSignedCert(dir_);
    ASSERT_THAT(certs, IsOk());
    cert_ = certs->cert;
    ASSERT_THAT(tls_.StartTLS(certs->cert, certs->key), IsOk());
    ASSERT_THAT(plain_.Start(), IsOk());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string cert_;
  Server tls_;
  Server plain_;
  FakeWindow window_;
};

// Runs the same requests with http forbidden and allowed. The redirect from https to http must
// fail in both rounds; only the direct request to the plain server changes its result.
TEST_F(ImageCacheTlsTest, OnlyHttpsIsFetchedAndARedirectMayNotLeaveIt) {
  const std::string png = PNG(6, 6);
  tls_.Reply("/pic.png", 200, png);
  tls_.Reply("/marker.png", 200, png);
  tls_.Reply("/to-http.png", 302, "", {{"Location", plain_.URL("/pic.png")}});
  tls_.Reply("/to-https.png", 301, "", {{"Location", tls_.URL("/pic.png")}});
  plain_.Reply("/pic.png", 200, png);

  for (bool allowHTTP : {false, true}) {
    SCOPED_TRACE(allowHTTP ? "http allowed" : "https only");
    auto cache =
        Cache::New(&window_, {.MaxDownloads = 1, .AllowHTTP = allowHTTP, .ExtraCaFile = cert_});
    window_.cache = cache.get();
    const int before = window_.Count();
    // Hits add up over both rounds, so the check below compares with the count at the start of
    // this one.
    const int plainHits = plain_.Hits("/pic.png");
    const std::string q = allowHTTP ? "?allowed" : "?https";
    EXPECT_FALSE(cache->Get(tls_.URL("/to-http.png") + q).Ready);
    EXPECT_FALSE(cache->Get(tls_.URL("/to-https.png") + q).Ready);
    EXPECT_FALSE(cache->Get(plain_.URL("/pic.png") + q).Ready);
    // Neither setting makes this scheme fetchable, so it fails inside Get without a request.
    EXPECT_FALSE(cache->Get("ftp://127.0.0.1/pic.png").Ready);
    // Queued last behind a single worker. With http allowed, the plain picture is the second to
    // arrive, ahead of this one, so waiting for two redraws covers it in both rounds.
    EXPECT_FALSE(cache->Get(tls_.URL("/marker.png") + q).Ready);
    // The https redirect and the marker arrive; the rest fails.
    ASSERT_TRUE(window_.WaitForCount(before + 2));
    EXPECT_FALSE(cache->Get(tls_.URL("/to-http.png") + q).Ready);
    EXPECT_TRUE(cache->Get(tls_.URL("/to-https.png") + q).Ready);
    EXPECT_EQ(cache->Get(plain_.URL("/pic.png") + q).Ready, allowHTTP);
    EXPECT_FALSE(cache->Get("ftp://127.0.0.1/pic.png").Ready);
    // The redirect to http never reached the plain server.
    EXPECT_EQ(plain_.Hits("/pic.png"), plainHits + (allowHTTP ? 1 : 0));
    window_.cache = nullptr;
  }
}

// Among the cases: "- 42 x" gives "4X" because the dash supplies no initial, a third word is
// ignored, no-break spaces separate words like plain ones, and accented or Japanese letters count
// as letters. Names with nothing to take fall back to "P".
TEST(ProductInitialsTest, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Coca-Cola Zero", "CZ"},
      {"7up", "7"},
      {"   ", "P"},
      {"", "P"},
      {"!!!", "P"},
      {"crème brûlée maison", "CB"},
      {"(new) bread", "NB"},
      {"éclair", "É"},
      {"  tea\u00a0\u00a0time  ", "TT"},
      {"- 42 x", "4X"},
      {"Ölmühle", "Ö"},
      {"日本 茶", "日茶"},
      {"a\tb\nc", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(productInitials(c.name), c.want);
  }
}

// Built on the first call and shared by later ones. The application object is set up before the
// fonts are loaded.
std::shared_ptr<gui::Shaper> Faces() {
  static std::shared_ptr<gui::Shaper> shaper = [] {
    gui::testing::EnsureGuiApplication();
    std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
    return std::move(gui::Shaper::New(faces)).value();
  }();
  return shaper;
}

// Draws the tile once per theme and reads the frame back. The fills are looked up by colour, so
// finding exactly one of each also proves that border and inner tile were mixed from the right
// palette.
TEST(ProductImageFallbackTest, TileColoursAndInitialsPerTheme) {
  using components::Accent;
  using components::MixColor;
  const components::Palette light = components::LightPalette();
  const components::Palette dark = components::DarkPalette();
  struct Case {
    const char* name;
    components::Palette palette;
    gui::Color fill;
    gui::Color ink;
  } cases[] = {
      {"light", light, MixColor(light.Surface, Accent, 0.10f), components::AccentDeep},
      {"dark", dark, MixColor(dark.SurfaceElevated, Accent, 0.18f), components::AccentLight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two themes differ only in their background, so the palette has to follow from it.
    gui::Theme th{.Shaper = Faces(), .Bg = c.palette.Background};
    // At 2 pixels per dp the 56 dp tile is 112 pixels wide, its 8 dp corner 16, the 1 dp border 2
    // and the text of size 14 is 28. The inner tile then runs from 2 to 110 with a radius of 14.
    gui::testing::FrameRunner fr({400, 300}, gui::Metric{2, 2});
    gui::Dimensions d = fr.Frame([&](gui::Context& ctx) {
      gui::Dimensions got = ProductImageFallback(ctx, th, "Coca-Cola Zero", 56);
      EXPECT_EQ(got.Size, (gui::Point{112, 112}));
      return got;
    });
    EXPECT_EQ(d.Size, (gui::Point{112, 112}));
    const auto border = fr.FillsOf(MixColor(c.palette.Border, Accent, 0.30f));
    ASSERT_EQ(border.size(), 1u);
    EXPECT_EQ(border[0].Bounds, (gui::RectF{{0, 0}, {112, 112}}));
    EXPECT_EQ(border[0].Radii[0], 16);
    const auto fill = fr.FillsOf(c.fill);
    ASSERT_EQ(fill.size(), 1u);
    EXPECT_EQ(fill[0].Bounds, (gui::RectF{{2, 2}, {110, 110}}));
    EXPECT_EQ(fill[0].Radii[0], 14);
    const auto texts = fr.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].Text, "CZ");
    EXPECT_EQ(texts[0].Color, c.ink);
    EXPECT_EQ(texts[0].Weight, 700);
    EXPECT_EQ(texts[0].PixelSize, 28);
    ASSERT_FALSE(texts[0].Families.empty());
    EXPECT_EQ(texts[0].Families[0], "Schibsted Grotesk");
    // Centred on the tile.
    EXPECT_NEAR((texts[0].Bounds.Min.X + texts[0].Bounds.Max.X) / 2, 56, 1.5);
    // The middle of the 112-pixel tile is 56; the 1.5 pixels leave room for rounding and uneven
    // glyph bounds.
    EXPECT_NEAR((texts[0].Bounds.Min.Y + texts[0].Bounds.Max.Y) / 2, 56, 1.5);
  }
}

}  // namespace
}  // namespace viza::ui::imagecache::imagecache_test
