#include "engine/engine_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>
#include <mutex>
#include <span>

#include "common/openssl_handle.hpp"
#include "common/secret_bytes.hpp"
#include "engine/identity_proof.hpp"
#include "json/reader.hpp"
#include "platform/curl_global.hpp"

namespace vk::engine {
namespace {

bool is_readable_certificate(std::string_view pem) {
  if (pem.empty() || pem.size() > INT_MAX) return false;
  const OpenSslHandle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  const OpenSslHandle<X509, X509_free> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return certificate != nullptr;
}

// What the callbacks of one transfer share.
struct Transfer {
  const EngineExchangeRequest* request = nullptr;
  CURL* curl = nullptr;
  bool head_done = false;
  std::optional<EngineExchangeFailure> abort;
  std::string body;
  std::size_t sent = 0;  // of the streamed body
};

std::string too_large(std::string_view context) { return std::string(context) + " was too large"; }
std::string unreadable(std::string_view context) {
  return std::string(context) + " could not be read";
}

// Header lines arrive one by one; the empty line ends a head. Interim (1xx)
// heads are skipped: only the final one is judged.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer.head_done) return bytes;  // trailers
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return bytes;
  transfer.head_done = true;
  const EngineExchangeRequest& request = *transfer.request;
  if (request.check_head) {
    if (auto checked = request.check_head(status); !checked) {
      transfer.abort = EngineExchangeFailure{EngineExchangeFailure::Kind::HeadRefused,
                                             std::move(checked.error())};
      return 0;
    }
  }
  curl_off_t declared = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0 && static_cast<std::uint64_t>(declared) > request.body_cap) {
    transfer.abort = EngineExchangeFailure{EngineExchangeFailure::Kind::TooLarge,
                                           too_large(request.body_context)};
    return 0;
  }
  if (declared > 0) transfer.body.reserve(static_cast<std::size_t>(declared));
  return bytes;
}

// The smallest room an undeclared body is given at first. Most answers are
// small: a first room of 64 KiB, taken and freed on every call, moved the top
// of the thread's heap each time, which the allocator grew (page faults) and
// handed back (madvise, whose TLB shootdown reaches every core the process
// runs on). The larger steps after it cost a few copies below 64 KiB.
constexpr std::size_t kFirstBodyRoom = 4 * 1024;

// Room for `needed` bytes of a body whose length was not declared: the cap
// halved as often as still leaves room, so the steps end exactly at the cap
// and never pass it. The bytes move to a string reserved at that size
// (reserve on a grown string could round the size up past the cap), and a
// step is taken only from at most half the cap, so the old and the new
// string together never hold more than the cap.
void grow_within_cap(std::string& body, std::size_t needed, std::size_t cap) {
  std::size_t room = cap;
  while (room / 2 >= needed && room / 2 >= kFirstBodyRoom) room /= 2;
  std::string grown;
  grown.reserve(room);
  grown.append(body);
  body.swap(grown);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const size_t cap = transfer.request->body_cap;
  // Compared as "what is left", so the sum never wraps.
  if (transfer.body.size() > cap || bytes > cap - transfer.body.size()) {
    transfer.abort = EngineExchangeFailure{EngineExchangeFailure::Kind::TooLarge,
                                           too_large(transfer.request->body_context)};
    transfer.body.clear();
    transfer.body.shrink_to_fit();
    return 0;
  }
  if (transfer.body.size() + bytes > transfer.body.capacity()) {
    grow_within_cap(transfer.body, transfer.body.size() + bytes, cap);
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// The streamed body, never more than its declared length: a body that would
// send more or fewer bytes than it declared aborts the transfer rather than
// desynchronise the connection.
size_t on_upload(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  StreamedBody& body = *transfer.request->streamed_body;
  const std::size_t left = body.size() - transfer.sent;
  const std::size_t room = std::min(size * count, left);
  if (room == 0) return 0;
  const auto read = body.read(std::span<char>(data, room));
  if (!read || *read == 0 || *read > room) return CURL_READFUNC_ABORT;
  transfer.sent += *read;
  return *read;
}

// The client rewinds only to resend a request from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  transfer.request->streamed_body->rewind();
  transfer.sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Called by the client about once a second even while nothing moves: a
// non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  return transfer.request->stop.stop_requested() ? 1 : 0;
}

// The timeout in whole milliseconds, rounded up and at least 1: the client
// reads 0 as "no limit".
long timeout_ms(std::chrono::nanoseconds timeout) {
  const auto count = timeout.count();
  if (count <= 0) return 1;
  const auto ms = (count + 999'999) / 1'000'000;
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

}  // namespace

Expected<void, std::string> ensure_engine_endpoint_current(
    const EngineEndpoint& endpoint, std::optional<EngineEndpointSnapshot> snapshot,
    std::uint16_t port) {
  if (!snapshot) return {};
  if (snapshot->port == 0 || snapshot->port != port) {
    return unexpected(std::string(kEndpointChanged));
  }
  if (endpoint.snapshot() != EngineEndpointSnapshot{snapshot->generation, port}) {
    return unexpected(std::string(kEndpointChanged));
  }
  return {};
}

std::string engine_https_base(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port);
}

bool is_base64url_text(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<ReadinessResponse> parse_readiness_response(std::string_view body) {
  json::ReadOptions options;
  options.reject_duplicate_top_level_keys = true;
  const auto value = json::read_json(body, options);
  if (!value) return std::nullopt;
  const json::Value* ok = nullptr;
  const json::Value* proof = nullptr;
  if (value->is_object()) {
    if (!value->contains("ok") || !value->contains("proof")) return std::nullopt;
    ok = &(*value)["ok"];
    proof = &(*value)["proof"];
  } else if (value->is_array()) {
    if (value->size() != 2) return std::nullopt;
    ok = &(*value)[0];
    proof = &(*value)[1];
  } else {
    return std::nullopt;
  }
  if (!ok->is_boolean() || !proof->is_string()) return std::nullopt;
  return ReadinessResponse{ok->get<bool>(), proof->get<std::string>()};
}

// One easy handle: its settings stay between uses, and so does its open
// connection.
struct EngineClient::Handle {
  CURL* curl = nullptr;
  explicit Handle(CURL* made) : curl(made) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

EngineClient::EngineClient(std::string certificate_pem)
    : certificate_pem_(std::move(certificate_pem)) {}

EngineClient::~EngineClient() = default;

std::unique_ptr<EngineClient::Handle> EngineClient::make_handle() const {
  auto handle = std::make_unique<Handle>(curl_easy_init());
  if (handle->curl == nullptr) return nullptr;
  CURL* curl = handle->curl;
  curl_blob blob{const_cast<char*>(certificate_pem_.data()), certificate_pem_.size(),
                 CURL_BLOB_COPY};
  bool ok = true;
  const auto set = [&](CURLcode result) { ok = ok && result == CURLE_OK; };
  // The engine's certificate is the one root: without the two NULLs the
  // system bundle would be trusted as well.
  set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  // No proxy, whatever the environment names: a proxy would see the token.
  set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  // Caps count the bytes sent, so nothing is decompressed.
  set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  if (!ok) return nullptr;
  return handle;
}

std::unique_ptr<EngineClient::Handle> EngineClient::take_handle() {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return make_handle();
}

void EngineClient::return_handle(std::unique_ptr<Handle> handle) {
  MutexLock lock(mutex_);
  idle_.push_back(std::move(handle));
}

Expected<EngineExchangeResponse, EngineExchangeFailure> EngineClient::exchange(
    const EngineExchangeRequest& request) {
  auto handle = take_handle();
  if (!handle) return unexpected(EngineExchangeFailure{EngineExchangeFailure::Kind::Transport, {}});
  CURL* curl = handle->curl;
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = curl;
  bool ok = true;
  const auto set = [&](CURLcode result) { ok = ok && result == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  const auto add_header = [&](const char* line) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) {
      ok = false;
      return;
    }
    (void)headers.release();
    headers.reset(grown);
  };
  for (const std::string& line : request.headers) add_header(line.c_str());
  if (request.post_body || request.streamed_body != nullptr) {
    // Sent at once: no wait for a "100 Continue" that the engine never sends.
    add_header("Expect:");
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
  }
  if (request.post_body) {
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post_body->data()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.post_body->size())));
  } else if (request.streamed_body != nullptr) {
    // The declared length makes the client send a content-length, not
    // chunks.
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.streamed_body->size())));
    set(curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_upload));
    set(curl_easy_setopt(curl, CURLOPT_READDATA, &transfer));
    set(curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &on_seek));
    set(curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer));
  } else {
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  }
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms(request.timeout)));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  if (request.stop.stop_possible()) {
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  }
  // A URL of another scheme is refused here or by perform: a transport
  // failure either way.
  const CURLcode result = ok ? curl_easy_perform(curl) : CURLE_URL_MALFORMAT;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The callbacks' data, the header list and the body die with this frame.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);
  return_handle(std::move(handle));

  using Kind = EngineExchangeFailure::Kind;
  if (transfer.abort) return unexpected(std::move(*transfer.abort));
  if (!transfer.head_done) return unexpected(EngineExchangeFailure{Kind::Transport, {}});
  if (result != CURLE_OK) {
    return unexpected(EngineExchangeFailure{Kind::Unreadable, unreadable(request.body_context)});
  }
  return EngineExchangeResponse{status, std::move(transfer.body)};
}

Expected<std::shared_ptr<EngineClient>, std::string> build_engine_client(
    std::string_view certificate_pem) {
  platform::init_curl_global_once();
  if (!is_readable_certificate(certificate_pem)) {
    return unexpected(std::string(kClientNotCreated));
  }
  std::shared_ptr<EngineClient> client(new EngineClient(std::string(certificate_pem)));
  auto handle = client->make_handle();
  if (!handle) return unexpected(std::string(kClientNotCreated));
  client->return_handle(std::move(handle));
  return client;
}

bool EngineClientCache::holds(std::uint64_t generation, std::uint16_t port) const {
  return state_ != EngineClientState::Empty && generation_ == generation && port_ == port;
}

Expected<CachedEngineClient, std::string> EngineClientCache::lookup(
    std::uint64_t generation, std::uint16_t port, std::string_view certificate_pem) {
  std::shared_ptr<EngineClient> old;  // released after the lock
  MutexLock lock(mutex_);
  if (holds(generation, port)) return CachedEngineClient{client_, state_};
  // Built under the lock, so concurrent callers for one endpoint share one
  // client. The build does no I/O.
  auto built = build_engine_client(certificate_pem);
  if (!built) return unexpected(std::move(built.error()));
  old = std::move(client_);
  client_ = std::move(*built);
  generation_ = generation;
  port_ = port;
  state_ = EngineClientState::Unverified;
  return CachedEngineClient{client_, state_};
}

void EngineClientCache::mark_verified(std::uint64_t generation, std::uint16_t port) {
  MutexLock lock(mutex_);
  if (holds(generation, port)) state_ = EngineClientState::Verified;
}

void EngineClientCache::evict(std::uint64_t generation, std::uint16_t port) {
  std::shared_ptr<EngineClient> old;
  MutexLock lock(mutex_);
  if (!holds(generation, port)) return;
  old = std::move(client_);
  state_ = EngineClientState::Empty;
}

EngineClientCache::View EngineClientCache::view() const {
  MutexLock lock(mutex_);
  return View{state_, generation_, port_, client_.get()};
}

Expected<void, std::string> verify_engine_identity(const EngineEndpoint& endpoint,
                                                   std::optional<EngineEndpointSnapshot> snapshot,
                                                   std::chrono::nanoseconds budget,
                                                   EngineClient& client, std::string_view base,
                                                   std::string_view token, std::string_view nonce,
                                                   std::uint16_t port) {
  if (port == 0 || token.empty() || nonce.size() < kNonceMinLength ||
      nonce.size() > kNonceMaxLength || !is_base64url_text(nonce) ||
      budget <= std::chrono::nanoseconds::zero()) {
    return unexpected(std::string(kIdentityParametersRejected));
  }
  if (auto current = ensure_engine_endpoint_current(endpoint, snapshot, port); !current) {
    return current;
  }
  EngineExchangeRequest request;
  request.url = std::string(base) + "/api/readyz?nonce=" + std::string(nonce);
  request.timeout = std::min<std::chrono::nanoseconds>(budget, kChallengeTimeoutCeiling);
  request.check_head = [](long status) -> Expected<void, std::string> {
    if (status != 200) return unexpected(std::string(kIdentityChallengeRejected));
    return {};
  };
  request.body_context = kIdentityResponseContext;
  request.body_cap = kIdentityResponseCap;
  auto response = client.exchange(request);
  if (!response) {
    if (response.error().kind == EngineExchangeFailure::Kind::Transport) {
      return unexpected(std::string(kIdentityChallengeFailed));
    }
    return unexpected(std::move(response.error().text));
  }
  const auto answer = parse_readiness_response(response->body);
  if (!answer) return unexpected(std::string(kIdentityResponseInvalid));
  const std::string expected = expected_identity_proof(token, nonce);
  const auto bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  // Both are computed whatever "ok" says, so the time taken tells nothing.
  const bool proof_matches = constant_time_equal(bytes(answer->proof), bytes(expected));
  if (!answer->ok || !proof_matches) return unexpected(std::string(kIdentityProofMismatch));
  return ensure_engine_endpoint_current(endpoint, snapshot, port);
}

Expected<void, std::string> verify_cached_engine_client(
    EngineClientCache& cache, const CachedEngineClient& cached, const EngineEndpoint& endpoint,
    EngineEndpointSnapshot snapshot, std::chrono::nanoseconds budget, std::string_view base,
    std::string_view token, std::string_view nonce) {
  if (cached.state != EngineClientState::Unverified) return {};
  auto verified = verify_engine_identity(endpoint, snapshot, budget, *cached.client, base, token,
                                         nonce, snapshot.port);
  if (!verified) {
    evict_engine_client(cache, snapshot.generation, snapshot.port);
    return verified;
  }
  mark_engine_client_verified(cache, snapshot.generation, snapshot.port);
  return {};
}

Expected<EngineExchangeResponse, std::string> exchange_on_cached_client(
    EngineClientCache& cache, EngineEndpointSnapshot snapshot, EngineClient& client,
    const EngineExchangeRequest& request, std::string_view transport_text) {
  auto response = client.exchange(request);
  if (response) return std::move(*response);
  using Kind = EngineExchangeFailure::Kind;
  switch (response.error().kind) {
    case Kind::Transport:
      evict_engine_client(cache, snapshot.generation, snapshot.port);
      return unexpected(std::string(transport_text));
    case Kind::HeadRefused:
      break;
    case Kind::TooLarge:
    case Kind::Unreadable:
      evict_engine_client(cache, snapshot.generation, snapshot.port);
      break;
  }
  return unexpected(std::move(response.error().text));
}

}  // namespace vk::engine
