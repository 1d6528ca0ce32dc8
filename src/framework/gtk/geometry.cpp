#include "framework/gtk/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#endif

namespace vk::framework::gtk {

std::int32_t to_physical(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

std::uint32_t to_physical_length(int logical, double scale) {
  return logical <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(logical * scale));
}

namespace {

#ifdef GDK_WINDOWING_X11
// Holds X errors of the calls made while it lives (a window may be gone by
// the time it is asked about). Main thread.
class XErrorTrap {
 public:
  explicit XErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~XErrorTrap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server's answers; false when one of the calls failed.
  bool succeeded() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_) == 0;
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};

// Four CARDINALs of a window's property (left, right, top, bottom for the
// frame extents); none when the property is absent or malformed.
std::optional<std::array<long, 4>> edge_property(GdkDisplay* gdk_display, Window window,
                                                 const char* name) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, window, gdk_x11_get_xatom_by_name_for_display(gdk_display, name),
                         0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  const std::unique_ptr<unsigned char, XFreeDeleter> held(data);
  if (status != Success || type != XA_CARDINAL || format != 32 || count != 4) return std::nullopt;
  std::array<long, 4> edges{};
  // Xlib hands 32-bit items over as longs.
  std::memcpy(edges.data(), data, sizeof edges);
  for (long& edge : edges) edge = std::clamp(edge, 0L, 1L << 16);
  return edges;
}

// A rectangle on the X server's root window, wide enough for the sums of
// its edges.
struct EdgeBox {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;

  [[nodiscard]] PhysicalPosition position() const {
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  }
  [[nodiscard]] PhysicalSize size() const {
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
};

enum class Towards : std::uint8_t { Inside, Outside };

// `box` with each of its sides moved by `edges` (left, right, top, bottom),
// none when there are none; moved inside it never comes out smaller than
// empty.
EdgeBox with_edges(const EdgeBox& box, const std::optional<std::array<long, 4>>& edges,
                   Towards towards) {
  if (!edges) return box;
  const long sign = towards == Towards::Outside ? 1 : -1;
  const auto [left, right, top, bottom] = *edges;
  return {box.x - sign * left, box.y - sign * top, std::max(0L, box.width + sign * (left + right)),
          std::max(0L, box.height + sign * (top + bottom))};
}

// A toplevel's client area and frame as the X server holds them. The client
// area leaves out the invisible margins of client-side decorations
// (_GTK_FRAME_EXTENTS); the frame is the window manager's
// (_NET_FRAME_EXTENTS), none without one. None off X11 or on an X error.
std::optional<ServerGeometry> x11_geometry(GdkWindow* surface) {
  if (!GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  GdkDisplay* gdk_display = gdk_window_get_display(surface);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window window = GDK_WINDOW_XID(surface);
  XErrorTrap trap(gdk_display);
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  const auto shadow = edge_property(gdk_display, window, "_GTK_FRAME_EXTENTS");
  const auto frame = edge_property(gdk_display, window, "_NET_FRAME_EXTENTS");
  if (!trap.succeeded()) return std::nullopt;
  const EdgeBox inner = with_edges({x, y, width, height}, shadow, Towards::Inside);
  const EdgeBox outer = with_edges(inner, frame, Towards::Outside);
  ServerGeometry geometry;
  geometry.inner_position = inner.position();
  geometry.inner_size = inner.size();
  geometry.outer_position = outer.position();
  geometry.outer_size = outer.size();
  return geometry;
}

struct ServerArea {
  PhysicalPosition position;
  PhysicalSize size;
};

// A monitor's area as the X server's RandR extension holds it: the RandR
// monitor that holds the monitor's output, else the output's CRTC. None off
// X11, for a monitor GDK did not take from RandR, or on an X error.
std::optional<ServerArea> server_monitor_area(GdkMonitor* monitor) {
  if (!GDK_IS_X11_MONITOR(monitor)) return std::nullopt;
  const XID output = gdk_x11_monitor_get_output(monitor);
  if (output == None) return std::nullopt;
  GdkDisplay* gdk_display = gdk_monitor_get_display(monitor);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = XDefaultRootWindow(display);
  XErrorTrap trap(gdk_display);
  std::optional<ServerArea> area;
  int major = 0;
  int minor = 0;
  if (XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || minor >= 5)) {
    int count = 0;
    const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
        XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
    for (int i = 0; monitors && i < count && !area; ++i) {
      const XRRMonitorInfo& info = monitors.get()[i];
      for (int o = 0; o < info.noutput; ++o) {
        if (info.outputs[o] != output) continue;
        area = ServerArea{{info.x, info.y},
                          {static_cast<std::uint32_t>(std::max(0, info.width)),
                           static_cast<std::uint32_t>(std::max(0, info.height))}};
        break;
      }
    }
  }
  if (!area) {
    const std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
    const std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
        resources ? XRRGetOutputInfo(display, resources.get(), output) : nullptr,
        &XRRFreeOutputInfo);
    if (info && info->crtc != None) {
      const std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
          XRRGetCrtcInfo(display, resources.get(), info->crtc), &XRRFreeCrtcInfo);
      if (crtc) area = ServerArea{{crtc->x, crtc->y}, {crtc->width, crtc->height}};
    }
  }
  if (!trap.succeeded()) return std::nullopt;
  return area;
}

// The pointer on the X server's root window. None off X11, or while the
// pointer is on another screen.
std::optional<PhysicalPosition> x11_pointer(GdkDisplay* gdk_display) {
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return std::nullopt;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned mask = 0;
  XErrorTrap trap(gdk_display);
  const bool same_screen = XQueryPointer(display, XDefaultRootWindow(display), &root, &child, &x,
                                         &y, &window_x, &window_y, &mask) == True;
  if (!trap.succeeded() || !same_screen) return std::nullopt;
  return PhysicalPosition{x, y};
}
#endif

}  // namespace

std::optional<ServerGeometry> server_geometry(GdkWindow* surface) {
#ifdef GDK_WINDOWING_X11
  return x11_geometry(surface);
#else
  (void)surface;
  return std::nullopt;
#endif
}

std::optional<PhysicalPosition> server_pointer(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return x11_pointer(display);
#else
  (void)display;
  return std::nullopt;
#endif
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model != nullptr ? model : "";
  info.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
  info.size = {to_physical_length(area.width, scale), to_physical_length(area.height, scale)};
  info.work_position = {to_physical(work.x, scale), to_physical(work.y, scale)};
  info.work_size = {to_physical_length(work.width, scale), to_physical_length(work.height, scale)};
  info.scale_factor = scale;
#ifdef GDK_WINDOWING_X11
  if (const auto server = server_monitor_area(monitor)) {
    // The work area is the toolkit's (it knows every window manager's way of
    // saying it); each of its edges that is the monitor's own edge is taken
    // from the server, one inside the monitor (a panel's) is scaled.
    const std::int64_t left = server->position.x;
    const std::int64_t top = server->position.y;
    const std::int64_t right = left + server->size.width;
    const std::int64_t bottom = top + server->size.height;
    const std::int64_t work_left = work.x == area.x ? left : info.work_position.x;
    const std::int64_t work_top = work.y == area.y ? top : info.work_position.y;
    const std::int64_t work_right = work.x + work.width == area.x + area.width
                                        ? right
                                        : to_physical(work.x + work.width, scale);
    const std::int64_t work_bottom = work.y + work.height == area.y + area.height
                                         ? bottom
                                         : to_physical(work.y + work.height, scale);
    info.position = server->position;
    info.size = server->size;
    info.work_position = {static_cast<std::int32_t>(work_left),
                          static_cast<std::int32_t>(work_top)};
    info.work_size = {
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, work_right - work_left)),
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, work_bottom - work_top))};
  }
#endif
  return info;
}

// Whether a window manager carries out maximize requests. On an X display
// without one (a bare virtual display) the back end maximizes by itself.
bool window_manager_maximizes() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    return gdk_x11_screen_supports_net_wm_hint(
               gdk_display_get_default_screen(display),
               gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) == TRUE;
  }
#endif
  return true;
}

}  // namespace vk::framework::gtk
