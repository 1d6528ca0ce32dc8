#pragma once
// The application the real-window tests start: a real WebKitGTK back end
// (on the virtual display tests/support/xvfb_session gives the program),
// the test's windows, assets and commands.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/gated_stream.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"

namespace vk::framework {

// A command of the test: whether it took the invocation, given its arguments.
using TestCommand = std::function<bool(Invocation&, const nlohmann::json& args)>;

// Builds the application on a real back end with these windows and assets,
// and starts it (the windows exist afterwards); `backend` then points at the
// back end the application owns. `command` is asked first; "echo" (its
// `data` answered as it came) is answered here when it does not take it.
// A back end that cannot be made fails the test and leaves `app` empty.
inline void start_gtk_test_app(std::vector<WindowSettings> windows, GtkBackendOptions options,
                               AssetHandler assets, TestCommand command, GtkBackend*& backend,
                               std::unique_ptr<App>& app) {
  auto made = GtkBackend::create(std::move(options));
  ASSERT_TRUE(made) << made.error();
  backend = made->get();
  Builder builder;
  builder.backend(std::move(*made));
  builder.invoke_handler([command = std::move(command)](Invocation& invocation) {
    const auto& args = std::get<nlohmann::json>(invocation.arguments());
    if (command(invocation, args)) return true;
    if (invocation.command() == "echo") {
      std::move(invocation.responder()).resolve(args.at("data").dump());
      return true;
    }
    return false;
  });
  FrameworkContext context;
  context.windows = std::move(windows);
  context.assets = std::move(assets);
  app = builder.build(std::move(context));
  app->start();
}

// Answers with a stream of 8 MiB behind `gate` from a thread of its own (a
// responder resolving with a stream keeps its thread until the page has it
// all); the test joins `threads`, bounded, when it ends.
inline void stream_from_a_thread(std::vector<std::thread>& threads,
                                 std::shared_ptr<StreamGate> gate, Responder responder) {
  threads.emplace_back([gate = std::move(gate), responder = std::move(responder)]() mutable {
    std::move(responder).resolve_stream(std::make_unique<GatedStream>(gate, 8));
  });
}

}  // namespace vk::framework
