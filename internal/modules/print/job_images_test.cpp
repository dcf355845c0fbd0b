// A job's rendered image is kept beside its row: the status changes of a
// pass leave it as it was, a new rendering replaces it, it goes with its
// job, and rows stored before it keep the image they held.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::job_images_test {
namespace {

using base::testing::IsOk;

const std::vector<uint8_t> kFirst = {0x89, 'P', 'N', 'G', 1};
const std::vector<uint8_t> kSecond = {0x89, 'P', 'N', 'G', 2, 2};

class JobImagesTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!db_) return;
    labels_ = std::make_unique<JobRepo>(*db_);
    receipts_ = std::make_unique<ReceiptJobRepo>(*db_);
    Exec("INSERT INTO printers (id, name, address) VALUES ('P1', 'Labels', 'Zebra')");
  }

  std::string AddLabel(std::string key) {
    PrintJob j;
    j.IdempotencyKey = std::move(key);
    j.PrinterID = "P1";
    j.MaxRetries = 20;
    EXPECT_THAT(labels_->Save(ctx_, j), IsOk());
    return j.ID;
  }
  std::string AddReceipt(std::string key) {
    ReceiptJob j;
    j.IdempotencyKey = std::move(key);
    j.PrinterID = "P1";
    j.MaxRetries = 20;
    EXPECT_THAT(receipts_->Save(ctx_, j), IsOk());
    return j.ID;
  }

  // A pass as the queue writes it, then the later changes of the ledger and
  // of the history: the image stored with printing outlives them all.
  template <class Repo>
  void CheckPass(Repo& repo, const std::string& table, const std::string& id) {
    auto image = [&] { return repo.Get(ctx_, id)->RenderedImage; };
    ASSERT_THAT(repo.Apply(ctx_, id, JobChange{.Status = "rendering", .Deferred = true}), IsOk());
    EXPECT_TRUE(image().empty());
    ASSERT_THAT(
        repo.Apply(ctx_, id, JobChange{.Status = "printing", .Image = kFirst, .Deferred = true}),
        IsOk());
    EXPECT_EQ(image(), kFirst);
    ASSERT_THAT(repo.Apply(ctx_, id, JobChange{.Status = "printed", .PrintedKey = "key-" + id}),
                IsOk());
    ASSERT_THAT(repo.UpdateStatus(ctx_, id, "retrying", "offline"), IsOk());
    ASSERT_THAT(repo.IncrementAttempts(ctx_, id, std::nullopt), IsOk());
    Exec("UPDATE " + table + " SET status = 'unconfirmed', last_error = 'x' WHERE id = '" + id +
         "'");
    EXPECT_EQ(image(), kFirst);
    // Drawn again on a later pass: the newest rendering is the one kept.
    ASSERT_THAT(repo.CacheImage(ctx_, id, kSecond), IsOk());
    EXPECT_EQ(image(), kSecond);
    ASSERT_THAT(repo.CacheImage(ctx_, id, kSecond), IsOk());
    EXPECT_EQ(image(), kSecond);
  }

  int64_t Images(const std::string& table) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, "SELECT count(*) FROM " + table).Scan(n), IsOk());
    return n;
  }

  std::unique_ptr<JobRepo> labels_;
  std::unique_ptr<ReceiptJobRepo> receipts_;
};

TEST_F(JobImagesTest, StatusChangesKeepTheImageAndItGoesWithItsJob) {
  const std::string label = AddLabel("l1");
  const std::string receipt = AddReceipt("r1");
  {
    SCOPED_TRACE("label");
    CheckPass(*labels_, "print_jobs", label);
  }
  {
    SCOPED_TRACE("receipt");
    CheckPass(*receipts_, "receipt_jobs", receipt);
  }
  // Lists give the image too.
  auto listed = labels_->ListByStatus(ctx_, {"unconfirmed"});
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().RenderedImage, kSecond);

  // Pruning a job, or any delete, takes its image with it.
  Exec("DELETE FROM print_jobs WHERE id = '" + label + "'");
  Exec("DELETE FROM receipt_jobs WHERE id = '" + receipt + "'");
  EXPECT_EQ(Images("print_job_images"), 0);
  EXPECT_EQ(Images("receipt_job_images"), 0);
}

// A file written before the images had a table of their own: its jobs keep
// the image in their rows, which a later rendering takes over.
using JobImagesMigrationTest = viza::testing::StoreTest;

TEST_F(JobImagesMigrationTest, EarlierRowsKeepTheirImage) {
  ASSERT_NO_FATAL_FAILURE(RecreateBefore("039_job_images.sql"));
  store::SQLiteStore& db = *db_;
  const base::Context& ctx = ctx_;
  for (const char* sql : {
           "INSERT INTO printers (id, name, address) VALUES ('p1', 'Shelf', 'q')",
           "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, label_spec, "
           "rendered_image) VALUES ('L1', 'k1', 'p1', 'retrying', '{}', '{}', X'89504E4701'), "
           "('L2', 'k2', 'p1', 'pending', '{}', '{}', NULL)",
           "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, payload, "
           "rendered_image) VALUES ('R1', 'r1', 'p1', 'printed', '{}', X'89504E4701')",
       }) {
    ASSERT_THAT(db.Exec(ctx, sql), IsOk()) << sql;
  }
  ASSERT_THAT(store::RunMigrations(ctx, db), IsOk());

  JobRepo labels(db);
  ReceiptJobRepo receipts(db);
  EXPECT_EQ(labels.Get(ctx, "L1")->RenderedImage, kFirst);
  EXPECT_TRUE(labels.Get(ctx, "L2")->RenderedImage.empty());
  EXPECT_EQ(receipts.Get(ctx, "R1")->RenderedImage, kFirst);
  auto retrying = labels.ListRetryReady(ctx);
  ASSERT_THAT(retrying, IsOk());
  ASSERT_EQ(retrying->size(), 1u);
  EXPECT_EQ(retrying->front().ID, "L2");

  ASSERT_THAT(labels.Apply(ctx, "L1", JobChange{.Status = "printing"}), IsOk());
  EXPECT_EQ(labels.Get(ctx, "L1")->RenderedImage, kFirst);
  ASSERT_THAT(receipts.Apply(ctx, "R1", JobChange{.Status = "printing", .Image = kSecond}), IsOk());
  EXPECT_EQ(receipts.Get(ctx, "R1")->RenderedImage, kSecond);
}

}  // namespace
}  // namespace viza::print::job_images_test
