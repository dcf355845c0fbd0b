/*
 * Checks the version, URL, digest and file name rules on plain text, then runs fetches and
 * downloads against loopback servers. The fixture starts one TLS server, which the client trusts,
 * and one plain HTTP server that serves as a forbidden destination. Hit counts on the servers show
 * which requests were made, and file checks show what a download left on disk. Expected error
 * texts are mostly matched in full, so rewording a message or a wrap prefix breaks these tests.
 */
#include "internal/modules/updater/manifest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/testing/loopback/server.h"

namespace viza::updater::manifest_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using testing::loopback::Request;
using testing::loopback::Response;
using testing::loopback::Server;

TEST(VersionTest, ParseForms) {
  auto v = ParseVersion("v1.4.6+build.7");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Minor, 4u);
  EXPECT_EQ(v->Patch, 6u);
  EXPECT_EQ(v->Prerelease, "");
  // Covers three rules at once: leading zeros are accepted, only the first dash starts the
  // pre-release, and the dash in "meta-y" belongs to the dropped build text.
  v = ParseVersion("01.02.03-rc.1-x+meta-y");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Prerelease, "rc.1-x");

  EXPECT_THAT(ParseVersion("1.4"), HasErrorText("invalid version \"1.4\": expected M.m.p"));
  EXPECT_THAT(ParseVersion("v1.2.3.4-rc"),
              HasErrorText("invalid version \"1.2.3.4\": expected M.m.p"));
  EXPECT_THAT(ParseVersion("1.x.3"),
              HasErrorText("invalid minor version \"x\": parse integer \"x\": invalid syntax"));
}

TEST(VersionTest, Ordering) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  // Equal versions must give false in either spelling, or an up-to-date install would be offered
  // its own version. Several pairs appear in both directions to catch a comparison that answers
  // true both ways.
  const Case cases[] = {
      {"1.4.7", "v1.4.6", true},
      {"v1.4.7", "v1.4.6", true},
      {"1.4.6", "v1.4.6", false},
      {"1.4.5", "v1.4.6", false},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.4.6-rc.1", "1.4.6", false},
      {"1.4.6", "1.4.6-rc.1", true},
      // Numeric pre-release fields compare as numbers: rc.10 follows rc.9.
      {"1.4.6-rc.10", "1.4.6-rc.9", true},
      {"1.4.6-rc.9", "1.4.6-rc.10", false},
      {"1.4.6-rc.2", "1.4.6-rc.02", false},
      {"1.4.6-beta", "1.4.6-alpha", true},
      {"1.4.6-alpha.1", "1.4.6-alpha", true},
      {"1.4.6-alpha", "1.4.6-alpha.1", false},
      {"1.4.6-alpha.beta", "1.4.6-alpha.1", true},
      {"1.4.6-rc.1", "1.4.6-rc.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " vs " + c.local);
    EXPECT_EQ(IsNewer(ParseVersion(c.remote).value(), ParseVersion(c.local).value()), c.newer);
  }
}

// Matching ignores case, and a marker counts in any pre-release field, not just the first.
TEST(VersionTest, DevelopmentBuilds) {
  for (const char* v : {"dev", "0.0.0", "v0.0.0-local", "1.2.3-dev", "1.2.3-rc.1.dirty",
                        "1.2.3-5-gabc-DIRTY", "DEV"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(IsDevBuild(v));
  }
  // Near misses: build text is ignored, and "devel" merely begins with "dev".
  for (const char* v : {"1.2.3+dirty", "1.2.3-rc.1", "v1.4.6", "1.2.3-devel"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(IsDevBuild(v));
  }
}

// The accepted forms fix the limits of the rule: any case of the scheme, a port, a query, IP
// literals, and a '#' with nothing after it.
TEST(RulesTest, UpdateURL) {
  for (const char* ok : {"https://media.example.com/downloads/viza/latest.json",
                         "HTTPS://media.example.com:8443/x?y=1", "https://127.0.0.1/x",
                         "https://[::1]:443/x", "https://h/x#"}) {
    SCOPED_TRACE(ok);
    EXPECT_THAT(CheckUpdateURL(ok), IsOk());
  }
  // Each entry breaks a different part of the parse, among them an '@' with no user name, a port
  // without a host, and a backslash that could hide the real host.
  for (const char* bad :
       {"http://media.example.com/x", "https://user:pw@media.example.com/x", "https://@h/x",
        "https://h/x#frag", "https:///x", "https://:443/x", "ftp://h/x", "/downloads/x", "",
        "https://h x/", "https:h/x", "https://h\\@evil/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(CheckUpdateURL(bad), ErrorIs(kBadUpdateURL));
    EXPECT_THAT(CheckUpdateURL(bad),
                HasErrorText("update URL must be absolute HTTPS without credentials or fragment"));
  }
}

TEST(RulesTest, DigestAndFileName) {
  EXPECT_THAT(CheckSHA256(std::string(64, 'a')), IsOk());
  // One character short, one too long, upper case, a letter just past 'f', and empty.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(CheckSHA256(bad), HasErrorText("update SHA-256 must contain exactly 64 lowercase "
                                               "hexadecimal characters"));
  }

  EXPECT_THAT(CheckArtifactFileName("setup.exe"), IsOk());
  struct Case {
    const char* name;
    const char* text;
  };
  // "..exe" matches two rules and pins their order: the ".." message wins over the leading dot.
  for (const Case& c : {
           Case{"", "empty artifact file name"},
           Case{"a/b.exe", "artifact file name \"a/b.exe\" contains a path separator"},
           Case{"a\\b.exe", "artifact file name \"a\\\\b.exe\" contains a path separator"},
           Case{"x..y.exe", "artifact file name \"x..y.exe\" contains \"..\""},
           Case{"..exe", "artifact file name \"..exe\" contains \"..\""},
           Case{".setup.exe", "artifact file name \".setup.exe\" starts with a dot"},
           Case{"C:setup.exe", "artifact file name \"C:setup.exe\" is not a bare file name"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CheckArtifactFileName(c.name), HasErrorText(c.text));
  }
}

// Decoding and validation are separate steps, so a decoded manifest can be altered here and
// validated again.
TEST(ManifestTest, DecodesLenientlyAndValidatesEveryEntry) {
  const std::string sha(64, 'b');
  // Key spellings are mixed on purpose, and "extra" must be ignored although it is a number.
  auto m = DecodeManifest(R"({"VERSION":"1.5.0","releasedate":"2024-05-01","extra":1,
    "Platforms":{"linux":{"URL":"https://h/setup.sh","FILENAME":"setup.sh",
    "fileSizeHuman":"12 MB","sha256":")" +
                          sha + R"("}}})");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Version, "1.5.0");
  EXPECT_EQ(m->ReleaseDate, "2024-05-01");
  ASSERT_EQ(m->Platforms.count("linux"), 1u);
  EXPECT_EQ(m->Platforms["linux"].URL, "https://h/setup.sh");
  EXPECT_EQ(m->Platforms["linux"].FileSizeHuman, "12 MB");
  EXPECT_THAT(m->Validate(), IsOk());

  // With no platforms at all, decoding succeeds and gives an empty map.
  auto empty = DecodeManifest(R"({"version":"1.0.0"})");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Platforms.empty());

  m->Platforms["linux"].SHA256 = std::string(64, 'B');
  EXPECT_THAT(m->Validate(), HasErrorText("platform \"linux\": update SHA-256 must contain "
                                          "exactly 64 lowercase hexadecimal characters"));
  // Restores the good digest first; "linux" sorts before "other", so its error would otherwise be
  // reported instead.
  m->Platforms["linux"].SHA256 = sha;
  m->Platforms["other"] = {"http://h/x", "x.exe", "", sha};
  EXPECT_THAT(m->Validate(), HasErrorText("platform \"other\" URL: update URL must be absolute "
                                          "HTTPS without credentials or fragment"));
  // Leniency stops at the type: a number is not turned into text.
  EXPECT_THAT(DecodeManifest(R"({"version":5})"),
              HasErrorText("json: cannot read version as text: 5"));
}

// A TLS update host with a certificate the client trusts.
class UpdateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("viza-updater-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto cert = testing::loopback::MakeSelfSignedCert(dir_.string());
    ASSERT_THAT(cert, IsOk());
    ASSERT_THAT(tls_.StartTLS(cert->cert, cert->key), IsOk());
    ASSERT_THAT(plain_.Start(), IsOk());
    // The certificate is self-signed, so without this every TLS request would fail verification.
    client_.extraCaFile = cert->cert;
    // The "updates" directory is not created here; DownloadArtifactTo has to make it.
    target_ = (dir_ / "updates" / "setup.sh").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  // tls_ is the legitimate host; plain_ answers over http and should receive no requests.
  Server tls_, plain_;
  base::HttpClientOptions client_;
  std::string target_;
};

// The altered and shortened bodies further down are built from this text, 25 bytes long.
const std::string kPayload = "#!/bin/sh\necho installed\n";
// sha256 of kPayload.
std::string PayloadSHA() {
  std::string p = (fs::temp_directory_path() / ("viza-sha-" + std::to_string(::getpid()))).string();
  std::ofstream(p, std::ios::binary) << kPayload;
  // The expected digest comes from FileSHA256, so the download tests compare its result with the
  // one computed while chunks arrive.
  std::string sha = FileSHA256(p).value();
  fs::remove(p);
  return sha;
}

// The manifest must name an https URL and a valid digest, because FetchManifest validates before
// it returns.
TEST_F(UpdateHostTest, FetchManifestOverHTTPS) {
  const std::string sha = PayloadSHA();
  tls_.Reply("/downloads/viza/latest.json", 200,
             R"({"version":"1.5.0","platforms":{"linux":{"url":")" + tls_.URL("/setup.sh") +
                 R"(","fileName":"setup.sh","sha256":")" + sha + R"("}}})");
  auto m =
      FetchManifest(base::Background(), tls_.URL("/downloads/viza/latest.json"), "v1.4.6", client_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Version, "1.5.0");
  // Checked before reading entry 0, and it shows that one fetch makes one request.
  ASSERT_EQ(tls_.Requests().size(), 1u);
  EXPECT_EQ(tls_.Requests()[0].headers.Get("User-Agent"), "BriskoViza/v1.4.6");

  // No reply is registered on plain_: the URL is refused before anything is sent.
  EXPECT_THAT(FetchManifest(base::Background(), plain_.URL("/m.json"), "v1", client_),
              HasErrorText("manifest URL: update URL must be absolute HTTPS without credentials "
                           "or fragment"));
}

TEST_F(UpdateHostTest, FetchManifestFailures) {
  plain_.Reply("/m.json", 200, "{}");
  // The first URL is fine and only the redirect target breaks the rule, so this exercises the
  // redirect hook.
  tls_.Reply("/to-http", 302, "", {{"Location", plain_.URL("/m.json")}});
  tls_.Reply("/missing", 404, "no");
  tls_.Reply("/garbage", 200, "{not json");
  // Decodes without error and fails in Validate: the digest has the right length but upper-case
  // letters.
  tls_.Reply("/bad-digest", 200,
             R"({"version":"1.5.0","platforms":{"linux":{"url":"https://h/s","fileName":"s",)"
             R"("sha256":")" +
                 std::string(64, 'F') + R"("}}})");
  struct Case {
    const char* path;
    std::string text;
  };
  // The prefixes tell the stages apart: "fetch manifest" for the request, "invalid manifest" for
  // validation, while a bad status has no prefix.
  for (const Case& c : {
           Case{"/to-http",
                "fetch manifest: update URL must be absolute HTTPS without "
                "credentials or fragment"},
           Case{"/missing", "manifest returned HTTP 404"},
           Case{"/bad-digest",
                "invalid manifest: platform \"linux\": update SHA-256 must "
                "contain exactly 64 lowercase hexadecimal characters"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(FetchManifest(base::Background(), tls_.URL(c.path), "v1", client_),
                HasErrorText(c.text));
  }
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_THAT(FetchManifest(base::Background(), tls_.URL("/garbage"), "v1", client_),
              HasErrorMessage(::testing::StartsWith("decode manifest: parse json: ")));
  // The redirect must be refused before it is followed, not after the answer arrives.
  EXPECT_EQ(plain_.Hits("/m.json"), 0);
}

TEST_F(UpdateHostTest, VerifiedDownloadAndReuse) {
  const std::string sha = PayloadSHA();
  tls_.Reply("/setup.sh", 200, kPayload);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got = DownloadArtifactTo(
      base::Background(), tls_.URL("/setup.sh"), sha, target_,
      [&](int64_t w, int64_t t) { progress.emplace_back(w, t); }, client_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, target_);
  EXPECT_EQ(base::ReadFile(target_).value(), kPayload);
  EXPECT_FALSE(fs::exists(target_ + ".partial"));
  ASSERT_GE(progress.size(), 2u);  // the first write, then the final counts
  const int64_t size = static_cast<int64_t>(kPayload.size());
  // The final report carries the full count, and written equals total because the server declared
  // the length.
  EXPECT_EQ(progress.back(), std::make_pair(size, size));

  // A verified file is reused without a request or progress.
  progress.clear();
  ASSERT_THAT(DownloadArtifactTo(
                  base::Background(), tls_.URL("/setup.sh"), sha, target_,
                  [&](int64_t w, int64_t t) { progress.emplace_back(w, t); }, client_),
              IsOk());
  // Still 1 after two calls: the second found the matching digest on disk and sent nothing.
  EXPECT_EQ(tls_.Hits("/setup.sh"), 1);
  EXPECT_TRUE(progress.empty());
}

// Every failure must leave neither a target nor a partial file, whichever stage it happens in.
TEST_F(UpdateHostTest, BadDownloadsLeaveNothingBehind) {
  const std::string sha = PayloadSHA();
  // A complete, well-formed answer with extra bytes; only the digest can catch it.
  tls_.Reply("/tampered", 200, kPayload + "rm -rf ~\n");
  // Declares 25 bytes but sends 10. The failure must come from the transfer, "download: ", and not
  // from the checksum.
  tls_.Reply("/truncated", 200, kPayload.substr(0, 10),
             {{"Content-Length", std::to_string(kPayload.size())}});
  tls_.Reply("/to-http", 302, "", {{"Location", plain_.URL("/setup.sh")}});
  tls_.Reply("/gone", 500, "oops");
  // The right bytes are offered over http, so following the redirect would succeed; only the URL
  // rule prevents it.
  plain_.Reply("/setup.sh", 200, kPayload);

  struct Case {
    const char* path;
    std::string prefix;
  };
  for (const Case& c : {
           Case{"/tampered", "checksum mismatch: got "},
           Case{"/truncated", "download: "},
           Case{"/to-http",
                "download: update URL must be absolute HTTPS without credentials "
                "or fragment"},
           Case{"/gone", "download returned HTTP 500"},
       }) {
    SCOPED_TRACE(c.path);
    // An earlier, different file at the target must not survive as if verified.
    std::ofstream(target_ + ".partial") << "stale";
    // A null progress function is allowed; the download then reports nothing.
    auto got =
        DownloadArtifactTo(base::Background(), tls_.URL(c.path), sha, target_, nullptr, client_);
    EXPECT_THAT(got, HasErrorMessage(::testing::StartsWith(c.prefix)));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(target_ + ".partial"));
  }
  auto tampered =
      DownloadArtifactTo(base::Background(), tls_.URL("/tampered"), sha, target_, nullptr, client_);
  // The loop compared only the start of this message; here its end must name the expected digest.
  EXPECT_THAT(tampered.error().Message(), ::testing::EndsWith(", want " + sha));
  // Neither the redirect nor its valid payload was ever requested.
  EXPECT_EQ(plain_.Hits("/setup.sh"), 0);

  EXPECT_THAT(DownloadArtifactTo(base::Background(), plain_.URL("/setup.sh"), sha, target_, nullptr,
                                 client_),
              ErrorIs(kBadUpdateURL));
  // The digest's form is checked before any request, so "/x" needs no reply.
  EXPECT_THAT(
      DownloadArtifactTo(base::Background(), tls_.URL("/x"), "ABC", target_, nullptr, client_),
      ErrorIs(kBadSHA256));
}

// The total must be -1 in every report, the final one included, even though the full size is known
// by then.
TEST_F(UpdateHostTest, UnknownLengthReportsMinusOne) {
  const std::string sha = PayloadSHA();
  // A chunked body: the declared length is unknown.
  std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kPayload.size(), kPayload);
  // The body is already framed by hand: the size in hex (19 for 25 bytes), the data, then the
  // closing zero chunk.
  tls_.Reply("/chunked", 200, chunked, {{"Transfer-Encoding", "chunked"}});
  std::vector<int64_t> totals;
  ASSERT_THAT(DownloadArtifactTo(
                  base::Background(), tls_.URL("/chunked"), sha, target_,
                  [&](int64_t, int64_t t) { totals.push_back(t); }, client_),
              IsOk());
  // Without this the loop below would pass even if progress was never reported.
  ASSERT_FALSE(totals.empty());
  for (int64_t t : totals) EXPECT_EQ(t, -1);
}

}  // namespace
}  // namespace viza::updater::manifest_test
