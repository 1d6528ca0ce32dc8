/*
 * Answers the shell's small commands and ties the engine commands to the one sidecar of this
 * process. Each handler owns its invocation and either resolves or rejects it here, or moves it on
 * to the engine function of the same name. The only real decision is the path test behind
 * install_health, which works on text alone and never touches the disk.
 */
#include "app/shell_commands.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base_publication.hpp"
#include "engine/health.hpp"
#include "engine/request_relay.hpp"
#include "engine/sidecar.hpp"
#include "platform/file_system.hpp"
#include "platform/host.hpp"
#include "platform/path_text.hpp"

namespace vk::app {
namespace {

// The names `uname -m` gives.
constexpr std::string_view host_arch_name(platform::HostCpu cpu) {
  switch (cpu) {
    case platform::HostCpu::X86_64:
      return "x86_64";
    case platform::HostCpu::Aarch64:
      return "aarch64";
  }
  // Reached only for a value outside the named cases; host_arch then answers with an empty string.
  return {};
}

// The decision reads only ASCII, which a lossy UTF-8 decoding would keep as
// it is, so the path's raw bytes serve as its text.
std::string running_executable_text() {
  const auto path = platform::executable_path();
  if (!path) return {};
  return platform::utf8_path(*path).value_or(std::string());
}

}  // namespace

bool is_translocated(std::string_view path) noexcept {
  // The marker needs a slash on both sides, so a folder such as /AppTranslocation2/ does not
  // count.
  if (path.find("/AppTranslocation/") == std::string_view::npos) return false;
  constexpr std::string_view kBundle = ".app";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The size test guards the subtraction for short or empty parts, such as the one before a
    // leading slash. In /x/AppTranslocation/y/Foo.app/Contents the part Foo.app matches, whereas
    // Foo.app.bak would not.
    if (part.size() >= kBundle.size() && part.substr(part.size() - kBundle.size()) == kBundle) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void host_arch(framework::Invocation invocation) {
  std::move(invocation.responder()).resolve_json(std::string(host_arch_name(platform::kHostCpu)));
}

void install_health(framework::Invocation invocation) {
  nlohmann::ordered_json result;
  // An executable path that cannot be read arrives as empty text and so reports false, not an
  // error.
  result["translocated"] = is_translocated(running_executable_text());
  std::move(invocation.responder()).resolve_json(result);
}

void repair_translocation(framework::Invocation invocation) {
  std::move(invocation.responder()).reject_message("Not applicable on this platform");
}

void engine_base(framework::Invocation invocation) {
  engine::engine_base(std::move(invocation), engine::process_engine_sidecar().endpoint());
}

void engine_health(framework::Invocation invocation) {
  engine::engine_health(std::move(invocation), engine::process_engine_sidecar());
}

void engine_post(framework::Invocation invocation) {
  engine::engine_post(std::move(invocation), engine::process_engine_sidecar());
}

}  // namespace vk::app
