// The trust of our HTTPS clients: the system's certificate store, and no
// certificate file or OpenSSL folder of the build machine as a default of the
// libraries (on Windows they were cross-built on Linux).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/curl_global.hpp"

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

}  // namespace
}  // namespace vk::platform
