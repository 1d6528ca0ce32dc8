// The framework's query groups (path, window, webview, app listeners) through
// the IPC entry with the application's real access table, on the headless back
// end: every granted key is carried out, refusals stay as they were, and the
// answers follow the windows' settings and the operations they received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access_layer.hpp"
#include "framework/app.hpp"
#include "framework/builtin_groups.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/path_rules.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vk::framework {
namespace {

using Json = nlohmann::json;

// Starts a whole application on the headless back end for each fixture test and sends it commands
// as its pages would. A call goes through dispatch_ipc, where the access table may refuse it, then
// to the command, and its answer comes back through a promise into a Reply. The helpers ok() and
// error() sit on call() and turn that Reply into a parsed result or an error text. Effects that no
// answer shows, such as delivered events and toggled developer tools, are read from the back end's
// records, and these are complete only after run_pending() has worked off the queue.
struct Reply {
  bool ok = false;
  std::string json;
};

// Everything but the label keeps its WindowSettings default, so the windows below state just what
// the tests rely on.
WindowSettings window(std::string label) {
  WindowSettings settings;
  settings.label = std::move(label);
  return settings;
}

class BuiltinGroups : public ::testing::Test {
 protected:
  // The four windows differ on purpose: "main" has a fixed position, "call-1" is centred, hidden
  // and not resizable, and "call-2" reverses three default flags. Their devtools settings are on,
  // off and unset, the three cases the developer tools test needs. Changing a value here changes
  // expected answers further down.
  void SetUp() override {
    WindowSettings main = window("main");
    main.title = "Velkor";
    main.width = 800;
    main.height = 600;
    main.x = 100;
    main.y = 50;
    main.theme = Theme::Dark;
    main.devtools = true;
    WindowSettings call = window("call-1");
    call.width = 400;
    call.height = 300;
    call.center = true;
    call.resizable = false;
    call.visible = false;
    call.focus = false;
    call.devtools = false;
    WindowSettings plain = window("call-2");
    plain.always_on_top = true;
    plain.decorations = false;
    plain.closable = false;
    // A label that matches no window class of the access table.
    WindowSettings stray = window("main2");
    // The order matters: "main2" comes last and keeps the default focus setting, so it is the
    // focused window that the queries expect.
    build({main, call, plain, stray});
  }

  // The folder overrides point the application's data, documents and resources into the temporary
  // folder, so the path tests know the exact answers. The access hook has to be in the context
  // before build(). Running the queued work once after start() leaves the application settled
  // before a test makes its first call.
  void build(std::vector<WindowSettings> windows) {
    Builder builder;
    builder.backend(std::make_unique<HeadlessBackend>())
        .paths(PathResolver::Overrides{dir_ / "app-data", dir_ / "documents", dir_ / "resources"});
    FrameworkContext context;
    context.windows = std::move(windows);
    context.access = config::make_access_hook(config::build_access_layer("api.example.com"));
    app_ = builder.build(std::move(context));
    app_->start();
    app_->run_pending();
  }

  // The cast is unchecked and holds because build() installs a HeadlessBackend and nothing else.
  HeadlessBackend& backend() { return static_cast<HeadlessBackend&>(app_->backend()); }

  // A call from a page of the application in that window; answered at once
  // or after the queued work has run.
  // Commands that run off the main thread (the path group) answer from a
  // worker: waited for, bounded, while the queued work runs.
  Reply call(const std::string& label, const std::string& command, Json args = Json::object()) {
    // The promise is shared with the responder because the answer may arrive on a worker, even
    // after this function has given up waiting and returned; a local promise would be gone by
    // then. It takes one answer, and a second set_value() would throw.
    auto answered = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answered->get_future();
    app_->dispatch_ipc(IpcCall{command, Arguments(std::move(args)), label, label,
                               CallOrigin::local_page(), Responder([answered](Answer answer) {
                                 answered->set_value(Reply{answer.ok, std::move(answer.json)});
                               })});
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangBound;
    bool ready = false;
    // Both halves of the loop are needed: run_pending() carries out work queued for this thread,
    // while the wait lets a worker finish. The one millisecond also keeps the loop from spinning.
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      app_->run_pending();
      ready = reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }
    EXPECT_TRUE(ready) << command << " was not answered";
    // get() would block for good on an answer that never comes, so a timeout gives an empty Reply,
    // whose ok is false.
    return ready ? reply.get() : Reply{};
  }

  // The result of a call that must succeed, parsed.
  Json ok(const std::string& label, const std::string& command, Json args = Json::object()) {
    const Reply reply = call(label, command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << " from " << label << ": " << reply.json;
    // A failed call gives null so that the test can go on. Null is also the proper answer of
    // several commands, which is why the failure is recorded above and not left to the caller's
    // comparison.
    return reply.ok ? Json::parse(reply.json) : Json();
  }

  std::string error(const std::string& label, const std::string& command,
                    Json args = Json::object()) {
    const Reply reply = call(label, command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << " from " << label << ": " << reply.json;
    // An error travels as a JSON string, so parsing it takes off the quotes and escapes before the
    // texts are compared.
    return reply.ok ? std::string() : Json::parse(reply.json).get<std::string>();
  }

  // Declared before app_, so the application is destroyed first, while its folders still exist.
  testing::TempDir dir_;
  std::unique_ptr<App> app_;
};

bool in_group(std::string_view key, std::string_view group) {
  // The closing bar is part of the prefix, so a group matches by its whole name:
  // "plugin:webview|print" is in "webview" but would not be in "web".
  const std::string prefix = "plugin:" + std::string(group) + "|";
  return key.rfind(prefix, 0) == 0;
}

TEST_F(BuiltinGroups, EveryGrantedKeyOfTheQueryGroupsIsCarriedOutAndTheRestStayOut) {
  const auto layer = config::build_access_layer("api.example.com");
  // Counts the answered pairs of key and label, 97 in the end: 48 keys for each of the two labels
  // and one for "main" alone. Granting another key of these groups changes the sum, so the total
  // below has to follow.
  int carried = 0;
  for (const auto& [key, grants] : layer->table.allowed) {
    for (const std::string label : {"main", "call-1"}) {
      if (layer->table.find_grants(key, label, label, CallOrigin::local_page()).empty()) continue;
      // Actions would change the run; their answers are checked below.
      if (key == "plugin:window|create" || key == "plugin:window|close" ||
          key == "plugin:webview|create_webview_window" || in_group(key, "process") ||
          in_group(key, "updater") || in_group(key, "http") || in_group(key, "shell") ||
          in_group(key, "event"))
        continue;
      const Reply reply = call(label, key);
      // These groups are granted by the access table but have no command behind them here, so the
      // call passes the access check and ends as "not found".
      const bool stays_out = in_group(key, "image") || in_group(key, "menu") ||
                             in_group(key, "tray") || in_group(key, "resources");
      if (stays_out) {
        EXPECT_EQ(reply.json, Json("Command " + key + " not found").dump()) << key;
      } else {
        // The calls carry no arguments, so many may answer with an argument error. That still
        // proves the command exists; the "not found" text alone would mean that it does not.
        EXPECT_NE(reply.json, Json("Command " + key + " not found").dump()) << key;
        ++carried;
      }
    }
  }
  // path 8, window 28, webview 4, app 8 from both classes, and print from "main".
  EXPECT_EQ(carried, 2 * (8 + 28 + 4 + 8) + 1);
}

TEST_F(BuiltinGroups, RefusalsAreTheAccessTablesOwn) {
  struct Case {
    std::string label;
    std::string key;
  };
  // "main2" and "Main" show that a label must match its class exactly, in length and in case. No
  // window is called "Main", yet the refusal is the access table's, so access is decided before
  // the window is looked up. The other rows are known labels asking for keys their class was not
  // granted.
  const std::vector<Case> cases = {
      {"main2", "plugin:window|title"},          {"main2", "plugin:path|join"},
      {"main2", "plugin:app|register_listener"}, {"Main", "plugin:webview|webview_size"},
      {"call-1", "plugin:webview|print"},        {"call-1", "plugin:window|create"},
      {"main", "plugin:window|close"},           {"main", "plugin:window|set_size"},
      {"main", "plugin:window|maximize"},        {"main", "plugin:webview|set_webview_zoom"},
      {"main", "plugin:app|app_hide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.label, c.key), "Command " + c.key + " not allowed by ACL")
        << c.label << " " << c.key;
  }
  // The refused call changed nothing.
  EXPECT_FALSE(ok("main", "plugin:window|is_maximized").get<bool>());
}

TEST_F(BuiltinGroups, WindowQueriesAnswerFromTheWindowsSettings) {
  struct Case {
    std::string caller;
    std::string command;
    Json args;
    Json expected;
  };
  // In these braces a list made up of pairs that start with a string becomes a JSON object, and
  // another list becomes an array. The work area is 40 shorter than the monitor, which the
  // centring and maximizing results depend on.
  const Json work_area = {{"position", {{"x", 0}, {"y", 0}}},
                          {"size", {{"width", 1920}, {"height", 1040}}}};
  const Json monitor = {{"name", "headless-1"},
                        {"position", {{"x", 0}, {"y", 0}}},
                        {"size", {{"width", 1920}, {"height", 1080}}},
                        {"workArea", work_area},
                        {"scaleFactor", 1.0}};
  // Without a label argument the command is about the caller's own window. The centred position
  // follows from the work area: (1920 - 400) / 2 = 760 and (1040 - 300) / 2 = 370. A monitor's
  // right edge is outside it, so x = 1919 finds the monitor and x = 1920 finds none. The window
  // labels come back sorted, not in the order of creation.
  const std::vector<Case> cases = {
      {"main", "title", Json::object(), "Velkor"},
      {"main", "theme", Json::object(), "dark"},
      {"call-1", "theme", Json::object(), "light"},
      {"main", "scale_factor", Json::object(), 1.0},
      {"main", "inner_position", Json::object(), {{"x", 100}, {"y", 50}}},
      {"main", "outer_position", Json::object(), {{"x", 100}, {"y", 50}}},
      {"main", "inner_size", Json::object(), {{"width", 800}, {"height", 600}}},
      {"main", "outer_size", Json::object(), {{"width", 800}, {"height", 600}}},
      // Centred in the work area.
      {"call-1", "inner_position", Json::object(), {{"x", 760}, {"y", 370}}},
      // The labelled window rather than the caller.
      {"main", "inner_size", {{"label", "call-1"}}, {{"width", 400}, {"height", 300}}},
      {"call-1", "title", {{"label", "main"}}, "Velkor"},
      {"main", "is_resizable", Json::object(), true},
      {"call-1", "is_resizable", Json::object(), false},
      {"main", "is_visible", Json::object(), true},
      {"call-1", "is_visible", Json::object(), false},
      {"call-1", "is_decorated", {{"label", "call-2"}}, false},
      {"call-1", "is_closable", {{"label", "call-2"}}, false},
      {"call-1", "is_always_on_top", {{"label", "call-2"}}, true},
      {"main", "is_always_on_top", Json::object(), false},
      {"main", "is_fullscreen", Json::object(), false},
      {"main", "is_minimized", Json::object(), false},
      {"main", "is_maximizable", Json::object(), true},
      {"main", "is_minimizable", Json::object(), true},
      {"main", "is_enabled", Json::object(), true},
      // The last window created with focus has it.
      {"main", "is_focused", {{"label", "main2"}}, true},
      {"main", "is_focused", Json::object(), false},
      {"call-1", "is_focused", Json::object(), false},
      {"main", "current_monitor", Json::object(), monitor},
      {"main", "primary_monitor", Json::object(), monitor},
      {"call-1", "available_monitors", Json::object(), Json::array({monitor})},
      {"main", "monitor_from_point", {{"x", 1919}, {"y", 0}}, monitor},
      {"main", "monitor_from_point", {{"x", 1920}, {"y", 0}}, nullptr},
      {"main", "cursor_position", Json::object(), {{"x", 0}, {"y", 0}}},
      {"main", "activity_name", Json::object(), nullptr},
      {"main", "scene_identifier", Json::object(), nullptr},
      {"call-1", "get_all_windows", Json::object(), {"call-1", "call-2", "main", "main2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok(c.caller, "plugin:window|" + c.command, c.args), c.expected)
        << c.caller << " " << c.command << " " << c.args;
  }
}

TEST_F(BuiltinGroups, QueriesOfAWindowThatIsNotThereAreRefusedWithAReason) {
  struct Case {
    std::string key;
    Json args;
    std::string expected;
  };
  // The label in the arguments is not put to the access table: "main" may name any window, and a
  // missing one is a plain error. Arguments are not converted either, so the text "1" is refused
  // where a number is expected.
  const std::vector<Case> cases = {
      {"plugin:window|title", {{"label", "call-9"}}, "window not found"},
      {"plugin:window|internal_toggle_maximize", {{"label", "call-9"}}, "window not found"},
      {"plugin:webview|webview_size", {{"label", "nowhere"}}, "window not found"},
      {"plugin:window|title",
       {{"label", 7}},
       "invalid args `label` for command `title`: invalid type: integer `7`, expected a string"},
      {"plugin:window|monitor_from_point",
       {{"x", "1"}, {"y", 2}},
       "invalid args `x` for command `monitor_from_point`: invalid type: expected f64"},
      {"plugin:app|register_listener",
       {{"event", "vk://ready"}},
       "unknown application event `vk://ready` (known: vk://exit-requested, vk://exit)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("main", c.key, c.args), c.expected) << c.key;
  // A call window whose window has gone (its label in the table, no window).
  EXPECT_EQ(error("call-7", "plugin:window|is_visible"), "window not found");
}

TEST_F(BuiltinGroups, MonitorsAndTheCursorComeFromTheBackEnd) {
  // The second monitor starts where the first ends, at x = 1920. The point 1920.5 is therefore on
  // "right", and -1 is left of both and gives null. "left", which is given first and sits at the
  // origin, answers as the primary one.
  const MonitorInfo left{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  const MonitorInfo right{"right", {1920, 0}, {3840, 2160}, {1920, 0}, {3840, 2100}, 2.0};
  backend().set_monitors({left, right});
  backend().set_cursor_position({2500, 700});
  EXPECT_EQ(ok("main", "plugin:window|available_monitors").size(), 2u);
  EXPECT_EQ(ok("main", "plugin:window|primary_monitor")["name"], "left");
  EXPECT_EQ(ok("main", "plugin:window|monitor_from_point", {{"x", 1920.5}, {"y", 10}})["name"],
            "right");
  EXPECT_EQ(ok("main", "plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}), nullptr);
  EXPECT_EQ(ok("main", "plugin:window|cursor_position"), (Json{{"x", 2500}, {"y", 700}}));
}

TEST_F(BuiltinGroups, ToggleMaximizeFillsTheWorkAreaAndRestores) {
  EXPECT_EQ(ok("main", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_TRUE(ok("main", "plugin:window|is_maximized").get<bool>());
  // The maximized height is the work area's 1040 rather than the monitor's 1080, and the webview
  // below has to grow with its window. The second toggle must bring back the size from before the
  // first.
  EXPECT_EQ(ok("main", "plugin:window|inner_size"), (Json{{"width", 1920}, {"height", 1040}}));
  EXPECT_EQ(ok("main", "plugin:window|inner_position"), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(ok("main", "plugin:webview|webview_size"), (Json{{"width", 1920}, {"height", 1040}}));
  EXPECT_EQ(ok("main", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_FALSE(ok("main", "plugin:window|is_maximized").get<bool>());
  EXPECT_EQ(ok("main", "plugin:window|inner_size"), (Json{{"width", 800}, {"height", 600}}));

  // A window that cannot be resized stays as it is, like at its title bar.
  EXPECT_EQ(ok("call-1", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_FALSE(ok("call-1", "plugin:window|is_maximized").get<bool>());
}

TEST_F(BuiltinGroups, WebviewQueriesDevtoolsAndPrint) {
  // The list is sorted by label, and each webview carries the label of its window.
  EXPECT_EQ(ok("call-1", "plugin:webview|get_all_webviews"),
            (Json{{{"label", "call-1"}, {"windowLabel", "call-1"}},
                  {{"label", "call-2"}, {"windowLabel", "call-2"}},
                  {{"label", "main"}, {"windowLabel", "main"}},
                  {{"label", "main2"}, {"windowLabel", "main2"}}}));
  // A webview's position is relative to its window: this is 0, 0 although the window itself stands
  // at 100, 50.
  EXPECT_EQ(ok("main", "plugin:webview|webview_position"), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(ok("call-1", "plugin:webview|webview_size"), (Json{{"width", 400}, {"height", 300}}));

  // Enabled by the window's setting, refused when the setting is off; unset,
  // the build decides.
  EXPECT_EQ(ok("main", "plugin:webview|internal_toggle_devtools"), nullptr);
  EXPECT_EQ(ok("main", "plugin:webview|internal_toggle_devtools"), nullptr);
  const std::string refused =
      "the developer tools are disabled in this build (the window's devtools setting enables "
      "them)";
  EXPECT_EQ(error("call-1", "plugin:webview|internal_toggle_devtools"), refused);
  // This uses call() because success depends on the build: the window leaves the setting open, so
  // the tools are refused in a release build and toggled otherwise.
  const Reply unset = call("call-2", "plugin:webview|internal_toggle_devtools");
  EXPECT_EQ(unset.ok, !kReleaseBuild) << unset.json;
  std::vector<std::string> devtools;
  for (const auto& record : backend().records()) {
    if (record.kind == HeadlessBackend::RecordKind::ToggleDevtools)
      devtools.push_back(record.label + " " + record.name);
  }
  // The two calls from "main" open and then close the tools. The refused call from "call-1" must
  // not appear, since it has to stop before the back end.
  std::vector<std::string> expected{"main open", "main closed"};
  if (!kReleaseBuild) expected.emplace_back("call-2 open");
  EXPECT_EQ(devtools, expected);

  // "main" is granted this key, so the text comes from the back end and not from the access table.
  EXPECT_EQ(error("main", "plugin:webview|print"),
            "no printer is available on the headless back end");
}

TEST(DevtoolsRule, TheSettingDecidesAndOtherwiseTheBuild) {
  // The first argument is the window's setting and the second says whether this is a release
  // build. A set value wins in both kinds of build.
  EXPECT_TRUE(devtools_allowed(true, true));
  EXPECT_FALSE(devtools_allowed(false, false));
  EXPECT_FALSE(devtools_allowed(std::nullopt, true));
  EXPECT_TRUE(devtools_allowed(std::nullopt, false));
}

TEST_F(BuiltinGroups, PathCommandsFollowThisPlatformsRules) {
  struct Case {
    std::string command;
    Json args;
    Json expected;
  };
  // As a constant it can be read in the lambda below without being captured.
  constexpr bool windows = kNativePathRules == PathRules::Windows;
  // The rules themselves are path_rules_test's; these show the commands use
  // this platform's.
  const auto native = [](std::string posix) {
    if (windows) std::replace(posix.begin(), posix.end(), '/', '\\');
    return posix;
  };
  // Empty where paths have no drive. On Windows "/x" names no drive, so resolve() puts the current
  // one in front and the expected text has to do the same.
  const std::string drive = std::filesystem::current_path().root_name().string();
  // "normalize" drops "." and lets ".." cancel "b", but keeps the trailing separator. "join" skips
  // the empty part, and "../b" cancels "a", which leaves "b/c". The "dirname" row is not passed
  // through native(), because its result keeps the separators it was given. The "C:\\" rows differ
  // by platform, since elsewhere a backslash is an ordinary character in a name.
  const std::vector<Case> cases = {
      {"normalize", {{"path", "/a/./b/../c/"}}, native("/a/c/")},
      {"join", {{"paths", {"a", "", "../b", "c"}}}, native("b/c")},
      {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
      {"basename", {{"path", "/a/b/index.html"}}, "index.html"},
      {"basename", {{"path", "/a/b/index.html"}, {"ext", ".html"}}, "index"},
      {"basename", {{"path", "C:\\a\\index.html"}}, windows ? "index.html" : "C:\\a\\index.html"},
      {"extname", {{"path", "/a/b/index.html"}}, ".html"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"is_absolute", {{"path", "C:\\a"}}, windows},
      {"resolve", {{"paths", {"/x", "y", "../z"}}}, drive + native("/x/z")},
      {"resolve_directory", {{"directory", "appData"}}, (dir_ / "app-data").string()},
      {"resolve_directory",
       {{"directory", "document"}, {"path", "Velkor Orvane/./Charts"}},
       (dir_ / "documents" / "Velkor Orvane" / "Charts").string()},
      {"resolve_directory", {{"directory", "resource"}}, (dir_ / "resources").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("call-1", "plugin:path|" + c.command, c.args), c.expected)
        << c.command << " " << c.args;
  }
  // resolve completes from the current folder.
  EXPECT_EQ(ok("main", "plugin:path|resolve", {{"paths", {"q"}}}),
            (std::filesystem::current_path() / "q").string());
  EXPECT_EQ(error("main", "plugin:path|resolve_directory", {{"directory", "nowhere"}}),
            "unknown base folder `nowhere`");
  EXPECT_EQ(error("main", "plugin:path|join", {{"paths", {"a", 1}}}),
            "invalid args `paths` for command `join`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_EQ(error("main", "plugin:path|dirname"),
            "invalid args `path` for command `dirname`: command dirname missing required key "
            "path");
}

TEST_F(BuiltinGroups, BaseFoldersFollowTheXdgRules) {
#ifdef _WIN32
  GTEST_SKIP() << "the known folders of Windows are the platform test's";
#else
  struct Case {
    std::string directory;
    std::string expected;
  };
  // SetUp() built the application before these variables change, so the answers below also show
  // that the folders are not fixed at that point.
  const std::string home = (dir_ / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(dir_ / "cfg");
  testing::write_file(dir_ / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // A relative XDG_CACHE_HOME is ignored and an unset XDG_DATA_HOME is missing, so both give the
  // default below HOME. The download folder comes from the user-dirs.dirs file in the
  // configuration folder just set, with $HOME filled in.
  const std::vector<Case> cases = {
      {"home", home},
      {"config", (dir_ / "cfg").string()},
      {"cache", home + "/.cache"},
      {"data", home + "/.local/share"},
      {"download", home + "/Fetched"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("main", "plugin:path|resolve_directory", {{"directory", c.directory}}), c.expected)
        << c.directory;
  }
  // An empty TMPDIR counts as unset, as it does for other programs.
  const char* tmpdir = std::getenv("TMPDIR");
  // The text is copied because the pointer from getenv() may no longer be valid once setenv()
  // changes the variable.
  const std::optional<std::string> saved =
      tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  std::filesystem::create_directories(dir_ / "tmp");
  for (const Case& c : {Case{(dir_ / "tmp").string(), (dir_ / "tmp").string()}, Case{"", "/tmp"}}) {
    ::setenv("TMPDIR", c.directory.c_str(), 1);
    EXPECT_EQ(ok("main", "plugin:path|resolve_directory", {{"directory", "temp"}}), c.expected)
        << "TMPDIR=" << c.directory;
  }
  // Unset and empty are restored as different states, since other code in this process may tell
  // them apart.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Where the test program lies varies, so nothing more than an absolute path can be expected.
  EXPECT_TRUE(std::filesystem::path(
                  ok("main", "plugin:path|resolve_directory", {{"directory", "executable"}})
                      .get<std::string>())
                  .is_absolute());
#endif
}

TEST_F(BuiltinGroups, PagesHearTheRunEventsTheyAskedFor) {
  const Json main_id =
      ok("main", "plugin:app|register_listener", {{"event", "vk://exit-requested"}});
  ok("call-1", "plugin:app|register_listener", {{"event", "vk://exit"}});
  // "call-2" registers and takes its registration back, so it must be missing from the deliveries
  // below.
  const Json removed = ok("call-2", "plugin:app|register_listener", {{"event", "vk://exit"}});
  EXPECT_EQ(ok("call-2", "plugin:app|remove_listener", {{"event", "vk://exit"}, {"id", removed}}),
            nullptr);
  // Another window's registration is not a page's to remove.
  ok("main", "plugin:app|remove_listener", {{"event", "vk://exit-requested"}, {"id", 999}});
  // The id is real but belongs to "main", and an id counts only within the calling window. The
  // removal still answers with success, so it is the later delivery to "main" that proves nothing
  // was removed.
  ok("call-1", "plugin:app|remove_listener", {{"event", "vk://exit-requested"}, {"id", main_id}});
  // Twice from one window: one delivery.
  ok("main", "plugin:app|register_listener", {{"event", "vk://exit-requested"}});

  // The exit code comes back in the payload of the first event, {"code":3}, while the final exit
  // event carries null.
  ASSERT_TRUE(app_->handle().exit(3));
  app_->run_pending();
  std::vector<std::string> delivered;
  for (const auto& record : backend().records()) {
    if (record.kind == HeadlessBackend::RecordKind::Event)
      delivered.push_back(record.label + " " + record.name + " " + record.payload);
  }
  // The order is part of the check: the exit request is heard before the exit itself, and each
  // window gets just the event it registered for.
  EXPECT_EQ(delivered, (std::vector<std::string>{"main vk://exit-requested {\"code\":3}",
                                                 "call-1 vk://exit null"}));
}

TEST_F(BuiltinGroups, AWindowHoldsABoundedNumberOfRunEventListeners) {
  for (std::size_t i = 0; i < RunEventListeners::kPerWindow; ++i) {
    ok("call-1", "plugin:app|register_listener", {{"event", "vk://exit"}});
  }
  // The limit is written out in this text, so changing kPerWindow means changing the 64 here as
  // well.
  EXPECT_EQ(error("call-1", "plugin:app|register_listener", {{"event", "vk://exit"}}),
            "this window holds 64 application event listeners already");
  // Other windows are not held back.
  ok("main", "plugin:app|register_listener", {{"event", "vk://exit"}});
}

TEST_F(BuiltinGroups, AClosedWindowsRunEventListenersGoWithIt) {
  for (std::size_t i = 0; i < RunEventListeners::kPerWindow; ++i) {
    ok("call-1", "plugin:app|register_listener", {{"event", "vk://exit"}});
  }
  ASSERT_TRUE(app_->handle().get_webview_window("call-1")->close());
  // The close has to be carried out before the label is used again, so the queue is run between
  // closing and creating.
  app_->run_pending();
  ASSERT_TRUE(app_->handle().create_window(window("call-1")));
  app_->run_pending();
  // The new window of that label has its whole allowance and hears only
  // what it asked for itself.
  ok("call-1", "plugin:app|register_listener", {{"event", "vk://exit-requested"}});

  ASSERT_TRUE(app_->handle().exit(0));
  app_->run_pending();
  std::vector<std::string> delivered;
  for (const auto& record : backend().records()) {
    if (record.kind == HeadlessBackend::RecordKind::Event)
      delivered.push_back(record.label + " " + record.name);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"call-1 vk://exit-requested"}));
}

}  // namespace
}  // namespace vk::framework
