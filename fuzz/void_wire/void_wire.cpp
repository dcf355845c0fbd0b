// Voids as the cloud sends them: one void object, one under a "void"
// envelope, and lists (bare arrays or "voids"/"results" pages). The first
// byte picks the reader.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/modules/checkout/voids/wire.h"

namespace voids = viza::checkout::voids;

VIZA_FUZZ_TARGET(void_wire) {
  viza::fuzz::Input in(data, size);
  std::uint8_t which = in.Byte() % 3;
  std::string_view raw = in.Rest();
  switch (which) {
    case 0: {
      auto v = voids::ParseVoidWire(raw);
      if (v.ok()) {
        v->RequestedByName();
        v->DecidedByName();
        voids::voidRank(v->Status);
      }
      break;
    }
    case 1:
      viza::fuzz::Returned(voids::parseVoidEnvelope(raw));
      break;
    default:
      viza::fuzz::Returned(voids::parseVoidList(raw));
      break;
  }
  return 0;
}
