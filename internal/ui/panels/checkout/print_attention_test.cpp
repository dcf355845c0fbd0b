/*
 * Tests the card texts, the row tones, the rules of the alert list and the buttons, from plain
 * functions up to a real failover manager on a database. Drawing tests render into a frame runner
 * and look up the texts, colours and fills it recorded. Alert tests publish on a real in-memory
 * bus and drain its workers before they read the list. Button tests click, draw another frame so
 * that Layout reads the press, and then wait for the source to be asked, because actions run in
 * the background and answer through a queued frame.
 */
#include "internal/ui/panels/checkout/print_attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/task.h"
#include "internal/events/bus.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::checkout::print_attention_test {
namespace {

using print::StationRow;
using ::testing::Contains;
using ::viza::testing::Eventually;

// Uses EXPECT because GoogleTest allows its fatal assertions only in functions that return void.
BriskoTheme Theme(std::string_view mode) {
  auto th = NewBriskoTheme(mode);
  EXPECT_TRUE(th.ok());
  return *th;
}

// Matches a whole recorded text, not a part of one. A line that was wrapped into several pieces is
// therefore not found under its full wording. The result is a copy and can be kept across later
// frames.
std::optional<gui::testing::TextRecord> Find(const gui::testing::FrameRunner& fr,
                                             std::string_view text) {
  for (const auto& t : fr.Texts()) {
    if (t.Text == text) return t;
  }
  return std::nullopt;
}

class StationStripTest : public ::testing::Test {
 protected:
  void SetUp() override { gui::testing::EnsureGuiApplication(); }
};

TEST_F(StationStripTest, NoRowsDrawNoCard) {
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({600, 400});
  const gui::Dimensions d =
      fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, {}); });
  EXPECT_EQ(d.Size, (gui::Point{0, 0}));
  // A size of zero alone would not show that the card's background was left out, so fills and
  // texts are checked as well.
  EXPECT_TRUE(fr.Fills().empty());
  EXPECT_TRUE(fr.Texts().empty());
}

// Each row: its label in its tone's text colour, a dot in the tone's accent
// and the line saying where the ticket goes.
TEST_F(StationStripTest, RowsShowWhereEachTicketGoesInItsTone) {
  struct Case {
    StationRow row;
    std::string wantLabel, wantWhere;
    components::StatusTone wantTone;
  };
  // The cases cover each branch of the tone choice. The two rerouted rows differ in what their
  // detail says, waiting or printed, and must come out as warning and success. "confirmed" and
  // "odd" reach the default tone, and the unknown state shows its raw word as the label.
  const std::vector<Case> cases = {
      {{.StationName = "Bar", .State = "sent"}, "Sent", "This till", components::ToneInfo},
      {{.StationName = "Grill", .Remote = true, .HostName = "Back till", .State = "queued"},
       "Queued",
       "Back till",
       components::ToneInfo},
      {{.StationName = "Pizza", .Remote = true, .State = "failed", .Detail = "Relay error"},
       "Failed",
       "Another till \u00b7 Relay error",
       components::ToneDanger},
      {{.StationName = "Kitchen", .State = "printed"},
       "Submitted to printer",
       "This till",
       components::ToneSuccess},
      {{.StationName = "Wok",
        .Remote = true,
        .HostName = "Front",
        .State = "rerouted",
        .Detail = "Waiting for you to print it here"},
       "Rerouted",
       "Front \u00b7 Waiting for you to print it here",
       components::ToneWarning},
      {{.StationName = "Oven", .State = "rerouted", .Detail = "Printed here"},
       "Rerouted",
       "This till \u00b7 Printed here",
       components::ToneSuccess},
      {{.StationName = "Fryer", .State = "retrying"},
       "Printer problem",
       "This till",
       components::ToneWarning},
      {{.StationName = "Cold", .State = "confirmed"},
       "Confirmed",
       "This till",
       components::ToneInfo},
      {{.StationName = "Misc", .State = "odd"}, "odd", "This till", components::ToneInfo},
  };
  // Both modes run because the tone colours are taken from the theme; the expected values are
  // looked up in the same theme and not written out.
  for (const char* mode : {"light", "dark"}) {
    BriskoTheme th = Theme(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.row.StationName);
      // The tone is checked directly here and again through the colours drawn below, so a row that
      // computes the right tone but paints another one fails too.
      EXPECT_EQ(stationRowTone(c.row), c.wantTone);
      // One row a strip, so that each colour is that row's.
      gui::testing::FrameRunner fr({600, 400});
      const gui::Dimensions d =
          fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, {c.row}); });
      // The frame is 600 wide, and the strip must take all of it although its texts are short.
      EXPECT_EQ(d.Size.X, 600);
      EXPECT_TRUE(Find(fr, "STATION TICKETS").has_value());
      const components::ToneColors tone = components::semanticFor(*th.Theme, c.wantTone);
      auto label = Find(fr, c.wantLabel);
      ASSERT_TRUE(label.has_value());
      EXPECT_EQ(label->Color, tone.Text);
      EXPECT_TRUE(Find(fr, c.wantWhere).has_value());
      EXPECT_TRUE(Find(fr, c.row.StationName).has_value());
      // The status dot has no text to look for, so it is recognised by a fill in the tone's accent
      // colour.
      EXPECT_FALSE(fr.FillsOf(tone.Accent).empty());
    }
  }
}

// A reason longer than two lines of a narrow card is shown whole, wrapped
// inside the card, never cut.
TEST_F(StationStripTest, ALongReasonWrapsWholeInsideTheCard) {
  BriskoTheme th = Theme("light");
  const StationRow row{
      .StationName = "Bar", .State = "retrying", .Detail = "Printer unavailable; retained in Viza"};
  // Both widths must yield the same joined text: the narrow one makes the line wrap, and neither
  // may lose a word.
  for (int width : {260, 600}) {
    SCOPED_TRACE(width);
    gui::testing::FrameRunner fr({width, 400});
    const gui::Dimensions d =
        fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, {row}); });
    // Collects the pieces of the wrapped line. A blank is added only where the piece before does
    // not end in one, so the result does not depend on which side of a break keeps the space.
    std::string shown;
    for (const auto& t : fr.Texts()) {
      // Leaves out the three other texts of the card; what remains is the line with place and
      // reason.
      if (t.Text == "Bar" || t.Text == "STATION TICKETS" || t.Text == "Printer problem") continue;
      if (!shown.empty() && !shown.ends_with(' ')) shown += ' ';
      shown += t.Text;
      EXPECT_LE(t.Bounds.Max.X, d.Size.X) << t.Text;
      EXPECT_LE(t.Bounds.Max.Y, d.Size.Y) << t.Text;
    }
    EXPECT_EQ(shown, "This till \u00b7 Printer unavailable; retained in Viza");
  }
}

// The rows stay in the order given.
TEST_F(StationStripTest, RowsKeepTheirOrder) {
  BriskoTheme th = Theme("light");
  // The names are in reverse alphabetical order, so a strip that sorted its rows by name would
  // fail.
  const std::vector<StationRow> rows = {{.StationName = "Zeta", .State = "sent"},
                                        {.StationName = "Alpha", .State = "sent"}};
  gui::testing::FrameRunner fr({600, 400});
  fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, rows); });
  auto zeta = Find(fr, "Zeta");
  auto alpha = Find(fr, "Alpha");
  ASSERT_TRUE(zeta && alpha);
  EXPECT_LT(zeta->Bounds.Min.Y, alpha->Bounds.Min.Y);
}

TEST(PrintAlertForTest, Texts) {
  using print::ReceiptJobEvent;
  struct Case {
    std::string name;
    bool failed;
    ReceiptJobEvent e;
    std::string title, detail;
  };
  // The station name " Grill " has blanks around it to show the trimming. The cancel ticket for
  // "Bar" sets both ticket flags, so it also pins which of them wins. A failure without an error
  // must keep an empty detail, while a stuck job without one gets the hint about the printer.
  const Case cases[] = {
      {"a receipt that failed",
       true,
       {.JobID = "j", .Error = "paper out", .OrderNumber = "B-7"},
       "Receipt for order B-7 did not print",
       "paper out"},
      {"a stuck receipt",
       false,
       {.JobID = "j"},
       "Receipt is stuck \u2014 printer problem",
       "Still retrying. Check the printer's power, paper and cable."},
      {"a station ticket",
       true,
       {.JobID = "j", .StationName = " Grill ", .IsStationTicket = true},
       "Grill ticket did not print",
       ""},
      {"a nameless station ticket",
       false,
       {.JobID = "j", .Error = "jam", .IsStationTicket = true},
       "Station ticket is stuck \u2014 printer problem",
       "jam"},
      {"a cancel ticket",
       true,
       {.JobID = "j",
        .StationName = "Bar",
        .OrderNumber = "9",
        .IsStationTicket = true,
        .IsCancelTicket = true},
       "Bar cancel ticket for order 9 did not print",
       ""},
      {"a nameless cancel ticket",
       true,
       {.JobID = "j", .IsCancelTicket = true},
       "Cancel ticket did not print",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const printAlert a = printAlertFor(c.failed, c.e);
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(a.detail, c.detail);
    EXPECT_EQ(a.danger, c.failed);
    EXPECT_EQ(a.jobID, "j");
  }
}

TEST(FailoverTextTest, TitlesAndDetails) {
  using print::FailoverItem;
  // Each item carries an error, also in states that must not show it. The pending, printed and
  // plain printing cases thereby prove that the error does not slip into their detail.
  auto item = [](std::string state, bool problem = false) {
    FailoverItem it;
    it.StationName = "Grill";
    it.OrderNumber = "B-2";
    it.State = std::move(state);
    it.PrinterProblem = problem;
    it.Reason = "no_ack";
    it.HostName = "Back";
    it.Error = "paper out";
    return it;
  };
  // The expected sentence comes from the same helper the code calls, so the test fixes how the
  // text is put together and not how the reason is worded.
  const std::string reason = print::FailoverReasonText("no_ack", "Back") + ".";
  struct Case {
    std::string name;
    FailoverItem it;
    std::string title, detail;
  };
  FailoverItem cancel = item("pending");
  cancel.Payload.cancel_banner = "CANCELLED";
  // A name of two blanks must count as missing, and with the order number empty too, the title
  // shrinks to "Station ticket was not confirmed".
  FailoverItem blank = item("pending");
  blank.StationName = "  ";
  blank.OrderNumber = "";
  FailoverItem failedQuiet = item("failed");
  failedQuiet.Error = "";
  // The last case uses "dismissed", a state the code has no branch for, and expects the general
  // title with the bare reason.
  const Case cases[] = {
      {"pending", item("pending"), "Grill ticket for order B-2 was not confirmed",
       reason + " Print it here? It will be marked DUPLICATE."},
      {"a cancel", cancel, "Grill cancel ticket for order B-2 was not confirmed",
       reason + " Print it here? It will be marked DUPLICATE."},
      {"no name, no order", blank, "Station ticket was not confirmed",
       reason + " Print it here? It will be marked DUPLICATE."},
      {"failed", item("failed"), "Grill ticket for order B-2 did not print here either",
       "paper out"},
      {"failed quietly", failedQuiet, "Grill ticket for order B-2 did not print here either",
       reason},
      {"printed", item("printed"), "Grill ticket for order B-2 submitted here, marked DUPLICATE",
       reason},
      {"stuck", item("printing", true),
       "Grill ticket for order B-2 is stuck here \u2014 printer problem",
       "paper out. Fix the printer, or dismiss to stop trying."},
      {"printing", item("printing"), "Printing the Grill ticket for order B-2 here\u2026", reason},
      {"dismissed", item("dismissed"), "Grill ticket for order B-2 was not confirmed", reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failoverTitle(c.it), c.title);
    EXPECT_EQ(failoverDetail(c.it), c.detail);
  }
}

// Events through a real bus; the alert list as staff would see it.
class PrintAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::EnsureGuiApplication();
    bus_ = events::NewInMemoryBus(4, 4096, base::Logger());
    ASSERT_TRUE(bus_->Start().ok());
    // The bus already runs when the block subscribes. The clock is the fixture's own, so the age
    // of a job does not depend on when the test runs.
    attention_ = std::make_unique<printAttention>(
        PrintAttentionDeps{.Bus = bus_.get(), .Frame = &frame_, .Clock = &clock_});
  }
  // The block goes first: its Stop calls the unsubscribe functions it got from the bus, which it
  // knows only by a raw pointer.
  void TearDown() override {
    attention_.reset();
    bus_->Stop();
  }
  void Publish(std::string_view topicStatus, print::ReceiptJobEvent e) {
    ASSERT_TRUE(bus_->Publish(base::Background(), print::ReceiptJobTopic(topicStatus), e).ok());
  }
  // Every event published so far has been handled when it returns.
  void Drain() {
    // Signal and counter are shared with the handlers because a worker may still be waking up
    // inside one after this function has returned.
    auto done = std::make_shared<base::Signal>();
    static constexpr events::Topic<void> kDrain{"test.print_attention.drain"};
    // Four workers: one marker each, so that every worker has caught up.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto unsub = bus_->Subscribe(kDrain, [done, seen](const base::Context&) {
      if (++*seen == 4) done->Raise();
      // Hold the worker until all four have arrived, so each one takes one.
      done->WaitFor(std::chrono::seconds(30));
      return base::OkStatus();
    });
    // The number of markers, the count in the handler and the worker count given in SetUp must
    // agree. With fewer workers than markers the fourth arrival would not come while the others
    // wait, and the drain would run into its 30 seconds.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(bus_->Publish(base::Background(), kDrain).ok());
    ASSERT_TRUE(done->WaitFor(std::chrono::seconds(30)));
    unsub();
  }
  // Titles in list order, newest first, as copies taken from one snapshot.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const printAlert& a : attention_->alertSnapshot()) out.push_back(a.title);
    return out;
  }

  // Time stands still, so ages come out exact. The start lies far after the epoch, which keeps the
  // creation times of the tests apart from the unset time that skips the age check.
  struct Clock final : base::Clock {
    base::Time Now() const override { return at; }
    base::Time at = base::Time(std::chrono::hours(500000));
  };
  // The block points at the clock, the bus and the frame. It is declared last and so would be
  // destroyed first even without TearDown.
  Clock clock_;
  std::shared_ptr<events::InMemoryBus> bus_;
  gui::QueuedFrame frame_;
  std::unique_ptr<printAttention> attention_;
};

TEST_F(PrintAlertsTest, WhichEventsRaiseAnAlert) {
  using print::ReceiptJobEvent;
  const base::Time now = clock_.at;
  struct Case {
    std::string name;
    std::string topic;
    ReceiptJobEvent e;
    bool raises;
  };
  // The cases sit on both sides of each limit: attempts 1 and 2, ages of 31 and 29 minutes. Each
  // has a job id of its own, because a repeated id would merge into an old alert and the list
  // would not grow.
  const Case cases[] = {
      {"a first retry", "retrying", {.JobID = "a", .Status = "retrying", .Attempts = 1}, false},
      {"a second retry", "retrying", {.JobID = "b", .Status = "retrying", .Attempts = 2}, true},
      {"held at attempt 1", "retrying", {.JobID = "c", .Status = "held", .Attempts = 1}, true},
      {"a failure at attempt 0", "failed", {.JobID = "d", .Status = "failed"}, true},
      {"31 minutes old",
       "failed",
       {.JobID = "e", .Status = "failed", .CreatedAt = now - std::chrono::minutes(31)},
       false},
      {"29 minutes old",
       "failed",
       {.JobID = "f", .Status = "failed", .CreatedAt = now - std::chrono::minutes(29)},
       true},
      {"created in the future",
       "failed",
       {.JobID = "g", .Status = "failed", .CreatedAt = now + std::chrono::hours(2)},
       true},
      {"a failover duplicate",
       "failed",
       {.JobID = "h", .IdempotencyKey = "order-1-station-k-failover", .Status = "failed"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list carries over from case to case, so growth is measured against the size before the
    // event. The five alerts raised in all stay below the limit of eight, so none drops out and
    // spoils the count.
    const std::size_t before = attention_->alertSnapshot().size();
    const uint64_t redraws = frame_.Invalidations();
    Publish(c.topic, c.e);
    Drain();
    EXPECT_EQ(attention_->alertSnapshot().size(), before + (c.raises ? 1 : 0));
    if (c.raises) {
      // A new alert must stand at the front, and a redraw must have been asked for; without it the
      // card would wait for some other reason to draw.
      EXPECT_EQ(attention_->alertSnapshot()[0].jobID, c.e.JobID);
      EXPECT_GT(frame_.Invalidations(), redraws);
    }
  }
  // A payload of another type on the same topic is left alone.
  static const events::Topic<std::string> kWrongType{"receipt.job.failed"};
  ASSERT_TRUE(bus_->Publish(base::Background(), kWrongType, std::string("x")).ok());
  Drain();
  // The five are b, c, d, f and g, the cases marked as raising.
  EXPECT_EQ(attention_->alertSnapshot().size(), 5u);
}

TEST_F(PrintAlertsTest, MergingKeepsPlacesNeverSoftensAndHoldsEight) {
  using print::ReceiptJobEvent;
  // Each event is delivered before the next is published: the bus does not
  // order events of two topics, and the newest alert comes first.
  Publish("retrying", {.JobID = "w", .Status = "retrying", .Attempts = 2});
  Drain();
  Publish("failed", {.JobID = "d", .Status = "failed"});
  Drain();
  ASSERT_EQ(Titles(), (std::vector<std::string>{"Receipt did not print",
                                                "Receipt is stuck \u2014 printer problem"}));
  // A later failure hardens the warning in its place; a retry never softens
  // a failure.
  Publish("failed", {.JobID = "w", .Status = "failed", .OrderNumber = "7"});
  Publish("retrying", {.JobID = "d", .Status = "retrying", .Attempts = 5});
  Drain();
  auto list = attention_->alertSnapshot();
  ASSERT_EQ(list.size(), 2u);
  // "d" was added last and is still first, although "w" was changed after it. An update that moved
  // its entry to the front would turn the two around.
  EXPECT_EQ(list[0].jobID, "d");
  EXPECT_TRUE(list[0].danger);
  EXPECT_EQ(list[0].title, "Receipt did not print");
  EXPECT_EQ(list[1].jobID, "w");
  EXPECT_TRUE(list[1].danger);
  EXPECT_EQ(list[1].title, "Receipt for order 7 did not print");

  // Printed clears its alert.
  Publish("printed", {.JobID = "w", .Status = "printed"});
  Drain();
  // Only "d" is left now, the entry that the next step pushes out.
  ASSERT_EQ(attention_->alertSnapshot().size(), 1u);

  // Eight more: the oldest ("d") drops out.
  for (int i = 0; i < 8; ++i) {
    Publish("failed", {.JobID = "n" + std::to_string(i), .Status = "failed"});
    Drain();
  }
  list = attention_->alertSnapshot();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().jobID, "n7");
  EXPECT_EQ(list.back().jobID, "n0");
}

// Stresses adding, merging and dismissing at the same time. The order of events is open, so only
// facts that hold in each order are checked: the limit, a list that is not empty, and no job
// listed twice.
TEST_F(PrintAlertsTest, AThousandEventsFromFourThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 250; ++i) {
        // The ids repeat after 20, so each thread uses 20 jobs and the four together 80. That is
        // enough to overflow the list of eight and also to send repeated events for the same job.
        print::ReceiptJobEvent e{.JobID = "t" + std::to_string(t) + "-" + std::to_string(i % 20),
                                 .Status = i % 3 == 0 ? "retrying" : "failed",
                                 .Attempts = i % 4};
        (void)bus_->Publish(base::Background(),
                            print::ReceiptJobTopic(i % 3 == 0 ? "retrying" : "failed"), e);
        // Dismisses from the publishing thread at i = 0, 50, 100, 150 and 200, while bus workers
        // are changing the same list.
        if (i % 50 == 0) attention_->dismissAlert(e.JobID);
      }
    });
  }
  // The threads must have ended before the drain, which covers only what was published before it.
  for (auto& th : threads) th.join();
  Drain();
  const auto list = attention_->alertSnapshot();
  EXPECT_LE(list.size(), kMaxPrintAlerts);
  EXPECT_FALSE(list.empty());
  std::set<std::string> ids;
  // insert reports false in second for an id already in the set, which would mean two cards for
  // one job.
  for (const printAlert& a : list) EXPECT_TRUE(ids.insert(a.jobID).second) << a.jobID;
}

// Stop ends the subscriptions: later events raise nothing.
// The queue prints a receipt that found no printer once one is added; its
// card goes when the job is queued again, and any other job's card stays.
TEST_F(PrintAlertsTest, AJobQueuedAgainOrPrintedDropsItsCard) {
  const std::string noPrinter =
      "resolve receipt printer: no receipt printer is set up on this till";
  // This job is complete with station and order, while the queued event that clears it below
  // carries only the id. Matching must therefore go by the id alone.
  Publish("failed", {.JobID = "bar",
                     .Status = "failed",
                     .Error = noPrinter,
                     .StationName = "Bar",
                     .OrderNumber = "ORD-7",
                     .IsStationTicket = true});
  Publish("failed", {.JobID = "rcpt", .Status = "failed", .Error = noPrinter});
  Publish("failed", {.JobID = "other", .Status = "failed", .Error = "paper out"});
  Drain();
  // The three failures may have been handled in any order, so only their number is checked.
  ASSERT_EQ(Titles().size(), 3u);
  // One card goes by the queued topic and the other by the printed one, so both subscriptions are
  // exercised. "other" gets no further event and must stay.
  Publish("queued", {.JobID = "bar", .Status = "queued"});
  Publish("printed", {.JobID = "rcpt", .Status = "printed"});
  Drain();
  EXPECT_THAT(Titles(), ::testing::ElementsAre("Receipt did not print"));
  EXPECT_EQ(attention_->alertSnapshot()[0].jobID, "other");
}

TEST_F(PrintAlertsTest, StopEndsTheSubscriptions) {
  attention_->Stop();
  Publish("failed", {.JobID = "late", .Status = "failed"});
  // The bus still runs and the drain still succeeds, so an empty list here means that the
  // subscription has ended and not that the event is still on its way.
  Drain();
  EXPECT_TRUE(attention_->alertSnapshot().empty());
}

// A failover source that records what the cards ask of it.
struct RecordingSource final : failoverSource {
  void Clear(std::string_view id) override {
    std::lock_guard lock(mu);
    calls.push_back("clear " + std::string(id));
  }
  base::Status Dismiss(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    calls.push_back("dismiss " + std::string(id));
    // Dismissing fails each time, which gives the tests a failure to find in the log and on the
    // notice board. Clear has no answer and cannot fail.
    return base::Error("the duplicate is already printing");
  }
  std::vector<print::FailoverItem> Items() override {
    std::lock_guard lock(mu);
    return items;
  }
  // The call is recorded before the wait, so a test can tell that the print has begun while it is
  // still held. The lock is not kept during the wait; otherwise Items(), which each frame calls,
  // would block until the print is released.
  base::Status PrintHere(const base::Context& ctx, std::string_view id) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("print " + std::string(id));
    }
    // The wait also ends when the action's context does, so stopping the block does not hang on a
    // print that was never released.
    if (hold != nullptr && !hold->Wait(ctx)) return ctx.Err();
    std::lock_guard lock(mu);
    return printAnswer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<print::FailoverItem> items;
  std::vector<std::string> calls;
  // Set before the first press: holds each print until raised.
  base::Signal* hold = nullptr;
  // Left at its default the print succeeds; the button test relies on that when it expects a
  // single notice, the one from the dismiss.
  base::Status printAnswer;
};

// No order number is set, so the titles stay short, as in "Grill ticket was not confirmed".
print::FailoverItem Item(std::string id, std::string state, std::string station = "Grill") {
  print::FailoverItem it;
  it.ID = std::move(id);
  it.State = std::move(state);
  it.StationName = std::move(station);
  it.Reason = "no_ack";
  return it;
}

class PrintAttentionFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::EnsureGuiApplication();
    // No bus is given, so alerts appear only when a test adds them. The frame belongs to the
    // fixture, which means that Layout does not drain it and the tests must.
    attention_ = std::make_unique<printAttention>(PrintAttentionDeps{
        .Resolve = [this]() -> failoverSource* { return &source_; },
        .Frame = &frame_,
        .Logger = logs_.Logger(),
    });
  }
  gui::Dimensions Frame(const gui::Theme& th) {
    return fr_.Frame([&](gui::Context& ctx) { return attention_->Layout(ctx, th); });
  }
  // Finds a button that shows no text by its spoken description: the description leads to a tag,
  // the tag to a click area, and the middle of that area is pressed. The press takes effect in the
  // next frame.
  void ClickDescribed(std::string_view description) {
    for (const auto& s : fr_.Semantics()) {
      if (s.Description != description || s.Tag == nullptr) continue;
      for (const auto& a : fr_.Areas()) {
        if (a.Tag != s.Tag) continue;
        fr_.Click({(a.Bounds.Min.X + a.Bounds.Max.X) / 2, (a.Bounds.Min.Y + a.Bounds.Max.Y) / 2});
        return;
      }
    }
    ADD_FAILURE() << "nothing described as " << description;
  }
  // Presses the middle of the nth recorded text that matches, counted from 0. The counter goes
  // down only on a match, because the comparison before it must hold first.
  void ClickText(std::string_view text, int nth = 0) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text && nth-- == 0) {
        fr_.Click({(t.Bounds.Min.X + t.Bounds.Max.X) / 2, (t.Bounds.Min.Y + t.Bounds.Max.Y) / 2});
        return;
      }
    }
    ADD_FAILURE() << "no text " << text;
  }
  // Applies what the cards' actions answered until none runs.
  bool Settle() {
    return Eventually([&] {
      frame_.Drain();
      return !attention_->Busy();
    });
  }
  // Waits for the card tasks to have asked the source `n` things.
  bool WaitCalls(std::size_t n) {
    return Eventually([&] { return source_.Calls().size() >= n; });
  }

  viza::testing::LogCapture logs_;
  RecordingSource source_;
  gui::QueuedFrame frame_;
  std::unique_ptr<printAttention> attention_;
  gui::testing::FrameRunner fr_{{900, 1200}};
};

TEST_F(PrintAttentionFrameTest, NothingToShowTakesNoSpace) {
  BriskoTheme th = Theme("light");
  EXPECT_EQ(Frame(*th.Theme).Size, (gui::Point{0, 0}));
  EXPECT_TRUE(fr_.Texts().empty());
}

TEST_F(PrintAttentionFrameTest, ThreeCardsAMoreLineAndTheTwoNewestAlerts) {
  // The second item has a blank station name, so its title begins with "Station". That leaves
  // "Grill ticket was not confirmed" as the title of the fourth item alone, and its absence below
  // proves that this card is hidden.
  source_.items = {Item("f1", "failed"), Item("f2", "pending", "  "), Item("f3", "printed"),
                   Item("f4", "pending")};
  // Added from oldest to newest, so the first one must be the alert that finds no room among the
  // two shown.
  attention_->addAlert({.jobID = "a1", .title = "Old alert", .danger = true});
  attention_->addAlert({.jobID = "a2", .title = "Middle alert", .danger = false});
  attention_->addAlert({.jobID = "a3", .title = "New alert", .danger = true});
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    BriskoTheme th = Theme(mode);
    Frame(*th.Theme);
    EXPECT_TRUE(Find(fr_, "Grill ticket did not print here either").has_value());
    EXPECT_TRUE(Find(fr_, "Station ticket was not confirmed").has_value());
    EXPECT_TRUE(Find(fr_, "Grill ticket submitted here, marked DUPLICATE").has_value());
    EXPECT_FALSE(Find(fr_, "Grill ticket was not confirmed").has_value());
    // Four items less the three shown leave one.
    auto more = Find(fr_, "1 more station ticket(s) waiting");
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(more->Color, components::TextSec(*th.Theme));
    EXPECT_TRUE(Find(fr_, "Try again").has_value());
    EXPECT_TRUE(Find(fr_, "Print here").has_value());
    auto newest = Find(fr_, "New alert");
    ASSERT_TRUE(newest.has_value());
    // The title colour tells the two kinds of alert apart: danger for a failed job, warning for
    // one still being retried.
    EXPECT_EQ(newest->Color, components::ToneForeground(*th.Theme, components::ToneDanger));
    auto middle = Find(fr_, "Middle alert");
    ASSERT_TRUE(middle.has_value());
    EXPECT_EQ(middle->Color, components::ToneForeground(*th.Theme, components::ToneWarning));
    EXPECT_FALSE(Find(fr_, "Old alert").has_value());
    // The failover cards come first.
    EXPECT_LT(Find(fr_, "Grill ticket did not print here either")->Bounds.Min.Y,
              newest->Bounds.Min.Y);
  }
}

TEST_F(PrintAttentionFrameTest, ButtonsAskTheSourceOrCloseTheAlert) {
  BriskoTheme th = Theme("light");
  // Only the pending card shows the word "Dismiss": the printed one has a close button without
  // that text and the printing one has no buttons. The text click below therefore hits the first
  // card.
  source_.items = {Item("f1", "pending"), Item("f2", "printed"), Item("f3", "printing")};
  attention_->addAlert({.jobID = "a1", .title = "Receipt did not print", .danger = true});
  Frame(*th.Theme);

  ClickText("Print here");
  // The click is only queued by the runner; this frame lets Layout read it and start the action.
  Frame(*th.Theme);
  ASSERT_TRUE(WaitCalls(1));
  ASSERT_TRUE(Settle());
  // The second item is printed, so its close button must reach the source as a clear and not as a
  // dismiss.
  ClickDescribed("Clear notice");
  Frame(*th.Theme);
  ASSERT_TRUE(WaitCalls(2));
  ASSERT_TRUE(Settle());
  // The print of the first card is over by now, which matters for the next press: while it ran, a
  // dismiss of the same card would be dropped.
  Frame(*th.Theme);
  ClickText("Dismiss");
  Frame(*th.Theme);
  ASSERT_TRUE(WaitCalls(3));
  // Waiting for each call before the next press makes this order certain, although every call
  // comes from a background task.
  EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"print f1", "clear f2", "dismiss f1"}));
  // A failed dismiss is logged and put where staff see it.
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    return frame_.Notices().Count() == 1;
  }));
  EXPECT_EQ(frame_.Notices().Pending()[0].Text,
            "Could not dismiss: the duplicate is already printing");
  // Stop ends the tasks, so no log line can still be on its way when they are counted.
  attention_->Stop();
  EXPECT_EQ(logs_.Named("failover dismiss").size(), 1u);

  // The alert's close button removes it in the same frame.
  ClickDescribed("Dismiss print alert");
  Frame(*th.Theme);
  EXPECT_TRUE(attention_->alertSnapshot().empty());
  EXPECT_FALSE(Find(fr_, "Receipt did not print").has_value());
}

// A second press while a card's print runs is that print, whichever of the
// card's buttons it hits; a print that fails stays on the notice board
// after its card has gone.
TEST_F(PrintAttentionFrameTest, ACardsSecondPressWhileItPrintsIsNoSecondPrint) {
  BriskoTheme th = Theme("light");
  base::Signal hold;
  // Holds the print open, so the presses below certainly fall into the time it runs.
  source_.hold = &hold;
  source_.printAnswer = base::Error("no printer answers at the Grill");
  source_.items = {Item("f1", "pending")};
  Frame(*th.Theme);
  ClickText("Print here");
  Frame(*th.Theme);
  ASSERT_TRUE(WaitCalls(1));
  Frame(*th.Theme);
  ASSERT_TRUE(Find(fr_, "Printing\u2026").has_value()) << "the button says the print runs";
  // The first extra press hits the same button under its running label, the next one the other
  // button of the card. Neither may reach the source.
  ClickText("Printing\u2026");
  Frame(*th.Theme);
  ClickText("Dismiss");
  Frame(*th.Theme);
  {
    std::lock_guard lock(source_.mu);
    source_.items.clear();  // the card goes before the answer comes
  }
  // This frame prunes while the print is still held and the item is gone. If it dropped the busy
  // action, the failure would have nowhere to be reported.
  Frame(*th.Theme);
  hold.Raise();
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    return frame_.Notices().Count() == 1;
  }));
  // One more frame with the action idle and the card gone, so the pruning of finished actions runs
  // too; the notice must survive it.
  Frame(*th.Theme);
  EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"print f1"}));
  const gui::Notice n = frame_.Notices().Pending()[0];
  // The item no longer exists when the answer comes, so this title can only be the one kept at the
  // press.
  EXPECT_EQ(n.Source, "Grill ticket was not confirmed");
  EXPECT_EQ(n.Text, "Could not print here: no printer answers at the Grill");
  EXPECT_TRUE(n.Problem);
}

// The real manager on a real database: four tickets no till confirmed.
class PrintAttentionManagerTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    gui::testing::EnsureGuiApplication();
    bus_ = events::NewInMemoryBus(2, 256, base::Logger());
    ASSERT_TRUE(bus_->Start().ok());
    print::FailoverManagerOptions o;
    o.bus = bus_.get();
    o.db = db_.get();
    o.modeFn = [] { return std::string("prompt"); };
    manager_ = std::make_unique<print::FailoverManager>(std::move(o));
    manager_->Start();
    source_ = std::make_unique<managerFailoverSource>(*manager_);
    // No frame is given, so the block makes its own and drains it in Layout. The resolver hands
    // out the source that wraps the manager.
    attention_ = std::make_unique<printAttention>(PrintAttentionDeps{
        .Bus = bus_.get(), .Resolve = [this]() -> failoverSource* { return source_.get(); }});
  }
  // Takes things down against the order of building: first the block, which reaches the manager
  // through source_, then the manager while its bus still runs, then the bus, and the base fixture
  // with the database last.
  void TearDown() override {
    attention_.reset();
    manager_->Stop();
    manager_.reset();
    bus_->Stop();
    StoreTest::TearDown();
  }
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<print::FailoverManager> manager_;
  std::unique_ptr<managerFailoverSource> source_;
  std::unique_ptr<printAttention> attention_;
};

TEST_F(PrintAttentionManagerTest, FourWaitingTicketsShowThreeCardsAndAMoreLine) {
  for (int i = 0; i < 4; ++i) {
    // Every request has its own job id, key and order number, so no two of them describe the same
    // ticket.
    print::FailoverRequest req;
    req.JobID = "j" + std::to_string(i);
    req.IdempotencyKey = "k" + std::to_string(i);
    req.StationID = "st";
    req.StationName = "Grill";
    req.OrderNumber = "B-" + std::to_string(i);
    req.HostName = "Back";
    req.Reason = "no_ack";
    ASSERT_TRUE(manager_->Raise(ctx_, req));
  }
  ASSERT_EQ(manager_->Items().size(), 4u);
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({900, 1200});
  fr.Frame([&](gui::Context& ctx) { return attention_->Layout(ctx, *th.Theme); });
  int cards = 0;
  for (const auto& t : fr.Texts()) {
    // Counts card titles by their ending, since each carries a different order number.
    cards += t.Text.ends_with(" was not confirmed") ? 1 : 0;
  }
  EXPECT_EQ(cards, 3);
  EXPECT_TRUE(Find(fr, "1 more station ticket(s) waiting").has_value());
  // The cards follow the order of Items(), so the first item is among the three shown. Its detail
  // is looked up as one text, which needs the frame to be wide enough for the sentence to stay on
  // one line.
  EXPECT_TRUE(Find(fr, failoverDetail(manager_->Items()[0])).has_value());
}

}  // namespace
}  // namespace viza::ui::checkout::print_attention_test
