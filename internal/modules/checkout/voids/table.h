// voidTable holds the void manager's records by client request id, with the
// indexes its screen queries read: sale keys, tab, creation order and the
// open records. A till keeps thousands of records and the screens ask on
// every frame, so no query walks them all.
//
// Every change goes through put, tryPut, edit or erase. edit hands out the
// record to change and marks it; the indexes catch up with every marked
// record at the next indexed read, so a change made through the pointer is
// never missed as long as no indexed read comes between the edit and the
// change (a change after one takes a fresh edit). Pointers stay valid until
// that record is erased.
//
// shared hands out read-only copies for the screens: each record's copy is
// made when first asked for and kept until the record changes, so a listing
// of thousands of records copies only the ones that changed. listed keeps
// its last list and, once no caller holds it any more, patches it in place
// with the records that changed since, so a listing after a change costs
// those records and a move of the list's pointers.
//
// Thread-safety: none; the manager calls it with mu_ held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/modules/checkout/voids/record.h"

namespace viza::checkout::voids {

class voidTable {
 public:
  using Map = std::map<std::string, VoidRecord, std::less<>>;

  const VoidRecord* find(std::string_view crid) const;
  // The record to change, marked for the indexes; null when absent.
  VoidRecord* edit(std::string_view crid);
  // Inserts or replaces the record under its client request id.
  VoidRecord& put(VoidRecord r);
  // Inserts unless the id is held already; true when it did.
  bool tryPut(VoidRecord r);
  void erase(std::string_view crid);

  size_t size() const { return records_.size(); }
  Map::const_iterator begin() const { return records_.begin(); }
  Map::const_iterator end() const { return records_.end(); }

  // The newest order record whose order id, order number or offline key
  // (its own or its target's) is one of those given; empty ones match
  // nothing. Equal times go to the smaller id.
  const VoidRecord* latestForSale(std::string_view orderID, std::string_view orderNumber,
                                  std::string_view offlineKey);
  // The tab records of a tab, by id.
  std::vector<const VoidRecord*> forTab(std::string_view tabID);
  // Every record, newest first (equal times by id, descending).
  std::vector<const VoidRecord*> newestFirst();
  bool anyOpen();

  // How a record shows in a listing of shared copies.
  enum class shown { hidden, plain, held };
  // The records show lets through, newest first (as newestFirst), each as a
  // copy with Held set as show says. A copy is shared until its record
  // changes; nothing a caller does to the table changes one handed out.
  std::vector<SharedRecord> shared(const std::function<shown(const VoidRecord&)>& show);
  // The list shared gives, kept between calls. sameShow: show answers as it
  // did at the last call for every record that has not changed since.
  SharedRecords listed(const std::function<shown(const VoidRecord&)>& show, bool sameShow);
  // Moves on with every change to any record, so that a listing made at one
  // generation still holds at the same one.
  uint64_t generation();

 private:
  // What a record was indexed under, to take it out again.
  struct indexed {
    base::Time created = kZeroTime;
    std::vector<std::string> orderIDs, numbers;
    std::string offlineKey, tabID;
    bool tab = false;
    bool open = false;
    const VoidRecord* record = nullptr;
    // The copies shared handed out, without and with Held; made on demand.
    SharedRecord plain, held;
  };
  using Postings = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

  // The last list of listed and how many callers hold it.
  struct listBox {
    std::vector<SharedRecord> list;
    std::atomic<int> holders{0};
  };
  struct listLease {
    explicit listLease(std::shared_ptr<listBox> b);
    ~listLease();
    listLease(const listLease&) = delete;
    listLease& operator=(const listLease&) = delete;
    std::shared_ptr<listBox> box;
  };
  // The current list, counted among its holders while the handle lives.
  SharedRecords lease();
  SharedRecord& copyOf(indexed& in, bool held);

  void catchUp();
  void unindex(const std::string& crid);
  void index(const std::string& crid, const VoidRecord& r);

  Map records_;
  std::set<std::string, std::less<>> dirty_;
  std::map<std::string, indexed, std::less<>> indexed_;
  Postings byOrderID_, byNumber_, byOffline_, byTab_;
  // The record's entry, so that listing does not look each one up.
  std::map<std::pair<base::Time, std::string>, indexed*> byCreated_;
  std::set<std::string, std::less<>> open_;
  uint64_t generation_ = 0;
  std::shared_ptr<listBox> box_;
  // The records changed since box_ was made or patched, with the creation
  // time they were indexed under before (none for a new record).
  std::map<std::string, std::optional<base::Time>, std::less<>> changedSinceListed_;
};

}  // namespace viza::checkout::voids
