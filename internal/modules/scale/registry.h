// Builds a scale driver from a configuration by protocol name.
//
// Thread-safety: Register and Build may be called from any thread; entries
// are meant to be registered at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/modules/scale/config.h"
#include "internal/modules/scale/driver.h"

namespace viza::scale {

using Constructor = std::function<base::Result<std::shared_ptr<Driver>>(const Config&)>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A name registered twice is a programming fault: the process stops with
  // "scale: protocol \"NAME\" already registered".
  void Register(std::string name, Constructor ctor);
  // The constructor of cfg.Protocol (exact, case-sensitive), or
  // ErrUnknownProtocol as "scale: unknown protocol: NAME".
  base::Result<std::shared_ptr<Driver>> Build(const Config& cfg) const;
  // Whether a constructor is registered under name.
  bool Has(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Constructor, std::less<>> ctors_;
};

// A registry holding "mock" and "nci_7800".
std::unique_ptr<Registry> newRegistry();
// The program's registry, made by newRegistry on first use.
Registry& DefaultRegistry();

}  // namespace viza::scale
