#pragma once
// The engine health check: one exchange with the engine at an endpoint
// snapshot, preceded by the identity challenge when the cached client has not
// passed it, all within one budget; and the `engine_health` command.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "engine/sidecar.hpp"
#include "framework/invocation.hpp"

namespace vk::engine {

inline constexpr std::chrono::nanoseconds kEngineHealthBudget{3'500'000'000};
inline constexpr std::size_t kHealthResponseCap = 8192;

inline constexpr std::string_view kHealthNotAllowed = "Engine health request is not allowed";
inline constexpr std::string_view kSidecarUnavailable = "Engine sidecar is unavailable";
inline constexpr std::string_view kNonceNotGenerated =
    "Engine identity nonce could not be generated";
inline constexpr std::string_view kHealthTimedOut = "Engine health request timed out";
inline constexpr std::string_view kHealthFailed = "Engine health request failed";
inline constexpr std::string_view kHealthRejected = "Engine health request was rejected";
inline constexpr std::string_view kHealthResponseContext = "Engine health response";
inline constexpr std::string_view kHealthResponseInvalid = "Engine health response was invalid";

struct EngineHealth {
  bool ok = false;
  std::optional<bool> ephemeris_present;  // null and missing both read as absent

  friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

// {"ok": bool, "ephemerisPresent": bool or null, optional} (other keys
// ignored, a key given twice at the top refused), or [ok] / [ok, present].
// Only white space may follow. None when the body is not one.
[[nodiscard]] std::optional<EngineHealth> parse_engine_health(std::string_view body);

// {"ok":...} then "ephemerisPresent" only when present.
[[nodiscard]] nlohmann::ordered_json engine_health_json(const EngineHealth& health);

// One health check of the engine at {generation, port}: the endpoint check,
// the sidecar's cached client (built on a miss), then, with a monotonic clock
// started, the identity challenge with the whole budget when the client is
// unverified (marked verified on success, evicted on failure), then GET
// {base}/api/health with what is left, the endpoint re-checked before, at the
// head and after the body. A transport failure of the health request and a
// body too large or unreadable evict the client; a rejected status, an invalid
// answer, no time left or a changed endpoint leave it. An "ok" of false is a
// successful check. Blocks for at most about the budget; any thread but the
// main one; no lock held.
[[nodiscard]] Expected<EngineHealth, std::string> check_engine_health(
    EngineSidecar& sidecar, std::chrono::nanoseconds budget, std::string_view token,
    std::string_view nonce, std::uint64_t generation, std::uint16_t port);

// What a call to the engine needs before it sends anything: the endpoint of
// the engine running now and a fresh identity nonce. The error is the text to
// reject the call with: kSidecarUnavailable (no port announced) or
// kNonceNotGenerated (its cause says nothing the interface can act on). Any
// thread; no lock held.
struct EngineCallStart {
  EngineEndpointSnapshot snapshot;
  std::string nonce;
};
[[nodiscard]] Expected<EngineCallStart, std::string_view> start_engine_call(EngineSidecar& sidecar);

// Command `engine_health` (asynchronous, no keyed arguments): the calling
// webview as a window ("current webview is not a WebviewWindow" otherwise),
// only "main" admitted; then a check of the current endpoint with a fresh
// nonce, the run's token and a 3.5 s budget. Resolves with
// engine_health_json, rejects with the check's text or "Engine sidecar is
// unavailable" (no port announced; nothing sent) or "Engine identity nonce
// could not be generated". Runs on a worker of the runtime.
void engine_health(framework::Invocation invocation, EngineSidecar& sidecar);

}  // namespace vk::engine
