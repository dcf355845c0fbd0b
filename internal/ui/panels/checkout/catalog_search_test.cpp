#include "internal/ui/panels/checkout/catalog_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/search.h"
#include "internal/testing/eventually.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/panels/checkout/catalog_view.h"

namespace viza::ui::checkout::catalog_search_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::viza::checkout::CheckoutCategory;
using ::viza::checkout::SearchResult;
using ::viza::checkout::SearchService;
using namespace std::chrono_literals;

constexpr const char* kProducts = R"([
  {"id":"tea","name":"Tea","price":"2.00","barcode":"111","category_id":"1"},
  {"id":"coffee","name":"Coffee","price":"3.00","barcode":"222","category_id":"1"},
  {"id":"cake","name":"Cake","price":"4.00","barcode":"333","category_id":"2"}])";
constexpr const char* kCategories = R"([
  {"id":1,"name":"Drinks","slug":"drinks","child_ids":[]},
  {"id":2,"name":"Food","slug":"food","child_ids":[]},
  {"id":3,"name":"Empty","slug":"empty","child_ids":[]}])";

// The cloud's inventory answers held per code until the test lets each
// go, so that look-ups may be made to answer in any order.
struct HeldInventory {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  bool all = false;

  void Serve(::viza::testing::fakecloud::FakeCloud& cloud, std::string items) {
    cloud.Handle("GET", "/v1/api/inventory/store/{store}/",
                 [this, items = nlohmann::json::parse(items)](
                     const ::viza::testing::fakecloud::RecordedRequest& r) {
                   const std::string code = r.QueryValue("query");
                   {
                     std::unique_lock lock(mu);
                     cv.wait(lock, [&] { return all || released.contains(code); });
                   }
                   nlohmann::json hits = nlohmann::json::array();
                   for (const nlohmann::json& it : items) {
                     if (it.value("barcode", "") == code) hits.push_back(it);
                   }
                   return ::viza::testing::fakecloud::Reply::JSON(
                       200, nlohmann::json{{"results", hits}}.dump());
                 });
  }
  void Release(const std::string& code) {
    std::lock_guard lock(mu);
    released.insert(code);
    cv.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu);
    all = true;
    cv.notify_all();
  }
};

// One-shot timers the test fires by hand.
struct FakeTimers {
  struct Timer {
    std::chrono::milliseconds d;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  std::vector<Timer> armed;

  AfterFunc After() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      auto cancelled = std::make_shared<bool>(false);
      armed.push_back({d, std::move(fn), cancelled});
      return [cancelled] { *cancelled = true; };
    };
  }
  int Pending() const {
    int n = 0;
    for (const Timer& t : armed) n += *t.cancelled ? 0 : 1;
    return n;
  }
  // Fires the timers of `d` armed so far and not cancelled.
  void Fire(std::chrono::milliseconds d) {
    std::vector<Timer> now;
    for (auto it = armed.begin(); it != armed.end();) {
      if (it->d == d) {
        now.push_back(std::move(*it));
        it = armed.erase(it);
      } else {
        ++it;
      }
    }
    for (Timer& t : now) {
      if (!*t.cancelled) t.fn();
    }
  }
  // Fires every timer armed so far and not cancelled.
  void FireAll() {
    std::vector<Timer> now = std::exchange(armed, {});
    for (Timer& t : now) {
      if (!*t.cancelled) t.fn();
    }
  }
};

struct FixedClock final : base::Clock {
  base::Time Now() const override { return at; }
  base::Time at = base::Time(std::chrono::hours(1000));
};

class CatalogSearchTest : public ::viza::checkout::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    products_ = std::make_unique<::viza::checkout::CheckoutProductStore>(*db_, *client_, state_,
                                                                         logs_.Logger());
    svc_ = std::make_unique<SearchService>(*products_, *client_, state_, logs_.Logger());
    customers_ = std::make_unique<::viza::checkout::CustomerService>(*client_, state_, db_.get(),
                                                                     logs_.Logger());
    ServeCatalog("7", kProducts, kCategories);
    catalog_->SetInventory("7", R"([{"id":"cloud","name":"Cloud Water","barcode":"999"}])");
    catalog_->SetCustomers("7", R"([{"id":"1","display_name":"Ada Obi"}])");
    NewSearch();
  }
  // A fresh screen state over the same catalogue.
  void NewSearch() {
    search_ = nullptr;
    frame_.Drain();
    timers_.armed.clear();
    search_ = std::make_unique<CatalogSearch>(CatalogSearchDeps{
        .Search = [this]() { return available_ ? svc_.get() : nullptr; },
        .Customers = [this]() { return customers_.get(); },
        .Frame = &frame_,
        .Logger = logs_.Logger(),
        .After = timers_.After(),
        .Clock = &clock_,
    });
  }
  void TearDown() override {
    held_.ReleaseAll();
    search_.reset();
    customers_.reset();
    svc_.reset();
    products_.reset();
    CatalogFixture::TearDown();
  }

  // Runs the frame's queue until every look-up, sync and fetch answered
  // (also those the answers start).
  void Settle() {
    // Longer than the actions' own deadlines: a starved machine ends
    // neither early.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return !search_->working();
        },
        std::chrono::minutes(5)))
        << "a look-up, sync or fetch never answered";
  }
  // Waits for n more answers to be posted, then runs them.
  void Landed(std::uint64_t posts) {
    ASSERT_TRUE(::viza::testing::Eventually([&] { return frame_.Posts() >= posts; },
                                            std::chrono::minutes(5)))
        << "want " << posts << " posts, saw " << frame_.Posts();
    frame_.Drain();
  }
  // The first frame's work answered: catalogue in, categories fetched and
  // applied, the category listed.
  void Loaded() {
    ASSERT_TRUE(search_->startFirstFrameWork());
    Settle();
    search_->drainStaged();
  }
  std::vector<std::string> ResultNames() const {
    std::vector<std::string> out;
    for (const SearchResult& r : search_->results()) out.push_back(r.Name);
    return out;
  }
  std::vector<std::string> CategoryNames() const {
    std::vector<std::string> out;
    for (const CheckoutCategory& c : search_->categories()) out.push_back(c.Name);
    return out;
  }
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    while (auto s = search_->takeScan()) out.push_back(s->PublicID);
    return out;
  }
  size_t Syncs() const {
    return cloud_->RequestsTo("GET", "/v1/api/orders/7/checkout-products/").size();
  }

  std::unique_ptr<::viza::checkout::CheckoutProductStore> products_;
  std::unique_ptr<SearchService> svc_;
  std::unique_ptr<::viza::checkout::CustomerService> customers_;
  bool available_ = true;
  gui::QueuedFrame frame_;
  FakeTimers timers_;
  FixedClock clock_;
  HeldInventory held_;
  std::unique_ptr<CatalogSearch> search_;
};

TEST_F(CatalogSearchTest, FirstFrameSyncsFetchesAndListsTheCatalogue) {
  EXPECT_THAT(search_->categories(), IsEmpty());
  Loaded();
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));
  EXPECT_EQ(search_->categories()[0].ID, 0);
  EXPECT_EQ(search_->categories()[0].Slug, "all");
  EXPECT_THAT(ResultNames(), ElementsAre("Cake", "Coffee", "Tea"));
  EXPECT_EQ(search_->syncedAt(), clock_.at);
  EXPECT_FALSE(search_->isSyncing());
  EXPECT_FALSE(search_->isSearching());
  EXPECT_THAT(logs_.Named("checkout products synced"), ::testing::Not(IsEmpty()));
  EXPECT_EQ(logs_.Named("checkout customers preloaded").size(), 1u);
  // Later frames start nothing again; the re-sync timer waits.
  EXPECT_TRUE(search_->startFirstFrameWork());
  EXPECT_FALSE(search_->working());
  EXPECT_EQ(Syncs(), 1u);
  ASSERT_EQ(timers_.armed.size(), 1u);
  EXPECT_EQ(timers_.armed[0].d, std::chrono::milliseconds(kCatalogResync));
}

// The module builds its search service when it starts, after the window: a
// first frame before that must not lose the first sync and fetch.
TEST_F(CatalogSearchTest, FirstFrameWaitsForTheModulesServices) {
  available_ = false;
  EXPECT_FALSE(search_->startFirstFrameWork());
  EXPECT_FALSE(search_->working());
  search_->textChanged("tea");
  timers_.Fire(kSearchDebounce);
  frame_.Drain();
  EXPECT_FALSE(search_->working());
  EXPECT_FALSE(search_->isSearching());

  available_ = true;
  Loaded();
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));
}

TEST_F(CatalogSearchTest, ABurstOfKeystrokesStartsOneBrowseForTheFinalText) {
  Loaded();
  for (const char* t : {"c", "co", "cof"}) search_->textChanged(t);
  EXPECT_EQ(search_->viewMode(), kViewSearch);
  EXPECT_EQ(timers_.Pending(), 2);  // the re-sync and the last keystroke's
  const std::uint64_t posts = frame_.Posts();
  timers_.Fire(kSearchDebounce);
  EXPECT_EQ(frame_.Posts(), posts + 1) << "one request for the burst";
  frame_.Drain();
  EXPECT_TRUE(search_->isSearching());
  Settle();
  search_->drainStaged();
  EXPECT_THAT(ResultNames(), ElementsAre("Coffee"));
  EXPECT_EQ(search_->searchInputs().first, "cof");

  search_->textChanged("");
  EXPECT_EQ(search_->viewMode(), kViewCategory);
}

TEST_F(CatalogSearchTest, AStaleAnswerIsDroppedAndTheSpinnerStays) {
  Loaded();
  search_->doSearch("tea");
  search_->textChanged("cake");
  Settle();  // the answer for "tea" arrives late
  EXPECT_TRUE(search_->isSearching());
  EXPECT_FALSE(search_->drainStaged().Results);
  EXPECT_THAT(ResultNames(), ElementsAre("Cake", "Coffee", "Tea"));
  timers_.Fire(kSearchDebounce);
  Settle();
  EXPECT_FALSE(search_->isSearching());
  EXPECT_TRUE(search_->drainStaged().Results);
  EXPECT_THAT(ResultNames(), ElementsAre("Cake"));
}

// An answer that came back before a newer request began but was not yet
// taken by the frame is never shown: the list keeps what it showed until
// the newer answer lands.
TEST_F(CatalogSearchTest, AnAnswerOvertakenBeforeTheFrameTakesItNeverLands) {
  struct Case {
    const char* name;
    std::function<void()> newer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a keystroke",
       [&] {
         search_->textChanged("cake");
         timers_.Fire(kSearchDebounce);
       },
       {"Cake"}},
      {"a category click", [&] { search_->selectCategory(3, ""); }, {"Cake"}},
      {"an Enter that finds no code",
       [&] { search_->handleSearchSubmit("cof", false); },
       {"Coffee"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSearch();
    Loaded();
    const std::uint64_t posts = frame_.Posts();
    search_->doSearch("tea");
    Landed(posts + 1);  // "tea" answered and staged while current, not yet taken
    c.newer();
    frame_.Drain();
    EXPECT_TRUE(search_->working());
    EXPECT_FALSE(search_->drainStaged().Results);
    EXPECT_THAT(ResultNames(), ElementsAre("Cake", "Coffee", "Tea"));
    EXPECT_TRUE(search_->isSearching());
    Settle();
    EXPECT_TRUE(search_->drainStaged().Results);
    EXPECT_THAT(ResultNames(), ::testing::ElementsAreArray(c.want));
    EXPECT_FALSE(search_->isSearching());
  }
}

TEST_F(CatalogSearchTest, EnterScansThenSearches) {
  struct Case {
    const char* name;
    const char* text;
    int highlight;  // position in the listed results, -1 none
    std::vector<std::string> wantTaken;
    const char* wantMiss;
    std::vector<std::string> wantList;
  };
  // Listed: Cake, Coffee, Tea.
  const std::vector<Case> cases = {
      {"known barcode beats the highlight", "111", 0, {"tea"}, "", {"Cake", "Coffee", "Tea"}},
      {"cloud barcode", " 999 ", -1, {"cloud"}, "", {"Cake", "Coffee", "Tea"}},
      {"unknown code takes the highlight", "555", 1, {"coffee"}, "", {"Cake", "Coffee", "Tea"}},
      {"unknown code lists by name", "Te", -1, {}, "Te", {"Tea"}},
      {"nothing anywhere", "000", -1, {}, "000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSearch();
    Loaded();
    search_->setSelectedResultIdx(c.highlight);
    search_->handleSearchSubmit(c.text, false);
    EXPECT_TRUE(search_->isSearching());
    Settle();
    search_->drainStaged();
    EXPECT_FALSE(search_->isSearching());
    EXPECT_EQ(Taken(), c.wantTaken);
    EXPECT_EQ(search_->barcodeMiss(), c.wantMiss);
    EXPECT_EQ(ResultNames(), c.wantList);
  }
}

// A code the local catalogue lacks goes to the cloud. When that look-up
// fails, staff read that it failed (and why), in the list and in the flash
// once they have moved on, never that the store has no such product.
TEST_F(CatalogSearchTest, AFailedLookUpIsNotAMiss) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool movedOn;
    // The start of what staff read.
    std::string want;
  };
  const std::string cloudDown =
      std::string(kBarcodeFailedPrefix) + "555: Brisko is temporarily unavailable";
  const std::vector<Case> cases = {
      {"nobody has the code", [] {}, false, "No product found for barcode 555"},
      {"the cloud errs",
       [this] {
         cloud_->Respond("GET", "/v1/api/inventory/store/{store}/",
                         ::viza::testing::fakecloud::Reply::JSON(500, R"({"detail":"down"})"));
       },
       false, cloudDown},
      {"the cloud cannot be reached",
       [this] {
         cloud_->Respond("GET", "/v1/api/inventory/store/{store}/",
                         ::viza::testing::fakecloud::Reply::Dropped());
       },
       false, std::string(kBarcodeFailedPrefix) + "555: Brisko could not be reached"},
      {"no store to ask", [this] { ChooseStore(""); }, false,
       std::string(kBarcodeFailedPrefix) + "555: no store is chosen"},
      {"the cloud errs after the cashier moved on",
       [this] {
         cloud_->Respond("GET", "/v1/api/inventory/store/{store}/",
                         ::viza::testing::fakecloud::Reply::JSON(500, R"({"detail":"down"})"));
       },
       true, cloudDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSearch();
    Loaded();
    c.arrange();
    search_->handleSearchSubmit("555", false);
    if (c.movedOn) search_->textChanged("5");
    Settle();
    const Drained d = search_->drainStaged();
    EXPECT_THAT(Taken(), IsEmpty());
    const std::string shown =
        c.movedOn ? d.Flash : barcodeMissText(search_->barcodeMiss(), search_->barcodeFailure());
    EXPECT_TRUE(shown.starts_with(c.want))
        << "want \"" << c.want << "...\", saw \"" << shown << "\"";
    if (!c.movedOn) {
      EXPECT_EQ(search_->barcodeFailure().empty(), c.want.starts_with(kBarcodeMissPrefix));
    }
    if (!c.want.starts_with(kBarcodeMissPrefix)) {
      EXPECT_FALSE(logs_.Named("barcode look-up failed").empty()) << "the error itself is logged";
    }
    // A new scan that finds its product forgets the failure with the miss.
    ChooseStore("7");
    search_->handleSearchSubmit("111", false);
    Settle();
    EXPECT_THAT(Taken(), ElementsAre("tea"));
    EXPECT_EQ(search_->barcodeMiss(), "");
    EXPECT_EQ(search_->barcodeFailure(), "");
  }
}

TEST_F(CatalogSearchTest, BlankEnterOrEnterWhilePayingDoesNothing) {
  Loaded();
  const std::uint64_t g = search_->generation();
  search_->handleSearchSubmit("   ", false);
  search_->handleSearchSubmit("111", true);
  EXPECT_FALSE(search_->working());
  EXPECT_FALSE(search_->scanPending());
  EXPECT_EQ(search_->generation(), g);
}

TEST_F(CatalogSearchTest, AMissStaysUntilTheNextKeystrokeClearOrScan) {
  Loaded();
  search_->handleSearchSubmit("000", false);
  Settle();
  search_->drainStaged();
  // A click on a category with nothing in it keeps the miss.
  search_->selectCategory(2, "");
  Settle();
  search_->drainStaged();
  EXPECT_THAT(search_->results(), IsEmpty());
  EXPECT_EQ(search_->barcodeMiss(), "000");

  search_->handleSearchSubmit("333", false);
  Settle();
  EXPECT_EQ(search_->barcodeMiss(), "");
  EXPECT_THAT(Taken(), ElementsAre("cake"));

  search_->setBarcodeMiss("x");
  search_->textChanged("0");
  EXPECT_EQ(search_->barcodeMiss(), "");
  search_->setBarcodeMiss("x");
  search_->clearProductSearch();
  EXPECT_EQ(search_->barcodeMiss(), "");
  EXPECT_EQ(search_->viewMode(), kViewCategory);
}

// A scanner sends one code after another faster than the look-ups answer:
// every scanned product reaches the sale, in scan order, whichever answers
// first; a code that finds nothing once the cashier has moved on is said.
TEST_F(CatalogSearchTest, ScansReachTheSaleInOrderEvenWhenStale) {
  Loaded();
  held_.Serve(*cloud_, R"([{"id":"cloud","name":"Cloud Water","barcode":"999"}])");
  const std::uint64_t posts = frame_.Posts();
  search_->handleSearchSubmit("999", false);  // the cloud's, held
  search_->handleSearchSubmit("000", false);  // nobody's, held
  search_->handleSearchSubmit("333", false);  // the till's own
  Landed(posts + 1);
  EXPECT_FALSE(search_->takeScan().has_value());  // the first holds it back
  held_.Release("000");
  Landed(posts + 2);
  EXPECT_FALSE(search_->takeScan().has_value());
  held_.Release("999");
  Settle();
  EXPECT_THAT(Taken(), ElementsAre("cloud", "cake"));
  EXPECT_EQ(search_->drainStaged().Flash, "No product found for barcode 000");
  EXPECT_EQ(search_->barcodeMiss(), "");
  EXPECT_FALSE(search_->scanPending());
}

// A scanner's code and Enter arrive in one frame: the change comes first,
// so the scan is the newest request and the debounce starts nothing.
TEST_F(CatalogSearchTest, CodeAndEnterInOneFrameLeaveTheScanNewest) {
  for (bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "answer before the timer" : "timer before the answer");
    NewSearch();
    Loaded();
    search_->textChanged("111");
    search_->handleSearchSubmit("111", false);
    if (answerFirst) Settle();
    timers_.Fire(kSearchDebounce);
    Settle();
    EXPECT_THAT(Taken(), ElementsAre("tea"));
    EXPECT_FALSE(search_->drainStaged().Results);
    EXPECT_FALSE(search_->isSearching());
  }
}

TEST_F(CatalogSearchTest, CategoriesFollowTheirPosition) {
  Loaded();
  search_->selectCategory(3, "");
  Settle();
  search_->drainStaged();
  EXPECT_EQ(search_->activeCategoryID(), "2");
  EXPECT_THAT(ResultNames(), ElementsAre("Cake"));

  struct Case {
    const char* name;
    const char* categories;
    int wantIdx;
    const char* wantID;
  };
  const Case cases[] = {
      {"reordered",
       R"([{"id":2,"name":"A food","slug":"a"},{"id":1,"name":"B drinks","slug":"b"},
           {"id":3,"name":"C empty","slug":"c"}])",
       3, "3"},
      {"shorter", R"([{"id":2,"name":"Bakery","slug":"b"}])", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeCatalog("7", kProducts, c.categories);
    search_->syncCheckoutProducts();
    Settle();
    search_->drainStaged();
    EXPECT_EQ(search_->activeCategoryIdx(), c.wantIdx);
    EXPECT_EQ(search_->activeCategoryID(), c.wantID);
    EXPECT_EQ(search_->searchInputs().second, c.wantID);
    EXPECT_EQ(search_->categories()[0].Name, "All products");
  }
}

TEST_F(CatalogSearchTest, TheHighlightFollowsShrinkingResults) {
  Loaded();
  search_->setSelectedResultIdx(2);
  search_->doSearch("c");  // Cake, Coffee
  Settle();
  search_->drainStaged();
  EXPECT_EQ(search_->selectedResultIdx(), 1);
  search_->doSearch("nothing");
  Settle();
  search_->drainStaged();
  EXPECT_EQ(search_->selectedResultIdx(), -1);
}

TEST_F(CatalogSearchTest, FailuresAreLoggedAndKeepWhatShows) {
  Loaded();
  const base::Time synced = search_->syncedAt();
  clock_.at += 1h;
  cloud_->Respond("GET", "/v1/api/orders/7/checkout-products/",
                  ::viza::testing::fakecloud::Reply::JSON(500, R"({"detail":"down"})"));
  search_->syncCheckoutProducts();
  Settle();
  // The timer's sync says nothing but the caption.
  EXPECT_EQ(search_->drainStaged().Flash, "");
  EXPECT_EQ(search_->syncedAt(), synced);
  EXPECT_EQ(logs_.Named("failed to sync checkout products").size(), 1u);
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));
  EXPECT_THAT(ResultNames(), ElementsAre("Cake", "Coffee", "Tea"));

  ChooseStore("");  // no store chosen: no customers
  search_->preloadCustomers();
  Settle();
  EXPECT_EQ(logs_.Named("failed to preload checkout customers").size(), 1u);
  ChooseStore("7");

  // A broken catalogue table: the category fetch and the browse fail.
  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE checkout_categories").ok());
  search_->fetchCategories();
  Settle();
  search_->drainStaged();
  EXPECT_EQ(logs_.Named("failed to fetch categories").size(), 1u);
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));
}

// A failed sync or category fetch is shown until the next one succeeds; a
// sync cut short by Stop is no failure. A sync staff asked for (the screen
// shown, the refresh button) that fails also says so in the action flash.
TEST_F(CatalogSearchTest, ACatalogueFailureShowsUntilTheNextSuccess) {
  Loaded();
  EXPECT_EQ(search_->catalogProblem(), "");

  ChooseStore("");  // no store chosen: the sync fails
  search_->Refresh("");
  Settle();
  EXPECT_EQ(search_->drainStaged().Flash, std::string(kSyncFailed) + ": no store is chosen");
  EXPECT_EQ(search_->catalogProblem(), kSyncFailed);
  EXPECT_EQ(logs_.Named("failed to sync checkout products").size(), 1u);

  ChooseStore("7");
  search_->syncCheckoutProducts(true);
  Settle();
  EXPECT_EQ(search_->drainStaged().Flash, "");
  EXPECT_EQ(search_->catalogProblem(), "");

  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE checkout_categories").ok());
  search_->fetchCategories();
  Settle();
  EXPECT_EQ(search_->catalogProblem(), kCategoriesFailed);
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));

  ChooseStore("");
  search_->syncCheckoutProducts(true);
  search_->Stop();
  frame_.Drain();
  EXPECT_EQ(search_->catalogProblem(), kCategoriesFailed);
  EXPECT_EQ(search_->drainStaged().Flash, "");
  EXPECT_EQ(logs_.Named("failed to sync checkout products").size(), 1u);
}

// The timer and a Refresh may both ask for a sync: the syncs never overlap,
// and the second runs once the first ends.
TEST_F(CatalogSearchTest, SyncsAskedForAtOnceRunOneAfterTheOther) {
  Loaded();
  cloud_->ClearRequests();
  search_->syncCheckoutProducts();
  EXPECT_TRUE(search_->isSyncing());
  search_->Refresh("");
  search_->syncCheckoutProducts();
  Settle();
  // Two passes, one after the other.
  EXPECT_EQ(Syncs(), 2u);
  EXPECT_FALSE(search_->isSyncing());
  EXPECT_EQ(logs_.Named("failed to sync checkout products").size(), 0u);
}

TEST_F(CatalogSearchTest, TheResyncTimerRearmsUntilStopped) {
  Loaded();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(timers_.Pending(), 1);
    timers_.FireAll();
    frame_.Drain();
    EXPECT_TRUE(search_->isSyncing());
    Settle();
    EXPECT_EQ(Syncs(), 2u + i);
  }
  search_->StopAutoRefresh();
  EXPECT_EQ(timers_.Pending(), 0);
}

TEST_F(CatalogSearchTest, RefreshBeforeTheFirstFrameFetchesAndTheFrameFetchesAgain) {
  search_->Refresh("");
  EXPECT_TRUE(search_->isSyncing());
  EXPECT_TRUE(search_->working());
  Settle();
  EXPECT_EQ(Syncs(), 1u);
  ASSERT_TRUE(search_->startFirstFrameWork());
  EXPECT_TRUE(search_->isSyncing());
  Settle();
  search_->drainStaged();
  EXPECT_EQ(Syncs(), 2u);
  EXPECT_EQ(logs_.Named("checkout customers preloaded").size(), 1u);
  EXPECT_THAT(CategoryNames(), ElementsAre("All products", "Drinks", "Empty", "Food"));
}

TEST_F(CatalogSearchTest, RefreshRepeatsTheTypedSearch) {
  Loaded();
  search_->textChanged("tea");
  const std::uint64_t g = search_->generation();
  search_->Refresh("tea");
  EXPECT_GT(search_->generation(), g);
  EXPECT_TRUE(search_->isSyncing());
  EXPECT_TRUE(search_->isSearching());
  Settle();
  search_->drainStaged();
  EXPECT_THAT(ResultNames(), ElementsAre("Tea"));
}

// A sync that ends while staff type (the screen shown again, the timed
// re-sync) searches again: for what they typed, not the search before it.
TEST_F(CatalogSearchTest, ASyncEndingWhileStaffTypeSearchesWhatTheyTyped) {
  Loaded();
  search_->syncCheckoutProducts();
  search_->textChanged("cof");
  Settle();
  timers_.Fire(kSearchDebounce);
  Settle();
  search_->drainStaged();
  EXPECT_THAT(ResultNames(), ElementsAre("Coffee"));
  EXPECT_EQ(search_->searchInputs().first, "cof");
}

// A sync that ends while a scanned code is looked up (the 180-s timer) does
// not search the code again over the scan: its miss stays in the list.
TEST_F(CatalogSearchTest, ASyncEndingDuringAScanKeepsItsMiss) {
  Loaded();
  held_.Serve(*cloud_, "[]");
  const std::uint64_t posts = frame_.Posts();
  search_->handleSearchSubmit("zzz", false);  // its cloud look-up held
  search_->syncCheckoutProducts();
  Landed(posts + 1);  // the sync ends first and fetches the categories
  EXPECT_FALSE(search_->isSyncing());
  Landed(posts + 2);  // the categories
  held_.Release("zzz");
  Settle();
  const Drained d = search_->drainStaged();
  EXPECT_EQ(search_->barcodeMiss(), "zzz");
  EXPECT_EQ(d.Flash, "");
  EXPECT_TRUE(d.Results);
  EXPECT_TRUE(d.Categories);
  EXPECT_FALSE(search_->isSearching());
  // The next sync lists the text again, the miss kept.
  search_->syncCheckoutProducts();
  Settle();
  EXPECT_TRUE(search_->drainStaged().Results);
  EXPECT_EQ(search_->barcodeMiss(), "zzz");
}

TEST_F(CatalogSearchTest, ScanFlashLastsFromItsLatestCall) {
  const gui::Time t0 = gui::Time(std::chrono::seconds(100));
  search_->setScanFlash("first", t0);
  search_->setScanFlash("second", t0 + 2s);
  EXPECT_EQ(frame_.RedrawAt(), t0 + kScanFlashRedraw);  // the earliest asked
  EXPECT_EQ(search_->scanFlashAt(t0 + 4s), "second");
  EXPECT_EQ(search_->scanFlashAt(t0 + 2s + kScanFlashFor), "second");
  EXPECT_EQ(search_->scanFlashAt(t0 + 2s + kScanFlashFor + 1ms), "");
  EXPECT_EQ(search_->scanFlash(), "");
}

TEST_F(CatalogSearchTest, BackgroundFlashesWaitForTheNextDrain) {
  search_->flashFromBackground("");
  EXPECT_EQ(frame_.Invalidations(), 0u);
  search_->flashFromBackground("old");
  search_->flashFromBackground("Tab 3 cancelled");
  EXPECT_EQ(frame_.Invalidations(), 2u);
  EXPECT_EQ(search_->drainStaged().Flash, "Tab 3 cancelled");
  EXPECT_EQ(search_->drainStaged().Flash, "");
}

TEST_F(CatalogSearchTest, OddQueriesAreSearchedAsText) {
  Loaded();
  for (const std::string& q :
       {std::string(10000, 'x'), std::string("tea\nmore"), std::string("'"), std::string("\xff")}) {
    SCOPED_TRACE(q.substr(0, 10));
    search_->doSearch(q);
    Settle();
    search_->drainStaged();
    EXPECT_EQ(search_->searchError(), "");
    EXPECT_THAT(search_->results(), IsEmpty());
  }
}

TEST_F(CatalogSearchTest, StopEndsTimersAndStartsNothingAfter) {
  Loaded();
  search_->textChanged("tea");
  EXPECT_EQ(timers_.Pending(), 2);
  search_->Stop();
  EXPECT_EQ(timers_.Pending(), 0);
  const std::uint64_t posts = frame_.Posts();
  search_->syncCheckoutProducts();
  search_->doSearch("tea");
  search_->handleSearchSubmit("111", false);
  EXPECT_FALSE(search_->working());
  EXPECT_EQ(frame_.Posts(), posts);
}

// The real timer and task threads, ended by Stop while work may be under
// way.
TEST(CatalogSearchThreadsTest, StopWaitsForItsTasks) {
  gui::QueuedFrame frame;
  auto s = std::make_unique<CatalogSearch>(CatalogSearchDeps{.Frame = &frame});
  s->startAutoRefresh();
  s->flashFromBackground("x");
  s->Stop();
  s.reset();
  EXPECT_EQ(frame.Invalidations(), 1u);
}

TEST(CatalogViewTest, CartWidths) {
  struct Case {
    int screen, want;
  };
  for (const Case c :
       {Case{500, 350}, Case{1000, 400}, Case{1100, 440}, Case{1600, 640}, Case{1099, 439}}) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(cartWidthPx(c.screen, gui::Metric{}), c.want);
  }
  EXPECT_EQ(cartWidthPx(2000, gui::Metric{2, 2}), 800);
  EXPECT_EQ(sidebarWidthDp(759, gui::Metric{}), 136);
  EXPECT_EQ(sidebarWidthDp(760, gui::Metric{}), 180);
}

TEST(CatalogViewTest, LastSyncCaptions) {
  struct Case {
    std::chrono::seconds elapsed;
    const char* want;
  };
  for (const Case c : {Case{0s, "just now"}, Case{59s, "just now"}, Case{60s, "1m ago"},
                       Case{59min + 59s, "59m ago"}, Case{1h, "1h ago"}, Case{26h, "26h ago"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(lastSyncCaption(c.elapsed), c.want);
  }
  // The caption's next change, when the screen asks to be drawn again.
  struct Change {
    std::chrono::seconds elapsed, in;
  };
  for (const Change c : {Change{0s, 60s}, Change{59s, 1s}, Change{60s, 60s}, Change{61s, 59s},
                         Change{59min + 30s, 30s}, Change{1h, 1h}, Change{90min, 30min}}) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(lastSyncCaptionChangesIn(c.elapsed), c.in);
    EXPECT_NE(lastSyncCaption(c.elapsed), lastSyncCaption(c.elapsed + c.in));
    EXPECT_EQ(lastSyncCaption(c.elapsed), lastSyncCaption(c.elapsed + c.in - 1ms));
  }
}

TEST(CatalogViewTest, PriceLinesAndStockColours) {
  SearchResult r{.PublicID = "p", .Name = "Tea", .Price = "1500.00", .Currency = "EUR"};
  EXPECT_EQ(priceLine(r, base::Decimal()), "\u20ac1,500.00");
  r.VariablePrice = true;
  EXPECT_EQ(priceLine(r, base::Decimal(2)), "Enter price \u00b7 2 in cart");
  EXPECT_EQ(priceLine(r, *base::Decimal::Parse("1.50")), "Enter price \u00b7 1.5 in cart");

  struct Case {
    bool onDemand;
    int status;
    components::ToneColors (*tone)(const gui::Theme&);
  };
  for (const Case c : {Case{true, ::viza::checkout::kStockOut, components::SuccessColors},
                       Case{false, ::viza::checkout::kStockInStock, components::SuccessColors},
                       Case{false, ::viza::checkout::kStockLow, components::WarningColors},
                       Case{false, ::viza::checkout::kStockOut, components::DangerColors}}) {
    r.OnDemand = c.onDemand;
    r.StockStatus = c.status;
    for (const bool dark : {false, true}) {
      gui::Theme th;
      th.Bg = dark ? gui::Rgb(0x101014) : gui::Rgb(0xF4F3FA);
      EXPECT_EQ(stockColorOf(r, th), c.tone(th).Text);
    }
  }
}

TEST(CatalogViewTest, PicturesCoverTheSquareCutEqually) {
  EXPECT_EQ(coverRect(48, {200, 100}), (gui::RectF{{-24, 0}, {72, 48}}));
  EXPECT_EQ(coverRect(48, {100, 200}), (gui::RectF{{0, -24}, {48, 72}}));
  EXPECT_EQ(coverRect(48, {10, 10}), (gui::RectF{{0, 0}, {48, 48}}));
  EXPECT_EQ(coverRect(48, {0, 10}), gui::RectF{});
}

}  // namespace
}  // namespace viza::ui::checkout::catalog_search_test
