/*
 * Checks storing and reading of artifacts by comparing the commands' exact JSON answers with the
 * rows they leave in the store. Each fixture test starts unlocked with one project and one
 * revision, takes the valid request from `put_input` and usually changes one member, so that a
 * rejection has a single cause. `stored` and `overwrite` reach the row beneath the commands, which
 * lets a test damage it and then read it through the normal path. Two tests call the insert
 * functions directly to reach outcomes that a plain put does not show, and the last one seals and
 * opens chunks with no repository at all.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "json/reader.hpp"
#include "spatial/artifact_insert.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/command_fixture.hpp"
#include "store/project_queries.hpp"

namespace vk::spatial {
namespace {

using nlohmann::json;

constexpr const char* kOwner = "owner-1";
constexpr const char* kProject = "project-1";
constexpr const char* kRevision = "01890a5d-ac96-7abc-8def-0123456789ab";

// A text that cannot be read marks the test as failed but does not stop it; the caller goes on
// with a JSON null.
json parse(std::string_view text) {
  auto value = ::vk::json::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json();
}

// A valid put input; the payload keeps its number forms as written.
json put_input(const std::string& artifact_id,
               std::string_view payload = R"({"b":[1,2.5,{"z":null,"a":"x"}],"a":1})") {
  json input = json::object();
  input["artifactId"] = artifact_id;
  input["ownerId"] = kOwner;
  input["projectId"] = kProject;
  input["revisionId"] = kRevision;
  input["kind"] = "floor-plan";
  // The outer spaces are deliberate: the label must come back untrimmed, and the `label` case of
  // the repeated put relies on the trimmed form being a different value.
  input["label"] = "  Ground floor ";
  input["payload"] = parse(payload);
  input["engineVersion"] = "engine 2.1";
  input["engineProvenance"] = parse(R"({"engine":"solver","steps":[1,2]})");
  input["createdAt"] = "2024-03-01T10:00:00Z";
  return input;
}

class Artifacts : public SpatialCommandTest {
 protected:
  void SetUp() override {
    SpatialCommandTest::SetUp();
    // A fatal assertion in the base `SetUp` or in `unlock` returns only from that function, so
    // each step asks whether the one before it failed before going on.
    if (HasFatalFailure()) return;
    unlock();
    if (HasFatalFailure()) return;
    seed_project(kOwner, kProject);
    seed_revision(kProject, kRevision);
  }

  CallResult put(json input) { return call("spatial_artifact_put", {{"input", std::move(input)}}); }
  CallResult get(std::string_view artifact_id, std::string_view owner = kOwner) {
    return call("spatial_artifact_get",
                {{"ownerId", std::string(owner)}, {"artifactId", std::string(artifact_id)}});
  }

  // If the row is absent, the assertion ends only the lambda. The test is marked failed and the
  // caller gets a default-constructed row.
  store::StoredArtifact stored(std::string_view artifact_id, std::string_view owner = kOwner) {
    store::StoredArtifact row;
    with_store([&](store::Connection& connection, ByteSpan) {
      auto loaded = store::load_artifact(connection, owner, artifact_id);
      ASSERT_TRUE(loaded && loaded->has_value());
      row = std::move(**loaded);
    });
    return row;
  }

  // Writes the chunk and manifest columns of `row` back, past the table's
  // checks, as damage on disk would.
  void overwrite(const store::StoredArtifact& row) {
    with_store([&](store::Connection& connection, ByteSpan) {
      // The setting belongs to the connection rather than to the statement, so it is turned off
      // again once the row is written. Without it the table could refuse damage such as a 13-byte
      // nonce. Only the five columns in the UPDATE are written; changes to other members of `row`
      // have no effect.
      ASSERT_TRUE(connection.execute_batch("PRAGMA ignore_check_constraints = ON"));
      auto statement = connection.prepare(
          "UPDATE spatial_artifacts SET storage_manifest_json = ?1, encryption_version = ?2, "
          "nonce = ?3, ciphertext = ?4, ciphertext_checksum = ?5 WHERE id = ?6");
      ASSERT_TRUE(statement);
      ASSERT_TRUE(statement->bind_text(1, row.storage_manifest_json));
      ASSERT_TRUE(statement->bind_int64(2, row.encryption_version));
      ASSERT_TRUE(statement->bind_blob(3, row.nonce));
      ASSERT_TRUE(statement->bind_blob(4, row.ciphertext));
      ASSERT_TRUE(statement->bind_text(5, row.ciphertext_checksum));
      ASSERT_TRUE(statement->bind_text(6, row.id));
      ASSERT_TRUE(statement->run());
      ASSERT_TRUE(connection.execute_batch("PRAGMA ignore_check_constraints = OFF"));
    });
  }

  // Counts the rows of all owners, hidden ones included, so it also shows that a rejected put
  // wrote nothing. The cast lets the number be read and compared as text.
  std::string count_artifacts() {
    std::string count;
    with_store([&](store::Connection& connection, ByteSpan) {
      auto statement = connection.prepare("SELECT CAST(COUNT(*) AS TEXT) FROM spatial_artifacts");
      ASSERT_TRUE(statement && statement->step());
      count = std::string(statement->column_text(0));
    });
    return count;
  }
};

TEST_F(Artifacts, PutThenGetRoundTripsPayloadLabelChecksumAndCreationTime) {
  const auto answer = put(put_input("artifact-1"));
  ASSERT_TRUE(answer) << answer.error();
  const auto row = stored("artifact-1");
  // The checksum covers the sealed bytes, not the plaintext, so it can be checked without a key.
  EXPECT_EQ(row.ciphertext_checksum, sha256_hex(std::span<const std::uint8_t>(row.ciphertext)));
  EXPECT_EQ(row.storage_manifest_json, R"({"label":"  Ground floor "})");
  EXPECT_EQ(row.engine_provenance_json, R"({"engine":"solver","steps":[1,2]})");
  EXPECT_EQ(row.key_version, 1);
  EXPECT_EQ(row.encryption_version, 1);
  EXPECT_EQ(row.nonce.size(), 12U);
  EXPECT_FALSE(row.media_asset_id.has_value());
  EXPECT_EQ(row.updated_at, row.created_at);
  // The sealed plaintext is the compact payload text.
  const std::string compact = R"({"a":1,"b":[1,2.5,{"a":"x","z":null}]})";
  // Sealing adds a 16-byte tag and no padding: the compact text has 38 bytes, so the ciphertext
  // has 54. The request wrote `b` before `a`; the stored text has its members sorted.
  EXPECT_EQ(row.ciphertext.size(), compact.size() + 16);

  EXPECT_EQ(*answer, R"({"artifactId":"artifact-1","ownerId":"owner-1","projectId":"project-1",)"
                     R"("revisionId":"01890a5d-ac96-7abc-8def-0123456789ab","kind":"floor-plan",)"
                     R"("label":"  Ground floor ","payload":)" +
                         compact + R"(,"checksum":")" + row.ciphertext_checksum +
                         R"(","createdAt":"2024-03-01T10:00:00Z"})");
  // A get rebuilds its answer from the stored row and must match the put's answer byte for byte.
  EXPECT_EQ(get("artifact-1"), answer);
}

TEST_F(Artifacts, ARepeatedPutAnswersTheStoredArtifactAndAnyChangedValueConflicts) {
  const auto first = put(put_input("artifact-1"));
  ASSERT_TRUE(first) << first.error();

  // Member order is not part of the value; the stored chunk is not resealed.
  EXPECT_EQ(put(put_input("artifact-1", R"({"a":1,"b":[1,2.5,{"a":"x","z":null}]})")), first);

  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Equality here is stricter than equality of meaning. The JSON library treats 1 and 1.0 as
  // equal, and `10:00:00.0Z` is the same instant as `10:00:00Z`, yet both must conflict. The last
  // two cases name a revision and a project that this test never seeds, and still answer CONFLICT
  // rather than VALIDATION, so the comparison with the stored artifact is made before the revision
  // is looked up.
  const std::vector<Case> cases = {
      {"1 becomes 1.0",
       [](json& in) { in["payload"] = parse(R"({"b":[1,2.5,{"z":null,"a":"x"}],"a":1.0})"); }},
      {"payload element order",
       [](json& in) { in["payload"] = parse(R"({"b":[2.5,1,{"z":null,"a":"x"}],"a":1})"); }},
      {"label", [](json& in) { in["label"] = "Ground floor"; }},
      {"kind", [](json& in) { in["kind"] = "floor-plan-2"; }},
      {"engine version", [](json& in) { in["engineVersion"] = "engine 2.2"; }},
      {"provenance",
       [](json& in) { in["engineProvenance"] = parse(R"({"engine":"solver","steps":[1,2.0]})"); }},
      {"creation time", [](json& in) { in["createdAt"] = "2024-03-01T10:00:00.0Z"; }},
      {"revision", [](json& in) { in["revisionId"] = "01890a5d-ac96-7abc-8def-0123456789ac"; }},
      {"project", [](json& in) { in["projectId"] = "project-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = put_input("artifact-1");
    c.change(input);
    EXPECT_EQ(put(std::move(input)), rejected(kConflictJson));
  }
  EXPECT_EQ(count_artifacts(), "1");
  // None of the conflicting puts may have touched the stored artifact.
  EXPECT_EQ(get("artifact-1"), first);
}

// A put that finds no artifact in its replay check but loses the insert to
// one stored meanwhile runs the check again on what was stored.
TEST_F(Artifacts, APutThatLosesTheInsertAnswersByTheReplayCheck) {
  const auto first = put(put_input("artifact-1"));
  ASSERT_TRUE(first) << first.error();
  // Calls the insert step directly, past the replay check that the command makes first. With
  // `artifact-1` already stored, this gives the state of a put that was overtaken, without needing
  // two threads.
  auto fresh_put = [&](json input) -> SpatialResult<std::string> {
    auto read = deserialize_artifact_put_input(input);
    EXPECT_TRUE(read) << read.error();
    auto hold = lock_spatial_state(state());
    auto artifact = put_fresh_artifact(**hold, std::move(*read));
    if (!artifact) return unexpected(artifact.error());
    return artifact_record_to_json(std::move(*artifact));
  };
  // The same request still succeeds although its payload is sealed anew, because the values are
  // compared and not the sealed bytes.
  EXPECT_EQ(fresh_put(put_input("artifact-1")), SpatialResult<std::string>(*first));
  json changed = put_input("artifact-1");
  changed["kind"] = "other";
  EXPECT_EQ(fresh_put(changed),
            SpatialResult<std::string>(unexpected(SpatialError(SpatialErrorCode::Conflict))));
  EXPECT_EQ(count_artifacts(), "1");
}

TEST_F(Artifacts, InsertReplaysOnlyAByteEqualRowAndNeedsAVisibleRevision) {
  ASSERT_TRUE(put(put_input("artifact-1")));
  const auto row = stored("artifact-1");
  // Takes the state hold for one insert and releases it on return, so the later count takes its
  // own hold afresh.
  auto insert = [&](store::StoredArtifact candidate) {
    auto hold = lock_spatial_state(state());
    return insert_spatial_artifact(**hold, std::move(candidate));
  };

  auto same = insert(row);
  ASSERT_TRUE(same);
  EXPECT_TRUE(artifact_rows_equal(*same, row));

  auto resealed = row;
  // One changed nonce bit stands for a second sealing of the same payload. At this level that is
  // already a conflict, since rows are compared byte for byte; comparing decrypted values is left
  // to the replay check above it.
  resealed.nonce[0] ^= 1;
  auto mismatch = insert(resealed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), store::StoreErrorKind::Conflict);
  ASSERT_NE(mismatch.error().detail("kind"), nullptr);
  EXPECT_EQ(*mismatch.error().detail("kind"), kArtifactReplayMismatch);

  // The new id rules out a replay, so the result depends on the revision alone, which was never
  // seeded. The count then shows that no row was left behind.
  auto elsewhere = row;
  elsewhere.id = "artifact-2";
  elsewhere.revision_id = "01890a5d-ac96-7abc-8def-0123456789ac";
  auto missing = insert(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), store::StoreErrorKind::NotFound);
  EXPECT_EQ(count_artifacts(), "1");
}

TEST_F(Artifacts, EveryDamagedStoredPartAnswersIntegrity) {
  ASSERT_TRUE(put(put_input("source")));
  const auto source = stored("source");
  struct Case {
    const char* name;
    std::function<void(store::StoredArtifact&)> damage;
  };
  const std::vector<Case> cases = {
      {"one ciphertext byte flipped", [](auto& row) { row.ciphertext[3] ^= 0x01; }},
      {"ciphertext and checksum altered",
       [](auto& row) {
         // With the checksum recomputed, the checksum comparison passes and only the
         // authentication tag can reveal the change. The case before it leaves the old checksum in
         // place.
         row.ciphertext[3] ^= 0x01;
         row.ciphertext_checksum = sha256_hex(std::span<const std::uint8_t>(row.ciphertext));
       }},
      {"another artifact's chunk",
       [&source](auto& row) {
         // This chunk is intact, matches its checksum and was sealed under the same project key
         // from the same payload. It must fail only because the artifact id it was sealed for is
         // not the id of this row.
         row.nonce = source.nonce;
         row.ciphertext = source.ciphertext;
         row.ciphertext_checksum = source.ciphertext_checksum;
       }},
      {"encryption version 2", [](auto& row) { row.encryption_version = 2; }},
      {"13-byte nonce", [](auto& row) { row.nonce.push_back(0); }},
      {"11-byte nonce", [](auto& row) { row.nonce.pop_back(); }},
      {"tag cut off",
       [](auto& row) {
         // The ciphertext drops from 54 to 38 bytes. The recomputed checksum matches, so the
         // failure has to come from opening the chunk, where the last 16 bytes left are no tag for
         // the rest.
         row.ciphertext.resize(row.ciphertext.size() - 16);
         row.ciphertext_checksum = sha256_hex(std::span<const std::uint8_t>(row.ciphertext));
       }},
      {"label not a text", [](auto& row) { row.storage_manifest_json = R"({"label":5})"; }},
      {"manifest without label", [](auto& row) { row.storage_manifest_json = R"({"name":"x"})"; }},
      {"manifest not an object", [](auto& row) { row.storage_manifest_json = R"(["label"])"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case damages a row of its own, so no damage carries over to the next one. `damaged-0`,
    // the flipped byte, is used again after the loop.
    const std::string id = "damaged-" + std::to_string(n++);
    ASSERT_TRUE(put(put_input(id)));
    auto row = stored(id);
    c.damage(row);
    overwrite(row);
    EXPECT_EQ(get(id), rejected(kIntegrityJson));
  }
  // The replay check of a repeated put opens the stored chunk first.
  EXPECT_EQ(put(put_input("damaged-0")), rejected(kIntegrityJson));

  // Further manifest members are ignored by a read.
  ASSERT_TRUE(put(put_input("extra")));
  auto row = stored("extra");
  row.storage_manifest_json = R"({"label":"L","z":1})";
  overwrite(row);
  auto answer = get("extra");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer)["label"], "L");
}

TEST_F(Artifacts, SizeLimitsCountCompactJsonBytesInclusively) {
  constexpr std::size_t kPayloadLimit = 16U * 1024U * 1024U;
  // A JSON string of n bytes of text is n + 2 bytes of compact JSON.
  auto with_payload = [](const std::string& id, std::size_t compact_size) {
    json input = put_input(id);
    input["payload"] = std::string(compact_size - 2, 'x');
    return input;
  };
  const auto largest = put(with_payload("largest", kPayloadLimit));
  ASSERT_TRUE(largest) << largest.error();
  // The limit is 16777216 bytes of compact JSON, here 16777214 letters and two quotes. The tag
  // comes on top and does not count, so the stored ciphertext may be 16 bytes longer than the
  // limit.
  EXPECT_EQ(stored("largest").ciphertext.size(), kPayloadLimit + 16);
  EXPECT_EQ(get("largest"), largest);
  EXPECT_EQ(put(with_payload("too-large", kPayloadLimit + 1)), rejected(kValidationJson));

  auto with_provenance = [](const std::string& id, std::size_t compact_size) {
    json input = put_input(id);
    // An array holding one string adds four bytes, two brackets and two quotes: 32764 letters make
    // exactly 32768 bytes.
    input["engineProvenance"] = json::array({std::string(compact_size - 4, 'p')});
    return input;
  };
  EXPECT_TRUE(put(with_provenance("provenance-limit", 32768)));
  EXPECT_EQ(put(with_provenance("provenance-over", 32769)), rejected(kValidationJson));
}

TEST_F(Artifacts, OnlyTheOwnersVisibleProjectsAndRevisionsTakeOrShowArtifacts) {
  ASSERT_TRUE(put(put_input("artifact-1")));
  // An artifact of another owner and one that does not exist give the same null answer, so a
  // caller cannot learn from it that an id is in use.
  EXPECT_EQ(get("artifact-1", "owner-2"), CallResult("null"));
  EXPECT_EQ(get("no-such-artifact"), CallResult("null"));

  // A valid revision id, but of another project of the same owner.
  seed_project(kOwner, "project-2");
  seed_revision("project-2", "01890a5d-ac96-7abc-8def-0123456789ac");
  // `put_input` still names `project-1`, so project and revision both exist and only their pairing
  // is wrong.
  json foreign_revision = put_input("artifact-2");
  foreign_revision["revisionId"] = "01890a5d-ac96-7abc-8def-0123456789ac";
  EXPECT_EQ(put(foreign_revision), rejected(kValidationJson));
  json no_project = put_input("artifact-2");
  no_project["projectId"] = "project-9";
  EXPECT_EQ(put(no_project), rejected(kValidationJson));

  // Another owner cannot take an identifier already used, though it cannot see it.
  seed_project("owner-2", "project-3");
  seed_revision("project-3", "01890a5d-ac96-7abc-8def-0123456789ad");
  // Owner, project and revision all fit together here, which leaves the id as the only cause of
  // the rejection. It answers INTEGRITY rather than the CONFLICT an owner gets for its own changed
  // artifact.
  json taken = put_input("artifact-1");
  taken["ownerId"] = "owner-2";
  taken["projectId"] = "project-3";
  taken["revisionId"] = "01890a5d-ac96-7abc-8def-0123456789ad";
  EXPECT_EQ(put(taken), rejected(kIntegrityJson));

  // A migration run hides the project until it stands at LEGACY_HIDDEN, ACTIVE.
  const auto shown = get("artifact-1");
  seed_run("run-1", kOwner, kProject, "VERIFIED", "ACTIVE");
  EXPECT_EQ(get("artifact-1"), CallResult("null"));
  EXPECT_EQ(put(put_input("artifact-3")), rejected(kValidationJson));
  // Stage and resolution both count: `LEGACY_HIDDEN` with `ROLLED_BACK` still hides the project,
  // and only the next update, to `ACTIVE`, shows it. Neither update has a WHERE clause, since
  // `run-1` is the one run seeded here.
  exec("UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN', resolution = 'ROLLED_BACK'");
  EXPECT_EQ(get("artifact-1"), CallResult("null"));
  exec("UPDATE spatial_migration_runs SET resolution = 'ACTIVE'");
  EXPECT_EQ(get("artifact-1"), shown);

  // The run no longer hides the project at this point, so the null answer below comes from the
  // deletion alone.
  exec(
      "UPDATE astro_vastu_projects SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'project-1'");
  EXPECT_EQ(get("artifact-1"), CallResult("null"));
  EXPECT_EQ(put(put_input("artifact-3")), rejected(kValidationJson));
  EXPECT_EQ(count_artifacts(), "1");
}

TEST_F(Artifacts, InputIsReadStrictlyAsAnObjectOrAnArrayOfTenValues) {
  const std::string prefix = "invalid args `input` for command `spatial_artifact_put`: ";
  // Argument errors arrive as a JSON string and are unwrapped for comparison. Repository errors
  // are JSON objects and come back as their raw text, so a mix-up of the two kinds shows in the
  // failure message.
  auto reason = [&](json input) {
    auto answer = put(std::move(input));
    if (answer) return std::string("accepted");
    auto text = json::parse(answer.error());
    return text.is_string() ? text.get<std::string>() : answer.error();
  };

  json as_array = json::array();
  // An array carries no names, so each value is known by its position and this order is part of
  // the contract.
  for (const char* key : {"artifactId", "ownerId", "projectId", "revisionId", "kind", "label",
                          "payload", "engineVersion", "engineProvenance", "createdAt"}) {
    as_array.push_back(put_input("from-array")[key]);
  }
  EXPECT_EQ(reason(as_array), "accepted");
  as_array.erase(as_array.size() - 1);
  EXPECT_EQ(reason(as_array),
            prefix + "invalid length 9, expected struct ArtifactPutInput with 10 elements");

  json missing = put_input("x");
  missing.erase("payload");
  EXPECT_EQ(reason(missing), prefix + "missing field `payload`");
  json unknown = put_input("x");
  unknown["label2"] = "y";
  // `rfind` with position 0 tests only whether the message starts this way; the list of expected
  // fields that follows is not pinned.
  EXPECT_EQ(reason(unknown).rfind(prefix + "unknown field `label2`, expected one of ", 0), 0U);
  json ill_typed = put_input("x");
  ill_typed["kind"] = 5;
  EXPECT_EQ(reason(ill_typed), prefix + "invalid type: integer `5`, expected a string");

  // A null is a value and not an absence: a missing `payload` is refused above, while a null one
  // is stored and returned. The provenance column then holds the JSON text `null`, not an SQL
  // NULL.
  json nulls = put_input("nulls");
  nulls["payload"] = nullptr;
  nulls["engineProvenance"] = nullptr;
  auto answer = put(nulls);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer)["payload"], nullptr);
  EXPECT_EQ(stored("nulls").engine_provenance_json, "null");
}

TEST_F(Artifacts, FieldRulesAnswerValidation) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    bool accepted;
  };
  std::string label_200;
  for (int i = 0; i < 100; ++i) label_200 += "\xC3\xA9";  // 100 characters, 200 bytes
  // The accepted and refused entries form pairs around each limit. The label pair shows that bytes
  // are counted and not characters: 100 two-byte characters fill the 200 bytes, and one more
  // letter is refused at only 101 characters.
  const std::vector<Case> cases = {
      {"label of 200 bytes", "label", label_200, true},
      {"label of 201 bytes, 101 characters", "label", label_200 + "x", false},
      {"label of spaces", "label", "   ", false},
      {"label with a tab", "label", "a\tb", false},
      {"artifact id with a leading space", "artifactId", " a", false},
      {"artifact id of 257 bytes", "artifactId", std::string(257, 'a'), false},
      {"artifact id of 256 bytes", "artifactId", std::string(256, 'a'), true},
      {"kind with a trailing space", "kind", "plan ", false},
      {"engine version of 257 bytes", "engineVersion", std::string(257, 'v'), false},
      {"revision id of version 4", "revisionId", "01890a5d-ac96-4abc-8def-0123456789ab", false},
      {"project id with a space", "projectId", "project 1", false},
      {"empty owner", "ownerId", "", false},
      {"creation time without zone", "createdAt", "2024-03-01T10:00:00", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case a new id, so an earlier accepted case cannot turn a later
    // one into a replay or a conflict. The artifact id cases replace it with their own.
    json input = put_input("rule-" + std::to_string(n++));
    input[c.key] = c.value;
    const auto answer = put(input);
    if (c.accepted) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      EXPECT_EQ(answer, rejected(kValidationJson));
    }
  }
  // Reads back the artifact that the 256-byte case stored; the 14 characters compared are the
  // opening of a record, which a null answer would not have.
  EXPECT_EQ(get(std::string(256, 'a')).value_or("failed").substr(0, 14), R"({"artifactId":)");
  EXPECT_EQ(get(std::string(257, 'a')), rejected(kValidationJson));
  // The two bytes encode the control character U+0085. It is refused although neither byte is an
  // ASCII control, so the rule looks at decoded characters.
  EXPECT_EQ(get("a\xC2\x85"), rejected(kValidationJson));
  EXPECT_EQ(get("artifact", " owner"), rejected(kValidationJson));
}

TEST_F(Artifacts, OnlyTheMainWindowOfAnUnlockedRepositoryIsServed) {
  ASSERT_TRUE(put(put_input("artifact-1")));
  // The repository is unlocked here, so the window label alone causes the rejection. It gets the
  // same LOCKED answer as a locked repository, and nothing in it tells the two apart.
  EXPECT_EQ(call("spatial_artifact_put", {{"input", put_input("artifact-2")}}, "settings"),
            rejected(kLockedJson));
  EXPECT_EQ(
      call("spatial_artifact_get", {{"ownerId", kOwner}, {"artifactId", "artifact-1"}}, "settings"),
      rejected(kLockedJson));
  ASSERT_EQ(call("spatial_project_lock"), CallResult(R"({"state":"LOCKED"})"));
  EXPECT_EQ(put(put_input("artifact-2")), rejected(kLockedJson));
  EXPECT_EQ(get("artifact-1"), rejected(kLockedJson));
}

TEST(ArtifactChunk, EachSealingDrawsAFreshNonceAndOpensOnlyUnderItsOwnIds) {
  auto project_key = crypto::random_secret(32);
  ASSERT_TRUE(project_key);
  const std::string text = R"({"a":1})";
  const ByteSpan plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  // Key, ids and plaintext are the same in both calls, so a difference in the results can come
  // only from the nonce drawn for each.
  auto first = seal_artifact_chunk(project_key->span(), "p", "A", plaintext);
  auto second = seal_artifact_chunk(project_key->span(), "p", "A", plaintext);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_EQ(first->ciphertext.size(), text.size() + 16);
  EXPECT_EQ(chunk_associated_data("p", "A")->size(), 49U + 2U);

  const ArtifactChunkView view{first->ciphertext, 1, first->nonce};
  auto opened = open_artifact_chunk(project_key->span(), "p", "A", view);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), text);

  auto other_key = crypto::random_secret(32);
  const SpatialError integrity(SpatialErrorCode::Integrity);
  // Each call changes one thing against the successful opening: artifact id, project id, key, then
  // encryption version. All four give the same error, so the answer does not say which part
  // failed.
  EXPECT_EQ(open_artifact_chunk(project_key->span(), "p", "B", view).error(), integrity);
  EXPECT_EQ(open_artifact_chunk(project_key->span(), "q", "A", view).error(), integrity);
  EXPECT_EQ(open_artifact_chunk(other_key->span(), "p", "A", view).error(), integrity);
  EXPECT_EQ(open_artifact_chunk(project_key->span(), "p", "A",
                                ArtifactChunkView{first->ciphertext, 2, first->nonce})
                .error(),
            integrity);
}

}  // namespace
}  // namespace vk::spatial
