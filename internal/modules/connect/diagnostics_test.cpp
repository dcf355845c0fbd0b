/*
 * Checks the heartbeat's diagnostics record and the text helpers beside it. Fixture tests work in
 * a scratch directory, open a real database where counts matter, and build a collector from
 * options whose OS version and IP functions are mostly fixed. They look at the record after
 * MarshalDiagnostics and a JSON parse, so a missing key, a null and an empty array stay distinct.
 * Captured logs show which part failed or ran late. The table tests at the end call TruncateUTF8,
 * WindowsVersionName and OSReleaseName directly, without a collector.
 */
#include "internal/modules/connect/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/store/store.h"
#include "internal/testing/log_capture.h"

namespace viza::connect::diagnostics_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;

// The log capture lives as long as one test, so entries from several collections in that test add
// up, and expected entry counts cover all of them.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; a directory left by an earlier run
    // with the same id is removed before use.
    dir_ = fs::temp_directory_path() /
           ("viza-diag-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Closed explicitly because a collection's task holds the store too, so dropping this
    // reference need not close it. Tests that never open a database leave db_ null.
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    fs::remove_all(dir_);
  }
  // A real database file, migrated or with only the given statements run.
  void OpenDB(bool migrate, std::vector<std::string> setup = {}) {
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    if (migrate) {
      ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    }
    for (const std::string& sql : setup) ASSERT_THAT(db_->Exec(base::Background(), sql), IsOk());
  }
  // Takes whatever db_ holds at the time, so OpenDB must come first in a test that expects counts;
  // without it DB is null. Timeout stays 0, which means the default budget.
  DiagnosticsCollectorOptions Options() {
    DiagnosticsCollectorOptions o;
    o.DB = db_;
    o.Logger = logs_.Logger();
    o.OSVersion = [] { return std::string("Test OS 1"); };
    o.LocalIP = [](const base::Context&) { return std::string("10.0.0.7"); };
    return o;
  }
  // The collector is gone by the time this returns, so one call is one collection. Text that is
  // not valid JSON throws here and fails the test.
  nlohmann::json Collect(DiagnosticsCollectorOptions o) {
    DiagnosticsCollector c(std::move(o));
    return nlohmann::json::parse(MarshalDiagnostics(c.Collect(base::Background())));
  }

  fs::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<store::Store> db_;
};

TEST_F(DiagnosticsTest, RecordCarriesFieldsInOrderAndCountsOnlyPendingWork) {
  OpenDB(true);
  const base::Context ctx = base::Background();
  ASSERT_THAT(db_->Exec(ctx,
                        "INSERT INTO printers (id, name, driver, address) "
                        "VALUES ('p1', 'Front', 'cups', 'front')"),
              IsOk());
  const char* label =
      "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, "
      "label_spec) VALUES (?, ?, 'p1', ?, '{}', '{}')";
  const char* receipt =
      "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, "
      "payload) VALUES (?, ?, 'p1', ?, '{}')";
  int n = 0;
  // Each status goes into both job tables, 16 rows in all. The tables do not share one set of
  // pending statuses: receipts count queued, for instance, but not pending.
  for (const char* status :
       {"pending", "rendering", "printing", "retrying", "held", "printed", "failed", "queued"}) {
    const std::string id = "j" + std::to_string(++n);
    ASSERT_THAT(db_->Exec(ctx, label, id, id, status), IsOk());
    ASSERT_THAT(db_->Exec(ctx, receipt, "r" + id, "r" + id, status), IsOk());
  }
  // print_jobs: 5 of its statuses; receipt_jobs: queued, rendering,
  // printing, retrying, held.
  ASSERT_THAT(db_->Exec(ctx,
                        "INSERT INTO label_writeback_queue (product_public_id, status) "
                        "VALUES ('a', 'pending'), ('b', 'done')"),
              IsOk());
  DiagnosticsCollectorOptions o = Options();
  // The padded name must come back trimmed, and "printer", which is not an accepted kind, must
  // come back as "other".
  o.Peripherals = [] {
    return std::vector<Peripheral>{{"scale", "  Kern 1  ", true}, {"printer", "Zebra", false}};
  };
  const std::string text = [&] {
    DiagnosticsCollector c(std::move(o));
    return MarshalDiagnostics(c.Collect(ctx));
  }();
  auto j = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // A plain nlohmann::json object sorts its keys, so the order in the text can only be checked
  // through ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os_version", "local_ip", "uptime_seconds", "peripherals",
                                      "pending_sync_count", "pending_print_count"}));
  EXPECT_EQ(j["os_version"], "Test OS 1");
  EXPECT_EQ(j["local_ip"], "10.0.0.7");
  EXPECT_GE(j["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(j["peripherals"], nlohmann::json::parse(
                                  R"([{"kind":"scale","name":"Kern 1","connected":true},
                                      {"kind":"other","name":"Zebra","connected":false}])"));
  // Of the two writeback rows only the pending one counts. The print count below is 5 label jobs
  // plus 5 receipt jobs out of the 16 rows.
  EXPECT_EQ(j["pending_sync_count"], 1);
  EXPECT_EQ(j["pending_print_count"], 10);
}

TEST_F(DiagnosticsTest, CountsArePresentOnlyWhenASourceCouldBeCounted) {
  // In sync and print, nullopt means the key must be absent, while 0 means that a source was
  // counted and nothing was waiting.
  struct Case {
    const char* name;
    bool migrate;
    std::vector<std::string> setup;
    std::optional<int64_t> sync;
    std::optional<int64_t> print;
  };
  // One existing table is enough for a count: an empty offline_orders gives 0 although the other
  // sync sources are missing. The last case adds up two sync tables, expecting 3 from their five
  // rows, and an empty receipt_jobs alone gives a print count of 0.
  const std::vector<Case> cases = {
      {"no tables at all", false, {}, std::nullopt, std::nullopt},
      {"one sync source, empty",
       false,
       {"CREATE TABLE offline_orders (status TEXT)"},
       0,
       std::nullopt},
      {"negative-free sum over two sources",
       false,
       {"CREATE TABLE offline_orders (status TEXT)",
        "INSERT INTO offline_orders VALUES ('queued'), ('synced'), ('failed')",
        "CREATE TABLE asset_label_writeback_queue (synced_at TEXT)",
        "INSERT INTO asset_label_writeback_queue VALUES (NULL), ('2026-01-01')",
        "CREATE TABLE receipt_jobs (status TEXT)"},
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tables would carry over from one case to the next, so each case starts from a new file; the
    // old store is closed before its directory is removed.
    if (db_) {
      ASSERT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    OpenDB(c.migrate, c.setup);
    auto j = Collect(Options());
    if (c.sync) {
      // The fallback of -1 is no valid count, so a missing key fails the comparison instead of
      // passing for 0.
      EXPECT_EQ(j.value("pending_sync_count", int64_t{-1}), *c.sync);
    } else {
      EXPECT_FALSE(j.contains("pending_sync_count"));
    }
    if (c.print) {
      EXPECT_EQ(j.value("pending_print_count", int64_t{-1}), *c.print);
    } else {
      EXPECT_FALSE(j.contains("pending_print_count"));
    }
  }
  // The first case has no tables, so the first entry is about the first sync source. A missing
  // table is logged only at debug level and does not stop the other sources from being counted.
  auto failed = logs_.Named("heartbeat diagnostics count failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["field"], "pending_sync_count");
  EXPECT_EQ(failed[0]["source"], "offline_orders");
  EXPECT_EQ(failed[0]["level"], "DEBUG");
}

TEST_F(DiagnosticsTest, HeldDatabaseGivesTheInMemoryRecordWithinTheBudget) {
  OpenDB(true);
  const std::string os = CachedOSVersion();  // read once, so the short record carries it
  // Two-way handshake: holding tells the test that the transaction is open, and release lets it
  // end once the record has been taken.
  base::Signal holding, release;
  std::thread holder([&] {
    base::Status st = db_->Tx(base::Background(), [&](store::TxHandle&) -> base::Status {
      holding.Raise();
      // Must be longer than the 2 s budget, or the database would come free while the collection
      // is still waiting. The bound also lets the thread finish if release is never raised.
      release.WaitFor(3s);
      return {};
    });
    EXPECT_THAT(st, IsOk());
  });
  // Collecting before the transaction is open could find the database free and give a full record.
  // The 60 s is only a ceiling for a slow machine.
  ASSERT_TRUE(holding.WaitFor(60s));
  // Options() is not used here, so the default OS version, local IP and timeout apply; the fixed
  // "Test OS 1" would not match the cached reading compared below.
  DiagnosticsCollectorOptions o;
  o.DB = db_;
  o.Logger = logs_.Logger();
  DiagnosticsCollector c(std::move(o));
  const std::string text = MarshalDiagnostics(c.Collect(base::Background()));
  release.Raise();
  holder.join();
  auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j.contains("uptime_seconds"));
  // Null marks the record given when the budget ran out; a finished collection without peripherals
  // gives an empty array instead.
  EXPECT_TRUE(j["peripherals"].is_null());
  EXPECT_FALSE(j.contains("pending_sync_count"));
  EXPECT_FALSE(j.contains("local_ip"));
  // The reading may be empty on a machine without a usable os-release, and the member is then left
  // out.
  if (!os.empty()) {
    EXPECT_EQ(j["os_version"], os);
  }
  auto timedOut = logs_.Named("heartbeat diagnostics timed out; sending the in-memory fields only");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0]["timeout"], 2000000000);  // nanoseconds
}

TEST_F(DiagnosticsTest, PeripheralsAreCappedNormalisedAndGuarded) {
  struct Case {
    const char* name;
    PeripheralsFunc fn;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, 0},
      {"twenty-five",
       [] {
         std::vector<Peripheral> v;
         for (int i = 0; i < 25; ++i) v.push_back({"scanner", "S" + std::to_string(i), true});
         return v;
       },
       20},
      {"faulting lister", []() -> std::vector<Peripheral> { throw std::runtime_error("boom"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsCollectorOptions o = Options();
    // A null function and a throwing one both give an empty array, but only the throwing one is
    // logged, hence the single entry expected after the loop.
    o.Peripherals = c.fn;
    auto j = Collect(std::move(o));
    ASSERT_TRUE(j["peripherals"].is_array());
    EXPECT_EQ(j["peripherals"].size(), c.want);
    // S19 is the twentieth of S0 to S24, so the cap keeps the first entries in their order.
    if (c.want == 20) {
      EXPECT_EQ(j["peripherals"][19]["name"], "S19");
    }
  }
  auto fault = logs_.Named("heartbeat diagnostics peripherals failed");
  ASSERT_EQ(fault.size(), 1u);
  EXPECT_THAT(fault[0].dump(), ::testing::HasSubstr("boom"));

  // Every kind outside the six is sent as "other"; the name is cut to 120 bytes.
  DiagnosticsCollectorOptions o = Options();
  // The first six kinds pass unchanged. "printer", "Scale" and the empty kind become "other",
  // which shows that matching is case-sensitive. Each 130-byte name is cut to 120.
  o.Peripherals = [] {
    std::vector<Peripheral> v;
    for (const char* k : {"scale", "scanner", "card_reader", "cash_drawer", "customer_display",
                          "other", "printer", "Scale", ""}) {
      v.push_back({k, std::string(130, 'n'), false});
    }
    return v;
  };
  auto j = Collect(std::move(o));
  std::vector<std::string> kinds;
  for (const auto& p : j["peripherals"]) {
    kinds.push_back(p["kind"]);
    EXPECT_EQ(p["name"].get<std::string>().size(), 120u);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"scale", "scanner", "card_reader", "cash_drawer",
                                      "customer_display", "other", "other", "other", "other"}));
}

TEST_F(DiagnosticsTest, AFaultingFieldIsLeftOutAndLogged) {
  DiagnosticsCollectorOptions o = Options();
  o.OSVersion = []() -> std::string { throw std::runtime_error("registry gone"); };
  o.LocalIP = [](const base::Context&) -> std::string { throw std::runtime_error("no route"); };
  auto j = Collect(std::move(o));
  EXPECT_FALSE(j.contains("os_version"));
  EXPECT_FALSE(j.contains("local_ip"));
  // An array rather than null shows that the collection finished: two throwing fields cost only
  // themselves, not the rest of the record.
  EXPECT_EQ(j["peripherals"], nlohmann::json::array());
  auto failed = logs_.Named("heartbeat diagnostics field failed");
  // One entry per field, with the OS version read before the local IP.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["field"], "os_version");
  EXPECT_EQ(failed[1]["field"], "local_ip");
  EXPECT_THAT(failed[1].dump(), ::testing::HasSubstr("no route"));
}

TEST_F(DiagnosticsTest, OSVersionSeamIsTrimmedAndCutOnACharacterBoundary) {
  // 119 ASCII bytes, then a two-byte character over the 120th byte.
  const std::string version = "  " + std::string(119, 'v') + "\xC3\xA9" + std::string(9, 'x');
  DiagnosticsCollectorOptions o = Options();
  o.OSVersion = [version] { return version; };
  auto j = Collect(std::move(o));
  // Trimming comes before the cut. Without the two spaces, the two-byte character covers bytes 120
  // and 121, so it is dropped whole and 119 bytes remain. Cutting first would have left only 118.
  EXPECT_EQ(j["os_version"], std::string(119, 'v'));
}

TEST(TruncateUTF8, KeepsTheLongestValidPrefix) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // With n = 5, two three-byte characters leave only the first, as the second would end at byte 6.
  // 0xFF never occurs in UTF-8, so the prefix stops before it even though n allows more. That
  // literal is split because b, c and d are hex digits and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"a\xFF"
       "bcd",
       3, "a"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TruncateUTF8(c.in, c.n), c.want);
  }
}

TEST(WindowsVersionName, BuildsTheProductText) {
  struct Case {
    const char* product;
    const char* display;
    const char* build;
    const char* want;
  };
  // The build number decides between 10 and 11: 22000 and 22631 turn the product's "Windows 10"
  // into "Windows 11", while 19045 and a build that is not a number leave it. Values are trimmed,
  // an empty one leaves no gap or empty brackets, and an empty product becomes "Windows".
  const std::vector<Case> cases = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (build 22631)"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (build 19045)"},
      {"Windows 10 Home", "", "22000", "Windows 11 Home (build 22000)"},
      {"  Windows 10 Enterprise  ", " 21H2 ", " 19044 ",
       "Windows 10 Enterprise 21H2 (build 19044)"},
      {"", "", "22631", "Windows (build 22631)"},
      {"Windows Server 2022", "", "", "Windows Server 2022"},
      {"Windows 10 Pro", "", "abc", "Windows 10 Pro (build abc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WindowsVersionName(c.product, c.display, c.build), c.want);
  }
}

TEST(OSReleaseName, PrefersThePrettyName) {
  struct Case {
    const char* text;
    const char* want;
  };
  // PRETTY_NAME wins even when it comes last. Single and double quotes are both removed, a missing
  // VERSION_ID leaves NAME alone, and ID by itself is not used.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"# comment\nNAME='Arch Linux'\n", "Arch Linux"},
      {"ID=debian\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(OSReleaseName(c.text), c.want);
  }
}

}  // namespace
}  // namespace viza::connect::diagnostics_test
