/*
 * Checks that the per-run engine token and TLS identity are made once and then shared, even when
 * several threads ask first, and that a failed source ends the process instead of yielding a weak
 * value. The race tests wrap the real generators in counters, so a second draw would show. The
 * death tests pass in generators that fail and match the message the process dies with. The last
 * test pins the identity proof to a fixed answer, so a change to its inputs or encoding is
 * noticed.
 */
#include "engine/engine_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/identity_proof.hpp"
#include "support/wait.hpp"

namespace vk::engine {
namespace {

constexpr int kRacers = 8;

bool is_url_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Runs `body` on kRacers threads released together.
template <class Body>
void race(Body body) {
  // Holds every thread until all kRacers have arrived, so the first calls really overlap instead
  // of running one after another as the threads are created.
  std::latch start(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    // `i` is copied because the loop goes on changing it. `start` and `body` are taken by
    // reference, which holds because race joins the threads before it returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& thread : threads) vk::testing::join_within(thread, "a thread of the test");
}

TEST(EngineSecrets, RacingFirstCallersGetOneToken) {
  std::atomic<int> draws{0};
  EngineSecrets secrets(
      [&](std::span<std::uint8_t> out) {
        ++draws;
        return os_random_bytes(out);
      },
      generate_engine_tls_identity);
  // Sized before the race, so each thread writes its own slot without a lock and nothing
  // reallocates.
  std::vector<std::string> seen(kRacers);
  race([&](int i) { seen[i] = std::string(secrets.token()); });

  EXPECT_EQ(draws.load(), 1);
  for (const auto& token : seen) EXPECT_EQ(token, seen[0]);
  // 43 unpadded base64url characters carry 32 bytes: 256 bits at six bits a character is 42.7,
  // rounded up.
  EXPECT_EQ(seen[0].size(), 43u);
  EXPECT_TRUE(is_url_safe(seen[0])) << "no '=', '+' or '/' allowed: " << seen[0];
  EXPECT_EQ(secrets.token(), seen[0]);

  // Another instance is another run of the program.
  EngineSecrets next_run;
  EXPECT_NE(next_run.token(), secrets.token());
}

TEST(EngineSecrets, RacingFirstCallersGetOneIdentity) {
  std::atomic<int> made{0};
  EngineSecrets secrets(os_random_bytes, [&] {
    ++made;
    return generate_engine_tls_identity();
  });
  std::vector<const EngineTlsIdentity*> seen(kRacers);
  race([&](int i) { seen[i] = &secrets.tls_identity(); });
  EXPECT_EQ(made.load(), 1);
  for (const auto* identity : seen) EXPECT_EQ(identity, seen[0]);
  EXPECT_FALSE(seen[0]->certificate_pem.empty());
  EXPECT_FALSE(seen[0]->private_key_pem.empty());
}

TEST(EngineSecrets, TheProcessHasOneInstance) {
  EXPECT_EQ(engine_token(), process_engine_secrets().token());
  // Equal data pointers show that repeated calls view one stored string, not fresh copies.
  EXPECT_EQ(engine_token().data(), engine_token().data());
  EXPECT_EQ(&engine_tls_identity(), &process_engine_secrets().tls_identity());
}

TEST(EngineSecretsDeathTest, FailingRandomSourceEndsTheProcess) {
  // This style runs the test binary anew for the dying child instead of continuing from a bare
  // fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EngineSecrets secrets(
      [](std::span<std::uint8_t>) -> Expected<void, std::string> {
        return unexpected(std::string("entropy pool gone"));
      },
      generate_engine_tls_identity);
  EXPECT_DEATH((void)secrets.token(),
               "OS entropy unavailable for engine token: could not generate state nonce: "
               "entropy pool gone");
}

TEST(EngineSecretsDeathTest, FailingIdentityGenerationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EngineSecrets secrets(os_random_bytes, []() -> Expected<EngineTlsIdentity, std::string> {
    return unexpected(std::string(kTlsIdentityFailure));
  });
  EXPECT_DEATH((void)secrets.tls_identity(),
               "engine TLS identity generation failed: Engine TLS identity could not be "
               "generated");
}

TEST(IdentityProof, KnownAnswer) {
  EXPECT_EQ(expected_identity_proof(std::string(43, 'A'), std::string(43, 'B')),
            "HzE1KQ1LmGvRPSiyhtBe_gqjVSYz8mbXncnd9SPm0zw");
  // Keyed with the token's text: another token or nonce gives another proof.
  EXPECT_NE(expected_identity_proof(std::string(43, 'C'), std::string(43, 'B')),
            expected_identity_proof(std::string(43, 'A'), std::string(43, 'B')));
  EXPECT_NE(expected_identity_proof(std::string(43, 'A'), std::string(22, 'B')),
            expected_identity_proof(std::string(43, 'A'), std::string(43, 'B')));
}

}  // namespace
}  // namespace vk::engine
