/*
 * Turns a count of pending orders into a tray icon and tooltip, and runs the tray's menu. A count
 * arrives from the bus, is reduced to a short label, drawn on the decoded mark or fetched from the
 * cache, and set on the tray under the state's lock. Menu clicks take another path: the tray
 * callback only queues them, and one menu task takes them off in order and calls the host.
 * SetupTray builds the icon and starts the tray, whose ready callback fills in the menu and starts
 * that task. Ending sets the ended flag first, so later updates are dropped before the tray goes
 * away.
 */
#include "internal/ui/tray_badge.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "internal/modules/incoming_orders/tracker.h"
#include "internal/modules/telemetry/telemetry.h"
#include "internal/ui/brand/brand.h"

namespace viza::ui {
namespace {

constexpr std::string_view kRunning = "Brisko Viza \u2014 Running";
// A mute still on when it should have ended is looked at again this often.
constexpr auto kMuteRecheckAgain = std::chrono::seconds(5);

// Rows top to bottom; bit 2 is the left column.
struct Glyph {
  char ch;
  std::uint8_t rows[5];
};
// Each row is a three-bit mask: 6 is binary 110, so the left and middle pixels are lit.
constexpr Glyph kDigitFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'+', {0, 2, 7, 2, 0}},
};

const Glyph* GlyphOf(char c) {
  for (const Glyph& g : kDigitFont) {
    if (g.ch == c) return &g;
  }
  return nullptr;
}

// Writes one pixel from a 0xRRGGBBAA value, replacing what was there without blending. Coordinates
// outside the image are dropped, so callers may draw shapes that run over the edge of a small
// icon.
void SetPixel(base::Image& img, int x, int y, std::uint32_t rgba) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  // The row offset is widened before multiplying, so it is not computed in int; each pixel takes
  // four bytes.
  std::uint8_t* px = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  px[0] = static_cast<std::uint8_t>(rgba >> 24);
  px[1] = static_cast<std::uint8_t>(rgba >> 16);
  px[2] = static_cast<std::uint8_t>(rgba >> 8);
  px[3] = static_cast<std::uint8_t>(rgba);
}

// A view over the same memory, not a copy, so the string behind it must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace {
class funcOrders final : public TrayOrders {
 public:
  explicit funcOrders(TrayOrderFuncs f) : f_(std::move(f)) {}
  bool IsMuted() override { return f_.IsMuted ? f_.IsMuted() : false; }
  void SetMuted(bool muted) override {
    if (f_.SetMuted) f_.SetMuted(muted);
  }
  void OpenDisplayPanel() override {
    if (f_.OpenDisplayPanel) f_.OpenDisplayPanel();
  }

 private:
  TrayOrderFuncs f_;
};
}  // namespace

std::shared_ptr<TrayOrders> NewTrayOrders(TrayOrderFuncs funcs) {
  return std::make_shared<funcOrders>(std::move(funcs));
}

std::string muteMenuTitle(bool muted) {
  if (muted) return "Unmute Sounds";
  return fmt::format("Mute Sounds ({} min)", kMuteMinutes);
}

std::string trayTooltip(std::int64_t count) {
  if (count <= 0) return std::string(kRunning);
  if (count == 1) return "Brisko Viza \u2014 1 order needing attention";
  // The noun is passed without its plural ending, which the format adds: a count of 12 gives "12
  // orders needing attention" while the badge shows "9+".
  return fmt::format("Brisko Viza \u2014 {} {}s needing attention", count, "order");
}

std::string badgeLabel(std::int64_t count) {
  if (count <= 0) return {};
  if (count >= 10) return "9+";
  return std::to_string(count);
}

void drawDigitLabel(base::Image& img, int cx, int cy, int r, std::string_view label,
                    std::uint32_t rgba) {
  const int s = std::max(static_cast<int>(0.25 * r), 1);
  std::vector<const Glyph*> glyphs;
  for (char c : label) {
    // Unknown characters are left out before the width is computed, so the remaining glyphs are
    // still centred.
    if (const Glyph* g = GlyphOf(c)) glyphs.push_back(g);
  }
  const int n = static_cast<int>(glyphs.size());
  if (n == 0) return;
  // A label of n glyphs is 4n - 1 cells wide: three per glyph and one gap between neighbours. With
  // r = 11 and "9+", s is 2 and the width 14 pixels, so drawing starts 7 left of cx and 5 above
  // cy.
  const int x0 = cx - s * (4 * n - 1) / 2;
  const int y0 = cy - 5 * s / 2;
  for (int k = 0; k < n; ++k) {
    const int x = x0 + 4 * s * k;
    for (int l = 0; l < 5; ++l) {
      for (int m = 0; m < 3; ++m) {
        // Column 0 tests bit 2, the leftmost; each lit bit becomes an s by s block.
        if ((glyphs[k]->rows[l] >> (2 - m) & 1) == 0) continue;
        for (int by = 0; by < s; ++by) {
          for (int bx = 0; bx < s; ++bx) SetPixel(img, x + m * s + bx, y0 + l * s + by, rgba);
        }
      }
    }
  }
}

base::Result<std::string> generateBadgeIcon(const base::Image& base, std::string_view label) {
  base::Image img = base;
  const int w = img.width;
  // The radius is 18% of the width, but at least 6 so the label stays drawable. A 64-pixel icon
  // gives 11.52, cut to 11; a 16-pixel one gives the minimum.
  const int r = static_cast<int>(std::max(0.18 * w, 6.0));
  // One pixel is kept free above the disc, and its right edge falls on the last column: at width
  // 64 and r = 11, cx is 52 and the disc spans columns 41 to 63 and rows 1 to 23.
  const int cx = w - r - 1;
  const int cy = r + 1;
  // Appends a full alpha byte to the RGB constant, giving 0xDC2626FF.
  const std::uint32_t red = kBadgeRed << 8 | 0xFF;
  for (int y = 1; y <= 2 * r + 1; ++y) {
    for (int x = w - 2 * r - 1; x <= w - 1; ++x) {
      const int dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy <= r * r) SetPixel(img, x, y, red);
    }
  }
  drawDigitLabel(img, cx, cy, r, label, 0xFFFFFFFF);
  return base::EncodePNG(img);
}

BadgeIcons::BadgeIcons(std::string_view basePNG) : basePNG_(basePNG) {}

void BadgeIcons::loadBaseIcon() {
  // Decoding is tried once, and a failure leaves base_ empty for good. After this call base_ no
  // longer changes, which is why it is read without mu_.
  std::call_once(once_, [&] {
    auto img = base::DecodeImage(basePNG_);
    if (img.ok() && img->width > 0 && img->height > 0) base_ = std::move(*img);
  });
}

bool BadgeIcons::Decoded() {
  loadBaseIcon();
  return base_.has_value();
}

int BadgeIcons::Generated() const {
  std::lock_guard lock(mu_);
  return generated_;
}

std::string_view BadgeIcons::IconFor(std::int64_t count) {
  loadBaseIcon();
  if (!base_ || count <= 0) return basePNG_;
  const std::string label = badgeLabel(count);
  // Held while drawing too, so two threads asking for the same new label do not both draw it.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(label); it != cache_.end()) return it->second;
  auto png = generateBadgeIcon(*base_, label);
  // Counts drawing attempts, including one whose encoding fails.
  ++generated_;
  // An image that does not encode leaves the plain icon; nothing is cached,
  // so the next count tries again.
  if (!png.ok()) return basePNG_;
  // The returned view points into the map's own string. Entries are never erased, and an
  // unordered_map keeps its elements in place when it rehashes, so earlier views stay valid as
  // labels are added.
  return cache_.emplace(label, std::move(*png)).first->second;
}

BadgeIcons& processBadgeIcons() {
  static BadgeIcons icons(brand::SquareMarkPNG());
  return icons;
}

std::string_view TrayIconWithBadge(std::int64_t count) {
  return processBadgeIcons().IconFor(count);
}

enum class menuClick { kShow, kOpen, kMute, kQuit, kMuteRecheck };

struct TrayIcon::State {
  TrayHost host;
  // Guards every call into the tray and its items, and ended: once ended
  // is set nothing reaches the tray, which is then destroyed.
  std::mutex mu;
  std::unique_ptr<gui::Tray> tray;
  bool ended = false;
  std::shared_ptr<gui::TrayItem> mute;
  events::Unsubscribe unsubscribe;

  std::mutex clickMu;
  std::condition_variable clickCV;
  std::deque<menuClick> clicks;
  bool stopMenu = false;
  // When a mute made from the menu runs out on its own; only the menu task
  // reads and sets it.
  std::optional<std::chrono::steady_clock::time_point> recheckAt;

  // Called from the tray's callbacks; it only queues, so host functions run on the menu task and
  // do not hold up the tray.
  void push(menuClick c) {
    std::lock_guard lock(clickMu);
    clicks.push_back(c);
    clickCV.notify_one();
  }
  // The next click, or kMuteRecheck once `recheckAt` has passed; none once
  // the tray has ended.
  std::optional<menuClick> next() {
    std::unique_lock lock(clickMu);
    auto ready = [&] { return stopMenu || !clicks.empty(); };
    if (recheckAt) {
      // False means the deadline passed with nothing queued and no stop. A waiting click therefore
      // goes ahead of an overdue recheck, which comes once the queue is empty. The deadline is
      // cleared so that it fires once.
      if (!clickCV.wait_until(lock, *recheckAt, ready)) {
        recheckAt.reset();
        return menuClick::kMuteRecheck;
      }
    } else {
      clickCV.wait(lock, ready);
    }
    // Stopping wins over clicks still in the queue; those are dropped.
    if (stopMenu) return std::nullopt;
    menuClick c = clicks.front();
    clicks.pop_front();
    return c;
  }

  void setBadge(std::int64_t count) {
    // Fetched before taking mu, so drawing and encoding a new badge does not hold up other tray
    // calls.
    const std::string_view png = TrayIconWithBadge(count);
    std::lock_guard lock(mu);
    if (ended || !tray) return;
    tray->SetIcon(Bytes(png));
    tray->SetTooltip(trayTooltip(count));
  }

  void setMuteTitle(bool muted) {
    std::lock_guard lock(mu);
    if (!ended && mute) mute->SetTitle(muteMenuTitle(muted));
  }

  void menuHandler() {
    while (auto c = next()) {
      switch (*c) {
        case menuClick::kQuit:
          if (host.Shutdown) host.Shutdown();
          return;
        case menuClick::kMute:
          if (host.Orders) {
            // The current state is asked for, not remembered from the last click, so a mute that
            // has already run out is switched on again, not off.
            const bool muted = !host.Orders->IsMuted();
            host.Orders->SetMuted(muted);
            setMuteTitle(muted);
            // The mute ends by itself: the title then follows, so it never
            // offers to unmute sounds that are already back.
            if (muted) {
              recheckAt = std::chrono::steady_clock::now() + host.MuteLasts;
            } else {
              recheckAt.reset();
            }
          }
          break;
        case menuClick::kMuteRecheck:
          // Orders needs no null check here: a recheck is scheduled only after a mute click that
          // found it set.
          if (host.Orders->IsMuted()) {
            recheckAt = std::chrono::steady_clock::now() + kMuteRecheckAgain;
          } else {
            setMuteTitle(false);
          }
          break;
        case menuClick::kOpen:
          if (host.Orders) host.Orders->OpenDisplayPanel();
          break;
        case menuClick::kShow:
          if (host.Show) host.Show();
          break;
      }
    }
  }
};

namespace {

void onTrayReady(const std::shared_ptr<TrayIcon::State>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->ended || !s->tray) return;
    gui::Tray& t = *s->tray;
    const std::string_view png = TrayIconWithBadge(0);
    t.SetIcon(Bytes(png));
    t.SetTooltip(kRunning);
    // The tray and the bus keep these callbacks, and the state owns the tray; a shared pointer in
    // them would form a cycle that keeps the state alive.
    std::weak_ptr<TrayIcon::State> w = s;
    auto onClick = [w](menuClick c) {
      return [w, c] {
        if (auto st = w.lock()) st->push(c);
      };
    };
    // Subscribed before the menu is built: the handler waits for this lock,
    // so a count published meanwhile lands after the plain icon, and none
    // published once the menu shows is missed.
    if (s->host.Orders && s->host.Bus) {
      s->unsubscribe = s->host.Bus->Subscribe(
          incoming_orders::kTopicActionableChanged,
          [w](const base::Context&, const incoming_orders::ActionableChangedPayload& p) {
            if (auto st = w.lock()) st->setBadge(p.Count);
            return base::OkStatus();
          });
    }
    t.AddMenuItem("Show", "Show the Brisko Viza window")->OnClicked(onClick(menuClick::kShow));
    t.AddSeparator();
    t.AddMenuItem("Open Incoming Orders", "Open the incoming orders display")
        ->OnClicked(onClick(menuClick::kOpen));
    s->mute = t.AddMenuItem(muteMenuTitle(false),
                            "Temporarily mute order sounds; they come back on their own");
    s->mute->OnClicked(onClick(menuClick::kMute));
    t.AddSeparator();
    t.AddMenuItem("Quit", "Quit Brisko Viza")->OnClicked(onClick(menuClick::kQuit));
  }
  // The task holds a shared pointer, so the state lasts until the handler returns. If End runs
  // before the task starts, stopMenu is already set and the first next() returns none.
  telemetry::SafeGo(base::Background(), s->host.Logger, "tray.menuHandler",
                    [s] { s->menuHandler(); });
}

}  // namespace

TrayIcon::TrayIcon(std::unique_ptr<gui::Tray> tray, TrayHost host)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->tray = std::move(tray);
}

TrayIcon::~TrayIcon() {
  End();
  std::lock_guard endLock(endMu_);
  std::lock_guard lock(state_->mu);
  // Destroyed here explicitly, because the menu task may still hold the state after this object is
  // gone.
  state_->tray.reset();
}

void TrayIcon::End() {
  std::lock_guard endLock(endMu_);
  events::Unsubscribe unsub;
  gui::Tray* tray = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    // Taken out under the lock but called after it is released, since a badge handler in progress
    // may be waiting for mu. From here on such a handler sees ended and returns.
    unsub = std::move(state_->unsubscribe);
    tray = state_->tray.get();
  }
  if (unsub) unsub();
  {
    // Set under clickMu so the menu task cannot miss the wake-up between testing its condition and
    // sleeping. The task is signalled, not joined, so a shutdown called from a Quit click does not
    // wait here for itself.
    std::lock_guard lock(state_->clickMu);
    state_->stopMenu = true;
    state_->clickCV.notify_all();
  }
  // Still owned by state_: only the destructor, after End, destroys it.
  if (tray) tray->End();
}

std::unique_ptr<TrayIcon> SetupTray(std::unique_ptr<gui::Tray> tray, TrayHost host) {
  // Copied first because host is moved into the icon below, while the log lines come after.
  const base::Logger logger = host.Logger;
  if (!tray) {
    logger.Info("no system tray, continuing without tray");
    return nullptr;
  }
  gui::Tray* raw = tray.get();
  auto icon = std::make_unique<TrayIcon>(std::move(tray), std::move(host));
  // A ready callback that arrives after the icon has been destroyed finds no state, or one already
  // ended, and does nothing.
  std::weak_ptr<TrayIcon::State> w = icon->state_;
  try {
    raw->Start(
        [w] {
          if (auto s = w.lock()) onTrayReady(s);
        },
        [] {});
  } catch (const std::exception& e) {
    logger.Error("systray setup panicked, continuing without tray",
                 {{"error", std::string(e.what())}});
    // Returning destroys the icon, whose destructor ends and frees the tray that failed to start.
    return nullptr;
  } catch (...) {
    logger.Error("systray setup panicked, continuing without tray", {{"error", "unknown"}});
    return nullptr;
  }
  logger.Debug("systray initialized");
  return icon;
}

}  // namespace viza::ui
