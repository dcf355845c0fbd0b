/*
 * Decides what self-update may fetch and install, then fetches it. Every URL, including each
 * redirect target, passes CheckUpdateURL, and a manifest reaches FetchManifest's caller only after
 * it was decoded and Validate accepted its entries. Version texts are parsed and ordered apart
 * from any network use. A download streams through one callback that feeds the partial file and
 * the running digest together, and the file is committed to its target only after that digest
 * equals the expected one.
 */
#include "internal/modules/updater/manifest.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"

namespace viza::updater {

namespace fs = std::filesystem;

namespace {

// ASCII digits only, whatever the locale. Empty text gives false, so an empty pre-release field is
// compared as text, and callers that allow an empty port test for that themselves.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads errno when it runs, so call it directly after the failing system call, before another one
// can overwrite the value.
base::Error ErrnoError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// curl's reading of the URL must agree: https with a host.
bool CurlAgrees(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Start as null because the && chain below can stop early; the frees then run on whatever was
    // filled in.
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    // CURLUE_NO_USER is the wanted answer here: a URL in which curl finds a user name is refused
    // even if the hand-written parser saw none.
    ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         base::EqualFoldASCII(scheme, "https") &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
         curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER;
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
  }
  curl_url_cleanup(u);
  return ok;
}

// Incremental SHA-256 whose failures stick: any OpenSSL error drops the context, later Updates do
// nothing and HexDigest returns nullopt. Callers may therefore feed all their data and check once
// at the end.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(std::string_view data) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) ctx_.reset();
  }
  // Call once, after the last Update: finalizing ends the digest, and the context is not
  // initialized again.
  std::optional<std::string> HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::nullopt;
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Installed as the redirect hook of both clients, so an https start cannot be led on to http or to
// a URL with credentials. The response that caused the redirect plays no part.
base::Status RedirectRule(const base::HttpRequest& next, const base::HttpResponse&) {
  return CheckUpdateURL(next.url);
}

// A missing key and a JSON null both become empty text; any other non-text value is an error that
// quotes it, so {"version":5} fails with "cannot read version as text: 5". Empty required fields
// are left for Validate to refuse.
base::Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Error(fmt::format("json: cannot read {} as text: {}", key, v->dump()));
  }
  return v->get<std::string>();
}

}  // namespace

// Takes the URL apart by hand, then asks curl to confirm. Every failure returns the same
// kBadUpdateURL, so callers can match on it but not learn which rule was broken.
base::Status CheckUpdateURL(std::string_view url) {
  const base::Error bad(kBadUpdateURL);
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return bad;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !base::EqualFoldASCII(url.substr(0, colon), "https"))
    return bad;
  std::string_view rest = url.substr(colon + 1);
  // Refuses "https:h/x", which has the right scheme but no authority part.
  if (!rest.starts_with("//")) return bad;
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#', or at the end of the URL, so an '@' in a path
  // or query is not mistaken for credentials.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return bad;
  std::string_view host = authority;
  // An IPv6 literal is full of colons, so its port must be looked for after the bracket.
  // "[::1]:443" splits into host "::1" and the remainder ":443"; a bare ":" with no digits is
  // accepted too.
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after[0] == ':' && (after.size() == 1 || AllDigits(after.substr(1))))) {
      return bad;
    }
    host = host.substr(1, close - 1);
  } else if (size_t p = host.rfind(':'); p != std::string_view::npos) {
    std::string_view port = host.substr(p + 1);
    if (!port.empty() && !AllDigits(port)) return bad;
    host = host.substr(0, p);
  }
  if (host.empty()) return bad;
  if (size_t hash = url.find('#'); hash != std::string_view::npos && hash + 1 < url.size()) {
    return bad;
  }
  if (!CurlAgrees(std::string(url))) return bad;
  return {};
}

// Upper-case digits are refused rather than folded, because the digest is later compared byte for
// byte with the lower-case output of HexDigest.
base::Status CheckSHA256(std::string_view digest) {
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return base::Error(kBadSHA256);
  }
  return {};
}

// The order of the checks decides the message: "..exe" is reported for containing ".." and not for
// its leading dot. Both kinds of slash are refused on every platform.
base::Status CheckArtifactFileName(std::string_view name) {
  if (name.empty()) return base::Error("empty artifact file name");
  const std::string q = base::Quote(name);
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return base::Error(fmt::format("artifact file name {} contains a path separator", q));
  }
  if (name.find("..") != std::string_view::npos) {
    return base::Error(fmt::format("artifact file name {} contains {}", q, base::Quote("..")));
  }
  if (name.front() == '.')
    return base::Error(fmt::format("artifact file name {} starts with a dot", q));
  // A drive prefix ("C:setup.exe") is not part of a Windows base name.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return base::Error(fmt::format("artifact file name {} is not a bare file name", q));
  }
  return {};
}

// Stops at the first bad entry. Platforms is a sorted map, so with several bad entries the one
// with the smallest key is reported. A manifest without platforms passes, and the version, date,
// notes and human-readable size are not checked.
base::Status Manifest::Validate() const {
  for (const auto& [platform, entry] : Platforms) {
    const std::string q = base::Quote(platform);
    if (base::Status st = CheckUpdateURL(entry.URL); !st.ok()) {
      return base::Wrap(st.error(), fmt::format("platform {} URL", q));
    }
    if (base::Status st = CheckSHA256(entry.SHA256); !st.ok()) {
      return base::Wrap(st.error(), fmt::format("platform {}", q));
    }
    if (base::Status st = CheckArtifactFileName(entry.FileName); !st.ok()) {
      return base::Wrap(st.error(), fmt::format("platform {}", q));
    }
  }
  return {};
}

// Fails on the first member of the wrong JSON type and then returns no partial manifest. Platform
// names are stored as spelled, unlike the member names, which match in any case.
base::Result<Manifest> DecodeManifest(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSON(text));
  if (!doc.is_object()) return base::Error("json: manifest is not an object");
  Manifest m;
  BASE_ASSIGN_OR_RETURN(m.Version, TextMember(doc, "version"));
  BASE_ASSIGN_OR_RETURN(m.ReleaseDate, TextMember(doc, "releaseDate"));
  BASE_ASSIGN_OR_RETURN(m.ReleaseNotes, TextMember(doc, "releaseNotes"));
  const nlohmann::json* platforms = base::FindMember(doc, "platforms");
  // An absent "platforms" and an explicit null both leave the map empty; any other non-object is
  // an error.
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return base::Error("json: platforms is not an object");
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      if (!it->is_object()) {
        return base::Error(
            fmt::format("json: platform {} is not an object", base::Quote(it.key())));
      }
      PlatformEntry e;
      BASE_ASSIGN_OR_RETURN(e.URL, TextMember(*it, "url"));
      BASE_ASSIGN_OR_RETURN(e.FileName, TextMember(*it, "fileName"));
      BASE_ASSIGN_OR_RETURN(e.FileSizeHuman, TextMember(*it, "fileSizeHuman"));
      BASE_ASSIGN_OR_RETURN(e.SHA256, TextMember(*it, "sha256"));
      m.Platforms[it.key()] = std::move(e);
    }
  }
  return m;
}

// Peels the text from the outside in: leading "v", build text, pre-release, then the three
// numbers. Leading zeros are accepted, so "01.02.03" reads as 1.2.3.
base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("v")) s.remove_prefix(1);
  // The build text must go before the dash is looked for, or a dash inside it would start a
  // pre-release: "1.2.3+meta-y" has none.
  s = s.substr(0, s.find('+'));
  Version v;
  // Splits at the first dash only, so "1.2.3-rc.1-x" keeps "rc.1-x" whole.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.Prerelease = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "1..3" still yields three parts and fails as an invalid minor
  // version instead of a wrong count.
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return base::Error(fmt::format("invalid version {}: expected M.m.p", base::Quote(s)));
  }
  const char* names[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    // Parsed as int64_t, so a number above that range is an error although the fields are
    // unsigned.
    base::Result<int64_t> n = base::ParseInt(parts[i]);
    if (n.ok() && *n < 0)
      n = base::Error(fmt::format("parse integer {}: out of range", base::Quote(parts[i])));
    if (!n.ok()) {
      return base::Wrap(n.error(),
                        fmt::format("invalid {} version {}", names[i], base::Quote(parts[i])));
    }
    *fields[i] = static_cast<uint64_t>(*n);
  }
  return v;
}

namespace {

// Semantic-version precedence of two pre-release texts: <0, 0 or >0.
int ComparePrerelease(std::string_view a, std::string_view b) {
  // Cuts the first dot-separated field off s and leaves the remainder, or nothing after the last
  // field.
  auto next = [](std::string_view& s) {
    size_t dot = s.find('.');
    std::string_view field = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return field;
  };
  bool moreA = true, moreB = true;
  while (moreA && moreB) {
    // Must be read before next() consumes the fields: they tell whether another field follows the
    // current one.
    moreA = a.find('.') != std::string_view::npos;
    moreB = b.find('.') != std::string_view::npos;
    std::string_view fa = next(a), fb = next(b);
    const bool na = AllDigits(fa), nb = AllDigits(fb);
    int c = 0;
    if (na && nb) {
      while (fa.size() > 1 && fa.front() == '0') fa.remove_prefix(1);
      while (fb.size() > 1 && fb.front() == '0') fb.remove_prefix(1);
      // Compares digit strings of any length without converting them, so nothing can overflow.
      // With leading zeros gone the longer one is larger: "10" beats "9", and "02" equals "2".
      c = fa.size() != fb.size() ? (fa.size() < fb.size() ? -1 : 1) : fa.compare(fb);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric fields come first
    } else {
      c = fa.compare(fb);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // Reached when all paired fields were equal. For "alpha.1" against "alpha" the first pass leaves
  // moreA true and moreB false, so the result is 1.
  if (moreA == moreB) return 0;
  return moreA ? 1 : -1;  // more fields win when the others are equal
}

}  // namespace

bool IsNewer(const Version& remote, const Version& local) {
  if (remote.Major != local.Major) return remote.Major > local.Major;
  if (remote.Minor != local.Minor) return remote.Minor > local.Minor;
  if (remote.Patch != local.Patch) return remote.Patch > local.Patch;
  // A release outranks its own pre-releases: 1.4.6 is newer than 1.4.6-rc.1, never the reverse.
  // Two plain releases with equal numbers give false.
  if (remote.Prerelease.empty() || local.Prerelease.empty()) {
    return remote.Prerelease.empty() && !local.Prerelease.empty();
  }
  return ComparePrerelease(remote.Prerelease, local.Prerelease) > 0;
}

// Works on the raw text instead of ParseVersion, since "dev" has no numbers to parse.
bool IsDevBuild(std::string_view version) {
  std::string s(version);
  if (s.starts_with("v")) s.erase(0, 1);
  s = base::ToLowerASCII(s);
  if (s == "dev" || s.starts_with("0.0.0")) return true;
  s = s.substr(0, s.find('+'));
  size_t dash = s.find('-');
  if (dash == std::string::npos) return false;
  std::string_view pre = std::string_view(s).substr(dash + 1);
  // Whole fields are compared, split at dashes as well as dots. "1.2.3-5-gabc-DIRTY" gives 5, gabc
  // and dirty and matches; "1.2.3-devel" does not. A "+dirty" build text was cut off above.
  for (size_t start = 0; start <= pre.size();) {
    size_t end = pre.find_first_of("-.", start);
    if (end == std::string_view::npos) end = pre.size();
    std::string_view field = pre.substr(start, end - start);
    if (field == "dev" || field == "dirty") return true;
    start = end + 1;
  }
  return false;
}

// The URL check comes before the client exists, so a refused URL causes no request.
base::Result<Manifest> FetchManifest(const base::Context& ctx, const std::string& manifestURL,
                                     const std::string& version, base::HttpClientOptions client) {
  BASE_TRY_WRAP(CheckUpdateURL(manifestURL), "manifest URL");
  // Set after the caller's options arrive, so these three override whatever `client` held.
  client.timeout = std::chrono::seconds(15);
  client.redirectHook = RedirectRule;
  client.maxRequests = 10;
  base::HttpClient http(std::move(client));
  base::HttpRequest req{.method = "GET", .url = manifestURL};
  req.headers.Set("User-Agent", "BriskoViza/" + version);
  base::Result<base::HttpResponse> resp = http.Do(ctx, req);
  if (!resp.ok()) return base::Wrap(resp.error(), "fetch manifest");
  if (resp->status != 200)
    return base::Error(fmt::format("manifest returned HTTP {}", resp->status));
  base::Result<Manifest> m = DecodeManifest(resp->body);
  if (!m.ok()) return base::Wrap(m.error(), "decode manifest");
  BASE_TRY_WRAP(m->Validate(), "invalid manifest");
  return m;
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. Digest errors need no check
// inside the loop because Sha256 remembers them until HexDigest.
base::Result<std::string> FileSHA256(const std::string& path) {
  base::ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ErrnoError("open " + path);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      return ErrnoError("read " + path);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  std::optional<std::string> hex = h.HexDigest();
  if (!hex) return base::Error("sha256: digest failed");
  return *hex;
}

namespace {

// Used for progress only. Chunked encoding is tested first because it overrides Content-Length in
// HTTP; a missing, malformed or negative length gives -1.
int64_t DeclaredLength(const base::HttpResponse& head) {
  if (auto te = head.headers.Get("Transfer-Encoding");
      te && te->find("chunked") != std::string::npos) {
    return -1;
  }
  auto cl = head.headers.Get("Content-Length");
  if (!cl) return -1;
  base::Result<int64_t> n = base::ParseInt(*cl);
  return n.ok() && *n >= 0 ? *n : -1;
}

// Copies the body into file (created as the target's partial file) and the
// digest, reporting progress.
base::Status DownloadInto(const base::Context& ctx, const std::string& url,
                          const std::string& target, const std::string& partial,
                          std::optional<base::AtomicFile>& file, Sha256& digest,
                          const ProgressFunc& onProgress, base::HttpClientOptions client) {
  using SteadyClock = std::chrono::steady_clock;
  // The first chunk reports at once, later ones at least this far apart, and a final report always
  // follows success.
  constexpr auto kDebounceGap = std::chrono::milliseconds(500);
  client.timeout = std::chrono::minutes(10);
  client.redirectHook = RedirectRule;
  client.maxRequests = 10;
  base::HttpClient http(std::move(client));

  int64_t total = -1;
  int64_t written = 0;
  std::optional<SteadyClock::time_point> lastEmit;
  // Keeps a local file error so it can be returned as it is, without the "download" prefix of
  // transport failures.
  std::optional<base::Error> sinkErr;
  auto create = [&]() -> base::Status {
    auto f = base::AtomicFile::Create(target, {.mode = 0600, .tempPath = partial});
    if (!f.ok()) return base::Wrap(f.error(), "create destination");
    file.emplace(std::move(f).value());
    return {};
  };

  base::HttpRequest req{.method = "GET", .url = url};
  req.onBody = [&](const base::HttpResponse& head, std::string_view chunk) -> base::Status {
    // The body of an error page must not reach the disk or the digest; the status is reported
    // after the request ends.
    if (head.status != 200) return {};
    // The file is created at the first chunk of a 200 answer, so a failed request creates none.
    if (!file) {
      if (base::Status c = create(); !c.ok()) {
        sinkErr = c.error();
        return c;
      }
      total = DeclaredLength(head);
    }
    if (base::Status w = file->Write(chunk); !w.ok()) {
      sinkErr = base::Wrap(w.error(), "write artifact");
      return *sinkErr;
    }
    digest.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    auto now = SteadyClock::now();
    if (onProgress && (!lastEmit || now - *lastEmit >= kDebounceGap)) {
      lastEmit = now;
      onProgress(written, total);
    }
    return {};
  };

  base::Result<base::HttpResponse> resp = http.Do(ctx, req);
  if (!resp.ok()) {
    if (sinkErr) return *sinkErr;
    return base::Wrap(resp.error(), "download");
  }
  if (resp->status != 200) {
    return base::Error(fmt::format("download returned HTTP {}", resp->status));
  }
  // An empty 200 body may bring no chunk. The file is created here so that the caller has one to
  // commit once the digest matches.
  if (!file) {
    BASE_TRY(create());
    total = DeclaredLength(*resp);
  }
  if (onProgress) onProgress(written, total);
  return {};
}

}  // namespace

// Checks its arguments, tries to reuse the target, downloads to the partial file, verifies, then
// commits. On success it returns the target path.
base::Result<std::string> DownloadArtifactTo(const base::Context& ctx, const std::string& url,
                                             const std::string& expectedSHA256,
                                             const std::string& target,
                                             const ProgressFunc& onProgress,
                                             base::HttpClientOptions client) {
  BASE_TRY(CheckUpdateURL(url));
  BASE_TRY(CheckSHA256(expectedSHA256));

  struct stat st;
  // Only a regular file is hashed. If it cannot be read or differs, the download goes ahead.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    base::Result<std::string> have = FileSHA256(target);
    if (have.ok() && *have == expectedSHA256) return target;
  }

  std::error_code ec;
  fs::path dir = fs::path(target).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return base::Wrap(base::Error(ec.message()), "create target dir");
  }

  // The partial file of an interrupted download is never taken for the target;
  // an unfinished or unverified one is removed with `file`.
  const std::string partial = target + ".partial";
  ::unlink(partial.c_str());
  Sha256 digest;
  if (!digest.ok()) return base::Error("sha256: digest unavailable");
  // Owned here and not in DownloadInto, so the partial file outlives the transfer until the digest
  // is judged.
  std::optional<base::AtomicFile> file;
  BASE_TRY(DownloadInto(ctx, url, target, partial, file, digest, onProgress, std::move(client)));
  std::optional<std::string> got = digest.HexDigest();
  // Must stay ahead of Commit: returning here destroys the uncommitted file, and the target is not
  // touched.
  if (!got || *got != expectedSHA256) {
    return base::Error(
        fmt::format("checksum mismatch: got {}, want {}", got.value_or(""), expectedSHA256));
  }
  BASE_TRY_WRAP(file->Commit(), "finalize artifact");
  return target;
}

}  // namespace viza::updater
