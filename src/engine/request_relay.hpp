#pragma once
// The engine request relay: the `engine_post` command, through which the
// interface's calculation requests reach the engine, and its request step.
// The interface never sees the token or the engine's certificate.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/sidecar.hpp"
#include "framework/invocation.hpp"
#include "json/value.hpp"

namespace vk::engine {

// Largest encoded request body and largest answer body, each inclusive.
inline constexpr std::size_t kEngineBodyCap = 67'108'864;
inline constexpr std::uint64_t kDefaultEngineRequestMs = 120'000;
inline constexpr std::uint64_t kMaxEngineRequestMs = 600'000;
// Nesting deeper than this in an answer is refused.
inline constexpr std::size_t kEngineAnswerMaxDepth = 127;

inline constexpr std::string_view kRequestNotAllowed = "Engine request is not allowed";
inline constexpr std::string_view kRequestTimeoutInvalid = "Engine request timeout is invalid";
inline constexpr std::string_view kRequestRejected = "Engine request was rejected";
inline constexpr std::string_view kRequestParametersRejected =
    "Engine request parameters were rejected";
inline constexpr std::string_view kRequestBodyNotEncoded =
    "Engine request body could not be encoded";
inline constexpr std::string_view kRequestBodyTooLarge = "Engine request body is too large";
inline constexpr std::string_view kRequestTimedOut = "Engine request timed out";
inline constexpr std::string_view kRequestFailed = "Engine request failed";
inline constexpr std::string_view kResponseContext = "Engine response";
inline constexpr std::string_view kResponseInvalid = "Engine returned an invalid JSON response";

// True exactly for "/api/" followed by one or more non-empty segments of
// ASCII letters, digits, "-", "." and "_" joined by "/", none of them "." or
// "..". Judged on the bytes; no upper bound on the length.
[[nodiscard]] bool is_allowed_engine_endpoint(std::string_view path) noexcept;

// "https://127.0.0.1:" and the port in decimal, no trailing slash.
[[nodiscard]] std::string engine_request_base_url(std::uint16_t port);

enum class EncodeFailure { NotEncodable, TooLarge };

// The length of the compact JSON text of `body` (keys in ascending byte
// order, no white space), measured without writing it: longer than `cap`
// bytes gives TooLarge; a value that cannot be written (a non-finite number)
// gives NotEncodable.
[[nodiscard]] Expected<std::size_t, EncodeFailure> measure_json_body(const json::Value& body,
                                                                     std::size_t cap);

// What the request step reads from outside, so tests can replace it.
struct EngineRequestSeams {
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// The request step: the sidecar's cached client for (generation, port),
// challenged first when unverified, then POST {base}{endpoint} with the
// body's compact text and the bearer token, all within `limit` counted from
// the moment the client is in hand. The text is measured first (refused
// over kEngineBodyCap) and then written into the connection piece by piece
// as it is sent, never held whole; `body` must not change until this
// returns. The endpoint is re-checked before measuring,
// before sending, at the head and after the body; those checks leave the
// cache alone. A failed challenge, no answer head, or an answer body too
// large or unreadable evicts the client; nothing else changes the cache.
// Gives the answer as the command's JSON text {"status":N,"body":...}, the
// body re-written compact, or one of the "Engine ..." texts. Blocks the
// calling thread for about `limit` at most, and ends the transfer once
// `stop` is requested (engine_post passes the application's exit token);
// any thread but the main one.
[[nodiscard]] Expected<std::string, std::string> send_engine_request(
    EngineSidecar& sidecar, std::uint64_t generation, std::uint16_t port, std::string_view token,
    std::string_view nonce, std::string_view endpoint, const json::Value& body,
    std::chrono::nanoseconds limit, const EngineRequestSeams& seams = {},
    std::stop_token stop = {});

// Command `engine_post` (asynchronous): reads the calling window, `endpoint`
// (text), `body` (any JSON, moved out of the call) and `timeoutMs` (u64,
// optional) before any check; then only "main" with an allowed endpoint,
// a limit of 1 to 600000 ms (absent or null: 120000), an announced port, a
// fresh nonce and the run's token, and runs send_engine_request. May block
// its thread for the whole limit: run it on the runtime's elastic worker
// pool, never on a fixed-size one.
void engine_post(framework::Invocation invocation, EngineSidecar& sidecar,
                 const EngineRequestSeams& seams = {});

}  // namespace vk::engine
