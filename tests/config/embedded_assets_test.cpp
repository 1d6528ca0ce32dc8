// The table compiled into the program, against the folder it was made from
// (VK_UI_DIR of this build).
#include "config/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace vk::config {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, EveryFileOfTheFolderRoundTrips) {
  const AssetTable table = embedded_asset_table();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VK_UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is the path relative to the folder with a slash in front. generic_string() writes
    // forward slashes on Windows too, so a file a.js in the subfolder assets is looked up as
    // "/assets/a.js".
    const std::string key = "/" + fs::relative(entry.path(), VK_UI_DIR).generic_string();
    const auto content = table.get(key);
    ASSERT_TRUE(content.has_value()) << key;
    EXPECT_EQ(std::string(content->begin(), content->end()), testing::read_file(entry.path()))
        << key;
  }
  // The loop proves that the table has each file of the folder; the equal count proves the
  // reverse, that it has no entry beyond them.
  EXPECT_EQ(table.entries().size(), files);
  // An empty folder and an empty table would agree as 0 == 0, so one known page is required by
  // name.
  ASSERT_NE(table.find("/index.html"), nullptr);
}

// Node.js is a program of the build machine, which a Windows test cannot start.
#ifndef _WIN32
TEST(EmbeddedAssets, ScriptHashesEqualNodeCryptoOverTheSameFiles) {
  const std::string script = std::string(VK_SOURCE_DIR) + "/tests/config/script_hashes.js";
  // The single quotes keep a path with spaces in one shell argument.
  FILE* pipe = ::popen(("node '" + script + "' '" + std::string(VK_UI_DIR) + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "node failed; is Node.js installed (scripts/setup)?";

  std::string expected;
  // The path names no page, so the list should come down to the hashes of script files, which is
  // what the kind check confirms.
  for (const HashSource& hash : embedded_asset_table().script_hashes("/no-such-page.html")) {
    EXPECT_EQ(hash.kind, HashKind::Script);
    expected += std::string(hash.text) + "\n";
  }
  // One text comparison covers the hashes, their number and their order.
  EXPECT_EQ(expected, output);
  EXPECT_FALSE(output.empty());
}
#endif

TEST(EmbeddedAssets, EveryPageHasAnEntryInThePageMap) {
  const AssetTable table = embedded_asset_table();
  std::size_t pages = 0;
  for (const AssetEntry& entry : table.entries()) {
    if (!entry.path.ends_with(".html")) continue;
    ++pages;
    bool found = false;
    for (const PageHashes& page : table.pages()) found = found || page.page == entry.path;
    EXPECT_TRUE(found) << entry.path;
  }
  // With the search above, equal counts mean that the page map names no page that is missing from
  // the entries.
  EXPECT_EQ(table.pages().size(), pages);
}

}  // namespace
}  // namespace vk::config
