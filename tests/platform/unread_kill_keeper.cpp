// Stands in for vk-job-keeper in the owned-tree tests: it reports a started
// leader, waits until the program has sent a message, and then, leaving that
// message unread, reports the leader's exit and the tree empty and exits. So
// a "kill" meets a tree that ends by itself at the same moment, every time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/job_keeper/keeper_protocol.hpp"

namespace keeper = vk::platform::keeper;

namespace {

bool report(std::string_view text) {
  return ::send(keeper::kControlFd, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

}  // namespace

int main() {
  if (!report(std::string(keeper::kStarted) + std::to_string(::getpid()))) return 1;
  pollfd control{keeper::kControlFd, POLLIN, 0};
  while (::poll(&control, 1, 60'000) < 0 && errno == EINTR) {
  }
  if ((control.revents & POLLIN) == 0) return 1;
  if (!report(std::string(keeper::kLeaderExited) + "0") || !report(keeper::kEmpty)) return 1;
  return 0;
}
