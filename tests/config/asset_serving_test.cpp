// Which entry answers a request path, and with what.
#include "config/asset_serving.hpp"

#include <gtest/gtest.h>

#include "asset_fixture.hpp"

namespace vk::config {
namespace {

using testing::as_text;
using testing::make_table;

// Puts six small files through the generator and asks for them by request path, checking the
// entry, media type and body that come back. A path that matches nothing is still answered with
// the root page, so failure needs a table without /index.html, which one test builds for itself.
// The last two tests call the percent decoder and the extension checks directly.
class AssetServing : public ::testing::Test {
 protected:
  assetgen::GeneratedTable generated_ = make_table({
      {"/index.html", "root page"},
      {"/app.js", "app()"},
      {"/studio/index.html", "studio page"},
      {"/studio/404.html", "studio 404"},
      {"/caf\xc3\xa9 menu.txt", "menu"},
      {"/lang/eng.traineddata.gz", std::string("\x1f\x8b\x08\x00", 4)},
  });
  // The table is a view of generated_, so it has to be declared after it: members are initialised
  // in this order and destroyed in reverse.
  AssetTable table_ = generated_.view();
};

TEST_F(AssetServing, RequestsFindTheirEntries) {
  struct Case {
    const char* request;
    const char* key;
  };
  // A path may stand for a page or a folder: "/studio/404" gains ".html" and "/studio" gets its
  // index.html. "/Index.html" falls back to the root page because case counts in names. The path
  // ends at whichever of "?" and "#" comes first.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/x/unknown", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/studio", "/studio/index.html"},
      {"/studio/", "/studio/index.html"},
      {"/studio/404", "/studio/404.html"},
      {"/studio/404.html", "/studio/404.html"},
      {"/app.js?v=1#x", "/app.js"},
      {"/app.js#top?v=1", "/app.js"},
      {"/caf%C3%A9%20menu.txt", "/caf\xc3\xa9 menu.txt"},
      {"/caf%c3%a9%20menu.txt?x", "/caf\xc3\xa9 menu.txt"},
      {"/app%2ejs", "/app.js"},
      {"//app.js", "/index.html"},  // only one leading "/" is dropped
  };
  for (const Case& c : cases) {
    const auto served = serve_asset_request(table_, c.request);
    ASSERT_TRUE(served.has_value()) << c.request << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(as_text(served->body), as_text(*table_.get(c.key))) << c.request;
  }
}

TEST_F(AssetServing, MediaTypesFollowTheExtensionAndGzipStaysAFile) {
  const auto page = serve_asset_request(table_, "/studio/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
  const auto script = serve_asset_request(table_, "/app.js");
  EXPECT_EQ(script->media_type, "text/javascript; charset=utf-8");
  const auto gzip = serve_asset_request(table_, "/lang/eng.traineddata.gz");
  ASSERT_TRUE(gzip.has_value());
  EXPECT_EQ(gzip->media_type, "application/gzip");
  EXPECT_EQ(as_text(gzip->body), std::string("\x1f\x8b\x08\x00", 4));  // served still packed
  // Case does not count in the extension, and an unknown or absent one gives the general binary
  // type.
  EXPECT_EQ(media_type_for("/fonts/x.TTF"), "font/ttf");
  EXPECT_EQ(media_type_for("/studio/x.mamd"), "application/octet-stream");
  EXPECT_EQ(media_type_for("/LICENSE"), "application/octet-stream");
}

TEST(AssetServingWithoutIndex, FailsNamingThePath) {
  const assetgen::GeneratedTable generated = make_table({{"/app.js", "x"}});
  const AssetTable table = generated.view();
  const auto served = serve_asset_request(table, "/nothing/here/?q=1");
  ASSERT_FALSE(served.has_value());
  // The query and the outer slashes are gone from the reported path.
  EXPECT_EQ(served.error(), "asset not found: nothing/here");
  EXPECT_EQ(serve_asset_request(table, "/").error(), "asset not found: index.html");
}

TEST(PercentDecode, DecodesPairsAndLeavesTheRest) {
  // In "%%41" the first percent sign has no two hexadecimal digits after it and stays, then "%41"
  // gives "A". The zero byte needs an explicit length, since a plain literal would end at it.
  const std::pair<const char*, std::string> cases[] = {
      {"%41%62", "Ab"}, {"%4", "%4"}, {"%zz1", "%zz1"},
      {"%%41", "%A"},   {"a%", "a%"}, {"%00", std::string(1, '\0')},
      {"%2F", "/"},     {"+", "+"},   {"%e2%80%94", "\xe2\x80\x94"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
}

TEST(AssetKinds, PagesAndScriptsByExtension) {
  EXPECT_TRUE(is_page_key("/studio/404.html"));
  EXPECT_TRUE(is_page_key("/OLD.HTM"));
  EXPECT_FALSE(is_page_key("/html"));
  EXPECT_FALSE(is_page_key("/a.html.gz"));
  EXPECT_TRUE(is_script_key("/assets/pdf.worker.mjs"));
  EXPECT_TRUE(is_script_key("/a.JS"));
  EXPECT_FALSE(is_script_key("/a.json"));
  EXPECT_FALSE(is_script_key("/a.wasm.js.map"));
}

}  // namespace
}  // namespace vk::config
