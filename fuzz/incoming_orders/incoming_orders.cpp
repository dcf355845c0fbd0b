// Online orders as the cloud sends them: the list answer, one entry, the
// full detail with its lines and timeline, the station fan-out answer, and
// the flexible quantities inside them. The first byte picks the reader.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/service.h"

namespace io = viza::incoming_orders;

VIZA_FUZZ_TARGET(incoming_orders) {
  viza::fuzz::Input in(data, size);
  std::uint8_t which = in.Byte() % 7;
  std::string_view body = in.Rest();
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
