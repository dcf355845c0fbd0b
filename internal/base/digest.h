// Message digests of byte strings.
//
// Thread-safety: free functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace viza::base {

// The SHA-256 digest of data as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

}  // namespace viza::base
