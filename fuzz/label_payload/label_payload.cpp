// The label payload and label geometry readers of stored and cloud label
// jobs, and their stored forms written back. The first byte picks which.

#include "internal/modules/print/model/label_payload.h"

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/modules/print/model/attribution.h"

VIZA_FUZZ_TARGET(label_payload) {
  viza::fuzz::Input in(data, size);
  std::uint8_t which = in.Byte() % 3;
  std::string_view text = in.Rest();
  switch (which) {
    case 0: {
      viza::print::LabelPayload p = viza::print::UnmarshalLabelPayload(text);
      auto stored = viza::print::MarshalLabelPayload(p);
      if (stored.ok()) viza::print::UnmarshalLabelPayload(*stored);
      break;
    }
    case 1: {
      viza::print::LabelSpec s = viza::print::UnmarshalLabelSpec(text);
      auto stored = viza::print::MarshalLabelSpec(s);
      if (stored.ok()) viza::print::UnmarshalLabelSpec(*stored);
      break;
    }
    default:
      viza::fuzz::Returned(viza::print::ParseAttribution(text));
      break;
  }
  return 0;
}
