/*
 * Turns one incoming order and a clock reading into the words on its card and the operations that
 * draw it. The text functions each take the entry, and `now` where the answer depends on time, so
 * a caller can ask them for the same moment that a frame is drawn at. layoutOrderCard gathers
 * their results first, lays out the row from nested closures that capture those results by
 * reference, and paints the background last, once the height is known. Empty strings and zero
 * counts are the signal between the two halves: the layout gives such a part no space.
 */
#include "internal/ui/panels/incoming_orders/order_card.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/money.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/incoming_banner.h"

namespace viza::ui::incoming_screen {
namespace {

using components::Color;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;
using ::viza::incoming_orders::IncomingOrderEntry;

constexpr Color kUnresolvedAccent = gui::Rgb(0xF0A93B);
constexpr Color kAcknowledgeAccent = gui::Rgb(0x6366F1);
constexpr Color kStatusGrey = gui::Rgb(0x6B7280);

// Sizes are relative to a base of 16, so 12 gives three quarters of the theme's TextSize and
// follows the theme when that changes. MaxLines of 1 keeps a long reference or customer name from
// making the card taller.
Dimensions Label(Context& ctx, const gui::Theme& th, float sizeSp, int weight, Color color,
                 std::string_view text, gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = components::KitStyle(th, th.TextSize * sizeSp / 16, weight, color, align);
  st.MaxLines = 1;
  return components::KitLabel(ctx, th, st, text);
}

// The creation time as the hints read it; none when it does not read.
std::optional<base::Time> placedAt(const IncomingOrderEntry& e) {
  // An empty time and one that fails to parse give the same result, so callers have a single
  // fallback case.
  if (e.CreatedAt.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(e.CreatedAt);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// HasUnread is checked before ThreadRef is dereferenced. The 64-bit count is capped at the largest
// int before the cast, so a huge count cannot wrap to a negative one, which the layout would take
// as no badge.
int unreadCount(const IncomingOrderEntry& e) {
  if (!e.HasUnread()) return 0;
  return static_cast<int>(
      std::min<std::int64_t>(e.ThreadRef->UnreadCount, std::numeric_limits<int>::max()));
}

}  // namespace

statusBadge statusBadgeOf(std::string_view status) {
  struct Row {
    std::string_view key;
    std::string_view text;
    std::uint32_t rgb;
  };
  static constexpr Row kRows[] = {
      {"pending_acceptance", "Pending", 0xF59E0B},
      {"accepted", "Accepted", 0x10B981},
      {"modified", "Modified", 0x10B981},
      {"rejected", "Rejected", 0xEF4444},
      {"acknowledged", "Acknowledged", 0x6366F1},
      {"expired", "Expired", 0x6B7280},
      {"needs_attention", "Needs Attention", 0x6B7280},
      {"pending_modification", "Awaiting Customer", 0x6B7280},
  };
  for (const Row& r : kRows) {
    if (r.key == status) return {std::string(r.text), gui::Rgb(r.rgb)};
  }
  // An empty status also ends here and keeps its empty text, which is what makes layoutOrderCard
  // leave the pill out.
  return {std::string(status), kStatusGrey};
}

std::string orderAge(const IncomingOrderEntry& e, base::Time now) {
  const std::optional<base::Time> placed = placedAt(e);
  if (!placed) return e.TimeSincePlaced;
  using namespace std::chrono;
  // The limits below are tested on the exact age and the casts cut off the remainder, so 3599 s is
  // "59 min ago" and 3600 s is "1 hr ago". A negative age passes the first test. The tests must
  // stay in ascending order.
  const auto age = now - *placed;
  if (age < 60s) return "just now";
  if (age < 60min) return fmt::format("{} min ago", duration_cast<minutes>(age).count());
  if (age < 24h) return fmt::format("{} hr ago", duration_cast<hours>(age).count());
  const auto n = duration_cast<days>(age).count();
  return n == 1 ? std::string("1 day ago") : fmt::format("{} days ago", n);
}

// Takes the earlier of two moments: the next change of the age text and the acknowledgement
// deadline. An order placed 72 h and 5 s ago next changes in 24 h less 5 s, when "3 days ago"
// becomes "4 days ago". Without a readable creation time only the deadline can count.
std::optional<base::Time> orderCardChangesAt(const IncomingOrderEntry& e, base::Time now) {
  std::optional<base::Time> next;
  if (const std::optional<base::Time> placed = placedAt(e)) {
    next = now + components::AgeTextChangesIn(now - *placed, std::chrono::hours(24));
  }
  // A deadline at or before `now` is skipped, since the result has to lie after `now`.
  if (const std::optional<base::Time> by = e.AcknowledgeBy(); by && *by > now) {
    if (!next || *by < *next) next = by;
  }
  return next;
}

std::string orderCardSubtitle(const IncomingOrderEntry& e, base::Time now) {
  std::vector<std::string> parts;
  if (!e.CustomerName.empty()) parts.push_back(e.CustomerName);
  if (std::string age = orderAge(e, now); !age.empty()) parts.push_back(std::move(age));
  // A time that does not read comes back unchanged and is left out.
  if (std::string placed = components::FormatTimestamp(e.CreatedAt);
      !placed.empty() && placed != e.CreatedAt) {
    parts.push_back(std::move(placed));
  }
  if (parts.empty()) return "\u2014";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += "  \u00b7  ";
    out += parts[i];
  }
  return out;
}

std::string orderCardHint(const IncomingOrderEntry& e, base::Time now) {
  // The two statuses are tested before the capabilities, so an order in "needs_attention" that can
  // still be accepted reads "Stock conflict", not "Needs accepting".
  if (e.Status == "needs_attention") return "Stock conflict";
  if (e.Status == "pending_modification") return "Awaiting customer";
  if (e.Capabilities.CanAccept) return "Needs accepting";
  if (e.NeedsAcknowledgement(now)) return "Needs acknowledging";
  return "";
}

// Depends on the order alone, not on the clock. Whether the accent is painted at all is decided by
// NeedsAction in layoutOrderCard.
Color orderCardAccent(const IncomingOrderEntry& e) {
  return e.IsUnresolved() ? kUnresolvedAccent : kAcknowledgeAccent;
}

std::string itemCountText(std::int64_t count) {
  if (count <= 0) return "";
  if (count == 1) return "1 item";
  return std::to_string(count) + " items";
}

// Works in three steps: prepare the texts, record the laid-out content into a macro to learn its
// height, then paint fill and stripe at that height and replay the content over them. `card` and
// `badge` must be separate clickables, because the badge's area lies inside the card's.
Dimensions layoutOrderCard(Context& ctx, const gui::Theme& th, gui::Clickable& card,
                           gui::Clickable& badge, const IncomingOrderEntry& e, base::Time now) {
  const components::Palette p = components::PaletteFor(th);
  const bool highlighted = e.NeedsAction(now);
  const Color accent = orderCardAccent(e);
  const std::string subtitle = orderCardSubtitle(e, now);
  const std::string hint = orderCardHint(e, now);
  const std::string amount = base::FormatMoneyFixed(e.Total.text, e.Currency);
  const std::string items = itemCountText(e.ItemCount);
  const channelBadge channel = channelBadgeOf(e.Channel);
  const statusBadge status = statusBadgeOf(e.Status);
  const int unread = unreadCount(e);

  auto content = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return gui::Inset{14, 16, 14, 16}.Layout(c, [&](Context& in) {
      // Set again inside the inset, so that the row fills the width left by the padding instead of
      // shrinking to its content.
      in.Constraints.Min.X = in.Constraints.Max.X;
      auto title = [&](Context& t) {
        auto ref = [&](Context& k) {
          return Label(k, th, 16, components::kWeightBold, th.Fg, e.Reference);
        };
        // A row without a channel or status shows no empty pill for it.
        auto chan = [&](Context& k) -> Dimensions {
          if (channel.Text.empty()) return {};
          return gui::Inset{0, 0, 0, 10}.Layout(k, [&](Context& b) {
            return components::StatusBadge(b, th, channel.Text, channel.Color);
          });
        };
        auto stat = [&](Context& k) -> Dimensions {
          if (status.Text.empty()) return {};
          return gui::Inset{0, 0, 0, 6}.Layout(k, [&](Context& b) {
            return components::StatusBadge(b, th, status.Text, status.Color);
          });
        };
        auto chat = [&](Context& k) -> Dimensions {
          if (unread <= 0) return {};
          return gui::Inset{0, 0, 0, 6}.Layout(k, [&](Context& b) {
            // Its own hand-cursor area, at the pill's size: the card stays one row tall.
            return badge.Layout(
                b, [&](Context& x) { return components::UnreadBadge(x, th, unread); },
                "Reply on your phone");
          });
        };
        return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
            t, {gui::Rigid(ref), gui::Rigid(chan), gui::Rigid(stat), gui::Rigid(chat)});
      };
      auto sub = [&](Context& k) {
        return gui::Inset{4, 0, 0, 0}.Layout(k, [&](Context& s) {
          return Label(s, th, 12, components::kWeightRegular, p.TextSecondary, subtitle);
        });
      };
      auto text = [&](Context& k) {
        return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
            k, {gui::Rigid(title), gui::Rigid(sub)});
      };
      auto money = [&](Context& k) {
        // A minimum width lets the money columns of different cards line up. It is capped at the
        // space available, so the minimum never exceeds the maximum on a narrow card.
        k.Constraints.Min.X = std::min(k.Dp(140), k.Constraints.Max.X);
        // Each line at its own width, right-aligned in the column.
        auto a = [&](Context& l) {
          l.Constraints.Min.X = 0;
          return Label(l, th, 16, components::kWeightSemibold, th.Fg, amount);
        };
        auto n = [&](Context& l) -> Dimensions {
          if (items.empty()) return {};
          l.Constraints.Min.X = 0;
          return Label(l, th, 12, components::kWeightRegular, p.TextTertiary, items);
        };
        return Flex{Axis::kVertical, Spacing::kStart, Alignment::kEnd}.Layout(
            k, {gui::Rigid(a), gui::Rigid(n)});
      };
      auto hintCol = [&](Context& k) -> Dimensions {
        // Without a hint the column takes no width, not even its inset, and the text column gains
        // that space.
        if (hint.empty()) return {};
        return gui::Inset{0, 0, 0, 20}.Layout(k, [&](Context& h) {
          h.Constraints.Min.X = std::min(h.Dp(112), h.Constraints.Max.X);
          // The amber of the bar is too faint for words on a light card.
          const Color ink = e.IsUnresolved() ? components::WarningColors(th).Text : accent;
          return Label(h, th, 12, components::kWeightSemibold, ink, hint);
        });
      };
      // Only the text column is flexible: it gets what the spacer, money and hint columns leave
      // over, so a long subtitle gives way before the amount does.
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          in, {gui::Flexed(1, text), gui::Rigid(gui::Spacer{16, 0}), gui::Rigid(money),
               gui::Rigid(hintCol)});
    });
  };

  const int width = ctx.Constraints.Max.X;
  // The constraints are changed on a copy, leaving the caller's context as it was. The width is
  // fixed to the full width, while the height may be anything from 0 to the caller's maximum.
  Context k = ctx;
  k.Constraints = {{width, 0}, {width, ctx.Constraints.Max.Y}};
  // The fill has to lie under the content but needs the content's height, so the content's
  // operations are recorded here and added only after the fill.
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = card.Layout(
      k, [&](Context& c) { return components::PointerClickable(c, card, content); }, e.Reference);
  gui::CallOp call = m.Stop();
  d.Size.X = width;

  Color fill = p.SurfaceElevated;
  // On a dark theme a highlighted card keeps the plain surface and shows only the stripe.
  if (highlighted && !components::IsDark(th)) {
    fill = accent;
    // Scales the accent's own alpha to about a tenth: an opaque accent gives 255 * 26 / 255 = 26.
    // Multiplying before dividing matters, as 26 / 255 is 0 in integers.
    fill.A = static_cast<std::uint8_t>(accent.A * 26 / 255);
  }
  const gui::RectF bounds{{0, 0}, {float(d.Size.X), float(d.Size.Y)}};
  // The rounded clip covers fill, stripe and content alike, so the square-cornered stripe follows
  // the card's corners. It must be popped after the content is replayed, or it would go on
  // clipping whatever is drawn next.
  gui::OpStack clip = gui::PushClip(*ctx.Ops, gui::RoundedRectShape(bounds, float(ctx.Dp(12))));
  gui::FillShape(*ctx.Ops, fill, gui::RectShape(bounds));
  if (highlighted) {
    gui::FillShape(*ctx.Ops, accent,
                   gui::RectShape(gui::RectF{{0, 0}, {float(ctx.Dp(4)), float(d.Size.Y)}}));
  }
  call.Add(*ctx.Ops);
  clip.Pop();
  return Dimensions{d.Size, 0};
}

}  // namespace viza::ui::incoming_screen
