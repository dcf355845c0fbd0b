// The nlohmann side of JSON reading and the lenient helpers the cloud's
// answers go through: case-blind member lookup and the flex number, bool
// and string readers. The first line of the input is a key to look up.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/json.h"

namespace {

template <class J>
void Visit(const J& v, std::string_view key, int depth) {
  viza::fuzz::Returned(viza::base::FlexInt64(v));
  viza::fuzz::Returned(viza::base::FlexDouble(v));
  viza::fuzz::Returned(viza::base::FlexBool(v));
  const J* m = viza::base::FindMember(v, key);
  viza::base::FlexInt64Or(m, 0);
  viza::base::FlexDoubleOr(m, 0);
  viza::base::FlexBoolOr(m, false);
  if (depth > 32 || !v.is_structured()) return;
  for (const auto& item : v) Visit(item, key, depth + 1);
}

}  // namespace

VIZA_FUZZ_TARGET(json_lenient) {
  viza::fuzz::Input in(data, size);
  std::string key(in.Line());
  std::string_view text = in.Rest();

  auto plain = viza::base::ParseJSON(text);
  auto ordered = viza::base::ParseOrderedJSON(text);
  viza::fuzz::Check(plain.ok() == ordered.ok(), "ParseJSON and ParseOrderedJSON disagree", text);
  if (!plain.ok()) return 0;
  Visit(*plain, key, 0);
  Visit(*ordered, key, 0);
  viza::fuzz::Returned(viza::base::WriteJSON(*plain));
  viza::fuzz::Returned(viza::base::CanonicalJSON(*ordered));
  std::string dumped = plain->dump();
  viza::fuzz::Check(viza::base::ParseJSON(dumped).ok(), "a dumped value does not parse", dumped);
  return 0;
}
