/*
 * Checks SHA256Hex against fixed digests of the empty string, a short text and three bytes with a
 * zero in the middle, which shows that the length counts and not a terminator.
 */
#include "internal/base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace viza::base {
namespace {

TEST(DigestTest, SHA256HexOfKnownTexts) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SHA256Hex(c.in), c.want);
  }
}

}  // namespace
}  // namespace viza::base
