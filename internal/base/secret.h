// Secrets at rest: credentials stored so that only this user on this machine
// can read them back.
//
// Protect seals text with AES-256-GCM under a random 32-byte key kept in a
// file only the user can read (mode 0600, folder 0700), by default
// $XDG_CONFIG_HOME/BriskoViza/secret.key (~/.config when unset). The key file
// is made on first use; when two processes race to make it, both end up with
// the one that was published first. A key file with the wrong size, type,
// owner or permissions is an error and is never replaced, since replacing it
// would lose every stored secret.
//
// Protected text is "v1:" followed by standard base64 (with padding) of
// nonce (12 random bytes) | ciphertext | tag (16 bytes); the "v1:" prefix is
// also the authenticated data, so it cannot be swapped for another version.
//
// Thread-safety: a Keeper is immutable and may be shared by threads. The free
// functions may be called from any thread; SetKeyFileForTesting must not race
// with them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base::secret {

inline constexpr Sentinel kKeyFileUnusable{"secret key file is unusable"};
inline constexpr Sentinel kNotProtected{"text is not protected"};
inline constexpr Sentinel kCannotUnprotect{
    "protected text is damaged or was sealed with another key"};

// One loaded key.
class Keeper {
 public:
  // Reads the key file, making it (and missing folders, 0700) when absent.
  static Result<Keeper> Open(const std::string& keyFile);

  Result<std::string> Protect(std::string_view plain) const;
  // Fails with kNotProtected for text that is not in the protected form and
  // with kCannotUnprotect when it was altered or sealed with another key.
  Result<std::string> Unprotect(std::string_view text) const;

  struct Key;  // opaque; wiped when the last copy goes

 private:
  explicit Keeper(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// Whether text has the protected form. Says nothing about whether it can be
// unprotected with this user's key.
bool IsProtected(std::string_view text);

// $XDG_CONFIG_HOME/BriskoViza/secret.key, or ~/.config/BriskoViza/secret.key.
Result<std::string> DefaultKeyFile();

// The same as Keeper's, with the process-wide key of the default key file,
// loaded on first use. A failed load is not remembered: the next call tries again.
Result<std::string> Protect(std::string_view plain);
Result<std::string> Unprotect(std::string_view text);

// Makes the free functions use this key file (empty: the default one) and
// forget the loaded key, as a restart would.
void SetKeyFileForTesting(std::string keyFile);

}  // namespace viza::base::secret
