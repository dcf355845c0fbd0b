/*
 * Holds the tax ruleset and receipt profile that receipts read, as decoded values in memory beside
 * a stored copy. The persist calls take fetched JSON, replace the value in memory and then write
 * the store; the hydrate calls go the other way and return the JSON. Logo preparation rewrites the
 * fetched profile in place, so it has to run before that profile is persisted. The shared lock
 * covers only the values in memory, not decoding, downloads or database work.
 */
#include "internal/modules/connect/receipt_config.h"

#include <mutex>
#include <utility>

#include "internal/modules/connect/lenient_json.h"

namespace viza::connect {

namespace {

template <class T>
base::Result<T> FromJSONValue(const base::JSONValue& v) {
  return lenient::DecodeWire<T>(v.Raw());
}

// Takes the encoder's result as it is, so an encoding error passes through to the caller
// unchanged.
base::Result<base::JSONValue> ToJSONValue(const base::Result<std::string>& text) {
  if (!text.ok()) return text.error();
  return base::ParseJSONValue(*text);
}

}  // namespace

ReceiptConfig::ReceiptConfig(store::Store* db, base::Logger logger, ReceiptConfigOptions options)
    : db_(db), logger_(std::move(logger)), fetchLogo_(std::move(options.fetchLogo)) {
  if (!fetchLogo_) fetchLogo_ = fetchReceiptLogo;
}

std::optional<TaxRulesetWire> ReceiptConfig::GetTaxRuleset() const {
  std::shared_lock lock(mu_);
  // The filter is applied on reading; the member keeps the ruleset as it was decoded.
  return EnabledTaxRuleset(taxRuleset_);
}

std::optional<ReceiptProfile> ReceiptConfig::ReceiptProfile() const {
  std::shared_lock lock(mu_);
  return profile_;
}

void ReceiptConfig::PrepareReceiptLogo(const base::Context& ctx, VizaConfig& fetched,
                                       const std::optional<base::JSONValue>& heldProfile) {
  if (!fetched.Profile.has_value() || fetched.Profile->IsNull() || !fetched.Logo.has_value()) {
    return;
  }
  base::Result<connect::ReceiptProfile> profile =
      FromJSONValue<connect::ReceiptProfile>(*fetched.Profile);
  base::Result<MediaItem> logo = FromJSONValue<MediaItem>(*fetched.Logo);
  if (!profile.ok() || !logo.ok()) {
    logger_.Warn("receipt logo unavailable",
                 {{"error", !profile.ok() ? profile.error() : logo.error()}});
    return;
  }
  std::optional<connect::ReceiptProfile> held;
  if (heldProfile.has_value() && !heldProfile->IsNull()) {
    // The held profile is optional help: if it cannot be read, preparation goes on as if there
    // were none.
    if (auto h = FromJSONValue<connect::ReceiptProfile>(*heldProfile); h.ok()) held = *h;
  }
  std::optional<connect::ReceiptProfile> prepared = *std::move(profile);
  // Remembers both logo fields to detect a change. The line break keeps them apart, so text moving
  // from one field to the other still shows. If they end up equal, the fetched JSON is left
  // exactly as it was.
  const std::string before = prepared->LogoImageBase64 + "\n" + prepared->LogoURL;
  prepareReceiptLogo(ctx, prepared, *logo, held, fetchLogo_, logger_);
  if (prepared->LogoImageBase64 + "\n" + prepared->LogoURL == before) return;
  base::Result<base::JSONValue> encoded = ToJSONValue(EncodeReceiptProfile(prepared));
  if (!encoded.ok()) {
    logger_.Warn("receipt logo unavailable", {{"error", encoded.error()}});
    return;
  }
  fetched.Profile = *std::move(encoded);
}

base::Status ReceiptConfig::PersistTaxRuleset(const base::Context& ctx,
                                              const std::optional<base::JSONValue>& tax) {
  // Stays empty for an absent or null ruleset, which then clears the value in memory and is passed
  // on to the store as empty.
  std::optional<TaxRulesetWire> ruleset;
  base::Status decoded;
  if (tax.has_value() && !tax->IsNull()) {
    base::Result<TaxRulesetWire> r = FromJSONValue<TaxRulesetWire>(*tax);
    if (r.ok()) {
      ruleset = *std::move(r);
    } else {
      decoded = base::Wrap(r.error(), "decode tax ruleset");
    }
  }
  {
    // A ruleset that cannot be read is not applied; the stored row stays.
    std::unique_lock lock(mu_);
    taxRuleset_ = ruleset;
  }
  // Returns a decoding error only after the value in memory has been emptied, and before the store
  // is touched.
  BASE_TRY(decoded);
  return persistTaxRuleset(ctx, db_, ruleset);
}

base::Status ReceiptConfig::PersistReceiptProfile(const base::Context& ctx,
                                                  const std::optional<base::JSONValue>& profile) {
  std::optional<connect::ReceiptProfile> held;
  base::Status decoded;
  if (profile.has_value() && !profile->IsNull()) {
    base::Result<connect::ReceiptProfile> r = FromJSONValue<connect::ReceiptProfile>(*profile);
    if (r.ok()) {
      held = *std::move(r);
    } else {
      decoded = base::Wrap(r.error(), "decode receipt profile");
    }
  }
  {
    // As for the ruleset: an unreadable profile is not applied.
    std::unique_lock lock(mu_);
    profile_ = held;
  }
  // Same order as for the ruleset: memory is replaced first, and a decoding error ends the call
  // before the write.
  BASE_TRY(decoded);
  return persistReceiptProfile(ctx, db_, held);
}

std::optional<base::JSONValue> ReceiptConfig::HydrateTaxRuleset(const base::Context& ctx) {
  std::optional<TaxRulesetWire> ruleset = hydrateTaxRuleset(ctx, db_, logger_);
  {
    std::unique_lock lock(mu_);
    // Also assigned when nothing was loaded, so an earlier value in memory does not survive.
    taxRuleset_ = ruleset;
  }
  if (!ruleset.has_value()) return std::nullopt;
  base::Result<base::JSONValue> v = ToJSONValue(EncodeTaxRuleset(*ruleset));
  if (!v.ok()) return std::nullopt;
  return *std::move(v);
}

// The two optional levels differ: an empty outer one means there is no stored answer to use, and
// an empty inner one means the stored answer is "no profile".
std::optional<std::optional<base::JSONValue>> ReceiptConfig::HydrateReceiptProfile(
    const base::Context& ctx) {
  std::optional<std::optional<connect::ReceiptProfile>> stored = hydrateReceiptProfile(ctx, db_);
  // Leaves the profile in memory as it is, unlike the ruleset.
  if (!stored.has_value()) return std::nullopt;
  {
    std::unique_lock lock(mu_);
    profile_ = *stored;
  }
  // Built explicitly, because returning nullopt would empty the outer level and lose the stored
  // "no profile".
  if (!stored->has_value()) return std::optional<base::JSONValue>();
  base::Result<base::JSONValue> v = ToJSONValue(EncodeReceiptProfile(*stored));
  if (!v.ok()) return std::nullopt;
  return std::optional<base::JSONValue>(*std::move(v));
}

}  // namespace viza::connect
