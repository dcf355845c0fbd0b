/*
 * Tests opening the hand-off page and drawing it in a 1000 by 800 frame runner. Links are built by
 * the real module against a fake cloud, so the tests see the url, the log and the drawn texts and
 * images together. Opening and drawing are kept apart, which lets a test draw one page several
 * times and check that no further code is made.
 */
#include "internal/ui/panels/incoming_orders/handoff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::handoff_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::viza::incoming_orders::ThreadRef;

class HandoffTest : public testing::ScreenFixture {
 protected:
  deepLink Link() {
    // The lambda holds the fixture, so a link follows the pairing in force when the page is
    // opened, not when Link was called.
    return [this](std::string_view c) { return module_->ThreadDeepLink(c); };
  }
  void Draw(const threadHandoff& h) {
    fr_.Frame([&](gui::Context& ctx) { return layoutThreadHandoff(ctx, th_, h, close_); });
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }

  gui::testing::FrameRunner fr_{{1000, 800}};
  gui::Theme th_ = components::KitTheme(false);
  gui::Clickable close_;
};

TEST_F(HandoffTest, LinkThroughTheBackOfficeOfThePairedStore) {
  PairTo("45");
  threadHandoff h = openThreadHandoff("R-9", ThreadRef{"123", 2}, Link(), logs_.Logger());
  ASSERT_TRUE(h.active);
  EXPECT_EQ(h.channelID, "123");
  EXPECT_TRUE(h.url.ends_with("/45/chat/123")) << h.url;
  EXPECT_TRUE(h.url.starts_with(cloud_->BaseURL())) << h.url;
  EXPECT_TRUE(h.ready);

  // Without a paired store the store segment drops out: /45/chat/123 becomes /chat/123.
  Unpair();
  h = openThreadHandoff("R-9", ThreadRef{"123", 2}, Link(), logs_.Logger());
  EXPECT_EQ(h.url, cloud_->BaseURL() + "/chat/123");

  // A channel id cannot point the link elsewhere.
  h = openThreadHandoff("R-9", ThreadRef{"../orders/1?x=y", 0}, Link(), logs_.Logger());
  EXPECT_EQ(h.url.find("/orders/1?"), std::string::npos) << h.url;

  EXPECT_FALSE(openThreadHandoff("R-9", std::nullopt, Link(), logs_.Logger()).active);
  EXPECT_FALSE(openThreadHandoff("R-9", ThreadRef{"", 3}, Link(), logs_.Logger()).active);
}

TEST_F(HandoffTest, PageTextsAndTheCodeMadeOnce) {
  // The count belongs to the process and other tests add to it, so only the difference is
  // compared.
  const std::uint64_t before = handoffQREncodes();
  threadHandoff h = openThreadHandoff("", ThreadRef{"123", 1}, Link(), logs_.Logger());
  ASSERT_TRUE(h.ready);
  for (int i = 0; i < 5; ++i) Draw(h);
  EXPECT_EQ(handoffQREncodes() - before, 1u) << "frames only draw the prepared image";
  EXPECT_TRUE(HasText("Reply on your phone"));
  EXPECT_TRUE(HasText("Scan to continue this conversation on your phone."));
  EXPECT_TRUE(HasText(h.url));
  EXPECT_TRUE(HasText("\u2190 Back"));
  const auto images = fr_.Images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].Width, kHandoffQRPixels);
  // The picture keeps its 480 pixels while its box measures 220 a side.
  EXPECT_FLOAT_EQ(images[0].Bounds.Max.X - images[0].Bounds.Min.X, 220);
  EXPECT_FLOAT_EQ(images[0].Bounds.Max.Y - images[0].Bounds.Min.Y, 220);

  h = openThreadHandoff("R-9", ThreadRef{"123", 1}, Link(), logs_.Logger());
  Draw(h);
  EXPECT_TRUE(HasText("Scan to continue the conversation on R-9 from your phone."));
}

TEST_F(HandoffTest, LinkTooLongForACodeStillOpensThePage) {
  // A QR code holds at most 2953 bytes in byte mode, so 3000 characters of channel id alone are
  // already too many.
  const std::string channel(3000, 'x');
  threadHandoff h = openThreadHandoff("R-9", ThreadRef{channel, 1}, Link(), logs_.Logger());
  ASSERT_TRUE(h.active);
  EXPECT_FALSE(h.ready);
  auto warned = logs_.Named("thread handoff qr generation failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["channel_id"], channel);
  Draw(h);
  EXPECT_TRUE(HasText("Couldn't generate the QR code"));
  // The text stands in for the code, so no image may be drawn beside it.
  EXPECT_TRUE(fr_.Images().empty());
}

}  // namespace
}  // namespace viza::ui::incoming_screen::handoff_test
