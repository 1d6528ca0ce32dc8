// The updater plugin through the IPC layer against an HTTPS update server of
// the tests' own on 127.0.0.1, whose certificate the test-only transport
// trusts; packages signed by libsodium; installs handed to a recorder.
#include "framework/plugins/updater_plugin.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "config/semver.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins/update_manifest.hpp"
#include "framework/plugins/update_transport.hpp"
#include "support/environment.hpp"
#include "support/https_test_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::framework {
namespace {

using testing::HttpsTestServer;
using testing::MinisignSigner;

std::string response(std::string_view status, std::string_view body,
                     std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string ok(std::string_view body) { return response("200 OK", body); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The routes of a server, changed by the test while it runs.
class Routes {
 public:
  void set(const std::string& target, std::string raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[target] = std::move(raw);
  }
  std::string answer(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = routes_.find(target);
    return found == routes_.end() ? response("404 Not Found", "none") : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
};

constexpr std::string_view kPackagePath = "/pkg/velkor-orvane_1.0.1_amd64.deb";

class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(downloads());
    build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
    package_ = "package bytes: " + std::string(200 * 1024, 'p');
    routes_->set(std::string(kPackagePath), ok(package_));
  }

  void build_app(const std::string& first, const std::string& second,
                 std::shared_ptr<platform::Opener> opener = nullptr) {
    if (!opener) opener = opener_;
    UpdaterOptions options;
    options.current_version = "1.0.0";
    options.is_newer = [](std::string_view candidate) -> Expected<bool, std::string> {
      auto version = config::parse_semver(candidate);
      if (!version) return unexpected(version.error());
      return config::compare_semver(*version, config::parse_semver("1.0.0").value()) > 0;
    };
    options.install = install_through_opener(std::move(opener));
    options.package_name = [](std::string_view version) -> Expected<std::string, std::string> {
      return package_name(version);
    };
    options.check_package = [checks = checks_](const std::filesystem::path&,
                                               std::string_view version) {
      return checks->check(version);
    };
    options.transport = make_update_transport_trusting(
        trust_file_.empty() ? server_.certificate_file().string() : trust_file_.string());
    if (wrap_) options.transport = wrap_(options.transport);
    options.platform = "linux-x86_64";
    options.download_parent = download_parent_;
    options.manifest_limits = {4096, std::chrono::seconds(60)};
    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    Builder builder;
    builder.backend(std::move(backend)).plugin(std::make_unique<UpdaterPlugin>(options));
    FrameworkContext context;
    WindowSettings main;
    main.label = "main";
    context.windows.push_back(main);
    context.access = [](const AccessRequest&) -> AccessDecision {
      return std::vector<std::uint64_t>{};
    };
    context.plugin_settings["updater"] = {{"endpoints", {first, second}},
                                          {"pubkey", signer_.public_key_setting()}};
    app_ = builder.build(std::move(context));
    app_->start();
  }

  std::filesystem::path downloads() const { return temp_.path() / "downloads"; }

  // The release steps' name, as the test's build has it.
  static std::string package_name(std::string_view version) {
    return "velkor-orvane_" + std::string(version) + "_amd64.deb";
  }
  // A signature file whose trusted comment names `file` as minisign does.
  std::string signed_as(std::string_view data, bool prehashed, const std::string& file) const {
    return signer_.sign(data, prehashed, "timestamp:1700000000\tfile:" + file);
  }
  std::string signed_for(std::string_view data, std::string_view version) const {
    return signed_as(data, true, package_name(version));
  }

  // The answer of a call made now: "ok <json>" or "error <json>".
  std::future<std::string> start_call(std::string command,
                                      nlohmann::json args = nlohmann::json::object()) {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    app_->dispatch_ipc(IpcCall{"plugin:updater|" + command, std::move(args), "main", "main",
                               CallOrigin::local_page(), Responder([answered](Answer given) {
                                 answered->set_value((given.ok ? "ok " : "error ") + given.json);
                               })});
    return answer;
  }
  // The answer, or "hung" past a bound only a hang exceeds.
  static std::string answer_of(std::future<std::string>& answer) {
    if (answer.wait_for(2 * testing::kHangBound) != std::future_status::ready) return "hung";
    return answer.get();
  }
  std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto answer = start_call(std::move(command), std::move(args));
    return answer_of(answer);
  }

  // Has the app trust `other` beside the feed's server too (built again).
  void trust_also(const HttpsTestServer& other) {
    trust_file_ = temp_.path() / "trusted.pem";
    std::ofstream(trust_file_, std::ios::binary)
        << read_file(server_.certificate_file()) << read_file(other.certificate_file());
    app_.reset();
    build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
  }

  static std::string manifest(std::string_view version, const std::string& url,
                              const std::string& signature) {
    nlohmann::ordered_json entry = {{"url", url}, {"signature", signature}};
    nlohmann::ordered_json text = {{"version", version},
                                   {"notes", "Fixes."},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", {{"linux-x86_64", entry}}}};
    return text.dump();
  }
  // A manifest offering the package at kPackagePath, signed as given.
  std::string offer(std::string_view version, const std::string& signature_file) {
    return manifest(version, server_.url(kPackagePath), MinisignSigner::base64_of(signature_file));
  }
  std::string good_offer() { return offer("1.0.1", signed_for(package_, "1.0.1")); }

  // The packages kept (hidden files aside: partial downloads, the updater's
  // marker).
  std::vector<std::filesystem::path> download_entries() const {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads())) {
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
        entries.push_back(entry.path());
      }
    }
    return entries;
  }
  // The exit the plugin asked for, once the main thread has run it.
  bool ended() {
    return testing::wait_until([this] {
      app_->run_pending();
      return app_->outcome().has_value();
    });
  }
  std::vector<std::string> events() const {
    std::vector<std::string> seen;
    for (const auto& record : backend_->records()) {
      if (record.kind == HeadlessBackend::RecordKind::Event) {
        seen.push_back(record.label + " " + record.name + " " + record.payload);
      }
    }
    return seen;
  }

  // The package's own version check: records the versions it was asked
  // about and fails with `failure` when one is set.
  struct PackageChecks {
    Expected<void, std::string> check(std::string_view version) {
      std::lock_guard<std::mutex> lock(mutex);
      asked.emplace_back(version);
      if (failure) return unexpected(*failure);
      return {};
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    std::optional<std::string> failure;
  };

  testing::TempDir temp_;
  std::filesystem::path trust_file_;
  std::filesystem::path download_parent_ = downloads();
  // Wraps the transport when set (before the app is built).
  std::function<std::shared_ptr<UpdateTransport>(std::shared_ptr<UpdateTransport>)> wrap_;
  std::shared_ptr<PackageChecks> checks_ = std::make_shared<PackageChecks>();
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  HttpsTestServer server_{
      [routes = routes_](const std::string& target) { return routes->answer(target); },
      temp_.path()};
  MinisignSigner signer_ = MinisignSigner::random();
  std::shared_ptr<platform::RecordingOpener> opener_ =
      std::make_shared<platform::RecordingOpener>();
  std::string package_;
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(UpdaterPluginTest, CheckAnswersANewerVersionAndNullForTheSameOrAnOlderOne) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.1", true},  {"2.0.0-beta.1", true}, {"1.0.0", false},
      {"0.9.9", false}, {"1.0.0-rc.1", false},  {"1.0.0+build.5", false}};
  for (const auto& [version, newer] : cases) {
    SCOPED_TRACE(version);
    routes_->set("/a/latest.json", ok(offer(version, signer_.sign(package_, true))));
    const std::string answer = call("check");
    if (!newer) {
      EXPECT_EQ(answer, "ok null");
      continue;
    }
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    EXPECT_EQ(nlohmann::ordered_json::parse(answer.substr(3)),
              nlohmann::ordered_json({{"version", version},
                                      {"currentVersion", "1.0.0"},
                                      {"notes", "Fixes."},
                                      {"pubDate", "2026-12-01T00:00:00Z"},
                                      {"url", server_.url(kPackagePath)}}));
  }
  // Only the first endpoint was asked each time.
  for (const auto& target : server_.targets()) EXPECT_EQ(target, "/a/latest.json");
}

TEST_F(UpdaterPluginTest, AFailingFirstEndpointFallsBackToTheSecond) {
  testing::TempDir other_folder;
  // A server whose certificate nobody trusts.
  HttpsTestServer untrusted([this](const std::string&) { return ok(good_offer()); },
                            other_folder.path());
  const std::vector<std::pair<std::string, std::string>> first_answers = {
      {"status", response("500 Internal Server Error", good_offer())},
      {"not JSON", ok("{\"version\": ")},
      {"missing fields", ok(R"({"version": "1.0.1"})")},
      {"too large", ok(std::string(5000, ' ') + good_offer())},
      {"redirect to http",
       response("302 Found", "", "Location: http://127.0.0.1:1/latest.json\r\n")},
      {"bad version", ok(offer("1.0", signer_.sign(package_, true)))},
  };
  routes_->set("/b/latest.json", ok(good_offer()));
  for (const auto& [name, answer] : first_answers) {
    SCOPED_TRACE(name);
    routes_->set("/a/latest.json", answer);
    const std::string checked = call("check");
    EXPECT_EQ(checked.substr(0, 17), "ok {\"version\":\"1.") << checked;
  }
  // A redirect to https on the same server is followed.
  routes_->set("/a/latest.json",
               response("302 Found", "", "Location: " + server_.url("/c/latest.json") + "\r\n"));
  routes_->set("/c/latest.json", ok(offer("3.0.0", signer_.sign(package_, true))));
  EXPECT_EQ(call("check").substr(0, 21), R"(ok {"version":"3.0.0")");

  // Both failing: each endpoint's failure is named.
  app_.reset();
  build_app(untrusted.url("/latest.json"), server_.url("/missing.json"));
  const std::string failed = call("check");
  ASSERT_EQ(failed.substr(0, 6), "error ") << failed;
  const std::string message = nlohmann::json::parse(failed.substr(6)).get<std::string>();
  EXPECT_EQ(
      message.rfind("no update endpoint answered: " + untrusted.url("/latest.json") + ": ", 0), 0U)
      << message;
  EXPECT_NE(message.find(server_.url("/missing.json") + ": the server answered with status 404"),
            std::string::npos)
      << message;
  EXPECT_TRUE(untrusted.targets().empty());  // no request went past the handshake
}

TEST_F(UpdaterPluginTest, ManifestsThatAreTooLargeNotJsonOrIncompleteAreRefused) {
  const std::string signature = MinisignSigner::base64_of(signer_.sign(package_, true));
  const std::string url = server_.url(kPackagePath);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(5000, ' ') + good_offer(), "the response is larger than 4096 bytes"},
      {"<html>", "the manifest is not JSON"},
      {"[1]", "the manifest is not a JSON object"},
      {R"({"platforms": {}})", "the manifest has no `version`"},
      {R"({"version": "1.0.1"})", "the manifest has no `platforms`"},
      {R"({"version": "1.0.1", "platforms": {"windows-x86_64": {}}})",
       "the manifest has no package for linux-x86_64"},
      {nlohmann::json(
           {{"version", "1.0.1"}, {"platforms", {{"linux-x86_64", {{"signature", signature}}}}}})
           .dump(),
       "the manifest has no `url` for linux-x86_64"},
      {nlohmann::json({{"version", "1.0.1"}, {"platforms", {{"linux-x86_64", {{"url", url}}}}}})
           .dump(),
       "the manifest has no `signature` for linux-x86_64"},
      {manifest("1.0.1", "http://127.0.0.1/p.deb", signature),
       "the package URL for linux-x86_64 is not an https URL"},
      {manifest("1.0.1", url, "bm90IGEgc2lnbmF0dXJl"),
       "the manifest's signature: the signature file is not four lines"},
      {nlohmann::json({{"version", 101}, {"platforms", nullptr}}).dump(),
       "the manifest's `version` is not text"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(why);
    routes_->set("/a/latest.json", ok(text));
    routes_->set("/b/latest.json", ok(text));
    const std::string answer = call("check");
    const std::string expected = "no update endpoint answered: " + server_.url("/a/latest.json") +
                                 ": " + why + "; " + server_.url("/b/latest.json") + ": " + why;
    EXPECT_EQ(answer, "error " + nlohmann::json(expected).dump());
  }
  EXPECT_EQ(call("download"),
            "error " + nlohmann::json("no update was found: call check first").dump());
}

TEST_F(UpdaterPluginTest, PackagesThatDoNotVerifyAreRefusedAndLeaveNoFile) {
  const MinisignSigner other = MinisignSigner::random();
  const std::string name = package_name("1.0.1");
  std::string tampered_comment = signed_for(package_, "1.0.1");
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 1, "T");
  // A prehashed signature over a package above the plain form's limit,
  // relabelled as plain: refused by the size, not read whole.
  const std::string large(2 * 1024 * 1024, 'L');
  std::string relabelled = signed_as(large, true, name);
  {
    const std::size_t line = relabelled.find('\n') + 1;
    const std::size_t end = relabelled.find('\n', line);
    auto bytes = base64_decode(relabelled.substr(line, end - line)).value();
    bytes[1] = 'd';
    relabelled.replace(line, end - line, base64_encode(bytes));
  }
  struct Case {
    std::string name;
    std::string signature_file;
    std::string served;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"wrong signature", signed_as("other bytes", true, name), package_,
       "the signature does not verify"},
      {"other key", other.sign(package_, true, "timestamp:1\tfile:" + name), package_,
       "the signature was made with another key"},
      {"truncated", signed_as(package_, false, name), package_.substr(0, package_.size() / 2),
       "the signature does not verify"},
      {"tampered trusted comment", tampered_comment, package_,
       "the trusted comment's signature does not verify"},
      {"relabelled prehashed", relabelled, large,
       "the package is too large for a plain signature (above 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->set("/a/latest.json", ok(offer("1.0.1", c.signature_file)));
    routes_->set(std::string(kPackagePath), ok(c.served));
    ASSERT_EQ(call("check").substr(0, 3), "ok ");
    EXPECT_EQ(call("download_and_install"),
              "error " + nlohmann::json("the update package was refused: " + c.why).dump());
    EXPECT_TRUE(download_entries().empty());
    EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  }
  EXPECT_TRUE(checks_->asked.empty());  // nothing unverified is looked into
  // A package above the size limit or a failing status leaves nothing either.
  routes_->set("/a/latest.json", ok(good_offer()));
  routes_->set(std::string(kPackagePath), response("404 Not Found", package_));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(call("download"),
            "error " + nlohmann::json("the update package could not be fetched: the server "
                                      "answered with status 404")
                           .dump());
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  EXPECT_EQ(call("install"),
            "error " + nlohmann::json("no verified update package: call download first").dump());
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_FALSE(app_->outcome());
}

TEST_F(UpdaterPluginTest, AGoodPackageIsVerifiedHandedToTheInstallerAndTheProgramEnds) {
  routes_->set("/a/latest.json", ok(good_offer()));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  const std::string downloaded = call("download", {{"channel", 7}});
  EXPECT_EQ(
      downloaded,
      "ok " + nlohmann::ordered_json({{"version", "1.0.1"}, {"size", package_.size()}}).dump());
  const auto files = download_entries();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].filename(), "velkor-orvane_1.0.1_amd64.deb");

  // The progress reached the calling window on the call's channel.
  app_->run_pending();
  const auto seen = events();
  ASSERT_GE(seen.size(), 3U);
  const std::string prefix = "main updater://download-progress ";
  EXPECT_EQ(seen.front(), prefix + R"({"channel":7,"event":"Started","data":{"contentLength":)" +
                              std::to_string(package_.size()) + "}}");
  EXPECT_EQ(seen.back(), prefix + R"({"channel":7,"event":"Finished"})");
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    const auto payload = nlohmann::json::parse(seen[i].substr(prefix.size()));
    EXPECT_EQ(payload.at("event"), "Progress");
    total += payload.at("data").at("chunkLength").get<std::uint64_t>();
    EXPECT_EQ(payload.at("data").at("downloaded").get<std::uint64_t>(), total);
  }
  EXPECT_EQ(total, package_.size());

  // The installer failing to start leaves the program running, and the
  // package is gone: the next attempt downloads it afresh.
  const std::vector<std::pair<platform::OpenFailure, std::string>> failures = {
      {platform::OpenFailure{ENOENT}, std::strerror(ENOENT)},
      // A reason the system gives in words (a declined elevation on Windows)
      // reaches the page as it is.
      {platform::OpenFailure{1223, "The operation was canceled by the user (1223)"},
       "The operation was canceled by the user (1223)"},
  };
  for (const auto& [failure, reason] : failures) {
    SCOPED_TRACE(reason);
    opener_->fail_with(failure);
    EXPECT_EQ(call("install"),
              "error " + nlohmann::json("the installer could not be started: " + reason).dump());
    EXPECT_TRUE(download_entries().empty());
    EXPECT_EQ(call("install"),
              "error " + nlohmann::json("no verified update package: call download first").dump());
    ASSERT_EQ(call("download").substr(0, 3), "ok ");
  }
  app_->run_pending();
  EXPECT_FALSE(app_->outcome());
  opener_->fail_with(std::nullopt);

  EXPECT_EQ(call("install"), "ok null");
  // The opener was handed the verified package as a file to open (never as a
  // URL, which the Windows opener refuses for paths), and it stays for it.
  // (The recording opener keeps the failed attempts too, each of its own
  // download.)
  const auto records = opener_->records();
  ASSERT_EQ(records.size(), 3U);
  for (const auto& record : records) {
    EXPECT_EQ(record.kind, platform::OpenKind::file);
    EXPECT_EQ(std::filesystem::path(record.target).filename(), package_name("1.0.1"));
  }
  const auto kept = download_entries();
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].string(), records.back().target);
  EXPECT_EQ(read_file(kept[0]), package_);
  // The package's own version was looked at after each download and before
  // each hand-over.
  EXPECT_EQ(checks_->asked, std::vector<std::string>(6, "1.0.1"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(app_->outcome()->exit_code, 0);
}

TEST_F(UpdaterPluginTest, DownloadAndInstallDoesBothWithAPlainSignature) {
  routes_->set("/a/latest.json",
               ok(offer("1.2.0", signed_as(package_, false, package_name("1.2.0")))));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(call("download_and_install"), "ok null");
  const auto opened = opener_->records();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].kind, platform::OpenKind::file);
  EXPECT_EQ(read_file(opened[0].target), package_);
  EXPECT_TRUE(events().empty());  // no channel, no events
  ASSERT_TRUE(ended());
  EXPECT_EQ(app_->outcome()->exit_code, 0);
}

// Whoever controls a feed host can announce any version with any signed
// file: only the file the signature names decides, and only the package of
// the announced version for this platform, newer than this program and
// saying so itself, is taken. Nothing else is kept or handed over.
TEST_F(UpdaterPluginTest, APackageIsTakenOnlyAsTheSignedFileOfTheAnnouncedVersion) {
  struct Case {
    std::string name;
    std::string version;
    std::string signature_file;
    std::optional<std::string> package_says;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"an older release announced as newer", "9.9.9", signed_for(package_, "0.10.0"), std::nullopt,
       "the signed file velkor-orvane_0.10.0_amd64.deb is not velkor-orvane_9.9.9_amd64.deb, "
       "the package of version 9.9.9"},
      {"the Windows installer as the Linux package", "1.0.1",
       signed_as(package_, true, "velkor-orvane-1.0.1-setup.exe"), std::nullopt,
       "the signed file velkor-orvane-1.0.1-setup.exe is not velkor-orvane_1.0.1_amd64.deb, the "
       "package of version 1.0.1"},
      {"a signature naming no file", "1.0.1", signer_.sign(package_, true, "timestamp:1"),
       std::nullopt, "the trusted comment names no file"},
      {"a signature naming two files", "1.0.1",
       signer_.sign(package_, true,
                    "file:" + package_name("1.0.1") + "\tfile:" + package_name("0.10.0")),
       std::nullopt, "the trusted comment names more than one file"},
      {"a signature by another key", "1.0.1",
       MinisignSigner::random().sign(package_, true, "timestamp:1\tfile:" + package_name("1.0.1")),
       std::nullopt, "the signature was made with another key"},
      {"a package whose own version is another", "1.0.1", signed_for(package_, "1.0.1"),
       "the package is version 0.10.0, not the announced 1.0.1",
       "the package is version 0.10.0, not the announced 1.0.1"},
  };
  const auto package_requests = [this] {
    const auto targets = server_.targets();
    return std::count(targets.begin(), targets.end(), std::string(kPackagePath));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checks_->failure = c.package_says;
    routes_->set("/a/latest.json", ok(offer(c.version, c.signature_file)));
    ASSERT_EQ(call("check").substr(0, 3), "ok ");
    const auto requested = package_requests();
    EXPECT_EQ(call("download_and_install"),
              "error " + nlohmann::json("the update package was refused: " + c.why).dump());
    EXPECT_TRUE(std::filesystem::is_empty(downloads()));
    // A signature by another key, or naming another file, is refused
    // before anything is fetched.
    EXPECT_EQ(package_requests() - requested, c.package_says ? 1 : 0);
  }
  EXPECT_TRUE(opener_->opened().empty());
  app_->run_pending();
  EXPECT_FALSE(app_->outcome());

  // The genuine newer package still installs, kept under its signed name
  // whatever the URL calls it.
  checks_->failure.reset();
  routes_->set("/pkg/latest-package", ok(package_));
  routes_->set("/a/latest.json",
               ok(manifest("1.0.1", server_.url("/pkg/latest-package"),
                           MinisignSigner::base64_of(signed_for(package_, "1.0.1")))));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(call("download_and_install"), "ok null");
  const auto opened = opener_->records();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(std::filesystem::path(opened[0].target).filename(), package_name("1.0.1"));
  EXPECT_EQ(read_file(opened[0].target), package_);
  ASSERT_TRUE(ended());
}

// The real opener on Linux: xdg-open ends with status 3 when the desktop has
// no handler for the file.
TEST_F(UpdaterPluginTest, AnInstallerThatCannotStartIsAnsweredAndThePackageRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop opener of Linux";
#else
  app_.reset();
  std::shared_ptr<platform::Opener> failing = std::make_shared<platform::DesktopOpener>(
      std::vector<std::string>{"/bin/sh", "-c", "exit 3", "xdg-open"}, std::chrono::seconds(120));
  build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"), failing);
  routes_->set("/a/latest.json", ok(good_offer()));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(
      call("download_and_install"),
      "error " +
          nlohmann::json("the installer could not be started: sh ended with status 3").dump());
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  app_->run_pending();
  EXPECT_FALSE(app_->outcome());
  // Still answering: the same update can be tried again.
  EXPECT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(call("install"),
            "error " + nlohmann::json("no verified update package: call download first").dump());
#endif
}

// A package that arrives in two halves, the second only once the test lets
// it: the test acts while the download is under way.
class GatedPackage {
 public:
  explicit GatedPackage(std::string body) : body_(std::move(body)) {}

  void stream(const HttpsTestServer::Send& send) {
    const std::size_t half = body_.size() / 2;
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
         "\r\nConnection: close\r\n\r\n" + body_.substr(0, half));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      halfway_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, testing::kHangBound, [this] { return open_; });
    }
    send(std::string_view(body_).substr(half));
  }
  // The first half has been sent (bounded against a hang).
  bool wait_halfway() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testing::kHangBound, [this] { return halfway_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    halfway_ = false;
  }

 private:
  const std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool halfway_ = false;
  bool open_ = false;
};

// A release pulled, or replaced by a newer one, while its package downloads
// never reaches the installer: the check that no longer names it calls the
// download off, and nothing is left to install. One still offered completes.
TEST_F(UpdaterPluginTest, AReleaseWithdrawnDuringItsDownloadIsNeverInstalled) {
  auto gate = std::make_shared<GatedPackage>(package_);
  std::filesystem::create_directory(temp_.path() / "packages");
  HttpsTestServer packages(
      [gate](const std::string&, const HttpsTestServer::Send& send) { gate->stream(send); },
      temp_.path() / "packages");
  trust_also(packages);
  const auto offer_at = [&](std::string_view version) {
    return ok(manifest(version, packages.url(kPackagePath),
                       MinisignSigner::base64_of(signed_for(package_, version))));
  };
  struct Case {
    std::string name;
    std::string command;
    std::string later_manifest;
    std::string later_check;
    std::string answer;
  };
  const std::string no_longer =
      "error " + nlohmann::json("the update is no longer offered: check again").dump();
  const std::vector<Case> cases = {
      {"pulled", "download", ok(offer("1.0.0", signed_for(package_, "1.0.0"))), "ok null",
       no_longer},
      {"pulled, installing", "download_and_install",
       ok(offer("1.0.0", signed_for(package_, "1.0.0"))), "ok null", no_longer},
      {"replaced", "download", offer_at("1.0.2"), R"(ok {"version":"1.0.2")", no_longer},
      {"replaced, installing", "download_and_install", offer_at("1.0.2"),
       R"(ok {"version":"1.0.2")", no_longer},
      {"still offered", "download", offer_at("1.0.1"), R"(ok {"version":"1.0.1")",
       "ok " + nlohmann::ordered_json({{"version", "1.0.1"}, {"size", package_.size()}}).dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate->close();
    routes_->set("/a/latest.json", offer_at("1.0.1"));
    ASSERT_EQ(call("check").substr(0, 21), R"(ok {"version":"1.0.1")");
    auto downloaded = start_call(c.command);
    ASSERT_TRUE(gate->wait_halfway());
    routes_->set("/a/latest.json", c.later_manifest);
    EXPECT_EQ(call("check").substr(0, c.later_check.size()), c.later_check);
    gate->open();
    EXPECT_EQ(answer_of(downloaded), c.answer);
    if (c.answer != no_longer) {
      EXPECT_EQ(download_entries().size(), 1U);
      continue;
    }
    EXPECT_EQ(call("install"),
              "error " + nlohmann::json("no verified update package: call download first").dump());
    EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  }
  // A finished download is kept while checks name its update, and forgotten
  // by one that does not.
  ASSERT_EQ(download_entries().size(), 1U);
  ASSERT_EQ(call("check").substr(0, 21), R"(ok {"version":"1.0.1")");
  ASSERT_EQ(download_entries().size(), 1U);
  routes_->set("/a/latest.json", ok(offer("1.0.0", signed_for(package_, "1.0.0"))));
  EXPECT_EQ(call("check"), "ok null");
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  EXPECT_EQ(call("install"),
            "error " + nlohmann::json("no verified update package: call download first").dump());
  EXPECT_TRUE(opener_->opened().empty());
  app_->run_pending();
  EXPECT_FALSE(app_->outcome());
}

// Sets the time of the folder and of everything in it `age` back.
void age(const std::filesystem::path& folder, std::chrono::hours age) {
  const auto then = std::filesystem::file_time_type::clock::now() - age;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_symlink()) std::filesystem::last_write_time(entry.path(), then);
  }
  std::filesystem::last_write_time(folder, then);
}

// A package handed to the installer stays for it across later runs of the
// program; what the updater left a day or more ago goes (a handed-over
// package, a partial download of a run that ended abruptly), but never a
// folder it did not make, nor anything through a link.
TEST_F(UpdaterPluginTest, LaterRunsSweepOnlyTheUpdatersOwnFoldersOnceADayOld) {
  routes_->set("/a/latest.json", ok(good_offer()));
  // Two earlier runs, each handing a package over and ending.
  const auto handed_over = [this] {
    app_.reset();
    build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
    EXPECT_EQ(call("check").substr(0, 3), "ok ");
    EXPECT_EQ(call("download_and_install"), "ok null");
    EXPECT_TRUE(ended());
    return std::filesystem::path(opener_->records().back().target).parent_path();
  };
  const std::filesystem::path old_run = handed_over();
  const std::filesystem::path last_run = handed_over();
  ASSERT_NE(old_run, last_run);
  age(old_run, std::chrono::hours(49));
  // A run that ended abruptly mid-download, two days ago: the same folder
  // with a partial package instead.
  const std::filesystem::path crashed = downloads() / "vk-update-Cr4shd";
  std::filesystem::copy(last_run, crashed, std::filesystem::copy_options::recursive);
  std::filesystem::rename(crashed / package_name("1.0.1"),
                          crashed / ("." + package_name("1.0.1") + ".part"));
  age(crashed, std::chrono::hours(49));
  // The user's own folders named alike, as old, and a link named like ours
  // (to a copy of one of ours).
  const std::filesystem::path notes = downloads() / "vk-update-notes";
  std::filesystem::create_directory(notes);
  std::ofstream(notes / "todo.txt") << "mine";
  age(notes, std::chrono::hours(49));
  testing::TempDir elsewhere;
  std::filesystem::copy(last_run, elsewhere.path() / "copy",
                        std::filesystem::copy_options::recursive);
  age(elsewhere.path() / "copy", std::chrono::hours(49));
  std::filesystem::create_directory_symlink(elsewhere.path() / "copy",
                                            downloads() / "vk-update-Ln1kXy");

  // The next run: its first check sweeps.
  app_.reset();
  build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_FALSE(std::filesystem::exists(old_run));
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_EQ(read_file(last_run / package_name("1.0.1")), package_);
  EXPECT_EQ(read_file(notes / "todo.txt"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(downloads() / "vk-update-Ln1kXy"));
  EXPECT_EQ(read_file(elsewhere.path() / "copy" / package_name("1.0.1")), package_);

  // Handed over a day ago and touched since? A folder's age is that of its
  // last hand-over, not of its download.
  ASSERT_EQ(call("download").substr(0, 3), "ok ");
  const auto kept = download_entries();
  std::vector<std::filesystem::path> own;
  for (const auto& file : kept) {
    if (file.parent_path() != last_run && file.parent_path() != notes) {
      own.push_back(file.parent_path());
    }
  }
  ASSERT_EQ(own.size(), 1U);
  age(own[0], std::chrono::hours(49));
  EXPECT_EQ(call("install"), "ok null");
  ASSERT_TRUE(ended());
  app_.reset();
  build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(read_file(own[0] / package_name("1.0.1")), package_);
}

// Closing the program while the opener waits for the installer's start
// ends that wait: `install` is answered, the program ends at once, and the
// installer, reading its package only later, finds it.
TEST_F(UpdaterPluginTest, ClosingWhileTheInstallerStartsKeepsItsPackageAndEndsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop opener of Linux";
#else
  const std::filesystem::path handler = temp_.path() / "handler";
  std::filesystem::create_directory(handler);
  // An installer that has started but goes on running until the test lets
  // it (at most a minute), and only then reads its package.
  const std::string script =
      ": > \"$0/started\"; i=0; "
      "while [ ! -e \"$0/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
      "cat \"$1\" > \"$0/read.part\" && mv \"$0/read.part\" \"$0/read\"";
  app_.reset();
  build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"),
            std::make_shared<platform::DesktopOpener>(
                std::vector<std::string>{"/bin/sh", "-c", script, handler.string()},
                std::chrono::minutes(10)));
  routes_->set("/a/latest.json", ok(good_offer()));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  ASSERT_EQ(call("download").substr(0, 3), "ok ");
  const std::filesystem::path package = download_entries().at(0);
  auto installed = start_call("install");
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(handler / "started"); }));
  // One install at a time, and no download beside it.
  const std::string installing =
      "error " + nlohmann::json("an update is already being installed").dump();
  EXPECT_EQ(call("install"), installing);
  EXPECT_EQ(call("download"), installing);

  app_->handle().exit(0);
  ASSERT_TRUE(ended());
  // Answered while the installer still runs: the exit ended the wait.
  EXPECT_EQ(answer_of(installed), "ok null");
  EXPECT_FALSE(std::filesystem::exists(handler / "read"));
  app_.reset();
  EXPECT_EQ(read_file(package), package_);

  std::ofstream(handler / "release") << "";
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(handler / "read"); }));
  EXPECT_EQ(read_file(handler / "read"), package_);
#endif
}

// Pieces of a response sent at a steady pace until `count` are sent or the
// client has gone; each at its own moment from the start, so a late wake-up
// never slows the pace.
void paced(const HttpsTestServer::Send& send, const std::string& headers, std::string_view piece,
           int count, std::chrono::milliseconds pace) {
  if (!send(headers)) return;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    std::this_thread::sleep_until(start + i * pace);
    if (!send(piece)) return;
  }
}

// Targets whose silent answers may end: the test lets each go once its
// client has given up (the server serves one connection at a time).
class Releases {
 public:
  void release(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(target);
    changed_.notify_all();
  }
  // Bounded against a hang.
  void wait(const std::string& target) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testing::kHangBound, [&] {
      return std::find(released_.begin(), released_.end(), target) != released_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> released_;
};

// A transfer moving less than the minimum rate over the window fails like
// silence, long before its time limit (a drip of 20 bytes a second, or a
// burst and then a trickle), while a slow transfer that keeps the rate
// completes past the window. (The window is 3 s here; 60 s by default.)
TEST(UpdateTransport, ATransferBelowTheMinimumRateFailsWhileASlowSteadyOneCompletes) {
  testing::TempDir folder;
  Releases releases;
  constexpr int kPieces = 40;
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces * 1024) +
      "\r\nConnection: close\r\n\r\n";
  std::map<std::string, std::string> received;
  HttpsTestServer server(
      [&](const std::string& target, const HttpsTestServer::Send& send) {
        if (target == "/first-bytes") send(headers + "first bytes");
        if (target == "/drip") {
          // 20 bytes a second until the client has gone.
          paced(send, headers, "d", 1200, std::chrono::milliseconds(50));
        } else if (target == "/burst-then-trickle") {
          // More than a window's worth at once, then 100 bytes a second.
          paced(send, headers + std::string(4096, 'b'), std::string(10, 't'), 600,
                std::chrono::milliseconds(100));
        } else if (target == "/steady") {
          paced(send, headers, std::string(1024, 's'), kPieces, std::chrono::milliseconds(100));
        } else {
          releases.wait(target);
        }
      },
      folder.path());
  auto transport = make_update_transport_trusting(server.certificate_file().string());
  std::atomic<bool> cancelled{false};
  const UpdateFetchLimits limits{1 << 20, std::chrono::seconds(50), std::chrono::seconds(3), 1024};
  const auto fetch = [&](const std::string& target) {
    return transport->fetch(
        server.url(target), limits,
        [&](std::span<const std::uint8_t> bytes) {
          received[target].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return true;
        },
        {}, cancelled);
  };
  for (const std::string target : {"/silent", "/first-bytes", "/drip", "/burst-then-trickle"}) {
    SCOPED_TRACE(target);
    const auto fetched = fetch(target);
    releases.release(target);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "the transfer moved less than 1024 bytes a second over 3 s");
  }
  EXPECT_EQ(received["/first-bytes"], "first bytes");
  EXPECT_EQ(received["/burst-then-trickle"].substr(0, 4096), std::string(4096, 'b'));
  const auto steady = fetch("/steady");
  EXPECT_TRUE(steady) << steady.error();
  EXPECT_EQ(received["/steady"], std::string(kPieces * 1024, 's'));
}

// With an announced length, the time limit is what that length takes at the
// minimum rate: a large package on a slow link completes (150 MB at 80 KB/s
// takes over 31 minutes), while a transfer that announces none keeps the
// fixed limit. Shown here in seconds: 300 KB at 80 KB/s against a fixed
// limit of 2 s.
TEST(UpdateTransport, AnAnnouncedLengthSetsTheTimeLimitAtTheMinimumRate) {
  UpdaterOptions defaults;
  const UpdateFetchLimits& product = defaults.package_limits;
  EXPECT_GE(fetch_time_limit(product, 150'000'000), std::chrono::seconds(150'000'000 / 80'000));
  EXPECT_EQ(fetch_time_limit(product, std::nullopt), std::chrono::minutes(30));
  EXPECT_GE(longest_fetch(product), fetch_time_limit(product, product.max_bytes));
  // A manifest's limit is fixed whatever it announces.
  EXPECT_EQ(fetch_time_limit(defaults.manifest_limits, 60'000), std::chrono::seconds(30));

  testing::TempDir folder;
  constexpr int kPieces = 19;  // 16 KiB every 200 ms: 80 KB/s, about 3.8 s in all
  const std::string piece(16 * 1024, 'p');
  const std::string length = "Content-Length: " + std::to_string(kPieces * piece.size()) + "\r\n";
  HttpsTestServer server(
      [&](const std::string& target, const HttpsTestServer::Send& send) {
        paced(send,
              "HTTP/1.1 200 OK\r\n" + (target == "/announced" ? length : std::string()) +
                  "Connection: close\r\n\r\n",
              piece, kPieces, std::chrono::milliseconds(200));
      },
      folder.path());
  auto transport = make_update_transport_trusting(server.certificate_file().string());
  std::atomic<bool> cancelled{false};
  const UpdateFetchLimits limits{1 << 20, std::chrono::seconds(2), std::chrono::seconds(2), 1024,
                                 true};
  for (const std::string target : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(target);
    std::uint64_t size = 0;
    const auto fetched = transport->fetch(
        server.url(target), limits,
        [&](std::span<const std::uint8_t> bytes) {
          size += bytes.size();
          return true;
        },
        {}, cancelled);
    if (target == "/announced") {
      EXPECT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(size, kPieces * piece.size());
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), "the transfer took longer than 2000 ms");
    }
  }
}

// A server that never answers is given up at the time limit, whatever the
// machine's speed: it answers only once the test is done.
TEST(UpdateTransport, AServerThatDoesNotAnswerIsGivenUpAtTheTimeLimit) {
  testing::TempDir folder;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  {
    HttpsTestServer silent(
        [release](const std::string&) {
          release.wait_for(std::chrono::seconds(120));
          return ok("late");
        },
        folder.path());
    auto transport = make_update_transport_trusting(silent.certificate_file().string());
    std::atomic<bool> cancelled{false};
    const auto fetched = transport->fetch(
        silent.url("/latest.json"), {4096, std::chrono::milliseconds(500)},
        [](std::span<const std::uint8_t>) { return true; }, {}, cancelled);
    released.set_value();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "the transfer took longer than 500 ms");
  }
}

// A transport whose next manifest is answered only once the test lets it:
// the manifest is fetched when asked, its answer held back.
class HeldTransport final : public UpdateTransport {
 public:
  explicit HeldTransport(std::shared_ptr<UpdateTransport> inner) : inner_(std::move(inner)) {}

  void hold_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  // The held answer has been fetched (bounded against a hang).
  bool wait_holding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testing::kHangBound, [this] { return holding_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  Expected<void, std::string> fetch(const std::string& url, const UpdateFetchLimits& limits,
                                    const UpdateBodySink& sink, const UpdateProgress& progress,
                                    const std::atomic<bool>& cancelled) override {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = std::exchange(hold_, false) && url.ends_with("/latest.json");
    }
    if (!held) return inner_->fetch(url, limits, sink, progress, cancelled);
    std::string body;
    auto fetched = inner_->fetch(
        url, limits,
        [&body](std::span<const std::uint8_t> bytes) {
          body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return true;
        },
        progress, cancelled);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, testing::kHangBound, [this] { return released_; });
    }
    if (!fetched) return fetched;
    sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                       body.size()));
    return {};
  }

 private:
  std::shared_ptr<UpdateTransport> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool holding_ = false;
  bool released_ = false;
};

// A check answered after a later one has finished never undoes what the
// later one found: the release it named, since pulled or replaced, is never
// downloaded or handed to the installer, and its caller is told what is
// offered now.
TEST_F(UpdaterPluginTest, AnOlderCheckAnsweredLastNeverBringsBackWhatANewerOneFound) {
  struct Case {
    std::string name;
    std::string later_manifest;
    std::string later_answer;
    std::string installed;
  };
  const std::vector<Case> cases = {
      {"pulled", ok(offer("1.0.0", signed_for(package_, "1.0.0"))), "ok null",
       "error " + nlohmann::json("no update was found: call check first").dump()},
      {"replaced", ok(offer("1.0.2", signed_for(package_, "1.0.2"))), R"(ok {"version":"1.0.2")",
       "ok null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<std::shared_ptr<HeldTransport>>();
    wrap_ = [held](std::shared_ptr<UpdateTransport> inner) -> std::shared_ptr<UpdateTransport> {
      *held = std::make_shared<HeldTransport>(std::move(inner));
      return *held;
    };
    app_.reset();
    opener_->fail_with(std::nullopt);
    build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
    routes_->set("/a/latest.json", ok(good_offer()));
    (*held)->hold_next();
    auto older = start_call("check");
    ASSERT_TRUE((*held)->wait_holding());
    routes_->set("/a/latest.json", c.later_manifest);
    const std::string later = call("check");
    EXPECT_EQ(later.substr(0, c.later_answer.size()), c.later_answer);
    (*held)->release();
    EXPECT_EQ(answer_of(older), later);
    EXPECT_EQ(call("download_and_install"), c.installed);
    for (const auto& record : opener_->records()) {
      EXPECT_EQ(std::filesystem::path(record.target).filename(), package_name("1.0.2"));
    }
  }
  EXPECT_EQ(opener_->records().size(), 1U);
}

// A slow start of a large package keeps the page informed long before each
// 1 % of it has arrived: every piece of a drip (1.1 KiB here) is reported
// while the next waits for it.
TEST_F(UpdaterPluginTest, ADripOfALargePackageIsReportedAsItArrives) {
  const std::string large(4 * 1024 * 1024, 'L');
  constexpr std::size_t kPiece = 1126;
  constexpr int kDrips = 4;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t seen = 0;  // the bytes the page has been told of
  std::filesystem::create_directory(temp_.path() / "packages");
  HttpsTestServer packages(
      [&](const std::string&, const HttpsTestServer::Send& send) {
        if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) +
                  "\r\nConnection: close\r\n\r\n")) {
          return;
        }
        for (int i = 0; i < kDrips; ++i) {
          if (!send(std::string_view(large).substr(i * kPiece, kPiece))) return;
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, testing::kHangBound, [&] { return seen >= (i + 1) * kPiece; });
        }
        send(std::string_view(large).substr(kDrips * kPiece));
      },
      temp_.path() / "packages");
  trust_also(packages);
  routes_->set("/a/latest.json",
               ok(manifest("1.0.1", packages.url(kPackagePath),
                           MinisignSigner::base64_of(signed_for(large, "1.0.1")))));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  auto downloaded = start_call("download", {{"channel", 3}});
  const std::string prefix = "main updater://download-progress ";
  std::vector<std::uint64_t> reported;
  const bool told = testing::wait_until([&] {
    app_->run_pending();
    reported.clear();
    for (const auto& event : events()) {
      const auto payload = nlohmann::json::parse(event.substr(prefix.size()));
      if (payload.at("event") == "Progress") {
        reported.push_back(payload.at("data").at("downloaded").get<std::uint64_t>());
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.empty()) seen = reported.back();
    changed.notify_all();
    return seen >= kDrips * kPiece;
  });
  EXPECT_TRUE(told) << "told of " << seen << " bytes";
  EXPECT_EQ(answer_of(downloaded),
            "ok " + nlohmann::ordered_json({{"version", "1.0.1"}, {"size", large.size()}}).dump());
  // Each drip was reported before the next was sent.
  for (int i = 1; i <= kDrips; ++i) {
    EXPECT_NE(std::find(reported.begin(), reported.end(), i * kPiece), reported.end()) << i;
  }
}

// The sweep takes a folder only when no other account can have put its
// marker there: a folder others may write, or a marker of another account,
// stays whatever its age.
TEST_F(UpdaterPluginTest, TheSweepLeavesAFolderWhoseMarkerAnotherAccountCouldHavePlanted) {
#ifdef _WIN32
  GTEST_SKIP() << "owners and modes of Linux";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "planting a file as another account needs root";
  constexpr uid_t kOther = 54321;
  struct Case {
    std::string folder;
    std::filesystem::perms mode;
    bool marker_of_other;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"vk-update-Wr1tbl", std::filesystem::perms::all, true, false},
      {"vk-update-Wr1tb2", std::filesystem::perms::all, false, false},
      {"vk-update-0thrMk", std::filesystem::perms::owner_all, true, false},
      {"vk-update-0wnMkr", std::filesystem::perms::owner_all, false, true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path folder = downloads() / c.folder;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, c.mode);
    std::ofstream(folder / ".vk-update-folder")
        << "A download folder of the Velkor Orvane updater.\n";
    std::ofstream(folder / "mine.txt") << "mine";
    if (c.marker_of_other) {
      ASSERT_EQ(::chown((folder / ".vk-update-folder").c_str(), kOther, kOther), 0)
          << std::strerror(errno);
    }
    age(folder, std::chrono::hours(49));
  }
  routes_->set("/a/latest.json", ok(good_offer()));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(std::filesystem::exists(downloads() / c.folder / "mine.txt"), !c.swept);
  }
#endif
}

// An empty TMPDIR counts as unset: the package goes to the system's
// temporary folder.
TEST_F(UpdaterPluginTest, AnEmptyTmpdirDownloadsIntoTheSystemsTemporaryFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "TMPDIR is read on Linux";
#else
  const testing::ScopedEnvironmentVariable empty("TMPDIR", std::string());
  download_parent_.clear();
  app_.reset();
  build_app(server_.url("/a/latest.json"), server_.url("/b/latest.json"));
  routes_->set("/a/latest.json", ok(good_offer()));
  ASSERT_EQ(call("check").substr(0, 3), "ok ");
  EXPECT_EQ(call("download_and_install"), "ok null");
  ASSERT_EQ(opener_->records().size(), 1U);
  const std::filesystem::path package = opener_->records()[0].target;
  EXPECT_EQ(package.parent_path().parent_path(), "/tmp");
  EXPECT_EQ(read_file(package), package_);
  std::filesystem::remove_all(package.parent_path());
#endif
}

// A package URL is taken as every client reads it, written back in that
// form; one that no client could fetch from is refused.
TEST(UpdateManifest, PackageUrlsAreTakenAsEveryClientReadsThem) {
  const std::vector<std::pair<std::string, std::string>> taken = {
      {"https://dl.upd.test/p.deb", "https://dl.upd.test/p.deb"},
      {" https://DL.upd.test:443/p.deb", "https://dl.upd.test/p.deb"},
      {"https:///p.deb", "https://p.deb/"},
      // "bücher", and a label of "ü" alone.
      {"https://xn--bcher-kva.upd.test/p.deb", "https://xn--bcher-kva.upd.test/p.deb"},
      {"https://XN--TDA.upd.test/p.deb", "https://xn--tda.upd.test/p.deb"},
  };
  for (const auto& [text, read] : taken) {
    const auto url = read_package_url(text);
    ASSERT_TRUE(url) << text << ": " << url.error();
    EXPECT_EQ(*url, read) << text;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://dl.upd.test:0/p.deb", "has port 0"},
      {"https://xn--/p.deb", "has a host that is not a valid internationalized name"},
      {"https://dl.xn--abc-.test/p.deb", "has a host that is not a valid internationalized name"},
      {"https://xn--99999999999999.test/p.deb",
       "has a host that is not a valid internationalized name"},
      {"https://xn--a_b.test/p.deb", "has a host that is not a valid internationalized name"},
  };
  for (const auto& [text, why] : refused) {
    const auto url = read_package_url(text);
    ASSERT_FALSE(url) << text << " read as " << *url;
    EXPECT_EQ(url.error(), why) << text;
  }
}

TEST(UpdaterPlugin, AnUnconfiguredOrMisconfiguredUpdaterIsRefused) {
  const auto build = [](nlohmann::json settings) {
    Builder builder;
    builder.backend(std::make_unique<HeadlessBackend>())
        .plugin(std::make_unique<UpdaterPlugin>(UpdaterOptions{}));
    FrameworkContext context;
    context.access = [](const AccessRequest&) -> AccessDecision {
      return std::vector<std::uint64_t>{};
    };
    if (!settings.is_null()) context.plugin_settings["updater"] = std::move(settings);
    return builder.try_build(std::move(context));
  };
  const MinisignSigner signer = MinisignSigner::random();
  for (const nlohmann::json& bad :
       {nlohmann::json({{"endpoints", {"http://x.example/latest.json"}},
                        {"pubkey", signer.public_key_setting()}}),
        nlohmann::json({{"endpoints", {"https://x.example/latest.json"}}, {"pubkey", "AAAA"}}),
        nlohmann::json(
            {{"endpoints", nlohmann::json::array()}, {"pubkey", signer.public_key_setting()}})}) {
    EXPECT_FALSE(build(bad)) << bad.dump();
  }
  auto app = build(nullptr);
  ASSERT_TRUE(app);
  (*app)->start();
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  (*app)->dispatch_ipc(IpcCall{
      "plugin:updater|check", nlohmann::json::object(), "main", "main", CallOrigin::local_page(),
      Responder([&answered](Answer given) { answered.set_value(std::move(given)); })});
  EXPECT_EQ(vk::testing::get_within(std::move(answer), "the check's answer").json,
            nlohmann::json("the updater is not configured").dump());
}

}  // namespace
}  // namespace vk::framework
