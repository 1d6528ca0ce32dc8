// Fuzz entry: one standard-output line of an engine, as the reader task gets
// it (any bytes, without its "\n").
// Properties: the parse never crashes, answers the same twice, recognises
// only lines that begin with the prefix, and a port it reads is read back
// from both canonical forms of the announcement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/ready_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vk::engine::kEngineReadyPrefix;
  using vk::engine::parse_engine_ready_line;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto port = parse_engine_ready_line(line);
  if (port != parse_engine_ready_line(line)) std::abort();
  if (!port) return 0;
  if (!line.starts_with(kEngineReadyPrefix)) std::abort();
  const std::string number = std::to_string(*port);
  if (parse_engine_ready_line(std::string(kEngineReadyPrefix) + "{\"port\":" + number + "}") !=
      port) {
    std::abort();
  }
  if (parse_engine_ready_line(std::string(kEngineReadyPrefix) + "[" + number + "]") != port) {
    std::abort();
  }
  return 0;
}
