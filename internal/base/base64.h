// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
//
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base {

inline constexpr Sentinel kInvalidBase64{"illegal base64 data"};

std::string Base64Encode(std::string_view data);

struct Base64DecodeOptions {
  // Line breaks ("\r", "\n") anywhere in the text are skipped, as in
  // MIME-wrapped text.
  bool skipLineBreaks = false;
  // The unused bits of the last group must be zero, so that each text has one
  // decoding and each decoding one text.
  bool canonical = true;
};

// The decoded bytes. Padding is required (the length is a multiple of four);
// anything else fails with kInvalidBase64: `illegal base64 data at input byte
// N`, N counting from 0 in the text as given.
Result<std::string> Base64Decode(std::string_view text, Base64DecodeOptions options = {});

}  // namespace viza::base
