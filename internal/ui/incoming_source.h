// The banner's and the tray's view of the real incoming orders module: its
// Tracker and Service behind the small interfaces they are written against.
//
// Ownership: the adapters hold shared references to the module's parts.
// Thread-safety: as the module's accessors, safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ui/incoming_banner.h"

namespace viza::incoming_orders {
class Module;
class Service;
class Tracker;
}  // namespace viza::incoming_orders

namespace viza::ui {

// The parts as functions, so a test can give a tracker and service of its
// own; either function may give null while the module has no such part.
struct IncomingParts {
  std::function<std::shared_ptr<incoming_orders::Service>()> Service;
  std::function<std::shared_ptr<incoming_orders::Tracker>()> Tracker;
  std::function<base::Result<std::string>(const base::Context&)> StoreID;
};

std::shared_ptr<IncomingOrderSource> NewIncomingOrderSource(IncomingParts parts);
// The module's own Service, Tracker and StoreID.
std::shared_ptr<IncomingOrderSource> SourceOfModule(std::shared_ptr<incoming_orders::Module> m);

}  // namespace viza::ui
