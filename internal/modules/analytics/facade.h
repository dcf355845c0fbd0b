// The one way the rest of the program records product analytics events. A
// Facade turns an event name and its properties into one self-contained
// envelope (device, operator, store, session, version), writes it in its
// canonical JSON form and hands the bytes to a Sink, the on-disk delivery
// queue in this program.
//
// Facade is a cheap handle. A default-constructed one is absent: every
// operation on it does nothing and returns the empty result, so callers hold
// one whether or not analytics is enabled and never check.
//
// Thread-safety: every operation may be called from any thread. Each facade
// made by NewFacade or ForOperator has its own lock, held only while the
// session and identity are read or changed; the JSON is written and the sink
// called outside it. Copies of a handle share that facade.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"

namespace viza::analytics {

// A property map: a JSON object of any values; null means none.
using Properties = nlohmann::json;

// Where finished events go.
class Sink {
 public:
  virtual ~Sink() = default;
  // One event in its canonical JSON form. Never blocks on the network.
  virtual void Enqueue(std::string_view data) = 0;
  // Deliver what is held as soon as possible, clearing any wait.
  virtual void TriggerFlush() = 0;
};

// Who an event is recorded for, kept by callers in their own records.
struct Attribution {
  std::string UserID;
  std::string StoreID;
  std::string OrgID;
  std::string SessionID;
};
// {"user_id","store_id","org_id","session_id"}, all four always present.
void to_json(nlohmann::json& j, const Attribution& a);
void from_json(const nlohmann::json& j, Attribution& a);

// One event as sent.
struct Envelope {
  std::string EventID;
  std::string EventName;
  int SchemaVersion = 1;
  base::Time ClientTS;
  std::string AnonymousID;
  std::string UserID;
  std::string StoreID;
  std::string OrgID;
  std::string SessionID;
  std::string Surface;
  std::string Platform;
  std::string AppVersion;
  std::string Consent;
  // Not owned; null or an empty object is left out.
  const Properties* Props = nullptr;
  const Properties* Context = nullptr;
};

// Compact JSON with keys in byte order at every level, HTML characters and
// U+2028/U+2029 escaped; fails for a value without a JSON form (NaN).
base::Result<std::string> CanonicalJSON(const Envelope& e);

// Whether the name is one of the 66 known event names.
bool IsKnownEvent(std::string_view name);

inline constexpr std::chrono::minutes kSessionIdleLimit{30};
inline constexpr std::chrono::hours kSessionMaxAge{12};

class Facade {
 public:
  struct State;

  // Absent.
  Facade() = default;

  explicit operator bool() const { return state_ != nullptr; }

  void Track(std::string_view name, const Properties& props = nullptr) const;
  // An event whose id is fixed by name, key, device and store; an empty key
  // records nothing.
  void TrackOnce(std::string_view name, std::string_view key,
                 const Properties& props = nullptr) const;
  // As TrackOnce, for the operator, store and organisation of a kept
  // attribution; nothing without key, user or store.
  void TrackAttributedOnce(const analytics::Attribution& who, std::string_view name,
                           std::string_view key, const Properties& props = nullptr) const;
  // "screen_viewed" with the property "screen" set to the name.
  void Screen(std::string_view screenName, Properties props = nullptr) const;
  // Makes the id the operator and records "identity_linked" once per change.
  void Identify(const std::string& userID) const;
  // Each non-empty argument replaces the store or organisation.
  void SetContext(const std::string& storeID, const std::string& orgID) const;
  // Clears operator, store and organisation; the session stays.
  void Reset() const;
  void Flush() const;
  // A facade for one operator in one store (absent without user or store),
  // sharing sink, device id, version, logger and clock, with its own session.
  Facade ForOperator(const std::string& userID, const std::string& storeID,
                     const std::string& orgID) const;
  // The current operator, store, organisation and session, without touching
  // the session.
  analytics::Attribution Attribution() const;

 private:
  friend Facade NewFacade(std::shared_ptr<Sink>, std::string, std::string,
                          std::optional<base::Logger>, const base::Clock*);
  explicit Facade(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

// A facade on sink. No logger means the process default logger; no clock
// the system clock (the clock must outlive every facade made from this one).
// Opens the first session.
Facade NewFacade(std::shared_ptr<Sink> sink, std::string anonymousID, std::string appVersion,
                 std::optional<base::Logger> logger = std::nullopt,
                 const base::Clock* clock = nullptr);

}  // namespace viza::analytics
