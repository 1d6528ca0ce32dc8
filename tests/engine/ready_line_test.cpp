/*
 * Checks `parse_engine_ready_line` against a table of single output lines, each paired with the
 * port it must yield or with nothing. The accepted lines fix the grammar: the exact prefix, at
 * least one blank, then one JSON object or array holding just the port. The refused lines each
 * break one part of that, and a last test covers input nested far too deep to parse by recursion.
 */
#include "engine/ready_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vk::engine {
namespace {

// An empty `port` means the line is refused, which differs from 0, a port that was read.
struct Case {
  std::string line;
  std::optional<std::uint16_t> port;
};

// The port must be written as an integer from 0 to 65535. 65536 is refused rather than wrapped to
// 0, and 8443.0 and 8443e0 are refused although their value is whole.
TEST(EngineReadyLine, ReadsTheAnnouncedPortAndNothingElse) {
  const Case cases[] = {
      {R"(VK_ENGINE_READY {"port":8443})", 8443},
      {"VK_ENGINE_READY [8443]", 8443},
      {"VK_ENGINE_READY  \t{ \"port\" : 8443 } \t\r", 8443},
      {"VK_ENGINE_READY [ 8443 ]\r", 8443},
      {"VK_ENGINE_READY [1]", 1},
      {"VK_ENGINE_READY [65535]", 65535},
      // Port 0 reads; the reader ignores it.
      {R"(VK_ENGINE_READY {"port":0})", 0},

      {R"(VK_ENGINE_READY{"port":8443})", std::nullopt},  // no blank after the prefix
      {R"(vk_engine_ready {"port":8443})", std::nullopt},
      {R"( VK_ENGINE_READY {"port":8443})", std::nullopt},
      {"VK_ENGINE_READY ", std::nullopt},
      {"VK_ENGINE_READY", std::nullopt},
      {"", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443,"tls":true})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443,"port":8443})", std::nullopt},
      {R"(VK_ENGINE_READY {"Port":8443})", std::nullopt},
      {R"(VK_ENGINE_READY {})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":"8443"})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443.0})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8.443e3})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443e0})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":-1})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":65536})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":18446744073709551616})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":null})", std::nullopt},
      {R"(VK_ENGINE_READY {"port":[8443]})", std::nullopt},
      {"VK_ENGINE_READY []", std::nullopt},
      {"VK_ENGINE_READY [1,2]", std::nullopt},
      {"VK_ENGINE_READY [[8443]]", std::nullopt},
      {"VK_ENGINE_READY 8443", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443} x)", std::nullopt},
      {R"(VK_ENGINE_READY {"port":8443}{"port":8443})", std::nullopt},
      {"VK_ENGINE_READY [8443]\v", std::nullopt},
      {std::string("VK_ENGINE_READY [8443]\0", 23), std::nullopt},
      // Bytes that are not UTF-8, in the prefix, in a key and after the value.
      {"VK_ENGINE_READY\xff[8443]", std::nullopt},
      {"VK_ENGINE_READY {\"p\xffort\":8443}", std::nullopt},
      {"VK_ENGINE_READY [8443] \xef\xbf\xbd", std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so the trace tells which line it belongs to.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_engine_ready_line(c.line), c.port);
  }
}

// A parser that recursed once per bracket could exhaust the stack at 100,000 levels, so the line
// must be refused without descending.
TEST(EngineReadyLine, RefusesDeepNestingWithoutReadingIt) {
  // The brackets balance, so the refusal cannot be put down to cut-off JSON.
  const std::string deep =
      "VK_ENGINE_READY " + std::string(100000, '[') + "1" + std::string(100000, ']');
  EXPECT_EQ(parse_engine_ready_line(deep), std::nullopt);
}

}  // namespace
}  // namespace vk::engine
