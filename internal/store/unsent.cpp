/*
 * Counts rows still in an unfinished state across four tables and words the totals for a person.
 * CountUnsent runs its queries one after another through the given Querier, and a failed one ends
 * the call with an error that names the step. Describe then joins the nonzero counts into one
 * phrase.
 */
#include "internal/store/unsent.h"

#include <vector>

namespace viza::store {

namespace {

std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string Unsent::Describe() const {
  std::vector<std::string> parts;
  if (Sales > 0) parts.push_back(counted(Sales, "offline sale", "offline sales"));
  if (PrintJobs > 0) parts.push_back(counted(PrintJobs, "print job", "print jobs"));
  if (Voids > 0) parts.push_back(counted(Voids, "cancellation", "cancellations"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // With three parts, i = 1 puts ", " in front and i = 2 puts " and "; with two parts only " and
    // " is used.
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

base::Result<Unsent> CountUnsent(const base::Context& ctx, Querier& db) {
  Unsent u;
  BASE_TRY_WRAP(
      db.QueryRow(ctx,
                  "SELECT COUNT(*) FROM offline_orders WHERE status IN ('queued', 'syncing', "
                  "'failed')")
          .Scan(u.Sales),
      "count unsent sales");
  // Receipts and labels sit in separate tables, so each gets its own count. A receipt with status
  // 'printed' counts only while its source is 'local' and synced_at is null.
  int64_t receipts = 0, labels = 0;
  BASE_TRY_WRAP(db.QueryRow(ctx,
                            "SELECT COUNT(*) FROM receipt_jobs WHERE status IN ('queued', "
                            "'rendering', 'printing', 'retrying', 'held') OR (synced_at IS NULL "
                            "AND source = 'local' AND status = 'printed')")
                    .Scan(receipts),
                "count unsent receipts");
  BASE_TRY_WRAP(db.QueryRow(ctx,
                            "SELECT COUNT(*) FROM print_jobs WHERE status IN ('pending', "
                            "'rendering', 'printing', 'retrying', 'held')")
                    .Scan(labels),
                "count unsent labels");
  u.PrintJobs = receipts + labels;
  BASE_TRY_WRAP(db.QueryRow(ctx,
                            "SELECT COUNT(*) FROM order_voids WHERE phase IN ('sending', "
                            "'queued_request', 'queued_offline', 'stranded')")
                    .Scan(u.Voids),
                "count unsent cancellations");
  return u;
}

}  // namespace viza::store
