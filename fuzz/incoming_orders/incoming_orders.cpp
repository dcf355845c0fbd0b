// Online orders as the cloud sends them: the list answer, one entry, the
// full detail with its lines and timeline, the station fan-out answer, the
// flexible quantities inside them, and the meal-plan answers (pass check,
// occurrence, subscribers, occurrence reference). The first byte picks the
// reader; the four top values are the meal-plan ones, so the older seeds
// keep their readers.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/service.h"

namespace io = viza::incoming_orders;

VIZA_FUZZ_TARGET(incoming_orders) {
  viza::fuzz::Input in(data, size);
  const std::uint8_t first = in.Byte();
  std::string_view body = in.Rest();
  if (first >= 252) {
    if (first == 252) {
      viza::fuzz::Returned(io::DecodeSubscriberList(body));
      return 0;
    }
    auto v = viza::base::ParseJSONValue(body);
    if (!v.ok()) return 0;
    if (first == 253) viza::fuzz::Returned(io::DecodePlanResolution(*v));
    if (first == 254) viza::fuzz::Returned(io::DecodePlanOccurrence(*v));
    if (first == 255) viza::fuzz::Returned(io::DecodeOccurrenceReference(*v));
    return 0;
  }
  std::uint8_t which = first % 7;
  if (which == 0) {
    viza::fuzz::Returned(io::DecodeListResponse(body));
    return 0;
  }
  if (which == 1) {
    static const viza::base::Logger quiet;
    io::ParseStationFanOut(body, quiet);
    return 0;
  }
  if (which == 2) {
    io::FlexQty q = io::FlexQty::DecodeRaw(body);
    q.Int();
    q.Display();
    return 0;
  }
  auto v = viza::base::ParseJSONValue(body);
  if (!v.ok()) return 0;
  switch (which) {
    case 3:
      viza::fuzz::Returned(io::DecodeEntry(*v));
      break;
    case 4:
      viza::fuzz::Returned(io::DecodeDetail(*v));
      break;
    case 5:
      viza::fuzz::Returned(io::DecodeLineItem(*v));
      break;
    default:
      viza::fuzz::Returned(io::DecodeTimelineEvent(*v));
      io::FlexString::Decode(&*v);
      io::FlexQty::Decode(&*v).Display();
      break;
  }
  return 0;
}
