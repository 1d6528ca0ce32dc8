/*
 * Runs a browser sign-in from the command down to the returned code. The command checks the page's
 * argument and puts the blocking exchange on the pool. That exchange binds its listener, makes a
 * nonce, opens the browser and then polls for connections. Each request passes through two pure
 * parsers, one cutting out its target and one matching that target against the nonce, and a
 * request that yields no code leaves the loop polling. The nonce ties the two ends together: it
 * goes out in the return address and must come back in the path.
 */
#include "app/google_oauth.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "app/desktop/shell_services.hpp"
#include "app/lossy_utf8.hpp"
#include "common/utf8.hpp"
#include "config/deployment.hpp"
#include "framework/params.hpp"
#include "json/text_rules.hpp"
#include "platform/tcp_listener.hpp"

namespace vk::app {
namespace {

constexpr std::string_view kReplyBody =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velkor</title></head>"
    "<body style=\"font-family:system-ui;text-align:center;padding-top:4rem;color:#222\">"
    "<h2>You can close this tab and return to Velkor.</h2></body></html>";

// The return address, percent-encoded up to the nonce, which needs none.
constexpr std::string_view kEncodedReturnPrefix = "http%3A%2F%2F127.0.0.1%3A8788%2Fcb%2F";

// Longest the task can take: the limit, one connection read to its receive
// timeout after the last deadline check, and room for a loaded machine.
constexpr std::chrono::milliseconds kOAuthTaskBound =
    kOAuthLimit + kOAuthReceiveTimeout + std::chrono::seconds(25);

// Gives -1 for anything but a hex digit, so callers must test the sign before they combine digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gathers raw bytes first and repairs them as a whole at the end, because one character may be
// spread over several escapes: "%C3%A9" is two bytes but a single letter.
std::string decode_query_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && at + 2 < value.size() && hex_value(value[at + 1]) >= 0 &&
               hex_value(value[at + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own increment steps past the percent
      // sign, so only the two digits are skipped here.
      bytes += static_cast<char>(hex_value(value[at + 1]) * 16 + hex_value(value[at + 2]));
      at += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

// The switch has no default; the last return serves a reason outside the listed ones.
std::string_view task_failure(BlockingLost lost) {
  switch (lost.reason) {
    case BlockingLost::Reason::Threw:
      return "the task ended with an exception";
    case BlockingLost::Reason::Refused:
      return kNoThreadMessage;
    case BlockingLost::Reason::TimedOut:
      return "the task did not end in time";
  }
  return "the task was lost";
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned view stays valid.
// The length header is computed from the body and follows any change to it.
std::string_view oauth_reply() {
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kReplyBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kReplyBody);
  return reply;
}

bool oauth_api_base_allowed(std::string_view api_base) noexcept {
  const std::string_view origin = deployment::kApiOrigin;
  if (api_base.substr(0, origin.size()) != origin) return false;
  // A matching prefix is not enough: the origin followed by ":1" or a longer host name leaves a
  // rest that is refused.
  const std::string_view rest = api_base.substr(origin.size());
  return rest.empty() || rest == "/";
}

std::string oauth_sign_in_url(std::string_view api_origin, std::string_view nonce) {
  std::string url(api_origin);
  url += "/api/v1/auth/google?returnTo=";
  url += kEncodedReturnPrefix;
  url += nonce;
  url += "&role=astrologer";
  return url;
}

std::string oauth_request_target(std::string_view request) {
  const std::string text = lossy_utf8(request);
  std::string_view line(text);
  if (const std::size_t end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // Words are split at any Unicode white space, as the request is text.
  constexpr std::size_t kNoWord = std::string_view::npos;
  // For "GET /cb/x HTTP/1.1" the first word closes at offset 3, the second opens at 4 and closes
  // at 9, which returns "/cb/x".
  std::size_t at = 0;
  int word = 0;
  std::size_t word_start = kNoWord;
  // Runs one step past the end, where the end counts as white space, so a word reaching the end of
  // the line is closed too: "GET /x" gives "/x".
  while (at <= line.size()) {
    const std::size_t start = at;
    bool space = true;
    if (at < line.size()) {
      const Utf8Step step = decode_utf8_step(line, at);
      space = step.code_point != kInvalidUtf8 && is_unicode_white_space(step.code_point);
      at += step.length;
    } else {
      ++at;
    }
    if (!space && word_start == kNoWord) {
      word_start = start;
    } else if (space && word_start != kNoWord) {
      if (++word == 2) return std::string(line.substr(word_start, start - word_start));
      word_start = kNoWord;
    }
  }
  return {};
}

std::optional<std::string> oauth_redirect_code(std::string_view target, std::string_view nonce) {
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  constexpr std::string_view kPrefix = "/cb/";
  // The path must match in full length, and a target without a query is refused here, so the
  // offset taken after the question mark below is valid.
  if (path.size() != kPrefix.size() + nonce.size() || path.substr(0, kPrefix.size()) != kPrefix ||
      path.substr(kPrefix.size()) != nonce || question == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    if (const std::size_t eq = field.find('='); eq != std::string_view::npos) {
      // The name is compared as received, without decoding, and a field lacking "=" is passed
      // over.
      if (field.substr(0, eq) == "code") {
        std::string code = decode_query_value(field.substr(eq + 1));
        // The first such field decides: "code=&code=abc" gives nothing.
        if (code.empty()) return std::nullopt;
        return code;
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

Expected<std::string, std::string> run_oauth_loopback(std::string_view api_origin,
                                                      platform::Opener& opener,
                                                      const OAuthLoopbackOptions& options) {
  const auto now = [&options] {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  };
  // Bound before the browser opens, so the redirect finds a listener and a port already in use
  // fails before the user sees a page.
  auto listener = platform::TcpListener::bind(kOAuthHost, kOAuthPort, kOAuthBacklog);
  if (!listener) {
    return unexpected("could not bind " + std::to_string(kOAuthPort) + ": " + listener.error());
  }
  auto nonce = options.random ? generate_state_nonce(options.random) : generate_state_nonce();
  if (!nonce) return unexpected(std::move(nonce.error()));
  if (!opener.open_url(oauth_sign_in_url(api_origin, *nonce))) {
    return unexpected(std::string("could not open the system browser"));
  }
  // The clock starts once the browser has been asked to open, so the time spent on that is not
  // counted.
  const auto deadline = now() + kOAuthLimit;
  for (;;) {
    if (options.stop.stop_requested()) return unexpected(std::string(kOAuthCancelled));
    if (now() >= deadline) return unexpected(std::string("timed out"));
    // Accept must not block, or neither the stop request nor the deadline would be looked at while
    // no connection comes.
    if (auto set = listener->set_nonblocking(); !set) {
      return unexpected("listener config failed: " + set.error());
    }
    auto accepted = listener->accept();
    if (!accepted) return unexpected("accept failed: " + accepted.error());
    // No connection is pending yet.
    if (!*accepted) {
      std::this_thread::sleep_for(kOAuthPollInterval);
      continue;
    }
    platform::TcpConnection& connection = **accepted;
    (void)connection.set_receive_timeout(kOAuthReceiveTimeout);
    // Every connection is answered before its target is judged, so the browser gets its page even
    // when the code ends the loop.
    const std::string target = oauth_request_target(connection.receive_once(kOAuthRequestBytes));
    (void)connection.send_all(oauth_reply());
    if (auto code = oauth_redirect_code(target, *nonce)) return std::move(*code);
  }
}

void google_oauth(framework::Invocation invocation) {
  auto api_base = framework::required_arg<std::string>(invocation, "apiBase");
  if (!api_base) return framework::reject_parameter_error(invocation, api_base.error());
  // The argument is only compared; the task below is given the compiled-in origin.
  if (!oauth_api_base_allowed(*api_base)) {
    std::move(invocation.responder()).reject_message("OAuth backend origin is not allowed");
    return;
  }
  auto services = framework::state_arg<ShellServices>(invocation);
  if (!services) return framework::reject_parameter_error(invocation, services.error());
  OAuthLoopbackOptions options;
  options.stop = invocation.app().exit_token();
  // The bound is 120 + 5 + 25 = 150 seconds, beyond the exchange's own limit, so a slow sign-in
  // normally ends with its own error. The task owns its options and shares the opener, and borrows
  // nothing from this frame.
  auto outcome = invocation.app().runtime().run_blocking(
      kOAuthTaskBound, [opener = (*services)->opener, options = std::move(options)]() {
        return run_oauth_loopback(deployment::kApiOrigin, *opener, options);
      });
  // Two layers of failure: the outer one means the task was lost, the inner one that the exchange
  // ran and reported an error.
  if (!outcome) {
    std::move(invocation.responder())
        .reject_message("oauth task failed: " + std::string(task_failure(outcome.error())));
  } else if (!*outcome) {
    std::move(invocation.responder()).reject_message(outcome->error());
  } else {
    std::move(invocation.responder()).resolve_json(std::move(**outcome));
  }
}

}  // namespace vk::app
