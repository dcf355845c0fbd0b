/*
 * Checks the order, uniqueness, text forms and failures of ULIDs and UUIDs. A fake clock holds or
 * moves time, so the tests decide whether the ULID generator counts on or draws fresh entropy, and
 * an injected entropy source brings on overflow and errors at will. UUID tests compare fixed
 * name-based values, look at the marker digits of random ones, and feed the parser near misses.
 */
#include "internal/base/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::base::ids_test {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using testing::HasErrorText;
using testing::IsOk;

// 2024-03-05T06:07:08.123Z
const Time kInstant =
    Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}} + 6h + 7min + 8s + 123ms + 456us;

// The clock stands still, so every id after the first comes from the counting branch. Sorting is
// checked on the text, which is the form whose order callers see.
TEST(ULIDTest, TenThousandInOneMillisecondSortInCreationOrder) {
  FakeClock clock(kInstant);
  ULIDGenerator gen(clock);
  std::vector<std::string> ids;
  ids.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    auto id = gen.New();
    ASSERT_THAT(id, IsOk());
    ids.push_back(id->String());
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted accepts equal neighbours, so duplicates need this check of their own.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // Each id is the previous one plus one.
  auto value = [](const std::string& text) {
    // Reads all 16 bytes as one number. With the time part unchanged, a step of one in the random
    // part is a step of one in the whole.
    unsigned __int128 v = 0;
    ULID id = *ParseULID(text);
    for (uint8_t b : id.bytes) v = (v << 8) | b;
    return v;
  };
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_EQ(value(ids[i]), value(ids[i - 1]) + 1) << i;
  }
  for (const std::string& id : {ids.front(), ids.back()}) {
    auto parsed = ParseULID(id);
    ASSERT_THAT(parsed, IsOk());
    // Ids carry whole milliseconds, so the 456 microseconds of kInstant are lost.
    EXPECT_EQ(parsed->Timestamp(), std::chrono::floor<std::chrono::milliseconds>(kInstant));
  }
}

TEST(ULIDTest, OrderHoldsAcrossMillisecondsAndClockSteppingBack) {
  FakeClock clock(kInstant);
  ULIDGenerator gen(clock);
  auto first = gen.New();
  clock.Advance(1ms);
  auto second = gen.New();
  // The clock is now about five seconds behind the second id, so the third must keep the second's
  // millisecond and add one to its random part.
  clock.Advance(-5s);  // the clock steps back
  auto third = gen.New();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(third, IsOk());
  EXPECT_LT(first->String(), second->String());
  EXPECT_LT(second->String(), third->String());
  EXPECT_EQ(second->Millis() - first->Millis(), 1u);
  EXPECT_EQ(third->Millis(), second->Millis());
}

TEST(ULIDTest, OverflowWithinAMillisecondFails) {
  FakeClock clock(kInstant);
  std::array<uint8_t, 10> fill{};
  fill.fill(0xFF);
  // One below the maximum: the first id ends in FE, the second counts up to FF, and the third has
  // nowhere to carry.
  fill[9] = 0xFE;
  ULIDGenerator gen(clock, [&](std::span<uint8_t> out) {
    std::copy(fill.begin(), fill.end(), out.begin());
    return OkStatus();
  });
  auto a = gen.New();
  auto b = gen.New();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // The first ten characters are the time; the other sixteen hold exactly the 80 random bits, all
  // ones here.
  EXPECT_EQ(b->String().substr(10), "ZZZZZZZZZZZZZZZZ");
  EXPECT_THAT(gen.New(), ErrorIs(kULIDOverflow));
  // Asked twice to show that a failed call does not wrap the counter round to zero.
  EXPECT_THAT(gen.New(), ErrorIs(kULIDOverflow));
  // A later millisecond draws fresh entropy, which ends the overflow.
  clock.Advance(1ms);
  EXPECT_THAT(gen.New(), IsOk());
}

TEST(ULIDTest, EntropyAndTimeErrors) {
  FakeClock clock(kInstant);
  ULIDGenerator gen(clock, [](std::span<uint8_t>) -> Status { return Error("no entropy"); });
  EXPECT_THAT(gen.New(), HasErrorText("ulid: no entropy"));
  // One millisecond before the epoch counts as -1, and the range check comes before any entropy is
  // drawn.
  FakeClock early(Time{} - 1ms);
  ULIDGenerator old(early);
  EXPECT_THAT(old.New(), HasErrorText("ulid: time out of range"));
}

TEST(ULIDTest, TextForm) {
  ULID id;
  EXPECT_EQ(id.String(), "00000000000000000000000000");
  id.bytes.fill(0xFF);
  // With all 128 bits set, the first digit holds three of them, giving 7, and the others five
  // each, giving Z.
  EXPECT_EQ(id.String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");

  // Known value: 48-bit time 0x01 8E 0D 2A 3B 4C and a fixed random part.
  ULID k;
  k.bytes = {0x01, 0x8E, 0x0D, 0x2A, 0x3B, 0x4C, 0x00, 0x11,
             0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  const std::string text = k.String();
  ASSERT_EQ(text.size(), 26u);
  auto back = ParseULID(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, k);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Lower-case text must give the same bytes, although String writes only upper case.
  EXPECT_THAT(ParseULID(lower), ::testing::Optional(k));
  EXPECT_EQ(k.Millis(), 0x018E0D2A3B4Cu);

  const char* bad[] = {"",
                       "0000000000000000000000000",
                       "000000000000000000000000000",
                       "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",
                       "0000000000000000000000000U",
                       "0000000000000000000000000I",
                       "000000000000-0000000000000"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_THAT(ParseULID(b), ErrorIs(kInvalidULID));
  }

  auto made = NewULID();
  ASSERT_THAT(made, IsOk());
  auto parsed = ParseULID(*made);
  ASSERT_THAT(parsed, IsOk());
  // Only an upper bound on the age: the id must have been stamped within the last minute by the
  // system clock.
  EXPECT_LT(Now() - parsed->Timestamp(), 60s);
}

TEST(ULIDTest, SharedGeneratorIsMonotonicAcrossThreads) {
  FakeClock clock(kInstant);
  ULIDGenerator gen(clock);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start and not resized after; each thread appends only to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<ULID>> got(kThreads);
  {
    // jthread joins in its destructor, so the end of this block waits for all threads before got
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(*gen.New());
      });
    }
  }
  std::set<ULID> all;
  for (const auto& ids : got) {
    // Each thread must see its own ids rise; the set below then shows that no two threads got the
    // same one, 2000 in all.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(UUIDTest, Version5MatchesKnownValues) {
  // Reference values from an independent RFC 4122 implementation.
  struct Case {
    const char* name;
    const char* want;
  };
  // The empty name is valid input and has a fixed UUID too.
  const Case cases[] = {
      {"https://www.example.com/", "3d3ed9d2-aa3d-5fa6-90e8-ed662e90f559"},
      {"brisko-viza:01HZX:store-1:order_created:42", "327198eb-427f-51c4-8c04-6476ca57e49a"},
      {"", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UUIDv5URL(c.name), c.want);
    EXPECT_EQ(UUIDv5(kNamespaceURL, c.name).String(), c.want);
  }
  EXPECT_EQ(kNamespaceURL.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUIDTest, RandomVersion4) {
  // 100 ids take 1600 bytes, so they come from at most two fills of the 4096-byte pool, and a
  // slice handed out twice would show as a duplicate.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Position 19 starts the byte whose top two bits are forced to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u, [&] {
      std::string l = u;
      std::transform(l.begin(), l.end(), l.begin(), ::tolower);
      return l;
    }());
    EXPECT_TRUE(IsUUID(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, Validation) {
  const char* good[] = {"6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                        "6BA7B811-9DAD-11D1-80B4-00C04FD430C8",
                        "00000000-0000-0000-0000-000000000000"};
  for (const char* g : good) {
    SCOPED_TRACE(g);
    EXPECT_TRUE(IsUUID(g));
  }
  auto parsed = ParseUUID("6BA7B811-9DAD-11D1-80B4-00C04FD430C8");
  // Upper-case digits must give the same bytes as the lower-case constant.
  EXPECT_THAT(parsed, ::testing::Optional(kNamespaceURL));
  // Besides wrong lengths and wrappers, three entries have the right 36 characters: an underscore
  // for a dash, a dash one place early, which lands in a digit pair, and a last character that is
  // not hexadecimal.
  const char* bad[] = {"",
                       "6ba7b8119dad11d180b400c04fd430c8",
                       "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}",
                       "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                       "6ba7b811-9dad-11d1-80b4-00c04fd430c",
                       "6ba7b811-9dad-11d1-80b4-00c04fd430c8a",
                       "6ba7b811_9dad-11d1-80b4-00c04fd430c8",
                       "6ba7b81-19dad-11d1-80b4-00c04fd430c8",
                       "6ba7b811-9dad-11d1-80b4-00c04fd430cg"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(IsUUID(b));
    // Each must fail with the sentinel itself, so callers can tell bad text from other errors.
    EXPECT_THAT(ParseUUID(b), ErrorIs(kInvalidUUID));
  }
}

}  // namespace
}  // namespace viza::base::ids_test
