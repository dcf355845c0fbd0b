/*
 * Tests the scale's readings, drivers, registry and configuration through their public functions.
 * The driver tests compare both the error's identity and its exact text, so a reworded message
 * fails here. The stream test runs a task beside the test body and has to end it before its locals
 * go. The configuration tests work on a file in a directory of their own and reopen it to see what
 * was really stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/json.h"
#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/modules/scale/config.h"
#include "internal/modules/scale/mock_driver.h"
#include "internal/modules/scale/nci7800.h"
#include "internal/modules/scale/registry.h"

namespace viza::scale::driver_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

TEST(WeightReading, JSONHasTheFourKeysAndATrimmedUTCTime) {
  WeightReading r{12.34, "kg", "stable", *base::ParseRFC3339("2024-05-01T12:00:00.120Z")};
  EXPECT_EQ(
      ToJSON(r),
      R"({"value":12.34,"unit":"kg","status":"stable","timestamp":"2024-05-01T12:00:00.12Z"})");
  // 13:00 at +01:00 is 12:00 in UTC, and a fraction of zero disappears together with its point.
  r.Value = 0;
  r.Timestamp = *base::ParseRFC3339("2024-05-01T13:00:00+01:00");
  EXPECT_EQ(ToJSON(r),
            R"({"value":0,"unit":"kg","status":"stable","timestamp":"2024-05-01T12:00:00Z"})");
  // Parsing goes through from_json, so this also checks that the two directions agree on keys and
  // time form.
  WeightReading back = nlohmann::json::parse(ToJSON(r)).get<WeightReading>();
  EXPECT_EQ(back.Timestamp, r.Timestamp);
  EXPECT_EQ(back.Status, "stable");
}

TEST(MockDriver, StabilityNeedsAPositiveStableWeight) {
  auto mock = NewMockDriver();
  WeightReading r;
  // A fresh mock stands at zero, which does not count as stable. The reading must be filled all
  // the same, as the next three checks show.
  EXPECT_THAT(mock->Read(base::Background(), &r), ErrorIs(ErrNotStable));
  EXPECT_EQ(r.Value, 0);
  EXPECT_EQ(r.Unit, "kg");
  EXPECT_EQ(r.Status, "zero");

  // The stable field is what the test sets, while readsStable is whether Read then succeeds. They
  // differ for 0 and -3, whose status stays "stable" although the weight is not positive.
  struct Case {
    double value;
    bool stable;
    bool readsStable;
    std::string status;
  };
  const Case cases[] = {
      {1.2, true, true, "stable"},
      {1.2, false, false, "motion"},
      {0, true, false, "stable"},
      {-3, true, false, "stable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " stable=" << c.stable);
    mock->SetWeight(c.value, "lb", c.stable);
    auto st = mock->Read(base::Background(), &r);
    if (c.readsStable) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, ErrorIs(ErrNotStable));
    }
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(r.Unit, "lb");
    EXPECT_EQ(r.Status, c.status);
  }

  // The last case left -3 lb, so this shows Tare resetting value and status while keeping the
  // unit.
  ASSERT_THAT(mock->Tare(), IsOk());
  EXPECT_EQ(mock->Snapshot().Value, 0);
  EXPECT_EQ(mock->Snapshot().Status, "zero");
  EXPECT_EQ(mock->Snapshot().Unit, "lb");
}

TEST(MockDriver, StreamOffersTheCurrentReadingUntilCancelled) {
  auto mock = NewMockDriver();
  mock->SetWeight(2.5, "kg", true);
  ReadingChannel ch(16);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  base::Signal ended;
  // The task gets its own copy of ctx but holds mock, ch, result and ended by reference, so these
  // must outlive it.
  base::Go("mock-stream", [&, ctx = ctx] {
    result = mock->Stream(ctx, ch);
    ended.Raise();
  });
  // Declared after everything the task refers to, stop is destroyed before them. A failed ASSERT
  // returns early from the test, and the destructor then still cancels the stream and waits for it
  // to end.
  struct StopStream {
    base::CancelFunc cancel;
    base::Signal& ended;
    ~StopStream() {
      cancel();
      EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
    }
  } stop{cancel, ended};
  // The time limit turns a stream that offers nothing into a failed test instead of one that
  // hangs.
  auto [wait, stopWaiting] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  // The weight is set once, so a second reading shows that the stream repeats the current one
  // rather than reporting changes only.
  for (int i = 0; i < 2; ++i) {
    auto r = ch.Receive(wait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Value, 2.5);
  }
  cancel();
  // The task writes result before raising ended, so result may be read only after this wait.
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
  EXPECT_THAT(result, ErrorIs(base::kCanceled));
  stopWaiting();
}

TEST(UnconfiguredDriver, ExplainsWhy) {
  auto d = newUnconfiguredDriver("no serial port configured");
  // The reading starts out filled so that the empty unit below proves Read cleared it.
  WeightReading r{1, "kg", "stable", base::Now()};
  auto st = d->Read(base::Background(), &r);
  EXPECT_THAT(st, ErrorIs(ErrNotConfigured));
  EXPECT_THAT(st, HasErrorText("scale: not configured: no serial port configured"));
  EXPECT_EQ(r.Unit, "");
  ReadingChannel ch(1);
  EXPECT_THAT(d->Stream(base::Background(), ch),
              HasErrorText("scale: not configured: no serial port configured"));
  // Tare and Zero give the bare error, without the reason that Read and Stream add.
  EXPECT_THAT(d->Tare(), HasErrorText("scale: not configured"));
  EXPECT_THAT(d->Zero(), HasErrorText("scale: not configured"));
  EXPECT_THAT(d->Close(), IsOk());
}

// Folds a failed build and a failed read into one text, so a table can hold a single expected
// string. The "build failed: " prefix tells the two stages apart.
std::string ReadError(const base::Result<std::shared_ptr<Driver>>& built) {
  if (!built.ok()) return "build failed: " + built.error().Message();
  WeightReading r;
  auto st = (*built)->Read(base::Background(), &r);
  return st.ok() ? "ok" : st.error().Message();
}

TEST(Registry, BuildsByExactProtocolName) {
  Registry& reg = DefaultRegistry();
  struct Case {
    std::string name;
    Config cfg;
    std::string readError;  // of the built driver's Read, or the build's
  };
  // A default Config is disabled and names the mock protocol, which is why this one needs no
  // changes.
  Config disabledMock;
  Config disabledNCI;
  disabledNCI.Protocol = "nci_7800";
  // Copied after the protocol was set, so only Enabled differs from disabledNCI and the missing
  // port becomes the reason reported.
  Config noPort = disabledNCI;
  noPort.Enabled = true;
  Config unknown;
  unknown.Protocol = "acme";
  Config empty;
  empty.Protocol = "";
  Config capitals;
  // The registry compares names exactly; it is Load that lower-cases a protocol, and these cases
  // do not pass through it.
  capitals.Protocol = "Mock";
  const Case cases[] = {
      {"disabled mock still works", disabledMock, "scale: reading not stable"},
      {"disabled nci", disabledNCI, "scale: not configured: scale.enabled=false"},
      {"no port", noPort, "scale: not configured: no serial port configured"},
      {"unknown", unknown, "build failed: scale: unknown protocol: acme"},
      {"empty", empty, "build failed: scale: unknown protocol: "},
      {"case-sensitive", capitals, "build failed: scale: unknown protocol: Mock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadError(reg.Build(c.cfg)), c.readError);
  }
  EXPECT_THAT(reg.Build(unknown), ErrorIs(ErrUnknownProtocol));
  // The cast shows that the type built is the mock itself, which the error text alone would not
  // prove.
  EXPECT_NE(std::dynamic_pointer_cast<MockDriver>(*reg.Build(disabledMock)), nullptr);
}

TEST(Registry, ANameRegisteredTwiceStopsTheProgram) {
  // The threadsafe style runs the test program afresh for the dying child, so threads left by
  // other tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = newRegistry();
        r->Register("mock", NewMockDriverFromConfig);
      },
      "scale: protocol \"mock\" already registered");
}

TEST(NCI7800FromConfig, WithoutASerialFacilityReadSaysNotConfiguredTwice) {
  Config cfg;
  cfg.Protocol = "nci_7800";
  cfg.Enabled = true;
  cfg.Port = "COM3";
  // The port opener is passed in, so the test needs no device: it refuses each call with the error
  // for a missing serial facility.
  auto built = NewNCI7800FromConfigWith(
      cfg, [](std::string_view name, int baud) -> base::Result<std::unique_ptr<Port>> {
        return serialNotBuiltError(name, baud);
      });
  // The opener's error already begins with the "not configured" text and is wrapped in it once
  // more, hence the repetition. The baud of 9600 is Config's default.
  EXPECT_EQ(ReadError(built),
            "scale: not configured: scale: not configured: real serial driver not yet built "
            "(port=COM3 baud=9600)");
}

// Gives each test an empty directory and a configuration path inside it, both removed afterwards.
class ScaleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("viza-scale-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "brisko-viza.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(ScaleConfigTest, LoadNormalisesWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, config::Value>> set;
    Config want;
  };
  Config defaults = DefaultConfig();
  Config trimmed = defaults;
  trimmed.Protocol = "nci_7800";
  // The leading spaces in port and unit are intended: Load trims only the protocol, so " KG"
  // becomes " kg".
  Config kept = defaults;
  kept.Enabled = true;
  kept.Port = " /dev/ttyUSB0";
  kept.Baud = 19200;
  kept.TareOffsetG = 12.5;
  kept.UnitOverride = " kg";
  const Case cases[] = {
      {"defaults", {}, defaults},
      {"protocol trimmed and lower-cased", {{"scale.protocol", " NCI_7800 "}}, trimmed},
      {"empty protocol keeps mock", {{"scale.protocol", ""}}, defaults},
      {"not above zero keeps the default",
       {{"scale.baud", 0}, {"scale.tare_offset_grams", -5.0}},
       defaults},
      {"values as stored, unit lower-cased but not trimmed",
       {{"scale.enabled", true},
        {"scale.port", " /dev/ttyUSB0"},
        {"scale.baud", 19200},
        {"scale.tare_offset_grams", 12.5},
        {"scale.unit_override", " KG"}},
       kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case keeps the keys set by one from reaching the next.
    auto p = config::NewProvider("");
    for (const auto& [k, v] : c.set) ASSERT_THAT(p->Set(k, v), IsOk());
    EXPECT_EQ(Load(*p), c.want);
  }
}

TEST_F(ScaleConfigTest, SaveSurvivesARestartAndARefusedChangeStoresNothing) {
  {
    // The inner scope ends this provider before the file is reopened, so the values checked below
    // come from the file.
    auto p = config::NewProvider(path_);
    Config cfg;
    cfg.Enabled = true;
    cfg.Protocol = "nci_7800";
    cfg.Port = "/dev/ttyUSB0";
    cfg.Baud = 4800;
    cfg.TareOffsetG = 3.5;
    cfg.UnitOverride = "oz";
    ASSERT_THAT(Save(*p, cfg), IsOk());
  }
  auto reopened = config::LoadFrom(path_);
  ASSERT_THAT(reopened, IsOk());
  Config back = Load(**reopened);
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Protocol, "nci_7800");
  EXPECT_EQ(back.Port, "/dev/ttyUSB0");
  EXPECT_EQ(back.Baud, 4800);
  EXPECT_EQ(back.TareOffsetG, 3.5);
  EXPECT_EQ(back.UnitOverride, "oz");

  // The last key cannot be stored, so neither are the five before it.
  auto p = std::dynamic_pointer_cast<config::WritableProvider>(*reopened);
  ASSERT_NE(p, nullptr);
  Config bad;
  bad.Port = "/dev/ttyACM0";
  // The byte 0xff never occurs in valid UTF-8, so the provider refuses this text.
  bad.UnitOverride = "\xff";
  EXPECT_THAT(Save(*p, bad), ErrorIs(config::kInvalidUTF8));
  // Loading again reads the file itself, while the last check asks the provider that refused the
  // save. Both must still hold the earlier port.
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(Load(**again).Port, "/dev/ttyUSB0");
  EXPECT_EQ(Load(**again).UnitOverride, "oz");
  EXPECT_EQ(Load(*p).Port, "/dev/ttyUSB0") << "memory keeps the stored change too";
}

// The defaults appear in full, so a changed default in Config fails here as well as a renamed key.
TEST(ScaleConfig, JSONUsesTheFieldNames) {
  Config cfg;
  cfg.TareOffsetG = 1.5;
  EXPECT_EQ(
      ToJSON(cfg),
      R"({"Enabled":false,"Protocol":"mock","Port":"","Baud":9600,"TareOffsetG":1.5,"UnitOverride":""})");
}

}  // namespace
}  // namespace viza::scale::driver_test
