// The catalogue operations of the client as the fake cloud receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/catalog.h"
#include "internal/modules/connect/cloud_fixture_test.h"
#include "internal/modules/connect/station_config.h"

namespace viza::connect::catalog_api_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;

// Drops the page and keeps the outcome, so that calls returning different page types fit the
// single function type in the case table.
template <class T>
base::Status Done(const base::Result<T>& r) {
  return r.ok() ? base::Status() : base::Status(r.error());
}

// Serves collections too, although they ask for a limit of 25: the request test looks at what was
// sent and never at the decoded page.
constexpr char kEmptyPage[] = R"({"results":[],"page":1,"limit":100,"total":0,"has_next":false})";

TEST_F(CloudTest, CatalogueRequestsCarryTheirQueries) {
  cloud_->Respond("GET", "/v1/api/viza/catalog/products/", Reply::JSON(200, kEmptyPage));
  cloud_->Respond("GET", "/v1/api/viza/catalog/assets/", Reply::JSON(200, kEmptyPage));
  cloud_->Respond("GET", "/v1/api/viza/batches/", Reply::JSON(200, kEmptyPage));
  cloud_->Respond("GET", "/v1/api/viza/catalog/collections/", Reply::JSON(200, kEmptyPage));
  // Materials get a reply of their own shape, with a sync_cursor and without page, limit or total.
  cloud_->Respond("GET", "/v1/api/viza/catalog/materials/",
                  Reply::JSON(200, R"({"results":[],"has_next":false,"sync_cursor":"c"})"));

  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string path, query;
  };
  // The colons and the plus of the offset are what the escaping cases need: they must arrive as
  // %3A and %2B.
  const std::string since = "2025-01-01T10:00:00+02:00";
  // The lambdas capture by reference, which holds because they run inside this test while since is
  // still alive.
  const std::vector<Case> cases = {
      {"products, query wins over since",
       [&] { return Done(api_->GetProducts(ctx_, since, 2, "oat milk")); },
       "/v1/api/viza/catalog/products/", "page=2&limit=100&query=oat+milk"},
      {"products, since escaped", [&] { return Done(api_->GetProducts(ctx_, since, 1, "")); },
       "/v1/api/viza/catalog/products/",
       "page=1&limit=100&since=2025-01-01T10%3A00%3A00%2B02%3A00"},
      {"assets", [&] { return Done(api_->GetAssets(ctx_, "", 3, "")); },
       "/v1/api/viza/catalog/assets/", "page=3&limit=100"},
      {"batches", [&] { return Done(api_->GetBatches(ctx_, "x y", 1)); }, "/v1/api/viza/batches/",
       "page=1&limit=100&since=x+y"},
      {"collections", [&] { return Done(api_->GetCollections(ctx_, "", 4)); },
       "/v1/api/viza/catalog/collections/", "page=4&limit=25"},
      {"materials without since or until",
       [&] { return Done(api_->GetMaterialSnapshot(ctx_, "", 0, "", 1)); },
       "/v1/api/viza/catalog/materials/", "after_id=0&limit=100&page=1"},
      {"materials with both",
       [&] { return Done(api_->GetMaterialSnapshot(ctx_, "s:1", 40, "u 2", 3)); },
       "/v1/api/viza/catalog/materials/", "after_id=40&limit=100&page=3&since=s%3A1&until=u+2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a path, so without this the count of one request below would fail from
    // the second products case on. The replies registered above have to outlast the clearing.
    cloud_->ClearRequests();
    ASSERT_THAT(c.call(), IsOk());
    auto reqs = cloud_->RequestsTo("GET", c.path);
    ASSERT_EQ(reqs.size(), 1u);
    // Compares the raw text, so the parameter order and the escaping are checked along with the
    // values.
    EXPECT_EQ(reqs[0].RawQuery, c.query);
    // The token is the one the fixture saved when it paired the till.
    EXPECT_EQ(reqs[0].Header.Get("Authorization"), "VizaBearer access");
  }
}

// Checks the full error texts, so a changed prefix or message fails here. Products and draft
// batches carry a prefix, materials do not.
TEST_F(CloudTest, CatalogueFailuresCarryTheirPrefixes) {
  cloud_->Respond("*", "/v1/api/viza/catalog/products/", Reply::JSON(404, "{}"));
  cloud_->Respond("*", "/v1/api/viza/catalog/materials/", Reply::JSON(404, "{}"));
  cloud_->Respond("*", "/v1/api/viza/batches/create/",
                  Reply::JSON(400, R"({"detail":"bad number"})"));
  const std::string notFound = "Service not found. Please check your connection and try again.";
  EXPECT_THAT(api_->GetProducts(ctx_, "", 1, ""), HasErrorText("get products: " + notFound));
  EXPECT_THAT(api_->GetMaterialSnapshot(ctx_, "", 0, "", 1), HasErrorText(notFound));
  // For this 400 the message is the "detail" from the reply body, placed after the operation's
  // prefix.
  EXPECT_THAT(api_->CreateDraftBatch(ctx_, {.BatchNumber = "B1", .BatchType = "production"}),
              HasErrorText("create draft batch: bad number"));
  // Replaces the 404 for GET with a successful reply whose "results" is an object instead of an
  // array. The failure now comes from decoding and must still carry the prefix. Only the start is
  // compared, which leaves the parser's own wording free.
  cloud_->Respond("GET", "/v1/api/viza/catalog/products/", Reply::JSON(200, R"({"results":{}})"));
  EXPECT_THAT(api_->GetProducts(ctx_, "", 1, ""),
              HasErrorMessage(StartsWith("get products: unmarshal response: ")));
}

// Covers both directions: fields left unset are absent from the sent JSON, and a null in the reply
// reads as no value.
TEST_F(CloudTest, DraftBatchSendsOnlyGivenFieldsAndReadsTheBatch) {
  cloud_->Respond("POST", "/v1/api/viza/batches/create/",
                  Reply::JSON(201, R"({"id":"b-9","batch_number":"B1","batch_type":"production",)"
                                   R"("material_id":null,"product_public_id":"p-1",)"
                                   R"("current_quantity":"0","status":"draft"})"));
  auto made = api_->CreateDraftBatch(
      ctx_, {.BatchNumber = "B1", .BatchType = "production", .ProductPublicID = "p-1"});
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->ID, "b-9");
  EXPECT_EQ(made->Status, "draft");
  EXPECT_FALSE(made->MaterialID.has_value());
  EXPECT_EQ(made->ProductPublicID, std::optional<std::string>("p-1"));
  auto sent = cloud_->RequestsTo("POST", "/v1/api/viza/batches/create/");
  ASSERT_EQ(sent.size(), 1u);
  // An exact match of the body, so a stray "material_id":null or an empty expiry date would fail
  // the test.
  EXPECT_EQ(sent[0].Body,
            R"({"batch_number":"B1","batch_type":"production","product_public_id":"p-1"})");

  // The second request sets the other optional fields. The material id must go out as a bare
  // number, the date as a string.
  ASSERT_THAT(api_->CreateDraftBatch(ctx_, {.BatchNumber = "B2",
                                            .BatchType = "receiving",
                                            .MaterialID = 4,
                                            .ExpiryDate = "2026-01-31"}),
              IsOk());
  // Index 1, because the first create is still in the record: nothing was cleared in between.
  EXPECT_EQ(
      cloud_->RequestsTo("POST", "/v1/api/viza/batches/create/").at(1).Body,
      R"({"batch_number":"B2","batch_type":"receiving","material_id":4,"expiry_date":"2026-01-31"})");
}

TEST_F(CloudTest, LabelPathsEscapeTheirIds) {
  // The pattern has one segment for the id, so an unescaped slash would produce a path of a
  // different shape.
  cloud_->Respond("PATCH", "/v1/api/viza/catalog/products/{id}/label/", Reply::JSON(200, "{}"));
  // The request goes out even when neither field is given, which lets the test look at the path
  // alone.
  ASSERT_THAT(api_->UpdateLabelFields(ctx_, "a/b?c", std::nullopt, std::nullopt), IsOk());
  auto reqs = cloud_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Path, "/v1/api/viza/catalog/products/a%2Fb%3Fc/label/");
  // An unescaped "?" in the id would have cut the path short and left the rest here as a query.
  EXPECT_EQ(reqs.back().RawQuery, "");
}

// Keys match whatever their case, a numeric id becomes text (7 reads as "7"), unknown keys are
// skipped, and both null and missing objects read as absent.
TEST(StationConfigJSONTest, DecodesLeniently) {
  auto cfg = ParseVizaConfig(R"({"STORE_ID":3,"Stations":[{"id":7,"printers":null},{"id":"x"}],)"
                             R"("logo":null,"device":null,"unknown":[1,2]})");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->StoreID, 3);
  ASSERT_EQ(cfg->Stations.size(), 2u);
  EXPECT_EQ(cfg->Stations[0].ID, "7");
  EXPECT_FALSE(cfg->Logo.has_value());
  EXPECT_FALSE(cfg->Device.has_value());
  EXPECT_FALSE(cfg->Profile.has_value());
  // The leniency has limits: an id may be a number or a string but not a boolean, and store_id
  // does not accept a number written as a string.
  EXPECT_THAT(ParseVizaConfig(R"({"stations":[{"id":true}]})"),
              HasErrorText("FlexID: expected number or string, got true"));
  EXPECT_THAT(ParseVizaConfig(R"({"store_id":"7"})"),
              HasErrorText("json: cannot unmarshal string into field store_id of type int64"));
}

}  // namespace
}  // namespace viza::connect::catalog_api_test
