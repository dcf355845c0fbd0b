// Tests of the real window: an Xvfb server of the test binary's own on a
// free display, the process's App on it, and the window's pixels as the X
// server holds them.
//
// Linking viza_gui_xvfbenv starts the server and makes the App (on Qt's xcb
// platform) before the first test; TearDown ends both.
//
// Thread-safety: the test's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/ui/gui/window.h"

namespace viza::ui::gui::testing {

// The process's one toolkit application, on an Xvfb server of its own
// started the first time it is asked for (DISPLAY then names it), for
// benchmarks that need a real X window. Aborts when either cannot start.
App& AppOnOwnXvfb();

class Xvfb {
 public:
  // Starts `Xvfb -displayfd` with one screen of `screen` pixels and waits
  // (bounded) until it names its display.
  static base::Result<std::unique_ptr<Xvfb>> Start(Point screen = {2560, 1600});
  // Ends the server and reaps it.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& Display() const { return display_; }
  int Pid() const { return pid_; }

 private:
  Xvfb(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_;
  std::string display_;
};

// What a window manager's close button does: the top-level window titled
// `title` on `display` is asked to close (WM_DELETE_WINDOW). Fails when no
// such window is there.
base::Status AskToClose(const std::string& display, const std::string& title);
// What any other X client may do: the top-level window titled `title` on
// `display` is destroyed outright. Fails when no such window is there.
base::Status DestroyWindow(const std::string& display, const std::string& title);

// What a keyboard does to the top-level window titled `title` on `display`,
// also one of another process: each X11 keysym (a Latin-1 character is its
// own) pressed and released, with Shift for a keysym on a key's shifted
// level and no other modifier. Fails when no such window is there or a key has no
// keycode. `sending`, when given, runs once the window and the keycodes are
// found, just before the first event goes out: a latency measured from it
// leaves out the look-ups.
base::Status TypeKeys(const std::string& display, const std::string& title,
                      const std::vector<std::uint32_t>& keysyms,
                      const std::function<void()>& sending = {});

// A press and release of the first mouse button at (x, y) of the top-level
// window titled `title`, in its pixels; `sending` as for TypeKeys.
base::Status Click(const std::string& display, const std::string& title, int x, int y,
                   const std::function<void()>& sending = {});

// `notches` turns of the mouse wheel with the pointer moved to (x, y) of
// the top-level window titled `title`, towards the bottom when positive; the
// pointer stays there.
base::Status Scroll(const std::string& display, const std::string& title, int x, int y,
                    int notches);

// The pixels of the top-level window titled `title`, as the X server holds
// them, opaque RGBA.
base::Result<base::Image> GrabTopLevel(const std::string& display, const std::string& title);

// From a key typed to the top-level window titled `title` to the first
// change the X server holds in the window's rows [y0, y1): the rows are read
// just before the key goes out and then again and again on a connection of
// this call's own until they differ, so the time includes one read's round
// trip. Fails when nothing changed within `bound`.
base::Result<std::chrono::nanoseconds> KeyToChangedRows(const std::string& display,
                                                        const std::string& title,
                                                        std::uint32_t keysym, int y0, int y1,
                                                        std::chrono::milliseconds bound);

// A stand-in for a desktop's tray host: while it lives it owns the tray
// selection of the display's first screen, so the desktop has a tray host.
class TrayHost {
 public:
  static base::Result<std::unique_ptr<TrayHost>> Claim(const std::string& display);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

 private:
  explicit TrayHost(void* connection) : connection_(connection) {}
  void* connection_;
};

// The App and the server of a binary that links viza_gui_xvfbenv.
App& XvfbApp();
const Xvfb& XvfbServer();

// The window's pixels read back from the X server (not repainted), opaque
// RGBA; fails for a window that is gone or not mapped.
base::Result<base::Image> GrabWindow(const Window& window);
base::Status WriteWindowPNG(const Window& window, const std::string& path);

}  // namespace viza::ui::gui::testing
