/*
 * Exercises receipt rendering from whole pages down to single rows and text helpers. Page tests
 * draw through a renderer, decode the PNG and check its size, ink, pixels or the codes read back.
 * Frame tests hand fake sections straight to renderReceiptSections, so that measured and drawn
 * heights can be set apart from each other. Expected pixel counts follow from millimetres cut down
 * to whole pixels: at 203 dpi 3 mm is 23 px and 80 mm is 639 px. The time test sets the shared
 * store zone and resets it when done.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/print/render/imaging.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/render/render_testing.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/storetime/storetime.h"

namespace viza::print::receipt_renderer_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using testing::DecodePNG;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Ink;
using testing::ReadCodes;
using testing::SharedRenderer;

// A failed render is recorded with EXPECT, because ASSERT needs a function returning void. The
// test then goes on with an empty image, so callers must not take the size for granted.
base::Image Receipt(const ReceiptPayload& p, const ReceiptConfig& c) {
  auto png = SharedRenderer().RenderReceipt(p, c);
  EXPECT_THAT(png, IsOk());
  return png.ok() ? DecodePNG(*png) : base::Image{};
}

// Every three bytes become one 24-bit number, read out as four 6-bit letters from the top. "hello"
// is coded as "hel", giving aGVs, and the two bytes left over, giving bG8=.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended, which would set bits
    // belonging to the other two bytes. Shifts bind tighter than | and &, so no brackets are
    // needed here or in the lookup.
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[n >> k & 63]);
  }
  // One byte left over gives two letters and "==", two bytes give three letters and "=". The
  // missing bytes count as zero bits.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// One flat colour over the whole image. The encoder's result is dereferenced unchecked, so the
// size has to be one it accepts.
std::string PNGOf(int w, int h, std::uint8_t grey, std::uint8_t alpha) {
  base::Image img = base::NewImage(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = img.pixels[i + 1] = img.pixels[i + 2] = grey;
    img.pixels[i + 3] = alpha;
  }
  return *base::EncodePNG(img);
}

// A section of a fixed height that draws nothing, to drive the frame.
class FixedSection : public ReceiptSection {
 public:
  // h is what Height reports and advance is how far Draw moves y. Giving them different values
  // lets a test draw past its own measure.
  FixedSection(int h, int advance) : h_(h), advance_(advance) {}
  int Height(int, int, FontSession&) override { return h_; }
  int Draw(const Canvas&, int y, int, int, FontSession&) override {
    ++draws;
    return y + advance_;
  }
  // Counts calls to Draw, so that a test can tell that a page was refused before anything was
  // drawn.
  int draws = 0;

 private:
  int h_, advance_;
};

// Widths are cut, not rounded: 80 / 25.4 * 203 is 639.37 and gives 639, 58 mm gives 463 from
// 463.5, and 112 mm at 600 dpi gives 2645 from 2645.67.
TEST(RenderReceiptTest, Geometry) {
  const struct {
    const char* name;
    ReceiptConfig cfg;
    int width;
  } cases[] = {
      {"all zero", {0, 0, 0, 0, 0}, 639},
      {"default 72 mm at 300", {}, 850},
      {"58 mm paper", {58, 0, 203, 3, 15}, 463},
      {"112 mm at 600", {112, 0, 600, 3, 15}, 2645},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Image img = Receipt(TestReceiptPayload(), c.cfg);
    EXPECT_EQ(img.width, c.width);
    // Margins stay white.
    const int m = MMToPx(3, c.cfg.DPI > 0 ? c.cfg.DPI : 203);
    EXPECT_EQ(Ink(img, 0, 0, m, img.height), 0);
    EXPECT_EQ(Ink(img, img.width - m, 0, m, img.height), 0);
    EXPECT_EQ(Ink(img, 0, 0, img.width, m), 0);
    // Without this a blank page would pass all the margin checks.
    EXPECT_GT(Ink(img, m, m, img.width - 2 * m, img.height - 2 * m), 0);
  }
}

// Neither bad value is replaced by a default: NaN <= 0 is false and 100 dpi is above zero. Both
// therefore reach the bounds check, as does the list of 1001 items.
TEST(RenderReceiptTest, BoundsComeFirst) {
  ReceiptConfig nanMargin{80, 0, 203, NAN, 15};
  EXPECT_THAT(SharedRenderer().RenderReceipt(TestReceiptPayload(), nanMargin),
              ErrorIs(kInvalidReceiptPaper));
  EXPECT_THAT(SharedRenderer().RenderReceipt(TestReceiptPayload(), {80, 0, 100, 3, 15}),
              ErrorIs(kInvalidReceiptPaper));
  ReceiptPayload many = TestReceiptPayload();
  many.line_items.assign(1001, many.line_items[0]);
  EXPECT_THAT(SharedRenderer().RenderReceipt(many, {}), ErrorIs(kReceiptTooManyItems));
}

// The page is drawn from what receiptDisplayPayload returns, so the caller's payload must compare
// equal afterwards. It carries its own currency, locale and a total with one decimal to make a
// stray change show.
TEST(RenderReceiptTest, PayloadIsUnchanged) {
  ReceiptPayload p = TestReceiptPayload();
  p.currency = "EUR";
  p.locale = "fr";
  p.total = "18812.5";
  const ReceiptPayload before = p;
  EXPECT_THAT(SharedRenderer().RenderReceipt(p, {}), IsOk());
  EXPECT_EQ(p, before);
}

// Margins and content come to 23 + 10 + 23 = 56 px, less than the 159 px that 20 mm makes at 203
// dpi, so the minimum height wins.
TEST(ReceiptFrameTest, ShortContentGetsTwentyMillimetres) {
  FontSession fonts(SharedRenderer().Fonts());
  Sections s;
  s.push_back(std::make_unique<FixedSection>(10, 10));
  auto png = renderReceiptSections(s, receiptConfigWithDefaults({0, 0, 0, 0, 0}), fonts);
  ASSERT_THAT(png, IsOk());
  const base::Image img = DecodePNG(*png);
  EXPECT_EQ(img.width, 639);
  EXPECT_EQ(img.height, 159);
}

TEST(ReceiptFrameTest, PageBudgetStopsBeforeDrawing) {
  FontSession fonts(SharedRenderer().Fonts());
  const ReceiptConfig cfg = receiptConfigWithDefaults({112, 0, 600, 3, 15});
  // Budget 24,000,000 ÷ 2645 = 9073, less the 70 px top margin.
  for (const auto& [height, ok] : {std::pair{9003, true}, std::pair{9004, false}}) {
    SCOPED_TRACE(height);
    Sections s;
    // The first section fits by itself and the limit is passed only by the last pixel of the
    // second. That no draw has happened by then shows that measuring ends before drawing begins.
    // The advance of 0 keeps the overflow check out of play.
    s.push_back(std::make_unique<FixedSection>(height - 3, 0));
    s.push_back(std::make_unique<FixedSection>(3, 0));
    // Borrowed from s, which keeps ownership and outlives the render, so the counter can still be
    // read afterwards.
    auto* first = static_cast<FixedSection*>(s[0].get());
    auto png = renderReceiptSections(s, cfg, fonts);
    if (ok) {
      EXPECT_THAT(png, IsOk());
    } else {
      EXPECT_THAT(png, ErrorIs(kReceiptTooLong));
      EXPECT_EQ(first->draws, 0);
    }
  }
}

// The page is 23 + 200 + 23 = 246 px high, so content may end at 223. Drawing ends at 23 + 300 =
// 323.
TEST(ReceiptFrameTest, DrawingPastTheMeasureFails) {
  FontSession fonts(SharedRenderer().Fonts());
  Sections s;
  s.push_back(std::make_unique<FixedSection>(200, 300));
  EXPECT_THAT(renderReceiptSections(s, receiptConfigWithDefaults({}), fonts),
              ErrorIs(kReceiptLayoutOverflow));
}

// An empty type reads back too, because whatever is not Code 128 is drawn as a QR code. A void
// banner of three spaces also drops the code: the builder asks there whether the banner is empty,
// not whether it is blank.
TEST(RenderReceiptTest, OrderLookupCodeReadsBackExceptOnVoidSlips) {
  const struct {
    const char* type;
    const char* voidBanner;
    const char* want;
  } cases[] = {
      {"code128", "", "ORD-42\n"}, {"qr", "", "ORD-42\n"}, {"", "", "ORD-42\n"},
      {"qr", "VOID", ""},          {"qr", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.voidBanner);
    ReceiptPayload p = TestReceiptPayload();
    p.barcode_data = "ORD-42";
    p.barcode_type = c.type;
    p.void_banner = c.voidBanner;
    auto png = SharedRenderer().RenderReceipt(p, {80, 0, 203, 3, 15});
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ(ReadCodes(*png), c.want);
  }
}

// The page may hold other codes, so each text is looked for as a substring. The trailing newline,
// which ends each code read, makes sure the code does not run on.
TEST(RenderReceiptTest, FeedbackAndArtifactCodesReadBack) {
  ReceiptPayload p = TestReceiptPayload();
  p.feedback_url = "https://example.com/feedback";
  p.digital_artifacts = {{"Voucher", "V-123", "VOUCHER:V-123", "Show at the till"}};
  auto png = SharedRenderer().RenderReceipt(p, {80, 0, 203, 3, 15});
  ASSERT_THAT(png, IsOk());
  const std::string codes = ReadCodes(*png);
  EXPECT_THAT(codes, HasSubstr("https://example.com/feedback\n"));
  EXPECT_THAT(codes, HasSubstr("VOUCHER:V-123\n"));
}

// The 2000 x 1000 logo would need a factor of 0.148 to fit the width and 0.119 to fit the height.
// The smaller one applies, which makes it 119 px high. 2001 x 2000 is 4,002,000 pixels, just over
// the limit.
TEST(LogoSectionTest, ScalesDecodesAndRefuses) {
  FontSession fonts(SharedRenderer().Fonts());
  const ReceiptConfig cfg = receiptConfigWithDefaults({80, 0, 203, 3, 15});
  // Content 593 px: the box is 296 × 119 (15 mm), then 2 mm (15 px).
  const struct {
    const char* name;
    std::string base64;
    int height;
  } cases[] = {
      {"2000 x 1000 shrinks to the logo height", Base64(PNGOf(2000, 1000, 0, 255)), 119 + 15},
      {"small logo keeps its size", Base64(PNGOf(50, 20, 0, 255)), 20 + 15},
      {"data URL", "data:image/png;base64," + Base64(PNGOf(50, 20, 0, 255)), 20 + 15},
      {"above 4,000,000 pixels", Base64(PNGOf(2001, 2000, 0, 255)), 0},
      {"not an image", Base64("hello world!"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptPayload p;
    p.logo_image_base64 = c.base64;
    auto section = newLogoSection(cfg, p);
    // The base64 is sound in every case, so a section is made even for bytes that are no image.
    // The failure shows up only as a height of 0.
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->Height(593, 203, fonts), c.height);
  }
  // Empty text, characters outside the alphabet and missing padding each give no section at all.
  for (const std::string bad : {"", "!!!!", "aGVsbG8"}) {
    ReceiptPayload p;
    p.logo_image_base64 = bad;
    EXPECT_EQ(newLogoSection(cfg, p), nullptr) << bad;
  }
}

// Black at alpha 128 over white leaves 255 - 128 = 127 in each channel, 0x7F, and the paper stays
// opaque.
TEST(LogoSectionTest, TranslucentLogoIsBlendedOntoPaper) {
  ReceiptPayload p = TestReceiptPayload();
  p.logo_image_base64 = Base64(PNGOf(40, 40, 0, 128));
  const base::Image img = Receipt(p, {80, 0, 203, 3, 15});
  // Centred in the 593 px content from x 23 at the top margin.
  const std::uint32_t px = img.At(23 + (593 - 40) / 2 + 20, 23 + 20);
  EXPECT_EQ(px, 0x7F7F7FFFu);
}

// The offsets in the errors differ by cause: text cut short is reported at its end, padding in the
// middle at the character after it, and a foreign character at its own place.
TEST(DecodeBase64StringTest, Forms) {
  EXPECT_EQ(*decodeBase64String("aGVsbG8="), "hello");
  EXPECT_EQ(*decodeBase64String("data:text/plain;base64,aGVsbG8="), "hello");
  EXPECT_EQ(*decodeBase64String("aGVs\r\nbG8="), "hello");
  EXPECT_THAT(decodeBase64String("aGVsbG8"), HasErrorText("illegal base64 data at input byte 7"));
  EXPECT_THAT(decodeBase64String("aGV=bG8="), HasErrorText("illegal base64 data at input byte 4"));
  EXPECT_THAT(decodeBase64String("aGVs*G8="), HasErrorText("illegal base64 data at input byte 4"));
}

// The amount's column is exactly as wide as its text and the name gets the rest less 2 mm, 15 px.
// Sixty digits need more than half of 593 px, so name and amount each get the full width.
TEST(ReceiptRowTest, AmountsStackWhenWide) {
  FontSession fonts(SharedRenderer().Fonts());
  receiptRow shortRow{"Rice", "9,000.00", "", 9, 0, true, 0};
  const auto c = shortRow.columns(593, 203, fonts);
  EXPECT_FALSE(c.stacked);
  EXPECT_EQ(c.right, fonts.Bold(9, 203).MeasurePx("9,000.00"));
  EXPECT_EQ(c.left, 593 - c.right - 15);

  receiptRow wide{"Rice", std::string(60, '8'), "", 9, 0, true, 0};
  const auto w = wide.columns(593, 203, fonts);
  EXPECT_TRUE(w.stacked);
  EXPECT_EQ(w.left, 593);
  EXPECT_EQ(w.right, 593);
  const int line = fonts.Bold(9, 203).LineHeight();
  // At least two lines, not exactly two, since the sixty digits may themselves wrap.
  EXPECT_GE(wide.height(593, 203, fonts), 2 * line);
  EXPECT_EQ(shortRow.height(593, 203, fonts), line);

  // The short amount is drawn against the right edge of the content.
  base::Image img = NewWhiteImage(639, 100);
  const Canvas content = Canvas::Of(img).Sub(23, 0, 593, 100);
  EXPECT_EQ(shortRow.draw(content, 10, 593, 203, fonts), 10 + line);
  // The content ends at 23 + 593 = 616: ink is expected in the last five pixels before that edge
  // and none in the margin beyond it.
  EXPECT_GT(Ink(img, 616 - 5, 10, 5, line), 0);
  EXPECT_EQ(Ink(img, 616, 0, 23, 100), 0);
}

// Blank text wraps to no lines. drawLeftLine and the measure still count one line for it, while
// drawCentredBlock leaves y where it was.
TEST(TextBlockTest, BlankTextAdvances) {
  FontSession fonts(SharedRenderer().Fonts());
  base::Image img = NewWhiteImage(200, 100);
  const Canvas c = Canvas::Of(img);
  const int line = fonts.Regular(8, 203).LineHeight();
  EXPECT_EQ(drawLeftLine(c, fonts, FontID::kRegular, " ", 5, 200, 203, 8), 5 + line);
  EXPECT_EQ(drawCentredBlock(c, fonts, FontID::kRegular, " ", 5, 200, 203, 8), 5);
  EXPECT_EQ(measureTextBlockHeight(fonts, FontID::kRegular, "", 200, 203, 8), line);
}

TEST(ReceiptRowsTest, Totals) {
  // A subtotal of "0.00" is kept, as only an empty one is dropped, but a zero discount gives no
  // row.
  ReceiptPayload d;
  d.subtotal = "0.00";
  d.discount_amount = "0.00";
  d.tax_amount = "5.00";
  d.total = "10.00";
  auto left = [](const std::vector<receiptRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.left);
    return out;
  };
  EXPECT_THAT(left(totalsRows(d)), ElementsAre("Subtotal", "Tax", "TOTAL"));
  // Tax lines now take the place of the single tax amount, which is still set but must not show.
  // The zero balance, with minus sign and decimal comma, gives no row.
  d.currency = "ngn";
  d.currency_symbol = "₦";
  d.tax_lines = {{"VAT", "7.50", true}, {"Levy", "1.00", false}};
  d.discount_amount = "1 000,00";
  d.discount_label = "Promo";
  d.balance_due = "-0,00";
  d.fulfillment_cost = "2.00";
  const auto rows = totalsRows(d);
  EXPECT_THAT(left(rows), ElementsAre("Subtotal", "Promo", "VAT (included)", "Levy", "Delivery",
                                      "TOTAL (NGN)"));
  EXPECT_EQ(rows[1].right, "-1 000,00");
  EXPECT_TRUE(rows.back().bold);
  EXPECT_EQ(rows.back().size, 11);
  // With no currency code the total falls back to the symbol.
  d.currency.clear();
  EXPECT_EQ(totalsRows(d).back().left, "TOTAL (₦)");
}

TEST(ReceiptRowsTest, LineItemsAndPayments) {
  ReceiptLineItem l;
  l.name = "Wrap";
  l.quantity = "1.5";
  l.unit = "kg";
  l.unit_price = "3.00";
  l.total = "4.50";
  l.options = {"Pepper", "Onions", "Cheese"};
  // One price fewer than there are options: the zero price and the missing one must both leave the
  // right column empty.
  l.option_prices = {"0.50", "0.00"};
  l.discount_amount = "0.25";
  const auto rows = lineItemRows({l}, 203);
  // Heading, name, quantity, three options, discount and the spacer row make eight.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].left, "ITEM");
  EXPECT_EQ(rows[0].gap, 7);
  EXPECT_EQ(rows[2].left, "1.5 kg × 3.00");
  EXPECT_EQ(rows[2].inset, 15);
  EXPECT_EQ(rows[3].right, "(0.50/unit included)");
  EXPECT_EQ(rows[3].prefix, "•");
  EXPECT_EQ(rows[4].right, "");
  EXPECT_EQ(rows[5].right, "");
  EXPECT_EQ(rows[6].right, "-0.25");
  EXPECT_EQ(rows[7].size, 1);

  ReceiptPayload d;
  d.payments = {{"Cash", "20.00"}};
  d.amount_received = "0.00";
  d.change = "0.00";
  // Nobody tendered nothing: a zero sum is no line.
  EXPECT_EQ(paymentRows(d).size(), 1u);
  d.amount_received = "25.00";
  const auto pay = paymentRows(d);
  ASSERT_EQ(pay.size(), 2u);
  EXPECT_EQ(pay[1].left, "Cash tendered");
  EXPECT_EQ(pay[1].right, "25.00");
}

TEST(ReceiptHelpersTest, ZeroAmountsAndQuantities) {
  // Signs, separators and spaces do not count, including U+202F, the narrow no-break space, as a
  // thousands separator.
  for (const char* zero : {"", "0", "0.00", "-0,00", "0 000", "0\u202F000,00"}) {
    EXPECT_TRUE(IsZeroAmount(zero)) << zero;
  }
  for (const char* amount : {"0.01", "free", "1,000"}) EXPECT_FALSE(IsZeroAmount(amount)) << amount;
  const std::pair<const char*, const char*> strips[] = {
      {"2.500", "2.5"}, {"3.0", "3"}, {"1,000", "1,000"}, {" 2 ", "2"}, {"0.0", "0"}, {"", ""}};
  for (const auto& [in, want] : strips) EXPECT_EQ(stripTrailingZeros(in), want) << in;
}

// Times from incoming orders and pages on this PC arrive as UTC timestamps and
// print as sale receipts print theirs: the store-zone minute with the zone.
TEST(ReceiptHelpersTest, OrderTimesPrintInTheStoreZone) {
  // Lagos is one hour ahead of UTC all year. 23:30 therefore moves to the next day, and the
  // seconds are cut off. Text that is no timestamp has to come back as it was.
  ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), IsOk());
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-18T08:07:19Z", "2026-12-18 09:07 WAT"},
      {"2026-12-18T23:30:00.5+00:00", "2026-12-19 00:30 WAT"},
      {"2026-12-18 09:07 WAT", "2026-12-18 09:07 WAT"},
      {"Unavailable", "Unavailable"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReceiptTimeText(in), want) << in;
  // The zone is shared state, so it must not leak into tests that run later.
  storetime::ResetForTesting();
}

// The name comes from station_name if set, otherwise from what follows "station:" in the order
// type, and the plain word is the last resort. Case and outer spaces are evened out.
TEST(ReceiptHelpersTest, StationBannerLabel) {
  ReceiptPayload p;
  EXPECT_EQ(stationBannerLabel(p), "STATION");
  p.order_type = "station: grill ";
  EXPECT_EQ(stationBannerLabel(p), "GRILL");
  p.station_name = " bar ";
  EXPECT_EQ(stationBannerLabel(p), "BAR");
  p.station_name.clear();
  p.order_type = "Takeaway";
  EXPECT_EQ(stationBannerLabel(p), "STATION");
}

TEST(RenderReceiptTest, PrepLayoutsRender) {
  ReceiptPayload p = TestReceiptPayload();
  p.is_station_ticket = true;
  p.station_name = "grill";
  p.order_notes = "no salt";
  const base::Image ticket = Receipt(p, {80, 0, 203, 3, 15});
  // Cancelling also leaves out the order note and prints the cancel note instead, so the growth in
  // height is the balance of several changes.
  p.cancel_banner = "cancelled";
  p.cancel_notes = {"customer left"};
  const base::Image cancel = Receipt(p, {80, 0, 203, 3, 15});
  // The black station band starts at the top margin across the content.
  EXPECT_EQ(ticket.At(30, 25), 0x000000FFu);
  EXPECT_EQ(ticket.At(610, 25), 0x000000FFu);
  // The cancel ticket adds its own band.
  EXPECT_GT(cancel.height, ticket.height);
}

// Font sessions are kept between calls: a receipt drawn after other pages
// (other sizes, other characters, labels) and from several threads at once
// comes out byte for byte as from a renderer that never drew anything.
TEST(RenderReceiptTest, KeptFontSessionsDrawAsFreshOnes) {
  const ReceiptPayload p = TestReceiptPayload();
  const ReceiptConfig cfg{80, 0, 203, 3, 15};
  auto fresh = NewRenderer();
  ASSERT_THAT(fresh, IsOk());
  auto want = (*fresh)->RenderReceipt(p, cfg);
  ASSERT_THAT(want, IsOk());

  // This renderer first draws another paper size, other letters and a label, so that its kept
  // fonts hold more than p alone would load.
  auto used = NewRenderer();
  ASSERT_THAT(used, IsOk());
  ReceiptPayload other = p;
  other.store_name = "Čajovna Ünter Ölbäumen 東京";
  other.order_notes = "ßüß ÆØÅ";
  ASSERT_THAT((*used)->RenderReceipt(other, {58, 0, 300, 2, 10}), IsOk());
  LabelPayload label;
  label.ProductName = "Große Brezel";
  label.Price = "3.10";
  ASSERT_THAT((*used)->RenderLabel(label, {50, 30, 203, "column"}), IsOk());
  auto again = (*used)->RenderReceipt(p, cfg);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(*again == *want);

  // The vector has its final size before any thread starts, and each thread writes to its own
  // string, so no lock is needed. The jthreads join at the end of the inner block, before the
  // strings are compared.
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (std::string& out : got) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          // The middle round draws the other payload, to mix different pages across threads, and
          // its result is not kept. A thread whose draws of p both fail leaves its string empty,
          // which fails the compare.
          auto png = (*used)->RenderReceipt(i == 1 ? other : p, cfg);
          if (png.ok() && i != 1) out = *png;
        }
      });
    }
  }
  for (const std::string& png : got) EXPECT_TRUE(png == *want);
}

}  // namespace
}  // namespace viza::print::receipt_renderer_test
