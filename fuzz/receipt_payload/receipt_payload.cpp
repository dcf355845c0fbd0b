// The receipt payload reader (cloud jobs, the local API, stored jobs), its
// content rules and size bounds, and the stored form written back.

#include "internal/modules/print/model/receipt_payload.h"

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/modules/print/model/receipt_config.h"

VIZA_FUZZ_TARGET(receipt_payload) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = viza::print::UnmarshalReceiptPayload(text);
  if (!payload.ok()) return 0;
  const viza::print::ReceiptPayload& p = *payload;
  viza::fuzz::Returned(p.Validate());
  viza::fuzz::Returned(viza::print::validateReceiptBounds(viza::print::DefaultReceiptConfig(), p));
  p.IsPrepLayout();
  p.OrderNoteLines();
  viza::print::StationEvidence(p);

  auto stored = viza::print::MarshalReceiptPayload(p);
  if (!stored.ok()) return 0;
  auto back = viza::print::UnmarshalReceiptPayload(*stored);
  viza::fuzz::Check(back.ok(), "a stored payload does not read back", *stored);
  viza::fuzz::Check(*back == p, "a stored payload reads back changed", *stored);
  return 0;
}
