/*
 * Runs lookups on an embedded set and compares them with the files under testdata/embed, read at
 * run time by a path relative to the working directory. Order, contents and misses are checked in
 * turn. The contents test takes its names from the set itself, so it relies on the order test to
 * show that no name is lacking.
 */
#include "internal/base/embed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embed/viza_base_embedtest.h"

namespace viza::base::embed_test {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/embed/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embed, NamesAreRelativeAndInByteOrder) {
  const std::vector<std::string_view> want = {
      "Z_upper.txt",  // upper case before lower case
      "bytes.bin",
      "empty.bin",
      "hello.txt",
      "migrations-notes.txt",  // '-' sorts before '/'
      "migrations/001_init.sql",
      "migrations/002_b.sql",
      "migrations/010_more.sql",
  };
  EXPECT_EQ(embedtest::Files().Names(), want);
}

TEST(Embed, FindGivesTheFileBytes) {
  const EmbeddedFS& fs = embedtest::Files();
  for (std::string_view name : fs.Names()) {
    SCOPED_TRACE(name);
    std::optional<std::span<const std::byte>> data = fs.Find(name);
    ASSERT_TRUE(data.has_value());
    const std::string want = ReadTestdata(std::string(name));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), want);
    // A zero byte follows every file, so text can go to C APIs as it is.
    EXPECT_EQ(static_cast<char>(data->data()[data->size()]), '\0');
  }
  EXPECT_EQ(fs.FindText("bytes.bin")->size(), 10u);
  // An absent name would give an empty optional, which equals no view, so this also shows that the
  // empty file is found.
  EXPECT_EQ(fs.FindText("empty.bin"), std::string_view());
  EXPECT_EQ(fs.FindText("migrations/002_b.sql"), "ALTER TABLE a ADD COLUMN b TEXT;\n");
}

TEST(Embed, UnknownNamesAreAbsent) {
  const EmbeddedFS& fs = embedtest::Files();
  // Only the exact stored name matches: a prefix, a folder, an added space, other case or a
  // leading "./" all miss.
  for (std::string_view name : {"", "hello", "hello.txt ", "HELLO.TXT", "migrations", "migrations/",
                                "./hello.txt", "testdata/embed/hello.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs.Find(name).has_value());
    EXPECT_FALSE(fs.FindText(name).has_value());
  }
}

}  // namespace
}  // namespace viza::base::embed_test
