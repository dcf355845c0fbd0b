#include "internal/ui/mode_screen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/image/image.h"
#include "internal/store/settings.h"
#include "internal/store/store.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/centered_card.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui {
namespace {

using namespace std::chrono_literals;
using components::Accent;
using components::MixColor;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Point;
using gui::Spacing;

// A write that cannot get the connection in this time is given up and logged.
constexpr auto kWriteBound = 10s;

gui::Color WithAlpha(gui::Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

Dimensions Text(Context& ctx, const gui::Theme& th, const gui::TextStyle& st, std::string_view s) {
  return components::KitLabel(ctx, th, st, s);
}

gui::TextStyle Styled(const gui::Theme& th, float sp, int weight, gui::Color color,
                      std::string_view face, gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = components::KitStyle(th, sp, weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return st;
}

// A rounded fill with a 1-px ring of `border` around `fill`.
void Framed(Context& ctx, Point size, float radius, gui::Color border, gui::Color fill) {
  const gui::RectF outer = gui::RectOfSize(size);
  gui::FillShape(*ctx.Ops, border, gui::RoundedRectShape(outer, radius));
  const gui::RectF inner{{1, 1}, {float(size.X) - 1, float(size.Y) - 1}};
  if (!inner.Empty())
    gui::FillShape(*ctx.Ops, fill, gui::RoundedRectShape(inner, std::max(0.f, radius - 1)));
}

bool DecodeLogo(std::string_view png, gui::ImageRef& op, Point& size) {
  op = nullptr;
  size = {};
  auto img = base::DecodeImage(png);
  if (!img.ok() || img->width <= 0 || img->height <= 0) return false;
  op = gui::MakeImage(*img);
  size = {img->width, img->height};
  return true;
}

// Each row in order; one that fails is logged and the rest still written.
void WriteRows(store::Store& db, const base::Logger& logger,
               const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [key, value] : rows) {
    // Not cut short by a stop, which waits for it: a pick made just before
    // closing is kept.
    auto ctx = base::WithTimeout(base::Background(), kWriteBound);
    base::Status res = store::Settings(db).SetString(ctx.ctx, key, value);
    ctx.cancel();
    if (!res.ok()) {
      logger.Error(key == kSettingLastMode ? "failed to persist last mode"
                                           : "failed to persist remember mode",
                   {{"error", res.error()}});
    }
  }
}

std::string ReadSetting(store::Store& db, std::string_view key, bool& ok) {
  base::Result<std::optional<std::string>> value =
      store::Settings(db).GetString(base::Background(), key);
  ok = value.ok() && value->has_value();
  return ok ? **value : std::string();
}

}  // namespace

ModeScreen::ModeScreen(store::Store* db, gui::Frame* window, base::Logger logger, Options options)
    : db_(db), window_(window), logger_(std::move(logger)) {
  DecodeLogo(options.LogoPNG.empty() ? brand::WideLogoPNG() : options.LogoPNG, logoOp_, logoSize_);
  if (db_ == nullptr) return;
  bool ok = false;
  lastMode_ = ReadSetting(*db_, kSettingLastMode, ok);
  const std::string remember = ReadSetting(*db_, kSettingRememberMode, ok);
  if (ok && remember == "true") {
    remembered_ = true;
    rememberCheck_.Value = true;
    if (!lastMode_.empty()) chosen_ = lastMode_;
  }
  if (window_ != nullptr) {
    // Each row is bounded on its own; the action never gives the write up.
    write_ = std::make_unique<gui::Action<void>>(
        *window_, gui::ActionOptions{.Name = "Save the mode", .Deadline = {}, .Logger = logger_});
  }
}

ModeScreen::~ModeScreen() { Stop(); }

void ModeScreen::Stop() {
  if (write_) write_->Stop();
  if (db_ != nullptr && !toWrite_.empty()) WriteRows(*db_, logger_, std::exchange(toWrite_, {}));
}

std::unique_ptr<ModeScreen> NewModeScreen(store::Store* db, gui::Frame* window, base::Logger logger,
                                          ModeScreen::Options options) {
  return std::make_unique<ModeScreen>(db, window, std::move(logger), std::move(options));
}

AppMode ModeScreen::Chosen() {
  applyPendingReset();
  return std::exchange(chosen_, AppMode{});
}

void ModeScreen::Reset() {
  {
    std::lock_guard lk(resetMu_);
    resetPending_ = true;
  }
  if (window_ != nullptr) window_->Invalidate();
}

void ModeScreen::applyPendingReset() {
  {
    std::lock_guard lk(resetMu_);
    if (!std::exchange(resetPending_, false)) return;
  }
  chosen_.clear();
  remembered_ = false;
  rememberCheck_.Value = false;
  persistRemember(false);
}

void ModeScreen::handleClicks(Context& ctx) {
  const bool picked = checkoutBtn_.Clicked(ctx) ? (pick(kModeCheckout), true)
                      : toolsBtn_.Clicked(ctx)  ? (pick(kModeTools), true)
                                                : false;
  // The window takes the choice at its next frame: ask for it now, not at
  // the next key or pointer move, so the chosen mode shows at once and its
  // first screen has the first key typed.
  if (picked) ctx.Invalidate();
}

void ModeScreen::pick(std::string_view mode) {
  chosen_ = std::string(mode);
  persistLastMode(mode);
  persistRemember(rememberCheck_.Value);
}

void ModeScreen::persistLastMode(std::string_view mode) {
  if (db_ == nullptr) return;
  lastMode_ = std::string(mode);
  enqueueWrite(kSettingLastMode, std::string(mode));
}

void ModeScreen::persistRemember(bool remember) {
  if (db_ == nullptr) return;
  enqueueWrite(kSettingRememberMode, remember ? "true" : "false");
}

void ModeScreen::enqueueWrite(std::string_view key, std::string value) {
  toWrite_.emplace_back(std::string(key), std::move(value));
  writePending();
}

void ModeScreen::writePending() {
  if (!write_ || write_->Busy() || toWrite_.empty()) return;
  write_->Run(
      {"mode_settings", "Mode"},
      [db = db_, logger = logger_, rows = std::exchange(toWrite_, {})](
          const base::Context&, const std::string&) -> base::Status {
        WriteRows(*db, logger, rows);
        return {};
      },
      // Rows queued meanwhile go next, in order.
      [this](gui::Outcome<void>) { writePending(); });
}

Dimensions ModeScreen::Layout(Context& ctx, const gui::Theme& th) {
  applyPendingReset();
  handleClicks(ctx);

  const float v = entryFX_.Value(ctx, 1, 220ms);
  const int slide = gui::RoundPx(ctx.Metric.DpF(10) * (1 - v));
  return CenteredCard(
      ctx, kModeCardMaxWidthDp, [&](Context& c) { return layoutCard(c, th); }, slide, &cardScroll_);
}

Dimensions ModeScreen::layoutCard(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::PaletteFor(th);
  const bool compact = ctx.Constraints.Max.X < ctx.Dp(kModeCompactBelowDp);
  const float inset = compact ? 24 : 36;

  auto content = [&](Context& c) {
    auto logo = [&](Context& k) { return layoutLogo(k); };
    auto title = [&](Context& k) {
      return Text(k, th,
                  Styled(th, 25, components::kWeightBold, th.Fg, gui::kDisplayFace,
                         gui::TextAlign::kMiddle),
                  "Select mode");
    };
    auto subtitle = [&](Context& k) {
      return Text(
          k, th,
          Styled(th, 14, components::kWeightRegular, p.TextSecondary, {}, gui::TextAlign::kMiddle),
          "Choose how you want to use this terminal");
    };
    auto options = [&](Context& k) { return layoutModeOptions(k, th, compact); };
    auto footer = [&](Context& k) { return layoutFooter(k, th, compact); };
    gui::Spacer g20{0, 20}, g8{0, 8}, g24{0, 24}, g24b{0, 24};
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
        c,
        {gui::Rigid(logo), gui::Rigid(g20), gui::Rigid(title), gui::Rigid(g8), gui::Rigid(subtitle),
         gui::Rigid(g24), gui::Rigid(options), gui::Rigid(g24b), gui::Rigid(footer)});
  };

  gui::Macro m = ctx.Ops->Record();
  const Dimensions body = gui::Inset::Uniform(inset).Layout(ctx, content);
  const gui::CallOp call = m.Stop();
  const Point size = ctx.Constraints.Constrain(body.Size);
  const float radius = float(ctx.Dp(20));

  gui::Color shadow = p.ShadowColor;
  shadow.A = std::uint8_t(shadow.A * 128 / 255);
  const int drop = ctx.Dp(4);
  gui::FillShape(*ctx.Ops, shadow,
                 gui::RoundedRectShape(
                     gui::RectF{{0, float(drop)}, {float(size.X), float(size.Y + drop)}}, radius));
  Framed(ctx, size, radius, p.Border, p.Surface);
  call.Add(*ctx.Ops);
  return {size, 0};
}

Dimensions ModeScreen::layoutLogo(Context& ctx) {
  if (!logoOp_ || logoSize_.X <= 0) return {};
  const int w = std::min(ctx.Dp(136), ctx.Constraints.Max.X);
  const int h = int(std::lround(double(w) * logoSize_.Y / logoSize_.X));
  gui::DrawImage(*ctx.Ops, logoOp_, gui::RectF{{0, 0}, {float(w), float(h)}});
  return {{w, h}, 0};
}

Dimensions ModeScreen::layoutModeOptions(Context& ctx, const gui::Theme& th, bool compact) {
  auto checkout = [&](Context& c) { return layoutModeCard(c, th, compact, true); };
  auto tools = [&](Context& c) { return layoutModeCard(c, th, compact, false); };
  if (compact) {
    gui::Spacer gap{0, 12};
    return Flex{Axis::kVertical}.Layout(ctx,
                                        {gui::Rigid(checkout), gui::Rigid(gap), gui::Rigid(tools)});
  }
  auto left = [&](Context& c) { return gui::Inset{0, 6, 0, 0}.Layout(c, checkout); };
  auto right = [&](Context& c) { return gui::Inset{0, 0, 0, 6}.Layout(c, tools); };
  return Flex{Axis::kHorizontal}.Layout(ctx, {gui::Flexed(1, left), gui::Flexed(1, right)});
}

Dimensions ModeScreen::layoutModeCard(Context& ctx, const gui::Theme& th, bool compact,
                                      bool checkout) {
  gui::Clickable& btn = checkout ? checkoutBtn_ : toolsBtn_;
  components::InteractionMotion& fx = checkout ? checkoutFX_ : toolsFX_;
  const bool last = lastMode_ == (checkout ? kModeCheckout : kModeTools);
  const std::string_view glyph = checkout ? "C" : "T";
  const std::string_view title = checkout ? "Checkout" : "Tools";
  const std::string_view desc = checkout
                                    ? "Till & point of sale. Staff sign in to ring up orders."
                                    : "Back office: label printing, stock & admin. No sign-in.";
  const components::Palette p = components::PaletteFor(th);
  const Point size{ctx.Constraints.Max.X, ctx.Dp(compact ? 156 : 164)};

  auto face = [&](Context& c) {
    const auto [hv, pr] = fx.Update(c, btn.Hovered(), btn.Pressed());
    gui::Color border = p.Border;
    gui::Color fill = p.Surface;
    if (last) {
      border = MixColor(border, Accent, 0.48f);
      fill = MixColor(fill, Accent, 0.075f);
    }
    border = MixColor(border, Accent, 0.35f * hv);
    fill = MixColor(fill, components::RowHoverBg(th), 0.4f * hv);
    const float lift = c.Metric.DpF(2) * hv * (1 - pr);

    gui::OpStack up = gui::PushTransform(*c.Ops, gui::Affine{1, 1, 0, -lift});
    const float radius = float(c.Dp(14));
    Framed(c, size, radius, border, fill);
    if (last) {
      const float barH = float(c.Dp(3));
      gui::FillShape(
          *c.Ops, Accent,
          gui::RoundedRectShape(gui::RectF{{float(c.Dp(16)), 0}, {float(size.X - c.Dp(16)), barH}},
                                barH / 2));
    }
    auto tile = [&](Context& k) {
      const Point t{k.Dp(44), k.Dp(44)};
      gui::FillShape(*k.Ops, WithAlpha(Accent, last ? 46 : 26),
                     gui::RoundedRectShape(gui::RectOfSize(t), float(k.Dp(12))));
      Context in = k;
      in.Constraints = gui::Constraints::Exact(t);
      auto letter = [&](Context& q) {
        return Text(q, th, Styled(th, 20, components::kWeightBold, Accent, gui::kDisplayFace),
                    glyph);
      };
      gui::Stack{gui::Direction::kCenter}.Layout(in, {gui::Expanded([&](Context& q) {
                                                        return Dimensions{q.Constraints.Min, 0};
                                                      }),
                                                      gui::Stacked(letter)});
      return Dimensions{t, 0};
    };
    auto pill = [&](Context& k) {
      const Point reserve{k.Dp(68), k.Dp(24)};
      if (!last) return Dimensions{reserve, 0};
      const gui::TextStyle st = Styled(th, 9, components::kWeightSemibold, Accent, gui::kMonoFace);
      gui::Macro mm = k.Ops->Record();
      Context measure = k;
      measure.Constraints = gui::Constraints{{0, 0}, k.Constraints.Max};
      const Dimensions td = Text(measure, th, st, "Last used");
      const gui::CallOp text = mm.Stop();
      const Point ps{std::max(reserve.X, td.Size.X + k.Dp(16)), std::max(reserve.Y, td.Size.Y)};
      gui::FillShape(*k.Ops, WithAlpha(Accent, 20),
                     gui::RoundedRectShape(gui::RectOfSize(ps), float(k.Dp(6))));
      gui::OpStack o = gui::PushOffset(*k.Ops, {(ps.X - td.Size.X) / 2, (ps.Y - td.Size.Y) / 2});
      text.Add(*k.Ops);
      o.Pop();
      return Dimensions{ps, 0};
    };
    auto header = [&](Context& k) {
      return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
          k, {gui::Rigid(tile), gui::Rigid(pill)});
    };
    auto titleW = [&](Context& k) {
      return Text(k, th, Styled(th, 16, components::kWeightBold, th.Fg, gui::kDisplayFace), title);
    };
    auto descW = [&](Context& k) {
      return Text(k, th, Styled(th, 12, components::kWeightRegular, p.TextSecondary, {}), desc);
    };
    auto column = [&](Context& k) {
      gui::Spacer g14{0, 14}, g4{0, 4};
      return Flex{Axis::kVertical}.Layout(
          k, {gui::Rigid(header), gui::Rigid(g14), gui::Rigid(titleW), gui::Rigid(g4),
              gui::Rigid(descW)});
    };
    Context in = c;
    in.Constraints = gui::Constraints::Exact(size);
    gui::Inset{16, 18, 16, 18}.Layout(in, column);
    up.Pop();
    return Dimensions{size, 0};
  };

  Context cc = ctx;
  cc.Constraints = gui::Constraints::Exact(size);
  components::SurfaceClickable(cc, btn, face);
  return {size, 0};
}

Dimensions ModeScreen::layoutFooter(Context& ctx, const gui::Theme& th, bool compact) {
  const components::Palette p = components::PaletteFor(th);
  auto divider = [&](Context& c) { return components::Divider(c, th); };
  auto note = [&](Context& c) {
    return Text(c, th, Styled(th, 12, components::kWeightRegular, p.TextSecondary, {}),
                "Both modes use this device's store connection.");
  };
  auto check = [&](Context& c) {
    // The box's label takes the theme's body style: a theme of the footer's
    // size and colour gives it 13 sp in the secondary text colour.
    gui::Theme small = th;
    small.TextSize = 13;
    small.Fg = p.TextSecondary;
    return rememberCheck_.Layout(c, small, "Remember my selection", Accent);
  };
  auto row = [&](Context& c) {
    if (compact) {
      gui::Spacer g8{0, 8};
      return Flex{Axis::kVertical}.Layout(c, {gui::Rigid(note), gui::Rigid(g8), gui::Rigid(check)});
    }
    gui::Spacer g20{20, 0};
    return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
        c, {gui::Flexed(1, note), gui::Rigid(g20), gui::Rigid(check)});
  };
  gui::Spacer g12{0, 12};
  Context full = ctx;
  full.Constraints.Min.X = ctx.Constraints.Max.X;
  return Flex{Axis::kVertical}.Layout(full,
                                      {gui::Rigid(divider), gui::Rigid(g12), gui::Rigid(row)});
}

}  // namespace viza::ui
