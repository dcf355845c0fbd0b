/*
 * Exercises the Windows print driver without starting a child process. A Recorder stands in for
 * the process runner: a test queues replies, calls the driver, then inspects the commands,
 * environment values and image bytes that were captured. Replies are handed out in the order they
 * were pushed, so the queue must follow the order of the driver calls. Scripts are compared as
 * text and never executed, so what PowerShell would do with them is represented by canned output.
 * The output parsers and the size helpers are called directly, partly on recorded text from
 * testdata.
 */
#include "internal/modules/print/drivers/win_print_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/matchers.h"
#include "internal/base/process.h"

namespace viza::print::drivers::win_print_driver_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the carriage returns of the recorded Windows output, which the parsers have to
// cope with. A file that cannot be opened yields an empty string, so a wrong path shows up as a
// failed size check in the test rather than as a read error.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(VIZA_TEST_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A PNG header of the given height (the rest of the file is never read).
std::vector<uint8_t> PNGOfHeight(uint32_t height) {
  // These 20 bytes end with the width, so the height pushed next lands at offsets 20 to 23.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0,
                              0,    13,  'I', 'H', 'D',  'R',  0,    0,    1, 0};
  // Writes the height with its high byte first, as PNG stores integers: 406 is 0x196 and becomes
  // 00 00 01 96.
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(height >> shift));
  png.insert(png.end(), {8, 6, 0, 0, 0});
  return png;
}

// Replays recorded outputs and keeps what each call was given.
class Recorder {
 public:
  struct Reply {
    std::string output;
    base::Status err;
  };
  struct Seen {
    Command cmd;
    // The image file as it was while the command ran.
    bool imageExisted = false;
    // Stays empty when the command carried no image path or the file did not exist.
    std::string imageBytes;
  };

  void Push(Reply r) { replies_.push_back(std::move(r)); }
  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
  // driver using it. The tests ensure that by declaring it before the driver.
  CommandRunner Runner() {
    return [this](const base::Context&, const Command& cmd) {
      // Copies the command, because the reference is only good for the duration of the call while
      // the tests look at it afterwards.
      Seen s{cmd};
      std::string path = Env(cmd, kEnvImagePath);
      // The image has to be read here, while the command is supposedly running: the driver deletes
      // its temporary file before the print call returns.
      if (!path.empty() && std::filesystem::exists(path)) {
        s.imageExisted = true;
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        s.imageBytes = ss.str();
      }
      // Recorded before a reply is chosen, so calls beyond the queued replies are counted too.
      seen_.push_back(std::move(s));
      // With the queue used up, a call succeeds with empty output. Tests that don't care about the
      // reply can therefore push nothing.
      if (next_ >= replies_.size()) return CommandOutput{"", {}};
      Reply r = replies_[next_++];
      return CommandOutput{r.output, r.err};
    };
  }
  const std::vector<Seen>& SeenCalls() const { return seen_; }
  // Needs at least one recorded call. The reference points into a vector that grows with each
  // call, so don't use it after calling the driver again.
  const Command& Last() const { return seen_.back().cmd; }

  static std::string Env(const Command& cmd, std::string_view name) {
    // The equals sign is part of the prefix, so a variable whose name merely begins with the
    // wanted one does not match. A missing variable and an empty value both come back as an empty
    // string.
    std::string prefix = std::string(name) + "=";
    for (const std::string& e : cmd.env) {
      if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return "";
  }
  // The script is the last argument of the PowerShell commands, whatever options precede it.
  static const std::string& Script(const Command& cmd) { return cmd.argv.back(); }

 private:
  std::vector<Reply> replies_;
  // Index of the next reply to hand out; replies stay in the vector after use.
  size_t next_ = 0;
  std::vector<Seen> seen_;
};

// Wraps kProcessFailed, so tests can check both the error's identity with ErrorIs and the text
// that the driver builds around it.
base::Error ExitStatus1() { return base::WrapWithText(base::kProcessFailed, "exit status 1"); }

TEST(WinPrintDriverParse, GetPrinterLines) {
  auto printers = ParseGetPrinterOutput(ReadTestdata("get_printer.txt"));
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(printers.size(), 3u);
  EXPECT_EQ(printers[0].Name, "Office Laser");
  EXPECT_TRUE(printers[0].IsOnline);
  EXPECT_EQ(printers[1].Name, "Lab Printer");
  EXPECT_FALSE(printers[1].IsOnline);
  EXPECT_EQ(printers[2].Name, "Microsoft Print to PDF");
  EXPECT_TRUE(printers[2].IsOnline);
  // The Get-Printer command selects name, status and type, so its output has no column that could
  // mark the default printer.
  for (const auto& p : printers) {
    EXPECT_EQ(p.Driver, "os_driver");
    EXPECT_FALSE(p.IsDefault);
    EXPECT_TRUE(p.Capabilities.empty());
  }
}

// wmic's csv format puts a node column first and sorts the properties by name, whatever order was
// asked for. A line thus reads node, default, name, status.
TEST(WinPrintDriverParse, WMICLines) {
  auto printers = ParseWMICOutput(ReadTestdata("wmic.txt"));
  ASSERT_EQ(printers.size(), 3u);
  EXPECT_EQ(printers[0].Name, "Front Desk");
  EXPECT_TRUE(printers[0].IsDefault);
  EXPECT_TRUE(printers[0].IsOnline);
  // At most four parts: the status part keeps the rest of the line.
  EXPECT_EQ(printers[1].Name, "Kitchen");
  EXPECT_FALSE(printers[1].IsOnline);
  EXPECT_EQ(printers[2].Name, "Back Office");
  EXPECT_FALSE(printers[2].IsDefault);
  EXPECT_TRUE(printers[2].IsOnline);
}

// The status text is a comma-separated list, and one part that isn't a healthy state makes the
// printer offline: "Printing, PaperOut" is offline with the whole text as its error. The trailing
// comma in "Normal," adds an empty part, which also counts as offline. Case is ignored, and
// surrounding line ends are trimmed before the text becomes the error. Empty output is offline
// with no error text.
TEST(WinPrintDriverParse, StatusTexts) {
  struct Case {
    std::string text;
    bool online;
    bool paperOut;
    std::string error;
  } cases[] = {
      {"Normal\r\n", true, false, ""},
      {"busy, printing", true, false, ""},
      {"0", true, false, ""},
      {"PaperOut\r\n", false, true, "PaperOut"},
      {"Offline", false, false, "Offline"},
      {"Error", false, false, "Error"},
      {"Printing, PaperOut", false, true, "Printing, PaperOut"},
      {"Normal,", false, false, "Normal,"},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    PrinterStatus st = ParsePrinterStatusText(c.text);
    EXPECT_EQ(st.Online, c.online);
    EXPECT_EQ(st.PaperOut, c.paperOut);
    EXPECT_EQ(st.Error, c.error);
  }
}

TEST(WinPrintDriver, DiscoverFallsBackToWMIC) {
  Recorder rec;
  // The first reply fails the Get-Printer call, which is what sends Discover on to wmic.
  rec.Push({"", ExitStatus1()});
  rec.Push({ReadTestdata("wmic.txt"), {}});
  WinPrintDriver d(base::Logger(), rec.Runner());
  auto printers = d.Discover(base::Background());
  ASSERT_THAT(printers, IsOk());
  EXPECT_EQ(printers->size(), 3u);
  ASSERT_EQ(rec.SeenCalls().size(), 2u);
  const Command& ps = rec.SeenCalls()[0].cmd;
  EXPECT_EQ(ps.argv, (std::vector<std::string>{
                         "powershell", "-NoProfile", "-Command",
                         "Get-Printer | Select-Object Name, PrinterStatus, Type | Format-Table "
                         "-AutoSize -HideTableHeaders"}));
  EXPECT_TRUE(ps.combinedOutput);
  EXPECT_EQ(rec.SeenCalls()[1].cmd.argv,
            (std::vector<std::string>{"wmic", "printer", "get", "Name,Default,PrinterStatus",
                                      "/format:csv"}));
}

TEST(WinPrintDriver, DiscoverFailureOfBothPaths) {
  Recorder rec;
  rec.Push({"", ExitStatus1()});
  rec.Push({"no WMI here", ExitStatus1()});
  WinPrintDriver d(base::Logger(), rec.Runner());
  auto printers = d.Discover(base::Background());
  // The message comes from the second failure and includes that command's output, while the
  // wrapped process error stays recognisable below.
  EXPECT_THAT(printers, HasErrorText("wmic failed: exit status 1, output: no WMI here"));
  EXPECT_THAT(printers, ErrorIs(base::kProcessFailed));
}

TEST(WinPrintDriver, DiscoverWithNothingParsedIsAnEmptyList) {
  Recorder rec;
  rec.Push({"\r\n\r\n", {}});
  WinPrintDriver d(base::Logger(), rec.Runner());
  auto printers = d.Discover(base::Background());
  ASSERT_THAT(printers, IsOk());
  EXPECT_TRUE(printers->empty());
  // A successful Get-Printer run that lists nothing is a final answer. One recorded call shows
  // that the wmic fallback is reserved for a failed command.
  EXPECT_EQ(rec.SeenCalls().size(), 1u);
}

TEST(WinPrintDriver, StatusProbe) {
  Recorder rec;
  rec.Push({"PaperOut\r\n", {}});
  rec.Push({"", ExitStatus1()});
  WinPrintDriver d(base::Logger(), rec.Runner());

  auto st = d.Status(base::Background(), "Front Desk");
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->Online);
  EXPECT_TRUE(st->PaperOut);
  EXPECT_EQ(st->Error, "PaperOut");
  // The time is stamped even though the printer reported itself as not online, since the probe did
  // get an answer.
  EXPECT_NE(st->LastSeen, base::Time{});
  EXPECT_EQ(Recorder::Env(rec.Last(), kEnvPrinterName), "Front Desk");
  EXPECT_EQ(rec.Last().argv[1], "-NoProfile");
  EXPECT_EQ(rec.Last().argv[2], "-Command");

  // A failed probe is an offline status, not an error.
  st = d.Status(base::Background(), "Front Desk");
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->Online);
  EXPECT_EQ(st->Error, "Get-Printer failed: exit status 1");
}

// Names that would break out of a quoted script literal, or end a statement,
// reach every script as data only.
TEST(WinPrintDriver, HostileNamesNeverBecomeScriptText) {
  // Covers quotes, a typographic quote, statement separators, subexpressions, variable expansion
  // and line breaks. The second literal is split because the D of Desk is a hex digit and would
  // otherwise be read as part of the preceding escape.
  const std::string names[] = {
      "O'Brien's Printer",
      "Front \xE2\x80\x99"
      "Desk",  // right single quotation mark
      "x'; Remove-Item C:\\ -Recurse; '",
      "$(Stop-Computer)",
      "a\"b`c$env:PATH",
      "line1\nline2\r\n; calc",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("name: " + name);
    Recorder rec;
    // One reply per driver call below, in order: status, print, job status, cancel, hold, resume.
    rec.Push({"Normal", {}});
    rec.Push({"", {}});
    rec.Push({"unconfirmed", {}});
    rec.Push({"", {}});
    rec.Push({"", {}});
    rec.Push({"", {}});
    WinPrintDriver d(base::Logger(), rec.Runner());
    // The prefix is required, as job operations refuse other references before running anything.
    // Appending the name makes the reference and the document name just as hostile as the printer
    // name.
    const std::string ref = "Brisko-" + name;
    PrintOpts opts;
    opts.DocumentName = ref;
    auto png = PNGOfHeight(10);

    EXPECT_THAT(d.Status(base::Background(), name), IsOk());
    EXPECT_THAT(d.Print(base::Background(), name, png, opts), IsOk());
    EXPECT_THAT(d.JobStatus(base::Background(), name, ref), IsOk());
    EXPECT_THAT(d.CancelJob(base::Background(), name, ref), IsOk());
    EXPECT_THAT(d.HoldJob(base::Background(), name, ref), IsOk());
    EXPECT_THAT(d.ResumeJob(base::Background(), name, ref), IsOk());

    ASSERT_EQ(rec.SeenCalls().size(), 6u);
    for (const auto& seen : rec.SeenCalls()) {
      const Command& c = seen.cmd;
      EXPECT_EQ(c.argv[0], "powershell");
      EXPECT_THAT(Recorder::Script(c), Not(HasSubstr(name)));
      EXPECT_THAT(Recorder::Script(c), HasSubstr("$env:BRISKO_PRINTER_NAME"));
      EXPECT_EQ(Recorder::Env(c, kEnvPrinterName), name);
    }
    // Calls 2 to 5 are the job operations; call 1 is the print, which carries the same text as its
    // document name instead.
    for (size_t i = 2; i < 6; ++i) {
      EXPECT_EQ(Recorder::Env(rec.SeenCalls()[i].cmd, kEnvJobReference), ref);
    }
    EXPECT_EQ(Recorder::Env(rec.SeenCalls()[1].cmd, kEnvDocumentName), ref);
  }
}

TEST(WinPrintDriver, NULInANameIsRefusedBeforeAnyProcess) {
  Recorder rec;
  WinPrintDriver d(base::Logger(), rec.Runner());
  // The explicit length of 10 keeps the zero byte and what follows it; built from the bare
  // literal, the string would end at "Front". Environment entries end at a zero byte too, so such
  // a name would reach the script cut short.
  std::string name("Front\0Desk", 10);
  auto png = PNGOfHeight(10);
  EXPECT_THAT(d.Print(base::Background(), name, png, {}),
              HasErrorText("BRISKO_PRINTER_NAME contains a NUL byte"));
  EXPECT_TRUE(rec.SeenCalls().empty());
}

// Sizes are in hundredths of an inch. In the first case 50.8 mm is 2 inches, hence 200, and the
// missing height comes from the image: 406 pixels at 203 dpi are also 2 inches. In the second, 60
// by 40 mm gives 236 by 157, and the given height wins over the one-pixel image. Without a width,
// or without both a height and a dpi to derive it, no custom size is written. Copy counts of 0 and
// -2 become 1.
TEST(WinPrintDriver, PrintScriptPageSizeCopiesAndName) {
  struct Case {
    std::string name;
    PrintOpts opts;
    uint32_t pngHeight;
    std::string wantPaper;  // empty: no custom size
    int wantCopies;
  } cases[] = {
      {"height from the image", {"", 0, 50.8, 0, 203}, 406, "PaperSize('Custom', 200, 200)", 1},
      {"given size, copies", {"", 3, 60, 40, 203}, 1, "PaperSize('Custom', 236, 157)", 3},
      {"no width keeps the page", {"", -2, 0, 40, 203}, 406, "", 1},
      {"no dpi, no height", {"", 1, 60, 0, 0}, 406, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    WinPrintDriver d(base::Logger(), rec.Runner());
    auto png = PNGOfHeight(c.pngHeight);
    ASSERT_THAT(d.Print(base::Background(), "P", png, c.opts), IsOk());
    const Command& cmd = rec.Last();
    EXPECT_EQ(cmd.argv[1], "-NoProfile");
    EXPECT_EQ(cmd.argv[2], "-NonInteractive");
    EXPECT_EQ(cmd.argv[3], "-Command");
    const std::string& script = Recorder::Script(cmd);
    if (c.wantPaper.empty()) {
      EXPECT_THAT(script, Not(HasSubstr("PaperSize")));
    } else {
      EXPECT_THAT(script, HasSubstr(c.wantPaper));
    }
    // The line end is part of the expected text, so a count of 1 cannot be satisfied by 10 or 12.
    EXPECT_THAT(script,
                HasSubstr("$pd.PrinterSettings.Copies = " + std::to_string(c.wantCopies) + "\n"));
    EXPECT_THAT(script, HasSubstr("Margins(0,0,0,0)"));
    EXPECT_THAT(script, Not(HasSubstr("DocumentName")));
    EXPECT_TRUE(rec.SeenCalls().back().imageExisted);
    EXPECT_EQ(rec.SeenCalls().back().imageBytes, std::string(png.begin(), png.end()));
  }
}

TEST(WinPrintDriver, PrintTempFileIsNamedAndRemovedOnEveryPath) {
  Recorder rec;
  rec.Push({"", {}});
  // The second print fails, which lets the loop below check the removal of the file after a
  // failure as well as after a success.
  rec.Push({"Printer not found: Nope\r\n", ExitStatus1()});
  WinPrintDriver d(base::Logger(), rec.Runner());
  auto png = PNGOfHeight(8);
  PrintOpts opts;
  opts.DocumentName = "Brisko-01J";
  EXPECT_THAT(d.Print(base::Background(), "P", png, opts), IsOk());
  TrackedPrint tp = d.PrintTracked(base::Background(), "Nope", png, opts);
  // The reference comes back even though the print failed.
  EXPECT_EQ(tp.JobRef, "Brisko-01J");
  EXPECT_THAT(tp.Err, HasErrorText("powershell print failed: exit status 1, output: Printer not "
                                   "found: Nope\r\n"));
  EXPECT_THAT(tp.Err, ErrorIs(base::kProcessFailed));

  ASSERT_EQ(rec.SeenCalls().size(), 2u);
  for (const auto& seen : rec.SeenCalls()) {
    std::string path = Recorder::Env(seen.cmd, kEnvImagePath);
    std::string file = std::filesystem::path(path).filename().string();
    EXPECT_TRUE(file.starts_with("brisko-print-")) << file;
    EXPECT_TRUE(file.ends_with(".png")) << file;
    EXPECT_TRUE(seen.imageExisted);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The name is set once, before the one Print().
    const std::string& script = Recorder::Script(seen.cmd);
    // Matches across the line break, indentation included, so the assignment must sit directly
    // before the print call. Reformatting the script breaks this check.
    size_t set = script.find("$pd.DocumentName = $env:BRISKO_DOCUMENT_NAME\n    $pd.Print()");
    EXPECT_NE(set, std::string::npos);
    // Equal first and last positions mean a single occurrence. Copies are requested through the
    // printer settings, so a repeated call would multiply them.
    EXPECT_EQ(script.find("$pd.Print()"), script.rfind("$pd.Print()"));
  }
}

// The prefix check is case-sensitive and does not trim: a lower-case b or a leading space is
// enough for refusal. It comes before any process is started, hence the empty call list at the
// end.
TEST(WinPrintDriver, JobOperationsNeedTheTrackedPrefix) {
  Recorder rec;
  WinPrintDriver d(base::Logger(), rec.Runner());
  for (const std::string& ref :
       std::vector<std::string>{"", "brisko-01J", "Job-01J", " Brisko-01J"}) {
    SCOPED_TRACE("ref: " + ref);
    EXPECT_THAT(d.JobStatus(base::Background(), "P", ref), ErrorIs(kInvalidJobReference));
    EXPECT_THAT(d.CancelJob(base::Background(), "P", ref), ErrorIs(kInvalidJobReference));
    EXPECT_THAT(d.HoldJob(base::Background(), "P", ref), ErrorIs(kInvalidJobReference));
    EXPECT_THAT(d.ResumeJob(base::Background(), "P", ref), ErrorIs(kInvalidJobReference));
  }
  EXPECT_TRUE(rec.SeenCalls().empty());
}

TEST(WinPrintDriver, JobStatusAndControlScripts) {
  Recorder rec;
  // Replies in call order: a job state, a failed state query, a failed cancel, then a successful
  // hold and resume.
  rec.Push({"unconfirmed\r\n", {}});
  rec.Push({"", ExitStatus1()});
  rec.Push({"", ExitStatus1()});
  rec.Push({"", {}});
  rec.Push({"", {}});
  WinPrintDriver d(base::Logger(), rec.Runner());

  // Two queued jobs of one name read as unconfirmed (the script decides).
  auto st = d.JobStatus(base::Background(), "P", "Brisko-01J");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, "unconfirmed");
  // Job state is read from standard output alone, so error text cannot mix with the state word.
  EXPECT_FALSE(rec.Last().combinedOutput);
  // Refers into the recorder's storage, so its checks must come before the next driver call.
  const std::string& stateScript = Recorder::Script(rec.Last());
  EXPECT_THAT(stateScript, HasSubstr("$ErrorActionPreference='Stop'"));
  EXPECT_THAT(stateScript, HasSubstr("$_.DocumentName -eq $env:BRISKO_JOB_REFERENCE"));
  EXPECT_THAT(stateScript, HasSubstr("'Error|Blocked|Offline|PaperOut'"));

  // A failing script is returned as the process error.
  EXPECT_THAT(d.JobStatus(base::Background(), "P", "Brisko-01J"), ErrorIs(base::kProcessFailed));

  // Cancelling a job that is not uniquely identifiable fails.
  EXPECT_THAT(d.CancelJob(base::Background(), "P", "Brisko-01J"), HasErrorText("exit status 1"));
  EXPECT_THAT(Recorder::Script(rec.Last()),
              HasSubstr("throw 'Job no longer uniquely identifiable'"));
  EXPECT_THAT(Recorder::Script(rec.Last()), HasSubstr("$jobs[0] | Remove-PrintJob"));

  EXPECT_THAT(d.HoldJob(base::Background(), "P", "Brisko-01J"), IsOk());
  EXPECT_THAT(Recorder::Script(rec.Last()), HasSubstr("$jobs[0] | Suspend-PrintJob"));
  EXPECT_THAT(d.ResumeJob(base::Background(), "P", "Brisko-01J"), IsOk());
  EXPECT_THAT(Recorder::Script(rec.Last()), HasSubstr("$jobs[0] | Resume-PrintJob"));
}

TEST(WinPrintDriver, PDFAndRawAreRefusedWithoutAProcess) {
  Recorder rec;
  WinPrintDriver d(base::Logger(), rec.Runner());
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_THAT(d.PrintPDF(base::Background(), "P", bytes, {}), ErrorIs(kPDFNotSupported));
  EXPECT_THAT(d.PrintRaw(base::Background(), "P", bytes, {}), ErrorIs(kRawNotSupported));
  EXPECT_TRUE(rec.SeenCalls().empty());
  EXPECT_EQ(d.ID(), "os_driver");
  // Looks up both optional interfaces through a base pointer, the way code that holds just a
  // PrinterDriver has to.
  PrinterDriver* base = &d;
  EXPECT_NE(AsTracked(base), nullptr);
  EXPECT_NE(AsHoldable(base), nullptr);
}

TEST(DriverHelpers, SizesFromTheImage) {
  EXPECT_EQ(PNGHeight(PNGOfHeight(406)), 406u);
  EXPECT_EQ(PNGHeight(std::vector<uint8_t>{1, 2, 3}), 0u);
  auto bad = PNGOfHeight(406);
  // Damages the signature but leaves the height bytes intact, which shows that the signature is
  // checked before the height is believed. Zero stands for an unknown height, as it does for the
  // truncated input above.
  bad[1] = 'X';
  EXPECT_EQ(PNGHeight(bad), 0u);
  EXPECT_EQ(MMToHundredthsInch(50.8), 200);
  // 60 mm is 236.22 hundredths of an inch, and the fraction is dropped from the result.
  EXPECT_EQ(MMToHundredthsInch(60), 236);
}

}  // namespace
}  // namespace viza::print::drivers::win_print_driver_test
