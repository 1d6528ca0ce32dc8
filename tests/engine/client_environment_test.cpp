// Run by CTest with every proxy variable aimed at a closed port and
// SSL_CERT_FILE naming another identity's certificate (written here): the
// client still reaches the engine directly, and still trusts only the
// engine's certificate.
#include <cstdlib>
#include <filesystem>

#include "client_fixture.hpp"

namespace vk::engine {
namespace {

using testing::FakeEngineClientTest;
using namespace std::chrono_literals;

using EngineClientEnvironment = FakeEngineClientTest;

TEST_F(EngineClientEnvironment, IgnoresProxiesAndTheSystemBundle) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "SSL_CERT_FILE"}) {
    ASSERT_NE(std::getenv(name), nullptr) << name << " is set by the test's CTest entry";
  }
  // A second engine serving another identity, whose certificate the
  // environment's bundle trusts.
  EngineSecrets other_run;
  const std::filesystem::path bundle = std::getenv("SSL_CERT_FILE");
  std::filesystem::create_directories(bundle.parent_path());
  vk::testing::write_file(bundle, other_run.tls_identity().certificate_pem);
  vk::testing::FakeEngineInstall other_install;
  auto other = vk::testing::start_fake_engine(
      other_install.command(other_run.token(), other_run.tls_identity()));
  ASSERT_TRUE(other.has_value()) << other.error();

  EXPECT_TRUE(challenge().has_value());
  EXPECT_EQ(requested().size(), 1u);

  auto client = build_engine_client(certificate());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(verify_engine_identity(sidecar_.endpoint(), std::nullopt, 1500ms, **client,
                                   engine_https_base(other->port), other_run.token(),
                                   std::string(43, 'n'), other->port)
                .error(),
            kIdentityChallengeFailed);
}

}  // namespace
}  // namespace vk::engine
