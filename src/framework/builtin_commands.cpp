#include "framework/builtin_commands.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "framework/params.hpp"
#include "json/compact.hpp"

namespace vk::framework {
namespace {

void reply_null(Invocation& invocation) { std::move(invocation.responder()).resolve("null"); }

void reply_text(Invocation& invocation, std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  std::move(invocation.responder()).resolve(std::move(out));
}

// How long a page's event waits for the events before it to be handed on;
// after that it goes all the same (the main loop is stuck, not the pages).
constexpr std::chrono::seconds kPageEmitRoomWait{10};

// An optional JSON argument taken out of the arguments (moved, not copied):
// null when absent.
nlohmann::json take_argument(Invocation& invocation, std::string_view key) {
  auto* object = std::get_if<nlohmann::json>(&invocation.arguments());
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  if (found == object->end()) return nullptr;
  return std::move(*found);
}

// A window's settings from an "options" object: label (required), url,
// title, width, height.
Expected<WindowSettings, std::string> window_options(Invocation& invocation) {
  auto options = required_arg<nlohmann::json>(invocation, "options");
  if (!options) return unexpected(std::move(options.error()));
  const auto fail = [&](std::string_view cause) {
    return unexpected(invalid_args_message("options", invocation.command(), cause));
  };
  if (!options->is_object()) return fail("invalid type: expected a map");
  WindowSettings settings;
  auto label = options->find("label");
  if (label == options->end()) return fail("missing field `label`");
  auto text = read_text_value(*label);
  if (!text) return fail(text.error());
  settings.label = std::move(*text);
  for (auto [key, target] : {std::pair<const char*, std::string*>{"url", &settings.url},
                             std::pair<const char*, std::string*>{"title", &settings.title}}) {
    if (auto found = options->find(key); found != options->end() && !found->is_null()) {
      auto value = read_text_value(*found);
      if (!value) return fail(value.error());
      *target = std::move(*value);
    }
  }
  for (auto [key, target] : {std::pair<const char*, double*>{"width", &settings.width},
                             std::pair<const char*, double*>{"height", &settings.height}}) {
    if (auto found = options->find(key); found != options->end() && !found->is_null()) {
      if (!found->is_number())
        return fail(std::string("invalid type: expected f64 for `") + key + "`");
      *target = found->get<double>();
    }
  }
  return settings;
}

bool event_group(Invocation& invocation, BuiltinState& state) {
  const std::string& command = invocation.command();
  if (command == "listen" || command == "unlisten") {
    auto event = required_arg<std::string>(invocation, "event");
    if (!event) {
      reject_parameter_error(invocation, event.error());
      return true;
    }
    if (command == "unlisten") {
      reply_null(invocation);
      return true;
    }
    // The page keeps its listeners itself; the id lets it unlisten.
    std::move(invocation.responder()).resolve(std::to_string(state.next_listener_id++));
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<std::string> target;
    if (command == "emit_to") {
      auto label = required_arg<std::string>(invocation, "target");
      if (!label) {
        reject_parameter_error(invocation, label.error());
        return true;
      }
      target = std::move(*label);
    }
    auto event = required_arg<std::string>(invocation, "event");
    if (!event) {
      reject_parameter_error(invocation, event.error());
      return true;
    }
    // The payload is written off the main thread (a page's payload may be
    // tens of mebibytes), in the order the page emitted, on its window's
    // own lane; the page's call is answered once its event is queued.
    state.page_emits.lane(invocation.window_label().value_or(std::string()))
        ->run(invocation.app().runtime(),
              [app = invocation.app(), command = invocation.command(), target = std::move(target),
               event = std::move(*event), payload = take_argument(invocation, "payload"),
               responder = std::move(invocation.responder())]() mutable {
                std::string text = "null";
                if (!payload.is_null()) {
                  auto written = json::to_compact_json(payload);
                  if (!written) {
                    return std::move(responder).reject_message(
                        invalid_args_message("payload", command, written.error().message));
                  }
                  text = std::move(*written);
                }
                payload = nullptr;
                // Held back while the pages have too many events not yet handed
                // to them, as every producer that must not outrun them is; the
                // page's call waits with it, and so (its window's calls in flight
                // being bounded) does the page.
                (void)app.wait_for_event_room(kPageEmitRoomWait);
                if (target) {
                  app.emit_to(*target, event, std::move(text));
                } else {
                  app.emit(event, std::move(text));
                }
                std::move(responder).resolve("null");
              });
    return true;
  }
  return false;
}

bool window_group(Invocation& invocation, bool webview) {
  const std::string& command = invocation.command();
  if ((!webview && command == "create") || (webview && command == "create_webview_window")) {
    auto settings = window_options(invocation);
    if (!settings) {
      reject_parameter_error(invocation, settings.error());
      return true;
    }
    // Answered once the creation has run: a label in use makes no window,
    // and the page hears why rather than a success.
    (void)invocation.app().create_window(*settings, [responder = std::move(invocation.responder())](
                                                        Expected<void, std::string> made) mutable {
      if (made) {
        std::move(responder).resolve("null");
      } else {
        std::move(responder).reject_message(made.error());
      }
    });
    return true;
  }
  if (!webview && command == "close") {
    auto label = optional_arg<std::string>(invocation, "label");
    if (!label) {
      reject_parameter_error(invocation, label.error());
      return true;
    }
    const std::optional<std::string> which = *label ? *label : invocation.window_label();
    if (which) {
      if (auto window = invocation.app().get_webview_window(*which)) window->close();
    }
    reply_null(invocation);
    return true;
  }
  return false;
}

bool app_group(Invocation& invocation, const BuiltinState& info) {
  const std::string& command = invocation.command();
  if (command == "name") {
    reply_text(invocation, info.product_name);
  } else if (command == "version") {
    reply_text(invocation, info.version);
  } else if (command == "identifier") {
    reply_text(invocation, info.identifier);
  } else if (command == "toolkit_version") {
    reply_text(invocation, kToolkitVersion);
  } else if (command == "bundle_type") {
    reply_null(invocation);
  } else if (command == "supports_multiple_windows") {
    std::move(invocation.responder()).resolve("true");
  } else {
    return false;
  }
  return true;
}

}  // namespace

void SerialLane::run(Runtime& runtime, UniqueFunction<void()> job) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
  }
  runtime.spawn([lane = shared_from_this()](JobStart start) {
    // Refused a worker: the jobs still run, in order, here.
    (void)start;
    lane->drain();
  });
}

void SerialLane::drain() {
  for (;;) {
    UniqueFunction<void()> job;
    {
      MutexLock lock(mutex_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::shared_ptr<SerialLane> PageEmitLanes::lane(std::string_view label) {
  auto found = lanes_.find(label);
  if (found == lanes_.end()) {
    found = lanes_.emplace(std::string(label), std::make_shared<SerialLane>()).first;
  }
  return found->second;
}

void PageEmitLanes::forget(std::string_view label) {
  // A lane still running keeps itself (its worker holds it) until its last
  // job has run.
  auto found = lanes_.find(label);
  if (found != lanes_.end()) lanes_.erase(found);
}

bool handle_builtin_command(std::string_view group, Invocation& invocation, BuiltinState& state) {
  if (group == "event") return event_group(invocation, state);
  if (group == "window") return window_group(invocation, false) || handle_window_query(invocation);
  if (group == "webview") return window_group(invocation, true) || handle_webview_query(invocation);
  if (group == "app") {
    return app_group(invocation, state) ||
           handle_run_event_listener(invocation, state.run_listeners);
  }
  if (group == "path") return handle_path_command(invocation);
  return false;
}

}  // namespace vk::framework
