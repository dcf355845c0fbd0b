// The APIClient operations of the station configuration and the catalogue
// mirrors.
#include <fmt/format.h>

#include "internal/base/net/http_client.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/catalog.h"
#include "internal/modules/connect/station_config.h"

namespace viza::connect {

namespace {

// A target that decodes the body with parse into *out.
template <class T, class Parse>
JSONTarget Into(T* out, Parse parse) {
  // Captures out as a bare pointer, so *out must outlive the target. Both users in this file keep
  // it as a local that is still alive when Get or Post returns.
  return JSONTarget::Func([out, parse](std::string_view body) -> base::Status {
    // A parse error becomes the status of the target, so the request itself reports a body that
    // can't be decoded.
    BASE_ASSIGN_OR_RETURN(*out, parse(body));
    return {};
  });
}

// "&query=" when a query is given, else "&since=" when a since value is.
std::string SearchOrSince(std::string_view since, std::string_view query) {
  // The query wins and since is dropped: with both given, "oat milk" yields only
  // "&query=oat+milk". The leading "&" relies on the caller's path already holding a "?" and a
  // first parameter.
  if (!query.empty()) return "&query=" + base::QueryEscape(query);
  if (!since.empty()) return "&since=" + base::QueryEscape(since);
  return {};
}

std::string Since(std::string_view since) {
  // Escaping matters for timestamps with an offset: the plus in "+02:00" would otherwise read as a
  // space in a query string. An empty since adds nothing, so the parameter is absent rather than
  // blank.
  return since.empty() ? std::string() : "&since=" + base::QueryEscape(since);
}

// T is named by the caller because it can't be deduced from the arguments, while Parse is. An
// empty prefix means the error is passed on as it came.
template <class T, class Parse>
base::Result<T> GetInto(APIClient& api, const base::Context& ctx, const std::string& path,
                        Parse parse, std::string_view prefix) {
  T out{};
  // Failures of the request and of the parser both arrive in this one status, so both get the same
  // prefix, as in "get products: unmarshal response: ...".
  base::Status st = api.Get(ctx, path, Into(&out, parse));
  if (!st.ok()) {
    if (prefix.empty()) return st.error();
    return base::Wrap(st.error(), prefix);
  }
  return out;
}

}  // namespace

base::Result<VizaConfig> APIClient::GetConfig(const base::Context& ctx) {
  return GetInto<VizaConfig>(*this, ctx, "/v1/api/viza/config/", ParseVizaConfig, "get config");
}

base::Result<ProductPage> APIClient::GetProducts(const base::Context& ctx, std::string_view since,
                                                 int page, std::string_view query) {
  // The page number is sent as given, with no range check here. SearchOrSince must come last,
  // since it appends to a query that has already begun.
  return GetInto<ProductPage>(
      *this, ctx,
      fmt::format("/v1/api/viza/catalog/products/?page={}&limit=100", page) +
          SearchOrSince(since, query),
      ParseProductPage, "get products");
}

base::Status APIClient::UpdateLabelFields(const base::Context& ctx, std::string_view publicID,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& description) {
  // The id is escaped so that it stays one path segment: "a/b?c" becomes "a%2Fb%3Fc". Errors come
  // back without a prefix, unlike those of the page reads.
  return Patch(ctx,
               fmt::format("/v1/api/viza/catalog/products/{}/label/", base::PathEscape(publicID)),
               JSONBody::Raw(MarshalLabelFields(title, description)));
}

base::Result<MaterialPage> APIClient::GetMaterialSnapshot(const base::Context& ctx,
                                                          std::string_view since, int64_t afterID,
                                                          std::string_view until, int page) {
  // These three are sent on each call, even when afterID is 0. The tests compare the whole query
  // string, so a change to the parameters or their order shows up there.
  std::vector<std::pair<std::string, std::string>> query = {
      {"after_id", std::to_string(afterID)},
      {"limit", "100"},
      {"page", std::to_string(page)},
  };
  if (!since.empty()) query.emplace_back("since", std::string(since));
  if (!until.empty()) query.emplace_back("until", std::string(until));
  // The empty prefix makes GetInto return the error unwrapped; a test pins that text.
  return GetInto<MaterialPage>(*this, ctx,
                               "/v1/api/viza/catalog/materials/?" + base::EncodeQuery(query),
                               ParseMaterialPage, "");
}

base::Status APIClient::UpdateMaterialLabelFields(const base::Context& ctx, int64_t materialID,
                                                  const std::optional<std::string>& title,
                                                  const std::optional<std::string>& description) {
  // An integer formats to digits with at most a minus sign, so this path needs no escaping.
  return Patch(ctx, fmt::format("/v1/api/viza/catalog/materials/{}/label/", materialID),
               JSONBody::Raw(MarshalLabelFields(title, description)));
}

base::Result<AssetPage> APIClient::GetAssets(const base::Context& ctx, std::string_view since,
                                             int page, std::string_view query) {
  return GetInto<AssetPage>(*this, ctx,
                            fmt::format("/v1/api/viza/catalog/assets/?page={}&limit=100", page) +
                                SearchOrSince(since, query),
                            ParseAssetPage, "get assets");
}

base::Status APIClient::UpdateAssetLabelFields(const base::Context& ctx, std::string_view publicID,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description) {
  return Patch(ctx,
               fmt::format("/v1/api/viza/catalog/assets/{}/label/", base::PathEscape(publicID)),
               JSONBody::Raw(MarshalLabelFields(title, description)));
}

base::Result<BatchPage> APIClient::GetBatches(const base::Context& ctx, std::string_view since,
                                              int page) {
  return GetInto<BatchPage>(
      *this, ctx, fmt::format("/v1/api/viza/batches/?page={}&limit=100", page) + Since(since),
      ParseBatchPage, "get batches");
}

base::Result<CreateDraftBatchResponse> APIClient::CreateDraftBatch(
    const base::Context& ctx, const CreateDraftBatchRequest& req) {
  // Decodes through Into directly because GetInto only issues GET requests; the wrapping of errors
  // is repeated by hand below.
  CreateDraftBatchResponse out;
  base::Status st =
      Post(ctx, "/v1/api/viza/batches/create/", JSONBody::Raw(MarshalCreateDraftBatchRequest(req)),
           Into(&out, ParseCreateDraftBatchResponse));
  if (!st.ok()) return base::Wrap(st.error(), "create draft batch");
  return out;
}

base::Result<CollectionPage> APIClient::GetCollections(const base::Context& ctx,
                                                       std::string_view since, int page) {
  // Pages are asked for at 25 records, not 100 as in the other lists, so a page number here
  // doesn't mark the same position as it does there.
  return GetInto<CollectionPage>(
      *this, ctx,
      fmt::format("/v1/api/viza/catalog/collections/?page={}&limit=25", page) + Since(since),
      ParseCollectionPage, "get collections");
}

}  // namespace viza::connect
