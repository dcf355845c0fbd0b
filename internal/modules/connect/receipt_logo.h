// The receipt logo: the URL chosen from the configuration's logo, the host
// allow-list, the download (a client of its own: 5 s, at most 2 redirects
// each re-checked, 2 MiB of body, 4 megapixels read from the header) and the
// preparation into a grayscale PNG that fits 360 x 180 over white, kept as
// Base64 inside the receipt profile. Logo failures never fail a sync: they
// are one warning and the receipt prints without a logo.
//
// Thread-safety: free functions and an immutable fetcher, callable from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/receipt_profile.h"

namespace viza::connect {

inline constexpr std::chrono::seconds kReceiptLogoTimeout{5};
// Requests made for one download, the first included.
inline constexpr int kReceiptLogoMaxRequests = 3;
inline constexpr std::size_t kReceiptLogoMaxBytes = 2'097'152;
inline constexpr std::int64_t kReceiptLogoMaxPixels = 4'000'000;
inline constexpr int kReceiptLogoMaxWidth = 360;
inline constexpr int kReceiptLogoMaxHeight = 180;

// The configuration's "logo": "urls" maps a size variant ("mobile",
// "desktop") to an object from an image format name to a URL; other value
// kinds are ignored.
struct MediaItem {
  FlexID ID;                // "id"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string URL;          // "url"
  nlohmann::json URLs;      // "urls", as sent
};

// Strict decoding (keys without regard to case); "urls" is kept as sent.
base::Status DecodeJSON(const nlohmann::json& j, MediaItem& v);
void to_json(nlohmann::ordered_json& j, const MediaItem& v);

// The two hosts logos may come from; deployment values by default.
struct ReceiptLogoHosts {
  std::string MediaHost;    // exact match
  std::string StorageHost;  // itself or any subdomain
};
ReceiptLogoHosts DefaultReceiptLogoHosts();

struct ReceiptLogoOptions {
  ReceiptLogoHosts Hosts = DefaultReceiptLogoHosts();
  // For tests: a CA file to trust and connect-to mappings (see
  // base::HttpClientOptions), so a local TLS server can stand in for a host.
  std::string ExtraCaFile;
  std::vector<std::string> ConnectTo;
  // A download's whole time, redirects included.
  std::chrono::milliseconds Timeout = kReceiptLogoTimeout;
};

class ReceiptLogoFetcher {
 public:
  explicit ReceiptLogoFetcher(ReceiptLogoOptions options = {});

  // https, no user information, no explicit port, an allowed host.
  bool Allowed(std::string_view url) const;
  // Downloads and prepares the logo, giving its Base64 PNG text.
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view url) const;

 private:
  ReceiptLogoOptions options_;
};

// The checks and the download with the deployment's hosts.
bool receiptLogoURLAllowed(std::string_view url);
base::Result<std::string> fetchReceiptLogo(const base::Context& ctx, std::string_view url);

// The size a width x height logo is drawn at: fitted into 360 x 180 without
// enlarging, in integer arithmetic, never below 1.
std::pair<int, int> FitReceiptLogo(int width, int height);

// Decodes image bytes (PNG, JPEG, WebP, TIFF, BMP, ICO; not GIF), scales them
// with a Catmull-Rom kernel over white and encodes the grayscale result as a
// PNG. A header of more than 4 megapixels fails with "logo exceeds 4
// megapixels" before any pixel is decoded.
base::Result<std::string> PrepareReceiptLogoPNG(std::string_view bytes);

// The URL to download: "url", unless a "mobile" then "desktop" variant names
// a different one (its first non-empty "png", "webp", "jpeg", "jpg").
std::string ChooseReceiptLogoURL(const MediaItem& logo);

// Prepares the logo inside a freshly fetched profile before it is swapped
// in. Nothing happens without a profile, with "show_logo_on_receipt" off or
// without a logo. The held profile's image is reused when store and chosen
// URL are unchanged; otherwise the logo is downloaded with `fetch`, and a
// failure is the warning "receipt logo unavailable" (the profile keeps the
// cloud's logo keys).
using ReceiptLogoFetch =
    std::function<base::Result<std::string>(const base::Context&, std::string_view url)>;
void prepareReceiptLogo(const base::Context& ctx, std::optional<ReceiptProfile>& fetched,
                        const std::optional<MediaItem>& logo,
                        const std::optional<ReceiptProfile>& held, const ReceiptLogoFetch& fetch,
                        const base::Logger& logger);

}  // namespace viza::connect
