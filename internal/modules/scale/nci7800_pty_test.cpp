// The NCI 7800 driver against a pseudo-terminal pair: the driver opens the
// slave by name as it would a serial port, and the test answers as the scale
// on the master side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/textform.h"
#include "internal/modules/scale/nci7800.h"
#include "internal/modules/scale/pty_scale_test.h"
#include "internal/modules/scale/serial_port.h"

namespace viza::scale::nci7800_pty_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

// Builds the driver through the factory from a configuration, so the tests also cover opening the
// pseudo-terminal by name.
class NCI7800PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Protocol = "nci_7800";
    cfg.Enabled = true;
    cfg.Port = scale_.Name();
    cfg.Baud = 9600;
    auto built = NewNCI7800FromConfig(cfg);
    ASSERT_THAT(built, IsOk());
    // The factory reports success even when the port cannot be opened, so the cast is what tells
    // the real driver from the unconfigured one.
    driver_ = std::dynamic_pointer_cast<NCI7800>(*built);
    ASSERT_NE(driver_, nullptr) << "not the real driver: " << ReadText();
  }
  void TearDown() override {
    // driver_ is null when SetUp failed, and TearDown runs all the same.
    if (driver_) {
      EXPECT_THAT(driver_->Close(), IsOk());
    }
  }

  // Builds a second driver from the same settings just to learn its error text. It runs only when
  // the assertion in SetUp fails, as the streamed message is not evaluated otherwise.
  std::string ReadText() {
    WeightReading r;
    auto st = (*NewNCI7800FromConfig(Config{true, "nci_7800", scale_.Name(), 9600, 0, ""}))
                  ->Read(base::Background(), &r);
    return st.ok() ? "ok" : st.error().Message();
  }

  // Declared before driver_ and so destroyed after it: the scale's end of the line outlives the
  // driver.
  PtyScale scale_;
  std::shared_ptr<NCI7800> driver_;
};

TEST_F(NCI7800PtyTest, ReadsTheScalesAnswer) {
  scale_.Answer(Frame("+0012.340 KG S"));
  WeightReading r;
  // Taken before the read, so the check below shows that the timestamp was set by this read and is
  // not a default.
  auto before = base::Now();
  ASSERT_THAT(driver_->Read(base::Background(), &r), IsOk());
  EXPECT_DOUBLE_EQ(r.Value, 12.34);
  EXPECT_EQ(r.Unit, "kg");
  EXPECT_EQ(r.Status, "stable");
  EXPECT_GE(r.Timestamp, before);
}

// A scale set to pounds answers "LBS": the reading is in pounds.
TEST_F(NCI7800PtyTest, PoundsAreReadAsPounds) {
  // Both spellings must give the same unit. Without its own rule "LBS" would fall through to
  // grams.
  for (const char* frame : {"+0002.500 LBS S", "+0002.500 LB S"}) {
    SCOPED_TRACE(frame);
    scale_.Answer(Frame(frame));
    WeightReading r;
    ASSERT_THAT(driver_->Read(base::Background(), &r), IsOk());
    EXPECT_DOUBLE_EQ(r.Value, 2.5);
    EXPECT_EQ(r.Unit, "lb");
  }
}

// One driver through every case: what one bad answer leaves in the line
// must not spoil the next exchange.
TEST_F(NCI7800PtyTest, EachAnswerIsJudgedOnItsOwn) {
  // The value and status are compared only when a reading is expected, that is, for success and
  // for ErrNotStable; in the other rows they are placeholders.
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: the scale stays silent
    std::string error;                  // empty: no error
    const base::Sentinel* sentinel;
    double value;
    std::string status;
  };
  // The order of the rows is part of the test, as several leave something behind. Of the 3000
  // garbage bytes the driver reads only a few hundred before it gives up, and the rest must be
  // gone by the next row. The truncated answer has no ETX and runs into the 800 ms limit. The
  // second of two frames must not be taken for the answer to the next request.
  const Case cases[] = {
      {"stable", Frame("+0012.340 KG S"), "", nullptr, 12.34, "stable"},
      {"in motion", Frame("+0001.250 LB M"), "scale: reading not stable", &ErrNotStable, 1.25,
       "motion"},
      {"zero weight is stable", Frame("0.000 kg S"), "", nullptr, 0, "stable"},
      {"two fields", Frame("12.5 kg"), R"(malformed NCI frame: "\x0212.5 kg\r\x03")", nullptr, 0,
       ""},
      {"NaN", Frame("NaN kg S"), R"(malformed NCI value: NaN/Inf rejected ("NaN"))", nullptr, 0,
       ""},
      {"endless garbage", std::string(3000, 'x'), "NCI frame too long: no ETX within 256 bytes",
       &kFrameTooLong, 0, ""},
      {"after garbage", Frame("+0002.000 KG S"), "", nullptr, 2, "stable"},
      {"truncated", std::string("\x02+0012.3"), "context deadline exceeded",
       &base::kDeadlineExceeded, 0, ""},
      {"after truncation", Frame("+0003.000 KG S"), "", nullptr, 3, "stable"},
      {"silent", std::nullopt, "context deadline exceeded", &base::kDeadlineExceeded, 0, ""},
      {"two frames: the first", Frame("1 kg S") + Frame("2 kg S"), "", nullptr, 1, "stable"},
      {"the second was not asked for", Frame("4 oz S"), "", nullptr, 4, "stable"},
  };
  // WaitRequests counts from the start of the test, so the number grows with each case, the silent
  // ones included.
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      scale_.Answer(*c.answer);
    } else {
      scale_.Silent();
    }
    WeightReading r;
    auto st = driver_->Read(base::Background(), &r);
    // The whole answer is in the line before the next case begins.
    ASSERT_TRUE(scale_.WaitRequests(++asked));
    if (c.error.empty()) {
      ASSERT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorText(c.error));
      if (c.sentinel) {
        EXPECT_THAT(st, ErrorIs(*c.sentinel));
      }
    }
    // An unstable reading comes with an error and is still filled in, so its value is checked as
    // well.
    if (c.error.empty() || c.sentinel == &ErrNotStable) {
      EXPECT_DOUBLE_EQ(r.Value, c.value);
      EXPECT_EQ(r.Status, c.status);
    }
  }
}

TEST_F(NCI7800PtyTest, ALateAnswerIsNeverTakenForTheNextRequest) {
  scale_.Silent();
  WeightReading r;
  // The driver waits its full 800 ms here, because the caller's context has no limit.
  EXPECT_THAT(driver_->Read(base::Background(), &r), ErrorIs(base::kDeadlineExceeded));
  // The answer to the request that timed out arrives after it gave up.
  scale_.Send(Frame("+0099.000 KG S"));
  // The late 99 is already in the line when the next read begins. If the driver did not clear the
  // input before asking, it would return 99 in place of 12.34.
  scale_.Answer(Frame("+0012.340 KG S"));
  ASSERT_THAT(driver_->Read(base::Background(), &r), IsOk());
  EXPECT_DOUBLE_EQ(r.Value, 12.34);
}

// The context is cancelled before the call. The read must end with the caller's kCanceled and not
// run on to its own deadline.
TEST_F(NCI7800PtyTest, AShorterCallerLimitWins) {
  scale_.Silent();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  WeightReading r;
  EXPECT_THAT(driver_->Read(ctx, &r), ErrorIs(base::kCanceled));
}

// Two requests go unanswered and the third gets a weight in motion. The stream has to outlast both
// time-outs and deliver that weight.
TEST_F(NCI7800PtyTest, StreamKeepsTickingThroughSilence) {
  scale_.Silent();
  scale_.Silent();
  scale_.Answer(Frame("+0005.500 KG M"));
  ReadingChannel ch(16);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The stream task writes this, and the test reads it only after ended is raised, so no lock is
  // needed.
  base::Status result;
  base::Signal ended;
  // The task takes its own copy of the context and shares everything else by reference, which is
  // why it has to end before the test's locals do.
  base::Go("nci-stream", [&, ctx = ctx] {
    result = driver_->Stream(ctx, ch);
    ended.Raise();
  });
  // However the test ends, the stream task is gone before what it uses.
  struct StopStream {
    base::CancelFunc cancel;
    base::Signal& ended;
    ~StopStream() {
      // The test has cancelled already when all went well; this second call is for the early
      // returns of the assertions.
      cancel();
      EXPECT_TRUE(ended.WaitFor(kBound));
    }
  } stop{cancel, ended};
  // The limit has to cover both time-outs. The requests go out at about 100, 1000 and 1900 ms, so
  // the weight comes after nearly two seconds.
  auto [wait, stopWaiting] = base::WithTimeout(base::Background(), kBound);
  auto got = ch.Receive(wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->Value, 5.5);
  EXPECT_EQ(got->Status, "motion");  // unstable readings are streamed too
  EXPECT_TRUE(scale_.WaitRequests(3));
  cancel();
  ASSERT_TRUE(ended.WaitFor(kBound));
  EXPECT_THAT(result, ErrorIs(base::kCanceled));
  stopWaiting();
}

TEST_F(NCI7800PtyTest, ZeroSendsENQAndTareIsRefused) {
  ASSERT_THAT(driver_->Zero(), IsOk());
  // Zero returns once the byte is written, so the test waits for the scale's side to receive it.
  EXPECT_TRUE(scale_.WaitZeros(1));
  EXPECT_THAT(driver_->Tare(), ErrorIs(kTareNotSupported));
}

// Read adds "scale write" to the port's error, and Zero passes it on unchanged. Closing again must
// succeed, and TearDown closes a third time.
TEST_F(NCI7800PtyTest, AClosedDriverFailsWithItsOwnErrors) {
  ASSERT_THAT(driver_->Close(), IsOk());
  WeightReading r;
  EXPECT_THAT(driver_->Read(base::Background(), &r),
              HasErrorText("scale write: serial port closed"));
  EXPECT_THAT(driver_->Zero(), ErrorIs(kPortClosed));
  EXPECT_THAT(driver_->Close(), IsOk());
}

TEST(SerialPort, CloseEndsAWaitingRead) {
  PtyScale scale;
  auto port = OpenSerialPort(scale.Name(), 9600);
  ASSERT_THAT(port, IsOk());
  // It starts as a success, so the last check can pass only if the read really returned an error.
  base::Result<size_t> got = size_t{0};
  base::Signal ended;
  std::thread reader([&] {
    char buf[16];
    got = (*port)->Read(base::Background(), buf);
    ended.Raise();
  });
  // The reader may be waiting already or may not have called Read yet. Both orders must end in
  // kPortClosed.
  EXPECT_THAT((*port)->Close(), IsOk());
  EXPECT_TRUE(ended.WaitFor(kBound));
  // The join comes before got is looked at, so the reader's write to it is finished.
  reader.join();
  EXPECT_THAT(got, ErrorIs(kPortClosed));
}

// Here the port stays open and only the context ends, so the waiting read must report kCanceled
// and not kPortClosed.
TEST(SerialPort, CancellingTheContextEndsAWaitingRead) {
  PtyScale scale;
  auto port = OpenSerialPort(scale.Name(), 9600);
  ASSERT_THAT(port, IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<size_t> got = size_t{0};
  base::Signal ended;
  std::thread reader([&, ctx = ctx] {
    char buf[16];
    got = (*port)->Read(ctx, buf);
    ended.Raise();
  });
  cancel();
  EXPECT_TRUE(ended.WaitFor(kBound));
  reader.join();
  EXPECT_THAT(got, ErrorIs(base::kCanceled));
}

TEST(SerialPort, OnlySerialDevicesAreOpened) {
  PtyScale scale;
  fs::path dir = fs::temp_directory_path() / ("viza-serial-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string file = (dir / "not-a-port").string();
  std::ofstream(file) << "x";
  std::string link = (dir / "scale-link").string();
  // A link to a serial device must open like the device itself, since ports are often given under
  // such stable names.
  fs::create_symlink(scale.Name(), link);

  struct Case {
    std::string name;
    int baud;
    const base::Sentinel* sentinel;  // null: opens
    std::string text;                // checked when not empty
  };
  // The refused rows go beyond files and directories. /dev/null is a character device but no
  // terminal, and /dev/tty and /dev/ptmx belong to the terminal system without being a serial
  // line. The missing file carries the system's own error text.
  const Case cases[] = {
      {scale.Name(), 9600, nullptr, ""},
      {link, 115200, nullptr, ""},
      {file, 9600, &kNotSerialDevice,
       "open serial port " + base::Quote(file) + ": not a serial device"},
      {dir.string(), 9600, &kNotSerialDevice, ""},
      {"/dev/null", 9600, &kNotSerialDevice, ""},
      {"/dev/tty", 9600, &kNotSerialDevice, ""},
      {"/dev/ptmx", 9600, &kNotSerialDevice, ""},
      {(dir / "missing").string(), 9600, nullptr,
       "open serial port " + base::Quote((dir / "missing").string()) +
           ": No such file or directory"},
      {scale.Name(), 12345, &kUnsupportedBaud,
       "open serial port " + base::Quote(scale.Name()) + ": unsupported baud rate 12345"},
      {"", 9600, nullptr, "open serial port \"\": no port name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.baud));
    auto port = OpenSerialPort(c.name, c.baud);
    // A row is expected to open only when both fields are empty. The missing file and the empty
    // name have no sentinel either, but their text marks them as failures.
    if (c.sentinel == nullptr && c.text.empty()) {
      ASSERT_THAT(port, IsOk());
      EXPECT_THAT((*port)->Close(), IsOk());
      continue;
    }
    if (c.sentinel) {
      EXPECT_THAT(port, ErrorIs(*c.sentinel));
    }
    if (!c.text.empty()) {
      EXPECT_THAT(port, HasErrorText(c.text));
    }
  }

  // The refusal reaches the route's reader as the unconfigured driver's reason.
  auto built = NewNCI7800FromConfig(Config{true, "nci_7800", file, 9600, 0, ""});
  // The factory still succeeds for the refused file; the refusal comes out of the first Read.
  ASSERT_THAT(built, IsOk());
  WeightReading r;
  EXPECT_THAT((*built)->Read(base::Background(), &r),
              HasErrorText("scale: not configured: open serial port " + base::Quote(file) +
                           ": not a serial device"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace viza::scale::nci7800_pty_test
