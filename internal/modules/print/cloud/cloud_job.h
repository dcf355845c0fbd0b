// Print jobs sent by the cloud: the job record, its one lenient reader, the
// local idempotency key, and the conversion of its payload (a receipt
// payload, or the backend's own station-ticket and amendment formats) into a
// ReceiptPayload. Nothing here prints or stores anything.
//
// Thread-safety: plain values and pure functions (the ticket time reads the
// store clock).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/modules/print/model/receipt_payload.h"

namespace viza::print {

inline constexpr std::string_view kCloudKindStationTicket = "station_ticket";
inline constexpr std::string_view kCloudKindCustomerReceipt = "customer_receipt";
inline constexpr std::string_view kCloudKindAmendment = "amendment";
inline constexpr std::string_view kCloudKindTestPrint = "test_print";

inline constexpr std::string_view kFormatTalvoStationTicket = "talvo_station_ticket_v1";
inline constexpr std::string_view kFormatTalvoAmendment = "talvo_amendment_v1";

// Fields in the order of the JSON form; the JSON keys are the snake_case names.
struct CloudJob {
  std::string ID;
  std::string Kind;
  std::string Payload;  // raw JSON; omitted when empty
  std::string PayloadFormat;
  std::string Status;
  int Attempts = 0;
  std::string PrinterID;
  std::string StationID;
  std::string StationName;
  std::string OrderNumber;
  std::string IdempotencyKey;
  std::string OriginDeviceID;
  std::string FailoverState;
  std::string FailoverReason;
  std::string CreatedAt;

  // The key the job is stored under locally: its idempotency key, or
  // "cloud-" and the id when that is blank.
  std::string LocalKey() const;

  friend bool operator==(const CloudJob&, const CloudJob&) = default;
};

// A job the cloud failed over to this till, as the cloud link publishes it.
struct CloudFailover {
  CloudJob Job;
  std::string Mode;    // "auto", "prompt" or empty
  std::string Reason;  // the message's reason code, else the job's failover_reason
};

// Reads a job from any of the paths that carry one. On failure the job is empty.
base::Result<CloudJob> ParseCloudJob(std::string_view raw);
// The JSON form of a job (the fields above under their keys).
base::Result<std::string> MarshalCloudJob(const CloudJob& job);

// The job's document as a ReceiptPayload; storeName fills a missing store name.
base::Result<ReceiptPayload> CloudJobReceipt(const CloudJob& job, std::string_view storeName);
base::Result<ReceiptPayload> ConvertTalvoStationTicket(std::string_view payload);
base::Result<ReceiptPayload> ConvertTalvoAmendment(std::string_view payload);

// Whether a payload is in the backend's station-ticket format.
bool IsTalvoStationTicket(std::string_view payloadFormat, std::string_view payload);
// "Group: 2× Name"; the price is not shown.
std::string OptionLabel(std::string_view name, std::string_view group, std::string_view quantity,
                        std::string_view price);
// "2025-03-07 18:05" in the store's zone; unreadable text comes back trimmed,
// empty text gives the current store time.
std::string FormatTicketTime(std::string_view text);

// A receipt job's local state (any letter case) as the status reported to
// the cloud: "printed", "failed", "retrying", "cancelled", or "" for none.
std::string CloudStatusForState(std::string_view state);

}  // namespace viza::print
