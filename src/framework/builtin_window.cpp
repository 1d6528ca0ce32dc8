// The window and webview queries: each answers for the window labelled in the
// arguments ("label") or, without one, for the calling window, from the back
// end's record of its state.
#include <string>
#include <utility>
#include <vector>

#include "framework/builtin_groups.hpp"
#include "framework/core.hpp"
#include "framework/params.hpp"
#include "json/compact.hpp"

namespace vk::framework {
namespace {

using Json = nlohmann::ordered_json;

// Answers what pages ask about windows, monitors and webviews, and runs a few actions on them. The
// two handlers at the end match the command's name; target_window turns the arguments into a
// window, and target_state or toggle_window reads that window's state. state_answer then maps a
// command's name to one part of the state. Errors of these lookups travel up as text until refuse
// rejects with them. A handler returns false only while the responder is still unused, and print
// alone answers later, from a callback.
constexpr std::string_view kWindowNotFound = "window not found";

Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }

Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }

Json monitor_json(const MonitorInfo& monitor) {
  return Json{{"name", monitor.name},
              {"position", position_json(monitor.position)},
              {"size", size_json(monitor.size)},
              {"workArea", Json{{"position", position_json(monitor.work_position)},
                                {"size", size_json(monitor.work_size)}}},
              {"scaleFactor", monitor.scale_factor}};
}

// No monitor is answered as null, which the page can tell from a monitor object.
Json optional_monitor_json(const std::optional<MonitorInfo>& monitor) {
  return monitor ? monitor_json(*monitor) : Json(nullptr);
}

detail::AppCore& core_of(const Invocation& invocation) { return *invocation.app().core(); }

// The window the command is about; the error is the text to reject with.
struct Target {
  std::string label;
  // Borrowed from the core, not owned. target_window fills it in before it returns a Target, so
  // callers need not test it for null.
  BackendWindow* window = nullptr;
};

// A "label" argument wins over the calling window, and one that cannot be read is an error, not a
// reason to fall back. A call that has neither a label nor a window of its own is refused, as is a
// label the core has no window for.
Expected<Target, std::string> target_window(Invocation& invocation) {
  auto label = optional_arg<std::string>(invocation, "label");
  if (!label) return unexpected(std::move(label.error()));
  std::optional<std::string> which = *label ? std::move(*label) : invocation.window_label();
  if (!which) return unexpected(std::string(kNotWebviewWindow));
  BackendWindow* window = core_of(invocation).window(*which);
  if (window == nullptr) return unexpected(std::string(kWindowNotFound));
  return Target{std::move(*which), window};
}

Expected<WindowState, std::string> target_state(Invocation& invocation) {
  auto target = target_window(invocation);
  if (!target) return unexpected(std::move(target.error()));
  return target->window->state();
}

void answer(Invocation& invocation, const Json& value) {
  std::move(invocation.responder()).resolve_json(value);
}

void refuse(Invocation& invocation, std::string_view message) {
  std::move(invocation.responder()).reject_message(message);
}

// A toggle of the target window: `toggle` sees the window and its state and
// either acts or gives the error to refuse with; the call answers null once
// it has. A missing window or an unreadable state refuses the call.
template <class Toggle>
void toggle_window(Invocation& invocation, Toggle toggle) {
  auto target = target_window(invocation);
  if (!target) return refuse(invocation, target.error());
  // The state is read just before the toggle runs, so the toggle decides on current values, and
  // nothing is toggled when the state cannot be read.
  auto state = target->window->state();
  if (!state) return refuse(invocation, state.error());
  if (auto done = toggle(*target->window, *state); !done) return refuse(invocation, done.error());
  answer(invocation, Json(nullptr));
}

// The answer of a query read from the window's state; none when `command` is
// not one of them.
std::optional<Json> state_answer(std::string_view command, const WindowState& state) {
  // Whether there is an answer depends on the command's name alone, never on the state's values;
  // is_state_query relies on this.
  if (command == "title") return Json(state.title);
  if (command == "theme") return Json(state.theme == Theme::Dark ? "dark" : "light");
  if (command == "scale_factor") return Json(state.scale_factor);
  if (command == "inner_position") return position_json(state.inner_position);
  if (command == "outer_position") return position_json(state.outer_position);
  if (command == "inner_size") return size_json(state.inner_size);
  if (command == "outer_size") return size_json(state.outer_size);
  if (command == "current_monitor") return optional_monitor_json(state.monitor);
  const std::pair<std::string_view, bool> flags[] = {
      {"is_fullscreen", state.fullscreen},   {"is_minimized", state.minimized},
      {"is_maximized", state.maximized},     {"is_focused", state.focused},
      {"is_decorated", state.decorated},     {"is_resizable", state.resizable},
      {"is_maximizable", state.maximizable}, {"is_minimizable", state.minimizable},
      {"is_closable", state.closable},       {"is_visible", state.visible},
      {"is_enabled", state.enabled},         {"is_always_on_top", state.always_on_top},
  };
  // A flag that is off is still an answer: "is_focused" on an unfocused window gives false, while
  // an unlisted name such as "close" falls through to none.
  for (const auto& [name, value] : flags) {
    if (command == name) return Json(value);
  }
  return std::nullopt;
}

// Tries the name against a default state, so the list of queries is kept in state_answer only and
// no window is needed to recognise one.
bool is_state_query(std::string_view command) {
  return state_answer(command, WindowState{}).has_value();
}

void monitor_from_point(Invocation& invocation) {
  auto x = required_arg<nlohmann::json>(invocation, "x");
  if (!x) return reject_parameter_error(invocation, x.error());
  auto y = required_arg<nlohmann::json>(invocation, "y");
  if (!y) return reject_parameter_error(invocation, y.error());
  // Any JSON number will do, whole or not. When both values are wrong, the message names x.
  if (!x->is_number() || !y->is_number()) {
    return reject_parameter_error(
        invocation, invalid_args_message(x->is_number() ? "y" : "x", invocation.command(),
                                         "invalid type: expected f64"));
  }
  const double px = x->get<double>();
  const double py = y->get<double>();
  for (const MonitorInfo& monitor : core_of(invocation).backend->monitors()) {
    // Held as double, so the page's fractional coordinates compare directly and the sums below are
    // not integer ones.
    const double left = monitor.position.x;
    const double top = monitor.position.y;
    // The left and top edges belong to the monitor, the right and bottom ones do not. With
    // monitors at x 0 and 1920, the first 1920 wide, x 1919.5 falls on the first and 1920 on the
    // second, so neighbours never both claim a point.
    if (px >= left && py >= top && px < left + monitor.size.width && py < top + monitor.size.height)
      return answer(invocation, monitor_json(monitor));
  }
  // A point outside every monitor is a normal answer, null, not a rejection.
  answer(invocation, Json(nullptr));
}

}  // namespace

bool handle_window_query(Invocation& invocation) {
  const std::string& command = invocation.command();
  detail::AppCore& core = core_of(invocation);
  if (command == "get_all_windows") {
    answer(invocation, Json(core.window_labels()));
    return true;
  }
  if (command == "available_monitors" || command == "primary_monitor") {
    const std::vector<MonitorInfo> monitors = core.backend->monitors();
    if (command == "primary_monitor") {
      // The first monitor in the back end's list is answered as the primary one, so this depends
      // on that list's order. An empty list gives null.
      answer(invocation, monitors.empty() ? Json(nullptr) : monitor_json(monitors.front()));
      return true;
    }
    // Made an array from the start, since a default Json is null: with no monitors the page gets
    // [] and can still loop over it.
    Json list = Json::array();
    for (const MonitorInfo& monitor : monitors) list.push_back(monitor_json(monitor));
    answer(invocation, list);
    return true;
  }
  if (command == "monitor_from_point") {
    monitor_from_point(invocation);
    return true;
  }
  if (command == "cursor_position") {
    auto position = core.backend->cursor_position();
    if (!position) {
      refuse(invocation, position.error());
    } else {
      answer(invocation, position_json(*position));
    }
    return true;
  }
  if (command == "activity_name" || command == "scene_identifier") {
    // Activities and scenes belong to mobile systems; a desktop window has
    // neither.
    auto target = target_window(invocation);
    // The window is looked up although the answer does not depend on it, so an unknown label is
    // refused here as it is for the other queries.
    if (!target) {
      refuse(invocation, target.error());
    } else {
      answer(invocation, Json(nullptr));
    }
    return true;
  }
  if (command == "internal_toggle_maximize") {
    toggle_window(
        invocation,
        [](BackendWindow& window, const WindowState& state) -> Expected<void, std::string> {
          // Like the title bar's button: a window that cannot be resized or
          // maximized stays as it is.
          if (!state.resizable || !state.maximizable) return {};
          return window.toggle_maximize();
        });
    return true;
  }
  // Tested before the arguments are read: a command of no known name must leave here unanswered,
  // not be refused for a missing window.
  if (!is_state_query(command)) return false;
  auto state = target_state(invocation);
  if (!state) {
    refuse(invocation, state.error());
    return true;
  }
  // Holds a value because is_state_query has accepted this same command; a query added to
  // state_answer needs no change here.
  answer(invocation, *state_answer(command, *state));
  return true;
}

bool handle_webview_query(Invocation& invocation) {
  const std::string& command = invocation.command();
  detail::AppCore& core = core_of(invocation);
  if (command == "get_all_webviews") {
    // Every window holds one webview of the same label.
    Json list = Json::array();
    // The same label is given twice, as the webview's own and as its window's.
    for (const std::string& label : core.window_labels()) {
      list.push_back(Json{{"label", label}, {"windowLabel", label}});
    }
    answer(invocation, list);
    return true;
  }
  if (command == "webview_position" || command == "webview_size") {
    auto state = target_state(invocation);
    if (!state) {
      refuse(invocation, state.error());
    } else if (command == "webview_position") {
      answer(invocation, position_json(state->webview_position));
    } else {
      answer(invocation, size_json(state->webview_size));
    }
    return true;
  }
  if (command == "internal_toggle_devtools") {
    toggle_window(
        invocation,
        [](BackendWindow& window, const WindowState& state) -> Expected<void, std::string> {
          // The window's own setting wins in both directions: true allows the tools in a release
          // build, false refuses them in a debug one, and unset allows them only in the latter.
          // The check guards the toggle itself, so it applies to closing the tools as well as to
          // opening them.
          if (!devtools_allowed(state.devtools, kReleaseBuild)) {
            return unexpected(
                std::string("the developer tools are disabled in this build (the window's devtools "
                            "setting enables them)"));
          }
          return window.toggle_devtools();
        });
    return true;
  }
  if (command == "print") {
    // The target is settled first, because once the responder has moved into the callback below,
    // refuse could no longer answer through this invocation.
    auto target = target_window(invocation);
    if (!target) {
      refuse(invocation, target.error());
      return true;
    }
    // The callback owns the responder, so the page's call stays open until the back end reports
    // how printing went. The true returned below means the command was taken, not that it has been
    // answered.
    target->window->print(
        [responder = std::move(invocation.responder())](Expected<void, std::string> done) mutable {
          if (done) {
            std::move(responder).resolve("null");
          } else {
            std::move(responder).reject_message(done.error());
          }
        });
    return true;
  }
  return false;
}

}  // namespace vk::framework
