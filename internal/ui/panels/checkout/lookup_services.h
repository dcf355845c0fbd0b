// What the customer and stock look-ups read: the one cloud client and the
// chosen store, asked afresh on every use (the sign-in service exists only
// once the modules have started, after the window is built); and how they
// read the cloud's answers.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_read.h"
#include "internal/modules/auth/state.h"

namespace viza::connect {
class APIClient;
}  // namespace viza::connect
namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::checkout {
class Module;
}  // namespace viza::checkout

namespace viza::ui::checkout {

struct LookupServices {
  // Null while there is no sign-in service yet.
  std::function<std::shared_ptr<connect::APIClient>()> Client;
  // None before a store is chosen.
  std::function<std::optional<auth::StoreInfo>()> Store;

  std::shared_ptr<connect::APIClient> client() const { return Client ? Client() : nullptr; }
  std::optional<auth::StoreInfo> store() const { return Store ? Store() : std::nullopt; }
  std::string currency() const;
};

// A look-up answer read through the cloud field reader, leniently: a member
// of the wrong kind leaves its field as it was and a list item that is not
// an object is dropped, so one odd product or profile never hides the rest.
template <class T>
void decodeLookup(const nlohmann::json& answer, T& out) {
  base::wire::Fields<nlohmann::json> in(answer, nullptr);
  base::wire::FieldDecoder<nlohmann::json>::fill(in, out);
}
// Members a look-up record names in its WireFields to take a count or a
// flag either as JSON or as its text ("3", "true"); an unfit value leaves
// the field as it was.
struct wireCount {
  int64_t& Value;
};
struct wireFlag {
  bool& Value;
};
base::Status DecodeValue(const nlohmann::json& v, std::string_view field, wireCount& out);
base::Status DecodeValue(const nlohmann::json& v, std::string_view field, wireFlag& out);

// Through the accounts module: its state's store, its service's client. A
// null module answers none.
LookupServices LookupServicesFor(std::shared_ptr<auth::Module> accounts);
// The same through the checkout module's accounts module.
LookupServices LookupServicesFor(std::shared_ptr<::viza::checkout::Module> module);

}  // namespace viza::ui::checkout
