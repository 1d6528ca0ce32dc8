// Fuzz entry: a body an engine sent, read both as its answer to the identity
// challenge and as its health answer.
// Properties: neither read crashes or answers differently twice, and what
// either reads is read back the same from the compact object it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_client.hpp"
#include "engine/health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::engine;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto readiness = parse_readiness_response(body);
  const auto again = parse_readiness_response(body);
  if (readiness.has_value() != again.has_value()) std::abort();
  if (readiness) {
    if (readiness->ok != again->ok || readiness->proof != again->proof) std::abort();
    const nlohmann::ordered_json written = {{"ok", readiness->ok}, {"proof", readiness->proof}};
    const auto back = parse_readiness_response(written.dump());
    if (!back || back->ok != readiness->ok || back->proof != readiness->proof) std::abort();
  }

  const auto health = parse_engine_health(body);
  if (health != parse_engine_health(body)) std::abort();
  if (health && parse_engine_health(engine_health_json(*health).dump()) != health) std::abort();
  return 0;
}
