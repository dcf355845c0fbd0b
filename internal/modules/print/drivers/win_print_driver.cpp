/*
 * Prints on Windows by running PowerShell scripts, each started through runner_. Printer names,
 * document names, job references and file paths reach the scripts as environment variables, never
 * as script text, so quotes or dollar signs in them are not read as code. Print writes the image
 * to a temporary file, builds a script for the page size and runs it. The job operations then find
 * the document by printer and document name and go ahead only when exactly one queued job matches.
 * Discovery reads PowerShell's table and turns to wmic when that command fails.
 */
#include "internal/modules/print/drivers/win_print_driver.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/fileutil.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace viza::print::drivers {
namespace {

// ParseGetPrinterOutput relies on this column order, with the status second to last, and on the
// missing header row.
constexpr std::string_view kDiscoverScript =
    "Get-Printer | Select-Object Name, PrinterStatus, Type | Format-Table -AutoSize "
    "-HideTableHeaders";

constexpr std::string_view kStatusScript =
    "(Get-Printer -Name $env:BRISKO_PRINTER_NAME).PrinterStatus";

// The queued jobs of the printer whose document name is the reference.
constexpr std::string_view kFindJobs =
    "$ErrorActionPreference='Stop'\n"
    "$jobs = @(Get-PrintJob -PrinterName $env:BRISKO_PRINTER_NAME | Where-Object { "
    "$_.DocumentName -eq $env:BRISKO_JOB_REFERENCE })\n";

// Runs after kFindJobs, which sets $jobs. JobStatus can hold several flags at once, so the order
// of the tests matters: "Error, Printing" matches the first pattern and is reported as submitted,
// not processing.
constexpr std::string_view kJobStateScript =
    "if ($jobs.Count -ne 1) { Write-Output 'unconfirmed' }\n"
    "elseif ($jobs[0].JobStatus -match 'Error|Blocked|Offline|PaperOut') { Write-Output "
    "'submitted' }\n"
    "elseif ($jobs[0].JobStatus -match 'Printed|Completed') { Write-Output 'completed' }\n"
    "elseif ($jobs[0].JobStatus -match 'Printing') { Write-Output 'processing' }\n"
    "else { Write-Output 'submitted' }\n";

// The lines are views into s, so its text must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b". A carriage return stays on its line, so callers trim.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// A value handed to a script through the environment. A NUL byte cannot be
// carried there, and would silently cut the value short.
base::Result<std::string> EnvEntry(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return base::Error(fmt::format("{} contains a NUL byte", name));
  }
  return fmt::format("{}={}", name, value);
}

// The script is one argument and comes last, because PowerShell takes everything after -Command as
// the command. With -NonInteractive a prompt fails instead of waiting for an answer nobody can
// give.
std::vector<std::string> PowerShell(bool nonInteractive, std::string script) {
  std::vector<std::string> argv{"powershell", "-NoProfile"};
  if (nonInteractive) argv.emplace_back("-NonInteractive");
  argv.emplace_back("-Command");
  argv.push_back(std::move(script));
  return argv;
}

// A temporary file that is deleted when this goes out of scope.
class TempImage {
 public:
  // The path is empty until a file has been created, so a Create that failed earlier deletes
  // nothing.
  ~TempImage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Status Create(std::span<const uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return base::Wrap(base::Error(ec.message()), "create temp file");
    std::string tmpl = (dir / "brisko-print-XXXXXX.png").string();
    // mkstemps writes the chosen name into the buffer, which is why tmpl is a mutable string. The
    // 4 is the length of ".png", the part after the X's that must stay as it is.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return base::Wrap(base::Error(std::strerror(errno)), "create temp file");
    // Set before the write, so that a file left incomplete by a failed write is deleted too.
    path_ = tmpl;
    base::ScopedFD file(fd);
    BASE_TRY_WRAP(
        base::WriteAll(file.get(),
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
        "write temp file");
    // Closed here rather than by the destructor, so that an error on closing is reported and the
    // file is no longer open when the script reads it.
    BASE_TRY_WRAP(file.Close(), "close temp file");
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Both kinds of failure end up in err: one from Run itself, with no output, and one reported by
// the finished run, whose output is kept so that callers can quote it.
CommandOutput RunProcess(const base::Context& ctx, const Command& cmd) {
  base::ProcessSpec spec;
  spec.argv = cmd.argv;
  spec.env = cmd.env;
  spec.mergeStderr = cmd.combinedOutput;
  auto run = base::Run(ctx, spec);
  if (!run.ok()) return CommandOutput{"", run.error()};
  return CommandOutput{std::move(run->stdOut), run->Err()};
}

// Reads from the right, because a printer name may contain spaces while the status and type
// columns are taken as one word each. "Front Desk Normal Local" splits into four fields: the last
// two are status and type, and the first two are joined again as "Front Desk", online. The table
// does not tell the default printer, so IsDefault stays false.
std::vector<PrinterInfo> ParseGetPrinterOutput(std::string_view output) {
  std::vector<PrinterInfo> out;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = base::TrimASCIISpace(raw);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      size_t sp = line.find_first_of(" \t");
      fields.push_back(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line = base::TrimASCIISpace(line.substr(sp));
    }
    // With fewer than three fields there would be nothing left for the name.
    if (fields.size() < 3) continue;
    std::string_view status = fields[fields.size() - 2];
    std::string name;
    for (size_t i = 0; i + 2 < fields.size(); ++i) {
      if (i > 0) name += ' ';
      name += fields[i];
    }
    PrinterInfo p;
    p.Name = std::move(name);
    p.Driver = std::string(kOSDriverID);
    p.IsOnline = status == "Normal" || status == "0";
    out.push_back(std::move(p));
  }
  return out;
}

// wmic puts Node first and the requested columns in alphabetical order, whatever order they were
// asked in, so a row is node, default, name, status. "PC1,TRUE,Front,3" gives the default printer
// Front, online.
std::vector<PrinterInfo> ParseWMICOutput(std::string_view output) {
  std::vector<PrinterInfo> out;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = base::TrimASCIISpace(raw);
    if (line.empty() || line.starts_with("Node")) continue;
    std::vector<std::string_view> parts;
    while (parts.size() < 3) {
      size_t comma = line.find(',');
      if (comma == std::string_view::npos) break;
      parts.push_back(line.substr(0, comma));
      line.remove_prefix(comma + 1);
    }
    if (parts.size() < 3) continue;
    // Only three commas are split off; what is left of the line is the status.
    parts.push_back(line);
    std::string_view name = base::TrimASCIISpace(parts[2]);
    std::string_view status = base::TrimASCIISpace(parts[3]);
    if (name.empty()) continue;
    PrinterInfo p;
    p.Name = std::string(name);
    p.Driver = std::string(kOSDriverID);
    p.IsDefault = base::TrimASCIISpace(parts[1]) == "TRUE";
    p.IsOnline = status == "3" || status == "0";
    out.push_back(std::move(p));
  }
  return out;
}

// The status is a comma-separated list of flags, and the printer is online only if each of them is
// in kFine. "TonerLow, Busy" is online; "Printing, PaperOut" is offline with PaperOut set and the
// whole text as Error. Empty output counts as one empty flag, which is not in the list, so it
// means offline.
PrinterStatus ParsePrinterStatusText(std::string_view output) {
  static constexpr std::string_view kFine[] = {
      "0",        "busy",      "normal",    "waiting",    "tonerlow",    "ioactive",
      "printing", "powersave", "warmingup", "processing", "initializing"};
  PrinterStatus st;
  st.Online = true;
  std::string_view text = base::TrimASCIISpace(output);
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    // The comparison is in lower case, but Error keeps the spelling of the output.
    std::string part = base::ToLowerASCII(base::TrimASCIISpace(rest.substr(0, comma)));
    bool fine = false;
    for (std::string_view f : kFine) fine = fine || part == f;
    if (part == "paperout") {
      st.PaperOut = true;
      st.Online = false;
    } else if (!fine) {
      st.Online = false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!st.Online) st.Error = std::string(text);
  return st;
}

// Only numbers are formatted into the script; every text is read from the environment when it
// runs. The sizes are in hundredths of an inch, the unit PaperSize takes. The finally block
// releases the image even after an error, since FromFile keeps the file locked until then.
std::string BuildPrintScript(int64_t widthHundredths, int64_t heightHundredths, int copies,
                             bool withDocumentName) {
  std::string s;
  s += "Add-Type -AssemblyName System.Drawing\n";
  s += "$img = [System.Drawing.Image]::FromFile($env:BRISKO_IMAGE_PATH)\n";
  s += "try {\n";
  s += "    $pd = New-Object System.Drawing.Printing.PrintDocument\n";
  s += "    $pd.PrinterSettings.PrinterName = $env:BRISKO_PRINTER_NAME\n";
  // Stops an unknown printer here, with an error that names it, before anything is sent.
  s += "    if (-not $pd.PrinterSettings.IsValid) { throw (\"Printer not found: \" + "
       "$env:BRISKO_PRINTER_NAME) }\n";
  s += fmt::format("    $pd.PrinterSettings.Copies = {}\n", copies);
  s +=
      "    $pd.DefaultPageSettings.Margins = New-Object System.Drawing.Printing.Margins(0,0,0,0)\n";
  // A custom paper size needs both sides; if either is 0 the printer's own paper size stays.
  if (widthHundredths > 0 && heightHundredths > 0) {
    s += fmt::format(
        "    $pd.DefaultPageSettings.PaperSize = New-Object "
        "System.Drawing.Printing.PaperSize('Custom', {}, {})\n",
        widthHundredths, heightHundredths);
  }
  s += "    $pd.DefaultPageSettings.Landscape = $false\n";
  // The image is stretched to the whole page, so its proportions survive only when the paper has
  // the same ones. HasMorePages is false so that the handler is not called for another page.
  s += "    $pd.add_PrintPage({\n";
  s += "        param($sender, $e)\n";
  s += "        $b = $e.PageBounds\n";
  s += "        $e.Graphics.DrawImage($img, $b.X, $b.Y, $b.Width, $b.Height)\n";
  s += "        $e.HasMorePages = $false\n";
  s += "    })\n";
  // This is the name kFindJobs later compares with the job reference.
  if (withDocumentName) s += "    $pd.DocumentName = $env:BRISKO_DOCUMENT_NAME\n";
  s += "    $pd.Print()\n";
  s += "    $pd.Dispose()\n";
  s += "} finally {\n";
  s += "    $img.Dispose()\n";
  s += "}\n";
  return s;
}

WinPrintDriver::WinPrintDriver(base::Logger logger, CommandRunner runner)
    : logger_(std::move(logger)), runner_(std::move(runner)) {}

std::string WinPrintDriver::ID() const { return std::string(kOSDriverID); }

// Only a failed command leads to wmic: one that succeeds and prints nothing gives an empty list.
base::Result<std::vector<PrinterInfo>> WinPrintDriver::Discover(const base::Context& ctx) {
  CommandOutput out =
      runner_(ctx, Command{PowerShell(false, std::string(kDiscoverScript)), {}, true});
  if (!out.err.ok()) {
    logger_.Warn("Get-Printer failed, trying wmic", {{"error", out.err.error().Message()}});
    return discoverWMIC(ctx);
  }
  return ParseGetPrinterOutput(out.output);
}

base::Result<std::vector<PrinterInfo>> WinPrintDriver::discoverWMIC(const base::Context& ctx) {
  CommandOutput out = runner_(
      ctx,
      Command{{"wmic", "printer", "get", "Name,Default,PrinterStatus", "/format:csv"}, {}, true});
  if (!out.err.ok()) {
    // The output goes into the text because stderr is merged into it and may hold the reason.
    return base::WrapWithText(out.err.error(), fmt::format("wmic failed: {}, output: {}",
                                                           out.err.error().Message(), out.output));
  }
  return ParseWMICOutput(out.output);
}

base::Result<PrinterStatus> WinPrintDriver::Status(const base::Context& ctx,
                                                   std::string_view printer) {
  // A name that cannot be carried in the environment is an error, unlike a failed probe, which is
  // an offline status.
  BASE_ASSIGN_OR_RETURN(std::string nameEnv, EnvEntry(kEnvPrinterName, printer));
  CommandOutput out =
      runner_(ctx, Command{PowerShell(false, std::string(kStatusScript)), {nameEnv}, true});
  base::Time seen = base::Now();
  if (!out.err.ok()) {
    PrinterStatus st;
    st.Error = "Get-Printer failed: " + out.err.error().Message();
    st.LastSeen = seen;
    return st;
  }
  PrinterStatus st = ParsePrinterStatusText(out.output);
  st.LastSeen = seen;
  return st;
}

base::Status WinPrintDriver::Print(const base::Context& ctx, std::string_view printer,
                                   std::span<const uint8_t> png, const PrintOpts& opts) {
  std::vector<std::string> env;
  BASE_ASSIGN_OR_RETURN(std::string nameEnv, EnvEntry(kEnvPrinterName, printer));
  env.push_back(std::move(nameEnv));
  if (!opts.DocumentName.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string docEnv, EnvEntry(kEnvDocumentName, opts.DocumentName));
    env.push_back(std::move(docEnv));
  }

  // Must live until runner_ has returned, because the script reads the image from this path; the
  // destructor deletes it on every way out.
  TempImage file;
  BASE_TRY(file.Create(png));
  BASE_ASSIGN_OR_RETURN(std::string pathEnv, EnvEntry(kEnvImagePath, file.Path()));
  env.push_back(std::move(pathEnv));

  // With a LabelWidth of 100, no LabelHeight and a PNG 1200 pixels high at 300 DPI, the height is
  // 101.6 mm, and the script gets a paper size of 394 by 400. A side that is not known stays 0,
  // which tells BuildPrintScript to leave the paper alone.
  double height = EffectiveLabelHeight(png, opts);
  int64_t w = opts.LabelWidth > 0 ? MMToHundredthsInch(opts.LabelWidth) : 0;
  int64_t h = height > 0 ? MMToHundredthsInch(height) : 0;
  int copies = opts.Copies > 0 ? opts.Copies : 1;
  std::string script = BuildPrintScript(w, h, copies, !opts.DocumentName.empty());

  CommandOutput out =
      runner_(ctx, Command{PowerShell(true, std::move(script)), std::move(env), true});
  if (!out.err.ok()) {
    return base::WrapWithText(out.err.error(),
                              fmt::format("powershell print failed: {}, output: {}",
                                          out.err.error().Message(), out.output));
  }
  return {};
}

base::Status WinPrintDriver::PrintPDF(const base::Context&, std::string_view,
                                      std::span<const uint8_t>, const PrintOpts&) {
  return kPDFNotSupported;
}

base::Status WinPrintDriver::PrintRaw(const base::Context&, std::string_view,
                                      std::span<const uint8_t>, const PrintOpts&) {
  return kRawNotSupported;
}

// DocumentName must begin with kJobPrefix for the job operations to accept the returned reference;
// that is not checked here.
TrackedPrint WinPrintDriver::PrintTracked(const base::Context& ctx, std::string_view printer,
                                          std::span<const uint8_t> png, const PrintOpts& opts) {
  return TrackedPrint{opts.DocumentName, Print(ctx, printer, png, opts)};
}

base::Result<std::string> WinPrintDriver::JobStatus(const base::Context& ctx,
                                                    std::string_view printer,
                                                    std::string_view jobRef) {
  BASE_TRY(CheckJobReference(jobRef));
  BASE_ASSIGN_OR_RETURN(std::string nameEnv, EnvEntry(kEnvPrinterName, printer));
  BASE_ASSIGN_OR_RETURN(std::string refEnv, EnvEntry(kEnvJobReference, jobRef));
  // kFindJobs makes errors stop the script, so a queue that cannot be read is a failure and not an
  // empty list, which would read as unconfirmed.
  std::string script = std::string(kFindJobs) + std::string(kJobStateScript);
  CommandOutput out =
      runner_(ctx, Command{PowerShell(true, std::move(script)), {nameEnv, refEnv}, false});
  if (!out.err.ok()) return out.err.error();
  return std::string(base::TrimASCIISpace(out.output));
}

// The command becomes part of the script text, unlike the printer and the reference, so it must be
// a fixed cmdlet name as in the callers below. The job found is piped into it.
base::Status WinPrintDriver::controlJob(const base::Context& ctx, std::string_view printer,
                                        std::string_view jobRef, std::string_view command) {
  BASE_TRY(CheckJobReference(jobRef));
  BASE_ASSIGN_OR_RETURN(std::string nameEnv, EnvEntry(kEnvPrinterName, printer));
  BASE_ASSIGN_OR_RETURN(std::string refEnv, EnvEntry(kEnvJobReference, jobRef));
  std::string script = std::string(kFindJobs) +
                       "if ($jobs.Count -ne 1) { throw 'Job no longer uniquely identifiable' }\n" +
                       "$jobs[0] | " + std::string(command) + "\n";
  CommandOutput out =
      runner_(ctx, Command{PowerShell(true, std::move(script)), {nameEnv, refEnv}, false});
  return out.err;
}

base::Status WinPrintDriver::CancelJob(const base::Context& ctx, std::string_view printer,
                                       std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, "Remove-PrintJob");
}

base::Status WinPrintDriver::HoldJob(const base::Context& ctx, std::string_view printer,
                                     std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, "Suspend-PrintJob");
}

// A suspended job stays in the queue under its document name, so the same lookup finds it again.
base::Status WinPrintDriver::ResumeJob(const base::Context& ctx, std::string_view printer,
                                       std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, "Resume-PrintJob");
}

}  // namespace viza::print::drivers
