// The voids' view of the cloud client, against the fake cloud on loopback.
#include <gmock/gmock.h>

#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/connect_fixture_test.h"

namespace viza::checkout::voids::client_test {
namespace {

using base::testing::IsOk;
using testing::fakecloud::Reply;

class ClientVoidAPITest : public connect::CloudFixture {};

// Shows that the adapter changes neither side's bytes, on success and on refusal, since the
// parsers read the raw text.
TEST_F(ClientVoidAPITest, BodiesPassThroughUnchanged) {
  Pair();
  SignIn();
  cloud_->Respond(
      "GET", "/v1/api/test-voids/v1/",
      Reply::JSON(200, R"({"void":{"id":"v1","status":"completed","cash_to_return":12.50}})"));
  cloud_->Respond(
      "POST", "/v1/api/test-voids/",
      Reply::JSON(409, R"({"code":"void_in_progress","void":{"id":"v0","status":"approved"}})"));
  auto api = ClientVoidAPI(*client_);

  std::string raw;
  ASSERT_THAT(api->Get(base::Background(), "/v1/api/test-voids/v1/", &raw), IsOk());
  auto w = parseVoidEnvelope(raw);
  ASSERT_THAT(w, IsOk());
  // The trailing zero survives, so the amount was taken from the number's text and not through a
  // double.
  EXPECT_EQ(w->CashToReturn, "12.50");

  const std::string body =
      voidRequestBody{"other", "n", "c1", std::string("dev-1"), false, std::nullopt, ""}.JSON();
  std::string answer;
  auto st = api->Post(base::Background(), "/v1/api/test-voids/", body, &answer);
  ASSERT_FALSE(st.ok());
  // A refused call comes back as an error, and the cloud's answer is read from it rather than from
  // the answer argument.
  const connect::APIError* final = finalAPIError(st.error());
  ASSERT_NE(final, nullptr);
  EXPECT_THAT(refusalError(*final), base::testing::ErrorIs(kVoidInProgress));
  // The body names v0, the void already in progress, so the caller can follow that one instead of
  // its own request.
  EXPECT_EQ(parseVoidEnvelope(final->Body)->ID, "v0");
  auto req = cloud_->RequestsTo("POST", "/v1/api/test-voids/");
  ASSERT_EQ(req.size(), 1u);
  // Compared as text, so reordered keys or changed spacing would fail too.
  EXPECT_EQ(req[0].Body, body);
}

}  // namespace
}  // namespace viza::checkout::voids::client_test
