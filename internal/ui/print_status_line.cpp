#include "internal/ui/print_status_line.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/ui/components/colors.h"

namespace viza::ui {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// ASCII only, inline: the scan below asks at every byte of the error, and the
// C library's locale-aware calls were most of its cost.
bool IsHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The length of a canonical UUID (8-4-4-4-12 hex digits) at s[i], or 0.
std::size_t UUIDAt(std::string_view s, std::size_t i) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t p = i;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (p >= s.size() || s[p] != '-') return 0;
      ++p;
    }
    for (int k = 0; k < kGroups[g]; ++k, ++p) {
      if (p >= s.size() || !IsHex(s[p])) return 0;
    }
  }
  return p - i;
}

// The printer id at s[i], an optional double quote on each side included;
// 0 when none starts there.
std::size_t PrinterIDAt(std::string_view s, std::size_t i) {
  if (s[i] == '"') {
    if (std::size_t n = UUIDAt(s, i + 1); n > 0) {
      std::size_t end = i + 1 + n;
      if (end < s.size() && s[end] == '"') ++end;
      return end - i;
    }
  }
  std::size_t n = UUIDAt(s, i);
  if (n == 0) return 0;
  std::size_t end = i + n;
  if (end < s.size() && s[end] == '"') ++end;
  return end - i;
}

}  // namespace

PrintStatusLine receiptStatusLine(const print::JobProgress& p, std::string_view noun) {
  namespace c = components;
  if (p.Total == 0) return {};
  const std::string name(noun);
  const std::string why = plainPrintError(p.Error, "");
  if (p.Failed > 0) {
    return {why.empty() ? name + " did not print" : name + " did not print \u2014 " + why,
            c::ToneDanger};
  }
  if (p.Waiting > 0) {
    return {name + " not printed yet \u2014 " + (why.empty() ? "still retrying" : why),
            c::ToneWarning};
  }
  if (p.Printing > 0) return {name + " printing\u2026", c::ToneInfo};
  if (p.Queued > 0) return {name + " queued", c::ToneInfo};
  if (p.Printed == 0) return {name + " cancelled", c::ToneWarning};
  if (p.Printed > 1)
    return {fmt::format("{} printed ({} copies)", name, p.Printed), c::ToneSuccess};
  return {name + " printed", c::ToneSuccess};
}

std::string plainPrintError(std::string_view err, std::string_view stationName) {
  const std::string text = Trimmed(err);
  if (text.empty()) return {};
  const std::string lower = base::ToLowerASCII(text);
  if (lower.find("no receipt printer") != std::string::npos) {
    return "No receipt printer is set up on this till. Add one in Print \u203a Printers.";
  }
  if (lower.find("printer lookup") != std::string::npos ||
      lower.find("not found (neither local id") != std::string::npos) {
    return "The printer for this ticket is not connected to this till. Check Print \u203a "
           "Printers.";
  }
  std::string name = Trimmed(stationName);
  if (name.empty()) name = "this station";
  // A scanner, not a regular expression's replace: the station name goes in
  // as it stands, even when it holds "$&" or "\\".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = PrinterIDAt(text, i); n > 0) {
      out += name;
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

gui::Color printStatusColor(const gui::Theme& th, components::StatusTone tone) {
  switch (tone) {
    case components::ToneDanger:
      return components::Danger;
    case components::ToneSuccess:
      return components::Success;
    case components::ToneWarning:
      return components::Warning;
    case components::ToneInfo:
      break;
  }
  return components::semanticFor(th, components::ToneInfo).Text;
}

}  // namespace viza::ui
