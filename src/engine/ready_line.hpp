#pragma once
// The engine's readiness line: what it writes on standard output once it
// listens, "VK_ENGINE_READY " followed by {"port":N} or [N].
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::engine {

inline constexpr std::string_view kEngineReadyPrefix = "VK_ENGINE_READY ";

// Reads one standard-output line of an engine (outside input: any bytes,
// without its "\n"). The line must begin with the prefix, blank included;
// the rest must be one JSON value with only blanks, tabs, line feeds and
// carriage returns around it: an object whose one key is "port" (a second
// key or a repeated "port" refuses it) or an array of exactly one element.
// The port is an unsigned JSON integer without fraction or exponent, 0 to
// 65535. Gives the port (0 included: the caller ignores it), or none for
// every other line. Pure; any thread.
[[nodiscard]] std::optional<std::uint16_t> parse_engine_ready_line(std::string_view line);

}  // namespace vk::engine
