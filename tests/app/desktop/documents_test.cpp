// The document folder: file names, atomic saves with their siblings, listings
// and the chart roster, driven through the router on a real temporary
// Documents folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_surface.hpp"
#include "app/desktop/documents.hpp"
#include "app/desktop/shell_services.hpp"
#include "app/desktop/user_files.hpp"
#include "common/utf8.hpp"
#include "framework/invoke.hpp"
#include "platform/opener.hpp"
#include "support/expected_printer.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Whether the file system at `folder` holds an entry named `name`: made (as
// a folder) and then listed under exactly that name.
bool folder_holds_name(const fs::path& folder, const fs::path& name) {
  const fs::path probe = folder / "name-probe";
  std::error_code error;
  if (!fs::create_directory(probe, error)) return false;
  bool held = false;
  if (fs::create_directory(probe / name, error)) {
    const fs::directory_iterator listed(probe, error);
    held = !error && listed != fs::directory_iterator() && listed->path().filename() == name;
  }
  fs::remove_all(probe, error);
  return held;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SanitizeFileName, MakesAStemThatStaysInItsFolder) {
  const std::string devanagari = repeat("\xE0\xA4\x95", 120);  // क, 3 bytes each
  struct Case {
    std::string name;
    std::string stem;
  } cases[] = {
      {"../Ravi", "_Ravi"},
      {"a:b?c\\d\"e/f", "a_b_c_d_e_f"},
      {"Asha Devi", "Asha Devi"},
      {"", "chart"},
      {"   ", "chart"},
      {"...", "chart"},
      {". .", " "},  // the dots go, the space they uncover stays
      {"  .x.  ", "x"},
      {"tab\there\nline", "tab_here_line"},
      {"non\xC2\xA0"
       "breaking",
       "non_breaking"},  // U+00A0 is white space, not a letter
      {"\xE2\x85\xA0\xC2\xB2\xD9\xA3", "\xE2\x85\xA0\xC2\xB2\xD9\xA3"},  // Nl, No, Nd kept
      {"emoji\xF0\x9F\x98\x80", "emoji_"},                               // one character, one "_"
      {"r\xC3\xA9sum\xC3\xA9-1_2.v", "r\xC3\xA9sum\xC3\xA9-1_2.v"},
      {repeat("a", 200), repeat("a", 120)},
  // Then cut so that "STEM.json.tmp" fits the system's name limit: on
  // Linux 246 bytes (82 of these letters), on Windows 246 UTF-16 units.
#ifdef _WIN32
      {devanagari, devanagari},
      {devanagari + "x", devanagari},
#else
      {devanagari, repeat("\xE0\xA4\x95", 82)},
      {devanagari + "x", repeat("\xE0\xA4\x95", 82)},
#endif
      {repeat("\xC3\xA9", 120), repeat("\xC3\xA9", 120)},  // 240 bytes: all kept
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.stem) << c.name;
}

TEST(SanitizeFileName, EachIllFormedSubsequenceBecomesOneUnderscore) {
  const struct {
    std::string name;
    std::string stem;
  } cases[] = {
      {"a\x80"
       "b",
       "a_b"},
      {"a\xE2\x82"
       "b",
       "a_b"},  // a truncated sequence is one
      {"a\xED\xA0\x80"
       "b",
       "a___b"},  // a surrogate: no valid prefix beyond its lead
      {"a\xF0\x9F\x98", "a_"},
      {"a\xC0\xAF"
       "b",
       "a__b"},  // an overlong "/"
      {"\xC2\xC2\xB2", "_\xC2\xB2"},
      {"\xF4\x90\x80\x80x", "____x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.stem) << c.name;
}

TEST(WriteFileAtomically, KeepsThePreviousVersionAsBackupAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "Asha.json";
  ASSERT_TRUE(write_file_atomically(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_FALSE(fs::exists(dir / "Asha.json.bak"));
  EXPECT_FALSE(fs::exists(dir / "Asha.json.tmp"));

  // A temporary left by an interrupted save is simply overwritten.
  write_file(dir / "Asha.json.tmp", "half");
  ASSERT_TRUE(write_file_atomically(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(read_file(dir / "Asha.json.bak"), "one");
  EXPECT_FALSE(fs::exists(dir / "Asha.json.tmp"));

  // A folder that cannot be written fails and leaves the file as it was.
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "x.json", "x"));
  EXPECT_FALSE(write_file_atomically(dir.path() / "..", "x"));
}

// The listing made piece by piece is the listing written whole: documents
// far longer than a slice, with escapes and characters of every length at
// the slices' edges, an empty one, and (for the roster) a chart head.
TEST(JsonDocumentList, IsTheListingWrittenWholeAndEndsEachPieceAtACharacter) {
  TempDir dir;
  std::string long_text;
  for (int i = 0; long_text.size() < (std::size_t{3} << 20) + 5; ++i) {
    long_text += i % 7 == 0 ? "\x01\"\\\n" : "a\u00e9\u20ac\U0001F600";
  }
  write_file(dir / "long.json", long_text);
  write_file(dir / "empty.json", "");
  write_file(dir / "head.json", R"({"input":{"schemaVersion":1},"meta":{},"extra":[1,2]})");
  write_file(dir / "other.txt", "left out");
  for (const bool roster : {false, true}) {
    nlohmann::ordered_json whole = nlohmann::ordered_json::array();
    for (std::string& text : list_json_documents(dir.path())) {
      whole.push_back(roster ? roster_entry(std::move(text)) : std::move(text));
    }
    ListingBudget budget;
    auto listed = json_document_list(dir.path(), roster, budget);
    ASSERT_TRUE(listed);
    auto stream = std::move(*listed);
    std::string joined;
    std::size_t pieces = 0;
    for (std::string piece = stream->next(); !piece.empty(); piece = stream->next()) {
      EXPECT_TRUE(is_valid_utf8(piece)) << "piece " << pieces;
      joined += piece;
      ++pieces;
    }
    EXPECT_EQ(joined, framework::write_compact(whole)) << roster;
    EXPECT_GE(pieces, 4U);  // never the whole long document in one piece
    EXPECT_TRUE(stream->next().empty());
  }
}

TEST(RosterEntry, StubsOnlyAQualifyingHead) {
  struct Case {
    std::string text;
    std::string entry;  // empty: the text itself
  } cases[] = {
      {R"({"meta":{"z":1,"a":[1.5,true]},"input":{"schemaVersion":2,"b":"x"},"chart":[1,2]})",
       R"({"input":{"b":"x","schemaVersion":2},"meta":{"a":[1.5,true],"z":1},"rosterStub":true})"},
      {R"([{"schemaVersion":1.5},{}])",
       R"({"input":{"schemaVersion":1.5},"meta":{},"rosterStub":true})"},
      {R"({"input":{"schemaVersion":"2"},"meta":{}})", ""},
      {R"({"input":{"schemaVersion":2},"meta":[]})", ""},
      {R"({"input":{"schemaVersion":null},"meta":{}})", ""},
      {R"({"input":{},"meta":{}})", ""},
      {R"({"input":{"schemaVersion":2}})", ""},
      {R"({"input":{"schemaVersion":2},"meta":{}} trailing)", ""},
      {R"({"input":{"schemaVersion":2},"meta":{},"input":{"schemaVersion":3}})", ""},
      {R"([{"schemaVersion":2},{},3])", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roster_entry(c.text), c.entry.empty() ? c.text : c.entry) << c.text;
  }
}

// A path is bytes on Linux and UTF-16 on Windows (where a narrow text would
// go through the ANSI code page): each is built in its own form, and what is
// not text (a byte that is not UTF-8, an unpaired surrogate) shows as U+FFFD.
TEST(PathText, ReplacesWhatIsNotText) {
#ifdef _WIN32
  EXPECT_EQ(path_text(fs::path(L"/a/b\u00E9")), "/a/b\xC3\xA9");
  EXPECT_EQ(path_text(fs::path(std::wstring{L'/', L'a', L'/', wchar_t{0xD800}, L'b'})),
            "/a/\xEF\xBF\xBD"
            "b");
#else
  EXPECT_EQ(path_text(fs::path("/a/b\xC3\xA9")), "/a/b\xC3\xA9");
  EXPECT_EQ(path_text(fs::path("/a/\xFF"
                               "b")),
            "/a/\xEF\xBF\xBD"
            "b");
#endif
}

using CallResult = Expected<std::string, std::string>;

class DocumentCommands : public ::testing::Test {
 protected:
  CallResult call(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                  std::optional<std::string> window = std::string("main")) {
    return framework::invoke(*app_, command, std::move(args), std::move(window));
  }
  // As UTF-8: the narrow form of a path is in the ANSI code page on Windows.
  static std::string quoted(const fs::path& path) {
    const std::u8string text = path.u8string();
    return nlohmann::json(std::string(text.begin(), text.end())).dump();
  }

  TempDir dir_;
  const fs::path root_ = dir_ / "Documents" / "Velkor Orvane";
  const fs::path charts_ = root_ / "Charts";
  const fs::path sessions_ = root_ / "ClientSessions";
  std::shared_ptr<platform::RecordingOpener> opener_ =
      std::make_shared<platform::RecordingOpener>();
  framework::CommandTable table_ = build_command_table();
  std::unique_ptr<framework::App> app_ = testing::make_test_app(table_, [this] {
    testing::TestAppOptions options;
    options.app_data = dir_ / "app";
    options.configure = [this](framework::Builder& builder) {
      builder.paths({dir_ / "app", dir_ / "Documents", std::nullopt});
      builder.manage(std::make_unique<ShellServices>(opener_));
    };
    return options;
  }());
};

TEST_F(DocumentCommands, FollowTheEdgeCasesOfTheFolder) {
  const std::string stub =
      R"({"input":{"schemaVersion":2},"meta":{"name":"Asha"},"rosterStub":true})";
  const std::string chart_v1 = R"({"input":{"schemaVersion":2},"meta":{"name":"Asha"},"x":1})";
  const std::string chart_v2 = R"({"input":{"schemaVersion":2},"meta":{"name":"Asha"},"x":2})";
  const std::string string_version = R"({"input":{"schemaVersion":"2"},"meta":{}})";
  struct Step {
    std::string command;
    nlohmann::json args;
    CallResult answer;
  } steps[] = {
      {"vk_paths",
       {},
       CallResult(nlohmann::ordered_json({{"root", root_.string()},
                                          {"charts", charts_.string()},
                                          {"reports", (root_ / "Reports").string()}})
                      .dump())},
      {"list_chart_files", {}, CallResult("[]")},
      {"save_chart_file",
       {{"name", "../Ravi"}, {"json", "{}"}},
       CallResult(quoted(charts_ / "_Ravi.json"))},
      {"save_chart_file",
       {{"name", "..."}, {"json", "dots"}},
       CallResult(quoted(charts_ / "chart.json"))},
      {"save_session_file",
       {{"name", "  "}, {"json", "spaces"}},
       CallResult(quoted(sessions_ / "chart.json"))},
      {"save_chart_file",
       {{"name", "Asha"}, {"json", chart_v1}},
       CallResult(quoted(charts_ / "Asha.json"))},
      {"save_chart_file",
       {{"name", "Asha"}, {"json", chart_v2}},
       CallResult(quoted(charts_ / "Asha.json"))},
      {"save_chart_file",
       {{"name", "Str"}, {"json", string_version}},
       CallResult(quoted(charts_ / "Str.json"))},
      {"list_session_files", {}, CallResult(R"(["spaces"])")},
      {"delete_chart_file", {{"name", "nobody"}}, CallResult("false")},
      {"delete_chart_file", {{"name", "../Ravi"}}, CallResult("true")},
      {"delete_session_file", {{"name", ""}}, CallResult("true")},
      {"list_session_files", {}, CallResult("[]")},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(call(step.command, step.args), step.answer)
        << step.command << " " << step.args.dump();
  }
  EXPECT_EQ(read_file(charts_ / "Asha.json"), chart_v2);
  EXPECT_EQ(read_file(charts_ / "Asha.json.bak"), chart_v1);
  EXPECT_FALSE(fs::exists(charts_ / "Asha.json.tmp"));
  EXPECT_FALSE(fs::exists(charts_ / "Str.json.bak"));
  EXPECT_FALSE(fs::exists(charts_ / "_Ravi.json"));

  // Never listed: siblings, other extensions, upper case, folders, a bare
  // ".json", bytes that are not UTF-8.
  write_file(charts_ / "notes.txt", "txt");
  write_file(charts_ / "UPPER.JSON", "upper");
  write_file(charts_ / ".json", "hidden");
  write_file(charts_ / "bad.json", "\xFF");
  fs::create_directory(charts_ / "x.json");
  auto listed = call("list_chart_files");
  ASSERT_TRUE(listed);
  auto texts = nlohmann::json::parse(*listed).get<std::vector<std::string>>();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"dots", string_version, chart_v2}));

  auto roster = call("list_chart_roster_files");
  ASSERT_TRUE(roster);
  auto entries = nlohmann::json::parse(*roster).get<std::vector<std::string>>();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"dots", string_version, stub}));

  // Deleting a name of which only the backup is left.
  fs::remove(charts_ / "Asha.json");
  EXPECT_EQ(call("delete_chart_file", {{"name", "Asha"}}), CallResult("true"));
  EXPECT_FALSE(fs::exists(charts_ / "Asha.json.bak"));
  EXPECT_EQ(call("delete_chart_file", {{"name", "Asha"}}), CallResult("false"));
}

// A save keeps only what a listing shows: a text over the documents' bound is
// refused (null, nothing written), and so is a save over a document too
// large to back up within that bound (it stays as it was).
TEST_F(DocumentCommands, ASavedDocumentIsAListedDocument) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::size_t text_bytes;
    std::size_t old_bytes;  // 0: no document of that name before
    bool saves;
  } cases[] = {
      {"60 MiB", 60 * kMiB, 0, true},
      {"exactly the bound", kMaxDocumentBytes, 0, true},
      {"a byte over the bound", kMaxDocumentBytes + 1, 0, false},
      {"70 MiB", 70 * kMiB, 0, false},
      {"over a document of the bound", 3, kMaxDocumentBytes, true},
      {"over a document of 65 MiB", 3, 65 * kMiB, false},
  };
  const auto entries = [this] {
    std::vector<std::pair<std::string, std::uintmax_t>> found;
    for (const auto& entry : fs::directory_iterator(sessions_)) {
      found.emplace_back(entry.path().filename().string(), entry.file_size());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  ASSERT_TRUE(call("vk_paths"));  // makes the folders
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sessions_);
    fs::create_directories(sessions_);
    write_file(sessions_ / "small.json", "small");
    if (c.old_bytes > 0) {
      write_file(sessions_ / "Big.json", "");
      fs::resize_file(sessions_ / "Big.json", c.old_bytes);
    }
    const auto before = entries();
    const std::string text(c.text_bytes, 'a');
    const auto saved = call("save_session_file", {{"name", "Big"}, {"json", text}});
    if (!c.saves) {
      EXPECT_EQ(saved, CallResult("null"));
      EXPECT_EQ(entries(), before);
      continue;
    }
    EXPECT_EQ(saved, CallResult(quoted(sessions_ / "Big.json")));
    const auto listed = call("list_session_files");
    ASSERT_TRUE(listed);
    auto texts = nlohmann::json::parse(*listed).get<std::vector<std::string>>();
    std::sort(texts.begin(), texts.end());
    EXPECT_TRUE(texts == (std::vector<std::string>{text, "small"}))
        << texts.size() << " documents listed";
    if (c.old_bytes > 0) {
      EXPECT_EQ(fs::file_size(sessions_ / "Big.json.bak"), c.old_bytes);
    }
  }
}

// Names of 120 letters of two, three and four bytes in UTF-8: each saves,
// lists and deletes, its stem cut (where it must be) so that the longest
// sibling's name fits the system's limit.
TEST_F(DocumentCommands, LongNonAsciiNamesSave) {
  struct Case {
    std::string letter;
    std::size_t kept;  // letters in the stem
  } cases[] = {
      {"\xC3\xA9", 120},  // é
#ifdef _WIN32
      {"\xE6\xBC\xA2", 120},      // 漢: one UTF-16 unit
      {"\xF0\x9D\x90\x80", 120},  // 𝐀: two UTF-16 units, 249 with ".json.tmp"
#else
      {"\xE6\xBC\xA2", 82},      // 246 bytes
      {"\xF0\x9D\x90\x80", 61},  // 244 bytes
#endif
  };
  std::string skipped;
  for (const Case& c : cases) {
    const std::string name = repeat(c.letter, 120);
    const std::string file_name = repeat(c.letter, c.kept) + ".json";
    const fs::path target =
        charts_ / fs::path(std::u8string(reinterpret_cast<const char8_t*>(file_name.data()),
                                         file_name.size()));
    // The rule is the system's (255 UTF-16 units on Windows); the file
    // system under the test may hold less. Wine keeps a Windows name as the
    // host's UTF-8 name, whose file systems take 255 bytes: 120 of these
    // letters and ".json.tmp" need 369 or 489, and Wine cuts such a name
    // to 255 bytes (so that the siblings collide) or refuses it.
    if (!folder_holds_name(dir_.path(), target.filename().native() + fs::path(".tmp").native())) {
      skipped += " " + std::to_string(c.letter.size()) + "-byte letters;";
      continue;
    }
    EXPECT_EQ(call("save_chart_file", {{"name", name}, {"json", "v1"}}), CallResult(quoted(target)))
        << c.letter;
    EXPECT_EQ(call("save_chart_file", {{"name", name}, {"json", "v2"}}), CallResult(quoted(target)))
        << c.letter;
    EXPECT_EQ(read_file(sibling_path(target, ".bak")), "v1");
    EXPECT_EQ(call("list_chart_files"), CallResult(R"(["v2"])")) << c.letter;
    EXPECT_EQ(call("delete_chart_file", {{"name", name}}), CallResult("true")) << c.letter;
    EXPECT_TRUE(fs::is_empty(charts_)) << c.letter;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "rows skipped, the other rows checked: the file system here cannot hold the "
                    "longest sibling's name (over 255 bytes as UTF-8) of the rows of"
                 << skipped;
  }
}

// Links planted to an outside folder, FIFOs with no writer, links to a
// device that never ends and sparse files over the limit, where documents
// and their siblings belong: nothing outside is written, nothing waits, and
// only regular files within the limit are listed. Windows has no FIFOs or
// devices of this kind; its links are junctions, which Wine 8 cannot make,
// so there the rows with links are skipped.
TEST_F(DocumentCommands, FilesThatAreNotWhatTheySeemAreNeitherFollowedNorWaitedOn) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "file", "precious");
  ASSERT_TRUE(call("vk_paths"));  // makes the folders
  const auto link = [](const fs::path& at, const fs::path& to) {
    return testing::make_link(to, at);
  };
#ifndef _WIN32
  const auto fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; };
#endif
  const auto save = [this](const char* command, const char* name, const char* text) {
    return call(command, {{"name", name}, {"json", text}});
  };

  struct Case {
    const char* what;
    // False when this system cannot plant it.
    std::function<bool(const fs::path& folder)> plant;
    bool saves;  // whether the second save succeeds
  } cases[] = {
      {"backup linked to an outside file",
       [&](const fs::path& f) { return link(f / "Asha.json.bak", outside / "file"); }, true},
      {"backup linked to a missing outside file",
       [&](const fs::path& f) { return link(f / "Asha.json.bak", outside / "new"); }, true},
      {"temporary linked to an outside file",
       [&](const fs::path& f) { return link(f / "Asha.json.tmp", outside / "file"); }, true},
      {"temporary linked to a missing outside file",
       [&](const fs::path& f) { return link(f / "Asha.json.tmp", outside / "new"); }, true},
      {"document linked to an outside file",
       [&](const fs::path& f) {
         fs::remove(f / "Asha.json");
         return link(f / "Asha.json", outside / "file");
       },
       true},
      {"temporary a folder",
       [&](const fs::path& f) { return fs::create_directory(f / "Asha.json.tmp"); }, false},
#ifndef _WIN32
      {"temporary a FIFO", [&](const fs::path& f) { return fifo(f / "Asha.json.tmp"); }, false},
      {"backup a FIFO", [&](const fs::path& f) { return fifo(f / "Asha.json.bak"); }, true},
#endif
  };
  std::string skipped;
  for (const auto& [command, folder] :
       {std::pair{"save_chart_file", charts_}, std::pair{"save_session_file", sessions_}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.what);
      ASSERT_EQ(save(command, "Asha", "one"), CallResult(quoted(folder / "Asha.json")));
      const bool planted = c.plant(folder);
      const bool document_was_regular =
          fs::is_regular_file(fs::symlink_status(folder / "Asha.json"));
      if (!planted) {
#ifndef _WIN32
        ADD_FAILURE() << "could not plant it";
#endif
        skipped += std::string(" ") + command + ": " + c.what + ";";
      } else if (c.saves) {
        EXPECT_EQ(save(command, "Asha", "two"), CallResult(quoted(folder / "Asha.json")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "Asha.json")));
        EXPECT_EQ(read_file(folder / "Asha.json"), "two");
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Asha.json.tmp")));
        if (document_was_regular) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "Asha.json.bak")));
          EXPECT_EQ(read_file(folder / "Asha.json.bak"), "one");
        }
      } else {
        EXPECT_EQ(save(command, "Asha", "two"), CallResult("null"));
        EXPECT_EQ(read_file(folder / "Asha.json"), "one");
      }
      EXPECT_EQ(read_file(outside / "file"), "precious");
      EXPECT_FALSE(fs::exists(outside / "new"));
      for (const char* name : {"Asha.json", "Asha.json.bak", "Asha.json.tmp"}) {
        std::error_code ignored;
        fs::remove(folder / name, ignored);
      }
    }
  }

  // Listings and the roster: only the regular file within the limit.
  for (const fs::path& folder : {charts_, sessions_}) {
    write_file(folder / "ok.json", "ok");
#ifndef _WIN32
    ASSERT_TRUE(fifo(folder / "fifo.json"));
    ASSERT_TRUE(link(folder / "zero.json", "/dev/zero"));
#endif
    if (!link(folder / "outside.json", outside / "file")) {
#ifndef _WIN32
      ADD_FAILURE() << "could not plant a listed link";
#endif
      skipped += " a listed link;";
    }
    write_file(folder / "sparse.json", "");
    fs::resize_file(folder / "sparse.json", kMaxDocumentBytes + 1);
  }
  EXPECT_EQ(call("list_chart_files"), CallResult(R"(["ok"])"));
  EXPECT_EQ(call("list_chart_roster_files"), CallResult(R"(["ok"])"));
  EXPECT_EQ(call("list_session_files"), CallResult(R"(["ok"])"));
  EXPECT_EQ(read_file(outside / "file"), "precious");
  if (!skipped.empty()) {
    GTEST_SKIP() << "rows skipped, the other rows checked: " << testing::kNoLinks << ":" << skipped;
  }
}

TEST_F(DocumentCommands, OpenTheChosenFolderAndRecreateDeletedOnes) {
  const struct {
    nlohmann::json args;
    fs::path folder;
  } cases[] = {
      {nlohmann::json::object(), root_},
      {{{"sub", nullptr}}, root_},
      {{{"sub", "charts"}}, charts_},
      {{{"sub", "Charts"}}, root_},
      {{{"sub", "reports"}}, root_ / "Reports"},
      {{{"sub", "sessions"}}, sessions_},
      {{{"sub", "../.."}}, root_},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_vk_folder", c.args, "call-1"), CallResult("true")) << c.args.dump();
    expected.push_back(c.folder.string());
  }
  EXPECT_EQ(opener_->opened(), expected);
  opener_->fail_with(platform::OpenFailure{ENOENT});
  EXPECT_EQ(call("open_vk_folder"), CallResult("false"));

  fs::remove_all(root_);
  EXPECT_EQ(call("list_chart_files"), CallResult("[]"));
  for (const char* folder : {"Charts", "Reports", "ClientSessions"}) {
    EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
  }
}

TEST(DocumentCommandsWithoutDocuments, AnswerNullFalseOrEmpty) {
  TempDir dir;
  auto table = build_command_table();
  testing::TestAppOptions options;
  options.configure = [&](framework::Builder& builder) {
    builder.paths({dir.path(), fs::path(), std::nullopt});
    builder.manage(std::make_unique<ShellServices>(std::make_shared<platform::RecordingOpener>()));
  };
  auto app = testing::make_test_app(table, std::move(options));
  const auto call = [&](std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return framework::invoke(*app, command, std::move(args), std::string("main"));
  };
  EXPECT_EQ(call("vk_paths"), CallResult("null"));
  EXPECT_EQ(call("open_vk_folder"), CallResult("false"));
  EXPECT_EQ(call("list_chart_roster_files"), CallResult("[]"));
  EXPECT_EQ(call("save_chart_file", {{"name", "a"}, {"json", "{}"}}), CallResult("null"));
  EXPECT_EQ(call("delete_session_file", {{"name", "a"}}), CallResult("false"));
}

}  // namespace
}  // namespace vk::app
