// Structured logging: levels, attributes, handlers and loggers.
//
// A Logger is a cheap value over a shared Handler. A call such as
//   logger.Info("opening store", {{"path", path}, {"count", n}});
// asks the handler whether the level is enabled (nothing else is done when it
// is not), then hands it a Record: time, level, message, the attributes and
// the source location of the call. NewJSONHandler writes each record as one
// JSON line: {"time":...,"level":...,"msg":..., bound attributes (from With,
// in order), the record's attributes (in order)}. A group opened with
// WithGroup nests the attributes that follow as a JSON object under the group
// name; a group that receives no attribute is left out.
//
// Thread-safety: Logger, LevelVar and the handlers made here may be used from
// any thread. A JSON handler and every handler derived from it through
// WithAttrs/WithGroup write each record whole, one at a time, under one lock.
// DefaultLogger and SetDefaultLogger may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/writer.h"

namespace viza::base {

// Ordered severities; values between the named ones are allowed and written
// as the next lower name plus the distance ("INFO+2").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string LevelText(Level level);

// A minimum level that can be changed at run time and shared by handlers.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::kInfo) : level_(static_cast<int>(level)) {}
  LevelVar(const LevelVar&) = delete;
  LevelVar& operator=(const LevelVar&) = delete;

  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// JSON text written into a record as it stands (an object, array, number...).
// The caller guarantees that it is valid JSON; empty text is written as null.
struct RawJSON {
  std::string text;
};

// One key and value. Text is a JSON string, integers and reals JSON numbers
// (non-finite reals as the strings "NaN", "+Inf", "-Inf"), a duration an
// integer count of nanoseconds, a time the RFC 3339 local form of the record
// time, an Error its text.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                             std::chrono::system_clock::time_point, Error, RawJSON>;

  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) Attr(std::string_view k, I v)
      : key(k), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Attr(std::string_view k, U v)
      : key(k), value(static_cast<uint64_t>(v)) {}
  template <std::floating_point F>
  Attr(std::string_view k, F v) : key(k), value(static_cast<double>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string_view k, std::chrono::system_clock::time_point t) : key(k), value(t) {}
  Attr(std::string_view k, Error e) : key(k), value(std::move(e)) {}
  Attr(std::string_view k, RawJSON j) : key(k), value(std::move(j)) {}

  std::string key;
  Value value;
};

// What a handler receives. It refers to the caller's message and attributes:
// valid only during the Handle call.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Attr> attrs;
  // The logging call; line() is 0 when unknown.
  std::source_location source;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of this level would be handled; false skips the record.
  virtual bool Enabled(Level level) const = 0;
  virtual Status Handle(const Record& record) = 0;
  // A handler that writes these attributes into every record, after those
  // already bound.
  virtual std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler that nests every later attribute under the group name.
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Writes JSON lines to writer. Records below *level are skipped; a null level
// means INFO. Handle returns the writer's error.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer,
                                        std::shared_ptr<const LevelVar> level = nullptr);

class Logger {
 public:
  using Attrs = std::initializer_list<Attr>;

  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Debug(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, attrs, loc);
  }
  // The handler's error is dropped, as nothing sensible can be done with it
  // at a logging call.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs = {},
           std::source_location loc = std::source_location::current()) const;

  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

  Logger With(Attrs attrs) const {
    return With(std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  Logger With(std::span<const Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  // Null for a discarding logger.
  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger. Until SetDefaultLogger is called it is a JSON
// handler on standard error at INFO.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace viza::base
