// The alert sounds: fixed tone patterns synthesised here, or a sound file
// the store chose per sales channel or for all channels, played on the
// default audio output, which is opened at the first alert and stays open
// until close.
//
// Ownership: the player owns its audio output. Sources handed to the output
// belong to the output's thread.
// Thread-safety: every soundPlayer member may be called from any thread;
// the lock guards opening and closing the output only, and playback returns
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/modules/incoming_orders/alerter.h"
#include "internal/platform/audio.h"

namespace viza::incoming_orders {

inline constexpr int kAlertSampleRate = 44100;
inline constexpr int kAlertBufferPairs = 4410;

struct tone {
  double freq = 0;  // 0 is a rest
  std::chrono::nanoseconds dur{0};
};

struct alertPattern {
  std::vector<tone> tones;
  int repeats = 0;  // further plays after the first
  double gain = 1;
};

// The pattern of a level; a level without one gives level 0's.
const alertPattern& patternFor(AlertLevel level);
const alertPattern& quietPattern();

// One play-out of a list of notes with a linear 6 ms fade at both ends of
// every tone. No allocation once built.
class patternStreamer final : public platform::AudioSource {
 public:
  patternStreamer(double sampleRate, std::vector<tone> notes, double gain);
  size_t Stream(std::span<float> out) override;
  base::Status Err() const { return {}; }

 private:
  double sampleRate_;
  std::vector<tone> notes_;
  double gain_;
  int64_t note_ = 0;
  int64_t pos_ = 0;
};

// The sound file for a channel: its own key when set, else sound_file_path.
std::string customSoundPath(const config::Provider& cfg, std::string_view channel);
// ".wav" of "C:\a.d\BELL.WAV"; "" when the last name has no dot.
std::string soundExtension(std::string_view path);

class soundPlayer : public alertSink {
 public:
  // output null: the machine's default output. cfg is the "incoming_orders"
  // section.
  soundPlayer(std::shared_ptr<config::Provider> cfg, base::Logger logger,
              std::unique_ptr<platform::AudioOutput> output = nullptr);
  ~soundPlayer() override;

  base::Status initSpeaker();
  // Logs that an alert could not sound, once until the device opens again.
  void warnUnavailable(std::string_view what, const base::Error& err);
  bool Available() const;
  double volume() const;
  void playAlert(std::string_view channel, AlertLevel level) override;
  void playQuietAlert(std::string_view channel) override;
  std::string customSoundPath(std::string_view channel) const;
  // Plays the file once and then further more times, at gain; an error
  // when it cannot be opened or decoded (nothing plays then).
  base::Status playFile(const std::string& path, int further, double gain);
  void playPattern(const std::vector<tone>& tones, int repeats, double gain);
  void close();

 private:
  std::shared_ptr<config::Provider> cfg_;
  base::Logger logger_;
  mutable std::mutex mu_;
  bool ready_ = false;
  // Set once an alert found no device, so the log says it once, not per alert.
  bool warnedUnavailable_ = false;
  std::unique_ptr<platform::AudioOutput> output_;
};

}  // namespace viza::incoming_orders
