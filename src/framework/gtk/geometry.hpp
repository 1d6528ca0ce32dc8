#pragma once
// Window, monitor and pointer geometry in physical pixels. On an X display
// the X server's own values are read (GDK's logical ones are the server's
// divided by the scale and rounded down, so at scale 2 an odd position or
// size would come back a pixel off); elsewhere GDK's, scaled. Main thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "framework/backend.hpp"

namespace vk::framework::gtk {

// Logical pixels at `scale` as physical ones.
[[nodiscard]] std::int32_t to_physical(int logical, double scale);
// A length: 0 for none or less.
[[nodiscard]] std::uint32_t to_physical_length(int logical, double scale);

// A toplevel's client area and frame.
struct ServerGeometry {
  PhysicalPosition inner_position;
  PhysicalSize inner_size;
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
};

// A toplevel's client area and frame as the X server holds them. The client
// area leaves out the invisible margins of client-side decorations
// (_GTK_FRAME_EXTENTS); the frame is the window manager's
// (_NET_FRAME_EXTENTS), none without one. None off X11 or on an X error.
[[nodiscard]] std::optional<ServerGeometry> server_geometry(GdkWindow* surface);

// A monitor's area and work area, the X server's where it has them.
[[nodiscard]] MonitorInfo monitor_info(GdkMonitor* monitor);

// The pointer on the X server's root window. None off X11, or while the
// pointer is on another screen.
[[nodiscard]] std::optional<PhysicalPosition> server_pointer(GdkDisplay* display);

// Whether a window manager carries out maximize requests. On an X display
// without one (a bare virtual display) the back end maximizes by itself.
[[nodiscard]] bool window_manager_maximizes();

}  // namespace vk::framework::gtk
