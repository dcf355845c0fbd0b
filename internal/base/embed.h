// Lookup of files compiled into the program by viza_embed (cmake/embed.cmake).
//
// Each embedded set is an EmbeddedFS over a table sorted by name in byte
// order, so Names() gives migrations their order and Find is a binary search.
// Names are paths relative to the set's base folder with "/" separators.
// The bytes live in the program image for its whole run; every file is
// followed by one zero byte that is not counted in its size.
//
// Thread-safety: an EmbeddedFS is immutable; any thread may read it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace viza::base {

struct EmbeddedFile {
  std::string_view name;
  std::span<const std::byte> data;

  std::string_view Text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

class EmbeddedFS {
 public:
  // files must be sorted by name in byte order with no name twice.
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  std::optional<std::span<const std::byte>> Find(std::string_view name) const;
  // The same bytes seen as text.
  std::optional<std::string_view> FindText(std::string_view name) const;
  // Every name, in byte order.
  std::vector<std::string_view> Names() const;
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  const EmbeddedFile* Lookup(std::string_view name) const;

  std::span<const EmbeddedFile> files_;
};

}  // namespace viza::base
