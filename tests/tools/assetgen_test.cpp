// The asset generator: the inline-script scanner, and vk-assetgen run on
// fixture folders (refusals, links, reproducible and untouched outputs).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "assetgen.hpp"
#include "inline_scripts.hpp"
#include "support/temp_dir.hpp"

namespace vk::assetgen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compares the whole list for each page, so a missed script, an extra one, a changed order or
// altered text fails the case.
TEST(InlineScripts, FindsWhatTheBrowserRuns) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  // A script with src adds no entry, while an empty one adds an empty string. Line ends are
  // normalized: CR LF and a lone CR each become one LF, so the "\r\r\n" that ends the CR case
  // gives two. In the delimiter case `</scripts>` does not close the script, because an s follows
  // the name, but `</script/>` does.
  const Case cases[] = {
      {"plain", "<p>x</p><script>a()</script>", {"a()"}},
      {"with src", "<script src=\"a.js\"></script><script>b()</script>", {"b()"}},
      {"src in any case, unquoted", "<script type=module SRC=a.js>ignored</script>", {}},
      {"an attribute merely containing src", "<script data-src=\"x\">c()</script>", {"c()"}},
      {"empty", "<script></script>", {""}},
      {"upper-case end tag", "<SCRIPT>d()</SCRIPT >", {"d()"}},
      {"end tag needs a delimiter", "<script>e('</scripts>')</script/>", {"e('</scripts>')"}},
      {"comment", "<!-- <script>no()</script> --><script>f()</script>", {"f()"}},
      {"empty comments", "<!--><script>g()</script><!--->", {"g()"}},
      {"unterminated comment", "<!-- <script>no()</script>", {}},
      {"greater-than in a quoted attribute",
       "<script data-x=\"a>b\" data-y='c>d'>h()</script>",
       {"h()"}},
      {"script text in an attribute of another tag",
       "<a title=\"<script>no()</script>\">x</a><script>i()</script>",
       {"i()"}},
      {"raw text elements", "<title><script>no()</script></title><style>p{}</style>", {}},
      {"CR LF and lone CR", "<script>a();\r\nb();\rc();\r\r\n</script>", {"a();\nb();\nc();\n\n"}},
      {"doctype and declarations", "<!DOCTYPE html><?xml x?><script>j()</script>", {"j()"}},
      {"no end tag runs to the end", "<script>k()", {"k()"}},
      {"start tag never closed", "<script src=\"a.js\"", {}},
      {"not a tag", "a < b <3 <script>l()</script>", {"l()"}},
      {"two in order", "<script>m()</script>\n<script nonce=\"N\">n()</script>", {"m()", "n()"}},
      {"self-closing syntax does not close", "<script/>o()</script>", {"o()"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.name;
  }
}

// The -1 remains when the pipe cannot be opened. Tests that want success then fail on the status,
// and the refusal test fails because the output is empty.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the built tool through the shell. Its error stream is merged into `output`, so a test can
// search the messages; the quotes keep a path with spaces in one piece.
ToolRun run_assetgen(const fs::path& ui, const fs::path& out) {
  const std::string command = std::string(VK_BIN_DIR) + "/vk-assetgen --quality 4 --ui-dir '" +
                              ui.string() + "' --out-dir '" + out.string() + "' 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Reads until the tool closes its end, so that it cannot block on a full pipe while pclose waits
  // for it. The status from pclose is a wait status, which the tests compare only with 0.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  run.status = ::pclose(pipe);
  return run;
}

// The valid folder the tests start from. It has an index.html in the root and another in `studio`,
// so taking away the root one still leaves a nested one behind.
void make_ui(const fs::path& ui) {
  fs::create_directories(ui / "studio");
  write_file(ui / "index.html", "<script src=app.js></script>");
  write_file(ui / "app.js", "app()");
  write_file(ui / "studio" / "index.html", "<script>s()</script>");
}

// Each case spoils a valid folder in one way. The tool must then fail, print text that identifies
// the problem, and leave no asset_table.cpp.
TEST(Assetgen, RefusesFoldersThatCannotBecomeATable) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& ui, const fs::path& outside);
    // Text the output must contain. For the name that is not UTF-8 this is the byte written out as
    // a backslash, x and ff, not the raw byte.
    const char* named;
  };
  const Case cases[] = {
      {"no root index.html",
       [](const fs::path& ui, const fs::path&) { fs::remove(ui / "index.html"); }, "no index.html"},
      {"index.html only in a sub-folder",
       [](const fs::path& ui, const fs::path&) {
         // `/studio/index.html` is still there after the move and must not stand in for the root
         // page.
         fs::rename(ui / "index.html", ui / "studio" / "main.html");
       },
       "no index.html"},
      {"a name that is not UTF-8",
       [](const fs::path& ui, const fs::path&) { write_file(ui / "studio" / "bad\xff.js", "x"); },
       "/studio/bad\\xff.js"},
      {"a file link out of the folder",
       [](const fs::path& ui, const fs::path& outside) {
         // The target exists and is an ordinary file, so only its place outside the folder is
         // wrong.
         write_file(outside / "secret.txt", "x");
         fs::create_symlink(outside / "secret.txt", ui / "leak.txt");
       },
       "out of the folder: /leak.txt"},
      {"a folder link out of the folder",
       [](const fs::path& ui, const fs::path& outside) {
         // `outside` is empty here, so the refusal has to come from the link itself and not from a
         // file found through it.
         fs::create_directory_symlink(outside, ui / "studio" / "up");
       },
       "/studio/up"},
      {"a relative link that climbs out",
       [](const fs::path& ui, const fs::path&) {
         // A relative target is resolved from the folder that holds the link: from `ui/studio`,
         // two steps up reach the temporary folder, and then `outside`.
         fs::create_directory_symlink("../../outside", ui / "studio" / "host");
       },
       "out of the folder: /studio/host"},
      {"a link loop",
       [](const fs::path& ui, const fs::path&) {
         // The target lies inside the folder, but following it would give /studio/again/again and
         // so on without end.
         fs::create_directory_symlink(ui / "studio", ui / "studio" / "again");
       },
       "/studio/again"},
      {"a dangling link",
       [](const fs::path& ui, const fs::path&) { fs::create_symlink(ui / "gone", ui / "x.js"); },
       "/x.js"},
      {"a pipe", [](const fs::path& ui, const fs::path&) { ::mkfifo((ui / "pipe").c_str(), 0600); },
       "/pipe"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no case sees the damage done by another.
    TempDir dir;
    make_ui(dir / "ui");
    fs::create_directories(dir / "outside");
    c.spoil(dir / "ui", dir / "outside");
    const ToolRun run = run_assetgen(dir / "ui", dir / "out");
    EXPECT_NE(run.status, 0) << c.name;
    EXPECT_NE(run.output.find(c.named), std::string::npos) << c.name << ": " << run.output;
    EXPECT_FALSE(fs::exists(dir / "out" / "asset_table.cpp")) << c.name;
  }
}

TEST(Assetgen, FollowsLinksThatStayInside) {
  TempDir dir;
  make_ui(dir / "ui");
  fs::create_directory_symlink("studio", dir / "ui" / "alias");
  fs::create_symlink("../app.js", dir / "ui" / "studio" / "app.js");
  auto files = read_ui_folder(dir / "ui");
  ASSERT_TRUE(files.has_value()) << files.error().message;
  std::vector<std::string> keys;
  for (const SourceFile& file : *files) keys.push_back(file.key);
  // Three real files give six keys, since a file gets a key for each path that reaches it.
  // `/alias/app.js` passes through both links. The comparison also fixes the order of the keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/alias/app.js", "/alias/index.html", "/app.js",
                                      "/index.html", "/studio/app.js", "/studio/index.html"}));
}

TEST(Assetgen, TwoRunsGiveTheSameBytesAndAThirdTouchesNothing) {
  TempDir dir;
  make_ui(dir / "ui");
  write_file(dir / "ui" / "logo.png", std::string(5000, '\x7f'));
  write_file(dir / "ui" / "copy.png", std::string(5000, '\x7f'));
  // Must stop the test on failure: read_file gives an empty string for a missing file, so two
  // absent outputs would compare as equal.
  ASSERT_EQ(run_assetgen(dir / "ui", dir / "one").status, 0);
  ASSERT_EQ(run_assetgen(dir / "ui", dir / "two").status, 0);
  // asset_blob.S is left out because it holds the path of its own output folder, which differs
  // between the two runs.
  for (const char* name : {"asset_blob.bin", "asset_table.cpp"}) {
    EXPECT_EQ(read_file(dir / "one" / name), read_file(dir / "two" / name)) << name;
  }
  EXPECT_NE(read_file(dir / "one" / "asset_blob.S")
                .find(".incbin \"" + (dir / "one" / "asset_blob.bin").string()),
            std::string::npos);

  const auto before = fs::last_write_time(dir / "one" / "asset_table.cpp");
  // Backdate the outputs, so that a rewrite within the clock's resolution
  // would still show.
  const auto past = before - std::chrono::hours(1);
  for (const char* name : {"asset_blob.bin", "asset_blob.S", "asset_table.cpp"}) {
    fs::last_write_time(dir / "one" / name, past);
  }
  ASSERT_EQ(run_assetgen(dir / "ui", dir / "one").status, 0);
  for (const char* name : {"asset_blob.bin", "asset_blob.S", "asset_table.cpp"}) {
    EXPECT_EQ(fs::last_write_time(dir / "one" / name), past) << name;
  }

  // New content must reach the blob, which shows that the run before left the outputs alone
  // because nothing had changed, not merely because they existed.
  write_file(dir / "ui" / "app.js", "app(2)");
  ASSERT_EQ(run_assetgen(dir / "ui", dir / "one").status, 0);
  EXPECT_NE(fs::last_write_time(dir / "one" / "asset_blob.bin"), past);
  EXPECT_EQ(fs::last_write_time(dir / "one" / "asset_blob.S"), past);  // the path did not change
}

TEST(Assetgen, GeneratedSourceEmbedsTheLayout) {
  auto table = build_table({{"/index.html", "x"}, {"/a.js", "y"}, {"/b.js", "y"}}, {.quality = 1});
  ASSERT_TRUE(table.has_value());
  const std::string source = render_table_source(*table);
  EXPECT_NE(source.find("constinit const AssetEntry kAssets[]"), std::string::npos);
  // The declared array length must equal the size of the blob that was built.
  EXPECT_NE(source.find("extern \"C\" const std::uint8_t vk_asset_blob[" +
                        std::to_string(table->blob.size()) + "]"),
            std::string::npos);
  // The two identical scripts point at one stream.
  EXPECT_EQ(table->assets.size(), 3U);
  std::vector<std::size_t> offsets;
  for (const StoredAsset& asset : table->assets) offsets.push_back(asset.offset);
  // Sorting puts equal offsets side by side, so two comparisons find a shared one wherever the
  // page's own stream lies.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_TRUE(offsets[0] == offsets[1] || offsets[1] == offsets[2]);
}

// Calls build_table directly with a key that lacks its leading slash, one key given twice with
// different contents, a quality of 12, and a window of 9.
TEST(Assetgen, RefusesBadKeysAndOptions) {
  EXPECT_FALSE(build_table({{"index.html", "x"}}, {}).has_value());
  EXPECT_FALSE(build_table({{"/a", "x"}, {"/a", "y"}}, {}).has_value());
  EXPECT_FALSE(build_table({{"/a", "x"}}, {.quality = 12}).has_value());
  EXPECT_FALSE(build_table({{"/a", "x"}}, {.quality = 5, .window = 9}).has_value());
}

}  // namespace
}  // namespace vk::assetgen
