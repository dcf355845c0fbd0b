#include "internal/modules/connect/tax_ruleset.h"

#include "internal/base/json.h"
#include "internal/store/settings.h"

namespace viza::connect {

void from_json(const nlohmann::json& j, TaxRuleLineWire& v) {
  lenient::ExpectObject(j, "TaxRuleLineWire");
  lenient::Read(j, "rate", v.Rate);
  lenient::Read(j, "charge_base", v.ChargeBase);
  lenient::Read(j, "label", v.Label);
}

void from_json(const nlohmann::json& j, TaxRegistrationWire& v) {
  lenient::ExpectObject(j, "TaxRegistrationWire");
  lenient::Read(j, "jurisdiction_code", v.JurisdictionCode);
  lenient::Read(j, "number", v.Number);
}

void from_json(const nlohmann::json& j, TaxRulesetWire& v) {
  lenient::ExpectObject(j, "TaxRulesetWire");
  lenient::Read(j, "enabled", v.Enabled);
  lenient::Read(j, "home_jurisdiction_code", v.HomeJurisdictionCode);
  lenient::Read(j, "is_inclusive", v.IsInclusive);
  lenient::Read(j, "rounding_strategy", v.RoundingStrategy);
  lenient::ReadInt32(j, "places", v.Places);
  lenient::ReadList(j, "lines", v.Lines);
  lenient::ReadList(j, "registrations", v.Registrations);
}

void to_json(nlohmann::ordered_json& j, const TaxRuleLineWire& v) {
  j = nlohmann::ordered_json::object();
  j["rate"] = v.Rate;
  j["charge_base"] = v.ChargeBase;
  j["label"] = v.Label;
}

void to_json(nlohmann::ordered_json& j, const TaxRegistrationWire& v) {
  j = nlohmann::ordered_json::object();
  j["jurisdiction_code"] = v.JurisdictionCode;
  j["number"] = v.Number;
}

void to_json(nlohmann::ordered_json& j, const TaxRulesetWire& v) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = v.Enabled;
  j["home_jurisdiction_code"] = v.HomeJurisdictionCode;
  j["is_inclusive"] = v.IsInclusive;
  j["rounding_strategy"] = v.RoundingStrategy;
  j["places"] = v.Places;
  j["lines"] = v.Lines;
  j["registrations"] = v.Registrations;
}

base::Result<std::string> EncodeTaxRuleset(const TaxRulesetWire& ruleset) {
  return base::WriteJSON(nlohmann::ordered_json(ruleset));
}

base::Result<TaxRulesetWire> DecodeTaxRuleset(std::string_view text) {
  return lenient::DecodeWire<TaxRulesetWire>(text);
}

std::optional<TaxRulesetWire> EnabledTaxRuleset(const std::optional<TaxRulesetWire>& held) {
  if (!held.has_value() || !held->Enabled) return std::nullopt;
  return held;
}

base::Status persistTaxRuleset(const base::Context& ctx, store::Store* db,
                               const std::optional<TaxRulesetWire>& ruleset) {
  if (db == nullptr) return {};
  store::Settings settings(*db);
  if (!ruleset.has_value()) return settings.Delete(ctx, kTaxRulesetSetting);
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
  if (!text->has_value()) return std::nullopt;
  base::Result<TaxRulesetWire> ruleset = DecodeTaxRuleset(**text);
  if (!ruleset.ok()) {
    logger.Warn("hydrate tax ruleset json", {{"error", ruleset.error()}});
    return std::nullopt;
  }
  return *std::move(ruleset);
}

}  // namespace viza::connect
