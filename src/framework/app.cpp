#include "framework/app.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "framework/core.hpp"
#include "json/compact.hpp"

// Order of a run:
//   ready:  the configured windows are created, then the setup hook runs, then
//           Ready reaches every plugin (registration order), then the callback;
//   loop:   queued main-thread work (IPC calls, window operations, events);
//   exit:   ExitRequested reaches the plugins, then the callback; then Exit the
//           same way; then every plugin's clean-up; then the windows are
//           destroyed and `run` returns. A restart is left to the program to
//           carry out last, after everything here has ended.
// An IPC call passes, in this order: the access layer (plugin commands need a
// grant; application commands need a local page), the plugins' own handlers
// ("plugin:<name>|<command>"), the application's router.

namespace vk::framework {

// --- Plugin defaults ---

Expected<void, std::string> Plugin::initialize(const AppHandle&, const nlohmann::json&) {
  return {};
}
void Plugin::on_event(const AppHandle&, const RunEvent&) {}
bool Plugin::handle(Invocation&) { return false; }
std::string Plugin::page_script() const { return {}; }
void Plugin::cleanup(const AppHandle&) {}

// --- Command table ---

void CommandTable::add(std::string_view name, CommandKind kind, CommandHandler handler) {
  // A back end refuses a longer name before the table is asked.
  check_invariant(name.size() <= kMaxCommandNameBytes, "a command name is too long to be called");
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

InvokeHandler CommandTable::handler() const {
  return [this](Invocation& invocation) { return dispatch(invocation); };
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

// --- The core ---

namespace detail {

AppCore::~AppCore() = default;

bool AppCore::post(UniqueFunction<void()> task) {
  MutexLock lock(mutex_);
  if (ended_ || !backend) return false;
  if (!lanes_.push_task(std::move(task))) return false;
  return queue_ticket([this] { run_task_ticket(); });
}

bool AppCore::queue_ticket(UniqueFunction<void()> ticket) {
  // The back end's queue is a leaf lock that never waits, so handing the
  // ticket over under our lock keeps a post from racing the end of the
  // application.
  if (ended_ || !backend) return false;
  return backend->post(std::move(ticket));
}

void AppCore::run_task_ticket() {
  // Once the exit sequence has run nothing more runs.
  if (outcome_) return;
  while (auto item = lanes_.take_front()) {
    if (auto* task = std::get_if<MainLanes::Task>(&*item)) {
      (*task)();
      return;
    }
    deliver_event(std::get<MainLanes::Event>(*item));
  }
}

void AppCore::run_call_ticket() {
  if (outcome_) return;
  if (auto call = lanes_.take_call()) (*call)();
}

void AppCore::run_events_ticket() {
  if (outcome_) return;
  std::vector<MainLanes::Event> batch = lanes_.take_event_batch();
  for (MainLanes::Event& event : batch) {
    deliver_event(event);
    if (outcome_) return;
  }
  if (lanes_.events_done()) {
    MutexLock lock(mutex_);
    (void)queue_ticket([this] { run_events_ticket(); });
  }
}

void AppCore::end() {
  {
    MutexLock lock(mutex_);
    ended_ = true;
  }
  // What is still queued would never run: dropped now, its responders
  // answering as they go.
  lanes_.close();
  exit_source_.request_stop();
}

bool AppCore::emit_event(MainLanes::Event event, EventWake wake) {
  MutexLock lock(mutex_);
  if (ended_ || !backend) return false;
  if (lanes_.push_event(std::move(event))) {
    // The ticket is due: queued now, or owed until the producer's last
    // event of a run, so the main thread wakes once for the whole run.
    if (wake == EventWake::Later) {
      events_wake_owed_ = true;
      return true;
    }
  } else if (wake == EventWake::Later || !events_wake_owed_) {
    return true;  // the ticket is queued (or owed), or the event was dropped
  }
  events_wake_owed_ = false;
  return queue_ticket([this] { run_events_ticket(); });
}

void AppCore::wake_for_events() {
  MutexLock lock(mutex_);
  if (!events_wake_owed_) return;
  events_wake_owed_ = false;
  (void)queue_ticket([this] { run_events_ticket(); });
}

bool AppCore::wait_for_event_room(std::chrono::milliseconds bound) {
  if (lanes_.has_room()) return true;
  // Events held back from the main thread could never make room.
  wake_for_events();
  return lanes_.wait_for_room(bound);
}

bool AppCore::has_window(std::string_view label) const {
  MutexLock lock(mutex_);
  return window_labels_.find(label) != window_labels_.end();
}

std::vector<std::string> AppCore::window_labels() const {
  MutexLock lock(mutex_);
  return {window_labels_.begin(), window_labels_.end()};
}

void AppCore::post_ipc(IpcCall call) {
  // A call that never reaches dispatch_ipc (dropped unrun at the exit) has
  // its arguments freed as a dispatched one would: off the main thread.
  std::shared_ptr<IpcCall> shared(new IpcCall(std::move(call)), [core = self](IpcCall* dropped) {
    const std::unique_ptr<IpcCall> owned(dropped);
    if (const auto app = core.lock()) {
      app->release_for(std::move(owned->release))(std::move(owned->arguments),
                                                  std::move(owned->repeated_keys));
    }
  });
  bool queued = false;
  {
    MutexLock lock(mutex_);
    if (!ended_ && backend) {
      // A call never waits behind events (see MainLanes).
      queued = lanes_.push_call([this, shared] { dispatch_ipc(std::move(*shared)); }) &&
               queue_ticket([this] { run_call_ticket(); });
    }
  }
  if (!queued) std::move(shared->responder).reject_message("the application has ended");
}

std::uint64_t AppCore::add_listener(std::string event, EventListener listener) {
  MutexLock lock(listeners_mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void AppCore::remove_listener(std::uint64_t id) {
  MutexLock lock(listeners_mutex_);
  listeners_.erase(id);
}

void AppCore::start(RunCallback callback) {
  if (started_) return;
  started_ = true;
  set_main_thread();
  callback_ = std::move(callback);
  for (const WindowSettings& settings : configured_windows) {
    if (!settings.create) continue;
    if (auto made = create_window(settings); !made) {
      fatal("Failed to setup app: " + made.error());
    }
  }
  if (setup) {
    if (auto done = setup(handle()); !done) {
      fatal("Failed to setup app: error encountered during setup hook: " + done.error());
    }
  }
  send_run_event(RunEvent{RunEventKind::Ready, std::nullopt});
}

Expected<void, std::string> AppCore::create_window(const WindowSettings& settings) {
  if (windows_.find(settings.label) != windows_.end()) {
    return unexpected("a window labelled `" + settings.label + "` already exists");
  }
  auto made = backend->create_window(settings);
  if (!made) return unexpected(std::move(made.error()));
  windows_.emplace(settings.label, std::move(*made));
  MutexLock lock(mutex_);
  window_labels_.insert(settings.label);
  return {};
}

BackendWindow* AppCore::window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void AppCore::deliver_event(MainLanes::Event& given) {
  // Counted until every window and listener has had it, however this ends.
  struct Counted {
    MainLanes& lanes;
    std::size_t bytes;
    Counted(MainLanes& lanes_in, std::size_t bytes_in) : lanes(lanes_in), bytes(bytes_in) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { lanes.delivered(bytes); }
  };
  const Counted counted(lanes_, MainLanes::weight(given));
  const std::string& event = given.name;
  const auto shared = std::make_shared<const std::string>(std::move(given.payload));
  const std::string& payload = *shared;
  if (given.target) {
    if (BackendWindow* found = window(*given.target)) {
      found->deliver_shared_event(event, shared);
    }
  } else {
    for (auto& [label, found] : windows_) found->deliver_shared_event(event, shared);
  }
  std::vector<EventListener> matching;
  {
    MutexLock lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) matching.push_back(entry.second);
    }
  }
  for (const auto& listener : matching) listener(event, payload);
}

void AppCore::send_run_event(const RunEvent& event) {
  builtins.run_listeners.deliver(*this, event);
  const AppHandle app = handle();
  for (auto& plugin : plugins) plugin->on_event(app, event);
  if (callback_) callback_(app, event);
}

void AppCore::request_exit(int code, bool restart, std::string reason) {
  if (exiting_) return;
  exiting_ = true;
  // The main thread is taken by the exit sequence from here and the loop
  // ends after it: an event held now would never be delivered, and a
  // producer waiting for room must not hold the exit up.
  lanes_.close_events();
  // Work that can be cancelled ends now rather than holding the exit (or
  // being abandoned by it).
  exit_source_.request_stop();
  send_run_event(RunEvent{RunEventKind::ExitRequested, code, restart, std::move(reason)});
  send_run_event(RunEvent{RunEventKind::Exit, std::nullopt});
  const AppHandle app = handle();
  for (auto& plugin : plugins) plugin->cleanup(app);
  outcome_ = RunOutcome{code, restart};
  destroy_windows();
  end();
  backend->quit();
}

void AppCore::destroy_windows() {
  {
    MutexLock lock(mutex_);
    window_labels_.clear();
  }
  closing_.clear();
  windows_.clear();
}

void AppCore::window_closing(std::string_view label) {
  if (exiting_ || windows_.find(label) == windows_.end()) return;
  closing_.emplace(label);
  if (closing_.size() != windows_.size()) return;
  // The exit is decided here, though the closed notice that carries it out
  // comes a trip through the loop later: what must not be taken by a program
  // on its way out (a later start) is refused from now on.
  last_window_closing_ = true;
  ask_exit();
}

void AppCore::window_closed(std::string_view label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  windows_.erase(found);
  if (auto going = closing_.find(label); going != closing_.end()) closing_.erase(going);
  builtins.run_listeners.forget_window(label);
  builtins.page_emits.forget(label);
  {
    MutexLock lock(mutex_);
    window_labels_.erase(std::string(label));
  }
  if ((windows_.empty() || last_window_closing_) && !exiting_) {
    std::string reason = "the last window (";
    json::append_json_string(reason, label);
    request_exit(0, false, reason + ") was closed");
  }
}

namespace {

// Whether what a page sent frees in a moment where it is: at most a few
// hundred values and 64 KiB of text, which costs less to free than to hand
// to another thread. Looks at no more than that much of it.
bool frees_at_once(const Arguments& arguments, const json::RepeatedKeys& keys) {
  constexpr std::size_t kValues = 256;
  constexpr std::size_t kBytes = std::size_t{64} << 10;
  if (keys.size() > kValues) return false;
  if (const auto* raw = std::get_if<RawBytes>(&arguments)) return raw->size() <= kBytes;
  std::vector<const nlohmann::json*> pending{&std::get<nlohmann::json>(arguments)};
  std::size_t values = 1;
  std::size_t bytes = 0;
  while (!pending.empty()) {
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      bytes += value.get_ref<const std::string&>().size();
    } else if (value.is_binary()) {
      bytes += value.get_binary().size();
    } else if (value.is_structured()) {
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (++values > kValues) return false;
        if (value.is_object()) bytes += member.key().size();
        pending.push_back(&*member);
      }
    }
    if (bytes > kBytes) return false;
  }
  return true;
}

// What a call brought, on its way to the application's releaser.
struct SentArguments {
  Arguments arguments;
  json::RepeatedKeys keys;
};

}  // namespace

void AppCore::release(std::shared_ptr<void> item) {
  releases_.submit(*runtime, [item = std::move(item)](JobStart) mutable { item.reset(); });
}

ReleaseSent AppCore::release_for(ReleaseSent given) {
  return [core = self, given = std::move(given)](Arguments arguments,
                                                 json::RepeatedKeys keys) mutable {
    const auto app = core.lock();
    if (!app || !app->is_main_thread() || frees_at_once(arguments, keys)) return;
    if (given) return given(std::move(arguments), std::move(keys));
    app->release(
        std::make_shared<SentArguments>(SentArguments{std::move(arguments), std::move(keys)}));
  };
}

void AppCore::dispatch_ipc(IpcCall call) {
  // Whatever becomes of the call, what it brought is not freed on the main
  // thread: its invocation hands it over as it goes (a main-thread command
  // or a builtin drops it here, or a command refuses its arguments).
  ReleaseSent release = release_for(std::move(call.release));
  std::vector<std::uint64_t> scope_ids;
  if (!is_internal_command(call.command)) {
    const AccessRequest request{
        call.command,
        call.window_label ? std::optional<std::string_view>(*call.window_label) : std::nullopt,
        call.webview_label ? std::optional<std::string_view>(*call.webview_label) : std::nullopt,
        call.origin};
    AccessDecision decision = access ? access(request) : default_access_decision(request);
    if (!decision) {
      std::move(call.responder).reject_message(decision.error());
      release(std::move(call.arguments), std::move(call.repeated_keys));
      return;
    }
    scope_ids = std::move(*decision);
  }
  const std::string name = call.command;
  Invocation invocation(handle(), std::move(call.command), std::move(call.arguments),
                        std::move(call.window_label), std::move(call.responder));
  invocation.set_scope_ids(std::move(scope_ids));
  invocation.set_repeated_keys(std::move(call.repeated_keys));
  invocation.set_release(std::move(release));
  if (auto key = split_plugin_key(name)) {
    invocation.set_command(std::string(key->command));
    if (handle_builtin_command(key->plugin, invocation, builtins)) return;
    for (auto& plugin : plugins) {
      if (plugin->name() != key->plugin) continue;
      if (plugin->handle(invocation)) return;
      break;
    }
  } else if (router && router(invocation)) {
    return;
  }
  std::move(invocation.responder()).reject_message(not_found_message(name));
}

AssetResponse AppCore::serve_asset(std::string_view url_path) {
  if (assets) return assets(url_path);
  return AssetResponse{404, "text/plain", "asset not found", std::nullopt};
}

std::vector<std::string> AppCore::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& plugin : plugins) {
    std::string script = plugin->page_script();
    if (!script.empty()) scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace detail

// --- App ---

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

App::~App() {
  core_->end();
  // Windows first (they belong to the back end), then every task: tasks may
  // still use the states, which live as long as any handle does.
  core_->destroy_windows();
  // The runtime object itself stays with the core: a task the shutdown
  // abandoned may still look it up through its handle, and is refused.
  core_->runtime->shutdown();
  // The back end's own threads wait no longer than each pool did; those left
  // running count with the runtime's, so the process ends without clean-up.
  core_->runtime->count_abandoned(core_->backend->end_threads(core_->runtime->shutdown_bound()));
  core_->plugins.clear();
  core_->backend.reset();
}

AppHandle App::handle() const { return core_->handle(); }
StateRegistry& App::states() const { return *core_->states; }
Runtime& App::runtime() const { return *core_->runtime; }
const PathResolver& App::paths() const { return core_->paths; }
WindowBackend& App::backend() const { return *core_->backend; }

void App::start(RunCallback callback) { core_->start(std::move(callback)); }

RunOutcome App::run(RunCallback callback) {
  core_->start(std::move(callback));
  if (!core_->outcome()) core_->backend->run();
  return core_->outcome().value_or(RunOutcome{});
}

void App::run_pending() {
  core_->set_main_thread();
  core_->backend->run_pending();
}

std::optional<RunOutcome> App::outcome() const { return core_->outcome(); }

void App::dispatch_ipc(IpcCall call) { core_->dispatch_ipc(std::move(call)); }

void App::post_ipc(IpcCall call) { core_->post_ipc(std::move(call)); }

void App::invoke(Invocation invocation) {
  std::optional<std::string> label = invocation.window_label();
  std::string command = invocation.command();
  core_->dispatch_ipc(IpcCall{std::move(command), std::move(invocation.arguments()), label, label,
                              CallOrigin::local_page(), std::move(invocation.responder()),
                              invocation.repeated_keys()});
}

// --- Builder ---

Builder::Builder() : states_(std::make_unique<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<WindowBackend> backend) {
  backend_ = std::move(backend);
  return *this;
}
Builder& Builder::paths(PathResolver::Overrides overrides) {
  overrides_ = std::move(overrides);
  return *this;
}
Builder& Builder::runtime_limits(Runtime::Limits limits) {
  limits_ = std::move(limits);
  return *this;
}

Expected<std::unique_ptr<App>, std::string> Builder::try_build(FrameworkContext context) {
  if (!backend_) return unexpected(std::string("no window back end was given"));
  auto core = std::make_shared<detail::AppCore>();
  core->self = core;
  core->paths = PathResolver(context.identifier, std::move(overrides_));
  core->states = std::move(states_);
  core->runtime = std::make_unique<Runtime>(limits_.value_or(Runtime::default_limits()));
  core->backend = std::move(backend_);
  core->router = std::move(invoke_handler_);
  core->setup = std::move(setup_);
  core->access = std::move(context.access);
  core->assets = std::move(context.assets);
  core->plugin_settings = std::move(context.plugin_settings);
  core->configured_windows = std::move(context.windows);
  core->builtins.product_name = std::move(context.product_name);
  core->builtins.version = std::move(context.version);
  core->builtins.identifier = context.identifier;
  core->plugins = std::move(plugins_);
  core->set_main_thread();
  core->backend->attach(*core);
  // The App owns the core from here, so a failure below tears everything down.
  std::unique_ptr<App> app(new App(core));
  const AppHandle handle = core->handle();
  for (auto& plugin : core->plugins) {
    auto found = core->plugin_settings.find(plugin->name());
    const nlohmann::json none;
    const nlohmann::json& settings = found == core->plugin_settings.end() ? none : found->second;
    if (auto done = plugin->initialize(handle, settings); !done) {
      return unexpected("plugin `" + std::string(plugin->name()) + "` failed: " + done.error());
    }
  }
  return app;
}

std::unique_ptr<App> Builder::build(FrameworkContext context) {
  auto app = try_build(std::move(context));
  if (!app) fatal("error while building Velkor Orvane: " + app.error());
  return std::move(*app);
}

}  // namespace vk::framework
