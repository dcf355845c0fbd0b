/*
 * Sends labels, PDFs and raw bytes to CUPS queues and reads back the state of queues and jobs. The
 * print calls meet in submit, which creates a job, streams the document into it and cancels the
 * job if that fails. JobStatus and controlJob list the queue's jobs, let PickTrackedJob choose one
 * by title, then report on it or act on it by id. Each operation gets its connection from connect
 * and lets Conn close it. libcups keeps the last error per thread, so it has to be read before the
 * next request on that thread.
 */
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/print/drivers/cups_driver.h"

namespace viza::print::drivers {
namespace {

// Bound on connecting when the context has no deadline.
constexpr int kDefaultConnectMillis = 30000;

constexpr const char* kFormatPNG = "image/png";

// True for the states in which a job still counts as in the queue; a cancelled, aborted or
// completed job is kept history. PickTrackedJob rests on this split: a match here beats a finished
// one, and only a match here can be held, released or cancelled.
bool IsActiveState(int state) {
  return state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD ||
         state == IPP_JSTATE_PROCESSING || state == IPP_JSTATE_STOPPED;
}

// The result still matches kPrinterNotFound under base::Is, while the text names the queue. The
// name is quoted because it may be one that ValidCUPSPrinterName has just refused.
base::Error NotFound(std::string_view printer) {
  return base::WrapWithText(kPrinterNotFound,
                            fmt::format("printer {} not found", base::Quote(printer)));
}

// The last libcups error as an Error, NotFound for a missing queue.
base::Error LastError(std::string_view printer, std::string_view what) {
  // Reads what this thread's latest libcups request left behind, so no other request may come
  // between the failure and this call.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return NotFound(printer);
  const char* text = cupsLastErrorString();
  return base::Error(fmt::format("{}: {}", what, text != nullptr ? text : "unknown CUPS error"));
}

std::string PrinterURI(std::string_view printer) {
  char uri[HTTP_MAX_URI];
  // The encoding covers characters that the queue name rule allows but a URI path does not: a
  // queue called a%b becomes /printers/a%25b.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", std::string(printer).c_str());
  return uri;
}

// Owns a libcups option array. cupsAddOption may move the array and returns the new count, so num
// and opts change together and must stay a pair until cupsFreeOptions.
struct Options {
  int num = 0;
  cups_option_t* opts = nullptr;
  ~Options() { cupsFreeOptions(num, opts); }
  void Add(const char* name, const std::string& value) {
    num = cupsAddOption(name, value.c_str(), num, &opts);
  }
};

// Whether the scheduler knows the queue; used to explain a failed request,
// since some calls report a missing queue only as an HTTP 404.
bool QueueMissing(http_t* http, std::string_view printer) {
  // One attribute is enough to make the scheduler look the queue up. The request replaces the
  // thread's last libcups error, so a caller has to build its own error before asking.
  static const char* const kWanted[] = {"printer-name"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::string uri = PrinterURI(printer);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kWanted);
  // cupsDoRequest frees the request, which leaves only the answer to delete. Its content is not
  // needed: the status kept by cupsLastError tells whether the queue exists.
  ippDelete(cupsDoRequest(http, req, "/"));
  return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
}

// fmt writes a decimal point whatever the locale, as the media name needs: 50.8 becomes "50.80".
std::string FormatMM(double mm) { return fmt::format("{:.2f}", mm); }

// The queue's printer-make-and-model; empty when the scheduler gives none.
base::Result<std::string> MakeAndModel(http_t* http, std::string_view printer) {
  static const char* const kWanted[] = {"printer-make-and-model"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::string uri = PrinterURI(printer);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kWanted);
  ipp_t* resp = cupsDoRequest(http, req, "/");
  // Statuses up to successful-ok-conflicting (0 to 2) carry a usable answer; a higher one is an
  // error even when a response came back.
  if (resp == nullptr || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(resp);
    return LastError(printer, "read CUPS printer");
  }
  std::string out;
  // A missing or empty attribute leaves the result empty, which QueueTakesZPL reads as a queue
  // without a driver.
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-make-and-model", IPP_TAG_TEXT)) {
    if (const char* m = ippGetString(a, 0, nullptr)) out = m;
  }
  ippDelete(resp);
  return out;
}

}  // namespace

bool LooksLikeZPL(std::span<const uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  // Empty or all-blank data gives npos here and is not ZPL. For "\n ^XA" the start is 2, and the
  // rest opens with the mark.
  const size_t start = s.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && s.substr(start).starts_with("^XA");
}

bool QueueTakesZPL(std::string_view makeAndModel) {
  const std::string m = base::ToLowerASCII(makeAndModel);
  if (m.empty()) return true;  // no driver: the bytes go through as they are
  // One word found anywhere in the lowercased model is enough: "Zebra ZPL Label Printer" matches
  // on "zpl", while "HP LaserJet Series PCL 6 CUPS" matches none and is refused.
  for (std::string_view word : {"raw", "zpl", "zebra"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

// One scheduler connection together with the hook that shuts it down when the context ends. It
// lives on the heap behind a unique_ptr, so leaving the operation's scope releases both.
struct CupsDriver::Conn {
  http_t* http = nullptr;
  base::DoneRegistration done;
  ~Conn() {
    // The hook goes first: its callback holds the raw http pointer, which httpClose frees.
    done.Reset();
    if (http != nullptr) httpClose(http);
  }
};

CupsDriver::CupsDriver(base::Logger logger, std::string server)
    : logger_(std::move(logger)), server_(std::move(server)) {}

std::string CupsDriver::ID() const { return std::string(kOSDriverID); }

base::Result<std::unique_ptr<CupsDriver::Conn>> CupsDriver::connect(
    const base::Context& ctx) const {
  // An ended context is answered before any network work.
  BASE_TRY(ctx.Err());
  int msec = kDefaultConnectMillis;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      base::Context::Clock::now());
    // Less than a millisecond left, or a deadline just passed, still gives 1 ms, and a very
    // distant deadline is cut to what an int can hold. With 2.5 s left the connect timeout is
    // 2500.
    msec = static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT_MAX));
  }
  std::string host = server_.empty() ? cupsServer() : server_;
  auto conn = std::make_unique<Conn>();
  conn->http =
      httpConnect2(host.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, nullptr);
  if (conn->http == nullptr) {
    // When the context ended during the attempt, the caller gets the context's error, not the
    // connection failure that followed from it. The other operations make the same check after a
    // failed request.
    BASE_TRY(ctx.Err());
    return base::Error(fmt::format("connect to CUPS at {}: {}", host, cupsLastErrorString()));
  }
  // Blocked reads and writes end when the context does.
  http_t* http = conn->http;
  // Registered only once the connection exists. httpShutdown ends the traffic but frees nothing,
  // so the operation that is using the connection fails and Conn still closes it.
  conn->done = ctx.OnDone([http] { httpShutdown(http); });
  return conn;
}

PrinterStatus StatusFromCUPS(int state, bool acceptingJobs, const std::vector<std::string>& reasons,
                             std::string_view message) {
  PrinterStatus st;
  // The state gives the first answer and everything below can only take Online away, so no reason
  // brings a stopped queue back.
  st.Online = state == IPP_PSTATE_IDLE || state == IPP_PSTATE_PROCESSING;
  if (!acceptingJobs) st.Online = false;
  std::vector<std::string> shown;
  for (const std::string& r : reasons) {
    if (r.empty() || r == "none") continue;
    // Tested ahead of the suffixes on purpose: "media-empty-report" or "media-needed-warning"
    // would otherwise pass as informational and a printer without paper would read as online. The
    // offline branch comes early for the same reason.
    if (r.starts_with("media-empty") || r.starts_with("media-needed")) {
      st.PaperOut = true;
      st.Online = false;
      shown.push_back(r);
    } else if (r.starts_with("offline")) {
      st.Online = false;
      shown.push_back(r);
    } else if (r.ends_with("-report") || r.ends_with("-warning")) {
      // Informational.
    } else if (r.starts_with("cups-") && !r.ends_with("-error")) {
      // The scheduler's own progress notes.
    } else {
      // "-error", or no suffix at all, which IPP reads as an error too.
      st.Online = false;
      shown.push_back(r);
    }
  }
  if (!st.Online) {
    std::string text;
    // Without a reason worth showing, the state or the refusal of jobs explains the offline
    // status. Otherwise the reasons are joined in the order they were reported, as in
    // "door-open-error, media-empty-report".
    if (shown.empty()) {
      text = state == IPP_PSTATE_STOPPED ? "stopped" : "not accepting jobs";
    } else {
      for (size_t i = 0; i < shown.size(); ++i) text += (i ? ", " : "") + shown[i];
    }
    // The scheduler's free text follows in brackets, as in "paused (Paused by staff)". An online
    // printer gets no error text, even with a message.
    if (!message.empty()) text += fmt::format(" ({})", message);
    st.Error = std::move(text);
  }
  return st;
}

bool ValidCUPSPrinterName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  // The bytes are read as unsigned so that those of a UTF-8 name, 128 and up, do not turn negative
  // and fail the test against the blank. That test also covers tabs, newlines and the other
  // control characters.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 127 || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
        c == '#') {
      return false;
    }
  }
  return true;
}

int PickTrackedJob(const std::vector<CUPSJob>& jobs, std::string_view jobRef, bool activeOnly) {
  // These hold positions in jobs, not job ids. With a completed job 4 and a pending job 3 of the
  // same title, active is the position of job 3 and wins although job 4 is newer.
  int active = -1;
  int activeCount = 0;
  int newest = -1;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].title != jobRef) continue;
    if (IsActiveState(jobs[i].state)) {
      active = static_cast<int>(i);
      ++activeCount;
    } else if (newest < 0 || jobs[i].id > jobs[static_cast<size_t>(newest)].id) {
      newest = static_cast<int>(i);
    }
  }
  // Two queued jobs under one name give no answer at all, so neither a status nor a cancel can
  // land on the wrong one. Finished jobs count only when nothing is queued and the caller accepts
  // history.
  if (activeCount > 1) return -1;
  if (activeCount == 1) return active;
  return activeOnly ? -1 : newest;
}

base::Result<std::vector<PrinterInfo>> CupsDriver::Discover(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(auto conn, connect(ctx));
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(conn->http, &dests);
  // Zero printers is ambiguous, so the last error decides: "not found" is how a scheduler without
  // queues answers and yields an empty list, while another error status is a failure.
  if (n < 0 || (n == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
                cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)) {
    cupsFreeDests(n > 0 ? n : 0, dests);
    BASE_TRY(ctx.Err());
    return base::Error(fmt::format("list CUPS printers: {}", cupsLastErrorString()));
  }
  std::vector<PrinterInfo> out;
  for (int i = 0; i < n; ++i) {
    const cups_dest_t& d = dests[i];
    // An instance is a saved set of options for a queue that is listed under its plain name too;
    // skipping it keeps each queue to one entry.
    if (d.instance != nullptr) continue;
    const char* state = cupsGetOption("printer-state", d.num_options, d.options);
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", d.num_options, d.options);
    const char* reasons = cupsGetOption("printer-state-reasons", d.num_options, d.options);
    std::vector<std::string> list;
    // Splits the comma-separated list: "paused,media-empty" gives two entries. Without a further
    // comma, substr takes the remainder and the loop ends.
    for (std::string_view rest = reasons != nullptr ? reasons : ""; !rest.empty();) {
      size_t comma = rest.find(',');
      list.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    PrinterInfo p;
    p.Name = d.name;
    p.Driver = std::string(kOSDriverID);
    p.IsDefault = d.is_default != 0;
    // A missing state becomes 0, which is neither idle nor processing, so the queue reads as
    // offline. A missing accepting flag counts as accepting.
    p.IsOnline =
        StatusFromCUPS(state != nullptr ? std::atoi(state) : 0,
                       accepting == nullptr || std::string_view(accepting) != "false", list, "")
            .Online;
    out.push_back(std::move(p));
  }
  cupsFreeDests(n, dests);
  return out;
}

base::Result<PrinterStatus> CupsDriver::Status(const base::Context& ctx, std::string_view printer) {
  // Failures travel in the status, not in the Result: a caller sees an offline printer with the
  // cause in Error, even for an unknown queue or an unreachable scheduler.
  auto offline = [](std::string text) {
    PrinterStatus st;
    st.Error = std::move(text);
    st.LastSeen = base::Now();
    return st;
  };
  if (!ValidCUPSPrinterName(printer)) return offline(NotFound(printer).Message());
  auto conn = connect(ctx);
  if (!conn.ok()) return offline("CUPS status failed: " + conn.error().Message());

  static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                        "printer-state-message", "printer-is-accepting-jobs"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::string uri = PrinterURI(printer);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  // The count has to match the length of kWanted.
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                kWanted);
  ipp_t* resp = cupsDoRequest((*conn)->http, req, "/");
  if (resp == nullptr || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(resp);
    // Asked first because a connection shut down by the context leaves only a vague libcups error.
    if (ctx.Done()) return offline("CUPS status failed: " + ctx.Err().error().Message());
    return offline(cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND
                       ? NotFound(printer).Message()
                       : "CUPS status failed: " + std::string(cupsLastErrorString()));
  }
  // Values for attributes the answer leaves out: state 0 reads as offline, while accepting stays
  // true so that its absence alone does not take the printer offline.
  int state = 0;
  bool accepting = true;
  std::vector<std::string> reasons;
  std::string message;
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM)) {
    state = ippGetInteger(a, 0);
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
    accepting = ippGetBoolean(a, 0) != 0;
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(a); ++i) reasons.emplace_back(ippGetString(a, i, nullptr));
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-state-message", IPP_TAG_TEXT)) {
    if (const char* m = ippGetString(a, 0, nullptr)) message = m;
  }
  ippDelete(resp);
  PrinterStatus st = StatusFromCUPS(state, accepting, reasons, message);
  st.LastSeen = base::Now();
  return st;
}

base::Status CupsDriver::submit(const base::Context& ctx, std::string_view printer,
                                std::span<const uint8_t> data, const char* format,
                                const PrintOpts& opts, bool pageOptions) {
  // Comes before connecting, so a malformed name costs no request and gets the same error as an
  // unknown queue.
  if (!ValidCUPSPrinterName(printer)) return NotFound(printer);
  std::string name(printer);
  Options options;
  // Zero or negative copies become one.
  options.Add("copies", std::to_string(opts.Copies > 0 ? opts.Copies : 1));
  if (pageOptions) {
    double height = EffectiveLabelHeight(data, opts);
    if (opts.LabelWidth > 0 && height > 0) {
      // A 50.8 mm wide label of 25.4 mm height becomes "Custom.50.80x25.40mm". When either size is
      // unknown the queue keeps its default media, and the page is still fitted.
      options.Add("media",
                  fmt::format("Custom.{}x{}mm", FormatMM(opts.LabelWidth), FormatMM(height)));
    }
    options.Add("fit-to-page", "true");
  }

  BASE_ASSIGN_OR_RETURN(auto conn, connect(ctx));
  // The title is what JobStatus and controlJob search for later, so a job sent without a document
  // name cannot be found through them.
  const char* title = opts.DocumentName.empty() ? nullptr : opts.DocumentName.c_str();
  int jobID = cupsCreateJob(conn->http, name.c_str(), title, options.num, options.opts);
  if (jobID <= 0) {
    BASE_TRY(ctx.Err());
    base::Error err = LastError(printer, "create CUPS job");
    // The error was built above because QueueMissing overwrites the last libcups error. When the
    // queue does exist, the first error is the one returned.
    if (!base::Is(err, kPrinterNotFound) && QueueMissing(conn->http, printer)) {
      return NotFound(printer);
    }
    return err;
  }

  base::Status st;
  // The final 1 marks this as the job's last document, which lets the scheduler start on it once
  // it is complete. HTTP_STATUS_CONTINUE means it is ready for the data.
  if (cupsStartDocument(conn->http, name.c_str(), jobID, title, format, 1) !=
      HTTP_STATUS_CONTINUE) {
    st = LastError(printer, "start CUPS document");
  } else {
    const char* p = reinterpret_cast<const char*>(data.data());
    size_t left = data.size();
    while (st.ok() && left > 0) {
      // Sends at most 64 KiB at a time: 150000 bytes go out as 65536, 65536 and 18928. A failed
      // write sets st, which ends the loop.
      size_t chunk = std::min<size_t>(left, 64 * 1024);
      if (cupsWriteRequestData(conn->http, p, chunk) != HTTP_STATUS_CONTINUE) {
        st = LastError(printer, "send CUPS document");
      }
      p += chunk;
      left -= chunk;
    }
    // Finishing also reads the answer of a failed send.
    ipp_status_t fin = cupsFinishDocument(conn->http, name.c_str());
    // An error from sending is kept, since it came first; the result of finishing counts only when
    // all the bytes went out.
    if (st.ok() && fin > IPP_STATUS_OK_CONFLICTING) st = LastError(printer, "finish CUPS document");
  }
  if (st.ok()) return {};

  // A job without its document would wait forever; take it back.
  conn.reset();
  auto [cleanupCtx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  if (auto c = connect(cleanupCtx); c.ok()) {
    // The 0 cancels without purging, so the job stays in the history as cancelled. The outcome is
    // ignored: the caller gets the error that stopped the print.
    cupsCancelJob2((*c)->http, name.c_str(), jobID, 0);
  }
  cancel();
  BASE_TRY(ctx.Err());
  return st;
}

base::Status CupsDriver::Print(const base::Context& ctx, std::string_view printer,
                               std::span<const uint8_t> png, const PrintOpts& opts) {
  return submit(ctx, printer, png, kFormatPNG, opts, true);
}

base::Status CupsDriver::PrintPDF(const base::Context& ctx, std::string_view printer,
                                  std::span<const uint8_t> pdf, const PrintOpts& opts) {
  return submit(ctx, printer, pdf, CUPS_FORMAT_PDF, opts, true);
}

base::Status CupsDriver::PrintRaw(const base::Context& ctx, std::string_view printer,
                                  std::span<const uint8_t> raw, const PrintOpts& opts) {
  // A malformed name skips the model query and falls through to submit, which rejects it. Bytes
  // that are not ZPL need no query either; this connection is closed before submit opens its own.
  if (LooksLikeZPL(raw) && ValidCUPSPrinterName(printer)) {
    BASE_ASSIGN_OR_RETURN(auto conn, connect(ctx));
    BASE_ASSIGN_OR_RETURN(std::string model, MakeAndModel(conn->http, printer));
    if (!QueueTakesZPL(model)) {
      return base::WrapWithText(kZPLNotAccepted, fmt::format("printer {} ({}) does not print ZPL",
                                                             base::Quote(printer), model));
    }
  }
  return submit(ctx, printer, raw, CUPS_FORMAT_RAW, opts, false);
}

TrackedPrint CupsDriver::PrintTracked(const base::Context& ctx, std::string_view printer,
                                      std::span<const uint8_t> png, const PrintOpts& opts) {
  // The reference is the document name itself and is returned even when printing failed, so the
  // caller can still look the job up.
  return TrackedPrint{opts.DocumentName, Print(ctx, printer, png, opts)};
}

namespace {

base::Result<std::vector<CUPSJob>> ListJobs(http_t* http, std::string_view printer) {
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, not just the current one, and ALL adds the finished ones
  // that PickTrackedJob needs for its history.
  int n = cupsGetJobs2(http, &jobs, std::string(printer).c_str(), 0, CUPS_WHICHJOBS_ALL);
  if (n < 0) return LastError(printer, "list CUPS jobs");
  std::vector<CUPSJob> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(CUPSJob{jobs[i].id, static_cast<int>(jobs[i].state),
                          jobs[i].title != nullptr ? jobs[i].title : ""});
  }
  cupsFreeJobs(n, jobs);
  return out;
}

}  // namespace

base::Result<std::string> CupsDriver::JobStatus(const base::Context& ctx, std::string_view printer,
                                                std::string_view jobRef) {
  BASE_TRY(CheckJobReference(jobRef));
  if (!ValidCUPSPrinterName(printer)) return NotFound(printer);
  BASE_ASSIGN_OR_RETURN(auto conn, connect(ctx));
  auto jobs = ListJobs(conn->http, printer);
  if (!jobs.ok()) {
    BASE_TRY(ctx.Err());
    return jobs.error();
  }
  // History is allowed here, so a job that has left the queue still reports how it ended.
  int i = PickTrackedJob(*jobs, jobRef, false);
  if (i < 0) return std::string(kOSJobUnconfirmed);
  switch ((*jobs)[static_cast<size_t>(i)].state) {
    case IPP_JSTATE_PROCESSING:
      return std::string(kOSJobProcessing);
    case IPP_JSTATE_COMPLETED:
      return std::string(kOSJobCompleted);
    case IPP_JSTATE_CANCELED:
      return std::string(kOSJobCancelled);
    case IPP_JSTATE_ABORTED:
      return std::string(kOSJobFailed);
    // Pending, held and stopped jobs end up here: they are in the queue but not printing.
    default:
      return std::string(kOSJobSubmitted);
  }
}

base::Status CupsDriver::controlJob(const base::Context& ctx, std::string_view printer,
                                    std::string_view jobRef, int op, std::string_view what) {
  // Shared by cancel, hold and release, which differ only in the IPP operation and the error
  // label. A bad reference is refused before the printer name is looked at or a connection opened.
  BASE_TRY(CheckJobReference(jobRef));
  if (!ValidCUPSPrinterName(printer)) return NotFound(printer);
  BASE_ASSIGN_OR_RETURN(auto conn, connect(ctx));
  auto jobs = ListJobs(conn->http, printer);
  if (!jobs.ok()) {
    BASE_TRY(ctx.Err());
    return jobs.error();
  }
  // Only a job still in the queue qualifies. A finished, unknown or ambiguous one gives
  // kJobNotUnique and nothing is sent.
  int i = PickTrackedJob(*jobs, jobRef, true);
  if (i < 0) return kJobNotUnique;

  ipp_t* req = ippNewRequest(static_cast<ipp_op_t>(op));
  std::string uri = PrinterURI(printer);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  // The scheduler knows jobs by number, so the title is turned into the id of the one match, taken
  // from the list just read on this same connection.
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                (*jobs)[static_cast<size_t>(i)].id);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(conn->http, req, "/jobs/"));
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    BASE_TRY(ctx.Err());
    return LastError(printer, what);
  }
  return {};
}

base::Status CupsDriver::CancelJob(const base::Context& ctx, std::string_view printer,
                                   std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, IPP_OP_CANCEL_JOB, "cancel CUPS job");
}

base::Status CupsDriver::HoldJob(const base::Context& ctx, std::string_view printer,
                                 std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, IPP_OP_HOLD_JOB, "hold CUPS job");
}

base::Status CupsDriver::ResumeJob(const base::Context& ctx, std::string_view printer,
                                   std::string_view jobRef) {
  return controlJob(ctx, printer, jobRef, IPP_OP_RELEASE_JOB, "release CUPS job");
}

// Passes no server, which leaves the choice to cupsServer() at each connect.
std::unique_ptr<PrinterDriver> NewOSDriver(base::Logger logger) {
  return std::make_unique<CupsDriver>(std::move(logger));
}

}  // namespace viza::print::drivers
