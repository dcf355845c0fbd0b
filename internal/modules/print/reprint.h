// Reprinting a receipt: the last printed receipt job submitted again as a
// single local copy, its key suffixed ":reprint" (a reprint of a reprint
// carries the suffix twice), pointing back at the original.
//
// Thread-safety: as ReceiptSpooler::Submit (any thread).
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::print {

// The request that reprints job once.
base::Result<ReceiptSubmitRequest> ReprintRequest(const ReceiptJob& job);

// Submits a reprint of the last printed receipt; the original's job id, or
// empty when no receipt has been printed yet.
base::Result<std::optional<std::string>> ReprintLastReceipt(const base::Context& ctx,
                                                            ReceiptSpooler& spooler);

}  // namespace viza::print
