/*
 * Lets a page make HTTP requests in steps, with each request and each body kept as a numbered
 * resource in mutex-guarded state. A first command validates the configuration and stores a
 * request; a second takes it, runs any transfer on the blocking pool and swaps it for a new
 * resource holding the body, which a later command reads once. Redirects are followed here and not
 * by libcurl, so that each target goes through the same scheme and scope check as the first URL.
 * Cancelling raises a flag that the transfer polls. No answer is sent while the mutex is held.
 */
#include "framework/plugins/fetch_plugin.hpp"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "framework/command_table.hpp"
#include "framework/params.hpp"
#include "framework/value_reader.hpp"
#include "platform/curl_global.hpp"

// The commands:
//   fetch {clientConfig: {url: text, method?: text (default "GET"),
//          headers?: [[name, value], ...], data?: base64 text,
//          maxRedirections?: integer (default 20; 0 returns a redirect as is),
//          connectTimeout?: integer milliseconds}}
//     -> the request id (integer). Nothing is sent yet, but the URL is checked
//        here, so that a refused URL creates no request; a data URL is
//        answered from the URL itself.
//   fetch_send {rid} -> {"status", "statusText", "url", "headers": [[n, v]],
//          "rid": the body's id}; sends the request, following redirects.
//   fetch_read_body {rid} -> the whole body as standard base64 text; the body
//          is then gone.
//   fetch_cancel {rid} -> null; a request being sent is abandoned.
//   fetch_cancel_body {rid} -> null; the body is dropped.

namespace vk::framework {
namespace {

// How long a send waits for its transfer on the blocking pool. Only a hung
// transfer reaches it; the page then gets the send's failure and the transfer's
// late result is dropped.
constexpr std::chrono::hours kSendBound{1};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Header values go into the request line by line: no line break or NUL.
bool is_header_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the searched set; a plain string literal would end
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers a page may not set: they would change where or how the request
// goes beyond what its URL says ("Host" would reach another site behind the
// admitted host).
bool is_forbidden_header(std::string_view lowered) {
  // The caller must pass the name in lower case, as the comparison is exact.
  for (std::string_view name :
       {"host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te",
        "trailer", "expect", "proxy-authorization", "proxy-connection"}) {
    if (lowered == name) return true;
  }
  return false;
}

// --- data URLs ---

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or not hexadecimal stays as plain text and is no error: "a%20b%"
// gives the bytes of "a b%".
std::vector<std::uint8_t> percent_decode_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<std::uint8_t>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return out;
}

// The response a data URL stands for: its media type and its bytes.
Expected<HttpResponse, std::string> data_url_response(const Url& url) {
  // The query was split off at "?", but in a data URL that character belongs to the content, so
  // the text is put together again before the first comma is looked for.
  std::string text = url.path;
  if (url.query) text.append("?").append(*url.query);
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return unexpected(std::string("invalid data URL"));
  std::string mime(trim_whitespace(std::string_view(text).substr(0, comma)));
  std::vector<std::uint8_t> body = percent_decode_bytes(std::string_view(text).substr(comma + 1));
  // Only a last parameter "base64" selects the encoding, so "data:text/plain;base64,SGk" gives the
  // type "text/plain" and the two bytes "Hi".
  const std::size_t semicolon = mime.rfind(';');
  if (semicolon != std::string::npos &&
      lower(trim_whitespace(std::string_view(mime).substr(semicolon + 1))) == "base64") {
    std::string encoded;
    // Escapes were decoded above, so "%2B" and "%3D" arrive here as "+" and "=". White space may
    // stand anywhere in the encoded text.
    for (std::uint8_t byte : body) {
      if (!is_ascii_whitespace(static_cast<char>(byte))) encoded.push_back(static_cast<char>(byte));
    }
    // Padding may be left out, as browsers accept.
    if (encoded.size() % 4 == 0 && !encoded.empty() && encoded.back() == '=') {
      // At most two signs go, and only from a text whose length is a multiple of 4: "SGk=" becomes
      // "SGk", while "SG=" keeps its sign for the decoder to judge.
      encoded.pop_back();
      if (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    }
    auto decoded = base64_decode(encoded, Base64Alphabet::Standard, Base64Padding::Unpadded);
    if (!decoded) return unexpected(std::string("invalid data URL"));
    body = std::move(*decoded);
    mime.resize(semicolon);
    mime = std::string(trim_whitespace(mime));
  }
  if (mime.empty() || mime.front() == ';') mime = "text/plain;charset=US-ASCII" + mime;
  HttpResponse response;
  response.status = 200;
  response.status_text = "OK";
  response.headers.emplace_back("content-type", std::move(mime));
  response.body = std::move(body);
  return response;
}

// --- Requests ---

struct PendingFetch {
  HttpRequest request;
  // The parsed form of `request.url`; send_following replaces both together, since relative
  // redirects and the origin comparison start from this one.
  Url url;
  std::vector<std::uint64_t> scope_ids;
  std::uint64_t max_redirections = kDefaultMaxRedirections;
  // A data URL's response, made when the request was.
  std::optional<HttpResponse> ready;
};

// --- The `clientConfig` argument ---
//
// Read from an object only; keys it does not know are left unread, and a null
// optional field reads as absent. The URL has a table of its own: it is read
// and parsed before any other field is looked at, and a URL that does not
// parse is not an argument error. Then the other fields, each checked as it
// is read, in the table's order.

struct FetchTarget {
  std::string url;
};

constexpr auto kFetchTargetSpec =
    record_spec("FetchTarget", field<&FetchTarget::url, read_text_value>("url"))
        .ignoring_unknown_keys();

struct FetchOptions {
  std::optional<std::string> method;
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<std::uint64_t> max_redirections;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

ReadResult<std::optional<std::string>> read_fetch_method(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text_value(value);
  if (!text) return unexpected(std::move(text.error()));
  if (!is_token(*text)) return unexpected(std::string("invalid HTTP method"));
  const std::string lowered = lower(*text);
  if (lowered == "connect" || lowered == "trace" || lowered == "track") {
    return unexpected("HTTP method " + *text + " is not allowed");
  }
  // The standard methods are sent upper-case, whatever case the page used.
  for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"}) {
    if (lowered == lower(known)) return std::optional<std::string>(known);
  }
  // Any other token keeps its case, so "post" becomes "POST" but "Purge" stays "Purge". Later code
  // compares methods exactly with "GET", "HEAD" and "POST" and relies on this.
  return std::optional<std::string>(std::move(*text));
}

ReadResult<HeaderList> read_fetch_headers(const nlohmann::json& value) {
  HeaderList headers;
  if (value.is_null()) return headers;
  if (!value.is_array()) return unexpected(invalid_type_message(value, "a sequence"));
  for (const nlohmann::json& header : value) {
    if (!header.is_array() || header.size() != 2)
      return unexpected(std::string("a header is [name, value]"));
    auto name = read_text_value(header[0]);
    if (!name) return unexpected(std::move(name.error()));
    auto text = read_text_value(header[1]);
    if (!text) return unexpected(std::move(text.error()));
    if (!is_token(*name)) return unexpected(std::string("invalid header name"));
    if (!is_header_value(*text)) return unexpected("invalid value of header `" + *name + "`");
    if (is_forbidden_header(lower(*name)))
      return unexpected("header `" + *name + "` may not be set");
    headers.emplace_back(std::move(*name), std::move(*text));
  }
  return headers;
}

ReadResult<std::optional<std::vector<std::uint8_t>>> read_fetch_data(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::vector<std::uint8_t>>();
  auto text = read_text_value(value);
  if (!text) return unexpected(std::move(text.error()));
  auto bytes = base64_decode(*text);
  if (!bytes) return unexpected("`data` is not base64: " + bytes.error().message);
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

ReadResult<std::optional<std::uint64_t>> read_max_redirections(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  auto limit = read_i64_value(value);
  if (!limit) return unexpected(std::move(limit.error()));
  if (*limit < 0) return unexpected(std::string("`maxRedirections` is negative"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*limit));
}

ReadResult<std::optional<std::chrono::milliseconds>> read_connect_timeout(
    const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::chrono::milliseconds>();
  auto timeout = read_i64_value(value);
  if (!timeout) return unexpected(std::move(timeout.error()));
  // Zero is refused too: libcurl would take it as a request for its own default timeout.
  if (*timeout <= 0) return unexpected(std::string("`connectTimeout` is not positive"));
  return std::optional<std::chrono::milliseconds>(*timeout);
}

constexpr auto kFetchOptionsSpec =
    record_spec("FetchOptions",
                field<&FetchOptions::method, read_fetch_method>("method", Presence::Optional),
                field<&FetchOptions::headers, read_fetch_headers>("headers", Presence::Optional),
                field<&FetchOptions::body, read_fetch_data>("data", Presence::Optional),
                field<&FetchOptions::max_redirections, read_max_redirections>("maxRedirections",
                                                                              Presence::Optional),
                field<&FetchOptions::connect_timeout, read_connect_timeout>("connectTimeout",
                                                                            Presence::Optional))
        .ignoring_unknown_keys()
        .in_table_order();

}  // namespace

Expected<FetchClientConfig, std::string> read_fetch_client_config(const nlohmann::json& config,
                                                                  std::string_view command) {
  const auto fail = [&](std::string_view cause) {
    return unexpected(invalid_args_message("clientConfig", command, cause));
  };
  if (!config.is_object()) return fail(invalid_type_message(config, "a map"));
  auto target = read_record(config, kFetchTargetSpec);
  if (!target) return fail(target.error());
  auto url = parse_url(target->url);
  if (!url) return unexpected("invalid URL: " + url.error());
  auto options = read_record(config, kFetchOptionsSpec);
  if (!options) return fail(options.error());

  FetchClientConfig read;
  read.request.method = options->method.value_or("GET");
  // The request is sent to the serialized form of the parsed URL, so the text that libcurl gets
  // comes from the same parse that the scope check sees. It must be read before `url` is moved
  // below.
  read.request.url = url->href();
  read.request.headers = std::move(options->headers);
  read.request.body = std::move(options->body);
  if (options->connect_timeout) read.request.connect_timeout = *options->connect_timeout;
  read.url = std::move(*url);
  read.max_redirections = options->max_redirections.value_or(kDefaultMaxRedirections);
  return read;
}

namespace {

Expected<PendingFetch, std::string> read_client_config(const Invocation& invocation,
                                                       const FetchScopeCheck& check) {
  auto config = required_arg<nlohmann::json>(invocation, "clientConfig");
  if (!config) return unexpected(std::move(config.error()));
  auto read = read_fetch_client_config(*config, invocation.command());
  if (!read) return unexpected(std::move(read.error()));
  PendingFetch pending;
  pending.request = std::move(read->request);
  pending.url = std::move(read->url);
  pending.max_redirections = read->max_redirections;
  pending.scope_ids = invocation.scope_ids();
  auto route = route_fetch_url(pending.url, pending.scope_ids, check);
  if (!route) return unexpected(std::move(route.error()));
  if (*route == FetchRoute::Data) {
    // Made now so that a malformed data URL fails at `fetch`; send_request later hands out this
    // response without using the transport.
    auto response = data_url_response(pending.url);
    if (!response) return unexpected(std::move(response.error()));
    pending.ready = std::move(*response);
  }
  return pending;
}

bool is_redirect(int status) {
  // Other 3xx answers, such as 304, go back to the page as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares names exactly and gives the first match. That works for "location" because on_header
// stores response names in lower case; another transport has to do the same. The view is good only
// as long as the list.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void remove_header(HeaderList& headers, std::string_view lowered) {
  // The page's headers keep their own case, so each name is lowered first; every match goes, not
  // only the first.
  std::erase_if(headers, [&](const auto& header) { return lower(header.first) == lowered; });
}

struct SentResponse {
  HttpResponse response;
  std::string url;
};

// Sends the request and follows its redirects; every target passes the scheme
// rule and the scopes of the `fetch` call before anything is sent to it.
Expected<SentResponse, std::string> send_following(PendingFetch pending, HttpTransport& transport,
                                                   const FetchScopeCheck& check,
                                                   const std::atomic<bool>& cancelled) {
  std::uint64_t redirects = 0;
  for (;;) {
    auto response = transport.send(pending.request, cancelled);
    if (!response) return unexpected(std::move(response.error()));
    if (!is_redirect(response->status) || pending.max_redirections == 0) {
      return SentResponse{std::move(*response), std::move(pending.request.url)};
    }
    auto location = header_value(response->headers, "location");
    if (!location) return SentResponse{std::move(*response), std::move(pending.request.url)};
    // Counted before it is followed: with a limit of 1 the first redirect tests 1 > 1, which is
    // false, and the second tests 2 > 1 and fails.
    if (++redirects > pending.max_redirections)
      return unexpected(std::string("too many redirects"));
    auto next = parse_url(*location, &pending.url);
    if (!next) return unexpected("invalid redirect location: " + next.error());
    auto route = route_fetch_url(*next, pending.scope_ids, check);
    if (!route) return unexpected(std::move(route.error()));
    // A data URL passes route_fetch_url but may only be fetched directly, never reached through a
    // redirect.
    if (*route != FetchRoute::Network) {
      return unexpected("scheme " + next->scheme + " not supported");
    }
    const int status = response->status;
    // A 301 or 302 turns POST into GET, and a 303 turns everything but HEAD into GET. The body
    // goes, and with it the headers that describe it. A 307 or 308 repeats the request with method
    // and body unchanged.
    if (((status == 301 || status == 302) && pending.request.method == "POST") ||
        (status == 303 && pending.request.method != "HEAD")) {
      pending.request.method = "GET";
      pending.request.body.reset();
      for (std::string_view name :
           {"content-encoding", "content-language", "content-location", "content-type"}) {
        remove_header(pending.request.headers, name);
      }
    }
    // Worked out while `pending.url` still holds the URL that redirected, so it has to come before
    // the move below.
    const bool same_origin = next->scheme == pending.url.scheme && next->host == pending.url.host &&
                             next->port == pending.url.port;
    // The page gave these credentials for the old origin. Once removed they stay away for the rest
    // of the chain, even if it returns there.
    if (!same_origin) remove_header(pending.request.headers, "authorization");
    pending.request.url = next->href();
    pending.url = std::move(*next);
  }
}

nlohmann::ordered_json headers_json(const HeaderList& headers) {
  // Starts as an array so that an empty list reads as [] and not null. Each header is a pair of
  // its own, which keeps the order and repeated names.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  return list;
}

// --- libcurl ---

struct CurlExchange {
  const std::atomic<bool>* cancelled = nullptr;
  HttpResponse response;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<CurlExchange*>(context);
  const std::size_t bytes = size * count;
  // A body of exactly the limit still fits. libcurl takes a return value other than `bytes` as a
  // write error and ends the transfer, so 0 stops it here.
  if (exchange->response.body.size() + bytes > kMaxFetchBodyBytes) {
    exchange->too_large = true;
    return 0;
  }
  exchange->response.body.insert(exchange->response.body.end(), data, data + bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<CurlExchange*>(context);
  const std::size_t bytes = size * count;
  // libcurl calls this once for each header line, the status line and the closing blank line
  // included. The data does not end in NUL, so the length has to come from `bytes`.
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue): the headers start over.
    exchange->response.headers.clear();
    // "HTTP/1.1 404 Not Found" has its second space before "Not Found", which becomes the text; a
    // line without a second space gives an empty one.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    exchange->response.status_text =
        second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
    return bytes;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It still has to report `bytes`, or the
  // transfer would fail.
  if (colon == std::string_view::npos) return bytes;
  exchange->response.headers.emplace_back(lower(line.substr(0, colon)),
                                          std::string(trim_whitespace(line.substr(colon + 1))));
  return bytes;
}

int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning 1 makes libcurl abort. It also calls this while no data moves, so a stalled request
  // can be cancelled.
  return static_cast<CurlExchange*>(context)->cancelled->load() ? 1 : 0;
}

// Makes a fresh handle for each send and keeps no member state, so sends may run at the same time
// on several threads; the callbacks work on the CurlExchange on the stack of their own call.
class CurlTransport final : public HttpTransport {
 public:
  Expected<HttpResponse, std::string> send(const HttpRequest& request,
                                           const std::atomic<bool>& cancelled) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return unexpected(std::string("error sending request: no HTTP client"));
    CURL* handle = curl.get();
    CurlExchange exchange;
    exchange.cancelled = &cancelled;
    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is how libcurl sends a header with an empty value.
      std::string line = name;
      line += value.empty() ? ";" : ": ";
      line += value;
      // curl_slist_append copies the line. On failure it returns null and leaves the old list
      // alone, which is why `raw_headers` is kept apart and freed here.
      curl_slist* appended = curl_slist_append(raw_headers, line.c_str());
      if (appended == nullptr) {
        curl_slist_free_all(raw_headers);
        return unexpected(std::string("error sending request: out of memory"));
      }
      raw_headers = appended;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                        &curl_slist_free_all);
    if (!platform::trust_system_store(handle)) {
      return unexpected(std::string("error sending request: no certificate store"));
    }
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back as plain responses, so that send_following can check each target before
    // it is contacted.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Transfers run on pool threads, where libcurl's signal-based timeouts must not be used.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Keeps libcurl from folding "/../" and "/./" in the path, so the path requested is the one
    // that was checked.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    // Gives up when the speed stays below 1 byte per second for 60 seconds; the total time of a
    // transfer is not limited here.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    // libcurl calls the progress function only with this at 0; otherwise a cancel would go
    // unnoticed during the transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    if (request.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
      // The size is given explicitly because the body may hold NUL bytes. libcurl does not copy
      // the data, so `request` has to stay unchanged until curl_easy_perform returns.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != "GET" && request.method != "HEAD") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const CURLcode result = curl_easy_perform(handle);
    // Looked at first, since an abort by on_progress also shows up as a libcurl error and the page
    // should get the plain reason. The size limit comes before `result` on the same grounds.
    if (cancelled.load()) return unexpected(std::string("request cancelled"));
    if (exchange.too_large) {
      return unexpected("response body is larger than " + std::to_string(kMaxFetchBodyBytes) +
                        " bytes");
    }
    if (result != CURLE_OK) {
      return unexpected("error sending request: " + std::string(curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<int>(status);
    return std::move(exchange.response);
  }
};

std::string invalid_resource_message(std::uint64_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

}  // namespace

Expected<FetchRoute, std::string> route_fetch_url(const Url& url,
                                                  std::span<const std::uint64_t> scope_ids,
                                                  const FetchScopeCheck& check) {
  // A data URL never reaches `check`, as nothing is sent for it. A caller that must have a network
  // target compares the result with FetchRoute::Network.
  if (url.scheme == "data") return FetchRoute::Data;
  if (url.scheme != "http" && url.scheme != "https") {
    return unexpected("scheme " + url.scheme + " not supported");
  }
  if (auto admitted = check(scope_ids, url); !admitted)
    return unexpected(std::move(admitted.error()));
  return FetchRoute::Network;
}

std::shared_ptr<HttpTransport> make_curl_transport() {
  // libcurl's global setup has to be done before a handle is made on any thread.
  platform::init_curl_global_once();
  return std::make_shared<CurlTransport>();
}

// The plugin's resources by id: requests made by `fetch` (being sent once
// `fetch_send` took them) and response bodies. Any thread.
struct FetchPlugin::State {
  struct Resource {
    // A request goes from Request to Sending and is then erased; its body becomes a new entry of
    // kind Body under a new id.
    enum class Kind { Request, Sending, Body } kind = Kind::Request;
    std::optional<PendingFetch> request;
    // Shared between the map entry and the running transfer, so it stays valid after a cancel
    // erases the entry.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::uint8_t> body;
  };

  // Set in the constructor and only read afterwards, which is why sends use it and `transport`
  // without the mutex.
  FetchScopeCheck check;
  std::shared_ptr<HttpTransport> transport;
  Mutex mutex;
  std::uint64_t next_id VK_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, Resource> resources VK_GUARDED_BY(mutex);

  // Ids start at 1 and count upwards through one counter for requests and bodies, so a used id is
  // not given out again. The caller must not hold the mutex.
  std::uint64_t add(Resource resource) VK_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    const std::uint64_t id = next_id++;
    resources.emplace(id, std::move(resource));
    return id;
  }
};

namespace {

Expected<std::uint64_t, std::string> read_rid(const Invocation& invocation) {
  auto rid = required_arg<std::int64_t>(invocation, "rid");
  if (!rid) return unexpected(std::move(rid.error()));
  if (*rid < 0) {
    return unexpected(invalid_args_message("rid", invocation.command(), "`rid` is negative"));
  }
  return static_cast<std::uint64_t>(*rid);
}

void send_request(const std::shared_ptr<FetchPlugin::State>& state, Invocation invocation,
                  std::uint64_t rid) {
  using Kind = FetchPlugin::State::Resource::Kind;
  std::optional<PendingFetch> taken;
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    MutexLock lock(state->mutex);
    auto found = state->resources.find(rid);
    // Claims the request in one step under the lock: a second `fetch_send` with the same id finds
    // Sending and is rejected. The entry stays in the map during the transfer so that
    // `fetch_cancel` can still find it.
    if (found != state->resources.end() && found->second.kind == Kind::Request) {
      found->second.kind = Kind::Sending;
      taken = std::move(found->second.request);
      found->second.request.reset();
      cancelled = found->second.cancelled;
    }
  }
  if (!taken) {
    std::move(invocation.responder()).reject_message(invalid_resource_message(rid));
    return;
  }
  PendingFetch pending = std::move(*taken);
  Expected<SentResponse, std::string> sent = unexpected(std::string());
  if (pending.ready) {
    sent = SentResponse{std::move(*pending.ready), pending.request.url};
  } else {
    // The task holds its own references to the state and the flag, so a transfer that outlasts the
    // wait or the plugin still has valid objects to work with.
    auto outcome = invocation.app().runtime().run_blocking(
        kSendBound, [state, pending = std::move(pending), cancelled]() mutable {
          return send_following(std::move(pending), *state->transport, state->check, *cancelled);
        });
    sent = outcome ? std::move(*outcome)
                   : Expected<SentResponse, std::string>(
                         unexpected(std::string("error sending request: the request failed")));
  }
  std::uint64_t body_id = 0;
  bool still_wanted = false;
  {
    MutexLock lock(state->mutex);
    auto found = state->resources.find(rid);
    // Cancelling erases the entry and sets the flag, perhaps after the transfer has ended. Both
    // are read under the same lock that stores the body, so a cancelled request leaves no body
    // behind.
    still_wanted = found != state->resources.end() && !cancelled->load();
    if (found != state->resources.end()) state->resources.erase(found);
    if (still_wanted && sent) {
      FetchPlugin::State::Resource body;
      body.kind = Kind::Body;
      body.body = std::move(sent->response.body);
      // Takes the id directly, since `add` would lock the mutex that is already held.
      body_id = state->next_id++;
      state->resources.emplace(body_id, std::move(body));
    }
  }
  if (!still_wanted) {
    std::move(invocation.responder()).reject_message("request cancelled");
    return;
  }
  if (!sent) {
    std::move(invocation.responder()).reject_message(sent.error());
    return;
  }
  nlohmann::ordered_json answer;
  answer["status"] = sent->response.status;
  answer["statusText"] = sent->response.status_text;
  answer["url"] = sent->url;
  answer["headers"] = headers_json(sent->response.headers);
  answer["rid"] = body_id;
  std::move(invocation.responder()).resolve_json(answer);
}

}  // namespace

FetchPlugin::FetchPlugin(FetchScopeCheck check, std::shared_ptr<HttpTransport> transport)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->transport = std::move(transport);
}

FetchPlugin::~FetchPlugin() = default;

// Gives false, with the invocation untouched, for a command that is not one of the plugin's; true
// means that it is answered here or will be by the dispatched send.
bool FetchPlugin::handle(Invocation& invocation) {
  using Kind = State::Resource::Kind;
  const std::string& command = invocation.command();
  if (command == "fetch") {
    auto pending = read_client_config(invocation, state_->check);
    if (!pending) {
      std::move(invocation.responder()).reject_message(pending.error());
      return true;
    }
    State::Resource resource;
    resource.request = std::move(*pending);
    std::move(invocation.responder()).resolve(std::to_string(state_->add(std::move(resource))));
    return true;
  }
  if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
      command != "fetch_cancel_body") {
    return false;
  }
  auto rid = read_rid(invocation);
  if (!rid) {
    reject_parameter_error(invocation, rid.error());
    return true;
  }
  if (command == "fetch_send") {
    // A copy of the pointer keeps the state alive while the send runs, even if the plugin is
    // destroyed first.
    auto state = state_;
    const std::uint64_t id = *rid;
    dispatch_async(std::move(invocation),
                   [state, id](Invocation call) { send_request(state, std::move(call), id); });
    return true;
  }
  // Decided under the lock, answered after it.
  Expected<std::string, std::string> answer = unexpected(invalid_resource_message(*rid));
  {
    MutexLock lock(state_->mutex);
    auto found = state_->resources.find(*rid);
    const bool reads_body = command == "fetch_read_body" || command == "fetch_cancel_body";
    // Body commands match only a Body, and `fetch_cancel` only a Request or a Sending. A mismatch
    // is answered like an unknown id and erases nothing: if `fetch` gave 1 and its send gave 2,
    // `fetch_cancel` with 2 is rejected.
    if (found != state_->resources.end() && reads_body == (found->second.kind == Kind::Body)) {
      if (command == "fetch_read_body") {
        // Base64 text holds nothing that JSON would escape, so adding quotes is enough.
        answer = "\"" + base64_encode(found->second.body) + "\"";
      } else {
        // Erasing the entry would not stop a transfer that is under way; the flag does, through
        // the copy that the send holds. For a request not yet sent it has no effect.
        found->second.cancelled->store(true);
        answer = std::string("null");
      }
      state_->resources.erase(found);
    }
  }
  if (!answer) {
    std::move(invocation.responder()).reject_message(answer.error());
  } else {
    std::move(invocation.responder()).resolve(std::move(*answer));
  }
  return true;
}

}  // namespace vk::framework
