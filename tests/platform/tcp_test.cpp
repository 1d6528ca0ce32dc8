#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/tcp_listener.hpp"
#include "platform/tcp_probe.hpp"
#include "support/wait.hpp"

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vk::platform {
namespace {

using namespace std::chrono_literals;

// Only a hang takes this long.
constexpr auto kBound = 30s;

// A listener on 127.0.0.1 at a port no other listener holds, and that port.
std::pair<TcpListener, std::uint16_t> listen_anywhere() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20'000, 60'000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(random));
    if (auto listener = TcpListener::bind("127.0.0.1", port, 4))
      return {std::move(*listener), port};
  }
  ADD_FAILURE() << "no free loopback port";
  std::abort();
}

// A blocking client connected to 127.0.0.1:`port` (the listener's backlog
// takes it before any accept), wrapped as a connection to talk through.
// Winsock is started by the listener made before it.
TcpConnection connect_client(std::uint16_t port) {
#ifdef _WIN32
  SocketHandle socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const auto raw = static_cast<SOCKET>(socket.get());
#else
  SocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int raw = socket.get();
#endif
  EXPECT_TRUE(socket.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return TcpConnection(std::move(socket));
}

// Accepts on a non-blocking listener, polling until a connection comes.
TcpConnection accept_within_bound(TcpListener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto taken = listener.accept();
    EXPECT_TRUE(taken.has_value()) << taken.error();
    if (taken.has_value() && taken->has_value()) return std::move(**taken);
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no connection came";
  std::abort();
}

TEST(TcpLoopback, AListenerAcceptsAndBothSidesTalk) {
  auto [listener, port] = listen_anywhere();
  ASSERT_TRUE(listener.set_nonblocking().has_value());
  auto nothing = listener.accept();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value()) << "no connection is waiting yet";

  TcpConnection client = connect_client(port);
  TcpConnection server = accept_within_bound(listener);
  // The accepted connection blocks, even from a non-blocking listener: with
  // a generous receive timeout it waits for the bytes sent below.
  ASSERT_TRUE(server.set_receive_timeout(kBound));
  const std::string big(300'000, 'x');
  std::thread sender([&client, &big] { EXPECT_TRUE(client.send_all("GET / HTTP/1.1\r\n" + big)); });
  std::string received;
  while (received.size() < 16 + big.size()) {
    const auto piece = server.receive_once(64 * 1024);
    if (piece.empty()) break;
    received += piece;
  }
  vk::testing::join_within(sender, "the sender thread");
  EXPECT_EQ(received, "GET / HTTP/1.1\r\n" + big);

  ASSERT_TRUE(server.send_all("answer"));
  ASSERT_TRUE(client.set_receive_timeout(kBound));
  EXPECT_EQ(client.receive_once(100), "answer");
  { TcpConnection closing = std::move(server); }
  EXPECT_EQ(client.receive_once(100), "") << "the peer's end reads as nothing";
}

TEST(TcpLoopback, AReceiveTimeoutEndsAWaitWithNothing) {
  auto [listener, port] = listen_anywhere();
  TcpConnection client = connect_client(port);
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value() && server->has_value());
  ASSERT_TRUE((*server)->set_receive_timeout(50ms));
  EXPECT_EQ((*server)->receive_once(10), "");
}

TEST(TcpLoopback, ASecondListenerOnThePortIsRefused) {
  auto [listener, port] = listen_anywhere();
  const auto second = TcpListener::bind("127.0.0.1", port, 4);
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(second.error().empty());
}

TEST(TcpLoopback, BindRefusesWhatIsNotANumericHost) {
  for (const char* host : {"localhost", "127.0.0.1.5", "::1x"}) {
    EXPECT_FALSE(TcpListener::bind(host, 0, 1).has_value()) << host;
  }
}

TEST(TcpProbe, TellsAListeningPortFromAClosedOne) {
  auto [listener, port] = listen_anywhere();
  EXPECT_TRUE(probe_tcp_loopback(port, kBound));
  { TcpListener closing = std::move(listener); }
  EXPECT_FALSE(probe_tcp_loopback(port, kBound));
  EXPECT_FALSE(probe_tcp_loopback(0, kBound));
}

}  // namespace
}  // namespace vk::platform
