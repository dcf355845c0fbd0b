/*
 * Turns requests to a serial scale into weight readings, and supplies a fallback driver that says
 * why there is no scale. A read clears old input, writes the weigh request, collects bytes up to
 * ETX, splits them into fields and maps the unit and status; streaming repeats that read on a
 * fixed period. Reads take turns on one mutex so that two exchanges cannot mix in the line, while
 * zeroing and closing go past it. The factory chooses the driver: a disabled configuration, an
 * empty port name or a failed open becomes the fallback's reason text and not an error.
 */
#include "internal/modules/scale/nci7800.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/textform.h"

namespace viza::scale {

namespace {

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;
constexpr std::string_view kWeighRequest = "W\r";
constexpr std::string_view kZeroRequest = "\x05";

// Splits on runs of whitespace, so several spaces between fields count as one and no field is
// empty. The views point into s, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !base::IsASCIISpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Its only state is a constant text, so its methods need no lock.
class UnconfiguredDriver final : public Driver {
 public:
  explicit UnconfiguredDriver(std::string reason) : reason_(std::move(reason)) {}

  base::Status Close() override { return {}; }
  base::Status Read(const base::Context&, WeightReading* reading) override {
    *reading = WeightReading{};
    return err();
  }
  base::Status Stream(const base::Context&, ReadingChannel&) override { return err(); }
  base::Status Tare() override { return ErrNotConfigured; }
  base::Status Zero() override { return ErrNotConfigured; }

 private:
  // The text becomes "scale: not configured: REASON", while callers can still match the error
  // against ErrNotConfigured.
  base::Error err() const {
    return base::WrapWithText(base::Error(ErrNotConfigured),
                              fmt::format("{}: {}", ErrNotConfigured.text, reason_));
  }

  const std::string reason_;
};

// Ends a derived context's timer when the call returns.
struct CancelOnExit {
  // Holding the cancel function here covers the early returns too, including those inside
  // BASE_ASSIGN_OR_RETURN.
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

scale::Unit mapNCIUnit(std::string_view text) {
  std::string u = base::ToLowerASCII(text);
  if (u == kUnitKilogram || u == kUnitPound || u == kUnitOunce) return u;
  // Many scales print pounds as "LBS"; read as grams it would be 453 times light.
  if (u == "lbs") return std::string(kUnitPound);
  // An unknown unit is not an error but counts as grams, so any other spelling a scale prints
  // needs a line of its own above.
  return std::string(kUnitGram);
}

// The fallback is the careful choice: a letter not known here, or a field such as "SS", becomes
// motion and so cannot pass for a stable weight.
scale::Status mapNCIStatus(std::string_view text) {
  if (text.size() == 1) {
    switch (base::ToUpperASCII(text[0])) {
      case 'S':
        return std::string(kStatusStable);
      case 'U':
        return std::string(kStatusUnderCapacity);
      case 'Z':
        return std::string(kStatusZero);
      case 'O':
        return std::string(kStatusOverCapacity);
      default:
        break;
    }
  }
  return std::string(kStatusMotion);
}

// STX "+0012.340 KG S" CR ETX is trimmed to three fields and gives 12.34, "kg" and "stable". Fewer
// than three fields is an error; fields after the third are ignored.
base::Result<NCIFrame> parseNCIFrame(std::string_view frame) {
  // The array has no closing zero, so its length has to be passed along.
  static constexpr char kCutset[] = {kSTX, kETX, '\r', '\n', ' '};
  std::string_view body = base::Trim(frame, std::string_view(kCutset, sizeof kCutset));
  auto fields = Fields(body);
  if (fields.size() < 3) {
    return base::Error(fmt::format("malformed NCI frame: {}", base::Quote(frame)));
  }
  std::string_view weight = fields[0];
  // Only one plus sign is removed. The errors below quote the field as it arrived, sign included.
  if (weight.starts_with('+')) weight.remove_prefix(1);
  auto value = base::ParseReal(weight);
  if (!value.ok()) {
    return base::WrapWithText(
        value.error(),
        fmt::format("malformed NCI value {}: {}", base::Quote(fields[0]), value.error().Message()));
  }
  // ParseReal accepts the text "NaN", so values that are not finite need this check of their own.
  if (!std::isfinite(*value)) {
    return base::Error(
        fmt::format("malformed NCI value: NaN/Inf rejected ({})", base::Quote(fields[0])));
  }
  return NCIFrame{*value, mapNCIUnit(fields[1]), mapNCIStatus(fields[2])};
}

base::Result<std::string> readUntilETX(const base::Context& ctx, Port& port) {
  std::string frame;
  std::array<char, 64> buf;
  for (;;) {
    auto n = port.Read(ctx, buf);
    if (!n.ok()) {
      // What arrived before the end of input is returned as it is, and parseNCIFrame decides
      // whether it is a usable frame.
      if (base::Is(n.error(), kEndOfInput)) return frame;
      return n.error();
    }
    std::string_view chunk(buf.data(), *n);
    size_t etx = chunk.find(kETX);
    // Bytes after the ETX belong to no request of ours and are dropped.
    frame.append(chunk.substr(0, etx == std::string_view::npos ? chunk.size() : etx + 1));
    // The length is checked before the ETX, so an overlong frame is refused even when its end is
    // in this chunk. With full chunks of 64 bytes, 256 bytes still pass and 320 fail; the string
    // cannot grow beyond that.
    if (frame.size() > kMaxNCIFrameBytes) {
      return base::WrapWithText(
          base::Error(kFrameTooLong),
          fmt::format("{}: no ETX within {} bytes", kFrameTooLong.text, kMaxNCIFrameBytes));
    }
    if (etx != std::string_view::npos) return frame;
  }
}

NCI7800::NCI7800(std::unique_ptr<Port> port) : rw_(std::move(port)) {}

std::shared_ptr<NCI7800> NewNCI7800(std::unique_ptr<Port> port) {
  return std::make_shared<NCI7800>(std::move(port));
}

base::Status NCI7800::Close() {
  if (!rw_) return {};
  return rw_->Close();
}

base::Status NCI7800::Read(const base::Context& ctx, WeightReading* reading) {
  if (!rw_) return ErrNotConfigured;
  std::lock_guard lock(mu_);
  // The 800 ms start once the mutex is held, so waiting behind another read does not use them up.
  // A shorter limit in ctx still applies.
  auto [rctx, cancel] = base::WithTimeout(ctx, readTimeout_);
  CancelOnExit done{cancel};
  // The scale answers only when asked, so anything waiting is the late
  // answer to a request that timed out; it must not pass for this one's.
  if (auto st = rw_->DiscardInput(); !st.ok()) return base::Wrap(st.error(), "scale write");
  if (auto st = rw_->Write(rctx, kWeighRequest); !st.ok()) {
    return base::Wrap(st.error(), "scale write");
  }
  BASE_ASSIGN_OR_RETURN(std::string frame, readUntilETX(rctx, *rw_));
  BASE_ASSIGN_OR_RETURN(NCIFrame parsed, parseNCIFrame(frame));
  *reading = WeightReading{parsed.Value, parsed.Unit, parsed.Status, base::Now()};
  // The reading is filled in before this error is returned, and Stream relies on that to pass on
  // weights in motion. The errors above leave the reading untouched.
  if (parsed.Status != kStatusStable) return ErrNotStable;
  return {};
}

// The first read comes one period after the call, not at once. Only the end of ctx or
// ErrNotConfigured ends the loop.
base::Status NCI7800::Stream(const base::Context& ctx, ReadingChannel& out) {
  auto next = base::Context::Clock::now() + streamPeriod_;
  while (ctx.WaitUntil(next)) {
    WeightReading r;
    base::Status st = Read(ctx, &r);
    if (st.ok() || base::Is(st.error(), ErrNotStable)) {
      out.TrySend(std::move(r));
    } else if (base::Is(st.error(), ErrNotConfigured)) {
      return st;
    }
    // Time-outs, malformed frames and write errors wait for the next tick.
    next += streamPeriod_;
    // After a slow read the missed ticks are dropped and not made up in a burst. A read begun at
    // 100 ms that times out at 900 leaves next at 200, which is past, so the next one starts at
    // 1000. A read done by 130 keeps the tick at 200.
    if (auto now = base::Context::Clock::now(); next < now) next = now + streamPeriod_;
  }
  return ctx.Err();
}

base::Status NCI7800::Tare() { return kTareNotSupported; }

// There is no caller's context here, so the write gets a limit of its own.
base::Status NCI7800::Zero() {
  if (!rw_) return ErrNotConfigured;
  auto [wctx, cancel] = base::WithTimeout(base::Background(), readTimeout_);
  CancelOnExit done{cancel};
  return rw_->Write(wctx, kZeroRequest);
}

base::Error serialNotBuiltError(std::string_view name, int baud) {
  return base::WrapWithText(base::Error(ErrNotConfigured),
                            fmt::format("{}: real serial driver not yet built (port={} baud={})",
                                        ErrNotConfigured.text, name, baud));
}

base::Result<std::unique_ptr<Port>> openSerialPort(std::string_view name, int baud) {
#if VIZA_HAVE_SERIAL_PORT
  return OpenSerialPort(name, baud);
#else
  return serialNotBuiltError(name, baud);
#endif
}

std::shared_ptr<Driver> newUnconfiguredDriver(std::string reason) {
  return std::make_shared<UnconfiguredDriver>(std::move(reason));
}

base::Result<std::shared_ptr<Driver>> NewNCI7800FromConfigWith(const Config& cfg,
                                                               const PortOpener& open) {
  // The order decides the reason given: a disabled scale without a port reports
  // scale.enabled=false. In both of these cases open is not called.
  if (!cfg.Enabled) return newUnconfiguredDriver("scale.enabled=false");
  if (cfg.Port.empty()) return newUnconfiguredDriver("no serial port configured");
  auto port = open(cfg.Port, cfg.Baud);
  if (!port.ok()) return newUnconfiguredDriver(port.error().Message());
  return std::shared_ptr<Driver>(NewNCI7800(std::move(port).value()));
}

base::Result<std::shared_ptr<Driver>> NewNCI7800FromConfig(const Config& cfg) {
  return NewNCI7800FromConfigWith(cfg, openSerialPort);
}

}  // namespace viza::scale
