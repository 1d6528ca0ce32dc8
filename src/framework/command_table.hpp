#pragma once
// The table of commands the page can call by name. The whole surface is built
// in one function (app/command_surface) so adding a command is adding a line.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framework/invocation.hpp"

namespace vk::framework {

// A synchronous command runs on the calling thread (the event loop) and has
// answered when dispatch returns; an asynchronous one is moved into a task on
// the shared runtime and answers when it completes.
enum class CommandKind { Sync, Async };

using CommandHandler = std::function<void(Invocation)>;

// The application's router: true when it recognised the name (and took the
// invocation), false to leave it to the "not found" rejection.
using InvokeHandler = std::function<bool(Invocation&)>;

struct CommandEntry {
  CommandKind kind;
  CommandHandler handler;
};

class CommandTable {
 public:
  // A second command of the same name, or a name longer than
  // kMaxCommandNameBytes (ipc.hpp), is a broken invariant.
  void add(std::string_view name, CommandKind kind, CommandHandler handler);

  // Exact, byte-for-byte, case-sensitive lookup.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const;

  // Runs or spawns the named command and returns true, taking the invocation;
  // returns false and leaves the invocation untouched (and unanswered) when
  // the name is unknown. The table must outlive every task it spawns.
  bool dispatch(Invocation& invocation) const;

  // `dispatch` as the application's router. The table must outlive it.
  [[nodiscard]] InvokeHandler handler() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> commands_;
};

// Moves an asynchronous command into a task on the invocation's runtime and
// returns at once; no handle to the task is kept. When the runtime cannot
// start a thread for it, the call is rejected at once with the runtime's
// message.
void dispatch_async(Invocation invocation, const CommandHandler& handler);

}  // namespace vk::framework
