/*
 * Checks reading, converting, writing and quoting JSON by comparing exact output bytes and exact
 * error texts. The same inputs often go through two models, JSONValue, which keeps the source text
 * of what it parsed, and nlohmann::json, which keeps converted values, and both must give the same
 * answer. Parsed text flows through MustParse into lookups, Flex conversions or WriteJSON, while
 * JSONWriter builds text from chained calls and reports the outcome at Finish. Walk drives
 * JSONReader by recursion, and its output must equal what the tree parser and WriteJSON make of
 * the same text. The tests share no state.
 */
#include "internal/base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/base/json_quote.h"
#include "internal/base/matchers.h"
#include "internal/base/utf8.h"

namespace viza::base {
namespace {

using ::testing::Eq;
using testing::HasErrorText;
using testing::IsOk;

// A parse failure is recorded without stopping the test, and the caller then goes on with a
// default value, which is JSON null. The ok() check is needed because dereferencing a failed
// result has no value to give.
JSONValue MustParse(std::string_view text) {
  auto r = ParseJSONValue(text);
  EXPECT_THAT(r, IsOk()) << text;
  return r.ok() ? *r : JSONValue();
}

TEST(JSONFind, MatchesKeysWithoutRegardToCaseExactFirst) {
  // The keys hold two pairs that differ only in case. "id" and "ID" each hit their exact match, 1
  // and 2. "Id" matches neither exactly, so the later of the two wins and gives 2. "name" has no
  // exact match either, so it gives "b" from "nAmE".
  const std::string text = R"({"id":1,"ID":2,"Name":"a","nAmE":"b","store_id":"s"})";
  struct Case {
    const char* key;
    const char* want;  // raw member, or nullptr for none
  };
  const Case cases[] = {
      {"id", "1"},           {"ID", "2"},          {"Id", "2"},  // last case-insensitive match
      {"name", "\"b\""},     {"NAME", "\"b\""},    {"store_id", "\"s\""},
      {"STORE_ID", "\"s\""}, {"storeid", nullptr}, {"", nullptr},
  };
  JSONValue v = MustParse(text);
  auto nl = ParseOrderedJSON(text);
  ASSERT_THAT(nl, IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const JSONValue* m = v.Find(c.key);
    const auto* n = FindMember(*nl, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(n, nullptr);
    } else {
      // The fatal ASSERT form leaves the test here, so the dereference below cannot run on a null
      // pointer.
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Raw(), c.want);
      ASSERT_NE(n, nullptr);
      // dump() writes compact text, so it can be compared with the raw member only because these
      // values are plain integers and strings without escapes.
      EXPECT_EQ(n->dump(), c.want);
    }
  }
  // A lookup on something other than an object yields null and not an error, in both models.
  EXPECT_EQ(MustParse("[1]").Find("id"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array({1}), "id"), nullptr);
}

TEST(JSONFind, UnknownKeysAreIgnoredByTypedDecoding) {
  // Two leniencies meet in one member: "attempts" finds "Attempts" despite the case, and the
  // numeric string "3" converts to 3. The nested "extra" object is never asked for and must not
  // disturb the others.
  auto j = ParseJSON(R"({"Attempts":"3","extra":{"deep":[1,2]},"printer_id":7})");
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(FlexInt64Or(FindMember(*j, "attempts"), -1), 3);
  EXPECT_EQ(FlexInt64Or(FindMember(*j, "missing"), -1), -1);
  JSONValue v = MustParse(R"({"printer_id":7})");
  EXPECT_EQ(FlexStringOr(v.Find("printer_id"), "none"), "7");
  EXPECT_EQ(FlexStringOr(v.Find("station_id"), "none"), "none");
}

// One table row for a Flex conversion. When ok is false, want holds the whole error message, which
// ends with the offending JSON as it was written.
struct FlexCase {
  const char* json;
  const char* want;  // printed value, or the error text
  bool ok;
};

TEST(JSONFlex, Int64BothModels) {
  // A string is accepted only when the whole of it is an integer, so a leading space or a trailing
  // letter is refused. The limits of int64 pass at both ends, -9223372036854775808 as a string and
  // 9223372036854775807 as a number, and null counts as 0.
  const FlexCase cases[] = {
      {"42", "42", true},
      {"-7", "-7", true},
      {"\"42\"", "42", true},
      {"\"-9223372036854775808\"", "-9223372036854775808", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"null", "0", true},
      {"1.5", "expected integer or numeric string, got 1.5", false},
      {"\"4x\"", "expected integer or numeric string, got \"4x\"", false},
      {"\" 42\"", "expected integer or numeric string, got \" 42\"", false},
      {"true", "expected integer or numeric string, got true", false},
      {"[1]", "expected integer or numeric string, got [1]", false},
  };
  for (const FlexCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = FlexInt64(MustParse(c.json));
    auto nl = ParseJSON(c.json);
    ASSERT_THAT(nl, IsOk());
    auto b = FlexInt64(*nl);
    if (c.ok) {
      ASSERT_THAT(a, IsOk());
      ASSERT_THAT(b, IsOk());
      EXPECT_EQ(std::to_string(*a), c.want);
      EXPECT_EQ(std::to_string(*b), c.want);
    } else {
      EXPECT_THAT(a, HasErrorText(c.want));
      EXPECT_THAT(b, HasErrorText(c.want));
    }
  }
  // This is one more than the largest int64. It is a well-formed integer, so the error speaks of
  // range and not of a wrong type.
  EXPECT_THAT(FlexInt64(MustParse("9223372036854775808")),
              HasErrorText("integer out of range: 9223372036854775808"));
}

TEST(JSONFlex, DoubleBothModels) {
  struct Case {
    const char* json;
    double want;
    bool ok;
  };
  // The strings "nan" and "inf" are refused although common number parsers take them, since JSON
  // has no such numbers. An empty string is an error too, unlike null, which gives 0.
  const Case cases[] = {
      {"1.5", 1.5, true}, {"\"1.5\"", 1.5, true}, {"\"1e3\"", 1000, true}, {"-0.25", -0.25, true},
      {"7", 7, true},     {"null", 0, true},      {"\"nan\"", 0, false},   {"\"inf\"", 0, false},
      {"\"\"", 0, false}, {"{}", 0, false},       {"false", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = FlexDouble(MustParse(c.json));
    auto nl = ParseJSON(c.json);
    ASSERT_THAT(nl, IsOk());
    auto b = FlexDouble(*nl);
    EXPECT_EQ(a.ok(), c.ok);
    EXPECT_EQ(b.ok(), c.ok);
    // The EXPECT checks above do not stop the loop, so a conversion that failed unexpectedly must
    // be kept away from the dereferences below.
    if (c.ok && a.ok() && b.ok()) {
      // Exact comparison of doubles is sound here because each expected value, such as 1.5 or
      // -0.25, has an exact binary form.
      EXPECT_EQ(*a, c.want);
      EXPECT_EQ(*b, c.want);
    }
  }
  // The largest finite double is about 1.8e308, so 1e400 is valid JSON that a double cannot hold.
  EXPECT_THAT(FlexDouble(MustParse("1e400")), HasErrorText("number out of range: 1e400"));
  EXPECT_THAT(FlexDouble(MustParse("{\"a\":1}")),
              HasErrorText("expected number or numeric string, got {\"a\":1}"));
}

TEST(JSONFlex, BoolBothModels) {
  // Besides the JSON booleans, only the numbers 0 and 1, null and the lower-case strings "true"
  // and "false" convert. Other numbers and spellings fail rather than count as true.
  const FlexCase cases[] = {
      {"true", "1", true},
      {"false", "0", true},
      {"\"true\"", "1", true},
      {"\"false\"", "0", true},
      {"1", "1", true},
      {"0", "0", true},
      {"null", "0", true},
      {"2", "expected boolean, got 2", false},
      {"\"yes\"", "expected boolean, got \"yes\"", false},
      {"\"TRUE\"", "expected boolean, got \"TRUE\"", false},
  };
  for (const FlexCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = FlexBool(MustParse(c.json));
    auto nl = ParseJSON(c.json);
    ASSERT_THAT(nl, IsOk());
    auto b = FlexBool(*nl);
    if (c.ok) {
      ASSERT_THAT(a, IsOk());
      ASSERT_THAT(b, IsOk());
      // Wrapping one side in std::string makes this compare characters. Two const char pointers
      // would be compared by address.
      EXPECT_EQ(*a ? "1" : "0", std::string(c.want));
      EXPECT_EQ(*b ? "1" : "0", std::string(c.want));
    } else {
      EXPECT_THAT(a, HasErrorText(c.want));
      EXPECT_THAT(b, HasErrorText(c.want));
    }
  }
}

TEST(JSONFlex, StringKeepsNumberText) {
  // A number becomes a string by taking over its source text, so 12.50 keeps its last zero and the
  // 30-digit integer keeps its digits. Going through a double would give 12.5 and round the
  // integer. Errors echo the source as well, including the spaces inside the braces.
  const FlexCase cases[] = {
      {"\"abc\"", "abc", true},
      {"\"\"", "", true},
      {"12.50", "12.50", true},
      {"42", "42", true},
      {"1e2", "1e2", true},
      {"-0", "-0", true},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
      {"null", "", true},
      {"true", "expected string or number, got true", false},
      {"{ \"a\": 1 }", "expected string or number, got { \"a\": 1 }", false},
      {"[1,2]", "expected string or number, got [1,2]", false},
  };
  for (const FlexCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = FlexString(MustParse(c.json));
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r, HasErrorText(c.want));
    }
  }
}

TEST(JSONValueTest, NumbersKeepTheirLiteralText) {
  const std::string text =
      R"({"a":12.50,"b":-0,"c":123456789012345678901234567890,"d":1e2,"e":-1.0E+2,"f":0.10})";
  JSONValue v = MustParse(text);
  ASSERT_TRUE(v.IsObject());
  const char* want[] = {"12.50", "-0", "123456789012345678901234567890", "1e2", "-1.0E+2", "0.10"};
  // Must be fatal, because the loop indexes six members without a further check.
  ASSERT_EQ(v.Members().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_TRUE(v.Members()[i].value.IsNumber());
    EXPECT_EQ(v.Members()[i].value.Text(), want[i]);
  }
  // Written back member for member, byte for byte.
  auto back = WriteJSON(v);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, text);

  // nlohmann loses what it cannot hold.
  auto nl = v.ToNlohmann();
  // A 30-digit integer exceeds uint64, whose maximum has 20 digits, so nlohmann falls back to a
  // double and the exact digits are gone. The maximum itself, 18446744073709551615, still fits and
  // survives below.
  EXPECT_TRUE(nl["c"].is_number_float());
  EXPECT_EQ(nl["a"].get<double>(), 12.5);
  EXPECT_EQ(MustParse("18446744073709551615").ToNlohmann().get<uint64_t>(),
            std::numeric_limits<uint64_t>::max());
}

TEST(JSONValueTest, RawMembersAreExactSourceBytes) {
  // The uneven spaces, the line break, the 2.50 and the escapes are there on purpose: each would
  // change if Raw rebuilt the text from decoded values instead of returning the source bytes.
  const std::string payload = "{\"b\": 1,  \"a\": [1, 2.50, \"\\u00e9\\/\"],\n \"c\": {}}";
  const std::string text = "  {\"payload\": " + payload + " , \"x\" :\t\"\\u00e9\", \"n\":null}\n";
  JSONValue v = MustParse(text);
  const JSONValue* p = v.Find("payload");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Raw(), payload);
  EXPECT_TRUE(p->HasSource());
  const JSONValue* x = v.Find("x");
  ASSERT_NE(x, nullptr);
  // Raw returns the escape as the six characters in the source, while Text returns the decoded
  // character, two bytes in UTF-8.
  EXPECT_EQ(x->Raw(), "\"\\u00e9\"");
  EXPECT_EQ(x->Text(), "\xc3\xa9");
  EXPECT_EQ(v.Find("n")->Raw(), "null");
  EXPECT_EQ(p->Find("a")->Items()[2].Text(), "\xc3\xa9/");
  // The whole value without the white space around it.
  EXPECT_EQ(v.Raw(), text.substr(2, text.size() - 3));

  // A copied member keeps its source alive.
  JSONValue kept;
  {
    // The document is destroyed at the end of this block, before the copy is read. Raw on the copy
    // works only if the copy shares or owns the source bytes.
    JSONValue tmp = MustParse(R"({"k":[1, 2]})");
    kept = *tmp.Find("k");
  }
  EXPECT_EQ(kept.Raw(), "[1, 2]");

  // Every kind of parsed scalar gives its exact bytes, copied out of its
  // document or not, whether or not its text spells them.
  const char* scalars[] = {"-0.50e+3",
                           "1E2",
                           "true",
                           "false",
                           "null",
                           R"("plain")",
                           "\"Cr\xc3\xa8me\"",
                           R"("tab\tand \"quote\"")",
                           R"("\ud83d\ude00")",
                           "\"bad \xff byte\"",
                           R"("")"};
  for (const char* raw : scalars) {
    SCOPED_TRACE(raw);
    JSONValue copy;
    {
      // The spaces inside the brackets show that an element's raw text stops at the element. The
      // document dies with this block too, so the check after it relies on the copy alone.
      JSONValue doc = MustParse(std::string("[ ") + raw + " ]");
      EXPECT_EQ(doc.Items()[0].Raw(), raw);
      EXPECT_TRUE(doc.Items()[0].HasSource());
      copy = doc.Items()[0];
    }
    EXPECT_EQ(copy.Raw(), raw);
    EXPECT_EQ(MustParse(raw).Raw(), raw);
  }

  // A built value gives its compact text.
  auto built = JSONValue::FromMembers({{"z", JSONValue::FromInt(1)}, {"a", JSONValue()}});
  // Values made by the From functions have no source text. Raw then writes them out, with members
  // in the order given, so "z" stays before "a".
  EXPECT_FALSE(built.HasSource());
  EXPECT_EQ(built.Raw(), R"({"z":1,"a":null})");
}

TEST(JSONValueTest, StringsDecodeEscapesAndRepairUTF8) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Some literals are split in two because a C++ \x escape takes in as many hex digits as follow
  // it, and "b" and "A" are hex digits. Replacement works per byte for invalid input: the overlong
  // pair c0 af gives two U+FFFD and the encoded surrogate ed a0 80 gives three. A lone surrogate
  // escape gives one.
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high then not low
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                                         // invalid byte
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JSONValue v = MustParse(c.json);
    EXPECT_TRUE(v.IsString());
    EXPECT_EQ(v.Text(), c.want);
  }
}

TEST(JSONParse, RejectsMalformedTextWithGoLikeReasons) {
  struct Case {
    std::string json;
    const char* want;
  };
  // Text that merely stops too early reports an unexpected end, while a wrong character is named
  // together with the place where it was met. In "01" the number is complete after the 0, so the 1
  // counts as text after the top-level value and not as a bad digit.
  const Case cases[] = {
      {"", "parse json: unexpected end of JSON input"},
      {"   ", "parse json: unexpected end of JSON input"},
      {"{\"a\":1", "parse json: unexpected end of JSON input"},
      {"\"abc", "parse json: unexpected end of JSON input"},
      {"{\"a\":1,}",
       "parse json: invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "parse json: invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "parse json: invalid character '\"' after object key:value pair"},
      {"[1 2]", "parse json: invalid character '2' after array element"},
      {"[1,]", "parse json: invalid character ']' looking for beginning of value"},
      {"01", "parse json: invalid character '1' after top-level value"},
      {"{} {}", "parse json: invalid character '{' after top-level value"},
      {"-", "parse json: unexpected end of JSON input"},
      {"-a", "parse json: invalid character 'a' in numeric literal"},
      {"1.", "parse json: unexpected end of JSON input"},
      {"1.e", "parse json: invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "parse json: unexpected end of JSON input"},
      {"[1ex]", "parse json: invalid character 'x' in exponent of numeric literal"},
      {"+1", "parse json: invalid character '+' looking for beginning of value"},
      {"tru", "parse json: unexpected end of JSON input"},
      {"trux", "parse json: invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "parse json: unexpected end of JSON input"},
      {"'a'", "parse json: invalid character '\\'' looking for beginning of value"},
      {"\"a\\qb\"", "parse json: invalid character 'q' in string escape code"},
      {"\"\\u12G4\"", "parse json: invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "parse json: invalid character '\\n' in string literal"},
      {"NaN", "parse json: invalid character 'N' looking for beginning of value"},
      {std::string(1001, '[') + std::string(1001, ']'), "parse json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    // The nesting case is 2002 characters long, so the trace shows only the first 40.
    SCOPED_TRACE(c.json.substr(0, 40));
    EXPECT_THAT(ParseJSONValue(c.json), HasErrorText(c.want));
    // The validity check must agree with the parser, so each rejected text is run through both.
    EXPECT_FALSE(IsValidJSON(c.json));
  }
  // 1000 levels is the deepest nesting accepted, and the 1001 levels in the table above are one
  // too many.
  std::string deepOK = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(ParseJSONValue(deepOK), IsOk());
  EXPECT_TRUE(IsValidJSON(" {\"a\":[1,{\"b\":null}],\"c\":-0.5e-3} "));
}

TEST(JSONParse, NlohmannErrorsAreShort) {
  // No "[json.exception.parse_error.101]" prefix.
  EXPECT_THAT(ParseJSON("{\"a\":"),
              HasErrorText("parse json: parse error at line 1, column 6: syntax error while "
                           "parsing value - unexpected end of input; expected '[', '{', or a "
                           "literal"));
  EXPECT_THAT(ParseJSON("[1,2]"), IsOk());
  // An unterminated megabyte-long string is not quoted back whole, and the
  // cut never splits a character.
  for (const char* filler : {"x", "\u00e9", "x\u20ac"}) {
    std::string text = "{\"a\":\"";
    while (text.size() < (1u << 20)) text += filler;
    auto got = ParseJSON(text);
    ASSERT_FALSE(got.ok()) << filler;
    const std::string msg = got.error().Message();
    EXPECT_LT(msg.size(), 300u) << msg.substr(0, 300);
    EXPECT_TRUE(msg.ends_with("\u2026")) << msg;
    EXPECT_TRUE(IsValidUTF8(msg)) << msg;
  }
}

TEST(JSONWriterTest, KeepsDeclaredKeyOrder) {
  JSONWriter w;
  w.BeginObject()
      .Key("zeta")
      .Int(1)
      .Key("alpha")
      .String("x")
      .Key("mid")
      .BeginArray()
      .Bool(true)
      .Null()
      .Double(0.5)
      .Uint(18446744073709551615u)
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("amount")
      .Literal("12.50")
      .Key("payload")
      .Raw(R"( { "b" : 1, "a" : [ 2.50 ] } )")
      .EndObject();
  // Literal copies the number text unchanged. Raw drops the white space between tokens but keeps
  // 2.50 and the order "b" before "a", so nothing is sorted or reformatted as a number.
  EXPECT_THAT(w.Finish(),
              ::testing::Optional(Eq(std::string(
                  R"({"zeta":1,"alpha":"x","mid":[true,null,0.5,18446744073709551615],"empty":{},)"
                  R"("amount":12.50,"payload":{"b":1,"a":[2.50]}})"))));

  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = {{"y", 2}, {"b", 3}};
  EXPECT_THAT(WriteJSON(o), ::testing::Optional(Eq(std::string(R"({"z":1,"a":{"y":2,"b":3}})"))));
  // ordered_json keeps insertion order, while plain nlohmann::json stores its keys sorted. The
  // conversion therefore reorders both levels, and WriteJSON writes whichever order the object
  // holds.
  nlohmann::json sorted = o;
  EXPECT_THAT(WriteJSON(sorted),
              ::testing::Optional(Eq(std::string(R"({"a":{"b":3,"y":2},"z":1})"))));
}

TEST(JSONWriterTest, EscapesLikeGo) {
  const std::string in =
      "<a & b>\xe2\x80\xa8\xe2\x80\xa9\"\\/\n\r\t\b\f\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80"
      "\xff\xed\xa0\x80";
  EXPECT_EQ(QuoteJSON(in), R"("\u003ca \u0026 b\u003e\u2028\u2029\"\\/\n\r\t\b\f\u0001\u001f)"
                           "\x7f \xc3\xa9\xf0\x9f\x98\x80"
                           R"(\ufffd\ufffd\ufffd\ufffd")");
  // Turning HTML escaping off affects "<", ">" and "&" only, and U+2028 is still escaped.
  EXPECT_EQ(QuoteJSON("<a&b>\xe2\x80\xa8", /*escapeHTML=*/false), R"("<a&b>\u2028")");

  JSONWriter w;
  w.BeginObject().Key("<k>").String("&").EndObject();
  EXPECT_THAT(w.Finish(), ::testing::Optional(Eq(std::string(R"({"\u003ck\u003e":"\u0026"})"))));

  // Raw keeps its own escapes and escapes what is still bare.
  JSONWriter r;
  r.Raw("{\"a\":\"\\u00e9<\xe2\x80\xa8\",\"b\":\"\\\"\"}");
  EXPECT_THAT(r.Finish(),
              ::testing::Optional(Eq(std::string(R"({"a":"\u00e9\u003c\u2028","b":"\""})"))));
}

TEST(JSONWriterTest, IndentsLikeMarshalIndent) {
  // Empty objects and arrays stay on one line even when an indent is set. Raw text is laid out
  // again at the depth where it is inserted, so the members of "payload" start at four spaces, yet
  // 12.50 keeps its spelling.
  JSONWriteOptions opts;
  opts.indent = "  ";
  JSONWriter w(opts);
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .Key("b")
      .BeginObject()
      .EndObject()
      .Key("c")
      .BeginArray()
      .EndArray()
      .Key("payload")
      .Raw(R"({"z":{"y":[1,{}]},"x":12.50})")
      .EndObject();
  EXPECT_THAT(w.Finish(), ::testing::Optional(Eq(std::string(R"({
  "a": [
    1,
    2
  ],
  "b": {},
  "c": [],
  "payload": {
    "z": {
      "y": [
        1,
        {}
      ]
    },
    "x": 12.50
  }
})"))));
}

TEST(JSONWriterTest, ReportsMisuseAndBadInput) {
  // Each build runs on a fresh writer and returns nothing, as errors surface only at Finish. An
  // error raised in the middle of a chain must survive the calls after it, as in "nan", where
  // EndArray still follows the refused number.
  struct Case {
    const char* name;
    std::function<void(JSONWriter&)> build;
    const char* want;
  };
  const Case cases[] = {
      {"value without key", [](JSONWriter& w) { w.BeginObject().Int(1).EndObject(); },
       "json writer: object value without a key"},
      {"key in array", [](JSONWriter& w) { w.BeginArray().Key("a").EndArray(); },
       "json writer: key outside an object"},
      {"unclosed", [](JSONWriter& w) { w.BeginArray(); }, "json writer: unclosed object or array"},
      {"mismatched", [](JSONWriter& w) { w.BeginArray().EndObject(); },
       "json writer: unexpected end of object"},
      {"dangling key", [](JSONWriter& w) { w.BeginObject().Key("a").EndObject(); },
       "json writer: unexpected end of object"},
      {"two values", [](JSONWriter& w) { w.Int(1).Int(2); },
       "json writer: more than one top-level value"},
      {"nothing", [](JSONWriter&) {}, "json writer: no value written"},
      {"nan", [](JSONWriter& w) { w.BeginArray().Double(std::nan("")).EndArray(); },
       "json: unsupported value: NaN"},
      {"inf", [](JSONWriter& w) { w.Double(-INFINITY); }, "json: unsupported value: -Inf"},
      {"bad literal", [](JSONWriter& w) { w.Literal("12,5"); },
       "json: invalid number literal \"12,5\""},
      {"bad raw", [](JSONWriter& w) { w.Raw("{\"a\":}"); },
       "invalid raw json: invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSONWriter w;
    c.build(w);
    EXPECT_THAT(w.Finish(), HasErrorText(c.want));
  }
  // nlohmann's own dump would write NaN as null. The canonical form reports an error instead, with
  // the same text as the writer.
  nlohmann::json bad = {{"x", std::nan("")}};
  EXPECT_THAT(CanonicalJSON(bad), HasErrorText("json: unsupported value: NaN"));
}

TEST(JSONNumber, ShortestFormsLikeGo) {
  struct Case {
    double d;
    const char* want;
  };
  // Decimal form is used from 1e-6 up to, but not including, 1e21, so 1e20 is written out in full
  // and 1e21 gets an exponent. Digits are the fewest that read back to the same double.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // 9007199254740992 before formatting.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-3, "-3"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(FormatJSONNumber(c.d), ::testing::Optional(Eq(std::string(c.want))));
  }
  EXPECT_THAT(FormatJSONNumber(INFINITY), HasErrorText("json: unsupported value: +Inf"));
}

TEST(JSONCanonical, SortsKeysAtEveryLevelAndEscapes) {
  // Keys are added out of order at both levels so that sorting has work to do. Array elements must
  // keep their order, and the double 1.0 comes out as 1.
  nlohmann::ordered_json props;
  props["zeta"] = "<b>&</b>";
  props["alpha"] = {{"y", 1.0}, {"x", nlohmann::ordered_json::array({0.5, 3, true, nullptr})}};
  props["line"] =
      "a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c\xff";
  nlohmann::ordered_json env;
  env["event_id"] = "e";
  env["schema_version"] = 1;
  env["properties"] = props;
  env["anonymous_id"] = "";
  const std::string want =
      R"({"anonymous_id":"","event_id":"e","properties":{"alpha":{"x":[0.5,3,true,null],"y":1},)"
      R"("line":"a\u2028b\u2029c\ufffd","zeta":"\u003cb\u003e\u0026\u003c/b\u003e"},)"
      R"("schema_version":1})";
  EXPECT_THAT(CanonicalJSON(env), ::testing::Optional(Eq(want)));
  // The ordered and the sorted nlohmann type must give identical bytes, so the result does not
  // depend on how the caller stored the keys.
  nlohmann::json plain = env;
  EXPECT_THAT(CanonicalJSON(plain), ::testing::Optional(Eq(want)));

  // Keys compare as bytes: upper case before lower case, "a" before "a_b" before "ab".
  JSONValue v = MustParse(
      R"({"b":1,"ab":2,"a_b":3,"a":4,"B":5,"\u00e9":6,"n":{"d":12.50,"c":1e2,"big":123456789012345678901,"z":-0.0},"b":7})");
  // Of the two "b" members the later one wins, giving 7. Numbers take their shortest form, 12.50
  // to 12.5 and 1e2 to 100, but the 21-digit integer keeps its digits, which a double would round.
  // The last key is decoded and sorts behind the ASCII keys because its first byte is c3.
  EXPECT_THAT(
      CanonicalJSON(v),
      ::testing::Optional(Eq(std::string(
          R"({"B":5,"a":4,"a_b":3,"ab":2,"b":7,"n":{"big":123456789012345678901,"c":100,"d":12.5,"z":-0},"é":6})"))));
}

}  // namespace
}  // namespace viza::base

namespace viza::base {
namespace {

TEST(JSONQuoteTest, LogStyleKeepsHTMLAndSpellsOutBackspaceAndFormFeed) {
  // The byte c3 announces a two-byte character, but 28 is "(" and cannot continue it. Only c3 is
  // replaced, and the "(" stays in the output.
  const std::string in = "<&>\b\f\x01\"\\\n\xe2\x80\xa8\xc3\x28";
  std::string writer;
  internal::AppendJSONQuoted(writer, in, {});
  EXPECT_EQ(writer, R"("\u003c\u0026\u003e\b\f\u0001\"\\\n\u2028\ufffd(")");
  std::string log;
  internal::AppendJSONQuoted(log, in, {.escapeHTML = false, .shortBackspaceFormFeed = false});
  EXPECT_EQ(log, R"("<&>\u0008\u000c\u0001\"\\\n\u2028\ufffd(")");
}

}  // namespace
}  // namespace viza::base

namespace viza::base {
namespace {

// Rebuilds compact JSON from the reader's calls alone.
Status Walk(JSONReader& r, std::string& out) {
  // Peek tells the kind of the next value without consuming it, so the matching read below still
  // starts at that value.
  switch (r.Peek()) {
    case JSONValue::Kind::kObject: {
      BASE_TRY(r.BeginObject());
      out += '{';
      std::string key;
      bool first = true;
      while (true) {
        // A false result means that the object has ended and been left. No separate closing call
        // is made, so the caller's loop can go straight on with the enclosing container.
        BASE_ASSIGN_OR_RETURN(bool more, r.NextKey(&key));
        if (!more) break;
        if (!first) out += ',';
        first = false;
        // The reader returns the decoded key, so it has to be quoted again. This must happen
        // before the recursion, which appends the member's value to the same string.
        out += QuoteJSON(key) + ":";
        BASE_TRY(Walk(r, out));
      }
      out += '}';
      return {};
    }
    case JSONValue::Kind::kArray: {
      BASE_TRY(r.BeginArray());
      out += '[';
      bool first = true;
      while (true) {
        BASE_ASSIGN_OR_RETURN(bool more, r.NextItem());
        if (!more) break;
        if (!first) out += ',';
        first = false;
        BASE_TRY(Walk(r, out));
      }
      out += ']';
      return {};
    }
    case JSONValue::Kind::kString: {
      std::string s;
      BASE_TRY(r.ReadString(&s));
      out += QuoteJSON(s);
      return {};
    }
    case JSONValue::Kind::kNumber: {
      std::string n;
      BASE_TRY(r.ReadNumber(&n));
      // The number arrives as its source text and is appended unchanged, so 12.50 stays 12.50,
      // just as WriteJSON leaves it.
      out += n;
      return {};
    }
    case JSONValue::Kind::kBool: {
      bool b;
      BASE_TRY(r.ReadBool(&b));
      out += b ? "true" : "false";
      return {};
    }
    case JSONValue::Kind::kNull:
      // Skip moves past the value and returns its source text, here the word null, which serves as
      // the output.
      out += r.Skip();
      return {};
  }
  // Each case above returns, so this is reached only for a kind outside them.
  return {};
}

TEST(JSONReaderTest, WalksWhatTheTreeParserReads) {
  // The inputs cover escapes, a lone surrogate, invalid UTF-8, outer white space, empty containers
  // and deep nesting. The object with "a" twice requires both readers to pass duplicate keys
  // through in order.
  const std::string_view cases[] = {
      "null",
      " 12.50 ",
      R"("a\"b\\c\u00e9\ud83d\ude00\ud800x\n")",
      "\"\xc3\x28 invalid utf-8\"",
      "[]",
      "{}",
      " [ 1 , -0.5e+3 , true , false , null , \"x\" ] ",
      R"({"a":{"b":[{"c":[]},{}]},"a":2,"Z":"<&>"})",
      R"([[[[["deep"]]]],{"k":{"k":{"k":null}}}])",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    auto want = WriteJSON(MustParse(text));
    ASSERT_THAT(want, IsOk());
    auto r = NewJSONReader(text);
    ASSERT_THAT(r, IsOk());
    std::string got;
    ASSERT_THAT(Walk(*r, got), IsOk());
    EXPECT_EQ(got, *want);
  }
}

TEST(JSONReaderTest, SkipReturnsTheRawValue) {
  auto r = NewJSONReader(R"({"skip": [1, {"x": "y"}] , "keep":true})");
  ASSERT_THAT(r, IsOk());
  ASSERT_THAT(r->BeginObject(), IsOk());
  std::string key;
  ASSERT_TRUE(r->NextKey(&key).value());
  EXPECT_EQ(key, "skip");
  // The returned text keeps its inner space but not the one after the bracket. Skipping the nested
  // array leaves the reader in the outer object, so the next key is "keep" and not "x".
  EXPECT_EQ(r->Skip(), R"([1, {"x": "y"}])");
  ASSERT_TRUE(r->NextKey(&key).value());
  EXPECT_EQ(key, "keep");
  bool b = false;
  ASSERT_THAT(r->ReadBool(&b), IsOk());
  EXPECT_TRUE(b);
  EXPECT_FALSE(r->NextKey(&key).value());
}

TEST(JSONReaderTest, Errors) {
  // Invalid text fails up front, in the tree parser's words.
  for (std::string_view bad : {"", "{", R"({"a" 1})", "[1,]", "nul", "01", "[1] x"}) {
    SCOPED_TRACE(bad);
    auto tree = ParseJSONValue(bad);
    ASSERT_FALSE(tree.ok());
    // The expected text comes from the tree parser itself, so the two can change their wording
    // only together.
    EXPECT_THAT(NewJSONReader(bad), HasErrorText(tree.error().Message()));
  }

  // Each op runs on a reader at the start of valid text and returns the first failure. The error
  // names what was asked for and quotes the value found instead.
  struct Case {
    std::string_view text;
    std::function<Status(JSONReader&)> op;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("s")", [](JSONReader& r) { return r.BeginObject(); },
       R"(json: expected object, got "s")"},
      {"{}", [](JSONReader& r) { return r.BeginArray(); }, "json: expected array, got {}"},
      {"5",
       [](JSONReader& r) {
         std::string s;
         return r.ReadString(&s);
       },
       "json: expected string, got 5"},
      {"true",
       [](JSONReader& r) {
         std::string s;
         return r.ReadNumber(&s);
       },
       "json: expected number, got true"},
      {"null",
       [](JSONReader& r) {
         bool b;
         return r.ReadBool(&b);
       },
       "json: expected bool, got null"},
      {"[1]",
       [](JSONReader& r) -> Status {
         BASE_TRY(r.BeginArray());
         std::string k;
         // NextKey needs an object as the innermost open container, and here that is an array. Its
         // result carries a bool, so the error has to be taken out and returned as a Status. The
         // case below does the same with NextItem inside an object.
         auto more = r.NextKey(&k);
         if (!more.ok()) return more.error();
         return {};
       },
       "json: expected object member, got no open object"},
      {"{}",
       [](JSONReader& r) -> Status {
         BASE_TRY(r.BeginObject());
         auto more = r.NextItem();
         if (!more.ok()) return more.error();
         return {};
       },
       "json: expected array element, got no open array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NewJSONReader(c.text);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(c.op(*r), HasErrorText(std::string(c.want)));
  }
}

TEST(JSONQuoteTest, AppendQuotedJSONMatchesQuoteJSON) {
  for (std::string_view s : {"", "plain", "<&>\"\\\n\xe2\x80\xa8\xc3\x28"}) {
    // Starting from a non-empty string shows that the quoted text is added at the end and does not
    // replace what was there.
    std::string out = "x";
    AppendQuotedJSON(out, s);
    EXPECT_EQ(out, "x" + QuoteJSON(s));
    std::string noHTML;
    AppendQuotedJSON(noHTML, s, false);
    EXPECT_EQ(noHTML, QuoteJSON(s, false));
  }
}

}  // namespace
}  // namespace viza::base
