// The Offline Orders screen ("offline_orders"): the sales this till captured
// while the cloud could not be reached, newest first, followed until the
// replayer has sent them. It shows what still waits and what failed with
// the money involved, asks the replayer for a sync, opens one sale in detail
// (void, the jump to the cloud order once synced) and exports the captured
// sales to a JSON and a CSV file in the user's export folder.
//
// The panel only reads the offline-orders repository, on a task: each load
// and each export is an action whose answer lands on the frame, and each
// payload is read once per load, not per frame. Exports never overwrite a
// file without a second "Download" within the two-tap window, and write
// owner-only files.
//
// Thread-safety: everything belongs to the frame task, loadOffline
// included; the window's "offline_orders.changed" handler reaches it by
// posting to the frame. The void dialog's and cards' tasks keep only their
// own shared parts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/void_ui.h"

namespace viza::ui::checkout {

using ::viza::checkout::offline::OfflineOrder;

inline constexpr std::chrono::milliseconds kOfflineReloadEvery{1500};
inline constexpr int kOfflineListLimit = 100;
inline constexpr int kOfflineExportLimit = 1000;
// A second "Download" within this replaces files of the same name.
inline constexpr std::chrono::seconds kExportReplaceWindow{5};

// The status text of a sale and its colour.
std::pair<std::string, gui::Color> offlineStatusDisplay(const gui::Theme& th,
                                                        const OfflineOrder& o);
// "just now", "%dm ago", "%dh ago" or "%dd ago" for the age of t at now.
std::string ageDisplay(base::Time t, base::Time now);
// The sum of the payload's payment amounts; none when the payload is not
// JSON or lists no payment method.
std::optional<base::Decimal> offlineAmount(const OfflineOrder& o);
// The amount as money, two places; "" without one.
std::string offlineOrderAmount(std::string_view currency, const OfflineOrder& o);

struct offlineItems {
  int Items = 0;
  // Each payment's "amount" as written, in order.
  std::vector<std::string> Payments;
  std::string Discount;
};
offlineItems offlineBreakdown(const OfflineOrder& o);
// "Captured": the stored UTC time as "5 Mar 2025, 2:07 PM".
std::string capturedDisplay(base::Time t);

// Where userExportDir looks; SystemExportEnv reads the process's.
struct ExportEnv {
  // XDG_DOWNLOAD_DIR as set (blanks are trimmed by userExportDir).
  std::string DownloadDir;
  // Empty: no home folder.
  std::string Home;
  std::string TempDir;
};
ExportEnv SystemExportEnv();
// The export folder; only looks, creates nothing.
std::string userExportDir(const ExportEnv& env);
std::string userExportDir();

struct ExportOptions {
  // The files' stamp is this instant's local time.
  base::Time Now{};
  // For an empty folder, and the shared fallback that must be the user's
  // own; empty: the system's temporary folder.
  std::string TempDir;
  // Replace files of the same name (the confirming tap); otherwise a taken
  // name fails with base::kFileExists and nothing is written.
  bool Replace = false;
};
struct ExportPaths {
  std::string JSON;
  std::string CSV;
};
// The two file names in dir for the stamp of now.
ExportPaths exportPathsFor(const std::string& dir, base::Time now);
// The export documents alone, for tests and benchmarks.
base::Result<std::string> exportJSON(const std::vector<OfflineOrder>& orders);
std::string exportCSV(const std::vector<OfflineOrder>& orders);
base::Result<ExportPaths> exportOfflineOrders(const std::vector<OfflineOrder>& orders,
                                              const std::string& dir, const ExportOptions& opts);

struct OfflineOrdersOptions {
  // Null: the module's repository.
  ::viza::checkout::offline::Repo* Repo = nullptr;
  // Used when given; otherwise the module's.
  std::optional<VoidServices> Services;
  // The void target of a sale; empty: the module's.
  std::function<voids::VoidTarget(const OfflineOrder&)> TargetFor;
  // The wall clock for ages and the files' stamp; null: the system clock.
  const base::Clock* Clock = nullptr;
  // The frame clock for the reload throttle and the replace window; empty:
  // the steady clock.
  std::function<gui::Time()> FrameNow;
  // Where userExportDir looks; empty: the process's environment.
  std::optional<ExportEnv> Env;
  // Opens the export folder; empty: the desktop's handler.
  std::function<base::Status(const std::string&)> Open;
};

class OfflineOrdersPanel final : public Panel, public Refreshable {
 public:
  // `module` may be null; `frame` must outlive the panel.
  OfflineOrdersPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                     base::Logger logger, OfflineOrdersOptions opts = {});
  ~OfflineOrdersPanel() override;
  OfflineOrdersPanel(const OfflineOrdersPanel&) = delete;
  OfflineOrdersPanel& operator=(const OfflineOrdersPanel&) = delete;

  std::string ID() const override { return "offline_orders"; }
  std::string Title() const override { return "Offline Orders"; }
  std::string Icon() const override { return ""; }
  void Refresh() override { loadOffline(); }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;

  // Starts a reload unless one runs; the rows change when it answers.
  void loadOffline();
  // Starts an export unless one runs.
  void handleExport();
  bool canVoidOffline(const OfflineOrder& o) const;

  // Set by the window; each may be unset.
  std::function<void()> OnSyncNow;
  std::function<void(const std::string&)> OnOpenOrder;
  // Empty: userExportDir.
  std::string ExportDir;

  // What the screen shows, for tests.
  const std::string& statusMsg() const { return statusMsg_; }
  bool statusError() const { return statusError_; }
  const std::string& lastExportDir() const { return lastExportDir_; }
  const std::string& selectedID() const { return selectedID_; }
  voidDialog& Dialog() { return voidDialog_; }
  // A load or an export has not answered yet.
  bool working() const { return load_->Busy() || export_->Busy(); }

  // One loaded sale with what its payload gives, read once per load.
  struct row {
    OfflineOrder order;
    std::optional<base::Decimal> amount;
    offlineItems items;
  };
  const std::vector<row>& rows() const { return offline_; }

 private:
  gui::Dimensions layoutListView(gui::Context& ctx, const gui::Theme& th,
                                 const std::string& currency);
  void handleListClicks(gui::Context& ctx);
  gui::Dimensions layoutStats(gui::Context& ctx, const gui::Theme& th, const std::string& currency);
  gui::Dimensions layoutActions(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutRow(gui::Context& ctx, const gui::Theme& th, const std::string& currency,
                            int index);
  gui::Dimensions layoutEmptyState(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutDetail(gui::Context& ctx, const gui::Theme& th, const std::string& currency,
                               const row& r);
  gui::Dimensions drawDetail(gui::Context& ctx, const gui::Theme& th, const std::string& currency,
                             const row& r);
  std::string currency() const;
  gui::Time frameNow() const;
  base::Time wallNow() const;
  ::viza::checkout::offline::Repo* repo() const;
  void setStatus(std::string text, bool error);

  std::shared_ptr<::viza::checkout::Module> module_;
  gui::Frame* window_;
  base::Logger logger_;
  OfflineOrdersOptions opts_;
  VoidServices services_;
  gui::List scrollList_;
  gui::List detailScroll_;
  gui::Clickable syncBtn_, exportBtn_, openDirBtn_, backBtn_, openOrderBtn_, voidBtn_;
  // By position; grown, never shrunk (a deque keeps them in place).
  std::deque<gui::Clickable> rowBtns_;
  voidDialog voidDialog_;
  voidAttention voidCards_;
  std::string voidKey_;
  std::vector<row> offline_;
  gui::Time lastLoad_{};
  bool loaded_ = false;
  bool loadAgain_ = false;
  std::string selectedID_;
  std::string lastExportDir_;
  std::string statusMsg_;
  bool statusError_ = false;
  // The first "Download" that found its names taken; a second within the
  // window replaces them. The ask leaves the status line with the window.
  TwoTap replaceTap_{kExportReplaceWindow};
  // The folder and stamp of the files that export named.
  struct exportAsk {
    std::string dir;
    base::Time stamp;
  };
  std::optional<exportAsk> asked_;
  gui::Time askUntil_{};
  std::shared_ptr<redrawHandle> redraw_;
  // What an export wrote: the count (0: nothing to export) and the files,
  // or that their names were taken.
  struct exported {
    std::size_t count = 0;
    ExportPaths paths;
    bool taken = false;
  };
  // Last, so they stop before the state their replies change goes.
  std::unique_ptr<gui::Action<std::vector<row>>> load_;
  std::unique_ptr<gui::Action<exported>> export_;
};

// As the window builds it.
std::shared_ptr<OfflineOrdersPanel> NewOfflineOrdersPanel(
    std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame, base::Logger logger,
    OfflineOrdersOptions opts = {});

}  // namespace viza::ui::checkout
