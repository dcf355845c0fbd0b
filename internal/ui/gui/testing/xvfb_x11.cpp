#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::testing {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name),
                            nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string Name(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                             nullptr),
      &std::free);
  if (!r) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     std::size_t(xcb_get_property_value_length(r.get())));
}

}  // namespace

namespace {

// Runs act on the top-level window titled `title`, then waits for the server
// to have handled it before hanging up.
base::Status WithWindow(const std::string& display, const std::string& title,
                        const std::function<void(xcb_connection_t*, xcb_window_t)>& act) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(c.get()) != 0) return base::Error("cannot open display " + display);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  xcb_atom_t netName = Atom(c.get(), "_NET_WM_NAME");
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), &std::free);
  if (!tree) return base::Error("cannot list the windows of " + display);
  xcb_window_t* children = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    xcb_window_t w = children[i];
    if (Name(c.get(), w, netName) != title && Name(c.get(), w, XCB_ATOM_WM_NAME) != title) continue;
    act(c.get(), w);
    // A round trip: the server has handled the request before we hang up.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return {};
  }
  return base::Error("no window titled \"" + title + "\" on " + display);
}

}  // namespace

base::Status AskToClose(const std::string& display, const std::string& title) {
  return WithWindow(display, title, [](xcb_connection_t* c, xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = Atom(c, "WM_PROTOCOLS");
    ev.data.data32[0] = Atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  });
}

base::Status DestroyWindow(const std::string& display, const std::string& title) {
  return WithWindow(display, title,
                    [](xcb_connection_t* c, xcb_window_t w) { xcb_destroy_window(c, w); });
}

base::Result<std::unique_ptr<TrayHost>> TrayHost::Claim(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return base::Error("cannot open display " + display);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S0");
  xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  if (!owner || owner->owner != w) {
    xcb_disconnect(c);
    return base::Error("the tray selection is taken");
  }
  return std::unique_ptr<TrayHost>(new TrayHost(c));
}

// Hanging up gives the selection back.
TrayHost::~TrayHost() { xcb_disconnect(static_cast<xcb_connection_t*>(connection_)); }

}  // namespace viza::ui::gui::testing
