// Pieces the alert tests share: a sink and a toaster that record what they
// were asked to do, an audio output that keeps the sources handed to it,
// and entries made on a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/modules/incoming_orders/alerter.h"
#include "internal/platform/audio.h"
#include "internal/platform/notify.h"

namespace viza::incoming_orders {

struct PlayedAlert {
  int64_t at = 0;  // seconds after the fixture's start
  std::string channel;
  AlertLevel level = 0;
  bool quiet = false;
  bool operator==(const PlayedAlert&) const = default;
};

class RecordingSink : public alertSink {
 public:
  explicit RecordingSink(const base::Clock& clock, base::Time start)
      : clock_(clock), start_(start) {}
  void playAlert(std::string_view channel, AlertLevel level) override {
    add({since(), std::string(channel), level, false});
  }
  void playQuietAlert(std::string_view channel) override {
    add({since(), std::string(channel), 0, true});
  }
  void Reset() {
    std::lock_guard lock(mu_);
    played_.clear();
  }
  std::vector<PlayedAlert> Played() const {
    std::lock_guard lock(mu_);
    return played_;
  }

 private:
  int64_t since() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
  }
  void add(PlayedAlert p) {
    std::lock_guard lock(mu_);
    played_.push_back(std::move(p));
  }
  const base::Clock& clock_;
  base::Time start_;
  mutable std::mutex mu_;
  std::vector<PlayedAlert> played_;
};

struct Toast {
  std::string title;
  std::string body;
};

// Shared with the test after the notifier takes ownership of its toaster.
struct ToastLog {
  std::mutex mu;
  std::vector<Toast> toasts;
  std::string refuse;  // not empty: Show fails with this text
  void Refuse(std::string text) {
    std::lock_guard lock(mu);
    refuse = std::move(text);
  }
  std::vector<Toast> All() {
    std::lock_guard lock(mu);
    return toasts;
  }
};

class FakeToaster : public platform::Toaster {
 public:
  explicit FakeToaster(std::shared_ptr<ToastLog> log) : log_(std::move(log)) {}
  base::Status Show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(log_->mu);
    if (!log_->refuse.empty()) return base::Error(log_->refuse);
    log_->toasts.push_back({std::string(title), std::string(body)});
    return {};
  }
  base::Status Ready() override {
    std::lock_guard lock(log_->mu);
    if (!log_->refuse.empty()) return base::Error(log_->refuse);
    return {};
  }

 private:
  std::shared_ptr<ToastLog> log_;
};

// What a fake audio output was handed; sources can be drained by the test.
struct AudioLog {
  std::mutex mu;
  std::string openError;  // not empty: Open fails with this text
  int opens = 0;
  int closes = 0;
  std::vector<std::unique_ptr<platform::AudioSource>> sources;
  std::vector<bool> replaced;

  void FailOpen(std::string text) {
    std::lock_guard lock(mu);
    openError = std::move(text);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sources.size();
  }
  // Pulls the i-th source to its end: the pairs it gave and its peak.
  std::pair<size_t, float> Drain(size_t i) {
    std::lock_guard lock(mu);
    std::vector<float> buf(2 * 4410);
    size_t total = 0;
    float peak = 0;
    while (size_t n = sources.at(i)->Stream(buf)) {
      for (size_t k = 0; k < 2 * n; ++k) peak = std::max(peak, std::abs(buf[k]));
      total += n;
    }
    return {total, peak};
  }
};

class FakeAudioOutput : public platform::AudioOutput {
 public:
  explicit FakeAudioOutput(std::shared_ptr<AudioLog> log) : log_(std::move(log)) {}
  base::Status Open(int, int) override {
    std::lock_guard lock(log_->mu);
    ++log_->opens;
    if (!log_->openError.empty()) return base::Error(log_->openError);
    open_ = true;
    return {};
  }
  void Close() override {
    std::lock_guard lock(log_->mu);
    ++log_->closes;
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  void Play(std::unique_ptr<platform::AudioSource> src, std::function<void()> onEnd,
            bool replace) override {
    std::lock_guard lock(log_->mu);
    log_->sources.push_back(std::move(src));
    log_->replaced.push_back(replace);
    if (onEnd) onEnd();
  }

 private:
  std::shared_ptr<AudioLog> log_;
  bool open_ = false;
};

}  // namespace viza::incoming_orders
