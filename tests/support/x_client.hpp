#pragma once
// A test's own connection to the X server of its virtual display
// (tests/support/xvfb_session): another client beside the program's windows,
// which finds them by title and does to them what a window manager or
// another program might. Test programs that include it link Xlib.
//
// Xlib defines macros (None, Bool, Status) that other headers use as names:
// include this header after the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace vk::testing {

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {}

  [[nodiscard]] bool open() const { return display_ != nullptr; }
  [[nodiscard]] Display* display() const { return display_.get(); }
  [[nodiscard]] Window root() const { return XDefaultRootWindow(display_.get()); }

  // The top-level window of that title; None when there is none.
  [[nodiscard]] Window find(const std::string& title) const {
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display(), root(), &root_return, &parent, &children, &count) == 0) return None;
    const std::unique_ptr<Window, decltype(&XFree)> held(children, &XFree);
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display(), children[i], &name) == 0 || name == nullptr) continue;
      const std::unique_ptr<char, decltype(&XFree)> held_name(name, &XFree);
      if (title == name) return children[i];
    }
    return None;
  }

  // Destroys `window`, as another client may: its owner hears of it only
  // afterwards. Returns once the server has carried it out.
  void destroy(Window window) const {
    XDestroyWindow(display(), window);
    XSync(display(), False);
  }

  // Cuts the connection of the client that made `window` (`xkill -id`).
  // Returns once the server has carried it out.
  void kill_its_client(Window window) const {
    XKillClient(display(), window);
    XSync(display(), False);
  }

  // Asks `window` to close, as a window manager's close button does
  // (WM_DELETE_WINDOW).
  void ask_to_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display(), window, False, NoEventMask, &event);
    XSync(display(), False);
  }

 private:
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display_;
};

}  // namespace vk::testing
