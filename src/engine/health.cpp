/*
 * Carries a health query from the window command to a typed answer. The command takes an endpoint
 * snapshot and a nonce; the check then fetches the cached client, has the engine prove its
 * identity and sends the GET on that same client. The snapshot is compared with the live endpoint
 * between these stages, so an answer from an engine that has since been replaced ends as an error.
 * The parser takes an object or an array, while the serializer writes only the object form.
 */
#include "engine/health.hpp"

#include "framework/params.hpp"
#include "json/reader.hpp"

namespace vk::engine {

// Both body shapes are reduced to two pointers into value, so the type checks at the end serve
// either one. For example, [true] leaves present null and [true, null] points it at a JSON null,
// and both give an empty ephemeris_present; [true, 1] is refused.
std::optional<EngineHealth> parse_engine_health(std::string_view body) {
  json::ReadOptions options;
  options.reject_duplicate_top_level_keys = true;
  const auto value = json::read_json(body, options);
  if (!value) return std::nullopt;
  const json::Value* ok = nullptr;
  const json::Value* present = nullptr;
  if (value->is_object()) {
    if (!value->contains("ok")) return std::nullopt;
    ok = &(*value)["ok"];
    if (value->contains("ephemerisPresent")) present = &(*value)["ephemerisPresent"];
  } else if (value->is_array()) {
    if (value->empty() || value->size() > 2) return std::nullopt;
    ok = &(*value)[0];
    if (value->size() == 2) present = &(*value)[1];
  } else {
    return std::nullopt;
  }
  // Each branch that gets this far has set ok, so it can be dereferenced without a null test.
  if (!ok->is_boolean()) return std::nullopt;
  EngineHealth health{ok->get<bool>(), std::nullopt};
  if (present != nullptr && !present->is_null()) {
    if (!present->is_boolean()) return std::nullopt;
    health.ephemeris_present = present->get<bool>();
  }
  return health;
}

nlohmann::ordered_json engine_health_json(const EngineHealth& health) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = health.ok;
  if (health.ephemeris_present) out["ephemerisPresent"] = *health.ephemeris_present;
  return out;
}

Expected<EngineHealth, std::string> check_engine_health(
    EngineSidecar& sidecar, std::chrono::nanoseconds budget, std::string_view token,
    std::string_view nonce, std::uint64_t generation, std::uint16_t port) {
  const EngineEndpoint& endpoint = sidecar.endpoint();
  const EngineEndpointSnapshot snapshot{generation, port};
  if (auto current = ensure_engine_endpoint_current(endpoint, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  EngineClientCache& cache = sidecar.client_cache();
  auto cached = cached_engine_client(cache, generation, port,
                                     sidecar.secrets().tls_identity().certificate_pem);
  if (!cached) return unexpected(std::move(cached.error()));
  const std::string base = engine_https_base(port);

  // The clock starts after the client has been fetched or built, so that work is not charged to
  // the budget.
  const auto started = std::chrono::steady_clock::now();
  if (auto verified = verify_cached_engine_client(cache, *cached, endpoint, snapshot, budget, base,
                                                  token, nonce);
      !verified) {
    return unexpected(std::move(verified.error()));
  }
  // If the challenge took 1.2 s of a 3.5 s budget, the GET gets 2.3 s. With nothing left the check
  // ends here, so a zero or negative timeout never reaches the request.
  const auto left = budget - (std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::nanoseconds::zero()) return unexpected(std::string(kHealthTimedOut));

  EngineExchangeRequest request;
  request.url = base + "/api/health";
  request.timeout = left;
  request.check_head = [&endpoint, snapshot](long status) -> Expected<void, std::string> {
    // The endpoint is tested before the status, so a 500 from an engine that has been replaced is
    // reported as a changed endpoint and not as a rejected request.
    if (auto current = ensure_engine_endpoint_current(endpoint, snapshot, snapshot.port);
        !current) {
      return current;
    }
    if (status != 200) return unexpected(std::string(kHealthRejected));
    return {};
  };
  request.body_context = kHealthResponseContext;
  request.body_cap = kHealthResponseCap;
  // The challenge may have blocked for much of the budget, and a relaunch in that time would
  // otherwise send the GET to the old engine.
  if (auto current = ensure_engine_endpoint_current(endpoint, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  auto response =
      exchange_on_cached_client(cache, snapshot, *cached->client, request, kHealthFailed);
  if (!response) return unexpected(std::move(response.error()));
  // A relaunch can also happen while the body is being read; without this test the old engine's
  // answer would pass for the current one's.
  if (auto current = ensure_engine_endpoint_current(endpoint, snapshot, port); !current) {
    return unexpected(std::move(current.error()));
  }
  auto health = parse_engine_health(response->body);
  if (!health) return unexpected(std::string(kHealthResponseInvalid));
  return *health;
}

Expected<EngineCallStart, std::string_view> start_engine_call(EngineSidecar& sidecar) {
  EngineCallStart start{engine_endpoint_snapshot(sidecar.endpoint()), {}};
  // Testing the port first means no nonce is drawn when there is no engine to call.
  if (start.snapshot.port == 0) return unexpected(kSidecarUnavailable);
  auto nonce = generate_state_nonce(sidecar.nonce_source());
  if (!nonce) return unexpected(kNonceNotGenerated);
  start.nonce = std::move(*nonce);
  return start;
}

void engine_health(framework::Invocation invocation, EngineSidecar& sidecar) {
  auto window = framework::calling_window(invocation);
  if (!window) {
    framework::reject_parameter_error(invocation, window.error());
    return;
  }
  auto& responder = invocation.responder();
  if (window->label() != "main") {
    std::move(responder).reject_message(kHealthNotAllowed);
    return;
  }
  const auto start = start_engine_call(sidecar);
  if (!start) {
    std::move(responder).reject_message(start.error());
    return;
  }
  // This is a view into the storage of the sidecar's secrets, not a copy, and the first call may
  // have to generate the token.
  const std::string_view token = sidecar.secrets().token();
  auto health = check_engine_health(sidecar, kEngineHealthBudget, token, start->nonce,
                                    start->snapshot.generation, start->snapshot.port);
  if (!health) {
    std::move(responder).reject_message(health.error());
    return;
  }
  std::move(responder).resolve_json(engine_health_json(*health));
}

}  // namespace vk::engine
