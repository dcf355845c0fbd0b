/*
 * Checks the sentences, log records and body readers of APIError, the decoding of FlexID, and the
 * sentences shown when pairing fails. Most tests run a table of cases in a loop, with SCOPED_TRACE
 * naming the case that failed. Tests built on DefaultLogTest swap the process's default logger for
 * a capture, so that records written by the fallback sentence can be counted and do not reach the
 * real log.
 */
#include "internal/modules/connect/api_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/modules/connect/api_client.h"
#include "internal/testing/log_capture.h"

namespace viza::connect::api_error_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// Routes the default logger into a capture for one test.
class DefaultLogTest : public ::testing::Test {
 protected:
  // The old logger is saved before the capture takes its place; in the other order TearDown would
  // put the capture back.
  void SetUp() override {
    saved_ = base::DefaultLogger();
    base::SetDefaultLogger(logs_.Logger());
  }
  // Runs before logs_ is destroyed, so the default logger is no longer the capture when the
  // fixture goes away.
  void TearDown() override { base::SetDefaultLogger(saved_); }
  testing::LogCapture logs_;
  base::Logger saved_;
};

using APIErrorTest = DefaultLogTest;

TEST_F(APIErrorTest, SentenceForEveryStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    // True where the body yields no usable text, so that Error falls back to the fixed sentence
    // and writes one record.
    bool logs;
  };
  // A long run of one letter, not JSON, so that any piece of the body leaking into a log record is
  // easy to find below.
  const std::string big(600, 'x');
  const Case cases[] = {
      {422, R"({"message":"Name taken"})", "Name taken", false},
      {400, R"({"message":"","detail":"Bad date"})", "Bad date", false},
      {400, R"({"error":"nope"})", "nope", false},
      {400, R"({"message":5,"error":"nope"})",
       "Invalid request. Please check your input and try again.", true},
      {400, "[1]", "Invalid request. Please check your input and try again.", true},
      {401, "", "Authentication failed. Please sign in again.", true},
      {403, "{}", "Access denied. Your session may have expired — please sign in again.", true},
      {404, "not json", "Service not found. Please check your connection and try again.", true},
      {409, "{}", "This device is already paired.", true},
      {429, "{}", "Too many attempts. Please wait a moment and try again.", true},
      {500, "{}", "The server is temporarily unavailable. Please try again later.", true},
      {502, "<!doctype html><html><body>Bad gateway</body></html>",
       "The server is temporarily unavailable. Please try again later.", true},
      {418, big, "Request failed (error 418). Please try again.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The capture keeps the records of earlier cases, so each case is judged by the growth of the
    // count: one more when it logs, none otherwise.
    size_t before = logs_.Named("API error").size();
    APIError e{c.status, c.body, "https://cloud.example/v1/api/x/?email=a%40b.c", "POST"};
    EXPECT_EQ(e.Error(), c.want);
    EXPECT_EQ(logs_.Named("API error").size(), before + (c.logs ? 1 : 0));
  }
  auto records = logs_.Named("API error");
  for (const auto& r : records) {
    EXPECT_EQ(r["level"], "ERROR");
    EXPECT_EQ(r["url"], "https://cloud.example/v1/api/x/");  // no query in crash reports
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["body"].get<std::string>().find("xxxx"), std::string::npos);
  }
  // The last two cases both log, so the 502 page is the last record but one. A logging case added
  // after them would shift this index.
  const auto& html = records[records.size() - 2];
  EXPECT_EQ(html["status"], 502);
  // The size is that of the whole page text of the 502 case, tags included.
  EXPECT_EQ(html["body"], "[HTML response, 52 bytes]");
}

TEST_F(APIErrorTest, MakingTheErrorDoesNotLog) {
  base::Error err = MakeAPIError(APIError{503, "{}", "http://x/", "GET"});
  // The text was computed while the error was made, so reading it here adds no record either.
  EXPECT_EQ(err.Message(), "The server is temporarily unavailable. Please try again later.");
  EXPECT_TRUE(logs_.Named("API error").empty());
  // ASSERT stops the test on nullptr before the next line follows the pointer. The wrapped error
  // is a temporary, so its pointer is used within the same statement.
  ASSERT_NE(AsAPIError(base::Wrap(err, "get device")), nullptr);
  EXPECT_EQ(AsAPIError(base::Wrap(err, "get device"))->StatusCode, 503);
}

// Needs no log capture, since Code and ValidationErrors write no records. In the mixed list, the
// 7, the object without a message and the empty text are dropped, leaving "Too long" and "Plain
// text" in their order.
TEST(APIErrorBodyTest, CodeAndValidationErrors) {
  struct Case {
    std::string body;
    std::string code;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {R"({"code":"SESSION_INVALID"})", "SESSION_INVALID", {}},
      {R"({"code":42})", "", {}},
      {"<html>", "", {}},
      {R"({"errors":[{"field":"name","message":"Too long"},"Plain text",7,{"field":"x"},""]})",
       "",
       {"Too long", "Plain text"}},
      {R"({"errors":"not a list"})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    APIError e{400, c.body, "", "GET"};
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.ValidationErrors(), c.errors);
  }
}

TEST(FlexIDTest, NumbersAndStrings) {
  struct Case {
    std::string raw;
    std::string want;
    // 0 also stands for an id that is no int64: "1.50", "st-7", null and the twenty-digit number,
    // whose text is still kept in full.
    int64_t wantInt;
    std::string wantErr;
  };
  const Case cases[] = {
      {"7", "7", 7, ""},
      {R"("7")", "7", 7, ""},
      {"12345678901234567890", "12345678901234567890", 0, ""},
      {"1.50", "1.50", 0, ""},
      {R"("st-7")", "st-7", 0, ""},
      {"null", "", 0, ""},
      {"true", "", 0, "FlexID: expected number or string, got true"},
      {R"({"id":1})", "", 0, R"(FlexID: expected number or string, got {"id":1})"},
      {"[1]", "", 0, "FlexID: expected number or string, got [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto id = FlexID::FromJSON(c.raw);
    if (!c.wantErr.empty()) {
      EXPECT_THAT(id, HasErrorText(c.wantErr));
      // A failed result holds no id, so the value checks below must be skipped.
      continue;
    }
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(id->String(), c.want);
    EXPECT_EQ(id->Int(), c.wantInt);
  }
  // An id is written as JSON text even when it looks like a number, and the number 7 and the text
  // "7" compare equal because FlexID keeps just the text.
  EXPECT_EQ(nlohmann::json(FlexID("7")).dump(), R"("7")");
  EXPECT_EQ(nlohmann::json::parse("7").get<FlexID>(),
            nlohmann::json::parse(R"("7")").get<FlexID>());

  // A boolean id inside an answer fails the decoding, never crashes.
  RegisterPrinterResponse out;
  base::Status st = JSONTarget(&out).Decode(R"({"id":true,"created":true})");
  EXPECT_THAT(st, HasErrorText("FlexID: expected number or string, got true"));
}

using FriendlyPairErrorTest = DefaultLogTest;

TEST_F(FriendlyPairErrorTest, SentencePerFailure) {
  struct Case {
    std::string name;
    base::Status err;
    std::string want;
  };
  // Wraps the error as "pair", so the APIError has to be found down the chain and not at its top.
  // The default body "{}" holds no message, which leaves the fixed sentence of the status as the
  // error's text.
  auto api = [](int status, std::string body = "{}") {
    return base::Wrap(MakeAPIError(APIError{status, std::move(body), "http://x/", "POST"}), "pair");
  };
  // The 400 case expects the pairing advice although its body says "expired", while the two 403
  // cases expect "Pairing failed: " followed by the APIError's own sentence, fixed or from the
  // body. The network case has no APIError in its chain.
  const Case cases[] = {
      {"none", base::OkStatus(), ""},
      {"network", base::Error("http request: connection refused"),
       "Couldn't reach Brisko. Check this device's internet connection and try again."},
      {"400", api(400, R"({"message":"expired"})"),
       "That code didn't work. Pairing codes are single-use and expire after 10 minutes — "
       "generate a fresh one in Brisko Vuzur (Devices → Viza Devices → Pair New Device) and try "
       "again."},
      {"409", api(409),
       "This device is already paired to a store. Unpair it first, or revoke it from Brisko "
       "Vuzur, before pairing again."},
      {"429", api(429),
       "Too many pairing attempts. Wait a minute, then try again with a fresh code from Brisko "
       "Vuzur."},
      {"403", api(403),
       "Pairing failed: Access denied. Your session may have expired — please sign in again."},
      {"403 with message", api(403, R"({"detail":"Store suspended"})"),
       "Pairing failed: Store suspended"},
      {"500", api(500), "Brisko is temporarily unavailable. Please try again in a moment."},
      {"503", api(503), "Brisko is temporarily unavailable. Please try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyPairError(c.err), c.want);
  }
}

}  // namespace
}  // namespace viza::connect::api_error_test
