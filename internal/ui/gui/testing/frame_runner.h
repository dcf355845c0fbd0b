// A headless frame runner for tests of widgets and screens: a window size, a
// metric and an injected clock; synthetic pointer and key events routed as
// the window routes them; queries over the recorded operations; the frame
// painted into an image.
//
// Thread-safety: one test thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/frame_mark.h"
#include "internal/base/image/image.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui::testing {

// Makes the process's QGuiApplication on Qt's offscreen platform, once.
// Linking viza_gui_testenv does this before any test runs.
void EnsureGuiApplication();

// For a screen's task runner: runs the work at once on the calling thread,
// as a task's work, not the frame's (which must not block on the store).
inline void RunInPlace(std::string /*name*/, std::function<void()> fn) {
  base::OffFrameScope task;
  fn();
}

// The built-in faces, shaped once for the process, after EnsureGuiApplication.
// Aborts when they cannot be loaded: the build itself is broken.
std::shared_ptr<Shaper> EmbeddedShaper();

struct FillRecord {
  gui::Color Color;
  // In window pixels, clipped.
  RectF Bounds;
  ShapeKind Kind = ShapeKind::kRect;
  float Radii[4] = {0, 0, 0, 0};
  bool Deferred = false;
  // A paint of the whole clip (a window's background, a dialog's scrim).
  bool Paint = false;
  // Its place in paint order among the frame's fills and texts.
  int Order = 0;
};

struct StrokeRecord {
  gui::Color Color;
  RectF Bounds;
  float Width = 0;
};

struct ImageRecord {
  RectF Bounds;
  ImageFilter Filter = ImageFilter::kSmooth;
  int Width = 0;
  int Height = 0;
};

struct SemanticsRecord {
  gui::Role Role = gui::Role::kNone;
  std::string Description;
  // The enclosing area's tag, or nullptr.
  gui::Tag Tag = nullptr;
};

struct TextRecord {
  std::string Text;
  // The families of its glyph runs, in order, without repeats.
  std::vector<std::string> Families;
  int PixelSize = 0;
  int Weight = 0;
  gui::Color Color;
  // In window pixels.
  RectF Bounds;
  // The bounding box of the clips it is drawn in, in window pixels.
  RectF Clip;
  bool Deferred = false;
  // Its place in paint order among the frame's fills and texts.
  int Order = 0;
  // The laid-out text: its lines and where each character fell.
  TextRef Shaped;
};

// The text runs of a frame's operations, in paint order (a real window's
// frame, read in its frame function).
std::vector<TextRecord> TextsOf(const gui::Ops& ops);

class FrameRunner {
 public:
  explicit FrameRunner(Point size, gui::Metric metric = {});

  Time Now() const { return now_; }
  void Advance(Duration d) { now_ += d; }
  Point Size() const { return size_; }
  void Resize(Point size) { size_ = size; }

  // Lays out one frame at exactly the window size and returns its size.
  Dimensions Frame(WidgetRef widget);

  // Input, in window pixels, routed against the last frame.
  void Move(PointF p, Modifiers m = kModNone) { router_.PointerMove(p, m); }
  void Press(PointF p, Modifiers m = kModNone) { router_.PointerPress(p, m); }
  void Release(PointF p, Modifiers m = kModNone) { router_.PointerRelease(p, m); }
  void Click(PointF p) {
    Press(p);
    Release(p);
  }
  void Wheel(PointF p, PointF delta) { router_.Wheel(p, delta); }
  void Leave() { router_.PointerLeave(); }
  void Key(std::string_view name, Modifiers m = kModNone);
  void KeyRelease(std::string_view name, Modifiers m = kModNone);
  // Text typed into the focused area; Compose sends an input method's
  // composition in progress.
  void Type(std::string_view text) { router_.Text({std::string(text), {}}); }
  void Compose(std::string_view preedit) { router_.Text({{}, std::string(preedit)}); }

  // Presses land only on areas that stood still `settle` long on the
  // runner's clock, as the till's window has them.
  void GuardPresses(Duration settle) {
    router_.GuardPresses(settle, [this] { return now_; });
  }

  Router& Input() { return router_; }
  const gui::Ops& Ops() const { return ops_; }
  // The last frame's ops, to paint them at another time (Ops::PaintAt).
  gui::Ops& Ops() { return ops_; }
  std::optional<Time> RedrawAt() const { return router_.RedrawAt(); }
  gui::Cursor Cursor() const { return router_.Cursor(); }

  // What the last frame recorded, in paint order.
  std::vector<FillRecord> Fills() const;
  std::vector<FillRecord> FillsOf(gui::Color c) const;
  std::vector<StrokeRecord> Strokes() const;
  std::vector<ImageRecord> Images() const;
  std::vector<SemanticsRecord> Semantics() const;
  std::vector<TextRecord> Texts() const;
  std::span<const Router::AreaInfo> Areas() const { return router_.Areas(); }
  // Where each area that takes a press lies, by its tag, for tests that a
  // change on screen moves no control. Scrollbar thumbs are left out: they
  // change length with the page.
  std::map<Tag, RectF> PressPlaces() const;
  // The operations the frame runs (recordings not called are not counted).
  int OpCount() const;

  // The last frame painted over `background`.
  base::Image Paint(gui::Color background = {}) const;
  base::Status WritePNG(const std::string& path, gui::Color background = {}) const;

 private:
  Point size_;
  gui::Metric metric_;
  Time now_;
  gui::Ops ops_;
  Router router_;
};

}  // namespace viza::ui::gui::testing
