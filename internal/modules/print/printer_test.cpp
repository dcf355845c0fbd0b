/*
 * Exercises the printer repository on the store that the StoreTest fixture opens. Tests write
 * through the repository and then look from the other side with plain SQL, or plant rows by SQL
 * and read them through the repository, so an error shared by its reads and writes does not hide.
 * Two of them concern the kept count: one compares it with the table after many kinds of write,
 * the other counts how often the table is really read. The rest cover upserts, lookups, defaults,
 * status, registration and paper profiles.
 */
#include "internal/modules/print/printer.h"

#include <gmock/gmock.h>

#include <cmath>
#include <functional>

#include "internal/base/ids.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/testing/faultstore/faultstore.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::printer_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;

class PrinterRepoTest : public viza::testing::StoreTest {
 protected:
  // Returns the printer as Save left it, with its new ID. The address is built from p.Name because
  // name has been moved from by then. EXPECT is used since ASSERT cannot return from a function
  // with a result.
  Printer Make(std::string name, std::string type) {
    Printer p;
    p.Name = std::move(name);
    p.Driver = "os_driver";
    p.Address = p.Name + " queue";
    p.Type = std::move(type);
    p.LabelWidthMM = 60;
    p.LabelHeightMM = 40;
    p.DPI = 203;
    p.DefaultLayout = "column";
    p.Status = "unknown";
    EXPECT_THAT(repo_->Save(ctx_, p), IsOk());
    return p;
  }
  // A failed read is recorded as a test failure and then counts as false, so p is not dereferenced
  // without a value.
  bool IsDefault(const std::string& id) {
    auto p = repo_->Get(ctx_, id);
    EXPECT_THAT(p, IsOk());
    return p.ok() && p->IsDefault;
  }

  void SetUp() override {
    StoreTest::SetUp();
    // db_ is empty if the base SetUp could not open the store; the repository needs a real one to
    // refer to.
    if (db_) repo_ = std::make_unique<PrinterRepo>(*db_);
  }

  std::unique_ptr<PrinterRepo> repo_;
};

TEST_F(PrinterRepoTest, SaveAssignsIDKeepsCreatedAtAndResetsHash) {
  Printer p;
  p.Name = "Front";
  // The quotes would break the statement if the value were pasted into the SQL instead of bound.
  p.Address = "Zebra 'ZD421'";
  p.Driver = "os_driver";
  p.Status = "unknown";
  ASSERT_THAT(repo_->Save(ctx_, p), IsOk());
  EXPECT_TRUE(base::IsUUID(p.ID)) << p.ID;
  EXPECT_EQ(p.Type, "label");

  // A time far in the past makes a kept created_at distinguishable from one that the second Save
  // had written anew.
  Exec("UPDATE printers SET created_at = '2024-01-02 03:04:05'");
  ASSERT_THAT(repo_->SetRegistered(ctx_, p.ID, "srv-1", "abc"), IsOk());
  auto hash = repo_->RegistrationHash(ctx_, p.ID);
  ASSERT_THAT(hash, IsOk());
  EXPECT_EQ(*hash, "abc");

  p.Name = "Front counter";
  p.ServerID = "srv-1";
  ASSERT_THAT(repo_->Save(ctx_, p), IsOk());
  auto got = repo_->Get(ctx_, p.ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Name, "Front counter");
  EXPECT_EQ(got->Address, "Zebra 'ZD421'");
  EXPECT_EQ(got->Type, "label");
  EXPECT_EQ(base::FormatSQLiteTime(got->CreatedAt), "2024-01-02 03:04:05");
  EXPECT_EQ(*repo_->RegistrationHash(ctx_, p.ID), "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM printers"), 1);
}

// Save has to update the row in place. A delete followed by an insert would run into the job's
// foreign key, so both the surviving job and the new DPI are checked.
TEST_F(PrinterRepoTest, SavingAPrinterThatHasPrintedKeepsItsJobs) {
  Printer p = Make("Labels", "label");
  Exec(
      "INSERT INTO print_jobs (id, idempotency_key, printer_id, payload, label_spec) VALUES "
      "('J1', 'k1', '" +
      p.ID + "', '{}', '{}')");
  p.DPI = 300;
  ASSERT_THAT(repo_->Save(ctx_, p), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_jobs"), 1);
  EXPECT_EQ(repo_->Get(ctx_, p.ID)->DPI, 300);
}

// The printers are created in the order b, c, a, so the expected a, b, c can only come from the
// sorting. The receipt list holds a-both and b-receipt.
TEST_F(PrinterRepoTest, ListsByNameAndType) {
  Printer r = Make("b-receipt", "receipt");
  Printer l = Make("c-label", "label");
  Printer both = Make("a-both", "both");
  auto all = repo_->List(ctx_);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "a-both");
  EXPECT_EQ((*all)[2].Name, "c-label");

  auto receipts = repo_->ListByType(ctx_, "receipt");
  ASSERT_THAT(receipts, IsOk());
  ASSERT_EQ(receipts->size(), 2u);
  EXPECT_EQ((*receipts)[0].ID, both.ID);
  EXPECT_EQ((*receipts)[1].ID, r.ID);
  EXPECT_TRUE((*receipts)[0].SupportsLabel());
  EXPECT_TRUE((*receipts)[0].SupportsReceipt());
  EXPECT_FALSE((*receipts)[1].SupportsLabel());
}

TEST_F(PrinterRepoTest, GetAndGetByAnyID) {
  Printer p = Make("Kitchen", "receipt");
  ASSERT_THAT(repo_->SetRegistered(ctx_, p.ID, "cloud-7", "h"), IsOk());
  auto byServer = repo_->GetByAnyID(ctx_, "cloud-7");
  ASSERT_THAT(byServer, IsOk());
  EXPECT_EQ(byServer->ID, p.ID);
  EXPECT_EQ(byServer->ServerID.value_or(""), "cloud-7");
  EXPECT_EQ(repo_->GetByAnyID(ctx_, p.ID)->ID, p.ID);
  EXPECT_THAT(repo_->Get(ctx_, "nope"), HasErrorText("printer \"nope\" not found"));
  EXPECT_THAT(repo_->GetByAnyID(ctx_, "nope"),
              HasErrorText("printer \"nope\" not found (neither local id nor server_id matched)"));
}

// The paper profile outlives its printer: its settings row is still counted once after the delete.
TEST_F(PrinterRepoTest, Delete) {
  Printer p = Make("Old", "receipt");
  ASSERT_THAT(repo_->SaveReceiptConfig(ctx_, p.ID, ReceiptConfig{}), IsOk());
  ASSERT_THAT(repo_->Delete(ctx_, p.ID), IsOk());
  EXPECT_THAT(repo_->Get(ctx_, p.ID), HasErrorText("printer \"" + p.ID + "\" not found"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'receipt_printer:" + p.ID + "'"), 1);
  EXPECT_THAT(repo_->Delete(ctx_, "ghost"), HasErrorText("printer \"ghost\" not found"));
}

TEST_F(PrinterRepoTest, DeletingAPrinterWithLabelJobsIsRefusedAndKeepsEverything) {
  Printer p = Make("Labels", "label");
  JobRepo jobs(*db_);
  PrintJob j;
  j.IdempotencyKey = "k1";
  j.PrinterID = p.ID;
  ASSERT_THAT(jobs.Save(ctx_, j), IsOk());
  base::Status st = repo_->Delete(ctx_, p.ID);
  // The sentinel is what callers match on, the text is what names the printer; both have to
  // survive the wrapping.
  EXPECT_THAT(st, ErrorIs(kPrinterHasJobs));
  EXPECT_THAT(st, HasErrorText("delete printer: printer \"" + p.ID + "\" still has label jobs"));
  EXPECT_THAT(repo_->Get(ctx_, p.ID), IsOk());
  EXPECT_THAT(jobs.Get(ctx_, j.ID), IsOk());
}

// The kept count has to follow every way a row comes or goes, whoever
// writes it, including writes that fail or are rolled back.
TEST_F(PrinterRepoTest, CountStaysTheTablesAfterEveryKindOfWrite) {
  // A second repository on the same store keeps a count of its own, so it must notice writes made
  // through repo_ and the reverse.
  PrinterRepo other(*db_);
  Printer busy = Make("Busy", "label");
  JobRepo jobs(*db_);
  PrintJob job;
  job.IdempotencyKey = "k1";
  job.PrinterID = busy.ID;
  ASSERT_THAT(jobs.Save(ctx_, job), IsOk());
  Printer mine;
  Printer theirs;
  // Inserts two rows and deletes one inside a transaction. Committed, the table grows by one; with
  // commit false the returned error rolls it all back and the count must stay.
  auto insertIn = [&](bool commit) {
    base::Status st = db_->Tx(ctx_, [&](store::TxHandle& tx) -> base::Status {
      BASE_TRY(tx.Exec(ctx_,
                       "INSERT INTO printers (id, name, address) VALUES "
                       "('tx1', 'T1', 'q'), ('tx2', 'T2', 'q')"));
      BASE_TRY(tx.Exec(ctx_, "DELETE FROM printers WHERE id = 'tx2'"));
      if (!commit) return base::Error("roll back");
      return {};
    });
    if (commit) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorText("roll back"));
    }
  };
  struct Case {
    std::string write;
    std::function<void()> run;
  };
  // The order matters, since later cases use rows that earlier ones made. The lambdas capture by
  // reference, so mine.ID and theirs.ID are read when a case runs, after Save has filled them.
  const Case cases[] = {
      {"save a new printer", [&] { mine = Make("Mine", "receipt"); }},
      {"save it again", [&] { EXPECT_THAT(repo_->Save(ctx_, mine), IsOk()); }},
      {"another repo saves a new printer",
       [&] {
         theirs.Name = "Theirs";
         theirs.Address = "q";
         EXPECT_THAT(other.Save(ctx_, theirs), IsOk());
       }},
      {"save under an id another repo made",
       [&] {
         // The copy carries the ID from the other repository, so Save takes the update path and
         // adds no row.
         Printer again = theirs;
         again.Name = "Renamed";
         EXPECT_THAT(repo_->Save(ctx_, again), IsOk());
       }},
      {"status, default and registration",
       [&] {
         EXPECT_THAT(repo_->UpdateStatus(ctx_, mine.ID, drivers::PrinterStatus{true}), IsOk());
         EXPECT_THAT(repo_->SetDefault(ctx_, mine.ID), IsOk());
         EXPECT_THAT(repo_->SetRegistered(ctx_, mine.ID, "s-1", "h"), IsOk());
       }},
      {"delete refused for its label jobs",
       [&] { EXPECT_THAT(repo_->Delete(ctx_, busy.ID), ErrorIs(kPrinterHasJobs)); }},
      {"delete of an unknown id",
       [&] {
         EXPECT_THAT(repo_->Delete(ctx_, "ghost"), HasErrorText("printer \"ghost\" not found"));
       }},
      {"another repo deletes", [&] { EXPECT_THAT(other.Delete(ctx_, theirs.ID), IsOk()); }},
      {"delete", [&] { EXPECT_THAT(repo_->Delete(ctx_, mine.ID), IsOk()); }},
      {"insert by SQL",
       [&] {
         EXPECT_THAT(
             db_->Exec(ctx_, "INSERT INTO printers (id, name, address) VALUES ('s1', 'S', 'q')"),
             IsOk());
       }},
      {"inserts and a delete rolled back", [&] { insertIn(false); }},
      {"inserts and a delete committed", [&] { insertIn(true); }},
      {"deleting every row refused halfway",
       [&] { EXPECT_THAT(db_->Exec(ctx_, "DELETE FROM printers"), ::testing::Not(IsOk())); }},
      {"deleting every row",
       [&] {
         // The job of Busy still refers to its printer and made the previous case fail, so the
         // jobs have to go first.
         EXPECT_THAT(db_->Exec(ctx_, "DELETE FROM print_jobs"), IsOk());
         EXPECT_THAT(db_->Exec(ctx_, "DELETE FROM printers"), IsOk());
       }},
  };
  ASSERT_THAT(repo_->Count(ctx_), IsOk());  // kept from here on
  // Starting from Busy alone, the table holds 2, 2, 3, 3, 3, 3, 3, 2, 1, 2, 2, 3, 3 and finally 0
  // rows after the cases in turn. Checking after each one shows which write a kept count failed to
  // follow.
  for (const Case& c : cases) {
    c.run();
    int64_t want = Int("SELECT COUNT(*) FROM printers");
    auto got = repo_->Count(ctx_);
    ASSERT_THAT(got, IsOk()) << c.write;
    EXPECT_EQ(*got, want) << "after: " << c.write;
    auto seen = other.Count(ctx_);
    ASSERT_THAT(seen, IsOk()) << c.write;
    EXPECT_EQ(*seen, want) << "another repo, after: " << c.write;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM printers"), 0);
}

// Counting again without a change in between must not reach the store: that is
// what lets the health answer go without it.
TEST_F(PrinterRepoTest, CountReadsTheTableAgainOnlyAfterRowsCameOrWent) {
  // Only repo reads through the wrapper. Make and UpdateStatus go through repo_ straight to db_,
  // so repo has to learn of the new row from the store's change number.
  viza::testing::FaultStore counted(*db_);
  PrinterRepo repo(counted);
  Printer p = Make("A", "label");
  auto reads = [&] { return counted.Matching("COUNT(*) FROM printers"); };
  // An error becomes -1, which no real count can equal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(repo.Count(ctx_).value_or(-1), 1);
  EXPECT_EQ(reads(), 1);
  ASSERT_THAT(repo_->UpdateStatus(ctx_, p.ID, drivers::PrinterStatus{true}), IsOk());
  EXPECT_EQ(repo.Count(ctx_).value_or(-1), 1);
  EXPECT_EQ(reads(), 1) << "an update adds no row";
  Make("B", "label");
  EXPECT_EQ(repo.Count(ctx_).value_or(-1), 2);
  EXPECT_EQ(repo.Count(ctx_).value_or(-1), 2);
  EXPECT_EQ(reads(), 2);
  // A closed store cannot be counted: the old count is not given as news.
  ASSERT_THAT(db_->Close(), IsOk());
  // Count would still answer 2 from memory if the change number stood still, so this holds only
  // because closing the store moves it.
  EXPECT_THAT(repo.Count(ctx_), ::testing::Not(IsOk()));
}

TEST_F(PrinterRepoTest, SetDefaultPerKind) {
  Printer label = Make("label", "label");
  Printer receipt = Make("receipt", "receipt");
  Printer both = Make("both", "both");
  // With each flag set beforehand, the test can see exactly which ones SetDefault clears.
  Exec("UPDATE printers SET is_default = TRUE");

  ASSERT_THAT(repo_->SetDefault(ctx_, label.ID), IsOk());
  EXPECT_TRUE(IsDefault(label.ID));
  EXPECT_FALSE(IsDefault(both.ID));
  EXPECT_TRUE(IsDefault(receipt.ID));  // receipt-only printers are another kind

  Exec("UPDATE printers SET is_default = TRUE");
  ASSERT_THAT(repo_->SetDefault(ctx_, both.ID), IsOk());
  EXPECT_TRUE(IsDefault(both.ID));
  EXPECT_FALSE(IsDefault(label.ID));
  EXPECT_FALSE(IsDefault(receipt.ID));

  // The id is looked up before anything is cleared, so a failed call leaves the current default in
  // place.
  EXPECT_THAT(repo_->SetDefault(ctx_, "ghost"), HasErrorText("printer \"ghost\" not found"));
  EXPECT_TRUE(IsDefault(both.ID));
}

TEST_F(PrinterRepoTest, UpdateStatus) {
  Printer p = Make("P", "label");
  // The quarter second and the UTC offset check that the time, written in local time, comes back
  // as the same instant.
  base::Time seen = base::ParseRFC3339("2025-03-04T05:06:07.25Z").value();
  ASSERT_THAT(repo_->UpdateStatus(ctx_, p.ID, drivers::PrinterStatus{true, false, "", seen}),
              IsOk());
  auto got = repo_->Get(ctx_, p.ID);
  EXPECT_EQ(got->Status, "online");
  EXPECT_FALSE(got->LastError.has_value());
  ASSERT_TRUE(got->LastSeen.has_value());
  EXPECT_EQ(*got->LastSeen, seen);

  ASSERT_THAT(
      repo_->UpdateStatus(ctx_, p.ID, drivers::PrinterStatus{false, true, "PaperOut", seen}),
      IsOk());
  got = repo_->Get(ctx_, p.ID);
  EXPECT_EQ(got->Status, "offline");
  EXPECT_EQ(got->LastError.value_or(""), "PaperOut");
}

TEST_F(PrinterRepoTest, RegistrationHashes) {
  Printer a = Make("a", "label");
  Printer b = Make("b", "label");
  ASSERT_THAT(repo_->SetRegistered(ctx_, a.ID, "s-a", "ha"), IsOk());
  ASSERT_THAT(repo_->SetRegistered(ctx_, b.ID, "s-b", "hb"), IsOk());
  // An empty list must not be taken to mean all printers.
  ASSERT_THAT(repo_->ClearRegistrationHashesFor(ctx_, {}), IsOk());
  EXPECT_EQ(*repo_->RegistrationHash(ctx_, a.ID), "ha");
  ASSERT_THAT(repo_->ClearRegistrationHashesFor(ctx_, {"s-b", "unknown"}), IsOk());
  EXPECT_EQ(*repo_->RegistrationHash(ctx_, a.ID), "ha");
  EXPECT_EQ(*repo_->RegistrationHash(ctx_, b.ID), "");
  ASSERT_THAT(repo_->ClearRegistrationHashes(ctx_), IsOk());
  EXPECT_EQ(*repo_->RegistrationHash(ctx_, a.ID), "");
  EXPECT_THAT(repo_->RegistrationHash(ctx_, "ghost"), ErrorIs(store::kNoRows));
}

TEST_F(PrinterRepoTest, ReceiptConfigReading) {
  // Differs from the profiles stored below, so a result shows whether it came from the row or from
  // the defaults.
  const ReceiptConfig defaults{58, 48, 203, 2, 10};
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    ReceiptConfig want;
    std::string err;
    bool errPrefix = false;  // err is the start of the message
  } cases[] = {
      {"none stored", std::nullopt, defaults, ""},
      {"stored",
       R"({"PaperWidthMM":80,"PrintableWidthMM":72,"DPI":203,"MarginMM":4,"LogoMaxHeightMM":20})",
       ReceiptConfig{80, 72, 203, 4, 20}, ""},
      {"keys without case, unknown ignored",
       R"({"paperwidthmm":58,"printablewidthmm":0,"dpi":203,"marginmm":2,"logomaxheightmm":12,"x":1})",
       ReceiptConfig{58, 0, 203, 2, 12}, ""},
      {"dpi out of bounds",
       R"({"PaperWidthMM":80,"PrintableWidthMM":72,"DPI":100,"MarginMM":3,"LogoMaxHeightMM":15})",
       defaults, "invalid receipt paper width, resolution or margins"},
      {"logo too high",
       R"({"PaperWidthMM":80,"PrintableWidthMM":72,"DPI":300,"MarginMM":3,"LogoMaxHeightMM":51})",
       defaults, "invalid receipt logo height"},
      {"not JSON", "{", defaults, "parse json: ", true},
      {"a text for a number", R"({"DPI":"300"})", defaults,
       "decode receipt config: DPI is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the key for P1, so a leftover row would clash with the next insert or turn
    // up in a case that stores none.
    Exec("DELETE FROM settings");
    if (c.stored) {
      // Written by SQL because SaveReceiptConfig would refuse the invalid profiles.
      ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)",
                            "receipt_printer:P1", *c.stored),
                  IsOk());
    }
    ReceiptConfigResult r = repo_->ReceiptConfig(ctx_, "P1", defaults);
    EXPECT_EQ(r.Config, c.want);
    if (c.err.empty()) {
      EXPECT_THAT(r.Err, IsOk());
    } else if (c.errPrefix) {
      // The rest of the message comes from the JSON parser, so just the prefix is compared.
      EXPECT_THAT(r.Err, HasErrorMessage(::testing::StartsWith(c.err)));
    } else {
      EXPECT_THAT(r.Err, HasErrorText(c.err));
    }
  }
}

TEST_F(PrinterRepoTest, SaveReceiptConfig) {
  EXPECT_THAT(repo_->SaveReceiptConfig(ctx_, "", ReceiptConfig{}),
              HasErrorText("printer required"));
  // On 80 mm paper a margin of 20 is refused and the 18 further down is accepted, which places the
  // limit between them.
  EXPECT_THAT(repo_->SaveReceiptConfig(ctx_, "P1", ReceiptConfig{80, 72, 300, 20, 15}),
              ErrorIs(kInvalidReceiptPaper));
  // Ordered comparisons with NaN are false, so a bounds check written the wrong way round would
  // let it through.
  EXPECT_THAT(repo_->SaveReceiptConfig(ctx_, "P1", ReceiptConfig{80, 72, 300, NAN, 15}),
              ErrorIs(kInvalidReceiptPaper));
  ASSERT_THAT(repo_->SaveReceiptConfig(ctx_, "P1", ReceiptConfig{80, 72, 300, 18, 15}), IsOk());
  // Compares the exact text: whole numbers are stored without a decimal point, and the members
  // keep this order.
  EXPECT_EQ(
      Text("SELECT value FROM settings WHERE key = 'receipt_printer:P1'"),
      R"({"PaperWidthMM":80,"PrintableWidthMM":72,"DPI":300,"MarginMM":18,"LogoMaxHeightMM":15})");
  // Overwrites the first profile, and the margin of 2.5 must survive the trip through JSON.
  ASSERT_THAT(repo_->SaveReceiptConfig(ctx_, "P1", ReceiptConfig{58, 0, 203, 2.5, 10}), IsOk());
  ReceiptConfigResult r = repo_->ReceiptConfig(ctx_, "P1", kDefaultReceiptConfig);
  EXPECT_THAT(r.Err, IsOk());
  EXPECT_EQ(r.Config, (ReceiptConfig{58, 0, 203, 2.5, 10}));
  // A printable width of 0 is valid and makes the full paper width of 58 count.
  EXPECT_EQ(r.Config.EffectiveWidthMM(), 58);
}

}  // namespace
}  // namespace viza::print::printer_test
