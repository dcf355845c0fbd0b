// RowIndex ties a list's clickables to the rows that were on screen when the
// list was drawn: the layout records the rows it shows, and the click
// handling reads row i for the i-th clickable, so a click acts on what staff
// saw even when a background task has replaced the list since.
//
// Thread-safety: none; used on the frame loop only.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace viza::ui::components {

template <class T>
class RowIndex {
 public:
  // Keeps copies of rows, in order, reusing the storage it has.
  void Record(std::span<const T> rows) { rows_.assign(rows.begin(), rows.end()); }
  void Record(const std::vector<T>& rows) { Record(std::span<const T>(rows)); }

  int Len() const { return int(rows_.size()); }

  // Row i and true, or an empty row and false outside [0, Len).
  std::pair<T, bool> At(int i) const {
    if (i < 0 || i >= Len()) return {T{}, false};
    return {rows_[std::size_t(i)], true};
  }

 private:
  std::vector<T> rows_;
};

}  // namespace viza::ui::components
