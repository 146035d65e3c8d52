// The desktop's top-level windows, read over XCB: every request answers with
// its own error, so a window that vanishes mid-listing needs no process-wide
// error handler (Xlib's would race with the launcher window's thread).

#include <fcntl.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/hold_window.hpp"

namespace orbel::platform {
namespace {

constexpr std::uint32_t kDefaultDpi = 96;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// XCB allocates replies with malloc and leaves them to the caller, so they are released with free.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Owns the connection for one listing or query; `root` and the size in pixels belong to the screen
// the display name selects.
struct Desktop {
  Connection connection;
  xcb_window_t root = 0;
  std::int32_t width = 0, height = 0;
  xcb_connection_t* c() const { return connection.get(); }
};

std::optional<Desktop> open_desktop() {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  // xcb_connect reports failure through an error state in the connection it returns, so a test for
  // null alone would miss it.
  if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
  // Children started by other threads while this connection is open must
  // not inherit it.
  ::fcntl(xcb_get_file_descriptor(c.get()), F_SETFD, FD_CLOEXEC);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // The iterator can only step, so it walks to the chosen screen. A number past the last screen
  // runs `rem` down to 0 and counts as no desktop.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  Desktop d;
  d.root = it.data->root;
  d.width = it.data->width_in_pixels;
  d.height = it.data->height_in_pixels;
  d.connection = std::move(c);
  return d;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  // The 1 asks for an existing atom only. A name nobody has interned comes back as XCB_ATOM_NONE,
  // for which `items` returns an empty list, so an unsupported property reads like an empty one.
  auto reply = owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A property of 32-bit items (windows, cardinals, atoms).
std::vector<std::uint32_t> items(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return {};
  auto reply = owned(xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 65536), nullptr));
  // An absent property answers with format 0. One of another type answers without a value, so it
  // ends up as an empty list too.
  if (!reply || reply->format != 32) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes: 12 bytes are three items. The items are copied because the reply is
  // freed on return.
  return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

bool has(const std::vector<std::uint32_t>& list, xcb_atom_t item) {
  for (std::uint32_t x : list) {
    if (x == item) return true;
  }
  return false;
}

std::uint32_t window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
  auto pid = items(c, w, pid_atom, XCB_ATOM_CARDINAL);
  return pid.empty() ? 0 : pid.front();
}

// Xft.dpi from the root's resource string, as the launcher window reads it.
std::uint32_t desktop_dpi(const Desktop& d) {
  auto reply = owned(xcb_get_property_reply(
      d.c(), xcb_get_property(d.c(), 0, d.root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr));
  if (!reply) return kDefaultDpi;
  // The property's bytes carry no terminating zero, which strtod needs, so they are copied into a
  // string first.
  const std::string text(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  const std::size_t at = text.find("Xft.dpi:");
  if (at == std::string::npos) return kDefaultDpi;
  // Skips the eight characters of the key; strtod passes over the blanks after it. "Xft.dpi:\t120"
  // gives 120, and text that is no number gives 0, which the range check turns into the default.
  const double dpi = std::strtod(text.c_str() + at + 8, nullptr);
  return dpi >= 1 && dpi < 10'000 ? static_cast<std::uint32_t>(dpi) : kDefaultDpi;
}

// The stacking order from the bottom up: the window manager's list, else the
// root's children without the override-redirect ones.
std::vector<xcb_window_t> stacking_order(const Desktop& d) {
  std::vector<xcb_window_t> order = items(d.c(), d.root, atom(d.c(), "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  // An empty list also stands for a window manager that does not publish one, so the tree is asked
  // instead.
  if (!order.empty()) return order;
  auto tree = owned(xcb_query_tree_reply(d.c(), xcb_query_tree(d.c(), d.root), nullptr));
  if (!tree) return order;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    auto attributes =
        owned(xcb_get_window_attributes_reply(d.c(), xcb_get_window_attributes(d.c(), children[i]), nullptr));
    // A child destroyed since the tree was read has no attributes and is left out.
    if (attributes && !attributes->override_redirect) order.push_back(children[i]);
  }
  return order;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
  std::optional<Desktop> desktop = open_desktop();
  if (!desktop) return {};
  xcb_connection_t* c = desktop->c();
  const std::uint32_t dpi = desktop_dpi(*desktop);
  // Each atom costs a round trip to the server, so they are looked up once before the loop and not
  // per window.
  const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");
  const xcb_atom_t state_atom = atom(c, "_NET_WM_STATE");
  const xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
  const xcb_atom_t max_v = atom(c, "_NET_WM_STATE_MAXIMIZED_VERT");
  const xcb_atom_t max_h = atom(c, "_NET_WM_STATE_MAXIMIZED_HORZ");
  const xcb_atom_t type_atom = atom(c, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t wm_state = atom(c, "WM_STATE");
  const xcb_atom_t tool_types[] = {
      atom(c, "_NET_WM_WINDOW_TYPE_UTILITY"),    atom(c, "_NET_WM_WINDOW_TYPE_TOOLBAR"),
      atom(c, "_NET_WM_WINDOW_TYPE_MENU"),       atom(c, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
      atom(c, "_NET_WM_WINDOW_TYPE_POPUP_MENU"), atom(c, "_NET_WM_WINDOW_TYPE_TOOLTIP")};
  constexpr std::uint32_t kIconicState = 3;
  const std::vector<std::uint32_t> work = items(c, desktop->root, atom(c, "_NET_WORKAREA"), XCB_ATOM_CARDINAL);

  const std::vector<xcb_window_t> order = stacking_order(*desktop);
  std::vector<TopLevelWindow> windows;
  // `order` runs from the bottom up and is walked backwards, so the result starts with the topmost
  // window.
  for (std::size_t i = order.size(); i-- > 0;) {
    const xcb_window_t w = order[i];
    auto attributes = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    // The geometry's own position is relative to the parent, which may be a window manager's
    // frame. Translating the window's corner (0, 0) to the root gives its place on the screen.
    auto origin = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, desktop->root, 0, 0), nullptr));
    // Gone since the listing, or its place on the screen can't be read.
    if (!attributes || !geometry || !origin) continue;
    TopLevelWindow info;
    info.id = w;
    // The next window up in the stacking order, 0 for the topmost. For {10, 20, 30}, 30 comes
    // first with 0, then 20 with 30. The neighbour is named even if it was itself skipped as gone.
    info.above = i + 1 < order.size() ? order[i + 1] : 0;
    info.dpi = dpi;
    info.pid = window_pid(c, w, pid_atom);
    // Viewable means that the window and all its ancestors are mapped; a mapped window inside an
    // unmapped frame is not visible.
    info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    const auto states = items(c, w, state_atom, XCB_ATOM_ATOM);
    // WM_STATE is both the property's name and its type, hence the same atom twice. Its first item
    // is the state.
    const auto icccm = items(c, w, wm_state, wm_state);
    info.minimized = has(states, hidden) || (!icccm.empty() && icccm.front() == kIconicState);
    // Maximized in one direction only does not count.
    info.maximized = has(states, max_v) && has(states, max_h);
    const auto owner = items(c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    info.owned = !owner.empty() && owner.front() != 0;
    const auto types = items(c, w, type_atom, XCB_ATOM_ATOM);
    // A window may list several types; one tool type among them is enough.
    for (xcb_atom_t tool : tool_types) info.tool = info.tool || has(types, tool);
    info.left = origin->dst_x;
    info.top = origin->dst_y;
    info.right = info.left + geometry->width;
    info.bottom = info.top + geometry->height;
    const bool fills_screen =
        info.left == 0 && info.top == 0 && geometry->width == desktop->width && geometry->height == desktop->height;
    // The first four items are x, y, width and height. With {0, 40, 1920, 1040}, a window at (0,
    // 40) of 1920 by 1040 fills the work area, though not a screen of 1920 by 1080.
    const bool fills_work = work.size() >= 4 && info.left == static_cast<std::int32_t>(work[0]) &&
                            info.top == static_cast<std::int32_t>(work[1]) && geometry->width == work[2] &&
                            geometry->height == work[3];
    info.fills_monitor = fills_screen || fills_work;
    windows.push_back(info);
  }
  return windows;
}

std::uint32_t foreground_window_pid() {
  std::optional<Desktop> desktop = open_desktop();
  if (!desktop) return 0;
  const auto active = items(desktop->c(), desktop->root, atom(desktop->c(), "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  // The property can hold window 0 when nothing is active; that gives 0, as does a window without
  // a process id.
  if (active.empty() || active.front() == 0) return 0;
  return window_pid(desktop->c(), active.front(), atom(desktop->c(), "_NET_WM_PID"));
}

}  // namespace orbel::platform
