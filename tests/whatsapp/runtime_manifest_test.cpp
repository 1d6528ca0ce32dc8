/*
 * Checks how an installed connector runtime is verified before use, mostly by breaking one thing
 * in a valid install and expecting kNoRuntime. Each row of the install table gets its own
 * RuntimeFixture, changes it on disk and hands its folders to verify_connector_runtime through
 * `host()`. The later tests take up the paths that come back, repeated calls and a lacking
 * resource folder. The last ones call the parts directly: path containment, joining of the browser
 * path, file digests and manifest parsing.
 */
#include "whatsapp/runtime_manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime_fixture.hpp"

namespace vk::whatsapp {
namespace {

using testing::FolderBridgeHost;
using testing::manifest_array;
using testing::manifest_object;
using testing::ManifestMember;
using testing::RuntimeFixture;
using testing::with_member;
namespace fs = std::filesystem;

// The parameter is unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Adds quotes without escaping, which is enough for the digests and pinned words passed to it.
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Moves the connector folder to `target` and leaves a link to it in its place.
void link_connector_folder_to(const RuntimeFixture& f, const fs::path& target) {
  // rename does not create missing parents, so the target's parent must exist first; the link can
  // be made only once the rename has freed the old name.
  fs::create_directories(target.parent_path());
  fs::rename(f.connector_folder(), target);
  fs::create_directory_symlink(target, f.connector_folder());
}

// One row of the install table. `change` runs on a fresh, valid install, so whatever it alters is
// the only reason for a refusal.
struct InstallCase {
  std::string label;
  std::function<void(RuntimeFixture&)> change;
  bool accepted;
};

std::vector<InstallCase> install_cases() {
  const auto write = [](std::function<std::string(const RuntimeFixture&)> text) {
    // The manifest text is built when the row runs, not when the table is made, because
    // `members()` reads the digest of the browser in that row's own fixture. `text` is captured by
    // copy since the closure outlives this function.
    return [text](RuntimeFixture& f) { f.write_manifest(text(f)); };
  };
  // Replaces one value and keeps the other eleven valid. `value` is raw JSON, so texts bring their
  // own quotes. A misspelt key would change nothing, and a row expecting refusal would then fail
  // as accepted.
  const auto member = [write](std::string key, std::string value) {
    return write([key, value](const RuntimeFixture& f) {
      return manifest_object(with_member(f.members(), key, value));
    });
  };
  // Trailing spaces leave the JSON value as it is, so only the byte count can decide between
  // 65,536 and 65,537. `size` must be no smaller than the manifest, or the subtraction wraps
  // around.
  const auto padded = [](const RuntimeFixture& f, std::size_t size) {
    std::string text = manifest_object(f.members());
    return text + std::string(size - text.size(), ' ');
  };
  // Rows run from the manifest's size and form over its values to the files on disk. Pinned texts
  // are compared as written: a relative browser path with an extra "./" is refused although it
  // leads to the same executable, and so are capabilities in another order.
  return {
      {"as installed", [](RuntimeFixture&) {}, true},
      // Manifest size.
      {"65,536 bytes padded with spaces",
       write([padded](const RuntimeFixture& f) { return padded(f, 65'536); }), true},
      {"65,537 bytes", write([padded](const RuntimeFixture& f) { return padded(f, 65'537); }),
       false},
      // Forms.
      {"array of the 12 values",
       write([](const RuntimeFixture& f) { return manifest_array(f.members()); }), true},
      {"array of 11 values", write([](const RuntimeFixture& f) {
         // Drops `architecture`, the last value. The array form goes by position and has no keys,
         // so its length must be exactly 12.
         auto members = f.members();
         members.pop_back();
         return manifest_array(members);
       }),
       false},
      {"array of 13 values", write([](const RuntimeFixture& f) {
         auto members = f.members();
         members.push_back({"extra", "\"x64\""});
         return manifest_array(members);
       }),
       false},
      {"keys in reverse order", write([](const RuntimeFixture& f) {
         // In the object form the keys name the values, so their order does not matter, unlike in
         // the array form.
         auto members = f.members();
         std::reverse(members.begin(), members.end());
         return manifest_object(members);
       }),
       true},
      {"a 13th key", write([](const RuntimeFixture& f) {
         auto members = f.members();
         members.push_back({"comment", "\"\""});
         return manifest_object(members);
       }),
       false},
      {"a missing key", write([](const RuntimeFixture& f) {
         // Index 5 is `browserRevision`; the eleven members that remain are valid.
         auto members = f.members();
         members.erase(members.begin() + 5);
         return manifest_object(members);
       }),
       false},
      {"platform twice with one value", write([](const RuntimeFixture& f) {
         // The second `platform` repeats the same valid value, so the repeated key itself is the
         // reason for refusal, not a conflict between values.
         auto members = f.members();
         members.push_back({"platform", json_text(kPinnedPlatform)});
         return manifest_object(members);
       }),
       false},
      {"trailing newlines",
       write([](const RuntimeFixture& f) { return manifest_object(f.members()) + "\n\r\n\n"; }),
       true},
      {"a byte-order mark",
       write([](const RuntimeFixture& f) { return "\xEF\xBB\xBF" + manifest_object(f.members()); }),
       false},
      {"a second value",
       write([](const RuntimeFixture& f) { return manifest_object(f.members()) + "\n{}"; }), false},
      {"not JSON", write([](const RuntimeFixture&) { return "protocolVersion=1"; }), false},
      {"a JSON string", write([](const RuntimeFixture&) { return "\"runtime\""; }), false},
      // Value types and pins.
      {"protocolVersion 1.0", member("protocolVersion", "1.0"), false},
      {"protocolVersion -1", member("protocolVersion", "-1"), false},
      {"protocolVersion \"1\"", member("protocolVersion", "\"1\""), false},
      {"protocolVersion 2", member("protocolVersion", "2"), false},
      {"connectorVersion other", member("connectorVersion", "\"0.1.0-rc\""), false},
      {"whatsappWebJsVersion other", member("whatsappWebJsVersion", "\"1.34.8\""), false},
      {"puppeteerVersion other", member("puppeteerVersion", "\"24.38\""), false},
      {"puppeteerVersion null", member("puppeteerVersion", "null"), false},
      {"browserRevision as a number", member("browserRevision", "1582197"), false},
      {"browserVersion other", member("browserVersion", "\" 146.0.7680.31\""), false},
      {"platform other", member("platform", "\"linux\""), false},
      {"architecture in capitals", member("architecture", "\"X64\""), false},
      {"capabilities permuted",
       member(
           "capabilities",
           R"(["qr_pairing","paged_sync","ordered_send","live_message_deltas","profile_erasure"])"),
       false},
      {"a sixth capability",
       member("capabilities", R"(["qr_pairing","paged_sync","live_message_deltas",)"
                              R"("ordered_send","profile_erasure","voice"])"),
       false},
      {"capabilities not texts", member("capabilities", "[1,2,3,4,5]"), false},
      {"archive digest in upper case",
       member("browserArchiveSha256", json_text(upper(std::string(kPinnedBrowserArchiveSha256)))),
       false},
      {"executable digest in upper case",
       [](RuntimeFixture& f) {
         // Accepted, unlike the archive digest in upper case above: the archive digest must equal
         // a pinned text, while this one is matched against the file's digest without regard to
         // case.
         const auto digest = sha256_hex(std::string(testing::kFakeBrowserBytes));
         f.write_manifest(manifest_object(
             with_member(f.members(), "browserExecutableSha256", json_text(upper(digest)))));
       },
       true},
      {"executable digest of 63 digits",
       [](RuntimeFixture& f) {
         // Dropping the first digit leaves 63 of 64, so a comparison of endings alone would still
         // match.
         const auto digest = sha256_hex(std::string(testing::kFakeBrowserBytes));
         f.write_manifest(manifest_object(
             with_member(f.members(), "browserExecutableSha256", json_text(digest.substr(1)))));
       },
       false},
      {"executable digest holding g",
       [](RuntimeFixture& f) {
         auto digest = sha256_hex(std::string(testing::kFakeBrowserBytes));
         // The length stays 64, and `g` is the first letter past the hexadecimal digits.
         digest[10] = 'g';
         f.write_manifest(manifest_object(
             with_member(f.members(), "browserExecutableSha256", json_text(digest))));
       },
       false},
      {"executable digest of another file",
       member("browserExecutableSha256", json_text(sha256_hex(std::string_view("other")))), false},
      {"relative browser path other",
       member("relativeBrowserExecutable", R"("../whatsapp-browser/chrome-win64/./chrome.exe")"),
       false},
      // Files and folders.
      {"no index.mjs", [](RuntimeFixture& f) { fs::remove(f.entry_script()); }, false},
      {"no runtime.json", [](RuntimeFixture& f) { fs::remove(f.manifest_path()); }, false},
      {"runtime.json a folder",
       [](RuntimeFixture& f) {
         // The file must go first, since a folder cannot be created under a name a file holds.
         fs::remove(f.manifest_path());
         fs::create_directory(f.manifest_path());
       },
       false},
      {"no browser", [](RuntimeFixture& f) { fs::remove(f.browser_path()); }, false},
      {"browser changed by one byte",
       [](RuntimeFixture& f) {
         std::string bytes(testing::kFakeBrowserBytes);
         // The final newline becomes `!`, so the size stays the same and only the digest can show
         // the change. `write_browser` leaves the manifest naming the earlier digest.
         bytes.back() = '!';
         f.write_browser(bytes);
       },
       false},
      // A sibling, so that the browser path still leads to the browser.
      {"connector folder linking inside R",
       [](RuntimeFixture& f) {
         link_connector_folder_to(f, f.resource_root() / "resources/whatsapp-connector-0.1.0");
       },
       true},
      {"connector folder linking outside R",
       [](RuntimeFixture& f) { link_connector_folder_to(f, f.temp_folder() / "outside"); }, false},
      {"index.mjs linking outside R",
       [](RuntimeFixture& f) {
         // The script's content is unchanged and still reachable by its usual path; the refusal
         // comes from where the link ends.
         fs::rename(f.entry_script(), f.temp_folder() / "index.mjs");
         fs::create_symlink(f.temp_folder() / "index.mjs", f.entry_script());
       },
       false},
      {"browser linking inside R",
       [](RuntimeFixture& f) {
         // A link as such is no reason for refusal. The target lies inside R and its bytes still
         // match the digest.
         fs::rename(f.browser_path(), f.resource_root() / "chrome.bin");
         fs::create_symlink(f.resource_root() / "chrome.bin", f.browser_path());
       },
       true},
      {"browser linking outside R",
       [](RuntimeFixture& f) {
         // The same move as in the row before, but the target is one folder up, outside R, so a
         // matching digest does not help.
         fs::rename(f.browser_path(), f.temp_folder() / "chrome.bin");
         fs::create_symlink(f.temp_folder() / "chrome.bin", f.browser_path());
       },
       false},
      {"connector folder linking to R itself",
       [](RuntimeFixture& f) {
         // The folder is removed to free its name for the link. The link resolves to R, and the
         // root does not count as lying inside itself.
         fs::remove_all(f.connector_folder());
         fs::create_directory_symlink(f.resource_root(), f.connector_folder());
       },
       false},
  };
}

TEST(VerifyConnectorRuntime, InstallTable) {
  for (const InstallCase& c : install_cases()) {
    // A fresh install for each row, so that one row's change cannot reach the next.
    RuntimeFixture f;
    c.change(f);
    const auto paths = verify_connector_runtime(f.host());
    if (c.accepted) {
      EXPECT_TRUE(paths.has_value()) << c.label;
    } else if (paths.has_value()) {
      ADD_FAILURE() << "accepted: " << c.label;
    } else {
      // Whatever was wrong with the install, the caller gets the same error.
      EXPECT_EQ(paths.error(), kNoRuntime) << c.label;
    }
  }
}

// Checks two things the table cannot: that the paths given back have links resolved, and which
// folder the browser path starts from.
TEST(VerifyConnectorRuntime, GivesCanonicalPaths) {
  RuntimeFixture f;
  link_connector_folder_to(f, f.resource_root() / "resources/connector-0.1.0");
  const auto paths = verify_connector_runtime(f.host());
  ASSERT_TRUE(paths.has_value());
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its canonical form too.
  const fs::path r = fs::canonical(f.resource_root());
  EXPECT_EQ(paths->resource_root, r);
  EXPECT_EQ(paths->connector_folder, r / "resources/connector-0.1.0");
  EXPECT_EQ(paths->entry_script, r / "resources/connector-0.1.0/index.mjs");
  EXPECT_EQ(paths->manifest, r / "resources/connector-0.1.0/runtime.json");
  EXPECT_EQ(paths->browser_executable, r / "resources/whatsapp-browser/chrome-win64/chrome.exe");
  // The browser path is joined onto the resolved connector folder, so its
  // ".." leaves the folder the link led to.
  RuntimeFixture moved;
  // The connector now sits in R/elsewhere/connector, and its sibling there is not the usual
  // browser folder.
  const fs::path target = moved.resource_root() / "elsewhere" / "connector";
  link_connector_folder_to(moved, target);
  fs::create_directories(target.parent_path() / "whatsapp-browser/chrome-win64");
  // Moving the browser leaves nothing at the usual place. Joining onto the folder's unresolved
  // name would look there and be refused, so acceptance shows that the link was resolved before
  // the join.
  fs::rename(moved.browser_path(),
             target.parent_path() / "whatsapp-browser/chrome-win64/chrome.exe");
  const auto joined = verify_connector_runtime(moved.host());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->browser_executable, fs::canonical(moved.resource_root()) /
                                            "elsewhere/whatsapp-browser/chrome-win64/chrome.exe");
}

// Accept, refuse, accept on one install: neither outcome may be remembered, because the files can
// change between two calls.
TEST(VerifyConnectorRuntime, ChecksAgainAtEveryCall) {
  RuntimeFixture f;
  ASSERT_TRUE(verify_connector_runtime(f.host()).has_value());
  std::string bytes(testing::kFakeBrowserBytes);
  // Only the first byte differs, `N` for `M`, and the size stays the same.
  bytes[0] = 'N';
  f.write_browser(bytes);
  EXPECT_EQ(verify_connector_runtime(f.host()).error(), kNoRuntime);
  f.write_browser(testing::kFakeBrowserBytes);
  EXPECT_TRUE(verify_connector_runtime(f.host()).has_value());
}

// A host that knows no resource folder and one that names a missing folder are refused with the
// same error, not by an exception.
TEST(VerifyConnectorRuntime, NeedsTheResourceFolder) {
  RuntimeFixture f;
  EXPECT_EQ(verify_connector_runtime(FolderBridgeHost(std::nullopt, f.app_data_folder())).error(),
            kNoRuntime);
  EXPECT_EQ(
      verify_connector_runtime(FolderBridgeHost(f.temp_folder() / "absent", std::nullopt)).error(),
      kNoRuntime);
}

// Containment has to go by whole path components. `install-other` begins with the same letters as
// the root `install`, so a comparison of plain text prefixes would wrongly let its file in.
TEST(CanonicalPathInside, RefusesTheRootItselfAndPrefixSiblings) {
  RuntimeFixture f;
  const fs::path r = f.resource_root();
  fs::create_directory(f.temp_folder() / "install-other");
  vk::testing::write_file(f.temp_folder() / "install-other/file", "x");
  EXPECT_EQ(canonical_path_inside(r, r / "resources").value_or(""), fs::canonical(r / "resources"));
  // Written as a path below the root, this resolves to the root itself and is refused like the
  // root given directly.
  EXPECT_EQ(canonical_path_inside(r, r / "resources/..").error(), kNoRuntime);
  EXPECT_EQ(canonical_path_inside(r, r).error(), kNoRuntime);
  EXPECT_EQ(canonical_path_inside(r, r / "../install-other/file").error(), kNoRuntime);
  // A missing path cannot be resolved, and neither can a missing root in the next check; both give
  // the error.
  EXPECT_EQ(canonical_path_inside(r, r / "absent").error(), kNoRuntime);
  EXPECT_EQ(canonical_path_inside(f.temp_folder() / "absent", r / "resources").error(), kNoRuntime);
}

// Joins by text alone: none of these paths has to exist. Climbing out to "/" is allowed at this
// step, since containment is checked separately by canonical_path_inside.
TEST(JoinRelativeBrowserPath, NormalisesLexically) {
  struct Case {
    // A std::string and not a C string, because one row holds a zero byte.
    std::string relative;
    const char* joined;  // nullptr: refused
  };
  // "./a/../b" drops both the dot and the `a` that ".." cancels. Refused are an empty path, an
  // absolute one, one ending in a slash and one with a zero byte; that last row gives the length
  // 3, without which the string would end at "a".
  const std::vector<Case> cases = {
      {std::string(kPinnedRelativeBrowserExecutable),
       "/r/resources/whatsapp-browser/chrome-win64/chrome.exe"},
      {"./a/../b", "/r/resources/whatsapp-connector/b"},
      {"../../..", "/"},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"a/", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    const auto joined = join_relative_browser_path("/r/resources/whatsapp-connector", c.relative);
    if (c.joined == nullptr) {
      ASSERT_FALSE(joined.has_value()) << c.relative;
      EXPECT_EQ(joined.error(), kNoRuntime) << c.relative;
    } else {
      // A refusal would show as "<refused>" in the failure instead of ending the test.
      EXPECT_EQ(joined.value_or("<refused>"), fs::path(c.joined)) << c.relative;
    }
  }
}

TEST(Sha256FileHex, StreamsTheFile) {
  RuntimeFixture f;
  // Larger than the buffer, and not a multiple of it.
  std::string bytes(65'536 * 2 + 17, 'x');
  // 251 does not divide 65,536, so the pattern is shifted from one block to the next: byte 65,536
  // is 25, not 0. A block that was skipped, repeated or swapped would therefore change the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  vk::testing::write_file(f.temp_folder() / "big", bytes);
  EXPECT_EQ(sha256_file_hex(f.temp_folder() / "big").value_or(""), sha256_hex(bytes));
  // The expected value is the known SHA-256 of no bytes, so this check does not lean on
  // sha256_hex.
  vk::testing::write_file(f.temp_folder() / "empty", "");
  EXPECT_EQ(sha256_file_hex(f.temp_folder() / "empty").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(f.temp_folder() / "absent").error(), kNoRuntime);
  // A folder exists but has no bytes to read, and gives the same error as a missing file.
  EXPECT_EQ(sha256_file_hex(f.temp_folder()).error(), kNoRuntime);
}

// Sends the same members through both manifest forms, which must give equal records.
TEST(ParseRuntimeManifest, ReadsEveryField) {
  // 64 times `A` has the form of a digest but is not that of the fixture's browser: parsing
  // compares it with no file.
  const auto members = testing::pinned_manifest_members(std::string(64, 'A'));
  const auto from_object = parse_runtime_manifest(manifest_object(members));
  const auto from_array = parse_runtime_manifest(manifest_array(members));
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(from_object->protocol_version, 1u);
  EXPECT_EQ(from_object->capabilities.size(), 5u);
  // Parsing keeps the capitals; it does not turn the digest into lower case.
  EXPECT_EQ(from_object->browser_executable_sha256, std::string(64, 'A'));
  EXPECT_EQ(from_object->architecture, "x64");
  // Passes despite the made-up executable digest, which is not among the pins and is compared with
  // the browser file only in the full verification.
  EXPECT_TRUE(check_runtime_pins(*from_object).has_value());
}

}  // namespace
}  // namespace vk::whatsapp
