/*
 * Checks the table of bridge error codes and the two functions that judge a text against it. Both
 * want an exact match and differ in what they make of anything else: the normalising one falls
 * back to upstream, the checking one returns a protocol error.
 */
#include "whatsapp/bridge_error.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vk::whatsapp {
namespace {

TEST(BridgeErrorCodes, TableHoldsTheNineCodesInTheirOrder) {
  const std::vector<std::string_view> expected = {
      "VK-WA-LOCAL-NO-RUNTIME", "VK-WA-LOCAL-QR-EXPIRED", "VK-WA-LOCAL-AUTH-REJECTED",
      "VK-WA-LOCAL-RELINK",     "VK-WA-LOCAL-OFFLINE",    "VK-WA-LOCAL-PROTOCOL",
      "VK-WA-LOCAL-UPSTREAM",   "VK-WA-LOCAL-STORE",      "VK-WA-LOCAL-DUPLICATE"};
  EXPECT_EQ(std::vector<std::string_view>(kBridgeErrorCodes.begin(), kBridgeErrorCodes.end()),
            expected);
}

TEST(BridgeErrorCodes, EveryCodeNormalisesToItselfAndIsKnown) {
  for (std::string_view code : kBridgeErrorCodes) {
    EXPECT_EQ(normalize_bridge_error_code(code), code);
    EXPECT_TRUE(is_known_bridge_error_code(code).has_value()) << code;
  }
}

TEST(BridgeErrorCodes, NearMissesAreUpstreamWhenRecordedAndProtocolWhenReceived) {
  for (std::string_view code : kBridgeErrorCodes) {
    std::string lower(code);
    // `std::tolower` is undefined for a negative `char`, hence the step through `unsigned char`.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string blank = std::string(code) + " ";
    // For the store code the two near misses are "vk-wa-local-store" and "VK-WA-LOCAL-STORE " with
    // a trailing blank, so folding case or trimming in the lookup would fail here.
    for (const std::string& near : {lower, blank}) {
      EXPECT_EQ(normalize_bridge_error_code(near), kUpstream) << near;
      auto known = is_known_bridge_error_code(near);
      ASSERT_FALSE(known.has_value()) << near;
      EXPECT_EQ(known.error(), kProtocol);
    }
  }
  EXPECT_EQ(normalize_bridge_error_code(std::nullopt), kUpstream);
  EXPECT_EQ(normalize_bridge_error_code(""), kUpstream);
  EXPECT_FALSE(is_known_bridge_error_code("").has_value());
  EXPECT_FALSE(is_known_bridge_error_code(std::string(65, 'V')).has_value());
}

}  // namespace
}  // namespace vk::whatsapp
