#pragma once
// The lines in which a run of the program (or of vk-invoke) says why it ends,
// picked out of its standard error among whatever else the libraries it uses
// wrote there.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/processes.hpp"

namespace vk::testing {

// Every exit line begins so.
inline constexpr std::string_view kExitLinePrefix = "Velkor Orvane is ";

// The exit lines of `err`, in order, without their newlines.
inline std::vector<std::string> exit_lines(std::string_view err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string_view line = err.substr(at, end - at);
    if (line.starts_with(kExitLinePrefix)) lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// The line of a run ended by `signal` ("SIGTERM") that this test's process
// sent, named as the system names it.
inline std::string signal_exit_line(std::string_view signal) {
  return std::string(kExitLinePrefix) + "exiting (status 0): " + std::string(signal) +
         " from process " + std::to_string(::getpid()) + " (" + process_name(::getpid()) + ")";
}

}  // namespace vk::testing
