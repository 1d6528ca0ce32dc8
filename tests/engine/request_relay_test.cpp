// The request relay: its path rule, its arguments, and its exchanges with the
// fake engine.
#include "engine/request_relay.hpp"

#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "client_fixture.hpp"
#include "common/sha256.hpp"
#include "framework/invoke.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "support/tcp_queues.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::engine {
namespace {

using testing::FakeEngineClientTest;
using namespace std::chrono_literals;

TEST(EngineEndpointRule, AdmitsOnlyPlainPathsUnderApi) {
  for (const std::string_view refused :
       {"/api/",     "/api",       "",         "/api/x/",   "/api//x",       "/api/./x",
        "/api/x/..", "/api/x/./y", "/API/x",   "/apix/y",   "api/x",         "/api/x?y=1",
        "/api/x%20", "/api/x#y",   "/api/x y", "/api/x\\y", "/api/\xc3\xa9", "/api/x\t",
        "/api/..",   "/api/.",     "//api/x"}) {
    EXPECT_FALSE(is_allowed_engine_endpoint(refused)) << refused;
  }
  for (const std::string_view allowed :
       {"/api/x", "/api/a.b", "/api/x/...", "/api/chart/natal-v2", "/api/A_b/C-9"}) {
    EXPECT_TRUE(is_allowed_engine_endpoint(allowed)) << allowed;
  }
  EXPECT_TRUE(is_allowed_engine_endpoint("/api/" + std::string(100000, 'a')));
}

// A JSON text whose compact form is exactly `size` bytes: one string.
json::Value body_of_size(std::size_t size) { return json::Value(std::string(size - 2, 'a')); }

class EngineRelay : public FakeEngineClientTest {
 protected:
  Expected<std::string, std::string> send(const json::Value& body,
                                          std::chrono::nanoseconds limit = 30s,
                                          std::string_view endpoint = "/api/echo",
                                          const EngineRequestSeams& seams = {}) {
    return send_engine_request(sidecar_, kGeneration, port(), token(), std::string(43, 'n'),
                               endpoint, body, limit, seams);
  }
  Expected<std::string, std::string> send_text(std::string_view body_json,
                                               std::chrono::nanoseconds limit = 30s) {
    return send(*json::read_json(body_json), limit);
  }
  [[nodiscard]] EngineClientState cached_state() { return sidecar_.client_cache().view().state; }
  void answer_with(const std::string& options) {
    control(R"({"post":{"mode":"answer",)" + options + "}}");
  }
};

TEST_F(EngineRelay, SendsCompactSortedJsonWithTheBearerAndChallengesOnce) {
  auto first = send_text(R"({"b":1, "a":{"d":2,"c":3}})");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first,
            R"({"status":200,"body":{"body":{"a":{"c":3,"d":2},"b":1},"path":"/api/echo"}})");
  ASSERT_TRUE(send_text("null").has_value());
  const auto entries = log();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0]["url"].get<std::string>().rfind("/api/readyz?nonce=", 0), 0U);
  EXPECT_EQ(entries[1]["method"], "POST");
  EXPECT_EQ(entries[1]["url"], "/api/echo");
  EXPECT_EQ(entries[1]["bearerOk"], true);
  EXPECT_EQ(entries[1]["contentType"], "application/json");
  EXPECT_EQ(entries[1]["bodyHead"], R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(entries[2]["bodyHead"], "null");
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
}

// The body is written into the connection while it is sent, its length
// declared; when the engine drops a reused connection after taking the whole
// request, the client sends it again from its first byte on a new one.
TEST_F(EngineRelay, StreamsTheBodyWholeAndAgainAfterADroppedConnection) {
  // Longer than several of the client's send buffers, escapes scattered.
  std::string text(300'000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = "\"\\\n\x01"[i % 4];
  const std::vector<json::Value> bodies = {
      json::Value::object(),
      {{"text", text},
       {"numbers", json::Value::array({1, 1.0, -2, 2.5e-7})},
       {"empty", json::Value::array()}},
  };
  for (const bool drop : {false, true}) {
    control(drop ? R"({"sink":"dropReused"})" : "{}");
    for (const json::Value& body : bodies) {
      const std::string compact = json::to_compact_json(body).value();
      const std::string size = std::to_string(compact.size());
      const auto before = log().size();
      EXPECT_EQ(send(body, 60s, "/api/sink"), R"({"status":200,"body":{"size":)" + size + "}}");
      std::vector<json::Value> posts;
      const auto entries = log();
      for (std::size_t i = before; i < entries.size(); ++i) {
        if (entries[i]["url"] == "/api/sink") posts.push_back(entries[i]);
      }
      ASSERT_EQ(posts.size(), drop ? 2U : 1U) << size;
      for (const json::Value& post : posts) {
        EXPECT_EQ(post["contentLength"], size);
        EXPECT_EQ(post["bodySize"], compact.size());
        EXPECT_EQ(post["bodySha256"], sha256_hex(compact));
      }
      if (drop) {
        EXPECT_NE(posts[0]["remotePort"], posts[1]["remotePort"]);
      }
    }
  }
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
}

TEST_F(EngineRelay, AnswersAnyStatusWithAJsonBody) {
  struct Case {
    std::string options;
    Expected<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"("status":404,"body":"{\"error\":\"no such chart\"}")",
       R"({"status":404,"body":{"error":"no such chart"}})"},
      {R"("status":301,"headers":{"location":"/api/elsewhere"},"body":"{\"moved\":1.0}")",
       R"({"status":301,"body":{"moved":1.0}})"},
      {R"("status":500,"body":" [1, \"x\"] ")", R"({"status":500,"body":[1,"x"]})"},
      {R"("body":"null")", R"({"status":200,"body":null})"},
      {R"("status":204)", unexpected(std::string(kResponseInvalid))},
      {R"("body":"hello")", unexpected(std::string(kResponseInvalid))},
      {R"("body":"{} x")", unexpected(std::string(kResponseInvalid))},
      {R"("body":")" + std::string(127, '[') + std::string(127, ']') + "\"",
       R"({"status":200,"body":)" + std::string(127, '[') + std::string(127, ']') + "}"},
      {R"("body":")" + std::string(128, '[') + std::string(128, ']') + "\"",
       unexpected(std::string(kResponseInvalid))},
  };
  for (const Case& c : cases) {
    answer_with(c.options);
    EXPECT_EQ(send_text("{}"), c.expected) << c.options;
    // None of these cost the client.
    EXPECT_EQ(cached_state(), EngineClientState::Verified) << c.options;
  }
  // The 301 was not followed.
  for (const auto& entry : log()) EXPECT_NE(entry["url"], "/api/elsewhere");
}

// 64 MiB each way through TLS and Node.js can be slow on a loaded machine:
// these exchanges get the longest limit the relay allows.
TEST_F(EngineRelay, BodiesUpTo64MiBPassBothWays) {
  constexpr auto kLimit = 600s;
  EXPECT_EQ(send(body_of_size(kEngineBodyCap), kLimit, "/api/sink"),
            R"({"status":200,"body":{"size":67108864}})");
  const auto posts = log().size();
  EXPECT_EQ(send(body_of_size(kEngineBodyCap + 1), kLimit, "/api/sink").error(),
            kRequestBodyTooLarge);
  EXPECT_EQ(log().size(), posts);  // nothing sent
  EXPECT_EQ(cached_state(), EngineClientState::Verified);

  struct Case {
    std::string options;
    bool passes;
  };
  const std::string cap = std::to_string(kEngineBodyCap);
  const std::string over = std::to_string(kEngineBodyCap + 1);
  const std::vector<Case> cases = {
      {R"("body":"{}","padTo":)" + cap, true},
      {R"("body":"{}","padTo":)" + cap + R"(,"lengthHeader":false)", true},
      {R"("body":"{}","declaredLength":)" + over, false},
      {R"("body":"{}","padTo":)" + over + R"(,"lengthHeader":false)", false},
  };
  for (const Case& c : cases) {
    answer_with(c.options);
    const auto sent = send_text("{}", kLimit);
    if (c.passes) {
      EXPECT_EQ(sent, R"({"status":200,"body":{}})") << c.options;
      EXPECT_EQ(cached_state(), EngineClientState::Verified) << c.options;
    } else {
      EXPECT_EQ(sent.error(), "Engine response was too large") << c.options;
      EXPECT_EQ(cached_state(), EngineClientState::Empty) << c.options;
    }
  }
}

// Each failure of the exchange, and whether it cost the client.
TEST_F(EngineRelay, TransportFailuresEvictTheClient) {
  struct Case {
    std::string control;
    std::chrono::milliseconds limit;
    std::string expected;
  };
  // The stalled body's limit leaves a loaded machine time to read the head
  // first; it runs out in full, as the case intends.
  const std::vector<Case> cases = {
      {R"({"post":{"mode":"answer","body":"{}","delayMs":5000}})", 1s, std::string(kRequestFailed)},
      {R"({"post":"destroy"})", 1s, std::string(kRequestFailed)},
      {R"({"post":{"mode":"answer","stallAfterHead":true}})", 5s,
       "Engine response could not be read"},
  };
  for (const Case& c : cases) {
    control("{}");
    ASSERT_TRUE(send_text("{}").has_value());
    control(c.control);
    EXPECT_EQ(send(json::Value::object(), c.limit).error(), c.expected) << c.control;
    EXPECT_EQ(cached_state(), EngineClientState::Empty) << c.control;
  }
  // The next call builds and challenges a new client.
  control("{}");
  const auto before = log().size();
  ASSERT_TRUE(send_text("{}").has_value());
  EXPECT_EQ(requested().at(before), "/api/readyz");
}

// The exit's stop ends a transfer still waiting for its answer long before
// its own limit: with the head held back it fails as a request; with the head
// read and the body due, as an unreadable response.
TEST_F(EngineRelay, ARequestedStopEndsATransferStillWaiting) {
  struct Case {
    std::string control;
    bool head_read;  // stopped once the client has read the head
    std::string expected;
  };
  const std::string never = (install_.root() / "never").string();
  const auto head_sent = install_.root() / "head-sent";
  const std::vector<Case> cases = {
      {R"({"post":{"mode":"answer","body":"{}","holdFile":")" + never + "\"}}", false,
       std::string(kRequestFailed)},
      {R"({"post":{"mode":"answer","stallAfterHead":true,"headSentFile":")" + head_sent.string() +
           "\"}}",
       true, "Engine response could not be read"},
  };
  for (const Case& c : cases) {
    control(c.control);
    std::stop_source stop;
    const auto before = log().size();
    auto sent = std::async(std::launch::async, [this, token = stop.get_token()] {
      return send_engine_request(sidecar_, kGeneration, port(), this->token(), std::string(43, 'n'),
                                 "/api/echo", json::Value::object(), 10min, {}, token);
    });
    // The engine has the request.
    ASSERT_TRUE(vk::testing::wait_until([&] {
      const auto urls = requested();
      return urls.size() > before && urls.back() == "/api/echo";
    })) << c.control;
    if (c.head_read) {
      // The head has left the engine; once the engine's end has it
      // acknowledged and the client's end holds nothing unread, the client
      // has read it, and it takes in a head in the same step as it reads it.
      ASSERT_TRUE(vk::testing::wait_until([&] { return std::filesystem::exists(head_sent); }));
      const auto client_port = log().back()["remotePort"].get<std::uint16_t>();
      ASSERT_TRUE(vk::testing::wait_until([&] {
        const auto engine_end = vk::testing::loopback_tcp_queues(port(), client_port);
        const auto client_end = vk::testing::loopback_tcp_queues(client_port, port());
        return engine_end && client_end && engine_end->unacknowledged == 0 &&
               client_end->unread == 0;
      })) << c.control;
    }
    stop.request_stop();
    EXPECT_EQ(vk::testing::get_within(std::move(sent), "the request").error(), c.expected)
        << c.control;
  }
}

TEST_F(EngineRelay, AChallengeThatLeavesNoTimeSendsNothing) {
  // The clock moves past the limit while the challenge runs.
  auto ticks = std::make_shared<int>(0);
  EngineRequestSeams seams;
  const auto origin = std::chrono::steady_clock::now();
  seams.now = [ticks, origin] { return origin + 10s * (*ticks)++; };
  EXPECT_EQ(send(json::Value::object(), 10s, "/api/echo", seams).error(), kRequestTimedOut);
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
  EXPECT_EQ(requested(), std::vector<std::string>{"/api/readyz"});
}

TEST_F(EngineRelay, AMovedEndpointEndsTheCallAndLeavesTheCache) {
  ASSERT_TRUE(send_text("{}").has_value());
  const auto view = sidecar_.client_cache().view();
  // A restart between calls.
  sidecar_.endpoint().replace_for_testing({kGeneration + 1, port()});
  EXPECT_EQ(send_text("{}").error(), kEndpointChanged);
  const auto after = sidecar_.client_cache().view();
  EXPECT_EQ(after.state, EngineClientState::Verified);
  EXPECT_EQ(after.client, view.client);
  EXPECT_EQ(requested().size(), 2U);

  // A restart while the answer is on its way.
  sidecar_.endpoint().replace_for_testing(snapshot());
  control(R"({"post":{"mode":"answer","body":"{}","holdFile":"release"}})");
  std::thread mover([&] {
    ASSERT_TRUE(vk::testing::wait_until([&] { return requested().size() == 3; }));
    sidecar_.endpoint().replace_for_testing({kGeneration + 1, port()});
    vk::testing::write_file(install_.engine_folder() / "release", "");
  });
  EXPECT_EQ(send_text("{}").error(), kEndpointChanged);
  vk::testing::join_within(mover, "the mover thread");
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
}

TEST_F(EngineRelay, GuardsItsOwnInputs) {
  EXPECT_EQ(send_engine_request(sidecar_, kGeneration, port(), "", std::string(43, 'n'), "/api/x",
                                nullptr, 1s)
                .error(),
            kRequestRejected);
  EXPECT_EQ(send(nullptr, 1s, "/api/x/").error(), kRequestRejected);
  EXPECT_EQ(
      send_engine_request(sidecar_, kGeneration, port(), token(), "short", "/api/x", nullptr, 1s)
          .error(),
      kRequestParametersRejected);
  EXPECT_EQ(send(nullptr, 0s).error(), kRequestParametersRejected);
  EXPECT_EQ(send(json::Value(std::numeric_limits<double>::infinity())).error(),
            kRequestBodyNotEncoded);
  EXPECT_TRUE(requested().empty());
}

// The command through the framework's driver, with a sidecar of its own.
class EnginePostCommand : public FakeEngineClientTest {
 protected:
  void SetUp() override {
    FakeEngineClientTest::SetUp();
    if (HasFatalFailure()) return;
    app_ = start_command_app(table_, "engine_post", [this](framework::Invocation invocation) {
      engine_post(std::move(invocation), *command_sidecar_);
    });
  }
  void TearDown() override { app_.reset(); }

  Expected<std::string, std::string> call(nlohmann::json args,
                                          std::optional<std::string> window = "main") {
    return framework::invoke(*app_, "engine_post", std::move(args), std::move(window));
  }
  static nlohmann::json args(nlohmann::json timeout) {
    nlohmann::json out = {{"endpoint", "/api/echo"}, {"body", {{"x", 1}}}};
    if (!timeout.is_discarded()) out["timeoutMs"] = std::move(timeout);
    return out;
  }

  EngineSidecar* command_sidecar_ = &sidecar_;
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
};

TEST_F(EnginePostCommand, ReadsItsArgumentsBeforeAnyCheck) {
  const std::string echoed = R"({"status":200,"body":{"body":{"x":1},"path":"/api/echo"}})";
  const std::string invalid = R"("Engine request timeout is invalid")";
  const std::string not_allowed = R"("Engine request is not allowed")";
  EXPECT_EQ(call(args(nlohmann::json(nlohmann::json::value_t::discarded))), echoed);
  EXPECT_EQ(call(args(nullptr)), echoed);
  EXPECT_EQ(call(args(600000)), echoed);
  EXPECT_EQ(call(args(0)).error(), invalid);
  EXPECT_EQ(call(args(600001)).error(), invalid);
  // 1 ms passes the check; the exchange may or may not fit in it.
  const auto one = call(args(1));
  if (!one) {
    EXPECT_NE(one.error(), invalid);
  }
  EXPECT_EQ(call(args(0), "call-1").error(), not_allowed);
  EXPECT_EQ(call({{"endpoint", "/api/x/"}, {"body", 1}}).error(), not_allowed);
  EXPECT_EQ(call(args(0), std::nullopt).error(), R"("current webview is not a WebviewWindow")");

  const std::string prefix = R"("invalid args `timeoutMs` for command `engine_post`: )";
  for (const char* window : {"main", "call-1"}) {
    EXPECT_EQ(call(args(-1), window).error(),
              prefix + R"(invalid value: integer `-1`, expected u64")");
    EXPECT_EQ(call(args(1.5), window).error(),
              prefix + R"(invalid type: floating point `1.5`, expected u64")");
    EXPECT_EQ(call(args("1"), window).error(),
              prefix + R"(invalid type: string \"1\", expected u64")");
  }
  EXPECT_EQ(
      call({{"endpoint", "/api/x"}}).error(),
      R"("invalid args `body` for command `engine_post`: command engine_post missing required key body")");
}

TEST_F(EnginePostCommand, NeedsAnAnnouncedPortAndANonce) {
  sidecar_.endpoint().replace_for_testing({kGeneration + 1, 0});
  EXPECT_EQ(call(args(nullptr)).error(), R"("Engine sidecar is unavailable")");
  sidecar_.endpoint().replace_for_testing(snapshot());
  ASSERT_TRUE(call(args(nullptr)).has_value());
  ASSERT_EQ(sidecar_.client_cache().view().state, EngineClientState::Verified);

  // The failing source shares the verified client's endpoint, so only the
  // nonce stands in the way.
  EngineSidecar failing(secrets_, EngineLaunchSeams{},
                        [](std::span<std::uint8_t>) -> Expected<void, std::string> {
                          return unexpected(std::string("no entropy"));
                        });
  failing.endpoint().replace_for_testing(snapshot());
  ASSERT_TRUE(failing.client_cache().lookup(kGeneration, port(), certificate()).has_value());
  failing.client_cache().mark_verified(kGeneration, port());
  command_sidecar_ = &failing;
  const auto before = log().size();
  EXPECT_EQ(call(args(nullptr)).error(), R"("Engine identity nonce could not be generated")");
  EXPECT_EQ(log().size(), before);
  app_.reset();  // no task may outlive `failing`
}

}  // namespace
}  // namespace vk::engine
