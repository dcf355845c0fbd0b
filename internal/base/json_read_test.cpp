/*
 * Tests the field readers at three levels. A table of small documents goes through the single
 * Read* functions once per document model, so JSONValue, nlohmann::json and ordered_json must
 * agree on values and error text. Fields is then driven by hand, strict and lenient, over one
 * document with several misfits. Last, two records with WireFields functions are encoded, decoded
 * again and fed bad input. ParseAs supplies the document in each model, and fields start from
 * marker values so that an untouched one can be told from one that was read.
 */
#include "internal/base/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/matchers.h"

namespace viza::base::wire {
namespace json_read_test {

using testing::HasErrorText;
using testing::IsOk;

// The record every case reads, as both document models see it.
struct Record {
  // The starting values of id, amount and count appear in no case's input, so finding "unset" or
  // -1 after a decode proves the reader left the field alone.
  std::string id = "unset";
  std::string amount = "unset";
  bool active = false;
  int64_t count = -1;
  int places = -1;
  double rate = -1;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// Stops at the first failing read, so members listed earlier are already stored when an error
// comes back. A null document passes CheckObject and then yields no members, which leaves the
// scalar fields at their starting values.
template <class J>
Status Decode(const J& j, Record& r) {
  BASE_TRY(CheckObject(j, "Record"));
  BASE_TRY(ReadString(j, "id", r.id));
  BASE_TRY(ReadText(j, "amount", r.amount));
  BASE_TRY(ReadBool(j, "active", r.active));
  BASE_TRY(ReadInt(j, "count", r.count));
  BASE_TRY(ReadInt(j, "places", r.places));
  BASE_TRY(ReadDouble(j, "rate", r.rate));
  BASE_TRY(ReadString(j, "note", r.note));
  // Unlike the scalar reads, this one clears its output before looking for the key, so a missing
  // list still ends up empty.
  return ReadStrings(j, "tags", r.tags);
}

struct Case {
  const char* json;
  const char* error;  // empty: decodes
  // Error cases give only the first two members, which leaves id and amount null. They must not be
  // compared with a std::string, so CheckCases moves on before reaching them.
  const char* id;
  const char* amount;
  int64_t count;
};

// Each case is read through JSONValue and through nlohmann alike: the key
// rule and the errors must not depend on the model.
const Case kCases[] = {
    {R"({"id":"a","amount":"12.50","count":3})", "", "a", "12.50", 3},
    {R"({"ID":"a","Amount":7,"COUNT":3})", "", "a", "7", 3},
    // An exact key wins over one that only matches without case.
    {R"({"Id":"x","id":"a","iD":"y"})", "", "a", "unset", -1},
    // Otherwise the last that matches.
    {R"({"Id":"x","iD":"y"})", "", "y", "unset", -1},
    {R"({"id":null,"amount":null,"count":null,"tags":null,"note":null})", "", "unset", "unset", -1},
    {R"({"unknown":{"deep":[1,2]},"id":"a"})", "", "a", "unset", -1},
    {R"(null)", "", "unset", "unset", -1},
    {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
    {R"({"amount":true})", "json: cannot unmarshal bool into field amount of type string"},
    {R"({"active":"yes"})", "json: cannot unmarshal string into field active of type bool"},
    {R"({"active":1})", "json: cannot unmarshal number into field active of type bool"},
    {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int64"},
    {R"({"count":"3"})", "json: cannot unmarshal string into field count of type int64"},
    {R"({"count":9223372036854775808})",
     "json: cannot unmarshal number into field count of type int64"},
    {R"({"places":2147483648})", "json: cannot unmarshal number into field places of type int32"},
    {R"({"rate":"7.5"})", "json: cannot unmarshal string into field rate of type float64"},
    {R"({"note":[]})", "json: cannot unmarshal array into field note of type string"},
    {R"({"tags":{"a":1}})", "json: cannot unmarshal object into field tags of type array"},
    {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags of type string"},
    {R"([1])", "json: cannot unmarshal array into value of type Record"},
    {R"("x")", "json: cannot unmarshal string into value of type Record"},
};

// Declared without a body: only the three specialisations below can be used, and another model
// would fail to link.
template <class J>
J ParseAs(std::string_view text);
template <>
JSONValue ParseAs<JSONValue>(std::string_view text) {
  auto r = ParseJSONValue(text);
  EXPECT_THAT(r, IsOk()) << text;
  // The failed expectation above does not stop the function, so a bad parse returns a default
  // value here rather than dereferencing an error.
  return r.ok() ? *r : JSONValue();
}
template <>
nlohmann::json ParseAs<nlohmann::json>(std::string_view text) {
  return nlohmann::json::parse(text);
}
template <>
nlohmann::ordered_json ParseAs<nlohmann::ordered_json>(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

template <class J>
void CheckCases() {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Record r;
    Status st = Decode(ParseAs<J>(c.json), r);
    // An empty error text marks a case that must decode. For the others only the message is
    // checked, because fields read before the failure may already have changed.
    if (*c.error != '\0') {
      EXPECT_THAT(st, HasErrorText(c.error));
      continue;
    }
    // A failed ASSERT returns from this function, not from the test: the remaining cases of this
    // model are skipped, but the caller still runs the next model.
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.amount, c.amount);
    EXPECT_EQ(r.count, c.count);
  }
}

TEST(JSONReadTest, OneKeyRuleAndOneSetOfErrorsForEitherModel) {
  {
    SCOPED_TRACE("JSONValue");
    CheckCases<JSONValue>();
  }
  {
    SCOPED_TRACE("nlohmann::json");
    CheckCases<nlohmann::json>();
  }
  {
    SCOPED_TRACE("nlohmann::ordered_json");
    CheckCases<nlohmann::ordered_json>();
  }
}

TEST(JSONReadTest, ValuesLandOnlyWhenTheyFit) {
  // -2147483648 is the smallest int32, so places is accepted right at the edge of its range; the
  // table's 2147483648 is one past the other edge.
  const std::string text =
      R"({"active":true,"places":-2147483648,"rate":7.25,"note":"n","tags":["a",null,"b"]})";
  Record r;
  ASSERT_THAT(Decode(ParseAs<JSONValue>(text), r), IsOk());
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.places, -2147483648LL);
  EXPECT_EQ(r.rate, 7.25);
  EXPECT_EQ(r.note, "n");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "b"}));

  // A failed read leaves the field as it was.
  Record kept;
  kept.count = 9;
  // ValueInt returns its error before it assigns, which is why the 9 survives. The parsed
  // temporary lives until the end of the full expression, long enough for the borrowed member
  // pointer.
  EXPECT_FALSE(ReadInt(ParseAs<JSONValue>(R"({"count":"x"})"), "count", kept.count).ok());
  EXPECT_EQ(kept.count, 9);
}

// Nested readers name the field by its path; the first failure is kept; a
// lenient reader skips what does not fit and keeps reading.
TEST(JSONReadTest, FieldsNameNestedFieldsAndKeepTheFirstFailure) {
  // Holds four misfits in reading order: name is a number, the first total is a number, the second
  // line is null, and flag is a string. Fields keeps a reference to the document, so it must
  // outlive the readers.
  const auto doc = ParseAs<nlohmann::json>(
      R"({"name":5,"lines":[{"total":12.5,"qty":2},null,{"total":"3"}],"flag":"x"})");
  struct Line {
    std::string total = "unset";
    int64_t qty = 0;
  };
  // A non-null err makes the reader strict and null makes it lenient; the same calls serve both,
  // so any difference in results comes from the mode alone.
  auto read = [&](Status* err, std::string& name, std::vector<Line>& lines, bool& flag) {
    Fields<nlohmann::json> in(doc, err);
    in.Str("name", name);
    in.List("lines", lines, [&](const nlohmann::json& item, Line& l) {
      // Nested's result tells List whether to keep the element, so it has to be returned.
      return in.Nested("lines", item, [&](Fields<nlohmann::json>& sub) {
        sub.Str("total", l.total);
        sub.Int("qty", l.qty);
      });
    });
    in.Bool("flag", flag);
  };

  Status err;
  std::string name = "kept";
  std::vector<Line> lines;
  bool flag = true;
  read(&err, name, lines, flag);
  // The later failures in lines.total and flag are reported too, but Fail stores an error only
  // while the status is still ok.
  EXPECT_THAT(err, HasErrorText("json: cannot unmarshal number into field name of type string"));
  EXPECT_EQ(name, "kept");

  // Strict from the start of the list: the nested path names the field.
  Status nested;
  // A fresh status and no read of name make the bad total the first failure. Its path is built as
  // "lines" plus "." plus "total".
  Fields<nlohmann::json> in(doc, &nested);
  std::vector<Line> only;
  in.List("lines", only, [&](const nlohmann::json& item, Line& l) {
    return in.Nested("lines", item,
                     [&](Fields<nlohmann::json>& sub) { sub.Str("total", l.total); });
  });
  EXPECT_THAT(nested,
              HasErrorText("json: cannot unmarshal number into field lines.total of type string"));

  std::string lname = "kept";
  std::vector<Line> llines;
  bool lflag = true;
  read(nullptr, lname, llines, lflag);
  EXPECT_EQ(lname, "kept");
  ASSERT_EQ(llines.size(), 2u);  // the null line is skipped
  // Within one line a misfit costs only its own field: total 12.5 is passed over, yet qty is still
  // read as 2.
  EXPECT_EQ(llines[0].total, "unset");
  EXPECT_EQ(llines[0].qty, 2);
  // Index 1 is the document's third element, since the null before it was never pushed.
  EXPECT_EQ(llines[1].total, "3");
  EXPECT_TRUE(lflag);
}

struct Line {
  std::string Rate;
  int64_t Qty = 0;
};
struct Ruleset {
  bool Enabled = false;
  int Places = 0;
  std::vector<std::string> Codes;
  Line Home;
  std::vector<Line> Lines;
  std::vector<int64_t> IDs;
  std::string Note;
};
// T is deduced as Line when decoding and const Line when encoding; the constraint accepts both and
// keeps this overload apart from the one for Ruleset.
template <class IO, Is<Line> T>
void WireFields(IO& io, T& v) {
  io("rate", v.Rate);
  io("qty", v.Qty);
}
template <class IO, Is<Ruleset> T>
void WireFields(IO& io, T& v) {
  io("enabled", v.Enabled);
  io("places", v.Places);
  io("codes", v.Codes);
  io("home", v.Home);
  io("lines", v.Lines);
  io("ids", v.IDs);
  io.OmitEmptyText("note", v.Note);
}

// One list of keys gives both directions: what is written reads back, keys
// in declared order, and the reader keeps the key rule and error paths.
TEST(JSONReadTest, OneListOfKeysEncodesAndDecodes) {
  // Filled by position, so the order of Ruleset's members matters here. The last value, an empty
  // Note, is why the expected text has no "note" key.
  Ruleset in{true, 2, {"a", "b"}, {"1", 1}, {{"7.5", 2}, {"0", 0}}, {8, -9}, ""};
  const std::string text = EncodeFields(in).dump();
  EXPECT_EQ(text, R"({"enabled":true,"places":2,"codes":["a","b"],"home":{"rate":"1","qty":1},)"
                  R"("lines":[{"rate":"7.5","qty":2},{"rate":"0","qty":0}],"ids":[8,-9]})");
  Ruleset out;
  ASSERT_THAT(DecodeFields(ParseAs<JSONValue>(text), out, "Ruleset"), IsOk());
  EXPECT_EQ(EncodeFields(out).dump(), text);
  // An omitted text is written once it is set, and read from a number too.
  in.Note = "n";
  EXPECT_THAT(EncodeFields(in).dump(), ::testing::EndsWith(R"("ids":[8,-9],"note":"n"})"));
  // out still holds the values from the round trip, and a decode touches only members that are
  // present. nlohmann parses 12.50 to a double, so its text comes back as 12.5.
  ASSERT_THAT(DecodeFields(ParseAs<nlohmann::json>(R"({"note":12.50})"), out, "Ruleset"), IsOk());
  EXPECT_EQ(out.Note, "12.5");

  struct Case {
    const char* json;
    const char* error;
  };
  // List errors carry the key but no index: a bad rate in the first line is reported as
  // lines.rate, and a bad element of ids simply as ids.
  const Case cases[] = {
      {R"({"ENABLED":true,"Lines":[{"RATE":"1"}],"home":null})", ""},
      {R"({"lines":[{"rate":7.5}]})",
       "json: cannot unmarshal number into field lines.rate of type string"},
      {R"({"home":{"qty":"x"}})",
       "json: cannot unmarshal string into field home.qty of type int64"},
      {R"({"lines":[3]})", "json: cannot unmarshal number into field lines of type object"},
      {R"({"lines":{}})", "json: cannot unmarshal object into field lines of type array"},
      {R"({"ids":[1,"2"]})", "json: cannot unmarshal string into field ids of type int64"},
      {R"({"ids":[1.5]})", "json: cannot unmarshal number into field ids of type int64"},
      {R"({"note":true})", "json: cannot unmarshal bool into field note of type string"},
      {R"([])", "json: cannot unmarshal array into value of type Ruleset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Ruleset r;
    Status st = DecodeFields(ParseAs<nlohmann::json>(c.json), r, "Ruleset");
    // These checks fit the one case that decodes, so another case with an empty error would also
    // need enabled set and a single line with rate "1".
    if (*c.error == '\0') {
      EXPECT_THAT(st, IsOk());
      EXPECT_TRUE(r.Enabled);
      // Must be an ASSERT, because the next check indexes the first element.
      ASSERT_EQ(r.Lines.size(), 1u);
      EXPECT_EQ(r.Lines[0].Rate, "1");
    } else {
      EXPECT_THAT(st, HasErrorText(c.error));
    }
  }
}

}  // namespace json_read_test
}  // namespace viza::base::wire
