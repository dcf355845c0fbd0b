// Sound output for alerts: sources that synthesise or decode samples, a
// mixer that sums every playing source, the default audio device (SDL2),
// and a streaming decoder for WAV and MP3 files (libsndfile).
//
// Samples are 32-bit floats, interleaved stereo pairs (left, right).
//
// Thread-safety: an AudioSource, once handed to the mixer or the output,
// is used by the output's thread alone. AudioMixer::Add/Clear/Playing and
// every AudioOutput member may be called from any thread; Mix runs on the
// output's thread. A SoundFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace viza::platform {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills up to out.size() / 2 pairs; the source has finished when it
  // fills none.
  virtual size_t Stream(std::span<float> out) = 0;
};

// Sums its sources into an output buffer. A finished source is dropped and
// its end step (which may be empty) runs on the mixing thread.
class AudioMixer {
 public:
  // Scratch room for maxPairs pairs is kept, so mixing a buffer of up to
  // that size does not allocate.
  explicit AudioMixer(size_t maxPairs);
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  void Add(std::unique_ptr<AudioSource> src, std::function<void()> onEnd);
  // Ends every source now, running their end steps.
  void Clear();
  size_t Playing() const;
  // Overwrites out with the sum of the sources, clipped to [-1, 1].
  void Mix(std::span<float> out);

 private:
  struct Voice {
    std::unique_ptr<AudioSource> src;
    std::function<void()> onEnd;
  };
  mutable std::mutex mu_;
  std::vector<Voice> voices_;
  std::vector<float> scratch_;
};

// The default audio output of the machine.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Opens the default device for stereo floats; fails when there is none.
  virtual base::Status Open(int sampleRate, int bufferPairs) = 0;
  // Closes the device; sources still playing are ended.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Mixes src in from the next buffer on. With replace, what is still
  // playing ends first. Does nothing while closed (onEnd runs at once).
  virtual void Play(std::unique_ptr<AudioSource> src, std::function<void()> onEnd,
                    bool replace) = 0;
};

// SDL2's default device (SDL_AUDIODRIVER picks the driver).
std::unique_ptr<AudioOutput> NewAudioOutput();

enum class SoundFormat { kWAV, kMP3 };

// A decoder that reads a file a block at a time, so a long file is never
// held whole in memory.
class SoundFile {
 public:
  virtual ~SoundFile() = default;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  // Reads up to frames frames (Channels() samples each) into out; 0 at the
  // end of the file.
  virtual size_t Read(float* out, size_t frames) = 0;
  // Back to the first frame.
  virtual base::Status Rewind() = 0;
};

// Takes ownership of fd. A file that is not of the given format, or that
// the decoder cannot read, fails with the decoder's message.
base::Result<std::unique_ptr<SoundFile>> DecodeSoundFile(int fd, SoundFormat format);

}  // namespace viza::platform
