// The store's tax ruleset as the cloud sends it (the "tax" object of the viza
// configuration), and its settings row "tax_ruleset", which keeps it for
// offline sales across restarts. The tax engine builds its rules from this
// record: "is_inclusive", "rounding_strategy", "places" and "lines", each
// line's "rate" being decimal text kept exactly as sent.
//
// Thread-safety: plain values and free functions; the row functions may be
// called from any thread (the store serialises them).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

namespace viza::connect {

inline constexpr char kTaxRulesetSetting[] = "tax_ruleset";

// Rounding strategies the tax engine knows; any other value rounds each
// amount half away from zero.
inline constexpr char kRoundingHalfEvenLine[] = "half_even_line";
inline constexpr char kRoundingHalfUpInvoice[] = "half_up_invoice";
// Charge bases the tax engine knows; any other value charges the line's own
// base.
inline constexpr char kChargeBaseGrandTotal[] = "grand_total";
inline constexpr char kChargeBasePreviousRow[] = "previous_row";

struct TaxRuleLineWire {
  std::string Rate;        // "rate": a percentage as decimal text ("7.5")
  std::string ChargeBase;  // "charge_base"
  std::string Label;       // "label": the tax's name on receipts
};

struct TaxRegistrationWire {
  std::string JurisdictionCode;  // "jurisdiction_code"
  std::string Number;            // "number"; receipts list the non-empty ones
};

struct TaxRulesetWire {
  bool Enabled = false;                            // "enabled": false means no local tax
  std::string HomeJurisdictionCode;                // "home_jurisdiction_code"
  bool IsInclusive = false;                        // "is_inclusive": prices include the tax
  std::string RoundingStrategy;                    // "rounding_strategy"
  std::int32_t Places = 0;                         // "places"
  std::vector<TaxRuleLineWire> Lines;              // "lines", in the order they apply
  std::vector<TaxRegistrationWire> Registrations;  // "registrations"
};

// Strict decoding of the cloud's ruleset (keys without regard to case).
base::Status DecodeJSON(const nlohmann::json& j, TaxRulesetWire& v);

// The JSON text of the record, keys in the order above.
base::Result<std::string> EncodeTaxRuleset(const TaxRulesetWire& ruleset);
base::Result<TaxRulesetWire> DecodeTaxRuleset(std::string_view text);

// The ruleset the till computes with: the held one when it is enabled.
std::optional<TaxRulesetWire> EnabledTaxRuleset(const std::optional<TaxRulesetWire>& held);

// Writes the "tax_ruleset" row for a ruleset and deletes it for none, each in
// a transaction of its own. Without a store nothing happens.
base::Status persistTaxRuleset(const base::Context& ctx, store::Store* db,
                               const std::optional<TaxRulesetWire>& ruleset);

// Reads the stored ruleset back, whatever its "enabled". Failures are logged
// as warnings and give none; so does a missing row or a missing store.
std::optional<TaxRulesetWire> hydrateTaxRuleset(const base::Context& ctx, store::Store* db,
                                                const base::Logger& logger);

}  // namespace viza::connect
