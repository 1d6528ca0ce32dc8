// The room-scan plugin reached through the IPC layer: with an access hook
// that admits everything (to reach the plugin at all) and with the shell's
// own access table (which reaches it never).
#include "plugins/roomplan/roomplan.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "framework/headless/headless_backend.hpp"

namespace vk::roomplan {
namespace {

using framework::Answer;

// Builds and starts an application on the headless backend with the room-scan plugin. The access
// hook goes into the context before build takes it, so it is in place for the first call.
std::unique_ptr<framework::App> make_app(framework::AccessHook access) {
  framework::Builder builder;
  builder.backend(std::make_unique<framework::HeadlessBackend>()).plugin(make_roomplan_plugin());
  framework::FrameworkContext context;
  context.access = std::move(access);
  auto app = builder.build(std::move(context));
  app->start();
  return app;
}

// An empty list still counts as admission here. The lambda names its return type so that the
// vector converts to an AccessDecision.
framework::AccessHook admit_all() {
  return [](const framework::AccessRequest&) -> framework::AccessDecision {
    return std::vector<std::uint64_t>{};
  };
}

// "ok <json>" or "error <json>".
std::string call(framework::App& app, std::string command, framework::Arguments args,
                 std::string window = "main") {
  // The responder fulfils this promise, which turns the asynchronous answer into one the test can
  // wait for. A promise takes one value, so a second answer would throw.
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  app.dispatch_ipc(framework::IpcCall{
      std::move(command), std::move(args), window, window, framework::CallOrigin::local_page(),
      framework::Responder([&answered](Answer given) { answered.set_value(std::move(given)); })});
  // Generous: the answer comes from a task on the shared runtime.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "hung";
  const Answer got = answer.get();
  // The prefix keeps success and failure apart even when the JSON is the same; "hung" has neither
  // prefix, so it matches no expected text.
  return (got.ok ? "ok " : "error ") + got.json;
}

const std::string kAvailable = R"(ok {"available":false,"platform":"desktop"})";
const std::string kUnsupported =
    R"(ok {"status":"unsupported","message":"Room scanning is only available on a )"
    R"(LiDAR-equipped iPhone/iPad. Draw or import your plan instead."})";

TEST(RoomPlan, AnswersItsTwoFixedTextsByteForByte) {
  auto app = make_app(admit_all());
  // The availability query ignores its arguments: an object, null, an array and, below, raw bytes
  // all give the same answer.
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"propertyType", "home"}, {"x", 1}},
        nlohmann::json(nullptr), nlohmann::json::array({1, 2})}) {
    EXPECT_EQ(call(*app, "plugin:roomplan|is_room_scan_available", args), kAvailable)
        << args.dump();
  }
  EXPECT_EQ(call(*app, "plugin:roomplan|is_room_scan_available", framework::RawBytes{1, 2, 3}),
            kAvailable);
  // Any string will do as propertyType, even an empty or non-ASCII one; the value does not alter
  // the answer.
  for (const char* value : {"", "x", "apartment", "\xc3\xa9"}) {
    EXPECT_EQ(call(*app, "plugin:roomplan|start_room_scan", nlohmann::json{{"propertyType", value}},
                   "call-1"),
              kUnsupported)
        << value;
  }
  // Checks the plugin's constant directly. The message is plain ASCII, so 98 bytes are also 98
  // characters.
  EXPECT_EQ(nlohmann::json::parse(kStartAnswer).at("message").get<std::string>().size(), 98U);
}

TEST(RoomPlan, StartRoomScanReadsPropertyTypeAsAString) {
  auto app = make_app(admit_all());
  // The error is itself a JSON string, so the prefix opens a quote that each expected text below
  // closes.
  const std::string prefix = "error \"invalid args `propertyType` for command `start_room_scan`: ";
  EXPECT_EQ(call(*app, "plugin:roomplan|start_room_scan", nlohmann::json::object()),
            prefix + "command start_room_scan missing required key propertyType\"");
  EXPECT_EQ(call(*app, "plugin:roomplan|start_room_scan", nlohmann::json{{"propertyType", 5}}),
            prefix + "invalid type: integer `5`, expected a string\"");
  // An explicit null is a wrong type, not a missing key, so its text differs from that of the
  // empty object.
  EXPECT_EQ(
      call(*app, "plugin:roomplan|start_room_scan", nlohmann::json{{"propertyType", nullptr}}),
      prefix + "invalid type: null, expected a string\"");
}

TEST(RoomPlan, TakesOnlyItsTwoNamesExactly) {
  auto app = make_app(admit_all());
  // Near misses: a dropped letter, another case, trailing space or newline, an empty name and a
  // trailing NUL. The length 16 is the 15 letters plus that NUL, which a plain C string would
  // lose.
  for (const std::string& name :
       {std::string("is_room_scan_availabl"), std::string("Start_room_scan"),
        std::string("start_room_scan "), std::string("is_room_scan_available\n"), std::string(),
        std::string("start_room_scan\0", 16)}) {
    const std::string command = "plugin:roomplan|" + name;
    // dump() adds the quotes and escapes the newline and NUL, as the answer must.
    EXPECT_EQ(call(*app, command, nlohmann::json{{"propertyType", "x"}}),
              "error " + nlohmann::json("Command " + command + " not found").dump())
        << name;
  }
}

TEST(RoomPlan, ItsStateIsRegisteredOnceAndTheFirstStays) {
  auto app = make_app(admit_all());
  const RoomPlan* first = app->states().try_state<RoomPlan>();
  ASSERT_NE(first, nullptr);
  // A second plugin instance initialises on the same application: this must succeed, yet leave the
  // first state at its address.
  auto again = make_roomplan_plugin();
  ASSERT_TRUE(again->initialize(app->handle(), nlohmann::json()));
  EXPECT_EQ(app->states().try_state<RoomPlan>(), first);
  // It holds the application, without keeping it alive.
  ASSERT_TRUE(first->app());
  // Taken while the application still exists. After the reset, upgrade fails only if no strong
  // handle remains, so a state that owned its application would be caught here.
  const framework::WeakAppHandle weak(app->handle());
  app.reset();
  EXPECT_FALSE(weak.upgrade());
}

TEST(RoomPlan, ErrorTexts) {
  EXPECT_EQ(RoomPlanError::unsupported().text(),
            "room scan is not supported on this platform/device");
  EXPECT_EQ(RoomPlanError::native("camera gone").text(), "camera gone");
  // Only the message of a JSON error reaches the text; its kind does not.
  EXPECT_EQ(RoomPlanError::json(json::JsonError{json::JsonErrorKind::Syntax, "bad"}).text(), "bad");
  EXPECT_EQ(RoomPlanError::framework("no window").kind(), RoomPlanError::Kind::Framework);
}

}  // namespace
}  // namespace vk::roomplan
