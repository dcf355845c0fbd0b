/*
 * Checks how a logo gets into the receipt profile and how the profile and the tax ruleset reach
 * the settings table. The first half calls prepareReceiptLogo directly with a fake download that
 * records the URLs it is asked for. The second half runs StationSync against a fake cloud and a
 * local TLS host: Sync reads the configuration, downloads the logo and stores the rows, and
 * Hydrate on a new StationSync reads them back. Hit counts on the logo host show when an image was
 * reused instead of downloaded.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/modules/connect/receipt_logo.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/testing/loopback/server.h"

namespace viza::connect::receipt_sync_test {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using testing::fakecloud::Reply;

// ---------------------------------------------------------------------------
// The logo step on its own, with a recorded download.

struct LogoCase {
  const char* name;
  // The profile as the cloud sent it; the step edits a copy.
  std::optional<ReceiptProfile> fetched;
  std::optional<MediaItem> logo;
  // The profile kept from before, whose image can be reused when store and URL still match.
  std::optional<ReceiptProfile> held;
  bool fetchFails;
  std::vector<std::string> wantFetched;  // URLs asked for
  std::string wantURL;                   // the profile's logo_url after
  std::string wantImage;                 // the profile's logo_image_base64 after
};

// The defaults give a profile that wants a logo but has none yet, so a table row states only what
// differs from that.
ReceiptProfile ShopProfile(std::string store = "42", bool show = true, std::string url = "",
                           std::string image = "") {
  ReceiptProfile p;
  p.StoreID = std::move(store);
  p.Settings.ShowLogoOnReceipt = show;
  p.LogoURL = std::move(url);
  p.LogoImageBase64 = std::move(image);
  return p;
}

// A null urls stands for a logo without variants, which leaves the plain url as the choice.
MediaItem Logo(std::string url, nlohmann::json urls = nullptr) {
  MediaItem m;
  m.URL = std::move(url);
  m.URLs = std::move(urls);
  return m;
}

// Each row gives the inputs of one decision and what must follow: which URL is requested, if any,
// and which logo keys the profile ends up with. The URL and the image change together on success,
// and both stay as the cloud sent them when the logo is off or the download fails.
TEST(PrepareReceiptLogoTest, ChoosesReusesOrDownloads) {
  // The empty png is skipped, so the webp address is the first usable mobile format and wins over
  // both desktop and the plain url.
  const nlohmann::json variants = {{"mobile", {{"png", ""}, {"webp", "https://m/a.webp"}}},
                                   {"desktop", {{"png", "https://d/a.png"}}}};
  // The mobile address equals the plain url, which moves the choice on to the desktop jpg.
  const nlohmann::json mobileSame = {{"mobile", {{"png", "https://c/a.png"}}},
                                     {"desktop", {{"jpg", "https://d/a.jpg"}}}};
  // A string where the formats object belongs and a number where an address belongs must not stop
  // the search, which goes on to the desktop jpeg.
  const nlohmann::json oddKinds = {{"mobile", "https://x/a.png"},
                                   {"desktop", {{"png", 7}, {"jpeg", "https://d/a.jpeg"}}}};
  const LogoCase cases[] = {
      {"no profile", std::nullopt, Logo("https://c/a.png"), std::nullopt, false, {}, "", ""},
      {"logo switched off keeps the cloud's keys",
       ShopProfile("42", false, "u", "img"),
       Logo("https://c/a.png"),
       std::nullopt,
       false,
       {},
       "u",
       "img"},
      {"no logo", ShopProfile(), std::nullopt, std::nullopt, false, {}, "", ""},
      {"plain url",
       ShopProfile(),
       Logo("https://c/a.png"),
       std::nullopt,
       false,
       {"https://c/a.png"},
       "https://c/a.png",
       "IMG(https://c/a.png)"},
      {"first mobile format wins",
       ShopProfile(),
       Logo("https://c/a.png", variants),
       std::nullopt,
       false,
       {"https://m/a.webp"},
       "https://m/a.webp",
       "IMG(https://m/a.webp)"},
      {"mobile equal to url falls to desktop",
       ShopProfile(),
       Logo("https://c/a.png", mobileSame),
       std::nullopt,
       false,
       {"https://d/a.jpg"},
       "https://d/a.jpg",
       "IMG(https://d/a.jpg)"},
      {"other value kinds are ignored",
       ShopProfile(),
       Logo("https://c/a.png", oddKinds),
       std::nullopt,
       false,
       {"https://d/a.jpeg"},
       "https://d/a.jpeg",
       "IMG(https://d/a.jpeg)"},
      {"unchanged url of the same store is reused",
       ShopProfile(),
       Logo("https://c/a.png"),
       ShopProfile("42", true, "https://c/a.png", "OLD"),
       false,
       {},
       "https://c/a.png",
       "OLD"},
      {"another store downloads",
       ShopProfile("43"),
       Logo("https://c/a.png"),
       ShopProfile("42", true, "https://c/a.png", "OLD"),
       false,
       {"https://c/a.png"},
       "https://c/a.png",
       "IMG(https://c/a.png)"},
      {"held profile without image downloads",
       ShopProfile(),
       Logo("https://c/a.png"),
       ShopProfile("42", true, "https://c/a.png", ""),
       false,
       {"https://c/a.png"},
       "https://c/a.png",
       "IMG(https://c/a.png)"},
      {"a new url downloads",
       ShopProfile(),
       Logo("https://c/b.png"),
       ShopProfile("42", true, "https://c/a.png", "OLD"),
       false,
       {"https://c/b.png"},
       "https://c/b.png",
       "IMG(https://c/b.png)"},
      {"empty url does nothing", ShopProfile(), Logo(""), std::nullopt, false, {}, "", ""},
      {"failed download keeps the cloud's keys",
       ShopProfile("42", true, "cloud-url", ""),
       Logo("https://c/a.png"),
       std::nullopt,
       true,
       {"https://c/a.png"},
       "cloud-url",
       ""},
  };
  for (const LogoCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::vector<std::string> asked;
    ReceiptLogoFetch fetch = [&](const base::Context&,
                                 std::string_view url) -> base::Result<std::string> {
      asked.emplace_back(url);
      if (c.fetchFails) return base::Error("logo HTTP 503");
      return fmt::format("IMG({})", url);
    };
    std::optional<ReceiptProfile> profile = c.fetched;
    prepareReceiptLogo(base::Background(), profile, c.logo, c.held, fetch, log.Logger());
    EXPECT_EQ(asked, c.wantFetched);
    // A failed download gives exactly one log entry; cases that skip or complete the download give
    // none.
    EXPECT_THAT(log.Named("receipt logo unavailable"), SizeIs(c.fetchFails ? 1 : 0));
    // The step must not create a profile where there was none, and the field checks below would
    // dereference an empty optional.
    if (!c.fetched.has_value()) {
      EXPECT_FALSE(profile.has_value());
      continue;
    }
    EXPECT_EQ(profile->LogoURL, c.wantURL);
    EXPECT_EQ(profile->LogoImageBase64, c.wantImage);
  }
}

// ---------------------------------------------------------------------------
// Through StationSync, against the fake cloud and a TLS logo host.

class ReceiptSyncTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    Pair();
    // The certificate is used twice: the host presents it, and the fetcher gets it as an extra CA,
    // so that verifying a self-signed certificate can succeed.
    auto certs = testing::loopback::MakeSelfSignedCert(dir_.string());
    ASSERT_THAT(certs, IsOk());
    ASSERT_THAT(logoHost_.StartTLS(certs->cert, certs->key), IsOk());
    // At 1000 by 500 the image is wider than the 360 pixels the sync test expects, so that test
    // covers scaling down as well.
    auto png = base::EncodePNG(base::NewImage(1000, 500));
    ASSERT_THAT(png, IsOk());
    logoHost_.Reply("/logo.png", 200, *png);
    logoHost_.Reply("/m.png", 200, *png);
    // Answered with status 200, so what fails for this address is the content and not the request.
    logoHost_.Reply("/anim.gif", 200, "GIF89a\x01\0\x01\0\x80\0\0");
    // The logo URLs name localhost without a port, which means 443, while the test server listens
    // on a port of its own. The ConnectTo entry redirects localhost:443 to that port.
    fetcher_ = std::make_unique<ReceiptLogoFetcher>(ReceiptLogoOptions{
        .Hosts = {"localhost", "storage.invalid"},
        .ExtraCaFile = certs->cert,
        .ConnectTo = {fmt::format("localhost:443:127.0.0.1:{}", logoHost_.Port())},
        // A TLS download under a sanitizer on a loaded machine can take
        // longer than a till's five seconds; the limit is not what is tested.
        .Timeout = std::chrono::seconds(60)});
  }
  void TearDown() override {
    logoHost_.Stop();
    CloudFixture::TearDown();
  }

  // A configuration with the given "tax", "receipt_profile" and "logo"
  // members (JSON text; empty leaves the key out).
  void ServeConfig(const std::string& tax, const std::string& profile, const std::string& logo) {
    // The object stays open here so that each optional member can be appended with a leading
    // comma; the closing brace is added when the reply is registered.
    std::string body = R"({"store_id": 42, "store_name": "Corner Shop", "stations": [])";
    if (!tax.empty()) body += R"(, "tax": )" + tax;
    if (!profile.empty()) body += R"(, "receipt_profile": )" + profile;
    if (!logo.empty()) body += R"(, "logo": )" + logo;
    cloud_->Respond("GET", "/v1/api/viza/config/", Reply::JSON(200, body + "}"));
  }

  // A station sync whose logos come from the test's logo host.
  std::unique_ptr<StationSync> NewSync(APIClient* api) {
    // The callback reaches fetcher_ through the fixture at the time of the call, so the sync must
    // not download after the fixture is gone.
    return std::make_unique<StationSync>(
        api, db_.get(), logs_.Logger(),
        StationSyncOptions{.fetchLogo = [this](const base::Context& ctx, std::string_view url) {
          return fetcher_->Fetch(ctx, url);
        }});
  }

  // Gives none on any failed read, a missing row included, so a database error shows up in the
  // caller's own expectation.
  std::optional<std::string> Setting(std::string_view key) {
    std::string value;
    base::Status st =
        db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?", key)
            .Scan(value);
    if (!st.ok()) return std::nullopt;
    return value;
  }

  testing::loopback::Server logoHost_;
  std::unique_ptr<ReceiptLogoFetcher> fetcher_;
};

constexpr char kTax[] = R"({"enabled": true, "is_inclusive": true, "places": 2,
  "rounding_strategy": "half_even_line", "lines": [{"rate": "20", "label": "VAT"}]})";
constexpr char kProfile[] = R"({"store_id": "42", "store_name": "Corner Shop",
  "settings": {"show_logo_on_receipt": true, "auto_print_enabled": true}})";
// The host serves both addresses, so the hit counts tell which one was chosen.
constexpr char kLogo[] = R"({"id": 7, "url": "https://localhost/logo.png",
  "urls": {"mobile": {"png": "https://localhost/m.png"}}})";

// Follows one configuration through a first sync, a repeated sync and a restart, and expects a
// single download for all three.
TEST_F(ReceiptSyncTest, SyncStoresBothRowsAndARestartWithoutTheCloudRestoresThem) {
  ServeConfig(kTax, kProfile, kLogo);
  {
    auto syncer = NewSync(client_.get());
    StationSync& sync = *syncer;
    StationSync* receipt = syncer.get();
    ASSERT_THAT(sync.Sync(base::Background()), IsOk());
    EXPECT_EQ(logoHost_.Hits("/m.png"), 1);
    EXPECT_EQ(logoHost_.Hits("/logo.png"), 0);
    std::optional<ReceiptProfile> profile = receipt->ReceiptProfile();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->LogoURL, "https://localhost/m.png");
    ASSERT_FALSE(profile->LogoImageBase64.empty());
    auto png = base::Base64Decode(profile->LogoImageBase64);
    ASSERT_THAT(png, IsOk());
    auto img = base::DecodeImage(*png);
    ASSERT_THAT(img, IsOk());
    // A width of 1000 scaled to 360 turns the height of 500 into 500 * 360 / 1000 = 180, so the
    // proportions are kept.
    EXPECT_EQ(img->width, 360);
    EXPECT_EQ(img->height, 180);
    // The configuration StationSync holds carries the prepared logo too.
    ASSERT_TRUE(sync.GetConfig().has_value());
    EXPECT_EQ(sync.GetConfig()->Profile->LogoImageBase64, profile->LogoImageBase64);
    // The row must be exactly the encoded profile held in memory, prepared logo included, since a
    // restart has only the row to go on.
    EXPECT_EQ(Setting(kReceiptProfileSetting), *EncodeReceiptProfile(profile));
    ASSERT_TRUE(receipt->GetTaxRuleset().has_value());
    EXPECT_EQ(Setting(kTaxRulesetSetting), *EncodeTaxRuleset(*receipt->GetTaxRuleset()));

    // The same logo URL of the same store is not fetched again.
    ASSERT_THAT(sync.Sync(base::Background()), IsOk());
    EXPECT_EQ(logoHost_.Hits("/m.png"), 1);
    EXPECT_EQ(receipt->ReceiptProfile()->LogoImageBase64, profile->LogoImageBase64);
  }
  const std::string storedProfile = *Setting(kReceiptProfileSetting);

  // The first sync is already out of scope; it was given a raw pointer to the database, which
  // becomes invalid here. With the cloud gone too, the restarted sync can learn its state only
  // from the stored rows.
  cloud_.reset();
  db_.reset();
  OpenDB();
  auto restartedSync = NewSync(client_.get());
  StationSync& sync = *restartedSync;
  StationSync* restarted = restartedSync.get();
  ASSERT_THAT(sync.Hydrate(base::Background()), IsOk());
  ASSERT_TRUE(restarted->ReceiptProfile().has_value());
  EXPECT_EQ(*EncodeReceiptProfile(restarted->ReceiptProfile()), storedProfile);
  ASSERT_TRUE(restarted->GetTaxRuleset().has_value());
  EXPECT_TRUE(restarted->GetTaxRuleset()->IsInclusive);
  EXPECT_EQ(restarted->GetTaxRuleset()->Lines[0].Rate, "20");
  ASSERT_TRUE(sync.GetConfig().has_value());
  EXPECT_EQ(sync.GetConfig()->Profile->LogoImageBase64,
            restarted->ReceiptProfile()->LogoImageBase64);
  // Still the one download of the first sync: the image came from the row.
  EXPECT_EQ(logoHost_.Hits("/m.png"), 1);
}

// The steps share one database and run in order, so they also show that a configuration replaces
// the rows of the one before. The step without tax expects no tax row although the full step has
// just stored one, and the step without a profile expects null in a row that held a profile.
TEST_F(ReceiptSyncTest, EachConfigurationLeavesItsRowsAndTheNextStart) {
  struct Step {
    const char* name;
    std::string tax, profile, logo;
    std::optional<std::string> wantTaxRow;  // "" for any stored value
    std::string wantProfileRow;             // a part of the stored text
    bool wantTaxApplied;
    bool wantProfile;
    bool wantImage;
    int wantWarnings;  // "receipt logo unavailable"
  };
  // A disabled ruleset still gets its row, but GetTaxRuleset must not return it.
  const std::string disabled = R"({"enabled": false, "lines": [{"rate": "5"}]})";
  // The empty settings leave the logo switched off, so the cloud's own image must survive although
  // the configuration also offers a logo.
  const std::string hidden =
      R"({"store_id": "42", "logo_image_base64": "Q0xPVUQ=", "settings": {}})";
  const std::string gif = R"({"url": "https://localhost/anim.gif"})";
  const Step steps[] = {
      {"full", kTax, kProfile, kLogo, "", "\"logo_image_base64\":", true, true, true, 0},
      {"no tax", "", kProfile, kLogo, std::nullopt, "\"logo_url\":", false, true, true, 0},
      {"disabled tax", disabled, kProfile, kLogo, "", "\"store_id\":\"42\"", false, true, true, 0},
      {"no profile", kTax, "", kLogo, "", "null", true, false, false, 0},
      {"logo off keeps the cloud's image", kTax, hidden, kLogo, "", "\"Q0xPVUQ=\"", true, true,
       true, 0},
      {"gif logo", kTax, kProfile, gif, "", "\"store_id\":\"42\"", true, true, false, 1},
  };
  // The log is shared by all steps, so the count is a running total: 0 through the first five
  // steps, then 1 after the gif.
  int warnings = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ServeConfig(s.tax, s.profile, s.logo);
    auto receipt = NewSync(client_.get());
    ASSERT_THAT(receipt->Sync(base::Background()), IsOk());
    warnings += s.wantWarnings;
    EXPECT_THAT(logs_.Named("receipt logo unavailable"), SizeIs(warnings));

    std::optional<std::string> taxRow = Setting(kTaxRulesetSetting);
    EXPECT_EQ(taxRow.has_value(), s.wantTaxRow.has_value());
    std::optional<std::string> profileRow = Setting(kReceiptProfileSetting);
    ASSERT_TRUE(profileRow.has_value());
    EXPECT_THAT(*profileRow, HasSubstr(s.wantProfileRow));

    // What the next start holds.
    auto next = NewSync(nullptr);
    ASSERT_THAT(next->Hydrate(base::Background()), IsOk());
    // The running sync and the restarted one must agree, so a value that was applied but not
    // stored shows up here.
    for (StationSync* r : {receipt.get(), next.get()}) {
      EXPECT_EQ(r->GetTaxRuleset().has_value(), s.wantTaxApplied);
      EXPECT_EQ(r->ReceiptProfile().has_value(), s.wantProfile);
      if (r->ReceiptProfile().has_value()) {
        EXPECT_EQ(!r->ReceiptProfile()->LogoImageBase64.empty(), s.wantImage);
      }
    }
  }
}

}  // namespace
}  // namespace viza::connect::receipt_sync_test
