#pragma once
// The native side's HTTPS client for the engine on 127.0.0.1, the one-entry
// cache of it per engine endpoint, and the identity challenge that an engine
// must pass before the client is trusted with the interface's requests.
//
// Lock order: the cache lock is a leaf. It is never held during an exchange
// and never together with the endpoint lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "engine/endpoint.hpp"

namespace vk::engine {

inline constexpr std::string_view kEndpointChanged =
    "Engine endpoint generation changed during request";
inline constexpr std::string_view kClientNotCreated = "Engine HTTP client could not be created";
inline constexpr std::string_view kIdentityParametersRejected =
    "Engine identity parameters were rejected";
inline constexpr std::string_view kIdentityChallengeFailed = "Engine identity challenge failed";
inline constexpr std::string_view kIdentityChallengeRejected =
    "Engine identity challenge was rejected";
inline constexpr std::string_view kIdentityResponseContext = "Engine identity response";
inline constexpr std::string_view kIdentityResponseInvalid = "Engine identity response was invalid";
inline constexpr std::string_view kIdentityProofMismatch = "Engine identity proof did not match";

// The challenge never waits longer than this, whatever the caller grants.
inline constexpr std::chrono::milliseconds kChallengeTimeoutCeiling{1500};
// Largest challenge answer read.
inline constexpr std::size_t kIdentityResponseCap = 8192;
// Bounds of an identity nonce's length.
inline constexpr std::size_t kNonceMinLength = 22;
inline constexpr std::size_t kNonceMaxLength = 128;

// Success when there is no snapshot; otherwise success only when the
// snapshot's port is not 0, equals `port`, and the endpoint still holds the
// snapshot's generation and that port (read under the endpoint lock). Every
// failure gives `kEndpointChanged`. Any thread; never called with the cache
// lock held.
[[nodiscard]] Expected<void, std::string> ensure_engine_endpoint_current(
    const EngineEndpoint& endpoint, std::optional<EngineEndpointSnapshot> snapshot,
    std::uint16_t port);

// "https://127.0.0.1:" and the port in decimal.
[[nodiscard]] std::string engine_https_base(std::uint16_t port);

// True when every character is one of A-Z a-z 0-9 - _ (the empty text too).
[[nodiscard]] bool is_base64url_text(std::string_view text) noexcept;

// The challenge's answer: {"ok": bool, "proof": text}, or the two as a
// two-element array in that order. Other keys are ignored; a key given twice
// at the top, a missing key or another type is not an answer.
struct ReadinessResponse {
  bool ok = false;
  std::string proof;
};
[[nodiscard]] std::optional<ReadinessResponse> parse_readiness_response(std::string_view body);

// A request body made while it is sent, of a length known before: sent
// with that length declared (never chunked), in pieces as the connection
// takes them. Used by one exchange at a time, on the exchanging thread.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // The body's length in bytes; the same for the whole exchange.
  [[nodiscard]] virtual std::size_t size() const = 0;
  // Writes the next bytes into `out` and gives how many, at least one while
  // any are left; nullopt aborts the exchange (a transport failure before
  // the head). The exchange asks for no more than size() bytes in all, and
  // a body that ends before size() also aborts it.
  [[nodiscard]] virtual std::optional<std::size_t> read(std::span<char> out) = 0;
  // Starts again at the first byte: the client sends a request again when a
  // reused connection turns out closed.
  virtual void rewind() = 0;
};

// One request to the engine (a GET unless `post_body` or `streamed_body` is
// set) and its bounded answer.
struct EngineExchangeRequest {
  std::string url;
  // Sent as the body of a POST, without a copy: the bytes must outlive the
  // exchange.
  std::optional<std::string_view> post_body;
  // Sent as the body of a POST when `post_body` is not set. Not owned: it
  // must outlive the exchange.
  StreamedBody* streamed_body = nullptr;
  // Header lines ("name: value"), sent in this order.
  std::vector<std::string> headers;
  // Covers the whole exchange, connecting and reading the body included. Must
  // be above zero; sent to the client rounded up to whole milliseconds.
  std::chrono::nanoseconds timeout{0};
  // Runs once the head of the final (non-1xx) answer is complete, with its
  // status, on the exchanging thread: a failure ends the exchange with that
  // text (kind HeadRefused) before any of the body is read. May be empty.
  std::function<Expected<void, std::string>(long status)> check_head;
  // "{context} was too large" / "{context} could not be read".
  std::string_view body_context;
  // A declared length above the cap refuses the body before reading any of
  // it (a declared length within it reserves the room at once); otherwise
  // the body is read until it would pass the cap, its room growing in steps
  // that end at the cap: the body never holds more than the cap, also while
  // it grows.
  std::size_t body_cap = 0;
  // Once stop is requested the transfer is aborted (within about a second):
  // a transport failure before the head, Unreadable after it. The
  // application's exit token, so that an exit never waits for an answer.
  std::stop_token stop;
};

struct EngineExchangeFailure {
  enum class Kind {
    Transport,    // before the head was complete: connection, TLS, timeout, any client error
    HeadRefused,  // check_head refused; `text` is its text
    TooLarge,     // "{context} was too large"
    Unreadable,   // after the head: "{context} could not be read"
  };
  Kind kind;
  std::string text;  // empty for Transport: the caller names it
};

struct EngineExchangeResponse {
  long status = 0;
  std::string body;
};

// An HTTPS client that trusts exactly one certificate (the engine's) and
// nothing of the system's: no proxy whatever the environment says, no
// redirect followed, only https, no content decoding (so caps apply to the
// bytes sent), no client-wide timeout and no default header. It keeps a stack
// of idle connections' handles: an exchange takes one (or makes one) and puts
// it back, so the next request reuses the open TLS connection; no handle is
// ever used by two threads at once. Thread-safe; shared by reference count,
// so a holder keeps a working client after the cache dropped it.
class EngineClient {
 public:
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // One exchange. The client's own error text goes nowhere: the failure's
  // kind tells the caller what to say.
  [[nodiscard]] Expected<EngineExchangeResponse, EngineExchangeFailure> exchange(
      const EngineExchangeRequest& request);

 private:
  friend Expected<std::shared_ptr<EngineClient>, std::string> build_engine_client(
      std::string_view certificate_pem);
  struct Handle;
  explicit EngineClient(std::string certificate_pem);
  // An idle handle, or a new one; null when the library cannot make one.
  [[nodiscard]] std::unique_ptr<Handle> take_handle() VK_EXCLUDES(mutex_);
  void return_handle(std::unique_ptr<Handle> handle) VK_EXCLUDES(mutex_);
  [[nodiscard]] std::unique_ptr<Handle> make_handle() const;

  const std::string certificate_pem_;
  Mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_ VK_GUARDED_BY(mutex_);
};

// A new client trusting `certificate_pem` (one PEM certificate) as its only
// root, with one idle handle made and checked. A text that holds no readable
// certificate, or a client library that refuses a setting, gives
// `kClientNotCreated` and leaves nothing behind. Any thread.
[[nodiscard]] Expected<std::shared_ptr<EngineClient>, std::string> build_engine_client(
    std::string_view certificate_pem);

enum class EngineClientState { Empty, Unverified, Verified };

struct CachedEngineClient {
  std::shared_ptr<EngineClient> client;
  EngineClientState state = EngineClientState::Unverified;  // never Empty
};

// The one cached client, for exactly one (generation, port). Thread-safe; its
// lock is held only for a lookup (a build on a miss included, so concurrent
// callers for one endpoint end with one client), a mark or an eviction.
class EngineClientCache {
 public:
  EngineClientCache() = default;
  EngineClientCache(const EngineClientCache&) = delete;
  EngineClientCache& operator=(const EngineClientCache&) = delete;

  // The client cached for exactly (generation, port), with its state; on a
  // miss a new client replaces whatever was cached and is `Unverified`. A
  // failed build gives its text and leaves the cache as it was. Never asks
  // whether the generation is current: callers check the endpoint first.
  [[nodiscard]] Expected<CachedEngineClient, std::string> lookup(std::uint64_t generation,
                                                                 std::uint16_t port,
                                                                 std::string_view certificate_pem)
      VK_EXCLUDES(mutex_);
  // Each acts only when the cache holds exactly (generation, port).
  void mark_verified(std::uint64_t generation, std::uint16_t port) VK_EXCLUDES(mutex_);
  void evict(std::uint64_t generation, std::uint16_t port) VK_EXCLUDES(mutex_);

  struct View {
    EngineClientState state = EngineClientState::Empty;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    const EngineClient* client = nullptr;
  };
  // What is cached, for tests.
  [[nodiscard]] View view() const VK_EXCLUDES(mutex_);

 private:
  [[nodiscard]] bool holds(std::uint64_t generation, std::uint16_t port) const VK_REQUIRES(mutex_);
  mutable Mutex mutex_;
  std::shared_ptr<EngineClient> client_ VK_GUARDED_BY(mutex_);
  std::uint64_t generation_ VK_GUARDED_BY(mutex_) = 0;
  std::uint16_t port_ VK_GUARDED_BY(mutex_) = 0;
  EngineClientState state_ VK_GUARDED_BY(mutex_) = EngineClientState::Empty;
};

// The cache's operations under the names the engine's callers use.
[[nodiscard]] inline Expected<CachedEngineClient, std::string> cached_engine_client(
    EngineClientCache& cache, std::uint64_t generation, std::uint16_t port,
    std::string_view certificate_pem) {
  return cache.lookup(generation, port, certificate_pem);
}
inline void mark_engine_client_verified(EngineClientCache& cache, std::uint64_t generation,
                                        std::uint16_t port) {
  cache.mark_verified(generation, port);
}
inline void evict_engine_client(EngineClientCache& cache, std::uint64_t generation,
                                std::uint16_t port) {
  cache.evict(generation, port);
}

// The identity challenge: the engine at `base` ("https://127.0.0.1:{port}")
// must answer GET {base}/api/readyz?nonce={nonce} with {"ok": true, "proof":
// P}, P being expected_identity_proof(token, nonce). The parameters are
// checked before anything is sent (port not 0, token not empty, nonce of 22
// to 128 base64url characters, budget above zero); the exchange's timeout is
// min(budget, 1.5 s); the endpoint is checked before and after. Gives
// success, one of the "Engine identity ..." texts above ("... response was
// too large" / "could not be read" included) or `kEndpointChanged`. Marks
// and evicts nothing: the caller does, by key. Blocks the calling thread for
// at most the timeout; any thread; no lock held.
[[nodiscard]] Expected<void, std::string> verify_engine_identity(
    const EngineEndpoint& endpoint, std::optional<EngineEndpointSnapshot> snapshot,
    std::chrono::nanoseconds budget, EngineClient& client, std::string_view base,
    std::string_view token, std::string_view nonce, std::uint16_t port);

// Challenges `cached.client` when the cache holds it `Unverified` (a
// verified one passes at once): success marks it verified, any failure
// evicts it and gives the challenge's text. Blocking and threads as
// verify_engine_identity.
[[nodiscard]] Expected<void, std::string> verify_cached_engine_client(
    EngineClientCache& cache, const CachedEngineClient& cached, const EngineEndpoint& endpoint,
    EngineEndpointSnapshot snapshot, std::chrono::nanoseconds budget, std::string_view base,
    std::string_view token, std::string_view nonce);

// One exchange on the client cached for `snapshot`. A failure that leaves the
// connection in doubt (transport, too large, unreadable) evicts it; a refused
// head keeps it. A transport failure gives `transport_text`, the others their
// own text. Blocks for at most the request's timeout; any thread.
[[nodiscard]] Expected<EngineExchangeResponse, std::string> exchange_on_cached_client(
    EngineClientCache& cache, EngineEndpointSnapshot snapshot, EngineClient& client,
    const EngineExchangeRequest& request, std::string_view transport_text);

}  // namespace vk::engine
