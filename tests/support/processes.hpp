#pragma once
// Processes and descriptors as the tests observe them from outside, and the
// bounded waits the tests use instead of sleeps.
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace vk::testing {

// A process told apart from a later one that reuses its pid.
struct ProcessId {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
};

namespace detail {
// A /proc file's text; empty when it cannot be read, as when the process
// went away meanwhile (streams would throw on that).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/PID/stat after the command name: the state first.
inline std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}
}  // namespace detail

// Identifies a live process; absent when there is none with that pid.
inline std::optional<ProcessId> identify(pid_t pid) {
  const auto fields = detail::stat_fields(pid);
  if (!fields) return std::nullopt;
  return ProcessId{pid, std::stoull((*fields)[19])};  // field 22, the start time
}

// True while the very process runs: present, same start, not a zombie.
inline bool is_running(const ProcessId& id) {
  const auto fields = detail::stat_fields(id.pid);
  if (!fields || std::stoull((*fields)[19]) != id.start_time) return false;
  return (*fields)[0] != "Z" && (*fields)[0] != "X";
}

// True once the process has ended: gone, a zombie, or already inside the
// kernel's exit, where its descriptors (and the locks they hold) are let go
// a moment before it becomes a zombie.
inline bool has_ended(pid_t pid) {
  const auto fields = detail::stat_fields(pid);
  if (!fields) return true;
  if ((*fields)[0] == "Z" || (*fields)[0] == "X") return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING, in the flags (field 9)
  return (std::stoul((*fields)[6]) & kExiting) != 0;
}

// A process's name as the system keeps it (at most 15 bytes); empty once it
// is gone.
inline std::string process_name(pid_t pid) {
  std::string name = detail::read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The threads of this process whose name (as the system keeps it, at most
// 15 bytes) is `name`.
inline std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    if (detail::read_proc_file(task->path() / "comm") != name + "\n") continue;
    pid_t tid = 0;
    const std::string text = task->path().filename().string();
    if (std::from_chars(text.data(), text.data() + text.size(), tid).ec == std::errc()) {
      found.push_back(tid);
    }
  }
  return found;
}

// Whether that thread of this process sleeps, waiting for something to
// happen (state S), rather than runs or is about to.
inline bool thread_sleeps(pid_t tid) {
  const auto fields = detail::stat_fields(tid);
  return fields && (*fields)[0] == "S";
}

// Whether that thread of this process waits inside the system call
// `number`.
inline bool thread_waits_in(pid_t tid, long number) {
  std::istringstream in(
      detail::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long got = -1;
  return in >> got && got == number;
}

inline bool none_running(const std::vector<ProcessId>& ids) {
  for (const ProcessId& id : ids) {
    if (is_running(id)) return false;
  }
  return true;
}

// The pids of this process's children, zombies included.
inline std::set<pid_t> child_pids() {
  std::set<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(detail::read_proc_file(task.path() / "children"));
    for (pid_t pid; in >> pid;) pids.insert(pid);
  }
  return pids;
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

// Reads a child's output by lines, every wait bounded.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline; absent at end of output or on a hang.
  std::optional<std::string> next(std::chrono::milliseconds bound = kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything up to end of output; absent on a hang.
  std::optional<std::string> rest(std::chrono::milliseconds bound = kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!eof_) {
      if (!fill(deadline) && !eof_) return std::nullopt;
    }
    return std::exchange(buffer_, {});
  }

  // The next line read as a pid, identified at once. A process already gone
  // gets start time 0, which no process has, so it never reads as running.
  std::optional<ProcessId> next_process() {
    const auto line = next();
    if (!line) return std::nullopt;
    pid_t pid = 0;
    const auto parsed = std::from_chars(line->data(), line->data() + line->size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != line->data() + line->size()) return std::nullopt;
    return identify(pid).value_or(ProcessId{pid, 0});
  }

 private:
  // Reads what is there; false at end of output or when the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) {
        eof_ = true;
        return false;
      }
    }
  }

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace vk::testing
