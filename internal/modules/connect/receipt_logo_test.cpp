#include "internal/modules/connect/receipt_logo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/loopback/server.h"

namespace viza::connect::receipt_logo_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::SizeIs;
using testing::loopback::Response;
using testing::loopback::Server;

// An opaque image of one colour, left half red and right half transparent
// when `halfClear`.
base::Image Picture(int w, int h, bool halfClear = false) {
  base::Image img = base::NewImage(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      const bool clear = halfClear && x >= w / 2;
      p[0] = 255;
      p[1] = 0;
      p[2] = 0;
      p[3] = clear ? 0 : 255;
    }
  }
  return img;
}

std::string PNG(int w, int h, bool halfClear = false) {
  auto png = base::EncodePNG(Picture(w, h, halfClear));
  EXPECT_THAT(png, IsOk());
  return png.ok() ? *png : "";
}

std::string StbWrite(int w, int h, bool jpeg) {
  std::string out;
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<std::size_t>(size));
  };
  base::Image img = Picture(w, h);
  if (jpeg) {
    stbi_write_jpg_to_func(sink, &out, w, h, 4, img.pixels.data(), 90);
  } else {
    stbi_write_bmp_to_func(sink, &out, w, h, 4, img.pixels.data());
  }
  return out;
}

// An icon whose one entry is a PNG.
std::string ICO(int w, int h) {
  const std::string png = PNG(w, h);
  std::string ico("\0\0\1\0\1\0", 6);
  ico += static_cast<char>(w >= 256 ? 0 : w);
  ico += static_cast<char>(h >= 256 ? 0 : h);
  ico += std::string("\0\0\1\0\x20\0", 6);
  for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u}) {
    for (int i = 0; i < 4; ++i) ico += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return ico + png;
}

// A PNG signature and header claiming a size, with no pixel data.
std::string PNGHeader(std::uint32_t w, std::uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    for (int i = 3; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return b + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// The decoded prepared logo.
base::Image Decoded(const std::string& base64) {
  auto png = base::Base64Decode(base64);
  EXPECT_THAT(png, IsOk());
  if (!png.ok()) return {};
  // Colour type 0: one grayscale channel.
  EXPECT_EQ((*png)[25], 0);
  auto img = base::DecodeImage(*png);
  EXPECT_THAT(img, IsOk());
  return img.ok() ? *img : base::Image{};
}

TEST(ReceiptLogoTest, FitsInto360By180WithoutEnlarging) {
  struct Case {
    int w, h, wantW, wantH;
  };
  const Case cases[] = {
      {1000, 500, 360, 180}, {1000, 100, 360, 36},   {200, 400, 90, 180}, {100, 50, 100, 50},
      {360, 180, 360, 180},  {2000, 2000, 180, 180}, {5000, 1, 360, 1},   {1, 5000, 1, 180},
      {400, 50, 360, 45},    {361, 181, 360, 180},   {100, 400, 45, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    EXPECT_EQ(FitReceiptLogo(c.w, c.h), std::make_pair(c.wantW, c.wantH));
  }
}

TEST(ReceiptLogoTest, AllowListNeedsHttpsAnAllowedHostAndNoPortOrUser) {
  ReceiptLogoFetcher f({.Hosts = {"media.example.test", "storage.example.test"}});
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://media.example.test/logo.png", true},
      {"HTTPS://MEDIA.Example.TEST/logo.png", true},
      {"https://storage.example.test/bucket/logo.png", true},
      {"https://bucket.storage.example.test/logo.png", true},
      {"https://a.b.storage.example.test/logo.png", true},
      {"http://media.example.test/logo.png", false},
      {"https://media.example.test:443/logo.png", false},
      {"https://media.example.test:8443/logo.png", false},
      {"https://user@media.example.test/logo.png", false},
      {"https://user:secret@media.example.test/logo.png", false},
      {"https://cdn.media.example.test/logo.png", false},
      {"https://evilstorage.example.test/logo.png", false},
      {"https://storage.example.test.evil.test/logo.png", false},
      {"https://other.test/logo.png", false},
      {"ftp://media.example.test/logo.png", false},
      {"media.example.test/logo.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(f.Allowed(c.url), c.allowed);
  }
  // The deployment's own hosts.
  EXPECT_TRUE(receiptLogoURLAllowed("https://storage.googleapis.com/b/logo.png"));
  EXPECT_TRUE(receiptLogoURLAllowed("https://media.briskoviza.invalid/logo.png"));
  EXPECT_FALSE(receiptLogoURLAllowed("https://example.com/logo.png"));
}

TEST(ReceiptLogoTest, PreparedLogoIsGrayOverWhite) {
  auto png = PrepareReceiptLogoPNG(PNG(720, 90, true));
  ASSERT_THAT(png, IsOk());
  base::Image img = Decoded(base::Base64Encode(*png));
  ASSERT_EQ(img.width, 360);
  ASSERT_EQ(img.height, 45);
  // Red (luma 76) on the left; the transparent right half became white.
  EXPECT_EQ(img.At(10, 20), 0x4C4C4CFFu);
  EXPECT_EQ(img.At(350, 20), 0xFFFFFFFFu);
  EXPECT_THAT(PrepareReceiptLogoPNG(PNGHeader(20000, 20000)),
              HasErrorText("logo exceeds 4 megapixels"));
  EXPECT_THAT(PrepareReceiptLogoPNG("GIF89a\x01\0\x01\0"),
              base::testing::ErrorIs(base::kUnsupportedImage));
}

class ReceiptLogoFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/viza-logo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto certs = testing::loopback::MakeSelfSignedCert(dir_);
    ASSERT_THAT(certs, IsOk());
    ASSERT_THAT(server_.StartTLS(certs->cert, certs->key), IsOk());
    fetcher_ = std::make_unique<ReceiptLogoFetcher>(
        ReceiptLogoOptions{.Hosts = {"localhost", "storage.invalid"},
                           .ExtraCaFile = certs->cert,
                           .ConnectTo = {fmt::format("localhost:443:127.0.0.1:{}", server_.Port())},
                           // A TLS download under a sanitizer on a loaded machine can take
                           // longer than a till's five seconds; the limit is not what is tested.
                           .Timeout = std::chrono::seconds(60)});
  }
  void TearDown() override {
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }

  void Serve(const std::string& path, std::string body, int status = 200,
             base::HttpHeaders headers = {}) {
    server_.Reply(path, status, std::move(body), std::move(headers));
  }
  void Redirect(const std::string& path, const std::string& to) {
    Serve(path, "", 302, {{"Location", to}});
  }

  std::string dir_;
  Server server_;
  std::unique_ptr<ReceiptLogoFetcher> fetcher_;
};

TEST_F(ReceiptLogoFetchTest, DownloadsScalesAndRefusesWhatItMust) {
  std::string exact = PNG(1000, 500);
  exact.resize(kReceiptLogoMaxBytes, '\0');  // trailing bytes after IEND are ignored
  Serve("/wide.png", PNG(1000, 500));
  Serve("/banner.png", PNG(1000, 100));
  Serve("/tall.png", PNG(200, 400));
  Serve("/small.png", PNG(100, 50));
  Serve("/square.png", PNG(2000, 2000));
  Serve("/toolarge.png", PNGHeader(2001, 2000));
  Serve("/exact.png", exact);
  Serve("/over.png", exact + "x");
  Serve("/logo.bmp", StbWrite(300, 30, false));
  Serve("/logo.jpg", StbWrite(400, 100, true));
  Serve("/logo.ico", ICO(64, 32));
  Serve("/logo.gif", "GIF89a\x01\0\x01\0\x80\0\0");
  Serve("/missing.png", "{}", 404);
  Redirect("/r1", "/r2");
  Redirect("/r2", "https://localhost/small.png");
  Redirect("/s1", "/s2");
  Redirect("/s2", "/s3");
  Redirect("/s3", "/small.png");
  Redirect("/away", "https://other.invalid/small.png");
  Redirect("/plain", "http://localhost/small.png");
  Redirect("/ported", fmt::format("https://localhost:{}/small.png", server_.Port()));

  struct Case {
    const char* path;
    int w, h;           // expected size, when it succeeds
    const char* error;  // expected failure, or nullptr
  };
  const Case cases[] = {
      {"/wide.png", 360, 180, nullptr},
      {"/banner.png", 360, 36, nullptr},
      {"/tall.png", 90, 180, nullptr},
      {"/small.png", 100, 50, nullptr},
      {"/square.png", 180, 180, nullptr},
      {"/toolarge.png", 0, 0, "logo exceeds 4 megapixels"},
      {"/exact.png", 360, 180, nullptr},
      {"/over.png", 0, 0, "logo exceeds 2 MB"},
      {"/logo.bmp", 300, 30, nullptr},
      {"/logo.jpg", 360, 90, nullptr},
      {"/logo.ico", 64, 32, nullptr},
      {"/logo.gif", 0, 0, "GIF images are not supported"},
      {"/missing.png", 0, 0, "logo HTTP 404"},
      {"/r1", 100, 50, nullptr},
      {"/s1", 0, 0, "unsupported logo redirect"},
      {"/away", 0, 0, "unsupported logo redirect"},
      {"/plain", 0, 0, "unsupported logo redirect"},
      {"/ported", 0, 0, "unsupported logo redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetcher_->Fetch(base::Background(), std::string("https://localhost") + c.path);
    if (c.error != nullptr) {
      EXPECT_THAT(got, base::testing::HasErrorMessage(::testing::HasSubstr(c.error)));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    base::Image img = Decoded(*got);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
  }
  // Two redirects are followed; the third is refused before it is made.
  EXPECT_EQ(server_.Hits("/s3"), 1);
  EXPECT_EQ(server_.Hits("/small.png"), 2);
  // No credential and none of the cloud client's headers.
  for (const auto& r : server_.Requests()) {
    EXPECT_FALSE(r.headers.Has("Authorization"));
    EXPECT_FALSE(r.headers.Has("X-App-Version"));
    EXPECT_FALSE(r.headers.Has("User-Agent"));
  }
}

TEST_F(ReceiptLogoFetchTest, RefusedURLsSendNoRequest) {
  Serve("/small.png", PNG(100, 50));
  for (std::string url :
       {fmt::format("https://localhost:{}/small.png", server_.Port()),
        std::string("https://user@localhost/small.png"), std::string("http://localhost/small.png"),
        std::string("https://127.0.0.1/small.png"),
        std::string("https://other.invalid/small.png")}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(fetcher_->Fetch(base::Background(), url),
                HasErrorText("unsupported receipt logo host"));
  }
  EXPECT_THAT(server_.Requests(), SizeIs(0));
}

}  // namespace
}  // namespace viza::connect::receipt_logo_test
