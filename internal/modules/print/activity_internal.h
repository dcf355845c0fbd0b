// Pieces shared by the ledger's source files. Internal to the package.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/activity.h"

namespace viza::print {

// The columns of one row that the controls and the print path read.
struct Activity::Row {
  std::string queue;
  std::string status;
  std::string kind;
  std::string osRef;
  std::string printerAddress;
  std::string printerID;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> reviewedUntil;
  int64_t revision = 0;
};

// A row in the operating system's hands, as one monitor pass read it.
struct Activity::MonitorRow {
  std::string jobID;
  std::string kind;
  std::string status;
  std::string osRef;
  std::string printerAddress;
  base::Time createdAt{};
  base::Time updatedAt{};
  std::optional<std::string> reviewedUntil;
  int64_t revision = 0;
};

namespace internal {

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set);
// The first n Unicode code points of UTF-8 text.
std::string CutCodePoints(const std::string& s, size_t n);
// A staff review that still lets an old station ticket through at now.
bool ReviewValid(const std::optional<std::string>& reviewedUntil, base::Time now);
// kActivityJobNotFound naming the job.
base::Error NotFound(std::string_view jobID);
// The job table of a queue: receipt_jobs for "receipt", print_jobs otherwise.
std::string_view JobTable(std::string_view queue);

// One statement committed without a disk sync of its own: for the ledger's
// bookkeeping, whose loss at a power cut the next synced commit or the
// recovery at start settles.
template <class... A>
base::Status ExecDeferred(store::Store& db, const base::Context& ctx, std::string_view sql,
                          const A&... args) {
  return db.TxDeferred(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, sql, args...));
    return {};
  });
}

}  // namespace internal
}  // namespace viza::print
