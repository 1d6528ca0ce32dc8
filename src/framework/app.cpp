#include "framework/app.hpp"

#include <string>
#include <utility>

#include "common/fatal.hpp"

namespace vk::framework {

void CommandTable::add(std::string_view name, CommandKind kind, CommandHandler handler) {
  const bool added =
      commands_.try_emplace(std::string(name), CommandEntry{kind, std::move(handler)}).second;
  check_invariant(added, "a command name was registered twice");
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

bool CommandTable::dispatch(Invocation& invocation) const {
  const CommandEntry* entry = find(invocation.command());
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Sync) {
    entry->handler(std::move(invocation));
  } else {
    dispatch_async(std::move(invocation), entry->handler);
  }
  return true;
}

void dispatch_async(Invocation invocation, const CommandHandler& handler) {
  Runtime& runtime = invocation.app().runtime();
  runtime.spawn([handler, invocation = std::move(invocation)](JobStart start) mutable {
    // A command the runtime cannot start is answered with the runtime's
    // reason, as a framework error.
    if (!start) return std::move(invocation.responder()).reject_message(start.error().message);
    handler(std::move(invocation));
  });
}

App::App(const CommandTable& commands, AppPaths paths, Runtime::Limits limits)
    : commands_(commands), paths_(std::move(paths)), runtime_(limits) {}

void App::invoke(Invocation invocation) {
  if (commands_.dispatch(invocation)) return;
  std::string message = "Command " + invocation.command() + " not found";
  std::move(invocation.responder()).reject_message(message);
}

}  // namespace vk::framework
