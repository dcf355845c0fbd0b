#include "internal/base/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace viza::base::secret {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kPrefix = "v1:";
// Protecting more than this in one go is a caller's mistake, not a credential.
constexpr size_t kMaxPlain = size_t{1} << 30;

}  // namespace

struct Keeper::Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

namespace {

// --- base64, standard alphabet with padding, strict on decode ---

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        d = Base64Value(s[i + j]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last whole byte must be zero, so each text has one form.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

std::optional<std::vector<unsigned char>> DecodeProtected(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto raw = Base64Decode(text.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  return raw;
}

// --- the key file ---

Error KeyFileError(const std::string& path, std::string_view why) {
  return WrapWithText(Error(kKeyFileUnusable),
                      fmt::format("{} {}: {}", kKeyFileUnusable.text, path, why));
}

Error KeyFileErrno(const std::string& path, std::string_view what, int err) {
  return KeyFileError(path, fmt::format("{}: {}", what, std::strerror(err)));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Loads an existing key file; sets *missing when there is none.
Result<std::shared_ptr<const Keeper::Key>> LoadKey(const std::string& path, bool* missing) {
  *missing = false;
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return KeyFileError(path, "missing");
    }
    return KeyFileErrno(path, "open", errno);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return KeyFileErrno(path, "stat", errno);
  if (!S_ISREG(st.st_mode)) return KeyFileError(path, "not a regular file");
  if (st.st_uid != ::geteuid()) return KeyFileError(path, "owned by another user");
  if ((st.st_mode & 077) != 0) {
    return KeyFileError(path, fmt::format("permissions {:o}, want 600", st.st_mode & 0777));
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return KeyFileError(path, fmt::format("{} bytes, want {}", st.st_size, kKeySize));
  }
  auto key = std::make_shared<Keeper::Key>();
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t r = ::read(f.fd, key->bytes.data() + got, kKeySize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return KeyFileErrno(path, "read", errno);
    if (r == 0) return KeyFileError(path, "shorter than its size");
    got += static_cast<size_t>(r);
  }
  return std::shared_ptr<const Keeper::Key>(std::move(key));
}

Status MakeDirs(const std::string& path, const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return KeyFileErrno(path, "make folder " + part, errno);
    }
  }
  return OkStatus();
}

// Makes the key file. Sets *lost when another process published one first;
// the caller then loads that one.
Status CreateKey(const std::string& path, bool* lost) {
  *lost = false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos && slash > 0) BASE_TRY(MakeDirs(path, dir));

  Keeper::Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) {
    return KeyFileError(path, "no random bytes for a new key");
  }
  // Written in full under a temporary name, then published with link(), which
  // never replaces an existing file: a racing process sees no file or a
  // complete one.
  std::string tmp = dir + "/.secret-key-XXXXXX";
  Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
  if (f.fd < 0) return KeyFileErrno(path, "create temporary file", errno);
  auto dropTmp = [&] { ::unlink(tmp.c_str()); };
  if (::fchmod(f.fd, 0600) != 0 || !WriteAll(f.fd, key.bytes.data(), kKeySize) ||
      ::fsync(f.fd) != 0) {
    const int err = errno;
    dropTmp();
    return KeyFileErrno(path, "write new key", err);
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    dropTmp();
  } else if (errno == EEXIST) {
    dropTmp();
    *lost = true;
    return OkStatus();
  } else {
    // A file system without hard links: create in place, exclusively.
    dropTmp();
    Fd g(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (g.fd < 0) {
      if (errno == EEXIST) {
        *lost = true;
        return OkStatus();
      }
      return KeyFileErrno(path, "create", errno);
    }
    if (!WriteAll(g.fd, key.bytes.data(), kKeySize) || ::fsync(g.fd) != 0) {
      // Ours and never used: a half-written key must not stay behind.
      const int err = errno;
      ::unlink(path.c_str());
      return KeyFileErrno(path, "write new key", err);
    }
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return OkStatus();
}

Result<std::shared_ptr<const Keeper::Key>> LoadOrCreateKey(const std::string& path) {
  bool missing = false;
  auto key = LoadKey(path, &missing);
  if (!missing) return key;
  bool lost = false;
  BASE_TRY(CreateKey(path, &lost));
  key = LoadKey(path, &missing);
  // Only the fallback without link() can show a file that is still being
  // written; give its writer a moment.
  for (int i = 0; lost && !key.ok() && !missing && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    key = LoadKey(path, &missing);
  }
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<Keeper> Keeper::Open(const std::string& keyFile) {
  if (keyFile.empty()) return KeyFileError(keyFile, "no path");
  BASE_ASSIGN_OR_RETURN(auto key, LoadOrCreateKey(keyFile));
  return Keeper(std::move(key));
}

Result<std::string> Keeper::Protect(std::string_view plain) const {
  if (plain.size() > kMaxPlain) return Error("protect: text too long");
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Error("protect: no random bytes");
  }
  CipherCtx c;
  int len = 0;
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_->bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kPrefix.data()),
                        static_cast<int>(kPrefix.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return Error("protect: encryption failed");
  return std::string(kPrefix) + Base64Encode(out.data(), out.size());
}

Result<std::string> Keeper::Unprotect(std::string_view text) const {
  auto raw = DecodeProtected(text);
  if (!raw) return Error(kNotProtected);
  const unsigned char* nonce = raw->data();
  const unsigned char* cipher = nonce + kNonceSize;
  const size_t cipherLen = raw->size() - kNonceSize - kTagSize;
  unsigned char* tag = raw->data() + kNonceSize + cipherLen;
  std::string plain(cipherLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx != nullptr && cipherLen <= INT_MAX &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_->bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kPrefix.data()),
                              static_cast<int>(kPrefix.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, out, &len, cipher, static_cast<int>(cipherLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error(kCannotUnprotect);
  }
  return plain;
}

bool IsProtected(std::string_view text) { return DecodeProtected(text).has_value(); }

Result<std::string> DefaultKeyFile() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = ::getpwuid(::geteuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
      return WrapWithText(Error(kKeyFileUnusable),
                          fmt::format("{}: no home folder", kKeyFileUnusable.text));
    }
    base = std::string(home) + "/.config";
  }
  return base + "/BriskoViza/secret.key";
}

namespace {

struct Default {
  std::mutex mu;
  std::string keyFile;  // empty: DefaultKeyFile()
  std::optional<Keeper> keeper;
};

Default& TheDefault() {
  static Default* d = new Default();
  return *d;
}

Result<Keeper> DefaultKeeper() {
  Default& d = TheDefault();
  std::lock_guard lock(d.mu);
  if (d.keeper) return *d.keeper;
  std::string path = d.keyFile;
  if (path.empty()) {
    BASE_ASSIGN_OR_RETURN(path, DefaultKeyFile());
  }
  BASE_ASSIGN_OR_RETURN(Keeper k, Keeper::Open(path));
  d.keeper = k;
  return k;
}

}  // namespace

Result<std::string> Protect(std::string_view plain) {
  BASE_ASSIGN_OR_RETURN(Keeper k, DefaultKeeper());
  return k.Protect(plain);
}

Result<std::string> Unprotect(std::string_view text) {
  if (!IsProtected(text)) return Error(kNotProtected);
  BASE_ASSIGN_OR_RETURN(Keeper k, DefaultKeeper());
  return k.Unprotect(text);
}

void SetKeyFileForTesting(std::string keyFile) {
  Default& d = TheDefault();
  std::lock_guard lock(d.mu);
  d.keyFile = std::move(keyFile);
  d.keeper.reset();
}

}  // namespace viza::base::secret
