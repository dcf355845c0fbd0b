/*
 * Lists the sales rung up offline, opens one in detail with its void dialog, and writes them out
 * as a JSON and CSV pair. A load action reads the repository and turns each sale's payload into a
 * row once, and drawing works from those rows; the export reads the repository again by itself.
 * Results of both actions change the panel in their second callback. When an export finds its file
 * names taken it leaves those files alone and asks; a second tap inside the window replaces the
 * same pair. Layout handles clicks before it draws.
 */
#include "internal/ui/panels/checkout/offline_orders_panel.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/base/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/platform/desktop.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
namespace fs = std::filesystem;
namespace off = ::viza::checkout::offline;
using gui::Context;
using gui::Dimensions;

// ---- What a sale's payload gives --------------------------------------------

namespace {

// amount stays empty when no payment method was read, which is not the same as a sum of zero:
// moneyOf turns an empty one into "", while 0 is shown as money.
struct payloadFacts {
  bool parsed = false;
  std::optional<base::Decimal> amount;
  offlineItems items;
};

using Kind = base::JSONValue::Kind;

// A string's text or a number's literal; "" for anything else (skipped).
std::string scalarText(base::JSONReader& j) {
  std::string out;
  switch (j.Peek()) {
    case Kind::kString:
      // A failed read answers the same "" as a value of another kind, whatever it left in out.
      if (!j.ReadString(&out).ok()) out.clear();
      break;
    case Kind::kNumber:
      if (!j.ReadNumber(&out).ok()) out.clear();
      break;
    default:
      // Skipping still consumes the value, which eachMember needs to find the next key.
      j.Skip();
  }
  return out;
}

// Walks an object's members, handing each key to fn positioned at its
// value; fn must consume the value. False when the walk broke off.
template <class F>
bool eachMember(base::JSONReader& j, F&& fn) {
  if (!j.BeginObject().ok()) return false;
  std::string key;
  for (;;) {
    // Three outcomes: an error breaks off the walk, false means the object has closed, true means
    // key is set and its value comes next.
    auto more = j.NextKey(&key);
    if (!more.ok()) return false;
    if (!*more) return true;
    if (!fn(key)) return false;
  }
}

// The "amount" of one payment method; "" when it has none.
bool readMethod(base::JSONReader& j, std::string* amount) {
  // A method of another kind is consumed and leaves amount as "". The caller still lists it as a
  // tender, so the tender numbers match the places in the array.
  if (j.Peek() != Kind::kObject) {
    j.Skip();
    return true;
  }
  return eachMember(j, [&](const std::string& key) {
    if (key == "amount") {
      *amount = scalarText(j);
    } else {
      j.Skip();
    }
    return true;
  });
}

// "payment": the discount and the methods' amounts. A later duplicate key
// wins, as when the payload is decoded.
bool readPayment(base::JSONReader& j, payloadFacts& f) {
  // Cleared before the kind is looked at, so a second "payment" that is null or a number also
  // wipes what the first one gave.
  f.amount.reset();
  f.items.Payments.clear();
  f.items.Discount.clear();
  if (j.Peek() != Kind::kObject) {
    j.Skip();
    return true;
  }
  return eachMember(j, [&](const std::string& key) {
    if (key == "discount_amount") {
      f.items.Discount = scalarText(j);
      return true;
    }
    if (key != "payment_methods") {
      j.Skip();
      return true;
    }
    // The same rule one level down: a repeated "payment_methods" starts the sum and the tenders
    // again.
    f.amount.reset();
    f.items.Payments.clear();
    if (j.Peek() != Kind::kArray) {
      j.Skip();
      return true;
    }
    if (!j.BeginArray().ok()) return false;
    base::Decimal sum;
    for (;;) {
      auto more = j.NextItem();
      if (!more.ok()) return false;
      if (!*more) break;
      std::string text;
      if (!readMethod(j, &text)) return false;
      // Text that is no number adds nothing but keeps its place among the tenders: amounts
      // "100.50", "x" and "20" give a sum of 120.50 and three payments. Parsing comes before the
      // move below, which gives the text away.
      if (auto d = base::Decimal::Parse(text); d.ok()) sum += *d;
      f.items.Payments.push_back(std::move(text));
    }
    // An empty array leaves amount unset; one method of "0" sets it to zero.
    if (!f.items.Payments.empty()) f.amount = sum;
    return true;
  });
}

// One pass over the payload without building a tree: reloads and the
// export read every sale's payload.
payloadFacts readPayload(std::string_view payload) {
  payloadFacts f;
  auto reader = base::NewJSONReader(payload);
  if (!reader.ok()) return f;
  // Set as soon as the text is accepted as JSON, so a payload that is just a number or an array
  // counts as parsed, with no amount and no items.
  f.parsed = true;
  base::JSONReader& j = *reader;
  if (j.Peek() != Kind::kObject) return f;
  const bool whole = eachMember(j, [&](const std::string& key) {
    if (key == "payment") return readPayment(j, f);
    if (key != "cart_items") {
      j.Skip();
      return true;
    }
    // Restarts for a repeated key. Items counts the entries of the array, not the quantities
    // inside them: two entries give 2 whatever they hold.
    f.items.Items = 0;
    if (j.Peek() != Kind::kArray) {
      j.Skip();
      return true;
    }
    if (!j.BeginArray().ok()) return false;
    for (;;) {
      auto more = j.NextItem();
      if (!more.ok()) return false;
      if (!*more) return true;
      j.Skip();
      ++f.items.Items;
    }
  });
  // The text was checked whole first, so a walk breaks off only on a bug.
  if (!whole) return payloadFacts{.parsed = true};
  return f;
}

// A missing amount becomes "", which layoutRow tests for to leave the amount out. A present one
// goes on with two decimals, so 12.5 reaches FormatMoney as "12.50".
std::string moneyOf(std::string_view currency, const std::optional<base::Decimal>& amount) {
  if (!amount) return {};
  return ::viza::base::FormatMoney(amount->StringFixed(2), currency);
}

}  // namespace

// Parses the whole payload at each call. The panel's rows carry the result from their load
// instead, so drawing a frame does not parse.
std::optional<base::Decimal> offlineAmount(const OfflineOrder& o) {
  return readPayload(o.Payload).amount;
}

std::string offlineOrderAmount(std::string_view currency, const OfflineOrder& o) {
  return moneyOf(currency, offlineAmount(o));
}

offlineItems offlineBreakdown(const OfflineOrder& o) { return readPayload(o.Payload).items; }

// The order of the checks matters: a synced sale with flagged stock shows the flag even when it
// has an order number. A status that matches none of the three constants reads as waiting, so
// queued needs no case of its own.
std::pair<std::string, gui::Color> offlineStatusDisplay(const gui::Theme& th,
                                                        const OfflineOrder& o) {
  if (o.Status == off::StatusFailed) return {"Failed \u2014 needs attention", c::Danger};
  if (o.Status == off::StatusSynced) {
    if (o.StockFlagged) return {"Synced \u00b7 stock flagged for review", c::Warning};
    if (o.SyncedOrderNumber && !o.SyncedOrderNumber->empty()) {
      return {"Synced \u00b7 " + *o.SyncedOrderNumber, c::Success};
    }
    return {"Synced", c::Success};
  }
  if (o.Status == off::StatusSyncing) return {"Syncing\u2026", c::Accent};
  return {"Waiting to sync", c::PaletteFor(th).TextSecondary};
}

// Units are cut down, not rounded: 59 seconds is "just now", 119 seconds "1m ago", 90 minutes "1h
// ago" and 47 hours "1d ago". A time ahead of now gives a negative age and so also reads "just
// now".
std::string ageDisplay(base::Time t, base::Time now) {
  using namespace std::chrono;
  const auto age = now - t;
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
  if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
  return fmt::format("{}d ago", duration_cast<days>(age).count());
}

namespace {

struct civil {
  int year = 0;
  unsigned month = 0, day = 0;
  long hour = 0, minute = 0, second = 0;
};

template <class TP>
civil civilOf(TP t) {
  using namespace std::chrono;
  // floor, unlike a cast, goes to the earlier day for times before 1970 too, so what is left in t
  // - day is from 0 up to 24 hours and hh_mm_ss gives no negative parts.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return {int(ymd.year()),     unsigned(ymd.month()), unsigned(ymd.day()),
          hms.hours().count(), hms.minutes().count(), long(hms.seconds().count())};
}

}  // namespace

std::string capturedDisplay(base::Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const civil v = civilOf(t);
  // Hour 0 becomes 12 AM, 12 stays 12 PM, and 13 becomes 1 PM.
  const long h12 = v.hour % 12 == 0 ? 12 : v.hour % 12;
  // Month 1 gives (1 + 11) % 12 = 0, "Jan", and month 12 gives 23 % 12 = 11, "Dec"; the remainder
  // keeps the index inside the table for any value.
  return fmt::format("{} {} {}, {}:{:02} {}", v.day, kMonths[(v.month + 11) % 12], v.year, h12,
                     v.minute, v.hour < 12 ? "AM" : "PM");
}

// ---- The export folder ------------------------------------------------------

namespace {

std::string systemTempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec || p.empty() ? std::string("/tmp") : p.string();
}

std::string join(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

}  // namespace

ExportEnv SystemExportEnv() {
  ExportEnv env;
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR")) env.DownloadDir = d;
  // A HOME that is set but blank stops the look-up in the user database; userExportDir then treats
  // the blank as no home and uses the temporary folder.
  if (const char* h = std::getenv("HOME")) {
    env.Home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // pw's strings point into this buffer, so the home folder is copied out before the block ends.
    std::vector<char> buf(16384);
    // A return of 0 with found still null means the user has no entry, so both are checked.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
      env.Home = found->pw_dir;
    }
  }
  env.TempDir = systemTempDir();
  return env;
}

// First match wins: the download folder from the environment, then the first of Downloads and
// Documents that exists under the home, then the home itself; the temporary folder is used when
// there is no home. With no download folder set and a home /home/u that has just Documents, the
// answer is /home/u/Documents/Brisko.
std::string userExportDir(const ExportEnv& env) {
  const std::string_view download = base::TrimASCIISpace(env.DownloadDir);
  if (!download.empty()) return join(download, "Brisko");
  const std::string temp = env.TempDir.empty() ? systemTempDir() : env.TempDir;
  if (base::TrimASCIISpace(env.Home).empty()) return join(temp, "Brisko");
  for (const char* sub : {"Downloads", "Documents"}) {
    std::error_code ec;
    const fs::path p = fs::path(env.Home) / sub;
    if (fs::is_directory(p, ec)) return join(p.string(), "Brisko");
  }
  return join(env.Home, "Brisko");
}

std::string userExportDir() { return userExportDir(SystemExportEnv()); }

// ---- The export files -------------------------------------------------------

namespace {

base::Error errnoError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Every missing folder of dir is made owner-only. The shared temporary
// fallback must be a real folder of this user's: another user could have
// made it, or a link to somewhere else, to catch the files.
base::Status makeExportDir(const std::string& dir, bool shared) {
  fs::path built;
  // Builds the path part by part: for /a/b it tries /a, then /a/b. A part that exists already is
  // accepted here, even when it is not a folder; the checks after the loop look at the end result.
  for (const fs::path& part : fs::path(dir)) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return errnoError("mkdir", built.string(), errno);
    }
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link shows up as a link. The later stat follows it, so a
  // folder other than the shared one may be a link, as long as a folder is at its end.
  if (::lstat(dir.c_str(), &st) != 0) return errnoError("stat", dir, errno);
  if (shared) {
    if (S_ISLNK(st.st_mode)) return base::Error(fmt::format("{} is a link", dir));
    if (st.st_uid != ::geteuid()) return base::Error(fmt::format("{} is another user's", dir));
  }
  struct stat target {};
  if (::stat(dir.c_str(), &target) != 0) return errnoError("stat", dir, errno);
  if (!S_ISDIR(target.st_mode)) return base::Error(fmt::format("{} is not a folder", dir));
  return {};
}

bool taken(const std::string& path) {
  struct stat st {};
  // lstat, so a link whose target is gone counts as taken as well.
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error takenError(const std::string& path) {
  // The kFileExists kind stays testable under the path: handleExport looks for it to ask about
  // replacing instead of reporting a failure.
  return base::Wrap(base::Error(base::kFileExists), path);
}

// Spreadsheets run a cell that starts like a formula; a leading "'" makes
// it text.
bool formulaLead(std::string_view s) {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@');
}

// Whether s begins with a white-space character (ASCII or Unicode).
bool leadingSpace(std::string_view s) {
  char32_t cp = 0;
  return !s.empty() && base::DecodeUTF8(s, 0, &cp) > 0 && base::IsUnicodeSpace(cp);
}

// Guards first and quotes second, so the added "'" lands inside the quotes: =A1,B1 is written as
// "'=A1,B1". guarded is declared at the top because s may view it until the end.
void appendCSVField(std::string& out, std::string_view raw) {
  std::string guarded;
  std::string_view s = raw;
  if (formulaLead(raw)) {
    guarded = "'" + std::string(raw);
    s = guarded;
  }
  // Quoted are fields with a comma, a quote or a line break, those that begin with white space,
  // and the field \. alone. An empty field is written as nothing.
  const bool quote = !s.empty() && (s.find_first_of(",\"\r\n") != std::string_view::npos ||
                                    leadingSpace(s) || s == "\\.");
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace

ExportPaths exportPathsFor(const std::string& dir, base::Time now) {
  // The name is made from local time down to the second, so the same folder and time give the same
  // pair again. The replace question relies on this.
  const civil v = civilOf(base::TimeZone::Local().ToLocal(now));
  const std::string base = fmt::format("Brisko Offline Orders {:04}-{:02}-{:02} {:02}-{:02}-{:02}",
                                       v.year, v.month, v.day, v.hour, v.minute, v.second);
  return {join(dir, base + ".json"), join(dir, base + ".csv")};
}

base::Result<std::string> exportJSON(const std::vector<OfflineOrder>& orders) {
  base::JSONWriter w(base::JSONWriteOptions{.escapeHTML = true, .indent = "  "});
  w.BeginArray();
  for (const OfflineOrder& o : orders) {
    w.BeginObject();
    w.Key("local_ref").String(o.LocalRef);
    w.Key("status").String(o.Status);
    w.Key("attempts").Int(o.Attempts);
    w.Key("store_id").String(o.StoreID);
    w.Key("created_at").String(base::FormatRFC3339(o.CreatedAt));
    if (o.SyncedOrderNumber && !o.SyncedOrderNumber->empty()) {
      w.Key("synced_order_number").String(*o.SyncedOrderNumber);
    }
    if (o.LastError && !o.LastError->empty()) w.Key("last_error").String(*o.LastError);
    // The payload goes in as the JSON it is, not as a quoted string, so a payload that is no JSON
    // makes the document fail; the error comes out of Finish.
    w.Key("payload").Raw(o.Payload);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

std::string exportCSV(const std::vector<OfflineOrder>& orders) {
  std::string out = "local_ref,created_at,status,amount,synced_order_number,last_error\n";
  for (const OfflineOrder& o : orders) {
    const std::optional<base::Decimal> amount = offlineAmount(o);
    // In the order of the header line above; the two must change together. A sale without an
    // amount gets an empty cell, which keeps it apart from 0.00.
    const std::string fields[] = {o.LocalRef,
                                  base::FormatRFC3339(o.CreatedAt),
                                  o.Status,
                                  amount ? amount->StringFixed(2) : std::string(),
                                  o.SyncedOrderNumber.value_or(""),
                                  o.LastError.value_or("")};
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) out += ',';
      first = false;
      appendCSVField(out, f);
    }
    out += '\n';
  }
  return out;
}

base::Result<ExportPaths> exportOfflineOrders(const std::vector<OfflineOrder>& orders,
                                              const std::string& dir, const ExportOptions& opts) {
  const std::string temp = opts.TempDir.empty() ? systemTempDir() : opts.TempDir;
  const fs::path shared = (fs::path(temp) / "Brisko").lexically_normal();
  const std::string folder = dir.empty() ? shared.string() : dir;
  // Compared in normal form, so a dir given as /tmp/./Brisko is still known as the shared folder
  // when the temporary folder is /tmp, and gets the stricter checks although the caller named it.
  const bool isShared = fs::path(folder).lexically_normal() == shared;
  if (base::Status s = makeExportDir(folder, isShared); !s.ok()) {
    return base::Wrap(s.error(), "create export dir");
  }
  // Both documents are built before anything is written: a payload that is
  // not JSON leaves no file.
  auto json = exportJSON(orders);
  if (!json.ok()) return base::Wrap(json.error(), "marshal export json");
  const std::string csv = exportCSV(orders);
  const ExportPaths paths = exportPathsFor(folder, opts.Now);
  if (!opts.Replace) {
    // Both names are checked before the first write, so a taken CSV name is found while no JSON
    // file has been made yet.
    for (const std::string& p : {paths.JSON, paths.CSV}) {
      if (taken(p)) return takenError(p);
    }
  }
  // Without Replace the creating form is used: a name taken between the check and this call gives
  // kFileExists and the existing file stays.
  base::Status wrote = opts.Replace ? base::WriteFileAtomic(paths.JSON, *json, 0600)
                                    : base::CreateFileAtomic(paths.JSON, *json, 0600);
  if (!wrote.ok()) {
    if (base::Is(wrote.error(), base::kFileExists)) return takenError(paths.JSON);
    return base::Wrap(wrote.error(), "write export json");
  }
  auto file = base::AtomicFile::Create(paths.CSV, {.mode = 0600});
  if (!file.ok()) return base::Wrap(file.error(), "create export csv");
  base::Status s = file->Write(csv);
  // The CSV takes its final name at this step, so CommitNew can still find that name taken.
  if (s.ok()) s = opts.Replace ? file->Commit() : file->CommitNew();
  if (!s.ok()) {
    if (base::Is(s.error(), base::kFileExists)) {
      // Taken since the check: the pair stays whole or absent.
      std::error_code ec;
      fs::remove(paths.JSON, ec);
      return takenError(paths.CSV);
    }
    return base::Wrap(s.error(), "write export csv");
  }
  return paths;
}

// ---- The panel --------------------------------------------------------------

OfflineOrdersPanel::OfflineOrdersPanel(std::shared_ptr<::viza::checkout::Module> module,
                                       gui::Frame* frame, base::Logger logger,
                                       OfflineOrdersOptions opts)
    : module_(std::move(module)),
      window_(frame),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      services_(opts_.Services ? *opts_.Services : VoidServicesFor(module_)),
      voidDialog_(frame),
      voidCards_(services_, frame, logger_,
                 [this](const voids::VoidRecord& r) {
                   // The cards show the voids of the sale in detail. An empty voidKey_ matches
                   // nothing; without that test it would match the records whose OfflineKey is
                   // empty.
                   return !voidKey_.empty() && r.OfflineKey == voidKey_;
                 }),
      redraw_(std::make_shared<redrawHandle>(frame)),
      load_(std::make_unique<gui::Action<std::vector<row>>>(
          *frame, gui::ActionOptions{.Name = "Load offline orders", .Logger = logger_})),
      export_(std::make_unique<gui::Action<exported>>(
          *frame, gui::ActionOptions{.Name = "Export offline orders", .Logger = logger_})) {
  scrollList_.Axis = gui::Axis::kVertical;
  detailScroll_.Axis = gui::Axis::kVertical;
}

OfflineOrdersPanel::~OfflineOrdersPanel() {
  // The callbacks of both actions hold this, so the actions stop before the members go. The redraw
  // handle is shared with void callbacks that can outlive the panel, so it is detached from the
  // frame here.
  load_->Stop();
  export_->Stop();
  redraw_->Detach();
}

std::shared_ptr<OfflineOrdersPanel> NewOfflineOrdersPanel(
    std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame, base::Logger logger,
    OfflineOrdersOptions opts) {
  return std::make_shared<OfflineOrdersPanel>(std::move(module), frame, std::move(logger),
                                              std::move(opts));
}

// Measures intervals: reloads and the window of the replace question. Ages and file names use
// wallNow.
gui::Time OfflineOrdersPanel::frameNow() const {
  return opts_.FrameNow ? opts_.FrameNow() : gui::Clock::now();
}

base::Time OfflineOrdersPanel::wallNow() const {
  return opts_.Clock != nullptr ? opts_.Clock->Now() : base::Now();
}

// Null when neither the options nor the module has one; loadOffline then empties the list and
// handleExport reports that the sales are not ready.
off::Repo* OfflineOrdersPanel::repo() const {
  if (opts_.Repo != nullptr) return opts_.Repo;
  return module_ ? module_->OfflineRepo() : nullptr;
}

std::string OfflineOrdersPanel::currency() const { return services_.storeCurrency(); }

void OfflineOrdersPanel::setStatus(std::string text, bool error) {
  statusMsg_ = std::move(text);
  statusError_ = error;
  // A new message ends any pending question's time limit. A caller that asks a question must
  // therefore set askUntil_ after this call, as handleExport does.
  askUntil_ = {};
}

void OfflineOrdersPanel::loadOffline() {
  // Recorded before the early returns, so while there is no repository Layout comes back after
  // kOfflineReloadEvery and not on every frame.
  lastLoad_ = frameNow();
  loaded_ = true;
  off::Repo* r = repo();
  if (r == nullptr) {
    offline_.clear();
    return;
  }
  // One asked for while a load runs (a change on the bus) follows it.
  if (load_->Busy()) {
    // One flag, so several requests during a load lead to a single load after it.
    loadAgain_ = true;
    return;
  }
  // The first callback works on the repository and its own rows without touching the panel;
  // offline_ changes in the second one.
  load_->Run(
      {"offline_orders", "Offline Orders"},
      [r](const base::Context& ctx, const std::string&) -> base::Result<std::vector<row>> {
        BASE_ASSIGN_OR_RETURN(std::vector<OfflineOrder> list,
                              r->ListRecent(ctx, kOfflineListLimit));
        std::vector<row> rows;
        rows.reserve(list.size());
        for (OfflineOrder& o : list) {
          // The facts are read before o is moved into the row, which takes the payload along.
          payloadFacts f = readPayload(o.Payload);
          rows.push_back(row{std::move(o), std::move(f.amount), std::move(f.items)});
        }
        return rows;
      },
      [this](gui::Outcome<std::vector<row>> got) {
        if (got.Ok()) {
          offline_ = std::move(got.Value).value();
        } else {
          // The rows loaded before stay on screen.
          logger_.Warn("load offline orders failed", {{"error", got.Value.error()}});
        }
        // The flag is cleared before the call, so the following load does not order another one
        // after itself.
        if (std::exchange(loadAgain_, false)) loadOffline();
      });
}

// Without a cloud order number the sale is asked about under its local reference, and a missing
// order id goes as ""; the idempotency key goes along in both cases. No manager means no void.
bool OfflineOrdersPanel::canVoidOffline(const OfflineOrder& o) const {
  std::shared_ptr<voids::VoidManager> mgr = services_.manager();
  if (!mgr) return false;
  const std::string number =
      o.SyncedOrderNumber && !o.SyncedOrderNumber->empty() ? *o.SyncedOrderNumber : o.LocalRef;
  return mgr->CanVoid(o.SyncedOrderID.value_or(""), number, o.IdempotencyKey);
}

void OfflineOrdersPanel::handleExport() {
  if (export_->Busy()) return;
  const gui::Time now = frameNow();
  // The confirming tap replaces the pair it was asked about, whatever the
  // wall clock reads by now.
  const std::optional<exportAsk> asked = std::exchange(asked_, std::nullopt);
  // asked_ was emptied just above, so a question is answered once at most. A tap after the window,
  // or with no question open, starts an ordinary export with a fresh time.
  const bool replace = asked && replaceTap_.Armed("export", now);
  replaceTap_.Clear();
  off::Repo* r = repo();
  if (r == nullptr) {
    setStatus("Export failed: offline orders are not ready yet", true);
    return;
  }
  const ExportEnv env = opts_.Env ? *opts_.Env : SystemExportEnv();
  const std::string dir =
      replace ? asked->dir : (ExportDir.empty() ? userExportDir(env) : ExportDir);
  // Asked at 10:00:05 and confirmed at 10:00:09, the names still end in 10-00-05.
  const base::Time stamp = replace ? asked->stamp : wallNow();
  export_->Run(
      {"offline_orders", "Offline Orders"},
      [r, dir, stamp, tempDir = env.TempDir, replace](
          const base::Context& ctx, const std::string&) -> base::Result<exported> {
        // Reads the repository afresh and up to its own limit, so the files are not bound to the
        // rows on screen.
        BASE_ASSIGN_OR_RETURN(std::vector<OfflineOrder> list,
                              r->ListRecent(ctx, kOfflineExportLimit));
        // Returns before any folder is made; the count of 0 becomes "Nothing to export." below.
        if (list.empty()) return exported{};
        auto paths = exportOfflineOrders(
            list, dir, ExportOptions{.Now = stamp, .TempDir = tempDir, .Replace = replace});
        // Names taken are a question for staff, not a failure.
        if (!paths.ok() && !replace && base::Is(paths.error(), base::kFileExists)) {
          return exported{.count = list.size(), .taken = true};
        }
        if (!paths.ok()) return paths.error();
        return exported{.count = list.size(), .paths = std::move(paths).value()};
      },
      [this, dir, stamp](gui::Outcome<exported> got) {
        if (!got.Ok()) {
          const base::Error& err = got.Value.error();
          logger_.Warn("export offline orders failed", {{"error", err}});
          setStatus("Export failed: " + err.Message(), true);
          return;
        }
        if (got.Value->taken) {
          // The question's window starts when staff can read it.
          const gui::Time at = frameNow();
          replaceTap_.Tap("export", at);
          asked_ = exportAsk{dir, stamp};
          const std::string name = fs::path(exportPathsFor(dir, stamp).JSON).stem().string();
          setStatus(
              fmt::format("\u201c{}\u201d is already in {}. Tap Download again to replace it.",
                          name, dir),
              false);
          // After setStatus, which clears it. Layout takes the question down once this time has
          // passed, and the redraw asked for below brings a frame for it without input.
          askUntil_ = at + kExportReplaceWindow;
          redraw_->InvalidateAt(replaceTap_.RedrawAfterTap(at));
          return;
        }
        if (got.Value->count == 0) {
          setStatus("Nothing to export.", false);
          return;
        }
        lastExportDir_ = fs::path(got.Value->paths.JSON).parent_path().string();
        setStatus(fmt::format("Exported {} order(s) to {}", got.Value->count, lastExportDir_),
                  false);
        logger_.Info("exported offline orders",
                     {{"count", int64_t(got.Value->count)}, {"dir", lastExportDir_}});
      });
}

Dimensions OfflineOrdersPanel::Layout(Context& ctx, const gui::Theme& th) {
  const gui::Time now = frameNow();
  // The first frame loads; later ones reload when the interval has passed, unless a load is still
  // running.
  if (!load_->Busy() && (!loaded_ || now - lastLoad_ > kOfflineReloadEvery)) loadOffline();
  // The replace question goes with its window.
  if (askUntil_ != gui::Time{} && now > askUntil_) setStatus("", false);
  const std::string cur = currency();
  // Points into offline_, so it is looked up again on each frame and only after the load above,
  // which can empty the list.
  const row* shown = nullptr;
  if (!selectedID_.empty()) {
    for (const row& r : offline_) {
      if (r.order.ID == selectedID_) shown = &r;
    }
  }
  Context full = ctx;
  full.Constraints.Min = full.Constraints.Max;
  if (shown == nullptr) {
    // A selected sale that has left the list drops its selection here, so it does not open again
    // by itself when a later load brings it back.
    selectedID_.clear();
    // The rows' ages read true without input: a frame when the first changes.
    if (!offline_.empty()) {
      const base::Time wall = wallNow();
      std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
      for (const row& r : offline_) {
        next =
            std::min(next, c::AgeTextChangesIn(wall - r.order.CreatedAt, std::chrono::hours(24)));
      }
      ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(next));
    }
    handleListClicks(full);
    return layoutListView(full, th, cur);
  }
  // While the dialog is open drawDetail is used in place of layoutDetail, so the buttons under the
  // dialog are drawn but their clicks are not acted on.
  if (!voidDialog_.IsOpen()) return layoutDetail(full, th, cur, *shown);
  auto detail = [&](Context& k) { return drawDetail(k, th, cur, *shown); };
  auto dialog = [&](Context& k) {
    Context f = k;
    f.Constraints.Min = f.Constraints.Max;
    return voidDialog_.Layout(f, th);
  };
  return gui::Stack{}.Layout(full, {gui::Expanded(detail), gui::Expanded(dialog)});
}

void OfflineOrdersPanel::handleListClicks(Context& ctx) {
  while (rowBtns_.size() < offline_.size()) rowBtns_.emplace_back();
  // Buttons belong to positions, not to sales: button i stands for whatever row i holds now. There
  // may be more buttons than rows after the list has shrunk.
  for (std::size_t i = 0; i < offline_.size(); ++i) {
    if (rowBtns_[i].Clicked(ctx)) {
      selectedID_ = offline_[i].order.ID;
      ctx.Invalidate();
    }
  }
  if (syncBtn_.Clicked(ctx) && OnSyncNow) {
    OnSyncNow();
    setStatus("Syncing\u2026 this view updates as sales clear.", false);
    loadOffline();
    ctx.Invalidate();
  }
  if (exportBtn_.Clicked(ctx)) {
    handleExport();
    ctx.Invalidate();
  }
  if (openDirBtn_.Clicked(ctx) && !lastExportDir_.empty()) {
    base::Status s = opts_.Open ? opts_.Open(lastExportDir_) : platform::OpenURL(lastExportDir_);
    if (!s.ok()) {
      logger_.Warn("open export folder failed", {{"dir", lastExportDir_}, {"error", s.error()}});
    }
  }
}

// layoutDetail calls this without handleListClicks on the frame that goes back, so the row buttons
// are grown here as well.
Dimensions OfflineOrdersPanel::layoutListView(Context& ctx, const gui::Theme& th,
                                              const std::string& cur) {
  while (rowBtns_.size() < offline_.size()) rowBtns_.emplace_back();
  // Sizes are given for a text size of 16: at 20 the scale is 1.25 and the 24 title becomes 30.
  const float scale = th.TextSize / 16;
  const c::Palette pal = c::PaletteFor(th);
  auto header = [&](Context& k) {
    gui::TextStyle titleSt = c::KitStyle(th, 24 * scale, c::kWeightSemibold, pal.TextPrimary);
    titleSt.Typeface = std::string(gui::kDisplayFace);
    const gui::TextStyle statusSt = c::KitStyle(th, 14 * scale, c::kWeightRegular,
                                                statusError_ ? c::Danger : pal.TextSecondary);
    auto title = [&](Context& x) { return c::KitLabel(x, th, titleSt, "Offline Orders"); };
    auto stats = [&](Context& x) { return layoutStats(x, th, cur); };
    auto status = [&](Context& x) { return c::KitLabel(x, th, statusSt, statusMsg_); };
    // Over a list the status sits beside the buttons in a box of its own, so
    // an export's answer or question moves no row under the pointer.
    auto actions = [&](Context& x) {
      auto buttons = [&](Context& y) { return layoutActions(y, th); };
      auto notice = [&](Context& y) {
        return c::NoticeBox(y, th, y.Constraints.Max.X, 2, {{statusMsg_, statusSt.Color}});
      };
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, {gui::Rigid(buttons), gui::Rigid(gui::Spacer{16, 0}), gui::Flexed(1, notice)});
    };
    static constexpr gui::Spacer gap12{0, 12}, gap10{0, 10}, gap8{0, 8};
    std::vector<gui::FlexChild> items{gui::Rigid(title)};
    if (!offline_.empty()) {
      items.push_back(gui::Rigid(gap12));
      items.push_back(gui::Rigid(stats));
      items.push_back(gui::Rigid(gap10));
      items.push_back(gui::Rigid(actions));
    }
    // An empty list has no action row and so no notice box; a message then gets a line of its own.
    if (!statusMsg_.empty() && offline_.empty()) {
      items.push_back(gui::Rigid(gap8));
      items.push_back(gui::Rigid(status));
    }
    Context f = k;
    f.Constraints.Min.X = f.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical}.Layout(f, items);
  };
  auto body = [&](Context& k) {
    if (offline_.empty()) return layoutEmptyState(k, th);
    return scrollList_.Layout(k, int(offline_.size()),
                              [&](Context& e, int i) { return layoutRow(e, th, cur, i); });
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(header), gui::Rigid(gui::Spacer{0, 12}), gui::Flexed(1, body)});
}

Dimensions OfflineOrdersPanel::layoutStats(Context& ctx, const gui::Theme& th,
                                           const std::string& cur) {
  base::Decimal waiting, failed;
  int waitingN = 0, failedN = 0;
  for (const row& r : offline_) {
    // A sale without an amount counts in the number but adds nothing to the total. Queued 100.00,
    // syncing 50.00 and one failed sale without an amount give 150.00 over "2 waiting to sync" and
    // 0.00 over "1 failed". Synced sales are in neither.
    const base::Decimal amount = r.amount.value_or(base::Decimal());
    if (r.order.Status == off::StatusFailed) {
      failed += amount;
      ++failedN;
    } else if (r.order.Status == off::StatusQueued || r.order.Status == off::StatusSyncing) {
      waiting += amount;
      ++waitingN;
    }
  }
  const float scale = th.TextSize / 16;
  const c::Palette pal = c::PaletteFor(th);
  auto column = [&](const base::Decimal& total, int n, const char* word, gui::Color color) {
    // The returned function runs after column has returned, so the column's own arguments are
    // copied; th and pal live until the Layout call below.
    return [&th, &pal, scale, cur, total, n, word, color](Context& k) {
      gui::TextStyle big = c::KitStyle(th, 20 * scale, c::kWeightBold, color);
      big.Typeface = std::string(gui::kDisplayFace);
      const gui::TextStyle small =
          c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextSecondary);
      const std::string money = moneyOf(cur, total);
      const std::string line = fmt::format("{} {}", n, word);
      return gui::Flex{gui::Axis::kVertical}.Layout(
          k, {gui::Rigid([&](Context& x) { return c::KitLabel(x, th, big, money); }),
              gui::Rigid([&](Context& x) { return c::KitLabel(x, th, small, line); })});
    };
  };
  auto waitingCol = column(waiting, waitingN, "waiting to sync", c::Accent);
  auto failedCol = column(failed, failedN, "failed", c::Danger);
  std::vector<gui::FlexChild> cols{gui::Flexed(1, waitingCol)};
  if (failedN > 0) cols.push_back(gui::Flexed(1, failedCol));
  Context f = ctx;
  f.Constraints.Min.X = f.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal}.Layout(f, cols);
}

Dimensions OfflineOrdersPanel::layoutActions(Context& ctx, const gui::Theme& th) {
  int waitingOrFailed = 0;
  for (const row& r : offline_) {
    // Adds 1 for each sale not yet synced; with none left, or without OnSyncNow, the sync button
    // is not offered.
    waitingOrFailed += r.order.Status == off::StatusFailed || r.order.Status == off::StatusQueued ||
                       r.order.Status == off::StatusSyncing;
  }
  static constexpr gui::Spacer gap{8, 0};
  std::vector<gui::FlexChild> items;
  auto sync = [&](Context& x) { return c::SmallButton(x, th, syncBtn_, "Sync now"); };
  auto download = [&](Context& x) {
    return c::SmallSecondaryButton(x, th, exportBtn_,
                                   export_->Busy() ? "Exporting\u2026" : "Download");
  };
  auto open = [&](Context& x) {
    return c::SmallSecondaryButton(x, th, openDirBtn_, "Open folder");
  };
  if (OnSyncNow && waitingOrFailed > 0) {
    items.push_back(gui::Rigid(sync));
    items.push_back(gui::Rigid(gap));
  }
  items.push_back(gui::Rigid(download));
  if (!lastExportDir_.empty()) {
    items.push_back(gui::Rigid(gap));
    items.push_back(gui::Rigid(open));
  }
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, items);
}

Dimensions OfflineOrdersPanel::layoutEmptyState(Context& ctx, const gui::Theme& th) {
  const float scale = th.TextSize / 16;
  const c::Palette pal = c::PaletteFor(th);
  gui::TextStyle a =
      c::KitStyle(th, 16 * scale, c::kWeightRegular, pal.TextTertiary, gui::TextAlign::kMiddle);
  a.Typeface = std::string(gui::kDisplayFace);
  const gui::TextStyle b =
      c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextTertiary, gui::TextAlign::kMiddle);
  Context f = ctx;
  f.Constraints.Min = f.Constraints.Max;
  return gui::Stack{gui::Direction::kCenter}.Layout(
      f, {gui::Stacked([&](Context& x) {
        return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(
                x,
                {gui::Rigid([&](Context& y) { return c::KitLabel(y, th, a, "No offline sales"); }),
                 gui::Rigid(gui::Spacer{0, 4}), gui::Rigid([&](Context& y) {
                   return c::KitLabel(y, th, b,
                                      "Sales rung up while offline appear here until they sync");
                 })});
      })});
}

Dimensions OfflineOrdersPanel::layoutRow(Context& ctx, const gui::Theme& th, const std::string& cur,
                                         int index) {
  // The index is in range for both: the list draws offline_.size() rows and layoutListView has
  // grown the buttons to at least that.
  const row& r = offline_[std::size_t(index)];
  gui::Clickable& btn = rowBtns_[std::size_t(index)];
  const c::Palette pal = c::PaletteFor(th);
  const float scale = th.TextSize / 16;
  const bool failed = r.order.Status == off::StatusFailed;
  const auto [statusText, statusColor] = offlineStatusDisplay(th, r.order);
  const std::string amount = moneyOf(cur, r.amount);
  const std::string age = ageDisplay(r.order.CreatedAt, wallNow());

  gui::TextStyle refSt = c::KitStyle(th, 16 * scale, c::kWeightSemibold, pal.TextPrimary);
  refSt.Typeface = std::string(gui::kDisplayFace);
  refSt.MaxLines = 1;
  gui::TextStyle amountSt = c::KitStyle(th, 16 * scale, c::kWeightBold, pal.TextPrimary);
  amountSt.Typeface = std::string(gui::kDisplayFace);
  const gui::TextStyle statusSt = c::KitStyle(th, 14 * scale, c::kWeightMedium, statusColor);
  const gui::TextStyle ageSt = c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextTertiary);

  auto content = [&](Context& k) {
    auto first = [&](Context& x) {
      auto ref = [&](Context& y) { return c::KitLabel(y, th, refSt, r.order.LocalRef); };
      auto money = [&](Context& y) { return c::KitLabel(y, th, amountSt, amount); };
      std::vector<gui::FlexChild> items{gui::Flexed(1, ref)};
      if (!amount.empty()) items.push_back(gui::Rigid(money));
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween,
                       gui::Alignment::kBaseline}
          .Layout(x, items);
    };
    auto second = [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
          .Layout(x, {gui::Flexed(
                          1, [&](Context& y) { return c::KitLabel(y, th, statusSt, statusText); }),
                      gui::Rigid([&](Context& y) { return c::KitLabel(y, th, ageSt, age); })});
    };
    return gui::Inset{14, 4, 14, 4}.Layout(k, [&](Context& x) {
      return gui::Flex{gui::Axis::kVertical}.Layout(
          x, {gui::Rigid(first), gui::Rigid(gui::Spacer{0, 3}), gui::Rigid(second)});
    });
  };
  auto background = [&](Context& k) {
    const gui::Point s = k.Constraints.Min;
    const gui::RectF all = gui::ToRectF(gui::Rect{{0, 0}, s});
    // The failed tint comes first, so a failed row keeps its colour under the pointer.
    if (failed) {
      gui::FillShape(*k.Ops, c::MulAlpha(c::Danger, 8), gui::RectShape(all));
    } else if (btn.Hovered()) {
      gui::FillShape(*k.Ops, c::RowHoverBg(th), gui::RectShape(all));
    }
    const int rule = std::max(1, k.Dp(1));
    gui::FillShape(*k.Ops, pal.Divider,
                   gui::RectShape(gui::ToRectF(gui::Rect{{0, s.Y - rule}, s})));
    return Dimensions{s, 0};
  };
  Context f = ctx;
  f.Constraints.Min.X = f.Constraints.Max.X;
  return gui::Background(f, background, [&](Context& k) {
    return btn.Layout(
        k, [&](Context& x) { return c::PointerClickable(x, btn, content); }, r.order.LocalRef);
  });
}

Dimensions OfflineOrdersPanel::layoutDetail(Context& ctx, const gui::Theme& th,
                                            const std::string& cur, const row& r) {
  if (backBtn_.Clicked(ctx)) {
    selectedID_.clear();
    ctx.Invalidate();
  }
  if (openOrderBtn_.Clicked(ctx) && OnOpenOrder && r.order.SyncedOrderID) {
    OnOpenOrder(*r.order.SyncedOrderID);
  }
  // Asked again at the click, since the answer may have changed after the button was drawn.
  if (voidBtn_.Clicked(ctx) && canVoidOffline(r.order)) {
    // A copy, because the loader runs later and a reload may have replaced the rows by then.
    OfflineOrder sale = r.order;
    VoidTargetLoader loader = [fn = opts_.TargetFor, module = module_,
                               sale](const base::Context& ctx) -> base::Result<voids::VoidTarget> {
      if (fn) return fn(sale);
      if (!module) return voids::VoidTarget{};
      voids::VoidTarget t = module->VoidTargetForOffline(ctx, sale);
      // Cut short, the sale's payments may be missing from it.
      if (ctx.Done()) return ctx.Err().error();
      return t;
    };
    // The callback holds the shared redraw handle and not this, so it may run after the panel is
    // gone.
    openOrderVoidDialog(voidDialog_, services_, sale.LocalRef, std::move(loader),
                        [redraw = redraw_](const voids::VoidRecord&) { redraw->Invalidate(); });
  }
  // Back to the list: the list draws from the next frame.
  if (selectedID_.empty()) return layoutListView(ctx, th, cur);
  return drawDetail(ctx, th, cur, r);
}

Dimensions OfflineOrdersPanel::drawDetail(Context& ctx, const gui::Theme& th,
                                          const std::string& cur, const row& r) {
  const OfflineOrder& o = r.order;
  // Set before the cards are laid out further down, whose filter compares against it.
  voidKey_ = o.IdempotencyKey;
  const c::Palette pal = c::PaletteFor(th);
  const float scale = th.TextSize / 16;
  const auto [statusText, statusColor] = offlineStatusDisplay(th, o);

  struct kv {
    std::string label;
    std::string value;
  };
  std::vector<kv> facts{{"Captured", capturedDisplay(o.CreatedAt)}, {"Status", statusText}};
  if (r.amount) facts.push_back({"Total", moneyOf(cur, r.amount)});
  const std::string& discount = r.items.Discount;
  if (!discount.empty() && discount != "0" && discount != "0.00") {
    facts.push_back({"Discount", ::viza::base::FormatMoneyFixed(discount, cur)});
  }
  facts.push_back({"Items", std::to_string(r.items.Items)});
  if (o.Attempts > 0) facts.push_back({"Sync attempts", std::to_string(o.Attempts)});
  if (o.SyncedOrderNumber && !o.SyncedOrderNumber->empty()) {
    facts.push_back({"Order", *o.SyncedOrderNumber});
  }
  std::vector<kv> tenders;
  for (std::size_t i = 0; i < r.items.Payments.size(); ++i) {
    // A single payment is just "Payment"; two become "Tender 1" and "Tender 2".
    tenders.push_back(
        {r.items.Payments.size() == 1 ? std::string("Payment") : fmt::format("Tender {}", i + 1),
         ::viza::base::FormatMoneyFixed(r.items.Payments[i], cur)});
  }
  // An error kept from an earlier attempt is not shown once the sale has moved on from failed.
  const bool showError = o.Status == off::StatusFailed && o.LastError && !o.LastError->empty();
  const bool mayVoid = canVoidOffline(o);
  const bool mayOpen = o.Status == off::StatusSynced && o.SyncedOrderID &&
                       !o.SyncedOrderID->empty() && static_cast<bool>(OnOpenOrder);

  const gui::TextStyle labelSt = c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextSecondary);
  const gui::TextStyle valueSt = c::KitStyle(th, 16 * scale, c::kWeightMedium, pal.TextPrimary);
  gui::TextStyle sectionSt = c::KitStyle(th, 14 * scale, c::kWeightSemibold, pal.TextSecondary);
  sectionSt.Typeface = std::string(gui::kDisplayFace);
  // The rows refer to the entries of facts and tenders, so both lists are complete before the
  // first row is made and must not grow after it.
  auto kvRow = [&](const kv& f) {
    return [&](Context& k) {
      Context full = k;
      full.Constraints.Min.X = full.Constraints.Max.X;
      return gui::Inset{6, 0, 6, 0}.Layout(full, [&](Context& x) {
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween,
                         gui::Alignment::kBaseline}
            .Layout(x,
                    {gui::Rigid([&](Context& y) { return c::KitLabel(y, th, labelSt, f.label); }),
                     gui::Rigid([&](Context& y) { return c::KitLabel(y, th, valueSt, f.value); })});
      });
    };
  };
  auto sectionLabel = [&](std::string_view title) {
    // title is a parameter and would be gone when the function runs, so it is copied.
    return [&, title](Context& k) {
      return gui::Inset{0, 0, 4, 0}.Layout(
          k, [&](Context& x) { return c::KitLabel(x, th, sectionSt, title); });
    };
  };

  auto block = [&](Context& k) {
    gui::TextStyle refSt = c::KitStyle(th, 24 * scale, c::kWeightSemibold, pal.TextPrimary);
    refSt.Typeface = std::string(gui::kDisplayFace);
    const gui::TextStyle statusSt = c::KitStyle(th, 16 * scale, c::kWeightMedium, statusColor);
    const gui::TextStyle errorSt = c::KitStyle(th, 14 * scale, c::kWeightRegular, c::Danger);
    static constexpr gui::Spacer gap4{0, 4}, gap12{0, 12}, gap16{0, 16};
    std::vector<std::function<Dimensions(Context&)>> parts;
    parts.push_back([&](Context& x) { return c::KitLabel(x, th, refSt, o.LocalRef); });
    parts.push_back([](Context& x) { return gap4.Layout(x); });
    parts.push_back([&](Context& x) { return c::KitLabel(x, th, statusSt, statusText); });
    parts.push_back([](Context& x) { return gap12.Layout(x); });
    parts.push_back([&](Context& x) { return voidCards_.Layout(x, th); });
    if (mayVoid) {
      parts.push_back([](Context& x) { return gap4.Layout(x); });
      parts.push_back(
          [&](Context& x) { return c::SmallDangerButton(x, th, voidBtn_, "Void sale"); });
    }
    if (mayOpen) {
      parts.push_back([](Context& x) { return gap12.Layout(x); });
      parts.push_back([&](Context& x) {
        return c::SmallSecondaryButton(x, th, openOrderBtn_, "Open order \u2192");
      });
    }
    parts.push_back([](Context& x) { return gap16.Layout(x); });
    for (const kv& f : facts) parts.push_back(kvRow(f));
    if (!tenders.empty()) {
      parts.push_back([](Context& x) { return gap16.Layout(x); });
      parts.push_back(sectionLabel("Tendered"));
      for (const kv& f : tenders) parts.push_back(kvRow(f));
    }
    if (showError) {
      parts.push_back([](Context& x) { return gap16.Layout(x); });
      parts.push_back(sectionLabel("Error"));
      parts.push_back([&](Context& x) { return c::KitLabel(x, th, errorSt, *o.LastError); });
    }
    std::vector<gui::FlexChild> items;
    items.reserve(parts.size());
    for (auto& p : parts) items.push_back(gui::Rigid(p));
    // Buttons keep their own width; the fact rows take the full one.
    Context loose = k;
    loose.Constraints.Min = {};
    return gui::Flex{gui::Axis::kVertical}.Layout(loose, items);
  };
  auto back = [&](Context& x) {
    Context loose = x;
    loose.Constraints.Min = {};
    return c::GhostButton(loose, th, backBtn_, "\u2190 Offline Orders");
  };
  auto scroll = [&](Context& k) {
    // The whole detail is one list item, so it scrolls as one piece, while the back button above
    // stays in place.
    return detailScroll_.Layout(k, 1, [&](Context& e, int) { return block(e); });
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(back), gui::Rigid(gui::Spacer{0, 12}), gui::Flexed(1, scroll)});
}

}  // namespace viza::ui::checkout
