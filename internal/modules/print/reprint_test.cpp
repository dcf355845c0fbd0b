// The reprint request built from a stored receipt job: one local, attributed
// copy of the same receipt on the same printer, keyed apart from the
// original and pointing back at it.
#include "internal/modules/print/reprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::print::reprint_test {
namespace {

using base::testing::IsOk;

// Builds an equal receipt on every call, so the stored payload and the expected one are made
// separately.
ReceiptPayload Sale() {
  ReceiptPayload p;
  p.store_name = "Corner Shop";
  p.order_number = "A-17";
  p.total = "12.50";
  p.line_items.push_back({});
  p.line_items[0].name = "Suya";
  return p;
}

TEST(ReprintRequestTest, OneLocalAttributedCopyUnderAKeyOfItsOwn) {
  auto payload = MarshalReceiptPayload(Sale());
  ASSERT_THAT(payload, IsOk());
  // Only key and source vary. The source must not carry over, so a cloud job also comes back as
  // local, and the suffix is added even where the key already ends in it.
  struct Case {
    const char* name;
    std::string key;
    std::string source;
    std::string wantKey;
  } cases[] = {
      {"an original from the cloud", "order-17", "cloud", "order-17:reprint"},
      {"an original printed here", "order-17", "local", "order-17:reprint"},
      {"a reprint of a reprint", "order-17:reprint", "local", "order-17:reprint:reprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiptJob job{.ID = "job-1",
                         .IdempotencyKey = c.key,
                         .PrinterID = "front",
                         .StationID = "grill",
                         .Payload = *payload,
                         .Source = c.source};
    auto req = ReprintRequest(job);
    ASSERT_THAT(req, IsOk());
    EXPECT_EQ(req->ReprintOf, "job-1");
    EXPECT_EQ(req->IdempotencyKey, c.wantKey);
    EXPECT_EQ(req->PrinterID, "front");
    EXPECT_EQ(req->StationID, "grill");
    // The payload has gone through MarshalReceiptPayload and back, so this also shows that the
    // line item survives storage.
    EXPECT_EQ(req->Payload, Sale());
    EXPECT_EQ(req->Copies, 1);
    EXPECT_EQ(req->Source, "local");
    EXPECT_FALSE(req->Unattributed) << "the staff member who asked is recorded";
  }
}

TEST(ReprintRequestTest, AStoredPayloadThatDoesNotReadIsAnError) {
  // The last value is well-formed JSON, but total is a number where the payload holds a string, so
  // parsing alone would not reject it.
  for (const char* stored : {"", "not json", R"({"total": 12})"}) {
    SCOPED_TRACE(stored);
    const ReceiptJob job{.ID = "job-1", .IdempotencyKey = "k", .Payload = stored};
    EXPECT_FALSE(ReprintRequest(job).ok());
  }
}

}  // namespace
}  // namespace viza::print::reprint_test
