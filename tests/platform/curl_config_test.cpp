// Whatever starts the program may name an OpenSSL configuration file
// (OPENSSL_CONF); the cross-built libraries on Windows never load one by
// themselves.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/curl_global.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

// Neither OpenSSL nor libcurl loads an OpenSSL configuration file by itself:
// one named by OPENSSL_CONF (which whatever starts the program may set)
// changes nothing. This one would turn the FIPS property on, which OpenSSL
// reports once it has loaded it (shown on a library context of the test's
// own, after the check, so the check sees libcurl's set-up alone). A program
// of its own: the check holds only where it is the first to set libcurl up.
TEST(CurlTrust, NoOpenSslConfigurationIsLoadedByItself) {
  testing::TempDir dir;
  const std::string config = (dir.path() / "openssl.cnf").string();
  std::ofstream(config) << "openssl_conf = openssl_init\n\n[openssl_init]\n"
                           "alg_section = evp_properties\n\n[evp_properties]\n"
                           "default_properties = fips=yes\n";
  const testing::ScopedEnvironmentVariable named("OPENSSL_CONF", config);
  ASSERT_TRUE(init_curl_global_once()) << "libcurl was set up before OPENSSL_CONF was named";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(handle);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);

  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> own(OSSL_LIB_CTX_new(),
                                                                  &OSSL_LIB_CTX_free);
  ASSERT_TRUE(own);
  ASSERT_EQ(OSSL_LIB_CTX_load_config(own.get(), config.c_str()), 1);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(own.get()), 1);
}

}  // namespace
}  // namespace vk::platform
