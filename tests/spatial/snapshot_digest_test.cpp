/*
 * Checks the two digests of a snapshot, one over its provenance records and one over the whole
 * revision, in three ways: against fixed answers, against a separate Node script and against a
 * document written out by hand. cpp_digests and node_digests take the same snapshot and revision
 * and return the same pair, so a test can compare them field by field. The later tests change one
 * input at a time to show which digest it reaches, and feed in malformed snapshots that must be
 * refused.
 */
#include "spatial/snapshot_digest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "spatial/snapshot_fixture.hpp"

namespace vk::spatial {
namespace {

using testing::Edit;
using testing::parse;
using testing::reference_snapshot;

constexpr const char* kParent = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::vector<std::string> kCommandIds = {"01890a5d-ac96-774b-bcce-b302099a8057",
                                              "01890a5d-ac96-774b-bcce-b302099a8058"};

struct Digests {
  std::string provenance;
  std::string content;
};

// node_digests puts these strings between single quotes in a shell command, so none of them may
// contain a single quote.
struct Revision {
  std::optional<std::string> parent;
  std::vector<std::string> command_ids;
  std::string state;
};

// The provenance digest comes first because the content hash takes it as an input. A failure is
// recorded with ADD_FAILURE and an empty pair is returned, since the ASSERT macros work only in
// functions returning void; the calling test therefore goes on.
Digests cpp_digests(const json::Value& snapshot, const Revision& revision) {
  auto provenance = compute_provenance_digest(snapshot);
  if (!provenance) {
    ADD_FAILURE() << "provenance digest failed: " << provenance.error().rule;
    return {};
  }
  // Turns the optional string into an optional view. The view borrows from revision, which
  // outlives both uses below.
  std::optional<std::string_view> parent;
  if (revision.parent) parent = *revision.parent;
  auto content =
      compute_content_hash(parent, snapshot, revision.command_ids, revision.state, *provenance);
  if (!content) {
    ADD_FAILURE() << "content hash failed: " << content.error().rule;
    return {};
  }
  // The append's way: the canonical text fed to the hash in pieces while the
  // compact text is written.
  ContentHasher streamed;
  EXPECT_TRUE(json::to_compact_json_digesting_canonical(snapshot, streamed.snapshot_digest()));
  // finish consumes the hasher, hence the move, and comes after the snapshot text has been fed in
  // by the call above. Both ways of hashing must give the same value.
  EXPECT_EQ(std::move(streamed).finish(parent, revision.command_ids, revision.state, *provenance),
            *content);
  return {*provenance, *content};
}

bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs the independent reference script on a snapshot file.
Digests node_digests(const std::string& snapshot_path, const Revision& revision) {
  std::string command = "node '" + std::string(VK_SOURCE_DIR) +
                        "/tests/spatial/reference/snapshot_digests.mjs' --snapshot '" +
                        snapshot_path + "' --state '" + revision.state + "'";
  // A first revision leaves out --parent altogether. Each id gets its own --command, in list
  // order, because the order changes the content hash.
  if (revision.parent) command += " --parent '" + *revision.parent + "'";
  for (const std::string& id : revision.command_ids) command += " --command '" + id + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start node";
    return {};
  }
  std::string output;
  std::array<char, 256> buffer{};
  // fgets returns at most 255 characters at a time, so a longer line arrives in pieces and is
  // joined again here.
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
    output += buffer.data();
  }
  // Called only after the output has been read to its end, so the script is not cut off while
  // writing. Zero means that it ran and exited with success.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  Digests digests;
  const auto value_of = [&](std::string_view label) {
    // Takes the 64 hex digits after the label. A missing label gives an empty string, which cannot
    // equal a computed digest.
    const auto at = output.find(label);
    return at == std::string::npos ? std::string() : output.substr(at + label.size(), 64);
  };
  digests.provenance = value_of("provenanceDigest=");
  digests.content = value_of("contentHash=");
  return digests;
}

// Known answers of the reference snapshot, computed by the Node reference. A
// change on either side that alters a digest fails here even without node.
TEST(SnapshotDigest, ReferenceSnapshotKnownAnswers) {
  const json::Value snapshot = reference_snapshot();
  const Digests first = cpp_digests(snapshot, {std::nullopt, {}, "DRAFT"});
  EXPECT_EQ(first.provenance, "283d473649e0e2f404b4a0a0296095816c8b834a82d60bb78b8504fc0cd2a475");
  EXPECT_EQ(first.content, "ce7b7383cfb021e39a86c181b1c110471d263313055e8d943349b08071ff2302");
  const Digests child = cpp_digests(snapshot, {kParent, kCommandIds, "USER_VERIFIED"});
  // Parent, commands and state are no part of the provenance digest, so the child revision of the
  // same snapshot keeps it.
  EXPECT_EQ(child.provenance, first.provenance);
  EXPECT_EQ(child.content, "dc0bb77ffd5e8e62428c68ec2b321fe4f2fb7d1fa84b4dd8a3a484f3229fad59");
}

TEST(SnapshotDigest, AgreesWithTheNodeReference) {
  if (!node_available()) GTEST_SKIP() << "node is not installed; the reference script cannot run";
  vk::testing::TempDir dir;
  const json::Value reference = reference_snapshot();

  struct Case {
    const char* name;
    json::Value snapshot;
    Revision revision;
  };
  std::vector<Case> cases;
  cases.push_back({"reference, first revision", reference, {std::nullopt, {}, "DRAFT"}});
  cases.push_back({"reference, child", reference, {kParent, kCommandIds, "MEASURED"}});
  json::Value empty = reference;
  for (const std::string_view collection : kCollectionKeys) {
    // The collections stay present but empty, as a missing one is an error. With the metadata
    // extensions emptied too, only the metadata's own provenance is left to list.
    empty[std::string(collection)] = json::Value::array();
  }
  empty["metadata"]["extensions"] = json::Value::array();
  cases.push_back({"empty collections", empty, {std::nullopt, {kCommandIds[1]}, "DRAFT"}});
  json::Value renamed = reference;
  renamed["metadata"]["projectId"] = "zz-project";  // metadata entries now sort last
  renamed["sites"][1]["extensions"] = reference["sites"][0]["extensions"];
  renamed["sites"][1]["extensions"][0]["version"] = 10;
  cases.push_back({"owners reordered", renamed, {std::nullopt, {}, "PROFESSIONALLY_VERIFIED"}});
  // Both digested texts longer than the pieces they are hashed in.
  json::Value grown = reference;
  // The ids run from room-z-1000 to room-z-1599. All have four digits, so their order as text is
  // also their order in the list.
  for (int n = 0; n < 600; ++n) {
    json::Value room = reference["spaces"][0];
    room["id"] = "room-z-" + std::to_string(1000 + n);
    grown["spaces"].push_back(std::move(room));
  }
  cases.push_back({"grown by rooms", grown, {kParent, kCommandIds, "MEASURED"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "snapshot.json";
    auto text = json::to_compact_json(c.snapshot);
    ASSERT_TRUE(text);
    vk::testing::write_file(path, *text);
    const Digests expected = node_digests(path.string(), c.revision);
    const Digests actual = cpp_digests(c.snapshot, c.revision);
    EXPECT_EQ(actual.provenance, expected.provenance);
    EXPECT_EQ(actual.content, expected.content);
  }
  // The fixture file itself, read by each side with its own reader.
  const Digests from_file =
      node_digests(testing::reference_snapshot_path(), {std::nullopt, {}, "DRAFT"});
  // Only the provenance is compared, since the first case above already compared the content hash
  // for this snapshot and revision.
  EXPECT_EQ(from_file.provenance, cpp_digests(reference, {std::nullopt, {}, "DRAFT"}).provenance);
}

// The provenance document, written out by hand in the order the entries must
// take: by owner, then by path, byte by byte; equal places in list order.
TEST(SnapshotDigest, EntriesAreOrderedByOwnerThenPath) {
  // Placed out of order on purpose: version 9 stands before 10, and site X before building X. Two
  // entries share both namespace and version, and "X" is the id of a site and of a building.
  const json::Value snapshot = parse(R"({
    "metadata": {
      "projectId": "p1",
      "provenance": {"n": "metadata"},
      "extensions": [
        {"namespace": "a.b", "version": 9, "provenance": {"n": "v9"}},
        {"namespace": "a.b", "version": 10, "provenance": {"n": "v10 first"}},
        {"namespace": "a.b", "version": 10, "provenance": {"n": "v10 second"}}
      ]
    },
    "sites": [
      {"id": "X", "provenance": {"n": "site X"}, "extensions": []},
      {"id": "z", "provenance": {"n": "site z"}, "extensions": []}
    ],
    "terrainSurfaces": [],
    "buildings": [
      {"id": "X", "provenance": {"n": "building X"},
       "extensions": [{"namespace": "c.d", "version": 1, "provenance": {"n": "building X ext"}}]}
    ],
    "levels": [], "spaces": [], "elements": [], "assetDefinitions": [], "assetInstances": []
  })");
  // By bytes "X" (0x58) comes before "p" (0x70) and "z" (0x7a), so the project's entries fall
  // between the entities. Within one owner "buildings" precedes "sites" and "extensions" precedes
  // "provenance". The version is compared as text, so "a.b@10" comes before "a.b@9". The two
  // entries at version 10 have the same place and keep their list order.
  const json::Value expected = parse(R"([
    {"owner": "X", "path": "buildings/X/extensions/c.d@1/provenance",
     "provenance": {"n": "building X ext"}},
    {"owner": "X", "path": "buildings/X/provenance", "provenance": {"n": "building X"}},
    {"owner": "X", "path": "sites/X/provenance", "provenance": {"n": "site X"}},
    {"owner": "project:p1", "path": "metadata/extensions/a.b@10/provenance",
     "provenance": {"n": "v10 first"}},
    {"owner": "project:p1", "path": "metadata/extensions/a.b@10/provenance",
     "provenance": {"n": "v10 second"}},
    {"owner": "project:p1", "path": "metadata/extensions/a.b@9/provenance",
     "provenance": {"n": "v9"}},
    {"owner": "project:p1", "path": "metadata/provenance", "provenance": {"n": "metadata"}},
    {"owner": "z", "path": "sites/z/provenance", "provenance": {"n": "site z"}}
  ])");
  const auto digest = compute_provenance_digest(snapshot);
  ASSERT_TRUE(digest);
  // Comparing hashes compares the whole list at once: a missing, extra or misplaced entry gives
  // another digest.
  EXPECT_EQ(*digest, *json::canonical_sha256_hex(expected));
}

TEST(SnapshotDigest, WhatEachDigestCovers) {
  const json::Value reference = reference_snapshot();
  const Revision revision{kParent, kCommandIds, "DRAFT"};
  const Digests base = cpp_digests(reference, revision);

  json::Value renamed = reference;
  renamed["sites"][0]["name"] = "Other name";
  const Digests after_rename = cpp_digests(renamed, revision);
  // A name lies outside every provenance record, so only the content hash moves. The review edit
  // below lies inside one and moves both.
  EXPECT_EQ(after_rename.provenance, base.provenance);
  EXPECT_NE(after_rename.content, base.content);

  json::Value reviewed = reference;
  reviewed["levels"][1]["provenance"]["humanReview"] = "CORRECTED";
  const Digests after_review = cpp_digests(reviewed, revision);
  EXPECT_NE(after_review.provenance, base.provenance);
  EXPECT_NE(after_review.content, base.content);

  // The same two ids, swapped. This and the next two lines each change one part of the revision
  // and leave the snapshot alone.
  const Revision reordered{kParent, {kCommandIds[1], kCommandIds[0]}, "DRAFT"};
  EXPECT_NE(cpp_digests(reference, reordered).content, base.content);
  EXPECT_NE(cpp_digests(reference, {std::nullopt, kCommandIds, "DRAFT"}).content, base.content);
  EXPECT_NE(cpp_digests(reference, {kParent, kCommandIds, "MEASURED"}).content, base.content);
}

TEST(SnapshotDigest, ShapesOtherThanAValidatedSnapshotFail) {
  const json::Value reference = reference_snapshot();
  struct Case {
    const char* name;
    Edit edit;
    const char* pointer;
    const char* value;
  };
  // An empty pointer means the whole document, and Remove rows leave the value unread. A version
  // of 9.0 fails although it is a whole number, because the digest accepts only an integer there.
  const Case cases[] = {
      {"snapshot not an object", Edit::Replace, "", "[]"},
      {"no metadata", Edit::Remove, "/metadata", ""},
      {"project id not text", Edit::Replace, "/metadata/projectId", "7"},
      {"metadata without provenance", Edit::Remove, "/metadata/provenance", ""},
      {"collection not an array", Edit::Replace, "/levels", "{}"},
      {"collection missing", Edit::Remove, "/assetInstances", ""},
      {"entity without id", Edit::Remove, "/spaces/1/id", ""},
      {"entity id not text", Edit::Replace, "/spaces/1/id", "1"},
      {"entity without extensions", Edit::Remove, "/spaces/1/extensions", ""},
      {"extensions not an array", Edit::Replace, "/sites/0/extensions", "{}"},
      {"extension version double", Edit::Replace, "/metadata/extensions/0/version", "9.0"},
      {"extension namespace not text", Edit::Replace, "/sites/0/extensions/0/namespace", "1"},
      {"extension without provenance", Edit::Remove, "/elements/1/extensions/1/provenance", ""},
      {"forbidden key in a provenance", Edit::Add, "/levels/0/provenance/prototype", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value snapshot = reference;
    testing::apply_edit(snapshot, c.edit, c.pointer, c.value);
    EXPECT_FALSE(compute_provenance_digest(snapshot));
  }
}

TEST(SnapshotDigest, ContentHashRefusesForbiddenKeysAnywhere) {
  json::Value snapshot = reference_snapshot();
  snapshot["assetInstances"][0]["variant"] = parse(R"([{"__proto__": {}}])");
  // The variant is outside every provenance record, and the provenance digest is just 64 letters
  // passed in, so the refusal can only come from hashing the snapshot itself.
  const auto hash = compute_content_hash(std::nullopt, snapshot, {}, "DRAFT", std::string(64, 'a'));
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().rule, "forbidden key");
}

}  // namespace
}  // namespace vk::spatial
