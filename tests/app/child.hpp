/*
 * Runs an executable with posix_spawn and lets a test talk to it. The constructor does all the
 * starting and shows failure only through started(), so a test checks that before using the
 * readers or signals. Text goes in through write(), and close_stdin() ends the input.
 * exit_status() reaps the child and keeps the raw status, which tells the destructor that nothing
 * is left to kill.
 */
#pragma once
// A program of the build started as a child, with its standard input,
// output and error on pipes, an environment of the test's choosing on top of
// the test's own, and every wait bounded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/processes.hpp"

extern char** environ;

namespace vk::testing {

class Child {
 public:
  // `environment` adds to or replaces the test's own variables.
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own input, it would never read end of file. The dup2 copies below do not inherit the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      // Split at the first "=", so "A=b=c" gives A the value "b=c".
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) variables[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
    std::vector<char*> env;
    // These pointers lead into env_texts, which must not grow or go away before the spawn.
    for (auto& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_texts{program};
    arg_texts.insert(arg_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      pid_ = -1;
    }
    // The child's ends are closed next: while the parent held a write end of output or error,
    // reading it would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    out_.emplace(stdout_);
    err_.emplace(stderr_);
  }
  ~Child() {
    // A kept status means the child was reaped, and its pid may already belong to another process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  bool write(const std::string& text) {
    // A partial write counts as failure.
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  LineReader& out() { return *out_; }
  LineReader& err() { return *err_; }

  // Needs a started child not yet reaped: with a pid of -1, kill() addresses every process the
  // caller may signal.
  bool signal(int number) { return ::kill(pid_, number) == 0; }

  // The exit status once it ended; absent when it was killed by a signal or
  // is still running at the bound.
  std::optional<int> exit_status(std::chrono::milliseconds bound = kHangBound) {
    if (!status_) {
      int raw = 0;
      const bool ended = wait_until(
          [&] {
            // With WNOHANG this gives 0 while the child runs, so the wait polls.
            const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
            return got == pid_;
          },
          bound);
      if (!ended) return std::nullopt;
      // A child can be reaped only once, so later calls answer from this value.
      status_ = raw;
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<LineReader> out_;
  std::optional<LineReader> err_;
  std::optional<int> status_;
};

}  // namespace vk::testing
