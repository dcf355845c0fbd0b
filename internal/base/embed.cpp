/*
 * Serves lookups by name from a table that the caller owns and that is only viewed here, never
 * copied. The constructor checks the order once and ends the process if it is wrong, because
 * Lookup's binary search depends on it.
 */
#include "internal/base/embed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace viza::base {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {
  // With >= an equal neighbour counts as unsorted too, so "a", "a" is refused just as "b", "a" is.
  // An empty table has no pairs and passes.
  auto notAscending = [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name >= b.name; };
  if (std::adjacent_find(files_.begin(), files_.end(), notAscending) != files_.end()) {
    std::fputs("viza::base::EmbeddedFS: table not sorted by name\n", stderr);
    std::abort();
  }
}

const EmbeddedFile* EmbeddedFS::Lookup(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  // lower_bound gives the first name not less than the one sought: in "a", "c" a search for "b"
  // lands on "c", so equality must still be checked.
  if (it == files_.end() || it->name != name) return nullptr;
  return &*it;
}

std::optional<std::span<const std::byte>> EmbeddedFS::Find(std::string_view name) const {
  const EmbeddedFile* f = Lookup(name);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

std::optional<std::string_view> EmbeddedFS::FindText(std::string_view name) const {
  const EmbeddedFile* f = Lookup(name);
  if (f == nullptr) return std::nullopt;
  return f->Text();
}

std::vector<std::string_view> EmbeddedFS::Names() const {
  std::vector<std::string_view> names;
  names.reserve(files_.size());
  for (const EmbeddedFile& f : files_) names.push_back(f.name);
  return names;
}

}  // namespace viza::base
