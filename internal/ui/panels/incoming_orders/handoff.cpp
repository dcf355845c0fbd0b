/*
 * Turns a thread's link into a drawable QR image when the page opens, then lays the page out from
 * the resulting threadHandoff on each frame. openThreadHandoff does the costly part: it asks for
 * the link, encodes it, converts the grey picture to four-byte pixels and keeps a prepared image.
 * The layout functions only read that value, so a missing image shows as a text in the same
 * square. The sole state kept between calls is a process-wide count of encodings.
 */
#include "internal/ui/panels/incoming_orders/handoff.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "internal/base/image/image.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::incoming_screen {
namespace {

using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;

// Atomic, so handoffQREncodes can read the count without a lock while a page is being opened.
std::atomic<std::uint64_t> qrEncodes{0};

base::Image toImage(const ::viza::incoming_orders::Gray16Image& g) {
  base::Image img = base::NewImage(g.Width, g.Height);
  for (int y = 0; y < g.Height; ++y) {
    for (int x = 0; x < g.Width; ++x) {
      // The high byte of a 16-bit grey value is its 8-bit value: 65535 >> 8 is 255 and 0 stays 0.
      const auto v = static_cast<std::uint8_t>(g.At(x, y) >> 8);
      // Rows follow each other without padding, four bytes a pixel: in a picture 480 wide, x = 2
      // and y = 1 start at byte (480 + 2) * 4 = 1928.
      std::uint8_t* px = &img.pixels[(std::size_t(y) * std::size_t(g.Width) + std::size_t(x)) * 4];
      px[0] = v;
      px[1] = v;
      px[2] = v;
      px[3] = 255;
    }
  }
  return img;
}

// Sizes are given against a base of 16 and scale with the theme: 14 gives 14 at a TextSize of 16
// and 17.5 at 20.
Dimensions Centred(Context& ctx, const gui::Theme& th, float sizeSp, int weight,
                   components::Color color, std::string_view text, bool display = false) {
  gui::TextStyle st =
      components::KitStyle(th, th.TextSize * sizeSp / 16, weight, color, gui::TextAlign::kMiddle);
  if (display) st.Typeface = std::string(gui::kDisplayFace);
  return components::KitLabel(ctx, th, st, text);
}

}  // namespace

std::uint64_t handoffQREncodes() { return qrEncodes.load(); }

std::string handoffPrompt(std::string_view reference) {
  if (reference.empty()) return "Scan to continue this conversation on your phone.";
  return "Scan to continue the conversation on " + std::string(reference) + " from your phone.";
}

threadHandoff openThreadHandoff(std::string_view reference,
                                const std::optional<::viza::incoming_orders::ThreadRef>& thread,
                                const deepLink& link, const base::Logger& logger) {
  // The default value has active false, so the caller goes on drawing its own screen; nothing is
  // encoded or counted.
  if (!thread || thread->ChannelID.empty()) return {};
  threadHandoff h;
  h.active = true;
  h.reference = std::string(reference);
  h.channelID = thread->ChannelID;
  // Without a link function the url stays empty, and the page then leaves out the link line.
  h.url = link ? link(h.channelID) : std::string();
  // Counted before encoding, so an open whose link can't be encoded counts as well.
  ++qrEncodes;
  auto qr = ::viza::incoming_orders::GenerateThreadQR(h.url, kHandoffQRPixels);
  if (!qr.ok()) {
    logger.Warn("thread handoff qr generation failed",
                {{"channel_id", h.channelID}, {"error", qr.error().Message()}});
    // Still active but not ready: the page opens with the failure text and the link in writing.
    return h;
  }
  h.op = gui::MakeImage(toImage(*qr));
  h.ready = h.op != nullptr;
  return h;
}

Dimensions layoutHandoffQR(Context& ctx, const gui::Theme& th, const threadHandoff& h) {
  // At most 220 dp, less in a narrow column, and never below zero.
  const int side = std::min(ctx.Dp(kHandoffQRDp), std::max(0, ctx.Constraints.Max.X));
  const gui::Point size{side, side};
  if (h.ready && h.op) {
    // Square code, square box: scaling keeps the proportions.
    gui::DrawImage(*ctx.Ops, h.op, gui::RectOfSize(size), gui::ImageFilter::kNearest);
    return Dimensions{size, 0};
  }
  // A copy takes the exact constraints, so the caller's context keeps its own and the failure text
  // fills the same square as the code would.
  Context k = ctx;
  k.Constraints = gui::Constraints::Exact(size);
  gui::Stack{gui::Direction::kCenter}.Layout(
      k, {gui::Stacked([&](Context& c) {
        c.Constraints.Min = {0, 0};
        return Centred(c, th, 14, components::kWeightRegular,
                       components::PaletteFor(th).TextSecondary, "Couldn't generate the QR code");
      })});
  return Dimensions{size, 0};
}

Dimensions layoutThreadHandoff(Context& ctx, const gui::Theme& th, const threadHandoff& h,
                               gui::Clickable& closeBtn) {
  const components::Palette p = components::PaletteFor(th);
  const std::string prompt = handoffPrompt(h.reference);
  auto back = [&](Context& k) {
    k.Constraints.Min.X = 0;
    return gui::Inset{0, 0, 16, 0}.Layout(k, [&](Context& b) {
      return components::SmallGhostButton(b, th, closeBtn, "\u2190 Back");
    });
  };
  auto body = [&](Context& k) {
    // The minimum is raised to the maximum so the stack spans the whole area left under the
    // button; the card inside drops it to zero again to keep its own size and sit centred.
    k.Constraints.Min = k.Constraints.Max;
    return gui::Stack{gui::Direction::kCenter}.Layout(
        k, {gui::Stacked([&](Context& c) {
          c.Constraints.Min = {0, 0};
          c.Constraints.Max.X = std::min(c.Constraints.Max.X, c.Dp(360));
          return components::Card(c, th, [&](Context& inner) {
            auto title = [&](Context& t) {
              return Centred(t, th, 20, components::kWeightSemibold, th.Fg, "Reply on your phone",
                             true);
            };
            auto text = [&](Context& t) {
              return Centred(t, th, 14, components::kWeightRegular, p.TextSecondary, prompt);
            };
            auto qr = [&](Context& q) { return layoutHandoffQR(q, th, h); };
            auto url = [&](Context& t) -> Dimensions {
              if (h.url.empty()) return {};
              return Centred(t, th, 12, components::kWeightRegular, p.TextTertiary, h.url);
            };
            return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
                inner, {gui::Rigid(title), gui::Rigid(gui::Spacer{0, 6}), gui::Rigid(text),
                        gui::Rigid(gui::Spacer{0, 20}), gui::Rigid(qr),
                        gui::Rigid(gui::Spacer{0, 16}), gui::Rigid(url)});
          });
        })});
  };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    k.Constraints.Min = k.Constraints.Max;
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(back), gui::Flexed(1, body)});
  });
}

}  // namespace viza::ui::incoming_screen
