// The migration artifact put through the router, and the migration branch of
// the artifact insert, on runs whose backups, revisions and artifact inputs
// the Node generator makes.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "json/compare.hpp"
#include "json/reader.hpp"
#include "spatial/artifact_insert.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "store/project_queries.hpp"
#include "support/wait.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;
using spatial::kConflictJson;
using spatial::kIntegrityJson;
using spatial::kValidationJson;
using spatial::rejected;

// The tests use this id for a second revision of the run's project and, in the insert test, for a
// revision of another project.
constexpr std::string_view kOtherRevision = "01890a5d-ac96-7001-8000-0000000000aa";

// Every localStorage source and an IndexedDB capture, beside the floor plan.
const GeneratedRevision& full_revision() {
  // Built once on first use and kept until the program ends, so fixtures can hold a pointer to it
  // and generation is not repeated for each test.
  static const GeneratedRevision revision = [] {
    json::Value scenario = full_scenario();
    return generate_revision(json::Value{{"scenario", std::move(scenario)}});
  }();
  return revision;
}

// The image-overlay plan, and CAD geometry that does not read.
const GeneratedRevision& sparse_revision() {
  static const GeneratedRevision revision = [] {
    json::Value scenario = revision_scenario(base_floor_plan_text(), {"vk-vastu-plan"});
    // The bad text makes the report mark this source MALFORMED and import no artifact for it,
    // which MissingAndMalformedSourcesCannotBeBound checks before relying on it.
    scenario["sources"]["vk-vastu-cad"] = {{"text", legacy_texts()[2].malformed}};
    return generate_revision(json::Value{{"scenario", std::move(scenario)}});
  }();
  return revision;
}

// The generated input of the source `key`; null when the report imports it
// as no artifact.
json::Value artifact_of(const GeneratedRevision& revision, std::string_view key) {
  for (const json::Value& input : revision.artifacts) {
    if (input.at("payload").at("sourceKey") == key) return input;
  }
  // Null rather than a failure, so tests check is_object() before using the result, or is_null()
  // where absence is the point.
  return nullptr;
}

// The report entry of `key`.
json::Value entry_of(const GeneratedRevision& revision, std::string_view key) {
  for (const json::Value& entry : revision.input.at("migrationReport").at("sources")) {
    if (entry.at("sourceKey") == key) return entry;
  }
  return nullptr;
}

// An input for `key` made from `model`, with the report entry's checksum,
// status and role and the backed-up value, and the registry's label and kind for that role.
json::Value input_for(const GeneratedRevision& revision, json::Value model, std::string_view key,
                      std::string_view label, std::string_view kind) {
  const json::Value entry = entry_of(revision, key);
  json::Value& payload = model["payload"];
  payload["sourceKey"] = key;
  // For a key the report does not list, the model's checksum, status, role and value stay, and
  // only the key, label, kind and id change.
  if (!entry.is_null()) {
    payload["sourceChecksum"] = entry.at("sourceChecksum");
    payload["parsedStatus"] = entry.at("parsedStatus");
    payload["role"] = entry.at("role");
    payload["value"] = revision.values.at(std::string(key));
  }
  model["engineProvenance"]["sourceKey"] = key;
  // Copied after the payload has its checksum, so the two copies agree and a refusal is not due to
  // a difference between them.
  model["engineProvenance"]["sourceChecksum"] = payload["sourceChecksum"];
  model["label"] = label;
  model["kind"] = kind;
  // Twelve characters keep the ids apart here: "vk-vastu-remedy-checklist" gives
  // "artifact-vk-vastu-rem". Keys equal in their first twelve would get the same id.
  model["artifactId"] = "artifact-" + std::string(key.substr(0, 12));
  return model;
}

// The first unsigned integer in `value`, turned into its double; false when
// there is none.
bool integer_to_double(json::Value& value) {
  // Turns 3 into 3.0, for example: the same quantity in another number form. The caller's value is
  // edited in place and the search stops after one change.
  if (value.is_number() && json::number_form(value) == json::NumberForm::Unsigned) {
    value = static_cast<double>(value.get<std::uint64_t>());
    return true;
  }
  if (value.is_structured()) {
    for (auto& element : value) {
      if (integer_to_double(element)) return true;
    }
  }
  return false;
}

// The first array holding two different elements, with the first such pair
// swapped.
bool swap_array(json::Value& value) {
  if (value.is_array()) {
    for (std::size_t i = 1; i < value.size(); ++i) {
      // Comparing with element 0 is enough: if none differs from it, all are equal and a swap
      // would change nothing. [1, 1, 2] becomes [2, 1, 1].
      if (value[i] != value[0]) {
        std::swap(value[0], value[i]);
        return true;
      }
    }
  }
  if (value.is_structured()) {
    for (auto& element : value) {
      if (swap_array(element)) return true;
    }
  }
  return false;
}

// Drives the put command through the router and the insert function directly, against the run that
// revision_ describes. Most tests call unlock() and with_revision(), then move the run with
// set_stage(), which stands in for the commands that would advance it.
class MigrationArtifactTest : public MigrationCommandTest {
 protected:
  CallResult put(const nlohmann::json& access_arg, nlohmann::json input) {
    return call("spatial_migration_artifact_put",
                {{"access", access_arg}, {"input", std::move(input)}});
  }
  CallResult put(const json::Value& input) { return put(access(), input); }

  // Built from revision_ on every call, so it follows a test that picks another revision.
  [[nodiscard]] nlohmann::json access() const {
    return {{"ownerId", kOwner},
            {"runId", kRun},
            {"inventoryChecksum", revision_->inventory_checksum},
            {"projectId", revision_->project.at("projectId")}};
  }
  [[nodiscard]] std::string project_id() const {
    return revision_->project.at("projectId").get<std::string>();
  }

  // Begun, backed up, the project created and the revision appended: the
  // run at PROJECT_CREATED.
  void with_revision() {
    // The snapshot is put together from the revision's own parts, so the backup and the appended
    // revision describe the same sources.
    const GeneratedSnapshot snapshot{revision_->snapshot, revision_->checksum,
                                     revision_->inventory_checksum, revision_->present};
    begin_run(snapshot);
    ASSERT_TRUE(store_backup(store_input(snapshot)));
    nlohmann::json create = nlohmann::json::object();
    create["ownerId"] = kOwner;
    create["runId"] = kRun;
    create["inventoryChecksum"] = revision_->inventory_checksum;
    create["project"] = revision_->project;
    create["updatedAt"] = "2024-05-03T09:00:00Z";
    ASSERT_TRUE(call("spatial_migration_project_create", {{"input", create}}));
    // Appending does not advance the stage, and puts are still refused at this point, so tests set
    // REVISIONS_IMPORTED themselves.
    const CallResult appended = call("spatial_migration_revision_append",
                                     {{"access", access()}, {"input", revision_->input}});
    ASSERT_TRUE(appended) << appended.error();
  }

  // Writes the run's row directly and always sets both columns. A call without a resolution
  // therefore puts a rolled-back run back to ACTIVE.
  void set_stage(std::string_view stage, std::string_view resolution = "ACTIVE") {
    set_run(kRun,
            "stage = '" + std::string(stage) + "', resolution = '" + std::string(resolution) + "'");
  }

  // The stored row of the owner's artifact, hidden or not.
  store::StoredArtifact stored_row(std::string_view owner, std::string_view id) {
    std::optional<store::StoredArtifact> row;
    with_store([&](store::Connection& connection) {
      auto loaded = store::load_artifact(connection, owner, id);
      ASSERT_TRUE(loaded && *loaded);
      row = std::move(**loaded);
    });
    return std::move(*row);
  }

  // Goes below the router, so a test can shape the row itself and see the store's error kind. A
  // null context means the ordinary insert, outside a migration.
  store::StoreResult<store::StoredArtifact> insert(
      store::StoredArtifact row, const spatial::ArtifactMigrationContext* context) {
    // The state lock is held until the insert returns. A test that already holds it calls
    // insert_spatial_artifact itself, as the last check of the insert test does.
    auto hold = spatial::lock_spatial_state(state());
    return spatial::insert_spatial_artifact(**hold, std::move(row), context);
  }
  [[nodiscard]] spatial::ArtifactMigrationContext context() const {
    return {std::string(kOwner), std::string(kRun), revision_->inventory_checksum};
  }

  // A second revision of the run's project, as SQL.
  void add_other_revision() {
    const std::string hash(64, 'e');
    // Copies project, parent and content hash from a stored revision, so with_revision() must have
    // run; on an empty table the SELECT yields no row and nothing is inserted. The new revision
    // gets number 2 and the copied one as its parent.
    exec(
        "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
        "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
        "ordered_command_ids_json, verification_state, provenance_digest, "
        "engine_provenance_json, author_json, reason, created_at) SELECT '" +
        std::string(kOtherRevision) + "', project_id, 2, id, content_hash, 1, '" + hash +
        "', '{}', '[\"c2\"]', 'DRAFT', '" + hash +
        "', '{}', '{\"id\":\"u\",\"kind\":\"user\"}', 'seed', created_at FROM "
        "spatial_revisions LIMIT 1");
  }

  // A test that wants another revision must set this before with_revision(), since the run, backup
  // and access are all built from it.
  const GeneratedRevision* revision_ = &full_revision();
};

TEST_F(MigrationArtifactTest, TheRunsStageDecidesBetweenStoreReplayAndRefusal) {
  ASSERT_TRUE(revision_->artifacts.is_array());
  const json::Value first = artifact_of(*revision_, "vk-vastu-plan");
  const json::Value second = artifact_of(*revision_, "vk-vastu-world-jobs");
  const json::Value checklist = input_for(*revision_, first, "vk-vastu-remedy-checklist",
                                          "Legacy remedy checklist", "LEGACY_ATTACHMENT");
  const json::Value dosha = input_for(*revision_, first, "vk-vastu-dosha-placements",
                                      "Legacy dosha placements", "LEGACY_ATTACHMENT");
  ASSERT_TRUE(first.is_object() && second.is_object());
  unlock();
  // These two sources are tried again at stage after stage below and must be refused each time,
  // even where the plan is accepted.
  const auto refused_always = [&] {
    EXPECT_EQ(put(checklist), rejected(kValidationJson));
    EXPECT_EQ(put(dosha), rejected(kValidationJson));
  };

  const GeneratedSnapshot snapshot{revision_->snapshot, revision_->checksum,
                                   revision_->inventory_checksum, revision_->present};
  begin_run(snapshot);
  EXPECT_EQ(put(first), rejected(kValidationJson)) << "INVENTORIED";
  refused_always();
  ASSERT_TRUE(store_backup(store_input(snapshot)));
  EXPECT_EQ(put(first), rejected(kValidationJson)) << "BACKUP_COMPLETE";
  // Only the stage goes back here; the backup stays, so having a backup does not make up for the
  // stage.
  set_run(kRun, "stage = 'INVENTORIED'");
  EXPECT_EQ(put(first), rejected(kValidationJson)) << "INVENTORIED with backup";
  exec("DELETE FROM spatial_migration_backups");
  exec("DELETE FROM spatial_migration_runs");
  with_revision();
  EXPECT_EQ(put(first), rejected(kValidationJson)) << "PROJECT_CREATED";
  refused_always();

  set_stage("REVISIONS_IMPORTED");
  const CallResult stored = put(first);
  ASSERT_TRUE(stored) << stored.error();
  const json::Value answer = *json::read_json(*stored);
  EXPECT_EQ(answer.at("payload"), first.at("payload"));
  EXPECT_EQ(answer.at("kind"), "RECOVERY");
  EXPECT_EQ(answer.at("label"), "Legacy image-overlay plan");
  // The repeat must return the same answer as the first put, not merely succeed.
  EXPECT_EQ(put(first), stored);
  refused_always();
  // With one row, MIN simply returns that row's value; it lets the count and three columns come
  // back as one string. The 1 before the manifest says that media_asset_id is NULL.
  EXPECT_EQ(query("SELECT COUNT(*) || ' ' || MIN(engine_version) || ' ' || MIN(media_asset_id IS "
                  "NULL) || ' ' || MIN(storage_manifest_json) FROM spatial_artifacts"),
            R"(1 legacy-vastu-migration-v1 1 {"label":"Legacy image-overlay plan"})");

  for (const std::string_view stage : {"ARTIFACTS_IMPORTED", "VERIFIED"}) {
    SCOPED_TRACE(stage);
    set_stage(stage);
    // Once the artifacts are imported, a new one is a conflict while a stored one is still
    // answered.
    EXPECT_EQ(put(second), rejected(kConflictJson));
    EXPECT_EQ(put(first), stored);
    refused_always();
  }
  set_stage("PROJECT_CREATED");
  // The row is still stored, yet it is not replayed: the stage outweighs it.
  EXPECT_EQ(put(first), rejected(kValidationJson));
  // REVISIONS_IMPORTED is the stage that accepted the put above, so these refusals come from the
  // resolution.
  set_stage("REVISIONS_IMPORTED", "ROLLED_BACK");
  EXPECT_EQ(put(first), rejected(kValidationJson));
  EXPECT_EQ(put(second), rejected(kValidationJson));
  // The resolution is ACTIVE again through the default argument, so this time the stage alone
  // refuses.
  set_stage("LEGACY_HIDDEN");
  EXPECT_EQ(put(first), rejected(kValidationJson));
  EXPECT_EQ(put(second), rejected(kValidationJson));
  refused_always();
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_artifacts"), "1");
}

TEST_F(MigrationArtifactTest, EveryGeneratedInputIsStoredAndReadsBackAsItsSource) {
  ASSERT_TRUE(revision_->artifacts.is_array());
  // Keeps the loops below from passing on an empty or nearly empty list.
  ASSERT_GE(revision_->artifacts.size(), 5U);
  unlock();
  with_revision();
  set_stage("REVISIONS_IMPORTED");
  for (const json::Value& input : revision_->artifacts) {
    SCOPED_TRACE(input.at("artifactId").get<std::string>());
    const CallResult answer = put(input);
    ASSERT_TRUE(answer) << answer.error();
  }
  // The ordinary read passes no run access, and at REVISIONS_IMPORTED the run still hides its
  // project from such calls, so the stage is moved on before reading.
  set_stage("LEGACY_HIDDEN");
  for (const json::Value& input : revision_->artifacts) {
    SCOPED_TRACE(input.at("artifactId").get<std::string>());
    const CallResult read =
        call("spatial_artifact_get", {{"ownerId", kOwner}, {"artifactId", input.at("artifactId")}});
    ASSERT_TRUE(read) << read.error();
    const json::Value artifact = *json::read_json(*read);
    ASSERT_TRUE(artifact.is_object()) << *read;
    EXPECT_TRUE(json::json_values_equal(artifact.at("payload").at("value"),
                                        input.at("payload").at("value")));
    EXPECT_EQ(artifact.at("label"), input.at("label"));
  }
}

TEST_F(MigrationArtifactTest, OnlyTheBackedUpSourceValueUnderItsRegistryMetadataIsAccepted) {
  const json::Value plan = artifact_of(*revision_, "vk-vastu-plan");
  const json::Value cad = artifact_of(*revision_, "vk-vastu-cad");
  ASSERT_TRUE(plan.is_object() && cad.is_object());
  unlock();
  with_revision();
  set_stage("REVISIONS_IMPORTED");

  struct Case {
    const char* name;
    json::Value input;
  };
  // Each case starts from a generated artifact and breaks one rule; the cases are built first and
  // then put against the same run.
  std::vector<Case> refused;
  {
    json::Value input = cad;
    // The assertion matters: if the CAD value held no unsigned integer, the input would stay
    // unchanged and test nothing.
    ASSERT_TRUE(integer_to_double(input["payload"]["value"]));
    refused.push_back({"an integer written as a double", std::move(input)});
  }
  {
    json::Value input = cad;
    ASSERT_TRUE(swap_array(input["payload"]["value"]));
    refused.push_back({"a reordered array", std::move(input)});
  }
  // Checksum, status, role and value are the report's own, so the input is true to its source; the
  // floor plan is still refused as an artifact.
  refused.push_back({"the floor plan", input_for(*revision_, plan, "vk-vastu-floorplan",
                                                 "Legacy drawn floor plan", "RECOVERY")});
  {
    json::Value input = plan;
    input["payload"]["role"] = "CANONICAL_GEOMETRY";
    refused.push_back({"the canonical role", std::move(input)});
  }
  {
    json::Value input = cad;
    input["label"] = " Legacy CAD geometry";
    refused.push_back({"an untrimmed label", std::move(input)});
  }
  {
    json::Value input = plan;
    // The same quantity as the integer 1 but a floating-point number, so the check has to look at
    // the number's form.
    input["payload"]["migrationVersion"] = 1.0;
    refused.push_back({"migration version 1.0", std::move(input)});
  }
  {
    json::Value input = plan;
    input["engineProvenance"]["extra"] = 1;
    refused.push_back({"a fifth provenance key", std::move(input)});
  }
  {
    json::Value input = plan;
    // Both copies change together, so they agree with each other and differ only from the source's
    // real checksum.
    input["payload"]["sourceChecksum"] = std::string(64, 'a');
    input["engineProvenance"]["sourceChecksum"] = std::string(64, 'a');
    refused.push_back({"another source checksum", std::move(input)});
  }
  {
    json::Value input = plan;
    input["ownerId"] = "owner-2";
    refused.push_back({"input of another owner than the access", std::move(input)});
  }
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put(c.input), rejected(kValidationJson));
  }
}

TEST_F(MigrationArtifactTest, MissingAndMalformedSourcesCannotBeBound) {
  revision_ = &sparse_revision();
  const json::Value plan = artifact_of(*revision_, "vk-vastu-plan");
  ASSERT_TRUE(plan.is_object());
  ASSERT_TRUE(artifact_of(*revision_, "vk-vastu-cad").is_null());
  ASSERT_EQ(entry_of(*revision_, "vk-vastu-cad").at("parsedStatus"), "MALFORMED");
  unlock();
  with_revision();
  set_stage("REVISIONS_IMPORTED");
  json::Value malformed =
      input_for(*revision_, plan, "vk-vastu-cad", "Legacy CAD geometry", "RECOVERY");
  // Claiming null instead of a parsed value does not get a malformed source accepted either.
  malformed["payload"]["value"] = nullptr;
  EXPECT_EQ(put(malformed), rejected(kValidationJson));
  const json::Value missing =
      input_for(*revision_, plan, "vk-vastu-graph", "Legacy analysed house graph", "RECOVERY");
  EXPECT_EQ(put(missing), rejected(kValidationJson));
  // The same run then accepts the good plan, so the refusals above came from the sources and not
  // from the setup.
  EXPECT_TRUE(put(plan));
}

TEST_F(MigrationArtifactTest, ADifferentRepeatIsAConflict) {
  json::Value first = artifact_of(*revision_, "vk-vastu-plan");
  ASSERT_TRUE(first.is_object());
  unlock();
  with_revision();
  // Makes kOtherRevision exist, so the moved artifact below conflicts with the stored one instead
  // of failing for want of a revision.
  add_other_revision();
  set_stage("REVISIONS_IMPORTED");
  ASSERT_TRUE(put(first));
  json::Value later = first;
  // The time alone makes the input different: a repeat is not matched by its id only.
  later["createdAt"] = "2030-01-01T00:00:00Z";
  EXPECT_EQ(put(later), rejected(kConflictJson));
  json::Value moved = first;
  moved["revisionId"] = kOtherRevision;
  EXPECT_EQ(put(moved), rejected(kConflictJson));
  // A fresh artifact may go to either revision of the project.
  json::Value other = artifact_of(*revision_, "vk-vastu-world-jobs");
  other["revisionId"] = kOtherRevision;
  EXPECT_TRUE(put(other));
  // A stored artifact that no longer opens is an integrity failure.
  exec("UPDATE spatial_artifacts SET ciphertext_checksum = '" + std::string(64, '0') +
       "' WHERE id = '" + first.at("artifactId").get<std::string>() + "'");
  // The input is unchanged since it was stored, so the answer depends on opening the stored row,
  // whose checksum no longer fits.
  EXPECT_EQ(put(first), rejected(kIntegrityJson));
}

TEST_F(MigrationArtifactTest, TwoIdenticalPutsTogetherStoreOneRow) {
  const json::Value input = artifact_of(*revision_, "vk-vastu-world-jobs");
  ASSERT_TRUE(input.is_object());
  unlock();
  with_revision();
  set_stage("REVISIONS_IMPORTED");
  // std::launch::async gives each put its own thread; a deferred task would not start until its
  // result was asked for, and the puts would run one after the other.
  auto a = std::async(std::launch::async, [&] { return put(input); });
  auto b = std::async(std::launch::async, [&] { return put(input); });
  const CallResult first = vk::testing::get_within(std::move(a), "the first put");
  const CallResult second = vk::testing::get_within(std::move(b), "the second put");
  ASSERT_TRUE(first) << first.error();
  // Whichever call comes second gets the stored answer as a replay, so neither caller sees a
  // conflict.
  EXPECT_EQ(second, first);
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_artifacts"), "1");
}

TEST_F(MigrationArtifactTest, TheInsertBindsTheRowToTheRunInsideItsTransaction) {
  const json::Value input = artifact_of(*revision_, "vk-vastu-plan");
  ASSERT_TRUE(input.is_object());
  unlock();
  with_revision();
  set_stage("REVISIONS_IMPORTED");
  ASSERT_TRUE(put(input));
  const store::StoredArtifact row = stored_row(kOwner, input.at("artifactId").get<std::string>());
  const spatial::ArtifactMigrationContext run = context();

  for (const std::string_view stage : {"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", "VERIFIED"}) {
    SCOPED_TRACE(stage);
    set_stage(stage);
    // An equal row is answered at all three stages without a second row being stored, as the count
    // below shows.
    auto replayed = insert(row, &run);
    ASSERT_TRUE(replayed) << replayed.error().message();
    EXPECT_TRUE(spatial::artifact_rows_equal(*replayed, row));
  }
  set_stage("REVISIONS_IMPORTED");
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_artifacts"), "1");

  // The ordinary insert sees no revision of a project the run still hides.
  store::StoredArtifact fresh = row;
  // The new id keeps this from being a replay of the stored row, so the lookup of the revision
  // decides.
  fresh.id = "artifact-ordinary";
  auto hidden = insert(fresh, nullptr);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), store::StoreErrorKind::NotFound);

  // Another project's revision.
  seed_project(kOwner, "other-project");
  seed_revision("other-project", kOtherRevision);
  store::StoredArtifact elsewhere = row;
  elsewhere.id = "artifact-elsewhere";
  // The revision exists but belongs to another project, while the row still names the run's
  // project; the migration context must not let the two mix.
  elsewhere.revision_id = kOtherRevision;
  auto not_bound = insert(elsewhere, &run);
  ASSERT_FALSE(not_bound);
  EXPECT_EQ(not_bound.error().kind(), store::StoreErrorKind::NotFound);

  // The same id under another owner reaches the INSERT and fails on the key.
  seed_project("owner-2", "owner-2-project");
  seed_revision("owner-2-project", "01890a5d-ac96-7001-8000-0000000000bb");
  store::StoredArtifact taken = row;
  taken.owner_id = "owner-2";
  // Owner, project and revision fit together, so the row gets past the revision lookup and only
  // its id collides.
  taken.project_id = "owner-2-project";
  taken.revision_id = "01890a5d-ac96-7001-8000-0000000000bb";
  auto clash = insert(taken, nullptr);
  ASSERT_FALSE(clash);
  // Those two kinds would mean a replay mismatch or an unseen revision; a key collision must look
  // like neither.
  EXPECT_NE(clash.error().kind(), store::StoreErrorKind::Conflict);
  EXPECT_NE(clash.error().kind(), store::StoreErrorKind::NotFound);

  // A different row of a stored id is the migration's replay mismatch.
  store::StoredArtifact changed = row;
  changed.created_at = "2030-01-01T00:00:00Z";
  auto mismatch = insert(changed, &run);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), store::StoreErrorKind::Conflict);

  // The metadata is refused before the store lock is asked for: this test
  // holds it.
  store::StoredArtifact fifth = row;
  // Inserted just after the opening brace, so the text stays valid JSON and only the extra key is
  // wrong.
  fifth.engine_provenance_json.insert(1, R"("extra":1,)");
  auto hold = spatial::lock_spatial_state(state());
  auto store_hold = store::lock_repository_store(*(*hold)->store);
  auto invalid = spatial::insert_spatial_artifact(**hold, fifth, &run);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), store::StoreErrorKind::Invalid);
  EXPECT_EQ(invalid.error().message(), spatial::kMigrationArtifactMetadataInvalid);
}

}  // namespace
}  // namespace vk::migration::testing

namespace vk::migration::testing {
namespace {

// The payload's size rule admits exactly 16 MiB of compact JSON text; through
// the router one byte more is refused before any lock.
TEST_F(MigrationArtifactTest, ThePayloadMayHaveSixteenMebibytesOfText) {
  json::Value model = artifact_of(*revision_, "vk-vastu-plan");
  ASSERT_TRUE(model.is_object());
  // The quotes count: 16777214 letters and two quotes make 16777216 bytes. The letter x needs no
  // escape, so each one adds a single byte.
  model["payload"] = std::string(spatial::kMaxArtifactPayloadBytes - 2, 'x');
  auto input = spatial::deserialize_artifact_put_input(model);
  ASSERT_TRUE(input);
  EXPECT_TRUE(spatial::check_artifact_put_input(*input));
  // One more letter makes 16777217 bytes. Deserializing still succeeds; it is the check after it
  // that refuses the size.
  model["payload"].get_ref<std::string&>() += 'x';
  auto larger = spatial::deserialize_artifact_put_input(model);
  ASSERT_TRUE(larger);
  EXPECT_FALSE(spatial::check_artifact_put_input(*larger));
  unlock();
  EXPECT_EQ(put(model), rejected(kValidationJson));
}

}  // namespace
}  // namespace vk::migration::testing
