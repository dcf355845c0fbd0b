/*
 * Answers the reader routes of a store from two maps that the test fills: location lists by store,
 * and readers by store and registration code. The JSON texts are kept and sent as given, without
 * being parsed. Requests only read the maps, so the same request gets the same answer until a
 * setter changes it.
 */
#include "internal/testing/fakecloud/terminal.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace viza::testing::fakecloud {

struct FakeTerminal::State {
  std::mutex mu;
  std::map<std::string, std::string> locations;
  // store -> code -> reader
  std::map<std::string, std::map<std::string, std::string>> codes;
};

FakeTerminal::FakeTerminal(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("GET", "/v1/api/payment/card-present/{store}/terminal/locations",
               [s](const RecordedRequest& r) {
                 std::lock_guard lock(s->mu);
                 auto it = s->locations.find(r.PathValue("store"));
                 // The two maps are independent: a store that has only registration codes is still
                 // unknown here.
                 if (it == s->locations.end()) {
                   return Reply::JSON(404, R"({"error":"not found"})");
                 }
                 // The text is spliced in unchecked, so it must be valid JSON for the whole answer
                 // to be valid.
                 return Reply::JSON(200, R"({"locations":)" + it->second + "}");
               });
  cloud.Handle("POST", "/v1/api/payment/card-present/{store}/terminal/readers",
               [s](const RecordedRequest& r) {
                 nlohmann::json in = nlohmann::json::parse(r.Body, nullptr, false);
                 // The body is checked before the store, so a missing code answers 400 even for an
                 // unknown store.
                 if (!in.is_object() || !in.contains("registration_code") ||
                     !in["registration_code"].is_string()) {
                   return Reply::JSON(400, R"({"error":"registration_code is required"})");
                 }
                 std::lock_guard lock(s->mu);
                 auto store = s->codes.find(r.PathValue("store"));
                 // A store becomes known to this route with its first AddRegistrationCode.
                 if (store == s->codes.end()) return Reply::JSON(404, R"({"error":"not found"})");
                 auto code = store->second.find(in["registration_code"].get<std::string>());
                 if (code == store->second.end()) {
                   return Reply::JSON(400, R"({"error":"invalid registration code"})");
                 }
                 return Reply::JSON(200, code->second);
               });
}

void FakeTerminal::SetLocations(std::string storeID, std::string locationsJSON) {
  std::lock_guard lock(state_->mu);
  // Replaces the store's whole list rather than adding to it.
  state_->locations[std::move(storeID)] = std::move(locationsJSON);
}

void FakeTerminal::AddRegistrationCode(std::string storeID, std::string code,
                                       std::string readerJSON) {
  std::lock_guard lock(state_->mu);
  // Creates the store's entry when needed; a repeated code takes the new reader.
  state_->codes[std::move(storeID)][std::move(code)] = std::move(readerJSON);
}

}  // namespace viza::testing::fakecloud
