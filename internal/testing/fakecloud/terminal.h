// The card-reader registration side of the fake cloud: a store's reader
// locations and the registration of a reader by its registration code.
//
//   auto cloud = FakeCloud::Start();
//   FakeTerminal terminal(*cloud);
//   terminal.SetLocations("7", R"([{"id": "tml_1", "display_name": "Front"}])");
//   terminal.AddRegistrationCode("7", "sepia-cat", R"({"id": "tmr_1", ...})");
//
// Store ids are matched as the path segment decodes. Unknown stores
// answer 404; an unknown registration code 400 {"error": "invalid
// registration code"}. A test may still script a path afterwards (a later
// registration wins).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeTerminal {
 public:
  explicit FakeTerminal(FakeCloud& cloud);
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  // The JSON list GET .../card-present/{store}/terminal/locations answers
  // inside {"locations": ...}.
  void SetLocations(std::string storeID, std::string locationsJSON);
  // The reader POST .../card-present/{store}/terminal/readers answers for
  // this registration code, as it stands (the code may be used again).
  void AddRegistrationCode(std::string storeID, std::string code, std::string readerJSON);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
