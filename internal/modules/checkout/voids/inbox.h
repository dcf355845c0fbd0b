// VoidInbox is this till's view of the store's voids that wait for a
// manager: it loads them from the cloud for the signed-in staff member,
// keeps them for that member only, and sends the decisions staff take on
// them (approve, reject, withdraw). One background task refreshes the list
// every 45 s and on every kick, but only while a screen watches the inbox or
// the signed-in member may approve voids; otherwise a pass only drops a list
// that belongs to somebody else.
//
// Ownership: made by NewVoidInbox as a shared object; bus handlers hold it
// only weakly. The checkout module builds one after the void manager and
// stops it before the manager. It is not restarted after Stop.
//
// Thread-safety: every public operation may be called from any thread. One
// lock guards the list and its owner; no dependency, cloud call, manager
// call or bus publish happens under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/checkout/voids/wire.h"

namespace viza::checkout::voids {

class VoidAPI;
class VoidManager;

// The decision errors that are not the cloud's answer.
inline constexpr base::Sentinel kSignInToDecide{"sign in to decide a cancel"};
inline constexpr base::Sentinel kCannotDecide{"you can't decide this cancel"};
inline constexpr base::Sentinel kDecideOffline{
    "the till is offline. Try again when it is back online"};

// What a failed load leaves in LastError.
inline constexpr std::string_view kInboxLoadFailed =
    "Could not load the cancellations. Check the connection.";

inline constexpr auto kInboxRefreshInterval = std::chrono::seconds(45);

struct StoreVoidItem {
  std::string Name;
  std::string Quantity;  // as the cloud sent it
  friend bool operator==(const StoreVoidItem&, const StoreVoidItem&) = default;
};

// One waiting void as the inbox shows it: the void and what the cloud adds
// for the list.
struct StoreVoid : VoidWire {
  std::string Subject;
  std::string Total;
  std::vector<StoreVoidItem> Items;
  std::string DeviceName;
  bool Withdrawn = false;
  bool CanApprove = false;
  bool CanWithdraw = false;

  // A one-line summary of the items; with max above 0 at most max of them,
  // then "+N more".
  std::string ItemsLine(int max) const;
  friend bool operator==(const StoreVoid&, const StoreVoid&) = default;
};

// One waiting void: the void's own keys plus the list's extras.
base::Result<StoreVoid> ParseStoreVoid(std::string_view raw);
// A decision's answer: bare, or under a "void" member.
base::Result<StoreVoid> parseStoreVoidEnvelope(std::string_view raw);
// The waiting list: an array, or an object with "voids" or "results".
// Elements that do not read are skipped.
base::Result<std::vector<StoreVoid>> parseStoreVoidList(std::string_view raw);

// The staff-readable text of a failed decision.
std::string decisionError(const base::Error& err);

// Each member is asked afresh on every use; an absent one gives an empty or
// false answer.
struct VoidInboxDeps {
  std::function<VoidAPI*()> API;
  std::function<std::string()> StoreID;
  // The signed-in member may approve voids.
  std::function<bool()> Approver;
  // The signed-in member's key: id, "|", lower-cased e-mail.
  std::function<std::string()> UserKey;
  std::function<bool()> Offline;
  std::function<std::shared_ptr<VoidManager>()> Voids;
};

struct VoidInboxOptions {
  // Null: the system clock. Must outlive the inbox.
  const base::Clock* Clock = nullptr;
  // Between background passes.
  std::chrono::steady_clock::duration Interval = kInboxRefreshInterval;
};

class VoidInbox : public std::enable_shared_from_this<VoidInbox> {
 public:
  struct Private;
  VoidInbox(Private, VoidInboxDeps deps, events::Bus* bus, std::optional<base::Logger> logger,
            VoidInboxOptions opts);
  ~VoidInbox();
  VoidInbox(const VoidInbox&) = delete;
  VoidInbox& operator=(const VoidInbox&) = delete;

  // Subscribes, starts the task and kicks it once.
  void Start(const base::Context& ctx);
  // Unsubscribes, cancels the task and waits for it. Safe without Start.
  void Stop();
  // A wake-up for the task; a burst collapses into one extra pass.
  void Kick();
  // A screen starts (true) or stops (false) showing the inbox.
  void Watch(bool on);

  // The list of the current staff member and store; empty for anybody else.
  std::vector<StoreVoid> Waiting();
  // How many of Waiting the signed-in member may decide.
  int ForYou();
  std::string LastError();
  bool Loaded();

  base::Status Refresh(const base::Context& ctx);

  base::Result<StoreVoid> Approve(const base::Context& ctx, std::string_view voidID,
                                  std::string_view note);
  base::Result<StoreVoid> Reject(const base::Context& ctx, std::string_view voidID,
                                 std::string_view note);
  base::Result<StoreVoid> Withdraw(const base::Context& ctx, std::string_view voidID);

  // For tests.
  int watchersForTesting();
  std::string ownerForTesting();

 private:
  friend std::shared_ptr<VoidInbox> NewVoidInbox(VoidInboxDeps, events::Bus*,
                                                 std::optional<base::Logger>, VoidInboxOptions);

  std::string ownerKey();
  bool watched();
  void clearIfStale();
  void loop(const base::Context& ctx);
  void changed();
  base::Result<StoreVoid> decide(const base::Context& ctx, std::string_view voidID,
                                 std::string_view verb, std::string_view body);

  VoidInboxDeps deps_;
  events::Bus* bus_;
  base::Logger logger_;
  const base::Clock* clock_;
  std::chrono::steady_clock::duration interval_;

  std::mutex mu_;
  std::vector<StoreVoid> waiting_;
  std::string owner_;
  base::Time loadedAt_{};
  bool loaded_ = false;
  std::string lastErr_;
  int watchers_ = 0;

  base::Wake kick_;
  std::mutex lifeMu_;  // Start and Stop
  std::optional<base::CancelFunc> cancel_;
  base::WaitGroup wg_;
  std::vector<events::Unsubscribe> unsubs_;
};

std::shared_ptr<VoidInbox> NewVoidInbox(VoidInboxDeps deps, events::Bus* bus,
                                        std::optional<base::Logger> logger,
                                        VoidInboxOptions opts = {});

}  // namespace viza::checkout::voids
