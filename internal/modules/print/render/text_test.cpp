/*
 * Checks measuring, wrapping and drawing with the shared renderer's fonts. The fixture gives each
 * test its own session and a regular 9 pt face at 203 dpi. Narrow wrap widths are measured with
 * that same face, so the expected lines don't depend on fixed pixel widths. Wrapping is compared
 * line by line, drawing by comparing or counting pixels on white images.
 */
#include "internal/modules/print/render/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/print/render/imaging.h"
#include "internal/modules/print/render/render_testing.h"

namespace viza::print::text_test {
namespace {

using ::testing::ElementsAre;
using testing::SharedRenderer;

class TextTest : public ::testing::Test {
 protected:
  FontSession fonts_{SharedRenderer().Fonts()};
  // Refers into fonts_, which must stay declared above it: members are built in declaration order.
  Face& face_ = fonts_.Regular(9, 203);
};

TEST_F(TextTest, FaceMetricsFollowTheResolution) {
  // 9 pt at 203 dpi is 25.4 px; at 406 dpi twice that.
  Face& big = fonts_.Regular(9, 406);
  EXPECT_GT(face_.LineHeight(), 25);
  EXPECT_LT(face_.LineHeight(), 40);
  // Heights are whole pixels, so doubling one may miss the big face's by a little: 30.2 rounds up
  // to 31, doubled 62, while 60.4 gives 61.
  EXPECT_NEAR(big.LineHeight(), 2 * face_.LineHeight(), 2);
  EXPECT_GT(face_.Ascent(), 0);
  EXPECT_LT(face_.Ascent(), face_.LineHeight());
  EXPECT_GT(fonts_.Bold(9, 203).MeasurePx("Total"), face_.MeasurePx("Total"));
}

TEST_F(TextTest, ParagraphsAndBlankText) {
  EXPECT_THAT(wrapTextMode(fonts_, face_, "one\r\n\r\nthree", 1000, false),
              ElementsAre("one", "", "three"));
  // A paragraph holding only a space has no words and gives an empty line, just as an empty one
  // does.
  EXPECT_THAT(wrapTextMode(fonts_, face_, "a\n \nb", 1000, false), ElementsAre("a", "", "b"));
  EXPECT_TRUE(wrapTextMode(fonts_, face_, " \t\r\n ", 1000, true).empty());
  EXPECT_THAT(wrapTextMode(fonts_, face_, "  spaced   out  ", 1000, false),
              ElementsAre("spaced out"));
}

TEST_F(TextTest, FillsLinesGreedily) {
  // The limit is inclusive: two words and their space fit at exactly w, and one pixel less puts
  // each word on its own line.
  const int w = face_.MeasurePx("alpha beta");
  EXPECT_THAT(wrapTextMode(fonts_, face_, "alpha beta gamma", w, false),
              ElementsAre("alpha beta", "gamma"));
  EXPECT_THAT(wrapTextMode(fonts_, face_, "alpha beta gamma", w - 1, false),
              ElementsAre("alpha", "beta", "gamma"));
}

TEST_F(TextTest, LongWordsStayWholeUnlessBroken) {
  const std::string word = "Supercalifragilisticexpialidocious";
  const int w = face_.MeasurePx("Supercali");
  // An over-wide word overflows on a line of its own, and its neighbours don't join it.
  EXPECT_THAT(wrapTextMode(fonts_, face_, "a " + word + " b", w, false),
              ElementsAre("a", word, "b"));

  const auto lines = wrapTextMode(fonts_, face_, "a " + word + " b", w, true);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "a");
  // Pieces are joined with nothing between them, so a hyphen or space added at a split would show
  // up here.
  std::string joined;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(face_.MeasurePx(lines[i]), w) << lines[i];
    joined += lines[i];
  }
  // The last piece stays open for the following word.
  EXPECT_EQ(joined, word + " b");
}

TEST_F(TextTest, BreaksBetweenGraphemeClustersOnly) {
  // e + combining acute, and a flag of two regional indicators.
  std::string word;
  // Each round adds two clusters, an accented e of 3 bytes and a flag of 8, with no space to break
  // at.
  for (int i = 0; i < 12; ++i) word += "e\u0301\U0001F1F3\U0001F1EC";
  const auto lines = wrapTextMode(fonts_, face_, word, face_.MeasurePx("eee"), true);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& l : lines) {
    SCOPED_TRACE(l);
    // U+0301 takes two bytes in UTF-8, hence the two-byte prefix.
    EXPECT_NE(l.substr(0, 2), "\u0301");
    // A line starting with U+1F1EC would mean that a flag was cut in half.
    EXPECT_TRUE(l.rfind("e", 0) == 0 || l.rfind("\U0001F1F3", 0) == 0);
    joined += l;
  }
  EXPECT_EQ(joined, word);
}

TEST_F(TextTest, NoBreakSpacesHoldAmountsTogether) {
  const std::string amount = "1\u202F234\u202F567,50";
  EXPECT_THAT(wrapTextMode(fonts_, face_, amount, face_.MeasurePx(amount), true),
              ElementsAre(amount));
}

TEST_F(TextTest, MissingGlyphsComeFromTheFallback) {
  // U+0500 is in Noto Sans, not in Inter.
  Face& noto = fonts_.Fallback(9, 203);
  ASSERT_FALSE(face_.Has(U'\u0500'));
  ASSERT_TRUE(noto.Has(U'\u0500'));

  base::Image mixed = NewWhiteImage(200, 60);
  drawTextWithFallback(Canvas::Of(mixed), face_, &noto, "A\u0500A", 10, 40);

  base::Image parts = NewWhiteImage(200, 60);
  const Canvas c = Canvas::Of(parts);
  // Advances are in 1/64 pixel and are cut to whole pixels one by one: 700 / 64 moves the pen by
  // 10.
  const int a = static_cast<int>(face_.Advance('A') / 64);
  const int cyr = static_cast<int>(noto.Advance(U'\u0500') / 64);
  drawTextWithFallback(c, face_, nullptr, "A", 10, 40);
  drawTextWithFallback(c, noto, nullptr, "\u0500", 10 + a, 40);
  drawTextWithFallback(c, face_, nullptr, "A", 10 + a + cyr, 40);
  EXPECT_EQ(mixed.pixels, parts.pixels);

  base::Image without = NewWhiteImage(200, 60);
  drawTextWithFallback(Canvas::Of(without), face_, nullptr, "A\u0500A", 10, 40);
  EXPECT_NE(without.pixels, mixed.pixels);
}

TEST_F(TextTest, CentredTextAndClipping) {
  base::Image img = NewWhiteImage(300, 100);
  const Canvas c = Canvas::Of(img);
  drawCentredText(c, face_, nullptr, {"mid"}, {0, 0, 300, 100});
  const int w = face_.MeasurePx("mid");
  // Two pixels of slack on each side: a 40 pixel wide text spans 130 to 170, so ink left of 128 or
  // right of 172 fails.
  EXPECT_EQ(testing::Ink(img, 0, 0, (300 - w) / 2 - 2, 100), 0);
  EXPECT_EQ(testing::Ink(img, (300 + w) / 2 + 2, 0, 300, 100), 0);
  EXPECT_GT(testing::Ink(img, 0, 0, 300, 100), 0);

  base::Image clipped = NewWhiteImage(300, 100);
  drawTextWithFallback(Canvas::Of(clipped).Sub(0, 0, 150, 100), face_, nullptr,
                       "a long line of text that overflows", 0, 50);
  EXPECT_GT(testing::Ink(clipped, 0, 0, 150, 100), 0);
  EXPECT_EQ(testing::NonWhite(clipped, 150, 0, 150, 100), 0);
}

}  // namespace
}  // namespace viza::print::text_test
