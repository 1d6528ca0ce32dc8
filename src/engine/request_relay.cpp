/*
 * Carries one call of the interface to the engine over HTTPS and brings the answer back as JSON
 * text. engine_post reads the arguments, applies the command's limits and takes a port, generation
 * and nonce from start_engine_call; send_engine_request then obtains the cached client, has it
 * verified, and posts the body through JsonBody. The generation and port travel together as a
 * snapshot that is compared with the live endpoint at several points, so an engine replaced midway
 * ends the request with an error. Failures come back as error values, which engine_post turns into
 * a rejection.
 */
#include "engine/request_relay.hpp"

#include <optional>
#include <span>
#include <vector>

#include "engine/health.hpp"
#include "framework/params.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/compact_stream.hpp"
#include "json/reader.hpp"

namespace vk::engine {
namespace {

// The `body` argument: any JSON value, null included, moved out of the call
// rather than copied (it may be 64 MiB).
struct BodyArgument {
  json::Value value;
};

}  // namespace
}  // namespace vk::engine

// Specializes a template of another namespace, so vk::engine is closed around it; it must also
// stand before engine_post, whose take_required_arg call uses it. The move leaves the call's own
// `body` argument spent, so it can be read just once.
template <>
struct vk::framework::ArgReader<vk::engine::BodyArgument> {
  static Expected<vk::engine::BodyArgument, std::string> take(nlohmann::json& value) {
    return vk::engine::BodyArgument{std::move(value)};
  }
};

namespace vk::engine {
namespace {

bool is_segment_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_valid_nonce(std::string_view nonce) {
  return nonce.size() >= kNonceMinLength && nonce.size() <= kNonceMaxLength &&
         is_base64url_text(nonce);
}

// The body's compact text, written straight into the client's send buffer:
// a large body is never held whole as text (for 16 MiB, building it cost
// more than a tenth of the exchange, most of it in fresh pages).
class JsonBody final : public StreamedBody {
 public:
  // `size`: compact_json_size of `value`, which outlives this.
  JsonBody(const json::Value& value, std::size_t size) : stream_(value), size_(size) {}
  [[nodiscard]] std::size_t size() const override { return size_; }
  // Fills `out` with the next piece of the text; a failure of the stream becomes an empty
  // optional, which is distinct from a count of 0.
  [[nodiscard]] std::optional<std::size_t> read(std::span<char> out) override {
    auto read = stream_.read(out);
    if (!read) return std::nullopt;
    return *read;
  }
  // Goes back to the first byte so the same text can be sent again; size_ still holds because the
  // value does not change meanwhile.
  void rewind() override { stream_.rewind(); }

 private:
  json::CompactJsonStream stream_;
  std::size_t size_;
};

// The page gets the engine's body in compact form. An answer that already is
// its own compact text (an engine writing compact JSON, as ours does) is
// passed on as it stands: reading it into a tree and writing it out again
// would give the same bytes.
Expected<std::string, std::string> answer_text(long status, std::string_view body) {
  // Status 200 with the body { "a": 1 } gives {"status":200,"body":{"a":1}}. The braces and keys
  // are written by hand, so what goes after "body": must be one complete JSON value.
  std::string out = "{\"status\":";
  json::append_json_unsigned(out, static_cast<std::uint64_t>(status));
  out.append(",\"body\":");
  // A no here is not yet a refusal: the text may merely contain white space, so the reader below
  // decides whether it is valid and within the depth limit.
  if (json::is_own_compact_text(body, kEngineAnswerMaxDepth)) {
    out.reserve(out.size() + body.size() + 1);
    out.append(body);
  } else {
    json::ReadOptions options;
    options.max_depth = kEngineAnswerMaxDepth;
    const auto parsed = json::read_json(body, options);
    if (!parsed) return unexpected(std::string(kResponseInvalid));
    // A value the reader made always writes.
    (void)json::append_compact_json(out, *parsed);
  }
  out.push_back('}');
  return out;
}

}  // namespace

bool is_allowed_engine_endpoint(std::string_view path) noexcept {
  constexpr std::string_view kPrefix = "/api/";
  // The size test also refuses a bare "/api/", which has no segment.
  if (path.size() <= kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = path.substr(kPrefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    // With no slash left, find gives npos and substr takes all that remains. For "/api/a/b" the
    // segments are "a" and then "b", which ends the loop with true; "/api/a/" leaves an empty last
    // segment and is refused.
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      if (!is_segment_byte(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string engine_request_base_url(std::uint16_t port) { return engine_https_base(port); }

Expected<std::size_t, EncodeFailure> measure_json_body(const json::Value& body, std::size_t cap) {
  const auto size = json::compact_json_size(body);
  if (!size) return unexpected(EncodeFailure::NotEncodable);
  // The cap is inclusive: a text of exactly `cap` bytes passes.
  if (*size > cap) return unexpected(EncodeFailure::TooLarge);
  return *size;
}

Expected<std::string, std::string> send_engine_request(
    EngineSidecar& sidecar, std::uint64_t generation, std::uint16_t port, std::string_view token,
    std::string_view nonce, std::string_view endpoint, const json::Value& body,
    std::chrono::nanoseconds limit, const EngineRequestSeams& seams, std::stop_token stop) {
  const EngineTlsIdentity& identity = sidecar.secrets().tls_identity();
  // Checked here as well as in engine_post, because this function can be called directly with
  // other arguments.
  if (token.empty() || port == 0 || !is_allowed_engine_endpoint(endpoint)) {
    return unexpected(std::string(kRequestRejected));
  }
  if (!is_valid_nonce(nonce) || limit <= std::chrono::nanoseconds::zero()) {
    return unexpected(std::string(kRequestParametersRejected));
  }
  const EngineEndpoint& live = sidecar.endpoint();
  const EngineEndpointSnapshot snapshot{generation, port};
  if (auto current = ensure_engine_endpoint_current(live, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  const auto size = measure_json_body(body, kEngineBodyCap);
  if (!size) {
    return unexpected(std::string(
        size.error() == EncodeFailure::TooLarge ? kRequestBodyTooLarge : kRequestBodyNotEncoded));
  }
  // Holds a stream over `body`, and the request below keeps a pointer to this object, so both must
  // live until the exchange has returned.
  JsonBody streamed(body, *size);
  EngineClientCache& cache = sidecar.client_cache();
  auto cached = cached_engine_client(cache, generation, port, identity.certificate_pem);
  if (!cached) return unexpected(std::move(cached.error()));
  const std::string base = engine_request_base_url(port);

  // The challenge and the request share one limit: with 120 s allowed and 3 s spent on
  // verification, the request gets 117 s.
  const auto started = seams.now();
  if (auto verified =
          verify_cached_engine_client(cache, *cached, live, snapshot, limit, base, token, nonce);
      !verified) {
    return unexpected(std::move(verified.error()));
  }
  const auto left = limit - (seams.now() - started);
  if (left <= std::chrono::nanoseconds::zero()) return unexpected(std::string(kRequestTimedOut));

  EngineExchangeRequest request;
  request.url.reserve(base.size() + endpoint.size());
  request.url.append(base).append(endpoint);
  request.timeout = left;
  request.streamed_body = &streamed;
  request.headers.emplace_back("content-type: application/json");
  request.headers.push_back("Authorization: Bearer " + std::string(token));
  // Runs when the answer's head arrives, before its body is read, and passes over the status: it
  // asks only whether the endpoint still matches the snapshot.
  request.check_head = [&live, snapshot](long /*status*/) {
    return ensure_engine_endpoint_current(live, snapshot, snapshot.port);
  };
  request.body_context = kResponseContext;
  request.body_cap = kEngineBodyCap;
  request.stop = std::move(stop);
  // Verification may have taken a while, so the endpoint is compared again just before the bearer
  // token goes out.
  if (auto current = ensure_engine_endpoint_current(live, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  auto response =
      exchange_on_cached_client(cache, snapshot, *cached->client, request, kRequestFailed);
  if (!response) return unexpected(std::move(response.error()));
  // An answer that finished after the endpoint moved on is dropped, not handed to the page.
  if (auto current = ensure_engine_endpoint_current(live, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  // The status is not judged here: an answer with 404 or 500 resolves like one with 200, provided
  // its body is valid JSON, and the page reads the number.
  return answer_text(response->status, response->body);
}

void engine_post(framework::Invocation invocation, EngineSidecar& sidecar,
                 const EngineRequestSeams& seams) {
  auto window = framework::calling_window(invocation);
  if (!window) {
    framework::reject_parameter_error(invocation, window.error());
    return;
  }
  auto endpoint = framework::required_arg<std::string>(invocation, "endpoint");
  if (!endpoint) {
    framework::reject_parameter_error(invocation, endpoint.error());
    return;
  }
  auto body = framework::take_required_arg<BodyArgument>(invocation, "body");
  if (!body) {
    framework::reject_parameter_error(invocation, body.error());
    return;
  }
  auto timeout_ms = framework::optional_arg<std::uint64_t>(invocation, "timeoutMs");
  if (!timeout_ms) {
    framework::reject_parameter_error(invocation, timeout_ms.error());
    return;
  }
  auto& responder = invocation.responder();
  // Comes after all four arguments are read, so a malformed argument is reported as a parameter
  // error even for a window or endpoint that would be refused.
  if (window->label() != "main" || !is_allowed_engine_endpoint(*endpoint)) {
    std::move(responder).reject_message(kRequestNotAllowed);
    return;
  }
  const std::uint64_t ms = timeout_ms->value_or(kDefaultEngineRequestMs);
  if (ms < 1 || ms > kMaxEngineRequestMs) {
    std::move(responder).reject_message(kRequestTimeoutInvalid);
    return;
  }
  const auto start = start_engine_call(sidecar);
  if (!start) {
    std::move(responder).reject_message(start.error());
    return;
  }
  const std::string_view token = sidecar.secrets().token();
  // Whole seconds and the remaining milliseconds are converted apart and added: 1500 ms becomes 1
  // s plus 500,000,000 ns.
  const auto limit =
      std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
  auto answer = send_engine_request(sidecar, start->snapshot.generation, start->snapshot.port,
                                    token, start->nonce, *endpoint, body->value, limit, seams,
                                    invocation.app().exit_token());
  if (!answer) {
    std::move(responder).reject_message(answer.error());
    return;
  }
  std::move(responder).resolve(std::move(*answer));
}

}  // namespace vk::engine
