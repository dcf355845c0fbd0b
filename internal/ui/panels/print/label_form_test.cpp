/*
 * Tests the form checks, the price, date and batch texts, and the payload and request built from a
 * LabelForm, along with the panel's preview timer and input hash. Most tests walk a table of cases
 * and compare whole strings, so an extra message fails as surely as a missing one. The payload
 * tests start from the form that Form() fills and change it step by step, so their later checks
 * depend on the earlier assignments. Times are passed in as values, so no test waits or reads a
 * clock.
 */
#include "internal/ui/panels/print/label_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/panels/print/label_panel.h"

namespace viza::ui::print::label_form_test {
namespace {

using namespace std::chrono_literals;

// Flattens the errors into "key=message;" pairs. The map iterates in key order, so expected
// strings list keys alphabetically, whatever order the validator wrote them in.
std::string Joined(const FieldErrors& e) {
  std::string out;
  for (const auto& [k, v] : e) out += k + "=" + v + ";";
  return out;
}

// Each row fills the six arguments and gives the flattened errors, with an empty string for a
// valid form. The last row breaks every field at once to show that one failure does not hide
// another.
TEST(LabelValidation, LabelFormRules) {
  struct Case {
    const char* name;
    std::string product, price;
    bool required;
    std::string type, value;
    bool printer;
    std::string want;
  } cases[] = {
      {"valid", "Honey", "1250", true, "", "", true, ""},
      {"name of spaces", "   ", "1", true, "", "", true, "productName=Product name is required;"},
      {"price not required, empty", "Honey", "", false, "", "", true, ""},
      {"price required, empty", "Honey", " ", true, "", "", true, "price=Price is required;"},
      {"typed price must parse", "Honey", "abc", false, "", "", true, "price=Invalid price;"},
      {"blank inside digits", "Honey", "1 250", true, "", "", true, "price=Invalid price;"},
      {"infinity", "Honey", "Inf", true, "", "", true, "price=Invalid price;"},
      {"not a number", "Honey", "NaN", true, "", "", true, "price=Invalid price;"},
      {"beyond a double", "Honey", "1e400", true, "", "", true, "price=Invalid price;"},
      {"negative and zero pass", "Honey", "-0", true, "", "", true, ""},
      {"ean13 of 11 digits", "Honey", "", false, "ean13", "12345678901", true,
       "barcode=EAN-13 requires 12 or 13 digits;"},
      {"ean13 of spaces", "Honey", "", false, "ean13", "    ", true,
       "barcode=EAN-13 requires 12 or 13 digits;"},
      {"ean13 empty passes", "Honey", "", false, "ean13", "", true, ""},
      {"code128 unchecked", "Honey", "", false, "code128", "x", true, ""},
      {"no printer", "Honey", "", false, "", "", false, "printer=No printers configured;"},
      {"all at once", "", "x", true, "ean13", "12a", false,
       "barcode=EAN-13 requires 12 or 13 digits;price=Invalid price;printer=No printers "
       "configured;productName=Product name is required;"},
  };
  for (const Case& c : cases) {
    // The trace names the failing row, and since EXPECT does not stop the test, the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Joined(ValidateLabelForm(c.product, c.price, c.required, c.type, c.value, c.printer)),
              c.want);
  }
}

// Runs validation and detection on the same values because they differ on purpose. "1234567890129"
// is detected as EAN-13 by its shape, yet validation asks for check digit 8: the weighted sum of
// the first twelve digits is 92, and 8 more make 100. For "400638133393" the sum is 89, so the
// digit is 1.
TEST(LabelValidation, EAN13AndBarcodeDetection) {
  struct Case {
    std::string value;
    std::string message;
    int detected;
  } cases[] = {
      {"1234567890128", "", 2},
      {"123456789012", "", 2},
      {"1234567890129", "EAN-13 check digit should be 8", 2},
      {"4006381333931", "", 2},
      {"4006381333932", "EAN-13 check digit should be 1", 2},
      {" 123456789012 ", "", 2},
      {"12345678901", "EAN-13 requires 12 or 13 digits", 1},
      {"12345678901a", "EAN-13 must contain only digits", 1},
      {"   ", "EAN-13 requires 12 or 13 digits", 0},
      {"", "EAN-13 requires 12 or 13 digits", 0},
      // Six Arabic-Indic digits are twelve bytes; no EAN-13 can carry them.
      {"\u0661\u0662\u0663\u0664\u0665\u0666", "EAN-13 must contain only digits", 1},
      {"\u0661\u0662\u0663", "EAN-13 requires 12 or 13 digits", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidateEAN13(c.value), c.message);
    // Blank values give 0 here although ValidateEAN13 returns a message for them;
    // ValidateLabelForm skips that check when the value is empty.
    EXPECT_EQ(detectBarcodeType(c.value), c.detected);
  }
}

// Shows that the receipt type skips the size checks and that every other type needs width, height
// and DPI. The type " receipt" with a leading space does not count as receipt, so all three
// required messages appear.
TEST(LabelValidation, PrinterFormRules) {
  struct Case {
    const char* name;
    std::string pname, type, w, h, dpi;
    std::string want;
  } cases[] = {
      {"receipt needs only a name", "R", "receipt", "", "", "", ""},
      {"receipt without a name", " ", "receipt", "", "", "", "name=Printer name is required;"},
      {"type compared exactly", "R", " receipt", "", "", "",
       "dpi=DPI is required;height=Label height is required;width=Label width is required;"},
      {"zero width", "L", "label", "0", "40", "203", "width=Invalid label width;"},
      {"nan width", "L", "both", "NaN", "40", "203", "width=Invalid label width;"},
      {"inf height", "L", "label", "60", "inf", "203", "height=Invalid label height;"},
      {"fractional dpi", "L", "label", "60", "40", "203.5", "dpi=Invalid DPI;"},
      {"negative dpi", "L", "label", "60", "40", "-1", "dpi=Invalid DPI;"},
      {"one message a key", "L", "label", "", "40", "203", "width=Label width is required;"},
      {"valid", "L", "label", " 60.5 ", "40", "300", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty width yields only the "required" message, since the "invalid" branch is the
    // alternative to it.
    EXPECT_EQ(Joined(ValidatePrinterForm(c.pname, c.type, c.w, c.h, c.dpi)), c.want);
  }
}

// Covers grouping, rounding and the fallbacks of the text helpers. "999.995" rounds up to
// "1,000.00", which shows that rounding comes before the commas are placed, and "-0.001" keeps its
// sign although its digits round to zero.
TEST(LabelText, NumbersPricesAndCodes) {
  struct Num {
    const char* in;
    const char* out;
  } nums[] = {
      {"1250", "1,250.00"}, {"1234567.891", "1,234,567.89"}, {"0.999", "1.00"}, {"-5.5", "-5.50"},
      {"-0.001", "-0.00"},  {"999.995", "1,000.00"},         {"0.005", "0.01"}, {"-0.005", "-0.01"},
      {"100", "100.00"},    {"1e6", "1,000,000.00"}};
  for (const Num& n : nums) {
    SCOPED_TRACE(n.in);
    auto d = base::Decimal::Parse(n.in);
    // Stops the test before a failed parse is dereferenced on the next line.
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(formatNumber(*d), n.out);
  }
  struct Price {
    std::string in;
    int currency;
    std::string out;
  } prices[] = {
      {" 1250 ", 0, "\u20a61,250.00"},
      {"3", 1, "$3.00"},
      {"3", 2, "\u20ac3.00"},
      {"3", 3, "\u00a33.00"},
      {"3", -1, "\u20a63.00"},
      {" 1 250 ", 1, "1 250"},
      {"Inf", 1, "Inf"},
      {"", 1, ""},
  };
  for (const Price& p : prices) {
    SCOPED_TRACE(p.in);
    // The index -1 falls back to the first symbol, while "1 250" and "Inf" do not parse and come
    // back trimmed without any symbol.
    EXPECT_EQ(priceText(p.in, p.currency), p.out);
  }
  EXPECT_EQ(currencyIndexFromCode(" usd "), 1);
  EXPECT_EQ(currencyIndexFromCode("gbp"), 3);
  // A code outside the list falls back to index 0.
  EXPECT_EQ(currencyIndexFromCode("KES"), 0);
  // February 31 is lowered to the month's last day, 28 in 2025; the next line gets 29 because 2024
  // is a leap year.
  EXPECT_EQ(printDateText({2025, 2, 31}), "28-02-25");
  EXPECT_EQ(printDateText({2024, 2, 30}), "29-02-24");
  EXPECT_EQ(printDateText({2025, 6, 2}), "02-06-25");
  // Only the last four digits of the nanosecond time reach the number: 6789 here, and 42 padded to
  // "0042" below.
  EXPECT_EQ(draftBatchNumber({2025, 3, 7}, 1741305600123456789), "E-250307-6789");
  EXPECT_EQ(draftBatchNumber({2025, 3, 7}, 1741305600000000042), "E-250307-0042");
}

// A product form with every option in use. Several texts carry blanks around them so that missing
// trimming shows up, and Title stays empty so the product name heads the label. Custom holds an
// impossible date that has no effect until a test sets DateMode to kDateCustom.
LabelForm Form() {
  LabelForm f;
  f.Mode = kModeProduct;
  f.ProductName = "  Honey ";
  f.Price = "1250";
  f.Currency = 1;
  f.Description = " Raw ";
  f.Barcode = 2;
  f.BarcodeValue = " 1234567890128 ";
  f.Layout = 1;
  f.Logo = "logo-bytes";
  f.BatchMode = kBatchExisting;
  f.Batch = connect::LocalBatch{.ID = "b-1", .BatchNumber = "B-001"};
  f.Today = {2025, 6, 2};
  f.Custom = {2025, 2, 31};
  f.HasPrinters = true;
  f.Printer =
      viza::print::Printer{.ID = "p-1", .LabelWidthMM = 50, .LabelHeightMM = 30, .DPI = 300};
  f.Copies = 3;
  f.ItemPublicID = "prod-9";
  return f;
}

// Checks the full form first, then switches options off and on again on the same object. Each
// block builds on the state the one before left behind, so reordering them changes what is tested.
TEST(LabelPayloadBuild, PayloadAndRequestFollowTheForm) {
  LabelForm f = Form();
  auto p = buildPayload(f);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ProductName, "Honey");
  EXPECT_EQ(p->Price, "$1,250.00");
  EXPECT_EQ(p->Description, "Raw");
  EXPECT_EQ(p->LogoImage, "logo-bytes");
  EXPECT_EQ(p->BarcodeType, "ean13");
  EXPECT_EQ(p->BarcodeData, "1234567890128");
  EXPECT_EQ(p->BatchNumber, "B-001");
  EXPECT_EQ(p->PrintDate, "02-06-25");

  // The payload is passed by value from *p, so p stays intact after the call.
  auto r = buildRequest(f, *p, 1234567890123456789);
  EXPECT_EQ(r.IdempotencyKey, "ui-1234567890123456789");
  EXPECT_EQ(r.PrinterID, "p-1");
  EXPECT_EQ(r.LabelSpec.WidthMM, 50);
  EXPECT_EQ(r.LabelSpec.HeightMM, 30);
  EXPECT_EQ(r.LabelSpec.DPI, 300);
  EXPECT_EQ(r.LabelSpec.Layout, "sidebyside");
  EXPECT_EQ(r.Copies, 3);
  EXPECT_EQ(r.BatchID, "b-1");
  EXPECT_EQ(r.ItemType, "product");
  EXPECT_EQ(r.ItemPublicID, "prod-9");
  EXPECT_EQ(r.PrintDate, "02-06-25");

  // The options take their parts away.
  f.ShowPrice = false;
  f.IncludePrintDate = false;
  // The batch itself stays set in the form; the mode alone must keep its number and id out of the
  // payload and request.
  f.BatchMode = kBatchNone;
  f.Barcode = 0;
  f.Layout = 0;
  // ItemPublicID still holds "prod-9" here, so the empty id checked below comes from the manual
  // mode.
  f.Mode = kModeManual;
  p = buildPayload(f);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Price, "");
  EXPECT_EQ(p->PrintDate, "");
  EXPECT_EQ(p->BatchNumber, "");
  EXPECT_EQ(p->BarcodeType, "");
  EXPECT_EQ(p->BarcodeData, "");
  // Reuses r, which is replaced as a whole, so no value from the first request can satisfy the
  // checks.
  r = buildRequest(f, *p, 1);
  EXPECT_EQ(r.BatchID, "");
  EXPECT_EQ(r.ItemType, "manual");
  EXPECT_EQ(r.ItemPublicID, "");
  EXPECT_EQ(r.PrintDate, "");
  EXPECT_EQ(r.LabelSpec.Layout, "column");

  // A custom date is clamped to its month.
  f.IncludePrintDate = true;
  // The form still holds February 31, 2025, which must come out as the 28th.
  f.DateMode = kDateCustom;
  EXPECT_EQ(buildPayload(f)->PrintDate, "28-02-25");

  // A typed title heads the label in place of the item's name.
  f.Title = " Fridge 2 ";
  EXPECT_EQ(buildPayload(f)->ProductName, "Fridge 2");
  // A title of blanks counts as not typed, so the product name takes over again.
  f.Title = "  ";
  EXPECT_EQ(buildPayload(f)->ProductName, "Honey");

  // The title is still blank from above, so with this both sources of a name are empty and only
  // the price decides.
  f.ProductName = " ";
  f.Price = "";
  EXPECT_FALSE(buildPayload(f).has_value());
  f.Price = "5";
  EXPECT_TRUE(buildPayload(f).has_value()) << "a price alone still makes a label";
}

// The table pairs each mode with the show flag: material and asset modes do not require a price
// even when it is shown, and the other two follow the flag.
TEST(LabelPayloadBuild, PriceRequiredByModeAndPreviewSize) {
  LabelForm f = Form();
  struct Case {
    int mode;
    bool show, required;
  } cases[] = {{kModeProduct, true, true},   {kModeManual, true, true},
               {kModeMaterial, true, false}, {kModeAsset, true, false},
               {kModeProduct, false, false}, {kModeManual, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    f.Mode = c.mode;
    f.ShowPrice = c.show;
    EXPECT_EQ(priceRequired(f), c.required);
  }
  // Form() chose the side-by-side layout, so this line is needed for the "column" check below.
  f.Layout = 0;
  auto s = previewSpec(f);
  EXPECT_EQ(s.WidthMM, 50);
  EXPECT_EQ(s.HeightMM, 30);
  // The form's printer has 300 dpi, yet the preview stays at 150; only width and height come from
  // the printer.
  EXPECT_EQ(s.DPI, 150);
  EXPECT_EQ(s.Layout, "column");
  // With no printer chosen the preview falls back to 60 by 40.
  f.Printer.reset();
  s = previewSpec(f);
  EXPECT_EQ(s.WidthMM, 60);
  EXPECT_EQ(s.HeightMM, 40);
}

// The expected wait is 300 ms from the last Arm. A first Arm at 0 would be due at 300 ms, but the
// second at 200 ms moves that to 500 ms, so the check at 450 ms fails if the old deadline
// survives.
TEST(LabelPreviewTimer, RestartsOnEveryTriggerAndFiresOnce) {
  PreviewTimer t;
  const gui::Time start = gui::Time{} + 1h;
  // A timer that has not been armed is not due at any time asked here.
  EXPECT_FALSE(t.Due(start));
  t.Arm(start);
  EXPECT_FALSE(t.Due(start + 299ms));
  t.Arm(start + 200ms);  // a key 200 ms later restarts the wait
  EXPECT_FALSE(t.Due(start + 450ms));
  EXPECT_EQ(t.DueAt(), start + 500ms);
  EXPECT_TRUE(t.Due(start + 500ms));
  // The successful Due call above consumed the deadline, so a later time must not fire again.
  EXPECT_FALSE(t.Due(start + 900ms)) << "fires once";
  EXPECT_FALSE(t.Pending());
}

// Changes one input at a time and expects the text to differ from the first one. Name and printer
// are put back before the next change, so each difference has a single cause.
TEST(LabelFingerprint, EveryInputCountsAndTextsAreUntrimmed) {
  gui::Editor name, price, title, desc, value;
  name.SetText("Honey");
  viza::print::Printer pr{.ID = "p-1", .LabelWidthMM = 60, .LabelHeightMM = 40};
  // The inputs hold pointers to the editors, so a later SetText is seen through the same struct
  // without filling it again.
  FingerprintInputs in{&name, &price, 0, &title, &desc, 0, 0, &value, 0,
                       0,     true,   0, true,   0,     1, 1, 2025,   nullptr};
  std::string a, b;
  inputHash(a, in);
  // Fixes the exact field order and separators. Empty texts still leave their separators, so a
  // value cannot slide into a neighbour's place.
  EXPECT_EQ(a, "Honey||0|||0|0||0|0|true|0|true|0|1|1|2025|");
  // A trailing blank alone must change the hash, even though the payload builder trims names.
  name.SetText("Honey ");
  inputHash(b, in);
  EXPECT_NE(a, b);
  name.SetText("Honey");
  in.Printer = &pr;
  inputHash(b, in);
  EXPECT_NE(a, b) << "the printer sizes the preview";
  in.Printer = nullptr;
  in.LogoLen = 10;
  inputHash(b, in);
  EXPECT_NE(a, b);
}

// Checks the texts shown for catalogue entries. Prices that do not parse keep their symbol:
// "1,250" fails because of its comma and appears as "$1,250", without added cents. Empty and
// unlisted currency codes take the first symbol.
TEST(LabelCatalogText, PricesBatchesAndDetails) {
  struct PriceCase {
    const char* price;
    const char* currency;
    const char* want;
  };
  for (const PriceCase& c : std::initializer_list<PriceCase>{
           {"1250.00", "USD", "$1,250.00"},
           {"abc", "USD", "$abc"},
           {"1,250", "usd", "$1,250"},
           {"0.005", " usd ", "$0.01"},
           {"5", "", "\u20a65.00"},
           {"5", "XOF", "\u20a65.00"},
           {"12.5", "GBP", "\u00a312.50"},
           {"", "USD", ""},
       }) {
    EXPECT_EQ(catalogPriceText(c.price, c.currency), c.want) << c.price << " " << c.currency;
  }

  connect::LocalBatch b;
  b.BatchNumber = "B3";
  b.ExpiryDate = "2026-01-15";
  EXPECT_EQ(batchItemText(b), "B3 (exp: 2026-01-15)");
  b.ExpiryDate.clear();
  EXPECT_EQ(batchItemText(b), "B3");

  EXPECT_EQ(joinDetails({"$5.00", "Drinks"}), "$5.00  \u00b7  Drinks");
  // Empty parts at either end must leave no separator behind.
  EXPECT_EQ(joinDetails({"", "Drinks", ""}), "Drinks");
  EXPECT_EQ(joinDetails({"", ""}), "");
}

// What a label text edit queues: never an emptied text, never an edit that
// changes nothing the catalogue holds.
TEST(LabelCatalogText, LabelEditsKeepTheCatalogueTexts) {
  struct Case {
    const char* name;
    const char *title, *desc, *storedTitle, *storedDesc;
    bool queued;
    std::optional<std::string> wantTitle, wantDesc;
  };
  // In each row queued says whether an edit is expected, and the last two fields give its texts,
  // with an unset one meaning that text is left out. In the first row only the title differs, yet
  // the unchanged description travels with it.
  const Case cases[] = {
      {"new title with the current description", "Honey", "Raw", "", "Raw", true, "Honey", "Raw"},
      {"trimmed", "  Honey ", " Raw\n", "", "", true, "Honey", "Raw"},
      {"unchanged", "Honey", "Raw", "Honey", "Raw", false, {}, {}},
      {"blanks around stored texts", "Honey", "Raw", "  Honey ", "Raw  ", false, {}, {}},
      {"emptied title, description unchanged", "", "Raw", "Honey", "Raw", false, {}, {}},
      {"emptied title, new description", "", "Fresh", "Honey", "Raw", true, std::nullopt, "Fresh"},
      {"both emptied", " ", "", "Honey", "Raw", false, {}, {}},
      {"nothing stored, nothing typed", "", "", "", "", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = labelEdit(c.title, c.desc, c.storedTitle, c.storedDesc);
    // Must stop the test on a mismatch, because the lines below dereference the edit.
    ASSERT_EQ(e.has_value(), c.queued);
    // No edit was expected for this row, so there are no texts to compare.
    if (!e) continue;
    EXPECT_EQ(e->Title, c.wantTitle);
    EXPECT_EQ(e->Description, c.wantDesc);
  }
}

}  // namespace
}  // namespace viza::ui::print::label_form_test
