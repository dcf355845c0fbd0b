#include "internal/base/log.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/json_quote.h"

namespace viza::base {
namespace {

using Buffer = fmt::memory_buffer;

void Append(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// A JSON string as the JSON writers make it, but with "<", ">" and "&" as
// they are and backspace and form feed as \u0008 and \u000c.
void AppendJSONString(Buffer& out, std::string_view s) {
  internal::AppendJSONQuoted(out, s, {.escapeHTML = false, .shortBackspaceFormFeed = false});
}

// RFC 3339 in local time with up to nine fractional digits, trailing zeros
// dropped, and the numeric offset (+00:00 for UTC).
void AppendTime(Buffer& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(tp);
  const auto secs = floor<seconds>(ns);
  const auto frac = static_cast<uint32_t>((ns - secs).count());
  const time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    char digits[9];
    uint32_t v = frac;
    for (int k = 8; k >= 0; --k, v /= 10) digits[k] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, digits + n);
  }
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

// A JSON number in the shortest form that reads back; exponent form below
// 1e-6 and from 1e21 on, with no leading zero in the exponent.
void AppendJSONReal(Buffer& out, double v) {
  if (!std::isfinite(v)) {
    AppendJSONString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char buf[400];
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  // "e-07" -> "e-7"
  if (s.size() - e == 4 && s[e + 2] == '0') {
    out.append(s.data(), s.data() + e + 2);
    out.push_back(s[e + 3]);
  } else {
    Append(out, s);
  }
}

void AppendValue(Buffer& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendJSONReal(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          Append(out, v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          fmt::format_to(std::back_inserter(out), "{}", v.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          out.push_back('"');
          AppendTime(out, v);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendJSONString(out, v.Message());
        } else {
          static_assert(std::is_same_v<T, RawJSON>);
          Append(out, v.text.empty() ? std::string_view("null") : std::string_view(v.text));
        }
      },
      value);
}

// A comma before a member unless it opens an object. Text is never empty
// when a member is added: it follows at least the message.
template <class Out>
void AppendKey(Out& out, std::string_view key) {
  if (out.size() == 0 || out.data()[out.size() - 1] != '{') out.push_back(',');
  AppendJSONString(out, key);
  out.push_back(':');
}

void AppendAttrs(Buffer& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    AppendKey(out, a.key);
    AppendValue(out, a.value);
  }
}

class JSONHandler final : public Handler {
 public:
  struct Shared {
    std::shared_ptr<Writer> writer;
    std::shared_ptr<const LevelVar> level;
    std::mutex mu;
  };

  explicit JSONHandler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool Enabled(Level level) const override {
    const Level min = shared_->level != nullptr ? shared_->level->Get() : Level::kInfo;
    return level >= min;
  }

  Status Handle(const Record& r) override {
    Buffer out;
    Append(out, "{\"time\":\"");
    AppendTime(out, r.time);
    Append(out, "\",\"level\":");
    AppendJSONString(out, LevelText(r.level));
    Append(out, ",\"msg\":");
    AppendJSONString(out, r.message);
    // Bound attributes were formatted once, as if following the message.
    Append(out, bound_);
    size_t close = openGroups_;
    if (!r.attrs.empty()) {
      for (const std::string& g : pendingGroups_) {
        AppendKey(out, g);
        out.push_back('{');
      }
      close += pendingGroups_.size();
      AppendAttrs(out, r.attrs);
    }
    for (size_t k = 0; k < close; ++k) out.push_back('}');
    Append(out, "}\n");

    std::lock_guard lock(shared_->mu);
    return shared_->writer->Write(std::string_view(out.data(), out.size()));
  }

  std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    if (attrs.empty()) return h;
    Buffer out;
    // A non-empty prefix keeps AppendKey from taking the start for an object.
    out.push_back('"');
    Append(out, h->bound_);
    for (const std::string& g : h->pendingGroups_) {
      AppendKey(out, g);
      out.push_back('{');
    }
    h->openGroups_ += h->pendingGroups_.size();
    h->pendingGroups_.clear();
    AppendAttrs(out, attrs);
    h->bound_.assign(out.data() + 1, out.size() - 1);
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    if (!name.empty()) h->pendingGroups_.emplace_back(name);
    return h;
  }

 private:
  std::shared_ptr<Shared> shared_;
  // JSON members of the bound attributes and the groups opened for them.
  std::string bound_;
  size_t openGroups_ = 0;
  // Groups opened with no attribute yet; written only once one arrives.
  std::vector<std::string> pendingGroups_;
};

struct DefaultState {
  std::mutex mu;
  Logger logger;
};

DefaultState& Default() {
  // Leaked on purpose: logging may happen during static destruction.
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->logger = Logger(NewJSONHandler(StderrWriter(), std::make_shared<LevelVar>(Level::kInfo)));
    return s;
  }();
  return *state;
}

}  // namespace

std::string LevelText(Level level) {
  const int v = static_cast<int>(level);
  const auto named = [](std::string_view name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (v < static_cast<int>(Level::kInfo))
    return named("DEBUG", v - static_cast<int>(Level::kDebug));
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", v - static_cast<int>(Level::kInfo));
  if (v < static_cast<int>(Level::kError)) return named("WARN", v - static_cast<int>(Level::kWarn));
  return named("ERROR", v - static_cast<int>(Level::kError));
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer,
                                        std::shared_ptr<const LevelVar> level) {
  auto shared = std::make_shared<JSONHandler::Shared>();
  shared->writer = std::move(writer);
  shared->level = std::move(level);
  return std::make_shared<JSONHandler>(std::move(shared));
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs,
                 std::source_location loc) const {
  if (handler_ == nullptr || !handler_->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = msg;
  r.attrs = attrs;
  r.source = loc;
  (void)handler_->Handle(r);
}

Logger Logger::With(std::span<const Attr> attrs) const {
  if (handler_ == nullptr || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (handler_ == nullptr || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

Logger DefaultLogger() {
  DefaultState& s = Default();
  std::lock_guard lock(s.mu);
  return s.logger;
}

void SetDefaultLogger(Logger logger) {
  DefaultState& s = Default();
  Logger old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.logger, std::move(logger));
  }
  // The old handler is released outside the lock.
}

}  // namespace viza::base
