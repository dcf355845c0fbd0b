// Scrolling lists, vertical or horizontal. Only the elements that show are
// laid out (and those the scroll steps over); the position is kept between
// frames and a screen can set or reset it. The wheel scrolls over the list,
// and the default scrollbar's thumb can be dragged.
//
// Thread-safety: the frame loop's; a List is widget state.
#pragma once

#include <vector>

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::gui {

// A non-owning reference to `Dimensions(Context&, int index)`.
class ElementRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ElementRef> &&
           std::is_invocable_r_v<Dimensions, F&, Context&, int>)
      ElementRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Context& c, int i) -> Dimensions {
          return (*static_cast<std::remove_reference_t<F>*>(o))(c, i);
        }) {}

  Dimensions operator()(Context& c, int i) const { return call_(obj_, c, i); }

 private:
  void* obj_;
  Dimensions (*call_)(void*, Context&, int);
};

struct ListPosition {
  // The first element that shows, and how many pixels of it are scrolled
  // out of view.
  int First = 0;
  int Offset = 0;
  // Set by Layout: how many elements show, and whether content follows.
  int Count = 0;
  bool BeforeEnd = false;
};

// The room an element leaves at a vertical list's end, so that the
// scrollbar, drawn over the elements, covers none of their text or controls.
inline constexpr float kScrollbarGutterDp = 12;

class List {
 public:
  gui::Axis Axis = gui::Axis::kVertical;
  ListPosition Position;
  // The default scrollbar: a thumb at the cross end while content overflows,
  // in the context's ScrollThumb colour.
  bool Scrollbar = true;
  float ScrollbarWidthDp = 6;

  Dimensions Layout(Context& ctx, int count, ElementRef element);

  // Shows `index` first (clamped at the next Layout).
  void ScrollTo(int index) { Position = ListPosition{index < 0 ? 0 : index, 0}; }
  bool Dragging() const { return dragging_; }

 private:
  struct Child {
    int index;
    Dimensions dims;
    CallOp call;
  };
  void Update(Context& ctx);
  Child LayOut(Context& ctx, ElementRef element, int index, int crossMin, int crossMax);

  float pendingScroll_ = 0;
  bool dragging_ = false;
  float dragAnchor_ = 0;
  float dragDelta_ = 0;
  // Content pixels per thumb pixel, from the last frame.
  float thumbRatio_ = 0;
  float averageSize_ = 0;
  char thumb_ = 0;  // the thumb's tag
  std::vector<Child> children_;
};

}  // namespace viza::ui::gui
