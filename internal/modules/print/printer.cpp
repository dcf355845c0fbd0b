/*
 * Keeps printers as rows of the printers table and their paper profiles as JSON text in settings.
 * Reads of whole printers select kColumns and pass through ScanPrinter, while writes bind their
 * values into SQL. The registration hash follows an order: Save empties it, SetRegistered stores a
 * new one with the server id, and the clearing methods empty it again. Count is the one method
 * with state in memory: it keeps its result with the store's change number and queries again once
 * that number has moved.
 */
#include "internal/modules/print/printer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/textform.h"
#include "internal/modules/print/sqlrow.h"
#include "internal/store/settings.h"

namespace viza::print {
namespace {

// The order has to match the arguments of row.Scan in ScanPrinter, since values are paired by
// position. registration_hash is not among them; RegistrationHash reads it alone.
constexpr std::string_view kColumns =
    "id, server_id, name, driver, address, printer_type, label_width_mm, label_height_mm, dpi, "
    "default_layout, has_cutter, station_id, is_default, status, last_error, last_seen, "
    "created_at";

base::Error NotFound(std::string_view id) {
  return base::Error(fmt::format("printer {} not found", base::Quote(id)));
}

// Needs the extended code: the primary SQLITE_CONSTRAINT also covers unique, not-null and check
// failures, which Delete must not report as remaining label jobs.
bool IsForeignKeyViolation(const base::Error& err) {
  const store::SQLiteError* e = base::As<store::SQLiteError>(err);
  return e != nullptr && e->ExtendedCode == SQLITE_CONSTRAINT_FOREIGNKEY;
}

// Takes NULLs in through optionals and replaces them with plain values: a NULL dpi becomes 0, a
// NULL status an empty string. ServerID, StationID and LastError stay optional in Printer, so
// there NULL remains distinct from empty.
template <class R>
base::Status ScanPrinter(const R& row, Printer& p) {
  std::optional<double> width, height;
  std::optional<int64_t> dpi;
  std::optional<std::string> layout, status, type, lastSeen, createdAt;
  std::optional<bool> cutter, isDefault;
  BASE_TRY(row.Scan(p.ID, p.ServerID, p.Name, p.Driver, p.Address, type, width, height, dpi, layout,
                    cutter, p.StationID, isDefault, status, p.LastError, lastSeen, createdAt));
  p.Type = type.value_or("");
  p.LabelWidthMM = width.value_or(0);
  p.LabelHeightMM = height.value_or(0);
  p.DPI = static_cast<int>(dpi.value_or(0));
  p.DefaultLayout = layout.value_or("");
  p.HasCutter = cutter.value_or(false);
  p.IsDefault = isDefault.value_or(false);
  p.Status = status.value_or("");
  p.LastSeen = internal::ReadOptionalTime(lastSeen);
  p.CreatedAt = internal::ReadTime(createdAt);
  return {};
}

// A number member of a stored profile; absent members keep the value.
base::Status ReadNumber(const nlohmann::json& obj, std::string_view key, double& out) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) {
    return base::Error(fmt::format("decode receipt config: {} is not a number", key));
  }
  out = v->get<double>();
  return {};
}

}  // namespace

std::string ReceiptConfigKey(std::string_view printerID) {
  return "receipt_printer:" + std::string(printerID);
}

// The where text is pasted into the SQL, so it has to be fixed text with ? marks, and the values
// belong in args. One row that fails to scan fails the whole list.
base::Result<std::vector<Printer>> PrinterRepo::list(const base::Context& ctx,
                                                     std::string_view where, store::Args args,
                                                     std::string_view errPrefix) {
  std::string sql = fmt::format("SELECT {} FROM printers {} ORDER BY name", kColumns, where);
  auto rows = store_.QueryArgs(ctx, sql, args);
  if (!rows.ok()) return base::Wrap(rows.error(), errPrefix);
  std::vector<Printer> out;
  while (rows->Next()) {
    Printer p;
    base::Status st = ScanPrinter(*rows, p);
    if (!st.ok()) {
      rows->Close();
      return st.error();
    }
    out.push_back(std::move(p));
  }
  // Next also returns false when a step fails; without this check a broken read would pass for a
  // shorter list.
  BASE_TRY(rows->Err());
  return out;
}

base::Result<std::vector<Printer>> PrinterRepo::List(const base::Context& ctx) {
  return list(ctx, "", {}, "list printers");
}

PrinterRepo::PrinterRepo(store::Store& store)
    : store_(store), changes_(store.RowChanges("printers")) {}

base::Result<int64_t> PrinterRepo::Count(const base::Context& ctx) {
  // Taken before the read: a change made meanwhile leaves the kept count
  // behind the store's, so the next call reads again.
  const uint64_t at = changes_ != nullptr ? changes_->load(std::memory_order_acquire) : 0;
  if (changes_ != nullptr) {
    std::lock_guard lk(count_->mu);
    if (count_->known && count_->at == at) return count_->n;
  }
  int64_t n = 0;
  base::Status st = store_.QueryRow(ctx, "SELECT COUNT(*) FROM printers").Scan(n);
  if (!st.ok()) return base::Wrap(st.error(), "count printers");
  if (changes_ != nullptr) {
    std::lock_guard lk(count_->mu);
    // The query runs outside the lock, so results can arrive out of order. If this thread read at
    // change 5 and another has already kept a count for change 6, the newer one stays; overwriting
    // it would cost the next call a needless read.
    if (!count_->known || at >= count_->at) {
      count_->known = true;
      count_->at = at;
      count_->n = n;
    }
  }
  return n;
}

base::Result<std::vector<Printer>> PrinterRepo::ListByType(const base::Context& ctx,
                                                           std::string_view type) {
  const store::Value args[] = {store::Value(type)};
  return list(ctx, "WHERE printer_type = ? OR printer_type = 'both'", args,
              "list printers by type");
}

base::Result<Printer> PrinterRepo::Get(const base::Context& ctx, std::string_view id) {
  Printer p;
  base::Status st = ScanPrinter(
      store_.QueryRow(ctx, fmt::format("SELECT {} FROM printers WHERE id = ?", kColumns), id), p);
  if (base::Is(st, store::kNoRows)) return NotFound(id);
  if (!st.ok()) return base::Wrap(st.error(), "get printer");
  return p;
}

// The same text may be one printer's id and another's server_id. The CASE ranks the local match 0
// and the other 1, and LIMIT 1 keeps the first, so the local id wins however the rows are stored.
base::Result<Printer> PrinterRepo::GetByAnyID(const base::Context& ctx, std::string_view id) {
  Printer p;
  base::Status st = ScanPrinter(
      store_.QueryRow(ctx,
                      fmt::format("SELECT {} FROM printers WHERE id = ? OR server_id = ? "
                                  "ORDER BY CASE WHEN id = ? THEN 0 ELSE 1 END LIMIT 1",
                                  kColumns),
                      id, id, id),
      p);
  if (base::Is(st, store::kNoRows)) {
    return base::Error(fmt::format("printer {} not found (neither local id nor server_id matched)",
                                   base::Quote(id)));
  }
  if (!st.ok()) return base::Wrap(st.error(), "get printer");
  return p;
}

// The filled-in ID and Type go back into p, so the caller can use p.ID at once. p.CreatedAt is
// neither read nor set: an insert takes the database's current time, and the update list leaves
// created_at out.
base::Status PrinterRepo::Save(const base::Context& ctx, Printer& p) {
  if (p.ID.empty()) p.ID = base::NewUUID();
  if (p.Type.empty()) p.Type = std::string(kPrinterTypeLabel);
  std::optional<std::string> lastSeen;
  if (p.LastSeen)
    lastSeen =
        base::FormatRFC3339In(*p.LastSeen, base::TimeZone::Local(), base::TimeFraction::kTrimmed);
  // An upsert rather than a replace: replacing would delete the row first,
  // which the label jobs' foreign key refuses once the printer has printed.
  auto r = store_.Exec(
      ctx,
      "INSERT INTO printers (id, server_id, name, driver, address, printer_type, label_width_mm, "
      "label_height_mm, dpi, default_layout, has_cutter, station_id, is_default, status, "
      "last_error, last_seen, created_at, registration_hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), '') "
      "ON CONFLICT(id) DO UPDATE SET server_id = excluded.server_id, name = excluded.name, "
      "driver = excluded.driver, address = excluded.address, "
      "printer_type = excluded.printer_type, label_width_mm = excluded.label_width_mm, "
      "label_height_mm = excluded.label_height_mm, dpi = excluded.dpi, "
      "default_layout = excluded.default_layout, has_cutter = excluded.has_cutter, "
      "station_id = excluded.station_id, is_default = excluded.is_default, "
      "status = excluded.status, last_error = excluded.last_error, "
      "last_seen = excluded.last_seen, registration_hash = ''",
      p.ID, p.ServerID, p.Name, p.Driver, p.Address, p.Type, p.LabelWidthMM, p.LabelHeightMM, p.DPI,
      p.DefaultLayout, p.HasCutter, p.StationID, p.IsDefault, p.Status, p.LastError, lastSeen);
  if (!r.ok()) return base::Wrap(r.error(), "save printer");
  return {};
}

// Leaves the check for label jobs to the foreign key, so no job can slip in between a check and
// the delete.
base::Status PrinterRepo::Delete(const base::Context& ctx, std::string_view id) {
  auto r = store_.Exec(ctx, "DELETE FROM printers WHERE id = ?", id);
  if (!r.ok()) {
    if (IsForeignKeyViolation(r.error())) {
      return base::WrapWithText(
          kPrinterHasJobs,
          fmt::format("delete printer: printer {} still has label jobs", base::Quote(id)));
    }
    return base::Wrap(r.error(), "delete printer");
  }
  if (r->RowsAffected == 0) return NotFound(id);
  return {};
}

// Clears the flag on printers competing for the same kind, then sets it on this one. Both updates
// share a transaction, so an error after the clearing undoes it.
base::Status PrinterRepo::SetDefault(const base::Context& ctx, std::string_view id) {
  return store_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    std::string type;
    base::Status st =
        tx.QueryRow(ctx, "SELECT printer_type FROM printers WHERE id = ?", id).Scan(type);
    if (base::Is(st, store::kNoRows)) return NotFound(id);
    BASE_TRY(st);
    std::string_view clear;
    // A "both" printer prints labels too, so it loses its flag here, while a receipt-only default
    // keeps its own.
    if (type == kPrinterTypeLabel) {
      clear = "UPDATE printers SET is_default = FALSE WHERE printer_type IN ('label', 'both')";
    } else if (type == kPrinterTypeReceipt) {
      clear = "UPDATE printers SET is_default = FALSE WHERE printer_type IN ('receipt', 'both')";
    } else {
      clear = "UPDATE printers SET is_default = FALSE";
    }
    BASE_TRY(tx.Exec(ctx, clear));
    BASE_ASSIGN_OR_RETURN(store::ExecResult set,
                          tx.Exec(ctx, "UPDATE printers SET is_default = TRUE WHERE id = ?", id));
    // Without this the transaction would commit with the old defaults cleared and no new one set.
    if (set.RowsAffected == 0) return NotFound(id);
    return {};
  });
}

// An empty status.Error goes through NullIfEmpty, so a printer that has recovered no longer shows
// its old error.
base::Status PrinterRepo::UpdateStatus(const base::Context& ctx, std::string_view id,
                                       const drivers::PrinterStatus& status) {
  auto r = store_.Exec(
      ctx, "UPDATE printers SET status = ?, last_error = ?, last_seen = ? WHERE id = ?",
      status.Online ? "online" : "offline", internal::NullIfEmpty(status.Error),
      base::FormatRFC3339In(status.LastSeen, base::TimeZone::Local(), base::TimeFraction::kTrimmed),
      id);
  if (!r.ok()) return base::Wrap(r.error(), "update printer status");
  return {};
}

// For an unknown id the wrapped error still matches store::kNoRows, unlike the one from Get.
base::Result<std::string> PrinterRepo::RegistrationHash(const base::Context& ctx,
                                                        std::string_view id) {
  std::string hash;
  base::Status st =
      store_.QueryRow(ctx, "SELECT registration_hash FROM printers WHERE id = ?", id).Scan(hash);
  if (!st.ok()) return base::Wrap(st.error(), "get printer registration hash");
  return hash;
}

// Call it after Save, which empties the hash and writes the server id held in its Printer. Saving
// a copy read before this call would put the old server id back.
base::Status PrinterRepo::SetRegistered(const base::Context& ctx, std::string_view id,
                                        std::string_view serverID, std::string_view hash) {
  auto r = store_.Exec(ctx, "UPDATE printers SET server_id = ?, registration_hash = ? WHERE id = ?",
                       serverID, hash, id);
  if (!r.ok()) return base::Wrap(r.error(), "set printer registration");
  return {};
}

base::Status PrinterRepo::ClearRegistrationHashes(const base::Context& ctx) {
  auto r = store_.Exec(ctx, "UPDATE printers SET registration_hash = ''");
  if (!r.ok()) return base::Wrap(r.error(), "clear printer registrations");
  return {};
}

// Each id is a statement of its own, so an error on the third leaves the first two cleared. An
// empty list changes nothing, and an id no printer has is no error.
base::Status PrinterRepo::ClearRegistrationHashesFor(const base::Context& ctx,
                                                     const std::vector<std::string>& serverIDs) {
  for (const std::string& sid : serverIDs) {
    auto r =
        store_.Exec(ctx, "UPDATE printers SET registration_hash = '' WHERE server_id = ?", sid);
    if (!r.ok()) return base::Wrap(r.error(), "clear printer registration");
  }
  return {};
}

// Config is a complete profile on every path: the stored one after all checks, or the caller's
// defaults, not a mix of both.
ReceiptConfigResult PrinterRepo::ReceiptConfig(const base::Context& ctx, std::string_view id,
                                               const print::ReceiptConfig& defaults) {
  base::Result<std::optional<std::string>> value =
      store::Settings(store_).GetString(ctx, ReceiptConfigKey(id));
  if (!value.ok()) return {defaults, value.error()};
  if (!value->has_value()) return {defaults, {}};

  auto parsed = base::ParseJSON(**value);
  if (!parsed.ok()) return {defaults, parsed.error()};
  if (!parsed->is_object()) {
    return {defaults, base::Error("decode receipt config: not a JSON object")};
  }
  // Members missing from the JSON take ReceiptConfig's own initial values, not those of defaults.
  // With {"DPI":300} stored, the other four come from here.
  print::ReceiptConfig cfg{};
  double dpi = cfg.DPI;
  for (auto [key, out] : {std::pair<std::string_view, double*>{"PaperWidthMM", &cfg.PaperWidthMM},
                          {"PrintableWidthMM", &cfg.PrintableWidthMM},
                          {"DPI", &dpi},
                          {"MarginMM", &cfg.MarginMM},
                          {"LogoMaxHeightMM", &cfg.LogoMaxHeightMM}}) {
    base::Status rd = ReadNumber(*parsed, key, *out);
    if (!rd.ok()) return {defaults, rd};
  }
  // 203.0 passes, while 203.5 differs from its floor of 203 and is refused. The bound keeps the
  // cast to int in range and also catches an infinity, which equals its own floor.
  if (dpi != std::floor(dpi) || !(std::fabs(dpi) < 1e9)) {
    return {defaults, base::Error("decode receipt config: DPI is not an integer")};
  }
  cfg.DPI = static_cast<int>(dpi);
  if (base::Status v = ValidateReceiptConfig(cfg); !v.ok()) return {defaults, v};
  return {cfg, {}};
}

base::Status PrinterRepo::SaveReceiptConfig(const base::Context& ctx, std::string_view id,
                                            const print::ReceiptConfig& cfg) {
  if (id.empty()) return base::Error("printer required");
  // Comes before the formatting, so a NaN is reported as an invalid profile rather than as a
  // formatting failure.
  BASE_TRY(ValidateReceiptConfig(cfg));
  BASE_ASSIGN_OR_RETURN(std::string paper, base::FormatJSONNumber(cfg.PaperWidthMM));
  BASE_ASSIGN_OR_RETURN(std::string printable, base::FormatJSONNumber(cfg.PrintableWidthMM));
  BASE_ASSIGN_OR_RETURN(std::string margin, base::FormatJSONNumber(cfg.MarginMM));
  BASE_ASSIGN_OR_RETURN(std::string logo, base::FormatJSONNumber(cfg.LogoMaxHeightMM));
  // Doubled braces are fmt's escape for literal ones. The member names have to stay those that
  // ReceiptConfig looks up, or a saved value would be ignored on reading.
  std::string json = fmt::format(
      R"({{"PaperWidthMM":{},"PrintableWidthMM":{},"DPI":{},"MarginMM":{},"LogoMaxHeightMM":{}}})",
      paper, printable, cfg.DPI, margin, logo);
  return store::Settings(store_).SetString(ctx, ReceiptConfigKey(id), json);
}

}  // namespace viza::print
