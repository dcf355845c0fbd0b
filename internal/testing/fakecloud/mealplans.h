// The store-hours and meal-plan side of the fake cloud: a store's opening
// hours (device credential first, the staff session when the device one is
// refused), and the plans endpoints, which take the staff credential only
// ("VizaBearer ..." answers 401): pass resolve and assisted resolve, the
// occurrence reference, occurrence actions, walk-in and the active
// subscriptions.
//
//   FakeMealPlans plans(*cloud);
//   plans.SetHours("7", R"({"is_active": true, ...})");
//   plans.SetResolution("7", Reply::JSON(200, R"({"store_id": 7, ...})"));
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeMealPlans {
 public:
  explicit FakeMealPlans(FakeCloud& cloud);
  ~FakeMealPlans();
  FakeMealPlans(const FakeMealPlans&) = delete;
  FakeMealPlans& operator=(const FakeMealPlans&) = delete;

  // The hours answer as JSON text ("null" for none); 404 until set.
  void SetHours(std::string storeID, std::string json);
  // While not 0, hours requests with the device credential get this status.
  void RefuseDeviceCredential(int status);
  // Both resolve routes answer this (404 until set).
  void SetResolution(std::string storeID, Reply reply);
  void SetOccurrenceReference(std::string storeID, std::string occurrenceID, std::string json);
  // Actions and walk-ins answer this; until set, an occurrence named by the
  // path ({"id": <occurrence or "walk-in-<subscription>">, "version": 1}).
  void SetActionReply(Reply reply);
  // The active-subscriptions answer (JSON text, "[]" until set).
  void SetSubscribers(std::string storeID, std::string json);
  // Action and walk-in requests in arrival order: "<path> <body>".
  std::vector<std::string> Actions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
