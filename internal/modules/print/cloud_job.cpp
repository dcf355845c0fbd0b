/*
 * Derives the local key of a cloud job and translates print states into the status words used for
 * cloud jobs. Both functions depend only on their input.
 */
#include "internal/modules/print/cloud_job.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/modules/print/render/text.h"

namespace viza::print {

std::string CloudJob::LocalKey() const {
  if (!IsBlank(IdempotencyKey)) return IdempotencyKey;
  // A blank key with ID "J9" gives "cloud-J9".
  return "cloud-" + ID;
}

std::string CloudStatusForState(std::string_view state) {
  std::string s(state);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Mapping {
    std::string_view state;
    std::string_view status;
  };
  static constexpr std::array<Mapping, 13> kTable{{
      {"printed", "printed"},
      {"skipped", "printed"},
      {"synced", "printed"},
      {"submitted", "printed"},
      {"submitting", "printed"},
      {"processing", "printed"},
      {"completed", "printed"},
      {"failed", "failed"},
      {"unconfirmed", "failed"},
      {"retrying", "retrying"},
      {"held", "retrying"},
      {"cancelled", "cancelled"},
      {"", ""},
  }};
  for (const auto& m : kTable) {
    if (m.state == s) return std::string(m.status);
  }
  // An unlisted state gives an empty string, just as an empty state does. Letter case does not
  // matter, so "Held" gives "retrying".
  return {};
}

}  // namespace viza::print
