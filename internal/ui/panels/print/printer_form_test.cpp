/*
 * Exercises the Printers screen's model with plain values, so no widget, store or real printer
 * takes part. Tables of cases run one function over many inputs, and SCOPED_TRACE puts the failing
 * row into the message. The printer() helper builds records for the card texts and for the edit
 * round trip, in which labelFields makes the texts that editedPrinter turns back into numbers. The
 * tests share no changing state, so they can run in any order.
 */
#include "internal/ui/panels/print/printer_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::ui::print::printer_form_test {
namespace {

namespace vp = viza::print;
using base::testing::IsOk;

// These are compared whole, so a changed word, unit or dash in the form's messages fails here.
constexpr const char* kWidthErr = "receipt printable width must be 30–112 mm";
constexpr const char* kDPIErr = "receipt resolution must be 150–600 DPI";
constexpr const char* kMarginErr =
    "receipt margin must be 0.5 mm to one quarter of printable width";

// Accepted bounds stand beside values just outside them: width 30 and 29.9, 112 and 112.1,
// resolution 150 and 149, 600 and 601, margin 0.5 and 0.49. The upper margin moves with the width:
// 112 / 4 = 28 and 72 / 4 = 18 pass, 18.01 does not. 1e309 is beyond the range of a double and
// must be refused like NaN and Inf. The resolution is whole-number text, so "300.0" is refused
// although its value is in range.
TEST(ReceiptFormConfigTest, BoundsAndTexts) {
  struct Case {
    const char* width;
    const char* dpi;
    const char* margin;
    const char* wantErr;  // nullptr: passes
  } cases[] = {
      {"30", "150", "0.5", nullptr},
      {"112", "600", "28", nullptr},
      {" 72 ", "\t300 ", " 18 ", nullptr},  // a quarter of 72 exactly
      {"29.9", "300", "3", kWidthErr},
      {"112.1", "300", "3", kWidthErr},
      {"0", "300", "3", kWidthErr},
      {"-1", "300", "3", kWidthErr},
      {"NaN", "300", "3", kWidthErr},
      {"Inf", "300", "3", kWidthErr},
      {"1e309", "300", "3", kWidthErr},
      {"", "300", "3", kWidthErr},
      {"72", "149", "3", kDPIErr},
      {"72", "601", "3", kDPIErr},
      {"72", "300.0", "3", kDPIErr},
      {"72", "-203", "3", kDPIErr},
      {"72", "", "3", kDPIErr},
      {"72", "300", "0.49", kMarginErr},
      {"72", "300", "18.01", kMarginErr},
      {"72", "300", "NaN", kMarginErr},
      {"72", "300", "Inf", kMarginErr},
      // The width is checked first, then the resolution.
      {"10", "10", "10", kWidthErr},
      {"72", "10", "100", kDPIErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.width) + " / " + c.dpi + " / " + c.margin);
    auto got = receiptFormConfig(c.width, c.dpi, c.margin);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      // A refused row holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // Paper and logo stay the built-in ones whatever the width; what passes
    // here the repository accepts too.
    EXPECT_EQ(got->PaperWidthMM, 80);
    EXPECT_EQ(got->LogoMaxHeightMM, 15);
    EXPECT_THAT(vp::ValidateReceiptConfig(*got), IsOk());
  }
  // The table does not look at the three entered numbers. These do, with three different values so
  // that two swapped fields would show, and with a margin whose fraction must survive.
  auto v = receiptFormConfig("48", "203", "2.5");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->PrintableWidthMM, 48);
  EXPECT_EQ(v->DPI, 203);
  EXPECT_EQ(v->MarginMM, 2.5);
}

// Whole numbers show no decimals and fractions stay as they are: 72 gives "72", 2.25 gives "2.25".
// A printable width of 0 counts as not set, and the paper width, 80, is shown in its place.
TEST(ReceiptFieldsTest, ShortestFormsAndPaperWhenNoPrintableWidth) {
  EXPECT_EQ(receiptFields(vp::DefaultReceiptConfig()).Width, "72");
  vp::ReceiptConfig c = vp::DefaultReceiptConfig();
  c.PrintableWidthMM = 72.5;
  c.MarginMM = 2.25;
  EXPECT_EQ(receiptFields(c).Width, "72.5");
  EXPECT_EQ(receiptFields(c).DPI, "300");
  EXPECT_EQ(receiptFields(c).Margin, "2.25");
  c.PrintableWidthMM = 0;
  EXPECT_EQ(receiptFields(c).Width, "80");
}

// Fills what the card texts and the edit form read; ID, address, status and the rest keep their
// defaults, and a test that needs them sets them itself.
vp::Printer printer(std::string type, double w, double h, int dpi, std::string layout,
                    bool isDefault = false) {
  vp::Printer p;
  p.Name = "P";
  p.Type = std::move(type);
  p.LabelWidthMM = w;
  p.LabelHeightMM = h;
  p.DPI = dpi;
  p.DefaultLayout = std::move(layout);
  p.IsDefault = isDefault;
  return p;
}

// Sizes are rounded to whole millimetres, halves to the even neighbour: 62.5 gives 62, 63.5 gives
// 64, 40.4 gives 40. Rounding halves up would give 63 for the first. A receipt printer shows
// neither size nor layout, although its record carries "column".
TEST(PrinterCardTest, SizeAndDetailsByType) {
  struct Case {
    const char* name;
    vp::Printer p;
    std::string size, details;
  } cases[] = {
      {"receipt", printer("receipt", 0, 0, 0, "column"), "", "Receipt"},
      {"receipt default", printer("receipt", 0, 0, 0, "column", true), "", "Receipt  |  Default"},
      {"both, half to even", printer("both", 62.5, 40, 203, "column"), "62×40mm  203 DPI",
       "Both  |  Column layout"},
      {"half up to even", printer("label", 63.5, 40.4, 300, "sidebyside", true), "64×40mm  300 DPI",
       "Label  |  Sidebyside layout  |  Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printerSizeText(c.p), c.size);
    EXPECT_EQ(printerDetailsText(c.p), c.details);
  }
  EXPECT_EQ(printerStatusColor("online"), gui::Rgb(0x10B981));
  // The match is exact, so "ONLINE" and an empty status are as red as "offline".
  for (const char* s : {"offline", "unknown", "", "ONLINE"}) {
    EXPECT_EQ(printerStatusColor(s), gui::Rgb(0xEF4444)) << s;
  }
}

TEST(DeleteConfirmTextTest, NameIsQuotedWithEscapes) {
  // The name holds quotes, a backslash, a newline and the byte 1, so that each kind of escape
  // turns up in the result.
  EXPECT_EQ(deleteConfirmText(std::string("Kitchen \"A\"\\\n\x01")),
            "Delete \"Kitchen \\\"A\\\"\\\\\\n\\x01\"? Pending jobs for this printer will fail.");
  EXPECT_EQ(deleteConfirmText(std::nullopt),
            "Delete this printer? Pending jobs for this printer will fail.");
}

// Tone and title depend on whether the till hosts a station; the distributed setting then picks
// the message. Bar has no printer, so it is listed without the "(on ...)" part.
TEST(HostingBannerTest, FourCases) {
  const std::vector<HostedStationInfo> two = {{"Grill", "Kitchen A"}, {"Bar", ""}};
  struct Case {
    const char* name;
    std::vector<HostedStationInfo> stations;
    bool distributed;
    components::StatusTone tone;
    std::string title, message;
  } cases[] = {
      {"none, not distributed",
       {},
       false,
       components::ToneInfo,
       "Station tickets",
       "Every till prints its own orders' station tickets (store setting: not distributed)."},
      {"none, distributed",
       {},
       true,
       components::ToneInfo,
       "Station tickets",
       "This till hosts no stations. Its printers print only this till's own sales."},
      {"two, distributed", two, true, components::ToneSuccess,
       "This till hosts: Grill (on Kitchen A), Bar",
       "Every till sends these stations' tickets here. Keep this till on and its printer "
       "stocked."},
      {"two, not distributed", two, false, components::ToneSuccess,
       "This till hosts: Grill (on Kitchen A), Bar",
       "Hosting takes effect when the store's station printing is set to Distributed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostingBanner b = hostingBanner(c.stations, c.distributed);
    EXPECT_EQ(b.Tone, c.tone);
    EXPECT_EQ(b.Title, c.title);
    EXPECT_EQ(b.Message, c.message);
  }
}

// The receipt texts are judged first and alone. Once they pass, or the type has none, the name is
// checked, and the label fields are too where the type prints labels.
TEST(CheckPrinterFormTest, ReceiptFieldsFirstThenFieldsByType) {
  struct Case {
    const char* name;
    PrinterFormInput in;
    std::string receiptErr;
    std::vector<std::string> fieldKeys;
    bool hasProfile;
  } cases[] = {
      // The name error waits until the receipt fields pass.
      {"bad receipt hides the name error",
       {.Name = "", .Type = kTypeBoth, .ReceiptWidth = "0"},
       kWidthErr,
       {},
       false},
      {"receipt skips the label fields",
       {.Name = "",
        .Type = kTypeReceipt,
        .ReceiptWidth = "72",
        .ReceiptDPI = "300",
        .ReceiptMargin = "3"},
       "",
       {"name"},
       true},
      {"label skips the receipt fields",
       {.Name = "L",
        .Type = kTypeLabel,
        .Width = "Inf",
        .Height = "",
        .DPI = "300.0",
        .ReceiptWidth = "junk"},
       "",
       {"dpi", "height", "width"},
       false},
      {"both checks both",
       {.Name = "B",
        .Type = kTypeBoth,
        .Width = "62",
        .Height = "40",
        .DPI = "203",
        .ReceiptWidth = "72",
        .ReceiptDPI = "203",
        .ReceiptMargin = "3"},
       "",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterFormCheck got = checkPrinterForm(c.in);
    EXPECT_EQ(got.ReceiptErr, c.receiptErr);
    // The keys are collected in the map's own order, and the table expects them sorted: dpi,
    // height, width.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.Fields) keys.push_back(k);
    EXPECT_EQ(keys, c.fieldKeys);
    // A profile is there just when the type prints receipts and the texts passed; a label printer
    // with "junk" as receipt width gets neither a profile nor an error.
    EXPECT_EQ(got.Receipt.has_value(), c.hasProfile);
  }
}

TEST(PrinterRecordTest, NewAndEditedPrinters) {
  const std::vector<vp::drivers::PrinterInfo> found = {{.Name = "Zebra", .Driver = "os_driver"}};
  PrinterFormInput in{.Name = "  Front  ",
                      .Type = kTypeReceipt,
                      .Width = "60",
                      .Height = "40",
                      .DPI = "203",
                      .Layout = 1};
  // Width 60, DPI 203 and layout 1 are filled in although the type is receipt, as a form's hidden
  // fields keep their text. The record must not take them over.
  vp::Printer r = newPrinterFrom(in, found, 0);
  EXPECT_EQ(r.Name, "Front");
  EXPECT_EQ(r.Type, "receipt");
  EXPECT_EQ(r.Address, "Zebra");
  EXPECT_EQ(r.Driver, "os_driver");
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.ID, "");
  // A receipt printer stores no label settings and the column layout.
  EXPECT_EQ(r.LabelWidthMM, 0);
  EXPECT_EQ(r.DPI, 0);
  EXPECT_EQ(r.DefaultLayout, "column");
  // No discovered printer at the selection: no OS printer.
  in.Type = kTypeBoth;
  // One printer was found, at index 0, so -1 and 1 lie just outside the list on either side.
  for (int sel : {-1, 1}) {
    vp::Printer l = newPrinterFrom(in, found, sel);
    EXPECT_EQ(l.Address, "");
    EXPECT_EQ(l.Driver, "");
    EXPECT_EQ(l.LabelWidthMM, 60);
    EXPECT_EQ(l.DPI, 203);
    EXPECT_EQ(l.DefaultLayout, "sidebyside");
  }

  // The fields that the edit form does not show get values of their own, so that one lost by
  // editedPrinter is noticed below.
  vp::Printer old = printer("both", 62.5, 0, 203, "sidebyside", true);
  old.ID = "p-1";
  old.ServerID = "srv-1";
  old.Address = "Queue";
  old.Driver = "os_driver";
  old.StationID = "st-1";
  old.Status = "online";
  old.LastError = "jam";
  // The edit form shows 62.5 as it is, so saving keeps it; height 0 is empty.
  const LabelFields lf = labelFields(old);
  EXPECT_EQ(lf.Width, "62.5");
  EXPECT_EQ(lf.Height, "");
  EXPECT_EQ(lf.DPI, "203");
  // The width travels from 62.5 to "62.5" and back without rounding, while type, height and layout
  // change from the old record's values.
  vp::Printer e = editedPrinter(old, PrinterFormInput{.Name = "Renamed",
                                                      .Type = kTypeLabel,
                                                      .Width = lf.Width,
                                                      .Height = "40",
                                                      .DPI = lf.DPI,
                                                      .Layout = 0});
  EXPECT_EQ(e.Name, "Renamed");
  EXPECT_EQ(e.Type, "label");
  EXPECT_EQ(e.LabelWidthMM, 62.5);
  EXPECT_EQ(e.LabelHeightMM, 40);
  EXPECT_EQ(e.DefaultLayout, "column");
  EXPECT_EQ(e.ID, "p-1");
  EXPECT_EQ(e.ServerID, old.ServerID);
  EXPECT_EQ(e.Address, "Queue");
  EXPECT_EQ(e.StationID, old.StationID);
  EXPECT_TRUE(e.IsDefault);
  EXPECT_EQ(e.Status, "online");
  EXPECT_EQ(e.LastError, old.LastError);
}

}  // namespace
}  // namespace viza::ui::print::printer_form_test
