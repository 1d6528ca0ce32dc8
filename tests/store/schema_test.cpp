/*
 * Checks the schema that the migrations leave in a real SQLite database, first by reading object
 * names and column order from the catalog, then by running statements that must pass or fail.
 * Small builder functions return a valid row as column and literal pairs; insert() overlays a
 * case's changes and renders the SQL. The text goes into a ConstraintCase, and run_cases executes
 * each one on its own migrated and seeded database. Since the builders' rows are valid by default,
 * a refusal can be traced to the one thing the case changed.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store/schema_migrations.hpp"
#include "store_fixture.hpp"

namespace vk::store {
namespace {

using testing::migrated_store;
using testing::query_text;
using vk::testing::TempDir;

// Returns the names in SQLite's default byte order, separated by spaces, or an empty string when
// there are none. Indexes that SQLite creates by itself for UNIQUE and PRIMARY KEY constraints are
// left out by the sqlite_ filter, so only indexes named in the schema appear.
std::string names_of(Connection& connection, std::string_view type) {
  return query_text(connection,
                    "SELECT coalesce(group_concat(name, ' '), '') FROM (SELECT name "
                    "FROM sqlite_master WHERE type = '" +
                        std::string(type) + "' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

// Takes its argument by value because it sorts it. std::string compares by bytes, as SQLite's
// default collation does, so the result lines up with names_of whatever order the caller lists the
// words in: {"b", "a"} gives "a b".
std::string sorted_words(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

TEST(Schema, HoldsExactlyTheTablesIndexesAndTriggersOfBothVersions) {
  TempDir dir;
  auto connection = migrated_store(dir);
  // Comparing whole strings catches an extra table as well as a missing or renamed one. A new
  // migration that adds objects has to extend these lists.
  EXPECT_EQ(
      names_of(connection, "table"),
      sorted_words({// version 1
                    "schema_version", "journal_entries_local", "mood_entries_local",
                    "meditation_logs_local", "astrology_charts_cache", "astrology_profile_local",
                    "attachments_local", "ai_messages_local", "write_ahead_queue", "conflict_queue",
                    "dead_letter_queue", "audit_log_local", "sync_state", "notification_cache",
                    "telemetry_consent_log",
                    // version 2
                    "astro_vastu_projects", "spatial_revisions", "spatial_commands",
                    "spatial_artifacts", "spatial_analyses", "spatial_migration_runs",
                    "spatial_migration_items", "spatial_migration_backups",
                    "spatial_project_key_envelopes", "spatial_project_key_rotations"}));
  EXPECT_EQ(
      names_of(connection, "index"),
      sorted_words(
          {// version 1
           "idx_journal_user_updated", "idx_journal_sync_state", "idx_mood_user_created",
           "idx_mood_sync_state", "idx_meditation_user_created", "idx_chart_user",
           "idx_attachments_upload_state", "idx_ai_conversation", "uq_waq_user_seq", "idx_waq_due",
           "idx_waq_target", "idx_conflict_unresolved", "idx_dlq_user_unack",
           "idx_audit_unexported", "idx_notif_unread", "idx_consent_unexported",
           // version 2
           "spatial_project_key_current_key", "astro_vastu_projects_owner_updated_idx",
           "astro_vastu_projects_organization_updated_idx", "spatial_revisions_project_created_idx",
           "spatial_commands_project_revision_idx", "spatial_artifacts_project_revision_owner_idx",
           "spatial_analyses_project_revision_owner_idx"}));
  // Written out directly, so these two names must already be in sorted order.
  EXPECT_EQ(names_of(connection, "trigger"),
            "spatial_commands_reject_update spatial_revisions_reject_update");
  EXPECT_EQ(names_of(connection, "view"), "");
}

// Column order is part of the file format that later versions build on.
TEST(Schema, ColumnsComeInTheirFixedOrder) {
  // Each pair holds a table and its columns in declaration order, separated by single spaces,
  // exactly as the query below joins them. A column added by a later ALTER TABLE lands at the end
  // of its table's list.
  const std::pair<const char*, const char*> tables[] = {
      {"journal_entries_local",
       "local_id server_id user_id title content mood is_private tags_json created_at updated_at "
       "deleted_at sync_state conflict_id"},
      {"mood_entries_local",
       "local_id server_id user_id score note tags_json created_at updated_at deleted_at "
       "sync_state conflict_id"},
      {"meditation_logs_local",
       "local_id server_id user_id duration_s type track_name completed created_at updated_at "
       "deleted_at sync_state conflict_id"},
      {"astrology_charts_cache", "server_id user_id chart_kind payload_json fetched_at expires_at"},
      {"astrology_profile_local",
       "user_id date_of_birth birth_time birth_place zodiac_sign updated_at sync_state"},
      {"attachments_local",
       "local_id server_url user_id kind mime_type size_bytes duration_ms storage_path "
       "exif_stripped upload_state created_at"},
      {"ai_messages_local",
       "local_id server_id user_id conversation_id role content is_voice attachment_id "
       "created_at deleted_at sync_state"},
      {"write_ahead_queue",
       "op_id user_id seq entity op_kind target_local_id payload_json attempts next_attempt_at "
       "last_error_code state"},
      {"conflict_queue",
       "conflict_id op_id entity local_payload remote_payload detected_at resolved_at resolution"},
      {"dead_letter_queue",
       "op_id user_id entity payload_json last_error_code last_error_message attempts moved_at "
       "user_acknowledged"},
      {"audit_log_local", "audit_id user_id category action metadata_json occurred_at exported"},
      {"sync_state", "user_id entity last_pulled_at last_cursor"},
      {"notification_cache",
       "server_id user_id type title body data_json is_read read_at fetched_at shown_at"},
      {"telemetry_consent_log",
       "consent_id user_id opted_in app_version os os_version occurred_at exported"},
      {"astro_vastu_projects",
       "id owner_id organization_id title property_program locale display_unit "
       "active_revision_id active_revision_hash active_revision_number created_at updated_at "
       "deleted_at"},
      {"spatial_revisions",
       "id project_id revision_number parent_revision_id parent_content_hash schema_version "
       "content_hash normalized_snapshot_json ordered_command_ids_json verification_state "
       "provenance_digest engine_provenance_json author_json reason migration_report_json "
       "created_at"},
      {"spatial_commands",
       "id project_id result_revision_id ordinal actor_json user_id device_id idempotency_key "
       "base_revision_hash type schema_version normalized_payload_json payload_hash created_at"},
      {"spatial_artifacts",
       "id project_id revision_id owner_id kind storage_manifest_json key_version "
       "encryption_version nonce ciphertext ciphertext_checksum media_asset_id engine_version "
       "engine_provenance_json created_at updated_at"},
      {"spatial_analyses",
       "id project_id revision_id owner_id status result_json engine_version "
       "engine_provenance_json started_at completed_at created_at updated_at"},
      {"spatial_migration_runs",
       "id owner_id project_id inventory_checksum source_count stage resolution "
       "rollback_reference created_at updated_at"},
      {"spatial_migration_items",
       "id run_id source_key source_checksum status destination_json warning_json updated_at"},
      {"spatial_migration_backups",
       "id run_id encryption_version algorithm nonce ciphertext checksum verified_at created_at"},
      {"spatial_project_key_envelopes",
       "project_id key_version wrapping_algorithm nonce ciphertext is_current created_at"},
      {"spatial_project_key_rotations",
       "project_id from_key_version target_key_version phase started_at updated_at"},
  };
  TempDir dir;
  auto connection = migrated_store(dir);
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(query_text(connection, std::string("SELECT group_concat(name, ' ') FROM (SELECT "
                                                 "name FROM pragma_table_info('") +
                                         table + "') ORDER BY cid)"),
              columns)
        << table;
  }
}

TEST(Schema, ReplayingVersionOneChangesNothing) {
  TempDir dir;
  auto connection = migrated_store(dir);
  // One line per catalog entry, made of its type, name and SQL text. Automatic indexes have NULL
  // as their sql, and joining NULL with || gives NULL, which group_concat skips; without the
  // coalesce those entries would drop out of the comparison unnoticed.
  const std::string everything =
      "SELECT group_concat(type || name || coalesce(sql, ''), char(10)) FROM "
      "(SELECT * FROM sqlite_master ORDER BY name)";
  const std::string before = query_text(connection, everything);
  // The batch must succeed on a database that already holds both versions, so the version 1
  // statements have to tolerate objects that exist.
  ASSERT_TRUE(connection.execute_batch(std::string(kSchemaV1Sql)));
  EXPECT_EQ(query_text(connection, everything), before);
}

// --- Constraint tables -----------------------------------------------------

using Row = std::vector<std::pair<std::string, std::string>>;  // column, SQL literal

// Wraps text as an SQL string literal without escaping, so the text must not contain a single
// quote. That holds for the fixed strings used here, JSON included.
std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }
// Builds a quoted digest of 64 equal characters, so a single letter is enough to tell two digests
// apart in a case: 'a' is the content hash of r1 and 'b' that of r2. The character must be a
// lower-case hex digit unless a refusal is wanted.
std::string digest(char c) { return q(std::string(64, c)); }
// The bare keyword, without quotes: q("NULL") would store the four-letter text instead of a null.
const std::string kNull = "NULL";
const std::string kTime = q("2025-01-01T00:00:00Z");
// The sixteen hex digits four times over, 64 in all, so a check that forgets one of the digits
// refuses it. Unlike kTime it carries no quotes and has to pass through q().
const std::string kMixedDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An INSERT of `row` with the columns in `changes` replaced or added.
std::string insert(std::string_view table, Row row, const Row& changes = {}) {
  // `row` is a copy, so the caller's row stays as it was. A change to a column the row already has
  // replaces its literal in place, which keeps each column named once in the INSERT.
  for (const auto& change : changes) {
    auto it = std::find_if(row.begin(), row.end(),
                           [&](const auto& cell) { return cell.first == change.first; });
    if (it != row.end()) {
      it->second = change.second;
    } else {
      // Optional columns that a builder leaves out get in this way: project() has no
      // active_revision_number, so the change {"active_revision_number", "1"} is added at the end.
      row.push_back(change);
    }
  }
  std::string columns;
  std::string values;
  // Values are pasted as they are, which is why they must be complete SQL literals or expressions.
  // It lets a row hold zeroblob(12) for a blob of twelve zero bytes.
  for (const auto& [column, value] : row) {
    columns += (columns.empty() ? "" : ", ") + column;
    values += (values.empty() ? "" : ", ") + value;
  }
  // The closing semicolon and newline let callers join several inserts with + into one batch,
  // which runs in the order written.
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ");\n";
}

// A project without a head: the three active_revision columns are left out and take their
// defaults. Pass head() as the changes to insert() to give it one.
Row project(std::string_view id, std::string_view owner) {
  return {{"id", q(id)},         {"owner_id", q(owner)},
          {"title", q("Plan")},  {"property_program", q("RESIDENTIAL")},
          {"locale", q("en")},   {"display_unit", q("METRIC")},
          {"created_at", kTime}, {"updated_at", kTime}};
}

// The three head columns belong together. The schema accepts all of them with a number above 0, or
// no id and no hash at number 0, so a case that sets just some of them expects a CHECK failure.
Row head(std::string_view revision, char hash, int number) {
  return {{"active_revision_id", q(revision)},
          {"active_revision_hash", digest(hash)},
          {"active_revision_number", std::to_string(number)}};
}

// The parent id and the parent hash default to NULL independently, so a case can supply one
// without the other. A valid row has neither at number 1 and both above it: revision("r3", "p1",
// 2, 'c', "r1", 'a') is a valid child of the seeded r1, whose hash is 'a'.
Row revision(std::string_view id, std::string_view project_id, int number, char hash,
             std::string_view parent = {}, char parent_hash = 0) {
  return {{"id", q(id)},
          {"project_id", q(project_id)},
          {"revision_number", std::to_string(number)},
          {"parent_revision_id", parent.empty() ? kNull : q(parent)},
          {"parent_content_hash", parent_hash == 0 ? kNull : digest(parent_hash)},
          {"schema_version", "2"},
          {"content_hash", digest(hash)},
          {"normalized_snapshot_json", q("{}")},
          {"ordered_command_ids_json", q(R"(["c"])")},
          {"verification_state", q("VERIFIED")},
          {"provenance_digest", digest('e')},
          {"engine_provenance_json", q("{}")},
          {"author_json", q("{}")},
          {"reason", q("edit")},
          {"created_at", kTime}};
}

// The idempotency key is copied from the id, so commands with different ids do not clash on the
// key. The case that wants such a clash overrides the key of c3 with "c1".
Row command(std::string_view id, std::string_view project_id, std::string_view revision_id,
            int ordinal) {
  return {{"id", q(id)},
          {"project_id", q(project_id)},
          {"result_revision_id", q(revision_id)},
          {"ordinal", std::to_string(ordinal)},
          {"actor_json", q("{}")},
          {"device_id", q("device")},
          {"idempotency_key", q(id)},
          {"type", q("MOVE_WALL")},
          {"schema_version", "1"},
          {"normalized_payload_json", q("{}")},
          {"payload_hash", digest('f')},
          {"created_at", kTime}};
}

// Valid only if the revision belongs to the project, the owner is the project's owner and the
// project has an envelope with this key version. On the seeded data that means p1, r1, o1 and key
// version 1.
Row artifact(std::string_view id, std::string_view project_id, std::string_view revision_id,
             std::string_view owner, int key_version) {
  return {{"id", q(id)},
          {"project_id", q(project_id)},
          {"revision_id", q(revision_id)},
          {"owner_id", q(owner)},
          {"kind", q("REPORT")},
          {"storage_manifest_json", q("{}")},
          {"key_version", std::to_string(key_version)},
          {"encryption_version", "1"},
          {"nonce", "zeroblob(12)"},
          {"ciphertext", "zeroblob(16)"},
          {"ciphertext_checksum", digest('1')},
          {"engine_version", q("1.0")},
          {"engine_provenance_json", q("{}")},
          {"created_at", kTime},
          {"updated_at", kTime}};
}

// A queued analysis with no result and no start or completion time. Like an artifact, it must name
// the owner of its project.
Row analysis(std::string_view id, std::string_view project_id, std::string_view revision_id,
             std::string_view owner) {
  return {{"id", q(id)},
          {"project_id", q(project_id)},
          {"revision_id", q(revision_id)},
          {"owner_id", q(owner)},
          {"status", q("QUEUED")},
          {"engine_version", q("1.0")},
          {"engine_provenance_json", q("{}")},
          {"created_at", kTime},
          {"updated_at", kTime}};
}

// The blob of 48 bytes sits right at the limit: the constraint cases show that 47 is refused.
// `is_current` is an int rather than a bool so that a case can pass 2.
Row envelope(std::string_view project_id, int key_version, int is_current) {
  return {{"project_id", q(project_id)},
          {"key_version", std::to_string(key_version)},
          {"wrapping_algorithm", q("AES-256-GCM")},
          {"nonce", "zeroblob(12)"},
          {"ciphertext", "zeroblob(48)"},
          {"is_current", std::to_string(is_current)},
          {"created_at", kTime}};
}

// Both key versions need an envelope in the same project, and the target must be above the source,
// so rotation("p1", 1, 2) works only after envelope 2 has been inserted.
Row rotation(std::string_view project_id, int from, int target) {
  return {{"project_id", q(project_id)},
          {"from_key_version", std::to_string(from)},
          {"target_key_version", std::to_string(target)},
          {"phase", q("PREPARED")},
          {"started_at", kTime},
          {"updated_at", kTime}};
}

// An empty project id becomes NULL, which a foreign key does not check, so a run can exist before
// it is tied to a project. The owner and the checksum together must be unique.
Row run(std::string_view id, std::string_view owner, std::string_view project_id, char checksum,
        int source_count) {
  return {{"id", q(id)},
          {"owner_id", q(owner)},
          {"project_id", project_id.empty() ? kNull : q(project_id)},
          {"inventory_checksum", digest(checksum)},
          {"source_count", std::to_string(source_count)},
          {"stage", q("INVENTORIED")},
          {"created_at", kTime},
          {"updated_at", kTime}};
}

// The id is a digest here, not free text, so one character stands for all 64 digits: item('7',
// ...) has an id of 64 sevens.
Row item(char id, std::string_view run_id, std::string_view source_key) {
  return {{"id", digest(id)},
          {"run_id", q(run_id)},
          {"source_key", q(source_key)},
          {"source_checksum", digest('2')},
          {"status", q("PENDING")},
          {"updated_at", kTime}};
}

// A run holds at most one backup, so a test that wants a second valid one must insert another run
// first.
Row backup(std::string_view id, std::string_view run_id) {
  return {{"id", q(id)},
          {"run_id", q(run_id)},
          {"encryption_version", "1"},
          {"algorithm", q("AES-256-GCM")},
          {"nonce", "zeroblob(12)"},
          {"ciphertext", "zeroblob(16)"},
          {"checksum", digest('3')},
          {"verified_at", kTime},
          {"created_at", kTime}};
}

// Two owners' projects, each with a head revision; project p1 also has a
// command, a current key envelope, and a migration run with an item and a backup.
std::string spatial_seed() {
  // Must run inside one transaction: p1 names r1 as its head before r1 exists, and that reference
  // is checked only at COMMIT. The other rows follow the rows they refer to, because their
  // references are checked at once. p2 gets no key envelope and run1 no project, which leaves room
  // for cases that add them.
  return insert("astro_vastu_projects", project("p1", "o1"), head("r1", 'a', 1)) +
         insert("spatial_revisions", revision("r1", "p1", 1, 'a')) +
         insert("spatial_commands", command("c1", "p1", "r1", 0)) +
         insert("spatial_project_key_envelopes", envelope("p1", 1, 1)) +
         insert("astro_vastu_projects", project("p2", "o2"), head("r2", 'b', 1)) +
         insert("spatial_revisions", revision("r2", "p2", 1, 'b')) +
         insert("spatial_migration_runs", run("run1", "o1", "", '9', 1)) +
         insert("spatial_migration_items", item('7', "run1", "plan-1")) +
         insert("spatial_migration_backups", backup("bk1", "run1"));
}

// Refused means that a statement of the case fails itself; RefusedAtCommit means that all of them
// succeed and the COMMIT fails. Keeping the two apart pins down which constraints are deferred,
// not just that they exist.
enum class Outcome { Accepted, Refused, RefusedAtCommit };

struct ConstraintCase {
  std::string name;
  std::string sql;  // runs inside one transaction on the seeded database
  Outcome outcome;
  int code = 0;           // extended result code when refused
  std::string message{};  // the database's text, where it is ours
};

ConstraintCase accepted(std::string name, std::string sql) {
  return {std::move(name), std::move(sql), Outcome::Accepted};
}
// Without a message only the result code is compared. A message is worth giving where the code
// alone is vague, as with triggers.
ConstraintCase refused(std::string name, std::string sql, int code, std::string message = {}) {
  return {std::move(name), std::move(sql), Outcome::Refused, code, std::move(message)};
}
// The code is fixed because foreign keys are the one kind of constraint that SQLite can defer to
// COMMIT.
ConstraintCase refused_at_commit(std::string name, std::string sql) {
  return {std::move(name), std::move(sql), Outcome::RefusedAtCommit, SQLITE_CONSTRAINT_FOREIGNKEY};
}

// Each case gets a new directory and database, so rows left by one case cannot make another pass
// or fail. The fatal assertions return from this function, so the first one that fails also skips
// the remaining cases; the trace carries the name of the case.
void run_cases(const std::string& seed, const std::vector<ConstraintCase>& cases) {
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto connection = migrated_store(dir);
    // The seed is committed on its own before the case begins. Its deferred references are thus
    // settled, and a COMMIT that fails later can be blamed on the case alone.
    ASSERT_TRUE(connection.execute_batch("BEGIN; " + seed + "COMMIT;"));
    ASSERT_TRUE(connection.execute_batch("BEGIN"));
    // Runs the whole case as one batch. For a refused case with several inserts any of them could
    // be the one that fails, so the expected code is what ties the failure to the intended rule.
    const auto body = connection.execute_batch(c.sql);
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(body) << c.sql;
      EXPECT_EQ(body.error().code, c.code) << body.error().text;
      if (!c.message.empty()) {
        EXPECT_EQ(body.error().text, c.message);
      }
    } else {
      ASSERT_TRUE(body) << body.error().text << "\n" << c.sql;
      // Deferred foreign keys are checked here. An accepted case has to get through this step too,
      // not just through its statements.
      const auto commit = connection.execute_batch("COMMIT");
      if (c.outcome == Outcome::Accepted) {
        EXPECT_TRUE(commit) << commit.error().text;
      } else {
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().code, c.code) << commit.error().text;
      }
    }
    // A statement refused by a constraint normally leaves the transaction open, and so does a
    // COMMIT refused by a deferred foreign key. After a successful COMMIT autocommit is back on
    // and there is nothing to undo.
    if (!connection.autocommit()) {
      ASSERT_TRUE(connection.execute_batch("ROLLBACK"));
    }
  }
}

TEST(SchemaVersionTwo, ConstraintsHold) {
  constexpr int kCheck = SQLITE_CONSTRAINT_CHECK;
  // SQLite reports a clash on a primary key under a code of its own, so the case that repeats a
  // project id expects SQLITE_CONSTRAINT_PRIMARYKEY instead of this one.
  constexpr int kUnique = SQLITE_CONSTRAINT_UNIQUE;
  // Expected here from the statement itself, so it marks the references that are checked at once.
  // By default SQLite does not enforce foreign keys unless the connection turns them on; on a
  // connection without that, these cases would fail because the rows are accepted.
  constexpr int kForeignKey = SQLITE_CONSTRAINT_FOREIGNKEY;
  constexpr int kTrigger = SQLITE_CONSTRAINT_TRIGGER;
  // For a head, two rules act at different times. Its shape, the id, hash and number together, is
  // a CHECK and fails within the INSERT. Whether the named revision exists is seen at COMMIT: p3
  // with head("r2", 'b', 1) has the right shape and r2 does have hash 'b', but r2 belongs to p2,
  // so the COMMIT fails.
  const auto projects = "astro_vastu_projects";
  // A parent link covers project, id and hash. r3 with parent r1 and hash 'b' fails at COMMIT
  // because r1 has 'a'. Content is unique per project only: hash 'a' on a second revision of p1
  // clashes with r1, while the same hash in p2 is accepted. The link is deferred, so r4 may be
  // written before its parent r3.
  const auto revisions = "spatial_revisions";
  // The seeded c1 holds ordinal 0 on r1. New commands are therefore called c3 and placed at
  // ordinal 1, except where the clash at 0 is the point of the case.
  const auto commands = "spatial_commands";
  // Each refused artifact departs from the accepted one in a single value: owner o2, key version
  // 2, revision r2 or a nonce of 11 bytes. The first three break a reference, the last a CHECK.
  const auto artifacts = "spatial_artifacts";
  // Envelope 1 of p1 is already current. Adding version 2 with is_current 1 clashes with it,
  // whereas versions 2 and 3 with 0 can stand side by side, so the uniqueness applies to current
  // envelopes only. The value 2 is stopped by a CHECK.
  const auto envelopes = "spatial_project_key_envelopes";
  // run1 already holds checksum '9' for owner o1, so further runs use '8' or '6'. The same '9' is
  // refused for o1 and accepted for o2, which shows that the uniqueness covers owner and checksum
  // together.
  const auto runs = "spatial_migration_runs";
  // A project with no revisions, put in front of cases about number 1. In p1 that number is taken
  // by r1, so the insert could fail for being a duplicate instead of for the rule under test.
  const std::string p3 = insert(projects, project("p3", "o3"));

  // Many cases come in pairs, one on each side of a limit or rule, such as source counts 1 and
  // 1024 against 0 and 1025. When a rule changes, look for its partner, since an accepted case
  // guards against a constraint that has become too strict.
  const std::vector<ConstraintCase> cases = {
      // The head triple: no head at number 0, or a complete head above it.
      accepted("project without head", p3),
      refused("number without head",
              insert(projects, project("p3", "o3"), {{"active_revision_number", "1"}}), kCheck),
      refused("head at number 0", insert(projects, project("p3", "o3"), head("r1", 'a', 0)),
              kCheck),
      refused("head id without hash",
              insert(projects, project("p3", "o3"),
                     {{"active_revision_id", q("r1")}, {"active_revision_number", "1"}}),
              kCheck),
      refused("head hash without id",
              insert(projects, project("p3", "o3"),
                     {{"active_revision_hash", digest('a')}, {"active_revision_number", "1"}}),
              kCheck),
      // The head is checked at COMMIT, so a project may precede its first revision.
      accepted("project before its first revision",
               insert(projects, project("p3", "o3"), head("r3", 'c', 1)) +
                   insert(revisions, revision("r3", "p3", 1, 'c'))),
      refused_at_commit("head names another project's revision",
                        insert(projects, project("p3", "o3"), head("r2", 'b', 1))),
      refused_at_commit("head hash differs from the revision's",
                        "UPDATE astro_vastu_projects SET active_revision_hash = " + digest('c') +
                            " WHERE id = 'p1';"),
      refused_at_commit("head revision missing",
                        insert(projects, project("p3", "o3"), head("r9", 'c', 1))),
      refused("title too long",
              insert(projects, project("p3", "o3"), {{"title", q(std::string(201, 't'))}}), kCheck),
      refused("empty locale", insert(projects, project("p3", "o3"), {{"locale", q("")}}), kCheck),
      refused("project id twice", insert(projects, project("p1", "o3")),
              SQLITE_CONSTRAINT_PRIMARYKEY),

      // Revision chains.
      accepted("child of the head", insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'))),
      accepted("child written before its parent",
               insert(revisions, revision("r4", "p1", 3, 'd', "r3", 'c')) +
                   insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'))),
      refused("number 1 with a parent",
              p3 + insert(revisions, revision("r3", "p3", 1, 'c', "r1", 'a')), kCheck),
      refused("number 2 without a parent", insert(revisions, revision("r3", "p1", 2, 'c')), kCheck),
      refused("parent id without parent hash",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1")), kCheck),
      refused("parent hash without parent id",
              p3 + insert(revisions, revision("r3", "p3", 1, 'c'),
                          {{"parent_content_hash", digest('a')}}),
              kCheck),
      refused("number 0", p3 + insert(revisions, revision("r3", "p3", 0, 'c')), kCheck),
      refused_at_commit("parent with another hash",
                        insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'b'))),
      refused_at_commit("parent in another project",
                        insert(revisions, revision("r3", "p1", 2, 'c', "r2", 'b'))),
      refused("same content twice in a project",
              insert(revisions, revision("r3", "p1", 2, 'a', "r1", 'a')), kUnique),
      accepted("same content in another project",
               insert(revisions, revision("r3", "p2", 2, 'a', "r2", 'b'))),
      refused("same number twice in a project",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a')) +
                  insert(revisions, revision("r4", "p1", 2, 'd', "r1", 'a')),
              kUnique),
      refused("revision of a missing project", insert(revisions, revision("r3", "p9", 1, 'c')),
              kForeignKey),
      refused("empty command list",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'),
                     {{"ordered_command_ids_json", q("[]")}}),
              kCheck),
      refused("command list that is an object",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'),
                     {{"ordered_command_ids_json", q(R"({"c":1})")}}),
              kCheck),
      refused("snapshot that is not JSON",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'),
                     {{"normalized_snapshot_json", q("{")}}),
              kCheck),
      refused("migration report that is not JSON",
              insert(revisions, revision("r3", "p1", 2, 'c', "r1", 'a'),
                     {{"migration_report_json", q("nope")}}),
              kCheck),

      // Revisions and commands are append-only, even for an update that changes nothing.
      refused("revision update", "UPDATE spatial_revisions SET reason = 'other' WHERE id = 'r1';",
              kTrigger, "immutable spatial revision"),
      refused("revision update to the same value", "UPDATE spatial_revisions SET reason = reason;",
              kTrigger, "immutable spatial revision"),
      refused("command update", "UPDATE spatial_commands SET type = 'OTHER' WHERE id = 'c1';",
              kTrigger, "immutable spatial command"),
      refused("command on another project's revision",
              insert(commands, command("c3", "p1", "r2", 1)), kForeignKey),
      refused("second command with the same device and key",
              insert(commands, command("c3", "p1", "r1", 1), {{"idempotency_key", q("c1")}}),
              kUnique),
      refused("second command at the same ordinal", insert(commands, command("c3", "p1", "r1", 0)),
              kUnique),
      refused("negative ordinal", insert(commands, command("c3", "p1", "r1", -1)), kCheck),

      // Key envelopes: at most one current per project.
      refused("second current envelope", insert(envelopes, envelope("p1", 2, 1)), kUnique),
      accepted("several envelopes that are not current",
               insert(envelopes, envelope("p1", 2, 0)) + insert(envelopes, envelope("p1", 3, 0))),
      accepted("current envelope of another project", insert(envelopes, envelope("p2", 1, 1))),
      refused("is_current outside 0 and 1", insert(envelopes, envelope("p1", 2, 2)), kCheck),
      refused("wrapped key too short",
              insert(envelopes, envelope("p1", 2, 0), {{"ciphertext", "zeroblob(47)"}}), kCheck),
      accepted("rotation between existing key versions",
               insert(envelopes, envelope("p1", 2, 0)) +
                   insert("spatial_project_key_rotations", rotation("p1", 1, 2))),
      refused("rotation to a missing key version",
              insert("spatial_project_key_rotations", rotation("p1", 1, 2)), kForeignKey),
      refused("rotation that does not move forward",
              insert("spatial_project_key_rotations", rotation("p1", 1, 1)), kCheck),

      // Artifacts and analyses stay inside their project and its owner.
      accepted("artifact", insert(artifacts, artifact("a1", "p1", "r1", "o1", 1))),
      refused("artifact of another owner", insert(artifacts, artifact("a1", "p1", "r1", "o2", 1)),
              kForeignKey),
      refused("artifact under a key version without envelope",
              insert(artifacts, artifact("a1", "p1", "r1", "o1", 2)), kForeignKey),
      refused("artifact on another project's revision",
              insert(artifacts, artifact("a1", "p1", "r2", "o1", 1)), kForeignKey),
      refused("artifact nonce of 11 bytes",
              insert(artifacts, artifact("a1", "p1", "r1", "o1", 1), {{"nonce", "zeroblob(11)"}}),
              kCheck),
      refused("analysis of another owner",
              insert("spatial_analyses", analysis("an1", "p1", "r1", "o2")), kForeignKey),
      refused(
          "analysis status outside the list",
          insert("spatial_analyses", analysis("an1", "p1", "r1", "o1"), {{"status", q("queued")}}),
          kCheck),

      // Migration runs, items and backups.
      refused("source count 0", insert(runs, run("run2", "o1", "", '8', 0)), kCheck),
      refused("source count 1025", insert(runs, run("run2", "o1", "", '8', 1025)), kCheck),
      accepted("source counts 1 and 1024", insert(runs, run("run2", "o1", "", '8', 1)) +
                                               insert(runs, run("run3", "o1", "", '6', 1024))),
      refused("second run of an owner's inventory", insert(runs, run("run2", "o1", "", '9', 1)),
              kUnique),
      accepted("same inventory for another owner", insert(runs, run("run2", "o2", "", '9', 1))),
      accepted("run naming its owner's project", insert(runs, run("run2", "o1", "p1", '8', 1))),
      refused("run naming another owner's project", insert(runs, run("run2", "o1", "p2", '8', 1)),
              kForeignKey),
      refused("stage outside the list",
              insert(runs, run("run2", "o1", "", '8', 1), {{"stage", q("DONE")}}), kCheck),
      refused("deleting a project that a run names",
              "UPDATE spatial_migration_runs SET project_id = 'p1' WHERE id = 'run1';\n"
              "DELETE FROM astro_vastu_projects WHERE id = 'p1';",
              // SQLite enforces RESTRICT through an internal trigger.
              kTrigger, "FOREIGN KEY constraint failed"),
      refused("second backup of a run", insert("spatial_migration_backups", backup("bk2", "run1")),
              kUnique),
      refused("backup with another algorithm",
              insert("spatial_migration_backups", backup("bk2", "run1"),
                     {{"algorithm", q("AES-128-GCM")}}),
              kCheck),
      refused("same item source twice",
              insert("spatial_migration_items", item('8', "run1", "plan-1")), kUnique),
  };
  run_cases(spatial_seed(), cases);
}

// Puts one good and six bad values into each listed digest column. With 11 columns that makes 77
// cases, each on a database of its own.
TEST(SchemaVersionTwo, EveryDigestColumnTakesOnlySixtyFourLowerCaseHexDigits) {
  struct Column {
    const char* table;
    const char* column;
    // Goes in front of the tested insert. The backup needs it: run1 already has its one backup, so
    // a valid second backup must belong to a new run2.
    std::string prefix;  // rows the tested row depends on
    Row row;
    // Most columns store the digest without comparing it to another row, so the mixed one will do.
    // parent_content_hash must equal the hash of r1 and therefore uses 64 times 'a'.
    std::string good = kMixedDigest;  // a value the row accepts
  };
  const std::vector<Column> columns = {
      {"astro_vastu_projects", "active_revision_hash", "",
       [] {
         // The hash cannot be tested on a bare project, because the head's CHECK would refuse it
         // without an id and a number. The full triple is added first, and the loop below then
         // swaps only the hash.
         Row r = project("p3", "o3");
         for (auto& cell : head("r3", 'c', 1)) r.push_back(cell);
         return r;
       }()},
      {"spatial_revisions", "parent_content_hash", "", revision("r3", "p1", 2, 'c', "r1", 'a'),
       std::string(64, 'a')},
      {"spatial_revisions", "content_hash", "", revision("r3", "p1", 2, 'c', "r1", 'a')},
      {"spatial_revisions", "provenance_digest", "", revision("r3", "p1", 2, 'c', "r1", 'a')},
      {"spatial_commands", "base_revision_hash", "", command("c3", "p1", "r1", 1)},
      {"spatial_commands", "payload_hash", "", command("c3", "p1", "r1", 1)},
      {"spatial_artifacts", "ciphertext_checksum", "", artifact("a1", "p1", "r1", "o1", 1)},
      {"spatial_migration_runs", "inventory_checksum", "", run("run2", "o1", "", '8', 1)},
      {"spatial_migration_items", "id", "", item('8', "run1", "plan-2")},
      {"spatial_migration_items", "source_checksum", "", item('8', "run1", "plan-2")},
      {"spatial_migration_backups", "checksum",
       insert("spatial_migration_runs", run("run2", "o1", "", '8', 1)), backup("bk2", "run2")},
  };
  // The wrong character comes last, after 63 good ones. The length is then right and only the test
  // of the characters can refuse the value; it also shows that the test reaches the final
  // position.
  const std::pair<const char*, std::string> bad[] = {
      {"upper-case letter", std::string(63, 'a') + "A"},
      {"63 digits", std::string(63, 'a')},
      {"65 digits", std::string(65, 'a')},
      {"letter past f", std::string(63, 'a') + "g"},
      {"space", std::string(63, 'a') + " "},
      {"empty", ""},
  };
  std::vector<ConstraintCase> cases;
  for (const Column& c : columns) {
    // Serves both as the label of the case and as the key for picking out the project column
    // below.
    const std::string name = std::string(c.table) + "." + c.column;
    // The head must name a revision that exists by COMMIT.
    const std::string head_revision =
        name == "astro_vastu_projects.active_revision_hash"
            ? insert("spatial_revisions", revision("r3", "p3", 1, 'c'),
                     {{"content_hash", q(kMixedDigest)}})
            : "";
    // This case proves that the row is valid apart from the digest. Without it, the refusals below
    // could come from some other mistake in the row.
    cases.push_back(
        accepted(name + " good",
                 c.prefix + insert(c.table, c.row, {{c.column, q(c.good)}}) + head_revision));
    for (const auto& [what, value] : bad) {
      // No head revision is needed here: the CHECK fails within the insert, long before a COMMIT
      // would look for one.
      cases.push_back(refused(name + " " + what,
                              c.prefix + insert(c.table, c.row, {{c.column, q(value)}}),
                              SQLITE_CONSTRAINT_CHECK));
    }
  }
  run_cases(spatial_seed(), cases);
}

// `where` is raw SQL, so "1" counts all rows. The count comes back as text and is compared with
// "0" or "1" as a string.
std::string count(Connection& connection, const std::string& table, const std::string& where) {
  return query_text(connection, "SELECT count(*) FROM " + table + " WHERE " + where);
}

TEST(SchemaVersionTwo, DeletingAProjectRemovesEverythingItOwns) {
  TempDir dir;
  auto connection = migrated_store(dir);
  // Gives p1 a row in each table that is examined below. Order matters: envelope 2 comes before
  // the rotation that refers to it, and r3 before its command. The head then moves from r1 to r3,
  // so the delete has to cope with a chain of two revisions. The p2 rows are there to show that
  // the delete stays within p1.
  const std::string more =
      insert("spatial_artifacts", artifact("a1", "p1", "r1", "o1", 1)) +
      insert("spatial_analyses", analysis("an1", "p1", "r1", "o1")) +
      insert("spatial_project_key_envelopes", envelope("p1", 2, 0)) +
      insert("spatial_project_key_rotations", rotation("p1", 1, 2)) +
      insert("spatial_revisions", revision("r3", "p1", 2, 'c', "r1", 'a')) +
      insert("spatial_commands", command("c3", "p1", "r3", 0)) +
      "UPDATE astro_vastu_projects SET active_revision_id = 'r3', active_revision_hash = " +
      digest('c') + ", active_revision_number = 2 WHERE id = 'p1';\n" +
      insert("spatial_project_key_envelopes", envelope("p2", 1, 1)) +
      insert("spatial_artifacts", artifact("a2", "p2", "r2", "o2", 1));
  const auto seeded = connection.execute_batch("BEGIN; " + spatial_seed() + more + "COMMIT;");
  ASSERT_TRUE(seeded) << seeded.error().text;

  // Runs outside an explicit transaction, so it commits by itself and the deferred references are
  // checked straight away. The revisions and commands can go because their triggers reject
  // updates, not deletes.
  ASSERT_TRUE(connection.execute_batch("DELETE FROM astro_vastu_projects WHERE id = 'p1'"));
  const char* const owned[] = {"spatial_revisions",
                               "spatial_commands",
                               "spatial_artifacts",
                               "spatial_analyses",
                               "spatial_project_key_envelopes",
                               "spatial_project_key_rotations"};
  for (const char* table : owned) {
    EXPECT_EQ(count(connection, table, "project_id = 'p1'"), "0") << table;
  }
  // One row each: r2 comes from the seed, the artifact and the envelope from `more`.
  EXPECT_EQ(count(connection, "spatial_revisions", "project_id = 'p2'"), "1");
  EXPECT_EQ(count(connection, "spatial_artifacts", "project_id = 'p2'"), "1");
  EXPECT_EQ(count(connection, "spatial_project_key_envelopes", "project_id = 'p2'"), "1");

  // run1 names no project, so it outlived the delete of p1 and is removed separately to test its
  // own cascade.
  ASSERT_TRUE(connection.execute_batch("DELETE FROM spatial_migration_runs WHERE id = 'run1'"));
  EXPECT_EQ(count(connection, "spatial_migration_items", "1"), "0");
  EXPECT_EQ(count(connection, "spatial_migration_backups", "1"), "0");
}

// --- Version 1 ---------------------------------------------------------------

std::string journal(std::string_view id, std::string_view conflict) {
  return insert("journal_entries_local", {{"local_id", q(id)},
                                          {"user_id", q("u1")},
                                          {"content", q("text")},
                                          {"created_at", "1"},
                                          {"updated_at", "1"},
                                          {"conflict_id", conflict.empty() ? kNull : q(conflict)}});
}
// The id is always m1, so a second mood in the same case needs its local_id overridden, as the
// case with scores 1 and 10 does with "m2".
Row mood(int score) {
  return {{"local_id", q("m1")},
          {"user_id", q("u1")},
          {"score", std::to_string(score)},
          {"created_at", "1"},
          {"updated_at", "1"}};
}
Row meditation(int duration) {
  return {{"local_id", q("d1")},    {"user_id", q("u1")}, {"duration_s", std::to_string(duration)},
          {"type", q("breathing")}, {"created_at", "1"},  {"updated_at", "1"}};
}
// upload_state is left out and takes its default, so a case that sets it tests the list of allowed
// states and nothing else.
Row attachment(std::string_view id, int size) {
  return {{"local_id", q(id)},
          {"user_id", q("u1")},
          {"kind", q("image")},
          {"mime_type", q("image/png")},
          {"size_bytes", std::to_string(size)},
          {"storage_path", q("a/b.png")},
          {"created_at", "1"}};
}
// The id is fixed, which allows one message per database. An empty attachment id becomes NULL,
// meaning a message with no attachment.
Row ai_message(std::string_view role, std::string_view attachment_id) {
  return {{"local_id", q("ai1")},
          {"user_id", q("u1")},
          {"conversation_id", q("conv")},
          {"role", q(role)},
          {"content", q("hello")},
          {"attachment_id", attachment_id.empty() ? kNull : q(attachment_id)},
          {"created_at", "1"}};
}
// The user is always u1 and sequence numbers are unique per user, so two entries in one database
// need different values of `seq`.
Row queued(std::string_view op, int seq) {
  return {{"op_id", q(op)},          {"user_id", q("u1")},     {"seq", std::to_string(seq)},
          {"entity", q("journal")},  {"op_kind", q("create")}, {"target_local_id", q("j1")},
          {"payload_json", q("{}")}, {"next_attempt_at", "1"}};
}
// The operation must be in write_ahead_queue already, and removing it from there removes the
// conflict as well.
Row conflict(std::string_view id, std::string_view op) {
  return {{"conflict_id", q(id)},      {"op_id", q(op)},
          {"entity", q("journal")},    {"local_payload", q("{}")},
          {"remote_payload", q("{}")}, {"detected_at", "1"}};
}
// Refers to a queued operation in the same way as a conflict, so it also disappears with that
// operation.
Row dead_letter(std::string_view op) {
  return {{"op_id", q(op)},          {"user_id", q("u1")},        {"entity", q("journal")},
          {"payload_json", q("{}")}, {"last_error_code", q("E")}, {"attempts", "5"},
          {"moved_at", "1"}};
}

TEST(SchemaVersionOne, ConstraintsHold) {
  constexpr int kCheck = SQLITE_CONSTRAINT_CHECK;
  // The limits are tried from both sides: scores 1 and 10 pass while 0 and 11 fail, and a duration
  // of 0 passes while -1 fails. For the fixed lists, one word that is not in the list is put into
  // a row that is otherwise valid. The conflict case queues op1 first, so that only its resolution
  // is wrong.
  const std::vector<ConstraintCase> cases = {
      accepted("mood scores 1 and 10",
               insert("mood_entries_local", mood(1)) +
                   insert("mood_entries_local", mood(10), {{"local_id", q("m2")}})),
      refused("mood score 0", insert("mood_entries_local", mood(0)), kCheck),
      refused("mood score 11", insert("mood_entries_local", mood(11)), kCheck),
      accepted("zero duration", insert("meditation_logs_local", meditation(0))),
      refused("negative duration", insert("meditation_logs_local", meditation(-1)), kCheck),
      refused("negative size", insert("attachments_local", attachment("at1", -1)), kCheck),
      refused("upload state outside the list",
              insert("attachments_local", attachment("at1", 1), {{"upload_state", q("done")}}),
              kCheck),
      accepted("message roles", insert("ai_messages_local", ai_message("assistant", ""))),
      refused("message role outside the list", insert("ai_messages_local", ai_message("bot", "")),
              kCheck),
      refused("sync state outside the list",
              insert("mood_entries_local", mood(5), {{"sync_state", q("done")}}), kCheck),
      refused("queue state outside the list",
              insert("write_ahead_queue", queued("op1", 1), {{"state", q("waiting")}}), kCheck),
      refused("two queue entries at one sequence number",
              insert("write_ahead_queue", queued("op1", 1)) +
                  insert("write_ahead_queue", queued("op2", 1)),
              SQLITE_CONSTRAINT_UNIQUE),
      refused("conflict resolution outside the list",
              insert("write_ahead_queue", queued("op1", 1)) +
                  insert("conflict_queue", conflict("cf1", "op1"), {{"resolution", q("drop")}}),
              kCheck),
      refused("audit category outside the list",
              insert("audit_log_local", {{"audit_id", q("au1")},
                                         {"category", q("login")},
                                         {"action", q("x")},
                                         {"occurred_at", "1"}}),
              kCheck),
  };
  // These cases do not rely on the spatial rows; each inserts all that it needs.
  run_cases("", cases);
}

TEST(SchemaVersionOne, DeletesCascadeOrClearTheirReferences) {
  TempDir dir;
  auto connection = migrated_store(dir);
  // Sets up two separate chains. op1 has conflict cf1 and a dead letter; op2 has conflict cf2, to
  // which a journal entry, a mood and a meditation point. The rows are written with the referenced
  // ones first, so that the inserts pass whether or not a reference is deferred.
  ASSERT_TRUE(connection.execute_batch(
      "BEGIN;\n" + insert("write_ahead_queue", queued("op1", 1)) +
      insert("write_ahead_queue", queued("op2", 2)) +
      insert("conflict_queue", conflict("cf1", "op1")) +
      insert("conflict_queue", conflict("cf2", "op2")) +
      insert("dead_letter_queue", dead_letter("op1")) + journal("j1", "cf2") +
      insert("mood_entries_local", mood(5), {{"conflict_id", q("cf2")}}) +
      insert("meditation_logs_local", meditation(60), {{"conflict_id", q("cf2")}}) +
      insert("attachments_local", attachment("at1", 10)) +
      insert("ai_messages_local", ai_message("user", "at1")) + "COMMIT;"));

  ASSERT_TRUE(connection.execute_batch("DELETE FROM write_ahead_queue WHERE op_id = 'op1'"));
  EXPECT_EQ(count(connection, "conflict_queue", "op_id = 'op1'"), "0");
  EXPECT_EQ(count(connection, "dead_letter_queue", "op_id = 'op1'"), "0");
  // op2 was not deleted, so its conflict must remain. It is also needed for the next step.
  EXPECT_EQ(count(connection, "conflict_queue", "op_id = 'op2'"), "1");

  ASSERT_TRUE(connection.execute_batch("DELETE FROM conflict_queue WHERE conflict_id = 'cf2'"));
  for (const char* table :
       {"journal_entries_local", "mood_entries_local", "meditation_logs_local"}) {
    // A count of 1 shows two things at once: the row was not deleted along with cf2, and its
    // reference was cleared. Each of these tables holds a single row here.
    EXPECT_EQ(count(connection, table, "conflict_id IS NULL"), "1") << table;
  }

  ASSERT_TRUE(connection.execute_batch("DELETE FROM attachments_local WHERE local_id = 'at1'"));
  // The message outlives its attachment and only loses the reference to it.
  EXPECT_EQ(count(connection, "ai_messages_local", "attachment_id IS NULL"), "1");
}

}  // namespace
}  // namespace vk::store
