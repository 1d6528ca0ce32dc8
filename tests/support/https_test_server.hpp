#pragma once
// A small HTTPS server on 127.0.0.1 for tests (Linux): one connection at a
// time, each request answered by the test's handler with the raw bytes of a
// response (at once, or in pieces as the handler sends them), then closed. Its certificate is a
// fresh self-signed one for 127.0.0.1, written to a PEM file a client can trust as its one root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/tls_identity.hpp"
#include "support/wait.hpp"

namespace vk::testing {

class HttpsTestServer {
 public:
  // The request target ("/latest.json") to the raw response.
  using Handler = std::function<std::string(const std::string& target)>;
  // Writes one piece of the response; false once the client has gone.
  using Send = std::function<bool(std::string_view bytes)>;
  // Answers the request target by sending the raw response in pieces, as
  // slowly as it likes. It must end by itself (bounded), since the server
  // serves no other connection meanwhile.
  using Streamer = std::function<void(const std::string& target, const Send& send)>;

  HttpsTestServer(Handler handler, const std::filesystem::path& folder)
      : HttpsTestServer([handler = std::move(handler)](const std::string& target,
                                                       const Send& send) { send(handler(target)); },
                        folder) {}

  HttpsTestServer(Streamer streamer, const std::filesystem::path& folder)
      : streamer_(std::move(streamer)), certificate_file_(folder / "server-cert.pem") {
    // A client that gave up has closed its end: writing to it must fail, not
    // end the test process (OpenSSL writes with plain write(2)).
    std::signal(SIGPIPE, SIG_IGN);
    auto identity = engine::generate_engine_tls_identity();
    if (!identity) std::abort();
    std::ofstream(certificate_file_, std::ios::binary) << identity->certificate_pem;
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_) std::abort();
    BIO* certificate_bio = BIO_new_mem_buf(identity->certificate_pem.data(),
                                           static_cast<int>(identity->certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    BIO_free(certificate_bio);
    const std::string_view key_pem = identity->private_key_pem.view();
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (certificate == nullptr || key == nullptr ||
        SSL_CTX_use_certificate(context_.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context_.get(), key) != 1) {
      std::abort();
    }
    X509_free(certificate);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::abort();
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsTestServer() {
    stopping_ = true;
    vk::testing::join_within(thread_, "the test server's thread");
    ::close(listener_);
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] const std::filesystem::path& certificate_file() const { return certificate_file_; }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  // Run after each response has been sent, before the connection closes: a
  // response shorter than its Content-Length then stalls until it returns.
  void after_answer(std::function<void()> hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_answer_ = std::move(hold);
  }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };

  // Polls so that the destructor is noticed; only a hung client holds a
  // connection up to its receive timeout.
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      timeval timeout{60, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(context_.get());
      SSL_set_fd(ssl, connection);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(connection);
    }
  }

  void answer(SSL* ssl) {
    std::string data;
    while (data.find("\r\n\r\n") == std::string::npos) {
      char chunk[4096];
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) return;
      data.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t space = data.find(' ');
    const std::string target = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(target);
    }
    bool gone = false;
    streamer_(target, [ssl, &gone](std::string_view bytes) {
      std::size_t sent = 0;
      while (!gone && sent < bytes.size()) {
        const int wrote =
            SSL_write(ssl, bytes.data() + sent,
                      static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
        if (wrote <= 0) gone = true;
        if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      }
      return !gone;
    });
    if (gone) return;
    std::function<void()> hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold = after_answer_;
    }
    if (hold) hold();
  }

  Streamer streamer_;
  std::filesystem::path certificate_file_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::function<void()> after_answer_;
};

}  // namespace vk::testing
