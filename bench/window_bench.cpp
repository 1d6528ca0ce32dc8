// vk-window-bench: the WebKitGTK window while one large call is in flight.
// A page calls a command with 64 MiB of arguments; a 1 ms timer ticks on the
// main loop meanwhile, and the row is the longest gap between two of its
// ticks from the call's start to its answer (goal: at most 50 ms). The
// command answers at once, so what the gap shows is the window's own share:
// receiving, reading and dispatching the message. The floor is the same with
// a 1 KiB call: the loop's own jitter on this machine.
//
// Needs a display: tests/support/xvfb_session build/bin/vk-window-bench
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"

namespace vk::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 120s;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The main loop's ticks: the longest gap between two, since `start`.
struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  guint source = 0;

  void start() {
    last = Clock::now();
    longest = {};
    source = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Ticker*>(data);
          const auto now = Clock::now();
          self->longest = std::max(self->longest, now - self->last);
          self->last = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  void stop() {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    g_source_remove(source);
  }
};

void window_longest_tick_gap(benchmark::State& state) {
  const auto call_bytes = static_cast<std::size_t>(state.range(0));
  auto made = framework::GtkBackend::create();
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  framework::GtkBackend* backend = made->get();
  framework::Builder builder;
  builder.backend(std::move(*made));
  builder.invoke_handler([](framework::Invocation& invocation) {
    if (invocation.command() != "large_call") return false;
    std::move(invocation.responder()).resolve("true");
    return true;
  });
  framework::FrameworkContext context;
  context.windows = {framework::WindowSettings{}};
  context.assets = [](std::string_view) {
    return framework::AssetResponse{200, "text/html", "<!doctype html><title>bench</title>",
                                    std::nullopt};
  };
  auto app = builder.build(std::move(context));
  app->start();

  const auto evaluate = [backend](const std::string& body) {
    auto result = std::make_shared<std::optional<framework::GtkBackend::ScriptResult>>();
    (void)backend->evaluate("main", body,
                            [result](framework::GtkBackend::ScriptResult r) { *result = r; });
    const bool answered = pump_until([&] { return result->has_value(); });
    return answered && **result ? ***result : std::string("failed");
  };
  bool loaded = false;
  backend->when_loaded("main", [&loaded] { loaded = true; });
  if (!pump_until([&] { return loaded; }) ||
      evaluate("window.large = 'x'.repeat(" + std::to_string(call_bytes) + "); return true;") !=
          "true") {
    state.SkipWithError("the page did not load");
    return;
  }

  Ticker ticker;
  for (auto _ : state) {
    ticker.start();
    const std::string answer = evaluate(
        "return await window.__VK_INTERNALS__.invoke('large_call', {data: window.large});");
    ticker.stop();
    if (answer != "true") {
      state.SkipWithError(("the call failed: " + answer).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(ticker.longest).count());
  }
}

BENCHMARK(window_longest_tick_gap)
    ->Arg(1024)
    ->Arg(std::int64_t{64} << 20)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vk::bench

BENCHMARK_MAIN();
