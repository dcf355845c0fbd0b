/*
 * Gathers a record of the machine's state for the heartbeat and writes it as JSON. Collect starts
 * a background task that fills in the slow fields and waits for it no longer than a timeout, then
 * falls back to what is already in memory. The task and the collector share ownership of one state
 * object, so a task that overruns can outlive the collector. A source that fails costs its own
 * field, not the record. The OS version is read once per process and cached, so even the fallback
 * can report it.
 */
#include "internal/modules/connect/diagnostics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/utf8.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::connect {

// Read once, when the program starts, so uptime is the process's.
const base::Time kProcessStart = base::Now();

namespace {

// Routable and never contacted: a UDP connect sends nothing, it only picks
// the outgoing interface.
constexpr const char* kRouteProbeAddress = "192.0.2.1";

// Only query is run; table just names the source in the log when the count fails.
struct CountSource {
  const char* table;
  const char* query;
};

// Each query holds its table's own meaning of unfinished. Failed offline orders still count, and
// void returns marked local_only do not. A status added to one of these tables is not counted
// until it is listed here.
constexpr std::array kSyncSources{
    CountSource{
        "offline_orders",
        "SELECT COUNT(*) FROM offline_orders WHERE status IN ('queued','syncing','failed')"},
    CountSource{"order_voids",
                "SELECT COUNT(*) FROM order_voids WHERE phase IN "
                "('sending','queued_request','queued_offline','stranded')"},
    CountSource{"order_void_returns",
                "SELECT COUNT(*) FROM order_void_returns WHERE synced = 0 AND local_only = 0"},
    CountSource{"label_writeback_queue",
                "SELECT COUNT(*) FROM label_writeback_queue WHERE status = 'pending'"},
    CountSource{"material_label_writeback_queue",
                "SELECT COUNT(*) FROM material_label_writeback_queue WHERE status = 'pending'"},
    CountSource{"asset_label_writeback_queue",
                "SELECT COUNT(*) FROM asset_label_writeback_queue WHERE synced_at IS NULL"},
};

// Held and retrying jobs count as pending, so the figure can stay above zero while nothing is
// printing.
constexpr std::array kPrintSources{
    CountSource{"print_jobs",
                "SELECT COUNT(*) FROM print_jobs WHERE status IN "
                "('pending','rendering','printing','retrying','held')"},
    CountSource{"receipt_jobs",
                "SELECT COUNT(*) FROM receipt_jobs WHERE status IN "
                "('queued','rendering','printing','retrying','held')"},
};

constexpr std::array<std::string_view, 6> kPeripheralKinds{
    "scale", "scanner", "card_reader", "cash_drawer", "customer_display", "other"};

// An exception_ptr can't be inspected directly, so it is rethrown and caught by type. The second
// handler covers thrown values that do not derive from std::exception.
std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The string is written once, inside the call_once. The separate flag lets a caller ask whether
// that has happened without starting the read or waiting for it.
std::once_flag gOSVersionOnce;
std::string gOSVersion;
std::atomic<bool> gOSVersionRead{false};

}  // namespace

// Implemented per platform.
std::string ReadOSVersion();

// Owned jointly by the collector and its running tasks. After construction only peripherals
// changes, so it is the one member that mu guards.
struct DiagnosticsCollector::Shared {
  std::shared_ptr<store::Store> db;
  base::Logger logger;
  std::function<std::string()> osVersion;
  std::function<std::string(const base::Context&)> localIP;
  // Borrowed, not owned: a clock passed in must outlive the calls to Collect. Null selects the
  // system clock.
  const base::Clock* now;
  std::chrono::nanoseconds timeout;

  mutable std::shared_mutex mu;
  PeripheralsFunc peripherals;

  // Turns an exception into an empty string, which MarshalDiagnostics then leaves out of the JSON.
  std::string guarded(const char* field, const std::function<std::string()>& fn) const {
    try {
      return fn();
    } catch (...) {
      logger.Debug("heartbeat diagnostics field failed",
                   {{"field", field}, {"error", FaultText(std::current_exception())}});
      return "";
    }
  }

  std::vector<Peripheral> collectPeripherals() const {
    PeripheralsFunc fn;
    {
      // The function is copied under the lock and called after it is released, so a slow callback
      // doesn't block SetPeripheralsFunc and one that calls it doesn't deadlock.
      std::shared_lock lock(mu);
      fn = peripherals;
    }
    std::vector<Peripheral> out;
    if (!fn) return out;
    std::vector<Peripheral> got;
    try {
      got = fn();
    } catch (...) {
      logger.Debug("heartbeat diagnostics peripherals failed",
                   {{"error", FaultText(std::current_exception())}});
      return out;
    }
    for (Peripheral& p : got) {
      // Entries past the cap are dropped in the order the source gave them.
      if (out.size() == kMaxPeripherals) break;
      bool known = false;
      for (std::string_view k : kPeripheralKinds) known = known || p.Kind == k;
      // The kind must match exactly, so "Scale" is reported as "other". Names are trimmed before
      // they are cut, so outer spaces don't use up the limit.
      out.push_back(Peripheral{known ? std::move(p.Kind) : std::string("other"),
                               TruncateUTF8(base::TrimASCIISpace(p.Name), kDiagnosticsTextMax),
                               p.Connected});
    }
    return out;
  }

  // Adds up the sources that could be read. With results 3, error and 2 the sum is 5; if all of
  // them fail, or there is no database, the result is no value rather than 0.
  template <size_t N>
  std::optional<int64_t> sumCounts(const base::Context& ctx, const char* field,
                                   const std::array<CountSource, N>& sources) const {
    if (!db) return std::nullopt;
    std::optional<int64_t> sum;
    for (const CountSource& s : sources) {
      int64_t n = 0;
      if (base::Status st = db->QueryRow(ctx, s.query).Scan(n); !st.ok()) {
        logger.Debug("heartbeat diagnostics count failed",
                     {{"field", field}, {"source", s.table}, {"error", st.error()}});
        continue;
      }
      // value_or starts the sum at the first successful count, so a source that returns 0 still
      // makes the total a known 0.
      sum = sum.value_or(0) + (n > 0 ? n : 0);
    }
    return sum;
  }

  Diagnostics fill(const base::Context& ctx, Diagnostics d) const {
    d.OSVersion = guarded("os_version", [&] {
      // A supplied reader runs on each collection and is trimmed and cut here; the built-in path
      // returns a cached value that has already been through both.
      return osVersion ? TruncateUTF8(base::TrimASCIISpace(osVersion()), kDiagnosticsTextMax)
                       : CachedOSVersion();
    });
    d.LocalIP = TruncateUTF8(
        guarded("local_ip", [&] { return localIP ? localIP(ctx) : DetectLocalIP(ctx); }),
        kDiagnosticsIPMax);
    d.Peripherals = collectPeripherals();
    d.PendingSyncCount = sumCounts(ctx, "pending_sync_count", kSyncSources);
    d.PendingPrintCount = sumCounts(ctx, "pending_print_count", kPrintSources);
    return d;
  }
};

DiagnosticsCollector::DiagnosticsCollector(DiagnosticsCollectorOptions opts)
    : shared_(std::make_shared<Shared>()) {
  shared_->db = std::move(opts.DB);
  shared_->logger = opts.Logger ? *opts.Logger : base::DefaultLogger();
  shared_->osVersion = std::move(opts.OSVersion);
  shared_->localIP = std::move(opts.LocalIP);
  shared_->now = opts.Now;
  // A zero or negative timeout selects the default budget.
  shared_->timeout = opts.Timeout > std::chrono::nanoseconds::zero()
                         ? opts.Timeout
                         : std::chrono::nanoseconds(kDiagnosticsBudget);
  shared_->peripherals = std::move(opts.Peripherals);
}

DiagnosticsCollector::~DiagnosticsCollector() = default;

void DiagnosticsCollector::SetPeripheralsFunc(PeripheralsFunc fn) {
  // Waits for readers that are copying the function. A collection that has already made its copy
  // goes on with the old one.
  std::unique_lock lock(shared_->mu);
  shared_->peripherals = std::move(fn);
}

Diagnostics DiagnosticsCollector::Collect(const base::Context& ctx) {
  const std::shared_ptr<Shared> s = shared_;
  // Derived from the caller's context, so cancelling that ends the wait early as well.
  base::CancelContext deadline = base::WithTimeout(ctx, s->timeout);

  Diagnostics base;
  const base::Time now = s->now != nullptr ? s->now->Now() : base::Now();
  // Whole seconds, rounded down: 90.9 s gives 90. A clock set behind the process start would give
  // a negative figure, which becomes 0.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - kProcessStart).count();
  base.UptimeSeconds = up > 0 ? up : 0;
  base.Peripherals.emplace();

  // The one-slot hand-over: the task fills it if the caller still waits, and
  // the late record dies with the slot.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Diagnostics> record;
  };
  // Shared by the waiting caller, the task and the wake callback, whichever finishes last.
  auto slot = std::make_shared<Slot>();
  const base::Context taskCtx = deadline.ctx;
  telemetry::SafeGo(taskCtx, s->logger, "diagnostics.collect", [s, slot, taskCtx, base] {
    Diagnostics d = s->fill(taskCtx, base);
    // Finished at or after the deadline: the caller has the short record.
    if (taskCtx.Done()) return;
    std::lock_guard lock(slot->mu);
    slot->record = std::move(d);
    slot->cv.notify_all();
  });

  std::optional<Diagnostics> got;
  {
    // Woken by the record or by the deadline context (registered before the
    // lock is taken: on an ended context the callback runs at once).
    base::DoneRegistration wake = taskCtx.OnDone([slot] {
      // Taking the mutex closes a gap: without it the deadline could fire after the waiter tested
      // its condition but before it slept, and the wake-up would be lost.
      std::lock_guard l(slot->mu);
      slot->cv.notify_all();
    });
    // Declared after wake and so released before it, which lets a callback that is still running
    // take the mutex while the registration is being removed.
    std::unique_lock lock(slot->mu);
    // The condition also covers a record delivered before the wait began and spurious wake-ups.
    slot->cv.wait(lock, [&] { return slot->record.has_value() || taskCtx.Done(); });
    got = std::move(slot->record);
  }
  // Ends the task's remaining work (its record, if late, is dropped).
  deadline.cancel();
  if (got) return std::move(*got);
  s->logger.Debug("heartbeat diagnostics timed out; sending the in-memory fields only",
                  {{"timeout", s->timeout}});
  // Built afresh instead of reusing base, whose peripherals are an empty list. Here they stay
  // unset and are written as null, which keeps "not known" apart from "none attached".
  Diagnostics partial;
  partial.UptimeSeconds = base.UptimeSeconds;
  // The check comes first because CachedOSVersion could otherwise start the read, or wait for the
  // one in the late task, after the time is already spent.
  if (OSVersionRead()) partial.OSVersion = CachedOSVersion();
  return partial;
}

// Empty texts and unknown counts are left out, while a count of 0 is written. The peripherals key
// is present in each case, as a list or as null.
std::string MarshalDiagnostics(const Diagnostics& d) {
  base::JSONWriter w;
  w.BeginObject();
  if (!d.OSVersion.empty()) w.Key("os_version").String(d.OSVersion);
  if (!d.LocalIP.empty()) w.Key("local_ip").String(d.LocalIP);
  w.Key("uptime_seconds").Int(d.UptimeSeconds);
  w.Key("peripherals");
  if (d.Peripherals) {
    w.BeginArray();
    for (const Peripheral& p : *d.Peripherals) {
      w.BeginObject();
      w.Key("kind").String(p.Kind);
      w.Key("name").String(p.Name);
      w.Key("connected").Bool(p.Connected);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  if (d.PendingSyncCount) w.Key("pending_sync_count").Int(*d.PendingSyncCount);
  if (d.PendingPrintCount) w.Key("pending_print_count").Int(*d.PendingPrintCount);
  w.EndObject();
  auto out = w.Finish();
  // Only invalid UTF-8 can fail the writer, and every text here was cut to
  // valid UTF-8; keep the heartbeat going with the uptime alone otherwise.
  return out.ok() ? std::move(out).value()
                  : fmt::format(R"({{"uptime_seconds":{},"peripherals":null}})", d.UptimeSeconds);
}

// n counts bytes, and the cut falls between characters: "aé" takes 3 bytes, so a limit of 2 gives
// "a". Text within the limit is returned unchanged, without being decoded.
std::string TruncateUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    char32_t cp = 0;
    const size_t len = base::DecodeUTF8(s, pos, &cp);
    // A length of 0 has to end the loop, since pos would not advance.
    if (len == 0 || pos + len > n) break;
    pos += len;
    end = pos;
  }
  return std::string(s.substr(0, end));
}

// For example "Windows 10 Pro", "23H2" and "22631" give "Windows 11 Pro 23H2 (build 22631)": from
// build 22000 on, the product name is corrected to 11.
std::string WindowsVersionName(std::string_view productName, std::string_view displayVersion,
                               std::string_view buildNumber) {
  std::string name(base::TrimASCIISpace(productName));
  if (name.empty()) name = "Windows";
  const std::string_view build = base::TrimASCIISpace(buildNumber);
  int64_t buildNo = 0;
  // A build that is not a number leaves buildNo at 0, so the name is not corrected, but its text
  // is still appended below.
  if (auto n = base::ParseInt(build); n.ok()) buildNo = *n;
  if (buildNo >= 22000) {
    if (size_t at = name.find("Windows 10"); at != std::string::npos) {
      name.replace(at, 10, "Windows 11");
    }
  }
  const std::string_view display = base::TrimASCIISpace(displayVersion);
  if (!display.empty()) name += " " + std::string(display);
  if (!build.empty()) name += " (build " + std::string(build) + ")";
  return name;
}

// Prefers PRETTY_NAME, then NAME with VERSION_ID: NAME=Debian and VERSION_ID="12" give "Debian
// 12". A version without a name gives an empty result, and a repeated key takes its last value.
std::string OSReleaseName(std::string_view osRelease) {
  std::string pretty, name, version;
  size_t pos = 0;
  // The bound is inclusive, so the end of the text may be visited as one empty line, which is
  // skipped. pos then moves past the size and the loop ends.
  while (pos <= osRelease.size()) {
    size_t nl = osRelease.find('\n', pos);
    if (nl == std::string_view::npos) nl = osRelease.size();
    std::string_view line = base::TrimASCIISpace(osRelease.substr(pos, nl - pos));
    pos = nl + 1;
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Strips one matching pair of quotes. The size check keeps a lone quote from being taken as
    // both ends; escapes inside the value are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (name.empty()) return "";
  return version.empty() ? name : name + " " + version;
}

// A failed read is cached too, as an empty string, and is not tried again in this process.
std::string CachedOSVersion() {
  std::call_once(gOSVersionOnce, [] {
    std::string v;
    try {
      v = ReadOSVersion();
    } catch (...) {
      v.clear();
    }
    gOSVersion = TruncateUTF8(base::TrimASCIISpace(v), kDiagnosticsTextMax);
    // Stored after the string is complete; the release pairs with the acquire in OSVersionRead.
    gOSVersionRead.store(true, std::memory_order_release);
  });
  return gOSVersion;
}

bool OSVersionRead() { return gOSVersionRead.load(std::memory_order_acquire); }

// Connects a UDP socket so the kernel picks a source address, then reads that address back. Each
// failure gives an empty string, as does a context that has already ended.
std::string DetectLocalIP(const base::Context& ctx) {
  if (ctx.Done()) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (::inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
      const uint32_t host = ntohl(local.sin_addr.s_addr);
      const bool unspecified = host == 0;
      const bool loopback = (host >> 24) == 127;
      if (!unspecified && !loopback) {
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) != nullptr) {
          out = text.data();
        }
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace viza::connect
