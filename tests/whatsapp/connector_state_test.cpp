/*
 * Pins the wire names of the connector states and the table of allowed transitions. Both tests
 * cast indexes 0 to 7 to ConnectorState, so the order of the enumerators is checked too, and 8
 * serves as a value outside the enum.
 */
#include "whatsapp/connector_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vk::whatsapp {
namespace {

TEST(ConnectorState, WireNamesInDeclarationOrder) {
  constexpr std::array<std::string_view, 8> expected = {"disconnected", "pairing", "connecting",
                                                        "initial_sync", "ready",   "reconnecting",
                                                        "needs_relink", "failed"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto state = static_cast<ConnectorState>(i);
    EXPECT_EQ(wire_name(state), expected[i]);
    EXPECT_EQ(from_wire_name<ConnectorState>(expected[i]), state);
  }
  // Names match exactly; a capital letter or a trailing space gives no state.
  EXPECT_FALSE(from_wire_name<ConnectorState>("Ready").has_value());
  EXPECT_FALSE(from_wire_name<ConnectorState>("ready ").has_value());
  // An unknown value gives an empty name.
  EXPECT_EQ(wire_name(static_cast<ConnectorState>(8)), "");
}

TEST(ConnectorState, TransitionTableCellByCell) {
  // Row: from; column: to; both in the order of the wire names above.
  constexpr std::array<std::string_view, 8> table = {
      "YYYNNNYY",  // disconnected
      "YYYYNYYY",  // pairing
      "YYYYNYYY",  // connecting
      "YYYYYYYY",  // initial_sync
      "YNYYYYYY",  // ready
      "YYYYYYYY",  // reconnecting
      "YYNNNNYY",  // needs_relink
      "YYYYNYYY",  // failed
  };
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t to = 0; to < 8; ++to) {
      EXPECT_EQ(connector_transition_allowed(static_cast<ConnectorState>(from),
                                             static_cast<ConnectorState>(to)),
                table[from][to] == 'Y')
          << from << " -> " << to;
    }
  }
  // These two cells must also be known at compile time: row initial_sync, column ready is 'Y', and
  // row ready, column pairing is 'N'.
  static_assert(connector_transition_allowed(ConnectorState::InitialSync, ConnectorState::Ready));
  static_assert(!connector_transition_allowed(ConnectorState::Ready, ConnectorState::Pairing));
  // A value past the last row is refused.
  EXPECT_FALSE(connector_transition_allowed(static_cast<ConnectorState>(8), ConnectorState::Ready));
}

}  // namespace
}  // namespace vk::whatsapp
