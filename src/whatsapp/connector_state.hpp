#pragma once
// The connector's connection state, as its STATE_CHANGED events name it, and
// the changes between states the bridge accepts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp {

enum class ConnectorState : std::uint8_t {
  Disconnected,
  Pairing,
  Connecting,
  InitialSync,
  Ready,
  Reconnecting,
  NeedsRelink,
  Failed,
};

template <>
struct WireNames<ConnectorState> {
  static constexpr std::array<std::string_view, 8> names = {
      "disconnected", "pairing",      "connecting",   "initial_sync",
      "ready",        "reconnecting", "needs_relink", "failed"};
};

namespace detail {

// Row: the current state; column: the new state; both in declaration order.
inline constexpr std::array<std::array<bool, 8>, 8> kConnectorTransitions = {{
    // disconnected pairing connecting initial_sync ready reconnecting needs_relink failed
    {true, true, true, false, false, false, true, true},   // disconnected
    {true, true, true, true, false, true, true, true},     // pairing
    {true, true, true, true, false, true, true, true},     // connecting
    {true, true, true, true, true, true, true, true},      // initial_sync
    {true, false, true, true, true, true, true, true},     // ready
    {true, true, true, true, true, true, true, true},      // reconnecting
    {true, true, false, false, false, false, true, true},  // needs_relink
    {true, true, true, true, false, true, true, true},     // failed
}};

}  // namespace detail

// Whether the connector may move from `from` to `to`. Staying in a state is
// always allowed; ready is reached only from initial_sync and reconnecting,
// and pairing never follows ready. False for a value outside the enumeration.
[[nodiscard]] constexpr bool connector_transition_allowed(ConnectorState from,
                                                          ConnectorState to) noexcept {
  const auto row = static_cast<std::size_t>(from);
  const auto column = static_cast<std::size_t>(to);
  if (row >= detail::kConnectorTransitions.size() || column >= detail::kConnectorTransitions.size())
    return false;
  return detail::kConnectorTransitions[row][column];
}

}  // namespace vk::whatsapp
