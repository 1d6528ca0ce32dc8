/*
 * These tests drive the project create, list and get commands through the command fixture and
 * compare each answer, as text, with the expected JSON or error. Where an answer alone proves too
 * little, they read the store beneath it, count rows, open the stored key envelope with the root
 * key, or change rows by SQL to reach states such as deleted or hidden. Two tests hold the store
 * lock while two creates queue behind it, which fixes the point where the requests meet. The
 * ProjectCreateInput tests need no store: they call the reading and validation functions directly.
 */
#include "spatial/projects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spatial/command_fixture.hpp"
#include "spatial/key_hierarchy.hpp"
#include "store/project_queries.hpp"
#include "store/store_fixture.hpp"
#include "support/eventually.hpp"
#include "support/wait.hpp"

namespace vk::spatial {
namespace {

using nlohmann::json;
using store::testing::query_optional_text;

constexpr const char* kCreate = "spatial_project_create";
constexpr const char* kList = "spatial_project_list";
constexpr const char* kGet = "spatial_project_get";

// The valid request that most tests start from and alter by one key. It must agree with kPlanJson
// field for field, since a create of this input is compared with that text.
json plan_input() {
  return {{"projectId", "plan-1"},
          {"ownerId", "owner-a"},
          {"organizationId", "org-1"},
          {"title", "Ground floor"},
          {"propertyProgram", "residential"},
          {"locale", "en-GB"},
          {"displayUnit", "metre"},
          {"createdAt", "2024-03-01T10:00:00Z"}};
}

// Takes the object by value, so the caller's copy stays as it was. An existing key is overwritten
// and a new one added; passing nullptr stores a JSON null, which is not the same as leaving the
// key out.
json with(json input, const char* key, json value) {
  input[key] = std::move(value);
  return input;
}

// Removes the key altogether, where with(..., nullptr) would keep it as null. An absent key is no
// error.
json without(json input, const char* key) {
  input.erase(key);
  return input;
}

// Compared as a string, so key order and spacing count as well as values. A fresh row has
// updatedAt equal to createdAt, no active revision, and revision number 0.
constexpr const char* kPlanJson =
    R"({"id":"plan-1","ownerId":"owner-a","organizationId":"org-1","title":"Ground floor",)"
    R"("propertyProgram":"residential","locale":"en-GB","displayUnit":"metre",)"
    R"("activeRevisionId":null,"activeRevisionHash":null,"activeRevisionNumber":0,)"
    R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z","deletedAt":null})";

// Thin wrappers that build each command's arguments. The window defaults to "main"; tests pass
// another name to show that the commands are refused there.
class Projects : public SpatialCommandTest {
 protected:
  // The input is nested under the "input" key and may be an object or a positional array, as both
  // forms are accepted.
  Expected<std::string, std::string> create(json input, std::string_view window = "main") {
    return call(kCreate, {{"input", std::move(input)}}, window);
  }
  Expected<std::string, std::string> list(std::string_view owner,
                                          std::string_view window = "main") {
    return call(kList, {{"ownerId", owner}}, window);
  }
  Expected<std::string, std::string> get(std::string_view owner, std::string_view id,
                                         std::string_view window = "main") {
    return call(kGet, {{"ownerId", owner}, {"projectId", id}}, window);
  }

  // Wraps the query as a scalar subquery and casts it to text, so counts are compared as strings
  // such as "1". When there is no value the answer is "none", which cannot be mistaken for a
  // count.
  std::string count(const std::string& sql) {
    return with_store([&](store::Connection& connection) {
      return query_optional_text(connection, "SELECT CAST((" + sql + ") AS TEXT)").value_or("none");
    });
  }
};

// Follows one create from its answer down to the stored envelope, then back up through get and
// list, which must show the same text as the create did.
TEST_F(Projects, CreateAnswersTheNewRowAndStoresAnEnvelopeThatOpensToA32ByteKey) {
  unlock();
  EXPECT_EQ(create(plan_input()), std::string(kPlanJson));

  auto envelope = with_store([](store::Connection& connection) {
    return store::load_current_envelope(connection, "owner-a", "plan-1");
  });
  // Two layers are checked before the double dereference below: the outer result says the query
  // ran, the inner optional says a current envelope exists.
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(envelope->has_value());
  const auto& stored = **envelope;
  EXPECT_EQ(stored.project_id, "plan-1");
  EXPECT_EQ(stored.key_version, 1);
  EXPECT_EQ(stored.wrapping_algorithm, "AES-256-GCM");
  EXPECT_EQ(stored.nonce.size(), 12U);
  // AES-GCM output is as long as its plaintext plus a 16-byte tag, so a 32-byte key gives 32 + 16
  // = 48 bytes.
  EXPECT_EQ(stored.ciphertext.size(), 48U);
  EXPECT_EQ(stored.created_at, "2024-03-01T10:00:00Z");
  // Sizes alone would not show that the envelope is usable, so it is opened with the root key
  // under the same project id and key version it was stored with.
  const SecretBytes root = root_key();
  auto key = unwrap_project_key(root.span(), "plan-1", 1, stored.nonce, stored.ciphertext);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32U);
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "1");

  EXPECT_EQ(get("owner-a", "plan-1"), std::string(kPlanJson));
  EXPECT_EQ(list("owner-a"), "[" + std::string(kPlanJson) + "]");
}

// Compares the unwrapped keys, not the ciphertexts: those could differ through their nonces alone
// even if both projects shared a key.
TEST_F(Projects, EachFreshProjectGetsItsOwnKey) {
  unlock();
  ASSERT_TRUE(create(plan_input()));
  ASSERT_TRUE(create(with(plan_input(), "projectId", "plan-2")));
  const SecretBytes root = root_key();
  std::vector<SecretBytes> keys;
  for (const char* id : {"plan-1", "plan-2"}) {
    auto envelope = with_store([&](store::Connection& connection) {
      return store::load_current_envelope(connection, "owner-a", id);
    });
    ASSERT_TRUE(envelope && envelope->has_value());
    auto key = unwrap_project_key(root.span(), id, 1, (*envelope)->nonce, (*envelope)->ciphertext);
    ASSERT_TRUE(key);
    keys.push_back(std::move(*key));
  }
  EXPECT_FALSE(constant_time_equal(keys[0].span(), keys[1].span()));
}

// The positional form lists the fields in the order projectId, ownerId, organizationId, title,
// propertyProgram, locale, displayUnit, createdAt. The values are chosen to expose any tidying:
// outer spaces in the title, a fraction and a +05:30 offset in the time must come back unchanged,
// not trimmed or converted to UTC.
TEST_F(Projects, TheArrayFormAndTheUntrimmedTitleAreStoredAsGiven) {
  unlock();
  const json array = {"plan-1", "owner-a",    nullptr, "  Ground floor ",
                      "farm",   "zh-Hans-CN", "foot",  "2024-03-01T10:00:00.5+05:30"};
  auto created = create(array);
  ASSERT_TRUE(created) << created.error();
  const json project = json::parse(*created);
  EXPECT_EQ(project["title"], "  Ground floor ");
  EXPECT_TRUE(project["organizationId"].is_null());
  EXPECT_EQ(project["locale"], "zh-Hans-CN");
  EXPECT_EQ(project["updatedAt"], "2024-03-01T10:00:00.5+05:30");
  EXPECT_EQ(get("owner-a", "plan-1"), *created);
}

// These inputs fail while being read, before any field rule applies, so the answer is a text
// naming the cause and not the validation error. An array must have exactly 8 elements, and too
// few and too many are worded differently.
TEST_F(Projects, UnreadableInputGetsTheFrameworkRejectionNamingTheCause) {
  unlock();
  struct Case {
    const char* name;
    json args;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"no input", json::object(), "command spatial_project_create missing required key input"},
      {"a text",
       {{"input", "plan"}},
       "invalid type: string \"plan\", expected struct SpatialProjectCreateInput"},
      {"unknown key",
       {{"input", with(plan_input(), "colour", "red")}},
       "unknown field `colour`, expected one of `projectId`, `ownerId`, `organizationId`, "
       "`title`, `propertyProgram`, `locale`, `displayUnit`, `createdAt`"},
      {"missing title", {{"input", without(plan_input(), "title")}}, "missing field `title`"},
      {"title a number",
       {{"input", with(plan_input(), "title", 5)}},
       "invalid type: integer `5`, expected a string"},
      {"organization a number",
       {{"input", with(plan_input(), "organizationId", 7)}},
       "invalid type: integer `7`, expected a string"},
      {"seven elements",
       {{"input", json::array({"plan-1", "owner-a", nullptr, "T", "farm", "en", "foot"})}},
       "invalid length 7, expected struct SpatialProjectCreateInput with 8 elements"},
      {"nine elements",
       {{"input", json::array({"plan-1", "owner-a", nullptr, "T", "farm", "en", "foot",
                               "2024-03-01T10:00:00Z", "x"})}},
       "invalid length 9, expected fewer elements in array"},
      {"array organization a bool",
       {{"input", json::array({"plan-1", "owner-a", false, "T", "farm", "en", "foot",
                               "2024-03-01T10:00:00Z"})}},
       "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(kCreate, c.args), invalid_args("input", kCreate, c.cause));
  }
  // None of the rejected calls may have left a project behind.
  EXPECT_EQ(list("owner-a"), "[]");
}

// The expected answers fix the order of checks: arguments are read first, then the window is
// checked, then the field rules, and last whether the repository is unlocked. So an unreadable
// input from "settings" reports the missing field, an invalid one from "settings" reports locked,
// and an invalid one from "main" reports validation even while the repository is locked. Swapping
// two checks would change which error a caller sees.
TEST_F(Projects, ChecksRunInTheirOrderWhateverTheRepositoryState) {
  const json unreadable = without(plan_input(), "createdAt");
  const json invalid = with(plan_input(), "title", "   ");
  const auto missing = invalid_args("input", kCreate, "missing field `createdAt`");
  const auto locked = rejected(kLockedJson);
  const auto validation = rejected(kValidationJson);
  // The first pass runs before any unlock and the second after it; the same expectations must hold
  // in both, so none of these answers may depend on the repository state.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "unlocked" : "locked");
    if (open) unlock();
    EXPECT_EQ(create(unreadable, "settings"), missing);
    EXPECT_EQ(create(invalid, "settings"), locked);
    EXPECT_EQ(create(plan_input(), "settings"), locked);
    EXPECT_EQ(create(invalid), validation);

    EXPECT_EQ(call(kList, json::object(), "settings"),
              invalid_args("ownerId", kList,
                           "command spatial_project_list missing required key ownerId"));
    EXPECT_EQ(list(" owner-a", "settings"), locked);
    EXPECT_EQ(list("owner-a", "settings"), locked);
    // "Main" is refused like any other window, so the name is compared with its case.
    EXPECT_EQ(get("owner-a", "plan-1", "Main"), locked);
    EXPECT_EQ(call(kGet, {{"ownerId", "owner-a"}, {"projectId", 5}}, "settings"),
              invalid_args("projectId", kGet, "invalid type: integer `5`, expected a string"));
    // Three ways for an owner id to break the rules: a leading space, 129 characters, and the
    // control character U+0085 in the middle.
    for (const std::string& owner :
         {std::string(" owner-a"), std::string(129, 'o'), std::string("own\u0085er")}) {
      EXPECT_EQ(list(owner), validation);
      EXPECT_EQ(get(owner, "plan-1"), validation);
    }
    EXPECT_EQ(get("owner-a", "-plan"), validation);
  }
  // Only requests that pass all the earlier checks get as far as the lock state, so valid ones are
  // used here.
  lock();
  EXPECT_EQ(create(plan_input()), locked);
  EXPECT_EQ(list("owner-a"), locked);
  EXPECT_EQ(get("owner-a", "plan-1"), locked);
}

// A create with the same fields is a replay: it answers with the stored project and must not
// insert a second row or wrap a second key.
TEST_F(Projects, AnIdenticalRepeatReturnsTheStoredProjectAndAddsNoEnvelope) {
  unlock();
  ASSERT_EQ(create(plan_input()), std::string(kPlanJson));
  EXPECT_EQ(create(plan_input()), std::string(kPlanJson));
  // Positional and keyed forms are the same request.
  EXPECT_EQ(create(json::array({"plan-1", "owner-a", "org-1", "Ground floor", "residential",
                                "en-GB", "metre", "2024-03-01T10:00:00Z"})),
            std::string(kPlanJson));
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM astro_vastu_projects"), "1");

  // The answer is the row as it stands now, not the request echoed.
  exec("UPDATE astro_vastu_projects SET updated_at = '2024-05-01T00:00:00Z'");
  auto replayed = create(plan_input());
  ASSERT_TRUE(replayed);
  EXPECT_EQ(json::parse(*replayed)["updatedAt"], "2024-05-01T00:00:00Z");

  // No organization: absent and null are one request.
  const json bare = with(with(plan_input(), "projectId", "plan-2"), "organizationId", nullptr);
  // The stored organization is null here. The repeat leaves the key out altogether and must still
  // match the stored row, not conflict with it.
  auto first = create(bare);
  ASSERT_TRUE(first);
  EXPECT_EQ(create(without(bare, "organizationId")), *first);
}

// Each change keeps the id plan-1, so it meets the stored row and differs from it in one field.
// The comparison is by exact text: 10:00:00.0Z is the same instant as 10:00:00Z and en-gb the same
// locale as en-GB, yet both conflict. Another owner conflicts too, so an id belongs to one project
// across owners.
TEST_F(Projects, ARepeatThatDiffersInAnyComparedFieldIsAConflict) {
  unlock();
  ASSERT_TRUE(create(plan_input()));
  const json changes[] = {
      with(plan_input(), "createdAt", "2024-03-01T10:00:01Z"),
      with(plan_input(), "createdAt", "2024-03-01T10:00:00.0Z"),
      with(plan_input(), "title", "Ground floor "),
      with(plan_input(), "title", "ground floor"),
      with(plan_input(), "propertyProgram", "farm"),
      with(plan_input(), "locale", "en-gb"),
      with(plan_input(), "displayUnit", "foot"),
      with(plan_input(), "organizationId", "org-2"),
      without(plan_input(), "organizationId"),
      with(plan_input(), "ownerId", "owner-b"),
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.dump());
    EXPECT_EQ(create(change), rejected(kConflictJson));
  }
  EXPECT_EQ(count("SELECT count(*) FROM astro_vastu_projects"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "1");
  // The refused attempts must not have altered the row, so the original request still replays.
  EXPECT_EQ(create(plan_input()), std::string(kPlanJson));
}

// plan-1 is marked deleted and plan-2 is hidden by a migration run still at VERIFIED. Neither can
// be read by its owner, but both rows still hold their ids, so even an identical create is refused
// instead of replayed or inserted anew. The envelope count stays at the two from the first
// creates.
TEST_F(Projects, AnIdTakenByADeletedOrHiddenProjectIsAConflict) {
  unlock();
  ASSERT_TRUE(create(plan_input()));
  ASSERT_TRUE(create(with(plan_input(), "projectId", "plan-2")));
  exec(
      "UPDATE astro_vastu_projects SET deleted_at = '2024-04-01T00:00:00Z' "
      "WHERE id = 'plan-1'");
  seed_run("run-1", "owner-a", "plan-2", "VERIFIED", "ACTIVE");
  EXPECT_EQ(create(plan_input()), rejected(kConflictJson));
  EXPECT_EQ(create(with(plan_input(), "projectId", "plan-2")), rejected(kConflictJson));
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "2");
}

// A replay also has to open the stored key, and it fails in two ways here: plan-1 has no current
// envelope left, while plan-2 has one of the right length, 48 bytes, whose contents no longer
// authenticate. Both give the integrity error, not a conflict and not a silently made new key.
TEST_F(Projects, AReplayWhoseKeyCannotBeOpenedIsAnIntegrityFailure) {
  unlock();
  ASSERT_TRUE(create(plan_input()));
  ASSERT_TRUE(create(with(plan_input(), "projectId", "plan-2")));
  exec("UPDATE spatial_project_key_envelopes SET is_current = 0 WHERE project_id = 'plan-1'");
  exec(
      "UPDATE spatial_project_key_envelopes SET ciphertext = zeroblob(48) "
      "WHERE project_id = 'plan-2'");
  EXPECT_EQ(create(plan_input()), rejected(kIntegrityJson));
  EXPECT_EQ(create(with(plan_input(), "projectId", "plan-2")), rejected(kIntegrityJson));
}

// Calls the loader directly and moves one project through its states: visible, hidden by an active
// run at ARTIFACTS_IMPORTED, visible again once the run reaches LEGACY_HIDDEN, then deleted. The
// envelope row itself is untouched throughout; only its visibility changes.
TEST_F(Projects, TheCurrentEnvelopeIsFoundOnlyForAVisibleProjectOfTheOwner) {
  unlock();
  ASSERT_TRUE(create(plan_input()));
  auto current = [&](const char* owner) {
    auto hold = lock_spatial_state(state());
    auto found = load_visible_current_envelope(**hold, owner, "plan-1");
    // A failed load would fall through value_or and look like "not found", so the failure is
    // reported here before the result is reduced to a bool.
    EXPECT_TRUE(found);
    return found.value_or(std::nullopt).has_value();
  };
  EXPECT_TRUE(current("owner-a"));
  EXPECT_FALSE(current("owner-b"));
  seed_run("run-1", "owner-a", "plan-1", "ARTIFACTS_IMPORTED", "ACTIVE");
  EXPECT_FALSE(current("owner-a"));
  exec("UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN'");
  EXPECT_TRUE(current("owner-a"));
  exec("UPDATE astro_vastu_projects SET deleted_at = '2024-04-01T00:00:00Z'");
  EXPECT_FALSE(current("owner-a"));
}

// Both requests pass the replay check before either inserts: the store lock
// is held until both wait for it, and it serves them in arrival order.
TEST_F(Projects, ConcurrentIdenticalCreatesBothSucceedWithOneRow) {
  unlock();
  // The futures are declared outside the block that holds the locks. A future from std::async
  // waits for its thread when destroyed, so if the assertion below fails and returns early, the
  // locks must be released first; futures declared after the locks would wait for threads that are
  // themselves blocked on the store.
  std::future<Expected<std::string, std::string>> first;
  std::future<Expected<std::string, std::string>> second;
  {
    auto hold = lock_spatial_state(state());
    auto& local_store = *(*hold)->store;
    auto store_hold = store::lock_repository_store(local_store);
    first = std::async(std::launch::async, [&] { return create(plan_input()); });
    second = std::async(std::launch::async, [&] { return create(plan_input()); });
    // Without this wait one create could finish before the other started, and the test would only
    // repeat the plain replay case.
    ASSERT_TRUE(vk::testing::eventually([&] { return local_store.connection.waiting() == 2; }));
  }
  EXPECT_EQ(vk::testing::get_within(std::move(first), "the first create"), std::string(kPlanJson));
  EXPECT_EQ(vk::testing::get_within(std::move(second), "the second create"),
            std::string(kPlanJson));
  EXPECT_EQ(count("SELECT count(*) FROM astro_vastu_projects"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "1");
}

// Both requests claim plan-1 with different titles. Which one reaches the store first is not
// fixed, so the test asserts only that exactly one succeeds, that the other gets the conflict, and
// that the stored project is the winner's.
TEST_F(Projects, ConcurrentDifferentCreatesLeaveOneProjectAndOneConflict) {
  unlock();
  std::future<Expected<std::string, std::string>> first;
  std::future<Expected<std::string, std::string>> second;
  {
    auto hold = lock_spatial_state(state());
    auto& local_store = *(*hold)->store;
    auto store_hold = store::lock_repository_store(local_store);
    first = std::async(std::launch::async, [&] { return create(plan_input()); });
    second = std::async(std::launch::async,
                        [&] { return create(with(plan_input(), "title", "Upper floor")); });
    ASSERT_TRUE(vk::testing::eventually([&] { return local_store.connection.waiting() == 2; }));
  }
  const auto a = vk::testing::get_within(std::move(first), "the first create");
  const auto b = vk::testing::get_within(std::move(second), "the second create");
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(a.has_value() ? b : a, rejected(kConflictJson));
  // Reads back the winner's own answer, which carries whichever title got in first.
  EXPECT_EQ(get("owner-a", "plan-1"), a.has_value() ? a : b);
  EXPECT_EQ(count("SELECT count(*) FROM spatial_project_key_envelopes"), "1");
}

// Two limits apply at once: 200 characters and 512 bytes. 201 letters break the first with only
// 201 bytes; 171 three-byte characters break the second, as 171 * 3 = 513. A title must also hold
// something other than white space, Unicode spaces included, and no control characters, though a
// no-break space between words is allowed.
TEST(ProjectCreateInput, TitleRulesCountBytesAndCharactersApart) {
  struct Case {
    std::string title;
    bool valid;
  };
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string ideograph = "\xE6\xB0\xB4";  // 3 bytes
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // One title is split into two literals after \xA0 because a hex escape takes in every hex digit
  // that follows, and the f of "floor" is one.
  const std::vector<Case> cases = {
      {"A", true},
      {" Plan ", true},
      {"", false},
      {"   ", false},
      {"\xE2\x80\x83\xC2\xA0", false},  // em space and no-break space only
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {repeat(e_acute, 200), true},             // 400 bytes, 200 characters
      {repeat(ideograph, 170), true},           // 510 bytes
      {repeat(ideograph, 171), false},          // 513 bytes, 171 characters
      {repeat(ideograph, 170) + "ab", true},    // 512 bytes
      {repeat(ideograph, 170) + "abc", false},  // 513 bytes
      {"Ground\tfloor", false},
      {"Ground floor\n", false},
      {"Ground\x7F", false},
      {"Ground\xC2\x85", false},  // U+0085
      {"Ground\xC2\xA0"
       "floor",
       true},
      {"Ground \xFF", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Some titles hold control bytes or invalid UTF-8, so they are printed in escaped form.
    SCOPED_TRACE(::testing::PrintToString(c.title));
    // Built directly instead of being read from JSON, so that only the rules are tested and a
    // title that is not UTF-8 can be given at all.
    SpatialProjectCreateInput direct{"plan-1", "owner-a", std::nullopt, c.title,
                                     "farm",   "en",      "foot",       "2024-03-01T10:00:00Z"};
    EXPECT_EQ(validate_project_create_input(direct).has_value(), c.valid);
  }
}

// The first subtag is two or three letters, and each later one two to eight letters or digits,
// joined by single hyphens, in either case. So en-x-priv fails on its one-character subtag and
// en-abcdefghi on its nine. The whole tag may have 35 bytes: 2 + 3 * 9 + 6 = 35 passes, and one
// more letter fails.
TEST(ProjectCreateInput, LocaleTagsFollowTheSubtagShape) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true},
      {"eng", true},
      {"en-US", true},
      {"en-us", true},
      {"zh-Hans-CN", true},
      {"en-123", true},
      {"EN-abcdefgh", true},
      {"e", false},
      {"en-", false},
      {"-en", false},
      {"en--US", false},
      {"en-x-priv", false},
      {"e1-US", false},
      {"engl", false},
      {"en-abcdefghi", false},
      {"en_US", false},
      {"en-US ", false},
      {"en-abcdefgh-abcdefgh-abcdefgh-abcde", true},    // 35 bytes
      {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", false},  // 36 bytes
  };
  for (const auto& [locale, valid] : cases) {
    SCOPED_TRACE(locale);
    SpatialProjectCreateInput input{"plan-1", "owner-a", std::nullopt, "Plan",
                                    "farm",   locale,    "foot",       "2024-03-01T10:00:00Z"};
    EXPECT_EQ(validate_project_create_input(input).has_value(), valid);
  }
}

// Starts from a valid input and breaks one field at a time. An organization may be null but not
// empty, and the date must exist in the calendar: 2023 is not a leap year, so 29 February is
// refused.
TEST(ProjectCreateInput, EveryFieldHasItsRule) {
  auto valid = visit_project_create_input(plan_input());
  ASSERT_TRUE(valid);
  EXPECT_TRUE(validate_project_create_input(*valid));
  const json broken[] = {
      with(plan_input(), "projectId", "-plan"),
      with(plan_input(), "projectId", "plan/1"),
      with(plan_input(), "ownerId", "owner-a "),
      with(plan_input(), "ownerId", ""),
      with(plan_input(), "organizationId", ""),
      with(plan_input(), "organizationId", "\torg"),
      with(plan_input(), "propertyProgram", "Residential"),
      with(plan_input(), "displayUnit", "meter"),
      with(plan_input(), "createdAt", "2024-03-01 10:00:00Z"),
      with(plan_input(), "createdAt", "2023-02-29T10:00:00Z"),
  };
  for (const auto& input : broken) {
    SCOPED_TRACE(input.dump());
    auto read = visit_project_create_input(input);
    // Each broken input must still be readable; otherwise the test would meet a reading error and
    // never reach the rule it is about.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(validate_project_create_input(*read),
              unexpected(SpatialError(SpatialErrorCode::Validation)));
  }
}

// Missing, deleted, hidden and another owner's projects all answer "null" to get, so a caller
// cannot tell them apart, and list leaves them out.
TEST_F(Projects, ListAndGetShowOnlyWhatTheOwnerMaySee) {
  unlock();
  EXPECT_EQ(list("owner-a"), "[]");
  EXPECT_EQ(get("owner-a", "plan-1"), "null");
  for (const char* id : {"plan-b", "plan-a", "plan-c", "plan-gone", "plan-hidden"}) {
    ASSERT_TRUE(create(with(plan_input(), "projectId", id)));
  }
  ASSERT_TRUE(create(with(with(plan_input(), "projectId", "plan-z"), "ownerId", "owner-b")));
  exec(
      "UPDATE astro_vastu_projects SET updated_at = '2024-06-01T00:00:00Z' "
      "WHERE id = 'plan-c'");
  exec(
      "UPDATE astro_vastu_projects SET deleted_at = '2024-06-01T00:00:00Z' "
      "WHERE id = 'plan-gone'");
  seed_run("run-1", "owner-a", "plan-hidden", "VERIFIED", "ACTIVE");

  // On a failed list the expectation records the error and the "[]" fallback keeps the parse from
  // throwing, so the test goes on with no ids.
  auto ids = [&](std::string_view owner) {
    std::vector<std::string> out;
    auto listed = list(owner);
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& project : json::parse(listed.value_or("[]")))
      out.push_back(project["id"].get<std::string>());
    return out;
  };
  // The most recently updated project comes first, which puts plan-c on top. plan-a and plan-b
  // have equal times and follow by id, although plan-b was created first.
  EXPECT_EQ(ids("owner-a"), (std::vector<std::string>{"plan-c", "plan-a", "plan-b"}));
  EXPECT_EQ(ids("owner-b"), (std::vector<std::string>{"plan-z"}));
  EXPECT_EQ(get("owner-a", "plan-gone"), "null");
  EXPECT_EQ(get("owner-a", "plan-hidden"), "null");
  EXPECT_EQ(get("owner-b", "plan-a"), "null");
  EXPECT_EQ(get("owner-a", "plan-z"), "null");
  EXPECT_EQ(get("owner-a", "nothing"), "null");
  auto shown = get("owner-a", "plan-c");
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::parse(*shown)["updatedAt"], "2024-06-01T00:00:00Z");

  struct Step {
    const char* sql;
    bool visible;
  };
  // The steps build on each other over the same run. LEGACY_HIDDEN alone does not show the project
  // while the resolution is ROLLED_BACK; the second step changes only the resolution to ACTIVE,
  // and the two together make it visible.
  const Step steps[] = {
      {"UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN', resolution = 'ROLLED_BACK' "
       "WHERE id = 'run-1'",
       false},
      {"UPDATE spatial_migration_runs SET resolution = 'ACTIVE' WHERE id = 'run-1'", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    exec(step.sql);
    const auto listed = ids("owner-a");
    // List and get are checked against the same flag, so they cannot disagree about what is
    // visible.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "plan-hidden") != listed.end(), step.visible);
    EXPECT_EQ(get("owner-a", "plan-hidden") != "null", step.visible);
  }
  // A second run of the owner that still stands elsewhere hides it again.
  seed_run("run-3", "owner-a", "plan-hidden", "PROJECT_CREATED", "ACTIVE");
  EXPECT_EQ(get("owner-a", "plan-hidden"), "null");
}

}  // namespace
}  // namespace vk::spatial
