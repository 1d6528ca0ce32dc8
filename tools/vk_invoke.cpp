// vk-invoke: plays the page for the command surface. Reads one invocation per
// line from standard input, {"id": any, "cmd": "name", "args": {...}?,
// "window": "label"?}, dispatches it through the application's command table
// and writes one line per answer, {"id": ..., "ok": result} or
// {"id": ..., "error": value}, in the order the answers complete. A missing
// "window" is a caller that is not a webview window.
//
//   vk-invoke [--serial] [--app-data DIR] [--memory-credentials]
//
// --serial waits for each answer before reading the next line. --app-data
// names the application-data folder the setup runs on. Credentials (the
// database root key) live in the desktop keyring, as for the program;
// --memory-credentials holds them in memory for the life of the process
// instead (tests and benchmarks).
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_surface.hpp"
#include "framework/app.hpp"
#include "json/reader.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "platform/keyring_credential_store.hpp"
#include "spatial/setup.hpp"

namespace {

using vk::framework::Answer;

constexpr std::string_view kUsage =
    "usage: vk-invoke [--serial] [--app-data DIR] [--memory-credentials]\n";
constexpr std::string_view kBadLine =
    "invocation must be a JSON object with a string \"cmd\", an optional object \"args\" and an "
    "optional string \"window\"";

// Writes answer lines whole, one at a time, and counts the calls still open.
class Output {
 public:
  void begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_;
  }
  void answer(const std::string& id_text, const Answer& answer) {
    std::string line =
        "{\"id\":" + id_text + (answer.ok ? ",\"ok\":" : ",\"error\":") + answer.json + "}\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << line << std::flush;
    --open_;
    settled_.notify_all();
  }
  void bad_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "{\"id\":null,\"error\":" << nlohmann::json(kBadLine).dump() << "}\n"
              << std::flush;
  }
  void wait_until_settled() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t open_ = 0;
};

struct Options {
  bool serial = false;
  bool memory_credentials = false;
  std::optional<std::filesystem::path> app_data;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serial") {
      options.serial = true;
    } else if (arg == "--memory-credentials") {
      options.memory_credentials = true;
    } else if (arg == "--app-data" && i + 1 < argc) {
      options.app_data = std::filesystem::path(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Dispatches one line; false when it is not an invocation.
bool dispatch_line(vk::framework::App& app, Output& output, const std::string& line) {
  // The strict reader (depth limit, UTF-8) decides what is accepted; the id is
  // then echoed as written (member order kept) and the arguments go to the
  // commands' readers.
  auto read = vk::json::read_json(line);
  if (!read || !read->is_object()) return false;
  const nlohmann::json& plain = *read;
  auto ordered = nlohmann::ordered_json::parse(line, nullptr, false);
  if (ordered.is_discarded()) return false;
  auto cmd = plain.find("cmd");
  if (cmd == plain.end() || !cmd->is_string()) return false;
  nlohmann::json args = nlohmann::json::object();
  if (auto found = plain.find("args"); found != plain.end()) {
    if (!found->is_object()) return false;
    args = *found;
  }
  std::optional<std::string> window;
  if (auto found = plain.find("window"); found != plain.end()) {
    if (!found->is_string()) return false;
    window = found->get<std::string>();
  }
  std::string id_text = "null";
  if (auto found = ordered.find("id"); found != ordered.end()) id_text = found->dump();

  output.begin();
  app.invoke(vk::framework::Invocation(
      app, cmd->get<std::string>(), std::move(args), std::move(window),
      vk::framework::Responder([&output, id_text = std::move(id_text)](Answer answer) {
        output.answer(id_text, answer);
      })));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const auto table = vk::app::build_command_table();
  Output output;
  {
    vk::framework::App app(table, vk::framework::AppPaths{options->app_data});
    std::shared_ptr<vk::platform::CredentialStore> credentials =
        options->memory_credentials ? std::make_shared<vk::platform::InMemoryCredentialStore>()
                                    : vk::platform::make_system_credential_store();
    if (auto setup = vk::spatial::setup_spatial_repository(app, credentials); !setup) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << setup.error()
                << "\n";
      return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!dispatch_line(app, output, line)) {
        output.bad_line();
        continue;
      }
      if (options->serial) output.wait_until_settled();
    }
    output.wait_until_settled();
  }
  return 0;
}
