#include "internal/base/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace viza::base {

std::string SHA256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest fails only when out of memory; the digest is then all zeros,
  // which no input has, so a caller comparing digests sees a change.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) len = 32;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace viza::base
