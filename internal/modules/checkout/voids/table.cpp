#include "internal/modules/checkout/voids/table.h"

namespace viza::checkout::voids {
namespace {

void addPosting(std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& postings,
                const std::string& key, const std::string& crid) {
  if (!key.empty()) postings[key].insert(crid);
}

void removePosting(std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& postings,
                   const std::string& key, const std::string& crid) {
  auto it = postings.find(key);
  if (it == postings.end()) return;
  it->second.erase(crid);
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

const VoidRecord* voidTable::find(std::string_view crid) const {
  auto it = records_.find(crid);
  return it == records_.end() ? nullptr : &it->second;
}

VoidRecord* voidTable::edit(std::string_view crid) {
  auto it = records_.find(crid);
  if (it == records_.end()) return nullptr;
  dirty_.insert(it->first);
  return &it->second;
}

VoidRecord& voidTable::put(VoidRecord r) {
  std::string key = r.ClientRequestID;
  dirty_.insert(key);
  auto [it, _] = records_.insert_or_assign(std::move(key), std::move(r));
  return it->second;
}

bool voidTable::tryPut(VoidRecord r) {
  std::string key = r.ClientRequestID;
  auto [it, inserted] = records_.try_emplace(std::move(key), std::move(r));
  if (inserted) dirty_.insert(it->first);
  return inserted;
}

void voidTable::erase(std::string_view crid) {
  auto it = records_.find(crid);
  if (it == records_.end()) return;
  // Out of the indexes now: a marked id whose record is gone is only taken out.
  dirty_.insert(it->first);
  records_.erase(it);
}

void voidTable::unindex(const std::string& crid) {
  auto it = indexed_.find(crid);
  if (it == indexed_.end()) return;
  const indexed& old = it->second;
  for (const auto& k : old.orderIDs) removePosting(byOrderID_, k, crid);
  for (const auto& k : old.numbers) removePosting(byNumber_, k, crid);
  removePosting(byOffline_, old.offlineKey, crid);
  if (old.tab) removePosting(byTab_, old.tabID, crid);
  byCreated_.erase({old.created, crid});
  if (old.open) open_.erase(crid);
  indexed_.erase(it);
}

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
  auto [it, _] = indexed_.insert_or_assign(crid, std::move(in));
  byCreated_.insert_or_assign({it->second.created, crid}, &it->second);
}

void voidTable::catchUp() {
  if (dirty_.empty()) return;
  for (const std::string& crid : dirty_) {
    unindex(crid);
    if (const VoidRecord* r = find(crid)) index(crid, *r);
  }
  dirty_.clear();
  ++generation_;
}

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

std::vector<SharedRecord> voidTable::shared(const std::function<shown(const VoidRecord&)>& show) {
  catchUp();
  std::vector<SharedRecord> out;
  out.reserve(byCreated_.size());
  for (auto it = byCreated_.rbegin(); it != byCreated_.rend(); ++it) {
    indexed& in = *it->second;
    const shown how = show(*in.record);
    if (how == shown::hidden) continue;
    const bool held = how == shown::held;
    SharedRecord& copy = held ? in.held : in.plain;
    if (copy == nullptr) {
      VoidRecord c = in.record->clone();
      c.Held = held;
      copy = std::make_shared<const VoidRecord>(std::move(c));
    }
    out.push_back(copy);
  }
  return out;
}

uint64_t voidTable::generation() {
  catchUp();
  return generation_;
}

bool voidTable::anyOpen() {
  catchUp();
  return !open_.empty();
}

}  // namespace viza::checkout::voids
