#pragma once
// What an X error means to the program, on an X display.
//
// Another client may destroy any of the program's X windows at any moment
// (XDestroyWindow, `xkill -id`): the requests the toolkit and the web view
// had in flight about it, or make before they hear of it, then fail with
// BadWindow or BadDrawable. Those two errors, about a resource the program's
// own connection created, are dropped as they are read: the toolkit then
// hears that the window was destroyed, the window is closed as by its close
// button, and the others go on. Every other error (another kind, or about a
// resource of another client) means a bug in the program and is left to the
// toolkit, which ends the program naming it, as it would without this policy.
//
// A dropped error never reaches an error trap either: a trapped request of
// that kind without a reply looks as if it succeeded, while one with a reply
// still returns its failure (the geometry queries check both).
#include <gdk/gdk.h>

namespace vk::framework::gtk {

// Installs the policy on `display`'s connection, once per process; nothing
// on another kind of display. Main thread, once the toolkit has opened its
// display.
void install_x_error_policy(GdkDisplay* display);

}  // namespace vk::framework::gtk
