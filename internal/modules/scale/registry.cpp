/*
 * Keeps a map from protocol name to driver constructor behind a reader-writer lock. Registration
 * takes the lock exclusively, while lookups share it. Building copies the matching constructor out
 * and runs it unlocked, so a slow device holds up no other user of the registry.
 */
#include "internal/modules/scale/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/textform.h"
#include "internal/modules/scale/mock_driver.h"
#include "internal/modules/scale/nci7800.h"

namespace viza::scale {

void Registry::Register(std::string name, Constructor ctor) {
  std::unique_lock lock(mu_);
  // Without this check emplace would keep the first constructor and silently drop the second.
  if (ctors_.contains(name)) {
    std::string text = fmt::format("scale: protocol {} already registered", base::Quote(name));
    std::fputs((text + "\n").c_str(), stderr);
    std::abort();
  }
  ctors_.emplace(std::move(name), std::move(ctor));
}

base::Result<std::shared_ptr<Driver>> Registry::Build(const Config& cfg) const {
  Constructor ctor;
  {
    std::shared_lock lock(mu_);
    auto it = ctors_.find(cfg.Protocol);
    if (it == ctors_.end()) {
      return base::WrapWithText(base::Error(ErrUnknownProtocol),
                                fmt::format("{}: {}", ErrUnknownProtocol.text, cfg.Protocol));
    }
    ctor = it->second;
  }
  // Outside the lock: a constructor opens devices.
  return ctor(cfg);
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return ctors_.find(name) != ctors_.end();
}

std::unique_ptr<Registry> newRegistry() {
  auto r = std::make_unique<Registry>();
  r->Register("mock", NewMockDriverFromConfig);
  r->Register("nci_7800", [](const Config& cfg) { return NewNCI7800FromConfig(cfg); });
  return r;
}

Registry& DefaultRegistry() {
  // Initialised once even under concurrent first calls; released and never deleted, so it stays
  // usable while other statics are destroyed at exit.
  static Registry* registry = newRegistry().release();
  return *registry;
}

}  // namespace viza::scale
