/*
 * Plays sources through SDL and decodes sound files through libsndfile, both bound at run time.
 * Play() hands a source to the mixer owned by sdlOutput; SDL's audio thread then enters
 * callback(), and Mix() pulls samples from each voice. A finished voice has its source destroyed
 * before its end step runs. Where both locks are held, sdlOutput's is taken before the mixer's.
 * DecodeSoundFile() is independent of the output and returns a reader.
 */
#include "internal/platform/audio.h"

#include <SDL2/SDL.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "internal/platform/dynlib.h"

namespace viza::platform {

AudioMixer::AudioMixer(size_t maxPairs) : scratch_(maxPairs * 2) {}

AudioMixer::~AudioMixer() { Clear(); }

void AudioMixer::Add(std::unique_ptr<AudioSource> src, std::function<void()> onEnd) {
  std::lock_guard lock(mu_);
  voices_.push_back({std::move(src), std::move(onEnd)});
}

// Voices are swapped out under the lock and ended after it is released, so an end step can call
// Add() or Playing() without deadlocking on mu_.
void AudioMixer::Clear() {
  std::vector<Voice> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(voices_);
  }
  for (Voice& v : ended) {
    v.src.reset();
    if (v.onEnd) v.onEnd();
  }
}

size_t AudioMixer::Playing() const {
  std::lock_guard lock(mu_);
  return voices_.size();
}

void AudioMixer::Mix(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::vector<Voice> ended;
  {
    std::lock_guard lock(mu_);
    // Mixing goes in blocks of the scratch size, kept even so that no block splits a left/right
    // pair. With room for 512 pairs, chunk is 1024 floats and an out of 2500 is filled as 1024,
    // 1024 and 452.
    size_t chunk = scratch_.size() & ~size_t{1};
    if (chunk == 0) return;
    for (size_t i = 0; i < voices_.size();) {
      Voice& v = voices_[i];
      bool finished = false;
      for (size_t off = 0; off < out.size(); off += chunk) {
        size_t want = std::min(chunk, out.size() - off);
        // Runs with mu_ held: a source must not call back into this mixer, and a slow one holds up
        // Add() and Clear().
        size_t pairs = v.src->Stream(std::span<float>(scratch_.data(), want));
        for (size_t k = 0; k < pairs * 2; ++k) out[off + k] += scratch_[k];
        if (pairs * 2 < want) {
          finished = true;
          break;
        }
      }
      // After the erase, index i names the next voice, so it advances only when nothing was
      // removed.
      if (finished) {
        ended.push_back(std::move(v));
        voices_.erase(voices_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // Clipping waits for the full sum. Voices at 0.8, 0.8 and -0.7 give 0.9; clipping after each one
  // would give 0.3.
  for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);
  for (Voice& v : ended) {
    v.src.reset();
    if (v.onEnd) v.onEnd();
  }
}

namespace {

// SDL and libsndfile come in with the first sound.
struct sdlLibrary {
  DynamicLibrary lib{"libSDL2-2.0.so.0"};
  // decltype does not evaluate its operand, so the header supplies the signature without a
  // link-time need for SDL.
  decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
  decltype(&SDL_QuitSubSystem) QuitSubSystem = nullptr;
  decltype(&SDL_GetError) GetError = nullptr;
  decltype(&SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
  decltype(&SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
  decltype(&SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
  sdlLibrary() {
    lib.Bind(InitSubSystem, "SDL_InitSubSystem");
    lib.Bind(QuitSubSystem, "SDL_QuitSubSystem");
    lib.Bind(GetError, "SDL_GetError");
    lib.Bind(OpenAudioDevice, "SDL_OpenAudioDevice");
    lib.Bind(PauseAudioDevice, "SDL_PauseAudioDevice");
    lib.Bind(CloseAudioDevice, "SDL_CloseAudioDevice");
  }
};
// The local static is constructed once, on the first call, even if threads race here. Check
// lib.Status() before calling through a pointer.
const sdlLibrary& Sdl() {
  static const sdlLibrary lib;
  return lib;
}

struct sndLibrary {
  DynamicLibrary lib{"libsndfile.so.1"};
  decltype(&sf_open_fd) OpenFd = nullptr;
  decltype(&sf_close) Close = nullptr;
  decltype(&sf_readf_float) ReadFloat = nullptr;
  decltype(&sf_seek) Seek = nullptr;
  decltype(&sf_strerror) StrError = nullptr;
  sndLibrary() {
    lib.Bind(OpenFd, "sf_open_fd");
    lib.Bind(Close, "sf_close");
    lib.Bind(ReadFloat, "sf_readf_float");
    lib.Bind(Seek, "sf_seek");
    lib.Bind(StrError, "sf_strerror");
  }
};
const sndLibrary& Snd() {
  static const sndLibrary lib;
  return lib;
}

class sdlOutput final : public AudioOutput {
 public:
  ~sdlOutput() override { Close(); }

  base::Status Open(int sampleRate, int bufferPairs) override {
    std::lock_guard lock(mu_);
    // An open device keeps its settings; the new arguments are ignored.
    if (dev_ != 0) return {};
    const sdlLibrary& sdl = Sdl();
    BASE_TRY(sdl.lib.Status());
    if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) return base::Error(sdl.GetError());
    // Must exist before the device opens, because the callback gets its raw address.
    mixer_ = std::make_unique<AudioMixer>(static_cast<size_t>(bufferPairs));
    SDL_AudioSpec want{};
    want.freq = sampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(bufferPairs);
    want.callback = &sdlOutput::callback;
    want.userdata = mixer_.get();
    SDL_AudioSpec have{};
    // With no changes allowed, SDL converts to the requested format itself, so have needs no
    // check.
    dev_ = sdl.OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev_ == 0) {
      // Copied before QuitSubSystem, since later SDL calls may overwrite the message buffer.
      std::string msg = sdl.GetError();
      mixer_.reset();
      sdl.QuitSubSystem(SDL_INIT_AUDIO);
      return base::Error(msg.empty() ? "no audio device" : msg);
    }
    // SDL opens devices paused; this starts the callbacks.
    sdl.PauseAudioDevice(dev_, 0);
    return {};
  }

  void Close() override {
    std::unique_ptr<AudioMixer> mixer;
    {
      std::lock_guard lock(mu_);
      if (dev_ == 0) return;
      // SDL lets a running callback finish before this returns, so the mixer can be released only
      // afterwards.
      Sdl().CloseAudioDevice(dev_);
      dev_ = 0;
      Sdl().QuitSubSystem(SDL_INIT_AUDIO);
      mixer = std::move(mixer_);
    }
    // Runs the remaining end steps. With mu_ released, they can call IsOpen() or Play() on this
    // output.
    mixer.reset();
  }

  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return dev_ != 0;
  }

  void Play(std::unique_ptr<AudioSource> src, std::function<void()> onEnd, bool replace) override {
    std::unique_lock lock(mu_);
    if (dev_ == 0) {
      lock.unlock();
      src.reset();
      if (onEnd) onEnd();
      return;
    }
    if (replace) mixer_->Clear();
    mixer_->Add(std::move(src), std::move(onEnd));
  }

 private:
  static void callback(void* userdata, Uint8* stream, int len) {
    auto* mixer = static_cast<AudioMixer*>(userdata);
    mixer->Mix(std::span<float>(reinterpret_cast<float*>(stream),
                                static_cast<size_t>(len) / sizeof(float)));
  }

  mutable std::mutex mu_;
  SDL_AudioDeviceID dev_ = 0;
  std::unique_ptr<AudioMixer> mixer_;
};

class sndFile final : public SoundFile {
 public:
  sndFile(SNDFILE* f, SF_INFO info) : f_(f), info_(info) {}
  ~sndFile() override { Snd().Close(f_); }
  int SampleRate() const override { return info_.samplerate; }
  int Channels() const override { return info_.channels; }
  size_t Read(float* out, size_t frames) override {
    sf_count_t n = Snd().ReadFloat(f_, out, static_cast<sf_count_t>(frames));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  base::Status Rewind() override {
    if (Snd().Seek(f_, 0, SEEK_SET) < 0) return base::Error(Snd().StrError(f_));
    return {};
  }

 private:
  SNDFILE* f_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<AudioOutput> NewAudioOutput() { return std::make_unique<sdlOutput>(); }

base::Result<std::unique_ptr<SoundFile>> DecodeSoundFile(int fd, SoundFormat format) {
  const sndLibrary& snd = Snd();
  BASE_TRY(snd.lib.Status());
  SF_INFO info{};
  // SF_TRUE makes sf_close() close the descriptor too, so the reader's destructor and the
  // rejection below need no separate close.
  SNDFILE* f = snd.OpenFd(fd, SFM_READ, &info, SF_TRUE);
  if (f == nullptr) {
    // With no handle, libsndfile reports the error of the last failed open.
    std::string msg = snd.StrError(nullptr);
    return base::Error(msg);
  }
  // Only the container type is compared, not the sample encoding; WAVEX and RF64 count as WAV.
  int major = info.format & SF_FORMAT_TYPEMASK;
  bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
  bool ok = format == SoundFormat::kWAV ? wav : major == SF_FORMAT_MPEG;
  if (!ok || info.channels < 1 || info.samplerate < 1) {
    snd.Close(f);
    return base::Error(format == SoundFormat::kWAV ? "not a WAV file" : "not an MP3 file");
  }
  return std::unique_ptr<SoundFile>(std::make_unique<sndFile>(f, info));
}

}  // namespace viza::platform
