// The Offline Orders screen: its pure parts as tables (status, age, amounts,
// the captured time, the folder chain, the two export documents), the
// export on real folders, and the panel in frames over the offline-orders
// repository on a real database file.
#include "internal/ui/panels/checkout/offline_orders_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/testing/eventually.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::offline_orders_panel_test {
namespace {

namespace fs = std::filesystem;
namespace c = components;
namespace off = ::viza::checkout::offline;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pointee;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The parse result is unwrapped without a check, so pass it literals that are known to be valid
// RFC 3339 times.
base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// The reference, store and capture time set here reappear word for word in the expected JSON and
// CSV texts below, so changing one means changing those too. The order number and last error stay
// unset and the attempts stay 0 unless a test sets them.
OfflineOrder Sale(std::string payload, std::string status = "queued") {
  OfflineOrder o;
  o.ID = "id-1";
  o.IdempotencyKey = "key-1";
  o.LocalRef = "OFF-0001";
  o.StoreID = "s1";
  o.Payload = std::move(payload);
  o.Status = std::move(status);
  o.CreatedAt = At("2025-03-05T14:07:09Z");
  return o;
}

// Three items and two payments: the amount is 10.00 + 2.50 = 12.50. The 0.50 discount is reported
// on its own and is not taken off that sum.
constexpr std::string_view kTwoTenders =
    R"({"cart_items":[{"id":1},{"id":2},{"id":3}],"payment":{"discount_amount":"0.50",)"
    R"("payment_methods":[{"amount":"10.00"},{"amount":"2.50"}]}})";

// Names are sorted because a directory iterator gives them in no set order, and the tests compare
// whole lists. With the error code, a folder that does not exist gives an empty list instead of
// throwing, so an empty result also covers a folder that was never made.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports on the path itself, so a link would show its own mode and not its target's. The
// mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so a comparison
// with 0700 also fails when one of those is set.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- Pure parts ---------------------------------------------------------------

TEST(OfflineStatusTest, TextAndColourByStatus) {
  auto light = NewBriskoTheme("light").value();
  auto dark = NewBriskoTheme("dark").value();
  // The rows fix which fact wins. A failed sale reads as failed even when flagged and numbered,
  // and a synced one shows its stock flag before its order number. An empty number counts as none,
  // and an unknown status falls back to the waiting text.
  struct Case {
    const char* status;
    bool flagged;
    std::optional<std::string> number;
    const char* text;
    std::optional<gui::Color> color;  // none: TextSecondary of the theme
  } cases[] = {
      {"failed", false, std::nullopt, "Failed \u2014 needs attention", c::Danger},
      {"failed", true, "1042", "Failed \u2014 needs attention", c::Danger},
      {"synced", true, "1042", "Synced \u00b7 stock flagged for review", c::Warning},
      {"synced", false, "1042", "Synced \u00b7 1042", c::Success},
      {"synced", false, "", "Synced", c::Success},
      {"synced", false, std::nullopt, "Synced", c::Success},
      {"syncing", false, std::nullopt, "Syncing\u2026", c::Accent},
      {"queued", false, std::nullopt, "Waiting to sync", std::nullopt},
      {"mystery", false, std::nullopt, "Waiting to sync", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.status) + " " + k.text);
    OfflineOrder o = Sale("{}", k.status);
    o.StockFlagged = k.flagged;
    o.SyncedOrderNumber = k.number;
    // Both themes are tried because the waiting colour comes from the theme's palette, while the
    // named colours must come out the same in light and dark.
    for (const BriskoTheme* th : {&light, &dark}) {
      auto [text, color] = offlineStatusDisplay(*th->Theme, o);
      EXPECT_EQ(text, k.text);
      EXPECT_EQ(color, k.color.value_or(c::PaletteFor(*th->Theme).TextSecondary));
    }
  }
}

// The age is cut down to the largest whole unit: 59 min 59 s is still "59m ago", and 9 days 23
// hours is "9d ago". A capture time ahead of the clock, here by five minutes, reads "just now" and
// not as a negative age.
TEST(OfflineAgeTest, WholeUnitsRoundedDown) {
  const base::Time t = At("2025-03-05T14:07:09Z");
  struct Case {
    std::chrono::seconds age;
    const char* text;
  } cases[] = {
      {0s, "just now"},         {59s, "just now"},         {60s, "1m ago"},
      {59min + 59s, "59m ago"}, {60min, "1h ago"},         {23h + 59min, "23h ago"},
      {24h, "1d ago"},          {24h * 9 + 23h, "9d ago"}, {-5min, "just now"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(ageDisplay(t, t + k.age), k.text);
  }
}

// One payload goes through the sum, the money text and the breakdown, which treat bad input
// differently. "abc" beside "4.25" sums to 4.25 but stays in the payments list as written. No
// listed method means no amount at all, while listed methods that are all unreadable sum to 0.00.
TEST(OfflineAmountTest, PaymentsAddUpAndBadPayloadsHaveNone) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> amount;  // StringFixed(2)
    std::string money;                  // NGN
    int items;
    std::vector<std::string> payments;
    std::string discount;
  } cases[] = {
      {"two tenders",
       std::string(kTwoTenders),
       "12.50",
       "\u20a612.50",
       3,
       {"10.00", "2.50"},
       "0.50"},
      {"not json", "{not json", std::nullopt, "", 0, {}, ""},
      {"no payment", R"({"cart_items":[{}]})", std::nullopt, "", 1, {}, ""},
      {"payment without methods",
       R"({"payment":{"discount_amount":"1"}})",
       std::nullopt,
       "",
       0,
       {},
       "1"},
      {"no methods listed", R"({"payment":{"payment_methods":[]}})", std::nullopt, "", 0, {}, ""},
      {"a bad amount is skipped but listed",
       R"({"payment":{"payment_methods":[{"amount":"abc"},{"amount":"4.25"}]}})",
       "4.25",
       "\u20a64.25",
       0,
       {"abc", "4.25"},
       ""},
      {"a number amount",
       R"({"payment":{"payment_methods":[{"amount":7}]}})",
       "7.00",
       "\u20a67.00",
       0,
       {"7"},
       ""},
      {"only bad amounts sum to zero",
       R"({"payment":{"payment_methods":[{"amount":null},{"amount":"x"}]}})",
       "0.00",
       "\u20a60.00",
       0,
       {"", "x"},
       ""},
      {"rounded half away from zero",
       R"({"payment":{"payment_methods":[{"amount":"1.005"}]}})",
       "1.01",
       "\u20a61.01",
       0,
       {"1.005"},
       ""},
      {"a refund",
       R"({"payment":{"payment_methods":[{"amount":"-3.5"}]}})",
       "-3.50",
       "\u20a6-3.50",
       0,
       {"-3.5"},
       ""},
      {"payment not an object",
       R"({"payment":"cash","cart_items":{}})",
       std::nullopt,
       "",
       0,
       {},
       ""},
  };
  for (const Case& k : cases) {
    // The rounding row needs decimal arithmetic: as a binary double 1.005 is stored slightly below
    // its written value and would round to 1.00, where the exact decimal gives 1.01.
    SCOPED_TRACE(k.name);
    const OfflineOrder o = Sale(k.payload);
    auto amount = offlineAmount(o);
    EXPECT_EQ(amount.has_value(), k.amount.has_value());
    // Presence has been compared just above, so a mismatch is reported there, and the values are
    // read only when both sides hold one.
    if (amount && k.amount) {
      EXPECT_EQ(amount->StringFixed(2), *k.amount);
    }
    EXPECT_EQ(offlineOrderAmount("NGN", o), k.money);
    // The breakdown does not depend on there being an amount: a payload with one cart item and no
    // payment still counts 1 item, and a payment without methods still gives its discount.
    const offlineItems b = offlineBreakdown(o);
    EXPECT_EQ(b.Items, k.items);
    EXPECT_EQ(b.Payments, k.payments);
    EXPECT_EQ(b.Discount, k.discount);
  }
}

// The item count has no cap, and the payment that follows the long list is still read. With an
// empty currency the money text is the bare number with two places.
TEST(OfflineAmountTest, TenThousandItemsAreCounted) {
  std::string payload = R"({"cart_items":[)";
  // The first element goes in without a comma, because JSON allows neither a leading nor a
  // trailing one.
  for (int i = 0; i < 10000; ++i) payload += i == 0 ? "{}" : ",{}";
  payload += R"(],"payment":{"payment_methods":[{"amount":"1"}]}})";
  EXPECT_EQ(offlineBreakdown(Sale(payload)).Items, 10000);
  EXPECT_EQ(offlineOrderAmount("", Sale(payload)), "1.00");
}

// The text is in UTC, so the expected strings hold on a machine in any time zone. Five past
// midnight is 12:05 AM and noon is 12:00 PM. Seconds are dropped, not rounded: 12:00:59 still
// gives 12:00.
TEST(OfflineCapturedTest, StoredUTCWithAOneDigitDay) {
  struct Case {
    const char* at;
    const char* text;
  } cases[] = {
      {"2025-03-05T14:07:09Z", "5 Mar 2025, 2:07 PM"},
      {"2025-12-25T00:05:00Z", "25 Dec 2025, 12:05 AM"},
      {"2026-01-01T12:00:59Z", "1 Jan 2026, 12:00 PM"},
      {"2026-07-09T23:59:00Z", "9 Jul 2026, 11:59 PM"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.at);
    EXPECT_EQ(capturedDisplay(At(k.at)), k.text);
  }
}

// Gives each test its own folder tree with "home" and "tmp" side by side, so that the folder rules
// and the temporary fallback can be tried without touching the user's real folders. Downloads and
// Documents are left out, and a test that needs one makes it.
class ExportDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name together keep test programs that run at the same time out
    // of each other's folders.
    root_ = fs::temp_directory_path() /
            ("viza-offline-export-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process ID can come round again, so a tree left by an earlier run is removed before the
    // new one is made.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    std::error_code ec;
    // Entries cannot be deleted from a folder that lacks write permission, so the owner's rights
    // come back before the tree is removed. Most tests never make "locked", and the error code
    // absorbs its absence.
    fs::permissions(root_ / "home" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_);
  }
  std::string P(std::string_view rel) const { return (root_ / rel).string(); }

  fs::path root_;
};

// The rules run in order: the download variable, Downloads, Documents, the home folder, then the
// temporary folder. The first row's "dl" is never created and is still chosen, so the variable is
// taken without looking on disk, whereas Downloads and Documents count only when they exist as
// folders.
TEST_F(ExportDirTest, TheFirstRuleThatAppliesGivesTheFolder) {
  struct Case {
    const char* name;
    std::string download;
    std::string home;
    std::vector<std::string> dirs;  // made under home
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR", "  " + P("dl") + "\t", P("home"), {"Downloads"}, {}, P("dl/Brisko")},
      {"blanks fall through", " \t ", P("home"), {"Downloads"}, {}, P("home/Downloads/Brisko")},
      {"Downloads before Documents",
       "",
       P("home"),
       {"Downloads", "Documents"},
       {},
       P("home/Downloads/Brisko")},
      {"Documents", "", P("home"), {"Documents"}, {}, P("home/Documents/Brisko")},
      {"a Downloads file is no folder",
       "",
       P("home"),
       {"Documents"},
       {"Downloads"},
       P("home/Documents/Brisko")},
      {"the home folder", "", P("home"), {}, {}, P("home/Brisko")},
      {"no home", "", "", {}, {}, P("tmp/Brisko")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one root, so home is rebuilt for each of them. A Downloads folder left by an
    // earlier row would otherwise win over the Documents folder that a later row expects.
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    for (const auto& d : k.dirs) fs::create_directories(root_ / "home" / d);
    for (const auto& f : k.files) ASSERT_THAT(base::WriteFileAtomic(P("home/" + f), "x"), IsOk());
    // The temporary folder is passed in every case, yet it shows up only in the row without a
    // home, which proves that it comes last.
    EXPECT_EQ(userExportDir(ExportEnv{k.download, k.home, P("tmp")}), k.want);
    EXPECT_FALSE(fs::exists(k.want)) << "nothing is created";
  }
}

// ---- The export documents -----------------------------------------------------

TEST(OfflineExportJSONTest, MatchesItsExpectedBytes) {
  OfflineOrder a = Sale(R"({"zeta":1, "alpha":{"note":"<b>&</b>","n":12.50},)"
                        R"("cart_items":[], "sep":"a\u2028b"})",
                        "synced");
  a.Attempts = 2;
  a.SyncedOrderNumber = "1042";
  // An empty error must be left out of the document just as an unset one is. The second sale
  // checks the same for an empty order number.
  a.LastError = "";
  // A payload need not be an object: a bare empty array is valid JSON and is written as it is.
  OfflineOrder b = Sale("[]", "failed");
  b.LocalRef = "OFF-0002";
  b.CreatedAt = At("2025-03-04T09:00:00Z");
  b.LastError = "refused: \"card\" <declined>";
  b.SyncedOrderNumber = "";
  auto json = exportJSON({a, b});
  ASSERT_THAT(json, IsOk());
  EXPECT_EQ(*json, R"([
  {
    "local_ref": "OFF-0001",
    "status": "synced",
    "attempts": 2,
    "store_id": "s1",
    "created_at": "2025-03-05T14:07:09Z",
    "synced_order_number": "1042",
    "payload": {
      "zeta": 1,
      "alpha": {
        "note": "\u003cb\u003e\u0026\u003c/b\u003e",
        "n": 12.50
      },
      "cart_items": [],
      "sep": "a\u2028b"
    }
  },
  {
    "local_ref": "OFF-0002",
    "status": "failed",
    "attempts": 0,
    "store_id": "s1",
    "created_at": "2025-03-04T09:00:00Z",
    "last_error": "refused: \"card\" \u003cdeclined\u003e",
    "payload": []
  }
])");
}

// Text that starts with =, +, - or @ gets a leading apostrophe, so a spreadsheet shows it as text
// and does not run it as a formula. The guard also covers amounts, so -2 becomes '-2.00. Quoting
// comes after it: the HYPERLINK text gains the apostrophe first, then has its quotes doubled and
// is wrapped in quotes.
TEST(OfflineExportCSVTest, HeaderQuotingAndFormulaGuard) {
  struct Case {
    const char* name;
    std::string localRef;
    std::optional<std::string> lastError;
    std::string payload;
    // The expected record without its line feed. Quotes are needed around a comma, a quote, a line
    // break, a leading blank (the no-break space included) and a field that is exactly \. while
    // \.x goes without them.
    std::string record;
  } cases[] = {
      {"plain", "OFF-1", std::nullopt, std::string(kTwoTenders),
       "OFF-1,2025-03-05T14:07:09Z,queued,12.50,,"},
      {"no amount", "OFF-1", "", "nope", "OFF-1,2025-03-05T14:07:09Z,queued,,,"},
      {"a formula", "OFF-1", "=HYPERLINK(\"http://x\",\"y\")", "{}",
       "OFF-1,2025-03-05T14:07:09Z,queued,,,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"plus and at", "+1", "@SUM(A1)", "{}", "'+1,2025-03-05T14:07:09Z,queued,,,'@SUM(A1)"},
      {"a negative reference", "-1", std::nullopt, "{}", "'-1,2025-03-05T14:07:09Z,queued,,,"},
      {"a negative amount", "OFF-1", std::nullopt,
       R"({"payment":{"payment_methods":[{"amount":"-2"}]}})",
       "OFF-1,2025-03-05T14:07:09Z,queued,'-2.00,,"},
      {"comma", "OFF-1", "a,b", "{}", "OFF-1,2025-03-05T14:07:09Z,queued,,,\"a,b\""},
      {"line feed and return", "OFF-1", "one\ntwo\r", "{}",
       "OFF-1,2025-03-05T14:07:09Z,queued,,,\"one\ntwo\r\""},
      {"leading blank", " OFF-1", "\u00a0no-break", "{}",
       "\" OFF-1\",2025-03-05T14:07:09Z,queued,,,\"\u00a0no-break\""},
      {"backslash full stop", "\\.", "\\.x", "{}", "\"\\.\",2025-03-05T14:07:09Z,queued,,,\\.x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OfflineOrder o = Sale(k.payload);
    o.LocalRef = k.localRef;
    o.LastError = k.lastError;
    // The header is compared together with the record, so each row also checks the column order
    // and that lines end in a bare line feed.
    EXPECT_EQ(
        exportCSV({o}),
        "local_ref,created_at,status,amount,synced_order_number,last_error\n" + k.record + "\n");
  }
}

// ---- Export files ---------------------------------------------------------------

TEST_F(ExportDirTest, FilesAreOwnerOnlyAndNeverReplacedWithoutAsking) {
  const fs::path dir = root_ / "home" / "Downloads" / "Brisko";
  // Only the parent folder is made here. The last folder is left to the export, so the 0700
  // checked below is the mode that the export gives it.
  fs::create_directories(root_ / "home" / "Downloads");
  // Every export in this test uses this one instant, so they all arrive at the same two file names
  // and the later ones collide.
  const base::Time now = At("2025-03-05T14:07:09Z");
  std::vector<OfflineOrder> orders{Sale(std::string(kTwoTenders))};
  auto first = exportOfflineOrders(orders, dir.string(), {.Now = now, .TempDir = P("tmp")});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->JSON, exportPathsFor(dir.string(), now).JSON);
  // The stamp is local time, so the date, hour and minute depend on the machine's zone. The
  // seconds are the same in zones whose offset is a whole number of minutes, and so only they are
  // spelled out.
  EXPECT_THAT(
      fs::path(first->JSON).filename().string(),
      ::testing::MatchesRegex(
          R"(Brisko Offline Orders [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-09\.json)"));
  // Both files share one stem, so a JSON file and its CSV can be recognised as one export.
  EXPECT_EQ(fs::path(first->CSV).replace_extension(".json"), fs::path(first->JSON));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(first->JSON), 0600u);
  EXPECT_EQ(ModeOf(first->CSV), 0600u);
  EXPECT_EQ(base::ReadFile(first->JSON).value(), exportJSON(orders).value());
  EXPECT_THAT(base::ReadFile(first->CSV).value(),
              StartsWith("local_ref,created_at,status,amount,synced_order_number,last_error\n"));

  // The same second again: nothing is written.
  orders.push_back(Sale("{}", "failed"));
  auto again = exportOfflineOrders(orders, dir.string(), {.Now = now, .TempDir = P("tmp")});
  EXPECT_THAT(again, ErrorIs(base::kFileExists));
  EXPECT_THAT(Files(dir), SizeIs(2));
  // The content must still be that of the first sale alone.
  EXPECT_EQ(base::ReadFile(first->JSON).value(), exportJSON({orders[0]}).value());
  // Only the confirming call replaces both, owner-only still.
  auto replaced =
      exportOfflineOrders(orders, dir.string(), {.Now = now, .TempDir = P("tmp"), .Replace = true});
  ASSERT_THAT(replaced, IsOk());
  // The count also shows that writing the replacements leaves no extra name in the folder.
  EXPECT_THAT(Files(dir), SizeIs(2)) << "no temporary file left behind";
  EXPECT_EQ(base::ReadFile(first->JSON).value(), exportJSON(orders).value());
  EXPECT_EQ(base::ReadFile(first->CSV).value(), exportCSV(orders));
  EXPECT_EQ(ModeOf(first->CSV), 0600u);

  // A CSV name taken on its own also stops the pair.
  fs::remove(first->JSON);
  auto half = exportOfflineOrders(orders, dir.string(), {.Now = now, .TempDir = P("tmp")});
  EXPECT_THAT(half, ErrorIs(base::kFileExists));
  EXPECT_FALSE(fs::exists(first->JSON));
}

// Each failure message starts with the step that failed, and the panel puts that message on its
// status line. The prefixes are therefore part of what a user reads.
TEST_F(ExportDirTest, FailuresNameTheirStepAndLeaveNoFile) {
  const base::Time now = At("2025-03-05T14:07:09Z");
  const fs::path dir = root_ / "home" / "out";
  // A payload that is not JSON fails the whole export.
  std::vector<OfflineOrder> bad{Sale(std::string(kTwoTenders)), Sale("{\"payment\":")};
  auto r = exportOfflineOrders(bad, dir.string(), {.Now = now, .TempDir = P("tmp")});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("marshal export json: "));
  EXPECT_THAT(Files(dir), IsEmpty());

  // A file where the folder should be.
  ASSERT_THAT(base::WriteFileAtomic(P("home/file"), "x"), IsOk());
  // From here on only the sound first sale is exported, so the failure has to come from the folder
  // and not from a payload.
  r = exportOfflineOrders({bad[0]}, P("home/file/Brisko"), {.Now = now, .TempDir = P("tmp")});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("create export dir: "));

  // Root is not held back by permission bits and could write into the locked folder, so this part
  // runs only for an ordinary user.
  if (::geteuid() != 0) {
    fs::create_directories(root_ / "home" / "locked");
    // The folder can be read and entered but not written. Naming it directly gets past the folder
    // step and fails on writing the JSON, while naming a new folder inside it already fails on
    // creating that folder.
    fs::permissions(root_ / "home" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    r = exportOfflineOrders({bad[0]}, P("home/locked"), {.Now = now, .TempDir = P("tmp")});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), StartsWith("write export json: "));
    r = exportOfflineOrders({bad[0]}, P("home/locked/Brisko"), {.Now = now, .TempDir = P("tmp")});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), StartsWith("create export dir: "));
  }
}

// Other users can usually create names in a system's temporary folder, so the export must not
// follow something that is already standing under its fallback name there.
TEST_F(ExportDirTest, TheSharedTemporaryFolderMustBeTheUsersOwn) {
  const base::Time now = At("2025-03-05T14:07:09Z");
  const std::vector<OfflineOrder> orders{Sale(std::string(kTwoTenders))};
  // An empty folder takes the temporary fallback, made owner-only.
  auto made = exportOfflineOrders(orders, "", {.Now = now, .TempDir = P("tmp")});
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(fs::path(made->JSON).parent_path(), root_ / "tmp" / "Brisko");
  EXPECT_EQ(ModeOf(root_ / "tmp" / "Brisko"), 0700u);

  // A link planted there is refused, whether named or reached as the fallback.
  fs::remove_all(root_ / "tmp" / "Brisko");
  fs::create_directories(root_ / "elsewhere");
  // The link leads to a real folder in which files could be created. Following it would therefore
  // work without an error, and only an explicit check on the link stops the export.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tmp" / "Brisko");
  // Three ways to the same place: the empty folder that selects the fallback, the fallback's own
  // path, and that path with a "." step in it. The last shows that the check does not depend on
  // how the path is spelled.
  for (const std::string& dir : {std::string(), P("tmp/Brisko"), P("tmp/./Brisko")}) {
    SCOPED_TRACE(dir);
    auto r = exportOfflineOrders(orders, dir, {.Now = now, .TempDir = P("tmp")});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), StartsWith("create export dir: "));
    EXPECT_THAT(r.error().Message(), HasSubstr("is a link"));
  }
  // Nothing may have been written through the link before the refusal.
  EXPECT_THAT(Files(root_ / "elsewhere"), IsEmpty());
}

// ---- The panel ------------------------------------------------------------------

class OfflineOrdersPanelTest : public VoidScreensFixture {
 protected:
  // The base comes first because the repository is built on its database and the folders lie under
  // its directory. Downloads is made here, so the panel's exports end up in "Downloads/Brisko"
  // under this home.
  void SetUp() override {
    VoidScreensFixture::SetUp();
    repo_ = std::make_unique<off::Repo>(*db_);
    home_ = dir_ / "home";
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    // The panel holds a plain pointer to the repository and another to the frame, which must
    // outlive it. It is therefore dropped before the base takes its own parts down.
    panel_.reset();
    VoidScreensFixture::TearDown();
  }
  // Replaces any earlier panel, so a test can call it again for its next case. The callbacks that
  // the window would set stay unset, and a test sets those it needs afterwards.
  void Build(bool withRepo = true) {
    Open();
    OfflineOrdersOptions o;
    // The module passed below is null too, so without this pointer the panel has no repository at
    // all and must still draw.
    o.Repo = withRepo ? repo_.get() : nullptr;
    o.Services = Services();
    o.Clock = &wall_;
    // Two clocks drive the panel: this one the reload throttle and the replace window, the wall
    // clock the ages and the file stamp. Tests move them separately, for instance to let the
    // throttle pass while the stamp stays the same.
    o.FrameNow = [this] { return fr_.Now(); };
    // The download variable is empty, so the folder is found by the Downloads rule under the
    // test's home.
    o.Env = ExportEnv{"", home_.string(), (dir_ / "tmp").string()};
    o.Open = [this](const std::string& d) {
      opened_.push_back(d);
      // The flag is read when the folder is opened, so a test may set it after the panel has been
      // built.
      return failOpen_ ? base::Status(base::Error("no handler for folders")) : base::Status();
    };
    o.TargetFor = [this](const OfflineOrder& sale) {
      targets_.push_back(sale.LocalRef);
      // This is the fixture's Sale, which gives a void target and hides the free helper of the
      // same name that gives an offline order.
      return Sale("o-" + sale.LocalRef, sale.LocalRef);
    };
    panel_ = NewOfflineOrdersPanel(nullptr, &frame_, log_.Logger(), std::move(o));
  }
  // A sale captured `ago` before the wall clock, in the real table.
  std::string Capture(std::string ref, std::string payload, std::chrono::seconds ago = 10min) {
    OfflineOrder o{.IdempotencyKey = "key-" + ref,
                   .LocalRef = ref,
                   .StoreID = "s1",
                   .Payload = std::move(payload)};
    EXPECT_THAT(repo_->Enqueue(ctx_, o), IsOk());
    // Enqueue fills in the ID that this update and the caller use. The capture time is then set
    // from the fake wall clock: with the default of ten minutes and a clock at 12:00, the detail
    // shows 11:50 AM.
    EXPECT_THAT(db_->Exec(ctx_, "UPDATE offline_orders SET created_at = ? WHERE id = ?",
                          base::FormatSQLiteTime(wall_.Now() - ago), o.ID),
                IsOk());
    return o.ID;
  }
  // A frame, and when it started a load or an export, its answer and the
  // frame after it.
  void Frame() {
    // The first layout may start a load or take a click that starts an export. Only then is there
    // an answer to wait for.
    Layout();
    if (!panel_->working()) return;
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      // An answer reaches the panel only when the frame is drained, so polling working() without
      // this would never see the task end.
      frame_.Drain();
      return !panel_->working();
    }));
    // Draws once more with the answer in place, so the texts read after this call include what has
    // just arrived.
    Layout();
  }
  void Layout() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *th_.Theme); });
  }
  // Past the reload throttle, then a frame.
  void Reload() {
    // 1600 ms is just past the 1500 ms between reloads, so the next layout starts one.
    fr_.Advance(1600ms);
    Frame();
  }
  bool Shows(std::string_view text) { return TextOf(fr_, text).has_value(); }

  BriskoTheme th_ = Theme("light");
  gui::testing::FrameRunner fr_{{1200, 900}};
  // Stands still until a test advances it, which keeps the ages and the export's file names exact.
  base::FakeClock wall_{At("2026-12-10T12:00:00Z")};
  std::unique_ptr<off::Repo> repo_;
  std::shared_ptr<OfflineOrdersPanel> panel_;
  fs::path home_;
  // What the panel handed to its callbacks, in order, so that tests can check both the values and
  // how often they came.
  std::vector<std::string> opened_, targets_, synced_, shownOrders_;
  bool failOpen_ = false;
};

TEST_F(OfflineOrdersPanelTest, AnEmptyTableOrNoRepositoryShowsTheEmptyState) {
  for (bool withRepo : {true, false}) {
    SCOPED_TRACE(withRepo ? "empty table" : "no repository");
    Build(withRepo);
    EXPECT_EQ(panel_->ID(), "offline_orders");
    EXPECT_EQ(panel_->Title(), "Offline Orders");
    EXPECT_EQ(panel_->Icon(), "");
    Frame();
    // The whole screen is listed, so this also proves that no totals and no buttons are drawn when
    // there are no sales. A missing repository looks the same as an empty table.
    EXPECT_THAT(Texts(fr_), ElementsAre("Offline Orders", "No offline sales",
                                        "Sales rung up while offline appear here until they sync"));
    auto t = TextOf(fr_, "No offline sales");
    ASSERT_TRUE(t.has_value());
    // The screen is 1200 wide, so its middle is 600. The tolerance of 2 leaves room for rounding
    // in the layout.
    EXPECT_NEAR((t->Bounds.Min.X + t->Bounds.Max.X) / 2, 600, 2) << "centred";
    EXPECT_EQ(t->Color, c::PaletteFor(*th_.Theme).TextTertiary);
  }
}

TEST_F(OfflineOrdersPanelTest, TotalsRowsAndSyncNow) {
  // Ages of 90 s, 3 h and 48 h give one age text in each unit: "1m ago", "3h ago" and "2d ago".
  Capture("OFF-A", std::string(kTwoTenders), 90s);
  const std::string failedID =
      Capture("OFF-B", R"({"payment":{"payment_methods":[{"amount":"1000"}]}})", 3h);
  ASSERT_THAT(repo_->MarkFailed(ctx_, failedID, "refused"), IsOk());
  // This payload cannot be read, so the sale has no amount. It must still be listed, with its age
  // and status.
  const std::string syncedID = Capture("OFF-C", "not json", 2 * 24h);
  ASSERT_THAT(repo_->MarkSynced(ctx_, syncedID, "ord-9", "1042", false), IsOk());
  Build();
  Frame();
  auto texts = Texts(fr_);
  EXPECT_THAT(texts, Contains("\u20a612.50")) << "waiting total and row";
  EXPECT_THAT(texts, Contains("1 waiting to sync"));
  EXPECT_THAT(texts, Contains("\u20a61,000.00"));
  EXPECT_THAT(texts, Contains("1 failed"));
  EXPECT_THAT(texts, Contains("Failed \u2014 needs attention"));
  EXPECT_THAT(texts, Contains("Synced \u00b7 1042"));
  EXPECT_THAT(texts, Contains("Waiting to sync"));
  EXPECT_THAT(texts, Contains("1m ago"));
  EXPECT_THAT(texts, Contains("3h ago"));
  EXPECT_THAT(texts, Contains("2d ago"));
  // The ages read true without input: a frame is asked for when "1m ago"
  // turns "2m ago", and none sooner.
  ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no redraw asked for the ages";
  // The youngest sale is 90 s old and its text next changes at 120 s, so the redraw is due in 30
  // s. The hour and day texts change much later and must not set the time.
  EXPECT_EQ(*fr_.RedrawAt() - fr_.Now(), 30s);
  // Both clocks move: the wall clock makes the sale two minutes old, and the frame clock brings
  // the moment of the redraw.
  wall_.Advance(30s);
  fr_.Advance(30s);
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("2m ago"));
  EXPECT_THAT(Texts(fr_), Contains("3h ago"));
  EXPECT_THAT(texts, Contains("Download"));
  EXPECT_THAT(texts, Not(Contains("Sync now"))) << "no replayer";
  EXPECT_THAT(texts, Not(Contains("Open folder")));
  EXPECT_EQ(fr_.FillsOf(c::MulAlpha(c::Danger, 8)).size(), 1u) << "the failed row's tint";
  std::vector<gui::Color> totals;
  // Both amounts also stand in their sales' rows. The colours checked are those of the totals,
  // accent for what waits and danger for what failed.
  for (const char* t : {"\u20a612.50", "\u20a61,000.00"}) {
    auto r = TextOf(fr_, t);
    ASSERT_TRUE(r.has_value());
    totals.push_back(r->Color);
  }
  EXPECT_THAT(totals, ElementsAre(c::Accent, c::Danger));
  // Without an amount the synced row shows none: its line holds the
  // reference alone.
  auto ref = TextOf(fr_, "OFF-C");
  ASSERT_TRUE(ref.has_value());
  // A text whose top lies within 4 of the reference's top counts as being on its line.
  for (const auto& t : fr_.Texts()) {
    if (t.Text.starts_with("\u20a6")) {
      EXPECT_FALSE(std::abs(t.Bounds.Min.Y - ref->Bounds.Min.Y) < 4) << t.Text;
    }
  }

  // Sync now, once the replayer is there.
  panel_->OnSyncNow = [this] { synced_.push_back("sync"); };
  // A button has to be drawn before it can be clicked, so one frame passes between setting the
  // callback and the click.
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Sync now"));
  Frame();
  EXPECT_THAT(synced_, SizeIs(1));
  EXPECT_EQ(panel_->statusMsg(), "Syncing\u2026 this view updates as sales clear.");
  EXPECT_FALSE(panel_->statusError());
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Syncing\u2026 this view updates as sales clear."));
}

TEST_F(OfflineOrdersPanelTest, OnlySyncedSalesWaitForNothing) {
  const std::string id = Capture("OFF-A", std::string(kTwoTenders));
  // The sale is synced with an empty order number and its stock flagged, so the status text has to
  // come from the flag.
  ASSERT_THAT(repo_->MarkSynced(ctx_, id, "ord-1", "", true), IsOk());
  Build();
  panel_->OnSyncNow = [this] { synced_.push_back("sync"); };
  Frame();
  auto texts = Texts(fr_);
  // The sale is worth 12.50, but it no longer waits, so it adds nothing to the waiting total. That
  // total stays on screen at zero, while the failed one disappears.
  EXPECT_THAT(texts, Contains("\u20a60.00"));
  EXPECT_THAT(texts, Contains("0 waiting to sync"));
  EXPECT_THAT(texts, Not(Contains("0 failed")));
  // The callback is set, so the button is missing because nothing is left to send.
  EXPECT_THAT(texts, Not(Contains("Sync now")));
  EXPECT_THAT(texts, Contains("Synced \u00b7 stock flagged for review"));
  EXPECT_THAT(fr_.FillsOf(c::MulAlpha(c::Danger, 8)), IsEmpty());
}

// Checks which facts appear, and in what form. The total is the sum of the payments with the
// discount shown apart. One method is labelled "Payment" and several "Tender 1" onward. An
// unreadable "abc" is shown as written but left out of the sum, so 1 + 2.5 gives 3.50. A discount
// of zero is hidden whether it is written "0" or "0.00".
TEST_F(OfflineOrdersPanelTest, TheDetailShowsItsFacts) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> rows;  // in order
    std::vector<std::string> absent;
  } cases[] = {
      {"one payment, discount shown",
       R"({"cart_items":[{},{}],"payment":{"discount_amount":"0.50","payment_methods":[{"amount":"9.50"}]}})",
       {{"Captured", "10 Dec 2026, 11:50 AM"},
        {"Status", "Waiting to sync"},
        {"Total", "\u20a69.50"},
        {"Discount", "\u20a60.50"},
        {"Items", "2"},
        {"Payment", "\u20a69.50"}},
       {"Tender 1", "Sync attempts", "Order", "Error"}},
      {"discount 0 hidden, three tenders",
       R"({"payment":{"discount_amount":"0","payment_methods":[{"amount":"1"},{"amount":"abc"},{"amount":"2.5"}]}})",
       {{"Total", "\u20a63.50"},
        {"Items", "0"},
        {"Tender 1", "\u20a61.00"},
        {"Tender 2", "\u20a6abc"},
        {"Tender 3", "\u20a62.50"}},
       {"Discount", "Payment"}},
      {"discount 0.00 hidden",
       R"({"payment":{"discount_amount":"0.00","payment_methods":[]}})",
       {{"Items", "0"}},
       {"Discount", "Total", "Tendered"}},
      {"not json", "<html>", {{"Items", "0"}}, {"Total", "Tendered", "Discount"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case uses the same reference, so the earlier sale is removed to leave one row to
    // click.
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM offline_orders"), IsOk());
    Capture("OFF-A", k.payload);
    Build();
    Frame();
    ASSERT_TRUE(ClickText(fr_, "OFF-A"));
    // The click is taken during this frame. The one after it is laid out with the detail from the
    // start, and that is the frame the texts are read from.
    Frame();
    Frame();
    ASSERT_FALSE(panel_->selectedID().empty());
    auto texts = Texts(fr_);
    EXPECT_THAT(texts, Contains("\u2190 Offline Orders"));
    std::vector<std::string> seen;
    for (const auto& [label, value] : k.rows) {
      auto l = TextOf(fr_, label);
      ASSERT_TRUE(l.has_value()) << label;
      // The value is the next text on the same baseline.
      auto it = std::ranges::find_if(texts, [&](const std::string& t) { return t == label; });
      // Makes sure that a text follows the label before it is read as the label's value.
      ASSERT_NE(it + 1, texts.end());
      EXPECT_EQ(*(it + 1), value) << label;
      seen.push_back(label);
    }
    for (const auto& a : k.absent) EXPECT_THAT(texts, Not(Contains(a))) << a;
    // The "Tendered" heading belongs to the payment lines: it must appear once when there are any
    // and not at all otherwise.
    const bool tendered = std::ranges::any_of(
        k.rows, [](const auto& kv) { return kv.first == "Payment" || kv.first == "Tender 1"; });
    EXPECT_EQ(std::ranges::count(texts, std::string("Tendered")), tendered ? 1 : 0);
    ASSERT_TRUE(ClickText(fr_, "\u2190 Offline Orders"));
    Frame();
    EXPECT_TRUE(panel_->selectedID().empty());
    Frame();
    EXPECT_TRUE(Shows("No offline sales") || Shows("OFF-A"));
    EXPECT_FALSE(Shows("\u2190 Offline Orders"));
  }
}

TEST_F(OfflineOrdersPanelTest, AFailedSaleShowsItsErrorAndMayBeVoided) {
  const std::string id = Capture("OFF-F", std::string(kTwoTenders));
  ASSERT_THAT(repo_->MarkFailed(ctx_, id, "card \"declined\", try cash"), IsOk());
  // No replayer runs here, so the attempt count is written straight into the table.
  ASSERT_THAT(db_->Exec(ctx_, "UPDATE offline_orders SET attempts = 3 WHERE id = ?", id), IsOk());
  Build();
  Frame();
  ASSERT_TRUE(ClickText(fr_, "OFF-F"));
  Frame();
  Frame();
  ASSERT_FALSE(panel_->selectedID().empty());
  auto texts = Texts(fr_);
  EXPECT_THAT(texts, Contains("Error"));
  EXPECT_THAT(texts, Contains("card \"declined\", try cash"));
  EXPECT_THAT(texts, Contains("Sync attempts"));
  EXPECT_THAT(texts, Contains("3"));
  // A failed sale has no cloud order to open, so the button must be absent.
  EXPECT_THAT(texts, Not(Contains("Open order \u2192")));
  auto err = TextOf(fr_, "card \"declined\", try cash");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Color, c::Danger);
  ASSERT_TRUE(ClickText(fr_, "Void sale"));
  Frame();
  EXPECT_TRUE(panel_->Dialog().IsOpen());
  // The target loads on the dialog's preview, which answers through the frame.
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    frame_.Drain();
    return !panel_->Dialog().Checking();
  })) << "the void preview never answered";
  EXPECT_THAT(targets_, ElementsAre("OFF-F")) << "the target of the copy taken at the click";
  // The detail stays under the dialog, its clicks not taken.
  EXPECT_TRUE(Shows("Void sale"));
  // The click on the back button lands while the dialog is open and must change nothing, so the
  // sale stays selected.
  ASSERT_TRUE(ClickText(fr_, "\u2190 Offline Orders"));
  Frame();
  EXPECT_FALSE(panel_->selectedID().empty());

  // An empty error text has no section.
  panel_->Dialog().Close();
  // The error is set to an empty text, not to null, and must hide the section in the same way. The
  // panel shows the rows of its last load, so the change appears only after the reload.
  ASSERT_THAT(db_->Exec(ctx_, "UPDATE offline_orders SET last_error = '' WHERE id = ?", id),
              IsOk());
  Reload();
  EXPECT_THAT(Texts(fr_), Not(Contains("Error")));
}

// The void notices under a sale's detail are those of that sale's key:
// another sale's completed void stays off it.
TEST_F(OfflineOrdersPanelTest, TheDetailShowsOnlyTheVoidNoticesOfItsSale) {
  Capture("OFF-A", std::string(kTwoTenders));
  Capture("OFF-B", std::string(kTwoTenders));
  Build();
  for (const std::string ref : {"OFF-A", "OFF-B"}) {
    voids::VoidTarget t = Sale("o-" + ref, ref);
    // This key ties the void to the captured sale: it equals the idempotency key that Capture gave
    // the sale with the same reference.
    t.OfflineKey = "key-" + ref;
    ASSERT_THAT(mgr_->RequestOrderVoid(ctx_, "wrong_items", "", t).Status, IsOk());
  }
  // Both voids are on record before the screen is read, so a notice missing below has been
  // filtered out and was not simply never made.
  ASSERT_THAT(mgr_->Records(), Pointee(SizeIs(2)));
  Frame();
  EXPECT_THAT(Texts(fr_), Not(Contains(HasSubstr("voided")))) << "no notices on the list";
  for (const std::string ref : {"OFF-A", "OFF-B"}) {
    SCOPED_TRACE(ref);
    // Both sales are opened in turn, so a detail that showed every notice, or only the latest,
    // would fail for at least one of them.
    const std::string other = ref == "OFF-A" ? "OFF-B" : "OFF-A";
    ASSERT_TRUE(ClickText(fr_, ref));
    Frame();
    Frame();
    ASSERT_FALSE(panel_->selectedID().empty());
    EXPECT_THAT(Texts(fr_), Contains("Order " + ref + " voided"));
    EXPECT_THAT(Texts(fr_), Not(Contains("Order " + other + " voided")));
    ASSERT_TRUE(ClickText(fr_, "\u2190 Offline Orders"));
    Frame();
    Frame();
    ASSERT_TRUE(panel_->selectedID().empty());
  }
}

// A failed reload is logged and keeps the list it had.
TEST_F(OfflineOrdersPanelTest, AFailedReloadKeepsTheListItHad) {
  Capture("OFF-A", std::string(kTwoTenders));
  Build();
  Frame();
  ASSERT_EQ(panel_->rows().size(), 1u);
  // Under a new name the table cannot be found by the next load, which therefore fails, while the
  // stored sales survive to be renamed back at the end.
  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE offline_orders RENAME TO offline_orders_gone"), IsOk());
  Reload();
  EXPECT_THAT(log_.Text(), HasSubstr("load offline orders failed"));
  ASSERT_EQ(panel_->rows().size(), 1u);
  EXPECT_EQ(panel_->rows()[0].order.LocalRef, "OFF-A");
  EXPECT_TRUE(Shows("OFF-A"));
  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE offline_orders_gone RENAME TO offline_orders"), IsOk());
}

// A folder the desktop cannot open is only logged: the status line keeps
// the export's result.
TEST_F(OfflineOrdersPanelTest, AFailedOpenFolderIsOnlyLogged) {
  Capture("OFF-A", std::string(kTwoTenders));
  Build();
  failOpen_ = true;
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  // The text is kept to compare after the failed opening, which must neither replace it nor turn
  // it into an error.
  const std::string exported = panel_->statusMsg();
  ASSERT_THAT(exported, StartsWith("Exported 1 order(s) to "));
  ASSERT_TRUE(ClickText(fr_, "Open folder"));
  Frame();
  EXPECT_THAT(opened_, ElementsAre(panel_->lastExportDir()));
  const std::string logged = log_.Text();
  const size_t at = logged.find("open export folder failed");
  ASSERT_NE(at, std::string::npos);
  // A second search from just past the first hit finds nothing, so one click made one log entry.
  EXPECT_EQ(logged.find("open export folder failed", at + 1), std::string::npos) << "once";
  EXPECT_THAT(logged, HasSubstr("no handler for folders"));
  EXPECT_EQ(panel_->statusMsg(), exported);
  EXPECT_FALSE(panel_->statusError());
}

TEST_F(OfflineOrdersPanelTest, ASaleSyncedWhileItsDetailIsOpenOffersItsOrder) {
  const std::string id = Capture("OFF-S", std::string(kTwoTenders));
  Build();
  panel_->OnOpenOrder = [this](const std::string& o) { shownOrders_.push_back(o); };
  Frame();
  ASSERT_TRUE(ClickText(fr_, "OFF-S"));
  Frame();
  Frame();
  ASSERT_FALSE(panel_->selectedID().empty());
  EXPECT_TRUE(Shows("\u2190 Offline Orders"));
  EXPECT_THAT(Texts(fr_), Contains("Waiting to sync"));
  EXPECT_FALSE(Shows("Open order \u2192"));
  ASSERT_THAT(repo_->MarkSynced(ctx_, id, "ord-77", "1042", false), IsOk());
  // The frame clock has not been advanced, so the reload throttle still holds and the old rows are
  // drawn.
  Frame();
  EXPECT_FALSE(Shows("Synced \u00b7 1042")) << "not before the next reload";
  Reload();
  auto texts = Texts(fr_);
  EXPECT_THAT(texts, Contains("Synced \u00b7 1042"));
  EXPECT_THAT(texts, Contains("Order"));
  ASSERT_TRUE(ClickText(fr_, "Open order \u2192"));
  Frame();
  // The callback gets the cloud order's ID and not the order number shown on the screen.
  EXPECT_THAT(shownOrders_, ElementsAre("ord-77"));
}

TEST_F(OfflineOrdersPanelTest, DownloadWritesBothFilesAndAsksBeforeReplacing) {
  Capture("OFF-A", std::string(kTwoTenders));
  const std::string failedID =
      Capture("OFF-B", R"({"payment":{"payment_methods":[{"amount":"3"}]}})");
  // The error text starts with an equals sign, which shows that the CSV written from the screen
  // goes through the same formula guard as the document tests.
  ASSERT_THAT(repo_->MarkFailed(ctx_, failedID, "=HYPERLINK(\"http://evil\")"), IsOk());
  Build();
  Frame();
  // The row's place before any status text is shown, for the checks that neither the result nor
  // the question moves it.
  const auto row = TextOf(fr_, "OFF-A");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  const fs::path dir = home_ / "Downloads" / "Brisko";
  EXPECT_EQ(panel_->statusMsg(), "Exported 2 order(s) to " + dir.string());
  // The answer sits beside the buttons: the rows stay under the pointer.
  EXPECT_TRUE(std::ranges::any_of(
      fr_.Texts(), [](const auto& t) { return t.Text.starts_with("Exported 2 order(s)"); }));
  ASSERT_TRUE(TextOf(fr_, "OFF-A").has_value());
  EXPECT_EQ(TextOf(fr_, "OFF-A")->Bounds, row->Bounds) << "the status pushed the rows down";
  EXPECT_FALSE(panel_->statusError());
  EXPECT_EQ(panel_->lastExportDir(), dir.string());
  EXPECT_THAT(log_.Text(), HasSubstr("exported offline orders"));
  // The wall clock has not moved since the export, so this works out the same names that the panel
  // used.
  const ExportPaths paths = exportPathsFor(dir.string(), wall_.Now());
  EXPECT_THAT(Files(dir), ElementsAre(fs::path(paths.CSV).filename().string(),
                                      fs::path(paths.JSON).filename().string()));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(paths.JSON), 0600u);
  const std::string csv = base::ReadFile(paths.CSV).value();
  EXPECT_THAT(csv, HasSubstr(",\"'=HYPERLINK(\"\"http://evil\"\")\"\n"));
  ASSERT_TRUE(ClickText(fr_, "Open folder"));
  Frame();
  EXPECT_THAT(opened_, ElementsAre(dir.string()));

  // The same second: nothing is written until the confirming tap.
  Capture("OFF-C", "{}");
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(), HasSubstr("Tap Download again to replace it."));
  EXPECT_FALSE(panel_->statusError());
  EXPECT_EQ(TextOf(fr_, "OFF-A")->Bounds, row->Bounds) << "the question pushed the rows down";
  // The picture is written only when the variable names a folder. Ordinary runs leave no file
  // behind.
  if (const char* keep = std::getenv("VIZA_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
    EXPECT_THAT(fr_.WritePNG(std::string(keep) + "/offline-question.png", th_.Theme->Bg), IsOk());
  }
  // The question lasts for the five-second window. The redraw comes 100 ms after that, so the
  // frame it brings already finds the window over and can clear the line without any input.
  EXPECT_EQ(frame_.RedrawAt(), fr_.Now() + 5100ms) << "a redraw for when the question goes";
  EXPECT_THAT(base::ReadFile(paths.CSV).value(), Not(HasSubstr("OFF-C")));
  // Four seconds is still inside the five-second window, so this tap confirms.
  fr_.Advance(4s);
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_EQ(panel_->statusMsg(), "Exported 3 order(s) to " + dir.string());
  EXPECT_THAT(base::ReadFile(paths.CSV).value(), HasSubstr("OFF-C"));
  EXPECT_THAT(base::ReadFile(paths.JSON).value(), HasSubstr("OFF-C"));
  EXPECT_THAT(Files(dir), SizeIs(2));

  // A question left past its window goes, and the next tap asks again.
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(), HasSubstr("Tap Download again"));
  fr_.Advance(5100ms);
  Frame();
  EXPECT_EQ(panel_->statusMsg(), "");
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(), HasSubstr("Tap Download again"));
}

// The store held by a long write elsewhere (a sync, a print): the frame
// does not wait for it, the button says the export runs, a second press is
// no second export, and the export ends once the store is free.
TEST_F(OfflineOrdersPanelTest, AnExportWaitingForTheStoreLeavesTheFrameFreeAndTakesOnePress) {
  Capture("OFF-A", std::string(kTwoTenders));
  Build();
  Frame();
  base::Signal release;
  std::latch held(1);
  // Holds a transaction open on its own thread until the signal is raised, so the export has to
  // wait for as long as the test needs.
  std::thread writer([&] {
    EXPECT_THAT(db_->Tx(ctx_,
                        [&](store::TxHandle&) {
                          held.count_down();
                          release.Wait();
                          return base::Status();
                        }),
                IsOk());
  });
  // Waits until the transaction has really begun. Without this the export could get in first and
  // finish before the button is read.
  held.wait();
  ASSERT_TRUE(ClickText(fr_, "Download"));
  // Layout is used instead of Frame, because Frame waits for the answer and none can come while
  // the store is held.
  Layout();
  Layout();
  EXPECT_TRUE(Shows("Exporting\u2026"));
  ASSERT_TRUE(ClickText(fr_, "Exporting\u2026"));
  Layout();
  // The signal has to come before the join: the writer ends only once it is raised, so the other
  // order would wait for ever.
  release.Raise();
  writer.join();
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    frame_.Drain();
    return !panel_->working();
  }));
  Layout();
  const fs::path dir = home_ / "Downloads" / "Brisko";
  EXPECT_EQ(panel_->statusMsg(), "Exported 1 order(s) to " + dir.string());
  const std::string logged = log_.Text();
  // The first and the last hit are the same place, so the entry is not there twice. That an export
  // did finish is shown by the status text above.
  EXPECT_EQ(logged.find("exported offline orders"), logged.rfind("exported offline orders"))
      << "one export";
  EXPECT_THAT(Files(dir), SizeIs(2));
  EXPECT_TRUE(Shows("Download"));
}

TEST_F(OfflineOrdersPanelTest, TheConfirmingTapReplacesTheFilesItWasAskedAboutInALaterSecond) {
  Capture("OFF-A", std::string(kTwoTenders));
  Build();
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  const fs::path dir = home_ / "Downloads" / "Brisko";
  // The pair of names for the current second, noted before the wall clock moves on.
  const ExportPaths asked = exportPathsFor(dir.string(), wall_.Now());
  ASSERT_THAT(Files(dir), SizeIs(2));
  Capture("OFF-C", "{}");
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(),
              HasSubstr("\u201c" + fs::path(asked.JSON).stem().string() + "\u201d is already in"));
  // The confirming tap lands in a later second of the wall clock: it still
  // replaces the pair it was asked about, and writes no new one.
  wall_.Advance(2s);
  fr_.Advance(2s);
  // Shows that the clock step really changed the names. Without that, the checks below would pass
  // even if the stamp had been worked out again.
  ASSERT_NE(exportPathsFor(dir.string(), wall_.Now()).JSON, asked.JSON);
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_EQ(panel_->statusMsg(), "Exported 2 order(s) to " + dir.string());
  EXPECT_THAT(Files(dir), ElementsAre(fs::path(asked.CSV).filename().string(),
                                      fs::path(asked.JSON).filename().string()));
  EXPECT_THAT(base::ReadFile(asked.CSV).value(), HasSubstr("OFF-C"));
  EXPECT_THAT(base::ReadFile(asked.JSON).value(), HasSubstr("OFF-C"));
  EXPECT_EQ(ModeOf(asked.JSON), 0600u);
  EXPECT_EQ(ModeOf(asked.CSV), 0600u);

  // Once confirmed, a tap in this new second is a fresh export with its own stamp.
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_EQ(panel_->statusMsg(), "Exported 2 order(s) to " + dir.string());
  // The replaced pair and the new pair make four files.
  EXPECT_THAT(Files(dir), SizeIs(4));
}

TEST_F(OfflineOrdersPanelTest, ExportFailuresAreShownAsErrors) {
  Capture("OFF-A", std::string(kTwoTenders));
  // This payload is cut off. It does not keep the sale from being listed, but it makes the whole
  // export fail, the sound sale included.
  Capture("OFF-B", "{\"payment\": ");
  Build();
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(), StartsWith("Export failed: marshal export json: "));
  EXPECT_TRUE(panel_->statusError());
  EXPECT_THAT(log_.Text(), HasSubstr("export offline orders failed"));
  EXPECT_THAT(Files(home_ / "Downloads" / "Brisko"), IsEmpty());
  Frame();
  auto line = TextOf(fr_, panel_->statusMsg());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->Color, c::Danger);
  // No export has succeeded on this panel, so there is no folder to offer.
  EXPECT_THAT(Texts(fr_), Not(Contains("Open folder")));
}

TEST_F(OfflineOrdersPanelTest, AnExportTakesTheThousandNewest) {
  // One transaction around all the inserts spares a commit for each of the 1001 sales.
  ASSERT_THAT(db_->Exec(ctx_, "BEGIN"), IsOk());
  // One sale more than the export's limit of 1000, so that the limit has something to cut.
  for (int i = 0; i < 1001; ++i) {
    OfflineOrder o{.IdempotencyKey = "k" + std::to_string(i),
                   .LocalRef = "OFF-" + std::to_string(i),
                   .StoreID = "s1",
                   .Payload = std::string(kTwoTenders)};
    ASSERT_THAT(repo_->Enqueue(ctx_, o), IsOk());
  }
  ASSERT_THAT(db_->Exec(ctx_, "COMMIT"), IsOk());
  Build();
  Frame();
  // The screen loads no more than 100 sales, so the 1000 exported below must come from a read of
  // their own and not from these rows.
  EXPECT_THAT(panel_->rows(), SizeIs(100));
  ASSERT_TRUE(ClickText(fr_, "Download"));
  Frame();
  EXPECT_THAT(panel_->statusMsg(), StartsWith("Exported 1000 order(s) to "));
  const ExportPaths paths = exportPathsFor((home_ / "Downloads" / "Brisko").string(), wall_.Now());
  const std::string csv = base::ReadFile(paths.CSV).value();
  // Lines can be counted as records here because no field of these sales contains a line feed: 1
  // header and 1000 sales make 1001.
  EXPECT_EQ(std::ranges::count(csv, '\n'), 1001) << "the header and 1000 records";
}

}  // namespace
}  // namespace viza::ui::checkout::offline_orders_panel_test
