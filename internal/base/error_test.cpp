/*
 * Exercises the error chain first and then Result and Status. The chain tests set identity against
 * text: wrapping keeps sentinels and payloads findable, while equal words alone never match.
 * Parse, Twice, Check and Chain form a small call ladder that passes a value or a failure up
 * through the early-return macros.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::base::error_test {
namespace {

using testing::ErrorIs;
using testing::HasErrorText;
using testing::IsOk;

inline constexpr Sentinel kNotPaired{"device is not paired"};
inline constexpr Sentinel kOther{"device is not paired"};  // same text, other identity

struct APIError {
  int StatusCode;
  std::string Error() const { return "request failed with status " + std::to_string(StatusCode); }
};

TEST(ErrorTest, WrapKeepsSentinelAndTypeThroughThreeLayers) {
  Error e = Wrap(Wrap(Wrap(kNotPaired, "load credentials"), "refresh token"), "sync catalogue");
  EXPECT_EQ(e.Message(), "sync catalogue: refresh token: load credentials: device is not paired");
  EXPECT_TRUE(Is(e, kNotPaired));
  EXPECT_FALSE(Is(e, kOther)) << "sentinels compare by identity, not text";

  // The payload sits in the innermost error, three causes down, so As has to walk the whole chain
  // to reach it.
  Error typed = Wrap(Wrap(Wrap(Error::Typed(APIError{503}), "a"), "b"), "c");
  const APIError* api = As<APIError>(typed);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 503);
  EXPECT_EQ(typed.Message(), "c: b: a: request failed with status 503");
  // This chain ends in a sentinel and no layer has a typed payload, so the search runs out and
  // gives nullptr.
  EXPECT_EQ(As<APIError>(e), nullptr);
}

TEST(ErrorTest, WrapTextKeepsOnlyTheText) {
  Error e = WrapText(Wrap(kNotPaired, "inner"), "outer");
  EXPECT_EQ(e.Message(), "outer: inner: device is not paired");
  EXPECT_FALSE(Is(e, kNotPaired));
}

TEST(ErrorTest, WrapWithTextAndIdentity) {
  Error base("disk full");
  Error e = WrapWithText(base, "save job (disk full) failed");
  EXPECT_EQ(e.Message(), "save job (disk full) failed");
  EXPECT_TRUE(Is(e, base));
  // A new error with the same words has its own record, and the match is on the record.
  EXPECT_FALSE(Is(e, Error("disk full")));
}

Result<int> Parse(bool ok) {
  if (!ok) return kNotPaired;
  return 42;
}

Result<int> Twice(bool ok) {
  int v = BASE_TRY_WRAP(Parse(ok), "parse");
  return v * 2;
}

// On success Parse gives 42 and Twice gives 84, which passes the test below. On failure the first
// BASE_TRY already returns, so the error arrives without the "parse: " prefix that Twice would
// add.
Status Check(bool ok) {
  BASE_TRY(Parse(ok));
  BASE_ASSIGN_OR_RETURN(int v, Twice(ok));
  if (v != 84) return Error("bad value");
  return OkStatus();
}

Status Chain(bool ok) {
  BASE_TRY(Check(ok));
  return {};
}

TEST(ResultTest, EarlyReturnHelpers) {
  EXPECT_THAT(Twice(true), IsOk());
  EXPECT_EQ(*Twice(true), 84);
  EXPECT_THAT(Twice(false), ErrorIs(kNotPaired));
  EXPECT_THAT(Twice(false), HasErrorText("parse: device is not paired"));
  EXPECT_THAT(Chain(true), IsOk());
  EXPECT_THAT(Chain(false), ErrorIs(kNotPaired));
  EXPECT_TRUE(Is(Chain(false), kNotPaired));
  // A successful result has no error to read; this overload answers false before touching it,
  // where error() would end the process.
  EXPECT_FALSE(Is(Chain(true), kNotPaired));
}

TEST(ResultTest, MoveOnlyValuesAndValueOr) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  // value() on an rvalue moves the pointer out; a copy would not compile for a unique_ptr.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<std::string> bad = Error("x");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

TEST(ResultTest, StatusCarriesTheErrorItself) {
  const Error cause = Wrap(Error(kNotPaired), "pair");
  Status s = cause;
  Status copy = s;
  // Copying a Status copies the handle and not the record, so the error stays the same one through
  // copy and move.
  EXPECT_TRUE(copy.error().SameAs(cause));
  Error taken = std::move(copy).error();
  EXPECT_TRUE(taken.SameAs(cause));
  EXPECT_THAT(s, ErrorIs(kNotPaired));
  EXPECT_THAT(s, HasErrorText("pair: device is not paired"));
  EXPECT_THAT(Status(), IsOk());
  EXPECT_THAT(Status(kNotPaired), ErrorIs(kNotPaired));
}

TEST(ResultDeathTest, ValueOfFailedResultAborts) {
  Result<int> r = Error("boom");
  // The death test runs the statement in a child process, so the abort does not end the test run,
  // and matches the text against what the child wrote to stderr.
  EXPECT_DEATH((void)r.value(), "value of a failed result: boom");
}

}  // namespace
}  // namespace viza::base::error_test
