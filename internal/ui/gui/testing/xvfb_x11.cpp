/*
 * Acts on windows from outside, as a separate X client. Each window call opens a connection of its
 * own, finds the window by title among the root's children, does its work and hangs up on return.
 * Requests are buffered and sent without waiting, so calls that only send finish with Sync. Keys
 * and clicks are sent straight to the window as events, while the wheel goes through the server's
 * test extension. TrayHost instead keeps its connection for as long as it lives.
 */
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::testing {

namespace {

// xcb hands out replies from malloc, to be released with free. A null reply means the request
// failed; the calls here pass no place for the error, so its details are dropped.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom when it does not exist, so NONE comes back only when
// the request itself failed.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name),
                            nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The length is counted in 4-byte units, so at most 4096 bytes are read and a longer title cannot
// match in full. The value has no terminating zero, hence the explicit length. A property that is
// not set gives an empty string.
std::string Name(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                             nullptr),
      &std::free);
  if (!r) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     std::size_t(xcb_get_property_value_length(r.get())));
}

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

base::Result<Connection> Connect(const std::string& display) {
  Connection c(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  // xcb_connect returns an object even on failure, and that too must be disconnected; the
  // Connection does so on this return.
  if (xcb_connection_has_error(c.get()) != 0) return base::Error("cannot open display " + display);
  return c;
}

// The root of the first screen, whatever screen the display name asks for.
xcb_window_t Root(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// Looks at direct children of the root only, so a window that a window manager has put inside a
// frame is not found. The server lists children from the bottom of the stack up, so of two windows
// with the same title the lower one is returned.
base::Result<xcb_window_t> FindTopLevel(xcb_connection_t* c, const std::string& display,
                                        const std::string& title) {
  xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, Root(c)), nullptr),
                                     &std::free);
  if (!tree) return base::Error("cannot list the windows of " + display);
  xcb_window_t* children = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    xcb_window_t w = children[i];
    // The older WM_NAME is the fallback for windows that do not set the first property. A window
    // that goes away during the search reads as an empty name and is passed over, unless the title
    // sought is empty.
    if (Name(c, w, netName) == title || Name(c, w, XCB_ATOM_WM_NAME) == title) return w;
  }
  return base::Error("no window titled \"" + title + "\" on " + display);
}

// A round trip: the server has handled what was sent before we hang up.
void Sync(xcb_connection_t* c) {
  // The reply's content does not matter, only that the server answers requests of one connection
  // in order. A broken connection gives null, which free accepts.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

// Only delivers the request: the window's owner decides what to do, so the window may still be
// there on return.
base::Status AskToClose(const std::string& display, const std::string& title) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  // Format 32 has the receiver read the data as 32-bit values: the protocol's atom first, then the
  // time.
  ev.format = 32;
  ev.window = w;
  ev.type = Atom(c.get(), "WM_PROTOCOLS");
  ev.data.data32[0] = Atom(c.get(), "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers to the client that created the window, whatever
  // events it selected.
  xcb_send_event(c.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  Sync(c.get());
  return {};
}

base::Status DestroyWindow(const std::string& display, const std::string& title) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  // Sent unchecked: if the window goes away after the search, the server's error is not reported.
  xcb_destroy_window(c.get(), w);
  Sync(c.get());
  return {};
}

// Works in two passes: each keysym is first turned into a keycode, and only then are events sent.
// One keysym without a keycode therefore fails the call before anything is typed.
base::Status TypeKeys(const std::string& display, const std::string& title,
                      const std::vector<std::uint32_t>& keysyms,
                      const std::function<void()>& sending) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  // Both ends count: keycodes 8 to 255 make 248.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(
          c.get(), xcb_get_keyboard_mapping(c.get(), setup->min_keycode, std::uint8_t(count)),
          nullptr),
      &std::free);
  if (!map) return base::Error("cannot read the keyboard mapping of " + display);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  // The table holds this many keysyms per keycode, one keycode after another. With 4 per keycode,
  // the shifted keysym of the third keycode is at 2 * 4 + 1 = 9.
  const int per = map->keysyms_per_keycode;
  // A keysym in a keycode's second column is typed with Shift held, as "@"
  // is on most layouts.
  auto keycodeOf = [&](std::uint32_t sym) -> std::pair<int, bool> {
    // Columns form the outer loop so that a key typing the keysym without Shift, anywhere on the
    // keyboard, wins over one that needs it.
    for (int col = 0; col < per; ++col) {
      for (int k = 0; k < count; ++k) {
        if (syms[k * per + col] == sym) return {setup->min_keycode + k, col == 1};
      }
    }
    // X keycodes start at 8, so 0 can stand for "not found".
    return {0, false};
  };
  std::vector<std::pair<int, bool>> codes;
  for (std::uint32_t sym : keysyms) {
    codes.push_back(keycodeOf(sym));
    if (codes.back().first == 0) {
      return base::Error("no keycode types keysym " + std::to_string(sym));
    }
  }
  if (sending) sending();
  for (auto [code, shifted] : codes) {
    for (std::uint8_t type : {std::uint8_t(XCB_KEY_PRESS), std::uint8_t(XCB_KEY_RELEASE)}) {
      xcb_key_press_event_t ev{};
      ev.response_type = type;
      ev.detail = xcb_keycode_t(code);
      // Shift is only stated in the event's modifier state; no press of a Shift key is sent.
      ev.state = shifted ? std::uint16_t(XCB_MOD_MASK_SHIFT) : std::uint16_t(0);
      ev.time = XCB_CURRENT_TIME;
      ev.root = Root(c.get());
      ev.event = w;
      ev.child = XCB_NONE;
      ev.event_x = 1;
      ev.event_y = 1;
      ev.same_screen = 1;
      // No event mask: the event goes to the client that made the window.
      xcb_send_event(c.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    }
  }
  // Without this round trip, events still in the output buffer could be lost when the connection
  // closes.
  Sync(c.get());
  return {};
}

// Sends the events to the top-level window itself, with the position given in its pixels. The
// pointer does not move, unlike in Scroll.
base::Status Click(const std::string& display, const std::string& title, int x, int y,
                   const std::function<void()>& sending) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  if (sending) sending();
  for (std::uint8_t type : {std::uint8_t(XCB_BUTTON_PRESS), std::uint8_t(XCB_BUTTON_RELEASE)}) {
    xcb_button_press_event_t ev{};
    ev.response_type = type;
    ev.detail = 1;
    ev.time = XCB_CURRENT_TIME;
    ev.root = Root(c.get());
    ev.event = w;
    ev.child = XCB_NONE;
    // The protocol carries positions as signed 16-bit numbers.
    ev.event_x = std::int16_t(x);
    ev.event_y = std::int16_t(y);
    ev.root_x = std::int16_t(x);
    ev.root_y = std::int16_t(y);
    // A release names the button held until then.
    ev.state = type == XCB_BUTTON_RELEASE ? std::uint16_t(XCB_BUTTON_MASK_1) : 0;
    ev.same_screen = 1;
    xcb_send_event(c.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  }
  Sync(c.get());
  return {};
}

// Uses two connections: its own reads the rows, while TypeKeys opens another to send the key. The
// first picture is taken in TypeKeys' callback, after its look-ups, so that neither they nor that
// read count in the time.
base::Result<std::chrono::nanoseconds> KeyToChangedRows(const std::string& display,
                                                        const std::string& title,
                                                        std::uint32_t keysym, int y0, int y1,
                                                        std::chrono::milliseconds bound) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), w), nullptr), &std::free);
  if (!geo) return base::Error("cannot read the window's size");
  // The end is clamped against the start already clamped, so a reversed range becomes empty. In a
  // window 600 high, rows 590 to 700 become 590 to 600, and rows 500 to 400 become 500 to 500,
  // which is refused.
  y0 = std::clamp(y0, 0, int(geo->height));
  y1 = std::clamp(y1, y0, int(geo->height));
  if (y1 == y0) return base::Error("no rows to watch");
  // Gives the raw bytes as the server sends them; they are only compared, so the pixel format does
  // not matter. An empty result stands for a failed read, as the range holds at least one row.
  auto rows = [&]() -> std::vector<std::uint8_t> {
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(
            c.get(),
            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, std::int16_t(y0), geo->width,
                          std::uint16_t(y1 - y0), ~0u),
            nullptr),
        &std::free);
    if (!img) return {};
    const std::uint8_t* data = xcb_get_image_data(img.get());
    return {data, data + xcb_get_image_data_length(img.get())};
  };
  using SteadyClock = std::chrono::steady_clock;
  std::vector<std::uint8_t> before;
  SteadyClock::time_point sent;
  // On return the server has handled the key, so the change may show in the very first read below;
  // the clock has run since before the key was sent.
  BASE_TRY(TypeKeys(display, title, {keysym}, [&] {
    before = rows();
    sent = SteadyClock::now();
  }));
  if (before.empty()) return base::Error("the window could not be read back");
  const SteadyClock::time_point end = sent + bound;
  for (;;) {
    std::vector<std::uint8_t> now = rows();
    // Taken after the read has finished, so that its round trip is counted.
    const SteadyClock::time_point seen = SteadyClock::now();
    if (now.empty()) return base::Error("the window could not be read back");
    // Tested before the limit: a change seen by a read that ended just past the bound still
    // counts.
    if (now != before) return seen - sent;
    if (seen >= end) return base::Error("the rows did not change");
    // Leaves the server free for the window's own requests.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

base::Status Scroll(const std::string& display, const std::string& title, int x, int y,
                    int notches) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  const xcb_window_t root = Root(c.get());
  // The faked motion needs a place on the root window: with the window at (100, 50), its point
  // (10, 20) is (110, 70).
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(
          c.get(), xcb_translate_coordinates(c.get(), w, root, std::int16_t(x), std::int16_t(y)),
          nullptr),
      &std::free);
  if (!at) return base::Error("cannot place (x, y) of the window on " + display);
  // The toolkit reads the wheel from the input extension's own events, which
  // a sent core event never makes: the server's test extension moves the
  // pointer and turns the wheel as a device would.
  Reply<xcb_test_get_version_reply_t> version(
      xcb_test_get_version_reply(c.get(), xcb_test_get_version(c.get(), 2, 2), nullptr),
      &std::free);
  if (!version) return base::Error("the X server " + display + " has no test extension");
  // For a motion, the 0 after the type makes the position absolute, not relative to where the
  // pointer is.
  xcb_test_fake_input(c.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, at->dst_x, at->dst_y,
                      0);
  // X11 reports a wheel notch as a press and release of button 4 (up) or 5.
  const std::uint8_t button = notches > 0 ? 5 : 4;
  // The sign has already chosen the button, so -3 gives three clicks of button 4; 0 only moves the
  // pointer.
  for (int n = 0; n < std::abs(notches); ++n) {
    for (std::uint8_t type : {std::uint8_t(XCB_BUTTON_PRESS), std::uint8_t(XCB_BUTTON_RELEASE)}) {
      // A button acts where the pointer is, so the position is left at zero; the motion must
      // therefore come first.
      xcb_test_fake_input(c.get(), type, button, XCB_CURRENT_TIME, root, 0, 0, 0);
    }
  }
  Sync(c.get());
  return {};
}

// Reads the size first, then the whole window in one request, and reorders its bytes into an
// image. The server refuses the read for a window that is not viewable, which gives the null reply
// tested below.
base::Result<base::Image> GrabTopLevel(const std::string& display, const std::string& title) {
  BASE_ASSIGN_OR_RETURN(Connection c, Connect(display));
  BASE_ASSIGN_OR_RETURN(xcb_window_t w, FindTopLevel(c.get(), display, title));
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), w), nullptr), &std::free);
  if (!geo) return base::Error("cannot read the window's size");
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(
          c.get(),
          xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geo->width, geo->height, ~0u),
          nullptr),
      &std::free);
  if (!img) return base::Error("the window could not be read back");
  const std::size_t pixels = std::size_t(geo->width) * geo->height;
  // Makes the loop below valid: it reads four bytes per pixel, so a 10 by 10 window must bring
  // exactly 400. Packed 24-bit and 16-bit data fail on length, shallow depths on the second test.
  if (std::size_t(xcb_get_image_data_length(img.get())) != pixels * 4 || img->depth < 24) {
    return base::Error("the window's pixels are not 32-bit");
  }
  const std::uint8_t* data = xcb_get_image_data(img.get());
  base::Image out;
  out.width = geo->width;
  out.height = geo->height;
  out.pixels.resize(pixels * 4);
  // 32-bit TrueColor on a little-endian server: blue, green, red, pad.
  for (std::size_t i = 0; i < pixels; ++i) {
    // The bytes 10 20 30 00 come out as 30 20 10 FF.
    out.pixels[i * 4] = data[i * 4 + 2];
    out.pixels[i * 4 + 1] = data[i * 4 + 1];
    out.pixels[i * 4 + 2] = data[i * 4];
    // The fourth byte is padding and may hold anything, so opacity is set here.
    out.pixels[i * 4 + 3] = 0xFF;
  }
  return out;
}

// A selection belongs to a window, and the window lives as long as its connection, so the returned
// object holds that connection open.
base::Result<std::unique_ptr<TrayHost>> TrayHost::Claim(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    // The connection is a bare pointer here, so each failing path must hang up by itself.
    xcb_disconnect(c);
    return base::Error("cannot open display " + display);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  // Never mapped and takes no drawing: it exists only to be named as the selection's owner. The
  // depth must be 0 for an input-only window, which is the value of the first constant.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S0");
  // This request has no reply, so the owner is asked for next: that confirms the claim and means
  // it stands before the caller goes on.
  xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  if (!owner || owner->owner != w) {
    xcb_disconnect(c);
    return base::Error("the tray selection is taken");
  }
  // From here the TrayHost owns the connection and closes it in its destructor.
  return std::unique_ptr<TrayHost>(new TrayHost(c));
}

// Hanging up gives the selection back.
TrayHost::~TrayHost() { xcb_disconnect(static_cast<xcb_connection_t*>(connection_)); }

}  // namespace viza::ui::gui::testing
