// What a till's database still owes the cloud or a printer, so that nothing
// moves it (a change of data folder) while it would leave that work behind.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace viza::store {

struct Unsent {
  int64_t Sales = 0;      // captured offline, not taken by the cloud (failed ones too)
  int64_t PrintJobs = 0;  // receipts and labels not printed yet, or printed and not reported
  int64_t Voids = 0;      // cancellations not sent

  bool Any() const { return Sales + PrintJobs + Voids > 0; }
  // "2 offline sales, 1 print job and 1 cancellation"; "" when none.
  std::string Describe() const;
};

base::Result<Unsent> CountUnsent(const base::Context& ctx, Querier& db);

}  // namespace viza::store
