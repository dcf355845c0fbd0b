// The cloud API's answers as the cloud client decodes them: error bodies
// (APIError), ids sent as numbers or strings (FlexID), the records and pages
// of every list and detail call, the station and printing configuration, the
// tax ruleset, the receipt profile and the realtime channel's messages. The
// first byte picks the decoder; the rest is the body.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/base/log.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/catalog.h"
#include "internal/modules/connect/duties.h"
#include "internal/modules/connect/receipt_logo.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/connect/station_config.h"
#include "internal/modules/connect/tax_ruleset.h"
#include "internal/modules/connect/ws_message.h"

namespace {

namespace connect = viza::connect;

// Decodes through the client's own path: parse, then the record's DecodeJSON.
template <class T>
void ViaClient(std::string_view body) {
  T out{};
  viza::fuzz::Returned(connect::JSONTarget(&out).Decode(body));
}

void APIErrorBody(std::string_view body) {
  connect::APIError e{.StatusCode = 422,
                      .Body = std::string(body),
                      .URL = "https://api.example.test/v1/viza/x?token=1",
                      .Method = "POST"};
  e.Error();
  e.BodyMessage();
  e.FieldError("email");
  e.Code();
  e.ValidationErrors();
  viza::base::Error wrapped = connect::MakeAPIError(e);
  viza::fuzz::Check(connect::AsAPIError(wrapped) != nullptr, "APIError lost in its error");
}

void FlexIDBody(std::string_view body) {
  auto id = connect::FlexID::FromJSON(body);
  if (!id.ok()) return;
  id->Int();
  // As a member of a record reads it.
  auto j = viza::base::ParseJSON(body);
  if (!j.ok()) return;
  connect::FlexID member;
  viza::fuzz::Returned(connect::DecodeValue(*j, "id", member));
}

const std::vector<std::function<void(std::string_view)>>& Decoders() {
  static const auto* decoders = new std::vector<std::function<void(std::string_view)>>{
      APIErrorBody,
      FlexIDBody,
      ViaClient<connect::PairResponse>,
      ViaClient<connect::RefreshTokenResponse>,
      ViaClient<connect::VizaDeviceInfo>,
      ViaClient<connect::HeartbeatResponse>,
      ViaClient<connect::RelayTargetDevice>,
      ViaClient<connect::RegisterPrinterResponse>,
      ViaClient<connect::OperatingHours>,
      ViaClient<std::vector<connect::ShippingLabelListItem>>,
      ViaClient<connect::ShippingLabelOut>,
      ViaClient<connect::DutySnapshot>,
      ViaClient<connect::DutyTaskPage>,
      ViaClient<connect::MediaItem>,
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseProductPage(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseMaterialPage(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseAssetPage(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseBatchPage(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseCollectionPage(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseCreateDraftBatchResponse(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseVizaConfig(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParsePrinterAssignments(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::ParseStationHostingCache(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::DecodeTaxRuleset(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::DecodeReceiptProfile(b)); },
      [](std::string_view b) { viza::fuzz::Returned(connect::DecodeWSMessage(b)); },
      [](std::string_view b) { connect::DecodeDeviceInfo(b); },
  };
  return *decoders;
}

}  // namespace

VIZA_FUZZ_TARGET(connect_api) {
  // APIError's fallback sentence writes an error record; keep the run quiet.
  static const bool quiet = [] {
    viza::base::SetDefaultLogger(viza::base::Logger());
    return true;
  }();
  static_cast<void>(quiet);
  viza::fuzz::Input in(data, size);
  const auto& decoders = Decoders();
  size_t which = in.Byte() % decoders.size();
  decoders[which](in.Rest());
  return 0;
}
