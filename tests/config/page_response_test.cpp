// Which answers of the application's scheme carry the content-security
// policy: every document the web engine would run a script in (a page, an
// SVG or XML file) and every script (a page may start it as a worker), and
// nothing else.
#include "config/page_response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "asset_fixture.hpp"
#include "config/app_context.hpp"
#include "config/asset_serving.hpp"

namespace vk::config {
namespace {

using testing::as_text;
using testing::make_table;

TEST(PageResponse, EveryDocumentAndScriptThatCanRunCarriesThePolicy) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  const std::string xml =
      "<doc><script xmlns=\"http://www.w3.org/1999/xhtml\">alert(1)</script></doc>";
  assetgen::GeneratedTable generated = make_table({
      {"/index.html", "<!doctype html><title>root</title>"},
      // A placeholder in a script is the script's own text, left as it is.
      {"/app.js", "app('__VK_SCRIPT_NONCE__')"},
      {"/pdf.worker.MJS", "onmessage = () => {};"},
      {"/logo.svg", svg},
      {"/LOGO2.SVG", svg},
      {"/feed.xml", xml},
      {"/notes.txt", "<script>alert(1)</script>"},
      {"/logo.png", "png"},
  });
  const AppContext context = build_app_context(generated.view());

  struct Case {
    const char* path;
    bool policed;
  };
  const Case cases[] = {
      {"/index.html", true}, {"/logo.svg", true},       {"/LOGO2.SVG", true},  {"/feed.xml", true},
      {"/app.js", true},     {"/pdf.worker.MJS", true}, {"/notes.txt", false}, {"/logo.png", false},
  };
  for (const Case& c : cases) {
    auto response = respond_to_asset_request(context, c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->key, c.path);
    EXPECT_EQ(response->content_security_policy.has_value(), c.policed) << c.path;
    if (!c.policed) continue;
    // The same policy a page without placeholders gets: the script files'
    // hashes, no nonce, and no inline script of the document among them.
    const std::string& policy = *response->content_security_policy;
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << c.path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.path;
    EXPECT_EQ(policy.find("'nonce-"), std::string::npos) << c.path;
    EXPECT_EQ(as_text(response->body), as_text(*context.assets.get(c.path))) << c.path;
  }
  EXPECT_TRUE(is_scripted_document_key("/a/b.xml"));
  EXPECT_FALSE(is_scripted_document_key("/a/b.svg.gz"));
}

}  // namespace
}  // namespace vk::config
