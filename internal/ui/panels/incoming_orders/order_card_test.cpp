/*
 * Checks the card first as text and then as drawn output. The text tests call the functions
 * directly with moments counted from one fixed creation time, so no result depends on the real
 * clock. The frame tests draw a card through a FrameRunner and examine the recorded fills, texts
 * and clicks. Both groups build their entries from two base orders, one unresolved and one that
 * can be acknowledged, and change only the field that a case is about.
 */
#include "internal/ui/panels/incoming_orders/order_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/base/matchers.h"
#include "internal/ui/components/color_print_test.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/incoming_banner.h"

namespace viza::ui::incoming_screen::order_card_test {
namespace {

using namespace std::chrono_literals;
using ::viza::incoming_orders::IncomingOrderEntry;

// The zero point of the tests: an `age` in a case table is added to this instant to make `now`.
constexpr const char* kCreated = "2026-03-01T10:00:00Z";

base::Time Created() { return base::ParseRFC3339(kCreated).value(); }

IncomingOrderEntry Unresolved() {
  IncomingOrderEntry e;
  e.ID = "e1";
  e.Reference = "R-1";
  e.Channel = "marketplace";
  e.Status = "pending_acceptance";
  e.CreatedAt = kCreated;
  e.Total.text = "12.50";
  e.Currency = "NGN";
  e.ItemCount = 2;
  e.Capabilities.IsUnresolved = true;
  e.Capabilities.CanAccept = true;
  return e;
}

// Starts from Unresolved and clears all capabilities before setting one, so neither IsUnresolved
// nor CanAccept carries over. What remains depends on age: the cases below expect the hint at 11 h
// and not at 13 h.
IncomingOrderEntry Acknowledgeable() {
  IncomingOrderEntry e = Unresolved();
  e.Status = "accepted";
  e.Capabilities = {};
  e.Capabilities.CanAcknowledge = true;
  return e;
}

TEST(OrderCardText, Hints) {
  struct Case {
    const char* name;
    IncomingOrderEntry e;
    std::chrono::hours age;
    const char* hint;
  } cases[] = {
      {"unresolved", Unresolved(), 1h, "Needs accepting"},
      {"stock conflict beats accepting",
       [] {
         auto e = Unresolved();
         // CanAccept is still set from Unresolved, so this case passes only while the status is
         // tested before the capability.
         e.Status = "needs_attention";
         return e;
       }(),
       1h, "Stock conflict"},
      {"awaiting customer",
       [] {
         auto e = Acknowledgeable();
         // At 1 h this order would otherwise read "Needs acknowledging", so the case shows that
         // the status wins over that hint too.
         e.Status = "pending_modification";
         return e;
       }(),
       1h, "Awaiting customer"},
      {"acknowledge at 11 h", Acknowledgeable(), 11h, "Needs acknowledging"},
      {"nothing at 13 h", Acknowledgeable(), 13h, ""},
      {"unreadable time counts as recent",
       [] {
         auto e = Acknowledgeable();
         // With a readable time, 100 h would be far past the limit. The hint stays because the age
         // cannot be worked out.
         e.CreatedAt = "yesterday-ish";
         return e;
       }(),
       100h, "Needs acknowledging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orderCardHint(c.e, Created() + c.age), c.hint);
  }
}

// The age reads from the placing time at the clock, and the card says when
// it next reads differently: at the age's next whole unit, or when "Needs
// acknowledging" ends.
TEST(OrderCardText, AgeAndWhenTheCardNextChanges) {
  // Each row pairs the text shown at an age with the time until the card changes. The rows sit on
  // both sides of the unit borders: 59 s has 1 s to go, while 60 s has just become "1 min ago" and
  // has a full minute to go.
  struct Case {
    const char* name;
    IncomingOrderEntry e;
    std::chrono::seconds age;
    const char* shown;
    std::optional<std::chrono::seconds> changesIn;
  } cases[] = {
      {"59 s", Unresolved(), 59s, "just now", 1s},
      {"a minute", Unresolved(), 60s, "1 min ago", 60s},
      {"59 min 59 s", Unresolved(), 3599s, "59 min ago", 1s},
      {"an hour", Unresolved(), 3600s, "1 hr ago", 3600s},
      {"23 h 30 min", Unresolved(), 23h + 30min, "23 hr ago", 30min},
      {"a day", Unresolved(), 24h, "1 day ago", 24h},
      {"three days", Unresolved(), 72h + 5s, "3 days ago", 24h - 5s},
      {"ahead of the clock", Unresolved(), -90s, "just now", 90s},
      {"acknowledge ends at 12 h", Acknowledgeable(), 11h + 59min + 30s, "11 hr ago", 30s},
      {"no placing time: the cloud's text, no change",
       [] {
         auto e = Unresolved();
         e.CreatedAt.clear();
         e.TimeSincePlaced = "7 min";
         return e;
       }(),
       0s, "7 min", std::nullopt},
      {"unreadable and acknowledgeable: recent for good",
       [] {
         // TimeSincePlaced is empty as well, so the age text is empty, and with no readable time
         // there is neither an age step nor a deadline to wait for.
         auto e = Acknowledgeable();
         e.CreatedAt = "yesterday-ish";
         return e;
       }(),
       0s, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Time now = Created() + c.age;
    EXPECT_EQ(orderAge(c.e, now), c.shown);
    const std::optional<base::Time> at = orderCardChangesAt(c.e, now);
    ASSERT_EQ(at.has_value(), c.changesIn.has_value());
    if (at) {
      EXPECT_EQ(*at - now, *c.changesIn);
      // Left out for a time ahead of the clock: 90 s ahead, the reported change is the moment the
      // age reaches zero, and the text is "just now" on both sides of it.
      if (c.age >= 0s) {
        EXPECT_NE(orderAge(c.e, *at - 1ms), orderAge(c.e, *at)) << "the text changes then";
      }
    }
  }
  // The deadline itself no longer counts: the hint is there 1 ms before the end and gone exactly
  // at it. Redrawing at the reported moment is therefore enough to remove it.
  IncomingOrderEntry ack = Acknowledgeable();
  const base::Time end = *orderCardChangesAt(ack, Created() + 11h + 59min);
  EXPECT_EQ(orderCardHint(ack, end - 1ms), "Needs acknowledging");
  EXPECT_EQ(orderCardHint(ack, end), "");
}

TEST(OrderCardText, SubtitleCountsAndBadges) {
  // A default entry has no customer, age or time, so only the dash is left.
  IncomingOrderEntry none;
  EXPECT_EQ(orderCardSubtitle(none, Created()), "\u2014");
  none.CreatedAt = "not a time";
  EXPECT_EQ(orderCardSubtitle(none, Created()), "\u2014") << "an unreadable time is left out";
  IncomingOrderEntry e;
  e.CustomerName = "Ada Obi";
  e.TimeSincePlaced = "5 min ago";
  EXPECT_EQ(orderCardSubtitle(e, Created()), "Ada Obi  \u00b7  5 min ago")
      << "without a placing time the cloud's age stands";
  // The entry still carries the cloud's "5 min ago", so reading "42 min ago" proves that the
  // creation time takes precedence.
  e.CreatedAt = kCreated;
  EXPECT_EQ(orderCardSubtitle(e, Created() + 42min),
            "Ada Obi  \u00b7  42 min ago  \u00b7  " + components::FormatTimestamp(kCreated))
      << "with one the age is the clock's, not the cloud's";

  EXPECT_EQ(itemCountText(0), "");
  EXPECT_EQ(itemCountText(1), "1 item");
  EXPECT_EQ(itemCountText(3), "3 items");
  // A negative count is treated as none and not printed with its sign.
  EXPECT_EQ(itemCountText(-2), "");

  // The last two rows cover the fallback: an unknown status keeps its own word in grey, and an
  // empty one keeps an empty text, which the card uses to leave the pill out.
  struct Badge {
    const char* status;
    const char* text;
    std::uint32_t rgb;
  } badges[] = {
      {"pending_acceptance", "Pending", 0xF59E0B},
      {"pending_modification", "Awaiting Customer", 0x6B7280},
      {"rejected", "Rejected", 0xEF4444},
      {"acknowledged", "Acknowledged", 0x6366F1},
      {"teleported", "teleported", 0x6B7280},
      {"", "", 0x6B7280},
  };
  for (const Badge& b : badges) {
    SCOPED_TRACE(b.status);
    EXPECT_EQ(statusBadgeOf(b.status).Text, b.text);
    EXPECT_EQ(statusBadgeOf(b.status).Color, gui::Rgb(b.rgb));
  }
  EXPECT_EQ(channelBadgeOf("local").Text, "local");
  EXPECT_EQ(channelBadgeOf("local").Color, gui::Rgb(0x6B7280));
}

// Holds what outlives a single frame: the runner, the theme and the two clickables. The clickables
// have to be the same objects from frame to frame, because a click made after one frame is read in
// the next.
class OrderCardFrame : public ::testing::Test {
 protected:
  // Sets th_ before drawing, so a test may use th_ afterwards to look up the colours that this
  // frame was drawn with.
  void Draw(const IncomingOrderEntry& e, bool dark, base::Time now) {
    th_ = components::KitTheme(dark);
    fr_.Frame(components::Loose(
        [&](gui::Context& ctx) { return layoutOrderCard(ctx, th_, card_, badge_, e, now); }));
  }
  // Fills of exactly this colour.
  std::vector<gui::testing::FillRecord> Fills(gui::Color c) const { return fr_.FillsOf(c); }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }

  // The expected edges of 900 for the card and 4 for the stripe come from this width and from one
  // dp being one pixel here.
  gui::testing::FrameRunner fr_{{900, 200}};
  gui::Theme th_;
  gui::Clickable card_;
  gui::Clickable badge_;
};

TEST_F(OrderCardFrame, HighlightStripeAndTintByThemeAndAge) {
  const gui::Color amber = gui::Rgb(0xF0A93B);
  const gui::Color indigo = gui::Rgb(0x6366F1);
  // The accents are opaque, so the card's alpha comes to 255 * 26 / 255 = 26.
  auto tinted = [](gui::Color c) {
    c.A = 26;
    return c;
  };
  // The stripe and the tint are separate expectations because a dark theme keeps the stripe but
  // drops the tint. At 13 h the acknowledgeable order loses stripe, tint and hint together.
  struct Case {
    const char* name;
    IncomingOrderEntry e;
    bool dark;
    std::chrono::hours age;
    std::optional<gui::Color> stripe;
    std::optional<gui::Color> tint;  // none: the plain surface
    const char* hint;
  } cases[] = {
      {"unresolved light", Unresolved(), false, 1h, amber, tinted(amber), "Needs accepting"},
      {"unresolved dark", Unresolved(), true, 1h, amber, std::nullopt, "Needs accepting"},
      {"acknowledgeable 11 h", Acknowledgeable(), false, 11h, indigo, tinted(indigo),
       "Needs acknowledging"},
      {"acknowledgeable 13 h", Acknowledgeable(), false, 13h, std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draw(c.e, c.dark, Created() + c.age);
    const gui::Color fill = c.tint ? *c.tint : components::PaletteFor(th_).SurfaceElevated;
    const auto fills = Fills(fill);
    ASSERT_FALSE(fills.empty());
    // The first fill of this colour is taken as the card's background.
    EXPECT_EQ(fills[0].Bounds.Min.X, 0);
    EXPECT_EQ(fills[0].Bounds.Max.X, 900) << "full width";
    if (c.stripe) {
      const auto stripes = Fills(*c.stripe);
      // The tint has the same red, green and blue but another alpha, so an exact colour match
      // finds the stripe alone.
      ASSERT_EQ(stripes.size(), 1u);
      EXPECT_EQ(stripes[0].Bounds.Min.X, 0);
      EXPECT_EQ(stripes[0].Bounds.Max.X, 4);
      EXPECT_EQ(stripes[0].Bounds.Max.Y, fills[0].Bounds.Max.Y) << "the card's full height";
    } else {
      EXPECT_TRUE(Fills(amber).empty());
      EXPECT_TRUE(Fills(indigo).empty());
    }
    // Both hints are looked up for every case, so a wrong hint fails as well as a missing one.
    for (const char* hint : {"Needs accepting", "Needs acknowledging"}) {
      const auto shown = components::TextsOf(fr_, hint);
      const bool want = c.hint != nullptr && std::string(c.hint) == hint;
      ASSERT_EQ(shown.size(), want ? 1u : 0u) << hint;
      if (want) {
        // An amber hint takes the warning tone's text shade, which reads on
        // the card; the indigo one is the accent itself.
        const gui::Color ink = *c.stripe == amber ? components::WarningColors(th_).Text : *c.stripe;
        EXPECT_EQ(shown[0].Color, ink);
      }
    }
  }
}

// Compares text bounds from left to right: reference, status, item count, hint. The last check
// keeps the hint clear of the 16 of padding at the right edge.
TEST_F(OrderCardFrame, ColumnsSitSideBySideWithinTheCard) {
  Draw(Unresolved(), false, Created());
  const gui::RectF ref = components::TextBounds(fr_, "R-1");
  const gui::RectF status = components::TextBounds(fr_, "Pending");
  const gui::RectF items = components::TextBounds(fr_, "2 items");
  const gui::RectF hint = components::TextBounds(fr_, "Needs accepting");
  EXPECT_GT(status.Min.X, ref.Max.X) << "badges follow the reference";
  EXPECT_LT(status.Max.X, items.Min.X);
  EXPECT_LT(items.Max.X, hint.Min.X) << "the hint follows the amount column";
  EXPECT_LE(hint.Max.X, 900 - 16);
}

// The first table covers the unread pill, with 150 shortened to "99+", and shows that a count
// without a channel gives no pill. The rest removes one part of the card at a time and checks that
// nothing is drawn in its place.
TEST_F(OrderCardFrame, UnreadBadgeAndLines) {
  struct Case {
    const char* name;
    std::string channel;
    std::int64_t unread;
    const char* shown;  // nullptr: no badge
  } cases[] = {
      {"150", "123", 150, "99+"},       {"7", "123", 7, "7"},           {"zero", "123", 0, nullptr},
      {"negative", "123", -3, nullptr}, {"no channel", "", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingOrderEntry e = Unresolved();
    e.ThreadRef = ::viza::incoming_orders::ThreadRef{c.channel, c.unread};
    Draw(e, false, Created());
    // Each candidate text is checked in each case, so "150" has to be absent when "99+" is shown,
    // and "5" when there is no channel.
    for (const char* t : {"99+", "7", "5", "150"}) {
      EXPECT_EQ(HasText(t), c.shown != nullptr && std::string(c.shown) == t) << t;
    }
  }
  IncomingOrderEntry e = Unresolved();
  e.ItemCount = 1;
  Draw(e, false, Created());
  EXPECT_TRUE(HasText("R-1"));
  EXPECT_TRUE(HasText("Marketplace"));
  EXPECT_TRUE(HasText("Pending"));
  EXPECT_TRUE(HasText("1 item"));
  e.ItemCount = 0;
  Draw(e, false, Created());
  EXPECT_FALSE(HasText("0 items"));
  EXPECT_FALSE(HasText("1 item"));
  // A saved row without channel or status: no empty pills.
  e.Channel.clear();
  e.Status.clear();
  Draw(e, false, Created());
  // This grey is the fill that an unknown or empty status would get, so finding none shows that no
  // pill was drawn for it.
  EXPECT_TRUE(Fills(gui::Rgb(0x6B7280)).empty());
}

// The amounts arrive as plain decimal text. "1500" gains both the thousands separator and the two
// decimals, "12.5" is padded to two places, and zero is still written out.
TEST_F(OrderCardFrame, TheTotalIsWrittenWithTwoPlaces) {
  struct Case {
    std::string total, shown;
  } cases[] = {{"1500", "\u20a61,500.00"}, {"12.5", "\u20a612.50"}, {"0", "\u20a60.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    IncomingOrderEntry e = Unresolved();
    e.Total.text = c.total;
    Draw(e, false, Created());
    EXPECT_TRUE(HasText(c.shown));
  }
}

TEST_F(OrderCardFrame, BadgeAndCardTakeTheirOwnClicks) {
  IncomingOrderEntry e = Unresolved();
  e.ThreadRef = ::viza::incoming_orders::ThreadRef{"123", 150};
  th_ = components::KitTheme(false);
  bool cardClicked = false, badgeClicked = false;
  // Clicks are read before the layout, as a screen would do it, and both flags are overwritten on
  // every frame, so they tell only what the latest frame saw.
  auto frame = [&] {
    fr_.Frame(components::Loose([&](gui::Context& ctx) {
      cardClicked = card_.Clicked(ctx);
      badgeClicked = badge_.Clicked(ctx);
      return layoutOrderCard(ctx, th_, card_, badge_, e, Created());
    }));
  };
  auto centre = [&](const std::string& s) {
    const gui::RectF b = components::TextBounds(fr_, s);
    return gui::PointF{(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2};
  };
  // The first frame has to come before any click: it gives the texts their bounds and the
  // clickables their areas. Each click then needs another frame to be noticed.
  frame();
  fr_.Click(centre("99+"));
  frame();
  EXPECT_TRUE(badgeClicked);
  // The badge lies inside the card, so this shows that a click on it is not also taken as a click
  // on the card.
  EXPECT_FALSE(cardClicked);
  fr_.Click(centre("R-1"));
  frame();
  EXPECT_FALSE(badgeClicked);
  EXPECT_TRUE(cardClicked);
}

}  // namespace
}  // namespace viza::ui::incoming_screen::order_card_test
