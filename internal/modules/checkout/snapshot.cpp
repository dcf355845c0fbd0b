#include "internal/modules/checkout/snapshot.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/age_check.h"

namespace viza::checkout {
namespace {

using base::Decimal;
using base::JSONValue;
using base::JSONWriter;

// ---------------------------------------------------------------------------
// Writing

void WriteDecimal(JSONWriter& w, const Decimal& d) { w.String(d.StringTrimmed()); }

void WriteTime(JSONWriter& w, base::Time t) {
  w.String(base::FormatRFC3339(t, base::TimeFraction::kTrimmed));
}

void WriteOption(JSONWriter& w, const SelectedOption& o) {
  w.BeginObject();
  w.Key("OptionID").String(o.OptionID);
  w.Key("Name").String(o.Name);
  w.Key("GroupName").String(o.GroupName);
  w.Key("Quantity");
  WriteDecimal(w, o.Quantity);
  w.Key("UnitPrice");
  WriteDecimal(w, o.UnitPrice);
  w.EndObject();
}

void WriteItem(JSONWriter& w, const CartItem& it) {
  w.BeginObject();
  w.Key("LineID").String(it.LineID);
  w.Key("ProductID").String(it.ProductID);
  w.Key("Name").String(it.Name);
  w.Key("BasePrice");
  WriteDecimal(w, it.BasePrice);
  w.Key("UnitPrice");
  WriteDecimal(w, it.UnitPrice);
  w.Key("Quantity");
  WriteDecimal(w, it.Quantity);
  w.Key("DiscountAmt");
  WriteDecimal(w, it.DiscountAmt);
  w.Key("Currency").String(it.Currency);
  w.Key("Barcode").String(it.Barcode);
  w.Key("ImageURL").String(it.ImageURL);
  w.Key("ProductType").String(it.ProductType);
  w.Key("VariablePrice").Bool(it.VariablePrice);
  w.Key("AllowFractions").Bool(it.AllowFractions);
  w.Key("AvailableStock").String(it.AvailableStock);
  w.Key("OnDemand").Bool(it.OnDemand);
  w.Key("Options").BeginArray();
  for (const SelectedOption& o : it.Options) WriteOption(w, o);
  w.EndArray();
  if (!it.ContentClasses.empty()) {
    w.Key("ContentClasses").BeginArray();
    for (const std::string& c : it.ContentClasses) w.String(c);
    w.EndArray();
  }
  if (it.MinAge != 0) w.Key("MinAge").Int(it.MinAge);
  if (it.IsExplicit) w.Key("IsExplicit").Bool(true);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Reading

base::Error TypeError(std::string_view key, std::string_view want, const JSONValue& v) {
  return base::Error(fmt::format("{}: expected {}, got {}", key, want, v.Raw()));
}

base::Status ReadDecimal(std::string_view key, const JSONValue& v, Decimal& out) {
  if (v.IsNull()) {
    out = Decimal();
    return {};
  }
  if (!v.IsString() && !v.IsNumber()) return TypeError(key, "decimal", v);
  auto d = Decimal::Parse(v.Text());
  if (!d.ok()) return base::Wrap(d.error(), key);
  out = *d;
  return {};
}

base::Status ReadString(std::string_view key, const JSONValue& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsString()) return TypeError(key, "string", v);
  out = v.Text();
  return {};
}

base::Status ReadBool(std::string_view key, const JSONValue& v, bool& out) {
  if (v.IsNull()) {
    out = false;
    return {};
  }
  if (!v.IsBool()) return TypeError(key, "bool", v);
  out = v.AsBool();
  return {};
}

base::Status ReadInt(std::string_view key, const JSONValue& v, int64_t& out) {
  if (v.IsNull()) {
    out = 0;
    return {};
  }
  if (!v.IsNumber()) return TypeError(key, "integer", v);
  const std::string& t = v.Text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return TypeError(key, "integer", v);
  return {};
}

base::Status ReadStrings(std::string_view key, const JSONValue& v, std::vector<std::string>& out) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return TypeError(key, "list", v);
  out.reserve(v.Items().size());
  for (const JSONValue& e : v.Items()) {
    BASE_TRY(ReadString(key, e, out.emplace_back()));
  }
  return {};
}

bool KeyIs(const std::string& key, std::string_view name) {
  return key.size() == name.size() && base::EqualFoldASCII(key, name);
}

base::Status ReadOption(const JSONValue& v, SelectedOption& o) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeError("Options", "object", v);
  for (const JSONValue::Member& m : v.Members()) {
    const std::string& k = m.key;
    if (KeyIs(k, "OptionID")) {
      BASE_TRY(ReadString("OptionID", m.value, o.OptionID));
    } else if (KeyIs(k, "Name")) {
      BASE_TRY(ReadString("Name", m.value, o.Name));
    } else if (KeyIs(k, "GroupName")) {
      BASE_TRY(ReadString("GroupName", m.value, o.GroupName));
    } else if (KeyIs(k, "Quantity")) {
      BASE_TRY(ReadDecimal("Quantity", m.value, o.Quantity));
    } else if (KeyIs(k, "UnitPrice")) {
      BASE_TRY(ReadDecimal("UnitPrice", m.value, o.UnitPrice));
    }
  }
  return {};
}

base::Status ReadItem(const JSONValue& v, CartItem& it) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeError("Items", "object", v);
  for (const JSONValue::Member& m : v.Members()) {
    const std::string& k = m.key;
    const JSONValue& x = m.value;
    if (KeyIs(k, "LineID")) {
      BASE_TRY(ReadString("LineID", x, it.LineID));
    } else if (KeyIs(k, "ProductID")) {
      BASE_TRY(ReadString("ProductID", x, it.ProductID));
    } else if (KeyIs(k, "Name")) {
      BASE_TRY(ReadString("Name", x, it.Name));
    } else if (KeyIs(k, "BasePrice")) {
      BASE_TRY(ReadDecimal("BasePrice", x, it.BasePrice));
    } else if (KeyIs(k, "UnitPrice")) {
      BASE_TRY(ReadDecimal("UnitPrice", x, it.UnitPrice));
    } else if (KeyIs(k, "Quantity")) {
      BASE_TRY(ReadDecimal("Quantity", x, it.Quantity));
    } else if (KeyIs(k, "DiscountAmt")) {
      BASE_TRY(ReadDecimal("DiscountAmt", x, it.DiscountAmt));
    } else if (KeyIs(k, "Currency")) {
      BASE_TRY(ReadString("Currency", x, it.Currency));
    } else if (KeyIs(k, "Barcode")) {
      BASE_TRY(ReadString("Barcode", x, it.Barcode));
    } else if (KeyIs(k, "ImageURL")) {
      BASE_TRY(ReadString("ImageURL", x, it.ImageURL));
    } else if (KeyIs(k, "ProductType")) {
      BASE_TRY(ReadString("ProductType", x, it.ProductType));
    } else if (KeyIs(k, "VariablePrice")) {
      BASE_TRY(ReadBool("VariablePrice", x, it.VariablePrice));
    } else if (KeyIs(k, "AllowFractions")) {
      BASE_TRY(ReadBool("AllowFractions", x, it.AllowFractions));
    } else if (KeyIs(k, "AvailableStock")) {
      BASE_TRY(ReadString("AvailableStock", x, it.AvailableStock));
    } else if (KeyIs(k, "OnDemand")) {
      BASE_TRY(ReadBool("OnDemand", x, it.OnDemand));
    } else if (KeyIs(k, "Options")) {
      it.Options.clear();
      if (x.IsNull()) continue;
      if (!x.IsArray()) return TypeError("Options", "list", x);
      it.Options.reserve(x.Items().size());
      for (const JSONValue& o : x.Items()) BASE_TRY(ReadOption(o, it.Options.emplace_back()));
    } else if (KeyIs(k, "ContentClasses")) {
      BASE_TRY(ReadStrings("ContentClasses", x, it.ContentClasses));
    } else if (KeyIs(k, "MinAge")) {
      BASE_TRY(ReadInt("MinAge", x, it.MinAge));
    } else if (KeyIs(k, "IsExplicit")) {
      BASE_TRY(ReadBool("IsExplicit", x, it.IsExplicit));
    }
  }
  return {};
}

base::Status ReadCustomer(const JSONValue& v, std::optional<Customer>& out) {
  out.reset();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeError("Customer", "object", v);
  Customer& c = out.emplace();
  for (const JSONValue::Member& m : v.Members()) {
    if (KeyIs(m.key, "id")) {
      BASE_TRY(ReadString("id", m.value, c.ID));
    } else if (KeyIs(m.key, "name")) {
      BASE_TRY(ReadString("name", m.value, c.Name));
    } else if (KeyIs(m.key, "phone")) {
      BASE_TRY(ReadString("phone", m.value, c.Phone));
    }
  }
  return {};
}

base::Status ReadCoupon(const JSONValue& v, std::optional<AppliedCoupon>& out) {
  out.reset();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeError("Coupon", "object", v);
  AppliedCoupon& c = out.emplace();
  for (const JSONValue::Member& m : v.Members()) {
    if (KeyIs(m.key, "code")) {
      BASE_TRY(ReadString("code", m.value, c.Code));
    } else if (KeyIs(m.key, "deal_id")) {
      BASE_TRY(ReadString("deal_id", m.value, c.DealID));
    } else if (KeyIs(m.key, "deal_name")) {
      BASE_TRY(ReadString("deal_name", m.value, c.DealName));
    } else if (KeyIs(m.key, "discount_amount")) {
      BASE_TRY(ReadDecimal("discount_amount", m.value, c.DiscountAmount));
    } else if (KeyIs(m.key, "free_delivery")) {
      BASE_TRY(ReadBool("free_delivery", m.value, c.FreeDelivery));
    }
  }
  return {};
}

base::Status ReadAgeChecks(const JSONValue& v, AgeCheckMap& out) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeError("AgeChecks", "object", v);
  for (const JSONValue::Member& m : v.Members()) {
    base::Time t{};
    if (!m.value.IsNull()) {
      if (!m.value.IsString()) return TypeError("AgeChecks", "time", m.value);
      auto parsed = base::ParseRFC3339(m.value.Text());
      if (!parsed.ok()) return base::Wrap(parsed.error(), "AgeChecks");
      t = *parsed;
    }
    out.insert_or_assign(m.key, t);
  }
  return {};
}

base::Result<CartSnapshot> ReadSnapshot(const JSONValue& v) {
  CartSnapshot s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return TypeError("snapshot", "object", v);
  for (const JSONValue::Member& m : v.Members()) {
    const std::string& k = m.key;
    const JSONValue& x = m.value;
    if (KeyIs(k, "Items")) {
      s.Items.clear();
      if (x.IsNull()) continue;
      if (!x.IsArray()) return TypeError("Items", "list", x);
      s.Items.reserve(x.Items().size());
      for (const JSONValue& e : x.Items()) BASE_TRY(ReadItem(e, s.Items.emplace_back()));
    } else if (KeyIs(k, "Customer")) {
      BASE_TRY(ReadCustomer(x, s.Customer));
    } else if (KeyIs(k, "DiscountAmount")) {
      BASE_TRY(ReadDecimal("DiscountAmount", x, s.DiscountAmount));
    } else if (KeyIs(k, "DiscountType")) {
      BASE_TRY(ReadString("DiscountType", x, s.DiscountType));
    } else if (KeyIs(k, "Notes")) {
      BASE_TRY(ReadString("Notes", x, s.Notes));
    } else if (KeyIs(k, "ServiceType")) {
      BASE_TRY(ReadString("ServiceType", x, s.ServiceType));
    } else if (KeyIs(k, "Coupon")) {
      BASE_TRY(ReadCoupon(x, s.Coupon));
    } else if (KeyIs(k, "Cashier")) {
      BASE_TRY(ReadString("Cashier", x, s.Cashier));
    } else if (KeyIs(k, "StationFired")) {
      BASE_TRY(ReadBool("StationFired", x, s.StationFired));
    } else if (KeyIs(k, "StationReference")) {
      BASE_TRY(ReadString("StationReference", x, s.StationReference));
    } else if (KeyIs(k, "AgeChecks")) {
      BASE_TRY(ReadAgeChecks(x, s.AgeChecks));
    }
  }
  return s;
}

}  // namespace

base::Result<std::string> EncodeCartSnapshot(const CartSnapshot& s) {
  JSONWriter w;
  w.BeginObject();
  w.Key("Items").BeginArray();
  for (const CartItem& it : s.Items) WriteItem(w, it);
  w.EndArray();
  w.Key("Customer");
  if (s.Customer) {
    w.BeginObject();
    w.Key("id").String(s.Customer->ID);
    w.Key("name").String(s.Customer->Name);
    w.Key("phone").String(s.Customer->Phone);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("DiscountAmount");
  WriteDecimal(w, s.DiscountAmount);
  w.Key("DiscountType").String(s.DiscountType);
  w.Key("Notes").String(s.Notes);
  w.Key("ServiceType").String(s.ServiceType);
  w.Key("Coupon");
  if (s.Coupon) {
    w.BeginObject();
    w.Key("code").String(s.Coupon->Code);
    w.Key("deal_id").String(s.Coupon->DealID);
    w.Key("deal_name").String(s.Coupon->DealName);
    w.Key("discount_amount");
    WriteDecimal(w, s.Coupon->DiscountAmount);
    w.Key("free_delivery").Bool(s.Coupon->FreeDelivery);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("Cashier").String(s.Cashier);
  w.Key("StationFired").Bool(s.StationFired);
  w.Key("StationReference").String(s.StationReference);
  if (!s.AgeChecks.empty()) {
    w.Key("AgeChecks").BeginObject();
    for (const auto& [key, t] : s.AgeChecks) {
      w.Key(key);
      WriteTime(w, t);
    }
    w.EndObject();
  }
  w.EndObject();
  auto out = w.Finish();
  if (!out.ok()) return base::Wrap(out.error(), "encode cart snapshot");
  return out;
}

base::Result<CartSnapshot> DecodeCartSnapshot(std::string_view text) {
  auto v = base::ParseJSONValue(text);
  if (!v.ok()) return base::Wrap(v.error(), "decode cart snapshot");
  auto s = ReadSnapshot(*v);
  if (!s.ok()) return base::Wrap(s.error(), "decode cart snapshot");
  return s;
}

std::string CartSnapshot::Currency() const {
  return Items.empty() ? std::string() : Items.front().Currency;
}

base::Decimal CartSnapshot::Total() const {
  Decimal sum;
  for (const CartItem& it : Items) sum += it.LineTotal();
  return sum - orderDiscount(Items, DiscountAmount, DiscountType);
}

std::optional<AgeConfirmation> CartSnapshot::AgeConfirmation() const {
  return ageConfirmationFor(Items, AgeChecks);
}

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
}

}  // namespace viza::checkout
