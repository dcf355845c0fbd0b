/*
 * Plays the alert sounds for incoming orders, either from a configured sound file or from built-in
 * tone patterns. An alert first opens the audio device if needed, then looks up a file for the
 * channel, and falls back to tones when there is none or it cannot be played. Both kinds of sound
 * are pull sources: the output asks Stream for stereo frames and gets back how many were written,
 * fewer than asked once the sound has ended. The player's mutex guards the device state and the
 * flag that keeps a missing device from being logged at each alert.
 */
#include "internal/modules/incoming_orders/sounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/base/strings.h"

namespace viza::incoming_orders {

using namespace std::chrono_literals;

namespace {

// Indexed by alert level, so the order matters. The number after the tones counts further plays,
// not plays in total: 1, 3 and 7 give 2, 4 and 8 passes. A frequency of 0 is a rest, and the
// closing rest separates one pass from the next. The first pattern lasts 820 ms a pass, 1.64 s in
// all.
std::vector<alertPattern> buildPatterns() {
  auto ms = [](int n) { return std::chrono::milliseconds(n); };
  return {
      {{{880, ms(150)},
        {0, ms(70)},
        {1108.73, ms(150)},
        {0, ms(70)},
        {1318.51, ms(200)},
        {0, ms(180)}},
       1,
       0.55},
      {{{880, ms(130)},
        {0, ms(60)},
        {1108.73, ms(130)},
        {0, ms(60)},
        {1318.51, ms(170)},
        {0, ms(150)}},
       3,
       0.78},
      {{{1318.51, ms(110)}, {0, ms(50)}, {987.77, ms(110)}, {0, ms(50)}}, 7, 1.0},
  };
}

// Built once and kept for the life of the program, so the references patternFor returns stay
// valid.
const std::vector<alertPattern>& patterns() {
  static const std::vector<alertPattern> p = buildPatterns();
  return p;
}

struct channelKey {
  std::string_view channel;
  std::string_view key;
};
// assisted and custom share one setting. A channel not listed here uses the general sound file.
constexpr channelKey kChannelKeys[] = {
    {"brisko_menu", "sound_brisko_menu"}, {"marketplace", "sound_marketplace"},
    {"chowdeck", "sound_chowdeck"},       {"chat", "sound_chat"},
    {"assisted", "sound_custom_channel"}, {"custom", "sound_custom_channel"},
};

// A decoded file resampled to the output rate by linear interpolation,
// looped and scaled, read from the decoder a block at a time.
class fileSource final : public platform::AudioSource {
 public:
  // The initialisers run in the order the members are declared: file_ must come before channels_
  // and step_, which read from it, and channels_ before block_, which it sizes. step_ is the
  // number of source frames per output frame, so a file at half the output rate gives 0.5.
  fileSource(std::unique_ptr<platform::SoundFile> file, int loops, double gain, base::Logger logger)
      : file_(std::move(file)),
        channels_(static_cast<size_t>(file_->Channels())),
        step_(static_cast<double>(file_->SampleRate()) / kAlertSampleRate),
        loops_(loops),
        gain_(gain < 1 ? static_cast<float>(gain) : 1.0f),
        block_(kBlockFrames * channels_),
        logger_(std::move(logger)) {
    // Interpolation needs two frames in hand. A file without frames is finished at once; one with
    // a single frame holds it as both ends.
    if (!next(prev_)) {
      done_ = true;
    } else if (!next(cur_)) {
      cur_ = prev_;
      last_ = true;
    }
  }

  size_t Stream(std::span<float> out) override {
    size_t pairs = out.size() / 2;
    size_t n = 0;
    while (n < pairs && !done_) {
      // frac_ is the position between the two source frames, from 0 up to but not including 1.
      float l = prev_[0] + (cur_[0] - prev_[0]) * static_cast<float>(frac_);
      float r = prev_[1] + (cur_[1] - prev_[1]) * static_cast<float>(frac_);
      out[2 * n] = l * gain_;
      out[2 * n + 1] = r * gain_;
      ++n;
      frac_ += step_;
      // A loop, since a file with a higher rate than the output can pass several source frames per
      // output frame. With step_ 0.5 it advances on every second output frame.
      while (frac_ >= 1.0 && !done_) {
        frac_ -= 1.0;
        if (last_) {
          done_ = true;
          break;
        }
        prev_ = cur_;
        // At the end of the file the last frame is held for one more step, and the pass after that
        // sets done_.
        if (!next(cur_)) {
          cur_ = prev_;
          last_ = true;
        }
      }
    }
    return n;
  }

 private:
  static constexpr size_t kBlockFrames = 1024;

  // The next stereo frame, rewinding for a further play at the end.
  bool next(std::array<float, 2>& frame) {
    if (at_ >= filled_) {
      filled_ = file_->Read(block_.data(), kBlockFrames);
      at_ = 0;
      if (filled_ == 0) {
        // A further play is used up only after a successful rewind. The new play's first frame
        // directly follows the old one's last, so repeats join without a gap.
        if (loops_ <= 0 || !rewind()) return false;
        --loops_;
        filled_ = file_->Read(block_.data(), kBlockFrames);
        // An empty read straight after rewinding ends the sound instead of rewinding again.
        if (filled_ == 0) return false;
      }
    }
    const float* f = block_.data() + at_ * channels_;
    frame[0] = f[0];
    // Mono goes to both sides; channels beyond the second are ignored.
    frame[1] = channels_ > 1 ? f[1] : f[0];
    ++at_;
    return true;
  }

  bool rewind() {
    base::Status st = file_->Rewind();
    if (!st.ok()) {
      logger_.Debug("sound loop unavailable, playing once", {{"error", st.error()}});
      return false;
    }
    return true;
  }

  std::unique_ptr<platform::SoundFile> file_;
  size_t channels_;
  double step_;
  int loops_;
  float gain_;
  std::vector<float> block_;
  base::Logger logger_;
  size_t filled_ = 0;
  size_t at_ = 0;
  std::array<float, 2> prev_{};
  std::array<float, 2> cur_{};
  double frac_ = 0;
  bool last_ = false;
  bool done_ = false;
};

}  // namespace

// A level outside the table gets the first pattern, so the index is in range.
const alertPattern& patternFor(AlertLevel level) {
  const auto& p = patterns();
  if (level < 0 || static_cast<size_t>(level) >= p.size()) return p[0];
  return p[static_cast<size_t>(level)];
}

const alertPattern& quietPattern() {
  static const alertPattern q{{{880, 120ms}, {0, 60ms}, {1108.73, 140ms}}, 0, 0.22};
  return q;
}

patternStreamer::patternStreamer(double sampleRate, std::vector<tone> notes, double gain)
    : sampleRate_(sampleRate), notes_(std::move(notes)), gain_(gain) {}

// note_ and pos_ persist between calls, so a note can be split across output buffers and go on
// where it stopped.
size_t patternStreamer::Stream(std::span<float> out) {
  const size_t pairs = out.size() / 2;
  const auto fade = static_cast<int64_t>(0.006 * sampleRate_);
  size_t n = 0;
  while (n < pairs && note_ < static_cast<int64_t>(notes_.size())) {
    const tone& t = notes_[static_cast<size_t>(note_)];
    // Whole samples of the note, in integers so 150 ms is exactly 6,615.
    const auto len = t.dur.count() * static_cast<int64_t>(sampleRate_) / 1'000'000'000;
    if (len <= 0) {
      ++note_;
      pos_ = 0;
      continue;
    }
    while (n < pairs && pos_ < len) {
      float v = 0;
      if (t.freq > 0) {
        double e = 1;
        // Ramps each tone up and down over 6 ms, 264 samples at 44,100 Hz, because a tone that
        // starts or stops abruptly clicks. Sample 132 is at half level.
        if (pos_ < fade) {
          e = static_cast<double>(pos_) / static_cast<double>(fade);
        } else if (pos_ > len - fade) {
          e = static_cast<double>(len - pos_) / static_cast<double>(fade);
        }
        if (e < 0) e = 0;
        v = static_cast<float>(
            e * std::sin(2 * std::numbers::pi * t.freq * static_cast<double>(pos_) / sampleRate_) *
            gain_);
      }
      out[2 * n] = v;
      out[2 * n + 1] = v;
      ++n;
      ++pos_;
    }
    if (pos_ >= len) {
      ++note_;
      pos_ = 0;
    }
  }
  return n;
}

// The channel's own setting wins; an empty one falls through to the general file. An empty result
// means tones.
std::string customSoundPath(const config::Provider& cfg, std::string_view channel) {
  if (!channel.empty()) {
    for (const channelKey& k : kChannelKeys) {
      if (k.channel != channel) continue;
      std::string p = cfg.GetString(k.key);
      if (!p.empty()) return p;
      break;
    }
  }
  return cfg.GetString("sound_file_path");
}

// Includes the dot and is lower-cased, so "Ding.MP3" gives ".mp3". A dot before the last separator
// belongs to a directory and does not count.
std::string soundExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::ToLowerASCII(path.substr(dot));
}

soundPlayer::soundPlayer(std::shared_ptr<config::Provider> cfg, base::Logger logger,
                         std::unique_ptr<platform::AudioOutput> output)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      output_(output ? std::move(output) : platform::NewAudioOutput()) {}

soundPlayer::~soundPlayer() { close(); }

// The lock is held while opening, so two alerts at once cannot both open the device. A failure
// leaves ready_ false and the next alert tries again; a success re-arms the warning.
base::Status soundPlayer::initSpeaker() {
  std::lock_guard lock(mu_);
  if (ready_) return {};
  if (base::Status st = output_->Open(kAlertSampleRate, kAlertBufferPairs); !st.ok()) {
    return base::Wrap(st.error(), "audio device unavailable");
  }
  ready_ = true;
  warnedUnavailable_ = false;
  logger_.Info("audio speaker initialised", {{"sample_rate", kAlertSampleRate}});
  return {};
}

// The flag is tested and set under the lock, while the logging happens outside it.
void soundPlayer::warnUnavailable(std::string_view what, const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (warnedUnavailable_) return;
    warnedUnavailable_ = true;
  }
  logger_.Warn(std::string(what) + " not played: audio device unavailable",
               {{"error", err},
                {"hint",
                 "alerts stay silent until an audio output is connected; later alerts "
                 "are not logged again"}});
}

bool soundPlayer::Available() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Does nothing when the device is not open, so calling it twice is harmless; a later alert opens
// the device again.
void soundPlayer::close() {
  std::lock_guard lock(mu_);
  if (!ready_) return;
  output_->Close();
  ready_ = false;
}

// Zero or less, which includes having no configuration, means 0.9, so this setting cannot mute the
// alerts. Values above 1 are cut to 1.
double soundPlayer::volume() const {
  double v = cfg_ ? cfg_->GetFloat("sound_volume") : 0;
  if (v <= 0) return 0.9;
  if (v > 1) return 1;
  return v;
}

std::string soundPlayer::customSoundPath(std::string_view channel) const {
  if (!cfg_) return "";
  // The qualified name is needed, as the member hides the free function of the same name.
  return incoming_orders::customSoundPath(*cfg_, channel);
}

void soundPlayer::playAlert(std::string_view channel, AlertLevel level) {
  if (base::Status st = initSpeaker(); !st.ok()) {
    warnUnavailable("alert", st.error());
    return;
  }
  const alertPattern& p = patternFor(level);
  std::string path = customSoundPath(channel);
  if (!path.empty()) {
    // A file follows the level's repeats but not its gain, which applies to the tones only.
    base::Status st = playFile(path, p.repeats, volume());
    if (st.ok()) return;
    logger_.Warn("custom sound playback failed, falling back to tones",
                 {{"channel", channel}, {"path", path}, {"error", st.error()}});
  }
  playPattern(p.tones, p.repeats, p.gain);
}

void soundPlayer::playQuietAlert(std::string_view channel) {
  if (base::Status st = initSpeaker(); !st.ok()) {
    warnUnavailable("quiet alert", st.error());
    return;
  }
  std::string path = customSoundPath(channel);
  // The file plays once, at 0.315 for the default volume. A failure is not logged here and leads
  // to the quiet tones.
  if (!path.empty() && playFile(path, 0, volume() * 0.35).ok()) return;
  const alertPattern& q = quietPattern();
  playPattern(q.tones, q.repeats, q.gain);
}

void soundPlayer::playPattern(const std::vector<tone>& tones, int repeats, double gain) {
  if (tones.empty()) return;
  std::vector<tone> notes;
  // max keeps a negative repeats from becoming a huge unsigned size.
  notes.reserve(tones.size() * static_cast<size_t>(std::max(repeats, 0) + 1));
  for (int i = 0; i <= repeats; ++i) notes.insert(notes.end(), tones.begin(), tones.end());
  // Each alert replaces the one still sounding: a long file repeated at
  // every interval would otherwise pile up over itself.
  output_->Play(
      std::make_unique<patternStreamer>(kAlertSampleRate, std::move(notes), volume() * gain),
      nullptr, true);
}

// Success means the file was opened, its decoder set up and playback handed to the output. The
// format is chosen by extension alone, and any error is returned so that the caller can use tones.
base::Status soundPlayer::playFile(const std::string& path, int further, double gain) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::Error(std::strerror(errno)), "open sound file");
  std::string ext = soundExtension(path);
  platform::SoundFormat format;
  if (ext == ".mp3") {
    format = platform::SoundFormat::kMP3;
  } else if (ext == ".wav") {
    format = platform::SoundFormat::kWAV;
  } else {
    ::close(fd);
    return base::Error("unsupported audio format: " + ext);
  }
  auto file = platform::DecodeSoundFile(fd, format);
  if (!file.ok()) return base::Wrap(file.error(), "decode audio");
  output_->Play(std::make_unique<fileSource>(std::move(*file), further, gain, logger_), nullptr,
                true);
  return {};
}

}  // namespace viza::incoming_orders
