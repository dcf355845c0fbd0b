// The sell screen's catalogue state without the toolkit: the categories and
// product list it shows, the debounced search, the barcode scan on Enter,
// the catalogue sync with its re-sync timer and the customer preload.
//
// Every engine call is the work of a gui::Action and answers on the frame
// task, the only place this state changes. The product list is one action
// followed by each new request (subject "<query>|<category>", latest wins):
// an answer overtaken by a newer request is dropped by the mechanism, and
// one for a list no longer wanted (staff typed on) is not applied. The
// answer is staged and drainStaged shows it. Each scan is an action of its
// own, looked up beside the others: a product found is never dropped, and
// scans are handed on in the order of their Enter. A scan that finds
// nothing after the cashier has moved on is said in the action flash
// instead of the list; a look-up that failed (the catalogue unreadable, the
// cloud not asked) is said as such, never as a code the store lacks.
//
// Syncs never overlap: a sync asked for while one runs (the timer and a
// Refresh at once) runs once more after it. A failed sync or category fetch
// is shown (catalogProblem) until the next one succeeds, and a sync staff
// asked for that fails says so in the action flash. Timers only post their
// request to the frame.
//
// Thread-safety: the frame task's, but for flashFromBackground,
// StopAutoRefresh and Stop (any thread).
#pragma once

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
#include "internal/base/timeutil.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/gui/action.h"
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
// Only a hang ends at these: a local read on a starved till can take tens
// of seconds, and a scan's look-up may ask the cloud, whose own 30-s
// time-out answers first.
inline constexpr std::chrono::minutes kListDeadline{2};
inline constexpr std::chrono::minutes kScanDeadline{2};
// A sync makes three cloud requests and writes the catalogue.
inline constexpr std::chrono::minutes kCatalogSyncDeadline{3};

// Runs fn once after d on a task of its own unless the result is called
// first (the window's one-shot timer).
using AfterFunc =
    std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)>;
// The real one: fn runs on a task that holds only fn and the cancel.
std::function<void()> RealAfter(std::chrono::milliseconds d, std::function<void()> fn);
// Runs fn on a background task named `name`.
using TaskRunner = std::function<void(std::string name, std::function<void()> fn)>;

struct CatalogSearchDeps {
  // Read at every use: the module builds its services only when it starts.
  std::function<::viza::checkout::SearchService*()> Search;
  std::function<::viza::checkout::CustomerService*()> Customers;
  // Where the answers land; null: a queue of the object's own, run by
  // drainStaged.
  gui::Frame* Frame = nullptr;
  base::Logger Logger;
  // Empty: a real timer.
  AfterFunc After;
  // The wall clock of the last-sync time; null: the system clock.
  const base::Clock* Clock = nullptr;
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

  // Ends the timers, cancels the actions' calls and waits for them;
  // nothing starts or lands afterwards.
  void Stop();

  // Frame: what the list shows.
  const std::vector<::viza::checkout::CheckoutCategory>& categories() const { return categories_; }
  const std::vector<::viza::checkout::SearchResult>& results() const { return results_; }
  // Counts the lists shown: a new value is a new `results()`.
  std::uint64_t resultsSerial() const { return resultsSerial_; }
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

  // Frame: requests and their work.
  void doSearch(std::string_view query);
  // Lists the newest request's query again (a sync ended).
  void doSearchCurrent();
  void fetchCategories();
  // `staffAsked`: a failure is also said in the action flash.
  void syncCheckoutProducts(bool staffAsked = false);
  void preloadCustomers();
  void startAutoRefresh();
  // Any thread.
  void StopAutoRefresh();
  // Any thread: a message for the action flash at the next drainStaged.
  void flashFromBackground(std::string text);
  // The number of the newest list request.
  std::uint64_t generation() const { return request_; }
  // Some look-up, sync or fetch has not answered yet.
  bool working() const;

  // Frame: the shared state.
  bool isSyncing() const { return sync_.Busy(); }
  bool isSearching() const { return searching_; }
  const std::string& searchError() const { return searchErr_; }
  void setSearchErr(std::string text) { searchErr_ = std::move(text); }
  // The code of the last scan that found nothing; empty: none.
  const std::string& barcodeMiss() const { return lastBarcodeMiss_; }
  // Also forgets a failure.
  void setBarcodeMiss(std::string text);
  // Why the last scan's look-up failed, or empty when it was a real miss.
  std::string barcodeFailure() const;
  base::Time syncedAt() const { return lastSyncTime_; }
  // kSyncFailed while the last sync failed, else kCategoriesFailed while
  // the last category fetch failed, else empty.
  std::string catalogProblem() const;
  std::pair<std::string, std::string> searchInputs() const { return {queryInput_, categoryInput_}; }
  void setCategoryInput(std::string text) { categoryInput_ = std::move(text); }

 private:
  using Product = ::viza::checkout::SearchResult;
  struct Miss {
    std::string code;
    // Why the look-up failed; empty: nothing has that code.
    std::string failure;
  };
  struct ScanSlot {
    std::uint64_t seq = 0;
    std::unique_ptr<gui::Action<std::optional<Product>>> lookup;
    bool done = false;
    std::optional<Product> product;
  };
  struct Staged {
    std::string subject;
    std::vector<Product> products;
  };

  gui::Frame& frame() { return *frame_; }
  // Runs fn on the frame unless stopped first.
  void onFrame(std::function<void()> fn);
  std::function<void()> after(std::chrono::milliseconds d, std::function<void()> fn);
  void redraw();
  base::Time now() const;
  // A new list request: the number it takes. A scan's miss still waiting
  // for its list goes to the action flash (the cashier moved on).
  std::uint64_t newRequest(std::string_view query);
  void list(std::string query, std::string category, std::optional<Miss> miss);
  void scanAnswered(std::uint64_t seq, std::uint64_t req, const std::string& text,
                    const std::string& category, const std::optional<Product>& highlighted,
                    gui::Outcome<std::optional<Product>> got);
  void scanFound(std::uint64_t seq, std::uint64_t req, Product product);
  void startSync(::viza::checkout::SearchService* svc);

  CatalogSearchDeps deps_;
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  gui::Frame* frame_;
  // Timer callbacks and their posts run through it; Stop closes it.
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  bool stopped_ = false;

  std::string viewMode_{kViewCategory};
  std::vector<::viza::checkout::CheckoutCategory> categories_;
  int activeCategoryIdx_ = 0;
  std::vector<Product> results_;
  std::uint64_t resultsSerial_ = 0;
  int selectedResultIdx_ = -1;
  bool categoriesLoaded_ = false;
  bool productsSynced_ = false;
  std::string scanFlash_;
  gui::Time scanFlashUntil_{};

  std::mutex timerMu_;
  std::function<void()> searchTimer_;
  std::function<void()> refreshTimer_;

  // The list: the subject staff want now (set with each request, so that
  // an answer for an older one is not applied), the newest request's number
  // and inputs, and an answer waiting for drainStaged.
  gui::Action<std::vector<Product>> list_;
  std::string wanted_;
  std::uint64_t request_ = 0;
  std::string queryInput_;
  std::string categoryInput_;
  bool searching_ = false;
  std::string searchErr_;
  std::optional<Staged> staged_;
  // A scan's miss waiting for the list of its text (that subject).
  std::optional<std::pair<std::string, Miss>> listMiss_;
  // The request of a scan still to find its product or list its text; 0
  // none.
  std::uint64_t scanListReq_ = 0;
  std::string lastBarcodeMiss_;
  std::string lastBarcodeFailure_;

  std::deque<ScanSlot> scans_;
  std::uint64_t nextScanSeq_ = 0;

  gui::Action<std::vector<::viza::checkout::CheckoutCategory>> categoriesFetch_;
  std::uint64_t fetchSerial_ = 0;
  std::optional<std::vector<::viza::checkout::CheckoutCategory>> stagedCategories_;
  bool categoriesFailed_ = false;

  gui::Action<std::int64_t> sync_;
  std::uint64_t syncSerial_ = 0;
  bool syncAgain_ = false;
  // A pass staff asked for runs now or next.
  bool syncAsked_ = false;
  bool syncAskedNext_ = false;
  base::Time lastSyncTime_{};
  bool syncFailed_ = false;

  gui::Action<std::int64_t> customersLoad_;

  std::mutex flashMu_;
  std::string pendingFlash_;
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
