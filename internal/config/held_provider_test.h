// For tests: a writable provider over a real one whose writes can be held,
// so a test can act while a write is under way and see the writes in the
// order they were made.
//
// Thread-safety: every member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace viza::config::testing {

class HeldProvider final : public WritableProvider {
 public:
  explicit HeldProvider(std::shared_ptr<WritableProvider> real) : real_(std::move(real)) {}

  // Writes wait from now until Release (at most a minute, so a test that
  // forgets cannot hang).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // The values asked to be written so far, in order: "key=value".
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Writes waiting at the hold.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  Value Get(std::string_view key) const override { return real_->Get(key); }
  bool GetBool(std::string_view key) const override { return real_->GetBool(key); }
  double GetFloat(std::string_view key) const override { return real_->GetFloat(key); }
  int64_t GetInt(std::string_view key) const override { return real_->GetInt(key); }
  std::string GetString(std::string_view key) const override { return real_->GetString(key); }
  std::shared_ptr<Provider> Sub(std::string_view prefix) const override {
    return real_->Sub(prefix);
  }
  std::string ConfigFilePath() const override { return real_->ConfigFilePath(); }
  base::Status ResetToDefaults() override {
    wait("reset");
    return real_->ResetToDefaults();
  }
  base::Status Set(std::string_view key, Value value) override {
    wait(std::string(key) + "=" + value.dump());
    return real_->Set(key, std::move(value));
  }
  base::Status SetAll(std::vector<std::pair<std::string, Value>> values) override {
    wait("all");
    return real_->SetAll(std::move(values));
  }

 private:
  void wait(std::string what) {
    std::unique_lock lock(mu_);
    asked_.push_back(std::move(what));
    ++waiting_;
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !held_; });
    --waiting_;
  }

  std::shared_ptr<WritableProvider> real_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::string> asked_;
};

}  // namespace viza::config::testing
