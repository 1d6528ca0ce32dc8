#pragma once
// Applications for tests: the headless window back end, a router, and an
// application-data folder. No loop runs: the test's thread is the main
// thread, and `app.run_pending()` runs what was queued for it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"

namespace vk::testing {

struct TestAppOptions {
  // Absent: the folder cannot be resolved.
  std::optional<std::filesystem::path> app_data;
  std::optional<Runtime::Limits> limits;
  // Windows created by `start()`; none by default.
  std::vector<framework::WindowSettings> windows;
  framework::HeadlessBackend::Observer observer;
  // Registers what the test's commands need (states, plugins) before the build.
  std::function<void(framework::Builder&)> configure;
};

// The back end is reachable through `app.backend()`.
inline std::unique_ptr<framework::App> make_test_app(const framework::CommandTable& table,
                                                     TestAppOptions options = {}) {
  framework::Builder builder;
  builder.invoke_handler(table.handler())
      .backend(std::make_unique<framework::HeadlessBackend>(std::move(options.observer)))
      .paths(framework::PathResolver::Overrides{options.app_data.value_or(std::filesystem::path()),
                                                std::nullopt, std::nullopt});
  if (options.limits) builder.runtime_limits(*options.limits);
  if (options.configure) options.configure(builder);
  framework::FrameworkContext context;
  context.windows = std::move(options.windows);
  return builder.build(std::move(context));
}

inline std::unique_ptr<framework::App> make_test_app(
    const framework::CommandTable& table, std::optional<std::filesystem::path> app_data) {
  TestAppOptions options;
  options.app_data = std::move(app_data);
  return make_test_app(table, std::move(options));
}

inline framework::HeadlessBackend& headless(framework::App& app) {
  return static_cast<framework::HeadlessBackend&>(app.backend());
}

// The scripts evaluated in the window `label` so far, in order, after running
// what was queued for the main thread.
inline std::vector<std::string> evaluated_scripts(framework::App& app, std::string_view label) {
  app.run_pending();
  std::vector<std::string> scripts;
  for (const auto& record : headless(app).records(label)) {
    if (record.kind == framework::HeadlessBackend::RecordKind::Eval) scripts.push_back(record.name);
  }
  return scripts;
}

}  // namespace vk::testing
