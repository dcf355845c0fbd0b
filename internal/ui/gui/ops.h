// The operation list of a frame: transforms, clips, fills, strokes, images,
// semantics and input areas, recorded by the layout and replayed by the
// painter, the input router and the tests.
//
// One Ops is reused frame after frame: Reset keeps its capacity, so a frame
// that records the same operations as the last allocates nothing. A
// recording (Record ... Stop) is skipped where it was recorded and runs only
// where its CallOp is added, at the transform in effect there, as often as
// it is added; one never added leaves no trace. A deferred CallOp runs after
// the rest of the frame, unclipped, at the transform where it was deferred.
//
// Thread-safety: an Ops belongs to the frame loop; not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/image/image.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::gui {

enum class ShapeKind : std::uint8_t { kRect, kRoundedRect, kEllipse, kPath };

// A clip or fill outline in local coordinates. Radii run NW, NE, SE, SW.
struct Shape {
  ShapeKind Kind = ShapeKind::kRect;
  RectF Bounds;
  float Radii[4] = {0, 0, 0, 0};
  // A path's commands in its Ops (kPath only).
  std::uint32_t PathBegin = 0;
  std::uint32_t PathEnd = 0;
};

Shape RectShape(const RectF& r);
Shape RectShape(const Rect& r);
// Radii are clamped to half the shorter side; negative ones become 0.
Shape RoundedRectShape(const RectF& r, float nw, float ne, float se, float sw);
Shape RoundedRectShape(const RectF& r, float radius);
Shape EllipseShape(const RectF& r);

struct PathCommand {
  enum Verb : std::uint8_t { kMove, kLine, kCubic, kClose } Verb = kMove;
  PointF P[3];
};

class Ops;
class ShapedText;

// Builds a path into an Ops: MoveTo, LineTo, CubicTo, Close, then End.
class Path {
 public:
  explicit Path(Ops& ops);
  Path& MoveTo(PointF p);
  Path& LineTo(PointF p);
  Path& CubicTo(PointF c1, PointF c2, PointF to);
  // A circular arc around `centre` from angle a0 to a1 (radians, clockwise
  // on screen), joined to the current point by a line.
  Path& ArcTo(PointF centre, float radius, float a0, float a1);
  Path& Close();
  Shape End();

 private:
  Ops* ops_;
  std::uint32_t begin_;
  bool hasPoint_ = false;
  RectF bounds_;
  void Grow(PointF p);
};

// Decoded pixels premultiplied once, shared by every frame that draws them.
struct PremulImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;  // RGBA premultiplied, Width * 4 a row
};
using ImageRef = std::shared_ptr<const PremulImage>;
ImageRef MakeImage(const base::Image& image);

enum class ImageFilter : std::uint8_t { kSmooth, kNearest };

// Accessibility roles of an area (our stand-in for the platform's).
enum class Role : std::uint8_t { kNone, kButton, kCheckBox, kSwitch, kEditor, kLink, kImage, kTab };

enum class Cursor : std::uint8_t { kDefault, kPointer, kText, kGrab };

// What an input area takes.
enum AreaFilter : std::uint8_t {
  kTakePress = 1 << 0,     // press, drag, release
  kTakeHover = 1 << 1,     // enter and leave
  kTakeScrollX = 1 << 2,   // horizontal wheel
  kTakeScrollY = 1 << 3,   // vertical wheel
  kTakeFocus = 1 << 4,     // Tab order and focus requests
  kTakeActivate = 1 << 5,  // Enter and Space while focused
  kTakeText = 1 << 6,      // typed text while focused (an editor)
  // The focus and the typed text when the focused area takes no text, so a
  // barcode scanner's code lands in the screen's scan field.
  kTakeStrayText = 1 << 7,
};

using Tag = const void*;

enum Modifiers : std::uint8_t {
  kModNone = 0,
  kModCtrl = 1 << 0,
  kModCommand = 1 << 1,  // never set by a Linux keyboard; tests inject it
  kModShift = 1 << 2,
  kModAlt = 1 << 3,
  kModSuper = 1 << 4,
};
inline constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return Modifiers(std::uint8_t(a) | std::uint8_t(b));
}

enum class KeyState : std::uint8_t { kPress, kRelease };

// Names `Name` with modifiers: every Required one held, nothing held beyond
// Required and Optional.
struct KeyFilter {
  std::string Name;
  Modifiers Required = kModNone;
  Modifiers Optional = kModNone;
  // Releases are seen only by filters that ask for them.
  bool Releases = false;
};

struct AreaSpec {
  gui::Tag Tag = nullptr;
  std::uint8_t Filters = 0;
  gui::Cursor Cursor = gui::Cursor::kDefault;
  // Keys the area takes while it has the focus (an editor's text keys).
  std::vector<KeyFilter> Keys;
};

enum class OpKind : std::uint8_t {
  kPushTransform,
  kPopTransform,
  kPushClip,
  kPopClip,
  kFill,
  kPaint,
  kStroke,
  kImage,
  kSemantics,
  kPushArea,
  kPopArea,
  kMacro,
  kCall,
  kDefer,
  kText,
};

struct Op {
  OpKind Kind = OpKind::kPaint;
  ImageFilter Filter = ImageFilter::kSmooth;
  gui::Role Role = gui::Role::kNone;
  gui::Color Color;
  float Width = 0;
  Affine Transform;
  gui::Shape Shape;
  // Per kind: a macro's end, a call's range, an image, a string or an area.
  std::uint32_t A = 0;
  std::uint32_t B = 0;
};

class CallOp;

// A fill shown for Half from From, hidden for the next Half, and so on; seen
// at the frame's time unless the painter paints at a later one.
struct Blink {
  Time From;
  Duration Half;
  Time Recorded;
};

class Ops {
 public:
  // Forgets the operations, keeping the memory.
  void Reset();

  // Starts a recording; Stop of the returned Macro ends it.
  class Macro Record();

  const std::vector<Op>& List() const { return ops_; }
  const std::vector<PathCommand>& Paths() const { return paths_; }
  const std::vector<ImageRef>& Images() const { return images_; }
  // Shaped texts, by a kText op's A.
  const std::vector<std::shared_ptr<const ShapedText>>& Texts() const { return texts_; }
  const std::string& String(std::uint32_t i) const { return strings_[i]; }
  const AreaSpec& Area(std::uint32_t i) const { return areas_[i]; }

  // Low level: appends one operation; the helpers below are the interface.
  void Add(const Op& op) { ops_.push_back(op); }
  std::uint32_t AddImage(ImageRef image);
  std::uint32_t AddText(std::shared_ptr<const ShapedText> text);
  std::uint32_t AddString(std::string_view s);
  std::uint32_t AddArea(const AreaSpec& spec);
  std::vector<PathCommand>& PathStore() { return paths_; }
  std::vector<Op>& Mutable() { return ops_; }

  // A blinking fill's schedule, by a kFill op's B (0: none).
  std::uint32_t AddBlink(const Blink& b);
  // Paints the frame as it looks at t (its blinks), without a new layout.
  void PaintAt(Time t) { paintAt_ = t; }
  // Whether op is drawn at the paint time.
  bool Shown(const Op& op) const;
  // When a blink next changes, from the paint time.
  std::optional<Time> NextBlinkChange() const;

 private:
  std::vector<Op> ops_;
  std::vector<PathCommand> paths_;
  std::vector<ImageRef> images_;
  std::vector<std::shared_ptr<const ShapedText>> texts_;
  std::vector<std::string> strings_;
  std::size_t stringsUsed_ = 0;
  std::vector<AreaSpec> areas_;
  std::size_t areasUsed_ = 0;
  std::vector<Blink> blinks_;
  std::optional<Time> paintAt_;
};

// Replays a recording.
class CallOp {
 public:
  CallOp() = default;
  // Runs the recording here, at the current transform and clip.
  void Add(Ops& ops) const;
  bool Empty() const { return end_ <= begin_; }

 private:
  friend class Macro;
  friend void Defer(Ops& ops, const CallOp& call);
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

class Macro {
 public:
  CallOp Stop();

 private:
  friend class Ops;
  Ops* ops_ = nullptr;
  std::uint32_t at_ = 0;
};

// Paints the recording after everything else in the frame.
void Defer(Ops& ops, const CallOp& call);

// Pops what a Push... pushed. Pops must nest.
class [[nodiscard]] OpStack {
 public:
  OpStack(Ops& ops, OpKind pop) : ops_(&ops), pop_(pop) {}
  void Pop();

 private:
  Ops* ops_;
  OpKind pop_;
};

OpStack PushOffset(Ops& ops, Point offset);
OpStack PushTransform(Ops& ops, const Affine& t);
OpStack PushClip(Ops& ops, const Shape& clip);
// An input area over `rect` (local) for spec.Tag; areas pushed inside it are
// enclosed by it (they hover together).
OpStack PushArea(Ops& ops, const Rect& rect, const AreaSpec& spec);

void FillShape(Ops& ops, Color color, const Shape& shape);
// A fill that blinks on its own, repainted without a layout.
void BlinkFill(Ops& ops, Color color, const Shape& shape, const Blink& blink);
// Fills the current clip (the whole frame without one).
void PaintColor(Ops& ops, Color color);
void StrokeShape(Ops& ops, Color color, float width, const Shape& shape);
void DrawImage(Ops& ops, const ImageRef& image, const RectF& dst,
               ImageFilter filter = ImageFilter::kSmooth);
// Describes the enclosing area (or the current place) to assistive tools.
void Semantics(Ops& ops, Role role, std::string_view description);

}  // namespace viza::ui::gui
