// The sell screen's catalogue state without the toolkit: the categories and
// product list it shows, the debounced search, the barcode scan on Enter,
// the catalogue sync with its re-sync timer and the customer preload.
//
// Every engine call runs on a background task. Tasks never touch the frame
// state: they stage their answers under mu_ and ask the frame to redraw;
// drainStaged applies them on the frame task. Each request for a new product
// list takes the next search generation under mu_, and an answer is staged
// and applied only while its generation is current, each check one step
// with the store under mu_: an overtaken answer never lands. A product
// found by a scan is never dropped:
// scans are staged in the order of their Enter and taken one per frame, and
// a scan that finds nothing after the cashier has moved on is reported in
// the action flash instead of the list. A look-up that failed (the
// catalogue unreadable, the cloud not asked) is said as such, never as a
// code the store does not know.
//
// Syncs never overlap: a sync asked for while one runs (the timer and a
// Refresh at once) runs once more after it. A failed sync or category fetch
// is shown (catalogProblem) until the next one succeeds.
//
// Thread-safety: the members marked "frame" belong to the frame task;
// fetchCategories, doSearchCurrent, doSearchGeneration, stageResults,
// syncCheckoutProducts, startAutoRefresh, StopAutoRefresh,
// flashFromBackground, Stop and the accessors of the shared state may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/time.h"

namespace viza::checkout {
class CustomerService;
class SearchService;
}  // namespace viza::checkout

namespace viza::ui::checkout {

inline constexpr std::chrono::milliseconds kSearchDebounce{300};
inline constexpr std::chrono::seconds kCatalogResync{180};
inline constexpr std::chrono::milliseconds kScanFlashFor{2500};
inline constexpr std::chrono::milliseconds kScanFlashRedraw{2600};

inline constexpr std::string_view kViewCategory = "category";
inline constexpr std::string_view kViewSearch = "search";
inline constexpr std::string_view kAllProducts = "All products";
inline constexpr std::string_view kBarcodeMissPrefix = "No product found for barcode ";
inline constexpr std::string_view kBarcodeFailedPrefix = "Could not look up barcode ";
inline constexpr std::string_view kSyncFailed = "Sync failed";
inline constexpr std::string_view kCategoriesFailed = "Categories not loaded";

// Runs fn once after d on a task of its own unless the result is called
// first (the window's one-shot timer).
using AfterFunc =
    std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)>;
// Runs fn on a background task named `name`.
using TaskRunner = std::function<void(std::string name, std::function<void()> fn)>;

struct CatalogSearchDeps {
  // Read at every use: the module builds its services only when it starts.
  std::function<::viza::checkout::SearchService*()> Search;
  std::function<::viza::checkout::CustomerService*()> Customers;
  // Redraws; may be null.
  gui::Frame* Frame = nullptr;
  base::Logger Logger;
  // Empty: a real timer.
  AfterFunc After;
  // Empty: a named thread of the object's own, waited for by Stop.
  TaskRunner Run;
  // The wall clock of the last-sync time; null: the system clock.
  const base::Clock* Clock = nullptr;
  // The owner's lifetime: the tasks' calls end with it (and with Stop).
  base::Context Life;
};

// What a drainStaged applied.
struct Drained {
  bool Categories = false;
  bool Results = false;
  // A message for the action flash, or empty.
  std::string Flash;
};

class CatalogSearch {
 public:
  explicit CatalogSearch(CatalogSearchDeps deps);
  ~CatalogSearch();
  CatalogSearch(const CatalogSearch&) = delete;
  CatalogSearch& operator=(const CatalogSearch&) = delete;

  // Cancels the tasks' calls and ends the timers, then waits for the
  // tasks; nothing starts afterwards.
  void Stop();

  // Frame: what the list shows.
  const std::vector<::viza::checkout::CheckoutCategory>& categories() const { return categories_; }
  const std::vector<::viza::checkout::SearchResult>& results() const { return results_; }
  int activeCategoryIdx() const { return activeCategoryIdx_; }
  int selectedResultIdx() const { return selectedResultIdx_; }
  void setSelectedResultIdx(int i) { selectedResultIdx_ = i; }
  const std::string& viewMode() const { return viewMode_; }
  // Id of the active category as decimal text; empty for "All products".
  std::string activeCategoryID() const;

  // Frame: user actions.
  // The field's text changed.
  void textChanged(std::string_view text);
  // Category row i was clicked; `fieldText` is the search field's.
  void selectCategory(int i, std::string_view fieldText);
  // Enter in the field: nothing for a blank text or while paying.
  void handleSearchSubmit(std::string_view fieldText, bool paying);
  void tryScanThenSearch(std::string_view text);
  // The field was emptied: back to the category.
  void clearProductSearch();
  void triggerDebouncedSearch(std::string_view text);
  // The screen was selected; `fieldText` is the search field's.
  void Refresh(std::string_view fieldText);
  // The first-frame work; true once it could start (the module has built
  // its search service).
  bool startFirstFrameWork();
  Drained drainStaged();
  // The next scanned product in Enter order, if one is ready.
  std::optional<::viza::checkout::SearchResult> takeScan();
  // After a scan was handed on: the field is empty, the category shows.
  void afterScanTaken();
  // A scan is still being looked up or waits to be taken.
  bool scanPending() const;

  // Frame: the scan flash.
  void setScanFlash(std::string text, gui::Time now);
  // The flash to draw at `now`; an expired one is cleared.
  std::string scanFlashAt(gui::Time now);
  const std::string& scanFlash() const { return scanFlash_; }
  gui::Time scanFlashUntil() const { return scanFlashUntil_; }

  // Any thread.
  void doSearch(std::string_view query);
  void doSearchCurrent();
  void doSearchGeneration(std::string query, std::uint64_t g);
  void stageResults(std::vector<::viza::checkout::SearchResult> products, std::string err);
  void fetchCategories();
  void syncCheckoutProducts();
  void preloadCustomers();
  void startAutoRefresh();
  void StopAutoRefresh();
  void flashFromBackground(std::string text);
  std::uint64_t generation() const { return searchGeneration_.load(); }

  // Any thread: the shared state.
  bool isSyncing() const;
  bool isSearching() const;
  std::string searchError() const;
  void setSearchErr(std::string text);
  // The code of the last scan that found nothing; empty: none.
  std::string barcodeMiss() const;
  // Also forgets a failure.
  void setBarcodeMiss(std::string text);
  // Why the last scan's look-up failed, or empty when it was a real miss.
  std::string barcodeFailure() const;
  base::Time syncedAt() const;
  // kSyncFailed while the last sync failed, else kCategoriesFailed while
  // the last category fetch failed, else empty.
  std::string catalogProblem() const;
  std::pair<std::string, std::string> searchInputs() const;
  void setCategoryInput(std::string text);

 private:
  struct ScanSlot {
    std::uint64_t seq = 0;
    bool done = false;
    std::optional<::viza::checkout::SearchResult> product;
  };

  void run(std::string name, std::function<void()> fn);
  std::function<void()> after(std::chrono::milliseconds d, std::function<void()> fn);
  void redraw() const;
  void finishScan(std::uint64_t seq, std::optional<::viza::checkout::SearchResult> product,
                  std::uint64_t g);
  void syncLoop(::viza::checkout::SearchService* svc);
  // The scan of generation g has found its product or listed its text.
  void endScanList(std::uint64_t g);
  // Stages a list answer (and a scan's miss text) when g is current; false:
  // dropped as overtaken.
  struct Miss {
    std::string code;
    // The look-up's error; empty: nothing has that code.
    std::string failure;
  };
  bool stageResultsFor(std::uint64_t g, std::vector<::viza::checkout::SearchResult> products,
                       std::string err, std::optional<Miss> miss);
  base::Time now() const;

  CatalogSearchDeps deps_;
  // Every engine call of the tasks takes it, so that Stop cuts a slow sync
  // or look-up short instead of waiting for it.
  base::CancelContext life_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> searchGeneration_{0};
  // Timer callbacks run through it; Stop closes it and so waits for one
  // under way.
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  base::WaitGroup wg_;

  // Frame.
  std::string viewMode_{kViewCategory};
  std::vector<::viza::checkout::CheckoutCategory> categories_;
  int activeCategoryIdx_ = 0;
  std::vector<::viza::checkout::SearchResult> results_;
  int selectedResultIdx_ = -1;
  bool categoriesLoaded_ = false;
  bool productsSynced_ = false;
  std::string scanFlash_;
  gui::Time scanFlashUntil_{};

  std::mutex timerMu_;
  std::function<void()> searchTimer_;
  std::function<void()> refreshTimer_;

  mutable std::mutex mu_;
  std::vector<::viza::checkout::CheckoutCategory> pendingCategories_;
  bool hasPendingCategories_ = false;
  std::vector<::viza::checkout::SearchResult> pendingResults_;
  bool hasPendingResults_ = false;
  std::uint64_t pendingResultsGen_ = 0;
  // The generation of a scan still to find its product or list its text; 0
  // none.
  std::uint64_t scanListGen_ = 0;
  std::deque<ScanSlot> pendingScans_;
  std::uint64_t nextScanSeq_ = 0;
  std::string pendingFlash_;
  std::string queryInput_;
  std::string categoryInput_;
  bool syncing_ = false;
  bool syncAgain_ = false;
  bool searching_ = false;
  std::string searchErr_;
  std::string lastBarcodeMiss_;
  std::string lastBarcodeFailure_;
  base::Time lastSyncTime_{};
  bool syncFailed_ = false;
  bool categoriesFailed_ = false;
};

// What staff read for a scan that found nothing: the miss, or that the
// look-up failed and why.
std::string barcodeMissText(std::string_view code, std::string_view failure);

// "just now", "%dm ago" or "%dh ago" for the time since the last sync.
std::string lastSyncCaption(std::chrono::nanoseconds elapsed);
// How long until lastSyncCaption of `elapsed` reads otherwise: the screen
// redraws then, not every frame nor only when the mouse moves.
std::chrono::nanoseconds lastSyncCaptionChangesIn(std::chrono::nanoseconds elapsed);

}  // namespace viza::ui::checkout
