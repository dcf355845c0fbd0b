#include "internal/ui/panels/checkout/catalog_search.h"

#include <algorithm>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/search.h"
#include "internal/modules/connect/api_error.h"

namespace viza::ui::checkout {

using ::viza::checkout::CheckoutCategory;
using ::viza::checkout::CustomerService;
using ::viza::checkout::SearchResult;
using ::viza::checkout::SearchService;

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

std::function<void()> RealAfter(std::chrono::milliseconds d, std::function<void()> fn) {
  auto cancelled = std::make_shared<base::Signal>();
  base::Go("checkout.timer", [cancelled, d, fn = std::move(fn)] {
    if (cancelled->WaitFor(d)) return;
    fn();
  });
  return [cancelled] { cancelled->Raise(); };
}

// Why a look-up failed, in staff's words: the log keeps the error itself.
// The local read failing alone is no failure (the cloud is asked next).
std::string lookupFailure(const base::Error& err) {
  if (base::Is(err, ::viza::checkout::kNoStoreSelected)) return "no store is chosen";
  if (const connect::APIError* api = connect::AsAPIError(err)) {
    if (api->StatusCode >= 500) return "Brisko is temporarily unavailable";
    return "Brisko answered " + std::to_string(api->StatusCode);
  }
  return "Brisko could not be reached";
}

}  // namespace

std::string barcodeMissText(std::string_view code, std::string_view failure) {
  if (failure.empty()) return std::string(kBarcodeMissPrefix) + std::string(code);
  return std::string(kBarcodeFailedPrefix) + std::string(code) + ": " + std::string(failure);
}

std::string lastSyncCaption(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed < minutes(1)) return "just now";
  if (elapsed < hours(1)) return std::to_string(duration_cast<minutes>(elapsed).count()) + "m ago";
  return std::to_string(duration_cast<hours>(elapsed).count()) + "h ago";
}

std::chrono::nanoseconds lastSyncCaptionChangesIn(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed < nanoseconds::zero()) return -elapsed;
  const nanoseconds step = elapsed < hours(1) ? nanoseconds(minutes(1)) : nanoseconds(hours(1));
  return step - elapsed % step;
}

CatalogSearch::CatalogSearch(CatalogSearchDeps deps)
    : deps_(std::move(deps)), life_(base::WithCancel(deps_.Life)) {
  if (!deps_.After) deps_.After = RealAfter;
}

CatalogSearch::~CatalogSearch() { Stop(); }

void CatalogSearch::Stop() {
  stopped_.store(true);
  life_.cancel();
  gate_->Close();
  std::function<void()> search, refresh;
  {
    std::lock_guard lock(timerMu_);
    search = std::exchange(searchTimer_, nullptr);
    refresh = std::exchange(refreshTimer_, nullptr);
  }
  if (search) search();
  if (refresh) refresh();
  wg_.Wait();
}

void CatalogSearch::run(std::string name, std::function<void()> fn) {
  if (stopped_.load()) return;
  if (deps_.Run) {
    deps_.Run(std::move(name), std::move(fn));
    return;
  }
  wg_.Go(std::move(name), std::move(fn));
}

std::function<void()> CatalogSearch::after(std::chrono::milliseconds d, std::function<void()> fn) {
  // The gate outlives this object: a timer that fires as it goes finds it
  // closed.
  return deps_.After(d, [gate = gate_, fn = std::move(fn)] { gate->Run(fn); });
}

void CatalogSearch::redraw() const {
  if (deps_.Frame != nullptr) deps_.Frame->Invalidate();
}

base::Time CatalogSearch::now() const {
  return deps_.Clock != nullptr ? deps_.Clock->Now() : base::Now();
}

std::string CatalogSearch::activeCategoryID() const {
  if (activeCategoryIdx_ < 1 || activeCategoryIdx_ >= int(categories_.size())) return {};
  return std::to_string(categories_[activeCategoryIdx_].ID);
}

void CatalogSearch::textChanged(std::string_view text) {
  selectedResultIdx_ = -1;
  viewMode_ = text.empty() ? kViewCategory : kViewSearch;
  triggerDebouncedSearch(text);
}

void CatalogSearch::selectCategory(int i, std::string_view fieldText) {
  if (i < 0 || i >= int(categories_.size())) return;
  activeCategoryIdx_ = i;
  setCategoryInput(activeCategoryID());
  doSearch(fieldText);
  redraw();
}

void CatalogSearch::handleSearchSubmit(std::string_view fieldText, bool paying) {
  const std::string text = Trimmed(fieldText);
  if (text.empty() || paying) return;
  tryScanThenSearch(text);
}

void CatalogSearch::tryScanThenSearch(std::string_view raw) {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr) return;
  const std::string text = Trimmed(raw);
  std::string category;
  std::uint64_t seq, g;
  {
    std::lock_guard lock(mu_);
    queryInput_ = text;
    searching_ = true;
    searchErr_.clear();
    category = categoryInput_;
    seq = nextScanSeq_++;
    pendingScans_.push_back(ScanSlot{seq, false, std::nullopt});
    g = ++searchGeneration_;
    scanListGen_ = g;
  }
  redraw();
  std::optional<SearchResult> highlighted;
  if (selectedResultIdx_ >= 0 && selectedResultIdx_ < int(results_.size())) {
    highlighted = results_[selectedResultIdx_];
  }
  run("checkout.scan", [this, svc, text, category, seq, g, highlighted] {
    auto found = svc->LookupBarcode(life_.ctx, text);
    if (found.ok() && found->has_value()) {
      endScanList(g);
      finishScan(seq, std::move(**found), g);
      return;
    }
    if (highlighted) {
      endScanList(g);
      finishScan(seq, highlighted, g);
      return;
    }
    // Not a miss: staff must not take the product for one the store lacks.
    Miss miss{text, ""};
    if (!found.ok() && !life_.ctx.Done()) {
      deps_.Logger.Warn("barcode look-up failed", {{"error", found.error().Message()}});
      miss.failure = lookupFailure(found.error());
    }
    finishScan(seq, std::nullopt, g);
    bool listedHere = false;
    if (searchGeneration_.load() == g) {
      auto listed = svc->Browse(life_.ctx, text, category);
      listedHere = listed.ok() ? stageResultsFor(g, std::move(*listed), "", miss)
                               : stageResultsFor(g, {}, listed.error().Message(), miss);
    }
    // The cashier has moved on: say so rather than lose the scan quietly.
    if (!listedHere) {
      endScanList(g);
      flashFromBackground(barcodeMissText(miss.code, miss.failure));
    }
    redraw();
  });
}

void CatalogSearch::endScanList(std::uint64_t g) {
  std::lock_guard lock(mu_);
  if (scanListGen_ == g) scanListGen_ = 0;
}

void CatalogSearch::finishScan(std::uint64_t seq, std::optional<SearchResult> product,
                               std::uint64_t g) {
  {
    std::lock_guard lock(mu_);
    for (ScanSlot& s : pendingScans_) {
      if (s.seq != seq) continue;
      s.done = true;
      s.product = std::move(product);
      if (s.product && searchGeneration_.load() == g) {
        searching_ = false;
        lastBarcodeMiss_.clear();
        lastBarcodeFailure_.clear();
      }
      break;
    }
  }
  redraw();
}

std::optional<SearchResult> CatalogSearch::takeScan() {
  std::optional<SearchResult> out;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    // Misses carry nothing to hand on; an unfinished scan holds the later
    // ones back so that they reach the sale in Enter order.
    while (!pendingScans_.empty() && pendingScans_.front().done) {
      ScanSlot s = std::move(pendingScans_.front());
      pendingScans_.pop_front();
      if (s.product) {
        out = std::move(s.product);
        break;
      }
    }
    more = !pendingScans_.empty() && pendingScans_.front().done;
  }
  if (more) redraw();
  return out;
}

bool CatalogSearch::scanPending() const {
  std::lock_guard lock(mu_);
  return !pendingScans_.empty();
}

void CatalogSearch::afterScanTaken() {
  viewMode_ = kViewCategory;
  doSearch("");
}

void CatalogSearch::clearProductSearch() {
  setBarcodeMiss("");
  setSearchErr("");
  selectedResultIdx_ = -1;
  viewMode_ = kViewCategory;
  doSearch("");
}

void CatalogSearch::triggerDebouncedSearch(std::string_view text) {
  setBarcodeMiss("");
  std::uint64_t g;
  {
    // A search started before the pause (a sync's) looks for what was typed.
    std::lock_guard lock(mu_);
    queryInput_ = Trimmed(text);
    g = ++searchGeneration_;
  }
  std::function<void()> old;
  {
    std::lock_guard lock(timerMu_);
    old = std::exchange(searchTimer_, nullptr);
  }
  if (old) old();
  if (stopped_.load()) return;
  auto cancel =
      after(kSearchDebounce, [this, q = std::string(text), g] { doSearchGeneration(q, g); });
  std::lock_guard lock(timerMu_);
  searchTimer_ = std::move(cancel);
}

void CatalogSearch::doSearch(std::string_view query) {
  std::uint64_t g;
  {
    std::lock_guard lock(mu_);
    g = ++searchGeneration_;
  }
  doSearchGeneration(std::string(query), g);
}

void CatalogSearch::doSearchCurrent() {
  std::string q;
  {
    std::lock_guard lock(mu_);
    // A scan of the current text lists it itself, with its miss: searching
    // it again (a sync ended) would turn the miss into a passing flash.
    if (scanListGen_ != 0 && scanListGen_ == searchGeneration_.load()) return;
    q = queryInput_;
  }
  doSearch(q);
}

void CatalogSearch::doSearchGeneration(std::string query, std::uint64_t g) {
  query = Trimmed(query);
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr) return;
  std::string category;
  {
    std::lock_guard lock(mu_);
    // Checked with the inputs' update: a newer request's inputs stay.
    if (searchGeneration_.load() != g) return;
    queryInput_ = query;
    searching_ = true;
    searchErr_.clear();
    category = categoryInput_;
  }
  redraw();
  run("checkout.search", [this, svc, query, category, g] {
    auto listed = svc->Browse(life_.ctx, query, category);
    if (listed.ok()) {
      stageResultsFor(g, std::move(*listed), "", std::nullopt);
    } else {
      stageResultsFor(g, {}, listed.error().Message(), std::nullopt);
    }
    redraw();
  });
}

void CatalogSearch::stageResults(std::vector<SearchResult> products, std::string err) {
  stageResultsFor(searchGeneration_.load(), std::move(products), std::move(err), std::nullopt);
}

bool CatalogSearch::stageResultsFor(std::uint64_t g, std::vector<SearchResult> products,
                                    std::string err, std::optional<Miss> miss) {
  // One step with the currency check: a request that begins after it
  // (its generation taken under mu_) finds this answer staged as stale.
  std::lock_guard lock(mu_);
  if (searchGeneration_.load() != g) return false;
  pendingResults_ = std::move(products);
  pendingResultsGen_ = g;
  hasPendingResults_ = true;
  searching_ = false;
  searchErr_ = std::move(err);
  if (miss) {
    lastBarcodeMiss_ = std::move(miss->code);
    lastBarcodeFailure_ = std::move(miss->failure);
    if (scanListGen_ == g) scanListGen_ = 0;
  }
  return true;
}

Drained CatalogSearch::drainStaged() {
  Drained d;
  std::vector<CheckoutCategory> cats;
  std::vector<SearchResult> res;
  {
    std::lock_guard lock(mu_);
    d.Categories = std::exchange(hasPendingCategories_, false);
    d.Results = std::exchange(hasPendingResults_, false);
    // Staged before a newer request began: that request's answer is the
    // one to show.
    if (pendingResultsGen_ != searchGeneration_.load()) d.Results = false;
    cats = std::exchange(pendingCategories_, {});
    res = std::exchange(pendingResults_, {});
    d.Flash = std::exchange(pendingFlash_, {});
  }
  if (d.Categories) {
    categories_ = std::move(cats);
    // Position, not id: a reordered list keeps the row.
    if (activeCategoryIdx_ < 0 || activeCategoryIdx_ >= int(categories_.size())) {
      activeCategoryIdx_ = 0;
    }
    setCategoryInput(activeCategoryID());
  }
  if (d.Results) {
    results_ = std::move(res);
    if (selectedResultIdx_ >= int(results_.size())) selectedResultIdx_ = int(results_.size()) - 1;
  }
  return d;
}

void CatalogSearch::fetchCategories() {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr) return;
  run("checkout.categories", [this, svc] {
    auto fetched = svc->FetchCategories(life_.ctx);
    if (!fetched.ok()) {
      if (!life_.ctx.Done()) {
        deps_.Logger.Error("failed to fetch categories", {{"error", fetched.error().Message()}});
        std::lock_guard lock(mu_);
        categoriesFailed_ = true;
      }
      redraw();
      return;
    }
    std::vector<CheckoutCategory> list;
    list.reserve(fetched->size() + 1);
    list.push_back(CheckoutCategory{0, std::string(kAllProducts), "all", {}});
    for (CheckoutCategory& c : *fetched) list.push_back(std::move(c));
    {
      std::lock_guard lock(mu_);
      pendingCategories_ = std::move(list);
      hasPendingCategories_ = true;
      categoriesFailed_ = false;
    }
    doSearchCurrent();
    redraw();
  });
}

void CatalogSearch::syncCheckoutProducts() {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (syncing_) {
      // Two syncs of one catalogue at once would race each other's
      // replacement: this one runs when the current one ends.
      syncAgain_ = true;
      return;
    }
    syncing_ = true;
  }
  redraw();
  run("checkout.sync", [this, svc] { syncLoop(svc); });
}

void CatalogSearch::syncLoop(SearchService* svc) {
  for (;;) {
    base::Status st = svc->SyncProducts(life_.ctx);
    if (!st.ok()) {
      // Cut short by Stop: nothing failed.
      if (!life_.ctx.Done()) {
        deps_.Logger.Error("failed to sync checkout products", {{"error", st.error().Message()}});
        std::lock_guard lock(mu_);
        syncFailed_ = true;
      }
    } else {
      const int64_t count = svc->ProductCount(life_.ctx);
      deps_.Logger.Info("checkout products synced", {{"count", count}});
      std::lock_guard lock(mu_);
      lastSyncTime_ = now();
      syncFailed_ = false;
    }
    bool again;
    {
      std::lock_guard lock(mu_);
      again = std::exchange(syncAgain_, false) && !stopped_.load();
      if (!again) syncing_ = false;
    }
    fetchCategories();
    redraw();
    if (!again) return;
  }
}

void CatalogSearch::preloadCustomers() {
  CustomerService* svc = deps_.Customers ? deps_.Customers() : nullptr;
  if (svc == nullptr) return;
  run("checkout.customers", [this, svc] {
    base::Status st = svc->LoadCustomers(life_.ctx);
    if (!st.ok()) {
      if (life_.ctx.Done()) return;
      deps_.Logger.Warn("failed to preload checkout customers", {{"error", st.error().Message()}});
      return;
    }
    deps_.Logger.Info("checkout customers preloaded", {{"count", svc->CustomerCount()}});
  });
}

void CatalogSearch::startAutoRefresh() {
  std::function<void()> old;
  {
    std::lock_guard lock(timerMu_);
    old = std::exchange(refreshTimer_, nullptr);
  }
  if (old) old();
  if (stopped_.load()) return;
  auto cancel = after(kCatalogResync, [this] {
    syncCheckoutProducts();
    startAutoRefresh();
  });
  std::lock_guard lock(timerMu_);
  refreshTimer_ = std::move(cancel);
}

void CatalogSearch::StopAutoRefresh() {
  std::function<void()> old;
  {
    std::lock_guard lock(timerMu_);
    old = std::exchange(refreshTimer_, nullptr);
  }
  if (old) old();
}

void CatalogSearch::Refresh(std::string_view fieldText) {
  if (!categoriesLoaded_) fetchCategories();
  syncCheckoutProducts();
  if (viewMode_ == kViewSearch) doSearch(fieldText);
}

bool CatalogSearch::startFirstFrameWork() {
  if (categoriesLoaded_ && productsSynced_) return true;
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  // Until the module has started there is nothing to sync or fetch; the
  // caller asks again, so that the first sync is not lost.
  if (svc == nullptr) return false;
  if (!categoriesLoaded_) {
    categoriesLoaded_ = true;
    fetchCategories();
  }
  if (!productsSynced_) {
    productsSynced_ = true;
    syncCheckoutProducts();
    preloadCustomers();
    startAutoRefresh();
  }
  return true;
}

void CatalogSearch::setScanFlash(std::string text, gui::Time at) {
  scanFlash_ = std::move(text);
  scanFlashUntil_ = at + kScanFlashFor;
  if (deps_.Frame != nullptr) deps_.Frame->InvalidateAt(at + kScanFlashRedraw);
}

std::string CatalogSearch::scanFlashAt(gui::Time at) {
  if (scanFlash_.empty()) return {};
  if (at > scanFlashUntil_) {
    scanFlash_.clear();
    return {};
  }
  return scanFlash_;
}

void CatalogSearch::flashFromBackground(std::string text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mu_);
    pendingFlash_ = std::move(text);
  }
  redraw();
}

bool CatalogSearch::isSyncing() const {
  std::lock_guard lock(mu_);
  return syncing_;
}

bool CatalogSearch::isSearching() const {
  std::lock_guard lock(mu_);
  return searching_;
}

std::string CatalogSearch::searchError() const {
  std::lock_guard lock(mu_);
  return searchErr_;
}

void CatalogSearch::setSearchErr(std::string text) {
  std::lock_guard lock(mu_);
  searchErr_ = std::move(text);
}

std::string CatalogSearch::barcodeMiss() const {
  std::lock_guard lock(mu_);
  return lastBarcodeMiss_;
}

void CatalogSearch::setBarcodeMiss(std::string text) {
  std::lock_guard lock(mu_);
  lastBarcodeMiss_ = std::move(text);
  lastBarcodeFailure_.clear();
}

std::string CatalogSearch::barcodeFailure() const {
  std::lock_guard lock(mu_);
  return lastBarcodeMiss_.empty() ? std::string() : lastBarcodeFailure_;
}

std::string CatalogSearch::catalogProblem() const {
  std::lock_guard lock(mu_);
  if (syncFailed_) return std::string(kSyncFailed);
  if (categoriesFailed_) return std::string(kCategoriesFailed);
  return {};
}

base::Time CatalogSearch::syncedAt() const {
  std::lock_guard lock(mu_);
  return lastSyncTime_;
}

std::pair<std::string, std::string> CatalogSearch::searchInputs() const {
  std::lock_guard lock(mu_);
  return {queryInput_, categoryInput_};
}

void CatalogSearch::setCategoryInput(std::string text) {
  std::lock_guard lock(mu_);
  categoryInput_ = std::move(text);
}

}  // namespace viza::ui::checkout
