// The fake engine against the engine's secrets: a bare libcurl client that
// trusts only the engine certificate reaches it, the identity proof agrees
// with ours, and it records what it was given.
#include <curl/curl.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "engine/engine_secrets.hpp"
#include "engine/identity_proof.hpp"
#include "support/child_exit.hpp"
#include "support/fake_engine.hpp"

namespace vk::engine {
namespace {

// `status` is 0 when no HTTP response arrived, for example after a failed handshake, so it tells a
// refused connection from a refused request.
struct Response {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// `trusted_pem` must be set, since exchange dereferences it without a check, and the string it
// points to must live until exchange returns. Without `post_body` the request is a GET; with one,
// even an empty one, it is a POST.
struct Request {
  std::string url;
  const std::string* trusted_pem = nullptr;
  std::vector<std::string> headers;
  std::optional<std::string> post_body;
};

// One exchange with a client configured as the engine client must be: only
// https, no proxy, no redirects, and the one given certificate as the only
// root (no system store).
Response exchange(const Request& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Response response;
  // CURL_BLOB_COPY makes libcurl take its own copy of the PEM. The const_cast is needed only
  // because the blob's data field is a non-const pointer.
  curl_blob blob{const_cast<char*>(request.trusted_pem->data()), request.trusted_pem->size(),
                 CURL_BLOB_COPY};
  curl_slist* headers = nullptr;
  // Append copies the text and returns the head of the list, so the result has to be stored on
  // each turn.
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  // An empty proxy string also overrides proxy variables in the environment, which libcurl would
  // otherwise follow.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Clears the CA file and folder built into libcurl as defaults, so the blob below is the one
  // source of roots.
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host in the URL; the localhost exchange below
  // depends on it.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (request.post_body) {
    // libcurl keeps this pointer and does not copy the body, so `request` must stay alive until
    // the transfer ends, as it does here. The explicit size keeps libcurl from measuring the body
    // with strlen.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(request.post_body->size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic,
  // so a closure object would be passed as it is and not converted.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        // Any count other than the one received makes libcurl abort the transfer with a write
        // error.
        return size * count;
      });
  response.result = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  // libcurl does not copy the header list, so it is freed only after the transfer is over.
  curl_slist_free_all(headers);
  return response;
}

std::string base(std::string_view host, std::uint16_t port) {
  return "https://" + std::string(host) + ":" + std::to_string(port);
}

// GoogleTest builds a new fixture for each test, so no token, certificate or install folder
// carries over from one test to the next.
class FakeEngineTest : public ::testing::Test {
 protected:
  // Another run of the program: its own token and identity.
  EngineSecrets secrets_;
  testing::FakeEngineInstall install_;
};

TEST_F(FakeEngineTest, OnlyAClientTrustingThisCertificateAt127001GetsIn) {
  const auto& identity = secrets_.tls_identity();
  auto engine = testing::start_fake_engine(install_.command(secrets_.token(), identity));
  ASSERT_TRUE(engine.has_value()) << engine.error();

  const auto health = exchange({base("127.0.0.1", engine->port) + "/api/health",
                                &identity.certificate_pem,
                                {},
                                std::nullopt});
  ASSERT_EQ(health.result, CURLE_OK) << curl_easy_strerror(health.result);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"ephemerisPresent":false})");

  // The name does not match the certificate's one IP-address entry.
  const auto by_name = exchange({base("localhost", engine->port) + "/api/health",
                                 &identity.certificate_pem,
                                 {},
                                 std::nullopt});
  EXPECT_EQ(by_name.result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(by_name.result);

  // Another run's certificate is not this engine's.
  EngineSecrets other_run;
  const auto other = exchange({base("127.0.0.1", engine->port) + "/api/health",
                               &other_run.tls_identity().certificate_pem,
                               {},
                               std::nullopt});
  EXPECT_NE(other.result, CURLE_OK);
  // No status at all: the exchange ended in the TLS handshake, before an HTTP answer could be
  // sent.
  EXPECT_EQ(other.status, 0);
}

TEST_F(FakeEngineTest, ReadyzProofAgreesWithOurs) {
  // The same token and nonce as in the known-answer test for the proof, so the fake engine and our
  // own function are held to one literal and cannot drift together.
  const std::string token(43, 'A');
  const std::string nonce(43, 'B');
  const auto& identity = secrets_.tls_identity();
  auto engine = testing::start_fake_engine(install_.command(token, identity));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto answer = exchange({base("127.0.0.1", engine->port) + "/api/readyz?nonce=" + nonce,
                                &identity.certificate_pem,
                                {},
                                std::nullopt});
  ASSERT_EQ(answer.result, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  const auto proof = std::string("HzE1KQ1LmGvRPSiyhtBe_gqjVSYz8mbXncnd9SPm0zw");
  EXPECT_EQ(answer.body, R"({"ok":true,"proof":")" + proof + R"("})");
  EXPECT_EQ(expected_identity_proof(token, nonce), proof);
}

TEST_F(FakeEngineTest, RecordsWhatItWasStartedWithAndEveryRequest) {
  const auto token = std::string(secrets_.token());
  const auto& identity = secrets_.tls_identity();
  auto engine = testing::start_fake_engine(install_.command(token, identity));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // Records are kept by process id, so this value selects the start record and request log of this
  // very child.
  const auto pid = engine->child.handle.pid();

  const auto start = install_.start_record(pid);
  EXPECT_EQ(start["argv"][1], install_.script().native());
  EXPECT_EQ(start["cwd"], install_.engine_folder().native());
  const auto& variables = start["variables"];
  // Port 0 lets the system pick a free port; the one actually bound is read from `engine->port`.
  EXPECT_EQ(variables["VK_ENGINE_PORT"], "0");
  EXPECT_EQ(variables["VK_ENGINE_DEV"], "0");
  EXPECT_EQ(variables["NODE_OPTIONS"], "--max-old-space-size=4096");
  EXPECT_EQ(variables["VK_EPHE_PATH"], (install_.root() / "engine-ephe").native());
  EXPECT_EQ(variables["VK_ENGINE_TLS_CERT"], identity.certificate_pem);
  // Secrets only as digests.
  EXPECT_EQ(variables["VK_ENGINE_TOKEN"]["sha256"], sha256_hex(token));
  EXPECT_EQ(variables["VK_ENGINE_TLS_KEY"]["sha256"], sha256_hex(identity.private_key_pem.view()));

  // "b" stands before "a" and the number is written 2.50, so parsing and writing the body again
  // could change its bytes. The echo and the digest below therefore show that it arrived
  // untouched.
  const std::string body = R"({"b":[1,2.50],"a":"x"})";
  const auto url = base("127.0.0.1", engine->port) + "/api/chart/compute";
  const auto good = exchange({url,
                              &identity.certificate_pem,
                              {"Authorization: Bearer " + token, "Content-Type: application/json"},
                              body});
  ASSERT_EQ(good.result, CURLE_OK);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"({"body":)" + body + R"(,"path":"/api/chart/compute"})");
  // The wrong token has the right length of 43, so the refusal rests on its content and not on its
  // size.
  const auto bad =
      exchange({url,
                &identity.certificate_pem,
                {"Authorization: Bearer " + std::string(43, 'x'), "Content-Type: application/json"},
                body});
  EXPECT_EQ(bad.status, 401);

  const auto log = install_.request_log(pid);
  // Two entries: the request answered with 401 is logged as well, with `bearerOk` false.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["url"], "/api/chart/compute");
  EXPECT_EQ(log[0]["bearerOk"], true);
  EXPECT_EQ(log[0]["contentType"], "application/json");
  EXPECT_EQ(log[0]["bodySize"], body.size());
  EXPECT_EQ(log[0]["bodySha256"], sha256_hex(body));
  EXPECT_EQ(log[0]["bodyHead"], body);
  EXPECT_EQ(log[1]["bearerOk"], false);
}

TEST_F(FakeEngineTest, ExitsWithTwoWithoutAToken) {
  auto started = install_.command("", secrets_.tls_identity()).start();
  ASSERT_TRUE(started.has_value());
  // The long bound allows for a slow Node start; the child is expected to end by itself, without a
  // kill.
  const auto status = testing::exit_status(*started->events, std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
}

TEST_F(FakeEngineTest, KillReachesNodeThroughTheWrapper) {
  const auto& identity = secrets_.tls_identity();
  auto engine = testing::start_fake_engine(install_.command(secrets_.token(), identity));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_TRUE(engine->child.handle.kill().has_value());
  const auto status = testing::exit_status(*engine->child.events, std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value());
  // The child we started reports the signal itself, not an exit code that a wrapper has
  // translated.
  EXPECT_EQ(status->signal, SIGKILL);
  // Node itself is gone, so nothing listens on the port any more.
  const auto after = exchange({base("127.0.0.1", engine->port) + "/api/health",
                               &identity.certificate_pem,
                               {},
                               std::nullopt});
  EXPECT_EQ(after.result, CURLE_COULDNT_CONNECT) << curl_easy_strerror(after.result);
}

}  // namespace
}  // namespace vk::engine
