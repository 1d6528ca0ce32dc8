#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time,
// each answered by the test's handler with the raw bytes of a response and
// then closed. It records every request it received.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp_listener.hpp"
#include "support/wait.hpp"

namespace vk::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "(none)";
  }
};

// "HTTP/1.1 {status}\r\n{headers}Content-Length: ..\r\n\r\n{body}"
inline std::string http_response(std::string_view status, std::string_view headers,
                                 std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

class HttpTestServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit HttpTestServer(Handler handler)
      : handler_(std::move(handler)), listener_(listen_anywhere(port_)) {
    if (!listener_.set_nonblocking()) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpTestServer() {
    stopping_ = true;
    vk::testing::join_within(thread_, "the test server's thread");
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // A listener on 127.0.0.1 at a port no other listener holds; the
  // platform's listener binds a given port, so a few are tried.
  static platform::TcpListener listen_anywhere(std::uint16_t& port) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20'000, 60'000);
    for (int attempt = 0; attempt < 200; ++attempt) {
      port = static_cast<std::uint16_t>(ports(random));
      if (auto listener = platform::TcpListener::bind("127.0.0.1", port, 16)) {
        return std::move(*listener);
      }
    }
    std::abort();
  }

  // Polls the listener until the server is destroyed: the platform's
  // listener has no way to wake a blocked accept.
  void serve() {
    while (!stopping_) {
      auto taken = listener_.accept();
      if (!taken) std::abort();
      if (!*taken) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      platform::TcpConnection& connection = **taken;
      // Generous: only a hung client reaches it.
      connection.set_receive_timeout(std::chrono::seconds(60));
      ReceivedRequest request;
      if (read_request(connection, request)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        connection.send_all(handler_(request));
      }
    }
  }

  static bool read_request(platform::TcpConnection& connection, ReceivedRequest& request) {
    std::string data;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const std::string got = connection.receive_once(4096);
      if (got.empty()) return false;
      data += got;
    }
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t length = 0;
    while (line_end < head_end) {
      const std::size_t next = data.find("\r\n", line_end + 2);
      const std::string line = data.substr(line_end + 2, next - line_end - 2);
      line_end = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      const std::string got = connection.receive_once(4096);
      if (got.empty()) return false;
      request.body += got;
    }
    return true;
  }

  Handler handler_;
  // Before the listener, whose making sets it.
  std::uint16_t port_ = 0;
  platform::TcpListener listener_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace vk::testing
