// Rich text from the cloud (notes that may hold HTML fragments) turned into
// bounded plain text for tickets and order details.
//
// Thread-safety: PlainText is a pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace viza::text {

// At most 1,000 code points, followed by "…" when cut.
std::string PlainText(std::string_view text);

}  // namespace viza::text
