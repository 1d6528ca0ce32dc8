// Google sign-in's loopback exchange: driven by an opener that plays the
// browser, with the listener on the real port 8788. The tests of this file
// share the port and so never run at the same time (see CMakeLists.txt).
#include "app/google_oauth.hpp"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/windows/winsock.hpp"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "app/command_surface.hpp"
#include "app/desktop/shell_services.hpp"
#include "common/mutex.hpp"
#include "config/deployment.hpp"
#include "framework/invoke.hpp"
#include "platform/socket_handle.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::app {
namespace {

using platform::SocketHandle;
using Clock = std::chrono::steady_clock;
using Outcome = Expected<std::string, std::string>;

// Builds the error side of an Outcome, so one EXPECT_EQ checks both that the call failed and its
// exact text. Errors that come through framework::invoke are compared as JSON text, with their
// quotes, while those of run_oauth_loopback are plain.
Outcome failure(std::string_view text) { return unexpected(std::string(text)); }

constexpr std::string_view kReturnPrefix = "returnTo=http%3A%2F%2F127.0.0.1%3A8788%2Fcb%2F";

// Serves both sides: connect_to_listener() dials this address, and the port-taken test binds it.
// Port and address are stored in network byte order, hence htons and htonl.
sockaddr_in listener_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kOAuthPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

#ifdef _WIN32
constexpr int kConnectionRefused = WSAECONNREFUSED;
// Has to be read right after the failing call, before another socket call can replace the value.
int last_socket_error() { return WSAGetLastError(); }
SOCKET raw(const SocketHandle& socket) { return static_cast<SOCKET>(socket.get()); }
// A TCP socket; Winsock is started first, as this process may not have
// started it yet.
SocketHandle tcp_socket() {
  // An empty handle stands for a failed start, so callers test the handle before they use it.
  if (platform::windows::start_winsock_once() != 0) return SocketHandle();
  return SocketHandle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}
#else
constexpr int kConnectionRefused = ECONNREFUSED;
int last_socket_error() { return errno; }
int raw(const SocketHandle& socket) { return socket.get(); }
SocketHandle tcp_socket() { return SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
#endif

// Connects to the listener: the connected socket, or the connect error.
Expected<SocketHandle, int> connect_to_listener() {
  SocketHandle socket = tcp_socket();
  if (!socket) return unexpected(last_socket_error());
  const sockaddr_in address = listener_address();
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is read while the return value is built, which is before the local handle is
    // destroyed, so closing the socket cannot overwrite it.
    return unexpected(last_socket_error());
  }
  return socket;
}

// Sends one raw request and reads the reply to the listener's close.
std::string exchange(std::string_view request) {
  auto socket = connect_to_listener();
  // Failures come back as text in place of a reply. A test that compares the result with
  // oauth_reply() then prints the reason, and the browser thread needs no error path.
  if (!socket) return "connect failed: " + std::to_string(socket.error());
#ifdef _WIN32
  // On Windows SO_RCVTIMEO takes a DWORD of milliseconds, while the POSIX branch passes a timeval.
  // Either way a listener that never answers ends the read instead of hanging the test.
  const DWORD bound = static_cast<DWORD>(std::chrono::milliseconds(testing::kHangBound).count());
  (void)::setsockopt(raw(*socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
                     sizeof bound);
  const bool sent = ::send(raw(*socket), request.data(), static_cast<int>(request.size()), 0) ==
                    static_cast<int>(request.size());
#else
  timeval bound{};
  bound.tv_sec = testing::kHangBound.count();
  (void)::setsockopt(raw(*socket), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // MSG_NOSIGNAL turns a send to a connection the peer has closed into an error return; without it
  // SIGPIPE could end the whole test process. A short count is treated as a failure too, as the
  // rest is not sent again.
  const bool sent = ::send(raw(*socket), request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
#endif
  if (!sent) return "send failed";
  std::string reply;
  char buffer[1024];
  for (;;) {
    const auto got = ::recv(raw(*socket), buffer, sizeof buffer, 0);
    // Zero is the listener's close, and a negative value is an error or the receive timeout. Both
    // end the loop and return what has arrived, so a cut-off reply shows up as a mismatch in the
    // caller's comparison.
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

// Plays the browser: takes the sign-in page's address, reads the nonce from
// it, and sends the requests the script makes of it, one after the other,
// each on a connection of its own, from a thread of its own.
class BrowserOpener final : public platform::Opener {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& nonce)>;
  explicit BrowserOpener(Script script) : script_(std::move(script)) {}
  // The browser thread uses this object's members, so it has to end before they are destroyed.
  // Destroying a std::thread that is still joinable would also terminate the process.
  ~BrowserOpener() override { join(); }

  // Returns without waiting for the requests: exchange() blocks until it is answered, so running
  // it here would hold up the caller that is to serve them. Assigning to a joinable std::thread
  // terminates the process, so an opener takes one call, or a join() before the next.
  Expected<void, platform::OpenFailure> open_url(std::string_view url) override {
    std::string nonce;
    if (const std::size_t at = url.find(kReturnPrefix); at != std::string_view::npos) {
      const std::string_view rest = url.substr(at + kReturnPrefix.size());
      // Without a following '&', find gives npos and substr takes the whole rest. For an address
      // that goes on with "abc&role=astrologer" after the prefix, the nonce is "abc".
      nonce = std::string(rest.substr(0, rest.find('&')));
    }
    {
      MutexLock lock(mutex_);
      urls_.emplace_back(url);
      nonce_ = nonce;
    }
    // The script runs in the capture, on the calling thread and before the new thread starts. The
    // thread then owns the finished list of requests and does not touch script_ or the local
    // nonce.
    browser_ = std::thread([this, requests = script_(nonce)] {
      for (const std::string& request : requests) {
        std::string reply = exchange(request);
        // Locked only after exchange() has returned, so the accessors never wait for the network.
        MutexLock lock(mutex_);
        replies_.push_back(std::move(reply));
      }
      // Set after the last reply is stored, so whoever reads true from done() also finds every
      // reply in replies(). The frozen clock of the wrong-nonce test depends on this order.
      done_ = true;
    });
    return {};
  }
  Expected<void, platform::OpenFailure> open_folder(const std::filesystem::path&) override {
    // Sign-in opens an address and neither folders nor files, so these two overrides just fail
    // with EINVAL.
    return unexpected(platform::OpenFailure{EINVAL});
  }
  Expected<void, platform::OpenFailure> open_file(const std::filesystem::path&,
                                                  const std::stop_token&) override {
    return unexpected(platform::OpenFailure{EINVAL});
  }

  void join() {
    // The joinable check lets a test join early to read the results and the destructor call this
    // again without effect.
    if (browser_.joinable()) vk::testing::join_within(browser_, "the browser thread");
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] std::vector<std::string> urls() const {
    MutexLock lock(mutex_);
    // The copy is made while the lock is still held, so the caller's vector is independent of
    // later changes by the browser thread.
    return urls_;
  }
  [[nodiscard]] std::string nonce() const {
    MutexLock lock(mutex_);
    return nonce_;
  }
  [[nodiscard]] std::vector<std::string> replies() const {
    MutexLock lock(mutex_);
    return replies_;
  }

 private:
  const Script script_;
  mutable Mutex mutex_;
  std::vector<std::string> urls_ VK_GUARDED_BY(mutex_);
  std::string nonce_ VK_GUARDED_BY(mutex_);
  std::vector<std::string> replies_ VK_GUARDED_BY(mutex_);
  std::atomic<bool> done_{false};
  std::thread browser_;
};

std::string get(std::string_view target) {
  // The empty line ends the request head; no body follows. The target is inserted as it is, so
  // callers do their own percent-encoding.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n";
}

// The listener is gone once the exchange has ended.
void expect_listener_closed() {
  auto connected = connect_to_listener();
  // ASSERT rather than EXPECT, because the next line may read error() only when the connect has
  // failed.
  ASSERT_FALSE(connected) << "port 8788 still accepts";
  // A refusal means that nothing listens on the port; some other connect error would not show
  // that.
  EXPECT_EQ(connected.error(), kConnectionRefused);
}

TEST(OAuthApiBase, OnlyTheCompiledInOriginWithAtMostOneSlash) {
  const std::string origin(deployment::kApiOrigin);
  std::string upper_host = origin;
  for (std::size_t at = std::string_view("https://").size(); at < upper_host.size(); ++at) {
    if (upper_host[at] >= 'a' && upper_host[at] <= 'z') upper_host[at] = char(upper_host[at] - 32);
  }
  // The origin is judged as text, not as a parsed address: ":443" names the default https port and
  // yet is refused, as is a host in capitals. One trailing slash is the single variation that
  // passes.
  const std::pair<std::string, bool> cases[] = {
      {origin, true},
      {origin + "/", true},
      {origin + "//", false},
      {upper_host, false},
      {origin + "/api", false},
      {origin + ":443", false},
      {origin + " ", false},
      {"http://" + std::string(deployment::kApiHost), false},
      {origin.substr(0, origin.size() - 1), false},
      {"", false},
  };
  for (const auto& [api_base, allowed] : cases) {
    EXPECT_EQ(oauth_api_base_allowed(api_base), allowed) << api_base;
  }
}

TEST(OAuthRequest, TargetIsTheSecondWordOfTheRequestLine) {
  // The request line ends at the line feed, so "GET\n/a b" has no second word and gives an empty
  // target. A carriage return merely separates words, so "GET /a\rb" gives "/a". The two invalid
  // bytes FF FE become two replacement characters, but the cut-off sequence E2 82 becomes one.
  const std::pair<std::string, std::string> cases[] = {
      {get("/cb/x?code=1"), "/cb/x?code=1"},
      {"GET\r\n\r\n", ""},
      {"GET", ""},
      {"", ""},
      {"GET  /a \t HTTP/1.1", "/a"},
      {"  POST\t/a", "/a"},
      {"GET /a\n/b c", "/a"},
      {"GET\n/a b", ""},
      {"GET /a\rb", "/a"},
      // Unicode white space splits too; ill-formed bytes become U+FFFD.
      {"GET /a\xC2\xA0/b", "/a"},
      {"GET /a\xFF\xFE", "/a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"GET /a\xE2\x82", "/a\xEF\xBF\xBD"},
  };
  for (const auto& [request, target] : cases) {
    EXPECT_EQ(oauth_request_target(request), target) << request;
  }
}

TEST(OAuthRequest, CodeComesOnlyFromTheRedirectOfThisNonce) {
  const std::string n = "N0nce-_";
  // The first parameter of the form code=... decides. A bare "code" is passed over, so
  // "?code&code=z" gives "z", while "?code=&code=z" gives nothing because the first value is
  // empty. Broken escapes stay as written: in "%%41" the first percent sign is kept and "%41"
  // becomes "A". A '#' inside the query belongs to the value, but one before the '?' spoils the
  // path.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/cb/" + n + "?code=abc", "abc"},
      {"/cb/" + n + "?state=x&code=a%2Fb+c%zz", "a/b c%zz"},
      {"/cb/" + n + "?code=%2f%2F%2B", "//+"},
      {"/cb/" + n + "?code=%", "%"},
      {"/cb/" + n + "?code=%4", "%4"},
      {"/cb/" + n + "?code=%%41", "%A"},
      {"/cb/" + n + "?code=%FF", "\xEF\xBF\xBD"},
      {"/cb/" + n + "?code=a=b#c", "a=b#c"},
      {"/cb/" + n + "?code&code=z", "z"},
      {"/cb/" + n + "?code=&code=z", std::nullopt},
      {"/cb/" + n + "?code=", std::nullopt},
      {"/cb/" + n + "?code=+", " "},
      {"/cb/" + n + "?", std::nullopt},
      {"/cb/" + n, std::nullopt},
      {"/cb/" + n + "?state=x", std::nullopt},
      {"/cb/" + n + "?xcode=1&Code=2", std::nullopt},
      {"/cb/other?code=abc", std::nullopt},
      {"/cb/" + n + "x?code=abc", std::nullopt},
      {"/cb/" + n + "/?code=abc", std::nullopt},
      {"/CB/" + n + "?code=abc", std::nullopt},
      {"/cb/?code=abc", std::nullopt},
      {"cb/" + n + "?code=abc", std::nullopt},
      {"/cb/" + n + "#?code=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, code] : cases) {
    EXPECT_EQ(oauth_redirect_code(target, n), code) << target;
  }
}

TEST(OAuthRequest, ReplyIsTheFixedPageWithItsLength) {
  const std::string_view reply = oauth_reply();
  const std::size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string_view::npos);
  // Skips the four bytes of the empty line that ends the head, so the body starts at its first
  // character.
  const std::string_view body = reply.substr(head_end + 4);
  // The expected length is computed from the body itself, so the page's wording can change without
  // touching this check, but a stale Content-Length fails it.
  EXPECT_EQ(reply.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body.substr(0, 15), "<!doctype html>");
  EXPECT_NE(body.find("<h2>You can close this tab and return to Velkor.</h2>"),
            std::string_view::npos);
}

// The whole command, from the page's call to the code: the browser's extra
// requests and the redirects without a code are answered and waited past.
TEST(GoogleOAuth, AnswersTheCodeOfTheRedirectAfterServingEveryRequest) {
  // The redirect with the code has to come last, since it completes the exchange. The four before
  // it cover a foreign path, a request without a target, a redirect without a query and one with
  // an empty code.
  auto browser = std::make_shared<BrowserOpener>([](const std::string& nonce) {
    return std::vector<std::string>{
        get("/favicon.ico"),
        "GET\r\n\r\n",
        get("/cb/" + nonce),
        get("/cb/" + nonce + "?code="),
        get("/cb/" + nonce + "?state=x&code=a%2Fb+c%zz"),
    };
  });
  framework::CommandTable table = build_command_table();
  testing::TestAppOptions options;
  options.configure = [browser](framework::Builder& builder) {
    // The services share the opener with the test, which keeps its own pointer to read the
    // addresses and replies afterwards.
    builder.manage(std::make_unique<ShellServices>(browser));
  };
  auto app = testing::make_test_app(table, std::move(options));

  // The base is passed with its trailing slash, while the address expected below has a single
  // slash before "api", so the slash must not be doubled.
  const auto answer = framework::invoke(*app, "google_oauth",
                                        {{"apiBase", std::string(deployment::kApiOrigin) + "/"}},
                                        std::string("call-1"));
  // The command can answer before the browser thread has stored its last reply, so the thread is
  // joined before the replies are counted.
  browser->join();
  // The answer is JSON text, hence the quotes inside the raw string. "a%2Fb+c%zz" decodes to "a/b
  // c%zz": the slash and the space are decoded and the invalid escape is kept.
  EXPECT_EQ(answer, Outcome(R"("a/b c%zz")"));

  const std::string nonce = browser->nonce();
  EXPECT_EQ(nonce.size(), kStateNonceLength);
  // These 64 characters can stand in a URL path without escaping, so the nonce reads the same in
  // the address and in the redirect.
  EXPECT_EQ(
      nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(browser->urls(),
            std::vector<std::string>{std::string(deployment::kApiOrigin) +
                                     "/api/v1/auth/google?returnTo=http%3A%2F%2F127.0.0.1%3A8788%"
                                     "2Fcb%2F" +
                                     nonce + "&role=astrologer"});
  const auto replies = browser->replies();
  ASSERT_EQ(replies.size(), 5U);
  for (const std::string& reply : replies) EXPECT_EQ(reply, oauth_reply());
  expect_listener_closed();
}

TEST(GoogleOAuth, RefusesAnotherApiBaseBeforeOpeningAnything) {
  auto opener = std::make_shared<platform::RecordingOpener>();
  framework::CommandTable table = build_command_table();
  testing::TestAppOptions options;
  options.configure = [opener](framework::Builder& builder) {
    builder.manage(std::make_unique<ShellServices>(opener));
  };
  auto app = testing::make_test_app(table, std::move(options));
  // One base differs from the allowed origin by a single extra slash, the other in its host.
  for (const std::string& api_base :
       {std::string(deployment::kApiOrigin) + "//", std::string("https://evil.example")}) {
    EXPECT_EQ(framework::invoke(*app, "google_oauth", {{"apiBase", api_base}}, std::nullopt),
              failure(R"("OAuth backend origin is not allowed")"));
  }
  EXPECT_TRUE(opener->opened().empty());
}

TEST(GoogleOAuth, ALostTaskIsAnsweredAsSuch) {
  // Threads started by the main thread (the command's task) start; the one
  // the task asks for on the blocking pool is refused.
  const std::thread::id main_thread = std::this_thread::get_id();
  Runtime::Limits limits = Runtime::default_limits();
  // The hook compares the thread that asks for a new one with the main thread, whose id is
  // captured by value because the hook also runs on other threads. The exception is the kind
  // std::thread itself throws when the system has no thread to give.
  limits.start_thread = [main_thread](UniqueFunction<void()> body) {
    if (std::this_thread::get_id() != main_thread) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  auto opener = std::make_shared<platform::RecordingOpener>();
  framework::CommandTable table = build_command_table();
  testing::TestAppOptions options;
  options.limits = limits;
  options.configure = [opener](framework::Builder& builder) {
    builder.manage(std::make_unique<ShellServices>(opener));
  };
  auto app = testing::make_test_app(table, std::move(options));
  EXPECT_EQ(framework::invoke(*app, "google_oauth",
                              {{"apiBase", std::string(deployment::kApiOrigin)}}, "main"),
            failure(R"("oauth task failed: the runtime could not start a thread")"));
  EXPECT_TRUE(opener->opened().empty());
}

TEST(OAuthLoopback, WrongNonceNeverCompletesTheExchange) {
  BrowserOpener browser([](const std::string& nonce) {
    // Each target carries a valid code, so only its path can keep it from completing the exchange:
    // a wrong nonce of the right length, one character too many, one too few, none at all, an
    // extra slash, and markup.
    return std::vector<std::string>{
        get("/cb/" + std::string(nonce.size(), 'A') + "?code=abc"),
        get("/cb/" + nonce + "x?code=abc"),
        get("/cb/" + nonce.substr(1) + "?code=abc"),
        get("/cb/?code=abc"),
        get("/cb/" + nonce + "/?code=abc"),
        get("/cb/<script>alert(1)</script>?code=abc"),
    };
  });
  // Time stands still until the browser is done; then the limit has passed.
  const Clock::time_point start = Clock::now();
  OAuthLoopbackOptions options;
  // With the real clock a slow run could reach the limit before all six requests were served. Here
  // the time jumps from start to start + kOAuthLimit only once done() is true, when no request is
  // pending any more.
  options.now = [&browser, start] { return browser.done() ? start + kOAuthLimit : start; };
  const auto outcome = run_oauth_loopback(deployment::kApiOrigin, browser, options);
  browser.join();
  EXPECT_EQ(outcome, failure("timed out"));
  const auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 6U);
  for (const std::string& reply : replies) EXPECT_EQ(reply, oauth_reply());
  expect_listener_closed();
}

TEST(OAuthLoopback, TimesOutWhenTheLimitIsReached) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point readings[] = {start, start + kOAuthLimit - std::chrono::milliseconds(1),
                                        start + kOAuthLimit};
  std::size_t read = 0;
  OAuthLoopbackOptions options;
  // The index stops at the last element, so a fourth reading would repeat the limit rather than
  // run past the array. read still counts it, which lets the check below notice an extra call.
  options.now = [&] { return readings[std::min(read++, std::size(readings) - 1)]; };
  platform::RecordingOpener opener;
  const auto outcome = run_oauth_loopback(deployment::kApiOrigin, opener, options);
  EXPECT_EQ(outcome, failure("timed out"));
  // The deadline, one poll just before it, then the reading that reached it.
  EXPECT_EQ(read, 3U);
  EXPECT_EQ(opener.opened().size(), 1U);
  // Pins the limit itself, as the readings above are relative to it and would pass with any other
  // length.
  EXPECT_EQ(kOAuthLimit, std::chrono::seconds(120));
  expect_listener_closed();
}

TEST(OAuthLoopback, FailsAtOnceWhenThePortIsTakenAndOpensNothing) {
#ifdef _WIN32
  // Windows binds over connections in TIME_WAIT, so the holder needs no
  // option (and has no SO_REUSEPORT).
  const bool share_port_cases[] = {false};
#else
  // The holders reuse addresses, as the earlier tests' connections may still
  // hold the port in TIME_WAIT; one also offers to share it.
  const bool share_port_cases[] = {false, true};
#endif
  for (const bool share_port : share_port_cases) {
    // Declared inside the loop so that the holder is gone at the end of each pass and the next one
    // can bind the same port.
    SocketHandle held = tcp_socket();
    ASSERT_TRUE(held);
#ifndef _WIN32
    const int on = 1;
    // Address options have to be set before bind to have an effect on it.
    ASSERT_EQ(::setsockopt(raw(held), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    if (share_port) {
      ASSERT_EQ(::setsockopt(raw(held), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
#endif
    const sockaddr_in address = listener_address();
    ASSERT_EQ(::bind(raw(held), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << last_socket_error();
    // On Linux, sockets that all set SO_REUSEADDR may bind the same port as long as none of them
    // listens, so the holder listens to make the port really taken.
    ASSERT_EQ(::listen(raw(held), 1), 0);

    platform::RecordingOpener opener;
    const auto outcome = run_oauth_loopback(deployment::kApiOrigin, opener);
    ASSERT_FALSE(outcome) << share_port;
#ifdef _WIN32
    // The system's own text for WSAEADDRINUSE, with its number.
    EXPECT_TRUE(outcome.error().starts_with("could not bind 8788: ") &&
                outcome.error().ends_with(" (10048)"))
        << outcome.error();
#else
    EXPECT_EQ(outcome.error(), "could not bind 8788: Address already in use");
#endif
    EXPECT_TRUE(opener.opened().empty()) << share_port;
  }
}

TEST(OAuthLoopback, ClosesTheListenerWhenTheBrowserOrTheNonceFails) {
  platform::RecordingOpener opener;
  opener.fail_with(platform::OpenFailure{ENOENT});
  // The opener's error number does not appear in the message; the caller gets this fixed text.
  EXPECT_EQ(run_oauth_loopback(deployment::kApiOrigin, opener),
            failure("could not open the system browser"));
  expect_listener_closed();

  platform::RecordingOpener unused;
  OAuthLoopbackOptions options;
  options.random = [](std::span<std::uint8_t>) -> Expected<void, std::string> {
    return unexpected(std::string("no entropy"));
  };
  EXPECT_EQ(run_oauth_loopback(deployment::kApiOrigin, unused, options),
            failure("could not generate state nonce: no entropy"));
  // The nonce is part of the address to open, so a failing random source ends the exchange before
  // the browser is involved.
  EXPECT_TRUE(unused.opened().empty());
  expect_listener_closed();
}

}  // namespace
}  // namespace vk::app
