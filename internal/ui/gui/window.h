// The application and its window: the process's Qt application on the main
// thread, and a window whose frames run there too.
//
// A frame applies the closures posted since the last one, in posting order,
// lays out the owner's frame at the window's size in device pixels, paints
// it into the backing store, flushes it, and arms one timer for the earliest
// redraw asked for. Continuous requests ride Qt's update requests, so a
// widget that asks for the next frame on every frame never spins the loop.
// A blink (a caret) is painted again from the last frame's operations at its
// toggles, without a layout.
//
// Once the window closes (by the user, by Close, or by the owner dropping
// it) posts and redraw requests are dropped, and the owner hears exactly one
// DestroyEvent. Close also drops what was posted and not yet run: closures
// holding screen objects must not outlive the screens' shutdown.
//
// Thread-safety: App::New, Window::New, the destructors and the getters
// marked "main thread" belong to the main thread. App::Post,
// App::QuitMainLoop, App::OnDisplayLost and every Window request (Post, Invalidate,
// InvalidateAt, the Set* calls, Raise, Close) may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::gui {

class App {
 public:
  // Makes the process's application on the main thread, once: the empty
  // font configuration first, then the application, then the 18 faces. A
  // display that cannot be opened is an error, not the end of the process.
  static base::Result<std::unique_ptr<App>> New();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shaper of the embedded faces.
  const std::shared_ptr<gui::Shaper>& Shaper() const { return shaper_; }
  // The desktop's clipboard, for editors (main thread).
  gui::Clipboard& Clipboard();

  // Blocks the main thread in the event loop until QuitMainLoop; a quit
  // asked for before the loop runs ends it as soon as it starts.
  void RunMainLoop();
  void QuitMainLoop();
  // Runs fn on the main thread, after the events already waiting.
  void Post(std::function<void()> fn);
  // Whether the caller is the main thread.
  static bool OnMainThread();

  // What ends the process when the connection to the display breaks, in
  // place of the toolkit's exit(), whose handlers would tear the toolkit
  // down under threads still using it. fn runs on the thread that found the
  // break (the main thread) with the toolkit's words for it, and is meant to
  // end the process; when it returns, or none is set, the process ends at
  // once with status 1. Any thread.
  void OnDisplayLost(std::function<void(std::string_view why)> fn);

  // Handles events until pred holds or `bound` passes; whether it holds.
  // For tests, on the main thread.
  bool ProcessEventsUntil(const std::function<bool()>& pred, Duration bound);

 private:
  struct Impl;
  App(std::unique_ptr<Impl> impl, std::shared_ptr<gui::Shaper> shaper);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<gui::Shaper> shaper_;
};

enum class WindowMode : std::uint8_t { kWindowed, kMaximized, kMinimized };

// The window's size (dp), mode or focus changed.
struct ConfigEvent {
  PointF Size;
  WindowMode Mode = WindowMode::kWindowed;
  bool Focused = false;
};
// The window is gone; nothing follows.
struct DestroyEvent {};
using WindowEvent = std::variant<ConfigEvent, DestroyEvent>;

struct WindowOptions {
  std::string Title;
  // In dp; 0 leaves the platform's choice, a size below the minimum is
  // raised to it.
  PointF Size{1280, 800};
  PointF MinSize{0, 0};
  WindowMode Mode = WindowMode::kWindowed;
  // Laid under every frame.
  Color Background{255, 255, 255, 255};
  // A press lands only on a control that stood where it is this long
  // before it; zero lands every press.
  Duration PressSettle{0};
};

class Window final : public Frame {
 public:
  using FrameFunc = std::function<void(Context&)>;
  using EventFunc = std::function<void(const WindowEvent&)>;

  // Opens the window (main thread). `frame` and `events` run on the main
  // thread; `events` may be empty.
  static std::shared_ptr<Window> New(App& app, WindowOptions options, FrameFunc frame,
                                     EventFunc events);
  // Closes the window if it is still open (main thread).
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs fn on the main thread at the start of the next frame.
  void Post(std::function<void()> fn) override;
  void Invalidate() override;
  void InvalidateAt(Time t) override;

  void SetTitle(std::string title);
  void SetSize(PointF dp);
  void SetMinSize(PointF dp);
  void SetMode(WindowMode mode);
  // Shows the window, out of the minimised state, in front, with the focus.
  void Raise();
  // Drops what was posted, then closes the window.
  void Close();

  // Main thread.
  bool IsOpen() const;
  std::string Title() const;
  // Logical size in dp, and the device pixels per dp.
  PointF Size() const;
  PointF MinSize() const;
  float PixelRatio() const;
  WindowMode Mode() const;
  gui::Cursor Cursor() const;
  // Frames built so far.
  std::uint64_t Frames() const;
  // Repaints of the last frame without a layout (blinks) so far.
  std::uint64_t Repaints() const;
  // The platform window's id (an X window), 0 once closed.
  std::uint64_t NativeId() const;

  struct Shared;
  explicit Window(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace viza::ui::gui
