#pragma once
// Google sign-in through the application's API server. The server's sign-in
// page is opened in the system browser, and the redirect that comes back
// carries an authorization code to a one-shot HTTP listener on
// 127.0.0.1:8788. The listener serves that one exchange only: every request
// gets the same fixed page (nothing of the request is ever echoed), and it
// closes at the deadline or as soon as the code has arrived.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "crypto/random_token.hpp"
#include "framework/invocation.hpp"
#include "platform/opener.hpp"

namespace vk::app {

inline constexpr std::string_view kOAuthHost = "127.0.0.1";
inline constexpr std::uint16_t kOAuthPort = 8788;
inline constexpr int kOAuthBacklog = 128;
// From the opening of the browser until the redirect.
inline constexpr std::chrono::seconds kOAuthLimit{120};
inline constexpr std::chrono::milliseconds kOAuthPollInterval{150};
inline constexpr std::chrono::milliseconds kOAuthReceiveTimeout{5000};
// What is read of each request, in one receive.
inline constexpr std::size_t kOAuthRequestBytes = 4096;

// The whole HTTP response every request is answered with: 200, an HTML
// page telling the user to return to the program, "Connection: close".
[[nodiscard]] std::string_view oauth_reply();

// True when `api_base` is the compiled-in API origin, or that origin and one
// "/", byte for byte.
[[nodiscard]] bool oauth_api_base_allowed(std::string_view api_base) noexcept;

// The API server's sign-in page for `api_origin`, returning to
// http://127.0.0.1:8788/cb/<nonce>. `nonce` must be URL-safe base64 (it is
// put in as it is).
[[nodiscard]] std::string oauth_sign_in_url(std::string_view api_origin, std::string_view nonce);

// The request target of a request's first bytes (as received, any bytes):
// the second white-space separated word of the request line (the text up to
// the first line feed, less a carriage return before it), after ill-formed
// UTF-8 became U+FFFD; empty when the line has fewer than two words.
[[nodiscard]] std::string oauth_request_target(std::string_view request);

// The authorization code a request target carries for `nonce`: only when its
// path (up to the first "?") is exactly "/cb/<nonce>", from the first query
// field named "code" ("+" as a space, "%" and two hex digits as that byte, any
// other "%" as it is; ill-formed UTF-8 then as U+FFFD), and only when that is
// not empty. Pure; any thread.
[[nodiscard]] std::optional<std::string> oauth_redirect_code(std::string_view target,
                                                             std::string_view nonce);

// What a test may change of the exchange; the defaults are the program's.
struct OAuthLoopbackOptions {
  // The monotonic clock the deadline is read from (empty: steady_clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where the state nonce comes from (empty: the operating system).
  RandomSource random;
  // Ends the wait early, the listener closed, with kOAuthCancelled (the
  // program passes its exit token: an exit never waits for a sign-in).
  std::stop_token stop;
};

// The error of a wait ended by `OAuthLoopbackOptions::stop`.
inline constexpr std::string_view kOAuthCancelled = "sign-in cancelled: the application is exiting";

// The blocking exchange: binds the listener (else "could not bind 8788:
// ..."), makes the state nonce, opens the sign-in page of `api_origin` with
// `opener` (else "could not open the system browser"), then serves requests
// until one carries the code, which is the answer, or until 120 seconds have
// passed ("timed out"); "listener config failed: ..." and "accept failed: ..."
// for a broken listener; kOAuthCancelled once stop is requested (seen
// before every poll, so within one poll interval). The listener is closed before it returns,
// whatever the outcome. Runs on the blocking pool; never call it on the main thread.
[[nodiscard]] Expected<std::string, std::string> run_oauth_loopback(
    std::string_view api_origin, platform::Opener& opener,
    const OAuthLoopbackOptions& options = {});

// `google_oauth` {apiBase}: refuses any other "apiBase" than the API origin
// with "OAuth backend origin is not allowed" (the value serves for nothing
// else), then runs `run_oauth_loopback` with the compiled-in origin and the
// shell's opener on the blocking pool, and answers its code or rejects with
// its error text; "oauth task failed: ..." when that task itself is lost.
// The application's exit cancels the wait (kOAuthCancelled).
// Asynchronous: call it on a worker task.
void google_oauth(framework::Invocation invocation);

}  // namespace vk::app
