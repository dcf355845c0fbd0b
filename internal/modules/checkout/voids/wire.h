// The cloud's void record as the till reads, stores and sends it: VoidWire
// and its parsers, the stored JSON form, the reason table and the request
// bodies. Pure data handling: no I/O, no state.
//
// Thread-safety: plain values and functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::checkout::voids {

// Void statuses as the cloud names them.
inline constexpr std::string_view kStatusPendingApproval = "pending_approval";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCompleted = "completed";

// Refund statuses and methods.
inline constexpr std::string_view kRefundRequired = "required";
inline constexpr std::string_view kRefundReturned = "returned";
inline constexpr std::string_view kMethodCash = "cash";
inline constexpr std::string_view kApprovalManager = "manager";

inline constexpr base::Sentinel kEmptyVoid{"empty void"};
inline constexpr base::Sentinel kVoidHasNoID{"void has no id"};
inline constexpr base::Sentinel kVoidHasNoStatus{"void has no status"};
inline constexpr base::Sentinel kChooseReason{"choose a reason"};
inline constexpr base::Sentinel kNoteForOther{"add a note for Other"};

struct VoidPerson {
  std::string ID;
  std::string Name;
  friend bool operator==(const VoidPerson&, const VoidPerson&) = default;
};

// One payment leg the till must refund, or has refunded.
struct TillRefund {
  std::string PaymentID;
  std::string Method;
  std::string Amount;
  std::string Currency;
  std::string Status;
  std::string Reference;
  std::string ConfirmedBy;  // "confirmed_by_id"
  std::string ConfirmedAt;

  bool Required() const { return Status == kRefundRequired; }
  bool IsCash() const { return Method == kMethodCash; }
  friend bool operator==(const TillRefund&, const TillRefund&) = default;
};

struct VoidWire {
  std::string ID;
  std::string OrderID;
  std::string OrderNumber;
  std::string ClientRef;
  std::string Status;
  std::string ApprovalMode;
  std::string ReasonCode;
  std::string ReasonNote;
  std::optional<VoidPerson> RequestedBy;
  std::optional<VoidPerson> DecidedBy;
  std::string DecidedAt;
  std::string DecisionNote;
  std::vector<TillRefund> TillRefunds;
  std::string CashToReturn;
  std::string Currency;
  bool StationSent = false;
  std::string Error;
  std::string ChangeRequestID;
  std::string CreatedAt;
  std::string ExecutedAt;
  std::string RequestedDevice;
  std::string ClientRequestID;

  std::vector<TillRefund> RequiredRefunds() const;
  friend bool operator==(const VoidWire&, const VoidWire&) = default;
  std::string RequestedByName() const { return RequestedBy ? RequestedBy->Name : std::string(); }
  std::string DecidedByName() const { return DecidedBy ? DecidedBy->Name : std::string(); }
};

// The order of a void's progress: 1 pending, 2 approved, 3 terminal, 0 unknown.
int voidRank(std::string_view status);

// One void object in the cloud's shape.
base::Result<VoidWire> ParseVoidWire(std::string_view raw);
// One void, bare or under a "void" member.
base::Result<VoidWire> parseVoidEnvelope(std::string_view raw);
// Many voids: an array, or an object with "voids" and "results" arrays.
// Elements that do not read are dropped.
base::Result<std::vector<VoidWire>> parseVoidList(std::string_view raw);

// The stored form: the fields in declared order.
std::string marshalVoidWire(const VoidWire& w);
// Reads the stored form back; every member strict.
base::Result<VoidWire> unmarshalVoidWire(std::string_view json);
// Equal when the stored forms are byte for byte the same. The stored form
// writes every field, so comparing the fields gives that answer without
// writing either form (text that is not UTF-8, which the writer replaces,
// can only make two wires differ here, which merely counts as a change).
bool wireEqual(const VoidWire& a, const VoidWire& b);

// A lenient text member: null or empty gives "", a string its text, true and
// false their words, a number its literal text; anything else fails with
// "expected string or number, got <raw>".
base::Result<std::string> wireText(const base::JSONValue& v);

struct VoidReason {
  std::string Code;
  std::string Label;
};
// The reasons in the order of the void dialog's buttons.
const std::vector<VoidReason>& VoidReasons();
// kChooseReason for a code outside the table; kNoteForOther for "other"
// with a blank note.
base::Status ValidateVoidReason(std::string_view code, std::string_view note);
// The label of a code; an unknown code comes back unchanged.
std::string VoidReasonLabel(std::string_view code);

// The "payment_id" of a confirm-returned body: a whole number (digits, with
// an optional fraction of zeros) as a JSON number of its exact integer
// value, anything else as a JSON string.
base::JSONValue wirePaymentID(std::string_view paymentID);

// The body of an order void.
struct voidRequestBody {
  std::string ReasonCode;
  std::string ReasonNote;
  std::string ClientRequestID;
  std::optional<std::string> DeviceID;
  bool Offline = false;
  std::optional<std::string> OccurredAt;  // RFC 3339 with its offset
  std::string ActingCashierEmail;         // left out when empty

  std::string JSON() const;
};

struct tabVoidItem {
  std::string Name;
  std::string Quantity;
  std::string StationID;
};

struct tabVoidSnapshot {
  std::string Label;
  std::vector<tabVoidItem> Items;
  std::vector<std::string> StationIDs;
  std::string Total;  // two places
  std::string Currency;
};

// The body of a tab void.
struct tabVoidRequestBody {
  std::string ClientRef;
  std::string ReasonCode;
  std::string ReasonNote;
  std::string ClientRequestID;
  std::optional<std::string> DeviceID;
  tabVoidSnapshot Snapshot;

  std::string JSON() const;
};

// The body that confirms a refund handed back.
struct confirmReturnedBody {
  std::string PaymentID;
  std::string Reference;

  std::string JSON() const;
};

}  // namespace viza::checkout::voids
