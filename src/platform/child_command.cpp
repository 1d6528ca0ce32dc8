// The parts of child processes that do not depend on the platform: commands,
// the event queue and stream, the scripted stream of tests.
#include <type_traits>
#include <utility>

#include "platform/child_events.hpp"
#include "platform/child_process.hpp"

namespace vk::platform {
namespace detail {
namespace {

// Bytes of unread events the watching thread may queue before it stops
// reading the pipes.
constexpr std::size_t kQueueBudget = 1024 * 1024;
// Charged for each event so that empty lines use up the budget too: 1048576 / 64 = 16384 of them
// fill it.
constexpr std::size_t kEventOverhead = 64;

// An event must cost the same at push and at pop, or queued_bytes_ would drift. A line of 100
// bytes counts as 164 both times.
std::size_t cost_of(const ChildEvent& event) {
  return kEventOverhead +
         std::visit(
             [](const auto& e) -> std::size_t {
               using E = std::decay_t<decltype(e)>;
               if constexpr (std::is_same_v<E, StdoutLine> || std::is_same_v<E, StderrLine>) {
                 return e.bytes.size();
               } else if constexpr (std::is_same_v<E, ChildErrorReport>) {
                 return e.message.size();
               } else {
                 return 0;
               }
             },
             event);
}

}  // namespace

// Waits until the total is below the budget, not until this event fits. An event larger than the
// whole budget therefore still gets in, and a push may take the total over the budget.
void ChildEventQueue::push(ChildEvent event) {
  const auto cost = cost_of(event);
  MutexLock lock(mutex_);
  lock.wait(changed_,
            [&]() VK_REQUIRES(mutex_) { return consumer_gone_ || queued_bytes_ < kQueueBudget; });
  if (consumer_gone_) return;
  queue_.push_back(std::move(event));
  queued_bytes_ += cost;
  changed_.notify_all();
}

// Does not wait for room, so the exit is reported even when the budget is used up. The report and
// terminated_ are set under one lock, so a reader cannot take the end for reached before the
// report is queued.
void ChildEventQueue::terminate(ExitStatus status) {
  MutexLock lock(mutex_);
  if (!consumer_gone_) {
    ChildEvent report = ChildTerminated{status};
    queued_bytes_ += cost_of(report);
    queue_.push_back(std::move(report));
  }
  terminated_ = true;
  changed_.notify_all();
}

// The flag is set and terminated_ read under one lock, so a terminate that comes later finds
// consumer_gone_ set and queues nothing. The wake-up frees a push that waits for room.
bool ChildEventQueue::drop_consumer() {
  MutexLock lock(mutex_);
  consumer_gone_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
  return terminated_;
}

std::optional<ChildEvent> ChildEventQueue::next() {
  MutexLock lock(mutex_);
  lock.wait(changed_, [&]() VK_REQUIRES(mutex_) { return !queue_.empty() || terminated_; });
  return pop_locked();
}

// Gives an event, an empty optional once the child has terminated and all is read, or
// StreamTimedOut. A timeout takes nothing from the queue, so the caller may ask again.
Expected<std::optional<ChildEvent>, StreamTimedOut> ChildEventQueue::next_until(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  if (!lock.wait_until(changed_, deadline,
                       [&]() VK_REQUIRES(mutex_) { return !queue_.empty() || terminated_; })) {
    return unexpected(StreamTimedOut{});
  }
  return pop_locked();
}

// The caller holds mutex_ and has waited for an event or for terminated_; without that wait an
// empty queue would be mistaken for the end.
std::optional<ChildEvent> ChildEventQueue::pop_locked() {
  if (queue_.empty()) return std::nullopt;  // terminated and all read
  ChildEvent event = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= cost_of(event);
  // A push may be waiting for the room just freed.
  changed_.notify_all();
  return event;
}

ProcessEventStream::~ProcessEventStream() {
  // Once the report is queued the thread has only handles to close, so
  // joining is immediate; before that it may watch a child for a long time,
  // and nothing here may wait for the child.
  if (queue_->drop_consumer()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Expected<void, std::error_code> check_command(const ChildCommand& command) {
  const auto invalid = unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto& program = command.program().native();
  if (program.empty() || program.find(std::filesystem::path::value_type{}) != program.npos) {
    return invalid;
  }
  for (const auto& argument : command.args()) {
    if (has_nul(argument)) return invalid;
  }
  // An '=' in a name would shift the border between name and value: "A=B" with value "C" reads as
  // A with value "B=C". An empty value is allowed.
  for (const auto& [name, value] : command.variables()) {
    if (name.empty() || name.find('=') != std::string_view::npos || has_nul(name) ||
        has_nul(value)) {
      return invalid;
    }
  }
  if (const auto& folder = command.folder()) {
    const auto& text = folder->native();
    if (text.empty() || text.find(std::filesystem::path::value_type{}) != text.npos) return invalid;
  }
  return {};
}

// The path is made absolute against this process's current directory, so it no longer depends on
// the folder given to the child. PATH is not searched: a bare "tool" becomes "/opt/tool" when the
// current directory is /opt.
Expected<std::filesystem::path, std::error_code> program_to_start(const ChildCommand& command) {
  if (auto checked = check_command(command); !checked) return unexpected(checked.error());
  std::error_code error;
  auto program = std::filesystem::absolute(command.program(), error);
  if (error) return unexpected(error);
  return program;
}

}  // namespace detail

// The script is complete from the start: reads give the events in order, then nullopt, and none
// has to wait for a push.
ScriptedChildEventStream::ScriptedChildEventStream(std::vector<ChildEvent> events)
    : events_(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())),
      ended_(true) {}

void ScriptedChildEventStream::push(ChildEvent event) {
  MutexLock lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void ScriptedChildEventStream::end() {
  MutexLock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<ChildEvent> ScriptedChildEventStream::next() {
  MutexLock lock(mutex_);
  lock.wait(changed_, [&]() VK_REQUIRES(mutex_) { return !events_.empty() || ended_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

Expected<std::optional<ChildEvent>, StreamTimedOut> ScriptedChildEventStream::next_until(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  if (!lock.wait_until(changed_, deadline,
                       [&]() VK_REQUIRES(mutex_) { return !events_.empty() || ended_; })) {
    return unexpected(StreamTimedOut{});
  }
  // A success that holds an empty optional means the end, as opposed to the timeout error above.
  if (events_.empty()) return std::optional<ChildEvent>();
  ChildEvent event = std::move(events_.front());
  events_.pop_front();
  return std::optional<ChildEvent>(std::move(event));
}

ChildHandle::ChildHandle(std::shared_ptr<detail::ChildState> state) noexcept
    : state_(std::move(state)) {}

ChildHandle::~ChildHandle() = default;

ProcessId ChildHandle::pid() const noexcept { return state_->id; }

ChildCommand::Variables::Variables(const Variables& other) {
  // Room for the whole list is made first, so no push_back has to move the values already copied.
  list.reserve(other.list.size());
  for (const auto& variable : other.list) {
    list.push_back({variable.name, SecretBytes(variable.value.span())});
  }
}

ChildCommand::Variables& ChildCommand::Variables::operator=(const Variables& other) {
  // The copy is finished before this object changes, so a copy that throws leaves the old list
  // whole. The temporary selects the move assignment, not this function again.
  if (this != &other) *this = Variables(other);
  return *this;
}

ChildCommand::ChildCommand(std::filesystem::path program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg(std::string_view bytes) {
  args_.emplace_back(bytes);
  return *this;
}

// Setting a name again replaces its value in place: A=1, B=2, A=3 leaves A=3, B=2. Names are
// compared byte for byte; unusable ones are refused later, by check_command.
ChildCommand& ChildCommand::env(std::string_view name, std::string_view value) {
  for (auto& variable : variables_.list) {
    if (variable.name == name) {
      variable.value = SecretBytes::from_text(value);
      return *this;
    }
  }
  variables_.list.push_back({std::string(name), SecretBytes::from_text(value)});
  return *this;
}

// The views point into this command's own list, so they must not be used after a later env call or
// after the command is gone.
std::vector<std::pair<std::string_view, std::string_view>> ChildCommand::variables() const {
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(variables_.list.size());
  for (const auto& variable : variables_.list)
    views.emplace_back(variable.name, variable.value.view());
  return views;
}

ChildCommand& ChildCommand::current_dir(std::filesystem::path folder) {
  folder_ = std::move(folder);
  return *this;
}

Expected<ChildCommand, std::error_code> SidecarFolder::command(std::string_view name) const {
#ifdef _WIN32
  // Either separator, and a drive or stream name, would leave the folder.
  constexpr std::string_view kForbidden = "/\\:";
#else
  constexpr std::string_view kForbidden = "/";
#endif
  // The name must be a single path component: joining "/bin/x" to a folder yields "/bin/x" itself,
  // and ".." leads to the parent. Dots within a longer name, as in "a..b", are accepted.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(kForbidden) != std::string_view::npos || detail::has_nul(name)) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
#ifdef _WIN32
  // The name is UTF-8, which a narrow string is not taken as there.
  return ChildCommand(folder_ / std::filesystem::path(std::u8string(name.begin(), name.end())));
#else
  return ChildCommand(folder_ / std::filesystem::path(std::string(name)));
#endif
}

}  // namespace vk::platform
