// Collects the JSON records a logger writes, at every level, so tests can
// look for a message. Test code only.
//
// Thread-safety: the logger may be used from any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace viza::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(base::NewJSONHandler(base::NewFuncWriter([this](std::string_view line) {
                                       std::lock_guard lock(mu_);
                                       records_.push_back(nlohmann::json::parse(line));
                                       return base::OkStatus();
                                     }),
                                     std::make_shared<base::LevelVar>(base::Level::kDebug))) {}
  const base::Logger& Logger() const { return logger_; }
  std::vector<nlohmann::json> Named(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : records_) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
  base::Logger logger_;
};

}  // namespace viza::testing
