// The NCI 7800 serial scale protocol and the driver that explains why there
// is no working scale.
//
// A reading is one exchange: the driver drops whatever is waiting in the
// port (a late answer to an earlier request), writes "W" CR and reads up to
// the first ETX within 800 ms. The frame is STX, the weight, the unit, the
// status letter, CR and ETX: STX "+0012.340 KG S" CR ETX. A frame longer
// than kMaxNCIFrameBytes is refused, so a line that never sends ETX costs
// neither memory nor more than the time limit.
//
// Thread-safety: every method may be called from any thread. Reads (and
// stream ticks) take turns on the driver's mutex; Zero and Close do not wait
// for a read in progress, and Close makes it fail with kPortClosed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/modules/scale/config.h"
#include "internal/modules/scale/driver.h"
#include "internal/modules/scale/serial_port.h"

namespace viza::scale {

inline constexpr size_t kMaxNCIFrameBytes = 256;
inline constexpr base::Sentinel kFrameTooLong{"NCI frame too long"};
// The scale has no tare command in this protocol: the scale's own key tares.
inline constexpr base::Sentinel kTareNotSupported{"scale: tare is not supported by the NCI 7800"};

struct NCIFrame {
  double Value = 0;
  scale::Unit Unit;
  scale::Status Status;
};

// Any text but "kg", "lb" and "oz" (after lower-casing) is grams.
scale::Unit mapNCIUnit(std::string_view text);
// One letter (after upper-casing): S stable, U under capacity, Z zero,
// O over capacity; anything else is motion.
scale::Status mapNCIStatus(std::string_view text);
// Errors: "malformed NCI frame: %q", "malformed NCI value %q: <cause>",
// "malformed NCI value: NaN/Inf rejected (%q)".
base::Result<NCIFrame> parseNCIFrame(std::string_view frame);

// The bytes up to and including the first ETX. At end of input the bytes so
// far are the frame; other errors (ctx's included) are returned unchanged;
// more than kMaxNCIFrameBytes without ETX fails with kFrameTooLong.
base::Result<std::string> readUntilETX(const base::Context& ctx, Port& port);

class NCI7800 final : public Driver {
 public:
  // A null port gives a driver whose calls fail with ErrNotConfigured.
  explicit NCI7800(std::unique_ptr<Port> port);

  base::Status Close() override;
  // ErrNotStable unless the status is "stable", whatever the value.
  base::Status Read(const base::Context& ctx, WeightReading* reading) override;
  // A read every 100 ms; failed reads are skipped, ErrNotConfigured ends it.
  base::Status Stream(const base::Context& ctx, ReadingChannel& out) override;
  // Fails with kTareNotSupported: nothing is sent, so nothing is tared.
  base::Status Tare() override;
  // Writes ENQ (0x05) and reads no answer.
  base::Status Zero() override;

 private:
  // Shared so that a Close racing a call never frees the port under it.
  const std::shared_ptr<Port> rw_;
  const std::chrono::milliseconds streamPeriod_{100};
  const std::chrono::milliseconds readTimeout_{800};
  std::mutex mu_;
};

std::shared_ptr<NCI7800> NewNCI7800(std::unique_ptr<Port> port);

using PortOpener = std::function<base::Result<std::unique_ptr<Port>>(std::string_view, int)>;

// Never an error: without a usable port it gives the unconfigured driver
// with the reason ("scale.enabled=false", "no serial port configured" or the
// opener's error text).
base::Result<std::shared_ptr<Driver>> NewNCI7800FromConfig(const Config& cfg);
// As above with the port opened by open.
base::Result<std::shared_ptr<Driver>> NewNCI7800FromConfigWith(const Config& cfg,
                                                               const PortOpener& open);

// The platform's serial port, or ErrNotConfigured as "scale: not configured:
// real serial driver not yet built (port=NAME baud=N)" in a build without one.
base::Result<std::unique_ptr<Port>> openSerialPort(std::string_view name, int baud);
// That error of a build without a serial port.
base::Error serialNotBuiltError(std::string_view name, int baud);

// Read gives an empty reading and "scale: not configured: REASON"; Stream
// fails the same at once; Tare and Zero fail with ErrNotConfigured alone.
std::shared_ptr<Driver> newUnconfiguredDriver(std::string reason);

}  // namespace viza::scale
