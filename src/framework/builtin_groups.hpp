#pragma once
// The framework's query command groups that pages reach as plugin commands,
// after the access layer: "path" (text operations and the base folders),
// the window and webview queries of "window" and "webview", and the
// application-level run events of "app" (register_listener,
// remove_listener). Each handler answers the invocation and returns true
// when it takes the command; false leaves it untouched. Main thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invocation.hpp"

namespace vk::framework {

namespace detail {
class AppCore;
}
struct RunEvent;

#ifdef NDEBUG
inline constexpr bool kReleaseBuild = true;
#else
inline constexpr bool kReleaseBuild = false;
#endif

// The page events of the application-level run events.
inline constexpr std::string_view kExitRequestedEvent = "vk://exit-requested";
inline constexpr std::string_view kExitEvent = "vk://exit";

// Whether a window's developer tools may open: its devtools setting when
// given, otherwise only outside release builds.
[[nodiscard]] constexpr bool devtools_allowed(std::optional<bool> setting, bool release_build) {
  return setting.value_or(!release_build);
}

// The pages' registrations for the run events, by window label. Main thread.
class RunEventListeners {
 public:
  // Per window, so a page cannot grow the table without bound.
  static constexpr std::size_t kPerWindow = 64;

  // The new id; none when the window holds kPerWindow already.
  [[nodiscard]] std::optional<std::uint64_t> add(std::string window, std::string event);
  void remove(std::string_view window, std::uint64_t id);
  // Drops every registration of a window that closed, so a later window of
  // the same label starts with none (and with its whole allowance).
  void forget_window(std::string_view window);
  // Delivers ExitRequested and Exit to the windows that asked for them, once
  // per window, through the window's ordinary event delivery.
  void deliver(detail::AppCore& core, const RunEvent& event) const;

 private:
  struct Entry {
    std::string window;
    std::string event;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

// The path commands run off the main thread (dispatch_async); false for a
// command not of the group.
bool handle_path_command(Invocation& invocation);
bool handle_window_query(Invocation& invocation);
bool handle_webview_query(Invocation& invocation);
bool handle_run_event_listener(Invocation& invocation, RunEventListeners& listeners);

}  // namespace vk::framework
