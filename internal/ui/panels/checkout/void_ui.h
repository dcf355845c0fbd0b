// The cancellation controls several screens embed: the void dialog (a
// reason, a note, the preview and a two-tap confirm) for a sale or an open
// tab, the void notice cards of this till's records, the rules of a parked
// tab's delete button, and describeVoid, the one wording of a void record.
//
// Each host builds its own dialog, cards and delete flow over VoidServices,
// which it can make from the checkout module (VoidServicesFor) or from its
// own functions. The sell screen mounts them through MountedVoidDialog and
// tabDeleteFlow; the back-office screens use voidDialog and the open
// functions directly.
//
// Thread-safety: Layout, handle, Open, Preview, Request and the click handling
// belong to the frame task. SetPreview, Fail and Done may be called from any
// thread. The background tasks hold only shared state (the services' shared
// objects and the dialog's or cards' shared part), so they may outlive their
// host; what they ask of the window after the host is gone is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/checkout/voids/record.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panels/checkout/parts.h"

namespace viza::checkout {
class Module;
namespace voids {
class VoidManager;
class VoidInbox;
}  // namespace voids
}  // namespace viza::checkout

namespace viza::ui::checkout {

namespace voids = ::viza::checkout::voids;

inline constexpr std::chrono::seconds kVoidConfirmWindow{5};
inline constexpr std::chrono::seconds kTabDeleteWindow{4};
// The armed label goes back this long after its window ends.
inline constexpr std::chrono::milliseconds kArmedRedrawSlack{100};

inline constexpr std::string_view kVoidsNotReady =
    "Voids are not ready yet. Try again in a moment.";
inline constexpr std::string_view kTabNoLongerOpen = "This tab is no longer open.";

// The one two-tap rule: the first tap on a key arms it for the window, a
// second tap on the same key before the window ends confirms. Arming
// another key forgets the first.
class TwoTap {
 public:
  explicit TwoTap(gui::Duration window) : window_(window) {}
  // True when this tap confirms (and disarms); otherwise it arms the key.
  bool Tap(std::string_view key, gui::Time now);
  bool Armed(std::string_view key, gui::Time now) const;
  // Whether anything is armed at now.
  bool AnyArmed(gui::Time now) const;
  void Clear() { key_.reset(); }
  // When the label of a tap made at now should go back.
  gui::Time RedrawAfterTap(gui::Time now) const { return now + window_ + kArmedRedrawSlack; }

 private:
  gui::Duration window_;
  std::optional<std::string> key_;
  gui::Time until_{};
};

// What the cancellation controls read; every member may be empty, and an
// empty one answers none (Online: online).
struct VoidServices {
  std::function<std::shared_ptr<voids::VoidManager>()> Voids;
  std::function<std::shared_ptr<voids::VoidInbox>()> Inbox;
  std::function<bool()> Online;
  std::function<std::optional<auth::StoreInfo>()> Store;
  std::function<std::optional<auth::UserInfo>()> User;

  std::shared_ptr<voids::VoidManager> manager() const { return Voids ? Voids() : nullptr; }
  std::shared_ptr<voids::VoidInbox> inbox() const { return Inbox ? Inbox() : nullptr; }
  bool online() const { return !Online || Online(); }
  std::string storeCurrency() const;
};

// The module's accessors, asked afresh on each use; a null module gives
// empty services.
VoidServices VoidServicesFor(std::shared_ptr<::viza::checkout::Module> module);

// A redraw handle tasks may keep after their host is gone: the host
// detaches it when it goes, and later requests are dropped.
class redrawHandle {
 public:
  explicit redrawHandle(gui::Frame* frame) : frame_(frame) {}
  void Invalidate();
  void InvalidateAt(gui::Time t);
  void Detach();

 private:
  std::mutex mu_;
  gui::Frame* frame_;
};

// An optional source of void records; without one a component asks the
// void manager. Records never gives null.
class voidSource {
 public:
  virtual ~voidSource() = default;
  virtual voids::SharedRecords Records() = 0;
};

struct VoidDescription {
  std::string Title;
  std::string Body;
  components::StatusTone Tone = components::ToneInfo;
  bool Dismissible = false;
  friend bool operator==(const VoidDescription&, const VoidDescription&) = default;
};

VoidDescription describeVoid(const voids::VoidRecord& r);
std::string voidSubject(const voids::VoidRecord& r);
std::string voidCurrency(const voids::VoidRecord& r, const voids::OwedRefund& owed);
bool voidWithdrawn(const voids::VoidRecord& r);
std::string owedText(const voids::VoidRecord& r);
std::string requesterName(const voids::VoidRecord& r);
std::string returnButtonLabel(std::string_view method);
// The text staff see for an error: trimmed, first letter upper-cased,
// "Something went wrong. Try again." when empty; "" without an error.
std::string plainVoidError(const base::Status& err);
std::string plainVoidError(std::string_view text);
bool isManagerRole(std::string_view role);

// The clickable under key, made when missing.
gui::Clickable& clickableFor(std::map<std::string, gui::Clickable, std::less<>>& m,
                             std::string_view key);
// Drops every entry whose key is not live.
void prune(std::map<std::string, gui::Clickable, std::less<>>& m,
           const std::vector<std::string>& live);

// From a confirm to the dialog coming back: the request is cut then and
// the dialog says it may or may not have gone through.
inline constexpr std::chrono::seconds kVoidRequestDeadline{45};
// How long a dialog that goes waits for its request; then the request
// ends alone, holding what it needs.
inline constexpr std::chrono::seconds kVoidStopWait{2};
inline constexpr std::string_view kVoidNoAnswer =
    "No answer in time: it may or may not have gone through. Check the void's notice before "
    "trying again, and hand back no money until it says so.";

// Shown in place of the preview when it could not be worked out.
inline constexpr std::string_view kVoidPreviewFailed = "Could not check this sale: ";
// The sale's target never loaded: nothing to send.
inline constexpr std::string_view kVoidTargetMissing =
    "This sale could not be loaded. Close this and open it again.";

// The void dialog. Its preview is an action of its opening, and so is the
// request of the opening it was confirmed in: an answer lands only on its
// own opening, the dialog's going ends both, and while the request runs the
// dialog is held; a deadline gives the dialog back and says so.
class voidDialog {
 public:
  // What the preview shows, worked out on its task.
  struct Previewed {
    std::vector<std::string> Lines;
    bool NeedsApproval = false;
  };
  using PreviewWork = std::function<base::Result<Previewed>(const base::Context& ctx)>;
  // What a confirm sends, on the request's task with a context that ends
  // at the deadline; it calls the opener's done function itself.
  using RequestWork = std::function<voids::VoidRequestResult(const base::Context& ctx)>;
  // The request for the reason and note, or the message to show instead.
  using ConfirmFunc =
      std::function<base::Result<RequestWork>(const std::string& code, const std::string& note)>;

  // `frame` may be null (the dialog answers on a queue of its own, run by
  // Layout). The two-tap window runs on the frame's clock.
  explicit voidDialog(gui::Frame* frame,
                      std::chrono::milliseconds requestDeadline = kVoidRequestDeadline,
                      std::chrono::milliseconds previewDeadline = std::chrono::seconds(30));
  ~voidDialog();
  voidDialog(const voidDialog&) = delete;
  voidDialog& operator=(const voidDialog&) = delete;

  // The new generation.
  uint64_t Open(std::string title, std::string confirmLabel, ConfirmFunc onConfirm);
  bool IsOpen() const { return open_; }
  void Close() { open_ = false; }
  void SetPreview(uint64_t gen, std::vector<std::string> lines, bool needsApproval);
  // Works the preview of opening gen out on the dialog's preview action,
  // after one still running for an earlier opening (whose answer is then
  // dropped).
  void Preview(uint64_t gen, PreviewWork work);
  void Fail(uint64_t gen, std::string message);
  void Done(uint64_t gen);
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);

  // What a task keeps: the guarded part, which outlives the dialog.
  class Outcome {
   public:
    void SetPreview(uint64_t gen, std::vector<std::string> lines, bool needsApproval);
    void Fail(uint64_t gen, std::string message);
    void Done(uint64_t gen);

   private:
    friend class voidDialog;
    explicit Outcome(gui::Frame* frame) : redraw(frame) {}
    std::mutex mu;
    uint64_t gen = 0;
    std::vector<std::string> preview;
    bool needsApproval = false;
    bool checking = false;
    // Why the preview could not be worked out; empty: it was, or still runs.
    std::string previewErr;
    std::string errMsg;
    redrawHandle redraw;
  };
  std::shared_ptr<Outcome> outcome() const { return state_; }

  // For tests and hosts: the shown state.
  const std::string& Title() const { return title_; }
  const std::string& Reason() const { return reason_; }
  components::TextField& Note() { return note_; }
  bool Submitting() const;
  // The preview of this opening is still being worked out.
  bool Checking() const;
  std::string ErrorText() const;
  // A valid first confirm tap is waiting for the second at `now`.
  bool Armed(gui::Time now) const { return armed_.AnyArmed(now); }

 private:
  void handle(gui::Context& ctx);
  gui::Dimensions layoutBody(gui::Context& ctx, const gui::Theme& th);
  // Sends the confirmed request as the action of this opening.
  void send(RequestWork work);
  uint64_t generation() const;
  static std::string subjectOf(uint64_t gen) { return "void:" + std::to_string(gen); }

  bool open_ = false;
  std::string title_;
  std::string confirmLbl_;
  std::string reason_;
  components::TextField note_;
  std::map<std::string, gui::Clickable, std::less<>> reasonBtns_;
  gui::Clickable confirmBtn_, cancelBtn_;
  // The rows above the action row, scrolled when the window is short.
  gui::List bodyScroll_;
  TwoTap armed_{kVoidConfirmWindow};
  ConfirmFunc onConfirm_;
  std::shared_ptr<Outcome> state_;
  std::chrono::milliseconds deadline_;
  // Declared before the actions, which answer on it.
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  gui::Action<voids::VoidRequestResult> request_;
  gui::Action<Previewed> preview_;
};

// Loads the sale's void target on the dialog's preview (once), with the
// preview's context: it ends with the dialog or the preview's deadline. A
// confirm made before it arrives waits for it; one whose load failed sends
// nothing. `done`, when given, gets the record on a task.
using VoidTargetLoader = std::function<base::Result<voids::VoidTarget>(const base::Context& ctx)>;
void openOrderVoidDialog(voidDialog& d, const VoidServices& s, std::string_view orderNumber,
                         VoidTargetLoader loader,
                         std::function<void(const voids::VoidRecord&)> done = {});

// The tab to cancel at confirm time, or none when it is no longer open.
using CurrentTabFunc = std::function<std::optional<::viza::checkout::DraftTab>()>;
// `done`, when given, gets a one-line message on a task.
void openTabVoidDialog(voidDialog& d, const VoidServices& s, CurrentTabFunc current,
                       std::function<void(std::string)> done,
                       const ::viza::checkout::DraftTab& tab);

// The void notice cards. A card's "Cash returned" (or its method's) and
// "Clear void notice" are actions of that card, stopped and waited for with
// the cards: a press while one runs is that action, and a failed
// confirmation stays on its card.
class voidAttention {
 public:
  using Filter = std::function<bool(const voids::VoidRecord&)>;
  // `filter` empty keeps every record; `records` may be null (the
  // manager's); both outlive the cards.
  voidAttention(VoidServices services, gui::Frame* frame, base::Logger logger, Filter filter = {},
                voidSource* records = nullptr);
  ~voidAttention();
  voidAttention(const voidAttention&) = delete;
  voidAttention& operator=(const voidAttention&) = delete;

  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCard(const gui::Theme& th, const voids::VoidRecord& r, gui::Context& ctx);
  void handleClicks(gui::Context& ctx);
  void pruneButtons(const std::vector<voids::SharedRecord>& records);
  voids::SharedRecords list();
  void setErr(const std::string& crid, std::string text);
  std::string errFor(const std::string& crid) const;

  // A card's confirmation or clearing is running.
  bool Busy() const;

  struct shared {
    explicit shared(gui::Frame* frame) : redraw(frame) {}
    mutable std::mutex mu;
    std::map<std::string, std::string> errors;
    redrawHandle redraw;
  };

 private:
  bool cardBusy(std::string_view crid) const;
  gui::Action<void>& actionFor(
      std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>>& m,
      const std::string& key, std::string name);

  VoidServices services_;
  base::Logger logger_;
  Filter filter_;
  voidSource* records_;
  std::shared_ptr<shared> state_;
  std::map<std::string, gui::Clickable, std::less<>> returnBtns_;
  std::map<std::string, gui::Clickable, std::less<>> dismissBtns_;
  // Without a window's frame the actions answer on this one, drained by
  // Layout. Declared before the actions, which answer on it.
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  gui::Frame* frame_;
  // By button key ("<crid>|<payment>" and "<crid>").
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> returnActs_, dismissActs_;
};

// What a parked tab's delete button does.
class tabDeleteFlow final : public TabDeleteFlow {
 public:
  struct Deps {
    std::function<::viza::checkout::DraftTabManager*()> Tabs;
    std::function<std::shared_ptr<voids::VoidManager>()> Voids;
    std::function<void(const ::viza::checkout::DraftTab&)> OpenDialog;
    // Empty: the steady clock.
    std::function<gui::Time()> Now;
  };
  explicit tabDeleteFlow(Deps deps) : deps_(std::move(deps)) {}

  // The flash for the host, or "" when the cancel dialog opened instead.
  std::string Request(const ::viza::checkout::DraftTab& tab) override;

 private:
  Deps deps_;
  TwoTap armed_{kTabDeleteWindow};
};

// The sell screen's dialog: a voidDialog over the screen's services.
class MountedVoidDialog final : public VoidDialog {
 public:
  MountedVoidDialog(VoidServices services, gui::Frame* frame)
      : services_(std::move(services)), dialog_(frame) {}
  bool open() const override { return dialog_.IsOpen(); }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return dialog_.Layout(ctx, th);
  }
  void openTabVoidDialog(const ::viza::checkout::DraftTab& tab, ParkFunc park,
                         std::function<void(std::string)> message) override;
  voidDialog& Dialog() { return dialog_; }

 private:
  VoidServices services_;
  voidDialog dialog_;
};

}  // namespace viza::ui::checkout
