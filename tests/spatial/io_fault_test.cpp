// I/O faults walked over the repository's writing operations: a revision
// append, an artifact put, a project create and the completion of a key
// rotation at unlock (io_fault_walk.hpp has the rules every attempt keeps).
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "crypto/crypto.hpp"
#include "spatial/io_fault_walk.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/snapshot_fixture.hpp"
#include "store/key_rows.hpp"
#include "support/fifo_release.hpp"

namespace vk::spatial {
namespace {

using nlohmann::json;

constexpr const char* kOwner = testing::kOwnerId;
constexpr const char* kProject = testing::kProjectId;
constexpr const char* kRevision = "01890a5d-ac96-7abc-8def-0123456789ab";
constexpr const char* kRotated = "prj-rotated";

class IoFaultWalk : public testing::FaultWalkTest {
 protected:
  json project_input() {
    return {{"projectId", "prj-new"},           {"ownerId", kOwner},
            {"organizationId", nullptr},        {"title", "Ground floor"},
            {"propertyProgram", "residential"}, {"locale", "en-GB"},
            {"displayUnit", "metre"},           {"createdAt", "2024-03-01T10:00:00Z"}};
  }

  json artifact_input() {
    return {{"artifactId", "artifact-1"},
            {"ownerId", kOwner},
            {"projectId", kProject},
            {"revisionId", kRevision},
            {"kind", "floor-plan"},
            {"label", "Ground floor"},
            {"payload", {{"rooms", {1, 2.5, "hall"}}}},
            {"engineVersion", "engine 2.1"},
            {"engineProvenance", {{"engine", "solver"}}},
            {"createdAt", "2024-03-01T10:00:00Z"}};
  }

  json revision_input() {
    testing::RevisionSpec spec;
    spec.owner = kOwner;
    spec.project = kProject;
    spec.revision_id = testing::revision_uuid(1);
    spec.snapshot = testing::reference_snapshot();
    // Fewer pages to write, fewer faults to walk: the largest collections,
    // which nothing else in the snapshot refers to, are left empty.
    for (const char* collection : {"elements", "assetInstances", "assetDefinitions"})
      spec.snapshot[collection] = vk::json::Value::array();
    spec.commands = {testing::command(1)};
    return testing::build_revision(spec).input;
  }

  // A project whose key was being rotated from version 1 to 2 when the last
  // run ended: the next unlock completes the rotation.
  void seed_rotation() {
    seed_project(kOwner, kRotated);
    with_store([&](store::Connection& connection, ByteSpan root) {
      const std::array<std::uint8_t, 32> project_key{9, 9, 9};
      const std::array<std::uint8_t, 12> nonce{2};
      auto wrapping = derive_wrapping_key(root);
      auto aad = project_key_envelope_aad(kRotated, 2);
      ASSERT_TRUE(wrapping && aad);
      auto sealed = crypto::aes256gcm_seal(wrapping->span(), nonce, *aad, project_key);
      ASSERT_TRUE(sealed);
      store::testing::insert_envelope(connection, kRotated, 2, nonce, *sealed, false,
                                      "2024-03-09T12:00:00Z");
      store::testing::insert_rotation(connection, kRotated, 1, 2, "PREPARED",
                                      "2024-03-09T11:00:00Z");
    });
  }
};

TEST_P(IoFaultWalk, RevisionAppend) {
  prepare([&] { seed_project(kOwner, kProject); });
  const json input = revision_input();
  walk("revision append", {}, [&] {
    return call("spatial_revision_append",
                {{"ownerId", kOwner}, {"projectId", kProject}, {"input", input}});
  });
}

TEST_P(IoFaultWalk, ArtifactPut) {
  prepare([&] {
    seed_project(kOwner, kProject);
    seed_revision(kProject, kRevision);
  });
  walk("artifact put", {}, [&] {
    return call("spatial_artifact_put", {{"input", artifact_input()}});
  });
}

TEST_P(IoFaultWalk, ProjectCreate) {
  prepare([] {});
  walk("project create", {}, [&] {
    return call("spatial_project_create", {{"input", project_input()}});
  });
}

// The opening reads the whole database (probe, integrity checks) before the
// rotation, which then only writes: the walk is over what the unlock writes.
TEST_P(IoFaultWalk, KeyRotationCompletedByUnlock) {
  prepare([&] { seed_rotation(); });
  // Unlocking once unlocked changes nothing: an attempt that answered is
  // tried again as a no-op.
  walk("key rotation", {.from_locked = true, .writes_only = true, .also_refused = {}},
       [&] { return call("spatial_project_unlock"); });
}

INSTANTIATE_TEST_SUITE_P(Modes, IoFaultWalk, ::testing::ValuesIn(testing::kFaultModes),
                         [](const auto& info) { return std::string(info.param.name); });

class ReopenAfterAFullDisk : protected testing::WithFaultVfs, public SpatialCommandTest {};

#ifndef _WIN32
// A full disk leaves the store connection to be opened afresh by the next
// command. A FIFO put in place of the journal by then is refused where the
// reopening's SQLite opens it, without waiting on it: the command answers,
// and once the FIFO is gone the repository serves every project again.
TEST_F(ReopenAfterAFullDisk, AFifoJournalIsRefusedWhereTheReopeningOpensIt) {
  unlock();
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-1")}}));
  vfs_.count_reads(false);
  vfs_.fail_at(1, vk::testing::IoFault::DiskFull, true);
  EXPECT_EQ(call("spatial_project_create", {{"input", project_input("plan-2")}}),
            rejected(kIntegrityJson));
  vfs_.disarm();
  ASSERT_GT(vfs_.failures(), 0U);

  const std::filesystem::path journal = database().string() + "-journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  {
    vk::testing::FifoRelease release(journal);
    // Answered from the old connection, or refused with it; either way
    // without waiting on the FIFO.
    const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
    if (listed) {
      EXPECT_NE(listed->find("plan-1"), std::string::npos) << *listed;
    } else {
      EXPECT_EQ(listed.error(), kIntegrityJson);
    }
    EXPECT_FALSE(release.finish()) << "the reopening waited on the FIFO";
  }
  std::filesystem::remove(journal);
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("plan-1"), std::string::npos);
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-2")}}));
  lock();
}
#endif

}  // namespace
}  // namespace vk::spatial
