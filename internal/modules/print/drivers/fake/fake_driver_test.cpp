/*
 * Takes a single driver through the life of a tracked job, from printing through holding and
 * completion to removal, and then through refused and failing prints. The steps build on each
 * other's state, so their order matters, above all for the call count at the end.
 */
#include "internal/modules/print/drivers/fake/fake_driver.h"

#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::print::drivers::fake_driver_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

TEST(FakeDriver, PrintsTracksAndFails) {
  FakeDriver d;
  d.AddPrinter("Front", true);
  PrinterDriver* pd = &d;
  ASSERT_NE(AsTracked(pd), nullptr);
  ASSERT_NE(AsHoldable(pd), nullptr);

  std::vector<uint8_t> png{1, 2, 3};
  PrintOpts opts;
  opts.DocumentName = "Brisko-J1";
  TrackedPrint tp = d.PrintTracked(base::Background(), "Front", png, opts);
  ASSERT_THAT(tp.Err, IsOk());
  EXPECT_EQ(tp.JobRef, "Brisko-J1");
  EXPECT_EQ(*d.JobStatus(base::Background(), "Front", "Brisko-J1"), "submitted");
  ASSERT_THAT(d.HoldJob(base::Background(), "Front", "Brisko-J1"), IsOk());
  EXPECT_TRUE(d.Jobs().front().held);
  d.SetJobState("Brisko-J1", "completed");
  EXPECT_EQ(*d.JobStatus(base::Background(), "Front", "Brisko-J1"), "completed");
  d.RemoveJob("Brisko-J1");
  // With the job gone from the queue, asking for its state still succeeds, while cancelling it
  // below is an error.
  EXPECT_EQ(*d.JobStatus(base::Background(), "Front", "Brisko-J1"), "unconfirmed");
  EXPECT_THAT(d.CancelJob(base::Background(), "Front", "Brisko-J1"), ErrorIs(kJobNotUnique));
  EXPECT_THAT(d.JobStatus(base::Background(), "Front", "J1"), ErrorIs(kInvalidJobReference));

  // An unknown printer is refused before the call is recorded, so this print is not counted.
  EXPECT_THAT(d.Print(base::Background(), "Back", png, {}), ErrorIs(kPrinterNotFound));
  EXPECT_FALSE(d.Status(base::Background(), "Back")->Online);
  d.FailPrints("Front", base::Error("jammed"));
  EXPECT_THAT(d.Print(base::Background(), "Front", png, {}), HasErrorText("jammed"));
  d.SetStatus("Front", PrinterStatus{false, true, "PaperOut", {}});
  EXPECT_TRUE(d.Status(base::Background(), "Front")->PaperOut);
  // The two calls are the tracked print and the jammed one, which is recorded although it fails.
  EXPECT_TRUE(d.WaitForCalls(2, std::chrono::seconds(1)));
  EXPECT_EQ(d.Calls().size(), 2u);
  EXPECT_EQ(d.Calls()[0].bytes, png);
}

}  // namespace
}  // namespace viza::print::drivers::fake_driver_test
