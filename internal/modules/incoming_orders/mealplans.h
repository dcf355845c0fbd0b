// Meal plans at the counter: the plan records the cloud returns, the pure
// helpers the collection screen needs (pass payloads, subscriber search,
// error classification, safe fulfilment actions, the chat-thread QR), and
// the scheduled request that an action is sent as and journalled as.
//
// The cloud calls are members of Service and the journal is kept by Cache
// (service.h); both use these types.
//
// Thread-safety: plain values and functions without state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/modules/incoming_orders/models.h"

namespace viza::incoming_orders {

inline constexpr base::Sentinel kPassOtherStore{"pass response belongs to another store"};
inline constexpr base::Sentinel kPassNoToken{"server returned no pass authorization; scan again"};
inline constexpr base::Sentinel kScheduledIncomplete{
    "server result incomplete; retry the same request to recover"};
inline constexpr base::Sentinel kRecoveryStorageUnavailable{"local recovery storage unavailable"};
inline constexpr base::Sentinel kScheduledPathRefused{"scheduled request path refused"};
inline constexpr base::Sentinel kScanNotText{"scanned code is not UTF-8 text"};

struct PlanMoney {
  FlexString Amount;
  std::string Currency;
  std::string String() const { return Currency + " " + Amount.text; }
};

struct PlanCustomer {
  int64_t ID = 0;
  std::string Name;
  std::string PhoneNumber;
};

struct PlanChannel {
  int64_t ID = 0;
  std::string Name;
  std::string Location;
  std::string Instructions;
  std::string EstimatedReadyAt;
};

struct PlanOptionLabel {
  std::string OptionID;
  std::string Name;
  std::string GroupName;
  FlexString Quantity;
};

struct PlanExtra {
  FlexString CartItemID;
  std::string Name;
  FlexString Quantity;
  PlanMoney Amount;
};

struct PlanItem {
  std::vector<PlanOptionLabel> OptionLabels;
  std::string Notes;
  std::optional<int64_t> ProductID;
  std::optional<int64_t> BundleID;
  std::string Quantity;
  std::string Unit;
  base::JSONValue Options;  // kept as sent
  std::string Name;
  std::string NameSnapshot;
  std::vector<std::string> Allergens;
  std::string AllergenInformationStatus;
  std::string SelectionID;
  std::string MenuVersionID;
  std::string ServiceDate;
  std::string SlotLabel;
  bool Available = false;
};

struct PlanSubscription {
  std::string Timezone;
  std::string ID;
  int64_t Version = 0;
  int64_t AvailableUnits = 0;
  int64_t ReservedUnits = 0;
  std::string UseByDate;
  bool InGrace = false;
  bool Paused = false;
};

struct PlanSubscriber {
  std::string ID;
  std::optional<PlanCustomer> Customer;
  std::string PlanName;  // "plan"."name"
  int64_t AvailableUnits = 0;
  std::string UseByDate;
  bool Paused = false;
};

struct PlanOccurrence {
  std::string ResponsibleRole;
  std::string AcknowledgementDeadlineAt;
  std::string ID;
  int64_t Version = 0;
  std::string ServiceKind;
  std::optional<std::string> SubscriptionID;
  std::optional<std::string> ExecutionOrderID;
  std::optional<std::string> IncomingEntryID;
  std::string FulfillmentStartAt;
  std::string FulfillmentEndAt;
  std::string Timezone;
  std::string ExecutionStatus;
  std::string FundingStatus;
  std::optional<std::string> ExceptionCode;
  PlanCustomer Customer;
  std::vector<PlanItem> Items;
  PlanChannel FulfillmentChannel;
  std::string Location;
  std::string Instructions;
  std::optional<std::string> CheckedInAt;
  std::optional<std::string> ReceivedAt;
  std::optional<std::string> RecipientName;
  PlanMoney PaidAmount;
  PlanMoney OutstandingAmount;
  std::vector<PlanExtra> Extras;
  std::vector<std::string> AllowedActions;
  std::vector<base::JSONValue> Blockers;  // kept as sent
  std::string EstimatedReadyAt;

  bool Allows(std::string_view action) const;
};

struct PlanResolution {
  std::string Timezone;
  std::string ResolutionToken;
  std::string ResolutionExpiresAt;
  int64_t StoreID = 0;
  PlanCustomer Customer;
  std::optional<PlanSubscription> Subscription;
  std::optional<PlanOccurrence> Occurrence;
  std::vector<PlanOccurrence> EligibleOccurrences;
  std::vector<PlanItem> EligibleSelections;
  std::vector<PlanChannel> FulfillmentChannels;
  std::optional<int64_t> DefaultFulfillmentChannelID;
  std::string EstimatedReadyAt;
  std::vector<std::string> AllowedActions;
  std::vector<base::JSONValue> Blockers;

  bool Allows(std::string_view action) const;
};

struct OccurrenceReference {
  std::optional<std::string> ExecutionOrderID;
  std::optional<std::string> SubscriptionID;
};

// One meal-plan action, built once and sent unchanged on every attempt.
struct ScheduledRequest {
  std::string Path;
  std::string Body;  // JSON text
  std::string ActorID;
  std::string StoreID;
  std::string Label;

  // The path before its first "/actions/": the occurrence or subscription.
  std::string Resource() const;
};

// Decoders; a member of the wrong JSON type fails the record.
base::Result<PlanResolution> DecodePlanResolution(const base::JSONValue& v);
base::Result<PlanOccurrence> DecodePlanOccurrence(const base::JSONValue& v);
base::Result<PlanSubscriber> DecodePlanSubscriber(const base::JSONValue& v);
base::Result<OccurrenceReference> DecodeOccurrenceReference(const base::JSONValue& v);
// An array of subscribers, or an object holding them under "results".
base::Result<std::vector<PlanSubscriber>> DecodeSubscriberList(std::string_view body);

// The request of subPath under the store's plans. The sub-path must be
// "occurrences/<id>/actions/<action>" or "subscriptions/<id>/actions/<action>"
// with plain segments: an id from the cloud that holds "/", "..", "%" or
// another character needing escape fails with kScheduledPathRefused, so it
// cannot send the staff-credentialed POST elsewhere. A body that cannot be
// encoded fails too. The error comes beside the otherwise filled request.
std::pair<ScheduledRequest, base::Status> NewScheduledRequest(std::string_view actorID,
                                                              std::string_view storeID,
                                                              std::string_view subPath,
                                                              const nlohmann::json& body);
// The journal row's JSON and its reading back.
base::Result<std::string> EncodeScheduledRequest(const ScheduledRequest& r);
base::Result<ScheduledRequest> DecodeScheduledRequest(std::string_view text);
// "scheduled-request:<actor>:<store>", both query-escaped, and the key of
// the request's resource under it.
std::string ScheduledRequestKey(std::string_view actorID, std::string_view storeID);
std::string ScheduledResourceKey(const ScheduledRequest& r);

std::string onlyDigits(std::string_view s);
// By name, or by phone digits (leading zeros dropped, more than three).
// A limit of 0 or less sets no cap.
std::vector<PlanSubscriber> MatchSubscribers(const std::vector<PlanSubscriber>& subs,
                                             std::string_view query, int limit);
// {"short_code": "123456"} for six digits once blanks and dashes go, else
// {"token": <the trimmed text>}, as JSON text. Bytes that are not UTF-8
// have no JSON form: kScanNotText.
base::Result<std::string> ScanPayload(std::string_view scanned);
// The order's fulfilment actions; a scheduled order loses "mark_fulfilled",
// which goes through the pass check instead.
std::vector<FulfillmentActionOption> SafeFulfillmentActions(const IncomingOrderDetail& d);

struct ScheduledErrorClass {
  bool Final = false;
  int Status = 0;
  std::string Code;
  std::string Message;
};
// Whether repeating the same request can still help.
ScheduledErrorClass ClassifyScheduledError(const base::Error& err);

// A 16-bit grey image, row by row.
struct Gray16Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint16_t> Pix;
  uint16_t At(int x, int y) const { return Pix[static_cast<size_t>(y) * Width + x]; }
};
// The link as a QR code (level M), black on white, size by size pixels,
// whole pixels per module, centred.
base::Result<Gray16Image> GenerateThreadQR(std::string_view link, int size);

}  // namespace viza::incoming_orders
