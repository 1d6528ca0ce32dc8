// The engine client, its cache and the identity challenge, against the fake
// engine as a real HTTPS server on 127.0.0.1.
#include "engine/engine_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <barrier>
#include <thread>

#include "client_fixture.hpp"
#include "platform/unique_fd.hpp"
#include "support/wait.hpp"

namespace vk::engine {
namespace {

using testing::FakeEngineClientTest;
using namespace std::chrono_literals;

using EngineChallenge = FakeEngineClientTest;

// The fake's request log is the evidence here. A request shows up in it only once TLS has
// succeeded, and a followed redirect would show up as one more path.
TEST_F(EngineChallenge, TrustsOnlyThePinnedCertificateAndFollowsNoRedirect) {
  EXPECT_TRUE(challenge().has_value());

  // Pinned to another run's certificate: the TLS handshake fails.
  EngineSecrets other_run;
  auto stranger = build_engine_client(other_run.tls_identity().certificate_pem);
  ASSERT_TRUE(stranger.has_value());
  // Only the pinned certificate differs from a good challenge: the endpoint, snapshot, token,
  // nonce and port are all valid, so the failure can come only from the handshake.
  EXPECT_EQ(verify_engine_identity(sidecar_.endpoint(), snapshot(), 1500ms, **stranger, base(),
                                   token(), std::string(43, 'n'), port())
                .error(),
            kIdentityChallengeFailed);

  // The redirect points back at the same fake, so a client that followed it would leave
  // "/api/elsewhere" in the log instead of failing unseen.
  control(R"({"readyz":{"mode":"answer","status":301,
              "headers":{"location":"/api/elsewhere"}}})");
  EXPECT_EQ(challenge().error(), kIdentityChallengeRejected);
  // Three challenges leave two entries: the first one and the redirected one. The stranger's
  // handshake ended before any request was made.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/api/readyz", "/api/readyz"}));
}

// A real listener stands at the URL's port, so a connection attempt would succeed and be noticed.
// An error from the client alone could not tell a refused scheme from a failed connection.
TEST(EngineClient, RefusesAPlainHttpUrlWithoutConnecting) {
  EngineSecrets secrets;
  auto client = build_engine_client(secrets.tls_identity().certificate_pem);
  ASSERT_TRUE(client.has_value());
  // Non-blocking, because the accept at the end expects to find nothing and would otherwise wait
  // forever.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the value-initialisation, so the kernel picks a free one;
  // getsockname reads it back for the URL.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here the kernel completes connections by itself and queues them, so even a connection
  // nobody has accepted yet would be found below.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  EngineExchangeRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/health";
  request.timeout = 10s;
  request.body_context = "Engine health response";
  request.body_cap = 8192;
  auto response = (*client)->exchange(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, EngineExchangeFailure::Kind::Transport);
  EXPECT_EQ(::accept(listener.get(), nullptr, nullptr), -1);
  // EAGAIN means the queue was empty; any other errno would mean that accept itself failed and
  // proved nothing.
  EXPECT_EQ(errno, EAGAIN);
}

TEST(EngineClient, AnUnreadableCertificateMakesNoClient) {
  for (const std::string pem :
       {"", "not a certificate",
        "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"}) {
    EXPECT_EQ(build_engine_client(pem).error(), kClientNotCreated) << pem;
  }
}

TEST_F(EngineChallenge, ParametersAreCheckedBeforeAnythingIsSent) {
  auto client = build_engine_client(certificate());
  ASSERT_TRUE(client.has_value());
  // Each row spoils one argument and keeps the rest good, so a refusal can be put down to that
  // argument.
  struct Case {
    std::string what;
    std::string token;
    std::string nonce;
    std::uint16_t port;
    std::chrono::nanoseconds budget;
  };
  const std::string good(43, 'n');
  // Lengths 21 and 129 sit just outside the accepted range of 22 to 128. The rows that append a
  // character give 44 characters, well inside it, so only the character is at fault. For port 0,
  // base() and the snapshot keep the real port; just the separate port argument is zero.
  const std::vector<Case> refused = {
      {"nonce of 21", token(), std::string(21, 'n'), port(), 1s},
      {"nonce of 129", token(), std::string(129, 'n'), port(), 1s},
      {"nonce with =", token(), good + "=", port(), 1s},
      {"nonce with +", token(), good + "+", port(), 1s},
      {"nonce with /", token(), good + "/", port(), 1s},
      {"nonce with .", token(), good + ".", port(), 1s},
      {"empty token", "", good, port(), 1s},
      {"port 0", token(), good, 0, 1s},
      {"zero budget", token(), good, port(), 0s},
      {"negative budget", token(), good, port(), -1s},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(verify_engine_identity(sidecar_.endpoint(), snapshot(), c.budget, **client, base(),
                                     c.token, c.nonce, c.port)
                  .error(),
              kIdentityParametersRejected)
        << c.what;
  }
  // The empty log shows that the refusals came before sending; a check made after the exchange
  // would return the same error but leave entries.
  EXPECT_TRUE(requested().empty());

  // Both ends of the length range are accepted. For 22 the nonce is 20 letters plus "-_", which
  // also covers the two characters that base64url has in place of "+" and "/".
  for (const std::size_t length : {22, 128}) {
    const std::string nonce = std::string(length - 2, 'a') + "-_";
    EXPECT_TRUE(verify_engine_identity(sidecar_.endpoint(), snapshot(), 1s, **client, base(),
                                       token(), nonce, port())
                    .has_value())
        << length;
  }
  EXPECT_EQ(requested().size(), 2u);
}

TEST_F(EngineChallenge, TheEndpointIsCheckedBeforeAndAfter) {
  auto client = build_engine_client(certificate());
  ASSERT_TRUE(client.has_value());
  // Only the snapshot varies between calls, so each result depends on how it compares with the
  // sidecar's endpoint.
  const auto verify = [&](std::optional<EngineEndpointSnapshot> taken) {
    return verify_engine_identity(sidecar_.endpoint(), taken, 1s, **client, base(), token(),
                                  std::string(43, 'n'), port());
  };
  // The endpoint holds generation 7 and the snapshot says 6, so the call fails before a request is
  // made, as the empty log confirms.
  EXPECT_EQ(verify(EngineEndpointSnapshot{kGeneration - 1, port()}).error(), kEndpointChanged);
  EXPECT_TRUE(requested().empty());
  // Without a snapshot there is no generation to compare, and the challenge goes ahead. It also
  // leaves the first log entry, which is why the mover below waits for two.
  EXPECT_TRUE(verify(std::nullopt).has_value());

  // The engine restarts while it answers: the answer is not trusted.
  control(R"({"readyz":{"mode":"answer","body":"{\"ok\":true,\"proof\":\"$PROOF\"}",
              "holdFile":"release"}})");
  // The second log entry shows that the check before sending has passed. The endpoint must move
  // before the release file is written: in the other order the answer could arrive and be checked
  // while generation 7 was still current.
  std::thread mover([&] {
    ASSERT_TRUE(vk::testing::wait_until([&] { return requested().size() == 2; }));
    sidecar_.endpoint().replace_for_testing({kGeneration + 1, port()});
    vk::testing::write_file(install_.engine_folder() / "release", "");
  });
  EXPECT_EQ(verify(snapshot()).error(), kEndpointChanged);
  vk::testing::join_within(mover, "the mover thread");
}

TEST(EngineEndpointCheck, HoldsOnlyForTheSameGenerationAndPort) {
  EngineEndpoint endpoint;
  endpoint.replace_for_testing({5, 8443});
  struct Case {
    std::optional<EngineEndpointSnapshot> snapshot;
    std::uint16_t port;
    bool current;
  };
  // With no snapshot nothing is compared, so even port 0 passes. In the fourth row the snapshot
  // matches the endpoint but the port argument does not; in the fifth the snapshot and the
  // argument agree with each other but not with the endpoint.
  const std::vector<Case> cases = {
      {std::nullopt, 0, true},
      {EngineEndpointSnapshot{5, 8443}, 8443, true},
      {EngineEndpointSnapshot{4, 8443}, 8443, false},
      {EngineEndpointSnapshot{5, 8443}, 8444, false},
      {EngineEndpointSnapshot{5, 8444}, 8444, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ensure_engine_endpoint_current(endpoint, c.snapshot, c.port).has_value(), c.current);
  }
  // Port 0 fails even when the generation is current.
  endpoint.replace_for_testing({5, 0});
  EXPECT_EQ(ensure_engine_endpoint_current(endpoint, EngineEndpointSnapshot{5, 0}, 0).error(),
            kEndpointChanged);
}

// The challenge's timeout is the budget, but never more than 1.5 s. Only
// failures are bounded tightly; the passing case leaves the engine a wide
// margin under the ceiling.
TEST_F(EngineChallenge, TimesOutAtTheBudgetOrAtOneAndAHalfSeconds) {
  struct Case {
    std::chrono::nanoseconds budget;
    int delay_ms;
    bool passes;
  };
  // In the first row the 1200 ms budget runs out before the answer at 1300 ms. In the second the
  // answer at 1600 ms is within the 3500 ms budget, so only the 1500 ms ceiling can fail it.
  const std::vector<Case> cases = {
      {1200ms, 1300, false},
      {3500ms, 1600, false},
      {3500ms, 300, true},
  };
  for (const Case& c : cases) {
    // The raw string stops right after the delayMs key; the number is appended, and "}}" closes
    // the readyz object and the outer one.
    control(R"({"readyz":{"mode":"answer","body":"{\"ok\":true,\"proof\":\"$PROOF\"}",
                "delayMs":)" +
            std::to_string(c.delay_ms) + "}}");
    // challenge() builds a new client each time, so a connection left over from a timed-out row
    // cannot affect the next.
    const auto result = challenge(c.budget);
    if (c.passes) {
      EXPECT_TRUE(result.has_value()) << c.delay_ms << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), kIdentityChallengeFailed) << c.delay_ms;
    }
  }
}

TEST_F(EngineChallenge, JudgesTheAnswer) {
  struct Case {
    std::string control;
    std::string expected;  // empty: passes
  };
  const std::string too_large = "Engine identity response was too large";
  // A well-formed answer with a false "ok" or a wrong proof is a mismatch, while a wrong shape, a
  // duplicate key or trailing text is invalid. Unknown members, surrounding whitespace and the
  // two-element array form pass. The status outranks the body: a 500 with a good proof is still
  // rejected. The size limit is inclusive, 8192 passing and 8193 not, and holds with or without a
  // length header, so it cannot rest on the declared length alone.
  const std::vector<Case> cases = {
      {R"("body":"{\"ok\":false,\"proof\":\"$PROOF\"}")", std::string(kIdentityProofMismatch)},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF_CHANGED\"}")",
       std::string(kIdentityProofMismatch)},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOFA\"}")", std::string(kIdentityProofMismatch)},
      {R"("body":"{\"ok\":true,\"proof\":\"\"}")", std::string(kIdentityProofMismatch)},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\",\"extra\":{\"x\":[1,{\"y\":2}]}}")", ""},
      {R"("body":"[true,\"$PROOF\"]")", ""},
      {R"("body":" {\"proof\":\"$PROOF\",\"ok\":true}\r\n\t")", ""},
      {R"("body":"{\"ok\":true,\"ok\":true,\"proof\":\"$PROOF\"}")",
       std::string(kIdentityResponseInvalid)},
      {R"("body":"{\"ok\":true}")", std::string(kIdentityResponseInvalid)},
      {R"("body":"{\"ok\":\"true\",\"proof\":\"$PROOF\"}")", std::string(kIdentityResponseInvalid)},
      {R"("body":"[true,\"$PROOF\",1]")", std::string(kIdentityResponseInvalid)},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"} x")", std::string(kIdentityResponseInvalid)},
      {R"("status":500,"body":"{\"ok\":true,\"proof\":\"$PROOF\"}")",
       std::string(kIdentityChallengeRejected)},
      {R"("status":301,"headers":{"location":"/api/readyz"})",
       std::string(kIdentityChallengeRejected)},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"}","padTo":8192)", ""},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"}","padTo":8192,"lengthHeader":false)", ""},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"}","padTo":8193)", too_large},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"}","padTo":8193,"lengthHeader":false)",
       too_large},
      // Refused from its head: read on, it would end only at the timeout.
      {R"("body":"{","declaredLength":1073741824)", too_large},
      {R"("body":"{\"ok\":true,\"proof\":\"$PROOF\"}","declaredLength":200)",
       "Engine identity response could not be read"},
  };
  for (const Case& c : cases) {
    // Each row's text is spliced in as further members of the readyz object, so it must be a bare
    // member list without outer braces.
    control(R"({"readyz":{"mode":"answer",)" + c.control + "}}");
    const auto result = challenge();
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.control << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.control;
    }
  }
  // Here no HTTP answer arrives to be judged, so the error is the one for a failed exchange, not
  // the one for a rejected status.
  control(R"({"readyz":"destroy"})");
  EXPECT_EQ(challenge().error(), kIdentityChallengeFailed);
}

// The client is built once and passed to each call; the challenge() helper would build a new one
// every time and could not show reuse.
TEST_F(EngineChallenge, OneClientReusesItsConnection) {
  auto client = build_engine_client(certificate());
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(verify_engine_identity(sidecar_.endpoint(), snapshot(), 1500ms, **client, base(),
                                       token(), std::string(43, 'n'), port())
                    .has_value());
  }
  const auto entries = log();
  ASSERT_EQ(entries.size(), 3u);
  // The remote port is the client's end of the connection as the fake sees it, so equal values
  // across requests mean one connection carried them.
  EXPECT_EQ(entries[0]["remotePort"], entries[1]["remotePort"]);
  EXPECT_EQ(entries[1]["remotePort"], entries[2]["remotePort"]);
}

// The looked-up handle shares ownership of the client, so eviction drops the cache's reference
// while a caller in the middle of a challenge can still finish with its own.
TEST_F(EngineChallenge, AHandleOutlivesItsEviction) {
  EngineClientCache cache;
  auto cached = cache.lookup(kGeneration, port(), certificate());
  ASSERT_TRUE(cached.has_value());
  cache.evict(kGeneration, port());
  EXPECT_EQ(cache.view().state, EngineClientState::Empty);
  EXPECT_TRUE(verify_engine_identity(sidecar_.endpoint(), snapshot(), 1500ms, *cached->client,
                                     base(), token(), std::string(43, 'n'), port())
                  .has_value());
}

// No fake engine runs here: the cache only builds and keeps clients, so the generations and ports
// in these tests are mere keys and nothing needs to listen on them.
class EngineClientCacheTest : public ::testing::Test {
 protected:
  EngineSecrets secrets_;
  const std::string& pem() { return secrets_.tls_identity().certificate_pem; }
  EngineClientCache cache_;
};

TEST_F(EngineClientCacheTest, FollowsItsTransitions) {
  using State = EngineClientState;
  // For the Empty state the generation and port are not compared, so the zeros passed with it are
  // only fillers.
  const auto expect = [&](State state, std::uint64_t generation, std::uint16_t port,
                          const char* step) {
    const auto seen = cache_.view();
    EXPECT_EQ(seen.state, state) << step;
    if (state != State::Empty) {
      EXPECT_EQ(seen.generation, generation) << step;
      EXPECT_EQ(seen.port, port) << step;
      EXPECT_NE(seen.client, nullptr) << step;
    }
  };
  expect(State::Empty, 0, 0, "start");
  // Marking or evicting a key that the cache does not hold changes nothing and creates no entry.
  cache_.mark_verified(1, 100);
  cache_.evict(1, 100);
  expect(State::Empty, 0, 0, "mark and evict on empty");

  auto first = cache_.lookup(1, 100, pem());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, State::Unverified);
  expect(State::Unverified, 1, 100, "first lookup");

  auto again = cache_.lookup(1, 100, pem());
  EXPECT_EQ(again->client, first->client);
  EXPECT_EQ(again->state, State::Unverified);

  // Each of these keys matches the held one in just one part, so the entry stays untouched only if
  // generation and port are both compared.
  cache_.mark_verified(1, 101);
  cache_.mark_verified(2, 100);
  cache_.evict(1, 101);
  expect(State::Unverified, 1, 100, "another key");

  cache_.mark_verified(1, 100);
  expect(State::Verified, 1, 100, "marked");
  auto verified = cache_.lookup(1, 100, pem());
  EXPECT_EQ(verified->state, State::Verified);
  EXPECT_EQ(verified->client, first->client);

  EXPECT_EQ(cache_.lookup(1, 100, "not a certificate")->state, State::Verified)
      << "a hit builds nothing";
  // This key misses, so a build is tried and fails. The verified entry for the old key has to
  // survive that, which means it may be replaced only once the new client exists.
  EXPECT_EQ(cache_.lookup(2, 100, "not a certificate").error(), kClientNotCreated);
  expect(State::Verified, 1, 100, "failed build");

  // Same generation, another port: a new, unverified client.
  auto moved = cache_.lookup(1, 101, pem());
  EXPECT_EQ(moved->state, State::Unverified);
  EXPECT_NE(moved->client, first->client);
  expect(State::Unverified, 1, 101, "new key");

  cache_.evict(1, 101);
  expect(State::Empty, 0, 0, "evicted");
  // A late mark must not bring the evicted entry back or be remembered: the lookup that follows
  // starts out Unverified again.
  cache_.mark_verified(1, 101);
  expect(State::Empty, 0, 0, "mark after eviction");
  EXPECT_EQ(cache_.lookup(1, 101, pem())->state, State::Unverified);
}

TEST_F(EngineClientCacheTest, ConcurrentLookupsOfOneKeyBuildOneClient) {
  constexpr int kThreads = 16;
  // The barrier releases the 16 threads together, so their lookups meet an empty cache at nearly
  // the same moment.
  std::barrier start(kThreads);
  // Sized up front so that each thread writes its own element without a lock. The shared pointers
  // also keep every returned client alive, so two different clients could not appear equal through
  // a reused address.
  std::vector<std::shared_ptr<EngineClient>> seen(kThreads);
  std::vector<std::thread> threads;
  // Fetched once before the threads start, so they share a string that they only read.
  const std::string certificate = pem();
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable goes on changing while the threads
    // run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = cache_.lookup(3, 443, certificate)->client;
    });
  }
  for (auto& thread : threads) vk::testing::join_within(thread, "a thread of the test");
  for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_EQ(cache_.view().client, seen[0].get());
}

TEST(EngineIdentityText, Base64UrlAlphabet) {
  // Empty text passes, since this function judges characters and not length; the challenge refuses
  // an empty token and a short nonce itself.
  EXPECT_TRUE(is_base64url_text(""));
  EXPECT_TRUE(is_base64url_text("AZaz09-_"));
  // Padding, the two characters of plain base64 that base64url replaces, other punctuation, a
  // space and non-ASCII bytes are all refused, even after a valid first character.
  for (const char* text : {"a=", "a+", "a/", "a.", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_base64url_text(text)) << text;
  }
}

}  // namespace
}  // namespace vk::engine
