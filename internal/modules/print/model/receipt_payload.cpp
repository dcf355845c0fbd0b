/*
 * Turns receipt payloads into stored JSON and back, checks their content and size, and derives
 * note lines and station evidence from them. Writing goes through a small wrapper around one
 * JSONWriter, and reading goes through field readers that report into one shared status. The two
 * long field lists must be kept in step, since a key present in only one of them does not survive
 * a round trip. Validate judges content, with its rules relaxed by IsPrepLayout, while
 * validateReceiptBounds serializes the payload to measure it, so every key written counts toward
 * the size limit.
 */
#include "internal/modules/print/model/receipt_payload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/decimal.h"
#include "internal/base/json.h"
#include "internal/modules/print/model/attribution_json.h"
#include "internal/modules/print/model/utf8.h"

namespace viza::print {

namespace {

using internal::JSONFields;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Writing

class Out {
 public:
  // Public because the marshalling code opens and closes objects on it directly between helper
  // calls; both must write to the same document in sequence.
  base::JSONWriter w;

  // With omitEmpty, an empty value writes neither key nor value. Without it the key stays, so an
  // empty total is stored as "total":"".
  void Str(std::string_view key, const std::string& v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return;
    w.Key(key).String(v);
  }
  void Bool(std::string_view key, bool v, bool omitEmpty = false) {
    if (omitEmpty && !v) return;
    w.Key(key).Bool(v);
  }
  void Int(std::string_view key, std::int64_t v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return;
    w.Key(key).Int(v);
  }
  // An empty list is omitted, or written as null when it must be present.
  template <class T, class F>
  void List(std::string_view key, const std::vector<T>& v, bool omitEmpty, F each) {
    // For example, a payload without payments stores "payments":null, while one without tax lines
    // has no tax_lines key at all.
    if (v.empty()) {
      if (!omitEmpty) w.Key(key).Null();
      return;
    }
    w.Key(key).BeginArray();
    // The callback must write exactly one complete value per item, without a key, because it runs
    // inside the open array.
    for (const T& item : v) each(item);
    w.EndArray();
  }
  void Strings(std::string_view key, const std::vector<std::string>& v, bool omitEmpty) {
    List(key, v, omitEmpty, [&](const std::string& s) { w.String(s); });
  }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, giving 1.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first n code points.
std::string_view FirstCodePoints(std::string_view s, std::size_t n) {
  // Stops at the end of the text when there are fewer than n code points. The result is a view
  // into s, so it must be copied before s goes away.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) NextCodePoint(s, pos);
  return s.substr(0, pos);
}

}  // namespace

// Keys appear in the order of these calls. A trailing true marks a key that is dropped when empty;
// store_name, order_id, total and the others without it are written regardless.
base::Result<std::string> MarshalReceiptPayload(const ReceiptPayload& p) {
  Out o;
  o.w.BeginObject();
  o.Int("schema_version", p.schema_version, true);
  o.Str("store_id", p.store_id, true);
  o.Str("sale_id", p.sale_id, true);
  o.Str("currency", p.currency, true);
  o.Str("locale", p.locale, true);
  o.Str("header_text", p.header_text, true);
  o.Str("document_status", p.document_status, true);
  o.Str("reprinted_at", p.reprinted_at, true);
  o.Str("reconstruction_note", p.reconstruction_note, true);
  o.Str("customer_fees", p.customer_fees, true);
  o.Str("balance_due", p.balance_due, true);
  o.List("tax_lines", p.tax_lines, true, [&](const ReceiptTaxLine& t) {
    o.w.BeginObject();
    o.Str("label", t.label);
    o.Str("amount", t.amount);
    o.Bool("included", t.included);
    o.w.EndObject();
  });
  // The key and WriteAttributionJSON belong together: the call supplies the value for the key just
  // opened, so nothing may be written between them.
  o.w.Key("_print");
  WriteAttributionJSON(o.w, p.print);
  o.Str("store_name", p.store_name);
  o.Str("store_address", p.store_address, true);
  o.Str("store_phone", p.store_phone, true);
  o.Str("logo_url", p.logo_url, true);
  o.Str("logo_image_base64", p.logo_image_base64, true);
  o.Str("order_id", p.order_id);
  o.Str("order_date", p.order_date);
  o.Str("cashier_name", p.cashier_name);
  o.Str("customer_name", p.customer_name, true);
  o.Str("currency_symbol", p.currency_symbol);
  o.List("line_items", p.line_items, false, [&](const ReceiptLineItem& l) {
    o.w.BeginObject();
    o.Str("evidence_key", l.evidence_key, true);
    o.Str("name", l.name);
    o.Str("quantity", l.quantity);
    o.Str("unit_price", l.unit_price);
    o.Str("total", l.total);
    o.Strings("options", l.options, true);
    o.Strings("option_prices", l.option_prices, true);
    o.Str("discount_amount", l.discount_amount, true);
    o.Str("unit", l.unit, true);
    o.w.EndObject();
  });
  o.Str("subtotal", p.subtotal, true);
  o.Str("discount_amount", p.discount_amount, true);
  o.Str("discount_label", p.discount_label, true);
  o.Str("tax_amount", p.tax_amount, true);
  o.Str("tax_label", p.tax_label, true);
  o.Strings("tax_registrations", p.tax_registrations, true);
  o.Str("fulfillment_cost", p.fulfillment_cost, true);
  o.Str("total", p.total);
  o.List("payments", p.payments, false, [&](const ReceiptPayment& pay) {
    o.w.BeginObject();
    o.Str("method", pay.method);
    o.Str("amount", pay.amount);
    o.w.EndObject();
  });
  o.Str("amount_received", p.amount_received, true);
  o.Str("change", p.change, true);
  o.Str("footer_text", p.footer_text, true);
  o.Str("barcode_data", p.barcode_data, true);
  o.Str("barcode_type", p.barcode_type, true);
  o.List("digital_artifacts", p.digital_artifacts, true, [&](const ReceiptDigitalArtifact& a) {
    o.w.BeginObject();
    o.Str("label", a.label);
    o.Str("code_text", a.code_text);
    o.Str("qr_payload", a.qr_payload, true);
    o.Str("instructions", a.instructions, true);
    o.w.EndObject();
  });
  o.Str("order_type", p.order_type, true);
  o.Str("customer_brand", p.customer_brand, true);
  o.Str("loyalty_points", p.loyalty_points, true);
  o.Str("loyalty_total", p.loyalty_total, true);
  o.Str("promo_text", p.promo_text, true);
  o.Str("feedback_url", p.feedback_url, true);
  o.Str("feedback_label", p.feedback_label, true);
  o.Bool("is_station_ticket", p.is_station_ticket, true);
  o.Str("station_name", p.station_name, true);
  o.Str("order_number", p.order_number, true);
  o.Str("duplicate_banner", p.duplicate_banner, true);
  o.Str("cancel_banner", p.cancel_banner, true);
  o.Strings("cancel_notes", p.cancel_notes, true);
  o.Str("void_banner", p.void_banner, true);
  o.Strings("void_notes", p.void_notes, true);
  o.Str("order_notes", p.order_notes, true);
  o.w.EndObject();
  return o.w.Finish();
}

// A value of the wrong type does not stop the reading; the remaining fields are still visited and
// the status is looked at once, at the end. A half-filled payload therefore never reaches the
// caller.
base::Result<ReceiptPayload> UnmarshalReceiptPayload(std::string_view json) {
  BASE_ASSIGN_OR_RETURN(Json doc, base::ParseJSON(json));
  base::Status err;
  ReceiptPayload p;
  if (!doc.is_object()) {
    // A document that is just null gives a default payload, in line with null fields being read as
    // empty. Other non-objects, such as an array, are errors.
    if (doc.is_null()) return p;
    return base::Error(
        fmt::format("json: cannot unmarshal {} into a receipt payload", base::wire::KindName(doc)));
  }
  // The prefix is empty so that top-level fields are reported by bare name, while nested ones
  // carry their parent, as in _print.store_id. The reader holds the address of err, which must
  // outlive it.
  JSONFields in(doc, "", &err);
  in.Int("schema_version", p.schema_version);
  in.Str("store_id", p.store_id);
  in.Str("sale_id", p.sale_id);
  in.Str("currency", p.currency);
  in.Str("locale", p.locale);
  in.Str("header_text", p.header_text);
  in.Str("document_status", p.document_status);
  in.Str("reprinted_at", p.reprinted_at);
  in.Str("reconstruction_note", p.reconstruction_note);
  in.Str("customer_fees", p.customer_fees);
  in.Str("balance_due", p.balance_due);
  // Members of an item have to be read through the inner reader: the outer one looks keys up in
  // the whole receipt. The same holds for the other nested lists below.
  in.List("tax_lines", p.tax_lines, [&](const Json& item, ReceiptTaxLine& t) {
    return in.Nested("tax_lines", item, [&](JSONFields& ti) {
      ti.Str("label", t.label);
      ti.Str("amount", t.amount);
      ti.Bool("included", t.included);
    });
  });
  // Without a "_print" object to read, p.print keeps its default value and the receipt still
  // loads.
  if (const Json* a = in.Find("_print")) {
    in.Nested("_print", *a, [&](JSONFields& ai) { internal::ReadAttribution(ai, p.print); });
  }
  in.Str("store_name", p.store_name);
  in.Str("store_address", p.store_address);
  in.Str("store_phone", p.store_phone);
  in.Str("logo_url", p.logo_url);
  in.Str("logo_image_base64", p.logo_image_base64);
  in.Str("order_id", p.order_id);
  in.Str("order_date", p.order_date);
  in.Str("cashier_name", p.cashier_name);
  in.Str("customer_name", p.customer_name);
  in.Str("currency_symbol", p.currency_symbol);
  in.List("line_items", p.line_items, [&](const Json& item, ReceiptLineItem& l) {
    return in.Nested("line_items", item, [&](JSONFields& li) {
      li.Str("evidence_key", l.evidence_key);
      li.Str("name", l.name);
      li.Str("quantity", l.quantity);
      li.Str("unit_price", l.unit_price);
      li.Str("total", l.total);
      li.Strings("options", l.options);
      li.Strings("option_prices", l.option_prices);
      li.Str("discount_amount", l.discount_amount);
      li.Str("unit", l.unit);
    });
  });
  in.Str("subtotal", p.subtotal);
  in.Str("discount_amount", p.discount_amount);
  in.Str("discount_label", p.discount_label);
  in.Str("tax_amount", p.tax_amount);
  in.Str("tax_label", p.tax_label);
  in.Strings("tax_registrations", p.tax_registrations);
  in.Str("fulfillment_cost", p.fulfillment_cost);
  in.Str("total", p.total);
  in.List("payments", p.payments, [&](const Json& item, ReceiptPayment& pay) {
    return in.Nested("payments", item, [&](JSONFields& pi) {
      pi.Str("method", pay.method);
      pi.Str("amount", pay.amount);
    });
  });
  in.Str("amount_received", p.amount_received);
  in.Str("change", p.change);
  in.Str("footer_text", p.footer_text);
  in.Str("barcode_data", p.barcode_data);
  in.Str("barcode_type", p.barcode_type);
  in.List("digital_artifacts", p.digital_artifacts,
          [&](const Json& item, ReceiptDigitalArtifact& a) {
            return in.Nested("digital_artifacts", item, [&](JSONFields& ai) {
              ai.Str("label", a.label);
              ai.Str("code_text", a.code_text);
              ai.Str("qr_payload", a.qr_payload);
              ai.Str("instructions", a.instructions);
            });
          });
  in.Str("order_type", p.order_type);
  in.Str("customer_brand", p.customer_brand);
  in.Str("loyalty_points", p.loyalty_points);
  in.Str("loyalty_total", p.loyalty_total);
  in.Str("promo_text", p.promo_text);
  in.Str("feedback_url", p.feedback_url);
  in.Str("feedback_label", p.feedback_label);
  in.Bool("is_station_ticket", p.is_station_ticket);
  in.Str("station_name", p.station_name);
  in.Str("order_number", p.order_number);
  in.Str("duplicate_banner", p.duplicate_banner);
  in.Str("cancel_banner", p.cancel_banner);
  in.Strings("cancel_notes", p.cancel_notes);
  in.Str("void_banner", p.void_banner);
  in.Strings("void_notes", p.void_notes);
  in.Str("order_notes", p.order_notes);
  if (!err.ok()) return err.error();
  return p;
}

bool ReceiptPayload::IsPrepLayout() const { return is_station_ticket || !IsBlank(cancel_banner); }

// Collects messages instead of returning at the first, so one call reports everything wrong. Prep
// tickets need neither currency nor amounts, which is why those checks depend on prep.
base::Status ReceiptPayload::Validate() const {
  std::vector<std::string> msgs;
  const bool prep = IsPrepLayout();
  if (IsBlank(store_name)) msgs.emplace_back("store_name is required");
  if (IsBlank(order_id)) msgs.emplace_back("order_id is required");
  if (IsBlank(order_date)) msgs.emplace_back("order_date is required");
  // Either the symbol or the currency field is enough.
  if (!prep && IsBlank(currency_symbol) && IsBlank(currency)) {
    msgs.emplace_back("currency_symbol is required");
  }
  if (line_items.empty()) msgs.emplace_back("line_items must not be empty");
  // The index in the messages counts from 0, so the first line is line_items[0].
  for (std::size_t i = 0; i < line_items.size(); ++i) {
    const ReceiptLineItem& l = line_items[i];
    if (IsBlank(l.name)) msgs.push_back(fmt::format("line_items[{}].name is required", i));
    if (l.quantity.empty() || l.quantity == "0") {
      msgs.push_back(fmt::format("line_items[{}].quantity must be > 0", i));
    }
    // A void banner waives the total of each line, but the receipt's own total below is still
    // required unless the layout is a prep one.
    if (!prep && void_banner.empty() && IsBlank(l.total)) {
      msgs.push_back(fmt::format("line_items[{}].total is required", i));
    }
  }
  if (!prep && IsBlank(total)) msgs.emplace_back("total is required");
  // An empty type passes. The comparison is exact, so "ean13", which labels know, is refused here.
  if (!barcode_type.empty() && barcode_type != "qr" && barcode_type != "code128") {
    msgs.emplace_back("barcode_type must be 'qr' or 'code128'");
  }
  // The limit applies to the encoded text: 102,400 Base64 characters hold about 76,800 bytes of
  // image.
  if (logo_image_base64.size() > kMaxLogoBase64) {
    msgs.emplace_back("logo_image_base64 must not exceed 100 KB");
  }
  if (msgs.empty()) return {};
  return base::Error(fmt::format("receipt payload validation: {}", fmt::join(msgs, "; ")));
}

std::vector<std::string> ReceiptPayload::OrderNoteLines() const {
  constexpr std::size_t kMaxLines = 20;
  constexpr std::size_t kMaxCodePoints = 200;
  std::vector<std::string> lines;
  std::string_view rest = order_notes;
  // Takes one line per pass; when no newline is left, substr receives npos and yields the whole
  // remainder.
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      // Checked only when a further non-empty line turns up, so exactly 20 lines get no mark and
      // trailing blank lines do not cause one. The 21st adds " …" to the 20th and ends the loop.
      if (lines.size() == kMaxLines) {
        lines.back() += " …";
        break;
      }
      // Length is measured in code points, not bytes, so the cut does not split a multi-byte
      // character. A line of 201 becomes its first 200 plus "…", and one of exactly 200 stays
      // whole.
      if (CodePoints(line) > kMaxCodePoints) {
        lines.push_back(std::string(FirstCodePoints(line, kMaxCodePoints)) + "…");
      } else {
        lines.emplace_back(line);
      }
    }
    // Must come before the next substr: npos + 1 wraps to 0, which would hand back the same text
    // and loop forever.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return lines;
}

// Copies amounts as text, without parsing or reformatting; only quantities and the paid sum are
// worked on. The currency comes from currency_symbol, not from the currency field.
StationSnapshot StationEvidence(const ReceiptPayload& p) {
  StationSnapshot s;
  s.quality = "viza";
  s.order_id = p.order_id;
  s.payable = p.total;
  s.currency = p.currency_symbol;
  s.items.reserve(p.line_items.size());
  for (const ReceiptLineItem& l : p.line_items) {
    StationEvidenceLine e;
    e.key = l.evidence_key;
    e.name = l.name;
    // Drops commas from the display text, so "1,200" becomes "1200".
    for (char c : l.quantity) {
      if (c != ',') e.quantity.push_back(c);
    }
    e.unit_price = l.unit_price;
    s.items.push_back(std::move(e));
  }
  if (!p.payments.empty()) {
    base::Decimal sum;
    // The sum is all or nothing: one amount that does not parse leaves paid unset instead of
    // recording a partial figure. Amounts of "12.50" and "7.5" give "20.00".
    bool ok = true;
    for (const ReceiptPayment& pay : p.payments) {
      auto d = base::Decimal::Parse(pay.amount);
      if (!d.ok()) {
        ok = false;
        break;
      }
      sum += *d;
    }
    if (ok) s.paid = sum.StringFixed(2);
  }
  return s;
}

// The line count is checked before marshalling, so an oversized list is turned away without being
// serialized. Both limits are inclusive: 1,000 lines and 262,144 bytes still pass. The bytes
// measured are those of the stored form, embedded logo and attribution included.
base::Status validateReceiptBounds(const ReceiptConfig& config, const ReceiptPayload& p) {
  BASE_TRY(ValidateReceiptConfig(config));
  if (p.line_items.size() > kMaxReceiptItems) return kReceiptTooManyItems;
  BASE_ASSIGN_OR_RETURN(std::string json, MarshalReceiptPayload(p));
  if (json.size() > kMaxReceiptJSONBytes) return kReceiptTooLarge;
  return {};
}

}  // namespace viza::print
