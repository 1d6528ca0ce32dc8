// The policy text, and the policy and page as each serve rewrites them.
#include "config/content_security_policy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "config/deployment.hpp"
#include "config/embedded_assets.hpp"
#include "config/page_response.hpp"

namespace vk::config {
namespace {

// The search resumes after the inserted text, so a replacement that itself contains the token is
// not scanned again. `from` must not be empty: an empty string matches at every position and the
// loop would never end.
std::string replace_all(std::string text, const std::string& from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives one part more than there are separators, because the text after the last one is always
// pushed. Empty text yields a single empty part, and two separators in a row yield an empty part
// between them.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(ContentSecurityPolicy, IsTheOneLineOfThirteenDirectives) {
  // The upper-case words stand for hosts held in `deployment`. Each replacement below runs over
  // the whole text, hosts already filled in included, so no inserted host may contain a token that
  // is replaced later.
  std::string expected =
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline' https://FONT_CSS; "
      "font-src 'self' https://FONT_FILE; connect-src 'self' ipc: http://ipc.localhost "
      "https://API wss://API https://MIRROR https://FONT_CSS https://FONT_FILE https://*.RTC "
      "wss://*.RTC https://*.VIDEO1 wss://*.VIDEO1 https://*.VIDEO2 wss://*.VIDEO2; img-src "
      "'self' data: blob:; media-src 'self' blob: https://*.RTC https://*.VIDEO1; worker-src "
      "'self' blob:; frame-src 'self' http://localhost:3344 https://STUDIO; frame-ancestors "
      "'none'; form-action 'none'; base-uri 'none'; object-src 'none'";
  expected = replace_all(expected, "FONT_CSS", deployment::kFontCssHost);
  expected = replace_all(expected, "FONT_FILE", deployment::kFontFileHost);
  expected = replace_all(expected, "MIRROR", deployment::kUpdateMirrorHost);
  expected = replace_all(expected, "STUDIO", deployment::kStudioHost);
  expected = replace_all(expected, "RTC", deployment::kRtcDomain);
  expected = replace_all(expected, "VIDEO1", deployment::kVideoDomain1);
  expected = replace_all(expected, "VIDEO2", deployment::kVideoDomain2);
  expected = replace_all(expected, "API", deployment::kApiHost);
  const std::string policy = content_security_policy();
  // Comparing the whole string pins the order of directives and sources as well as the single
  // spaces; the checks below then test rules that a careless edit of the expected text could
  // break.
  EXPECT_EQ(policy, expected);

  const std::vector<std::string> directives = split(policy, "; ");
  ASSERT_EQ(directives.size(), 13U);
  std::set<std::string> names;
  for (const std::string& directive : directives) {
    names.insert(directive.substr(0, directive.find(' ')));
    // Both sides are booleans, so this fails in two ways: when style-src lacks 'unsafe-inline',
    // and when another directive has it.
    EXPECT_EQ(directive.find("'unsafe-inline'") != std::string::npos,
              directive.starts_with("style-src "))
        << directive;
  }
  // A set drops duplicates, so thirteen names from thirteen directives means none is repeated.
  // Browsers ignore a second directive of the same name, so its sources would have no effect.
  EXPECT_EQ(names.size(), 13U);
  EXPECT_EQ(policy.find(std::string(deployment::kUpdateHost) + " "), std::string::npos);
}

// Numbers 1, 2, 3, ... in place of random ones.
NonceSource counting_nonces() {
  // The counter lives behind a shared pointer so that copies of the returned source continue one
  // sequence instead of each starting over. It is incremented before it is returned, which makes
  // the first number 1.
  auto next = std::make_shared<std::uint64_t>(0);
  return [next]() -> Expected<std::uint64_t, std::string> { return ++*next; };
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PolicePage, AddsNoncesThenHashesToTheirDirectives) {
  // The style hash sits between the two script hashes on purpose: a case that passes all three
  // shows them sorted by kind with their order kept, A then B in script-src and S in style-src.
  const std::vector<HashSource> hashes = {{HashKind::Script, "'sha256-A'"},
                                          {HashKind::Style, "'sha256-S'"},
                                          {HashKind::Script, "'sha256-B'"}};
  // `hashes` is only a view into the vector above, so that vector has to outlive the table.
  struct Case {
    const char* name;
    const char* policy;
    const char* page;
    std::span<const HashSource> hashes;
    const char* expected_policy;
    const char* expected_page;
  };
  // One sequence of numbers serves both kinds of placeholder, drawn in page order. A page reading
  // style, script, style becomes "1 2 3", so style-src gets nonces 1 and 3 and script-src gets 2.
  // A directive that has nothing to receive keeps its sources, which is why `style-src 'none'`
  // survives, while a missing one that is needed is appended at the end, starting with 'self'.
  // Doubled spaces in the incoming policy come out single.
  const Case cases[] = {
      {"script nonces in page order, then the hashes",
       "default-src 'none'; script-src 'self'; object-src 'none'",
       "<script nonce=\"__VK_SCRIPT_NONCE__\"></script><script nonce=\"__VK_SCRIPT_NONCE__\">",
       std::span(hashes).first(1),
       "default-src 'none'; script-src 'self' 'nonce-1' 'nonce-2' 'sha256-A'; object-src 'none'",
       "<script nonce=\"1\"></script><script nonce=\"2\">"},
      {"no placeholders: hashes only, the page untouched", "script-src 'self'; style-src 'self'",
       "<p>__VK_ but no placeholder</p>", std::span(hashes).first(1),
       "script-src 'self' 'sha256-A'; style-src 'self'", "<p>__VK_ but no placeholder</p>"},
      {"nothing at all: the policy as it was",
       "script-src 'self';  img-src  data:",
       "<p>x</p>",
       {},
       "script-src 'self'; img-src data:",
       "<p>x</p>"},
      {"style nonces and style hashes go to style-src", "script-src 'self'; style-src 'self' x",
       "__VK_STYLE_NONCE__ __VK_SCRIPT_NONCE__ __VK_STYLE_NONCE__", hashes,
       "script-src 'self' 'nonce-2' 'sha256-A' 'sha256-B'; style-src 'self' x 'nonce-1' "
       "'nonce-3' 'sha256-S'",
       "1 2 3"},
      {"a missing script-src is created", "default-src 'none'; object-src 'none'",
       "__VK_SCRIPT_NONCE__", std::span(hashes).first(1),
       "default-src 'none'; object-src 'none'; script-src 'self' 'nonce-1' 'sha256-A'", "1"},
      {"'self' is added when missing", "script-src https://cdn.example; style-src 'none'", "",
       std::span(hashes).first(1),
       "script-src https://cdn.example 'self' 'sha256-A'; style-src 'none'", ""},
      {"a missing style-src is created for a style nonce",
       "script-src 'self'",
       "<style nonce=__VK_STYLE_NONCE__>",
       {},
       "script-src 'self'; style-src 'self' 'nonce-1'",
       "<style nonce=1>"},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh counter, so its expected numbers start at 1 whatever ran before it.
    const auto policed = police_page(c.policy, bytes(c.page), c.hashes, counting_nonces());
    ASSERT_TRUE(policed.has_value()) << c.name;
    EXPECT_EQ(policed->content_security_policy, c.expected_policy) << c.name;
    EXPECT_EQ(std::string(policed->body.begin(), policed->body.end()), c.expected_page) << c.name;
  }
}

TEST(PolicePage, AFailingRandomSourceFailsTheServe) {
  const NonceSource broken = []() -> Expected<std::uint64_t, std::string> {
    return unexpected(std::string("the random source failed"));
  };
  // The placeholder in the page is what forces a draw; the source's error must come back with its
  // text unchanged.
  const auto policed = police_page("script-src 'self'", bytes("__VK_SCRIPT_NONCE__"), {}, broken);
  ASSERT_FALSE(policed.has_value());
  EXPECT_EQ(policed.error(), "the random source failed");
  // Without a placeholder, no number is drawn.
  EXPECT_TRUE(police_page("script-src 'self'", bytes("<p>"), {}, broken).has_value());
}

// The served pages of the placeholder interface, through the whole path the
// scheme handler takes.
class ServedPages : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for each test, so every test builds its own
  // context.
  AppContext context_ = build_app_context(embedded_asset_table());

  // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
  // and a default response is returned, leaving the caller to run on into its own checks.
  AssetResponse serve(std::string_view path) {
    auto response = respond_to_asset_request(context_, path);
    EXPECT_TRUE(response.has_value()) << path;
    return response ? std::move(*response) : AssetResponse{};
  }
};

// The space after the name stops "script-src" from matching a longer name such as
// "script-src-elem". A directive without sources is therefore not found, and the result is then
// empty.
std::string directive(const std::string& policy, const std::string& name) {
  for (const std::string& part : split(policy, "; ")) {
    if (part.starts_with(name + " ")) return part;
  }
  return "";
}

TEST_F(ServedPages, TheStudioPageGetsSelfItsNoncesEveryScriptHashThenItsOwn) {
  const AssetResponse response = serve("/studio/");
  ASSERT_EQ(response.key, "/studio/index.html");
  ASSERT_TRUE(response.content_security_policy.has_value());
  const std::string page(response.body.begin(), response.body.end());
  EXPECT_EQ(page.find("__VK_SCRIPT_NONCE__"), std::string::npos);

  // The nonces the header names are the numbers in the page, in order.
  std::vector<std::string> page_nonces;
  const std::regex nonce_attribute("nonce=\"([0-9]+)\"");
  // The iterator refers to both `page` and `nonce_attribute`, so each is a named local that
  // outlives the loop. A default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), nonce_attribute);
       it != std::sregex_iterator(); ++it) {
    // Group 1 holds only the digits, without the attribute name and quotes.
    page_nonces.push_back((*it)[1]);
  }
  ASSERT_EQ(page_nonces.size(), 1U);

  // Rebuilds the directive in the order the rewrite must follow: 'self', then nonces, then hashes.
  // With a nonce of 7 it begins `script-src 'self' 'nonce-7'`.
  std::string expected = "script-src 'self'";
  for (const std::string& nonce : page_nonces) expected += " 'nonce-" + nonce + "'";
  for (const HashSource& hash : context_.assets.script_hashes("/studio/index.html")) {
    expected += " " + std::string(hash.text);
  }
  EXPECT_EQ(directive(*response.content_security_policy, "script-src"), expected);
  // The page's own inline scripts close the list, after the script files'.
  const std::vector<HashSource> own = context_.assets.script_hashes("/studio/index.html");
  // The list is the hashes shared by all script files plus two for this page. Stopping here on a
  // mismatch also keeps `own.back()` below from being called on an empty vector.
  ASSERT_EQ(own.size(), context_.assets.parts().script_hashes.size() + 2);
  EXPECT_TRUE(expected.ends_with(std::string(own.back().text)));
  // Everything else is the policy as compiled.
  EXPECT_EQ(directive(*response.content_security_policy, "style-src"),
            directive(context_.config.security.content_security_policy, "style-src"));
  // The count is still that of the compiled policy, so the rewrite extended script-src in place
  // and neither added nor dropped a directive.
  EXPECT_EQ(split(*response.content_security_policy, "; ").size(), 13U);
}

TEST_F(ServedPages, TwoServesOfAPageWithPlaceholdersDiffer) {
  const AssetResponse first = serve("/studio/index.html");
  const AssetResponse second = serve("/studio/index.html");
  // Header and body have to change together, since a browser runs a script by nonce only when both
  // carry the same value.
  EXPECT_NE(first.content_security_policy, second.content_security_policy);
  EXPECT_NE(first.body, second.body);
}

TEST_F(ServedPages, PagesWithoutPlaceholdersGetHashesButNoNonce) {
  for (const char* path : {"/", "/studio/404"}) {
    const AssetResponse response = serve(path);
    ASSERT_TRUE(response.content_security_policy.has_value()) << path;
    EXPECT_EQ(response.content_security_policy->find("'nonce-"), std::string::npos) << path;
    // The lookup uses the key of the response, not the requested path, because "/" is resolved to
    // a stored page first. Equal bytes show that the body was not rewritten.
    EXPECT_EQ(response.body, *context_.assets.get(response.key)) << path;
    std::string expected = "script-src 'self'";
    for (const HashSource& hash : context_.assets.script_hashes(response.key)) {
      expected += " " + std::string(hash.text);
    }
    EXPECT_EQ(directive(*response.content_security_policy, "script-src"), expected) << path;
  }
}

// A script carries the policy (a page may start it as a worker), its text
// untouched; a style sheet goes out without one.
TEST_F(ServedPages, ScriptsCarryThePolicyAndOtherAssetsNone) {
  const AssetResponse script = serve("/app.js");
  ASSERT_TRUE(script.content_security_policy.has_value());
  // Reading one directive back shows that the header holds real policy text, not just a value that
  // is present.
  EXPECT_EQ(directive(*script.content_security_policy, "frame-ancestors"),
            "frame-ancestors 'none'");
  EXPECT_EQ(script.content_security_policy->find("'nonce-"), std::string::npos);
  EXPECT_EQ(script.body, *context_.assets.get("/app.js"));
  const AssetResponse style = serve("/app.css");
  EXPECT_FALSE(style.content_security_policy.has_value());
  EXPECT_EQ(style.body, *context_.assets.get("/app.css"));
  const auto missing = respond_to_asset_request(context_, "/no/such/file.js");
  ASSERT_TRUE(missing.has_value());  // answered by the main page, as every unknown path is
  EXPECT_EQ(missing->key, "/index.html");
}

}  // namespace
}  // namespace vk::config
