// A process that unlocks the spatial repository once, as the interface does,
// so that a test can end it at any point of a first unlock. Arguments: the
// application-data folder, the file that stands for the credential store
// (file_credential_store.hpp), and the mode:
//   count   prints "calls <n>": the writes, syncs and truncates SQLite made
//           (support/fault_vfs.hpp);
//   crash   with a fourth argument n: the process ends in place of the nth of
//           those calls (exit code vk::testing::kCrashExitCode);
//   kill    prints "unlocking" just before the unlock, "unlocked" after it,
//           and waits to be killed.
// Any failure is said on standard error, with exit code 2.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "spatial/file_credential_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_commands.hpp"
#include "support/fault_vfs.hpp"
#include "support/test_app.hpp"

namespace {

using namespace vk;
namespace fs = std::filesystem;

int fail(const std::string& why) {
  std::fprintf(stderr, "first_unlock_child: %s\n", why.c_str());
  return 2;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: first_unlock_child <app-data> <key-file> <mode> [n]");
  const fs::path app_data = argv[1];
  const std::string mode = argv[3];
  // Registered before anything opens the database, and never dropped: a
  // crash ends the process inside it.
  std::optional<testing::FaultVfs> vfs;
  if (mode == "count" || mode == "crash") {
    vfs.emplace();
    vfs->count_reads(false);
    if (mode == "crash") {
      if (argc != 5) return fail("crash needs the call number");
      vfs->fail_at(std::strtoull(argv[4], nullptr, 10), testing::IoFault::Crash, false);
    }
  }

  auto credentials = std::make_shared<spatial::testing::FileCredentialStore>(argv[2]);
  const framework::CommandTable table = spatial::spatial_command_table();
  auto app = testing::make_test_app(table, app_data);
  if (!spatial::setup_spatial_repository(app->handle(), credentials)) return fail("setup failed");

  if (mode == "kill") say("unlocking");
  auto unlocked =
      framework::invoke(*app, "spatial_project_unlock", nlohmann::json::object(), "main");
  if (!unlocked || *unlocked != R"({"state":"UNLOCKED"})")
    return fail("unlock: " + (unlocked ? *unlocked : unlocked.error()));
  if (mode == "count") say("calls " + std::to_string(vfs->calls()));
  if (mode == "kill") {
    say("unlocked");
    // Killed here at the latest.
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return fail("not killed");
  }
  return 0;
}
