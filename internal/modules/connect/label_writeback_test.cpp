// The label write-back queues pushing to the fake cloud from a real database
// file.
#include "internal/modules/connect/label_writeback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/cloud_fixture_test.h"
#include "internal/modules/connect/mirrors.h"

namespace viza::connect::label_writeback_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using json = nlohmann::json;

// The fake cloud matches {id} as a placeholder: handlers read it with PathValue("id"), while
// RequestsTo is asked with the filled-in path, such as .../products/p-1/label/.
constexpr char kProductLabel[] = "/v1/api/viza/catalog/products/{id}/label/";
constexpr char kMaterialLabel[] = "/v1/api/viza/catalog/materials/{id}/label/";
constexpr char kAssetLabel[] = "/v1/api/viza/catalog/assets/{id}/label/";

class LabelWritebackTest : public CloudTest {
 protected:
  // Keeps the PATCH requests in the order the cloud recorded them, so other traffic cannot shift
  // the counts and indexes the tests check.
  std::vector<RecordedRequest> Patches() {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud_->Requests()) {
      if (r.Method == "PATCH") out.push_back(r);
    }
    return out;
  }
};

TEST_F(LabelWritebackTest, EditUpdatesMirrorAndSendsOnlyChangedFields) {
  Exec(
      "INSERT INTO products (id, public_id, name, label_title, label_description) "
      "VALUES ('1', 'p-1', 'Bread', 'Old title', 'Old description')");
  Exec(
      "INSERT INTO materials (id, name, label_title, label_description) "
      "VALUES (5, 'Flour', 'Old', 'Old')");
  cloud_->Respond("PATCH", kProductLabel, Reply::JSON(200, "{}"));
  // A 204 without a body must count as accepted just like a 200 with JSON.
  cloud_->Respond("PATCH", kMaterialLabel, Reply::JSON(204, ""));
  LabelWriteback products(*api_, *db_, logs_.Logger());
  MaterialLabelWriteback materials(*api_, *db_, logs_.Logger());

  ASSERT_THAT(products.QueueEdit(ctx_, "p-1", std::string("New title"), std::nullopt), IsOk());
  ASSERT_THAT(materials.QueueEdit(ctx_, 5, std::nullopt, std::string("Fine")), IsOk());
  // An edit that gives neither text is queued all the same: it counts in PendingCount and goes out
  // below as an empty object.
  ASSERT_THAT(materials.QueueEdit(ctx_, 5, std::nullopt, std::nullopt), IsOk());
  EXPECT_EQ(Text("SELECT label_title FROM products WHERE public_id = 'p-1'"), "New title");
  EXPECT_EQ(Text("SELECT label_description FROM products WHERE public_id = 'p-1'"),
            "Old description");
  // NULL in the queue marks a text the edit did not give. It keeps the field out of the pushed
  // body, while the mirror row goes on holding "Old description".
  EXPECT_EQ(Text("SELECT label_description FROM label_writeback_queue"), "<null>");
  EXPECT_EQ(Text("SELECT label_description FROM materials WHERE id = 5"), "Fine");
  EXPECT_EQ(products.PendingCount(ctx_), 1);
  EXPECT_EQ(materials.PendingCount(ctx_), 2);

  // The flush order fixes the indexes below: sent[0] is the product edit, sent[1] and sent[2] are
  // the two material edits in the order they were queued.
  ASSERT_THAT(products.Flush(ctx_), IsOk());
  ASSERT_THAT(materials.Flush(ctx_), IsOk());
  auto sent = Patches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Path, "/v1/api/viza/catalog/products/p-1/label/");
  EXPECT_EQ(sent[0].Body, R"({"label_title":"New title"})");
  EXPECT_EQ(sent[0].Header.Get("Authorization"), "VizaBearer access");
  EXPECT_EQ(sent[1].Path, "/v1/api/viza/catalog/materials/5/label/");
  EXPECT_EQ(sent[1].Body, R"({"label_description":"Fine"})");
  EXPECT_EQ(sent[2].Body, "{}");

  EXPECT_EQ(products.PendingCount(ctx_), 0);
  EXPECT_EQ(Text("SELECT status FROM label_writeback_queue"), "synced");
  // RFC 3339 local time with the zone offset.
  auto syncedAt = base::ParseRFC3339(Text("SELECT synced_at FROM label_writeback_queue"));
  ASSERT_THAT(syncedAt, IsOk());
  // Both sides are points in time, so a wrongly written zone offset would show as a far larger gap
  // than the minute allowed for a slow run.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *syncedAt),
            std::chrono::minutes(1));
  EXPECT_EQ(logs_.Named("label writeback flushed").at(0)["synced"], 1);
  EXPECT_EQ(logs_.Named("material label writeback flushed").at(0)["total"], 2);
}

TEST_F(LabelWritebackTest, RefusedPushesGiveUpOnTheFifth) {
  cloud_->Respond("PATCH", kProductLabel, Reply::JSON(400, R"({"detail":"label too long"})"));
  LabelWriteback products(*api_, *db_, logs_.Logger());
  // This test inserts no product row for p-1; queueing must succeed without a mirror row to
  // update.
  ASSERT_THAT(products.QueueEdit(ctx_, "p-1", std::string("x"), std::nullopt), IsOk());

  struct Step {
    int attempts;
    std::string status;
  };
  // The expected row after each pass. The fifth refusal turns it to 'failed', and the sixth pass
  // must find nothing to push, so attempts stays at 5 and the cloud sees five requests, not six.
  const std::vector<Step> steps = {
      {1, "pending"}, {2, "pending"}, {3, "pending"}, {4, "pending"}, {5, "failed"}, {5, "failed"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    ASSERT_THAT(products.Flush(ctx_), IsOk());
    EXPECT_EQ(Int("SELECT attempts FROM label_writeback_queue"), steps[i].attempts);
    EXPECT_EQ(Text("SELECT status FROM label_writeback_queue"), steps[i].status);
    // The "detail" text of the cloud's answer is kept on the row, and is still there after the row
    // has given up.
    EXPECT_EQ(Text("SELECT error_message FROM label_writeback_queue"), "label too long");
  }
  EXPECT_EQ(cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/products/p-1/label/").size(), 5u);
  EXPECT_EQ(products.PendingCount(ctx_), 0);
  EXPECT_EQ(logs_.Named("label writeback failed").at(0)["public_id"], "p-1");
}

TEST_F(LabelWritebackTest, PassesWithoutAnAnswerCountNothing) {
  cloud_->Respond("PATCH", kProductLabel, Reply::Dropped());
  cloud_->Respond("PATCH", kMaterialLabel, Reply::Dropped());
  LabelWriteback products(*api_, *db_, logs_.Logger());
  MaterialLabelWriteback materials(*api_, *db_, logs_.Logger());
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(products.QueueEdit(ctx_, "p-" + std::to_string(i), std::string("t"), std::nullopt),
                IsOk());
  }
  ASSERT_THAT(materials.QueueEdit(ctx_, 9, std::string("t"), std::nullopt), IsOk());
  // Six passes are one more than kLabelWritebackMaxAttempts. If a dropped push counted as a
  // refusal, the first row would be 'failed' by now instead of 'pending' with 0 attempts.
  for (int pass = 0; pass < 6; ++pass) {
    ASSERT_THAT(products.Flush(ctx_), IsOk());
    ASSERT_THAT(materials.Flush(ctx_), IsOk());
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM label_writeback_queue WHERE status = 'pending' AND "
                "attempts = 0"),
            3);
  EXPECT_EQ(Int("SELECT attempts FROM material_label_writeback_queue"), 0);
  // Each pass stops at the first push that got no answer.
  EXPECT_EQ(cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/products/p-0/label/").size(), 6u);
  EXPECT_EQ(cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/products/p-1/label/").size(), 0u);

  // As soon as the cloud answers, one pass delivers all three product edits, which shows that the
  // passes without an answer left the rows fit to send.
  cloud_->Respond("PATCH", kProductLabel, Reply::JSON(200, "{}"));
  ASSERT_THAT(products.Flush(ctx_), IsOk());
  EXPECT_EQ(products.PendingCount(ctx_), 0);
}

TEST_F(LabelWritebackTest, LongQueueDrainsFiftyAPassInQueueOrder) {
  cloud_->Respond("PATCH", kProductLabel, Reply::JSON(200, "{}"));
  LabelWriteback products(*api_, *db_, logs_.Logger());
  for (int i = 0; i < 120; ++i) {
    // Same second for all: the queue order still holds.
    ASSERT_THAT(products.QueueEdit(ctx_, "p-" + std::to_string(i), std::string("t"), std::nullopt),
                IsOk());
  }
  // With equal times, created_at alone cannot settle the order, so the check of the first pass,
  // p-0 to p-49, only holds if the queue breaks ties by insertion.
  Exec("UPDATE label_writeback_queue SET created_at = '2025-01-01 00:00:00'");
  std::vector<size_t> perPass;
  for (int pass = 0; pass < 4; ++pass) {
    // The recorded requests are cleared before each flush so that Patches() counts one pass, not
    // the running total.
    cloud_->ClearRequests();
    ASSERT_THAT(products.Flush(ctx_), IsOk());
    perPass.push_back(Patches().size());
    if (pass == 0) {
      auto sent = Patches();
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].Path, "/v1/api/viza/catalog/products/p-" + std::to_string(i) + "/label/");
      }
    }
  }
  // 120 edits at 50 a pass give 50, 50 and 20. The fourth pass sends nothing, since accepted rows
  // leave the queue.
  EXPECT_THAT(perPass, ElementsAre(50u, 50u, 20u, 0u));
}

TEST_F(LabelWritebackTest, NewerRowsWaitUntilTheRefusedHeadGivesUp) {
  int answered = 0;
  cloud_->Handle("PATCH", kProductLabel, [&](const RecordedRequest& req) {
    ++answered;
    // rfind with position 0 can only match at the start, so this tests for the prefix "bad-". A
    // 500 is an answer of the cloud and counts as a refusal, as the 400 does in the test above.
    if (req.PathValue("id").rfind("bad-", 0) == 0) return Reply::JSON(500, "{}");
    return Reply::JSON(200, "{}");
  });
  LabelWriteback products(*api_, *db_, logs_.Logger());
  for (int i = 0; i < 50; ++i) {
    ASSERT_THAT(
        products.QueueEdit(ctx_, "bad-" + std::to_string(i), std::string("t"), std::nullopt),
        IsOk());
  }
  ASSERT_THAT(products.QueueEdit(ctx_, "good", std::string("t"), std::nullopt), IsOk());
  // The 50 refused rows are older than "good" and fill the whole batch in each of these passes.
  // Only when their fifth refusal retires them does the sixth pass reach "good".
  for (int pass = 0; pass < 5; ++pass) ASSERT_THAT(products.Flush(ctx_), IsOk());
  EXPECT_EQ(Text("SELECT status FROM label_writeback_queue WHERE product_public_id = 'good'"),
            "pending");
  ASSERT_THAT(products.Flush(ctx_), IsOk());
  EXPECT_EQ(Text("SELECT status FROM label_writeback_queue WHERE product_public_id = 'good'"),
            "synced");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM label_writeback_queue WHERE status = 'failed'"), 50);
  // 5 passes of 50 refusals make 250 answers, and the one accepted push of "good" makes 251.
  EXPECT_EQ(answered, 251);
}

TEST_F(LabelWritebackTest, AssetQueueSendsTextsAsGivenAndRetiresARefusedEdit) {
  cloud_->Handle("PATCH", kAssetLabel, [](const RecordedRequest& req) {
    // For a 422 the text is taken from "message"; the product test has it from "detail". Both end
    // up in error_message.
    if (req.PathValue("id") == "a-stuck") return Reply::JSON(422, R"({"message":"locked"})");
    return Reply::JSON(200, "{}");
  });
  AssetSync assets(*api_, *db_, logs_.Logger());
  ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "a-stuck", "T", "D"), IsOk());
  // An empty description is a given text and is pushed as "", unlike std::nullopt, which leaves
  // the field out.
  ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "a-1", "Title", ""), IsOk());
  // Seven passes are two more than the limit. "a-stuck" must stop at five requests, and "a-1",
  // queued behind it, must go out exactly once: a refusal does not end the pass as a missing
  // answer does.
  for (int pass = 0; pass < 7; ++pass) ASSERT_THAT(assets.FlushLabelWriteback(ctx_), IsOk());

  auto ok = cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/assets/a-1/label/");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Body, R"({"label_title":"Title","label_description":""})");
  EXPECT_EQ(cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/assets/a-stuck/label/").size(),
            static_cast<size_t>(kLabelWritebackMaxAttempts));
  EXPECT_EQ(Text("SELECT synced_at FROM asset_label_writeback_queue WHERE public_id = 'a-stuck'"),
            "<null>");
  // The asset queue is read here through two times instead of a status: synced_at for an accepted
  // edit, failed_at for one given up. A retired edit has only the second.
  EXPECT_NE(Text("SELECT failed_at FROM asset_label_writeback_queue WHERE public_id = 'a-stuck'"),
            "<null>");
  EXPECT_EQ(
      Text("SELECT error_message FROM asset_label_writeback_queue WHERE public_id = 'a-stuck'"),
      "locked");
  EXPECT_NE(Text("SELECT synced_at FROM asset_label_writeback_queue WHERE public_id = 'a-1'"),
            "<null>");
  auto warned = logs_.Named("asset label writeback failed");
  // The asset queue warns on each refusal, so five attempts leave five records, not one for the
  // final failure.
  ASSERT_EQ(warned.size(), static_cast<size_t>(kLabelWritebackMaxAttempts));
  EXPECT_EQ(warned[0]["public_id"], "a-stuck");
  EXPECT_EQ(warned[0]["err"], "locked");
}

// A text not given stays NULL in the queue and out of the push: an emptied
// field on the till must not erase the cloud's text.
TEST_F(LabelWritebackTest, AssetTextsNotGivenStayOutOfThePush) {
  cloud_->Handle("PATCH", kAssetLabel,
                 [](const RecordedRequest&) { return Reply::JSON(200, "{}"); });
  AssetSync assets(*api_, *db_, logs_.Logger());
  ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "a-d", std::nullopt, std::string("Desc")), IsOk());
  ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "a-t", std::string("Title"), std::nullopt),
              IsOk());
  EXPECT_EQ(Text("SELECT label_title FROM asset_label_writeback_queue WHERE public_id = 'a-d'"),
            "<null>");
  EXPECT_EQ(
      Text("SELECT label_description FROM asset_label_writeback_queue WHERE public_id = 'a-t'"),
      "<null>");
  // Both edits fit in one pass, so a single flush must send each of them once, with only the text
  // it was given.
  ASSERT_THAT(assets.FlushLabelWriteback(ctx_), IsOk());
  auto d = cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/assets/a-d/label/");
  auto t = cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/assets/a-t/label/");
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(d[0].Body, R"({"label_description":"Desc"})");
  EXPECT_EQ(t[0].Body, R"({"label_title":"Title"})");
}

// A whole batch of refused edits gives up in time and the next edit goes out.
TEST_F(LabelWritebackTest, RefusedAssetEditsNoLongerHoldBackTheQueue) {
  cloud_->Handle("PATCH", kAssetLabel, [](const RecordedRequest& req) {
    if (req.PathValue("id").rfind("bad-", 0) == 0) return Reply::JSON(404, "{}");
    return Reply::JSON(200, "{}");
  });
  AssetSync assets(*api_, *db_, logs_.Logger());
  for (int i = 0; i < kLabelWritebackBatch; ++i) {
    ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "bad-" + std::to_string(i), "t", ""), IsOk());
  }
  ASSERT_THAT(assets.EnqueueLabelWriteback(ctx_, "good", "t", ""), IsOk());
  // Five passes retire the full batch of refused edits and the extra one sends "good", which was
  // queued as row 51.
  for (int pass = 0; pass < kLabelWritebackMaxAttempts + 1; ++pass) {
    ASSERT_THAT(assets.FlushLabelWriteback(ctx_), IsOk());
  }
  EXPECT_NE(Text("SELECT synced_at FROM asset_label_writeback_queue WHERE public_id = 'good'"),
            "<null>");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM asset_label_writeback_queue WHERE failed_at IS NOT NULL"),
            kLabelWritebackBatch);
}

TEST_F(LabelWritebackTest, PendingCountIgnoresSyncedAndFailed) {
  LabelWriteback products(*api_, *db_, logs_.Logger());
  // The rows are written directly to get each status without a flush. Only 'a' and 'd' are
  // pending, hence 2.
  Exec(
      "INSERT INTO label_writeback_queue (product_public_id, status) VALUES "
      "('a', 'pending'), ('b', 'synced'), ('c', 'failed'), ('d', 'pending')");
  EXPECT_EQ(products.PendingCount(ctx_), 2);
}

}  // namespace
}  // namespace viza::connect::label_writeback_test
