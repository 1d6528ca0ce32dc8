// The router of the 54 commands, driven through the framework as a page
// would call it, on an application whose spatial state the setup registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/command_surface.hpp"
#include "app/shell_commands.hpp"
#include "desktop/held_job.hpp"
#include "engine/lifecycle.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/migration/migration_commands.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_commands.hpp"
#include "support/expected_printer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {
namespace {

using CallResult = Expected<std::string, std::string>;

// Errors are compared as the JSON text a caller receives, so a plain message has to carry its
// quotes and escapes: not here becomes "not here", quotes included.
std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// Takes text that is already JSON. A plain message goes through json_string first, or the
// comparison fails on the missing quotes; kLocked is passed as it is.
CallResult rejected(std::string_view error_json) { return unexpected(std::string(error_json)); }

// The key and the command each stand in backquotes and the cause follows the colon. With body,
// engine_post and c the text is: invalid args `body` for command `engine_post`: c, the whole of it
// one JSON string.
CallResult invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return rejected(json_string("invalid args `" + std::string(key) + "` for command `" +
                              std::string(command) + "`: " + std::string(cause)));
}

// A missing key is one more cause of invalid arguments, so the command and the key each appear
// twice, once in the outer text and once in the cause.
CallResult missing_key(std::string_view key, std::string_view command) {
  return invalid_args(
      key, command,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

// A call from `window` (none: not a webview window) and its answer.
struct CallCase {
  std::string command;
  // Written {} in a case this is a JSON null, not an empty object. The whatsapp_send_command case
  // relies on a null reading like an object without the key.
  nlohmann::json args;
  std::optional<std::string> window;
  CallResult answer;
};

// Kept as one literal because the comparison is of text: the order of the keys and the absence of
// spaces both count. GateErrors checks that the gate itself writes these same characters.
const std::string kLocked = R"({"code":"LOCKED","message":"spatial repository is locked"})";

// Googletest builds a new fixture for each test, so no test sees the application, folder or
// credentials of another. SetUp registers the spatial state, and the tests then go through call,
// or through app_ itself when they need to see the answering thread.
class Router : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so a test that fetches the spatial
  // state can rely on its being there.
  void SetUp() override {
    ASSERT_TRUE(spatial::setup_spatial_repository(app_->handle(), credentials_));
  }

  // Unless told otherwise the call comes from the main window with an empty object. An explicit
  // std::nullopt is a caller that is no webview window, which differs from leaving the argument
  // out.
  CallResult call(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                  std::optional<std::string> window = std::string("main")) {
    return framework::invoke(*app_, command, std::move(args), std::move(window));
  }

  // Arguments that every declared keyed argument reads from.
  static nlohmann::json readable_arguments(const CommandRow& row) {
    // Begins as an object and not as null, so that a row with no keyed parameters still sends {}.
    nlohmann::json args = nlohmann::json::object();
    for (const Param& param : row.params) {
      // The values need only have the right JSON type. For a Record that is an object without any
      // fields, which is why GatesAndMissingBodiesFollowTheTable passes over rows whose body would
      // read one.
      switch (param.type) {
        case ParamType::Text:
        case ParamType::Secret:
          args[std::string(param.key)] = "x";
          break;
        case ParamType::U64:
          // A non-negative integer is needed: 1.5 and -1 are both refused for a u64, as the
          // engine_post cases below show.
          args[std::string(param.key)] = 1;
          break;
        case ParamType::Json:
        case ParamType::Record:
          args[std::string(param.key)] = nlohmann::json::object();
          break;
      }
    }
    return args;
  }

  // The order of these members matters. The initialiser of app_ reads dir_ and table_, so both
  // must be declared before it; destruction runs in reverse, so the application is gone before its
  // table and folder.
  testing::TempDir dir_;
  framework::CommandTable table_ = build_command_table();
  // The lambda is called on the spot, which lets a member initialiser fill in the options step by
  // step.
  std::unique_ptr<framework::App> app_ = testing::make_test_app(table_, [this] {
    testing::TestAppOptions options;
    options.app_data = dir_.path();
    options.configure = [](framework::Builder& builder) {
      whatsapp::register_whatsapp_bridge(builder);
    };
    return options;
  }());
  // May follow app_ because its initialiser does not touch it; SetUp is the first to use it. Being
  // in memory, it keeps the tests off the system's keyring.
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
};

TEST(CommandRows, FiftyFourDistinctNamesSeventeenSynchronous) {
  const auto rows = command_rows();
  // A row added or removed fails here, so the count has to be changed together with the table.
  ASSERT_EQ(rows.size(), 54U);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandRow& row : rows) {
    // insert reports false in second for a name that is already in the set, so the message names
    // the duplicate.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 8U) << row.name;
    // The bound is inclusive and is reached: spatial_migration_recovery_export has exactly 33
    // characters.
    EXPECT_LE(row.name.size(), 33U) << row.name;
    if (row.kind == framework::CommandKind::Sync) ++sync;
    // Every spatial and migration command is gated with LOCKED, as are the
    // engine and WhatsApp commands but engine_base; the shell's own are open.
    const bool gated = row.name.rfind("spatial_", 0) == 0 || row.name.rfind("whatsapp_", 0) == 0 ||
                       (row.name.rfind("engine_", 0) == 0 && row.name != "engine_base");
    // Two booleans are compared, so the check fails both for an open row that should be gated and
    // for a gated one that should be open. For engine_post both must be true; for engine_base the
    // prefix matches but the exception makes both false.
    EXPECT_EQ(row.gate != Gate::None, gated) << row.name;
  }
  // The three document listings run off the main thread.
  EXPECT_EQ(sync, 17U);
}

// The spatial and migration tests drive these commands without the router:
// they test what the shell serves only while the router gives the same
// bodies the same names and kinds, and has no spatial command besides.
TEST(CommandRows, TheSpatialRowsServeTheBodiesTheirTestsDrive) {
  std::vector<spatial::CommandBinding> bindings(std::begin(spatial::kSpatialCommands),
                                                std::end(spatial::kSpatialCommands));
  // The migration rows also begin with spatial_, as spatial_migration_begin does, so both lists
  // are needed to account for all the rows the loop picks.
  bindings.insert(bindings.end(), std::begin(migration::testing::kMigrationCommands),
                  std::end(migration::testing::kMigrationCommands));
  std::size_t spatial_rows = 0;
  for (const CommandRow& row : command_rows()) {
    if (!row.name.starts_with("spatial_")) continue;
    ++spatial_rows;
    const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                      [&row](const auto& b) { return b.name == row.name; });
    // Has to stop the test: the next lines dereference binding, which must not be done with end().
    ASSERT_NE(binding, bindings.end()) << row.name;
    EXPECT_EQ(binding->kind, row.kind) << row.name;
    EXPECT_EQ(binding->body, row.body) << row.name;
  }
  // The loop shows that each spatial row has a binding. With the row names distinct, as the test
  // above checks, equal counts also show that no binding lacks its row.
  EXPECT_EQ(spatial_rows, bindings.size());
}

// The calls carry no arguments, so refusals for a missing key, a closed gate or an absent body are
// expected and pass. The one answer that fails is the not-found text for the row's own name.
TEST_F(Router, EveryNameIsRecognisedFromTheMainAndACallWindow) {
  for (const CommandRow& row : command_rows()) {
    for (const char* window : {"main", "call-1"}) {
      const auto answer = call(row.name, nlohmann::json::object(), std::string(window));
      if (!answer) {
        EXPECT_NE(answer.error(), json_string(framework::not_found_message(row.name)))
            << row.name << " from " << window;
      }
    }
  }
}

TEST_F(Router, NearMissesAreNotFoundAsSent) {
  for (const CommandRow& row : command_rows()) {
    std::string upper(row.name);
    // toupper takes an int that must be representable as unsigned char, hence the inner cast; a
    // negative char would be undefined behaviour.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    // For host_arch these are Host_arch, host_arch with a space after it, and host_arc. They show
    // that the lookup does not fold case, trim or accept a prefix.
    const std::vector<std::string> misses = {upper, std::string(row.name) + " ",
                                             std::string(row.name.substr(0, row.name.size() - 1))};
    for (const std::string& miss : misses) {
      // Checked before the call, because a near miss that happened to be another row's name would
      // run that command.
      ASSERT_EQ(table_.find(miss), nullptr) << miss;
      EXPECT_EQ(call(miss), rejected(json_string("Command " + miss + " not found"))) << miss;
    }
  }
}

// A synchronous command has answered when dispatch returns, on the calling
// thread; an asynchronous one answers from a task on another thread.
TEST_F(Router, SynchronousRowsAnswerInlineAndAsynchronousOnesInATask) {
  for (const CommandRow& row : command_rows()) {
    // Rows without a body answer at once; the spatial ones would really work.
    if (row.body != nullptr && row.kind == framework::CommandKind::Async) continue;
    // The responder stores the thread it runs on, and that is what tells an inline answer from one
    // given by a task. It holds the promise by reference, so an iteration has to collect the
    // answer before it ends.
    std::promise<std::thread::id> answered;
    auto answering_thread = answered.get_future();
    app_->invoke(framework::Invocation(app_->handle(), std::string(row.name),
                                       readable_arguments(row), std::string("call-1"),
                                       framework::Responder([&answered](framework::Answer) {
                                         answered.set_value(std::this_thread::get_id());
                                       })));
    if (row.kind == framework::CommandKind::Sync) {
      // A wait of zero seconds just polls: the answer must be there already when invoke returns.
      // The assertion also keeps get() below from blocking on an answer that has not come.
      ASSERT_EQ(answering_thread.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << row.name;
      EXPECT_EQ(answering_thread.get(), std::this_thread::get_id()) << row.name;
    } else {
      // Here the answer may still be on its way, so the wait has a limit and names the command if
      // it runs out.
      EXPECT_NE(vk::testing::get_within(std::move(answering_thread),
                                        "the answer to " + std::string(row.name)),
                std::this_thread::get_id())
          << row.name;
    }
  }
}

// The order shows in pairs of calls. From call-1, spatial_project_get without projectId reports
// the missing key, and with both keys it reports LOCKED. The last google_oauth case has two things
// wrong, a number for apiBase and no window, and the argument is what gets reported.
TEST_F(Router, ParametersAreReadBeforeTheGate) {
  // Null is treated by kind of parameter. For body it counts as a value, for timeoutMs it reads as
  // if left out and the call goes on to the gate, and for a record it is a type error. The {}
  // given for envelope is such a null.
  const std::vector<CallCase> cases = {
      {"spatial_project_get",
       {{"ownerId", "o"}},
       "call-1",
       missing_key("projectId", "spatial_project_get")},
      {"spatial_project_get",
       {{"ownerId", "o"}},
       "main",
       missing_key("projectId", "spatial_project_get")},
      {"spatial_project_get", {{"ownerId", "o"}, {"projectId", "p"}}, "call-1", rejected(kLocked)},
      {"engine_post",
       {{"endpoint", "/x"}, {"body", nullptr}, {"timeoutMs", 1.5}},
       "call-1",
       invalid_args("timeoutMs", "engine_post",
                    "invalid type: floating point `1.5`, expected u64")},
      {"engine_post",
       {{"endpoint", "/x"}, {"body", nullptr}, {"timeoutMs", -1}},
       "call-1",
       invalid_args("timeoutMs", "engine_post", "invalid value: integer `-1`, expected u64")},
      {"engine_post", {{"endpoint", "/x"}}, "call-1", missing_key("body", "engine_post")},
      {"engine_post",
       {{"endpoint", "/x"}, {"body", nullptr}, {"timeoutMs", nullptr}},
       "call-1",
       rejected(json_string("Engine request is not allowed"))},
      {"engine_post",
       {{"endpoint", 5}, {"body", nullptr}},
       "call-1",
       invalid_args("endpoint", "engine_post", "invalid type: integer `5`, expected a string")},
      {"engine_health", {}, "Main", rejected(json_string("Engine health request is not allowed"))},
      {"engine_health",
       {},
       std::nullopt,
       rejected(json_string("current webview is not a WebviewWindow"))},
      {"whatsapp_send_command", {}, "call-1", missing_key("command", "whatsapp_send_command")},
      {"whatsapp_status", {}, "call-1", rejected(json_string("VK-WA-LOCAL-PROTOCOL"))},
      {"spatial_migration_get",
       {{"ownerId", "o"}},
       "call-1",
       missing_key("runId", "spatial_migration_get")},
      {"spatial_migration_recovery_import",
       {{"passphrase", "p"}, {"envelope", {}}, {"expectedOwnerId", "o"}},
       "call-1",
       invalid_args("envelope", "spatial_migration_recovery_import",
                    "invalid type: null, expected struct MigrationRecoveryEnvelope")},
      {"spatial_migration_recovery_export",
       {{"ownerId", "o"}, {"passphrase", "p"}},
       "call-1",
       missing_key("runId", "spatial_migration_recovery_export")},
      {"spatial_migration_begin",
       {{"input", nullptr}},
       "call-1",
       invalid_args("input", "spatial_migration_begin",
                    "invalid type: null, expected struct MigrationBeginInput")},
      {"spatial_migration_begin",
       {{"input",
         {{"runId", "r"},
          {"ownerId", "o"},
          {"inventoryChecksum", "c"},
          {"sourceCount", 1},
          {"createdAt", "t"}}}},
       "call-1",
       rejected(kLocked)},
      {"save_chart_file", {{"name", "n"}}, "call-1", missing_key("json", "save_chart_file")},
      {"open_vk_folder",
       {{"sub", 1}},
       "main",
       invalid_args("sub", "open_vk_folder", "invalid type: integer `1`, expected a string")},
      {"google_oauth",
       {{"apiBase", "https://api.example"}},
       "call-1",
       rejected(json_string("OAuth backend origin is not allowed"))},
      {"google_oauth",
       {{"apiBase", 1}},
       std::nullopt,
       invalid_args("apiBase", "google_oauth", "invalid type: integer `1`, expected a string")},
  };
  for (const CallCase& c : cases) {
    EXPECT_EQ(call(c.command, c.args, c.window), c.answer)
        << c.command << " " << c.args.dump() << " from " << c.window.value_or("(none)");
  }
}

// A call from any window but the main one never waits for the state's queue:
// with every runner held (as by commands waiting for the state's lock while
// an unlock waits on the keyring), it is answered as before, and while the
// runners are still held.
TEST_F(Router, AnotherWindowIsAnsweredWhileTheSpatialRunnersAreHeld) {
  auto& commands = app_->states().state<spatial::SpatialRepositoryState>().commands;
  // One job for each runner. With a single runner free, a call that was wrongly queued would still
  // be answered and the test would prove nothing.
  std::array<HeldJob, spatial::kSpatialCommandRunners> held;
  for (HeldJob& job : held) ASSERT_TRUE(job.hold(app_->handle().runtime(), commands));
  // Window names are matched exactly: "Main" is not the main window, so its unlock is refused at
  // the gate and does not join the queue.
  const std::vector<CallCase> cases = {
      {"spatial_project_get", {{"ownerId", "o"}, {"projectId", "p"}}, "call-1", rejected(kLocked)},
      {"spatial_project_unlock", {}, "Main", rejected(kLocked)},
      {"spatial_project_get",
       {{"ownerId", "o"}},
       "call-1",
       missing_key("projectId", "spatial_project_get")},
      {"spatial_repository_status",
       {},
       std::nullopt,
       rejected(json_string("current webview is not a WebviewWindow"))},
  };
  for (const CallCase& c : cases) {
    EXPECT_EQ(call(c.command, c.args, c.window), c.answer)
        << c.command << " from " << c.window.value_or("(none)");
  }
  // Checked after the answers are in, so none of them can have come from a runner that was let go
  // in the meantime.
  for (HeldJob& job : held) EXPECT_TRUE(job.still_held());
}

// Every gated row refuses a call window with its own gate error once its
// arguments read, and every row without a body tells the main window it is
// not in this build. Rows whose body reads a whole record are covered by
// their own tests.
TEST_F(Router, GatesAndMissingBodiesFollowTheTable) {
  for (const CommandRow& row : command_rows()) {
    const bool reads_records =
        std::any_of(row.params.begin(), row.params.end(),
                    [](const Param& param) { return param.type == ParamType::Record; });
    // A row with a Record is left out only when it has a body. Without one it stays in, and an
    // empty object is enough for its arguments to read.
    if (row.body != nullptr && reads_records) continue;
    if (row.gate != Gate::None) {
      // write_compact turns the gate's JSON value into text, so the same line serves the LOCKED
      // object and the gates whose error is a plain string.
      EXPECT_EQ(call(row.name, readable_arguments(row), "call-1"),
                rejected(framework::write_compact(gate_error(row.gate))))
          << row.name;
      // A caller without a window gets this text in place of the gate's own error, whichever gate
      // the row has.
      EXPECT_EQ(call(row.name, readable_arguments(row), std::nullopt),
                rejected(json_string("current webview is not a WebviewWindow")))
          << row.name;
    }
    if (row.body == nullptr) {
      // The main window passes the gate, so what is left to report is the missing body. A gated
      // row without a body therefore goes through all three checks.
      EXPECT_EQ(call(row.name, readable_arguments(row), "main"),
                rejected(json_string(not_available_message(row.name))))
          << row.name;
    }
  }
}

TEST_F(Router, TheShellsSmallCommandsAnswerEveryCaller) {
  for (const std::optional<std::string>& window :
       {std::optional<std::string>("main"), std::optional<std::string>("call-1"),
        std::optional<std::string>()}) {
    EXPECT_EQ(call("host_arch", {}, window), CallResult(R"("x86_64")"));
    EXPECT_EQ(call("install_health", {}, window), CallResult(R"({"translocated":false})"));
    EXPECT_EQ(call("repair_translocation", {}, window),
              rejected(R"("Not applicable on this platform")"));
    // engine_base declares no key named ignored; the extra key must not turn the call into an
    // error.
    EXPECT_EQ(call("engine_base", {{"ignored", 1}}, window),
              CallResult(R"({"base":"in-process","port":0})"));
  }
}

TEST(InstallHealth, TranslocationNeedsTheFolderAndABundlePart) {
  struct Case {
    const char* path;
    bool translocated;
  };
  // The folder must be a whole path component between forward slashes, in this exact case, and a
  // later component must end in .app. So Velkor.apps and Velkor.ap fail, as do backslashes, while
  // a component that is just .app passes.
  const std::vector<Case> cases = {
      {R"(C:\Program Files\Velkor Orvane\velkor-orvane.exe)", false},
      {R"(C:\AppTranslocation\Velkor.app\velkor-orvane.exe)", false},
      {"/private/var/folders/x/AppTranslocation/1234/d/Velkor Orvane.app/Contents/MacOS/v", true},
      {"/x/AppTranslocation/y/Velkor.app", true},
      {"/x/AppTranslocation/.app", true},
      {"/x/AppTranslocation/y/Velkor.apps/v", false},
      {"/x/AppTranslocation/y/Velkor.ap", false},
      {"/x/apptranslocation/y/Velkor.app/v", false},
      {"/x/AppTranslocation.app", false},
      {"/Applications/Velkor.app/Contents/MacOS/v", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_translocated(c.path), c.translocated) << c.path;
}

TEST(GateErrors, TheTextsOfEachGate) {
  // The LOCKED gate gives an object and the other three give plain strings, so this one is
  // compared as compact text and the rest directly.
  EXPECT_EQ(framework::write_compact(gate_error(Gate::SpatialLocked)), kLocked);
  EXPECT_EQ(gate_error(Gate::EngineHealth), "Engine health request is not allowed");
  EXPECT_EQ(gate_error(Gate::EngineRequest), "Engine request is not allowed");
  EXPECT_EQ(gate_error(Gate::WhatsApp), "VK-WA-LOCAL-PROTOCOL");
}

}  // namespace
}  // namespace vk::app
