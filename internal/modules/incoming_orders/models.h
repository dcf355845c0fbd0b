// Value types of one online order as listed and in full, decoded leniently
// from the cloud's JSON (faithful reader, so numbers keep their digits).
//
// Thread-safety: plain values without locks; every function is pure (of the
// value, and of the given time where it takes one).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace viza::incoming_orders {

// Text from any JSON value: a string's text, "" for null, else the JSON text.
struct FlexString {
  std::string text;
  static FlexString Decode(const base::JSONValue* v);
  const std::string& String() const { return text; }
  friend bool operator==(const FlexString&, const FlexString&) = default;
};

// A decimal quantity that reads a number or a string holding one.
struct FlexQty {
  base::Decimal d;
  bool isSet = false;
  static FlexQty Decode(const base::JSONValue* v);
  // Raw JSON text form (used for both the number and the string form).
  static FlexQty DecodeRaw(std::string_view raw);
  bool IsSet() const { return isSet; }
  base::Decimal Decimal() const { return isSet ? d : base::Decimal(); }
  int64_t Int() const;
  std::string Display() const;
  std::string String() const { return Display(); }
};

struct ThreadRef {
  std::string ChannelID;
  int64_t UnreadCount = 0;
};

struct IncomingOrderCapabilities {
  bool CanResolveStockConflict = false;
  bool IsUnresolved = false;
  bool CanAccept = false;
  bool CanReject = false;
  bool CanModify = false;
  bool CanAcknowledge = false;
  bool CanProgressFulfillment = false;
};

struct ScheduledLink {
  std::string OccurrenceID;
  std::string ServiceKind;
  int64_t Version = 0;
  std::string ExecutionStatus;
  std::optional<std::string> ReceivedAt;
};

struct EntryStore {
  FlexString ID;
  std::string Name;
};

struct IncomingOrderEntry {
  std::optional<ScheduledLink> ScheduledCommerce;
  std::string ID;
  std::string Reference;
  std::string Channel;
  std::string Status;
  std::string CustomerName;
  FlexString CustomerPhone;
  int64_t ItemCount = 0;
  FlexString Total;
  std::string Currency;
  std::string TimeSincePlaced;
  bool RequiresAcceptance = false;
  IncomingOrderCapabilities Capabilities;
  FlexString FulfillmentMethod;
  FlexString OrderStatus;
  int64_t SiblingStoreCount = 0;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> AcknowledgedAt;
  std::string CreatedAt;
  std::optional<incoming_orders::ThreadRef> ThreadRef;

  bool NeedsAction(base::Time now) const;
  bool NeedsAcknowledgement(base::Time now) const;
  // When NeedsAcknowledgement turns false by age alone; none when it cannot
  // be acknowledged or its creation time does not read (it stays recent).
  std::optional<base::Time> AcknowledgeBy() const;
  bool isRecent(std::chrono::nanoseconds span, base::Time now) const;
  std::pair<std::chrono::nanoseconds, bool> WaitedFor() const { return WaitedForAt(base::Now()); }
  std::pair<std::chrono::nanoseconds, bool> WaitedForAt(base::Time t) const;
  bool IsUnresolved() const { return Capabilities.IsUnresolved; }
  bool CanAcceptNow() const { return Capabilities.CanAccept; }
  bool CanRejectNow() const { return Capabilities.CanReject; }
  bool CanResolveStockConflictNow() const { return Capabilities.CanResolveStockConflict; }
  bool CanAcknowledgeNow() const { return Capabilities.CanAcknowledge; }
  bool IsResolved() const { return Status == "expired" || Status == "rejected"; }
  bool PaidUpfront() const;
  bool HasThread() const { return ThreadRef.has_value() && !ThreadRef->ChannelID.empty(); }
  bool HasUnread() const { return HasThread() && ThreadRef->UnreadCount > 0; }
  std::string UnreadBadgeLabel() const;
};

struct LineItem {
  std::string Name;
  FlexQty Quantity;
  FlexString Price;
  FlexString LineTotal;
  bool IsRemoved = false;
  const std::string& Amount() const { return LineTotal.text.empty() ? Price.text : LineTotal.text; }
};

struct FulfillmentEvent {
  std::string Status;
  std::string CreatedAt;
  base::JSONValue DataDetail;
  base::JSONValue ActionBy;
  std::string Detail(std::string_view key) const;
};

struct Fulfillment {
  std::optional<FulfillmentEvent> Status;
  std::vector<FulfillmentEvent> History;
  FlexString Channel;
  FlexString Cost;
  std::optional<std::string> Date;
  std::optional<std::string> Time;
};

struct FulfillmentActionOption {
  std::string Value;
  std::string Label;
};

struct IncomingOrderDetail : IncomingOrderEntry {
  std::vector<LineItem> Items;
  std::vector<LineItem> ItemSummary;
  base::JSONValue ChannelDetail;
  base::JSONValue Metadata;
  std::optional<EntryStore> Store;
  std::optional<incoming_orders::Fulfillment> Fulfillment;
  FlexString ActedOnBy;
  std::vector<FulfillmentActionOption> AvailableFulfillmentActions;
  std::string UpdatedAt;

  std::vector<LineItem> DisplayItems() const;
  std::string Notes() const;
};

struct TimelineEvent {
  std::string EventType;
  base::JSONValue EventData;
  std::string CreatedAt;
  base::JSONValue CreatedBy;

  std::string Label() const;
  bool IsTerminal() const;
  std::string ActorName() const;
};

// Decoders. An entry or detail fails only where a member has the wrong JSON
// type for a strict field (text, integer, boolean).
base::Result<IncomingOrderEntry> DecodeEntry(const base::JSONValue& v);
base::Result<IncomingOrderDetail> DecodeDetail(const base::JSONValue& v);
base::Result<LineItem> DecodeLineItem(const base::JSONValue& v);
base::Result<TimelineEvent> DecodeTimelineEvent(const base::JSONValue& v);
// Encoders: every key in declared order, absent optionals as null; a
// FlexString as a string, a set FlexQty as a plain number, an unset one null.
void EncodeFlexQty(base::JSONWriter& w, const FlexQty& q);
void EncodeEntry(base::JSONWriter& w, const IncomingOrderEntry& e);
void EncodeLineItem(base::JSONWriter& w, const LineItem& l);
base::Result<std::string> EncodeEntryJSON(const IncomingOrderEntry& e);

// Leaves `opt` unchanged for a value that is neither a string nor an object.
void DecodeFulfillmentAction(const base::JSONValue& v, FulfillmentActionOption& opt);

}  // namespace viza::incoming_orders
