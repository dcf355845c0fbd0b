// The cancellations strip and centre of the sell screen: a one-line summary
// of the voids that need someone's attention above the cart, and the
// overlay it opens, where managers approve or reject the store's waiting
// cancels, staff follow this till's voids (their notice cards) and withdraw
// requests that still wait. Approve and reject take two taps within 5 s,
// withdraw one; each decision is an action of its cancel.
//
// Thread-safety: every member belongs to the frame task; the centre's
// destructor stops the decisions and waits for them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/checkout/voids/inbox.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panels/checkout/void_ui.h"

namespace viza::ui::checkout {

inline constexpr std::chrono::seconds kRecentVoid{90};
// A decision cut at its deadline: the cloud may have taken it.
inline constexpr std::string_view kDecisionNoAnswer =
    "No answer in time: it may or may not have gone through. Wait for the list to update before "
    "trying again.";

// An optional source of the store's waiting cancels; without one the centre
// asks the void inbox.
class voidInboxSource {
 public:
  virtual ~voidInboxSource() = default;
  virtual std::string LastError() = 0;
  virtual std::vector<voids::StoreVoid> Waiting() = 0;
};

struct VoidSummary {
  std::string Text;
  components::StatusTone Tone = components::ToneInfo;
  std::string Action;
  bool Shown = false;
  friend bool operator==(const VoidSummary&, const VoidSummary&) = default;
};

VoidSummary summariseVoids(const std::vector<voids::SharedRecord>& records,
                           const std::vector<voids::StoreVoid>& waiting, base::Time now);
gui::Dimensions layoutVoidStrip(const gui::Theme& th, gui::Clickable& btn, std::string_view text,
                                components::StatusTone tone, std::string_view action,
                                gui::Context& ctx);
components::ToneColors voidToneColors(const gui::Theme& th, components::StatusTone tone);

struct StoreVoidLines {
  std::string Subject;
  std::string Detail;
  std::string Items;
  friend bool operator==(const StoreVoidLines&, const StoreVoidLines&) = default;
};
// storeCurrency stands in for a void that names no currency.
StoreVoidLines storeVoidLines(base::Time now, const voids::StoreVoid& v,
                              std::string_view storeCurrency = "");
// "just now", "waiting N min", "waiting N h", "waiting N days"; "" when the
// text is no time.
std::string waitedFor(std::string_view createdAt, base::Time now);

class voidCenter final : public VoidCenter {
 public:
  struct Options {
    voidSource* Records = nullptr;
    voidInboxSource* Inbox = nullptr;
    // Null: the system clock (waited times).
    const base::Clock* Clock = nullptr;
    // From a decision's second tap to its button coming back.
    std::chrono::milliseconds DecisionDeadline = std::chrono::seconds(30);
  };
  // `cards` draws this till's records; it and the sources outlive the
  // centre.
  voidCenter(VoidServices services, gui::Frame* frame, base::Logger logger, voidAttention& cards,
             Options opts);
  voidCenter(VoidServices services, gui::Frame* frame, base::Logger logger, voidAttention& cards)
      : voidCenter(std::move(services), frame, std::move(logger), cards, Options{}) {}
  ~voidCenter() override;
  voidCenter(const voidCenter&) = delete;
  voidCenter& operator=(const voidCenter&) = delete;

  bool open() const override { return open_; }
  gui::Dimensions LayoutStrip(gui::Context& ctx, const gui::Theme& th) override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;

  void Open();
  void Close();
  bool IsOpen() const { return open_; }

  voids::SharedRecords recs();
  std::vector<voids::StoreVoid> waiting();
  std::string inboxError();

  // A decision on the cancel is running.
  bool isBusy(std::string_view voidID) const;
  void setErr(const std::string& voidID, std::string text);
  std::string errFor(std::string_view voidID) const;

  // True when this tap confirms.
  bool twoTap(std::string_view verb, std::string_view voidID, gui::Context& ctx);
  bool isArmed(std::string_view verb, std::string_view voidID, gui::Time now) const;
  // Starts the verb ("approve", "reject", "withdraw") on the cancel unless
  // a decision on it runs. A failure shows on its row, and reaches the
  // notice board when the centre was closed meanwhile.
  void decide(std::string verb, std::string voidID);

 private:
  void handleClicks(gui::Context& ctx);
  gui::Dimensions layoutStoreRow(gui::Context& ctx, const gui::Theme& th, const voids::StoreVoid& v,
                                 bool approval);
  gui::Dimensions layoutOwnRow(gui::Context& ctx, const gui::Theme& th, const voids::VoidRecord& r);
  base::Time now() const;
  // How staff name the cancel in a notice: "Order N-1042".
  std::string labelFor(std::string_view voidID);

  VoidServices services_;
  base::Logger logger_;
  voidAttention& cards_;
  Options opts_;
  // Without a window's frame the decisions answer on this one, drained by
  // Layout. Declared before the decisions, which answer on it.
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  gui::Frame* frame_;
  // By "<verb>|<void id>"; kept while running or while the cancel is listed.
  std::map<std::string, std::unique_ptr<gui::Action<voids::StoreVoid>>, std::less<>> decisions_;
  // The last decision's error by void id, until its next decision starts.
  std::map<std::string, std::string, std::less<>> errs_;
  bool open_ = false;
  gui::Clickable stripBtn_, closeBtn_;
  gui::List list_;
  std::map<std::string, gui::Clickable, std::less<>> approveBtns_, rejectBtns_, withdrawBtns_;
  TwoTap armed_{kVoidConfirmWindow};
  // The frame's time, for the armed labels.
  gui::Time frameNow_{};
};

// The sell screen's centre: the centre with cards of its own (every record
// of this till).
class MountedVoidCenter final : public VoidCenter {
 public:
  MountedVoidCenter(VoidServices services, gui::Frame* frame, base::Logger logger,
                    voidCenter::Options opts = {})
      : cards_(services, frame, logger),
        center_(std::move(services), frame, logger, cards_, opts) {}
  bool open() const override { return center_.open(); }
  gui::Dimensions LayoutStrip(gui::Context& ctx, const gui::Theme& th) override {
    return center_.LayoutStrip(ctx, th);
  }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return center_.Layout(ctx, th);
  }
  voidCenter& Center() { return center_; }

 private:
  voidAttention cards_;
  voidCenter center_;
};

// Fills the sell screen's empty void parts (dialog, centre, tab delete) over
// the module; `flash` shows a cancel's outcome from any thread. Nothing
// without a module.
void mountVoidParts(CheckoutParts& parts, std::shared_ptr<::viza::checkout::Module> module,
                    gui::Frame* frame, const base::Logger& logger,
                    ::viza::checkout::DraftTabManager* tabs,
                    std::function<void(std::string)> flash);

}  // namespace viza::ui::checkout
