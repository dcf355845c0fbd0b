/*
 * Builds lower- and upper-cased copies, case-blind comparison, trimming and counted nouns from the
 * per-character helpers in the header. The trimming functions return views into the caller's
 * characters, so a result must not outlive them.
 */
#include "internal/base/strings.h"

namespace viza::base {

std::string CountText(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  // For " a\t" with cutset " \t", b is 1 and the last kept index is 1, giving length 1 - 1 + 1 =
  // 1.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

}  // namespace viza::base
