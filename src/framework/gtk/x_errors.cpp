#include "framework/gtk/x_errors.hpp"

#include <mutex>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>
// The connection's resource range (resource_base, resource_mask) and the
// hook on errors as they are read (XESetWireToError); no public header has
// them.
#include <X11/Xlibint.h>
#endif

namespace vk::framework::gtk {

#ifdef GDK_WINDOWING_X11
namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// Process-wide because Xlib's hook is a plain function: what was hooked
// before ours for each of the two errors, which every error the policy does
// not drop goes on to.
WireToError g_before_bad_window = nullptr;
WireToError g_before_bad_drawable = nullptr;

// Runs as Xlib reads the error, before any handler: the toolkit's own,
// which it installs only while one of its error traps is pushed, would end
// the program for an error of a request made before the trap.
Bool keep_or_drop(Display* display, XErrorEvent* error, xError* wire) {
  const XID resource = error->resourceid;
  const bool ours = resource != 0 && (resource & ~display->resource_mask) == display->resource_base;
  if (ours) return False;
  const WireToError before =
      error->error_code == BadWindow ? g_before_bad_window : g_before_bad_drawable;
  return before != nullptr ? before(display, error, wire) : True;
}

}  // namespace
#endif

void install_x_error_policy(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  static std::once_flag once;
  std::call_once(once, [display] {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    g_before_bad_window = XESetWireToError(x, BadWindow, &keep_or_drop);
    g_before_bad_drawable = XESetWireToError(x, BadDrawable, &keep_or_drop);
  });
#else
  (void)display;
#endif
}

}  // namespace vk::framework::gtk
