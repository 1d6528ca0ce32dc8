#pragma once
// The program's start routine on a real window (WebKitGTK, on the virtual
// display tests/support/xvfb_session gives the test), with the test's own
// folders, an in-memory credential store and a recording opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "app/run.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "support/wait.hpp"

namespace vk::testing {

// What a test does once the window is ready, with the application and the
// back end; it runs on the main thread and pumps the main context itself.
using WindowDrive = std::function<void(const framework::AppHandle&, framework::GtkBackend&)>;

// Runs the start routine on a back end made with `backend_options`, its
// application data in `dir`/app, its Documents folder `dir`/Documents and its
// single-instance channel in `dir`.
// `seen`, if given, sees every run event first; `drive` runs at Ready. A back
// end that cannot be made fails the test and gives an empty outcome. A drive
// that failed and asked for no exit (a failed assertion skips its exit call)
// gets exit(1). The window must be ready within kHangBound of the start, and
// the run must end within kHangBound of the drive's return, or the test
// program aborts.
inline framework::RunOutcome run_in_window(const std::filesystem::path& dir, WindowDrive drive,
                                           framework::GtkBackendOptions backend_options = {},
                                           framework::RunCallback seen = {}) {
  auto made = framework::GtkBackend::create(std::move(backend_options));
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (!made) return {};
  framework::GtkBackend* backend = made->get();
  app::RunOptions options;
  options.backend = std::move(*made);
  options.paths.app_data_dir = dir / "app";
  options.paths.document_dir = dir / "Documents";
  options.credentials = std::make_shared<platform::InMemoryCredentialStore>();
  options.opener = std::make_shared<platform::RecordingOpener>();
  options.single_instance.runtime_folder = dir;
  auto exit_guard = std::make_shared<std::unique_ptr<HangGuard>>();
  options.observer = [backend, drive = std::move(drive), seen = std::move(seen), exit_guard](
                         const framework::AppHandle& app, const framework::RunEvent& event) {
    if (seen) seen(app, event);
    if (event.kind != framework::RunEventKind::Ready) return;
    exit_guard->reset();
    drive(app, *backend);
    if (::testing::Test::HasFailure() && !app.exit_token().stop_requested()) (void)app.exit(1);
    *exit_guard = std::make_unique<HangGuard>("the run after the test's drive");
  };
  *exit_guard = std::make_unique<HangGuard>("the window's start");
  auto outcome = app::run_app(std::move(options));
  exit_guard->reset();
  return outcome;
}

}  // namespace vk::testing
