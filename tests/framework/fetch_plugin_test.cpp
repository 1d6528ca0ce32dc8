// The fetch plugin over libcurl against a server on 127.0.0.1, with a scope
// check that admits that address only and records what it was asked.
#include "framework/plugins/fetch_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/http_test_server.hpp"

namespace vk::framework {
namespace {

using testing::http_response;
using testing::HttpTestServer;
using testing::ReceivedRequest;

// What the scope check was asked. urls grows with each check, while last_ids holds only the ids of
// the latest one. The mutex covers the check writing on one thread while the test reads on
// another.
struct Checked {
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<std::uint64_t> last_ids;
};

class FetchPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closure holds its own shared pointer, so the record lives as long as the check does,
    // whatever happens to the fixture.
    const FetchScopeCheck check = [checked = checked_](
                                      std::span<const std::uint64_t> ids,
                                      const Url& url) -> Expected<void, std::string> {
      {
        std::lock_guard<std::mutex> lock(checked->mutex);
        checked->urls.push_back(url.href());
        checked->last_ids.assign(ids.begin(), ids.end());
      }
      // The host is compared as text, so "localhost" is refused even where it names the same
      // machine. The redirect test relies on this.
      if (url.host == "127.0.0.1") return {};
      return unexpected("url not allowed on the configured scope: " + url.href());
    };
    Builder builder;
    builder.backend(std::make_unique<HeadlessBackend>())
        .plugin(std::make_unique<FetchPlugin>(check, make_curl_transport()));
    FrameworkContext context;
    // Every fetch call carries the scope ids 6 and 9, as a grant would give.
    context.access = [](const AccessRequest&) -> AccessDecision {
      return std::vector<std::uint64_t>{6, 9};
    };
    app_ = builder.build(std::move(context));
    app_->start();
  }

  // "ok <json>" or "error <json>"; "hung" past a bound only a hang exceeds.
  std::string call(std::string command, nlohmann::json args) {
    // Blocks until the answer arrives; a test that must act while a command is running uses send
    // and wait separately.
    auto answer = send(std::move(command), std::move(args));
    return wait(answer);
  }
  std::future<Answer> send(std::string command, nlohmann::json args) {
    // The callback can run after this function has returned, so it shares ownership of the promise
    // instead of referring to a local.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    // The command name gets the plugin's prefix, so "fetch" is dispatched as "plugin:http|fetch".
    app_->dispatch_ipc(
        IpcCall{"plugin:http|" + command, std::move(args), "main", "main", CallOrigin::local_page(),
                Responder([answered](Answer given) { answered->set_value(std::move(given)); })});
    return answer;
  }
  static std::string wait(std::future<Answer>& answer) {
    // On a timeout the future is left unread, and the test fails on a text mismatch instead of
    // blocking forever.
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "hung";
    const Answer got = answer.get();
    return (got.ok ? "ok " : "error ") + got.json;
  }

  // fetch, then fetch_send: the send's answer as JSON, or the error text.
  Expected<nlohmann::json, std::string> fetch(nlohmann::json config) {
    // The first step only yields an id: "ok 1" loses its three-character prefix and becomes rid 1
    // for fetch_send. A failure of either step is returned with its "error " prefix, the form that
    // error_text builds.
    const std::string made = call("fetch", {{"clientConfig", std::move(config)}});
    if (made.rfind("ok ", 0) != 0) return unexpected(made);
    const std::string sent = call("fetch_send", {{"rid", std::stoull(made.substr(3))}});
    if (sent.rfind("ok ", 0) != 0) return unexpected(sent);
    return nlohmann::json::parse(sent.substr(3));
  }
  std::string body(const nlohmann::json& response) {
    // The answer is a JSON string holding base64, so it is parsed first and decoded second: "aGk="
    // becomes hi. Failures come back in parentheses, which makes the cause visible in a failed
    // comparison. The read uses the body up, so call this once per response.
    const std::string read = call("fetch_read_body", {{"rid", response.at("rid")}});
    if (read.rfind("ok ", 0) != 0) return "(" + read + ")";
    auto bytes = base64_decode(nlohmann::json::parse(read.substr(3)).get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
  }
  std::vector<std::string> checked_urls() {
    // The copy is made under the lock, so the caller can compare it while further checks run.
    std::lock_guard<std::mutex> lock(checked_->mutex);
    return checked_->urls;
  }

  // Created with the fixture, before SetUp captures it. The app is declared after it and is
  // therefore destroyed first.
  std::shared_ptr<Checked> checked_ = std::make_shared<Checked>();
  std::unique_ptr<App> app_;
};

// [[name, value], ...]
nlohmann::json header_list(std::vector<std::pair<std::string, std::string>> headers) {
  // Built element by element because nlohmann::json turns a brace list of pairs that start with
  // strings into an object, which would lose the list form and any repeated name.
  nlohmann::json list = nlohmann::json::array();
  for (auto& [name, value] : headers) list.push_back(nlohmann::json::array({name, value}));
  return list;
}

std::string error_text(std::string_view message) {
  return "error " + nlohmann::json(message).dump();
}

TEST_F(FetchPluginTest, SendsTheRequestAndHandsBackStatusHeadersAndBody) {
  HttpTestServer server([](const ReceivedRequest&) {
    return http_response("201 Created", "X-Answer: yes\r\n", "made it");
  });
  // The method is given in lower case and the URL has a fragment, to show what is normalised: the
  // server sees POST and a target without #frag, while the scope check and the reported URL keep
  // the fragment.
  auto response =
      fetch({{"url", server.url("/things?x=1#frag")},
             {"method", "post"},
             {"headers", header_list({{"X-Test", "1"}, {"Content-Type", "text/plain"}})},
             {"data", base64_encode(std::vector<std::uint8_t>{'h', 'i'})}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->at("status"), 201);
  EXPECT_EQ(response->at("statusText"), "Created");
  EXPECT_EQ(response->at("url"), server.url("/things?x=1#frag"));
  // The response may carry other headers as well, so the list is searched. The name comes back in
  // lower case although the server wrote X-Answer.
  bool found = false;
  for (const auto& header : response->at("headers")) {
    found = found || header == nlohmann::json::array({"x-answer", "yes"});
  }
  EXPECT_TRUE(found) << response->at("headers").dump();
  EXPECT_EQ(body(*response), "made it");
  // Read once; the body is then gone.
  EXPECT_EQ(call("fetch_read_body", {{"rid", response->at("rid")}}),
            error_text("resource id " + response->at("rid").dump() + " is invalid"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/things?x=1");
  EXPECT_EQ(requests[0].header("x-test"), "1");
  EXPECT_EQ(requests[0].body, "hi");
  EXPECT_EQ(checked_urls(), std::vector<std::string>{server.url("/things?x=1#frag")});
  // The ids granted by the access function in SetUp arrive at the scope check unchanged.
  EXPECT_EQ(checked_->last_ids, (std::vector<std::uint64_t>{6, 9}));
}

TEST_F(FetchPluginTest, EveryRedirectTargetIsCheckedBeforeAnythingIsSentToIt) {
  // Same address as the second server but another port, which makes it a different origin.
  HttpTestServer other([](const ReceivedRequest&) { return http_response("200 OK", "", "other"); });
  HttpTestServer server([&](const ReceivedRequest& request) {
    if (request.target == "/a") return http_response("302 Found", "Location: /b\r\n", "");
    if (request.target == "/b") {
      return http_response("307 Temporary Redirect",
                           "Location: " + other.url("/c").replace(7, 9, "localhost") + "\r\n", "");
    }
    if (request.target == "/to-other") {
      return http_response("308 Permanent Redirect", "Location: " + other.url("/o") + "\r\n", "");
    }
    if (request.target == "/to-data") {
      return http_response("302 Found", "Location: data:,x\r\n", "");
    }
    if (request.target == "/to-ftp") {
      return http_response("302 Found", "Location: ftp://127.0.0.1/x\r\n", "");
    }
    if (request.target == "/see-other") {
      return http_response("303 See Other", "Location: /landing\r\n", "");
    }
    if (request.target == "/keep")
      return http_response("307 Temporary Redirect", "Location: /landing\r\n", "");
    // Echoes the method and body, so the caller can tell what survived a redirect.
    return http_response("200 OK", "", request.method + " " + request.body);
  });

  const std::string localhost_c = "http://localhost:" + std::to_string(other.port()) + "/c";
  // /a leads to /b, which is allowed, and /b leads to localhost, which is not. The fetch ends with
  // the scope's refusal of the third URL.
  EXPECT_EQ(fetch({{"url", server.url("/a")}}),
            unexpected(error_text("url not allowed on the configured scope: " + localhost_c)));
  EXPECT_EQ(checked_urls(),
            (std::vector<std::string>{server.url("/a"), server.url("/b"), localhost_c}));
  // Must come before the /to-other case below, which does reach this server.
  EXPECT_TRUE(other.requests().empty());

  // A data URL is accepted when the page asks for it directly, but not as the target of a
  // redirect.
  EXPECT_EQ(fetch({{"url", server.url("/to-data")}}),
            unexpected(error_text("scheme data not supported")));
  EXPECT_EQ(fetch({{"url", server.url("/to-ftp")}}),
            unexpected(error_text("scheme ftp not supported")));

  // A redirect to another origin goes without the page's credentials.
  auto moved = fetch({{"url", server.url("/to-other")},
                      {"headers", header_list({{"Authorization", "Bearer t"}, {"X-Keep", "k"}})}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->at("url"), other.url("/o"));
  EXPECT_EQ(body(*moved), "other");
  ASSERT_EQ(other.requests().size(), 1U);
  // Authorization is dropped on the way to the other port, while the ordinary header X-Keep still
  // arrives.
  EXPECT_EQ(other.requests()[0].header("authorization"), "(none)");
  EXPECT_EQ(other.requests()[0].header("x-keep"), "k");

  // 303 turns a POST into a GET without its body; 307 keeps both.
  const std::string data = base64_encode(std::vector<std::uint8_t>{'b'});
  auto see_other = fetch({{"url", server.url("/see-other")}, {"method", "POST"}, {"data", data}});
  ASSERT_TRUE(see_other) << see_other.error();
  // The echo is the method, a space and an empty body.
  EXPECT_EQ(body(*see_other), "GET ");
  auto keep = fetch({{"url", server.url("/keep")}, {"method", "POST"}, {"data", data}});
  ASSERT_TRUE(keep) << keep.error();
  EXPECT_EQ(body(*keep), "POST b");

  // No following at all, or too few hops allowed.
  auto manual = fetch({{"url", server.url("/a")}, {"maxRedirections", 0}});
  // With a limit of 0 the redirect itself is the result, not an error.
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->at("status"), 302);
  // The one allowed hop goes from /a to /b. The redirect from /b would be the second, so the limit
  // is reported here and not the scope's refusal of localhost.
  EXPECT_EQ(fetch({{"url", server.url("/a")}, {"maxRedirections", 1}}),
            unexpected(error_text("too many redirects")));
}

TEST_F(FetchPluginTest, ARefusedRequestGetsNoId) {
  // error is the start of the expected message, not all of it, because the base64 row's text goes
  // on with further detail.
  const struct {
    nlohmann::json config;
    std::string error;
  } cases[] = {
      {{{"url", "https://evil.example/x"}},
       "url not allowed on the configured scope: https://evil.example/x"},
      {{{"url", "ftp://127.0.0.1/x"}}, "scheme ftp not supported"},
      {{{"url", "/relative"}}, "invalid URL: relative URL without a base"},
      {{{"url", "http://127.0.0.1/"}, {"headers", header_list({{"X-A", "a\r\nHost: evil"}})}},
       "invalid args `clientConfig` for command `fetch`: invalid value of header `X-A`"},
      {{{"url", "http://127.0.0.1/"}, {"headers", header_list({{"Host", "evil.example"}})}},
       "invalid args `clientConfig` for command `fetch`: header `Host` may not be set"},
      {{{"url", "http://127.0.0.1/"}, {"headers", header_list({{"Bad Name", "x"}})}},
       "invalid args `clientConfig` for command `fetch`: invalid header name"},
      {{{"url", "http://127.0.0.1/"}, {"method", "TRACE"}},
       "invalid args `clientConfig` for command `fetch`: HTTP method TRACE is not allowed"},
      {{{"url", "http://127.0.0.1/"}, {"method", "GET /x"}},
       "invalid args `clientConfig` for command `fetch`: invalid HTTP method"},
      {{{"url", "http://127.0.0.1/"}, {"data", "not base64!"}},
       "invalid args `clientConfig` for command `fetch`: `data` is not base64: "},
      {{{"method", "GET"}}, "invalid args `clientConfig` for command `fetch`: missing field `url`"},
  };
  for (const auto& c : cases) {
    const std::string made = call("fetch", {{"clientConfig", c.config}});
    ASSERT_EQ(made.rfind("error ", 0), 0U) << made;
    // Skips the six characters of "error ", removes the JSON quoting by parsing, and compares only
    // as many characters as the row gives.
    EXPECT_EQ(nlohmann::json::parse(made.substr(6)).get<std::string>().substr(0, c.error.size()),
              c.error)
        << c.config.dump();
  }
  EXPECT_EQ(call("fetch", nlohmann::json::object()),
            error_text("invalid args `clientConfig` for command `fetch`: command fetch missing "
                       "required key clientConfig"));
  // The first request made after all that is number 1.
  EXPECT_EQ(call("fetch", {{"clientConfig", {{"url", "http://127.0.0.1/"}}}}), "ok 1");
  EXPECT_EQ(call("fetch_send", {{"rid", 77}}), error_text("resource id 77 is invalid"));
  // Id 1 belongs to a request that was never sent, so there is no body to read under it.
  // Cancelling it then makes the id invalid for fetch_send too.
  EXPECT_EQ(call("fetch_read_body", {{"rid", 1}}), error_text("resource id 1 is invalid"));
  EXPECT_EQ(call("fetch_cancel", {{"rid", 1}}), "ok null");
  EXPECT_EQ(call("fetch_send", {{"rid", 1}}), error_text("resource id 1 is invalid"));
}

TEST(FetchClientConfig, UnknownKeysAreIgnoredAndTheFirstFaultInFieldOrderIsReported) {
  const std::string args = "invalid args `clientConfig` for command `fetch`: ";
  // read is either "METHOD url limit" or the full error text. In the first row the unknown zz is
  // skipped and the null method and headers count as absent, which gives GET and a limit of 20.
  // Rows with several bad fields fix the order of reporting: url comes before method, and headers
  // before data. A URL that does not parse is reported without the argument prefix, unlike a
  // missing or ill-typed one.
  const struct {
    nlohmann::json config;
    std::string read;
  } cases[] = {
      {{{"url", "http://h/"}, {"zz", 1}, {"method", nullptr}, {"headers", nullptr}},
       "GET http://h/ 20"},
      {{{"url", "http://h/"}, {"method", "post"}, {"maxRedirections", 0}}, "POST http://h/ 0"},
      {{{"url", "/relative"}, {"method", 5}}, "invalid URL: relative URL without a base"},
      {{{"method", 5}}, args + "missing field `url`"},
      {{{"url", 5}, {"zz", 1}}, args + "invalid type: integer `5`, expected a string"},
      {{{"url", "http://h/"}, {"connectTimeout", 0}, {"method", "TRACE"}},
       args + "HTTP method TRACE is not allowed"},
      {{{"url", "http://h/"}, {"connectTimeout", 0}, {"data", "!"}, {"headers", "x"}},
       args + "invalid type: string \"x\", expected a sequence"},
      {{{"url", "http://h/"}, {"connectTimeout", 0}, {"maxRedirections", -1}},
       args + "`maxRedirections` is negative"},
      {nlohmann::json::array({"http://h/"}), args + "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const auto read = read_fetch_client_config(c.config, "fetch");
    // Success is flattened to one string, so both outcomes can share the same expected column.
    EXPECT_EQ(read ? read->request.method + ' ' + read->request.url + ' ' +
                         std::to_string(read->max_redirections)
                   : read.error(),
              c.read)
        << c.config.dump();
  }
}

TEST_F(FetchPluginTest, DataUrlsAreAnsweredFromTheUrlWithoutTheScope) {
  // The base64 part, aGk=, decodes to hi.
  auto encoded = fetch({{"url", "data:text/plain;base64,aGk="}});
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(encoded->at("status"), 200);
  EXPECT_EQ(encoded->at("headers"), nlohmann::json::parse(R"([["content-type","text/plain"]])"));
  EXPECT_EQ(body(*encoded), "hi");
  // With no media type before the comma, the default type is reported. %20 is decoded to a space,
  // and the question mark stays part of the body.
  auto plain = fetch({{"url", "data:,a%20b?c"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->at("headers"),
            nlohmann::json::parse(R"([["content-type","text/plain;charset=US-ASCII"]])"));
  EXPECT_EQ(body(*plain), "a b?c");
  // Without a comma there is no data part, so the URL is invalid.
  EXPECT_EQ(fetch({{"url", "data:text/plain"}}), unexpected(error_text("invalid data URL")));
  // Covers all three fetches above: the scope check was not asked once.
  EXPECT_TRUE(checked_urls().empty());
}

TEST_F(FetchPluginTest, CancellingARequestInFlightAbandonsIt) {
  // Declared before the server, whose handler refers to them, so they outlive it.
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpTestServer server([&](const ReceivedRequest&) {
    // A promise can be set only once, so this handler is good for a single request.
    arrived.set_value();
    // Holds the response back until the test releases it. The time limit lets the handler finish
    // if a failed assertion leaves the test early.
    released.wait_for(std::chrono::seconds(120));
    return http_response("200 OK", "", "late");
  });
  ASSERT_EQ(call("fetch", {{"clientConfig", {{"url", server.url("/slow")}}}}), "ok 1");
  // Uses send because the answer is not due until after the cancel; call would block here.
  auto sending = send("fetch_send", {{"rid", 1}});
  // Waits until the server has the request, so the cancel meets one in flight and not one still
  // waiting to start.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(call("fetch_cancel", {{"rid", 1}}), "ok null");
  // The handler is still blocked at this point, so the answer comes from the cancel and not from
  // the server's late response.
  EXPECT_EQ(wait(sending), error_text("request cancelled"));
  // Lets the handler return, so the server is not left waiting for it when the test ends.
  release.set_value();
}

}  // namespace
}  // namespace vk::framework
