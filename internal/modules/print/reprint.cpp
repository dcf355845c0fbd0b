/*
 * Turns the last printed receipt job into a new submission for the spooler.
 */
#include "internal/modules/print/reprint.h"

namespace viza::print {

base::Result<ReceiptSubmitRequest> ReprintRequest(const ReceiptJob& job) {
  ReceiptSubmitRequest req;
  req.ReprintOf = job.ID;
  req.IdempotencyKey = job.IdempotencyKey + ":reprint";
  req.PrinterID = job.PrinterID;
  req.StationID = job.StationID;
  // A stored payload that can't be read ends the request here, so ReprintLastReceipt never submits
  // a half-filled one.
  BASE_ASSIGN_OR_RETURN(req.Payload, UnmarshalReceiptPayload(job.Payload));
  req.Copies = 1;
  req.Source = "local";
  req.Unattributed = false;
  return req;
}

base::Result<std::optional<std::string>> ReprintLastReceipt(const base::Context& ctx,
                                                            ReceiptSpooler& spooler) {
  BASE_ASSIGN_OR_RETURN(std::optional<ReceiptJob> last, spooler.LastPrintedJob(ctx));
  if (!last) return std::optional<std::string>();
  BASE_ASSIGN_OR_RETURN(ReceiptSubmitRequest req, ReprintRequest(*last));
  // Only failure matters here: the new ids are dropped, and the caller gets the original's id.
  auto ids = spooler.Submit(ctx, req);
  if (!ids.ok()) return ids.error();
  return std::optional<std::string>(last->ID);
}

}  // namespace viza::print
