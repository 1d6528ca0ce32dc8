#include "framework/gtk/x_errors.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <string>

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

// The errors that say a resource is gone: besides the core ones (BadWindow,
// BadPixmap, BadDrawable), those of
// the extensions whose objects go with the drawable they were made for (a
// RENDER picture of a window, a DAMAGE object watching one), by their place
// among the extension's errors.
struct GoneError {
  const char* extension;
  int offset;
};
constexpr std::array<GoneError, 2> kExtensionErrors = {{
    {"RENDER", 1},  // BadPicture
    {"DAMAGE", 0},  // BadDamage
}};

// Process-wide because Xlib's hook is a plain function: what was hooked
// before ours, by error code, which every error the policy does not drop
// goes on to.
std::array<WireToError, 256> g_before{};

// Runs as Xlib reads the error, before any handler: the toolkit's own,
// which it installs only while one of its error traps is pushed, would end
// the program for an error of a request made before the trap.
Bool keep_or_drop(Display* display, XErrorEvent* error, xError* wire) {
  const XID resource = error->resourceid;
  const bool ours = resource != 0 && (resource & ~display->resource_mask) == display->resource_base;
  if (ours) return False;
  const WireToError before = g_before.at(error->error_code);
  return before != nullptr ? before(display, error, wire) : True;
}

// Process-wide, as Xlib's handler of a lost connection is: the line it
// writes, and the handler before it, which ends the process.
std::string g_lost_line;
XIOErrorHandler g_before_io = nullptr;

int say_lost(Display* display) {
  // The process ends in the next handler, at once: nothing is left to wait
  // for, and the line is all that will be said.
  std::fputs(g_lost_line.c_str(), stderr);
  std::fflush(stderr);
  return g_before_io != nullptr ? g_before_io(display) : 0;
}

void hook(Display* display, int code) {
  if (code <= 0 || code >= static_cast<int>(g_before.size())) return;
  g_before.at(static_cast<std::size_t>(code)) = XESetWireToError(display, code, &keep_or_drop);
}

}  // namespace
#endif

void install_x_error_policy(GdkDisplay* display, std::string_view lost_line) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  static std::once_flag once;
  std::call_once(once, [display, lost_line] {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    if (!lost_line.empty()) {
      g_lost_line = std::string(lost_line) + "\n";
      g_before_io = XSetIOErrorHandler(&say_lost);
    }
    for (const int core : {BadWindow, BadPixmap, BadDrawable}) hook(x, core);
    for (const GoneError& gone : kExtensionErrors) {
      int opcode = 0;
      int first_event = 0;
      int first_error = 0;
      if (XQueryExtension(x, gone.extension, &opcode, &first_event, &first_error) == True) {
        hook(x, first_error + gone.offset);
      }
    }
  });
#else
  (void)display;
  (void)lost_line;
#endif
}

}  // namespace vk::framework::gtk
