/*
 * Checks the JSON handler and the logger by sending records through them into an in-memory writer
 * and comparing the text that comes out. The handler tests build a Record by hand, so they can fix
 * its time, level and attributes; the logger tests go through the Logger calls, where the time
 * varies, and so look only at the rest of the line. Two pieces of process-wide state are changed
 * on the way, the TZ variable and the default logger, and the tests that touch them put the old
 * value back.
 */
#include "internal/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::base::log_test {
namespace {

using namespace std::chrono_literals;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;

// Collects every write.
class CaptureWriter final : public Writer {
 public:
  // Counts calls apart from the text: a line written in two pieces would leave the same text but
  // raise the count, which is how a test can tell that a record went out in one write.
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    ++writes_;
    text_.append(data);
    return {};
  }
  // Returns a copy made under the lock, so the caller can examine it while other threads still
  // write.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

// Sets the process time zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may stop being valid once setenv
    // replaces the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was unset must be removed again, as an empty TZ does not mean the same as
      // none.
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library keeps its own zone state; tzset makes it read the new TZ, which localtime_r is
    // not required to do by itself.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-03-01T08:05:00Z plus ns nanoseconds.
std::chrono::system_clock::time_point At(int64_t ns) {
  // The system clock's tick may be coarser than a nanosecond, so the count needs an explicit cast.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772352300)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(ns));
}

// Pass h and w together, with h writing to w: the result is read from w, so a handler given alone
// would yield empty text. It returns all that w has collected, including lines from earlier calls.
std::string Format(const Record& r, std::shared_ptr<Handler> h = nullptr,
                   std::shared_ptr<CaptureWriter> w = nullptr) {
  if (w == nullptr) w = std::make_shared<CaptureWriter>();
  if (h == nullptr) h = NewJSONHandler(w);
  // An ASSERT macro can't be used here, as it returns without a value and this function returns a
  // string.
  EXPECT_THAT(h->Handle(r), IsOk());
  return w->Text();
}

TEST_F(ZoneTest, TimeIsLocalRFC3339WithTrimmedFraction) {
  // Each case moves the same base instant, 08:05 UTC, into a zone: Asia/Kolkata at +05:30 gives
  // 13:35. Trailing zeros of the fraction go, so 100,000,000 ns is ".1", and a zero fraction loses
  // its dot too. UTC is expected as "+00:00", not "Z". The zone changes between cases in one
  // process, so an offset kept from an earlier record would fail.
  const struct {
    const char* zone;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"Africa/Lagos", 123'000'000, "2026-03-01T09:05:00.123+01:00"},
      {"Africa/Lagos", 0, "2026-03-01T09:05:00+01:00"},
      {"Africa/Lagos", 1, "2026-03-01T09:05:00.000000001+01:00"},
      {"Africa/Lagos", 100'000'000, "2026-03-01T09:05:00.1+01:00"},
      {"Africa/Lagos", 987'654'321, "2026-03-01T09:05:00.987654321+01:00"},
      {"UTC", 500'000'000, "2026-03-01T08:05:00.5+00:00"},
      {"Asia/Kolkata", 0, "2026-03-01T13:35:00+05:30"},
      {"America/Sao_Paulo", 0, "2026-03-01T05:05:00-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    SetZone(c.zone);
    Record r;
    r.time = At(c.ns);
    r.level = Level::kInfo;
    r.message = "m";
    EXPECT_EQ(Format(r),
              std::string(R"({"time":")") + c.want + R"(","level":"INFO","msg":"m"})" + "\n");
  }
}

TEST_F(ZoneTest, RecordBytesMatchExactly) {
  SetZone("Africa/Lagos");
  auto w = std::make_shared<CaptureWriter>();
  // The vector is gone at the end of this statement while Handle runs later, so the handler has to
  // own copies of the attributes bound to it.
  auto h = NewJSONHandler(w)->WithAttrs(std::vector<Attr>{{"module", "connect"}, {"n", 1}});
  const Attr attrs[] = {
      {"path", "C:\\data\\viza.db"},
      {"count", 3},
      {"neg", int64_t{-9}},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"ok", true},
      {"took", 1500ms},
      {"error", Error("open store: disk full")},
      {"rate", 0.5},
      {"at", At(250'000'000)},
      {"raw", RawJSON{R"({"a":[1,2]})"}},
      {"none", RawJSON{}},
  };
  Record r;
  r.time = At(123'000'000);
  r.level = Level::kWarn;
  r.message = "opening \"store\"";
  r.attrs = attrs;
  // The zone and time are fixed, so the whole line can be compared. The 1500ms duration comes out
  // as 1500000000 nanoseconds, and the largest uint64_t must keep all its digits, which a detour
  // through double would lose.
  EXPECT_EQ(Format(r, h, w),
            R"({"time":"2026-03-01T09:05:00.123+01:00","level":"WARN","msg":"opening \"store\"",)"
            R"("module":"connect","n":1,"path":"C:\\data\\viza.db","count":3,"neg":-9,)"
            R"("big":18446744073709551615,"ok":true,"took":1500000000,)"
            R"("error":"open store: disk full","rate":0.5,"at":"2026-03-01T09:05:00.25+01:00",)"
            R"("raw":{"a":[1,2]},"none":null})"
            "\n");
  EXPECT_EQ(w->Writes(), 1);
}

TEST(JSONHandlerTest, TextAndNumberEncoding) {
  const struct {
    Attr attr;
    const char* want;
  } cases[] = {
      {{"s", "line\nnext\ttab\r\x01"}, R"("line\nnext\ttab\r\u0001")"},
      {{"s", "caf\u00e9 \U0001F600 <&>"}, "\"caf\u00e9 \U0001F600 <&>\""},
      {{"s", "bad \xff end"}, R"("bad \ufffd end")"},
      {{"s", "sep \u2028\u2029"}, R"("sep \u2028\u2029")"},
      {{"d", 1234567.0}, "1234567"},
      {{"d", 1e21}, "1e+21"},
      {{"d", 1e20}, "100000000000000000000"},
      {{"d", 1e-7}, "1e-7"},
      {{"d", 0.000001}, "0.000001"},
      {{"d", -0.0}, "-0"},
      {{"d", 1.5e300}, "1.5e+300"},
      {{"d", std::nan("")}, R"("NaN")"},
      {{"d", -std::numeric_limits<double>::infinity()}, R"("-Inf")"},
      {{"dur", -2us}, "-2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Record r;
    r.message = "m";
    r.attrs = std::span<const Attr>(&c.attr, 1);
    const std::string line = Format(r);
    const std::string want = ",\"" + c.attr.key + "\":" + c.want + "}\n";
    // Only the tail is compared, since the time at the front depends on the machine's zone. The
    // size is checked first because a shorter line would make the subtraction wrap and substr
    // throw.
    ASSERT_GE(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
  }
}

TEST(JSONHandlerTest, GroupsNestTheAttributesThatFollow) {
  using H = std::shared_ptr<Handler>;
  // These are static so that the lambdas below can use them without a capture; a lambda with
  // captures would not convert to the plain function pointer in build.
  static const Attr one[] = {{"a", 1}};
  static const Attr two[] = {{"b", 2}};
  static const Attr three[] = {{"c", 3}};
  const struct {
    const char* name;
    H (*build)(const H&);
    std::span<const Attr> attrs;
    const char* want;
  } cases[] = {
      {"group then record", [](const H& h) { return h->WithGroup("g"); }, one,
       R"("msg":"m","g":{"a":1}})"},
      {"empty group left out", [](const H& h) { return h->WithGroup("g"); }, {}, R"("msg":"m"})"},
      {"bound inside group",
       [](const H& h) { return h->WithAttrs(one)->WithGroup("g")->WithAttrs(two); }, three,
       R"("msg":"m","a":1,"g":{"b":2,"c":3}})"},
      {"nested groups", [](const H& h) { return h->WithGroup("g")->WithGroup("h"); }, one,
       R"("msg":"m","g":{"h":{"a":1}}})"},
      {"open group without record attrs",
       [](const H& h) { return h->WithGroup("g")->WithAttrs(one)->WithGroup("h"); },
       {},
       R"("msg":"m","g":{"a":1}})"},
      {"empty name ignored", [](const H& h) { return h->WithGroup(""); }, one,
       R"("msg":"m","a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    Record r;
    r.message = "m";
    r.attrs = c.attrs;
    // A new writer for each case keeps the lines of earlier cases out of the text.
    const std::string line = Format(r, c.build(NewJSONHandler(w)), w);
    const std::string want = std::string(c.want) + "\n";
    ASSERT_GE(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
  }
}

TEST(JSONHandlerTest, WriterErrorIsReturned) {
  auto h =
      NewJSONHandler(NewFuncWriter([](std::string_view) { return Status(Error("disk full")); }));
  Record r;
  r.message = "m";
  EXPECT_THAT(h->Handle(r), HasErrorText("disk full"));
}

TEST(LoggerTest, LevelVariableChangesAtRunTime) {
  auto w = std::make_shared<CaptureWriter>();
  auto level = std::make_shared<LevelVar>(Level::kInfo);
  Logger log(NewJSONHandler(w, level));
  // The child is derived before the level changes, so the later checks show that it follows the
  // shared variable rather than a level copied at With.
  Logger child = log.With({{"module", "m"}});

  log.Debug("hidden");
  child.Debug("hidden too");
  EXPECT_EQ(w->Writes(), 0);
  EXPECT_FALSE(child.Enabled(Level::kDebug));

  level->Set(Level::kDebug);
  child.Debug("shown", {{"k", "v"}});
  EXPECT_THAT(w->Text(), HasSubstr(R"("level":"DEBUG","msg":"shown","module":"m","k":"v"})"));

  level->Set(Level::kError);
  log.Warn("dropped");
  log.Error("kept");
  // Two writes in total: "shown" from the child and "kept" from here. The warning (4) lies below
  // the new minimum (8).
  EXPECT_EQ(w->Writes(), 2);
  EXPECT_THAT(w->Text(), HasSubstr(R"("level":"ERROR","msg":"kept"})"));
}

TEST(LoggerTest, BoundAttributesComeBeforeRecordAttributes) {
  auto w = std::make_shared<CaptureWriter>();
  Logger log = Logger(NewJSONHandler(w)).With({{"module", "connect"}}).With({{"store_id", "s1"}});
  log.Info("opening store", {{"path", "/tmp/x"}, {"count", 2}});
  const std::string line = w->Text();
  EXPECT_THAT(line, StartsWith(R"({"time":")"));
  EXPECT_THAT(line, HasSubstr(R"(,"level":"INFO","msg":"opening store","module":"connect",)"
                              R"("store_id":"s1","path":"/tmp/x","count":2})"
                              "\n"));
}

// Keeps the last record's level, message, first attribute key and source.
class RecordingHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  // Copies what it needs into strings, because the record's message and attributes are valid only
  // during this call.
  Status Handle(const Record& r) override {
    level = r.level;
    message = std::string(r.message);
    line = r.source.line();
    file = r.source.file_name();
    function = r.source.function_name();
    keys.clear();
    for (const Attr& a : r.attrs) keys.push_back(a.key);
    return {};
  }
  // Null is enough here, as the tests never bind attributes or open a group on this handler.
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override { return nullptr; }

  Level level = Level::kDebug;
  std::string message;
  unsigned line = 0;
  std::string file;
  std::string function;
  std::vector<std::string> keys;
};

// A default argument is evaluated where the call is written, so the location must name this
// function and not the test that calls it.
void LogFromHere(const Logger& log) { log.Warn("from helper", {{"a", 1}, {"b", 2}}); }

TEST(LoggerTest, RecordCarriesTheCallersSourceLocation) {
  auto h = std::make_shared<RecordingHandler>();
  Logger log(h);
  // Must stay on the line directly above the logging call, or the expected number is wrong.
  const unsigned expected = __LINE__ + 1;
  log.Info("here");
  EXPECT_EQ(h->line, expected);
  EXPECT_THAT(h->file, HasSubstr("log_test.cpp"));
  // GoogleTest builds the test's class name from the test name, so the name shows up in the
  // function text.
  EXPECT_THAT(h->function, HasSubstr("RecordCarriesTheCallersSourceLocation"));

  LogFromHere(log);
  EXPECT_EQ(h->level, Level::kWarn);
  EXPECT_EQ(h->message, "from helper");
  EXPECT_THAT(h->function, HasSubstr("LogFromHere"));
  EXPECT_EQ(h->keys, (std::vector<std::string>{"a", "b"}));
}

TEST(LoggerTest, DefaultLoggerIsSwappedForEveryCaller) {
  const Logger before = DefaultLogger();
  ASSERT_NE(before.GetHandler(), nullptr);
  EXPECT_TRUE(before.Enabled(Level::kInfo));
  EXPECT_FALSE(before.Enabled(Level::kDebug));

  auto w = std::make_shared<CaptureWriter>();
  SetDefaultLogger(Logger(NewJSONHandler(w)));
  DefaultLogger().Info("through the default");
  // Restores the old logger before the next call, which then must not reach w; the count of one
  // below proves both the swap and the return.
  SetDefaultLogger(before);
  DefaultLogger().Info("not captured");
  EXPECT_THAT(w->Text(), HasSubstr(R"("msg":"through the default"})"));
  EXPECT_EQ(w->Writes(), 1);

  Logger discard;
  discard.Error("nowhere");  // no handler: nothing happens
  EXPECT_FALSE(discard.Enabled(Level::kError));
}

TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  auto w = std::make_shared<CaptureWriter>();
  Logger log(NewJSONHandler(w));
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads start; log
    // outlives them through the joins below.
    threads.emplace_back([&, t] {
      // Each thread writes through its own derived handler, so the lines stay whole only if all of
      // these share one lock.
      Logger mine = log.With({{"thread", t}});
      for (int i = 0; i < kEach; ++i) mine.Info("tick", {{"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = w->Text();
  int lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(text.data() + start, end - start);
    // The padding is the last attribute, so a whole line ends in 100 x's and the closing brace. A
    // record cut into by another would break the start, the end or the final count of 8 * 200 =
    // 1600.
    EXPECT_TRUE(line.starts_with(R"({"time":")") && line.ends_with(std::string(100, 'x') + "\"}"))
        << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(LevelTextTest, NamesAndOffsets) {
  EXPECT_EQ(LevelText(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelText(Level::kInfo), "INFO");
  EXPECT_EQ(LevelText(Level::kWarn), "WARN");
  EXPECT_EQ(LevelText(Level::kError), "ERROR");
  // An unnamed level is measured from the nearest name below it: 12 is 8 + 4, "ERROR+4". Below the
  // lowest name the distance turns negative: -8 is -4 - 4, "DEBUG-4".
  EXPECT_EQ(LevelText(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelText(static_cast<Level>(12)), "ERROR+4");
  EXPECT_EQ(LevelText(static_cast<Level>(-8)), "DEBUG-4");
}

}  // namespace
}  // namespace viza::base::log_test
