#pragma once
// The framework's HTTP fetch plugin "http": pages make HTTP requests through
// the native side, limited to the URLs the URL scopes of their call admit.
// Its commands fetch, fetch_send, fetch_read_body, fetch_cancel and
// fetch_cancel_body (listed with their arguments in fetch_plugin.cpp) are
// reached only when the access layer grants them and answer JSON. Every URL,
// each redirect target included, passes route_fetch_url with the scopes of
// the `fetch` call before anything is sent to it. An unknown request id
// fails with "resource id {rid} is invalid".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "common/url.hpp"
#include "framework/app.hpp"

namespace vk::framework {

// Whether a page may request `url` (http or https) under the URL scopes its
// call was admitted with; the error is the refusal's message. Any thread.
using FetchScopeCheck =
    std::function<Expected<void, std::string>(std::span<const std::uint64_t>, const Url&)>;

enum class FetchRoute { Data, Network };

// The rule for every URL of a fetch: a data URL is answered from the URL
// itself, without the scopes; http and https go through `check`; any other
// scheme fails with "scheme {scheme} not supported".
[[nodiscard]] Expected<FetchRoute, std::string> route_fetch_url(
    const Url& url, std::span<const std::uint64_t> scope_ids, const FetchScopeCheck& check);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange, redirects not followed. `url` is the serialization of a
// URL that passed the check.
struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
  std::chrono::milliseconds connect_timeout{30000};
};

struct HttpResponse {
  int status = 0;
  std::string status_text;
  HeaderList headers;  // names lower-cased, in arrival order
  std::vector<std::uint8_t> body;
};

// Sends requests. `send` blocks until the response is complete, fails, or
// `cancelled` becomes true; the error is a sentence. Thread-safe.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual Expected<HttpResponse, std::string> send(
      const HttpRequest& request, const std::atomic<bool>& cancelled) = 0;
};

// What the `clientConfig` argument of `fetch` asks for: the request, its URL
// parsed (not yet checked against any scope), and how many redirects it may
// follow (0: a redirect is the answer).
inline constexpr std::uint64_t kDefaultMaxRedirections = 20;
struct FetchClientConfig {
  HttpRequest request;
  Url url;
  std::uint64_t max_redirections = kDefaultMaxRedirections;
};

// Reads `config` (the object listed in fetch_plugin.cpp; keys it does not
// know are left unread, a null optional field is absent). A URL that does not
// parse fails with "invalid URL: {reason}"; every other failure with
// "invalid args `clientConfig` for command `{command}`: {cause}", for the
// first fault found in the order url, method, headers, data,
// maxRedirections, connectTimeout. Pure; any thread.
[[nodiscard]] Expected<FetchClientConfig, std::string> read_fetch_client_config(
    const nlohmann::json& config, std::string_view command);

// libcurl: http and https only, no proxy from the environment, system
// certificates, content encodings decoded, a transfer abandoned when it moves
// no byte for 60 seconds, bodies up to kMaxFetchBodyBytes.
inline constexpr std::size_t kMaxFetchBodyBytes = 256 * 1024 * 1024;
[[nodiscard]] std::shared_ptr<HttpTransport> make_curl_transport();

class FetchPlugin final : public Plugin {
 public:
  FetchPlugin(FetchScopeCheck check, std::shared_ptr<HttpTransport> transport);
  ~FetchPlugin() override;

  [[nodiscard]] std::string_view name() const override { return "http"; }
  bool handle(Invocation& invocation) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vk::framework
