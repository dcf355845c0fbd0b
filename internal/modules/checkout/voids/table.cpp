/*
 * Holds the void records by request id and answers lookups by sale, tab, age and openness from
 * indexes that are brought up to date late. Writers only mark an id as dirty; catchUp, called
 * first by each reader of the indexes, takes the marked records out and enters them again as they
 * now stand. It also notes what changed since the last shared list, so that listed can patch that
 * list instead of building it anew. The table takes no lock of its own, so callers must hold one
 * around it and around the pointers it returns.
 */
#include "internal/modules/checkout/voids/table.h"

#include <algorithm>

namespace viza::checkout::voids {
namespace {

// An empty key is not entered, or records without a number would all be found as one sale.
void addPosting(std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& postings,
                const std::string& key, const std::string& crid) {
  if (!key.empty()) postings[key].insert(crid);
}

void removePosting(std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& postings,
                   const std::string& key, const std::string& crid) {
  auto it = postings.find(key);
  if (it == postings.end()) return;
  it->second.erase(crid);
  // A key with no records left is dropped, so the index does not grow with old keys.
  if (it->second.empty()) postings.erase(it);
}

// The distinct non-empty values among two fields.
std::vector<std::string> distinct(const std::string& a, const std::string& b) {
  std::vector<std::string> out;
  if (!a.empty()) out.push_back(a);
  if (!b.empty() && b != a) out.push_back(b);
  return out;
}

}  // namespace

// Needs no catching up, as it reads the records themselves and not an index.
const VoidRecord* voidTable::find(std::string_view crid) const {
  auto it = records_.find(crid);
  return it == records_.end() ? nullptr : &it->second;
}

VoidRecord* voidTable::edit(std::string_view crid) {
  auto it = records_.find(crid);
  if (it == records_.end()) return nullptr;
  // Marked before the caller changes anything, so the pointer must be used before the next indexed
  // read. A change made through it after that read goes unseen by the indexes until the id is
  // marked again.
  dirty_.insert(it->first);
  return &it->second;
}

VoidRecord& voidTable::put(VoidRecord r) {
  // The key is copied out first, because the record is moved in the same call that needs it.
  std::string key = r.ClientRequestID;
  dirty_.insert(key);
  auto [it, _] = records_.insert_or_assign(std::move(key), std::move(r));
  return it->second;
}

bool voidTable::tryPut(VoidRecord r) {
  std::string key = r.ClientRequestID;
  auto [it, inserted] = records_.try_emplace(std::move(key), std::move(r));
  // A record already present is left as it was, so there is nothing to index again.
  if (inserted) dirty_.insert(it->first);
  return inserted;
}

void voidTable::erase(std::string_view crid) {
  auto it = records_.find(crid);
  if (it == records_.end()) return;
  // Out of the indexes now: a marked id whose record is gone is only taken out.
  dirty_.insert(it->first);
  // Until the next catchUp the index entry still points at this record, which is why no index may
  // be read without catching up.
  records_.erase(it);
}

void voidTable::unindex(const std::string& crid) {
  auto it = indexed_.find(crid);
  if (it == indexed_.end()) return;
  // Works from the keys noted at indexing time: the record may since have changed its order id or
  // number, and the old entries would not be found from the new values.
  const indexed& old = it->second;
  for (const auto& k : old.orderIDs) removePosting(byOrderID_, k, crid);
  for (const auto& k : old.numbers) removePosting(byNumber_, k, crid);
  removePosting(byOffline_, old.offlineKey, crid);
  if (old.tab) removePosting(byTab_, old.tabID, crid);
  // Goes before the entry itself is erased below, since byCreated_ holds a pointer to that entry.
  byCreated_.erase({old.created, crid});
  if (old.open) open_.erase(crid);
  indexed_.erase(it);
}

// Expects the id to be out of the indexes already, as catchUp makes sure. An order is entered
// under both its own and its target's id and number, once where they are equal; a tab is entered
// under its tab id alone.
void voidTable::index(const std::string& crid, const VoidRecord& r) {
  indexed in;
  in.created = r.CreatedAt;
  if (r.Kind == kKindOrder) {
    in.orderIDs = distinct(r.OrderID, r.Target.OrderID);
    in.numbers = distinct(r.OrderNumber, r.Target.OrderNumber);
    in.offlineKey = r.OfflineKey;
  } else if (r.Kind == kKindTab) {
    in.tab = true;
    in.tabID = r.TabID;
  }
  in.open = r.Open();
  for (const auto& k : in.orderIDs) addPosting(byOrderID_, k, crid);
  for (const auto& k : in.numbers) addPosting(byNumber_, k, crid);
  addPosting(byOffline_, in.offlineKey, crid);
  // A tab's id may be empty (an adopted void of a tab this till never had).
  if (in.tab) byTab_[in.tabID].insert(crid);
  if (in.open) open_.insert(crid);
  in.record = &r;
  // The new entry starts without shared copies, so a changed record is cloned afresh the next time
  // it is listed.
  auto [it, _] = indexed_.insert_or_assign(crid, std::move(in));
  byCreated_.insert_or_assign({it->second.created, crid}, &it->second);
}

void voidTable::catchUp() {
  // With nothing marked the generation stays put, so an unchanged number means that no record was
  // marked in between.
  if (dirty_.empty()) return;
  for (const std::string& crid : dirty_) {
    if (box_ != nullptr) {
      auto was = indexed_.find(crid);
      // The first change since the listing tells where the record stood.
      changedSinceListed_.try_emplace(
          crid, was == indexed_.end() ? std::nullopt : std::optional(was->second.created));
    }
    // Out and in again in all cases; a record that was erased is only taken out.
    unindex(crid);
    if (const VoidRecord* r = find(crid)) index(crid, *r);
  }
  dirty_.clear();
  ++generation_;
}

// Gathers the records that match any of the three keys, drops those of another order and returns
// the newest, or null when none is left.
const VoidRecord* voidTable::latestForSale(std::string_view orderID, std::string_view orderNumber,
                                           std::string_view offlineKey) {
  catchUp();
  // Sorted by id, so that of equal times the smaller id wins.
  std::set<std::string_view> candidates;
  auto gather = [&](const Postings& postings, std::string_view key) {
    if (key.empty()) return;
    auto it = postings.find(key);
    if (it == postings.end()) return;
    candidates.insert(it->second.begin(), it->second.end());
  };
  gather(byOrderID_, orderID);
  gather(byNumber_, orderNumber);
  gather(byOffline_, offlineKey);
  // A number or key met by a record of another order id is not this sale: order
  // numbers come round again after a cloud restart.
  auto otherOrder = [&](const VoidRecord& r) {
    if (orderID.empty()) return false;
    if (r.OrderID.empty() && r.Target.OrderID.empty()) return false;
    // Asked for o2 with number 1001, a record of o1 under 1001 is dropped. A record with no order
    // id at all is kept, since its number or key is all there is to go by.
    return r.OrderID != orderID && r.Target.OrderID != orderID;
  };
  const VoidRecord* best = nullptr;
  for (std::string_view crid : candidates) {
    const VoidRecord* r = find(crid);
    if (r == nullptr || otherOrder(*r)) continue;
    if (best == nullptr || r->CreatedAt > best->CreatedAt) best = r;
  }
  return best;
}

// An empty id is a real key here and finds the tab voids that were stored without one.
std::vector<const VoidRecord*> voidTable::forTab(std::string_view tabID) {
  catchUp();
  std::vector<const VoidRecord*> out;
  auto it = byTab_.find(tabID);
  if (it == byTab_.end()) return out;
  for (const std::string& crid : it->second) {
    if (const VoidRecord* r = find(crid)) out.push_back(r);
  }
  return out;
}

std::vector<const VoidRecord*> voidTable::newestFirst() {
  catchUp();
  std::vector<const VoidRecord*> out;
  out.reserve(byCreated_.size());
  for (auto it = byCreated_.rbegin(); it != byCreated_.rend(); ++it) {
    out.push_back(it->second->record);
  }
  return out;
}

// Clones a record at most once for each way of showing it. Later lists share that copy until the
// record is indexed again.
SharedRecord& voidTable::copyOf(indexed& in, bool held) {
  SharedRecord& copy = held ? in.held : in.plain;
  if (copy == nullptr) {
    VoidRecord c = in.record->clone();
    c.Held = held;
    copy = std::make_shared<const VoidRecord>(std::move(c));
  }
  return copy;
}

std::vector<SharedRecord> voidTable::shared(const std::function<shown(const VoidRecord&)>& show) {
  catchUp();
  std::vector<SharedRecord> out;
  out.reserve(byCreated_.size());
  for (auto it = byCreated_.rbegin(); it != byCreated_.rend(); ++it) {
    indexed& in = *it->second;
    const shown how = show(*in.record);
    if (how == shown::hidden) continue;
    out.push_back(copyOf(in, how == shown::held));
  }
  return out;
}

namespace {

// Newest first, equal times by id descending: the order of shared.
struct newerFirst {
  bool operator()(const SharedRecord& a, const std::pair<base::Time, std::string_view>& key) const {
    // With equal times, id b stands before id a. This must match the backward walk in shared, or
    // the searches in listed would look in the wrong place.
    if (a->CreatedAt != key.first) return a->CreatedAt > key.first;
    return a->ClientRequestID > key.second;
  }
};

}  // namespace

// Counts one holder of the list for as long as the lease lives; listed patches in place only when
// the count is zero.
voidTable::listLease::listLease(std::shared_ptr<listBox> b) : box(std::move(b)) {
  box->holders.fetch_add(1, std::memory_order_relaxed);
}

voidTable::listLease::~listLease() { box->holders.fetch_sub(1, std::memory_order_release); }

SharedRecords voidTable::lease() {
  auto l = std::make_shared<listLease>(box_);
  // The returned pointer shows the list but owns the lease, so the count falls when the caller's
  // last copy goes.
  return SharedRecords(l, &l->box->list);
}

// Pass sameShow as true only when show would judge unchanged records as it did for the kept list,
// because a patch asks it about the changed ones alone.
SharedRecords voidTable::listed(const std::function<shown(const VoidRecord&)>& show,
                                bool sameShow) {
  catchUp();
  const bool kept = box_ != nullptr && sameShow;
  if (kept && changedSinceListed_.empty()) return lease();
  // Patched only when no caller can be reading the list (a holder lets go
  // with a release, seen here with an acquire), and only for a few changes.
  if (kept && box_->holders.load(std::memory_order_acquire) == 0 &&
      changedSinceListed_.size() <= std::max<size_t>(16, records_.size() / 8)) {
    std::vector<SharedRecord>& list = box_->list;
    for (const auto& [crid, was] : changedSinceListed_) {
      // The old time is needed to find the old place, as the record's own time may have changed
      // since. No old time means the record was not indexed when the list was made.
      if (was) {
        auto it = std::lower_bound(list.begin(), list.end(),
                                   std::pair{*was, std::string_view(crid)}, newerFirst());
        // The search gives only the place where the record would stand; one that was hidden is not
        // there, and its neighbour must not be erased.
        if (it != list.end() && (*it)->CreatedAt == *was && (*it)->ClientRequestID == crid) {
          list.erase(it);
        }
      }
      auto in = indexed_.find(crid);
      if (in == indexed_.end()) continue;
      const shown how = show(*in->second.record);
      if (how == shown::hidden) continue;
      auto at =
          std::lower_bound(list.begin(), list.end(),
                           std::pair{in->second.created, std::string_view(crid)}, newerFirst());
      list.insert(at, copyOf(in->second, how == shown::held));
    }
    changedSinceListed_.clear();
    return lease();
  }
  // A new box leaves the old list untouched for callers still reading it; the last of their leases
  // frees it.
  auto box = std::make_shared<listBox>();
  box->list = shared(show);
  box_ = std::move(box);
  changedSinceListed_.clear();
  return lease();
}

uint64_t voidTable::generation() {
  // Catches up first, so that changes still waiting are counted in the number returned.
  catchUp();
  return generation_;
}

bool voidTable::anyOpen() {
  catchUp();
  return !open_.empty();
}

}  // namespace viza::checkout::voids
