/*
 * Tests the path of one command call: a table entry is found by name, the command takes an
 * Invocation apart with readers that can fail, and a Responder delivers the answer as JSON text.
 * The fixture builds an app around a small command table, and its tests compare the answers with
 * the expected text. A test that wants probe to get as far as its arguments must first register a
 * Counter, because probe asks for that state before it reads any key. The remaining tests use
 * Responder, StateRegistry, Invocation and the value readers directly, without dispatching a
 * command.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/params.hpp"
#include "framework/value_reader.hpp"
#include "support/test_app.hpp"

namespace vk::framework {
namespace {

struct Counter {
  int value = 0;
};

// An error reaches the page as a JSON string, so expected text has to be quoted and escaped in the
// same way: a"b becomes "a\"b".
std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// Reads its parameters in the common order: window, state, then "name"
// (required text) and "count" (optional integer).
void probe(Invocation invocation) {
  // Each reader gives a value or an error, and the first error ends the call. The order of these
  // blocks therefore decides which fault is reported when a call has several.
  auto window = calling_window(invocation);
  if (!window) return reject_parameter_error(invocation, window.error());
  auto counter = state_arg<Counter>(invocation);
  if (!counter) return reject_parameter_error(invocation, counter.error());
  auto name = required_arg<std::string>(invocation, "name");
  if (!name) return reject_parameter_error(invocation, name.error());
  auto count = optional_arg<std::int64_t>(invocation, "count");
  if (!count) return reject_parameter_error(invocation, count.error());
  // The ordered type keeps keys in the order they are inserted, which lets the tests compare the
  // whole answer as text.
  nlohmann::ordered_json result;
  result["window"] = window->label();
  result["name"] = *name;
  // count has two layers: the outer one failed above if the value was ill-typed, the inner one is
  // empty when the key is absent or null. Empty becomes JSON null, and 3 becomes 3.
  result["count"] = count->has_value() ? nlohmann::ordered_json(**count) : nullptr;
  std::move(invocation.responder()).resolve_json(result);
}

CommandTable test_table() {
  CommandTable table;
  // The same function is registered under both kinds, so one body serves tests of either way of
  // dispatch.
  table.add("probe", CommandKind::Async, probe);
  table.add("probe_sync", CommandKind::Sync, probe);
  // Takes the invocation by value and lets it go out of scope, so its responder is destroyed
  // without an answer.
  table.add("silent", CommandKind::Async, [](Invocation) {});
  table.add("throws", CommandKind::Async, [](Invocation) { throw std::runtime_error("boom"); });
  // The text has keys out of alphabetical order and the number 1e2. Parsing it into nlohmann::json
  // and dumping it again would give a before b and 100.0, so a round trip would show.
  table.add("verbatim", CommandKind::Async, [](Invocation invocation) {
    std::move(invocation.responder()).resolve(R"({"b":1.0,"a":[1e2]})");
  });
  return table;
}

class CommandCore : public ::testing::Test {
 protected:
  // Members are initialised in this order: the app is built from the table, and the reference then
  // binds to the finished app. Each test gets a fresh fixture, so state registered in one is
  // absent in the next.
  CommandTable table_ = test_table();
  std::unique_ptr<App> owned_ = vk::testing::make_test_app(table_);
  App& app_ = *owned_;
};

TEST_F(CommandCore, ParametersAreReadInOrderAndTheFirstFailureAnswers) {
  // Without this, the rows that pass the window check would stop at the state error and never
  // reach name.
  ASSERT_TRUE(app_.states().manage(std::make_unique<Counter>()));
  const std::string missing_name =
      "invalid args `name` for command `probe`: command probe missing required key name";
  struct Case {
    const char* what;
    nlohmann::json args;
    std::optional<std::string> window;
    std::optional<std::string> error;  // as plain text; none means success
    // Null in the rows that expect an error, where it is not read.
    const char* result;
  };
  // The first row lacks both a window and a name; getting the window message shows which check
  // runs first.
  const std::vector<Case> cases = {
      {"no window comes first", {}, std::nullopt, std::string(kNotWebviewWindow), nullptr},
      {"missing required", nlohmann::json::object(), "call-1", missing_name, nullptr},
      {"non-object arguments lack every key", nlohmann::json::array(), "main", missing_name,
       nullptr},
      {"optional absent",
       {{"name", "x"}},
       "main",
       std::nullopt,
       R"({"window":"main","name":"x","count":null})"},
      {"optional null",
       {{"name", "x"}, {"count", nullptr}},
       "call-1",
       std::nullopt,
       R"({"window":"call-1","name":"x","count":null})"},
      {"optional present",
       {{"name", "x"}, {"count", 3}},
       "main",
       std::nullopt,
       R"({"window":"main","name":"x","count":3})"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(app_, "probe", c.args, c.window);
    if (c.error) {
      // A failed ASSERT leaves the whole test, not just this row, so the row's name is printed
      // with it.
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), json_string(*c.error)) << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error();
      EXPECT_EQ(*answer, c.result) << c.what;
    }
  }
}

TEST_F(CommandCore, IllTypedArgumentCarriesTheReadersMessage) {
  ASSERT_TRUE(app_.states().manage(std::make_unique<Counter>()));
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* cause;
  };
  // Null is an error for the required name, though it counts as absent for the optional count.
  // Floats are refused by type even when whole, as 1.0 is. 9223372036854775808 is one above the
  // largest i64, so its type fits but its value does not, hence "invalid value".
  const std::vector<Case> cases = {
      {"name", 5, "invalid type: integer `5`, expected a string"},
      {"name", nullptr, "invalid type: null, expected a string"},
      {"name", nlohmann::json::array(), "invalid type: sequence, expected a string"},
      {"name", {{"a", 1}}, "invalid type: map, expected a string"},
      {"name", true, "invalid type: boolean `true`, expected a string"},
      {"count", "7", "invalid type: string \"7\", expected i64"},
      {"count", 1.0, "invalid type: floating point `1.0`, expected i64"},
      {"count", 2.5, "invalid type: floating point `2.5`, expected i64"},
      {"count", 9223372036854775808ULL,
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    // Starts from arguments that would succeed and replaces one, so the tested value is the only
    // fault.
    nlohmann::json args = {{"name", "x"}, {"count", 1}};
    args[c.key] = c.value;
    auto answer = invoke(app_, "probe", args, "main");
    ASSERT_FALSE(answer) << c.cause;
    EXPECT_EQ(answer.error(), json_string(std::string("invalid args `") + c.key +
                                          "` for command `probe`: " + c.cause));
  }
  // The extremes of the signed range read.
  for (const auto count :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    auto answer = invoke(app_, "probe", {{"name", "x"}, {"count", count}}, "main");
    ASSERT_TRUE(answer) << answer.error();
    // A detour through double would show here, since 9223372036854775807 has no exact double.
    EXPECT_EQ(*answer, R"({"window":"main","name":"x","count":)" + std::to_string(count) + "}");
  }
}

TEST_F(CommandCore, BytesPayloadFailsKeyedArguments) {
  ASSERT_TRUE(app_.states().manage(std::make_unique<Counter>()));
  std::optional<Answer> got;
  // Built by hand because the payload is raw bytes, not JSON. The window and the state are in
  // order, so the first keyed read, name, is what fails.
  app_.invoke(Invocation(app_.handle(), "probe_sync", RawBytes{1, 2}, "main",
                         Responder([&](Answer answer) { got = std::move(answer); })));
  ASSERT_TRUE(got.has_value());  // a synchronous command answers before dispatch returns
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->json, json_string("invalid args `name` for command `probe_sync`: command "
                                   "probe_sync expected a value for key name but the IPC call "
                                   "used a bytes payload"));
}

TEST_F(CommandCore, UnregisteredStateIsTheFrameworksErrorNamingKeyAndCommand) {
  // The window and name are valid, leaving the missing Counter as the only fault.
  auto answer = invoke(app_, "probe", {{"name", "x"}}, "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), json_string(state_not_registered_message("state", "probe")));
  // The comparison above uses the framework's own message function, so these searches check
  // separately that both names are in its text.
  EXPECT_NE(answer.error().find("`state`"), std::string::npos);
  EXPECT_NE(answer.error().find("`probe`"), std::string::npos);
}

TEST_F(CommandCore, UnknownNamesAreRejectedAsNotFound) {
  // Names must match exactly: a different case, a trailing space, a shortened name and an empty
  // name all miss probe.
  for (const char* name : {"Probe", "probe ", "prob", ""}) {
    auto answer = invoke(app_, name, nlohmann::json::object(), "main");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), json_string(std::string("Command ") + name + " not found"));
  }
}

TEST_F(CommandCore, EveryCallIsAnsweredExactlyOnce) {
  // A command that drops its responder, or throws, still answers the page.
  for (const char* name : {"silent", "throws"}) {
    auto answer = invoke(app_, name, nlohmann::json::object(), "main");
    ASSERT_FALSE(answer) << name;
    // Both commands give the same fixed message, so the text of the exception, "boom", does not
    // reach the page.
    EXPECT_EQ(answer.error(), json_string(kUnansweredMessage)) << name;
  }
  // The result text travels exactly as the command wrote it.
  EXPECT_EQ(*invoke(app_, "verbatim", nlohmann::json::object(), "main"), R"({"b":1.0,"a":[1e2]})");
}

TEST(Responder, ReplacingAnUnansweredResponderRejectsIt) {
  // Declared before the responder so that it outlives the callbacks that refer to it.
  std::vector<Answer> answers;
  Responder first([&](Answer answer) { answers.push_back(std::move(answer)); });
  // The assignment discards a responder that still owes an answer, so that one is rejected at
  // once; the new one has not answered yet, which makes the count 1.
  first = Responder([&](Answer answer) { answers.push_back(std::move(answer)); });
  ASSERT_EQ(answers.size(), 1U);
  std::move(first).reject(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[1].json, R"({"z":1,"a":2})");
  EXPECT_TRUE(first.answered());
}

TEST(StateRegistry, SecondRegistrationKeepsTheFirst) {
  StateRegistry states;
  // try_state reports an unregistered type with null instead of failing.
  EXPECT_EQ(states.try_state<Counter>(), nullptr);
  EXPECT_TRUE(states.manage(std::make_unique<Counter>(Counter{1})));
  // The second object of the same type is refused with false, and the value stays 1.
  EXPECT_FALSE(states.manage(std::make_unique<Counter>(Counter{2})));
  EXPECT_EQ(states.state<Counter>().value, 1);
}

}  // namespace
}  // namespace vk::framework

namespace vk::framework {
namespace {

TEST(Invocation, WipedTextArgumentIsZeroedAndNulled) {
  CommandTable table;
  auto owned = vk::testing::make_test_app(table);
  App& app = *owned;
  nlohmann::json args = {{"passphrase", "correct horse battery"}, {"other", "kept"}};
  Invocation invocation(app.handle(), "cmd", args, "main", Responder([](Answer) {}));
  // Refers to the invocation's own arguments, not to args, so the effect of a wipe is visible
  // through it.
  const auto& stored = std::get<nlohmann::json>(invocation.arguments());
  const char* bytes = stored["passphrase"].get_ref<const std::string&>().data();
  // The text is 21 bytes long. The pointer leads into the stored string, which the wipe replaces,
  // so it is read only before that.
  const std::string copy(bytes, 21);
  ASSERT_EQ(copy, "correct horse battery");
  invocation.wipe_text_argument("passphrase");
  // Const operator[] needs the key to exist; it does, because the wipe leaves the key in place
  // with a null value.
  EXPECT_TRUE(stored["passphrase"].is_null());
  EXPECT_EQ(stored["other"], "kept");
  invocation.wipe_text_argument("absent");  // no effect, no failure
  invocation.wipe_text_argument("other");
  EXPECT_TRUE(stored["other"].is_null());
}

TEST(ValueReader, FoundValuesAreDescribedAsRustShowsThem) {
  struct Case {
    nlohmann::json found;
    const char* described;
  };
  const std::vector<Case> cases = {
      {std::string("a\"b\\c\n\r\t", 8), R"(string "a\"b\\c\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"(string "\0\u{1}\u{1f}\u{7f}")"},
      {"\xC3\xA9", "string \"\xC3\xA9\""},
      {1e20, "floating point `100000000000000000000.0`"},
      {1e-7, "floating point `0.0000001`"},
      {-0.0, "floating point `-0.0`"},
      {0.1, "floating point `0.1`"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_found(c.found), c.described) << c.described;
}

TEST(ValueReader, U32ReadsOnlyIntegersInRange) {
  // The fallbacks differ from the expected values, so an error cannot pass as success.
  EXPECT_EQ(read_u32_value(0).value_or(1), 0U);
  EXPECT_EQ(read_u32_value(4294967295ULL).value_or(0), 4294967295U);
  // 4294967296 is 2^32, one past the largest u32. Integers out of range are value errors, whereas
  // 1.0 and "1" are type errors.
  EXPECT_EQ(read_u32_value(4294967296ULL).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32_value(-1).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32_value(1.0).error(), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(read_u32_value("1").error(), "invalid type: string \"1\", expected u32");
}

}  // namespace
}  // namespace vk::framework
