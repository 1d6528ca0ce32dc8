/*
 * Drives the spatial_revision_append and spatial_revision_get calls against a store and checks
 * both the answers and the rows left behind. A test takes a RevisionSpec from next(), alters it,
 * has build_revision compute the digests and sends the result with append(). Where the append must
 * succeed, append_fresh() does the last two steps and returns the Head from which the following
 * spec is made, so revisions go in one after another, each naming the id and hash of its parent.
 * Refusals are compared as whole CallResult values, and footprint() shows whether a refused or
 * repeated append changed the store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/compare.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/records.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/revisions.hpp"
#include "spatial/snapshot_fixture.hpp"
#include "store/key_rows.hpp"
#include "store/store_fixture.hpp"

namespace vk::spatial {
namespace {

using testing::build_revision;
using testing::BuiltRevision;
using testing::CallResult;
using testing::command_uuid;
using testing::CommandSpec;
using testing::kOwnerId;
using testing::kProjectId;
using testing::revision_uuid;
using testing::RevisionSpec;
using testing::spatial_rejection;

// Complete expected answers: comparing with these checks the error itself and not just that the
// call failed.
const CallResult kValidation = spatial_rejection(SpatialErrorCode::Validation);
const CallResult kConflict = spatial_rejection(SpatialErrorCode::Conflict);
const CallResult kLocked = spatial_rejection(SpatialErrorCode::Locked);
const CallResult kIntegrity = spatial_rejection(SpatialErrorCode::Integrity);

// The head a project's next append must name.
struct Head {
  // Both are empty for a project without revisions and both are set otherwise. With the default
  // number 0, next() produces revision 1 without a parent.
  std::optional<std::string> id;
  std::optional<std::string> hash;
  std::int64_t number = 0;
};

// The device stays at its default, so commands made here share one device and depend on different
// numbers to have different keys.
CommandSpec command(std::uint64_t n) {
  CommandSpec spec;
  spec.id = command_uuid(n);
  spec.key = "key-" + std::to_string(n);
  return spec;
}

// Each test starts unlocked, with one seeded project and no revisions.
class RevisionCommands : public testing::CommandFixture {
 protected:
  void SetUp() override {
    // The base class has to be set up first, since unlocking and seeding work on what it prepares.
    // Without the unlock, a valid append would be answered with kLocked.
    CommandFixture::SetUp();
    unlock();
    seed_project(kOwnerId, kProjectId);
    snapshot_ = testing::reference_snapshot();
  }

  // The next revision on `head`, with the given commands.
  RevisionSpec next(const Head& head, std::vector<CommandSpec> commands) {
    RevisionSpec spec;
    spec.owner = kOwnerId;
    spec.project = kProjectId;
    spec.number = head.number + 1;
    // The id follows from the number: on an empty head it is revision_uuid(1). Two specs made from
    // the same head therefore get the same revision id, and a test that wants them to be different
    // revisions must set the id itself.
    spec.revision_id = revision_uuid(static_cast<std::uint64_t>(spec.number) + revision_salt_);
    spec.parent_id = head.id;
    spec.parent_hash = head.hash;
    spec.snapshot = snapshot_;
    spec.commands = std::move(commands);
    return spec;
  }

  CallResult append(const json::Value& input, const std::string& owner = kOwnerId,
                    const std::string& project = kProjectId, const char* window = "main") {
    return call("spatial_revision_append",
                {{"ownerId", owner}, {"projectId", project}, {"input", input}}, window);
  }
  CallResult get(const std::string& revision_id, const std::string& owner = kOwnerId,
                 const std::string& project = kProjectId, const char* window = "main") {
    return call("spatial_revision_get",
                {{"ownerId", owner}, {"projectId", project}, {"revisionId", revision_id}}, window);
  }

  // Appends and expects a fresh append; the new head.
  Head append_fresh(const RevisionSpec& spec) {
    // The head is made from the spec and the computed hash, not from the answer. The checks are
    // EXPECT because an ASSERT cannot return from a function with a result; after a failed append
    // the caller still gets a head, one that the store does not hold.
    const BuiltRevision built = build_revision(spec);
    auto answer = append(built.input, spec.owner, spec.project);
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      const auto result = nlohmann::json::parse(*answer);
      EXPECT_EQ(result["replayed"], false);
      EXPECT_EQ(result["activeRevisionMoved"], true);
    }
    return Head{spec.revision_id, built.content_hash, spec.number};
  }

  std::optional<store::SpatialProject> stored_project(const std::string& owner = kOwnerId,
                                                      const std::string& project = kProjectId) {
    // A failed load and an absent project both come back as nullopt, but the failed load is also
    // recorded as a test failure.
    return with_store([&](store::Connection& connection) {
      auto loaded = store::load_project(connection, owner, project);
      EXPECT_TRUE(loaded);
      return loaded ? *loaded : std::nullopt;
    });
  }

  std::string count(const std::string& table) {
    // The count is cast to text because query_text reads text, and footprint() can then join it
    // directly.
    return with_store([&](store::Connection& connection) {
      return store::testing::query_text(connection, "SELECT CAST(count(*) AS TEXT) FROM " + table);
    });
  }

  // Head, revision count and command count, for "nothing changed" checks.
  std::string footprint() {
    // An untouched project gives "-/0/0/0". The project is dereferenced without a check, so its
    // row must exist, as it does after SetUp. The two counts cover whole tables, so rows written
    // under another project would show up as well.
    auto project = stored_project();
    return project->active_revision_id.value_or("-") + "/" +
           std::to_string(project->active_revision_number) + "/" + count("spatial_revisions") +
           "/" + count("spatial_commands");
  }

  // next() copies this into each spec, so a test can change the snapshot of one revision without
  // affecting later ones.
  json::Value snapshot_;
  // Added to the number when next() forms a revision id; 0 makes the two equal.
  std::uint64_t revision_salt_ = 0;
};

TEST_F(RevisionCommands, AppendsExtendTheChainAndReadBackAsStored) {
  RevisionSpec first = next(Head{}, {command(1)});
  const BuiltRevision built = build_revision(first);
  auto answer = append(built.input);
  ASSERT_TRUE(answer) << answer.error();
  const auto result = nlohmann::json::parse(*answer);
  EXPECT_EQ(result["replayed"], false);
  EXPECT_EQ(result["activeRevisionMoved"], true);
  EXPECT_TRUE(result["revision"]["parentRevisionId"].is_null());
  EXPECT_TRUE(result["revision"]["parentContentHash"].is_null());
  // The envelope is the revision as sent, and nothing more: no engine
  // provenance or migration report leaves the repository.
  EXPECT_TRUE(json::json_values_equal(result["revision"], built.input["revision"]));
  // The three members are revision, replayed and activeRevisionMoved.
  EXPECT_EQ(result.size(), 3U);

  auto read = get(first.revision_id);
  ASSERT_TRUE(read) << read.error();
  // Compared as text, not as parsed JSON: the append answer must contain exactly the bytes that
  // get returns, with its members in this order.
  EXPECT_EQ(*answer,
            R"({"revision":)" + *read + R"(,"replayed":false,"activeRevisionMoved":true})");

  auto project = stored_project();
  EXPECT_EQ(project->active_revision_id, first.revision_id);
  EXPECT_EQ(project->active_revision_hash, built.content_hash);
  EXPECT_EQ(project->active_revision_number, 1);
  // The project takes its update time from the revision's createdAt, not from a clock.
  EXPECT_EQ(project->updated_at, first.created_at);

  // The second revision: two commands, one payload given with its members out
  // of byte order.
  const Head head{first.revision_id, built.content_hash, 1};
  RevisionSpec second = next(head, {command(2), command(3)});
  // A time with an offset, to show further down that it is stored as sent. Converted to UTC it
  // would read 04:00 on the same day.
  second.created_at = "2024-03-02T09:30:00+05:30";
  second.verification_state = "PROFESSIONALLY_VERIFIED";
  second.commands[1].payload = nlohmann::json::parse(
      R"({"verificationState":"PROFESSIONALLY_VERIFIED",
          "attestation":{"verifierId":"v-1","credentialReference":"lic-9"}})");
  const BuiltRevision built2 = build_revision(second);
  auto answer2 = append(built2.input);
  ASSERT_TRUE(answer2) << answer2.error();
  const auto result2 = nlohmann::json::parse(*answer2);
  EXPECT_EQ(result2["activeRevisionMoved"], true);
  EXPECT_EQ(result2["revision"]["parentRevisionId"], first.revision_id);
  EXPECT_EQ(result2["revision"]["revisionNumber"], 2);

  // The first revision is read again here, after the second has become the head, so an older
  // revision must stay readable and unchanged.
  for (const auto& [id, input] :
       {std::pair{first.revision_id, built.input}, std::pair{second.revision_id, built2.input}}) {
    auto again = get(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(json::json_values_equal(nlohmann::json::parse(*again), input["revision"])) << id;
  }
  EXPECT_EQ(stored_project()->active_revision_number, 2);

  with_store([&](store::Connection& connection) {
    // The rows show what the store derives for a command: the user id from the actor, ordinals
    // counted from 0 in the order sent, the payload with its members sorted at both levels, and
    // the revision's creation time. The inner query sorts by ordinal so that the joined text has a
    // fixed order.
    EXPECT_EQ(
        store::testing::query_text(connection,
                                   "SELECT group_concat(user_id || '|' || ordinal || '|' || "
                                   "normalized_payload_json || '|' || created_at, ';') FROM "
                                   "(SELECT * FROM spatial_commands WHERE result_revision_id = '" +
                                       second.revision_id + "' ORDER BY ordinal)"),
        "owner-7|0|{\"verificationState\":\"MEASURED\"}|2024-03-02T09:30:00+05:30;"
        "owner-7|1|{\"attestation\":{\"credentialReference\":\"lic-9\",\"verifierId\":"
        "\"v-1\"},\"verificationState\":\"PROFESSIONALLY_VERIFIED\"}|"
        "2024-03-02T09:30:00+05:30");
    // Two columns joined into one text: the ids in command order, then the provenance, where
    // "build" comes before "engine" although the fixture names them the other way round.
    EXPECT_EQ(
        store::testing::query_text(connection,
                                   "SELECT ordered_command_ids_json || engine_provenance_json FROM "
                                   "spatial_revisions WHERE id = '" +
                                       second.revision_id + "'"),
        "[\"" + command_uuid(2) + "\",\"" + command_uuid(3) +
            "\"]{\"build\":7,\"engine\":\"vk-layout\"}");
  });
}

TEST_F(RevisionCommands, RepeatsAreAnsweredFromTheStoredRevisionOrRefused) {
  RevisionSpec first = next(Head{}, {command(1), command(2)});
  const Head head1 = append_fresh(first);
  const Head head2 = append_fresh(next(head1, {command(3)}));
  // Taken after both appends, so it stands for the second revision as head, two revisions and
  // three commands.
  const std::string before = footprint();
  const std::string stored_first = *get(first.revision_id);

  // Identical, after the head has moved on.
  auto repeat = append(build_revision(first).input);
  ASSERT_TRUE(repeat) << repeat.error();
  // A repeat returns the stored revision byte for byte, and the flags tell the caller that nothing
  // was written and the head stayed where it was.
  EXPECT_EQ(*repeat,
            R"({"revision":)" + stored_first + R"(,"replayed":true,"activeRevisionMoved":false})");
  EXPECT_EQ(footprint(), before);

  struct Case {
    const char* name;
    std::function<void(RevisionSpec&)> change;
  };
  // Each row keeps part of the stored append and changes one thing: a payload, the set of
  // commands, the revision id or the reason.
  const std::vector<Case> cases = {
      {"a payload changed under the same key",
       [](RevisionSpec& spec) { spec.commands[0].payload["verificationState"] = "DRAFT"; }},
      {"the stored commands and a new one",
       [](RevisionSpec& spec) { spec.commands.push_back(command(9)); }},
      {"only the first of the stored commands",
       [](RevisionSpec& spec) { spec.commands.pop_back(); }},
      {"the stored commands in another revision",
       [](RevisionSpec& spec) { spec.revision_id = revision_uuid(77); }},
      {"another reason", [](RevisionSpec& spec) { spec.reason = "Another reason"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevisionSpec changed = first;
    c.change(changed);
    // build_revision runs after the change, so the digests fit the altered content. That is why
    // the answer is a conflict with the stored data and not a validation failure.
    EXPECT_EQ(append(build_revision(changed).input), kConflict);
    EXPECT_EQ(footprint(), before);
  }
  EXPECT_EQ(stored_project()->active_revision_id, head2.id);
}

TEST_F(RevisionCommands, AFreshAppendMustNameTheHeadAndTheNextNumber) {
  RevisionSpec orphan = next(Head{}, {command(1)});
  // The parent id, the parent hash and number 2 fit together, so the input is well formed; the
  // append fails because the project has no head to match them.
  orphan.parent_id = revision_uuid(500);
  orphan.parent_hash = std::string(64, 'a');
  orphan.number = 2;
  EXPECT_EQ(append(build_revision(orphan).input), kConflict);
  EXPECT_EQ(footprint(), "-/0/0/0");

  const Head head1 = append_fresh(next(Head{}, {command(1)}));
  const Head head2 = append_fresh(next(head1, {command(2)}));
  const std::string before = footprint();

  RevisionSpec stale = next(head1, {command(3)});
  // next() would give this spec revision_uuid(2), the id already stored for head2. A new id makes
  // the outdated parent the cause of the conflict, not a reused revision id.
  stale.revision_id = revision_uuid(300);
  EXPECT_EQ(append(build_revision(stale).input), kConflict);

  // The parent is the right one, but its number is 2 and so 3 must follow. A wrong number on the
  // current head is a validation failure, while a wrong head is a conflict.
  RevisionSpec skipping = next(head2, {command(4)});
  skipping.number = 4;
  EXPECT_EQ(append(build_revision(skipping).input), kValidation);

  RevisionSpec wrong_hash = next(head2, {command(5)});
  // The id of the current head combined with the hash of the revision before it: a matching id
  // alone is not enough.
  wrong_hash.parent_hash = head1.hash;
  EXPECT_EQ(append(build_revision(wrong_hash).input), kConflict);
  EXPECT_EQ(footprint(), before);

  // This uses revision_uuid(3), the id that two of the refused appends carried, so a refused
  // append must not leave its id taken.
  append_fresh(next(head2, {command(6)}));
  EXPECT_EQ(stored_project()->active_revision_number, 3);
}

TEST_F(RevisionCommands, ARevisionCarriesOneToThirtyTwoCommands) {
  std::vector<CommandSpec> many;
  for (std::uint64_t i = 1; i <= 33; ++i) many.push_back(command(i));
  EXPECT_EQ(append(build_revision(next(Head{}, {})).input), kValidation);
  EXPECT_EQ(append(build_revision(next(Head{}, many)).input), kValidation);
  // From 33 commands to 32, the largest number accepted. These commands were part of the refused
  // append and must still count as new.
  many.pop_back();
  append_fresh(next(Head{}, many));
  EXPECT_EQ(count("spatial_commands"), "32");
}

// Each cap holds at exactly its size and refuses one byte more.
TEST_F(RevisionCommands, SizeCapsHoldAtTheirLimits) {
  struct Case {
    const char* name;
    std::size_t limit;
    // Makes the capped value exactly `size` bytes long in `spec`.
    std::function<bool(RevisionSpec&, std::size_t)> shape;
  };
  // The padding goes into an extension value, where extra text leaves the rest of the snapshot as
  // it was.
  const auto pad_snapshot = [](json::Value& snapshot, std::size_t size) {
    return testing::pad_to_size(snapshot, snapshot["metadata"]["extensions"][0]["value"], "pad",
                                size);
  };
  const std::vector<Case> cases = {
      {"snapshot", 2097152,
       [&](RevisionSpec& spec, std::size_t size) { return pad_snapshot(spec.snapshot, size); }},
      {"engine provenance", 32768,
       [](RevisionSpec& spec, std::size_t size) {
         // The compact text {"note":""} takes 11 bytes, so the limit of 32768 is reached with
         // 32757 padding characters.
         spec.engine_provenance = json::Value{{"note", ""}};
         return testing::pad_to_size(spec.engine_provenance, spec.engine_provenance, "note", size);
       }},
      {"migration report", 131072,
       [](RevisionSpec& spec, std::size_t size) {
         // A report is accepted only from a migration author. The command has no actor of its own
         // and takes this one, which matters for the user id check at the end.
         spec.author = testing::migration_actor();
         spec.migration_report = json::Value::object();
         return testing::pad_to_size(*spec.migration_report, *spec.migration_report, "sources",
                                     size);
       }},
      {"command payload", 65536,
       [&](RevisionSpec& spec, std::size_t size) {
         CommandSpec& first = spec.commands[0];
         // The type has to change with the payload, because this payload holds a snapshot. Only
         // the copy inside the payload is padded, so the revision's own snapshot stays far from
         // its cap.
         first.type = "snapshot.initialize";
         first.payload = json::Value{{"snapshot", spec.snapshot}};
         return testing::pad_to_size(
             first.payload, first.payload["snapshot"]["metadata"]["extensions"][0]["value"], "pad",
             size);
       }},
  };
  Head head;
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both specs of a row extend the same head and share a revision id, but the second gets a new
    // command. Only the exact one is stored and becomes the parent for the next row, so the four
    // rows end at revision 4.
    RevisionSpec over = next(head, {command(++n)});
    ASSERT_TRUE(c.shape(over, c.limit + 1));
    EXPECT_EQ(append(build_revision(over).input), kValidation);
    RevisionSpec exact = next(head, {command(++n)});
    ASSERT_TRUE(c.shape(exact, c.limit));
    head = append_fresh(exact);
  }
  EXPECT_EQ(stored_project()->active_revision_number, 4);
  // The migration author's command is stored without a user id.
  EXPECT_EQ(with_store([](store::Connection& connection) {
              return store::testing::query_text(
                  connection,
                  "SELECT CAST(count(*) AS TEXT) FROM spatial_commands WHERE "
                  "user_id IS NULL");
            }),
            "1");
}

TEST_F(RevisionCommands, TheWindowTheLockAndValidationComeFirst) {
  const Head head1 = append_fresh(next(Head{}, {command(1)}));
  const BuiltRevision valid = build_revision(next(head1, {command(2)}));
  BuiltRevision invalid = valid;
  // Changed after the build: the fixture writes 2 here, so this input fails validation while
  // `valid` stays intact.
  invalid.input["revision"]["schemaVersion"] = 1;

  // The store is unlocked at this point, so kLocked is the answer to the window and not to the
  // lock.
  EXPECT_EQ(get(*head1.id, kOwnerId, kProjectId, "settings"), kLocked);
  EXPECT_EQ(append(valid.input, kOwnerId, kProjectId, "settings"), kLocked);
  // Both have the shape of a UUID: the first is version 7 but has upper-case letters, the second
  // is lower case but version 4.
  for (const std::string& id : {std::string("01890A5D-AC96-7001-8000-000000000001"),
                                std::string("01890a5d-ac96-4001-8000-000000000001")}) {
    EXPECT_EQ(get(id), kValidation) << id;
  }
  EXPECT_EQ(get(*head1.id, "owner-7 "), kValidation);
  EXPECT_EQ(get(*head1.id, kOwnerId, "_prj"), kValidation);

  // With the lock on, a malformed request still gets kValidation and only a well-formed one gets
  // kLocked, so validation runs before the lock is looked at.
  lock();
  EXPECT_EQ(get(*head1.id), kLocked);
  EXPECT_EQ(get("not-a-uuid"), kValidation);
  EXPECT_EQ(append(invalid.input), kValidation);
  EXPECT_EQ(append(valid.input), kLocked);
  unlock();
  EXPECT_EQ(stored_project()->active_revision_number, 1);
  // The same input that was refused twice now goes in, so neither refusal left a trace of it.
  EXPECT_TRUE(append(valid.input));

  // Unreadable arguments are the framework's rejection, before anything else.
  auto missing =
      call("spatial_revision_get", {{"ownerId", kOwnerId}, {"projectId", kProjectId}}, "settings");
  // The call comes from the "settings" window, which would otherwise give kLocked; an error that
  // names the absent argument shows that arguments are read before the window is checked.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("revisionId"), std::string::npos) << missing.error();
}

TEST_F(RevisionCommands, GetAnswersNullForWhatTheOwnerCannotSee) {
  const Head head1 = append_fresh(next(Head{}, {command(1)}));

  // A second project of the same owner with a revision of its own.
  seed_project(kOwnerId, "prj-0002");
  RevisionSpec other = next(Head{}, {command(2)});
  // next() fills in the default project and revision_uuid(1), which the first append has used. The
  // project is replaced in the spec and inside the snapshot, and the revision gets an id of its
  // own, all before the digests are computed.
  other.project = "prj-0002";
  other.snapshot["metadata"]["projectId"] = "prj-0002";
  other.revision_id = revision_uuid(900);
  const Head other_head = append_fresh(other);

  // These are successful calls with the JSON text null, not rejections: another owner, a revision
  // of another project and an unknown id cannot be told apart.
  EXPECT_EQ(get(*head1.id, "owner-8"), CallResult("null"));
  EXPECT_EQ(get(*other_head.id), CallResult("null"));
  EXPECT_EQ(get(revision_uuid(12345)), CallResult("null"));
  // The control: under its own project the revision is found, so the null above comes from the
  // project asked for.
  EXPECT_NE(get(*other_head.id, kOwnerId, "prj-0002"), CallResult("null"));

  with_store([](store::Connection& connection) {
    // With this run in place the project's revision reads as null, although the row in
    // spatial_revisions is untouched.
    store::testing::insert_run(connection, "run-1", kOwnerId, "prj-0002", "VERIFIED", "ACTIVE");
  });
  EXPECT_EQ(get(*other_head.id, kOwnerId, "prj-0002"), CallResult("null"));
  with_store([](store::Connection& connection) {
    store::testing::exec(connection,
                         "UPDATE astro_vastu_projects SET deleted_at = '2024-05-01T00:00:00Z' "
                         "WHERE id = 'prj-0001'");
  });
  EXPECT_EQ(get(*head1.id), CallResult("null"));
}

TEST_F(RevisionCommands, UnreadableStoredRevisionsAreIntegrityFailures) {
  // Rows the repository never writes, as a damaged or foreign writer might
  // leave them: valid JSON to SQLite, but beyond what the reader accepts.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* project;
    std::string snapshot;
    std::string author;
  };
  // Each row has one fault: 200 nested arrays as the snapshot, or an author with the member "kind"
  // twice. The other column is ordinary JSON.
  const std::vector<Case> cases = {
      {"prj-0003", deep, R"({"kind":"user","id":"owner-7"})"},
      {"prj-0004", "{}", R"({"kind":"user","kind":"user","id":"owner-7"})"},
  };
  std::uint64_t n = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    seed_project(kOwnerId, c.project);
    const std::string id = revision_uuid(++n);
    with_store([&](store::Connection& connection) {
      // Written with plain SQL, because an append would refuse such content. One filler text
      // serves as both content hash and provenance digest.
      auto statement = connection.prepare(
          "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
          "content_hash, normalized_snapshot_json, ordered_command_ids_json, "
          "verification_state, provenance_digest, engine_provenance_json, author_json, reason, "
          "created_at) VALUES (?1, ?2, 1, 2, ?3, ?4, '[\"c\"]', 'DRAFT', ?3, 'null', ?5, 'r', "
          "'2024-03-01T10:00:00Z')");
      // A failed ASSERT leaves only this lambda, so the get below still runs and reports its own
      // failure.
      ASSERT_TRUE(statement);
      ASSERT_TRUE(store::bind_params(*statement,
                                     {id, c.project, std::string(64, 'c'), c.snapshot, c.author}));
      auto done = statement->run();
      ASSERT_TRUE(done) << done.error().text;
    });
    // The project is seeded and the ids match, so the row is found; damage must be reported as
    // such and not hidden behind null.
    EXPECT_EQ(get(id, kOwnerId, c.project), kIntegrity);
  }
}

}  // namespace
}  // namespace vk::spatial
