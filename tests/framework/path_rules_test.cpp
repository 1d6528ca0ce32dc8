// The path text operations on each platform's rules, as tables. Both rule
// sets are pure text, so both run on every build machine.
#include "framework/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::framework {
namespace {

// One input with the answers five functions must give for it. Each answer is worked out from the
// raw path, not from the normalized one: for "/a//b/./c/../d/" the dirname stays "/a//b/./c/..",
// doubled slash and dots included.
struct OneCase {
  PathRules rules;
  std::string path;
  // A trailing separator survives, so "a/b/../../" gives "./" while "a/b/../.." gives ".". Under
  // Windows rules forward slashes come out as backslashes.
  std::string normalized;
  // A path with no folder part gives ".", and a root gives itself back as typed. "//server/share/"
  // keeps its last slash because that slash belongs to the root.
  std::string dirname;
  std::string basename;
  // Runs from the last dot of the final name, dot included, so "a." gives ".". A leading dot
  // starts no extension, and dots in folder names don't count.
  std::string extname;
  // On Windows this turns on the root, not the drive: "\\a\\b\\" is absolute without a drive,
  // while "C:a\\b" has a drive and is not.
  bool absolute;
};

constexpr auto P = PathRules::Posix;
constexpr auto W = PathRules::Windows;

// Rows are filled by position, and four neighbouring fields are strings, so two swapped values
// still compile. In "c:\\a\\..\\..\\b" the first ".." removes "a" and the second stops at the
// root, leaving "c:\\b".
const std::vector<OneCase> kOneCases = {
    // rules, path, normalize, dirname, basename, extname, is_absolute
    {P, "", ".", ".", "", "", false},
    {P, "/", "/", "/", "", "", true},
    {P, "//", "/", "//", "", "", true},
    {P, "/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt", true},
    {P, "/a//b/./c/../d/", "/a/b/d/", "/a//b/./c/..", "d", "", true},
    {P, "a/b/../..", ".", "a/b/..", "..", "", false},
    {P, "a/b/../../", "./", "a/b/..", "..", "", false},
    {P, "../../x", "../../x", "../..", "x", "", false},
    {P, "/../x", "/x", "/..", "x", "", true},
    {P, "./", "./", ".", ".", "", false},
    {P, "file", "file", ".", "file", "", false},
    {P, ".profile", ".profile", ".", ".profile", "", false},
    {P, "a.tar.gz", "a.tar.gz", ".", "a.tar.gz", ".gz", false},
    {P, "a.", "a.", ".", "a.", ".", false},
    {P, "dir.d/file", "dir.d/file", "dir.d", "file", "", false},
    // A backslash is an ordinary character on Posix.
    {P, "a\\b", "a\\b", ".", "a\\b", "", false},
    {P, "C:\\x", "C:\\x", ".", "C:\\x", "", false},

    {W, "", ".", ".", "", "", false},
    {W, "C:\\", "C:\\", "C:\\", "", "", true},
    {W, "C:/a/b.txt", "C:\\a\\b.txt", "C:/a", "b.txt", ".txt", true},
    {W, "c:\\a\\..\\..\\b", "c:\\b", "c:\\a\\..\\..", "b", "", true},
    {W, "C:", "C:.", "C:", "", "", false},
    {W, "C:a\\b", "C:a\\b", "C:a", "b", "", false},
    {W, "C:..\\a", "C:..\\a", "C:..", "a", "", false},
    {W, "\\a\\b\\", "\\a\\b\\", "\\a", "b", "", true},
    {W, "/a/./b", "\\a\\b", "/a/.", "b", "", true},
    {W, "\\\\server\\share", "\\\\server\\share\\", "\\\\server\\share", "", "", true},
    {W, "\\\\server\\share\\dir\\..\\..\\f.js", "\\\\server\\share\\f.js",
     "\\\\server\\share\\dir\\..\\..", "f.js", ".js", true},
    {W, "//server/share/x", "\\\\server\\share\\x", "//server/share/", "x", "", true},
    {W, "a\\..\\..\\b", "..\\b", "a\\..\\..", "b", "", false},
    {W, "a/b\\c", "a\\b\\c", "a/b", "c", "", false},
    {W, "a\\", "a\\", ".", "a", "", false},
    {W, "..", "..", ".", "..", "", false},
    // A relative path never comes out naming a drive.
    {W, "a/../C:/x", ".\\C:\\x", "a/../C:", "x", "", false},
    {W, "x\\..\\C:\\..\\..", "..", "x\\..\\C:\\..", "..", "", false},
    // The guard goes when the drive-like segment does, or normalizing again would drop it.
    {W, "a/../C:x/../cx", "cx", "a/../C:x/..", "cx", "", false},
};

TEST(PathRules, OnePathOperationsFollowEachPlatformsRules) {
  for (const OneCase& c : kOneCases) {
    // The rule set is part of the trace because the empty path appears under both.
    SCOPED_TRACE((c.rules == P ? "posix " : "windows ") + c.path);
    EXPECT_EQ(path_normalize(c.path, c.rules), c.normalized);
    EXPECT_EQ(path_dirname(c.path, c.rules), c.dirname);
    EXPECT_EQ(path_basename(c.path, "", c.rules), c.basename);
    EXPECT_EQ(path_extname(c.path, c.rules), c.extname);
    EXPECT_EQ(path_is_absolute(c.path, c.rules), c.absolute);
  }
}

// The suffix is compared case-sensitively, after trailing separators are dropped, and needs no
// dot: "html" cut from "index.html" leaves "index.". A name equal to the suffix stays whole.
TEST(PathRules, BasenameCutsASuffixOnlyFromALongerName) {
  struct Case {
    PathRules rules;
    std::string path, suffix, expected;
  };
  const std::vector<Case> cases = {
      {P, "/a/index.html", ".html", "index"},     {P, "/a/.html", ".html", ".html"},
      {P, "/a/index.html/", ".html", "index"},    {P, "/a/index.html", "html", "index."},
      {P, "/a/index.html", ".htm", "index.html"}, {W, "C:\\a\\b.JS", ".js", "b.JS"},
      {W, "C:\\a\\b.js\\", ".js", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.suffix);
    EXPECT_EQ(path_basename(c.path, c.suffix, c.rules), c.expected);
  }
}

// Unlike resolve, a later absolute part does not start over: "a" and "/b" give "a/b". Dots are
// worked out after joining, so "/a", "b", "../c" become "/a/b/../c" and then "/a/c".
TEST(PathRules, JoinSkipsEmptyPartsAndNormalizes) {
  struct Case {
    PathRules rules;
    std::vector<std::string> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {P, {}, "."},
      {P, {"", ""}, "."},
      {P, {"/a", "b", "../c"}, "/a/c"},
      {P, {"a", "/b"}, "a/b"},
      {P, {"a/", "", "b/"}, "a/b/"},
      {P, {"..", "..", "x"}, "../../x"},
      {W, {"C:\\a", "b/c", ".."}, "C:\\a\\b"},
      {W, {"\\\\server", "share", "x"}, "\\\\server\\share\\x"},
      {W, {"a", "C:\\b"}, "a\\C:\\b"},
      {W, {"", "a"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(path_join(c.parts, c.rules), c.expected);
  }
}

// Trailing separators are dropped unless they belong to the root, and ".." cannot climb above it.
// On Windows the root and the drive may come from different parts: "\\x" supplies the root, then
// "D:\\a" only the drive, giving "D:\\x".
TEST(PathRules, ResolveTakesPartsRightToLeftUntilAbsolute) {
  struct Case {
    PathRules rules;
    std::vector<std::string> parts;
    // Consulted only when the parts run out before the path is absolute: "/z", "w" never reaches
    // "/cwd". With "D:\\root", "C:rel" the drive is already C, so the D part is passed over and
    // "C:\\work" completes the path.
    std::string current;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {P, {}, "/home/u", "/home/u"},
      {P, {"a", "b/"}, "/home/u", "/home/u/a/b"},
      {P, {"/x", "y", "/z", "w"}, "/cwd", "/z/w"},
      {P, {"/x", "", "../.."}, "/cwd", "/"},
      {P, {"../../../.."}, "/a/b", "/"},
      {P, {"."}, "/a/b/", "/a/b"},
      {W, {}, "C:\\work", "C:\\work"},
      {W, {"a", "..\\b"}, "C:\\work", "C:\\work\\b"},
      {W, {"\\x"}, "C:\\work", "C:\\x"},
      {W, {"D:\\a", "\\x"}, "C:\\work", "D:\\x"},
      {W, {"c:a"}, "C:\\work", "c:\\work\\a"},
      // A drive-relative part on another drive than the current folder's
      // starts at that drive's root.
      {W, {"D:a"}, "C:\\work", "D:\\a"},
      {W, {"D:\\root", "C:rel"}, "C:\\work", "C:\\work\\rel"},
      {W, {"\\\\srv\\sh\\a", "..\\..\\.."}, "C:\\work", "\\\\srv\\sh\\"},
      {W, {"C:/a/", "b/"}, "D:\\", "C:\\a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(path_resolve(c.parts, c.current, c.rules), c.expected);
  }
}

}  // namespace
}  // namespace vk::framework
