#include "internal/modules/connect/receipt_logo.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/image/image.h"
#include "internal/base/json_read.h"
#include "internal/base/net/http_client.h"
#include "internal/base/strings.h"
#include "internal/config/deployment.h"

namespace viza::connect {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; absent when the URL does not carry it.
std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool HostAllowed(std::string_view host, const ReceiptLogoHosts& hosts) {
  const std::string h = base::ToLowerASCII(host);
  const std::string media = base::ToLowerASCII(hosts.MediaHost);
  const std::string storage = base::ToLowerASCII(hosts.StorageHost);
  if (!media.empty() && h == media) return true;
  if (storage.empty()) return false;
  return h == storage || (h.size() > storage.size() + 1 && h.ends_with("." + storage));
}

bool URLAllowed(std::string_view url, const ReceiptLogoHosts& hosts) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (u == nullptr) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::optional<std::string> scheme = Part(u.get(), CURLUPART_SCHEME);
  if (!scheme.has_value() || base::ToLowerASCII(*scheme) != "https") return false;
  if (Part(u.get(), CURLUPART_USER).has_value() || Part(u.get(), CURLUPART_PASSWORD).has_value()) {
    return false;
  }
  if (Part(u.get(), CURLUPART_PORT).has_value()) return false;
  const std::optional<std::string> host = Part(u.get(), CURLUPART_HOST);
  return host.has_value() && HostAllowed(*host, hosts);
}

// A text entry of an object, or "".
std::string TextAt(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::Status DecodeJSON(const nlohmann::json& j, MediaItem& v) {
  BASE_TRY(base::wire::CheckObject(j, "MediaItem"));
  std::string id = v.ID.String();
  BASE_TRY(ReadFlexID(j, "id", id));
  v.ID = FlexID(std::move(id));
  BASE_TRY(base::wire::ReadString(j, "title", v.Title));
  BASE_TRY(base::wire::ReadString(j, "description", v.Description));
  BASE_TRY(base::wire::ReadString(j, "url", v.URL));
  if (const nlohmann::json* urls = base::wire::Present(j, "urls")) v.URLs = *urls;
  return {};
}

void to_json(nlohmann::ordered_json& j, const MediaItem& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID.String();
  j["title"] = v.Title;
  j["description"] = v.Description;
  j["url"] = v.URL;
  j["urls"] = v.URLs.is_null() ? nlohmann::ordered_json::object() : nlohmann::ordered_json(v.URLs);
}

ReceiptLogoHosts DefaultReceiptLogoHosts() {
  return {config::kReceiptLogoMediaHost, config::kReceiptLogoStorageHost};
}

ReceiptLogoFetcher::ReceiptLogoFetcher(ReceiptLogoOptions options) : options_(std::move(options)) {}

bool ReceiptLogoFetcher::Allowed(std::string_view url) const {
  return URLAllowed(url, options_.Hosts);
}

base::Result<std::string> ReceiptLogoFetcher::Fetch(const base::Context& ctx,
                                                    std::string_view url) const {
  if (!Allowed(url)) return base::Error("unsupported receipt logo host");
  // Counted per download, so the client lives for this one request.
  int requests = 1;
  base::HttpClient client({
      .timeout = options_.Timeout,
      .maxBodyBytes = kReceiptLogoMaxBytes,
      .redirectHook = [&](const base::HttpRequest& next,
                          const base::HttpResponse&) -> base::Status {
        if (requests >= kReceiptLogoMaxRequests || !Allowed(next.url)) {
          return base::Error("unsupported logo redirect");
        }
        ++requests;
        return {};
      },
      .extraCaFile = options_.ExtraCaFile,
      .connectTo = options_.ConnectTo,
  });
  base::Result<base::HttpResponse> resp = client.Do(ctx, {.url = std::string(url)});
  if (!resp.ok()) {
    if (base::Is(resp.error(), base::kResponseTooLarge)) return base::Error("logo exceeds 2 MB");
    return resp.error();
  }
  if (resp->status != 200) return base::Error(fmt::format("logo HTTP {}", resp->status));
  BASE_ASSIGN_OR_RETURN(std::string png, PrepareReceiptLogoPNG(resp->body));
  return base::Base64Encode(png);
}

bool receiptLogoURLAllowed(std::string_view url) {
  return URLAllowed(url, DefaultReceiptLogoHosts());
}

base::Result<std::string> fetchReceiptLogo(const base::Context& ctx, std::string_view url) {
  return ReceiptLogoFetcher().Fetch(ctx, url);
}

std::pair<int, int> FitReceiptLogo(int width, int height) {
  std::int64_t w = width;
  std::int64_t h = height;
  if (w > kReceiptLogoMaxWidth) {
    h = h * kReceiptLogoMaxWidth / w;
    w = kReceiptLogoMaxWidth;
  }
  if (h > kReceiptLogoMaxHeight) {
    w = w * kReceiptLogoMaxHeight / h;
    h = kReceiptLogoMaxHeight;
  }
  return {static_cast<int>(std::max<std::int64_t>(w, 1)),
          static_cast<int>(std::max<std::int64_t>(h, 1))};
}

base::Result<std::string> PrepareReceiptLogoPNG(std::string_view bytes) {
  base::Result<base::Image> decoded = base::DecodeImage(bytes, kReceiptLogoMaxPixels);
  if (!decoded.ok()) {
    if (base::Is(decoded.error(), base::kImageTooLarge)) {
      return base::Error("logo exceeds 4 megapixels");
    }
    return decoded.error();
  }
  const auto [w, h] = FitReceiptLogo(decoded->width, decoded->height);
  BASE_ASSIGN_OR_RETURN(base::Image scaled, base::ResizeCatmullRom(*decoded, w, h));
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < gray.size(); ++i) {
    const std::uint8_t* p = scaled.pixels.data() + i * 4;
    const std::uint32_t a = p[3];
    // Over opaque white, then luma 0.299 / 0.587 / 0.114 in 16-bit fixed point.
    std::array<std::uint32_t, 3> c{};
    for (int k = 0; k < 3; ++k) c[k] = (p[k] * a + 255 * (255 - a) + 127) / 255;
    gray[i] = static_cast<std::uint8_t>((19595 * c[0] + 38470 * c[1] + 7471 * c[2] + 32768) >> 16);
  }
  return base::EncodeGrayPNG(w, h, gray);
}

std::string ChooseReceiptLogoURL(const MediaItem& logo) {
  if (logo.URLs.is_object()) {
    for (std::string_view variant : {"mobile", "desktop"}) {
      auto it = logo.URLs.find(variant);
      if (it == logo.URLs.end() || !it->is_object()) continue;
      for (std::string_view format : {"png", "webp", "jpeg", "jpg"}) {
        std::string candidate = TextAt(*it, format);
        if (candidate.empty()) continue;
        if (candidate != logo.URL) return candidate;
        break;
      }
    }
  }
  return logo.URL;
}

void prepareReceiptLogo(const base::Context& ctx, std::optional<ReceiptProfile>& fetched,
                        const std::optional<MediaItem>& logo,
                        const std::optional<ReceiptProfile>& held, const ReceiptLogoFetch& fetch,
                        const base::Logger& logger) {
  if (!fetched.has_value() || !fetched->Settings.ShowLogoOnReceipt || !logo.has_value()) return;
  const std::string url = ChooseReceiptLogoURL(*logo);
  if (held.has_value() && held->StoreID == fetched->StoreID && held->LogoURL == url &&
      !held->LogoImageBase64.empty()) {
    fetched->LogoURL = held->LogoURL;
    fetched->LogoImageBase64 = held->LogoImageBase64;
    return;
  }
  if (url.empty()) return;
  base::Result<std::string> image = fetch(ctx, url);
  if (!image.ok()) {
    logger.Warn("receipt logo unavailable", {{"error", image.error()}});
    return;
  }
  fetched->LogoURL = url;
  fetched->LogoImageBase64 = *std::move(image);
}

}  // namespace viza::connect
