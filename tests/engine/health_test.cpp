// The health check and `engine_health` against the fake engine.
#include "engine/health.hpp"

#include <thread>

#include "client_fixture.hpp"
#include "framework/invoke.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::engine {
namespace {

using testing::FakeEngineClientTest;
using namespace std::chrono_literals;

// Runs check_engine_health directly against the fake engine. Tests script the next answers with
// control(), then compare the returned text, the state of the cached client and the list of paths
// the engine saw.
class EngineHealthCheck : public FakeEngineClientTest {
 protected:
  // Without `taken` the check uses the endpoint as it is now. Passing a snapshot lets a test act
  // as a caller whose generation or port is out of date.
  Expected<EngineHealth, std::string> check(std::chrono::nanoseconds budget = kEngineHealthBudget,
                                            std::optional<EngineEndpointSnapshot> taken = {}) {
    const auto at = taken.value_or(snapshot());
    return check_engine_health(sidecar_, budget, token(), std::string(43, 'n'), at.generation,
                               at.port);
  }
  [[nodiscard]] EngineClientState cached_state() { return sidecar_.client_cache().view().state; }
};

// Two checks give three requests: the first proves identity through readyz and then asks for
// health, while the second finds the client verified and goes straight to health.
TEST_F(EngineHealthCheck, ChallengesOncePerEndpoint) {
  auto first = check();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (EngineHealth{true, false}));
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(requested(), (std::vector<std::string>{"/api/readyz", "/api/health", "/api/health"}));
}

// Each failure, and whether it cost the client: the call after it (with the
// engine well again) challenges again only when the client was evicted.
TEST_F(EngineHealthCheck, FailuresEvictOnlyWhenTheConnectionIsInDoubt) {
  // `control` scripts the fake engine's answer, `budget` bounds the whole check, and `evicted`
  // says whether the cached client must be gone afterwards.
  struct Case {
    std::string control;
    std::chrono::nanoseconds budget;
    std::string expected;
    bool evicted;
  };
  // Complete answers with a bad status or body keep the client, since the connection itself
  // worked. Failed identity, a broken connection, an oversized body or a stalled one drop it. The
  // second oversized case omits the length header, so the limit has to hold while the body is
  // being read, not only against an announced length.
  const std::vector<Case> cases = {
      {R"({"readyz":{"mode":"answer","status":500}})", kEngineHealthBudget,
       std::string(kIdentityChallengeRejected), true},
      {R"({"readyz":{"mode":"answer","body":"{\"ok\":false,\"proof\":\"$PROOF\"}"}})",
       kEngineHealthBudget, std::string(kIdentityProofMismatch), true},
      {R"({"health":{"mode":"answer","status":204}})", kEngineHealthBudget,
       std::string(kHealthRejected), false},
      {R"({"health":{"mode":"answer","status":302,"headers":{"location":"/api/x"}}})",
       kEngineHealthBudget, std::string(kHealthRejected), false},
      {R"({"health":{"mode":"answer","body":"{\"ok\":1}"}})", kEngineHealthBudget,
       std::string(kHealthResponseInvalid), false},
      {R"({"health":{"mode":"answer","body":"{\"ok\":true,\"ok\":true}"}})", kEngineHealthBudget,
       std::string(kHealthResponseInvalid), false},
      {R"({"health":"destroy"})", kEngineHealthBudget, std::string(kHealthFailed), true},
      {R"({"health":{"mode":"answer","body":"{\"ok\":true}","padTo":8193}})", kEngineHealthBudget,
       "Engine health response was too large", true},
      {R"({"health":{"mode":"answer","body":"{\"ok\":true}","padTo":8193,"lengthHeader":false}})",
       kEngineHealthBudget, "Engine health response was too large", true},
      // The head in time, the body never: the budget (shortened here) runs out.
      {R"({"health":{"mode":"answer","stallAfterHead":true}})", 1s,
       "Engine health response could not be read", true},
  };
  for (const Case& c : cases) {
    // Start each case from a verified client.
    control("{}");
    ASSERT_TRUE(check().has_value());
    ASSERT_EQ(cached_state(), EngineClientState::Verified);
    // A verified client skips the challenge, so a scripted readyz answer would never be asked for.
    // Cases whose expected message mentions identity therefore evict the client first.
    if (c.expected.find("identity") != std::string::npos) {
      sidecar_.client_cache().evict(kGeneration, port());
    }
    control(c.control);
    EXPECT_EQ(check(c.budget).error(), c.expected) << c.control;
    EXPECT_EQ(cached_state(), c.evicted ? EngineClientState::Empty : EngineClientState::Verified)
        << c.control;
    control("{}");
    // The log keeps growing over all cases, so its length is noted here and only the requests
    // added by the next check are compared.
    const auto before = requested().size();
    ASSERT_TRUE(check().has_value()) << c.control;
    const auto after = requested();
    const std::vector<std::string> next(after.begin() + static_cast<std::ptrdiff_t>(before),
                                        after.end());
    // The observable cost of an eviction is one more readyz request ahead of the health request.
    const std::vector<std::string> expected_next =
        c.evicted ? std::vector<std::string>{"/api/readyz", "/api/health"}
                  : std::vector<std::string>{"/api/health"};
    EXPECT_EQ(next, expected_next) << c.control;
  }
}

TEST_F(EngineHealthCheck, TheChallengeSpendsTheSharedBudget) {
  // 1 s of challenge leaves 2.5 s; the health answer takes 2.6 s.
  control(R"({"readyz":{"mode":"answer","body":"{\"ok\":true,\"proof\":\"$PROOF\"}",
              "delayMs":1000},
              "health":{"mode":"answer","body":"{\"ok\":true}","delayMs":2600}})");
  // The health delay of 2.6 s would fit the full 3.5 s on its own. It fails only because the
  // challenge has already used 1 s of the same budget: 1 + 2.6 = 3.6.
  EXPECT_EQ(check().error(), kHealthFailed);
  EXPECT_EQ(cached_state(), EngineClientState::Empty);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/api/readyz", "/api/health"}));
}

TEST_F(EngineHealthCheck, ReadsTheAnswer) {
  struct Case {
    std::string body;
    std::string written;
  };
  // The quotes in `body` are escaped because the text is placed inside a JSON string of the
  // control document. `written` is our own output after parsing: a null `ephemerisPresent`
  // disappears, unknown keys are dropped, and an array is read by position, so [true,null] gives
  // just "ok".
  const std::vector<Case> cases = {
      {R"({\"ok\":false})", R"({"ok":false})"},
      {R"({\"ok\":true,\"ephemerisPresent\":null})", R"({"ok":true})"},
      {R"({\"ok\":true,\"ephemerisPresent\":false})", R"({"ok":true,"ephemerisPresent":false})"},
      {R"({\"ephemerisPresent\":true,\"ok\":true,\"other\":[1]})",
       R"({"ok":true,"ephemerisPresent":true})"},
      {R"([false])", R"({"ok":false})"},
      {R"([true,null])", R"({"ok":true})"},
      {R"([true,true])", R"({"ok":true,"ephemerisPresent":true})"},
  };
  for (const Case& c : cases) {
    control(R"({"health":{"mode":"answer","body":")" + c.body + R"("}})");
    auto health = check();
    ASSERT_TRUE(health.has_value()) << c.body << ": " << health.error();
    EXPECT_EQ(engine_health_json(*health).dump(), c.written) << c.body;
  }
  // These go straight to the parser: arrays of the wrong length, a missing or non-boolean field, a
  // bare value, and text after the end of the object.
  for (const std::string invalid :
       {"[]", "[true,true,true]", R"({"ephemerisPresent":true})",
        R"({"ok":true,"ephemerisPresent":1})", R"({"ok":null})", "true", R"({"ok":true}x)"}) {
    EXPECT_FALSE(parse_engine_health(invalid).has_value()) << invalid;
  }
}

TEST_F(EngineHealthCheck, AMovedEndpointEndsTheCheck) {
  // A snapshot one generation behind is refused before anything is sent, which the empty request
  // log confirms.
  EXPECT_EQ(check(kEngineHealthBudget, EngineEndpointSnapshot{kGeneration - 1, port()}).error(),
            kEndpointChanged);
  EXPECT_TRUE(requested().empty());

  ASSERT_TRUE(check().has_value());
  // The engine restarts between the request and its answer.
  control(R"({"health":{"mode":"answer","body":"{\"ok\":true}","holdFile":"release"}})");
  // Changes the endpoint while the answer is held back. The check above made two requests (readyz
  // and health), so the third is the held one. The generation moves before the release file is
  // written, so the answer is sure to arrive under the new generation.
  std::thread mover([&] {
    ASSERT_TRUE(vk::testing::wait_until([&] { return requested().size() == 3; }));
    sidecar_.endpoint().replace_for_testing({kGeneration + 1, port()});
    vk::testing::write_file(install_.engine_folder() / "release", "");
  });
  // The 30 s budget leaves the mover time to act; with the usual one the check could end in a
  // timeout instead.
  EXPECT_EQ(check(30s).error(), kEndpointChanged);
  vk::testing::join_within(mover, "the mover thread");
  // The answer was discarded because the endpoint moved, not because the connection failed, so the
  // cached client is left in place.
  EXPECT_EQ(cached_state(), EngineClientState::Verified);
}

TEST(EngineHealthClient, AnUnusableCertificateMakesNoClient) {
  EngineSecrets secrets(RandomSource(os_random_bytes),
                        []() -> Expected<EngineTlsIdentity, std::string> {
                          EngineTlsIdentity identity;
                          identity.certificate_pem = "not a certificate";
                          return identity;
                        });
  EngineSidecar sidecar(secrets, EngineLaunchSeams{});
  // Nothing needs to listen on port 9: building the client from the bad certificate fails before
  // any connection is tried.
  sidecar.endpoint().replace_for_testing({1, 9});
  EXPECT_EQ(
      check_engine_health(sidecar, kEngineHealthBudget, secrets.token(), std::string(43, 'n'), 1, 9)
          .error(),
      kClientNotCreated);
  EXPECT_EQ(sidecar.client_cache().view().state, EngineClientState::Empty);
}

// The command through the framework's driver, with a sidecar of its own.
class EngineHealthCommand : public FakeEngineClientTest {
 protected:
  void SetUp() override {
    FakeEngineClientTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the app is built on a broken fixture.
    if (HasFatalFailure()) return;
    // The handler reads `command_sidecar_` anew at each call, so a test can point it at another
    // sidecar after the app has started.
    app_ = start_command_app(table_, "engine_health", [this](framework::Invocation invocation) {
      engine_health(std::move(invocation), *command_sidecar_);
    });
  }
  // Ends the app first, while the sidecar its command uses still exists.
  void TearDown() override { app_.reset(); }

  // An empty `window` stands for a caller without a webview window. Results and errors come back
  // as JSON text, which is why the expected errors carry their own quotes.
  Expected<std::string, std::string> call(std::optional<std::string> window) {
    return framework::invoke(*app_, "engine_health", nlohmann::json::object(), std::move(window));
  }

  EngineSidecar* command_sidecar_ = &sidecar_;
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
};

TEST_F(EngineHealthCommand, AnswersOnlyTheMainWindow) {
  EXPECT_EQ(call("main"), R"({"ok":true,"ephemerisPresent":false})");
  const std::string not_allowed = R"("Engine health request is not allowed")";
  EXPECT_EQ(call("call-1").error(), not_allowed);
  EXPECT_EQ(call(std::nullopt).error(), R"("current webview is not a WebviewWindow")");
  // With the port at 0 the main window is told the sidecar is unavailable, yet another window
  // still gets the refusal: the caller is judged before the engine's state is revealed.
  sidecar_.endpoint().replace_for_testing({kGeneration + 1, 0});
  EXPECT_EQ(call("call-1").error(), not_allowed);
  EXPECT_EQ(call("main").error(), R"("Engine sidecar is unavailable")");
  // Only the first call reached the engine; each of the refused ones ended without a request.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/api/readyz", "/api/health"}));
}

TEST_F(EngineHealthCommand, AFailingRandomSourceGivesTheNonceText) {
  // The third argument is the source for the nonce alone. `secrets_` keeps its working source, so
  // the failure can only come from the nonce.
  EngineSidecar failing(secrets_, EngineLaunchSeams{},
                        [](std::span<std::uint8_t>) -> Expected<void, std::string> {
                          return unexpected(std::string("no entropy"));
                        });
  // Takes over the live endpoint so the command gets past the availability check and reaches the
  // nonce.
  failing.endpoint().replace_for_testing(snapshot());
  command_sidecar_ = &failing;
  EXPECT_EQ(call("main").error(), R"("Engine identity nonce could not be generated")");
  EXPECT_TRUE(requested().empty());
  app_.reset();  // no task may outlive `failing`
}

}  // namespace
}  // namespace vk::engine
