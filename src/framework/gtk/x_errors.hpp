#pragma once
// What an X error means to the program, on an X display.
//
// Another client may destroy any of the program's X windows at any moment
// (XDestroyWindow): the requests the toolkit and the web view
// had in flight about it, or make before they hear of it, then fail with
// BadWindow or BadDrawable, and those about what went with the window (a
// pixmap of its contents, a RENDER picture drawn on it, a DAMAGE object
// watching it) with BadPixmap, RENDER's BadPicture or DAMAGE's BadDamage:
// errors that say a resource no longer exists. Those, about a resource the
// program's own connection created, are dropped as they are read: the
// toolkit then hears that the window was destroyed, the window is closed as
// by its close button, and the others go on. Every other error (another
// kind, or about a resource of another client) means a bug in the program
// and is left to the toolkit, which ends the program naming it, as it would
// without this policy.
//
// A dropped error never reaches an error trap either: a trapped request of
// that kind without a reply looks as if it succeeded, while one with a reply
// still returns its failure (the geometry queries check both).
#include <gdk/gdk.h>

#include <string_view>

namespace vk::framework::gtk {

// Installs the policy on `display`'s connection, once per process; nothing
// on another kind of display. The connection's loss still ends the process
// (the toolkit's way, status 1), after `lost_line` (when not empty) is
// written on standard error. Main thread, once the toolkit has opened its
// display.
void install_x_error_policy(GdkDisplay* display, std::string_view lost_line);

}  // namespace vk::framework::gtk
