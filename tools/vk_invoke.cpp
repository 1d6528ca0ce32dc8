// vk-invoke: plays the pages of the application, headless. It runs the
// program's own start routine (plugins, states, context, router, setup hook,
// exit handler) with the headless window back end, then reads one line per
// call from standard input and writes one line per answer, event, evaluated
// script and window operation to standard output.
//
//   vk-invoke [--serial] [--app-data DIR] [--documents DIR] [--resource-dir DIR]
//             [--memory-credentials] [--stalled-credentials] [--no-open]
//             [--whatsapp-hello-ms N]
//
// Input lines:
//   {"id": any, "cmd": "name", "args": {...}?, "window": "label" | null?,
//    "origin": "https://page.example/"?}
//     A call from the page of window "window" (default "main"; null: a caller
//     that is not a webview window). Without "origin" the page is one the
//     application served; with it, a remote page at that URL.
//   {"close": "label"}
//     Closes that window; closing the last one ends the run.
// Output lines:
//   {"id": ..., "ok": result} or {"id": ..., "error": value}, in the order the
//   answers complete; the id is echoed exactly as written.
//   {"event": name, "window": label, "payload": ...} for every event delivered
//   to a window, {"eval": script, "window": label} for every script evaluated
//   in one (in "main", the setup hook's engine script, then the first
//   launch's, come first), and
//   {"op": "unminimize" | "show" | "focus", "window": label} for those window
//   operations.
//
// At the end of input it waits for every answer, then closes its windows, so
// the exit sequence always runs before it ends; SIGINT and SIGTERM ask for
// the exit at once, as they do in the program. A restart asked for ends the
// run like an exit. --serial waits for each
// answer before reading the next line.
// --app-data names the application-data folder. Credentials (the database
// root key) live in the desktop keyring, as for the program;
// --memory-credentials holds them in memory for the life of the process
// instead (tests and benchmarks). Like the program, a run hands over to one
// already running and ends with status 0; with --app-data, both the channel
// and the keyring entries belong to that folder alone, so runs on different
// folders never meet. --documents names the Documents folder (in which the
// document commands keep "Velkor Orvane") instead of the user's own.
// --resource-dir names the folder of installed resources (the WhatsApp
// connector's runtime) instead of the one beside the executable; the programs
// started from beside the executable stay where they are.
// --whatsapp-hello-ms sets how long a start waits for the connector's HELLO
// (tests on a loaded machine, where starting Node.js can take longer).
// --stalled-credentials holds them in memory too, but every call into that
// store first waits ten minutes (a keyring that does not answer; tests of
// the exit). --no-open opens no URL or folder: opening succeeds and nothing
// is started (tests of the sign-in, which opens the system browser).
//
// Memory: every answer, event and script line is written out as it comes and
// nothing of it is kept, so a long run (a flood of events) holds no more
// than the lines in hand.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/run.hpp"
#include "common/sha256.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "invocation_line.hpp"
#include "json/compact.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "platform/opener.hpp"
#include "platform/posix/keyring_credential_store.hpp"
#include "platform/restart.hpp"
#include "platform/scoped_credential_store.hpp"
#include "platform/signals.hpp"
#include "whatsapp/app_bridge_host.hpp"

namespace {

using vk::framework::Answer;
using vk::framework::HeadlessBackend;

constexpr std::string_view kUsage =
    "usage: vk-invoke [--serial] [--app-data DIR] [--documents DIR] [--resource-dir DIR]\n"
    "                 [--memory-credentials] [--stalled-credentials] [--no-open]\n"
    "                 [--whatsapp-hello-ms N]\n";
// How long each call into the stalled credential store waits.
constexpr auto kCredentialStall = std::chrono::minutes(10);
// The largest line read: room for the largest body any command takes (an
// engine request of 64 MiB) with its call around it. A longer line is
// skipped unread, so no line can make the reader hold more than this.
constexpr std::size_t kMaxLineBytes = 65 * 1024 * 1024;
// How long the end of input waits for calls still running: longer than the
// longest time any command may take (an engine request of ten minutes).
constexpr auto kSettleBound = std::chrono::minutes(11);

const char* window_op_name(HeadlessBackend::RecordKind kind) {
  switch (kind) {
    case HeadlessBackend::RecordKind::Unminimize:
      return "unminimize";
    case HeadlessBackend::RecordKind::Show:
      return "show";
    case HeadlessBackend::RecordKind::Focus:
      return "focus";
    default:
      return nullptr;
  }
}

// Writes whole lines, one at a time, and counts the calls still open.
class Output {
 public:
  void begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_;
  }
  void answer(const std::string& id_text, const Answer& answer) {
    std::string line;
    line.reserve(id_text.size() + answer.json.size() + 16);
    line.append("{\"id\":").append(id_text).append(answer.ok ? ",\"ok\":" : ",\"error\":");
    line.append(answer.json).append("}\n");
    std::lock_guard<std::mutex> lock(mutex_);
    write(line);
    --open_;
    settled_.notify_all();
  }
  void error_line(std::string_view message) {
    std::string line = "{\"id\":null,\"error\":";
    vk::json::append_json_string(line, message);
    line.append("}\n");
    std::lock_guard<std::mutex> lock(mutex_);
    write(line);
  }
  void record(const HeadlessBackend::Record& record) {
    std::string line;
    if (record.kind == HeadlessBackend::RecordKind::Event) {
      line = "{\"event\":";
      vk::json::append_json_string(line, record.name);
      line.append(",\"window\":");
      vk::json::append_json_string(line, record.label);
      line.append(",\"payload\":").append(record.payload).append("}\n");
    } else if (record.kind == HeadlessBackend::RecordKind::Eval) {
      line = "{\"eval\":";
      vk::json::append_json_string(line, record.name);
      line.append(",\"window\":");
      vk::json::append_json_string(line, record.label);
      line.append("}\n");
    } else if (const char* op = window_op_name(record.kind)) {
      line = "{\"op\":\"";
      line.append(op).append("\",\"window\":");
      vk::json::append_json_string(line, record.label);
      line.append("}\n");
    } else {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    write(line);
  }
  // False when calls were still open at the bound.
  bool wait_until_settled(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return settled_.wait_for(lock, bound, [this] { return open_ == 0; });
  }

 private:
  static void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t open_ = 0;
};

struct Options {
  bool serial = false;
  bool memory_credentials = false;
  bool stalled_credentials = false;
  bool no_open = false;
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::chrono::milliseconds> whatsapp_hello;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serial") {
      options.serial = true;
    } else if (arg == "--memory-credentials") {
      options.memory_credentials = true;
    } else if (arg == "--stalled-credentials") {
      options.memory_credentials = true;
      options.stalled_credentials = true;
    } else if (arg == "--no-open") {
      options.no_open = true;
    } else if (arg == "--app-data" && i + 1 < argc) {
      options.app_data = std::filesystem::path(argv[++i]);
    } else if (arg == "--documents" && i + 1 < argc) {
      options.documents = std::filesystem::path(argv[++i]);
    } else if (arg == "--resource-dir" && i + 1 < argc) {
      options.resource_dir = std::filesystem::path(argv[++i]);
    } else if (arg == "--whatsapp-hello-ms" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      unsigned ms = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (error != std::errc() || end != text.data() + text.size() || ms == 0) return std::nullopt;
      options.whatsapp_hello = std::chrono::milliseconds(ms);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Reads lines of at most kMaxLineBytes from a descriptor. The bytes of every
// line are overwritten with zeros once used, since lines carry passphrases.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { wipe(buffer_); }

  enum class Status { Line, TooLong, End };

  // The next line (without its line feed) in `line`, which the caller wipes.
  Status next(std::string& line) {
    bool too_long = false;
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        too_long = too_long || newline > kMaxLineBytes;
        if (!too_long) line.assign(buffer_, 0, newline);
        drop(newline + 1);
        return too_long ? Status::TooLong : Status::Line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxLineBytes) {
        // Skip the rest of this line without keeping it.
        too_long = true;
        drop(buffer_.size());
      }
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (buffer_.empty() && !too_long) return Status::End;
        if (!too_long) line.assign(buffer_);
        drop(buffer_.size());
        return too_long ? Status::TooLong : Status::Line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
      OPENSSL_cleanse(chunk, static_cast<std::size_t>(got));
    }
  }

  static void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }

 private:
  void drop(std::size_t count) {
    OPENSSL_cleanse(buffer_.data(), count);
    buffer_.erase(0, count);
    scanned_ = 0;
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// Closes every window, which ends the run; with none left, asks for the exit.
void close_all_windows(const vk::framework::AppHandle& app) {
  app.run_on_main_thread([app] {
    const auto labels = app.window_labels();
    if (labels.empty()) {
      app.exit(0, "vk-invoke's input ended");
      return;
    }
    for (const auto& label : labels) {
      if (auto window = app.get_webview_window(label)) window->close();
    }
  });
}

// Writes an error line for input that is no call. It goes through the main
// thread, like every answer, event and script line, so it lands after what
// the application queued before the line was read (the setup hook's engine
// scripts above all); written at once when the loop is gone.
void report_bad_line(const vk::framework::AppHandle& app, const std::shared_ptr<Output>& output,
                     std::string message) {
  auto shared = std::make_shared<std::string>(std::move(message));
  if (!app.run_on_main_thread([output, shared] { output->error_line(*shared); })) {
    output->error_line(*shared);
  }
}

// Hands one line to the application; false when it is not an input line.
bool handle_line(const vk::framework::AppHandle& app, const std::shared_ptr<Output>& output,
                 std::string_view line) {
  auto parsed = vk::tools::parse_invocation_line(line);
  if (!parsed) return false;
  if (auto* close = std::get_if<vk::tools::CloseWindow>(&*parsed)) {
    if (auto window = app.get_webview_window(close->label)) window->close();
    return true;
  }
  auto& call = std::get<vk::tools::InvocationCall>(*parsed);
  output->begin();
  app.ipc(vk::framework::IpcCall{
      std::move(call.command), std::move(call.args), call.window, call.window,
      std::move(call.origin),
      vk::framework::Responder([output, id_text = std::move(call.id_text)](const Answer& answer) {
        output->answer(id_text, answer);
      }),
      std::move(call.repeated_keys)});
  return true;
}

void read_input(const vk::framework::AppHandle& app, std::shared_ptr<Output> output, bool serial) {
  LineReader reader(STDIN_FILENO);
  std::string line;
  for (;;) {
    const auto status = reader.next(line);
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::TooLong) {
      report_bad_line(app, output,
                      "invocation line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    const bool handled = handle_line(app, output, line);
    LineReader::wipe(line);
    if (!handled) {
      report_bad_line(app, output, std::string(vk::tools::kBadInvocationLine));
      continue;
    }
    if (serial) output->wait_until_settled(kSettleBound);
  }
  output->wait_until_settled(kSettleBound);
  close_all_windows(app);
}

// The scope of everything this run shares with other processes (the
// single-instance channel, the keyring's entries): the application-data
// folder's absolute path, hashed into a name.
std::string app_data_scope(const std::filesystem::path& app_data) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(app_data, error);
  if (error) absolute = app_data;
  return "invoke-" + vk::sha256_hex(absolute.lexically_normal().string()).substr(0, 16);
}

vk::platform::LaunchRequest this_launch(int argc, char** argv) {
  vk::platform::LaunchRequest launch;
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  if (!error) launch.working_folder = folder.string();
  launch.arguments.assign(argv, argv + argc);
  return launch;
}

}  // namespace

int main(int argc, char** argv) {
  vk::platform::ignore_sigpipe_once();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Blocked before any thread exists, so only the watcher receives them.
  const auto signals = vk::platform::ExitSignals::block();

  auto output = std::make_shared<Output>();
  vk::app::RunOptions run;
  // Every record is written out as it is made; none is kept for the run.
  run.backend = std::make_unique<HeadlessBackend>(
      [output](const HeadlessBackend::Record& record) { output->record(record); },
      HeadlessBackend::Keeping::None);
  run.launch = this_launch(argc, argv);
  std::shared_ptr<vk::platform::CredentialStore> credentials;
  if (options->memory_credentials) {
    auto memory = std::make_shared<vk::platform::InMemoryCredentialStore>();
    if (options->stalled_credentials) {
      vk::platform::InMemoryCredentialStore::Faults faults;
      faults.stall = kCredentialStall;
      memory->set_faults(faults);
    }
    credentials = std::move(memory);
  } else {
    credentials = vk::platform::make_system_credential_store();
  }
  if (options->no_open) run.opener = std::make_shared<vk::platform::RecordingOpener>();
  if (options->app_data) {
    // Runs on different folders never meet: each folder has its own channel
    // and its own entries in the keyring.
    const std::string scope = app_data_scope(*options->app_data);
    run.paths.app_data_dir = *options->app_data;
    run.single_instance.identifier = std::string(vk::app::kAppIdentifier) + "." + scope;
    if (!options->memory_credentials) {
      credentials =
          std::make_shared<vk::platform::ScopedCredentialStore>(std::move(credentials), scope);
    }
  }
  run.credentials = std::move(credentials);
  if (options->documents) run.paths.document_dir = *options->documents;
  if (options->resource_dir) run.paths.resource_dir = *options->resource_dir;
  const bool serial = options->serial;
  const auto whatsapp_hello = options->whatsapp_hello;
  run.observer = [output, serial, signals, whatsapp_hello](const vk::framework::AppHandle& app,
                                                           const vk::framework::RunEvent& event) {
    if (event.kind != vk::framework::RunEventKind::Ready) return;
    if (whatsapp_hello) {
      auto setting = std::make_unique<vk::whatsapp::BridgeTimingsSetting>();
      setting->timings.hello = *whatsapp_hello;
      app.manage(std::move(setting));
    }
    // Both are detached: the reader may sit in a read of standard input when
    // the run ends, and everything it holds stays valid (shared) or fails
    // safely; the watcher sits in sigwait for the life of the process. The
    // watcher asks for the exit itself, as the program's does, so that it is
    // asked for at once even while the main thread is busy.
    std::thread(read_input, app, output, serial).detach();
    std::thread([app, signals] {
      for (;;) app.exit(0, vk::platform::describe_exit_request(signals.wait()));
    }).detach();
  };
  const auto outcome = vk::app::run_app(std::move(run));
  // Written lines are flushed as they are made; the streams are flushed again.
  if (outcome.work_left_running) vk::platform::end_this_process_now(outcome.exit_code);
  return outcome.exit_code;
}
