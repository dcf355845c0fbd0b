/*
 * Runs the product list, category, barcode scan and sync requests of a sell screen and holds their
 * answers until the screen draws. Each list request goes through newRequest, which records the
 * wanted subject and a number; list starts the fetch, its answer is staged, and drainStaged moves
 * it into what is shown. Scans queue separately in scans_ and leave through takeScan. The end of a
 * sync fetches the categories, and a successful fetch lists the current query again. request_,
 * wanted_ and scanListReq_ are how late answers and timers learn that they have been overtaken.
 */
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

// The signal is shared by the task and the returned function, so either may outlive the other.
// Dropping the returned function does not cancel the timer; only calling it does, and a call made
// after the wait has ended no longer stops fn.
std::function<void()> RealAfter(std::chrono::milliseconds d, std::function<void()> fn) {
  auto cancelled = std::make_shared<base::Signal>();
  base::Go("checkout.timer", [cancelled, d, fn = std::move(fn)] {
    if (cancelled->WaitFor(d)) return;
    fn();
  });
  return [cancelled] { cancelled->Raise(); };
}

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// Why a look-up failed, in staff's words: the log keeps the error itself.
// The local read failing alone is no failure (the cloud is asked next).
std::string lookupFailure(const base::Error& err) {
  // The order decides the wording: an error carrying an API answer is described by its status
  // before the deadline is considered. A 503 reads as temporarily unavailable, while a 404 is
  // given with its number. Whatever matches nothing here counts as unreachable.
  if (base::Is(err, ::viza::checkout::kNoStoreSelected)) return "no store is chosen";
  if (const connect::APIError* api = connect::AsAPIError(err)) {
    if (api->StatusCode >= 500) return "Brisko is temporarily unavailable";
    return "Brisko answered " + std::to_string(api->StatusCode);
  }
  if (base::Is(err, gui::kActionDeadline)) return "no answer in time";
  return "Brisko could not be reached";
}

// Why a sync failed, in staff's words.
std::string syncFailure(const base::Error& err) {
  // Causes only a sync can have are tested first, the rest is left to lookupFailure. The save
  // failure is recognised by the start of its message, so rewording that step where the error is
  // made would send it to the general wording.
  if (base::Is(err, ::viza::checkout::kCatalogStoreChanged)) {
    return "the store changed while it ran";
  }
  // Our own step name: the fetches answered, the write failed.
  if (err.Message().starts_with("store checkout products"))
    return "the catalogue could not be saved";
  return lookupFailure(err);
}

}  // namespace

std::string barcodeMissText(std::string_view code, std::string_view failure) {
  // An empty failure is what marks a real miss, so a failed look-up must always bring some text or
  // it would read as a code the store lacks.
  if (failure.empty()) return std::string(kBarcodeMissPrefix) + std::string(code);
  return std::string(kBarcodeFailedPrefix) + std::string(code) + ": " + std::string(failure);
}

std::string lastSyncCaption(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // Counts are cut, not rounded: 119 s gives "1m ago" and 59 min 59 s gives "59m ago". There is no
  // unit above hours, so two days read "48h ago". A negative time, from a clock set back, falls
  // under "just now".
  if (elapsed < minutes(1)) return "just now";
  if (elapsed < hours(1)) return std::to_string(duration_cast<minutes>(elapsed).count()) + "m ago";
  return std::to_string(duration_cast<hours>(elapsed).count()) + "h ago";
}

std::chrono::nanoseconds lastSyncCaptionChangesIn(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // With the clock set back, the wait runs to the moment elapsed reaches zero, from where the
  // steps below count.
  if (elapsed < nanoseconds::zero()) return -elapsed;
  // The step is the unit the caption counts in, and what is left of it is the wait. At 90 s the
  // step is a minute and 30 s remain until "2m ago"; at 2 h 15 min the step is an hour and 45 min
  // remain.
  const nanoseconds step = elapsed < hours(1) ? nanoseconds(minutes(1)) : nanoseconds(hours(1));
  return step - elapsed % step;
}

// Members are initialised in the order the header declares them, which must stay deps_, ownFrame_,
// frame_ and then the actions: each action is built on *frame_, and frame_ is taken from the two
// before it. Shown reads wanted_ only when called, so wanted_ may be declared after list_.
CatalogSearch::CatalogSearch(CatalogSearchDeps deps)
    : deps_(std::move(deps)),
      ownFrame_(deps_.Frame == nullptr ? std::make_unique<gui::QueuedFrame>() : nullptr),
      frame_(deps_.Frame != nullptr ? deps_.Frame : ownFrame_.get()),
      list_(*frame_, {.Name = "Product list",
                      .Deadline = kListDeadline,
                      .Logger = deps_.Logger,
                      .Shown = [this] { return wanted_; },
                      // A list no longer wanted means nothing to staff.
                      .NoticeUnshownFailure = false}),
      categoriesFetch_(*frame_,
                       {.Name = "Categories", .Deadline = kListDeadline, .Logger = deps_.Logger}),
      sync_(*frame_,
            {.Name = "Catalogue sync", .Deadline = kCatalogSyncDeadline, .Logger = deps_.Logger}),
      customersLoad_(
          *frame_,
          {.Name = "Customer preload", .Deadline = kCatalogSyncDeadline, .Logger = deps_.Logger}) {
  if (!deps_.After) deps_.After = RealAfter;
}

CatalogSearch::~CatalogSearch() { Stop(); }

void CatalogSearch::Stop() {
  stopped_ = true;
  // The gate closes before the timers are cancelled, so a callback that slips past its cancel does
  // nothing.
  gate_->Close();
  std::function<void()> search, refresh;
  {
    // The cancels are taken out under the lock but called after it, so timerMu_ is never held
    // while a supplied After's code runs. Swapping in null also means that the destructor's call
    // after an explicit Stop cancels nothing twice.
    std::lock_guard lock(timerMu_);
    search = std::exchange(searchTimer_, nullptr);
    refresh = std::exchange(refreshTimer_, nullptr);
  }
  if (search) search();
  if (refresh) refresh();
  list_.Stop();
  for (ScanSlot& s : scans_) s.lookup->Stop();
  categoriesFetch_.Stop();
  sync_.Stop();
  customersLoad_.Stop();
}

void CatalogSearch::onFrame(std::function<void()> fn) {
  // The post holds the gate itself rather than this object, so it can still be run after the
  // object has gone.
  frame().Post([gate = gate_, fn = std::move(fn)] { gate->Run(fn); });
}

std::function<void()> CatalogSearch::after(std::chrono::milliseconds d, std::function<void()> fn) {
  // The gate outlives this object: a timer that fires as it goes finds it
  // closed, and so does its post.
  return deps_.After(d,
                     [this, gate = gate_, fn = std::move(fn)] { gate->Run([&] { onFrame(fn); }); });
}

void CatalogSearch::redraw() { frame().Invalidate(); }

base::Time CatalogSearch::now() const {
  return deps_.Clock != nullptr ? deps_.Clock->Now() : base::Now();
}

std::string CatalogSearch::activeCategoryID() const {
  // Row 0 is the "All products" row that fetchCategories puts in front, so it gives no id, just as
  // an index outside the list does.
  if (activeCategoryIdx_ < 1 || activeCategoryIdx_ >= int(categories_.size())) return {};
  return std::to_string(categories_[activeCategoryIdx_].ID);
}

// Counts calls without an answer only. A scan that is done but not yet taken no longer counts
// here, though scanPending still reports it, and neither does a debounce still waiting.
bool CatalogSearch::working() const {
  if (list_.Busy() || categoriesFetch_.Busy() || sync_.Busy() || customersLoad_.Busy()) {
    return true;
  }
  for (const ScanSlot& s : scans_) {
    if (!s.done) return true;
  }
  return false;
}

std::uint64_t CatalogSearch::newRequest(std::string_view query) {
  // The subject must be built exactly as list builds it, because the two are compared as text:
  // "milk" in category 7 is "milk|7", and in no category "milk|".
  wanted_ = std::string(query) + "|" + categoryInput_;
  if (listMiss_ && listMiss_->first != wanted_) {
    // The cashier moved on before the scan's list came: say so rather
    // than lose the scan quietly.
    flashFromBackground(barcodeMissText(listMiss_->second.code, listMiss_->second.failure));
    listMiss_.reset();
  }
  return ++request_;
}

void CatalogSearch::textChanged(std::string_view text) {
  // The highlight belongs to the old text's list; kept, it would become the fallback product of
  // the next Enter in tryScanThenSearch.
  selectedResultIdx_ = -1;
  viewMode_ = text.empty() ? kViewCategory : kViewSearch;
  triggerDebouncedSearch(text);
}

void CatalogSearch::selectCategory(int i, std::string_view fieldText) {
  if (i < 0 || i >= int(categories_.size())) return;
  // The order matters: the id is read from the new row, and doSearch builds its request from
  // categoryInput_.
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

// Looks the text up as a barcode first and lists it as a search only when neither the look-up nor
// a highlighted row gives a product. The request number is taken at Enter, so that scanAnswered
// can tell whether anything newer was asked for meanwhile.
void CatalogSearch::tryScanThenSearch(std::string_view raw) {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr || stopped_) return;
  const std::string text = Trimmed(raw);
  const std::uint64_t req = newRequest(text);
  queryInput_ = text;
  searching_ = true;
  searchErr_.clear();
  // While this number is the newest request, doSearchCurrent leaves the list alone.
  scanListReq_ = req;
  const std::string category = categoryInput_;
  // The highlighted row is copied now because drainStaged may replace results_ before the look-up
  // answers.
  std::optional<Product> highlighted;
  if (selectedResultIdx_ >= 0 && selectedResultIdx_ < int(results_.size())) {
    highlighted = results_[selectedResultIdx_];
  }
  // The callback finds its slot by this number, not by reference or position, since takeScan
  // removes slots from the front.
  const std::uint64_t seq = nextScanSeq_++;
  ScanSlot& slot = scans_.emplace_back();
  slot.seq = seq;
  slot.lookup = std::make_unique<gui::Action<std::optional<Product>>>(
      frame(), gui::ActionOptions{
                   .Name = "Barcode look-up", .Deadline = kScanDeadline, .Logger = deps_.Logger});
  slot.lookup->Run(
      {"scan:" + std::to_string(seq), text},
      [svc, text](const base::Context& ctx, const std::string&)
          -> base::Result<std::optional<Product>> { return svc->LookupBarcode(ctx, text); },
      [this, seq, req, text, category, highlighted](gui::Outcome<std::optional<Product>> got) {
        scanAnswered(seq, req, text, category, highlighted, std::move(got));
      });
  redraw();
}

void CatalogSearch::scanAnswered(std::uint64_t seq, std::uint64_t req, const std::string& text,
                                 const std::string& category,
                                 const std::optional<Product>& highlighted,
                                 gui::Outcome<std::optional<Product>> got) {
  if (got.Ok() && got.Value->has_value()) {
    scanFound(seq, req, std::move(**got.Value));
    return;
  }
  // The row highlighted at Enter stands in for a look-up that failed as well as for one that found
  // nothing, so neither is reported then.
  if (highlighted) {
    scanFound(seq, req, *highlighted);
    return;
  }
  // Not a miss: staff must not take the product for one the store lacks.
  Miss miss{text, ""};
  if (!got.Ok()) {
    deps_.Logger.Warn("barcode look-up failed", {{"error", got.Value.error().Message()}});
    miss.failure = lookupFailure(got.Value.error());
  }
  // Done without a product: takeScan discards the slot, and the scans behind it are no longer held
  // back.
  for (ScanSlot& s : scans_) {
    if (s.seq == seq) s.done = true;
  }
  if (request_ != req) {
    // The cashier has moved on: say so rather than lose the scan quietly.
    if (scanListReq_ == req) scanListReq_ = 0;
    flashFromBackground(barcodeMissText(miss.code, miss.failure));
    return;
  }
  // The scan's list of its text, in the category of its Enter.
  list(text, category, std::move(miss));
}

void CatalogSearch::scanFound(std::uint64_t seq, std::uint64_t req, Product product) {
  for (ScanSlot& s : scans_) {
    if (s.seq != seq) continue;
    s.done = true;
    s.product = std::move(product);
    break;
  }
  // If a newer request exists, the searching state and the miss on screen belong to it and are
  // left as they are. The product is kept either way.
  if (request_ == req) {
    searching_ = false;
    lastBarcodeMiss_.clear();
    lastBarcodeFailure_.clear();
  }
  if (scanListReq_ == req) scanListReq_ = 0;
  redraw();
}

// Hands on at most one product per call. If A is still being looked up while B is done, nothing
// comes out; once A answers, this call gives A and the next one B.
std::optional<SearchResult> CatalogSearch::takeScan() {
  std::optional<SearchResult> out;
  // Misses carry nothing to hand on; an unfinished scan holds the later
  // ones back so that they reach the sale in Enter order.
  while (!scans_.empty() && scans_.front().done) {
    std::optional<Product> product = std::move(scans_.front().product);
    scans_.pop_front();
    if (product) {
      out = std::move(product);
      break;
    }
  }
  // The next product is ready too, so another frame is asked for; otherwise it would wait for some
  // unrelated redraw.
  if (!scans_.empty() && scans_.front().done) redraw();
  return out;
}

bool CatalogSearch::scanPending() const { return !scans_.empty(); }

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

void CatalogSearch::triggerDebouncedSearch(std::string_view raw) {
  setBarcodeMiss("");
  // A search started before the pause (a sync's) looks for what was typed.
  const std::string text = Trimmed(raw);
  queryInput_ = text;
  // Taking the number now, not when the timer fires, makes answers for the previous text unwanted
  // at once. If "mil" takes 5 and "milk" takes 6 within the 300 ms, timer 5 is cancelled, or finds
  // request_ at 6 and does nothing.
  const std::uint64_t req = newRequest(text);
  std::function<void()> old;
  {
    std::lock_guard lock(timerMu_);
    old = std::exchange(searchTimer_, nullptr);
  }
  if (old) old();
  if (stopped_) return;
  auto cancel = after(kSearchDebounce, [this, text, req] {
    // Another request came meanwhile: it decides the list.
    if (request_ == req) list(text, categoryInput_, std::nullopt);
  });
  std::lock_guard lock(timerMu_);
  searchTimer_ = std::move(cancel);
}

void CatalogSearch::doSearch(std::string_view raw) {
  const std::string query = Trimmed(raw);
  newRequest(query);
  list(query, categoryInput_, std::nullopt);
}

void CatalogSearch::doSearchCurrent() {
  // A scan of the current text lists it itself, with its miss: searching
  // it again (a sync ended) would turn the miss into a passing flash.
  if (scanListReq_ != 0 && scanListReq_ == request_) return;
  // This takes a new number, so a debounce still waiting will do nothing. The typed text is not
  // lost, as triggerDebouncedSearch has already put it in queryInput_.
  doSearch(queryInput_);
}

void CatalogSearch::list(std::string query, std::string category, std::optional<Miss> miss) {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr || stopped_) return;
  const std::string subject = query + "|" + category;
  // Set again although newRequest did so: a scan lists in the category of its Enter, and
  // categoryInput_ may differ from that by now.
  wanted_ = subject;
  queryInput_ = query;
  searching_ = true;
  searchErr_.clear();
  // Kept under the list's subject until that list answers, so that the miss and the products for
  // its text appear together.
  if (miss) listMiss_.emplace(subject, std::move(*miss));
  list_.Follow(
      {subject, "Products"},
      [svc, query, category](const base::Context& ctx, const std::string&)
          -> base::Result<std::vector<Product>> { return svc->Browse(ctx, query, category); },
      [this](gui::Outcome<std::vector<Product>> got) {
        // Only the wanted list's answer comes here (Shown).
        searching_ = false;
        if (got.Ok()) {
          searchErr_.clear();
          staged_ = Staged{got.Subject.ID, std::move(*got.Value)};
        } else {
          searchErr_ = got.TimedOut() ? "Could not load products: no answer in time"
                                      : got.Value.error().Message();
          // A failed load stages an empty list, so the products of an earlier query do not stay on
          // screen beside the error.
          staged_ = Staged{got.Subject.ID, {}};
        }
        if (listMiss_ && listMiss_->first == got.Subject.ID) {
          lastBarcodeMiss_ = std::move(listMiss_->second.code);
          lastBarcodeFailure_ = std::move(listMiss_->second.failure);
          listMiss_.reset();
          scanListReq_ = 0;
        }
      });
  redraw();
}

Drained CatalogSearch::drainStaged() {
  // Must come first: with a queue of its own, the answers run here and stage what the rest of this
  // method applies.
  if (ownFrame_) ownFrame_->Drain();
  Drained d;
  {
    std::lock_guard lock(flashMu_);
    // There is room for one message: a second flash before this point replaces the first.
    d.Flash = std::exchange(pendingFlash_, {});
  }
  if (stagedCategories_) {
    d.Categories = true;
    categories_ = std::move(*stagedCategories_);
    stagedCategories_.reset();
    // Position, not id: a reordered list keeps the row.
    if (activeCategoryIdx_ < 0 || activeCategoryIdx_ >= int(categories_.size())) {
      activeCategoryIdx_ = 0;
    }
    // The row may now hold another category. If row 2 was id 7 and is now id 9, later requests
    // must ask for 9.
    setCategoryInput(activeCategoryID());
  }
  // Staged before a newer request began: that request's answer is the one
  // to show.
  if (staged_ && staged_->subject == wanted_) {
    d.Results = true;
    results_ = std::move(staged_->products);
    ++resultsSerial_;
    // Keeps the highlight inside the new list: row 4 of a list that now has 3 products becomes row
    // 2, and an empty list gives -1, no highlight.
    if (selectedResultIdx_ >= int(results_.size())) selectedResultIdx_ = int(results_.size()) - 1;
  }
  // Dropped even when not applied, since its subject was no longer wanted.
  staged_.reset();
  return d;
}

void CatalogSearch::fetchCategories() {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr || stopped_) return;
  // Each fetch its own subject: one asked for while another runs (a sync
  // ended) follows it and reads the newer catalogue.
  categoriesFetch_.Follow(
      {"categories:" + std::to_string(++fetchSerial_), "Categories"},
      [svc](const base::Context& ctx, const std::string&) { return svc->FetchCategories(ctx); },
      [this](gui::Outcome<std::vector<CheckoutCategory>> got) {
        if (!got.Ok()) {
          deps_.Logger.Error("failed to fetch categories",
                             {{"error", got.Value.error().Message()}});
          // The categories already shown stay in place, and no new list is asked for.
          categoriesFailed_ = true;
          return;
        }
        std::vector<CheckoutCategory> list;
        list.reserve(got.Value->size() + 1);
        // Has to be the first entry: activeCategoryID treats index 0 as no category, and
        // drainStaged falls back to it.
        list.push_back(CheckoutCategory{0, std::string(kAllProducts), "all", {}});
        for (CheckoutCategory& c : *got.Value) list.push_back(std::move(c));
        stagedCategories_ = std::move(list);
        categoriesFailed_ = false;
        doSearchCurrent();
      });
}

void CatalogSearch::syncCheckoutProducts(bool staffAsked) {
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  if (svc == nullptr || stopped_) return;
  if (sync_.Busy()) {
    // Two syncs of one catalogue at once would race each other's
    // replacement: this one runs when the current one ends.
    syncAgain_ = true;
    // Or-ed so that a timer's request cannot erase that staff asked. However many requests come
    // during one sync, a single further sync answers them all.
    syncAskedNext_ = syncAskedNext_ || staffAsked;
    return;
  }
  syncAsked_ = staffAsked;
  startSync(svc);
}

void CatalogSearch::startSync(SearchService* svc) {
  sync_.Run(
      {"sync:" + std::to_string(++syncSerial_), "Catalogue"},
      [svc](const base::Context& ctx, const std::string&) -> base::Result<std::int64_t> {
        BASE_TRY(svc->SyncProducts(ctx));
        return svc->ProductCount(ctx);
      },
      [this, svc](gui::Outcome<std::int64_t> got) {
        if (got.Ok()) {
          deps_.Logger.Info("checkout products synced", {{"count", *got.Value}});
          // Set on success only, so the time shown remains that of the last good sync.
          lastSyncTime_ = now();
          syncFailed_ = false;
        } else {
          deps_.Logger.Error("failed to sync checkout products",
                             {{"error", got.Value.error().Message()}});
          syncFailed_ = true;
          if (syncAsked_) {
            flashFromBackground(std::string(kSyncFailed) + ": " + syncFailure(got.Value.error()));
          }
        }
        fetchCategories();
        // Both flags are cleared as they are read, so the extra sync runs once and does not repeat
        // itself.
        if (std::exchange(syncAgain_, false) && !stopped_) {
          syncAsked_ = std::exchange(syncAskedNext_, false);
          startSync(svc);
        }
        redraw();
      });
  redraw();
}

void CatalogSearch::preloadCustomers() {
  CustomerService* svc = deps_.Customers ? deps_.Customers() : nullptr;
  if (svc == nullptr || stopped_) return;
  customersLoad_.Run(
      {"customers", "Customers"},
      [svc](const base::Context& ctx, const std::string&) -> base::Result<std::int64_t> {
        BASE_TRY(svc->LoadCustomers(ctx));
        return static_cast<std::int64_t>(svc->CustomerCount());
      },
      [this](gui::Outcome<std::int64_t> got) {
        // A failed preload is only logged; unlike a failed sync, it leaves no problem for the
        // screen to show.
        if (!got.Ok()) {
          deps_.Logger.Warn("failed to preload checkout customers",
                            {{"error", got.Value.error().Message()}});
          return;
        }
        deps_.Logger.Info("checkout customers preloaded", {{"count", *got.Value}});
      });
}

void CatalogSearch::startAutoRefresh() {
  std::function<void()> old;
  {
    std::lock_guard lock(timerMu_);
    old = std::exchange(refreshTimer_, nullptr);
  }
  // The earlier timer is cancelled first, or a second call would leave two timers, each setting
  // itself again.
  if (old) old();
  if (stopped_) return;
  // The timer fires once, so its callback sets the next one. The 180 s therefore run from the
  // firing, not from the end of the sync; if that sync is still running, the next request queues
  // behind it.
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
  syncCheckoutProducts(true);
  // In the category view nothing is listed here: the category fetch that follows the sync lists
  // the current query again if it succeeds.
  if (viewMode_ == kViewSearch) doSearch(fieldText);
}

bool CatalogSearch::startFirstFrameWork() {
  if (categoriesLoaded_ && productsSynced_) return true;
  SearchService* svc = deps_.Search ? deps_.Search() : nullptr;
  // Until the module has started there is nothing to sync or fetch; the
  // caller asks again, so that the first sync is not lost.
  if (svc == nullptr) return false;
  if (!categoriesLoaded_) {
    // The flags mean started, not succeeded. If this first fetch fails it is not repeated from
    // here; the fetch at the end of each sync tries again.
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
  // The redraw comes 100 ms after the expiry, so that scanFlashAt, which still shows the text at
  // the exact limit, finds it past. A flash set at 10.0 s expires at 12.5 s and is redrawn at 12.6
  // s.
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
  // An empty text is ignored, so it cannot wipe a message still waiting for drainStaged.
  if (text.empty()) return;
  {
    std::lock_guard lock(flashMu_);
    pendingFlash_ = std::move(text);
  }
  frame_->Invalidate();
}

void CatalogSearch::setBarcodeMiss(std::string text) {
  lastBarcodeMiss_ = std::move(text);
  lastBarcodeFailure_.clear();
}

std::string CatalogSearch::barcodeFailure() const {
  // The reason counts only together with a code: without a miss on screen there is nothing it
  // could explain.
  return lastBarcodeMiss_.empty() ? std::string() : lastBarcodeFailure_;
}

std::string CatalogSearch::catalogProblem() const {
  // A failed sync hides a failed category fetch, so only one problem is named at a time.
  if (syncFailed_) return std::string(kSyncFailed);
  if (categoriesFailed_) return std::string(kCategoriesFailed);
  return {};
}

}  // namespace viza::ui::checkout
