// The Print Label screen's catalogue modes: the debounced search of the
// local mirrors, the result lists and item cards, selection, the batch
// choice, the label options and the write-back of edited label texts.
//
// Every look-up, sync, queue write and configuration write is an action of
// the screen; the frame starts them and takes their answers in its replies.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "internal/base/utf8.h"
#include "internal/modules/connect/label_writeback.h"
#include "internal/modules/connect/mirrors.h"
#include "internal/modules/connect/module.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/print/label_panel.h"
#include "internal/ui/panels/print/label_panel_internal.h"

namespace viza::ui::print {

using gui::Context;
using gui::Dimensions;

namespace {

// Both colours are for the hint under the batch pills: amber when there is no batch to pick, blue
// when a new one comes with the print.
constexpr gui::Color kHintAmber = gui::Rgb(0xF59E0B);
constexpr gui::Color kHintBlue = gui::Rgb(0x389BF2);

// Returns an owned string, so the result stays valid after the editor text behind the view
// changes. Search text and label texts are compared in this form, so a field holding just blanks
// counts as empty.
std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// One clickable per result, kept across frames.
void grow(std::deque<gui::Clickable>& clicks, std::size_t n) {
  while (clicks.size() < n) clicks.emplace_back();
}

// Taking a span lets callers pass a fixed array or, where rows come and go, a vector.
Dimensions vstack(Context& ctx, std::span<const gui::FlexChild> kids) {
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, kids);
}

}  // namespace

// The gate for search, refresh, batch look-ups and write-back. Their tasks dereference
// connectModule_ with no check of their own, so a new action that uses the module has to ask this
// first.
bool LabelPanel::catalogue() const { return connectModule_ && connectModule_->HasAPIClient(); }

// ---------------------------------------------------------------------------
// Search

void LabelPanel::handleSearchInput(gui::Time now) {
  // Manual mode has no list to fill. Returning before the timer is looked at also keeps a waiting
  // search from starting while that mode is shown.
  if (labelMode_ == kModeManual) return;
  std::string query = trimmed(w_.searchField.Text());
  // The trimmed text is compared, so going from "honey" to "honey " is no change and does not
  // restart the delay.
  if (query != lastSearchQuery_) {
    lastSearchQuery_ = query;
    searchTimer_.reset();
    if (query.empty()) {
      // Emptied: the list goes at once, and a search still running for the
      // old text is dropped when it answers.
      searchResults_.clear();
      searchMaterialResults_.clear();
      searchAssetResults_.clear();
      return;
    }
    // Replaces the search still waiting, so the delay runs from the last change. Text changed at t
    // and again at t + kSearchDelay / 2 gives one search, due at t + 1.5 × kSearchDelay. The mode
    // is kept with the text so that the search runs for the list it was typed for.
    searchTimer_ = PendingSearch{labelMode_, std::move(query), now + kSearchDelay};
    return;
  }
  // Reached on frames where the text did not change. The timer is emptied before the search
  // starts, so one pause in typing starts one search.
  if (searchTimer_ && now >= searchTimer_->due) {
    PendingSearch due = std::move(*searchTimer_);
    searchTimer_.reset();
    startSearch(due.mode, std::move(due.query));
  }
}

// Names the list now wanted, in the same form as the subject built in startSearch: mode value 1,
// version 3 and "honey" give "1|3|honey". The two formats must change together, or an answer would
// no longer match what is shown.
std::string LabelPanel::searchShown() const {
  return fmt::format("{}|{}|{}", labelMode_, catalogueVersion_, lastSearchQuery_);
}

// Counts searches that are neither running nor waiting behind the running one, whatever became of
// them. With 5 started, one running and one following, the result is 3. The std::min keeps the
// unsigned subtraction from wrapping when more are open than were started.
std::uint64_t LabelPanel::searchesAnswered() const {
  const std::uint64_t open = (search_->Busy() ? 1 : 0) + (search_->Following().empty() ? 0 : 1);
  return searchesStarted_ - std::min(searchesStarted_, open);
}

void LabelPanel::startSearch(int mode, std::string query) {
  // Leaves before the count goes up, so a search that cannot run is not reported as started.
  if (!catalogue()) return;
  ++searchesStarted_;
  using Rows = std::variant<std::vector<connect::LocalProduct>, std::vector<connect::LocalMaterial>,
                            std::vector<connect::LocalAsset>>;
  // Carries the rows from the task to the reply, since the outcome itself tells just success or
  // failure. Both lambdas share ownership, so the rows outlive whichever finishes first.
  auto rows = std::make_shared<Rows>();
  const std::string subject = fmt::format("{}|{}|{}", mode, catalogueVersion_, query);
  // Only the answer for the text still in the field, the mode still shown
  // and the mirror as it stands replaces a list.
  search_->Follow(
      {subject, "Catalogue search"},
      [this, mode, query, rows](const base::Context& ctx, const std::string&) -> base::Status {
        // Shared ending of the three look-ups. The type of the found vector selects the variant's
        // alternative on assignment, which is how the reply later knows the list to replace
        // without looking at the mode.
        auto keep = [&](auto found, std::string_view failed) -> base::Status {
          if (!found.ok()) {
            // The list stays as it was; only the log says why.
            logger_.Error(failed, {{"error", found.error()}});
            return found.error();
          }
          *rows = std::move(found).value();
          return {};
        };
        connect::Module& m = *connectModule_;
        switch (mode) {
          case kModeProduct:
            return keep(m.ProductSync().SearchProducts(ctx, query, kSearchLimit),
                        "product search failed");
          case kModeMaterial:
            return keep(m.MaterialSync().SearchMaterials(ctx, query, kSearchLimit),
                        "material search failed");
          case kModeAsset:
            return keep(m.AssetSync().SearchAssets(ctx, query, kSearchLimit),
                        "asset search failed");
          default:
            return {};
        }
      },
      [this, rows](gui::Outcome<void> got) {
        // After a failure the variant still holds its initial empty product vector. Going on would
        // wipe the product list, so the reply stops here.
        if (!got.Ok()) return;
        std::visit(
            [&](auto& found) {
              using T = std::decay_t<decltype(found)>;
              // Decided at compile time for each alternative, because the three result lists have
              // different types and a plain if would not compile.
              if constexpr (std::is_same_v<T, std::vector<connect::LocalProduct>>) {
                searchResults_ = std::move(found);
              } else if constexpr (std::is_same_v<T, std::vector<connect::LocalMaterial>>) {
                searchMaterialResults_ = std::move(found);
              } else {
                searchAssetResults_ = std::move(found);
              }
            },
            *rows);
      });
}

// Empties the field and lastSearchQuery_ together, so the next handleSearchInput sees no change
// and starts nothing. Clearing the query also changes searchShown, so a search still running for
// the old text no longer matches.
void LabelPanel::clearResults() {
  searchTimer_.reset();
  searchResults_.clear();
  searchMaterialResults_.clear();
  searchAssetResults_.clear();
  w_.searchField.Editor.SetText("");
  lastSearchQuery_.clear();
}

// A second request during a sync is dropped rather than queued. The mode is copied first, so
// switching the mode meanwhile does not alter what this sync fetches.
void LabelPanel::startRefresh() {
  if (!catalogue() || refresh_->Busy()) return;
  const int mode = labelMode_;
  refresh_->Run(
      {"catalogue", "Catalogue"},
      [this, mode](const base::Context& ctx, const std::string&) -> base::Result<void> {
        connect::Module& m = *connectModule_;
        // A failed sync is logged and the task goes on, so the batch sync still runs after a
        // failed product or material sync, and the reply renews the search either way.
        auto warn = [&](const base::Status& st, std::string_view msg) {
          if (!st.ok()) logger_.Warn(msg, {{"error", st.error()}});
        };
        if (mode == kModeProduct) warn(m.ProductSync().Sync(ctx), "manual product sync failed");
        if (mode == kModeMaterial) warn(m.MaterialSync().Sync(ctx), "manual material sync failed");
        if (mode == kModeAsset) warn(m.AssetSync().Sync(ctx), "manual asset sync failed");
        // Assets have no batches, so their refresh ends with the asset sync.
        if (mode == kModeProduct || mode == kModeMaterial) {
          warn(m.BatchSync().Sync(ctx), "manual batch sync failed");
        }
        return {};
      },
      [this, mode](gui::Outcome<void>) {
        refresh_->Forget();
        // A search that read the mirror before the sync is out of date.
        ++catalogueVersion_;
        // The fresh mirror answers the text in the field now, at once.
        std::string query = trimmed(w_.searchField.Text());
        // After a change of mode the rows would belong to a list no longer shown. The raised
        // catalogueVersion_ is then the sole effect of the reply.
        if (query.empty() || mode != labelMode_) return;
        // Set before the search starts, because searchShown reads it and the subject has to match.
        // It also lets the next handleSearchInput see the text as known, and with the timer
        // dropped the same search does not run twice.
        lastSearchQuery_ = query;
        searchTimer_.reset();
        startSearch(mode, std::move(query));
      });
}

// ---------------------------------------------------------------------------
// Selection

void LabelPanel::fillSelection(const std::string& name, const std::string& title,
                               const std::string& desc) {
  // The name field falls back to the item's own name when the label title is blank: name "Honey"
  // with title "  " shows "Honey", while the title field keeps the stored blanks.
  const std::string t = trimmed(title), d = trimmed(desc);
  w_.productName.Editor.SetText(t.empty() ? name : t);
  w_.labelTitle.Editor.SetText(title);
  w_.description.Editor.SetText(desc);
  // Compared trimmed, as edits are: choosing an item whose stored texts
  // carry blanks is no edit.
  lastLabelTitle_ = storedTitle_ = t;
  lastLabelDesc_ = storedDesc_ = d;
  // The previous item's batches go at once, so none can be chosen for the new item while its own
  // are being loaded. Index -1 means no choice.
  batches_.clear();
  w_.batchDropdown.Items.clear();
  w_.batchDropdown.Selected = -1;
}

// Taken by value on purpose: clearResults empties the result lists, and a reference to one of
// their rows would dangle for the rest of the method. The selection is set before the batches are
// asked for, since batchShown reads it, and fillSelection comes before that look-up because it
// clears the batch list.
void LabelPanel::selectProduct(connect::LocalProduct p) {
  selectedProduct = p;
  clearResults();
  fillSelection(p.Name, p.LabelTitle, p.LabelDescription);
  w_.price.Editor.SetText(p.Price);
  w_.currencyDropdown.Selected = currencyIndexFromCode(p.Currency);
  w_.barcodeValue.Editor.SetText(p.Barcode);
  w_.barcodeDropdown.Selected = detectBarcodeType(p.Barcode);
  loadBatchesForProduct(p.PublicID);
  schedulePreview();
}

void LabelPanel::selectMaterial(connect::LocalMaterial m) {
  selectedMaterial = m;
  clearResults();
  fillSelection(m.Name, m.LabelTitle, m.LabelDescription);
  // Materials bring no price, so the field is emptied; otherwise the price of the item chosen
  // before would stay on this label.
  w_.price.Editor.SetText("");
  w_.barcodeValue.Editor.SetText(m.Barcode);
  w_.barcodeDropdown.Selected = detectBarcodeType(m.Barcode);
  loadBatchesForMaterial(m.ID);
  schedulePreview();
}

// The asset code serves as the barcode value. No batches are asked for, and fillSelection has
// already removed those of an earlier item.
void LabelPanel::selectAsset(connect::LocalAsset a) {
  selectedAsset = a;
  clearResults();
  fillSelection(a.Name, a.LabelTitle, a.LabelDescription);
  w_.price.Editor.SetText("");
  w_.barcodeValue.Editor.SetText(a.AssetCode);
  // A fixed entry of the dropdown, where products and materials have theirs detected from the
  // barcode text.
  w_.barcodeDropdown.Selected = 1;
  schedulePreview();
}

// Drops the choice of the given mode and leaves those of the other two. An edit waiting in
// writeback_ carries its own key and texts, so it can still be written after the selection is
// gone.
void LabelPanel::changeItem(int mode) {
  if (mode == kModeProduct) selectedProduct.reset();
  if (mode == kModeMaterial) selectedMaterial.reset();
  if (mode == kModeAsset) selectedAsset.reset();
  clearResults();
  if (mode != kModeAsset) {
    batches_.clear();
    w_.batchDropdown.Items.clear();
    w_.batchDropdown.Selected = -1;
  }
  clearFormFields();
}

// Wider than changeItem: the choices of all three modes go, along with the logo, the layout, the
// number of copies and the status line. The preview is scheduled last so that it is asked for once
// the form is empty.
void LabelPanel::resetForm() {
  clearFormFields();
  selectedProduct.reset();
  selectedMaterial.reset();
  selectedAsset.reset();
  clearResults();
  batches_.clear();
  w_.batchDropdown.Items.clear();
  w_.batchDropdown.Selected = -1;
  usingCustomLogo_ = false;
  lastDefaultPath_.reset();
  clearLogo();
  w_.layoutDropdown.Selected = 0;
  // A fresh stepper: one only given a value takes back the number its field
  // still shows.
  w_.copyStepper = components::Stepper{};
  // Copies run from 1 to 999, so the form cannot start out asking for zero labels.
  w_.copyStepper.Min = 1;
  w_.copyStepper.Max = 999;
  w_.copyStepper.Value = 1;
  setStatus("", false);
  schedulePreview();
}

// ---------------------------------------------------------------------------
// Batches

std::string LabelPanel::batchShown() const {
  // The subject whose batches are wanted now, in the form the two loaders below pass on. The
  // prefix keeps a product with public ID "7" apart from material 7. It is empty when nothing is
  // chosen and for assets.
  if (labelMode_ == kModeProduct && selectedProduct) return "product:" + selectedProduct->PublicID;
  if (labelMode_ == kModeMaterial && selectedMaterial) {
    return "material:" + std::to_string(selectedMaterial->ID);
  }
  return "";
}

std::uint64_t LabelPanel::batchLoads() const {
  // Same reckoning as searchesAnswered: with 3 asked for and one still running, 2 are finished,
  // and the result cannot fall below zero.
  const std::uint64_t open =
      (batchLoad_->Busy() ? 1 : 0) + (batchLoad_->Following().empty() ? 0 : 1);
  return batchLoadsAsked_ - std::min(batchLoadsAsked_, open);
}

void LabelPanel::loadBatches(
    std::string subject,
    std::function<base::Result<std::vector<connect::LocalBatch>>(const base::Context&)> find) {
  // Counted here, past the loaders' catalogue check, so a look-up that was not made does not
  // count.
  ++batchLoadsAsked_;
  // Answers for the item still chosen only: one picked and left meanwhile
  // lists nothing on the next.
  batchLoad_->Follow(
      {std::move(subject), "Batches"},
      [find = std::move(find)](const base::Context& ctx, const std::string&) { return find(ctx); },
      [this](gui::Outcome<std::vector<connect::LocalBatch>> got) {
        // A failed look-up leaves the list as it was.
        if (!got.Ok()) return;
        // Items are built in the order of batches_, so an index in the dropdown is also the index
        // of its batch. Change one and the other has to follow.
        batches_ = std::move(got.Value).value();
        w_.batchDropdown.Items.clear();
        for (const connect::LocalBatch& b : batches_) {
          w_.batchDropdown.Items.push_back(batchItemText(b));
        }
        // The first batch is chosen beforehand; an empty answer gives -1, since index 0 would
        // point past the end. The preview is asked for again because the label may now carry this
        // batch.
        w_.batchDropdown.Selected = batches_.empty() ? -1 : 0;
        schedulePreview();
      });
}

// The lambda copies the public ID, because the task can run after the caller's string is gone. The
// failure is logged here, where the ID is known, and still returned so that the reply keeps the
// old list.
void LabelPanel::loadBatchesForProduct(const std::string& publicID) {
  if (!catalogue()) return;
  loadBatches("product:" + publicID, [this, publicID](const base::Context& ctx) {
    auto found = connectModule_->BatchSync().GetBatchesForProduct(ctx, publicID);
    if (!found.ok()) {
      logger_.Error("load batches for product failed",
                    {{"error", found.error()}, {"public_id", publicID}});
    }
    return found;
  });
}

// As for products, but the look-up goes by the numeric ID; ID 7 gives the subject "material:7",
// matching batchShown.
void LabelPanel::loadBatchesForMaterial(std::int64_t id) {
  if (!catalogue()) return;
  loadBatches("material:" + std::to_string(id), [this, id](const base::Context& ctx) {
    auto found = connectModule_->BatchSync().GetBatchesForMaterial(ctx, id);
    if (!found.ok()) {
      logger_.Error("load batches for material failed",
                    {{"error", found.error()}, {"material_id", id}});
    }
    return found;
  });
}

// ---------------------------------------------------------------------------
// Options

void LabelPanel::handleOptionChanges(Context& ctx) {
  // Pills of one group share a field and a configuration key, so choosing one releases the others.
  // A click on the pill already active writes nothing and asks for no new preview.
  auto pill = [&](gui::Clickable& btn, int& field, int value, const char* key, const char* text) {
    if (!btn.Clicked(ctx) || field == value) return;
    field = value;
    persistString(key, text);
    schedulePreview();
  };
  pill(batchNoneBtn_, batchMode_, kBatchNone, "print.batch_mode", "none");
  pill(batchExistingBtn_, batchMode_, kBatchExisting, "print.batch_mode", "existing");
  pill(batchNewBtn_, batchMode_, kBatchNew, "print.batch_mode", "new");
  pill(dateTodayBtn_, dateMode_, kDateToday, "print.date_mode", "today");
  pill(dateCustomBtn_, dateMode_, kDateCustom, "print.date_mode", "custom");
  // Against the value last handed on rather than the changed flag, which a
  // hidden stepper keeps until it is drawn again.
  auto stepper = [&](const components::Stepper& s, int& handed, const char* key) {
    // A change is passed on once: when the value goes from 5 to 6, handed becomes 6 and later
    // frames stop here until it moves again.
    if (s.Value == handed) return;
    handed = s.Value;
    persistString(key, std::to_string(s.Value));
    schedulePreview();
  };
  stepper(w_.dateDayStepper, handed_.day, "print.date_day");
  stepper(w_.dateMonthStepper, handed_.month, "print.date_month");
  stepper(w_.dateYearStepper, handed_.year, "print.date_year");
  // Same rule as the steppers. The value is stored as the text "true" or "false".
  auto toggle = [&](const components::Toggle& t, bool& handed, const char* key) {
    if (t.Value == handed) return;
    handed = t.Value;
    persistToggle(key, t.Value);
    schedulePreview();
  };
  toggle(w_.includePrintDate, handed_.includePrintDate, "print.include_print_date");
  toggle(w_.showPrice, handed_.showPrice, "print.show_price");
}

void LabelPanel::persistString(std::string key, std::string value) {
  persist(std::move(key), std::move(value), false);
}

// The flag passed on does not change how the value is stored; it picks the wording of the log line
// if the write fails.
void LabelPanel::persistToggle(std::string key, bool value) {
  persist(std::move(key), value ? "true" : "false", true);
}

void LabelPanel::persist(std::string key, std::string value, bool toggle) {
  // With no configuration, or one that cannot be written, the option still applies on screen but
  // is not stored.
  if (dynamic_cast<config::WritableProvider*>(cfg_.get()) == nullptr) return;
  // Keyed by option, so a newer value replaces one still waiting. Stepping the day through 5, 6
  // and 7 during a running write leaves just "7" to be written next.
  persistQueue_[std::move(key)] = {std::move(value), toggle};
  pumpOptions();
}

// Uses what it is given and no panel state, so the task can call it without holding the panel.
// Keys are written independently: one that fails is logged and the rest still go.
void LabelPanel::writeOptions(config::WritableProvider& cfg, const OptionWrites& writes,
                              const base::Logger& logger) {
  for (const auto& [key, v] : writes) {
    if (auto st = cfg.Set(key, config::Value(v.first)); !st.ok()) {
      logger.Error(v.second ? "persist toggle" : "persist string",
                   {{"key", key}, {"error", st.error()}});
    }
  }
}

void LabelPanel::pumpOptions() {
  // A filled persistHead_ marks a write in progress. Letting one group through at a time keeps an
  // older value from landing after a newer one.
  if (persistHead_ || persistQueue_.empty()) return;
  // Not tested for null, because persist queues nothing unless the same cast succeeds. The task
  // keeps this plain pointer, so the provider has to outlive the write.
  auto* writable = dynamic_cast<config::WritableProvider*>(cfg_.get());
  persistHead_ = std::move(persistQueue_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly before new options are
  // added.
  persistQueue_.clear();
  // A failed write is logged and the option still applies on screen.
  if (!persistWrite_->Run(
          {"options", "Label options"},
          [writable, writes = *persistHead_, logger = logger_](const base::Context&,
                                                               const std::string&) -> base::Status {
            writeOptions(*writable, writes, logger);
            return {};
          },
          [this](gui::Outcome<void>) {
            // The head must be released first, or pumpOptions would return at once and options
            // changed during the write would stay queued.
            persistHead_.reset();
            pumpOptions();
          })) {
    // The task was not started. Its lambda took a copy of the writes, so the originals go back
    // into the queue, and the next change of an option tries them again.
    persistQueue_ = std::move(*persistHead_);
    persistHead_.reset();
  }
}

// ---------------------------------------------------------------------------
// Label text write-back

void LabelPanel::checkWritebackChanges(gui::Time now) {
  // Turns a change in the label fields into one pending write-back. Products and materials move
  // their last texts on as soon as the edit is scheduled; assets keep theirs until it is sent,
  // which is what allows an edit typed back to its old text to be cancelled.
  if (!catalogue()) return;
  PendingWriteback w;
  w.mode = labelMode_;
  std::string name;
  if (w.mode == kModeProduct && selectedProduct) {
    w.key = selectedProduct->PublicID;
    name = selectedProduct->Name;
  } else if (w.mode == kModeMaterial && selectedMaterial) {
    w.materialID = selectedMaterial->ID;
    w.key = std::to_string(w.materialID);
    name = selectedMaterial->Name;
  } else if (w.mode == kModeAsset && selectedAsset) {
    w.key = selectedAsset->PublicID;
  } else {
    return;
  }
  w.title = trimmed(w_.labelTitle.Text());
  w.description = trimmed(w_.description.Text());
  // Mode and key are both compared, because a material's numeric ID as text could equal another
  // kind's public ID.
  const bool sameItem = writeback_ && writeback_->mode == w.mode && writeback_->key == w.key;
  if (w.title == lastLabelTitle_ && w.description == lastLabelDesc_) {
    // An asset's texts back where they were: nothing is left to write.
    if (w.mode == kModeAsset && sameItem) writeback_.reset();
    return;
  }
  // The asset's last texts still differ from the fields on the following frames. Without this
  // check each of them would push the due time back, and the edit would not be sent while the
  // screen is drawn.
  if (w.mode == kModeAsset && sameItem && writeback_->title == w.title &&
      writeback_->description == w.description) {
    return;
  }
  // One write-back waits at a time: another item's goes now, not lost.
  if (writeback_ && !sameItem) runWriteback(*writeback_);
  // The stored texts travel with the edit. By the time it is sent, storedTitle_ and storedDesc_
  // may describe another item.
  w.storedTitle = storedTitle_;
  w.storedDesc = storedDesc_;
  const auto delay = w.mode == kModeAsset ? kAssetWritebackDelay : kWritebackDelay;
  // Two deadlines on two clocks: frames compare due with their own time, the background wait
  // compares hiddenDue with the steady clock. The added grace gives the frames the first chance. A
  // further edit moves both back.
  w.due = now + delay;
  w.hiddenDue = std::chrono::steady_clock::now() + delay + kHiddenWritebackGrace;
  if (w.mode != kModeAsset) {
    lastLabelTitle_ = w.title;
    lastLabelDesc_ = w.description;
    // A title that is cleared brings back the item's name, so "Honey" returns in the name field
    // rather than a blank. Assets do not take this path.
    w_.productName.Editor.SetText(w.title.empty() ? name : w.title);
  }
  writeback_ = std::move(w);
  armWritebackTimer();
}

void LabelPanel::armWritebackTimer() {
  // One wait serves successive edits. If it was set for second 10 and a newer edit moved the time
  // to 13, it ends at 10, finds the later time and waits the remaining 3 seconds.
  if (!writeback_ || writebackWait_->Busy()) return;
  // Frames send a write-back when it is due; a screen not shown has none,
  // so this wait does, late, for the edit still pending then. A wait that
  // ends before a newer edit's time waits again.
  writebackWait_->Run(
      {"wait", "Label text"},
      [at = writeback_->hiddenDue](const base::Context& ctx, const std::string&) -> base::Status {
        if (!ctx.WaitUntil(at)) return ctx.Err();
        return {};
      },
      [this](gui::Outcome<void>) {
        // Empty when a frame has already sent the edit or an asset's text was typed back; there is
        // nothing left to do then.
        if (!writeback_) return;
        if (std::chrono::steady_clock::now() < writeback_->hiddenDue) {
          armWritebackTimer();
          return;
        }
        // Taken out of writeback_ before it is run, so that a frame cannot find the same edit and
        // send it a second time.
        PendingWriteback due = std::move(*writeback_);
        writeback_.reset();
        runWriteback(due);
      });
}

// The route used while the screen is drawn. It empties writeback_ first, and a background wait
// that ends later then finds nothing.
void LabelPanel::fireWriteback(gui::Time now) {
  if (!writeback_ || now < writeback_->due) return;
  PendingWriteback w = std::move(*writeback_);
  writeback_.reset();
  runWriteback(w);
}

// The item may have been left since the edit was made, so this works from the copy in w. The
// panel's own texts are touched just when that item is still the one selected in its mode.
void LabelPanel::runWriteback(const PendingWriteback& w) {
  bool chosen = false;
  if (w.mode == kModeProduct) chosen = selectedProduct && selectedProduct->PublicID == w.key;
  if (w.mode == kModeMaterial) chosen = selectedMaterial && selectedMaterial->ID == w.materialID;
  if (w.mode == kModeAsset) chosen = selectedAsset && selectedAsset->PublicID == w.key;
  // The step checkWritebackChanges put off for assets. It comes before the early return below, so
  // an edit that needs no write is not scheduled again on the next frame.
  if (w.mode == kModeAsset && chosen) {
    lastLabelTitle_ = w.title;
    lastLabelDesc_ = w.description;
  }
  std::optional<LabelEdit> edit = labelEdit(w.title, w.description, w.storedTitle, w.storedDesc);
  if (!edit) return;
  // Later edits are compared with what was just queued. After "Honey" becomes "Honey 1",
  // storedTitle_ is "Honey 1", so typing "Honey" again counts as a change and is written. Parts
  // missing from the edit keep their stored text.
  if (chosen) {
    if (edit->Title) storedTitle_ = *edit->Title;
    if (edit->Description) storedDesc_ = *edit->Description;
  }
  // Raised once per queued edit, as writebacksDone_ is once per finished one, so equal counts mean
  // that no edit is outstanding.
  ++writebacksStarted_;
  edits_.push_back({w.mode, w.key, w.materialID, std::move(*edit)});
  pumpWritebacks();
}

// Runs inside the edit task and changes no panel state. Products and assets go by public ID,
// materials by numeric ID. A failure is logged and not tried again: the task reports success and
// the reply takes the edit off the queue.
void LabelPanel::writeEdit(const QueuedEdit& e) const {
  // Not cut short by Stop, which waits for it: a local queue write.
  const base::Context life = base::Background();
  connect::Module& m = *connectModule_;
  if (e.mode == kModeProduct) {
    auto st = m.LabelWriteback().QueueEdit(life, e.key, e.edit.Title, e.edit.Description);
    if (!st.ok()) {
      logger_.Error("label writeback failed", {{"error", st.error()}, {"public_id", e.key}});
    } else {
      logger_.Debug("label writeback queued", {{"public_id", e.key}});
    }
  } else if (e.mode == kModeMaterial) {
    auto st =
        m.MaterialLabelWriteback().QueueEdit(life, e.materialID, e.edit.Title, e.edit.Description);
    if (!st.ok()) {
      logger_.Error("material label writeback failed",
                    {{"error", st.error()}, {"material_id", e.materialID}});
    } else {
      logger_.Debug("material label writeback queued", {{"material_id", e.materialID}});
    }
  } else {
    auto st = m.AssetSync().EnqueueLabelWriteback(life, e.key, e.edit.Title, e.edit.Description);
    if (!st.ok()) logger_.Error("enqueue asset label writeback failed", {{"error", st.error()}});
  }
}

void LabelPanel::pumpWritebacks() {
  // Called both when an edit is added and when one finishes; the flag keeps the first from
  // starting a second write beside the running one.
  if (editWriting_ || edits_.empty()) return;
  // One at a time, in the order staff made them: two edits of one item are
  // never reordered.
  editWriting_ = editWrite_->Run(
      {"edit", "Label text"},
      [this, e = edits_.front()](const base::Context&, const std::string&) -> base::Status {
        // Works on a copy of the front edit. The original stays queued until the reply, so if the
        // task cannot be started the edit is still there for the next call.
        writeEdit(e);
        return {};
      },
      [this](gui::Outcome<void>) {
        // Cleared before pumpWritebacks is called again, which would otherwise return at once and
        // leave the remaining edits waiting.
        editWriting_ = false;
        // pop_front on an empty deque is undefined behaviour, hence the check.
        if (!edits_.empty()) edits_.pop_front();
        ++writebacksDone_;
        pumpWritebacks();
      });
}

// ---------------------------------------------------------------------------
// Layout

Dimensions LabelPanel::layoutItemSection(Context& ctx, const gui::Theme& th, bool paired) {
  // Without a pairing the manual fields are shown whatever mode is set, since there is no
  // catalogue to search.
  if (!paired || labelMode_ == kModeManual) return layoutManualFields(ctx, th);
  const bool chosen = (labelMode_ == kModeProduct && selectedProduct) ||
                      (labelMode_ == kModeMaterial && selectedMaterial) ||
                      (labelMode_ == kModeAsset && selectedAsset);
  return chosen ? layoutSelectedInfo(ctx, th) : layoutSearchSection(ctx, th);
}

Dimensions LabelPanel::layoutSearchSection(Context& ctx, const gui::Theme& th) {
  auto field = [&](Context& c) { return w_.searchField.Layout(c, th); };
  auto refresh = [&](Context& c) {
    return components::GhostButton(c, th, refreshDataBtn_,
                                   refresh_->Busy() ? "Syncing..." : "Refresh");
  };
  auto gap8 = gui::Spacer{8, 0};
  auto row = [&](Context& c) {
    // Forces the row to full width, so the flexed field takes what the button leaves.
    c.Constraints.Min.X = c.Constraints.Max.X;
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
        c, {gui::Flexed(1, field), gui::Rigid(gap8), gui::Rigid(refresh)});
  };
  auto gap4 = gui::Spacer{0, 4};
  auto results = [&](Context& c) { return layoutSearchResults(c, th); };
  const gui::FlexChild kids[] = {gui::Rigid(row), gui::Rigid(gap4), gui::Rigid(results)};
  return vstack(ctx, kids);
}

Dimensions LabelPanel::layoutSearchResults(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  // The right-hand text of a row, and its weight.
  struct Row {
    // The views point into the result lists, which stay unchanged while the rows are drawn. The
    // right-hand text is owned because a product's price text is built for the row.
    std::string_view name, category;
    std::string right;
    int rightWeight = 500;
  };
  std::size_t count = 0;
  std::deque<gui::Clickable>* clicks = nullptr;
  std::string_view empty;
  switch (labelMode_) {
    case kModeProduct:
      count = searchResults_.size();
      clicks = &resultClicks_;
      empty = "No products found";
      break;
    case kModeMaterial:
      count = searchMaterialResults_.size();
      clicks = &materialResultClicks_;
      empty = "No materials found";
      break;
    case kModeAsset:
      count = searchAssetResults_.size();
      clicks = &assetResultClicks_;
      empty = "No assets found";
      break;
    default:
      return Dimensions{};
  }
  // The lists can hold more rows than are drawn. The same number limits both the recorded rows and
  // the drawn ones, so a row index means the same item in both.
  const int shown = int(std::min<std::size_t>(count, kShownResults));
  // What staff see is what the next frame's clicks act on.
  if (labelMode_ == kModeProduct) {
    shownProducts_.Record(std::span(searchResults_).first(std::size_t(shown)));
  } else if (labelMode_ == kModeMaterial) {
    shownMaterials_.Record(std::span(searchMaterialResults_).first(std::size_t(shown)));
  } else {
    shownAssets_.Record(std::span(searchAssetResults_).first(std::size_t(shown)));
  }
  // Tested after the recording, so an empty list is recorded too and a late click cannot pick a
  // row that has gone.
  if (count == 0) {
    // An empty field is no search, so it gets no message about missing results.
    if (trimmed(w_.searchField.Text()).empty()) return Dimensions{};
    return label(ctx, th, 14, pal.TextSecondary, empty);
  }
  // Clickables are added and not removed when a list shrinks, and growing a deque at its end
  // leaves references to its elements valid.
  grow(*clicks, count);
  auto rowAt = [&](int i) {
    const std::size_t k = std::size_t(i);
    if (labelMode_ == kModeProduct) {
      const connect::LocalProduct& p = searchResults_[k];
      return Row{p.Name, p.CategoryName, catalogPriceText(p.Price, p.Currency), 500};
    }
    if (labelMode_ == kModeMaterial) {
      const connect::LocalMaterial& m = searchMaterialResults_[k];
      return Row{m.Name, m.CategoryName, m.Unit, 400};
    }
    const connect::LocalAsset& a = searchAssetResults_[k];
    return Row{a.Name, a.CategoryName, a.AssetCode, 500};
  };
  // A copy, so that the height limit of 400 dp set here does not reach the caller's context.
  // Longer lists scroll within it.
  Context c = ctx;
  c.Constraints.Min.Y = 0;
  c.Constraints.Max.Y = std::min(c.Constraints.Max.Y, c.Dp(400));
  return searchList_.Layout(c, shown, [&](Context& k, int i) {
    const Row row = rowAt(i);
    gui::Clickable& click = (*clicks)[std::size_t(i)];
    auto content = [&](Context& r) {
      return gui::Inset{8, 12, 8, 12}.Layout(r, [&](Context& in) {
        auto text = [&](Context& t) {
          auto name = [&](Context& n) { return label(n, th, 14, th.Fg, row.name, 500); };
          auto cat = [&](Context& n) { return label(n, th, 12, pal.TextSecondary, row.category); };
          // Without a category the name stands alone, with no empty second line to push it off
          // centre.
          if (row.category.empty()) return name(t);
          return gui::Flex{gui::Axis::kVertical}.Layout(t, {gui::Rigid(name), gui::Rigid(cat)});
        };
        auto right = [&](Context& t) {
          return label(t, th, 14, pal.TextSecondary, row.right, row.rightWeight);
        };
        in.Constraints.Min.X = in.Constraints.Max.X;
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(in, {gui::Flexed(1, text), gui::Rigid(right)});
      });
    };
    k.Constraints.Min.X = k.Constraints.Max.X;
    return click.Layout(
        k, [&](Context& r) { return components::PointerClickable(r, click, content); });
  });
}

// The final else covers a mode with no chosen item. It also guarantees that change points at a
// button by the time it is dereferenced below.
Dimensions LabelPanel::layoutSelectedInfo(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  std::string name, details, small;
  gui::Clickable* change = nullptr;
  if (labelMode_ == kModeProduct && selectedProduct) {
    const connect::LocalProduct& p = *selectedProduct;
    name = p.Name;
    details = joinDetails({catalogPriceText(p.Price, p.Currency), p.CategoryName});
    change = &clearProductBtn_;
  } else if (labelMode_ == kModeMaterial && selectedMaterial) {
    const connect::LocalMaterial& m = *selectedMaterial;
    name = m.Name;
    details = joinDetails({m.CategoryName, m.Unit});
    change = &clearMaterialBtn_;
  } else if (labelMode_ == kModeAsset && selectedAsset) {
    const connect::LocalAsset& a = *selectedAsset;
    name = a.Name;
    details = joinDetails({a.AssetCode, a.CategoryName, a.Status});
    // The prefix is added just when there is a serial number: "A7" gives "S/N: A7", and an empty
    // one does not leave a bare "S/N: ".
    small = joinDetails({a.SerialNumber.empty() ? std::string() : "S/N: " + a.SerialNumber,
                         a.Manufacturer, a.ModelName});
    change = &clearAssetBtn_;
  } else {
    return Dimensions{};
  }
  auto column = [&](Context& c) {
    auto title = [&](Context& k) { return label(k, th, 16, th.Fg, name, 600); };
    auto line = [&](Context& k) { return label(k, th, 14, pal.TextSecondary, details); };
    auto fine = [&](Context& k) { return label(k, th, 12, pal.TextSecondary, small); };
    std::vector<gui::FlexChild> kids{gui::Rigid(title)};
    if (!details.empty()) kids.push_back(gui::Rigid(line));
    if (!small.empty()) kids.push_back(gui::Rigid(fine));
    return gui::Flex{gui::Axis::kVertical}.Layout(c, kids);
  };
  auto button = [&](Context& c) { return components::GhostButton(c, th, *change, "Change"); };
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Flexed(1, column), gui::Rigid(button)});
}

Dimensions LabelPanel::layoutBatchSection(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  auto pill = [&](gui::Clickable& btn, int mode, std::string_view text) {
    // Mode and text are copied because they are parameters of pill and gone when the returned
    // lambda runs. The button may stay a reference, since it names a member of the panel.
    return [&, mode, text](Context& c) {
      return mode == batchMode_ ? components::PillButton(c, th, btn, text)
                                : components::PillButtonGhost(c, th, btn, text);
    };
  };
  auto none = pill(batchNoneBtn_, kBatchNone, "None");
  auto existing = pill(batchExistingBtn_, kBatchExisting, "Existing Batch");
  auto fresh = pill(batchNewBtn_, kBatchNew, "New Batch");
  auto gap4 = gui::Spacer{4, 0};
  auto pills = [&](Context& c) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(none), gui::Rigid(gap4), gui::Rigid(existing), gui::Rigid(gap4),
            gui::Rigid(fresh)});
  };
  auto below = [&](Context& c) {
    switch (batchMode_) {
      case kBatchExisting:
        // An empty list covers a look-up still running, one that found nothing and an item without
        // batches; the hint takes the dropdown's place in each case.
        if (!w_.batchDropdown.Items.empty()) {
          c.Constraints.Min.X = c.Constraints.Max.X;
          return w_.batchDropdown.Layout(c, th);
        }
        return label(c, th, 12, kHintAmber,
                     "No batches available for this item. Switch to \"New Batch\" to create one "
                     "on print.");
      case kBatchNew:
        return label(c, th, 12, kHintBlue,
                     "A new batch will be created automatically when you print.");
      default:
        return label(c, th, 12, pal.TextSecondary, "No batch will be printed on the label.");
    }
  };
  auto header = [&](Context& c) { return components::SectionHeader(c, th, "BATCH"); };
  auto gap8 = gui::Spacer{0, 8};
  const gui::FlexChild kids[] = {gui::Rigid(header), gui::Rigid(gap8), gui::Rigid(pills),
                                 gui::Rigid(gap8), gui::Rigid(below)};
  return vstack(ctx, kids);
}

Dimensions LabelPanel::layoutOptionsSection(Context& ctx, const gui::Theme& th, int gap) {
  const components::Palette pal = components::PaletteFor(th);
  auto header = [&](Context& c) { return components::SectionHeader(c, th, "LABEL OPTIONS"); };
  auto price = [&](Context& c) { return w_.showPrice.Layout(c, th); };
  auto date = [&](Context& c) { return w_.includePrintDate.Layout(c, th); };
  auto pill = [&](gui::Clickable& btn, int mode, std::string_view text) {
    // Captured as in the batch pills: mode and text by copy, the button by reference to the
    // panel's member.
    return [&, mode, text](Context& c) {
      return mode == dateMode_ ? components::PillButton(c, th, btn, text)
                               : components::PillButtonGhost(c, th, btn, text);
    };
  };
  auto today = pill(dateTodayBtn_, kDateToday, "Today");
  auto custom = pill(dateCustomBtn_, kDateCustom, "Custom");
  auto gap4 = gui::Spacer{4, 0};
  auto pills = [&](Context& c) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(today), gui::Rigid(gap4), gui::Rigid(custom)});
  };
  auto caption = [&](std::string_view text) {
    // The view is copied, not the characters, so captions have to be given text that lasts, such
    // as the literals below.
    return [&, text](Context& c) { return label(c, th, 12, pal.TextSecondary, text); };
  };
  auto dayCap = caption("Day");
  auto monthCap = caption("Month");
  auto yearCap = caption("Year");
  auto day = [&](Context& c) { return w_.dateDayStepper.Layout(c, th); };
  auto month = [&](Context& c) { return w_.dateMonthStepper.Layout(c, th); };
  auto year = [&](Context& c) { return w_.dateYearStepper.Layout(c, th); };
  auto g8 = gui::Spacer{8, 0};
  auto g12 = gui::Spacer{12, 0};
  auto steppers = [&](Context& c) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(dayCap), gui::Rigid(g8), gui::Rigid(day), gui::Rigid(g12),
            gui::Rigid(monthCap), gui::Rigid(g8), gui::Rigid(month), gui::Rigid(g12),
            gui::Rigid(yearCap), gui::Rigid(g8), gui::Rigid(year)});
  };
  auto gapFirst = gui::Spacer{0, float(gap)};
  auto gap8 = gui::Spacer{0, 8};
  std::vector<gui::FlexChild> kids{gui::Rigid(header), gui::Rigid(gapFirst), gui::Rigid(price),
                                   gui::Rigid(gap8), gui::Rigid(date)};
  // The date choice matters just when a date is printed, and the steppers just for a custom one.
  // Hidden steppers keep their values, so turning the option back on shows the same date.
  if (w_.includePrintDate.Value) {
    kids.push_back(gui::Rigid(gap8));
    kids.push_back(gui::Rigid(pills));
    if (dateMode_ == kDateCustom) kids.push_back(gui::Rigid(steppers));
  }
  return vstack(ctx, kids);
}

}  // namespace viza::ui::print
