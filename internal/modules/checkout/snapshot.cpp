/*
 * Turns a cart snapshot into JSON text and back, and copies that state out of and into a live
 * Cart. Encoding walks the snapshot and appends to one string in a fixed key order; decoding pulls
 * keys from a reader, and each Read function takes the ones it knows and skips the rest. Snapshot
 * copies under a shared lock and both Restore forms write under an exclusive one, so a snapshot
 * cannot catch a Restore half done. A new cart field has to be added to the writer, the reader,
 * Snapshot and both Restore bodies, or it is lost on the way.
 */
#include "internal/modules/checkout/snapshot.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/age_check.h"

namespace viza::checkout {
namespace {

using base::Decimal;
using base::JSONReader;
using Kind = base::JSONValue::Kind;

// ---------------------------------------------------------------------------
// Writing. Straight into one string: the active cart is written every few
// seconds, so this stays cheap for large carts.

class Encoder {
 public:
  // The reserve is only a starting size; a larger cart makes the string grow as usual.
  explicit Encoder(size_t reserve) { out_.reserve(reserve); }

  // Open and Close set the comma state for what follows. For {"Items":[],"Customer":null} the
  // first key gets no comma, '[' sets first_ again, and ']' clears it, so "Customer" is preceded
  // by one.
  void Open(char c) {
    out_ += c;
    first_ = true;
  }
  void Close(char c) {
    out_ += c;
    first_ = false;
  }
  // An array element follows.
  void Element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // `key` is one of our own field names: plain ASCII, nothing to escape.
  void Key(std::string_view key) {
    // Key and DataKey place their own comma, so Element is called directly just for array
    // elements; calling it before a key as well would write two.
    Element();
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  // For keys that come from the cart's data, such as those of AgeChecks, which may hold characters
  // that need escaping.
  void DataKey(std::string_view key) {
    Element();
    base::AppendQuotedJSON(out_, key);
    out_ += ':';
  }
  void String(std::string_view s) { base::AppendQuotedJSON(out_, s); }
  // Written as a quoted string, so no JSON reader can round it through a floating-point number.
  // Decoder::Decimal takes this form and bare numbers.
  void Decimal(const base::Decimal& d) {
    out_ += '"';
    out_ += d.StringTrimmed();
    out_ += '"';
  }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t n) { out_ += std::to_string(n); }
  void Null() { out_ += "null"; }
  void Time(base::Time t) { String(base::FormatRFC3339(t, base::TimeFraction::kTrimmed)); }

  // Moves the buffer out, so this has to be the last call on an encoder.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  // True while the innermost open container is still empty. One flag serves any depth because a
  // container that has just closed is itself a member of the one around it, which is therefore not
  // empty.
  bool first_ = true;
};

// Starts with Element, so the caller opens the array and loops without handling commas. WriteItem
// works the same way.
void WriteOption(Encoder& e, const SelectedOption& o) {
  e.Element();
  e.Open('{');
  e.Key("OptionID");
  e.String(o.OptionID);
  e.Key("Name");
  e.String(o.Name);
  e.Key("GroupName");
  e.String(o.GroupName);
  e.Key("Quantity");
  e.Decimal(o.Quantity);
  e.Key("UnitPrice");
  e.Decimal(o.UnitPrice);
  e.Close('}');
}

// Reordering these keys changes the text of an unchanged line, which matters wherever stored texts
// are compared. ReadItem accepts any order, but skips a key whose name it does not know, so a
// rename has to be made in both.
void WriteItem(Encoder& e, const CartItem& it) {
  e.Element();
  e.Open('{');
  e.Key("LineID");
  e.String(it.LineID);
  e.Key("ProductID");
  e.String(it.ProductID);
  e.Key("Name");
  e.String(it.Name);
  e.Key("BasePrice");
  e.Decimal(it.BasePrice);
  e.Key("UnitPrice");
  e.Decimal(it.UnitPrice);
  e.Key("Quantity");
  e.Decimal(it.Quantity);
  e.Key("DiscountAmt");
  e.Decimal(it.DiscountAmt);
  e.Key("Currency");
  e.String(it.Currency);
  e.Key("Barcode");
  e.String(it.Barcode);
  e.Key("ImageURL");
  e.String(it.ImageURL);
  e.Key("ProductType");
  e.String(it.ProductType);
  e.Key("VariablePrice");
  e.Bool(it.VariablePrice);
  e.Key("AllowFractions");
  e.Bool(it.AllowFractions);
  e.Key("AvailableStock");
  e.String(it.AvailableStock);
  e.Key("OnDemand");
  e.Bool(it.OnDemand);
  e.Key("Options");
  e.Open('[');
  for (const SelectedOption& o : it.Options) WriteOption(e, o);
  e.Close(']');
  // The last three keys are left out when they hold nothing. ReadItem then leaves the new
  // CartItem's own initial values in place, so the omission relies on those being empty, zero and
  // false. Options, by contrast, is written even when empty, as [].
  if (!it.ContentClasses.empty()) {
    e.Key("ContentClasses");
    e.Open('[');
    for (const std::string& c : it.ContentClasses) {
      e.Element();
      e.String(c);
    }
    e.Close(']');
  }
  if (it.MinAge != 0) {
    e.Key("MinAge");
    e.Int(it.MinAge);
  }
  if (it.IsExplicit) {
    e.Key("IsExplicit");
    e.Bool(true);
  }
  e.Close('}');
}

// ---------------------------------------------------------------------------
// Reading

class Decoder {
 public:
  // Keeps a reference, so the reader must outlive the decoder.
  explicit Decoder(JSONReader& r) : r_(r) {}

  // Skip returns the raw text of the value it passes over, so the message quotes what was found,
  // as in "Quantity: expected decimal, got true".
  base::Error TypeError(std::string_view key, std::string_view want) {
    return base::Error(fmt::format("{}: expected {}, got {}", key, want, r_.Skip()));
  }

  // Accepts a string, a bare number or null, which reads as zero. A number is fetched as text and
  // parsed as a decimal, so 0.1 stays exact. `out` is written only once parsing has succeeded.
  base::Status Decimal(std::string_view key, base::Decimal& out) {
    switch (r_.Peek()) {
      case Kind::kNull:
        r_.Skip();
        out = base::Decimal();
        return {};
      case Kind::kString:
        BASE_TRY(r_.ReadString(&scratch_));
        break;
      case Kind::kNumber:
        BASE_TRY(r_.ReadNumber(&scratch_));
        break;
      default:
        return TypeError(key, "decimal");
    }
    auto d = base::Decimal::Parse(scratch_);
    if (!d.ok()) return base::Wrap(d.error(), key);
    out = *d;
    return {};
  }

  // Null gives an empty string here, as it gives false in Bool and 0 in Int, so a null plain field
  // does not stop a cart from loading.
  base::Status String(std::string_view key, std::string& out) {
    switch (r_.Peek()) {
      case Kind::kNull:
        r_.Skip();
        out.clear();
        return {};
      case Kind::kString:
        return r_.ReadString(&out);
      default:
        return TypeError(key, "string");
    }
  }

  base::Status Bool(std::string_view key, bool& out) {
    switch (r_.Peek()) {
      case Kind::kNull:
        r_.Skip();
        out = false;
        return {};
      case Kind::kBool:
        return r_.ReadBool(&out);
      default:
        return TypeError(key, "bool");
    }
  }

  base::Status Int(std::string_view key, int64_t& out) {
    switch (r_.Peek()) {
      case Kind::kNull:
        r_.Skip();
        out = 0;
        return {};
      case Kind::kNumber: {
        std::string_view raw = r_.Skip();
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
        // The whole text has to be used up: "18" passes, while "18.5" stops at the point with 18
        // already in `out` and is rejected. A number too large for int64_t fails through ec.
        if (ec != std::errc() || end != raw.data() + raw.size()) {
          return base::Error(fmt::format("{}: expected integer, got {}", key, raw));
        }
        return {};
      }
      default:
        return TypeError(key, "integer");
    }
  }

  // Calls each(key) for every member of the object at the next value; null
  // reads as no members. `isNull` reports which it was.
  template <class F>
  base::Status Object(std::string_view name, F each, bool* isNull = nullptr) {
    if (isNull != nullptr) *isNull = false;
    if (r_.Peek() == Kind::kNull) {
      r_.Skip();
      if (isNull != nullptr) *isNull = true;
      return {};
    }
    // The type is checked before BeginObject so that a wrong value is reported with its field
    // name.
    if (r_.Peek() != Kind::kObject) return TypeError(name, "object");
    BASE_TRY(r_.BeginObject());
    std::string key;
    while (true) {
      BASE_ASSIGN_OR_RETURN(bool more, r_.NextKey(&key));
      if (!more) return {};
      // `each` must consume exactly one value, by reading it or through SkipValue; otherwise the
      // next NextKey would meet a value where it expects a key. The first error ends the walk.
      BASE_TRY(each(key));
    }
  }

  // Calls each() for every element of the list at the next value; null reads
  // as no elements.
  template <class F>
  base::Status List(std::string_view name, F each) {
    if (r_.Peek() == Kind::kNull) {
      r_.Skip();
      return {};
    }
    if (r_.Peek() != Kind::kArray) return TypeError(name, "list");
    BASE_TRY(r_.BeginArray());
    while (true) {
      BASE_ASSIGN_OR_RETURN(bool more, r_.NextItem());
      if (!more) return {};
      // As in Object, the callback has to consume one element per call.
      BASE_TRY(each());
    }
  }

  void SkipValue() { r_.Skip(); }

 private:
  JSONReader& r_;
  // Holds the text of a decimal between reading and parsing; kept as a member so its memory is
  // reused from one amount to the next.
  std::string scratch_;
};

// Matches without regard to ASCII case, so "lineid" is taken as "LineID". The length test comes
// first to dismiss most keys cheaply, and the exact comparison spares the usual spelling the
// folding.
bool KeyIs(const std::string& key, std::string_view name) {
  return key.size() == name.size() && (key == name || base::EqualFoldASCII(key, name));
}

base::Status ReadOption(Decoder& d, SelectedOption& o) {
  return d.Object("Options", [&](const std::string& k) -> base::Status {
    if (KeyIs(k, "OptionID")) return d.String("OptionID", o.OptionID);
    if (KeyIs(k, "Name")) return d.String("Name", o.Name);
    if (KeyIs(k, "GroupName")) return d.String("GroupName", o.GroupName);
    if (KeyIs(k, "Quantity")) return d.Decimal("Quantity", o.Quantity);
    if (KeyIs(k, "UnitPrice")) return d.Decimal("UnitPrice", o.UnitPrice);
    d.SkipValue();
    return {};
  });
}

// Fills the item in place. A scalar key that appears twice keeps its last value, and keys may come
// in any order.
base::Status ReadItem(Decoder& d, CartItem& it) {
  return d.Object("Items", [&](const std::string& k) -> base::Status {
    // The usual order first, so a stored line matches on the first test.
    if (KeyIs(k, "LineID")) return d.String("LineID", it.LineID);
    if (KeyIs(k, "ProductID")) return d.String("ProductID", it.ProductID);
    if (KeyIs(k, "Name")) return d.String("Name", it.Name);
    if (KeyIs(k, "BasePrice")) return d.Decimal("BasePrice", it.BasePrice);
    if (KeyIs(k, "UnitPrice")) return d.Decimal("UnitPrice", it.UnitPrice);
    if (KeyIs(k, "Quantity")) return d.Decimal("Quantity", it.Quantity);
    if (KeyIs(k, "DiscountAmt")) return d.Decimal("DiscountAmt", it.DiscountAmt);
    if (KeyIs(k, "Currency")) return d.String("Currency", it.Currency);
    if (KeyIs(k, "Barcode")) return d.String("Barcode", it.Barcode);
    if (KeyIs(k, "ImageURL")) return d.String("ImageURL", it.ImageURL);
    if (KeyIs(k, "ProductType")) return d.String("ProductType", it.ProductType);
    if (KeyIs(k, "VariablePrice")) return d.Bool("VariablePrice", it.VariablePrice);
    if (KeyIs(k, "AllowFractions")) return d.Bool("AllowFractions", it.AllowFractions);
    if (KeyIs(k, "AvailableStock")) return d.String("AvailableStock", it.AvailableStock);
    if (KeyIs(k, "OnDemand")) return d.Bool("OnDemand", it.OnDemand);
    if (KeyIs(k, "Options")) {
      // Cleared first, so a repeated key replaces the earlier list instead of adding to it.
      it.Options.clear();
      // The reference from emplace_back is used up before the next element is added, which may
      // move the whole vector.
      return d.List("Options", [&] { return ReadOption(d, it.Options.emplace_back()); });
    }
    if (KeyIs(k, "ContentClasses")) {
      it.ContentClasses.clear();
      return d.List("ContentClasses",
                    [&] { return d.String("ContentClasses", it.ContentClasses.emplace_back()); });
    }
    if (KeyIs(k, "MinAge")) return d.Int("MinAge", it.MinAge);
    if (KeyIs(k, "IsExplicit")) return d.Bool("IsExplicit", it.IsExplicit);
    d.SkipValue();
    return {};
  });
}

// Null and {} differ: null leaves no customer, {} gives one with its initial field values. The
// fields are gathered in a local first, so `out` stays as it was if reading fails.
base::Status ReadCustomer(Decoder& d, std::optional<Customer>& out) {
  Customer c;
  bool isNull = false;
  BASE_TRY(d.Object(
      "Customer",
      [&](const std::string& k) -> base::Status {
        if (KeyIs(k, "id")) return d.String("id", c.ID);
        if (KeyIs(k, "name")) return d.String("name", c.Name);
        if (KeyIs(k, "phone")) return d.String("phone", c.Phone);
        d.SkipValue();
        return {};
      },
      &isNull));
  if (isNull) {
    out.reset();
  } else {
    out = std::move(c);
  }
  return {};
}

// Handles null and errors as ReadCustomer does. KeyIs folds case but not underscores, so "DEAL_ID"
// matches "deal_id" and "DealID" does not; the names must stay as EncodeCartSnapshot writes them.
base::Status ReadCoupon(Decoder& d, std::optional<AppliedCoupon>& out) {
  AppliedCoupon c;
  bool isNull = false;
  BASE_TRY(d.Object(
      "Coupon",
      [&](const std::string& k) -> base::Status {
        if (KeyIs(k, "code")) return d.String("code", c.Code);
        if (KeyIs(k, "deal_id")) return d.String("deal_id", c.DealID);
        if (KeyIs(k, "deal_name")) return d.String("deal_name", c.DealName);
        if (KeyIs(k, "discount_amount")) return d.Decimal("discount_amount", c.DiscountAmount);
        if (KeyIs(k, "free_delivery")) return d.Bool("free_delivery", c.FreeDelivery);
        d.SkipValue();
        return {};
      },
      &isNull));
  if (isNull) {
    out.reset();
  } else {
    out = std::move(c);
  }
  return {};
}

// The keys are data here, so they are kept exactly as written and not matched through KeyIs.
base::Status ReadAgeChecks(Decoder& d, AgeCheckMap& out) {
  out.clear();
  std::string text;
  return d.Object("AgeChecks", [&](const std::string& k) -> base::Status {
    BASE_TRY(d.String("AgeChecks", text));
    base::Time t{};
    // An empty or null time is stored as the zero-initialised base::Time and its key is kept; any
    // other text must parse, or the whole decode fails.
    if (!text.empty()) {
      auto parsed = base::ParseRFC3339(text);
      if (!parsed.ok()) return base::Wrap(parsed.error(), "AgeChecks");
      t = *parsed;
    }
    // If a key is repeated, the last time wins.
    out.insert_or_assign(k, t);
    return {};
  });
}

// A key that is absent leaves its field as the fresh CartSnapshot had it, and an unknown one is
// skipped, so text with fewer or more fields still loads. A document that is just null gives an
// untouched snapshot.
base::Status ReadSnapshot(Decoder& d, CartSnapshot& s) {
  return d.Object("snapshot", [&](const std::string& k) -> base::Status {
    if (KeyIs(k, "Items")) {
      s.Items.clear();
      return d.List("Items", [&] { return ReadItem(d, s.Items.emplace_back()); });
    }
    if (KeyIs(k, "Customer")) return ReadCustomer(d, s.Customer);
    if (KeyIs(k, "DiscountAmount")) return d.Decimal("DiscountAmount", s.DiscountAmount);
    if (KeyIs(k, "DiscountType")) return d.String("DiscountType", s.DiscountType);
    if (KeyIs(k, "Notes")) return d.String("Notes", s.Notes);
    if (KeyIs(k, "ServiceType")) return d.String("ServiceType", s.ServiceType);
    if (KeyIs(k, "Coupon")) return ReadCoupon(d, s.Coupon);
    if (KeyIs(k, "Cashier")) return d.String("Cashier", s.Cashier);
    if (KeyIs(k, "StationFired")) return d.Bool("StationFired", s.StationFired);
    if (KeyIs(k, "StationReference")) return d.String("StationReference", s.StationReference);
    if (KeyIs(k, "AgeChecks")) return ReadAgeChecks(d, s.AgeChecks);
    d.SkipValue();
    return {};
  });
}

}  // namespace

// This codec stays its own rather than a base::wire WireFields list: the
// snapshot is our stored cart, not a cloud answer, and its text is kept
// byte for byte (the active cart, parked tabs and the app-payment record
// compare and reuse it), with decimals as trimmed strings, times as RFC 3339
// and a few keys left out when empty, which the wire encoder does not write;
// it is also written every few seconds, so it streams into one string
// instead of building a document.
base::Result<std::string> EncodeCartSnapshot(const CartSnapshot& s) {
  // About 600 bytes a line with two options.
  Encoder e(512 + s.Items.size() * 640);
  e.Open('{');
  e.Key("Items");
  e.Open('[');
  for (const CartItem& it : s.Items) WriteItem(e, it);
  e.Close(']');
  e.Key("Customer");
  // The key is written either way, with null for no customer, which ReadCustomer turns back into
  // an empty optional. Coupon follows the same pattern.
  if (s.Customer) {
    e.Open('{');
    e.Key("id");
    e.String(s.Customer->ID);
    e.Key("name");
    e.String(s.Customer->Name);
    e.Key("phone");
    e.String(s.Customer->Phone);
    e.Close('}');
  } else {
    e.Null();
  }
  e.Key("DiscountAmount");
  e.Decimal(s.DiscountAmount);
  e.Key("DiscountType");
  e.String(s.DiscountType);
  e.Key("Notes");
  e.String(s.Notes);
  e.Key("ServiceType");
  e.String(s.ServiceType);
  e.Key("Coupon");
  if (s.Coupon) {
    e.Open('{');
    e.Key("code");
    e.String(s.Coupon->Code);
    e.Key("deal_id");
    e.String(s.Coupon->DealID);
    e.Key("deal_name");
    e.String(s.Coupon->DealName);
    e.Key("discount_amount");
    e.Decimal(s.Coupon->DiscountAmount);
    e.Key("free_delivery");
    e.Bool(s.Coupon->FreeDelivery);
    e.Close('}');
  } else {
    e.Null();
  }
  e.Key("Cashier");
  e.String(s.Cashier);
  e.Key("StationFired");
  e.Bool(s.StationFired);
  e.Key("StationReference");
  e.String(s.StationReference);
  // Left out when empty; decoding then leaves the map of the new snapshot as it is.
  if (!s.AgeChecks.empty()) {
    e.Key("AgeChecks");
    e.Open('{');
    for (const auto& [key, t] : s.AgeChecks) {
      e.DataKey(key);
      e.Time(t);
    }
    e.Close('}');
  }
  e.Close('}');
  return e.Take();
}

// Returns a snapshot only when the whole value was read; a failure at any depth discards the
// partly filled one. Both error paths carry the same prefix, with the field's own message behind
// it.
base::Result<CartSnapshot> DecodeCartSnapshot(std::string_view text) {
  auto r = base::NewJSONReader(text);
  if (!r.ok()) return base::Wrap(r.error(), "decode cart snapshot");
  Decoder d(*r);
  CartSnapshot s;
  auto st = ReadSnapshot(d, s);
  if (!st.ok()) return base::Wrap(st.error(), "decode cart snapshot");
  return s;
}

// Takes the first line's currency to speak for the whole cart; a cart without lines has none and
// gives an empty string.
std::string CartSnapshot::Currency() const {
  return Items.empty() ? std::string() : Items.front().Currency;
}

// Adds up the line totals, then takes off the order discount: lines of 4 and 6 with 2.50 off give
// 7.50. orderDiscount gets the lines as well as the amount and type. The Coupon field is not read
// here.
base::Decimal CartSnapshot::Total() const {
  Decimal sum;
  for (const CartItem& it : Items) sum += it.LineTotal();
  return sum - orderDiscount(Items, DiscountAmount, DiscountType);
}

// Worked out from the snapshot's own lines and checks, so a stored cart can be asked without being
// restored first.
std::optional<AgeConfirmation> CartSnapshot::AgeConfirmation() const {
  return ageConfirmationFor(Items, AgeChecks);
}

// Copies everything, so the caller can encode or store the result without holding mu_. The shared
// lock lets several snapshots be taken at once while keeping Restore out.
CartSnapshot Cart::Snapshot() const {
  std::shared_lock lock(mu_);
  CartSnapshot s;
  s.Items = items_;
  s.Customer = customer_;
  s.DiscountAmount = discountAmount_;
  s.DiscountType = discountType_;
  s.Notes = notes_;
  s.ServiceType = serviceType_;
  s.Coupon = coupon_;
  s.Cashier = cashier_;
  s.StationFired = stationFired_;
  s.StationReference = stationReference_;
  s.AgeChecks = ageChecks_;
  return s;
}

// Replaces the whole state, so nothing of the previous cart remains in these fields, and leaves
// the caller's snapshot intact.
void Cart::Restore(const CartSnapshot& s) {
  std::unique_lock lock(mu_);
  items_ = s.Items;
  customer_ = s.Customer;
  discountAmount_ = s.DiscountAmount;
  discountType_ = s.DiscountType;
  notes_ = s.Notes;
  serviceType_ = s.ServiceType;
  coupon_ = s.Coupon;
  cashier_ = s.Cashier;
  stationFired_ = s.StationFired;
  stationReference_ = s.StationReference;
  ageChecks_ = s.AgeChecks;
  // Raised under the same lock as the fields, so code that holds mu_ never sees the restored lines
  // with the old number.
  ++sale_;
}

// Same effect as the copying form without duplicating the lines; the caller should not rely on the
// contents of `s` afterwards. Both bodies have to list the same fields, or the outcome would
// depend on which overload was picked.
void Cart::Restore(CartSnapshot&& s) {
  std::unique_lock lock(mu_);
  items_ = std::move(s.Items);
  customer_ = std::move(s.Customer);
  discountAmount_ = std::move(s.DiscountAmount);
  discountType_ = std::move(s.DiscountType);
  notes_ = std::move(s.Notes);
  serviceType_ = std::move(s.ServiceType);
  coupon_ = std::move(s.Coupon);
  cashier_ = std::move(s.Cashier);
  stationFired_ = s.StationFired;
  stationReference_ = std::move(s.StationReference);
  ageChecks_ = std::move(s.AgeChecks);
  ++sale_;
}

}  // namespace viza::checkout
