/*
 * Checks parseNCIFrame from both sides: a table of accepted frames with the reading each must
 * give, a table of rejected frames with the error text each must give, and a random run that
 * searches for readings outside the known units and statuses. The tables fix the exact grammar and
 * messages, while the random test holds the parser only to general rules. Each case calls the
 * parser afresh, so the cases share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "internal/base/matchers.h"
#include "internal/base/textform.h"
#include "internal/modules/scale/nci7800.h"

namespace viza::scale::frame_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

// Separate strings, because a hex escape swallows the hex digits written after it: "\x021" is one
// escape, not STX and a "1".
const std::string STX = "\x02";
const std::string ETX = "\x03";

// A frame is value, unit and status split on runs of blanks, with the framing bytes and line ends
// dropped. "+0012.340 KG s" thus gives 12.34, "kg" and "stable". A unit that is not recognised as
// a whole word reads as "g", as "LBSX" shows, and an unrecognised status reads as "motion".
TEST(ParseNCIFrame, FramesFollowTheGrammar) {
  struct Case {
    std::string frame;
    double value;
    std::string unit;
    std::string status;
  };
  const Case cases[] = {
      {STX + "+0012.340 KG s\r" + ETX, 12.34, "kg", "stable"},
      {STX + "+0012.340 KG S\r" + ETX, 12.34, "kg", "stable"},
      {"0 g S", 0, "g", "stable"},
      {"0.000 LB S\r\n", 0, "lb", "stable"},
      {"-1.5 oz M", -1.5, "oz", "motion"},
      {"2.5 LBS S", 2.5, "lb", "stable"},
      {"2.5 lbs S", 2.5, "lb", "stable"},
      {"2.5 LBSX S", 2.5, "g", "stable"},
      {"2.5 G S", 2.5, "g", "stable"},
      {"2.5 stone S", 2.5, "g", "stable"},
      {"1 kg SS", 1, "kg", "motion"},  // a status counts only as one letter
      {"1 kg u", 1, "kg", "under_capacity"},
      {"1 kg Z", 1, "kg", "zero"},
      {"1 kg O", 1, "kg", "over_capacity"},
      {"1 kg X", 1, "kg", "motion"},
      {"1 kg S trailing fields ignored", 1, "kg", "stable"},
      {"  \t1\t\tkg   S  ", 1, "kg", "stable"},
      {"++1 kg S", 1, "kg", "stable"},  // one "+" dropped, the parser takes the other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.frame));
    auto f = parseNCIFrame(c.frame);
    // Must stop the test on failure, since the lines below read through the result.
    ASSERT_THAT(f, IsOk());
    EXPECT_DOUBLE_EQ(f->Value, c.value);
    EXPECT_EQ(f->Unit, c.unit);
    EXPECT_EQ(f->Status, c.status);
  }
}

// Two stages can fail. Fewer than three fields rejects the whole frame; otherwise the value is at
// fault. For "+ kg S" the outer text quotes the field as received, the inner one what is left once
// the plus is dropped.
TEST(ParseNCIFrame, MalformedFramesNameTheirFault) {
  struct Case {
    std::string frame;
    std::string text;
  };
  const Case cases[] = {
      {"12.5 kg", R"(malformed NCI frame: "12.5 kg")"},
      {STX + "\r" + ETX, R"(malformed NCI frame: "\x02\r\x03")"},
      {"", R"(malformed NCI frame: "")"},
      {"NaN kg S", R"(malformed NCI value: NaN/Inf rejected ("NaN"))"},
      {"Inf kg S", R"(malformed NCI value: NaN/Inf rejected ("Inf"))"},
      {"+Inf kg S", R"(malformed NCI value: NaN/Inf rejected ("+Inf"))"},
      {"-infinity kg S", R"(malformed NCI value: NaN/Inf rejected ("-infinity"))"},
      {"12,5 kg S", R"(malformed NCI value "12,5": parse real "12,5": invalid syntax)"},
      {"1e999 kg S", R"(malformed NCI value "1e999": parse real "1e999": value out of range)"},
      {"+ kg S", R"(malformed NCI value "+": parse real "": invalid syntax)"},
      {"\xff\xfe kg S", R"(malformed NCI value "\xff\xfe": parse real "\xff\xfe": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.frame));
    EXPECT_THAT(parseNCIFrame(c.frame), HasErrorText(c.text));
  }
}

// Whatever the line delivers, the parser gives a finite value with a known
// unit and status, or an error.
TEST(ParseNCIFrame, GarbageNeverYieldsAnUnknownReading) {
  // The fixed seed repeats the same frames on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet =
      std::string("0123456789+-.eE kgKGlbLBozOZSMUsmu\t\r\n") + STX + ETX + "\x00\xff" + "NaInf";
  for (int i = 0; i < 20000; ++i) {
    std::string frame;
    size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) {
      // About one byte in eight is arbitrary; the rest come from characters that real frames use,
      // which lets some frames through to the checks below.
      frame.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 256)
                                     : alphabet[rng() % alphabet.size()]);
    }
    auto f = parseNCIFrame(frame);
    if (!f.ok()) continue;
    SCOPED_TRACE(base::Quote(frame));
    ASSERT_TRUE(std::isfinite(f->Value));
    ASSERT_THAT(f->Unit, ::testing::AnyOf("g", "kg", "lb", "oz"));
    ASSERT_THAT(f->Status,
                ::testing::AnyOf("stable", "motion", "zero", "under_capacity", "over_capacity"));
  }
}

}  // namespace
}  // namespace viza::scale::frame_test
