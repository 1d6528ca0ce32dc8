// The trust of our HTTPS clients: the system's certificate store, and no
// certificate file or OpenSSL folder of the build machine as a default of the
// libraries (on Windows they were cross-built on Linux).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/curl_global.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

std::string text_or_none(const char* text) { return text == nullptr ? "(none)" : text; }

TEST(CurlTrust, ClientsTrustTheSystemStoreAndNoPathOfTheBuildMachine) {
  init_curl_global_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(trust_system_store(handle.get()));
  char* ca_file = nullptr;
  char* ca_folder = nullptr;
  ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &ca_file), CURLE_OK);
  ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &ca_folder), CURLE_OK);
#ifdef _WIN32
  // A file named here would be read at C:\etc\ssl\... (or wherever the build
  // machine had it), where any local user may put one.
  EXPECT_EQ(text_or_none(ca_file), "(none)");
  EXPECT_EQ(text_or_none(ca_folder), "(none)");
  // OpenSSL's own folders are an administrators' folder of the user's
  // machine, and its configuration is not loaded by itself.
  const std::string admin_folder = "C:/Program Files/Common Files/SSL";
  for (const int which : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR}) {
    const std::string named = OpenSSL_version(which);
    EXPECT_NE(named.find('"' + admin_folder), std::string::npos) << named;
  }
  for (const char* path : {X509_get_default_cert_file(), X509_get_default_cert_dir()}) {
    EXPECT_EQ(std::string(path).rfind(admin_folder, 0), 0U) << path;
  }
#else
  // Debian's libcurl reads the system's bundle.
  EXPECT_EQ(text_or_none(ca_file), "/etc/ssl/certs/ca-certificates.crt");
#endif
}

#ifdef _WIN32
// Neither OpenSSL nor libcurl loads an OpenSSL configuration file by itself:
// one named by OPENSSL_CONF (which whatever starts the program may set)
// changes nothing. This one would turn the FIPS property on, which OpenSSL
// reports once it has loaded it (shown on a library context of the test's
// own, after the check, so the check sees libcurl's set-up alone).
TEST(CurlTrust, NoOpenSslConfigurationIsLoadedByItself) {
  testing::TempDir dir;
  const std::string config = (dir.path() / "openssl.cnf").string();
  std::ofstream(config) << "openssl_conf = openssl_init\n\n[openssl_init]\n"
                           "alg_section = evp_properties\n\n[evp_properties]\n"
                           "default_properties = fips=yes\n";
  const testing::ScopedEnvironmentVariable named("OPENSSL_CONF", config);
  init_curl_global_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(handle);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);

  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> own(OSSL_LIB_CTX_new(),
                                                                  &OSSL_LIB_CTX_free);
  ASSERT_TRUE(own);
  ASSERT_EQ(OSSL_LIB_CTX_load_config(own.get(), config.c_str()), 1);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(own.get()), 1);
}
#endif

}  // namespace
}  // namespace vk::platform
