/*
 * Converts the tax ruleset between its record and JSON text, and keeps that text in one settings
 * row. The WireFields templates name the keys once for both directions, so decoding and encoding
 * agree. Persisting encodes and then writes; hydrating reads the same row and decodes it.
 */
#include "internal/modules/connect/tax_ruleset.h"

#include "internal/base/json_read.h"
#include "internal/store/settings.h"

namespace viza::connect {

namespace wire = base::wire;

template <class IO, wire::Is<TaxRuleLineWire> T>
void WireFields(IO& io, T& v) {
  io("rate", v.Rate);
  io("charge_base", v.ChargeBase);
  io("label", v.Label);
}

template <class IO, wire::Is<TaxRegistrationWire> T>
void WireFields(IO& io, T& v) {
  io("jurisdiction_code", v.JurisdictionCode);
  io("number", v.Number);
}

template <class IO, wire::Is<TaxRulesetWire> T>
void WireFields(IO& io, T& v) {
  // The order of these calls is the key order of the encoded text. A field left out here would be
  // neither read nor written.
  io("enabled", v.Enabled);
  io("home_jurisdiction_code", v.HomeJurisdictionCode);
  io("is_inclusive", v.IsInclusive);
  io("rounding_strategy", v.RoundingStrategy);
  io("places", v.Places);
  io("lines", v.Lines);
  io("registrations", v.Registrations);
}

base::Status DecodeJSON(const nlohmann::json& j, TaxRulesetWire& v) {
  return wire::DecodeFields(j, v, "TaxRulesetWire");
}

base::Result<std::string> EncodeTaxRuleset(const TaxRulesetWire& ruleset) {
  return base::WriteJSON(wire::EncodeFields(ruleset));
}

base::Result<TaxRulesetWire> DecodeTaxRuleset(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  TaxRulesetWire v;
  BASE_TRY(DecodeJSON(j, v));
  return v;
}

std::optional<TaxRulesetWire> EnabledTaxRuleset(const std::optional<TaxRulesetWire>& held) {
  // The filter sits here and not in the row functions, so a disabled ruleset survives a restart.
  if (!held.has_value() || !held->Enabled) return std::nullopt;
  return held;
}

base::Status persistTaxRuleset(const base::Context& ctx, store::Store* db,
                               const std::optional<TaxRulesetWire>& ruleset) {
  if (db == nullptr) return {};
  store::Settings settings(*db);
  if (!ruleset.has_value()) return settings.Delete(ctx, kTaxRulesetSetting);
  // Encoding comes first, so a ruleset that fails to encode leaves the stored row as it was.
  BASE_ASSIGN_OR_RETURN(std::string text, EncodeTaxRuleset(*ruleset));
  return settings.SetString(ctx, kTaxRulesetSetting, text);
}

std::optional<TaxRulesetWire> hydrateTaxRuleset(const base::Context& ctx, store::Store* db,
                                                const base::Logger& logger) {
  if (db == nullptr) return std::nullopt;
  base::Result<std::optional<std::string>> text =
      store::Settings(*db).GetString(ctx, kTaxRulesetSetting);
  if (!text.ok()) {
    logger.Warn("hydrate tax ruleset", {{"error", text.error()}});
    return std::nullopt;
  }
  // A row that was never written is a normal state and logs nothing.
  if (!text->has_value()) return std::nullopt;
  // The first star opens the Result and the second the optional, both checked above.
  base::Result<TaxRulesetWire> ruleset = DecodeTaxRuleset(**text);
  if (!ruleset.ok()) {
    logger.Warn("hydrate tax ruleset json", {{"error", ruleset.error()}});
    return std::nullopt;
  }
  return *std::move(ruleset);
}

}  // namespace viza::connect
