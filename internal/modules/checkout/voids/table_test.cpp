#include "internal/modules/checkout/voids/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace viza::checkout::voids::table_test {
namespace {

// The answers as a walk over every record gives them.
const VoidRecord* scanLatestForSale(const voidTable& t, std::string_view orderID,
                                    std::string_view number, std::string_view key) {
  const VoidRecord* best = nullptr;
  for (const auto& [_, r] : t) {
    if (r.Kind != kKindOrder) continue;
    bool match = (!orderID.empty() && (orderID == r.OrderID || orderID == r.Target.OrderID)) ||
                 (!number.empty() && (number == r.OrderNumber || number == r.Target.OrderNumber)) ||
                 (!key.empty() && key == r.OfflineKey);
    // A record of another order id is another sale, whatever number it shares.
    const bool otherOrder = !orderID.empty() && !(r.OrderID.empty() && r.Target.OrderID.empty()) &&
                            orderID != r.OrderID && orderID != r.Target.OrderID;
    if (match && !otherOrder && (best == nullptr || r.CreatedAt > best->CreatedAt)) best = &r;
  }
  return best;
}

std::vector<std::string> scanTab(const voidTable& t, std::string_view tabID) {
  std::vector<std::string> out;
  for (const auto& [crid, r] : t) {
    if (r.Kind == kKindTab && r.TabID == tabID) out.push_back(crid);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<const VoidRecord*>& rs) {
  std::vector<std::string> out;
  for (const VoidRecord* r : rs) out.push_back(r->ClientRequestID);
  return out;
}

// A few values each so that keys collide and move between records.
struct gen {
  std::mt19937 rng{42};
  std::string pick(std::initializer_list<const char*> from) {
    std::vector<const char*> v(from);
    return v[rng() % v.size()];
  }
  base::Time time() { return base::Time(std::chrono::seconds(1'760'000'000 + rng() % 6)); }
  VoidRecord record(std::string crid) {
    VoidRecord r;
    r.ClientRequestID = std::move(crid);
    r.Kind = pick({"order", "order", "tab"});
    r.OrderID = pick({"", "o1", "o2", "o3"});
    r.OrderNumber = pick({"", "101", "102"});
    r.OfflineKey = pick({"", "k1", "k2"});
    r.Target.OrderID = pick({"", "o1", "o4"});
    r.Target.OrderNumber = pick({"", "101", "103"});
    r.TabID = pick({"", "t1", "t2"});
    r.Phase = pick({"queued_request", "synced", "dismissed"});
    r.Status = pick({"", "completed", "failed", "pending_approval"});
    r.CreatedAt = time();
    return r;
  }
};

void expectAgrees(voidTable& t) {
  for (const char* o : {"", "o1", "o2", "o3", "o4"}) {
    for (const char* n : {"", "101", "102", "103"}) {
      for (const char* k : {"", "k1", "k2"}) {
        SCOPED_TRACE(std::string(o) + "|" + n + "|" + k);
        ASSERT_EQ(t.latestForSale(o, n, k), scanLatestForSale(t, o, n, k));
      }
    }
  }
  for (const char* tab : {"", "t1", "t2"}) {
    SCOPED_TRACE(tab);
    ASSERT_EQ(ids(t.forTab(tab)), scanTab(t, tab));
  }
  std::vector<const VoidRecord*> all;
  for (const auto& [_, r] : t) all.push_back(&r);
  std::sort(all.begin(), all.end(), [](const VoidRecord* a, const VoidRecord* b) {
    if (a->CreatedAt != b->CreatedAt) return a->CreatedAt > b->CreatedAt;
    return a->ClientRequestID > b->ClientRequestID;
  });
  ASSERT_EQ(ids(t.newestFirst()), ids(all));
  ASSERT_EQ(t.anyOpen(),
            std::any_of(t.begin(), t.end(), [](const auto& kv) { return kv.second.Open(); }));
}

// Every way a record changes (put, replace, keep on tryPut, a change through
// edit, erase) leaves the indexes giving what a walk over the records gives,
// whether or not a query ran in between.
TEST(VoidTable, IndexesAgreeWithAWalkAfterEveryKindOfChange) {
  gen g;
  voidTable t;
  for (int step = 0; step < 3000; ++step) {
    const std::string crid = "c" + std::to_string(g.rng() % 40);
    switch (g.rng() % 6) {
      case 0:
        t.put(g.record(crid));
        break;
      case 1:
        t.tryPut(g.record(crid));
        break;
      case 2:
        t.erase(crid);
        break;
      default:
        if (VoidRecord* r = t.edit(crid)) {
          // Sale keys, kind and times move; the record itself stays.
          VoidRecord fresh = g.record(crid);
          r->Kind = fresh.Kind;
          r->OrderID = fresh.OrderID;
          r->Target.OrderNumber = fresh.Target.OrderNumber;
          r->OfflineKey = fresh.OfflineKey;
          r->TabID = fresh.TabID;
          r->Phase = fresh.Phase;
          r->Status = fresh.Status;
          r->CreatedAt = fresh.CreatedAt;
        }
        break;
    }
    if (step % 7 == 0) {
      SCOPED_TRACE(step);
      ASSERT_NO_FATAL_FAILURE(expectAgrees(t));
    }
  }
  expectAgrees(t);
}

// The kept listing, patched change by change, gives the very copies a fresh
// listing gives, under either filter, whether a caller held the last list
// or not; a list a caller holds never changes under it.
TEST(VoidTable, KeptListingAgreesWithAFreshOneAfterEveryChange) {
  using shown = voidTable::shown;
  auto hideDismissed = [](const VoidRecord& r) {
    if (r.Phase == kPhaseDismissed) return shown::hidden;
    return r.Phase == kPhaseQueuedRequest ? shown::held : shown::plain;
  };
  auto hideTabs = [](const VoidRecord& r) {
    return r.Kind == kKindTab ? shown::hidden : shown::plain;
  };
  gen g;
  voidTable t;
  for (int i = 0; i < 60; ++i) t.put(g.record("c" + std::to_string(i)));
  bool tabsHidden = false;
  SharedRecords held;
  std::vector<SharedRecord> heldWas;
  for (int step = 0; step < 2000; ++step) {
    SCOPED_TRACE(step);
    const std::string crid = "c" + std::to_string(g.rng() % 80);
    switch (g.rng() % 5) {
      case 0:
        t.put(g.record(crid));
        break;
      case 1:
        t.erase(crid);
        break;
      default:
        if (VoidRecord* r = t.edit(crid)) {
          VoidRecord fresh = g.record(crid);
          r->Kind = fresh.Kind;
          r->Phase = fresh.Phase;
          r->CreatedAt = fresh.CreatedAt;
        }
        break;
    }
    if (g.rng() % 3 != 0) continue;
    const bool switchFilter = g.rng() % 10 == 0;
    if (switchFilter) tabsHidden = !tabsHidden;
    std::function<shown(const VoidRecord&)> show = hideDismissed;
    if (tabsHidden) show = hideTabs;
    const SharedRecords got = t.listed(show, !switchFilter);
    ASSERT_EQ(*got, t.shared(show));
    if (held != nullptr) {
      ASSERT_EQ(*held, heldWas);
    }
    if (g.rng() % 4 == 0) {
      held = got;
      heldWas = *got;
    } else if (g.rng() % 2 == 0) {
      held = nullptr;
    }
  }
}

}  // namespace
}  // namespace viza::checkout::voids::table_test
