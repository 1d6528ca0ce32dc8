/*
 * Starts the Node generator as a child process and turns its outcome into a test result, next to
 * helpers that read and write the JSON exchanged with it. A caller writes its input, calls
 * `run_generator`, and reads the output once that returns true. Failures are recorded with
 * `ADD_FAILURE`, which does not end the test, so callers must check the result themselves.
 */
#include "spatial/migration/legacy_snapshot_peer.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace vk::migration::testing {

bool run_generator(const std::vector<std::string>& args) {
  vk::testing::TempDir dir;
  const std::string errors = (dir / "stderr").string();
  std::vector<std::string> command{
      "node", std::string(VK_SOURCE_DIR) + "/tests/peers/legacy-snapshot/generate.mjs"};
  command.insert(command.end(), args.begin(), args.end());
  // `argv` holds pointers into the strings of `command`, so `command` must not grow or change from
  // here until the spawn. The closing null pointer marks the end of the list for `posix_spawnp`.
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error goes to a file rather than a pipe, so a generator with much to say cannot block
  // on a full pipe while this process sits in `waitpid`.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawnp` returns the error number instead of setting `errno`, so the result itself is
  // tested. No child exists on this path and there is nothing to wait for.
  if (spawned != 0) {
    ADD_FAILURE() << "node could not be started; the migration tests need node on PATH";
    return false;
  }
  int status = 0;
  pid_t waited = -1;
  // Generous: a large snapshot takes node a while on a loaded machine.
  const vk::testing::HangGuard guard("the legacy snapshot generator", std::chrono::minutes(5));
  // A signal can interrupt `waitpid` before the child ends; that is no failure, so the wait is
  // repeated. Any other error leaves the loop with `waited` negative.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // The order matters: `status` means something only after a successful wait, and `WEXITSTATUS`
  // only after a normal exit. A child killed by a signal therefore counts as failed.
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the snapshot generator failed: " << vk::testing::read_file(errors);
    return false;
  }
  return true;
}

json::Value read_json_file(const std::filesystem::path& path) {
  json::ReadOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::read_json(vk::testing::read_file(path), options);
  if (!value) {
    ADD_FAILURE() << path << " does not read: " << value.error().message;
    return nullptr;
  }
  return std::move(*value);
}

void write_json_file(const std::filesystem::path& path, const json::Value& value) {
  // If the value cannot be written, `compact_text` records the failure and returns an empty text,
  // which is still written to the path.
  vk::testing::write_file(path, compact_text(value));
}

std::string compact_text(const json::Value& value) {
  auto text = json::to_compact_json(value);
  if (!text) {
    ADD_FAILURE() << "value cannot be written: " << text.error().message;
    return {};
  }
  return std::move(*text);
}

std::string canonical_text(const json::Value& value) {
  auto text = json::to_canonical_json(value);
  if (!text) {
    ADD_FAILURE() << "value cannot be written: " << text.error().message;
    return {};
  }
  return std::move(*text);
}

}  // namespace vk::migration::testing
