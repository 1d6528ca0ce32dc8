// A process that unlocks the spatial repository once, as the interface does,
// so that a test can end it at any point of a first unlock. Arguments: the
// application-data folder, the file that stands for the credential store
// (file_credential_store.hpp), and the mode:
//   count   prints "calls <n>": the writes, syncs and truncates SQLite made
//           (support/fault_vfs.hpp);
//   crash   with a fourth argument n: the process ends in place of the nth of
//           those calls (exit code vk::testing::kCrashExitCode);
//   kill    prints "unlocking" just before the unlock, "unlocked" after it,
//           and waits to be killed;
//   read-only  (Linux) first sees the application-data folder as a
//           read-only mount, in a mount namespace of its own made before
//           any thread starts; then unlocks an existing repository and
//           prints one line per command, "<command> <answer>", for the
//           unlock, the list of owner-1's projects, a project creation and
//           the lock. Exit code 3 when no such mount can be made here.
//   read-only-view  (Linux) with a fourth argument, a FIFO: sees the folder
//           read-only as read-only does, unlocks and prints its answer as
//           above; then reads one command per line from the FIFO: "list"
//           answers the list of owner-1's projects, "end" the lock, after
//           which it exits. Exit code 3 as read-only's.
// Any failure is said on standard error, with exit code 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "framework/invoke.hpp"
#include "spatial/file_credential_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_commands.hpp"
#include "support/eventually.hpp"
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

constexpr int kNoMount = 3;

#ifdef __linux__
bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount namespace of this process's own in which `folder` is a read-only
// bind mount of itself; nothing outside the process sees it. As root a plain
// mount namespace; otherwise a user namespace mapping this user to root in
// it, which needs a single-threaded process. Says why not on standard error.
bool see_read_only(const fs::path& folder) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      std::perror("first_unlock_child: unshare");
      return false;
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      std::perror("first_unlock_child: id maps");
      return false;
    }
  }
  // Private first, so that the mounts below never reach the namespace the
  // process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    std::perror("first_unlock_child: mount");
    return false;
  }
  return true;
}
// The lines written into a FIFO, one at a time; none once no line came
// within the hang bound.
class CommandFifo {
 public:
  // Opened for reading and writing, so that opening waits for no writer and
  // a writer that closes its end leaves no end of file.
  explicit CommandFifo(const char* path) : fd_(::open(path, O_RDWR | O_CLOEXEC)) {}
  CommandFifo(const CommandFifo&) = delete;
  CommandFifo& operator=(const CommandFifo&) = delete;
  ~CommandFifo() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  std::optional<std::string> next_line() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kHangBound);
      if (::poll(&ready, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
      char buffer[256];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string pending_;
};
#else
bool see_read_only(const fs::path&) {
  std::fputs("first_unlock_child: no read-only mounts on this system\n", stderr);
  return false;
}
#endif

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

  const bool read_only_view = mode == "read-only-view";
  if (read_only_view && argc != 5) return fail("read-only-view needs the command FIFO");
  if ((mode == "read-only" || read_only_view) && !see_read_only(app_data)) return kNoMount;

  auto credentials = std::make_shared<spatial::testing::FileCredentialStore>(argv[2]);
  const framework::CommandTable table = spatial::spatial_command_table();
  auto app = testing::make_test_app(table, app_data);
  if (!spatial::setup_spatial_repository(app->handle(), credentials)) return fail("setup failed");

  if (mode == "read-only") {
    const auto answer = [&](const char* command, nlohmann::json args) {
      auto answered = framework::invoke(*app, command, std::move(args), "main");
      say(std::string(command) + " " + (answered ? *answered : answered.error()));
    };
    answer("spatial_project_unlock", nlohmann::json::object());
    answer("spatial_project_list", {{"ownerId", "owner-1"}});
    answer("spatial_project_create", {{"input",
                                       {{"projectId", "plan-new"},
                                        {"ownerId", "owner-1"},
                                        {"organizationId", nullptr},
                                        {"title", "Plan new"},
                                        {"propertyProgram", "residential"},
                                        {"locale", "en-GB"},
                                        {"displayUnit", "metre"},
                                        {"createdAt", "2024-03-01T10:00:00Z"}}}});
    answer("spatial_project_lock", nlohmann::json::object());
    return 0;
  }
  if (read_only_view) {
#ifdef __linux__
    CommandFifo commands(argv[4]);
    if (!commands.is_open()) return fail("cannot open the command FIFO");
    const auto answer = [&](const char* command, nlohmann::json args) {
      auto answered = framework::invoke(*app, command, std::move(args), "main");
      say(std::string(command) + " " + (answered ? *answered : answered.error()));
    };
    answer("spatial_project_unlock", nlohmann::json::object());
    for (;;) {
      const auto command = commands.next_line();
      if (!command) return fail("no command came");
      if (*command == "list") {
        answer("spatial_project_list", {{"ownerId", "owner-1"}});
      } else if (*command == "end") {
        answer("spatial_project_lock", nlohmann::json::object());
        return 0;
      } else {
        return fail("unknown command " + *command);
      }
    }
#endif
  }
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
