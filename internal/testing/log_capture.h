// Collects the JSON records a logger writes, at every level, so tests can
// look for a message. Test code only.
//
// Thread-safety: the logger may be used from any thread, and outlives the
// capture: a task the code under test left running may still log after the
// test's fixture is gone, and those records are dropped with the last copy.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace viza::testing {

class LogCapture {
 public:
  LogCapture()
      : records_(std::make_shared<Records>()),
        logger_(base::NewJSONHandler(base::NewFuncWriter([r = records_](std::string_view line) {
                                       std::lock_guard lock(r->mu);
                                       r->lines.push_back(nlohmann::json::parse(line));
                                       return base::OkStatus();
                                     }),
                                     std::make_shared<base::LevelVar>(base::Level::kDebug))) {}
  const base::Logger& Logger() const { return logger_; }
  std::vector<nlohmann::json> Named(std::string_view msg) {
    std::lock_guard lock(records_->mu);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : records_->lines) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }

 private:
  struct Records {
    std::mutex mu;
    std::vector<nlohmann::json> lines;
  };
  std::shared_ptr<Records> records_;
  base::Logger logger_;
};

}  // namespace viza::testing
