/*
 * Seals text with AES-256-GCM under a key loaded from a private file and opens it again. Opening a
 * Keeper loads the key file, creates one only when none exists, and then loads it back, so the key
 * in use is the one on disk. Sealing builds nonce, ciphertext and tag in one buffer and encodes it
 * behind the prefix; unsealing splits the same layout and returns text only after the tag has
 * matched. The free functions share one Keeper, opened on first use under a mutex that is released
 * before any encryption.
 */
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

#include "internal/base/base64.h"
#include "internal/base/fileutil.h"

namespace viza::base::secret {

namespace {

// AES-256 needs exactly this many bytes. It is also the only key file size LoadKey accepts, so
// changing it makes existing key files unusable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
// With the nonce this sets the smallest sealed body: 12 + 16 = 28 bytes, for an empty text.
constexpr size_t kTagSize = 16;
// Fed to the cipher as authenticated data as well, so text sealed under one prefix does not open
// under another.
constexpr std::string_view kPrefix = "v1:";
// Protecting more than this in one go is a caller's mistake, not a credential.
constexpr size_t kMaxPlain = size_t{1} << 30;

}  // namespace

// The wipe in the destructor also covers early returns, such as a half-read key in LoadKey.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
struct Keeper::Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

namespace {

// Returns the raw nonce, ciphertext and tag, or nothing when the form is wrong. A result holds at
// least 28 bytes, which Unprotect relies on when it subtracts the two fixed sizes.
std::optional<std::string> DecodeProtected(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  Result<std::string> raw = Base64Decode(text.substr(kPrefix.size()));
  if (!raw.ok() || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  return std::move(raw).value();
}

// --- the key file ---

Error KeyFileError(const std::string& path, std::string_view why) {
  // The sentinel stays inside the wrapped error, so callers can match kKeyFileUnusable while the
  // text names the path and the reason.
  return WrapWithText(Error(kKeyFileUnusable),
                      fmt::format("{} {}: {}", kKeyFileUnusable.text, path, why));
}

Error KeyFileErrno(const std::string& path, std::string_view what, int err) {
  return KeyFileError(path, fmt::format("{}: {}", what, std::strerror(err)));
}

// Loads an existing key file; sets *missing when there is none.
Result<std::shared_ptr<const Keeper::Key>> LoadKey(const std::string& path, bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes a symbolic link in the last path component an error, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  ScopedFD f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.ok()) {
    // Only this error, which also covers a missing folder, may lead to a new key. Treating any
    // other failure as "missing" would send an existing key file down the creation path.
    if (errno == ENOENT) {
      *missing = true;
      return KeyFileError(path, "missing");
    }
    return KeyFileErrno(path, "open", errno);
  }
  struct stat st;
  // Checks the open descriptor and not the path, so the file inspected is the very one read below,
  // even if the path is replaced in between.
  if (::fstat(f.get(), &st) != 0) return KeyFileErrno(path, "stat", errno);
  if (!S_ISREG(st.st_mode)) return KeyFileError(path, "not a regular file");
  if (st.st_uid != ::geteuid()) return KeyFileError(path, "owned by another user");
  // Any group or other bit is refused: 0644 & 077 gives 044, while 0600 gives 0.
  if ((st.st_mode & 077) != 0) {
    return KeyFileError(path, fmt::format("permissions {:o}, want 600", st.st_mode & 0777));
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return KeyFileError(path, fmt::format("{} bytes, want {}", st.st_size, kKeySize));
  }
  auto key = std::make_shared<Keeper::Key>();
  size_t got = 0;
  // read may deliver fewer bytes than asked or be interrupted, so it repeats until the key is
  // full. A zero here means the file shrank after its size was checked.
  while (got < kKeySize) {
    ssize_t r = ::read(f.get(), key->bytes.data() + got, kKeySize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return KeyFileErrno(path, "read", errno);
    if (r == 0) return KeyFileError(path, "shorter than its size");
    got += static_cast<size_t>(r);
  }
  return std::shared_ptr<const Keeper::Key>(std::move(key));
}

// Creates each leading folder in turn. For "/a/b" the loop stops at positions 2 and 4 and makes
// "/a" and then "/a/b"; starting at 1 skips the root. An existing folder is accepted and keeps its
// mode, which also covers another process making it first. The path is used only in error texts.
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
  // Nothing needs making for a bare file name or for a file directly under the root.
  if (slash != std::string::npos && slash > 0) BASE_TRY(MakeDirs(path, dir));

  Keeper::Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) {
    return KeyFileError(path, "no random bytes for a new key");
  }
  // Published whole and never over another process's key: a racing process
  // sees no file or a complete one, and the loser loads the winner's.
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), kKeySize);
  Status st = CreateFileAtomic(path, bytes, 0600);
  // Losing the race counts as success: the key made here has not sealed anything yet, so it can be
  // dropped.
  if (Is(st, kFileExists)) {
    *lost = true;
    return OkStatus();
  }
  if (!st.ok()) return KeyFileError(path, fmt::format("write new key: {}", st.error().Message()));
  return OkStatus();
}

// An existing but unusable file returns its error at once and never reaches CreateKey. After
// creation the file is read back through LoadKey even when this process won, so a new key passes
// the same checks as an old one. The retries are used only after a lost race and end after about
// half a second (50 times 10 ms).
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

// Frees the context on every return path. Copying is disabled because two owners would free it
// twice. The context may be null when allocation fails, so users test it first.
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
  // The limit also keeps the length within the int that EVP_EncryptUpdate takes.
  if (plain.size() > kMaxPlain) return Error("protect: text too long");
  // GCM ciphertext is as long as its input. A 5-byte text gives 33 bytes: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  // The nonce must be new for each call: repeating one under the same key breaks GCM's protection.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Error("protect: no random bytes");
  }
  CipherCtx c;
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then supply key and nonce. The
  // update without an output buffer feeds the prefix as authenticated data and has to precede the
  // text, and the tag exists only after the final step.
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
  return std::string(kPrefix) +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> Keeper::Unprotect(std::string_view text) const {
  auto raw = DecodeProtected(text);
  if (!raw) return Error(kNotProtected);
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const unsigned char* nonce = bytes;
  const unsigned char* cipher = nonce + kNonceSize;
  // Cannot wrap below zero, since DecodeProtected refuses anything under 28 bytes; exactly 28
  // means an empty text.
  const size_t cipherLen = raw->size() - kNonceSize - kTagSize;
  unsigned char* tag = bytes + kNonceSize + cipherLen;
  std::string plain(cipherLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  // The length is tested before it is cast to int, because stored text does not pass the limit
  // that Protect applies. The tag has to be set before the final call, which is the step that
  // compares it.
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
  // Decryption has already written text into the buffer before the tag is compared, so a failure
  // wipes it and returns none of it. A wrong key and altered data look the same here.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error(kCannotUnprotect);
  }
  return plain;
}

// Uses the same parser as Unprotect, so both agree on what counts as protected; no key is needed.
bool IsProtected(std::string_view text) { return DecodeProtected(text).has_value(); }

// Takes the first absolute path among XDG_CONFIG_HOME, HOME and the user database entry of the
// effective user. A relative value such as "relative/cfg" is skipped, as it would make the key
// depend on the working folder. Nothing is created here.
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

// State behind the free functions; mu guards both the path and the opened keeper.
struct Default {
  std::mutex mu;
  std::string keyFile;  // empty: DefaultKeyFile()
  std::optional<Keeper> keeper;
};

Default& TheDefault() {
  // Never destroyed, so the free functions still work while other static objects are torn down at
  // exit.
  static Default* d = new Default();
  return *d;
}

// Holds the lock while opening, so simultaneous first calls open the file once. The copy it
// returns shares the same key, which lets callers encrypt without the lock.
Result<Keeper> DefaultKeeper() {
  Default& d = TheDefault();
  std::lock_guard lock(d.mu);
  if (d.keeper) return *d.keeper;
  std::string path = d.keyFile;
  if (path.empty()) {
    BASE_ASSIGN_OR_RETURN(path, DefaultKeyFile());
  }
  BASE_ASSIGN_OR_RETURN(Keeper k, Keeper::Open(path));
  // Reached only after a successful open, so an error leaves the slot empty.
  d.keeper = k;
  return k;
}

}  // namespace

Result<std::string> Protect(std::string_view plain) {
  BASE_ASSIGN_OR_RETURN(Keeper k, DefaultKeeper());
  return k.Protect(plain);
}

Result<std::string> Unprotect(std::string_view text) {
  // Tested before the keeper is fetched, so a plain value neither opens nor creates a key file.
  if (!IsProtected(text)) return Error(kNotProtected);
  BASE_ASSIGN_OR_RETURN(Keeper k, DefaultKeeper());
  return k.Unprotect(text);
}

void SetKeyFileForTesting(std::string keyFile) {
  Default& d = TheDefault();
  std::lock_guard lock(d.mu);
  d.keyFile = std::move(keyFile);
  // The next call opens the file again; Keepers copied out earlier hold on to the old key.
  d.keeper.reset();
}

}  // namespace viza::base::secret
