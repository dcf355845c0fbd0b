// What a scale sends on its serial line, read the way the NCI driver reads
// it: the fuzz bytes arrive in chunks (the first byte sets their size) as the
// answers to successive weigh requests, each read up to ETX and parsed.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/context.h"
#include "internal/modules/scale/driver.h"
#include "internal/modules/scale/nci7800.h"
#include "internal/modules/scale/serial_port.h"

namespace {

// A line that has sent everything it will ever send.
class ScriptedPort final : public viza::scale::Port {
 public:
  ScriptedPort(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

  viza::base::Status Write(const viza::base::Context&, std::string_view) override { return {}; }
  viza::base::Result<size_t> Read(const viza::base::Context&, std::span<char> buf) override {
    if (pos_ >= bytes_.size()) return viza::base::Error(viza::scale::kEndOfInput);
    size_t n = std::min({chunk_, buf.size(), bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  viza::base::Status DiscardInput() override { return {}; }
  viza::base::Status Close() override { return {}; }

  bool Done() const { return pos_ >= bytes_.size(); }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

VIZA_FUZZ_TARGET(scale_frame) {
  viza::fuzz::Input in(data, size);
  size_t chunk = in.Byte() % 64 + 1;
  std::string_view line = in.Rest();
  viza::fuzz::Returned(viza::scale::parseNCIFrame(line));

  auto port = std::make_unique<ScriptedPort>(std::string(line), chunk);
  ScriptedPort* script = port.get();
  auto driver = viza::scale::NewNCI7800(std::move(port));
  viza::base::Context ctx = viza::base::Background();
  for (int i = 0; i < 64 && !script->Done(); ++i) {
    viza::scale::WeightReading reading;
    viza::fuzz::Returned(driver->Read(ctx, &reading));
  }
  viza::fuzz::Returned(driver->Close());
  return 0;
}
