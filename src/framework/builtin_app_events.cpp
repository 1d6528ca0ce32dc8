// The "app" group's register_listener and remove_listener: a page asks for
// the run's exit request and exit, which then reach it as events.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "framework/builtin_groups.hpp"
#include "framework/core.hpp"
#include "framework/params.hpp"

namespace vk::framework {

// Keeps a table of which windows asked for the exit events and turns such a run event into a page
// event. handle_run_event_listener checks a page's call, then adds to or removes from entries_;
// deliver only reads that table. An id comes from next_, which only grows, and is taken after the
// limit check, so a refused call uses none up and an old id never names a newer entry. Repeated
// registrations count separately: with 64 held, the 65th is refused until one is removed.
std::optional<std::uint64_t> RunEventListeners::add(std::string window, std::string event) {
  std::size_t held = 0;
  for (const auto& [id, entry] : entries_) held += entry.window == window ? 1 : 0;
  if (held >= kPerWindow) return std::nullopt;
  const std::uint64_t id = next_++;
  entries_.emplace(id, Entry{std::move(window), std::move(event)});
  return id;
}

void RunEventListeners::remove(std::string_view window, std::uint64_t id) {
  // A page removes only what its own window registered.
  auto found = entries_.find(id);
  if (found != entries_.end() && found->second.window == window) entries_.erase(found);
}

void RunEventListeners::forget_window(std::string_view window) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.window == window; });
}

void RunEventListeners::deliver(detail::AppCore& core, const RunEvent& event) const {
  std::string_view name;
  // Exit carries null; ExitRequested with code 3 carries {"code":3}, and without a code
  // {"code":null}.
  std::string payload = "null";
  if (event.kind == RunEventKind::ExitRequested) {
    name = kExitRequestedEvent;
    payload = event.exit_code ? "{\"code\":" + std::to_string(*event.exit_code) + "}"
                              : std::string("{\"code\":null}");
  } else if (event.kind == RunEventKind::Exit) {
    name = kExitEvent;
  } else {
    return;
  }
  // A set, so a window with three registrations for one event still gets it once. The labels are
  // copied out first, so delivery does not walk entries_.
  std::set<std::string, std::less<>> windows;
  for (const auto& [id, entry] : entries_) {
    if (entry.event == name) windows.insert(entry.window);
  }
  for (const std::string& label : windows) {
    // A label whose window the core no longer finds is skipped.
    if (BackendWindow* window = core.window(label)) window->deliver_event(name, payload);
  }
}

bool handle_run_event_listener(Invocation& invocation, RunEventListeners& listeners) {
  const std::string& command = invocation.command();
  if (command != "register_listener" && command != "remove_listener") return false;
  // Read and checked for remove_listener too, although there the id alone picks the entry.
  auto event = required_arg<std::string>(invocation, "event");
  if (!event) {
    reject_parameter_error(invocation, event.error());
    return true;
  }
  if (*event != kExitRequestedEvent && *event != kExitEvent) {
    std::move(invocation.responder())
        .reject_message("unknown application event `" + *event + "` (known: " +
                        std::string(kExitRequestedEvent) + ", " + std::string(kExitEvent) + ")");
    return true;
  }
  if (!invocation.window_label()) {
    std::move(invocation.responder()).reject_message(kNotWebviewWindow);
    return true;
  }
  if (command == "remove_listener") {
    auto id = required_arg<std::uint64_t>(invocation, "id");
    if (!id) {
      reject_parameter_error(invocation, id.error());
      return true;
    }
    listeners.remove(*invocation.window_label(), *id);
    // The answer is null even when the id was unknown or belonged to another window.
    std::move(invocation.responder()).resolve("null");
    return true;
  }
  auto id = listeners.add(*invocation.window_label(), std::move(*event));
  if (!id) {
    std::move(invocation.responder())
        .reject_message("this window holds " + std::to_string(RunEventListeners::kPerWindow) +
                        " application event listeners already");
    return true;
  }
  std::move(invocation.responder()).resolve(std::to_string(*id));
  return true;
}

}  // namespace vk::framework
