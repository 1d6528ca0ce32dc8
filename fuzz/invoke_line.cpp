// Fuzz entry: one line of vk-invoke, read by its own line reader, then, for
// a call, dispatched through the framework (access layer, router, each
// command's argument readers and checks) to the application's command
// surface. The repository stays locked and its credential store refuses
// every request, so no command gets as far as a database: each one reads and
// checks its arguments and then finds the repository locked. A line closing a
// window is read but not carried out, so the main window stays.
// Properties: the echoed id is the line's own "id" value, as written; every
// call is answered once, with JSON; only the status and lock commands
// succeed; every spatial refusal is a framework text or LOCKED, VALIDATION or
// RECOVERY_FAILED (never a sign of a database or file having been touched).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "app/command_surface.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "fuzz_check.hpp"
#include "invocation_line.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "platform/credential_store.hpp"
#include "spatial/setup.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace {

namespace framework = vk::framework;

// A credential store that cannot be reached, as without a keyring.
class UnreachableCredentials final : public vk::platform::CredentialStore {
 public:
  vk::Expected<std::optional<vk::SecretBytes>, vk::platform::CredentialFailure> read(
      std::string_view, std::string_view) override {
    return vk::unexpected(vk::platform::CredentialFailure{});
  }
  vk::Expected<void, vk::platform::CredentialFailure> write(
      std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return vk::unexpected(vk::platform::CredentialFailure{});
  }
  vk::Expected<vk::platform::CredentialDeleted, vk::platform::CredentialFailure> remove(
      std::string_view, std::string_view) override {
    return vk::unexpected(vk::platform::CredentialFailure{});
  }
};

std::filesystem::path& app_data() {
  static std::filesystem::path folder;
  return folder;
}

void remove_app_data() {
  std::error_code ignored;
  std::filesystem::remove_all(app_data(), ignored);
}

// Built once, on the fuzzing thread, which becomes the application's main
// thread. Never destroyed: its runtime's threads outlive the last input.
framework::App& application() {
  static framework::App* const app = [] {
    std::string folder =
        (std::filesystem::temp_directory_path() / "vk-fuzz-invoke-XXXXXX").string();
    VK_FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    app_data() = folder;
    std::atexit(remove_app_data);
    static const framework::CommandTable table = vk::app::build_command_table();
    auto credentials = std::make_shared<UnreachableCredentials>();
    framework::Builder builder;
    vk::whatsapp::register_whatsapp_bridge(builder);
    builder.invoke_handler(table.handler())
        .backend(std::make_unique<framework::HeadlessBackend>())
        .paths({app_data() / "app", std::nullopt, std::nullopt})
        .setup([credentials](const framework::AppHandle& handle) {
          return vk::spatial::setup_spatial_repository(handle, credentials);
        });
    framework::FrameworkContext context;
    framework::WindowSettings main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    context.windows.push_back(main_window);
    framework::App* built = builder.build(std::move(context)).release();
    built->start();
    return built;
  }();
  return *app;
}

bool is_allowed_spatial_error(const vk::json::Value& error) {
  if (error.is_string()) return true;  // the framework's own texts
  if (!error.is_object() || error.size() != 2 || !error.contains("message")) return false;
  const auto code = error.find("code");
  if (code == error.end() || !code->is_string()) return false;
  const auto& text = code->get_ref<const std::string&>();
  return text == "LOCKED" || text == "VALIDATION" || text == "RECOVERY_FAILED";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  framework::App& app = application();
  const std::string_view line = vk::fuzz::as_text(data, size);
  auto parsed = vk::tools::parse_invocation_line(line);
  if (!parsed) return 0;
  const auto value = vk::json::read_json(line);
  VK_FUZZ_CHECK(value && value->is_object());
  if (const auto* close = std::get_if<vk::tools::CloseWindow>(&*parsed)) {
    VK_FUZZ_CHECK(value->size() == 1 && value->at("close") == close->label);
    return 0;
  }
  auto& call = std::get<vk::tools::InvocationCall>(*parsed);
  const auto id = vk::json::read_json(call.id_text);
  VK_FUZZ_CHECK(id.has_value());
  VK_FUZZ_CHECK(value->contains("id") ? vk::json::json_values_equal(*id, value->at("id"))
                                      : call.id_text == "null");
  VK_FUZZ_CHECK(value->at("cmd") == call.command && call.args.is_object());

  const std::string command = call.command;
  std::promise<framework::Answer> answered;
  auto answer = answered.get_future();
  app.dispatch_ipc(framework::IpcCall{
      std::move(call.command), std::move(call.args), call.window, call.window,
      std::move(call.origin),
      framework::Responder([promise = std::move(answered)](framework::Answer given) mutable {
        promise.set_value(std::move(given));
      })});
  // A command that never answers is a hang, which the fuzzer's timeout reports.
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    app.run_pending();
  }
  const framework::Answer result = answer.get();
  const auto answer_value = vk::json::read_json(result.json);
  VK_FUZZ_CHECK(answer_value.has_value());
  if (command.starts_with("spatial_")) {
    if (result.ok) {
      VK_FUZZ_CHECK(command == "spatial_repository_status" || command == "spatial_project_lock");
      VK_FUZZ_CHECK(result.json == R"({"state":"LOCKED"})");
    } else {
      VK_FUZZ_CHECK(is_allowed_spatial_error(*answer_value));
    }
  }
  return 0;
}
