/*
 * Gathers text reports on the configuration, the host and the database, packs them into a ZIP in
 * memory and writes that out in one piece. ExportDiagnostics picks the path and the time;
 * WriteDiagnosticsArchive then creates the file, collects the entries in a fixed order and passes
 * them to BuildZip. A failed query becomes text inside its entry, so it doesn't stop the export,
 * while a failure to build or write the archive comes back as an error. The configuration goes
 * through RedactConfig before it becomes an entry.
 */
#include "internal/diagnostics/diagnostics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/fileutil.h"
#include "internal/base/strings.h"
#include "internal/platform/sysinfo.h"

namespace viza::diagnostics {

namespace fs = std::filesystem;

namespace {

// Ends each line with a newline, the last one included; an empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out.append(l).push_back('\n');
  return out;
}

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has when an
// affinity mask is set.
int NumCPU() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // hardware_concurrency gives 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The uptime is now minus start, both passed in, so fixed times give a fixed uptime line.
std::string SystemInfo(const std::string& appVersion, base::Time start, base::Time now) {
  return JoinLines({
      "Version: " + appVersion,
      fmt::format("OS: {}/{}", platform::OSName(), platform::ArchName()),
      "Compiler: GCC " __VERSION__,
      "Uptime: " + FormatUptime(now - start),
      "Timestamp: " + base::FormatRFC3339In(now, base::TimeZone::Local()),
      fmt::format("NumCPU: {}", NumCPU()),
  });
}

// SQLite reports damage as result text, so a damaged database still counts as a successful query
// and its finding is written out. "could not run" means the query or the scan itself failed.
std::string IntegrityText(store::Store& db) {
  std::string result;
  if (!db.QueryRow(base::Background(), "PRAGMA integrity_check").Scan(result).ok()) {
    return JoinLines({"Integrity check: could not run"});
  }
  return JoinLines({"Integrity check: " + result});
}

std::string PrintersText(store::Store& db) {
  base::Result<store::Rows> rows =
      db.Query(base::Background(),
               "SELECT id, name, driver, status, is_default FROM printers ORDER BY name");
  if (!rows.ok()) return JoinLines({"Error querying printers: " + rows.error().Message()});
  std::vector<std::string> lines;
  while (rows->Next()) {
    std::string id, name, driver, status;
    bool isDefault = false;
    // A row that doesn't scan, such as one with a NULL status, is left out and the rest are still
    // listed.
    if (!rows->Scan(id, name, driver, status, isDefault).ok()) continue;
    lines.push_back(fmt::format("{}  {}  driver={}  status={}{}", id, name, driver, status,
                                isDefault ? " [DEFAULT]" : ""));
  }
  // Next ends the loop on an error as well as after the last row, so Err tells the two apart. On
  // an error the lines gathered so far are dropped for the error text.
  if (base::Status st = rows->Err(); !st.ok()) {
    return JoinLines({"Error querying printers: " + st.error().Message()});
  }
  if (lines.empty()) lines.push_back("(no printers configured)");
  return JoinLines(lines);
}

// Follows the same pattern as PrintersText, with the newest 50 jobs by creation time, newest
// first.
std::string JobsText(store::Store& db) {
  base::Result<store::Rows> rows =
      db.Query(base::Background(),
               "SELECT id, printer_id, status, attempts, created_at, updated_at FROM print_jobs "
               "ORDER BY created_at DESC LIMIT 50");
  if (!rows.ok()) return JoinLines({"Error querying jobs: " + rows.error().Message()});
  std::vector<std::string> lines;
  while (rows->Next()) {
    std::string id, printer, status, created, updated;
    int64_t attempts = 0;
    if (!rows->Scan(id, printer, status, attempts, created, updated).ok()) continue;
    lines.push_back(fmt::format("{}  printer={}  status={}  attempts={}  created={}  updated={}",
                                id, printer, status, attempts, created, updated));
  }
  // Has to come before the empty check, or a read that broke off at the first row would be
  // reported as no jobs.
  if (base::Status st = rows->Err(); !st.ok()) {
    return JoinLines({"Error querying jobs: " + st.error().Message()});
  }
  if (lines.empty()) lines.push_back("(no print jobs)");
  return JoinLines(lines);
}

std::string LocalStamp(base::Time now) {
  using namespace std::chrono;
  base::LocalTime local = base::TimeZone::Local().ToLocal(now);
  // The floor gives local midnight, and what is left over is the time of day: noon on 1 May 2024
  // becomes 20240501 and 12:00:00, so "20240501-120000".
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(local - day)};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// One file of the archive. BuildZip hands libzip a pointer into data, so an entry must stay in
// place and unchanged until the archive is closed.
struct Entry {
  const char* name;
  std::string data;
};

// The archive's bytes, built in memory so that the file is only ever the
// exclusive one we created.
base::Result<std::string> BuildZip(std::deque<Entry>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (src == nullptr) {
    base::Error err(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    base::Error err(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    // libzip takes over src only when the open succeeds, so on failure it is still ours to free.
    zip_source_free(src);
    return err;
  }
  zip_error_fini(&ze);
  // This second reference is needed because zip_close gives up the archive's own. Each way out
  // below must therefore free src once.
  zip_source_keep(src);  // read back after the archive is closed

  for (Entry& e : entries) {
    // The final 0 tells libzip not to free the buffer; it doesn't copy it either and reads it in
    // zip_close.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (s == nullptr) continue;
    zip_int64_t idx = zip_file_add(za, e.name, s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source belongs to the archive only once zip_file_add succeeds. After a failure the
      // archive goes on without this entry.
      zip_source_free(s);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  // The entries are read, compressed and written to src here, not in the loop above.
  if (zip_close(za) != 0) {
    base::Error err(zip_strerror(za));
    // A failed zip_close leaves za open, so it must be discarded, but only after its error text
    // has been copied.
    zip_discard(za);
    zip_source_free(src);
    return err;
  }

  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size may be used only if its bit is set in valid.
  if (zip_source_stat(src, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(src) != 0) {
    zip_source_free(src);
    return base::Error("read archive buffer");
  }
  bytes.resize(st.size);
  zip_int64_t n = zip_source_read(src, bytes.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  // A short read counts as a failure, since a cut-off ZIP has lost the directory at its end.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return base::Error("read archive buffer");
  return bytes;
}

}  // namespace

std::string FormatUptime(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The cast drops fractions of a second, and a negative span, as after a clock set back, is shown
  // as 0s.
  int64_t s = duration_cast<seconds>(d).count();
  if (s < 0) s = 0;
  // For 3723 seconds: h is 1, m is 62 % 60 = 2 and sec is 3, giving "1h2m3s".
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Works line by line on lower-cased text, so a match anywhere in a line, in a key, a value or a
// comment, replaces the whole line. The number of lines stays the same.
std::string RedactConfig(std::string_view text) {
  static constexpr std::string_view kSensitive[] = {"token",   "secret",    "password",
                                                    "api_key", "write_key", "dsn"};
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in its line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = normalized.find('\n', start);
    std::string_view line(normalized.data() + start,
                          (end == std::string::npos ? normalized.size() : end) - start);
    std::string lower = base::ToLowerASCII(line);
    bool redact = false;
    if (lower.find("device_id") == std::string::npos) {
      for (std::string_view word : kSensitive)
        redact = redact || lower.find(word) != std::string::npos;
    }
    out.append(redact ? std::string_view("# [REDACTED]") : line);
    // The last piece gets no newline of its own. Text ending in a newline has an empty last piece,
    // so the output ends in one newline too.
    if (end == std::string::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

base::Result<std::string> WriteDiagnosticsArchive(const std::string& archivePath,
                                                  const std::string& configPath, store::Store* db,
                                                  const std::string& appVersion,
                                                  base::Time startTime, base::Time now) {
  // Owner-only, never over an existing file and never through a link: the
  // temporary folder is shared and the archive holds the till's configuration.
  auto file = base::AtomicFile::Create(archivePath, {.mode = 0600});
  // Failing here spares the queries and the packing when the file can't be created.
  if (!file.ok()) return base::Wrap(file.error(), "create zip");

  std::deque<Entry> entries;
  // An unreadable configuration only leaves out its entry; the archive is still written.
  if (base::Result<std::string> cfg = base::ReadFile(configPath); cfg.ok()) {
    entries.push_back({"config.toml", RedactConfig(*cfg)});
  }
  entries.push_back({"system-info.txt", SystemInfo(appVersion, startTime, now)});
  if (db != nullptr) {
    entries.push_back({"db-integrity.txt", IntegrityText(*db)});
    entries.push_back({"printers.txt", PrintersText(*db)});
    entries.push_back({"recent-jobs.txt", JobsText(*db)});
  }

  base::Result<std::string> bytes = BuildZip(entries);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "close zip writer");
  BASE_TRY_WRAP(file->Write(*bytes), "close zip file");
  // The path may also turn out to be taken at this point, and that gets the same "create zip"
  // prefix as a failed Create above.
  if (base::Status st = file->CommitNew(); !st.ok()) {
    return base::Wrap(st.error(),
                      base::Is(st, base::kFileExists) ? "create zip" : "close zip file");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(archivePath, ec);
  // If the absolute path can't be worked out, the path is returned as given, since the archive is
  // already written.
  return ec ? archivePath : abs.string();
}

base::Result<std::string> ExportDiagnostics(const std::string& configPath, store::Store* db,
                                            const std::string& appVersion, base::Time startTime) {
  // Read once, so the file name and the timestamp inside the archive agree.
  base::Time now = base::Now();
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The name is exact to the second, so a second export into the same folder within that second
  // fails as an existing file.
  std::string path = (dir / ("brisko-viza-diag-" + LocalStamp(now) + ".zip")).string();
  return WriteDiagnosticsArchive(path, configPath, db, appVersion, startTime, now);
}

}  // namespace viza::diagnostics
