// The engine relay rows: `engine_post` through the command driver on a warm
// client, beside a bare libcurl POST of the same bytes to the same fake
// engine on an already open connection; a 1 KiB round trip and a 16 MiB body
// to the fake's sink route.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "benches.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_secrets.hpp"
#include "engine/launcher.hpp"
#include "engine/lifecycle.hpp"
#include "engine/request_relay.hpp"
#include "engine/sidecar.hpp"
#include "framework/invoke.hpp"
#include "framework/window_settings.hpp"
#include "handoff_pool.hpp"
#include "harness.hpp"
#include "json/compact.hpp"
#include "platform/child_process.hpp"
#include "platform/curl_global.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"

namespace vk::bench {
namespace {

constexpr std::size_t kSmallBody = 1024;
constexpr std::size_t kLargeBody = 16U * 1024U * 1024U;

// A JSON object whose compact text is exactly `size` bytes.
json::Value body_of_size(std::size_t size) {
  json::Value body = json::Value::object();
  // The braces, quotes, name and colon take 11 characters, so 1024 gives 1013 letters x, none of
  // which needs escaping. A size below 11 would wrap around.
  body["data"] = std::string(size - 11, 'x');  // {"data":"..."}
  return body;
}

// The fake engine launched by the launcher, and an application whose only
// command is `engine_post` on that engine.
class EngineApp {
 public:
  // The commands are in the table before the application is made from it, and the lifecycle state
  // is handed over before the launch. The constructor returns only once the engine has a port, so
  // port() is usable straight away.
  EngineApp() {
    table_.add("engine_post", framework::CommandKind::Async,
               [this](framework::Invocation invocation) {
                 engine::engine_post(std::move(invocation), sidecar_);
               });
    // The driver's own round trip (to a worker and back), for comparison.
    table_.add("dispatch_only", framework::CommandKind::Async,
               [](framework::Invocation invocation) {
                 // Answers with ready JSON text and does no work of its own, which leaves only the
                 // driver's cost to be measured.
                 std::move(invocation.responder()).resolve("null");
               });
    testing::TestAppOptions options;
    framework::WindowSettings main;
    // The invocations below name this window, so the label and their last argument must agree.
    main.label = "main";
    options.windows.push_back(main);
    app_ = testing::make_test_app(table_, std::move(options));
    app_->start();
    app_->states().manage(std::make_unique<engine::EngineLifecycleState>());
    engine::launch_engine(app_->handle(), sidecar_);
    // A port of 0 means the engine has not announced itself yet. It is polled every 10 ms, and
    // after two minutes the run fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sidecar_.endpoint().snapshot().port == 0) {
      require(std::chrono::steady_clock::now() < deadline, "the fake engine announced no port");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The engine is stopped first, while the application whose handle is needed still exists. The
  // sidecar and the command table, which the handlers use, are destroyed after the application.
  ~EngineApp() {
    engine::stop_engine_lifecycle(app_->handle());
    app_.reset();
  }
  // The handlers and the seams capture this, so the object must stay where it was built.
  EngineApp(const EngineApp&) = delete;
  EngineApp& operator=(const EngineApp&) = delete;

  void dispatch_only() {
    require(framework::invoke(*app_, "dispatch_only", nlohmann::json::object(), "main").has_value(),
            "dispatch_only failed");
  }

  // Takes the body by value and moves it into the arguments, so a caller who wants to send the
  // same body again must pass a copy.
  std::string post(std::string_view endpoint, json::Value body) {
    nlohmann::json args = {{"endpoint", endpoint}};
    args["body"] = std::move(body);
    auto answer = framework::invoke(*app_, "engine_post", std::move(args), "main");
    require(answer.has_value(), "engine_post failed");
    return std::move(*answer);
  }

  [[nodiscard]] std::uint16_t port() const { return sidecar_.endpoint().snapshot().port; }
  [[nodiscard]] const std::string& certificate() { return secrets_.tls_identity().certificate_pem; }
  [[nodiscard]] std::string token() { return std::string(secrets_.token()); }

 private:
  // Starts from the platform's own seams and replaces only the three that locate files, so the
  // real launcher finds the fake engine in the temporary install. The lambdas read install_ when
  // called, not when made.
  engine::EngineLaunchSeams seams() {
    engine::EngineLaunchSeams seams = engine::EngineLaunchSeams::platform();
    seams.executable_path = [this]() -> Expected<std::filesystem::path, std::error_code> {
      return install_.root() / "vk-shell";
    };
    seams.resource_dir =
        [this](const framework::AppHandle&) -> Expected<std::filesystem::path, std::string> {
      return install_.root();
    };
    seams.sidecar_command = [this](std::string_view name) {
      return platform::SidecarFolder(install_.root()).command(name);
    };
    return seams;
  }

  // The order of the members matters: the sidecar is initialized from the secrets and from seams
  // that refer to the install, and the application, declared last, is the first to go.
  testing::FakeEngineInstall install_;
  engine::EngineSecrets secrets_;
  engine::EngineSidecar sidecar_{secrets_, seams()};
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
};

// libcurl may deliver an answer in several pieces, so each is appended. Returning any number other
// than the bytes received would make libcurl abort the transfer.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One easy handle that trusts the engine's certificate, posting with the
// relay's headers; its connection stays open between posts.
class BareClient {
 public:
  BareClient(EngineApp& engine) : curl_(curl_easy_init(), &curl_easy_cleanup) {
    platform::init_curl_global_once();
    require(curl_ != nullptr, "no curl handle");
    const std::string& pem = engine.certificate();
    // With CURL_BLOB_COPY libcurl keeps its own copy of the certificate, and the const_cast is
    // there only because the struct's pointer is not const.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    CURL* curl = curl_.get();
    // Both default locations of trusted certificates are cleared, so that only the engine's own
    // certificate is accepted.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // An empty string turns proxies off even when the environment names one, so the request goes
    // straight to the local engine.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The header Expect with no value stops libcurl from adding its own; for the 16 MiB body it
    // could otherwise wait for a 100-continue before sending. curl_slist_append copies each line,
    // so the temporaries may go.
    for (const std::string& line :
         {std::string("content-type: application/json"), "Authorization: Bearer " + engine.token(),
          std::string("Expect:")}) {
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl keeps the pointer and does not copy the list, so the list is freed only when the
    // client is destroyed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
    // The handle stores the address of answer_, one more reason why the client cannot be copied.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer_);
    base_ = engine::engine_request_base_url(engine.port());
  }
  ~BareClient() { curl_slist_free_all(headers_); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Returns a reference to the one answer buffer, valid until the next post clears it. Using the
  // same handle every time is what lets libcurl reuse the open connection.
  const std::string& post(std::string_view endpoint, const std::string& bytes) {
    answer_.clear();
    const std::string url = base_ + std::string(endpoint);
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl does not copy the body, so bytes must stay alive and unchanged until the transfer is
    // over, as it does within this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    // curl_easy_setopt is variadic and converts nothing, so the size must be cast to the exact
    // type this option reads.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    require(curl_easy_perform(curl) == CURLE_OK, "bare POST failed");
    return answer_;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  curl_slist* headers_ = nullptr;
  std::string base_;
  std::string answer_;
};

// One engine for all the engine benchmarks, with the bare client that talks to it. The client is
// declared after the engine and so is destroyed before it.
struct EngineFixture {
  std::unique_ptr<EngineApp> engine;
  std::unique_ptr<BareClient> bare;
  // The floor's one hand-off there and back, as every relay makes one.
  HandoffPool pool;

  // Makes both on first use, in this order, because the client needs the certificate, the token
  // and the port of a running engine. Later calls return the same engine, also when the library
  // repeats a benchmark to find its iteration count.
  EngineApp& get() {
    if (!engine) {
      engine = std::make_unique<EngineApp>();
      bare = std::make_unique<BareClient>(*engine);
    }
    return *engine;
  }
};

void relay(benchmark::State& state, EngineFixture& fixture, std::string_view endpoint,
           std::size_t size) {
  EngineApp& engine = fixture.get();
  // Built once and kept; every iteration posts a copy, because the post consumes its body.
  const json::Value body = body_of_size(size);
  (void)engine.post(endpoint, body);  // the client is verified before timing
  const ProcessUsage usage;
  // The 1 KiB body is copied inside the timed loop (about a microsecond): a
  // pause and resume of the timer reads the process's processor time, which
  // costs more than the copy and grows with the threads the run's other
  // fixtures keep alive.
  const bool pause = size > 64U * 1024U;
  for (auto _ : state) {
    // False for the 1 KiB body and true for the 16 MiB one, whose copy is large enough to distort
    // the time if it were counted.
    if (pause) state.PauseTiming();
    json::Value copy = body;
    if (pause) state.ResumeTiming();
    benchmark::DoNotOptimize(engine.post(endpoint, std::move(copy)));
  }
  usage.report(state);
  // Counts the request body once per iteration, without the echoed answer, in the same way as the
  // two floors.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void bare(benchmark::State& state, EngineFixture& fixture, std::string_view endpoint,
          std::size_t size) {
  // Called only for its effect: it starts the engine and makes the bare client used below.
  fixture.get();
  // The body is turned into text once, before the loop, so the floor pays for no JSON writing per
  // post, while the relay is given a JSON value each time.
  const std::string bytes = json::to_compact_json(body_of_size(size)).value();
  (void)fixture.bare->post(endpoint, bytes);  // the connection is open before timing
  const ProcessUsage usage;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.bare->post(endpoint, bytes));
  usage.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The bare POST handed to the pool's worker and waited for.
void bare_handed_off(benchmark::State& state, EngineFixture& fixture, std::string_view endpoint,
                     std::size_t size) {
  fixture.get();
  const std::string bytes = json::to_compact_json(body_of_size(size)).value();
  BareClient& client = *fixture.bare;
  // The first post already goes through the pool, so both the worker and the connection have been
  // used once before timing starts.
  fixture.pool.run_there([&] { (void)client.post(endpoint, bytes); });
  const ProcessUsage usage;
  for (auto _ : state) {
    // The references stay valid because run_there waits. That also keeps the curl handle, which
    // must not be used by two threads at once, with one thread at a time.
    fixture.pool.run_there([&] { benchmark::DoNotOptimize(client.post(endpoint, bytes)); });
  }
  usage.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// Starts the fake engine directly, with no application or launcher, so that the growth belongs to
// the client's exchange alone.
bool run_engine_answer_memory_probe(bool oversized) {
  engine::EngineSecrets secrets;
  testing::FakeEngineInstall install;
  auto started =
      testing::start_fake_engine(install.command(secrets.token(), secrets.tls_identity()));
  require(started.has_value(), "the fake engine did not start");
  // Sent chunked, without a declared length: the client cannot reserve.
  const std::size_t size = oversized ? engine::kEngineBodyCap + 1024 * 1024 : 60'000'000;
  // Written before the request is sent, so the fake engine already knows to pad its answer to this
  // size and to leave the length out.
  install.write_control(R"({"post":{"mode":"answer","body":"\"x\"","padTo":)" +
                        std::to_string(size) + R"(,"lengthHeader":false}})");
  auto client = engine::build_engine_client(secrets.tls_identity().certificate_pem);
  require(client.has_value(), "no engine client");
  engine::EngineExchangeRequest request;
  request.url = engine::engine_https_base(started->port) + "/api/chart";
  request.timeout = std::chrono::minutes(2);
  const std::string body = "{}";
  // The request holds only a view of the body, so the string must outlive the exchange.
  request.post_body = std::string_view(body);
  request.headers.emplace_back("content-type: application/json");
  request.headers.push_back("Authorization: Bearer " + std::string(secrets.token()));
  request.body_context = "Engine response";
  request.body_cap = engine::kEngineBodyCap;
  // The peak is reset and the baseline read once the engine, the client and the request are ready,
  // so only the exchange adds to the growth.
  reset_peak_rss();
  const std::size_t before = current_rss();
  auto response = (*client)->exchange(request);
  const std::size_t peak = peak_rss();
  if (oversized) {
    // Any other failure, such as a lost connection, would give a figure for something else, so the
    // refusal must be for size.
    require(!response && response.error().kind == engine::EngineExchangeFailure::Kind::TooLarge,
            "the oversized answer was not refused as too large");
  } else {
    // The exact size is checked, because an answer cut short would make the growth look smaller.
    require(response.has_value() && response->body.size() == size, "the answer did not arrive");
  }
  std::printf("peak_rss_growth %zu payload %zu\n", peak > before ? peak - before : 0,
              oversized ? engine::kEngineBodyCap : size);
  return true;
}

void register_engine_benchmarks(Registry& registry) {
  auto fixture = std::make_shared<EngineFixture>();
  // The bare client goes first, closing its connection while the engine is still running; then the
  // engine is stopped with its application.
  registry.teardowns.push_back([fixture] {
    fixture->bare.reset();
    fixture->engine.reset();
  });
  benchmark::RegisterBenchmark("engine_post/1KiB_echo", [fixture](benchmark::State& state) {
    relay(state, *fixture, "/api/echo", kSmallBody);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("engine_post/bare_curl_1KiB_echo", [fixture](
                                                                      benchmark::State& state) {
    bare(state, *fixture, "/api/echo", kSmallBody);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("engine_post/bare_curl_1KiB_echo_handoff",
                               [fixture](benchmark::State& state) {
                                 bare_handed_off(state, *fixture, "/api/echo", kSmallBody);
                               })
      ->Unit(benchmark::kMicrosecond);
  // The relay makes a hand-off to a worker and back, so this row sets it against the floor that
  // makes one too. The next row shows the same relay against the bare post without it.
  registry.rows.push_back(
      {"engine_post through the command driver: 1 KiB echoed by the fake "
       "engine, warm client",
       "a bare libcurl POST of the same bytes on an open connection, handed to one worker thread "
       "of a minimal pool and waited for",
       "engine_post/1KiB_echo", "engine_post/bare_curl_1KiB_echo_handoff", 1.2, false});
  registry.rows.push_back(
      {"engine_post through the command driver: 1 KiB echoed by the fake "
       "engine, warm client",
       "the same bare POST on the benchmark's own thread (no hand-off)", "engine_post/1KiB_echo",
       "engine_post/bare_curl_1KiB_echo"});
  // The flag applies to the row pushed last, so this line must directly follow its push_back.
  registry.rows.back().information = true;

  benchmark::RegisterBenchmark("engine_post/dispatch_only", [fixture](benchmark::State& state) {
    // Launches the engine if no earlier benchmark has, although this command never contacts it;
    // that happens before the loop and is not timed.
    EngineApp& engine = fixture->get();
    const ProcessUsage usage;
    for (auto _ : state) engine.dispatch_only();
    usage.report(state);
  })->Unit(benchmark::kMicrosecond);
  registry.rows.push_back(
      {"the command driver's round trip alone: an async command that answers "
       "at once (information: the share of the 1 KiB row no relay can avoid)",
       "a bare libcurl POST of 1 KiB on an open connection", "engine_post/dispatch_only",
       "engine_post/bare_curl_1KiB_echo"});
  registry.rows.back().information = true;

  benchmark::RegisterBenchmark("engine_post/16MiB_sink", [fixture](benchmark::State& state) {
    relay(state, *fixture, "/api/sink", kLargeBody);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("engine_post/bare_curl_16MiB_sink", [fixture](
                                                                       benchmark::State& state) {
    bare(state, *fixture, "/api/sink", kLargeBody);
  })->Unit(benchmark::kMillisecond);
  // For the large body the floor is the post on the benchmark's own thread, with no hand-off
  // variant.
  registry.rows.push_back(
      {"engine_post through the command driver: a 16 MiB body to the fake "
       "engine's sink",
       "a bare libcurl POST of the same bytes on an open connection", "engine_post/16MiB_sink",
       "engine_post/bare_curl_16MiB_sink", 1.2, false});
}

}  // namespace vk::bench
