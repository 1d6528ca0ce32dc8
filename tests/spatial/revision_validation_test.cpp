/*
 * Checks that the validation of a revision append accepts a well-formed input and refuses one with
 * a rule broken, without going through a store. An input starts from base(), gets its digests from
 * build_revision, is read by visit_revision_append_input and is then judged by
 * validate_revision_append, whose has_value() is the verdict. The moment of an edit decides what
 * is tested: made before build_revision, the digests agree with it; made afterwards, they may not.
 * Reading is asserted on its own, so a refusal comes from validation and not from an input that
 * could not be read.
 */
#include "spatial/revision_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/canonical.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/snapshot_digest.hpp"
#include "spatial/snapshot_fixture.hpp"

namespace vk::spatial {
namespace {

using testing::build_revision;
using testing::CommandSpec;
using testing::RevisionSpec;

// The number feeds both the id and the idempotency key, so commands with different numbers share
// neither. Type and payload keep the defaults of CommandSpec.
CommandSpec command(std::uint64_t n, std::string device = "device-1") {
  CommandSpec spec;
  spec.id = testing::command_uuid(n);
  spec.key = "key-" + std::to_string(n);
  spec.device = std::move(device);
  return spec;
}

// A first revision: number 1, state DRAFT and no parent, so the parent fields and the base hash of
// both commands come out null. The commands sit on different devices, which lets a row repeat the
// key alone or the key together with the device.
RevisionSpec base() {
  RevisionSpec spec;
  spec.owner = testing::kOwnerId;
  spec.project = testing::kProjectId;
  spec.revision_id = testing::revision_uuid(1);
  spec.snapshot = testing::reference_snapshot();
  spec.commands = {command(1), command(2, "device-2")};
  return spec;
}

// Rules that hold on an otherwise valid input. `spec` changes are made
// before the digests are computed, `input` changes after.
TEST(RevisionValidation, EachRuleDecidesOnAnOtherwiseValidInput) {
  struct Case {
    const char* name;
    std::function<void(RevisionSpec&)> spec;
    std::function<void(json::Value&)> input;
    bool passes;
  };
  const auto none = [](auto&) {};
  // Some rows mark two sides of one limit: a reason of 200 bytes passes and one of 201 fails. The
  // row of spaces includes a no-break space, so trimming ASCII blanks alone would leave a
  // non-empty reason.
  const std::vector<Case> cases = {
      {"valid", none, none, true},
      {"reason of 200 bytes", [](RevisionSpec& s) { s.reason = std::string(200, 'r'); }, none,
       true},
      {"reason of 201 bytes", [](RevisionSpec& s) { s.reason = std::string(201, 'r'); }, none,
       false},
      {"reason of spaces only", [](RevisionSpec& s) { s.reason = " \u00a0 "; }, none, false},
      {"state in lower case", [](RevisionSpec& s) { s.verification_state = "draft"; }, none, false},
      {"number 0", [](RevisionSpec& s) { s.number = 0; }, none, false},
      {"project id in another case", none,
       [](json::Value& in) { in["revision"]["projectId"] = "PRJ-0001"; }, false},
      {"parent id without hash", [](RevisionSpec& s) { s.parent_id = testing::revision_uuid(9); },
       none, false},
      {"same key on two devices", [](RevisionSpec& s) { s.commands[1].key = s.commands[0].key; },
       none, true},
      {"same key on one device",
       [](RevisionSpec& s) {
         // The row before repeats the key on separate devices and passes; the equal device is what
         // turns it into a refusal.
         s.commands[1].key = s.commands[0].key;
         s.commands[1].device = s.commands[0].device;
       },
       none, false},
      {"ids in another order", none,
       [](json::Value& in) {
         // After the swap the ids no longer follow the order of the commands array, and the
         // content hash was computed over the old order.
         std::swap(in["revision"]["orderedCommandIds"][0], in["revision"]["orderedCommandIds"][1]);
       },
       false},
      {"a base hash without parent", none,
       [](json::Value& in) { in["commands"][0]["baseRevisionHash"] = std::string(64, 'a'); },
       false},
      {"actor of another id",
       [](RevisionSpec& s) { s.commands[0].actor = testing::user_actor("owner-8"); }, none, false},
      {"user author with a report",
       [](RevisionSpec& s) { s.migration_report = json::Value::object(); }, none, false},
      {"migration author without a report",
       [](RevisionSpec& s) { s.author = testing::migration_actor(); }, none, false},
      {"null report counts as absent", none,
       [](json::Value& in) { in["migrationReport"] = nullptr; }, true},
      {"payload hash in upper case", none,
       [](json::Value& in) {
         // The digest keeps its value and changes only its spelling. The cast to unsigned char is
         // needed because toupper is undefined for negative char values.
         std::string hash = in["commands"][0]["payloadHash"];
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         in["commands"][0]["payloadHash"] = hash;
       },
       false},
      {"attested state without attestation",
       [](RevisionSpec& s) {
         // The payload hash is computed from this payload later and matches it, so only the absent
         // attestation is at issue.
         s.commands[0].payload = json::Value{{"verificationState", "PROFESSIONALLY_VERIFIED"}};
       },
       none, false},
      {"measured with an attestation",
       [](RevisionSpec& s) {
         // The reverse case: the attestation has both of its fields, but the state MEASURED may
         // not carry one.
         s.commands[0].payload =
             json::Value{{"verificationState", "MEASURED"},
                         {"attestation", {{"verifierId", "v"}, {"credentialReference", "c"}}}};
       },
       none, false},
      {"initialize with a second key",
       [](RevisionSpec& s) {
         // The snapshot is the revision's own, which leaves the extra member as the only thing
         // wrong with the payload.
         s.commands[0].type = "snapshot.initialize";
         s.commands[0].payload = json::Value{{"snapshot", s.snapshot}, {"note", 1}};
       },
       none, false},
      {"unknown command type", [](RevisionSpec& s) { s.commands[0].type = "entity.move"; }, none,
       false},
      {"content hash over another state", none,
       [](json::Value& in) { in["revision"]["verificationState"] = "MEASURED"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RevisionSpec spec = base();
    c.spec(spec);
    json::Value input = build_revision(spec).input;
    c.input(input);
    auto read = visit_revision_append_input(input);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(validate_revision_append(testing::kOwnerId, testing::kProjectId, *read).has_value(),
              c.passes);
  }
}

// The append walks the snapshot for forbidden keys once, in the walk that
// writes its texts: a forbidden key anywhere is refused even when both digests
// were made over the snapshot that holds it. The control rows, with a harmless
// key in the same places, show that the digests are made right.
TEST(RevisionValidation, AForbiddenKeyIsRefusedEvenWithBothDigestsMadeOverIt) {
  struct Case {
    const char* pointer;
    const char* key;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"/assetInstances/0/variant", "__proto__", false},
      {"/assetInstances/0/variant", "prototypes", true},
      {"/levels/0/provenance/modelVersion", "prototype", false},
      {"/levels/0/provenance/modelVersion", "Prototype", true},
      {"/metadata/provenance/modelVersion", "constructor", false},
      {"/metadata/provenance/modelVersion", "constructors", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " " + c.key);
    json::Value input = build_revision(base()).input;
    json::Value& revision = input["revision"];
    // Indexing with a pointer creates a missing member as null, and the next line turns null or a
    // scalar into an empty object, so the key has a place to go.
    json::Value& place = revision["snapshot"][json::Value::json_pointer(c.pointer)];
    if (!place.is_object()) place = json::Value::object();
    place[c.key] = json::Value::object();
    const json::Value& snapshot = revision["snapshot"];
    // With CheckedByCaller the digest is expected even in the rows with a forbidden key, as the
    // assertion below shows.
    const auto provenance = compute_provenance_digest(snapshot, ForbiddenKeys::CheckedByCaller);
    ASSERT_TRUE(provenance);
    const auto canonical = json::to_canonical_json(snapshot);
    ASSERT_TRUE(canonical);
    const std::vector<std::string> ids = revision["orderedCommandIds"];
    // These replace the digests from build_revision, which predate the added key; with the old
    // content hash the control rows would be refused too. The parent is nullopt because base()
    // names none.
    revision["provenanceDigest"] = *provenance;
    revision["contentHash"] =
        content_hash_of_canonical(std::nullopt, *canonical, ids,
                                  revision["verificationState"].get<std::string>(), *provenance);
    auto read = visit_revision_append_input(input);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(validate_revision_append(testing::kOwnerId, testing::kProjectId, *read).has_value(),
              c.passes);
  }
}

TEST(RevisionValidation, TheRequestIdsAreCheckedFirst) {
  auto read = visit_revision_append_input(build_revision(base()).input);
  ASSERT_TRUE(read);
  // The input is the same in these calls, so the request's ids alone decide: a trailing space in
  // the owner id or a leading underscore in the project id is refused.
  EXPECT_TRUE(validate_revision_append("owner-7", "prj-0001", *read));
  EXPECT_FALSE(validate_revision_append("owner-7 ", "prj-0001", *read));
  EXPECT_FALSE(validate_revision_append("owner-7", "_prj-0001", *read));
}

}  // namespace
}  // namespace vk::spatial
