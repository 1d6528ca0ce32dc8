// The access table derived from the catalogue, the gate made from it (alone
// and as the framework's access hook), the fetch scopes and the shell's open
// check.
#include "config/access_layer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "config/deployment.hpp"
#include "config/embedded_assets.hpp"
#include "config/glob.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins/fetch_plugin.hpp"
#include "support/wait.hpp"

namespace vk::config {
namespace {

using framework::AccessRequest;
using framework::CallOrigin;

// The table's content, typed in apart from the catalogue: plugin, then its
// commands.
using KeyList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Commands granted to both window classes, the windows labelled "call-*" and the one labelled
// "main". The three lists hold 98, 9 and 1 keys, and the test below counts on a key standing in
// just one of them. The order of entries here does not matter, because the keys end up in a map
// before the comparison.
const KeyList kBothClasses = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "toolkit_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
};
// A plugin may appear in more than one list as long as its commands differ: "window" has its
// read-only queries above, "create" here and "close" in the call list.
const KeyList kMainOnly = {
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"create_webview_window", "print"}},
    {"window", {"create"}},
};
// The main window is refused this command, which the gate test checks from both sides.
const KeyList kCallOnly = {{"window", {"close"}}};

// Flattens a list into the key form the access table uses, so {"app", {"name", "version"}} becomes
// "plugin:app|name" and "plugin:app|version". The same spelling arrives as the command of a call,
// so a change to the separator has to be made on both sides.
std::vector<std::string> keys_of(const KeyList& list) {
  std::vector<std::string> keys;
  for (const auto& [plugin, commands] : list) {
    for (const auto& command : commands) keys.push_back("plugin:" + plugin + "|" + command);
  }
  return keys;
}

// A host that belongs to the tests alone. Because the layer is built from the host it is given,
// finding this one in the scope URLs shows that the argument was used and not a host fixed
// elsewhere.
constexpr std::string_view kApiHost = "api.example.test";

class AccessLayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AccessLayer> layer_ = build_access_layer(kApiHost);

  // Passes the same label as window and as webview, so these tests don't cover a webview whose
  // label differs from its window's. Without an explicit origin the call counts as coming from a
  // local page; a window of nullopt stands for a call that names no window.
  framework::AccessDecision decide(std::string_view command, std::optional<std::string_view> window,
                                   const CallOrigin& origin = CallOrigin::local_page()) const {
    return decide_access(*layer_, AccessRequest{command, window, window, origin});
  }
};

TEST_F(AccessLayerTest, TheDerivedTableEqualsTheListsOfBothClasses) {
  // Expected window patterns per key, call class first.
  std::map<std::string, std::vector<std::string>> expected;
  // The order inside the vector matters, unlike the order of the keys: the grants of a key are
  // compared as a sequence, and the call class has to come first.
  for (const auto& key : keys_of(kBothClasses)) expected[key] = {"call-*", "main"};
  for (const auto& key : keys_of(kMainOnly)) expected[key] = {"main"};
  for (const auto& key : keys_of(kCallOnly)) expected[key] = {"call-*"};
  // Replaces the single entry set two lines up. This key carries two identical grants for the main
  // window, and they must both stay in the table instead of being merged.
  expected["plugin:process|restart"] = {"main", "main"};
  // 98 + 9 + 1 = 108. A key typed into two lists would overwrite its earlier entry and make this
  // sum come out lower, so the check guards the lists themselves before the table is compared with
  // them.
  ASSERT_EQ(expected.size(), 108U);

  const AccessTable& table = layer_->table;
  std::map<std::string, std::vector<std::string>> actual;
  std::size_t main_keys = 0;
  std::size_t call_keys = 0;
  for (const auto& [key, grants] : table.allowed) {
    bool main = false;
    bool call = false;
    // Collects the patterns of a key in grant order and checks the shape of each grant on the way:
    // one window pattern, no webview pattern, no remote origin. The two flags record whether a
    // class appears at all, so the doubled restart grant still counts as one key for the main
    // window.
    for (const CommandGrant& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1U) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.context.remote) << key;
      // An equality, so it works in both directions: a key of the http plugin must name a scope,
      // and a key of another plugin must not.
      EXPECT_EQ(grant.scope_id.has_value(), key.rfind("plugin:http|", 0) == 0) << key;
      actual[key].push_back(grant.windows[0].text());
      main = main || grant.windows[0].text() == "main";
      call = call || grant.windows[0].text() == "call-*";
    }
    main_keys += main ? 1 : 0;
    call_keys += call ? 1 : 0;
  }
  EXPECT_EQ(actual, expected);
  // 98 shared keys plus 9 for the main window alone give 107; 98 plus the one call key give 99. A
  // command added to the catalogue changes the lists above and one or both of these numbers, along
  // with the total of 108.
  EXPECT_EQ(main_keys, 107U);
  EXPECT_EQ(call_keys, 99U);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  // With this flag false, commands without the "plugin:" prefix pass the gate from local pages
  // whatever the window, which is why the gate test expects "vk_paths" to be admitted even with no
  // window.
  EXPECT_FALSE(table.app_commands_governed);
}

TEST_F(AccessLayerTest, TheFetchGrantsNameTheirTenScopes) {
  const AccessTable& table = layer_->table;
  // Scope ids run through the five fetch commands for the call class first, 1 to 5, and then for
  // the main window, 6 to 10. The two ids of a command therefore differ by 5, as with fetch_send
  // at 3 and 8.
  const std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>> ids[] = {
      {"fetch", {1, 6}},
      {"fetch_cancel", {2, 7}},
      {"fetch_send", {3, 8}},
      {"fetch_read_body", {4, 9}},
      {"fetch_cancel_body", {5, 10}}};
  for (const auto& [command, pair] : ids) {
    const auto& grants = table.allowed.at("plugin:http|" + command);
    ASSERT_EQ(grants.size(), 2U);
    // Position 0 is the call class and position 1 the main window, the same order the table test
    // expects of the patterns.
    EXPECT_EQ(grants[0].scope_id, pair.first) << command;
    EXPECT_EQ(grants[1].scope_id, pair.second) << command;
  }
  const std::vector<std::string> call_paths = {"/*", "/api/*", "/api/v1/*"};
  std::vector<std::string> main_paths = call_paths;
  for (const char* path :
       {"/api/v1/auth/login", "/api/v1/auth/register/email/send", "/api/v1/auth/register",
        "/api/v1/auth/oauth/exchange", "/api/v1/astrology/astrologer/metrics",
        "/api/v1/astrology/astrologer/earnings"}) {
    main_paths.emplace_back(path);
  }
  ASSERT_EQ(table.url_scopes.size(), 10U);
  // Walks the scopes in ascending id order and expects 1, 2, 3 up to 10, so a gap in the numbering
  // fails as well as a wrong count.
  std::uint64_t expected_id = 1;
  for (const auto& [id, scope] : table.url_scopes) {
    EXPECT_EQ(id, expected_id++);
    EXPECT_TRUE(scope.deny.empty());
    std::vector<std::string> urls;
    for (const auto& entry : scope.allow) {
      ASSERT_EQ(entry.size(), 1U);
      urls.push_back(entry.at("url").get<std::string>());
    }
    std::vector<std::string> expected;
    // Ids up to 5 belong to the call class and get three URLs; the ids from 6 on get the same
    // three followed by the six extra paths, nine in all.
    for (const auto& path : id <= 5 ? call_paths : main_paths) {
      expected.push_back("https://" + std::string(kApiHost) + path);
    }
    EXPECT_EQ(urls, expected) << id;
  }
  // One cache per scope. A table and its caches have to be built together, since a check takes
  // both and looks up the same ids in them.
  EXPECT_EQ(layer_->caches.size(), 10U);
}

TEST_F(AccessLayerTest, TheGateDecidesByKeyWindowAndOrigin) {
  const std::string refusal = " not allowed by ACL";
  // Groups of near misses around the granted keys. Labels are case-sensitive and matched whole, so
  // "Call-7" and "main2" fail, while "call-" passes because the star may stand for nothing. A
  // command that starts with "plugin:" but has no entry in the table is refused, including
  // malformed ones such as "plugin:" or a name with a trailing space.
  const struct {
    std::string command;
    std::optional<std::string> window;
    bool admitted;
  } cases[] = {
      {"plugin:window|close", "main", false},
      {"plugin:window|close", "call-7", true},
      {"plugin:window|close", "call-", true},
      {"plugin:window|create", "main", true},
      {"plugin:window|create", "call-7", false},
      {"plugin:webview|create_webview_window", "call-7", false},
      {"plugin:webview|print", "call-7", false},
      {"plugin:updater|check", "call-7", false},
      {"plugin:updater|download", "call-7", false},
      {"plugin:updater|download_and_install", "call-7", false},
      {"plugin:updater|install", "call-7", false},
      {"plugin:updater|install", "main", true},
      {"plugin:process|exit", "call-7", false},
      {"plugin:process|exit", "main", true},
      {"plugin:event|listen", "call-", true},
      {"plugin:event|listen", "Call-7", false},
      {"plugin:event|listen", "calls-1", false},
      {"plugin:event|listen", "main2", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:event|listen", "", false},
      {"plugin:event|listen", std::nullopt, false},
      {"plugin:shell|open", "main", true},
      {"plugin:shell|open", "call-1", true},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|execute", "call-1", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:shell|spawn", "call-1", false},
      {"plugin:shell|kill", "main", false},
      {"plugin:shell|stdin_write", "main", false},
      {"plugin:roomplan|start_room_scan", "main", false},
      {"plugin:roomplan|start_room_scan", "call-1", false},
      {"plugin:roomplan|start_room_scan", "settings", false},
      {"plugin:roomplan|is_room_scan_available", "main", false},
      {"plugin:roomplan|is_room_scan_available", "call-1", false},
      {"plugin:roomplan|is_room_scan_available", "settings", false},
      {"plugin:opener|open_url", "main", false},
      {"plugin:opener|open_url", "call-1", false},
      {"plugin:window|show", "main", false},
      {"plugin:app|app_hide", "main", false},
      {"plugin:nope|x", "main", false},
      {"plugin:window|nope", "main", false},
      {"plugin:window|close ", "call-1", false},
      {"plugin:Window|close", "call-1", false},
      {"plugin:", "main", false},
      {"plugin:window", "main", false},
      {"vk_paths", "main", true},
      {"vk_paths", "settings", true},
      {"vk_paths", std::nullopt, true},
      {"no_such_command", "main", true},  // the router answers "not found"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window.value_or("(no window)"));
    // The string_view points into the table of cases, which outlives the call. An absent window is
    // handed on as nullopt and not as an empty label; both are refused for plugin commands, but
    // they are separate inputs.
    auto decision =
        decide(c.command, c.window ? std::optional<std::string_view>(*c.window) : std::nullopt);
    if (c.admitted) {
      EXPECT_TRUE(decision) << decision.error();
    } else {
      ASSERT_FALSE(decision);
      // The refusal repeats the command exactly as it was sent, so "plugin:window|close " keeps
      // its trailing space in the message.
      EXPECT_EQ(decision.error(), "Command " + c.command + refusal);
    }
  }
}

TEST_F(AccessLayerTest, RemotePagesAreRefusedEveryCommandUnderItsOwnName) {
  const CallOrigin remote = CallOrigin::remote("https://evil.example/");
  for (const std::string command :
       {"vk_paths", "spatial_repository_status", "plugin:event|listen", "plugin:http|fetch"}) {
    // The label makes no difference for a remote origin. Even application commands, which a local
    // page may call from any window, are refused here, because the grants hold for local pages
    // alone.
    for (const char* window : {"main", "call-1", "settings"}) {
      auto decision = decide(command, window, remote);
      ASSERT_FALSE(decision) << command;
      EXPECT_EQ(decision.error(), "Command " + command + " not allowed by ACL");
    }
  }
  // A page of the API server is remote too.
  EXPECT_FALSE(decide("plugin:event|listen", "main",
                      CallOrigin::remote("https://" + std::string(kApiHost) + "/")));
}

TEST_F(AccessLayerTest, AdmittedCallsCarryTheScopeIdsOfTheirGrants) {
  // Comparing with a vector also asserts admission, since a refusal holds an error and is unequal
  // to any list. The main window gets 6 and not 1, because only the grants whose window pattern
  // matches contribute their scope.
  EXPECT_EQ(decide("plugin:http|fetch", "main"), std::vector<std::uint64_t>{6});
  EXPECT_EQ(decide("plugin:http|fetch", "call-2"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(decide("plugin:http|fetch_read_body", "main"), std::vector<std::uint64_t>{9});
  EXPECT_EQ(decide("plugin:http|fetch_cancel_body", "call-"), std::vector<std::uint64_t>{5});
  // Admitted with an empty list: a grant without a scope adds no id. An empty list is thus not a
  // refusal.
  EXPECT_EQ(decide("plugin:event|emit", "main"), std::vector<std::uint64_t>{});
  // Two identical grants; the call passes as with one.
  EXPECT_EQ(
      layer_->table.find_grants("plugin:process|restart", "main", "main", CallOrigin::local_page())
          .size(),
      2U);
  // Two grants match, yet the list is empty because neither names a scope.
  EXPECT_EQ(decide("plugin:process|restart", "main"), std::vector<std::uint64_t>{});
}

// The pattern must cover the whole label. "a*b*c" fits "abxbc" with the first star empty and the
// second taking "xb", but "abxbcx" leaves an x over. Question marks and brackets are plain
// characters, so "a?c" matches only itself.
TEST(LabelGlob, StarSpansAnyRunAndNothingElseIsSpecial) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"call-*", "call-", true},
      {"call-*", "call-7", true},
      {"call-*", "call-a-b", true},
      {"call-*", "Call-7", false},
      {"call-*", "calls-1", false},
      {"call-*", "xcall-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"*", "", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},
      {"a?c", "abc", false},
      {"a?c", "a?c", true},
      {"[a]", "a", false},
      {"**", "anything", true},
      {"*x", "xxx", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches)
        << c.pattern << " vs " << c.label;
  }
}

// The fetch check over the deployment's own hosts, as each class gets it.
class FetchScopeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AccessLayer> layer_ = build_access_layer(deployment::kApiHost);

  // Runs the route a fetch takes: parse, then scheme and scope check. The "unparsed: " prefix
  // keeps a parse failure apart from a refusal, so a mistyped URL in a test can't pass for a
  // refused one.
  Expected<framework::FetchRoute, std::string> route(std::string_view text,
                                                     std::vector<std::uint64_t> ids) const {
    auto url = parse_url(text);
    if (!url) return unexpected("unparsed: " + url.error());
    const framework::FetchScopeCheck check = [this](std::span<const std::uint64_t> scope_ids,
                                                    const Url& target) {
      return check_fetch_scope(*layer_, scope_ids, target);
    };
    return framework::route_fetch_url(*url, ids, check);
  }
};

TEST_F(FetchScopeTest, OnlyHttpsOnTheApiHostOnItsDefaultPortWithoutUserInfo) {
  const std::string api(deployment::kApiHost);
  // These pass because the check works on the parsed URL: ":443" is the default port of https, an
  // upper-case scheme is lowered, and a missing path counts as "/".
  const std::vector<std::string> admitted = {
      "https://" + api + "/",
      "https://" + api,
      "https://" + api + "/api/v1/auth/login",
      "https://" + api + "/any/other/path?query=1&b#fragment",
      "https://" + api + ":443/x",
      "https://" + api + "/a/../api/x",
      "HTTPS://" + api + "/x",
  };
  // Each pair holds the URL and the form shown in the message. The API host appears here as user
  // info, as a prefix of a longer host name and as a path segment, and none of these makes it the
  // host of the request.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://" + api + "/", "http://" + api + "/"},
      {"https://" + api + ":8443/", "https://" + api + ":8443/"},
      {"https://user@" + api + "/", "https://user@" + api + "/"},
      {"https://user:pw@" + api + "/", "https://user:pw@" + api + "/"},
      {"https://" + api + "@evil.example/", "https://" + api + "@evil.example/"},
      {"https://" + api + ".evil.example/", "https://" + api + ".evil.example/"},
      {"https://evil.example/" + api + "/", "https://evil.example/" + api + "/"},
      {"https://" + std::string(deployment::kUpdateMirrorHost) + "/latest.json",
       "https://" + std::string(deployment::kUpdateMirrorHost) + "/latest.json"},
      {"https://" + std::string(deployment::kUpdateHost) + "/latest.json",
       "https://" + std::string(deployment::kUpdateHost) + "/latest.json"},
      {"https://" + std::string(deployment::kFontCssHost) + "/css",
       "https://" + std::string(deployment::kFontCssHost) + "/css"},
      {"https://" + std::string(deployment::kFontFileHost) + "/f.woff2",
       "https://" + std::string(deployment::kFontFileHost) + "/f.woff2"},
  };
  for (const std::vector<std::uint64_t>& ids :
       {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{6}}) {
    SCOPED_TRACE("scope " + std::to_string(ids[0]));
    for (const auto& url : admitted) {
      EXPECT_EQ(route(url, ids), framework::FetchRoute::Network) << url;
    }
    for (const auto& [url, shown] : refused) {
      EXPECT_EQ(route(url, ids),
                unexpected(std::string("url not allowed on the configured scope: ") + shown))
          << url;
    }
    EXPECT_EQ(route("data:text/plain,hi", ids), framework::FetchRoute::Data);
    // An unsupported scheme fails with its own message, although the host is the granted one.
    EXPECT_EQ(route("ftp://" + api + "/", ids),
              unexpected(std::string("scheme ftp not supported")));
    EXPECT_EQ(route("file:///etc/passwd", ids),
              unexpected(std::string("scheme file not supported")));
  }
  // No grant, no scope: nothing is admitted (data URLs need none).
  EXPECT_FALSE(route("https://" + api + "/", {}));
  // The table has ids 1 to 10, so 11 names no scope, and an unknown id admits nothing.
  EXPECT_FALSE(route("https://" + api + "/", {11}));
  EXPECT_EQ(route("data:,x", {}), framework::FetchRoute::Data);
}

TEST_F(FetchScopeTest, TheCacheSlotsFillOnceUnderConcurrentFirstUse) {
  auto url = parse_url("https://" + std::string(deployment::kApiHost) + "/api/v1/x");
  ASSERT_TRUE(url);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the threads run; the rest is
    // shared by reference and stays alive until the joins below. The wait holds the threads back
    // until all eight exist, so that their first checks overlap.
    threads.emplace_back([&, i] {
      start.wait();
      const std::uint64_t id = static_cast<std::uint64_t>(1 + i % 10);
      for (int n = 0; n < 100; ++n) {
        if (check_fetch_scope(*layer_, std::span<const std::uint64_t>(&id, 1), *url)) ++admitted;
      }
    });
  }
  go.set_value();
  for (auto& thread : threads) vk::testing::join_within(thread, "a thread of the test");
  // 8 threads times 100 checks. A single check that saw a half-filled cache and refused would
  // lower the sum.
  EXPECT_EQ(admitted.load(), 800);
}

TEST(UrlScopes, DenyBeforeAllowAndABrokenDenyEntryRefusesAll) {
  AccessTable table;
  UrlScope scope;
  // Scope 1 has one usable allow entry, one that is no URL pattern, and a deny entry for a subtree
  // of the allowed host. A broken allow entry is harmless to its neighbours, as the first
  // expectation shows.
  scope.allow.push_back(json::Value::object({{"url", "https://a.example/*"}}));
  scope.allow.push_back(json::Value::object({{"url", "no scheme"}}));  // admits nothing
  scope.deny.push_back(json::Value::object({{"url", "https://a.example/private/*"}}));
  table.url_scopes.emplace(1, scope);
  UrlScope broken = scope;
  // The entry has no "url" key, so what it meant to deny is unknown. Scope 2 must then refuse
  // everything, including "/public", which scope 1 admits with otherwise equal entries.
  broken.deny.push_back(json::Value::object({{"href", "https://a.example/"}}));
  table.url_scopes.emplace(2, broken);
  const ScopeCaches caches = make_scope_caches(table);
  const auto check = [&](std::uint64_t id, std::string_view text) {
    return check_url_scopes(table, caches, "http", std::span<const std::uint64_t>(&id, 1),
                            parse_url(text).value());
  };
  EXPECT_TRUE(check(1, "https://a.example/public"));
  // This URL matches the allow entry too; the deny entry wins.
  EXPECT_EQ(check(1, "https://a.example/private/x"),
            unexpected(std::string("url not allowed on the configured scope: "
                                   "https://a.example/private/x")));
  EXPECT_FALSE(check(1, "https://b.example/"));
  EXPECT_FALSE(check(2, "https://a.example/public"));
}

TEST(UrlPatterns, ComponentsMatchTheParsedUrl) {
  const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"https://h.example/api/*", "https://h.example/api/x/y", true},
      {"https://h.example/api/*", "https://h.example/api", false},
      {"https://h.example/api/*", "https://h.example/API/x", false},
      {"https://h.example/api/*", "https://h.example/x/../api/y", true},
      {"https://h.example/api/*", "https://h.example/api/%2e%2e/x", false},
      {"https://H.Example/x", "https://h.example/x", true},
      {"https://h.example/x", "https://h.example/x?q#f", true},
      {"https://h.example/x?a=*", "https://h.example/x?a=1", true},
      {"https://h.example/x?a=*", "https://h.example/x?b=1", false},
      {"https://h.example/x#top", "https://h.example/x#bottom", false},
      {"https://h.example:8443/", "https://h.example:8443/a", true},
      {"https://h.example:8443/", "https://h.example/a", false},
      {"https://h.example:443/", "https://h.example/a", true},
      {"https://h.example:*/", "https://h.example:1/a", true},
      {"https://*.h.example/", "https://a.h.example/", true},
      {"https://*.h.example/", "https://h.example/", false},
      {"http://*", "http://anything.example:8080/x?y", false},
      {"http://*", "http://anything.example/x?y", true},
      {"https://h.example/", "https://u@h.example/", false},
      {"https://h.example/", "http://h.example/", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(parse_url(c.url).value()), c.matches)
        << c.pattern << " vs " << c.url;
  }
  // No scheme, an empty scheme, user info, an empty host, a port above 65535 and a space in the
  // scheme: each has to fail at compile time and not turn into a pattern that matches something
  // unexpected.
  for (const char* bad :
       {"h.example/x", "://h/", "https://u@h/", "https:///x", "https://h:99999/", "ht tp://h/"}) {
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
  }
}

TEST(ShellOpen, OnlyParsedAbsoluteWebMailAndPhoneUrls) {
  for (const char* target :
       {"https://example.com/x?y#z", "http://example.com", "HTTPS://EXAMPLE.com",
        "mailto:someone@example.com?subject=a b", "tel:+1-555-0100"}) {
    EXPECT_TRUE(shell_open_allowed(target)) << target;
  }
  // URL parsers following the WHATWG standard trim outer spaces and drop tabs and newlines, so
  // those targets have to be refused on the raw text. A space inside, as in the mailto subject
  // above, is fine. "C:\\Windows" looks like a URL with the scheme "c", which is not among the
  // accepted ones.
  for (const char* target : {"",
                             "/etc/passwd",
                             "file:///etc/passwd",
                             "C:\\Windows\\notepad.exe",
                             "notepad.exe",
                             "xdg-open",
                             "javascript:alert(1)",
                             "ftp://example.com/",
                             "smb://host/share",
                             "data:text/html,x",
                             "https:",
                             "https://",
                             " https://example.com",
                             "https://example.com ",
                             "https://exa\nmple.com",
                             "https://exa\tmple.com",
                             "-https://x",
                             "//example.com/x",
                             "vbscript:x",
                             "https://[::1/"}) {
    EXPECT_FALSE(shell_open_allowed(target)) << target;
  }
}

// The gate installed as the framework's access hook: it runs before any
// plugin is looked up, and the scope ids ride with the admitted call.
class Recorder final : public framework::Plugin {
 public:
  // The vector is borrowed, not owned, and must outlive the app that holds this plugin.
  explicit Recorder(std::string name, std::vector<std::string>* seen)
      : name_(std::move(name)), seen_(seen) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  // Accepts whatever command reaches it, so an absent entry means the call was stopped earlier. A
  // call with scope 6 is logged as "http|fetch 6,". The entry is written before the answer is
  // given, because the test reads the log once its answers are in.
  bool handle(framework::Invocation& invocation) override {
    std::string ids;
    for (std::uint64_t id : invocation.scope_ids()) ids += std::to_string(id) + ",";
    seen_->push_back(name_ + "|" + invocation.command() + " " + ids);
    std::move(invocation.responder()).resolve("null");
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
};

TEST(AccessHook, RunsBeforeAnyPluginAndHandsTheScopeIdsOn) {
  const AppContext context = build_app_context(embedded_asset_table());
  // Declared ahead of the builder and the app, so it is destroyed after the plugins that point to
  // it.
  std::vector<std::string> seen;
  framework::Builder builder;
  builder.backend(std::make_unique<framework::HeadlessBackend>())
      .plugin(std::make_unique<Recorder>("http", &seen))
      .plugin(std::make_unique<Recorder>("roomplan", &seen))
      .plugin(std::make_unique<Recorder>("opener", &seen));
  framework::FrameworkContext framework_context;
  framework_context.access = make_access_hook(context);
  auto app = builder.build(std::move(framework_context));
  app->start();

  // Turns the asynchronous dispatch into a plain call: the responder fulfils a promise, and the
  // bounded wait makes a lost answer fail the test instead of hanging it. The label is copied
  // because it serves as window and webview alike.
  const auto call = [&](std::string command, std::string window,
                        CallOrigin origin = CallOrigin::local_page()) {
    std::promise<framework::Answer> answered;
    auto answer = answered.get_future();
    app->dispatch_ipc(framework::IpcCall{std::move(command), nlohmann::json::object(), window,
                                         window, std::move(origin),
                                         framework::Responder([&answered](framework::Answer given) {
                                           answered.set_value(std::move(given));
                                         })});
    const framework::Answer got = vk::testing::get_within(std::move(answer), "a call's answer");
    return (got.ok ? "ok " : "error ") + got.json;
  };
  EXPECT_EQ(call("plugin:http|fetch", "main"), "ok null");
  EXPECT_EQ(call("plugin:http|fetch_send", "call-3"), "ok null");
  // The plugin is registered and would answer "null", so this error can only come from the gate.
  // The quotes belong to the text, as the error is itself a JSON string.
  EXPECT_EQ(call("plugin:roomplan|start_room_scan", "main"),
            R"(error "Command plugin:roomplan|start_room_scan not allowed by ACL")");
  EXPECT_EQ(call("plugin:opener|open_url", "call-1"),
            R"(error "Command plugin:opener|open_url not allowed by ACL")");
  EXPECT_EQ(call("plugin:http|fetch", "main", CallOrigin::remote("https://evil.example/")),
            R"(error "Command plugin:http|fetch not allowed by ACL")");
  // The same command fails in two places: a local call passes the gate and finds no handler, while
  // the remote one below is refused before the lookup and so does not learn whether the command
  // exists.
  EXPECT_EQ(call("vk_paths", "settings"), R"(error "Command vk_paths not found")");
  EXPECT_EQ(call("vk_paths", "settings", CallOrigin::remote("https://evil.example/")),
            R"(error "Command vk_paths not allowed by ACL")");
  // Of all the calls above, just the two admitted plugin calls arrive, with id 6 for the main
  // window and id 3 for "call-3".
  EXPECT_EQ(seen, (std::vector<std::string>{"http|fetch 6,", "http|fetch_send 3,"}));
}

}  // namespace
}  // namespace vk::config
