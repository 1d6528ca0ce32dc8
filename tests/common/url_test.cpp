// The URL parser: the readings that decide what pages may reach, and the whole
// parser against Node.js's WHATWG URL parser over a table and a generated
// corpus.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vk {
namespace {

// Gives the serialized URL, or nullopt when the parser refuses the input, so that one EXPECT_EQ
// can state either outcome. The error text is dropped here; tests that care about it call
// parse_url themselves.
std::optional<std::string> href(std::string_view input, const char* base_text = nullptr) {
  std::optional<Url> base;
  if (base_text != nullptr) {
    auto parsed = parse_url(base_text);
    if (!parsed) ADD_FAILURE() << "base " << base_text << ": " << parsed.error();
    base = *parsed;
  }
  // A null pointer means there is no base, and a relative input is then refused.
  auto url = parse_url(input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return url->href();
}

TEST(UrlParse, ComponentsOfAnAbsoluteUrl) {
  // One input for many rules: outer spaces and the newline go, scheme and host become lower case,
  // and "/a/./b/../c" loses "." and then "b" to "..", which leaves "/a/c".
  auto url = parse_url("  HTTPS://us%3Aer:p@ss@API.Example.COM:0443/a/./b/../c?x='1'#frag ment\n");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%3Aer");
  // The last "@" ends the credentials, so the earlier one belongs to the password and is written
  // as %40. The %3A in the user name was already escaped and stays as it is.
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "api.example.com");
  EXPECT_EQ(url->port, std::nullopt);  // 443 is https's own
  EXPECT_EQ(url->path, "/a/c");
  // The apostrophe is escaped because https is a special scheme; the mailto case further down
  // keeps its apostrophes.
  EXPECT_EQ(url->query, "x=%271%27");
  EXPECT_EQ(url->fragment, "frag%20ment");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_TRUE(url->special());

  auto mail = parse_url("mailto:someone@example.com?subject=a b");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  // With no slash after the scheme the rest is an opaque path, so its "@" splits off neither
  // credentials nor a host. The query is still split off and escaped.
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_EQ(mail->path, "someone@example.com");
  EXPECT_EQ(mail->query, "subject=a%20b");
}

// What decides the host a request goes to; each also checked by the oracle.
TEST(UrlParse, HostsAreReadAsBrowsersReadThem) {
  // A nullopt host means that the whole URL must be refused. In an https URL a backslash ends the
  // host just as a slash does. Numeric hosts become dotted IPv4: 2130706433 is 0x7f000001, 0177 is
  // octal for 127, and in "0x7f.1" the last part fills the remaining three bytes. "09.1" is
  // refused because the leading zero means octal, which has no digit 9.
  const struct {
    const char* input;
    std::optional<std::string> host;
  } cases[] = {
      {"https://api.example@evil.example/", "evil.example"},
      {"https://api.example.evil.example/", "api.example.evil.example"},
      {"https://evil.example\\@api.example/", "evil.example"},
      {"https://evil.example#@api.example/", "evil.example"},
      {"https://evil.example?@api.example/", "evil.example"},
      {"https://a@b@evil.example/", "evil.example"},
      {"https:api.example/x", "api.example"},
      {"https:\\\\\\api.example\\x", "api.example"},
      {"https://%61pi.example/", "api.example"},
      {"https://API.EXAMPLE./", "api.example."},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://09.1/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"https://api%00.example/", std::nullopt},
      {"https://api example/", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https:///", std::nullopt},
      {"https://b\xc3\xbc"
       "cher.example/",
       std::nullopt},  // IDNA is not done here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Compares only whether the URL was accepted, and shows the serialization or the error if that
    // is wrong. A mismatch ends the test, so later rows are not tried.
    ASSERT_EQ(url.has_value(), c.host.has_value()) << (url ? url->href() : url.error());
    if (url) {
      EXPECT_EQ(url->host, c.host);
    }
  }
}

TEST(UrlParse, PortsAndErrorTexts) {
  EXPECT_EQ(href("https://h:443/"), "https://h/");
  // The port is compared by value, not by its digits: 00443 is 443, the https default, and is
  // dropped. Port 80 stays under https, and under foo, which has no default port.
  EXPECT_EQ(href("https://h:00443/"), "https://h/");
  EXPECT_EQ(href("https://h:80/"), "https://h:80/");
  EXPECT_EQ(href("http://h:/"), "http://h/");
  EXPECT_EQ(href("ws://h:80/"), "ws://h/");
  EXPECT_EQ(href("foo://h:80/"), "foo://h:80/");
  // 65535 is the highest port. The 20-digit number on the next line does not fit in 64 bits
  // either, so it must not wrap round into the valid range.
  EXPECT_EQ(parse_url("https://h:65536/").error(), "invalid port number");
  EXPECT_EQ(parse_url("https://h:99999999999999999999/").error(), "invalid port number");
  EXPECT_EQ(parse_url("https://h:8a/").error(), "invalid port number");
  EXPECT_EQ(parse_url("/relative").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("http://[::1/").error(), "invalid IPv6 address");
  EXPECT_EQ(parse_url("http://1.2.3.4.5/").error(), "invalid IPv4 address");
  EXPECT_EQ(parse_url("file:///C:/x").error(), "file URLs with drive letters are not supported");
}

TEST(UrlParse, RelativeReferences) {
  // The base has a path, a query and a fragment, so each result shows which parts were inherited.
  // "c" replaces the last segment "b"; surplus ".." stops at the root; "?z" keeps the path; "#g"
  // keeps path and query; the empty reference drops only the fragment.
  const char* base = "https://h.example/a/b?q#f";
  EXPECT_EQ(href("c", base), "https://h.example/a/c");
  EXPECT_EQ(href("../../../c", base), "https://h.example/c");
  EXPECT_EQ(href("/c?z", base), "https://h.example/c?z");
  EXPECT_EQ(href("//other.example/x", base), "https://other.example/x");
  EXPECT_EQ(href("\\\\other.example\\x", base), "https://other.example/x");
  EXPECT_EQ(href("?z", base), "https://h.example/a/b?z");
  EXPECT_EQ(href("#g", base), "https://h.example/a/b?q#g");
  EXPECT_EQ(href("", base), "https://h.example/a/b?q");
  // The base's own scheme without slashes is read as relative, while another special scheme starts
  // a new URL, so here "c" becomes the host.
  EXPECT_EQ(href("https:c", base), "https://h.example/a/c");
  EXPECT_EQ(href("http:c", base), "http://c/");
  // A base with an opaque path has no segments to resolve against, so only a fragment can be
  // applied to it.
  EXPECT_EQ(href("#x", "mailto:a@b"), "mailto:a@b#x");
  EXPECT_EQ(href("x", "mailto:a@b"), std::nullopt);
}

// The serialization parses back to itself.
void expect_stable(const std::string& text) {
  // The text must already be a serialization, since any other spelling would come back changed. A
  // failed ASSERT leaves only this helper, and the caller goes on.
  auto again = parse_url(text);
  ASSERT_TRUE(again) << text << ": " << again.error();
  EXPECT_EQ(again->href(), text);
}

// ".." at the root of a non-special hierarchical path keeps the root "/",
// where Node.js drops it (the comparisons below excuse that, so the standard's
// results are pinned here).
TEST(UrlParse, DotSegmentsAtTheRootOfANonSpecialPath) {
  // In "foo:/..//" the remaining path is "//", which straight after "foo:" would read as the start
  // of a host; the "/." in front prevents that. The empty credentials before "@" vanish, and the
  // malformed escape %zz is kept as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo:/..", "foo:/"},
      {"foo:/a/..?q", "foo:/?q"},
      {"foo:/.?q", "foo:/?q"},
      {"foo:/..//", "foo:/.//"},
      {"foo://h/..", "foo://h/"},
      {"foo:///..", "foo:///"},
      {"mailto:/..?q='x'", "mailto:/?q='x'"},
      {"data://@example.com/..?%zz#f g", "data://example.com/?%zz#f%20g"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(href(input), expected) << input;
    expect_stable(expected);
  }
}

// One URL to parse; a base of nullopt, written {} in the table below, means none.
struct OracleCase {
  std::string input;
  std::optional<std::string> base;
};

// Runs Node.js's URL parser over every case; null where it refuses.
std::vector<std::optional<std::string>> oracle(const std::vector<OracleCase>& cases) {
  // Has to stay in scope until node has ended, because node is given the path of a file in it.
  vk::testing::TempDir dir;
  std::string lines;
  for (const auto& c : cases) {
    nlohmann::json line = nlohmann::json::array(
        {c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr)});
    lines += line.dump() + "\n";
  }
  vk::testing::write_file(dir / "cases.jsonl", lines);
  const std::string script = std::string(VK_SOURCE_DIR) + "/tests/common/url_oracle.js";
  FILE* pipe =
      ::popen(("node '" + script + "' '" + (dir / "cases.jsonl").string() + "'").c_str(), "r");
  std::string out;
  char chunk[4096];
  while (pipe != nullptr) {
    // Reads to the end of the output before pclose, so that node is not cut off while it is still
    // writing.
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe);
    if (got == 0) break;
    out.append(chunk, got);
  }
  // A pipe that could not be opened counts as -1 and so fails the same check as a node that exits
  // with an error. The check is an EXPECT because a fatal assertion cannot be used in a function
  // that returns a value.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  EXPECT_EQ(status, 0) << "node failed; is Node.js installed (scripts/setup)?";
  std::vector<std::optional<std::string>> results;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // Each line of output is one JSON value, null for a refusal or else the serialized URL. The
    // answers carry no key, so their order is what ties them to the cases.
    const auto value = nlohmann::json::parse(out.substr(start, end - start));
    results.push_back(value.is_null() ? std::nullopt
                                      : std::optional<std::string>(value.get<std::string>()));
    start = end + 1;
  }
  return results;
}

// Where Node.js 20's parser departs from the standard, which this parser
// follows: a relative reference against a base with an opaque path is refused
// unless it is a fragment ("//x" is not), and ".." at the root of the path of
// a non-special URL leaves the path "/", with or without a host ("foo://h/.."
// is "foo://h/" and "foo:/.." is "foo:/"; Node writes "foo://h" and "foo:").
bool node_departs_from_the_standard(const OracleCase& c, const Expected<Url, std::string>& ours,
                                    const std::optional<std::string>& node) {
  // rfind from position 0 is a prefix test. mailto is the only scheme with an opaque path among
  // the bases used here; a base such as "tel:1" would have to be added to this condition. Our
  // exact error text is required, so a refusal for another reason is not excused.
  if (c.base && c.base->rfind("mailto:", 0) == 0 && (c.input.empty() || c.input[0] != '#') &&
      !ours && ours.error() == "relative URL with a cannot-be-a-base base") {
    return true;
  }
  if (ours && node && !ours->special() && !ours->opaque_path && ours->path == "/") {
    Url without = *ours;
    without.path.clear();
    return without.href() == *node;
  }
  return false;
}

// Holds this parser to node's answer for each case: the same refusal or the same serialization,
// apart from the departures above and two kinds of URL this parser declines. Node is started once
// for the whole list.
void expect_as_oracle(const std::vector<OracleCase>& cases) {
  const auto expected = oracle(cases);
  // Answers are matched to cases by index, so a node that stopped early must end the test here,
  // before expected[i] could run past the end.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    // Dumped as JSON so that control characters and spaces in the input can be seen in a failure
    // message.
    SCOPED_TRACE("input " + nlohmann::json(c.input).dump() +
                 (c.base ? " base " + nlohmann::json(*c.base).dump() : std::string()));
    std::optional<Url> base;
    if (c.base) {
      auto parsed = parse_url(*c.base);
      ASSERT_TRUE(parsed) << parsed.error();
      base = *parsed;
    }
    auto ours = parse_url(c.input, base ? &*base : nullptr);
    // Has to come before the checks below, which would report these known differences as failures.
    if (node_departs_from_the_standard(c, ours, expected[i])) continue;
    if (!expected[i]) {
      EXPECT_FALSE(ours) << ours->href();
      continue;
    }
    // Refusing what node accepts passes only with one of these two error texts; a refusal for any
    // other reason fails.
    if (!ours) {
      // The parts of the standard this parser refuses rather than reads.
      EXPECT_TRUE(ours.error() == "non-ASCII domains are not supported" ||
                  ours.error() == "file URLs with drive letters are not supported")
          << ours.error() << "; node: " << *expected[i];
      continue;
    }
    EXPECT_EQ(ours->href(), *expected[i]);
    expect_stable(ours->href());
  }
}

TEST(UrlParse, AgreesWithNodeOnATable) {
  const char* base = "https://h.example/a/b?q#f";
  // Only inputs are listed, as node supplies the expected results. Several sit on either side of a
  // limit: 4294967295 is the largest IPv4 address and 4294967296 is one too many, an IPv6 address
  // has eight groups and not nine, and ports end at 65535.
  std::vector<OracleCase> cases = {
      {"https://api.example@evil.example/", {}},
      {"https://evil.example\\@api.example/", {}},
      {"https:\\\\\\api.example\\x", {}},
      {"HTTPS://us%3Aer:p@ss@API.Example.COM:0443/a/./b/../c?x='1'#frag ment", {}},
      {"http://0x7f.1/", {}},
      {"http://0x/", {}},
      {"http://0x100000000/", {}},
      {"http://4294967295/", {}},
      {"http://4294967296/", {}},
      {"http://1.2.3.4.5/", {}},
      {"http://foo.09/", {}},
      {"http://[::ffff:127.0.0.1]/", {}},
      {"http://[1:2:3:4:5:6:7:8]/", {}},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}},
      {"http://[::1.2.3]/", {}},
      {"http://[1:0:0:2:0:0:0:3]/", {}},
      {"http://[0:0:1:0:0:1:0:0]/", {}},
      {"https://h/%2e%2E/x/%2E/y/.%2e", {}},
      {"https://h/a b/\xc3\xa4/{}`\"<>", {}},
      {"https://h/?a b\"'<>`#c d\"'<>`", {}},
      {"foo://h/?'", {}},
      {"foo://h", {}},
      {"foo:", {}},
      {"foo:/", {}},
      {"foo:/.//x", {}},
      {"foo://user@/", {}},
      {"foo://[::1]:5/x", {}},
      {"foo://a%20b/", {}},
      {"foo://a b/", {}},
      {"mailto:Someone@Example.com?subject=a b", {}},
      {"tel:+1-555-0100", {}},
      {"data:text/plain;base64,aGk=", {}},
      {"javascript:alert(1)", {}},
      {"file:///etc/passwd", {}},
      {"file://localhost/etc", {}},
      {"file://server/share", {}},
      {"file:x", {}},
      {"file:?q", {}},
      {"ws://h:80/", {}},
      {"wss://h:443/", {}},
      {"ftp://h:21/", {}},
      {"http://h:65535/", {}},
      {"http://h:65536/", {}},
      {"\x01 http://h/\t\na\r ", {}},
      {"c", base},
      {"../../../c", base},
      {"//other.example", base},
      {"\\\\other.example\\x", base},
      {"?z", base},
      {"#g", base},
      {"", base},
      {"https:c", base},
      {"https://x/", base},
      {"/x", "file://server/a/b"},
      {"x", "file:///a/b"},
      {"", "file:///a/b?q"},
      {"x", "foo://h/a/b"},
      {"//x/y", "foo://h/a/b"},
      {"#x", "mailto:a@b"},
      {"foo:/..", {}},
      {"foo:/a/..?q", {}},
      {"foo:/.?q", {}},
      {"foo:///..", {}},
      {"mailto:/..?q='x'", "https://b.example/p/q?r#s"},
      {"data://@example.com/..?%zz#f g", "mailto:a@b"},
  };
  expect_as_oracle(cases);
}

// Pieces of URLs put together at random (fixed seed), with and without a
// base: the parser must read each exactly as Node.js does.
TEST(UrlParse, AgreesWithNodeOnAGeneratedCorpus) {
  const std::vector<std::string> schemes = {"http:", "HTTPS:", "ftp:", "ws:",   "wss:", "mailto:",
                                            "tel:",  "data:",  "foo:", "file:", "",     "h:"};
  const std::vector<std::string> slashes = {"//", "/", "", "\\\\", "///", "/\\"};
  // An entry listed twice is drawn twice as often: with two empty strings out of ten, about a
  // fifth of the inputs have no credentials.
  const std::vector<std::string> userinfo = {"",     "",    "u@",  "u:p@", "@",
                                             "a@b@", "u:@", ":p@", "%zz@", "a b@"};
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.com.",
                                          "0x7f.1",
                                          "1.2.3.4",
                                          "[::1]",
                                          "[1:2::3]",
                                          "%41.com",
                                          "a..b",
                                          "256.1.1.1",
                                          "09.1",
                                          "x_y",
                                          "",
                                          "[::ffff:1.2.3.4]",
                                          "0",
                                          "1.2.3",
                                          "0x.0x.0",
                                          "a%2eb",
                                          "[0::0:0]",
                                          "a$b",
                                          "a*b",
                                          "%25",
                                          "a%00b",
                                          "[]",
                                          "0x1g",
                                          "99999999999"};
  const std::vector<std::string> ports = {"",      "",       ":",   ":80", ":443",
                                          ":0080", ":65536", ":8a", ":21"};
  // "x/y" has no leading slash, so it runs into what comes before it: after "example.com" and an
  // empty port the host reads "example.comx". "/C:/x" can lead to the drive letter refusal when
  // the scheme is "file:".
  const std::vector<std::string> paths = {
      "",    "/",   "/a/../b", "/./c",   "/%2e%2E/d", "/a b", "/\xc3\xa9", "\\x\\y", "/{}`",
      "/a?", "/..", "/.",      "/a/%2e", "/a//b",     "x/y",  "/C:/x",     "/%41"};
  const std::vector<std::string> queries = {"", "", "?q='x'", "?a b", "?", "?%zz", "?\xc3\xa9"};
  const std::vector<std::string> fragments = {"", "", "#f g", "#`", "##", "#", "#<\">"};
  // About a third of the cases have no base. The others cover a special scheme, a non-special one
  // with a host, a file URL and an opaque path.
  const std::vector<std::optional<std::string>> bases = {
      std::nullopt,  std::nullopt,  "https://b.example/p/q?r#s",
      "foo://b/p/q", "file:///p/q", "mailto:a@b"};

  // The corpus must be the same whichever compiler and standard library
  // build the test: std::mt19937's output is fixed by the standard but the
  // distributions are not, so the index is taken from the raw output (the
  // slight modulo bias does not matter here); and the operands of a chain of
  // `+` may be evaluated in any order, so each piece is drawn in its own
  // statement.
  std::mt19937 random(20240611);
  // Each call uses up one random number, so adding a pick or moving one changes the cases that
  // follow. The explicit return type hands back a reference to the list's element instead of a
  // copy. The list must not be empty, because its size is the divisor.
  const auto pick = [&](const auto& list) -> const auto& {
    return list[static_cast<std::size_t>(random()) % list.size()];
  };
  std::vector<OracleCase> cases;
  for (int i = 0; i < 4000; ++i) {
    // The pieces are joined in the order they have in a URL, for example "http:", "//", "u:p@",
    // "example.com", ":80", "/a/../b", "?a b" and "#f g". Many combinations are invalid, which
    // tests that both parsers refuse the same ones.
    std::string input = pick(schemes);
    input += pick(slashes);
    input += pick(userinfo);
    input += pick(hosts);
    input += pick(ports);
    input += pick(paths);
    input += pick(queries);
    input += pick(fragments);
    // Drawn even when the input turns out to be absolute, so each case takes nine numbers.
    const std::optional<std::string>& base = pick(bases);
    cases.push_back(OracleCase{std::move(input), base});
  }
  expect_as_oracle(cases);
}

}  // namespace
}  // namespace vk
