// ReceiptConfig: the tax ruleset and the receipt profile the till holds, and
// the receipt steps of StationSync's Sync and Hydrate (prepare the logo,
// store and reload the "tax_ruleset" and "receipt_profile" rows). StationSync
// carries the two records as raw JSON; this class reads them as
// TaxRulesetWire and ReceiptProfile, and keeps its own copies in step with
// what StationSync swaps in and hydrates, so receipts and the tax engine ask
// it without touching the database.
//
// Thread-safety: every method may be called from any thread. The copies are
// read under a shared lock; the logo download and all database work run
// outside it.
#pragma once

#include <optional>
#include <shared_mutex>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/modules/connect/receipt_logo.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/modules/connect/tax_ruleset.h"
#include "internal/store/store.h"

namespace viza::connect {

struct ReceiptConfigOptions {
  // The logo download; fetchReceiptLogo when empty.
  ReceiptLogoFetch fetchLogo;
};

class ReceiptConfig : public ReceiptConfigSteps {
 public:
  // db may be null (nothing is stored or read); it outlives this.
  ReceiptConfig(store::Store* db, base::Logger logger, ReceiptConfigOptions options = {});

  // The held ruleset when it is enabled, else none.
  std::optional<TaxRulesetWire> GetTaxRuleset() const;
  // The held profile, or none.
  std::optional<connect::ReceiptProfile> ReceiptProfile() const;

  void PrepareReceiptLogo(const base::Context& ctx, VizaConfig& fetched,
                          const std::optional<base::JSONValue>& heldProfile) override;
  base::Status PersistTaxRuleset(const base::Context& ctx,
                                 const std::optional<base::JSONValue>& tax) override;
  base::Status PersistReceiptProfile(const base::Context& ctx,
                                     const std::optional<base::JSONValue>& profile) override;
  std::optional<base::JSONValue> HydrateTaxRuleset(const base::Context& ctx) override;
  std::optional<std::optional<base::JSONValue>> HydrateReceiptProfile(
      const base::Context& ctx) override;

 private:
  store::Store* db_;
  base::Logger logger_;
  ReceiptLogoFetch fetchLogo_;

  mutable std::shared_mutex mu_;
  std::optional<TaxRulesetWire> taxRuleset_;
  std::optional<connect::ReceiptProfile> profile_;
};

}  // namespace viza::connect
