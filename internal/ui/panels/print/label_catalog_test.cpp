// The catalogue modes of the Print Label screen over a paired till: the
// mirror tables in a real SQLite file, "Refresh" against the fake cloud, the
// three write-back queues read back, and the label options in a real
// configuration file. Debounces run on the frame runner's clock.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/modules/connect/label_writeback.h"
#include "internal/modules/connect/mirrors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/panels/print/label_panel_fixture_test.h"

namespace viza::ui::print::label_catalog_test {
namespace {

using label_panel_fixture::LabelPanelTest;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
namespace fs = std::filesystem;

// Refresh fetches products from this path and batches from the next one. The test serves both from
// the fake cloud and counts the requests to each, so a change of either route breaks those counts.
constexpr char kProducts[] = "/v1/api/viza/catalog/products/";
constexpr char kBatches[] = "/v1/api/viza/batches/";

// One row of the products table. The defaults let a test name only the columns it checks; what is
// left out is stored as an empty text, not as NULL.
struct ProductRow {
  std::string id, name;
  std::string price = "", currency = "", barcode = "", title = "", desc = "", category = "";
  bool enabled = true;
};

// A configuration that counts its writes and can refuse them; over a real
// provider, or only readable.
class CountingProvider final : public config::WritableProvider {
 public:
  // The inner provider must not be null, since each call is forwarded without a check.
  explicit CountingProvider(std::shared_ptr<config::LayeredProvider> inner)
      : inner_(std::move(inner)) {}
  config::Value Get(std::string_view k) const override { return inner_->Get(k); }
  bool GetBool(std::string_view k) const override { return inner_->GetBool(k); }
  double GetFloat(std::string_view k) const override { return inner_->GetFloat(k); }
  int64_t GetInt(std::string_view k) const override { return inner_->GetInt(k); }
  std::string GetString(std::string_view k) const override { return inner_->GetString(k); }
  // Hands out the inner provider's own sub-provider, so anything written through that would be
  // neither counted nor refused here.
  std::shared_ptr<config::Provider> Sub(std::string_view p) const override {
    return inner_->Sub(p);
  }
  std::string ConfigFilePath() const override { return inner_->ConfigFilePath(); }
  base::Status ResetToDefaults() override { return inner_->ResetToDefaults(); }
  // Records the attempt before looking at `fail`, so a refused write still shows in Sets(). The
  // value is read as a string because the options are stored as text, for instance
  // "print.date_day=3". The lock covers only the list and is released before the inner provider is
  // called.
  base::Status Set(std::string_view key, config::Value v) override {
    {
      std::lock_guard lock(mu_);
      sets_.push_back(std::string(key) + "=" + v.get<std::string>());
    }
    if (fail) return base::Error("disk full");
    return inner_->Set(key, std::move(v));
  }
  // Goes straight through: a bulk write is not recorded and ignores `fail`. Code that moved from
  // Set to SetAll would look to these tests as if it had stopped writing.
  base::Status SetAll(std::vector<std::pair<std::string, config::Value>> values) override {
    return inner_->SetAll(std::move(values));
  }
  // Returns a copy made under the lock, so a test can look at the list while a write is still
  // running.
  std::vector<std::string> Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // Atomic because the test sets it while Set may read it on another thread.
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<config::LayeredProvider> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> sets_;
};

// Derives from Provider and not from WritableProvider, so the panel cannot reach a Set through it
// although the wrapped provider has one.
class ReadOnlyProvider final : public config::Provider {
 public:
  explicit ReadOnlyProvider(std::shared_ptr<config::Provider> inner) : inner_(std::move(inner)) {}
  config::Value Get(std::string_view k) const override { return inner_->Get(k); }
  bool GetBool(std::string_view k) const override { return inner_->GetBool(k); }
  double GetFloat(std::string_view k) const override { return inner_->GetFloat(k); }
  int64_t GetInt(std::string_view k) const override { return inner_->GetInt(k); }
  std::string GetString(std::string_view k) const override { return inner_->GetString(k); }
  std::shared_ptr<config::Provider> Sub(std::string_view p) const override {
    return inner_->Sub(p);
  }

 private:
  std::shared_ptr<config::Provider> inner_;
};

// A test usually inserts its rows, calls Paired(), then picks an item or types. Time moves only by
// fr_.Advance, a Frame() lets the panel notice new text or a wait that has run out, and Until
// waits for the background answer. Leaving out the Frame() after an Advance means the wait is
// never seen to end.
class LabelCatalogTest : public LabelPanelTest {
 protected:
  // A paired till whose screen has its printers loaded.
  void Paired(std::shared_ptr<config::Provider> cfg = nullptr) {
    // The module comes first because the panel takes it in its constructor. With a configuration
    // of its own the panel is built here by hand from the same fixture parts, still on the
    // fixture's clock.
    MakeModule(true);
    if (cfg) {
      panel_ = std::make_unique<LabelPanel>(spooler_.get(), *printers_, renderer_.get(), bus_.get(),
                                            frame_, log_.Logger(), module_, cfg,
                                            LabelPanelOptions{.Clock = &clock_});
    } else {
      MakePanel();
    }
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(Until([&] { return panel_->printersLoaded(); }));
  }
  void AddProduct(const ProductRow& p) {
    // The public id is derived from the row id, so row "1" is known to the panel and to the
    // batches as "p-1". The price is stored as given, which lets a test put in text that is no
    // number.
    ASSERT_THAT(db_->Exec(ctx_,
                          "INSERT INTO products (id, public_id, name, price, price_currency, "
                          "barcode, label_title, label_description, category_name, enabled) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          p.id, "p-" + p.id, p.name, p.price, p.currency, p.barcode, p.title,
                          p.desc, p.category, p.enabled ? 1 : 0),
                IsOk());
  }
  // `product` is the public id ("p-1"), not the row id. An empty product or a missing material
  // becomes NULL, so a batch belongs to one kind of item; a missing expiry is NULL as well.
  void AddBatch(const std::string& id, const std::string& number, const std::string& product,
                std::optional<int> material, const std::string& status,
                std::optional<std::string> expiry) {
    ASSERT_THAT(
        db_->Exec(ctx_,
                  "INSERT INTO batches (id, batch_number, batch_type, product_public_id, "
                  "material_id, status, expiry_date) VALUES (?, ?, 'production', ?, ?, ?, ?)",
                  id, number, product.empty() ? std::optional<std::string>() : product,
                  material.has_value() ? std::optional<int64_t>(*material) : std::nullopt, status,
                  expiry),
        IsOk());
  }
  // Changes the text and draws one frame, which is when the panel sees the change and starts its
  // wait. The clock stays where it is.
  void Search(const std::string& text) {
    panel_->Widgets().searchField.Editor.SetText(text);
    Frame();
  }
  // Takes the short row id and reads the product back from the mirror, so the caller gets its
  // current label texts. If it is missing, an empty product is returned and the test goes on; a
  // failed read is also reported.
  connect::LocalProduct Product(const std::string& id) {
    auto p = module_->ProductSync().GetProduct(ctx_, "p-" + id);
    EXPECT_THAT(p, IsOk());
    return p.ok() && p->has_value() ? **p : connect::LocalProduct{};
  }
  // Both fields are set before the one frame, so the panel sees a single edit.
  void Texts(const std::string& title, const std::string& desc) {
    panel_->Widgets().labelTitle.Editor.SetText(title);
    panel_->Widgets().description.Editor.SetText(desc);
    Frame();
  }
  // Lets the pending write-back fire and its queue write finish.
  void FireWriteback(gui::Duration delay = kWritebackDelay) {
    // Also usable when no write is expected: started and done are then equal already and the wait
    // ends at once, leaving the caller to check the table. Assets wait longer and need their own
    // delay.
    fr_.Advance(delay);
    Frame();
    ASSERT_TRUE(Until([&] { return panel_->writebacksDone() == panel_->writebacksStarted(); }));
  }
  // Types the query and waits until its search has answered.
  void Searched(const std::string& text) {
    // Emptying the field first makes the text that follows a change even if the field already held
    // the same words.
    Search("");
    Search(text);
    fr_.Advance(kSearchDelay);
    Frame();
    // Without this check a search that never started would pass the next wait at once, because the
    // two counters would still be equal from the search before.
    ASSERT_GT(panel_->searchesStarted(), panel_->searchesAnswered()) << text;
    ASSERT_TRUE(Until([&] { return panel_->searchesAnswered() == panel_->searchesStarted(); }))
        << text;
  }
  // A toggle flips on its switch, right of its caption.
  void ClickToggle(const std::string& caption) {
    // The caption is only text, so the click is aimed from its right edge: 12 to the switch and 22
    // into it. A caption ending at x = 200 is clicked at x = 234, at mid-height. A change of the
    // toggle's layout has to be followed here.
    gui::RectF b = components::TextBounds(fr_, caption);
    fr_.Click({b.Max.X + 12 + 22, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  // The leftmost of several equal texts: the form column's.
  void ClickLeftmost(const std::string& text) {
    // The emptiness check must come first, since `it` is dereferenced below and would otherwise be
    // the end iterator.
    auto all = components::TextsOf(fr_, text);
    ASSERT_FALSE(all.empty()) << text;
    auto it = std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.Bounds.Min.X < b.Bounds.Min.X;
    });
    fr_.Click(
        {(it->Bounds.Min.X + it->Bounds.Max.X) / 2, (it->Bounds.Min.Y + it->Bounds.Max.Y) / 2});
    Frame();
  }
  // Counts rows still in the asset queue, which is separate from the product and material queues.
  int QueuedAssets() { return std::stoi(Col("SELECT COUNT(*) FROM asset_label_writeback_queue")); }
  // Text and colour must both match exactly on the same drawn text, so a hint in the wrong colour
  // does not count.
  bool HasColoured(const std::string& text, gui::Color c) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text && t.Color == c) return true;
    }
    return false;
  }
};

// ---------------------------------------------------------------------------
// Search

TEST_F(LabelCatalogTest, SearchWaitsForAPauseAndListsTheFirstTenByName) {
  // Inserted from 15 down to 1, so a list in insertion order would fail. The two-digit numbers
  // make the order by name the same as the order by number.
  for (int i = 15; i >= 1; --i) {
    AddProduct({.id = std::to_string(i), .name = fmt::format("Item {:02}", i)});
  }
  // By name this row would come first, so it would be among the ten shown if disabled products
  // were not left out.
  AddProduct({.id = "99", .name = "Item 00", .enabled = false});
  Paired();
  EXPECT_TRUE(HasText("Search Products"));
  EXPECT_TRUE(HasText("Refresh"));

  Search("Item");
  EXPECT_TRUE(panel_->searchPending());
  EXPECT_TRUE(HasText("No products found")) << "while the first search waits";
  // The wait runs from the first text: 200 ms plus 99 ms is 299 ms and nothing has started; one
  // more millisecond makes 300 and the search starts. Had the added blank restarted the wait, it
  // would have lasted until 500 ms.
  fr_.Advance(200ms);
  Search("Item ");
  fr_.Advance(99ms);
  Frame();
  EXPECT_EQ(panel_->searchesStarted(), 0u);
  fr_.Advance(1ms);
  Frame();
  EXPECT_EQ(panel_->searchesStarted(), 1u) << "a trailing blank does not restart the wait";
  // All 15 matches are held in the results while only ten are drawn, so the limit belongs to the
  // drawing and not to the query.
  ASSERT_TRUE(Until([&] { return panel_->searchResults().size() == 15; }));
  for (int i = 1; i <= 15; ++i) {
    EXPECT_EQ(HasText(fmt::format("Item {:02}", i)), i <= 10) << i;
  }
  EXPECT_FALSE(HasText("Item 00"));
  EXPECT_FALSE(HasText("No products found"));

  // Emptied within the wait: the list goes at once, and nothing is searched.
  Search("Item 1");
  fr_.Advance(100ms);
  Search("");
  EXPECT_TRUE(panel_->searchResults().empty());
  EXPECT_FALSE(HasText("Item 01"));
  EXPECT_FALSE(HasText("No products found"));
  // Far beyond the delay, so a wait that had survived the emptying would have raised the count to
  // 2.
  fr_.Advance(1s);
  Frame();
  EXPECT_EQ(panel_->searchesStarted(), 1u);

  Searched("zzz");
  EXPECT_TRUE(HasText("No products found"));
}

TEST_F(LabelCatalogTest, AnswersForAQueryNoLongerCurrentAreDropped) {
  AddProduct({.id = "1", .name = "Honey"});
  Paired();
  struct Case {
    const char* name;
    const char* next;  // the field's text once the search has started
  };
  for (const Case& c : {Case{"emptied", ""}, Case{"replaced", "Jam"}}) {
    SCOPED_TRACE(c.name);
    Search("Hon");
    fr_.Advance(kSearchDelay);
    // Taken before the frame because that frame is what starts the search.
    const auto started = panel_->searchesStarted();
    Frame();
    ASSERT_EQ(panel_->searchesStarted(), started + 1);
    // The field changes before the answer is taken.
    panel_->Widgets().searchField.Editor.SetText(c.next);
    // Lays the panel out so that it sees the new text while the search for "Hon" is still
    // unanswered from its point of view.
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
    // A dropped answer still counts as answered. That is how the test knows it has arrived, and
    // that the empty list below is not merely a list still waiting.
    ASSERT_TRUE(Until([&] { return panel_->searchesAnswered() == started + 1; }));
    Frame();
    EXPECT_TRUE(panel_->searchResults().empty());
    EXPECT_FALSE(HasText("Honey"));
    // Empties the field so that the next case starts from the same state.
    Search("");
  }
}

TEST_F(LabelCatalogTest, OddQueriesAndAFailingSearch) {
  int id = 0;
  // The quotes in the third name would end an SQL or a quoted search literal if the query text
  // were pasted in unescaped. The cases search for them directly.
  for (const char* name : {"100% Juice", "Cap_Red", R"(O'Brien's "Best")", "Plain"}) {
    AddProduct({.id = std::to_string(++id), .name = name});
  }
  Paired();
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"'Brien", {R"(O'Brien's "Best")"}},
      {R"("Best")", {R"(O'Brien's "Best")"}},
      {"Juice", {"100% Juice"}},
      {std::string(10000, 'x'), {}},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that the 10,000-character query does not flood a failure message.
    SCOPED_TRACE(c.query.substr(0, 20));
    Searched(c.query);
    std::vector<std::string> names;
    for (const auto& p : panel_->searchResults()) names.push_back(p.Name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(HasText("No products found"), c.names.empty());
  }
  // Only blanks: no search at all.
  Search("");
  const auto started = panel_->searchesStarted();
  Search("    ");
  // Well past the delay, so a search that the blanks had set waiting would have started by now.
  fr_.Advance(1s);
  Frame();
  EXPECT_EQ(panel_->searchesStarted(), started);
  EXPECT_FALSE(HasText("No products found"));

  // A failing search is logged and the list stays as it was.
  Searched("Juice");
  ASSERT_EQ(panel_->searchResults().size(), 1u);
  // Renaming the table makes the next query fail while the database itself stays open.
  Exec("ALTER TABLE products RENAME TO products_gone");
  Search("Plain");
  fr_.Advance(kSearchDelay);
  Frame();
  ASSERT_TRUE(Until([&] { return !log_.Named("product search failed").empty(); }));
  // One more frame after the logged failure, so that a list wrongly cleared by it would show in
  // the checks below.
  Frame();
  ASSERT_EQ(panel_->searchResults().size(), 1u);
  EXPECT_EQ(panel_->searchResults()[0].Name, "100% Juice");
  EXPECT_FALSE(log_.Named("product search failed")[0]["error"].get<std::string>().empty());
}

// ---------------------------------------------------------------------------
// Selection and cards

TEST_F(LabelCatalogTest, APickedRowFillsTheFormAndItsCard) {
  AddProduct({.id = "1",
              .name = "Honey",
              .price = "1250.00",
              .currency = "USD",
              .barcode = "4006381333931",
              .category = "Pantry"});
  // The price is no number: it must be shown as it stands behind the currency sign, where the
  // first product's 1250.00 gets its thousands separator.
  AddProduct(
      {.id = "2", .name = "Honeycomb", .price = "abc", .currency = "USD", .barcode = "AB-12"});
  AddProduct({.id = "3", .name = "Honey jar", .price = "", .title = "Jar of gold", .desc = "Raw"});
  Paired();
  Searched("Hon");
  ASSERT_EQ(panel_->searchResults().size(), 3u);
  EXPECT_TRUE(HasText("$1,250.00"));
  EXPECT_TRUE(HasText("$abc"));
  EXPECT_TRUE(HasText("Pantry"));

  // `row` is the text clicked in the list and the rest is what the form must then hold. `name`
  // differs from `row` when the product has a label title, and an empty `card` means that no card
  // line is looked for.
  struct Case {
    const char* row;
    const char* name;
    const char* title;
    const char* desc;
    const char* price;
    int currency;
    const char* barcode;
    int barcodeType;
    const char* card;
  };
  // The barcode type follows from the value: thirteen digits select entry 2, "AB-12" with its
  // letters and dash selects entry 1, and no barcode leaves entry 0. USD is currency entry 1;
  // without a currency the dropdown stays at 0.
  const Case cases[] = {
      {"Honey", "Honey", "", "", "1250.00", 1, "4006381333931", 2, "$1,250.00  \u00b7  Pantry"},
      {"Honeycomb", "Honeycomb", "", "", "abc", 1, "AB-12", 1, "$abc"},
      {"Honey jar", "Jar of gold", "Jar of gold", "Raw", "", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // Picking a row empties the results, so each pass after the first has to search again.
    if (panel_->searchResults().empty()) Searched("Hon");
    ClickText(c.row);
    ASSERT_TRUE(panel_->selectedProduct.has_value());
    // A reference to the panel's live widgets, so the checks after "Change" read the emptied form
    // through it.
    const LabelWidgets& w = panel_->Widgets();
    EXPECT_EQ(w.productName.Text(), c.name);
    EXPECT_EQ(w.labelTitle.Text(), c.title);
    EXPECT_EQ(w.description.Text(), c.desc);
    EXPECT_EQ(w.price.Text(), c.price);
    EXPECT_EQ(w.currencyDropdown.Selected, c.currency);
    EXPECT_EQ(w.barcodeValue.Text(), c.barcode);
    EXPECT_EQ(w.barcodeDropdown.Selected, c.barcodeType);
    // The search is cleared together with its remembered query; otherwise typing the same words
    // again after "Change" might not count as new.
    EXPECT_EQ(w.searchField.Text(), "");
    EXPECT_EQ(panel_->lastSearchQuery(), "");
    Frame();
    EXPECT_TRUE(HasText("Change"));
    EXPECT_FALSE(HasText("Search Products"));
    if (*c.card) {
      EXPECT_TRUE(HasText(c.card));
    }
    EXPECT_TRUE(HasText("BATCH"));
    EXPECT_TRUE(HasText("LABEL OPTIONS"));

    // "Change": back to an empty search and an empty form.
    ClickText("Change");
    EXPECT_FALSE(panel_->selectedProduct.has_value());
    EXPECT_EQ(w.productName.Text(), "");
    EXPECT_EQ(w.price.Text(), "");
    EXPECT_EQ(w.currencyDropdown.Selected, 0);
    EXPECT_EQ(w.barcodeDropdown.Selected, 0);
    EXPECT_TRUE(panel_->batches().empty());
    Frame();
    EXPECT_TRUE(HasText("Search Products"));
    EXPECT_FALSE(HasText("LABEL OPTIONS"));
  }
  // Chosen straight from the list that the choice empties.
  Searched("Hon");
  // The product must be taken over before the list is cleared, because the argument comes from
  // that list. Both checks read it afterwards.
  panel_->selectProduct(panel_->searchResults()[0]);
  EXPECT_EQ(panel_->selectedProduct->Name, "Honey");
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Honey");
}

TEST_F(LabelCatalogTest, MaterialsAndAssetsFillTheirOwnWay) {
  Exec(
      "INSERT INTO materials (id, name, label_title, barcode, category_name, unit, enabled) "
      "VALUES (44, 'Flour', '', '123456789012', 'Dry goods', 'kg', 1)");
  // The asset has both a row id (7) and a public id ('a-7'); the panel selects and queues it by
  // the latter.
  Exec(
      "INSERT INTO assets (id, public_id, name, asset_code, category_name, serial_number, "
      "manufacturer, model_name, status) VALUES (7, 'a-7', 'Drill', 'TAG-007', 'Tools', 'SN9', "
      "'ACME', 'D-1', 'active')");
  Paired();
  ClickText("Material");
  // Set by hand to an entry other than 0, so that a dropdown left alone can be told from one that
  // was reset.
  panel_->Widgets().currencyDropdown.Selected = 2;
  Frame();
  EXPECT_TRUE(HasText("Search Materials"));
  // Lower case finds "Flour", so case does not matter. The asset search below goes further:
  // "tag-00" is found in the asset code and not in the name.
  Searched("flo");
  ASSERT_EQ(panel_->materialResults().size(), 1u);
  EXPECT_TRUE(HasText("kg"));
  ClickText("Flour");
  ASSERT_TRUE(panel_->selectedMaterial.has_value());
  const LabelWidgets& w = panel_->Widgets();
  EXPECT_EQ(w.productName.Text(), "Flour");
  EXPECT_EQ(w.price.Text(), "");
  EXPECT_EQ(w.currencyDropdown.Selected, 2) << "a material leaves the currency";
  EXPECT_EQ(w.barcodeDropdown.Selected, 2);
  Frame();
  EXPECT_TRUE(HasText("Dry goods  \u00b7  kg"));
  EXPECT_TRUE(HasText("BATCH"));

  ClickText("Asset");
  // Switching the mode drops the item picked in the mode before.
  EXPECT_FALSE(panel_->selectedMaterial.has_value());
  Searched("tag-00");
  ASSERT_EQ(panel_->assetResults().size(), 1u);
  EXPECT_TRUE(HasText("TAG-007"));
  ClickText("Drill");
  ASSERT_TRUE(panel_->selectedAsset.has_value());
  // An asset's code doubles as its barcode value, and its letters select the same entry as "AB-12"
  // does for a product.
  EXPECT_EQ(w.barcodeValue.Text(), "TAG-007");
  EXPECT_EQ(w.barcodeDropdown.Selected, 1);
  Frame();
  EXPECT_TRUE(HasText("TAG-007  \u00b7  Tools  \u00b7  active"));
  EXPECT_TRUE(HasText("S/N: SN9  \u00b7  ACME  \u00b7  D-1"));
  EXPECT_FALSE(HasText("BATCH")) << "assets have no batches";
  EXPECT_TRUE(HasText("LABEL OPTIONS"));
}

TEST_F(LabelCatalogTest, ClearFormKeepsModeAndOptions) {
  AddProduct({.id = "1", .name = "Honey", .price = "5"});
  Paired();
  Searched("Hon");
  ClickText("Honey");
  ClickText("Existing Batch");
  // Copies and layout belong to the form and go back, from 3 to 1 and from 1 to 0. The label mode
  // and the batch mode are choices of staff and stay.
  SetCopies(3);
  panel_->Widgets().layoutDropdown.Selected = 1;
  ClickText("Clear Form");
  EXPECT_FALSE(panel_->selectedProduct.has_value());
  EXPECT_EQ(panel_->labelMode(), kModeProduct);
  EXPECT_EQ(panel_->batchMode(), kBatchExisting);
  EXPECT_EQ(panel_->Widgets().copyStepper.Value, 1);
  EXPECT_EQ(panel_->Widgets().layoutDropdown.Selected, 0);
  EXPECT_EQ(panel_->Widgets().productName.Text(), "");
  EXPECT_TRUE(panel_->Widgets().showPrice.Value);
  EXPECT_TRUE(HasText("Search Products"));
}

// ---------------------------------------------------------------------------
// Refresh

TEST_F(LabelCatalogTest, RefreshSyncsOnceAtATimeThenSearchesAgain) {
  Paired();
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`, since the request handler waits for it while the test thread sets it.
  // `refuse` is read without that lock and is atomic instead.
  bool release = false;
  std::atomic<bool> refuse{false};
  // "has_next" is false, so one request completes the product sync and the count of 1 below is
  // exact.
  const std::string page =
      R"({"results":[{"id":5,"public_id":"p-5","name":"Fresh Honey","price":"3.00",)"
      R"("currency":"EUR","enabled":true,"updated_at":"2025-01-01T00:00:00Z"}],)"
      R"("page":1,"limit":100,"total":1,"has_next":false})";
  cloud_->Handle("GET", kProducts, [&](const RecordedRequest&) {
    if (refuse) return Reply::JSON(400, R"({"detail":"no catalogue"})");
    std::unique_lock lock(mu);
    // Holds the reply back so that the panel stays in its syncing state for as long as the test
    // needs. The predicate covers a release that came before the wait, and the 30 s limit keeps a
    // broken test from hanging.
    cv.wait_for(lock, 30s, [&] { return release; });
    return Reply::JSON(200, page);
  });
  // A refresh also asks for batches, so this route needs an answer too.
  cloud_->Respond("GET", kBatches,
                  Reply::JSON(200, R"({"results":[],"page":1,"limit":100,"total":0,)"
                                   R"("has_next":false})"));
  // The mirror is still empty. The one result found later can therefore only come from the sync
  // and a search repeated after it.
  Searched("honey");
  EXPECT_TRUE(HasText("No products found"));
  ClickLeftmost("Refresh");
  EXPECT_TRUE(panel_->refreshing());
  EXPECT_TRUE(HasText("Syncing..."));
  // The click during a running sync must start nothing; the request count of 1 below proves it.
  ClickText("Syncing...");
  {
    // Changed under the lock so that the waiting handler cannot miss it between its test of the
    // predicate and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Until([&] { return panel_->searchResults().size() == 1; }));
  EXPECT_FALSE(panel_->refreshing());
  EXPECT_TRUE(HasText("Refresh"));
  EXPECT_TRUE(HasText("\u20ac3.00"));
  EXPECT_EQ(cloud_->RequestsTo("GET", kProducts).size(), 1u) << "one refresh at a time";
  EXPECT_EQ(cloud_->RequestsTo("GET", kBatches).size(), 1u);

  // With an empty field: a sync, no search; a failing sync is logged and
  // the refresh still ends.
  Search("");
  refuse = true;
  // Remembered before the click, because with an empty field the refresh must leave this count
  // alone.
  const auto searched = panel_->searchesStarted();
  ClickLeftmost("Refresh");
  ASSERT_TRUE(Until([&] { return !panel_->refreshing(); }));
  EXPECT_EQ(panel_->searchesStarted(), searched);
  EXPECT_EQ(log_.Named("manual product sync failed").size(), 1u);
  // The second batch request shows that a failed product sync does not stop the batch sync after
  // it.
  EXPECT_EQ(cloud_->RequestsTo("GET", kBatches).size(), 2u);
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(LabelCatalogTest, BatchesListSoonestFirstWithTheirHints) {
  AddProduct({.id = "1", .name = "Honey"});
  // Inserted out of order: by expiry B3 (January) comes before B2 (March), and B1 without a date
  // goes last.
  AddBatch("b2", "B2", "p-1", std::nullopt, "available", "2026-03-10");
  AddBatch("b1", "B1", "p-1", std::nullopt, "available", std::nullopt);
  AddBatch("b3", "B3", "p-1", std::nullopt, "available", "2026-01-15");
  // It has the earliest date of all, so it would head the list if depleted batches were not left
  // out.
  AddBatch("b0", "B0", "p-1", std::nullopt, "depleted", "2025-12-01");
  Exec("INSERT INTO materials (id, name, enabled) VALUES (44, 'Flour', 1)");
  Paired();
  panel_->selectProduct(Product("1"));
  // batchLoads() adds up over the life of the panel, so the later waits in this test expect 2 and
  // then 3.
  ASSERT_TRUE(Until([&] { return panel_->batchLoads() == 1; }));
  EXPECT_THAT(panel_->Widgets().batchDropdown.Items,
              ::testing::ElementsAre("B3 (exp: 2026-01-15)", "B2 (exp: 2026-03-10)", "B1"));
  EXPECT_EQ(panel_->Widgets().batchDropdown.Selected, 0);
  ASSERT_EQ(panel_->batches().size(), 3u);
  // The first batch is preselected and already part of the captured form, although the hint below
  // says that none will be printed. The batch mode decides that, not the dropdown.
  EXPECT_EQ(panel_->captureForm().Batch->ID, "b3");
  EXPECT_TRUE(HasColoured("No batch will be printed on the label.",
                          components::PaletteFor(th_).TextSecondary));
  ClickText("Existing Batch");
  EXPECT_TRUE(HasText("B3 (exp: 2026-01-15)"));

  // A material without batches: the amber hint, then the blue one.
  ClickText("Material");
  panel_->selectMaterial(connect::LocalMaterial{.ID = 44, .Name = "Flour"});
  ASSERT_TRUE(Until([&] { return panel_->batchLoads() == 2; }));
  EXPECT_TRUE(panel_->batches().empty());
  // With nothing to choose the selection is -1, not 0, which would point at an entry that does not
  // exist.
  EXPECT_EQ(panel_->Widgets().batchDropdown.Selected, -1);
  EXPECT_TRUE(HasColoured(
      "No batches available for this item. Switch to \"New Batch\" to create one on print.",
      gui::Rgb(0xF59E0B)));
  ClickText("New Batch");
  EXPECT_TRUE(
      HasColoured("A new batch will be created automatically when you print.", gui::Rgb(0x389BF2)));

  // A failing look-up is logged with the item and leaves the list empty.
  Exec("ALTER TABLE batches RENAME TO batches_gone");
  ClickText("Product");
  panel_->selectProduct(Product("1"));
  // A failed look-up counts as a load as well, so the wait ends here too.
  ASSERT_TRUE(Until([&] { return panel_->batchLoads() == 3; }));
  EXPECT_TRUE(panel_->batches().empty());
  auto failed = log_.Named("load batches for product failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["public_id"], "p-1");
}

TEST_F(LabelCatalogTest, ALateBatchAnswerForAnEarlierItemIsDropped) {
  AddProduct({.id = "1", .name = "Honey"});
  AddProduct({.id = "2", .name = "Jam"});
  AddBatch("b1", "H1", "p-1", std::nullopt, "available", std::nullopt);
  AddBatch("b2", "J1", "p-2", std::nullopt, "available", std::nullopt);
  Paired();
  // Both picked before either answer is taken: only the second counts.
  panel_->selectProduct(Product("1"));
  panel_->selectProduct(Product("2"));
  // Both answers are counted, including the dropped one. Waiting for 2 makes sure that the late
  // answer has had its chance to overwrite the list.
  ASSERT_TRUE(Until([&] { return panel_->batchLoads() == 2; }));
  ASSERT_EQ(panel_->batches().size(), 1u);
  EXPECT_EQ(panel_->batches()[0].ID, "b2");
}

// ---------------------------------------------------------------------------
// Options

TEST_F(LabelCatalogTest, OptionsLiveInTheRunningConfigurationOnly) {
  const fs::path file = dir_ / "viza.toml";
  // The switch is written as the quoted text "false", the same form in which the panel stores it.
  std::ofstream(file) << "[print]\nbatch_mode = \"new\"\nshow_price = \"false\"\n";
  auto loaded = config::LoadFrom(file.string());
  ASSERT_THAT(loaded, IsOk());
  // LoadFrom hands out a plain Provider, while the counting wrapper needs the layered one because
  // that can be written to.
  auto real = std::dynamic_pointer_cast<config::LayeredProvider>(*loaded);
  ASSERT_NE(real, nullptr);
  auto counting = std::make_shared<CountingProvider>(real);
  AddProduct({.id = "1", .name = "Honey"});
  Paired(counting);
  EXPECT_EQ(panel_->batchMode(), kBatchNew);
  EXPECT_FALSE(panel_->Widgets().showPrice.Value);
  // The options are drawn only once an item is selected, so there would be nothing to click
  // without this.
  panel_->selectProduct(Product("1"));
  Frame();

  // Clicking the pill that is already active must write nothing: "print.batch_mode=new" is missing
  // from the writes expected below.
  ClickText("New Batch");  // the current pill
  ClickText("Existing Batch");
  ClickToggle("Show price on label");
  ClickText("Custom");
  Frame();
  // The writes run in the background, so the recorded list is complete only when none is left
  // running. Their order is not checked.
  ASSERT_TRUE(Until([&] { return !panel_->optionsWriting(); }));
  EXPECT_THAT(counting->Sets(),
              ::testing::UnorderedElementsAre("print.batch_mode=existing", "print.show_price=true",
                                              "print.date_mode=custom"));
  EXPECT_EQ(real->GetString("print.batch_mode"), "existing");
  EXPECT_EQ(real->GetString("print.show_price"), "true");
  EXPECT_TRUE(HasText("Day"));

  // A day step: one more write, in decimal.
  ClickLeftmost("+");
  Frame();
  // Both conditions are needed: before the new write begins optionsWriting() may still be false,
  // and only the fourth entry shows that it has happened.
  ASSERT_TRUE(Until([&] { return !panel_->optionsWriting() && counting->Sets().size() == 4; }));
  EXPECT_EQ(counting->Sets().back(), "print.date_day=3");

  // The file never gets them; a restart reads the file's values again.
  std::stringstream text;
  // Reads the whole file as raw text, past the configuration layer, which would answer with the
  // running values.
  text << std::ifstream(file).rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr("batch_mode = \"new\""));
  EXPECT_THAT(text.str(), ::testing::Not(::testing::HasSubstr("\"existing\"")));
  EXPECT_THAT(text.str(), ::testing::Not(::testing::HasSubstr("date_mode")));
  EXPECT_THAT(text.str(), ::testing::Not(::testing::HasSubstr("date_day")));
  // The old panel goes first, since its successor uses the same spooler, bus and frame.
  panel_.reset();
  // Loaded anew on purpose. `real` still holds "existing" and "true" in memory and would hide
  // whether the file had been left alone.
  auto again = config::LoadFrom(file.string());
  ASSERT_THAT(again, IsOk());
  panel_ = std::make_unique<LabelPanel>(spooler_.get(), *printers_, renderer_.get(), bus_.get(),
                                        frame_, log_.Logger(), module_, *again,
                                        LabelPanelOptions{.Clock = &clock_});
  EXPECT_EQ(panel_->batchMode(), kBatchNew);
  EXPECT_EQ(panel_->dateMode(), kDateToday);
  EXPECT_FALSE(panel_->Widgets().showPrice.Value);
}

TEST_F(LabelCatalogTest, OptionsWorkOnScreenWhenTheyCannotBeStored) {
  struct Case {
    const char* name;
    bool writable, failing;
  };
  // In the first case the panel finds no way to write at all; in the second it can write, but each
  // attempt is refused. The option has to change on screen in both.
  for (const Case& c : {Case{"not writable", false, false}, Case{"failing", true, true}}) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<CountingProvider>(config::NewProvider(""));
    counting->fail = c.failing;
    std::shared_ptr<config::Provider> cfg = counting;
    // The counter stays underneath the read-only wrapper, so it can show that no write got
    // through.
    if (!c.writable) cfg = std::make_shared<ReadOnlyProvider>(counting);
    // The panel was built on the module and must go before it. Paired() then builds both again.
    panel_.reset();
    module_.reset();
    Paired(cfg);
    // Made by hand and not in the database. The options need a selected item, not a stored one.
    panel_->selectProduct(connect::LocalProduct{.PublicID = "p-x", .Name = "X"});
    Frame();
    ClickToggle("Include print date");
    EXPECT_FALSE(panel_->Widgets().includePrintDate.Value);
    Frame();
    EXPECT_FALSE(HasText("Today")) << "the date pills hide with the date";
    // Each write is waited for before the next click, so that the attempts can be counted one by
    // one.
    ASSERT_TRUE(Until([&] { return !panel_->optionsWriting(); }));
    ClickToggle("Include print date");
    Frame();
    EXPECT_TRUE(HasText("Today"));
    ASSERT_TRUE(Until([&] { return !panel_->optionsWriting(); }));
    ClickText("Existing Batch");
    EXPECT_EQ(panel_->batchMode(), kBatchExisting);
    ASSERT_TRUE(Until([&] { return !panel_->optionsWriting(); }));
    EXPECT_EQ(counting->GetString("print.batch_mode"), "");
    // Two clicks on the toggle and one on the pill make three attempts, which are recorded even
    // though they are refused. The read-only case makes none.
    EXPECT_EQ(counting->Sets().size(), c.writable ? 3u : 0u);
    // A refused write is logged, while a configuration that cannot be written is passed over
    // silently. The log is shared by both cases, but the first adds nothing, so the counts belong
    // to the second.
    EXPECT_EQ(log_.Named("persist toggle").size(), c.failing ? 2u : 0u);
    EXPECT_EQ(log_.Named("persist string").size(), c.failing ? 1u : 0u);
    if (c.failing) {
      EXPECT_EQ(log_.Named("persist string")[0]["key"], "print.batch_mode");
    }
    panel_.reset();
    // The module is stopped while its cloud still exists; only then is the cloud dropped, so that
    // the next case starts with new ones.
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    cloud_.reset();
  }
}

// ---------------------------------------------------------------------------
// Label text write-back

TEST_F(LabelCatalogTest, ATypedTitleIsQueuedOnceASecondAfterTheLastKey) {
  AddProduct({.id = "1", .name = "Honey", .desc = "Raw"});
  Paired();
  panel_->selectProduct(Product("1"));
  Frame();
  // Longer than the delay, so an edit wrongly seen in the mere filling of the form would have
  // become pending.
  fr_.Advance(2s);
  Frame();
  EXPECT_FALSE(panel_->writebackPending()) << "merely choosing queues nothing";

  // Each key comes 900 ms after the one before, so the wait of one second starts over each time.
  // After 3.6 s nothing is queued, and 100 ms more complete the second after the last key.
  for (const char* typed : {"G", "Go", "Gol", "Gold"}) {
    Texts(typed, "Raw");
    EXPECT_EQ(panel_->Widgets().productName.Text(), typed);
    fr_.Advance(900ms);
    Frame();
  }
  EXPECT_EQ(Col("SELECT COUNT(*) FROM label_writeback_queue"), "0");
  FireWriteback(100ms);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM label_writeback_queue"), "1");
  EXPECT_EQ(Col("SELECT label_title || '|' || label_description FROM label_writeback_queue"),
            "Gold|Raw");
  // The local mirror takes the new title along with the queue, without waiting for the cloud. That
  // is why the product read again below already carries it.
  EXPECT_EQ(Col("SELECT label_title FROM products WHERE public_id = 'p-1'"), "Gold");

  // Blanks around it change nothing.
  Texts("  Gold ", "Raw");
  FireWriteback();
  EXPECT_EQ(Col("SELECT COUNT(*) FROM label_writeback_queue"), "1");

  // Chosen again later, the product brings its new title.
  ClickText("Change");
  // Read from the mirror again and not reused from above, where the copy still had no title.
  panel_->selectProduct(Product("1"));
  EXPECT_EQ(panel_->Widgets().labelTitle.Text(), "Gold");
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Gold");
}

TEST_F(LabelCatalogTest, AnEmptiedTitleNeverErasesTheCatalogueTitle) {
  AddProduct({.id = "1", .name = "Honey", .title = "Gold", .desc = "Raw"});
  Exec("INSERT INTO materials (id, name, label_title, enabled) VALUES (44, 'Flour', 'Fine', 1)");
  Paired();
  // The {id} in the route stands for any product; the test later asks for the requests to p-1
  // alone.
  cloud_->Handle("PATCH", "/v1/api/viza/catalog/products/{id}/label/",
                 [](const RecordedRequest&) { return Reply::JSON(200, "{}"); });
  panel_->selectProduct(Product("1"));
  Frame();
  Texts("", "Raw");
  // With the title empty the name falls back to the catalogue's product name.
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Honey");
  FireWriteback();
  EXPECT_EQ(Col("SELECT COUNT(*) FROM label_writeback_queue"), "0")
      << "no text that is not empty changed";

  Texts("", "Fresh");
  FireWriteback();
  // NULL in the queue means that the title is not part of this edit. An empty text there would be
  // sent as a new, empty title.
  EXPECT_EQ(Nullable("SELECT label_title FROM label_writeback_queue"), "<null>");
  EXPECT_EQ(Col("SELECT label_description FROM label_writeback_queue"), "Fresh");
  EXPECT_EQ(Col("SELECT label_title FROM products WHERE public_id = 'p-1'"), "Gold");
  ASSERT_THAT(module_->LabelWriteback().Flush(ctx_), IsOk());
  auto sent = cloud_->RequestsTo("PATCH", "/v1/api/viza/catalog/products/p-1/label/");
  ASSERT_EQ(sent.size(), 1u);
  // The field left out of the queue is left out of the body altogether, so the cloud keeps its
  // title.
  EXPECT_EQ(sent[0].Body, R"({"label_description":"Fresh"})");

  // A material the same way, into its own queue.
  ClickText("Material");
  // A result around an optional, hence the two dereferences below. The row was inserted above, so
  // the optional holds a value.
  auto flour = module_->MaterialSync().GetMaterial(ctx_, 44);
  ASSERT_THAT(flour, IsOk());
  panel_->selectMaterial(**flour);
  Frame();
  Texts("", "Sifted");
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Flour");
  FireWriteback();
  // COALESCE is needed because joining a NULL with || makes the whole text NULL in SQLite.
  EXPECT_EQ(Col("SELECT material_id || '|' || COALESCE(label_title, '<null>') || '|' || "
                "label_description FROM material_label_writeback_queue"),
            "44|<null>|Sifted");
  EXPECT_EQ(Col("SELECT label_title FROM materials WHERE id = 44"), "Fine");
}

TEST_F(LabelCatalogTest, StoredBlanksAndAnotherItemsPendingEdit) {
  AddProduct({.id = "1", .name = "Honey", .title = "  Gold ", .desc = "Raw "});
  AddProduct({.id = "2", .name = "Jam"});
  Paired();
  panel_->selectProduct(Product("1"));
  Frame();
  // The stored texts and the fields are compared without their outer blanks, so "  Gold " is no
  // change even after the full delay.
  FireWriteback();
  EXPECT_EQ(Col("SELECT COUNT(*) FROM label_writeback_queue"), "0")
      << "stored blanks are no edit of staff";

  // An edit still waiting when another item is edited goes out at once.
  Texts("Gold!", "Raw");
  ClickText("Change");
  panel_->selectProduct(Product("2"));
  Frame();
  // The clock has not moved since the first edit. It is the edit of the second product that pushes
  // the first one out, because only one edit can wait at a time.
  Texts("Jam!", "");
  ASSERT_TRUE(Until([&] { return Col("SELECT COUNT(*) FROM label_writeback_queue") == "1"; }));
  EXPECT_EQ(Col("SELECT product_public_id || '|' || label_title FROM label_writeback_queue"),
            "p-1|Gold!");
  FireWriteback();
  ASSERT_TRUE(Until([&] { return Col("SELECT COUNT(*) FROM label_writeback_queue") == "2"; }));
  // The highest id is the newest row, here the second product's own edit after its full delay.
  EXPECT_EQ(Col("SELECT product_public_id || '|' || label_title FROM label_writeback_queue "
                "ORDER BY id DESC LIMIT 1"),
            "p-2|Jam!");
}

TEST_F(LabelCatalogTest, AnEditIsQueuedThoughTheScreenIsNoLongerDrawn) {
  const std::string queued =
      "SELECT product_public_id || '|' || label_title FROM "
      "label_writeback_queue";
  // The case name becomes part of the typed title. The first case leaves its title in the mirror,
  // so the second needs a different one to count as an edit.
  struct Case {
    std::string name;
    bool stop;  // the program ends; otherwise staff open another screen
  } cases[] = {{"another screen shown", false}, {"the program ends", true}};
  AddProduct({.id = "1", .name = "Honey", .desc = "Raw"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM label_writeback_queue");
    // Only the first case builds the module; the second keeps it and makes a new panel, whose
    // write counters start from 0 again.
    if (!module_) {
      Paired();
    } else {
      MakePanel();
    }
    panel_->selectProduct(Product("1"));
    Frame();
    Texts("Gold " + c.name, "Raw");
    ASSERT_TRUE(panel_->writebackPending());
    // No frame of this screen from now on.
    if (c.stop) {
      // The queue is read right after this without any wait, so Stop() has to finish the pending
      // write before it returns.
      panel_->Stop();
    } else {
      ASSERT_TRUE(::viza::testing::Eventually(
          [&] {
            // Runs only what was posted to the screen's thread and draws nothing, so the write
            // cannot depend on the panel's layout being called.
            frame_.Drain();
            return panel_->writebacksStarted() == 1 && panel_->writebacksDone() == 1;
          },
          60s, 5ms))
          << "the edit waited " << panel_->writebacksStarted() << " write(s) started";
    }
    EXPECT_EQ(Col(queued), "p-1|Gold " + c.name);
    panel_.reset();
  }
}

TEST_F(LabelCatalogTest, AnAssetEditIsQueuedTwoSecondsAfterTheLastChange) {
  Exec(
      "INSERT INTO assets (id, public_id, name, asset_code, label_title) VALUES "
      "(7, 'a-7', 'Drill', 'TAG-007', 'Old'), (8, 'a-8', 'Saw', 'TAG-008', '')");
  Paired();
  ClickText("Asset");
  auto drill = module_->AssetSync().GetAsset(ctx_, "a-7");
  ASSERT_THAT(drill, IsOk());
  panel_->selectAsset(**drill);
  Frame();
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Old");
  // The description stays empty as it was, so only the title is part of the edit and the queue
  // holds NULL for the other.
  Texts("New", "");
  EXPECT_EQ(panel_->Widgets().productName.Text(), "Old") << "an asset's title is not mirrored";
  // The second edit comes after 1500 ms and starts the two seconds over: 1999 ms later nothing is
  // queued yet, and the next millisecond brings the write.
  fr_.Advance(1500ms);
  Frame();
  Texts("Newer", "");
  fr_.Advance(1999ms);
  Frame();
  EXPECT_EQ(QueuedAssets(), 0);
  fr_.Advance(1ms);
  Frame();
  ASSERT_TRUE(Until([&] { return QueuedAssets() == 1; }));
  EXPECT_EQ(Col("SELECT public_id || '|' || label_title FROM asset_label_writeback_queue"),
            "a-7|Newer");
  EXPECT_EQ(Nullable("SELECT label_description FROM asset_label_writeback_queue"), "<null>");
  // Unlike a product's, an asset's own row keeps the old title; the edit lives in the queue alone.
  EXPECT_EQ(Col("SELECT label_title FROM assets WHERE id = 7"), "Old");
  fr_.Advance(5s);
  Frame();
  EXPECT_FALSE(panel_->writebackPending()) << "the baseline follows the queued edit";

  // Changed and dropped before the wait ends: the edit stays with its asset.
  Texts("Newest", "");
  // Dropping the asset does not drop its edit: the wait goes on while the saw is chosen, and the
  // row must still name a-7.
  ClickText("Change");
  auto saw = module_->AssetSync().GetAsset(ctx_, "a-8");
  ASSERT_THAT(saw, IsOk());
  panel_->selectAsset(**saw);
  Frame();
  fr_.Advance(kAssetWritebackDelay);
  Frame();
  ASSERT_TRUE(Until([&] { return QueuedAssets() == 2; }));
  EXPECT_EQ(Col("SELECT public_id || '|' || label_title FROM asset_label_writeback_queue "
                "ORDER BY id DESC LIMIT 1"),
            "a-7|Newest");
  // Another wait's length and more, so an edit wrongly taken from the saw's filled form would have
  // been queued by now.
  fr_.Advance(3s);
  Frame();
  EXPECT_EQ(QueuedAssets(), 2) << "the saw was only chosen";
}

}  // namespace
}  // namespace viza::ui::print::label_catalog_test
