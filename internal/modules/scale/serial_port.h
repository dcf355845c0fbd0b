// A serial port opened by name: the byte stream the scale drivers talk over.
//
// OpenSerialPort accepts only serial device nodes (a hardware terminal line
// or a pseudo-terminal), checked before the device is opened, since the name
// may come from a loopback request. The line is raw, 8 data bits, no parity,
// one stop bit, no flow control, at the given baud rate.
//
// Reads and writes wait for the device without ever blocking past their
// context: nothing is left running in the port once a call has returned, so a
// late answer stays in the input queue, where DiscardInput drops it.
//
// Thread-safety: every method may be called from any thread. One read and one
// write may run at the same time; Close ends both (they fail with
// kPortClosed) and waits for them to return before releasing the device.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace viza::scale {

inline constexpr base::Sentinel kPortClosed{"serial port closed"};
inline constexpr base::Sentinel kNotSerialDevice{"not a serial device"};
// The line hung up (the device went away or the other end closed).
inline constexpr base::Sentinel kEndOfInput{"end of input"};
inline constexpr base::Sentinel kUnsupportedBaud{"unsupported baud rate"};

class Port {
 public:
  virtual ~Port() = default;

  // Writes all of data, or fails with ctx's error when it ends first.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Waits for bytes, then reads what has arrived, at most buf.size(); gives
  // the count (never 0). Fails with ctx's error, kEndOfInput or kPortClosed.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  // Drops what was received and not yet read.
  virtual base::Status DiscardInput() = 0;
  // Ends waiting calls and releases the device; later calls do nothing.
  virtual base::Status Close() = 0;
};

// Opens the named device at baud. Errors read "open serial port \"NAME\": ..."
// and wrap kNotSerialDevice or kUnsupportedBaud where they apply.
base::Result<std::unique_ptr<Port>> OpenSerialPort(std::string_view name, int baud);

}  // namespace viza::scale
