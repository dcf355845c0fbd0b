/*
 * Finds the pixels that differ between two recorded frames. Update walks the ops into items of
 * hash and bounds, diffs them against the previous frame's items, and merges the changed bounds
 * into a few disjoint rectangles. Repaint skips the walk and toggles just the blinking fills,
 * patching the stored items so that a later Update compares against what is on screen.
 * RestoreBlinks and KeepBlinks use the damage and phase left by the latest Repaint, so they must
 * follow it before another Update.
 */
#include "internal/ui/gui/damage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "internal/ui/gui/ops_walk.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui {
namespace {

// Mixing depends on order, so the same values in another sequence give another hash. Floats go in
// by their bits: 0.0 and -0.0 differ, which costs a needless repaint at worst.
struct Hasher {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  void Mix(std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  void Mix(float f) { Mix(std::uint64_t(std::bit_cast<std::uint32_t>(f))); }
  void Mix(const void* p) { Mix(std::uint64_t(reinterpret_cast<std::uintptr_t>(p))); }
  void Mix(Color c) {
    Mix(std::uint64_t(c.R) | std::uint64_t(c.G) << 8 | std::uint64_t(c.B) << 16 |
        std::uint64_t(c.A) << 24);
  }
  void Mix(const RectF& r) {
    Mix(r.Min.X);
    Mix(r.Min.Y);
    Mix(r.Max.X);
    Mix(r.Max.Y);
  }
  void Mix(const Affine& a) {
    Mix(a.ScaleX);
    Mix(a.ScaleY);
    Mix(a.OffsetX);
    Mix(a.OffsetY);
  }
  void Mix(const Ops& ops, const Shape& s) {
    Mix(std::uint64_t(s.Kind));
    Mix(s.Bounds);
    for (float r : s.Radii) Mix(r);
    if (s.Kind != ShapeKind::kPath) return;
    // The path's commands are mixed, not their indices, so an unchanged path that moved within the
    // ops' path buffer keeps its hash.
    const auto& cmds = ops.Paths();
    for (std::uint32_t i = s.PathBegin; i < s.PathEnd && i < cmds.size(); ++i) {
      Mix(std::uint64_t(cmds[i].Verb));
      for (const PointF& p : cmds[i].P) {
        Mix(p.X);
        Mix(p.Y);
      }
    }
  }
};

// The whole device pixels a window rectangle can touch, antialiasing
// included, inside `limit`.
Rect PixelsOf(const RectF& r, const RectF& limit) {
  constexpr float kEdge = 2;
  // For example, an edge pair at 10.5 and 20.5 grows to 8.5 and 22.5, then rounds outwards to
  // pixels 8 to 23. The cut to the limit comes before the rounding.
  const RectF grown{{r.Min.X - kEdge, r.Min.Y - kEdge}, {r.Max.X + kEdge, r.Max.Y + kEdge}};
  const RectF c = grown.Intersect(limit);
  if (c.Empty()) return {};
  return Rect{{int(std::floor(c.Min.X)), int(std::floor(c.Min.Y))},
              {int(std::ceil(c.Max.X)), int(std::ceil(c.Max.Y))}};
}

bool IsEmpty(const Rect& r) { return r.Dx() <= 0 || r.Dy() <= 0; }

// A blink's fingerprint in its hidden phase.
std::uint64_t HiddenHash(std::uint64_t shown) {
  // Derived from the shown hash alone, so Repaint can switch an item's phase without walking the
  // ops again.
  Hasher h;
  h.h = shown;
  h.Mix(std::uint64_t(0x6869646465ULL));
  return h.h;
}

Rect Union(const Rect& a, const Rect& b) {
  return {{std::min(a.Min.X, b.Min.X), std::min(a.Min.Y, b.Min.Y)},
          {std::max(a.Max.X, b.Max.X), std::max(a.Max.Y, b.Max.Y)}};
}

bool Overlap(const Rect& a, const Rect& b) {
  return a.Min.X < b.Max.X && b.Min.X < a.Max.X && a.Min.Y < b.Max.Y && b.Min.Y < a.Max.Y;
}

// Widened before multiplying, so large rectangles do not overflow int.
std::int64_t Area(const Rect& r) { return std::int64_t(r.Dx()) * std::int64_t(r.Dy()); }

// Each painting op with a fingerprint of what decides its pixels and the
// pixels it can reach. The clips around an op enter its fingerprint as a
// chain: a rounded clip changing its corners changes what is drawn inside.
class Collector final : public OpVisitor {
 public:
  Collector(std::vector<DamageTracker::Item>& out, std::vector<DamageTracker::BlinkItem>& blinks,
            Point size)
      : out_(out), blinks_(blinks), device_(RectOfSize(size)) {}

  // A hidden blink keeps its item, with a fingerprint of its own, so that
  // showing it again is seen as a change of its pixels.
  void Hidden(const Ops& ops, const Op& op, const WalkState& s) override {
    hidden_ = true;
    Visit(ops, op, s);
    hidden_ = false;
  }

  void Visit(const Ops& ops, const Op& op, const WalkState& s) override {
    switch (op.Kind) {
      case OpKind::kPushClip: {
        Hasher h;
        // Starting from the enclosing clip's hash makes each entry stand for the whole chain, so
        // the top of the stack is enough for any op inside, and a change to an outer clip changes
        // the hashes of everything within it.
        h.h = clip();
        h.Mix(s.Transform);
        h.Mix(ops, op.Shape);
        clips_.push_back(h.h);
        return;
      }
      case OpKind::kPopClip:
        if (!clips_.empty()) clips_.pop_back();
        return;
      case OpKind::kFill:
      case OpKind::kPaint:
      case OpKind::kStroke:
      case OpKind::kImage:
      case OpKind::kText:
        break;
      default:
        return;
    }
    Hasher h;
    h.Mix(std::uint64_t(op.Kind) | std::uint64_t(s.Deferred) << 8);
    h.Mix(clip());
    h.Mix(op.Color);
    h.Mix(s.Transform);
    h.Mix(ops, op.Shape);
    RectF local = op.Shape.Bounds;
    switch (op.Kind) {
      case OpKind::kPaint:
        // A paint has no outline to bound it: it reaches the whole clip, so the clip serves both
        // as part of the hash and as the bounds.
        h.Mix(s.Clip);
        add(h.h, PixelsOf(s.Clip.Intersect(device_), device_));
        return;
      case OpKind::kStroke: {
        h.Mix(op.Width);
        // Mitred corners reach past half the width.
        const float m = op.Width * 2;
        local = {{local.Min.X - m, local.Min.Y - m}, {local.Max.X + m, local.Max.Y + m}};
        break;
      }
      case OpKind::kImage:
        // Images and texts are identified by address. That holds only while the previous frame's
        // objects stay alive, which Update sees to.
        h.Mix(ops.Images()[op.A].get());
        h.Mix(std::uint64_t(op.Filter));
        break;
      case OpKind::kText: {
        h.Mix(ops.Texts()[op.A].get());
        // Glyphs may reach past the text's box, as the painter allows for.
        const float m = std::max(local.Dy(), 8.0f);
        local = {{local.Min.X - m, local.Min.Y - m}, {local.Max.X + m, local.Max.Y + m}};
        break;
      }
      default:
        break;
    }
    // The margins above were added in local coordinates, so the transform scales them along with
    // the shape.
    const Rect pixels = PixelsOf(s.Transform.Apply(local), s.Clip.Intersect(device_));
    // The blink is noted before add, while the size of out_ is still the index its item will get.
    // The emptiness test matches the one in add; otherwise a blink could point at another op's
    // item.
    if (op.Kind == OpKind::kFill && op.B != 0 && !IsEmpty(pixels)) {
      blinks_.push_back({.Op = std::uint32_t(&op - ops.List().data()),
                         .Item = std::uint32_t(out_.size()),
                         .ShownHash = h.h,
                         .Shown = !hidden_});
    }
    add(hidden_ ? HiddenHash(h.h) : h.h, pixels);
  }

  // Deferred ops start a fresh chain instead of inheriting the clips open where the walk stood.
  void BeginDeferred() override { clips_.clear(); }

 private:
  std::uint64_t clip() const { return clips_.empty() ? 0 : clips_.back(); }
  void add(std::uint64_t hash, const Rect& r) {
    // An op that reaches no pixel changes none.
    if (IsEmpty(r)) return;
    out_.push_back({hash, r});
  }

  std::vector<DamageTracker::Item>& out_;
  std::vector<DamageTracker::BlinkItem>& blinks_;
  const RectF device_;
  bool hidden_ = false;
  std::vector<std::uint64_t> clips_;
};

}  // namespace

void DamageTracker::Forget() {
  // The old items may stay, because Update does not diff against them until it has set valid_
  // again.
  valid_ = false;
  phase_.reset();
  kept_.clear();
}

void DamageTracker::Collect(const Ops& ops, Point size, std::vector<Item>& out,
                            std::vector<BlinkItem>& blinks) {
  out.clear();
  blinks.clear();
  Collector c(out, blinks, size);
  Walk(ops, c);
}

const std::vector<Rect>& DamageTracker::Repaint(const Ops& ops, Point size) {
  // The stored blinks index the op list last given to Update, so the shortcut needs that same list
  // and size.
  if (!valid_ || size != size_) return Update(ops, size);
  damage_.clear();
  const auto& list = ops.List();
  for (BlinkItem& b : blinks_) {
    if (b.Op >= list.size() || b.Item >= last_.size()) continue;
    const bool shown = ops.Shown(list[b.Op]);
    if (shown == b.Shown) continue;
    b.Shown = shown;
    // The stored item takes the hash a full walk would give in this phase. Left stale, the next
    // Update would compare with pixels no longer on screen and could miss a change.
    last_[b.Item].Hash = shown ? b.ShownHash : HiddenHash(b.ShownHash);
    AddDamage(last_[b.Item].Bounds);
  }
  Merge();
  phase_.reset();
  // The phase fits 64 bits, one for each blink: with the first and third of three shown, it is 5.
  // With more blinks it stays unset, and keeping and restoring are both skipped.
  if (blinks_.size() <= 64) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < blinks_.size(); ++i) {
      if (blinks_[i].Shown) bits |= std::uint64_t(1) << i;
    }
    phase_ = bits;
  }
  return damage_;
}

bool DamageTracker::RestoreBlinks(std::uint8_t* pixels, Point size, int stride) const {
  if (!phase_ || pixels == nullptr || size != size_ || damage_.empty()) return false;
  for (const Kept& k : kept_) {
    // The phase alone is not enough: with two blinks, the same phase can be reached by toggling
    // one or both, and the damaged pixels then differ. Merge is deterministic, so the same change
    // yields an equal list.
    if (k.Phase != *phase_ || k.Damage != damage_) continue;
    const std::uint8_t* from = k.Pixels.data();
    for (const Rect& r : damage_) {
      const std::size_t row = std::size_t(r.Dx()) * 4;
      for (int y = r.Min.Y; y < r.Max.Y; ++y) {
        std::memcpy(pixels + std::ptrdiff_t(y) * stride + std::ptrdiff_t(r.Min.X) * 4, from, row);
        // Kept rows are packed without padding, in the order of the damage rectangles; KeepBlinks
        // writes them in that same order.
        from += row;
      }
    }
    return true;
  }
  return false;
}

void DamageTracker::KeepBlinks(const std::uint8_t* pixels, Point size, int stride) {
  if (!phase_ || pixels == nullptr || size != size_ || damage_.empty()) return;
  std::int64_t area = 0;
  for (const Rect& r : damage_) area += Area(r);
  // The limit is 65,536 pixels, or 256 KiB of bytes for one kept phase. The rectangles are
  // disjoint after Merge, so the sum counts no pixel twice.
  if (area > kKeptPixels) return;
  // When full, the oldest phase makes room.
  if (kept_.size() >= kKeptPhases) kept_.erase(kept_.begin());
  Kept k{.Phase = *phase_, .Damage = damage_, .Pixels = {}};
  k.Pixels.reserve(std::size_t(area) * 4);
  for (const Rect& r : damage_) {
    const std::size_t row = std::size_t(r.Dx()) * 4;
    for (int y = r.Min.Y; y < r.Max.Y; ++y) {
      const std::uint8_t* at = pixels + std::ptrdiff_t(y) * stride + std::ptrdiff_t(r.Min.X) * 4;
      k.Pixels.insert(k.Pixels.end(), at, at + row);
    }
  }
  kept_.push_back(std::move(k));
}

const std::vector<Rect>& DamageTracker::Update(const Ops& ops, Point size) {
  damage_.clear();
  phase_.reset();
  // Anything under or over a blink may have changed with the new ops, so pixels kept from earlier
  // repaints no longer apply.
  kept_.clear();
  Collect(ops, size, now_, nowBlinks_);
  if (!valid_ || size != size_) {
    if (size.X > 0 && size.Y > 0) damage_.push_back(Rect{{0, 0}, size});
  } else {
    Diff();
    Merge();
  }
  // Swapping hands the old vectors' storage to the next Collect, which clears and refills them.
  std::swap(last_, now_);
  std::swap(blinks_, nowBlinks_);
  // The previous frame's texts and images are released only here, after the diff. The new ops
  // already exist by then, so none of their objects can have taken an address that the old hashes
  // refer to.
  texts_.assign(ops.Texts().begin(), ops.Texts().end());
  images_.assign(ops.Images().begin(), ops.Images().end());
  size_ = size;
  valid_ = true;
  return damage_;
}

// Works in three steps: strip the equal items at both ends, match what lies between in paint
// order, then damage the bounds of whatever has no partner on either side.
void DamageTracker::Diff() {
  auto same = [](const Item& a, const Item& b) { return a.Hash == b.Hash && a.Bounds == b.Bounds; };
  std::size_t lastEnd = last_.size(), nowEnd = now_.size();
  std::size_t begin = 0;
  while (begin < lastEnd && begin < nowEnd && same(last_[begin], now_[begin])) ++begin;
  // The suffix scan stops at begin, so no item is counted in both the common start and the common
  // end. A single changed op in a long list leaves just one item on each side.
  while (lastEnd > begin && nowEnd > begin && same(last_[lastEnd - 1], now_[nowEnd - 1])) {
    --lastEnd;
    --nowEnd;
  }
  // Between the common start and end, the ops of this frame are matched in
  // order with equal ones of the last: a match comes after the one before
  // it, so what is matched is painted in the same order in both frames.
  order_.clear();
  for (std::size_t i = begin; i < lastEnd; ++i) order_.push_back(std::uint32_t(i));
  // Sorting by hash and then by index lets the search below jump to the first equal hash at or
  // after a given position.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return last_[a].Hash != last_[b].Hash ? last_[a].Hash < last_[b].Hash : a < b;
  });
  std::vector<bool> matched(lastEnd - begin, false);
  std::size_t after = begin;  // a match must be at or after this index
  for (std::size_t j = begin; j < nowEnd; ++j) {
    const Item& it = now_[j];
    // Order matters where ops overlap. If the last frame painted A, B and this one B, A, then B
    // matches index 1 and after becomes 2; A at index 0 is now too early, so A's bounds are
    // damaged although both ops still exist.
    auto lo =
        std::lower_bound(order_.begin(), order_.end(), std::make_pair(it.Hash, after),
                         [&](std::uint32_t i, const std::pair<std::uint64_t, std::size_t>& k) {
                           return last_[i].Hash != k.first ? last_[i].Hash < k.first : i < k.second;
                         });
    bool found = false;
    for (; lo != order_.end() && last_[*lo].Hash == it.Hash; ++lo) {
      if (!matched[*lo - begin] && last_[*lo].Bounds == it.Bounds) {
        matched[*lo - begin] = true;
        after = *lo + 1;
        found = true;
        break;
      }
    }
    // An op that moved has another hash or bounds, so it is damaged here at its new place and in
    // the loop below at its old one.
    if (!found) AddDamage(it.Bounds);
  }
  for (std::size_t i = begin; i < lastEnd; ++i) {
    if (!matched[i - begin]) AddDamage(last_[i].Bounds);
  }
}

void DamageTracker::AddDamage(const Rect& r) {
  // Items are already cut to the frame they came from; clamping again keeps the promise that
  // damage lies inside size_. Reached from Diff or Repaint, size_ equals the current size.
  const Rect c{{std::max(r.Min.X, 0), std::max(r.Min.Y, 0)},
               {std::min(r.Max.X, size_.X), std::min(r.Max.Y, size_.Y)}};
  if (!IsEmpty(c)) damage_.push_back(c);
}

// Leaves at most kMaxRects disjoint rectangles that together cover the damage put in. Each round
// removes one rectangle, so the loop ends.
void DamageTracker::Merge() {
  if (damage_.empty()) return;
  // Many changes (a theme switch, a new screen): one rectangle round them.
  constexpr std::size_t kManyRects = 64;
  // The pair search below grows costly with the count, so a long list skips it.
  if (damage_.size() > kManyRects) {
    Rect all = damage_[0];
    for (const Rect& r : damage_) all = Union(all, r);
    damage_.assign(1, all);
    return;
  }
  // Overlapping rectangles, and those whose bounds waste little, become
  // one; then the pair that wastes least until few are left.
  auto waste = [](const Rect& a, const Rect& b) { return Area(Union(a, b)) - Area(a) - Area(b); };
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < damage_.size() && !again; ++i) {
      for (std::size_t j = i + 1; j < damage_.size(); ++j) {
        const Rect& a = damage_[i];
        const Rect& b = damage_[j];
        if (Overlap(a, b) || waste(a, b) <= std::min(Area(a), Area(b)) / 2) {
          damage_[i] = Union(a, b);
          damage_.erase(damage_.begin() + std::ptrdiff_t(j));
          // The search restarts from the beginning, because the grown rectangle may now overlap
          // one that was already passed.
          again = true;
          break;
        }
      }
    }
    // The forced merge is reached only when no cheap or overlapping pair is left.
    if (again || damage_.size() <= kMaxRects) continue;
    std::size_t bi = 0, bj = 1;
    std::int64_t best = waste(damage_[0], damage_[1]);
    for (std::size_t i = 0; i < damage_.size(); ++i) {
      for (std::size_t j = i + 1; j < damage_.size(); ++j) {
        if (std::int64_t w = waste(damage_[i], damage_[j]); w < best) {
          best = w;
          bi = i;
          bj = j;
        }
      }
    }
    damage_[bi] = Union(damage_[bi], damage_[bj]);
    // bj is greater than bi, so erasing it does not shift the merged rectangle.
    damage_.erase(damage_.begin() + std::ptrdiff_t(bj));
    // Even when the count now fits, another round is needed: the forced union may overlap a third
    // rectangle, and the result has to be disjoint.
    again = true;
  }
}

}  // namespace viza::ui::gui
