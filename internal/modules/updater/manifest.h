// The release manifest of self-update and the rules it is held to: HTTPS
// URLs without credentials or fragment, SHA-256 digests as 64 lower-case
// hexadecimal characters, bare installer file names; the version text, its
// ordering and development builds; fetching the manifest and downloading an
// installer with its digest checked.
//
// Thread-safety: plain functions and values; each call has its own client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_client.h"

namespace viza::updater {

inline constexpr base::Sentinel kBadUpdateURL{
    "update URL must be absolute HTTPS without credentials or fragment"};
inline constexpr base::Sentinel kBadSHA256{
    "update SHA-256 must contain exactly 64 lowercase hexadecimal characters"};

struct PlatformEntry {
  std::string URL;
  std::string FileName;
  std::string FileSizeHuman;
  std::string SHA256;
};

struct Manifest {
  std::string Version;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  std::map<std::string, PlatformEntry> Platforms;

  // Checks the URL, digest and file name of every platform entry.
  base::Status Validate() const;
};

// Reads a manifest leniently: keys without regard to case, unknown keys
// ignored, no "platforms" as none. Does not validate.
base::Result<Manifest> DecodeManifest(std::string_view text);

base::Status CheckUpdateURL(std::string_view url);
base::Status CheckSHA256(std::string_view digest);
base::Status CheckArtifactFileName(std::string_view name);

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Prerelease;
};

// "[v]M.m.p[-pre][+build]"; the build text is dropped.
base::Result<Version> ParseVersion(std::string_view text);
// Whether remote is a later release than local. Pre-release texts follow
// semantic-version precedence: dot-separated fields, numeric ones compared
// as numbers, so rc.10 is later than rc.9.
bool IsNewer(const Version& remote, const Version& local);
bool IsDevBuild(std::string_view version);

// Fetches and validates the manifest with the User-Agent "BriskoViza/"
// followed by the version. `client` supplies trust settings; the time limit,
// redirect rule and user agent are set here.
base::Result<Manifest> FetchManifest(const base::Context& ctx, const std::string& manifestURL,
                                     const std::string& version,
                                     base::HttpClientOptions client = {});

// Called with bytes written so far and the declared total (-1 when unknown).
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

// Downloads url into target (through target + ".partial") and checks its
// SHA-256; a target already holding the expected bytes is returned at once.
// Nothing is left at target unless it matches.
base::Result<std::string> DownloadArtifactTo(const base::Context& ctx, const std::string& url,
                                             const std::string& expectedSHA256,
                                             const std::string& target,
                                             const ProgressFunc& onProgress,
                                             base::HttpClientOptions client = {});

// The SHA-256 of a file as 64 lower-case hexadecimal characters.
base::Result<std::string> FileSHA256(const std::string& path);

}  // namespace viza::updater
