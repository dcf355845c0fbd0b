/*
 * Checks the alert player from setting to sound: which sound it picks, how long and loud it comes
 * out, and what is logged when a file or the device fails. The fixture's player writes to a fake
 * output whose shared log records opens, closes and plays; tests drain a recorded play to get its
 * stereo pairs and peak. Settings change between alerts on the same player. Two tests near the end
 * play through the real SDL output with its disk driver, chosen through the environment before the
 * device opens, and wait for a signal raised when playback ends.
 */
#include "internal/modules/incoming_orders/sounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders::sounds_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 16-bit PCM WAV file of a constant level.
void WriteWAV(const std::filesystem::path& path, int rate, int channels, int frames, double level) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // Sample bytes: 2205 mono frames give 4410, 4800 stereo frames give 19200. The RIFF size below
  // adds 36, the header bytes that follow the size field itself.
  uint32_t data = static_cast<uint32_t>(frames * channels * 2);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  f.write("data", 4);
  u32(data);
  // Scaled to 32767 so that level 1 still fits 16 bits; 0.8 becomes 26213.
  auto s = static_cast<int16_t>(level * 32767);
  for (int i = 0; i < frames * channels; ++i) f.write(reinterpret_cast<const char*>(&s), 2);
}

// An MP3 file of a sine, encoded through libsndfile.
bool WriteMP3(const std::filesystem::path& path, int rate, int frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // False when libsndfile cannot open an MP3 for writing, for instance when built without an
  // encoder.
  if (f == nullptr) return false;
  std::vector<float> buf(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    buf[static_cast<size_t>(i)] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate));
  }
  sf_writef_float(f, buf.data(), frames);
  sf_close(f);
  return true;
}

// Gives each test its own directory, config, captured log and audio log. The tests of the real
// device build a local player and never call Player().
class SoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-sounds-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
  }
  void TearDown() override {
    player_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Stores key under the section the player reads, so tests leave the prefix out. A failed
  // assertion here ends only this helper; the test itself runs on.
  void Set(const std::string& key, config::Value v) {
    ASSERT_THAT(cfg_->Set("incoming_orders." + key, std::move(v)), IsOk());
  }
  // Built at first use and then kept, so device and warning state carry over between the alerts of
  // a test.
  soundPlayer& Player() {
    if (!player_) {
      player_ = std::make_unique<soundPlayer>(cfg_->Sub("incoming_orders"), logs_.Logger(),
                                              std::make_unique<FakeAudioOutput>(audio_));
    }
    return *player_;
  }

  std::filesystem::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<AudioLog> audio_ = std::make_shared<AudioLog>();
  std::unique_ptr<soundPlayer> player_;
};

// One player runs every case, so the volume has to be read at each alert. Pairs are duration times
// 44100, whatever the volume: 2.56 s gives 112896.
TEST_F(SoundsTest, PatternsLastAndPeakAsTheirTablesSay) {
  struct Case {
    std::string name;
    double volume;
    int level;  // -1: the quiet alert
    size_t pairs;
    double peak;
  };
  // Peaks are the pattern's own peak times the volume: 0.22 at volume 0.5 gives 0.11. Volumes of
  // zero or less count as 0.9, those above 1 as 1.
  const Case cases[] = {
      {"level 0, 1.64 s", 1, 0, 72324, 0.55},
      {"level 1, 2.8 s", 1, 1, 123480, 0.78},
      {"level 2, 2.56 s", 1, 2, 112896, 1.0},
      {"quiet, 320 ms", 1, -1, 14112, 0.22},
      {"a level without a pattern plays level 0", 1, 7, 72324, 0.55},
      {"volume 0.5 peaks level 2 at 0.5", 0.5, 2, 112896, 0.5},
      {"volume 0.5 peaks quiet at 0.11", 0.5, -1, 14112, 0.11},
      {"volume 0 plays at 0.9", 0, 2, 112896, 0.9},
      {"a negative volume plays at 0.9", -3, 2, 112896, 0.9},
      {"volume above 1 plays at 1", 2, 2, 112896, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("sound_volume", c.volume);
    size_t before = audio_->Count();
    if (c.level < 0) {
      Player().playQuietAlert("");
    } else {
      Player().playAlert("", c.level);
    }
    ASSERT_EQ(audio_->Count(), before + 1);
    auto [pairs, peak] = audio_->Drain(before);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_NEAR(peak, c.peak, 0.01);
  }
  // Opened once, at the first alert.
  EXPECT_EQ(audio_->opens, 1);
}

// Renders one pass of the level 0 tones at gain 1, so samples compare directly with the fade
// envelope. 6 ms at 44100 Hz is 264.6 samples, cut to 264.
TEST_F(SoundsTest, EveryToneFadesInAndOutOver264Samples) {
  const alertPattern& p = patternFor(0);
  patternStreamer s(kAlertSampleRate, p.tones, 1.0);
  std::vector<float> all;
  // Room for 1000 stereo pairs. Stream counts pairs, hence 2 * n below, and a tone can run across
  // a buffer's end, so the streamer must keep its position between calls.
  std::vector<float> buf(2 * 1000);
  while (size_t n = s.Stream(buf)) all.insert(all.end(), buf.begin(), buf.begin() + 2 * n);
  size_t start = 0;
  for (const tone& t : p.tones) {
    size_t len = static_cast<size_t>(t.dur.count() * kAlertSampleRate / 1'000'000'000);
    if (t.freq > 0) {
      SCOPED_TRACE(t.freq);
      float top = 0;
      for (size_t i = 0; i < len; ++i) {
        float v = std::abs(all[2 * (start + i)]);
        EXPECT_EQ(all[2 * (start + i)], all[2 * (start + i) + 1]);
        // The bound grows in a line from 0: at sample 132 it is 0.5.
        if (i < 264) {
          ASSERT_LE(v, static_cast<float>(i) / 264 + 1e-6f) << i;
        }
        // Mirrors the fade-in: the tone's last sample may reach 1/264 at most.
        if (i > len - 264) {
          ASSERT_LE(v, static_cast<float>(len - i) / 264 + 1e-6f) << i;
        }
        // Looks for full level right after the fade-in. 60 samples hold half a cycle, and so a
        // crest, of any tone from 367.5 Hz up.
        if (i >= 264 && i < 264 + 60) top = std::max(top, v);
      }
      EXPECT_EQ(all[2 * start], 0.0f);
      EXPECT_GT(top, 0.98f);
    }
    // Rests move the start too, or later tones would be compared with the wrong samples.
    start += len;
  }
  EXPECT_EQ(start * 2, all.size());
}

// assisted and custom share the sound_custom_channel key; chat has no key of its own set here and
// takes the common file. The paths need not exist, since only the choice is checked.
TEST_F(SoundsTest, ChannelKeysChooseTheFile) {
  Set("sound_marketplace", "/s/market.wav");
  Set("sound_custom_channel", "/s/custom.wav");
  Set("sound_file_path", "/s/all.wav");
  struct Case {
    std::string channel;
    std::string want;
  };
  const Case cases[] = {
      {"marketplace", "/s/market.wav"},
      {"assisted", "/s/custom.wav"},
      {"custom", "/s/custom.wav"},
      {"chat", "/s/all.wav"},
      {"", "/s/all.wav"},
      {"unknown", "/s/all.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(Player().customSoundPath(c.channel), c.want);
  }
  Set("sound_file_path", "");
  EXPECT_EQ(Player().customSoundPath("chat"), "");
}

TEST_F(SoundsTest, UnusableCustomSoundsFallBackToTheTones) {
  std::ofstream(dir_ / "bell.ogg") << "OggS not really";
  std::ofstream(dir_ / "corrupt.wav") << "RIFF\x10\x00\x00\x00WAVEjunk and nothing else";
  // A POSIX file name may contain backslashes, so this is one file inside dir_. Its only dot sits
  // in what reads as a folder, which leaves the last name without an extension.
  std::ofstream(dir_ / "C:\\alerts.d\\bell") << "RIFF";
  WriteWAV(dir_ / "tune.mp3", 44100, 1, 100, 0.5);  // a WAV in MP3's clothing
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"missing.wav", "open sound file: No such file or directory"},
      {"bell.ogg", "unsupported audio format: .ogg"},
      {"C:\\alerts.d\\bell", "unsupported audio format: "},
      {"corrupt.wav", "decode audio: "},
      {"tune.mp3", "decode audio: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = (dir_ / c.file).string();
    Set("sound_chat", path);
    size_t before = audio_->Count();
    size_t warned = logs_.Named("custom sound playback failed, falling back to tones").size();
    Player().playAlert("chat", 2);
    // One play, not two: a file that fails must not reach the output ahead of the tones.
    ASSERT_EQ(audio_->Count(), before + 1);
    EXPECT_EQ(audio_->Drain(before).first, 112896u);  // the level 2 tones
    auto warns = logs_.Named("custom sound playback failed, falling back to tones");
    ASSERT_EQ(warns.size(), warned + 1);
    EXPECT_EQ(warns.back()["channel"], "chat");
    EXPECT_EQ(warns.back()["path"], path);
    EXPECT_THAT(warns.back()["error"].get<std::string>(), StartsWith(c.error));
    // The quiet alert falls back without a word.
    Player().playQuietAlert("chat");
    EXPECT_EQ(audio_->Drain(before + 1).first, 14112u);
    EXPECT_EQ(logs_.Named("custom sound playback failed, falling back to tones").size(),
              warned + 1);
  }
}

TEST_F(SoundsTest, CustomFilesAreResampledLoopedAndScaled) {
  // Half the output rate, so 2205 frames must become 4410 pairs. The upper-case extension has to
  // be accepted as well.
  WriteWAV(dir_ / "BELL.WAV", 22050, 1, 2205, 0.8);  // 100 ms
  ASSERT_TRUE(WriteMP3(dir_ / "ding.mp3", 44100, 4410));
  Set("sound_volume", 0.5);
  Set("sound_brisko_menu", (dir_ / "BELL.WAV").string());
  Set("sound_chowdeck", (dir_ / "ding.mp3").string());

  Player().playAlert("brisko_menu", 2);  // 8 plays
  ASSERT_EQ(audio_->Count(), 1u);
  auto [pairs, peak] = audio_->Drain(0);
  // 8 plays of 4410 pairs are 35280; the tolerance allows two pairs a play for resampling.
  EXPECT_NEAR(static_cast<double>(pairs), 8 * 4410, 16);
  EXPECT_NEAR(peak, 0.4, 0.01);

  Player().playQuietAlert("brisko_menu");  // once, at 35 % of the volume
  auto [qpairs, qpeak] = audio_->Drain(1);
  EXPECT_NEAR(static_cast<double>(qpairs), 4410, 4);
  EXPECT_NEAR(qpeak, 0.8 * 0.5 * 0.35, 0.01);

  Player().playAlert("chowdeck", 0);  // 2 plays of an MP3
  auto [mpairs, mpeak] = audio_->Drain(2);
  EXPECT_GE(mpairs, 2u * 4410u);
  EXPECT_LT(mpairs, 2u * 4410u + 2u * 4410u);  // the encoder pads a little
  // File amplitude 0.5 times volume 0.5. The level 0 tones peak at 0.55 of the volume, but a file
  // is not scaled by that.
  EXPECT_NEAR(mpeak, 0.25, 0.05);
  EXPECT_TRUE(logs_.Named("custom sound playback failed, falling back to tones").empty());
  // Each alert replaces the one still sounding.
  for (bool r : audio_->replaced) EXPECT_TRUE(r);
}

// Without a device every alert tries again, and the log says so once, not
// once an alert; after the device came back a new loss is said again.
TEST_F(SoundsTest, NoDeviceLogsOnceAndTriesAgainAtTheNextAlert) {
  audio_->FailOpen("no such driver");
  for (int i = 0; i < 5; ++i) Player().playAlert("", 0);
  Player().playQuietAlert("");
  EXPECT_FALSE(Player().Available());
  EXPECT_EQ(audio_->Count(), 0u);
  auto loud = logs_.Named("alert not played: audio device unavailable");
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_EQ(loud[0]["error"], "audio device unavailable: no such driver");
  EXPECT_FALSE(loud[0]["hint"].get<std::string>().empty());
  EXPECT_EQ(logs_.Named("quiet alert not played: audio device unavailable").size(), 0u);
  audio_->FailOpen("");
  Player().playAlert("", 0);
  EXPECT_TRUE(Player().Available());
  // Failed attempts count too: five loud, one quiet and the one that succeeded.
  EXPECT_EQ(audio_->opens, 7);
  Player().close();
  EXPECT_FALSE(Player().Available());
  EXPECT_EQ(audio_->closes, 1);
  audio_->FailOpen("unplugged");
  Player().playAlert("", 0);
  // One warning from the first loss and one from this; the successful open in between re-armed it.
  EXPECT_EQ(logs_.Named("alert not played: audio device unavailable").size(), 2u);
}

// The real SDL output with its disk driver: what the mixer wrote is read
// back from the driver's file.
class SignalledOutput : public platform::AudioOutput {
 public:
  explicit SignalledOutput(std::shared_ptr<base::Signal> done)
      : inner_(platform::NewAudioOutput()), done_(std::move(done)) {}
  base::Status Open(int rate, int pairs) override { return inner_->Open(rate, pairs); }
  void Close() override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  // Drops the caller's callback and passes one that raises done_, so a test can wait for the end
  // of playback. The callback holds its own reference, which keeps the signal alive as long as the
  // output may call it.
  void Play(std::unique_ptr<platform::AudioSource> src, std::function<void()>,
            bool replace) override {
    inner_->Play(
        std::move(src), [d = done_] { d->Raise(); }, replace);
  }

 private:
  std::unique_ptr<platform::AudioOutput> inner_;
  std::shared_ptr<base::Signal> done_;
};

TEST_F(SoundsTest, TheDiskDriverReceivesTheMixedTones) {
  std::string file = (dir_ / "out.raw").string();
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "0", 1);
  Set("sound_volume", 0.5);
  auto done = std::make_shared<base::Signal>();
  {
    soundPlayer player(cfg_->Sub("incoming_orders"), logs_.Logger(),
                       std::make_unique<SignalledOutput>(done));
    player.playAlert("", 2);
    ASSERT_TRUE(player.Available());
    ASSERT_TRUE(done->WaitFor(30s));
    // Closed before the file is read, so that the driver has finished writing it.
    player.close();
  }
  ::unsetenv("SDL_AUDIODRIVER");
  ASSERT_EQ(logs_.Named("audio speaker initialised").size(), 1u);
  EXPECT_EQ(logs_.Named("audio speaker initialised")[0]["sample_rate"], 44100);

  std::vector<char> bytes;
  {
    std::ifstream again(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(again), {});
  }
  std::vector<float> s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  // Starts past the end; if every sample is zero it stays there and the assertion after the loop
  // fails.
  size_t first = s.size();
  size_t last = 0;
  float peak = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 0) {
      first = std::min(first, i);
      last = i;
    }
    peak = std::max(peak, std::abs(s[i]));
  }
  ASSERT_LT(first, s.size());
  // Pairs: the sound begins one pair before its first non-zero sample (the
  // first sample of a tone is 0) and its last tone ends 50 ms of rest
  // before the 2.56 s are up.
  size_t begin = first / 2 - 1;
  // One past the last sounding pair: a last sample index of 201 lies in pair 100, so end is 101.
  size_t end = last / 2 + 1;
  EXPECT_NEAR(static_cast<double>(end - begin), 112896 - 2205, 2);
  EXPECT_NEAR(peak, 0.5, 0.01);
  // The fade-in envelope again, halved by the volume: at pair 132 at most 0.25.
  for (size_t i = 0; i < 264; ++i) {
    ASSERT_LE(std::abs(s[2 * (begin + i)]), 0.5f * static_cast<float>(i) / 264 + 1e-6f) << i;
  }
}

// Counts this process's open files through Linux's /proc. The directory being read is open as well
// and adds one each time, which cancels out when two counts are compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SoundsTest, AFilePlayedThroughTheDeviceIsClosedOnceItEnds) {
  WriteWAV(dir_ / "bell.wav", 48000, 2, 4800, 0.5);
  Set("sound_file_path", (dir_ / "bell.wav").string());
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", (dir_ / "out.raw").c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "0", 1);
  auto done = std::make_shared<base::Signal>();
  soundPlayer player(cfg_->Sub("incoming_orders"), logs_.Logger(),
                     std::make_unique<SignalledOutput>(done));
  // Opens the device ahead of the first count, so its own descriptors are already included and the
  // sound file's would stand out.
  ASSERT_THAT(player.initSpeaker(), IsOk());
  size_t before = OpenDescriptors();
  player.playQuietAlert("");
  ASSERT_TRUE(done->WaitFor(30s));
  // Checked as soon as the end is signalled: the output must have let go of the source before it
  // calls back.
  EXPECT_EQ(OpenDescriptors(), before);
  player.close();
  ::unsetenv("SDL_AUDIODRIVER");
  // Had the tones played instead, the descriptor count would prove nothing about the file.
  EXPECT_TRUE(logs_.Named("custom sound playback failed, falling back to tones").empty());
}

TEST_F(SoundsTest, AnUnknownDriverMeansNoDevice) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  // No output is passed, so the player uses the default one, which meets the driver name set above
  // when the alert opens it.
  soundPlayer player(cfg_->Sub("incoming_orders"), logs_.Logger());
  player.playAlert("", 0);
  ::unsetenv("SDL_AUDIODRIVER");
  EXPECT_FALSE(player.Available());
  auto warns = logs_.Named("alert not played: audio device unavailable");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0]["error"].get<std::string>(), StartsWith("audio device unavailable: "));
}

}  // namespace
}  // namespace viza::incoming_orders::sounds_test
