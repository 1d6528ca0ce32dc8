// The artifact commands leave no copy of a payload's plaintext in freed
// memory: neither its text nor its tree. The note holds a line feed, which
// compact text escapes: the tokenizer's own buffers hold the escaped form, so
// the probe for the decoded text finds only copies made after reading.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/command_fixture.hpp"
#include "store/project_queries.hpp"
#include "support/freed_memory_probe.hpp"

namespace vk::spatial {
namespace {

using nlohmann::json;
using vk::testing::FreedMemoryProbe;

constexpr const char* kOwner = "owner-1";
constexpr const char* kProject = "project-1";
constexpr const char* kRevision = "01890a5d-ac96-7abc-8def-0123456789ab";
constexpr double kNumber = 1234.5678901234567;
constexpr std::string_view kNote = "private\nnote-4c1e8a0d73b9f256";
constexpr std::string_view kNoteJson = R"("private\nnote-4c1e8a0d73b9f256")";

class ArtifactSecrets : public SpatialCommandTest {
 protected:
  void SetUp() override {
    SpatialCommandTest::SetUp();
    if (HasFatalFailure()) return;
    unlock();
    if (HasFatalFailure()) return;
    seed_project(kOwner, kProject);
    seed_revision(kProject, kRevision);
  }

  static json put_input(const std::string& artifact_id) {
    return {{"artifactId", artifact_id},
            {"ownerId", kOwner},
            {"projectId", kProject},
            {"revisionId", kRevision},
            {"kind", "floor-plan"},
            {"label", "Ground floor"},
            {"payload", {{"note", std::string(kNote)}, {"area", kNumber}}},
            {"engineVersion", "engine 2.1"},
            {"engineProvenance", {{"engine", "solver"}}},
            {"createdAt", "2024-03-01T10:00:00Z"}};
  }
  CallResult put(const std::string& artifact_id) {
    return call("spatial_artifact_put", {{"input", put_input(artifact_id)}});
  }

  // Runs a command's body on this thread, so that everything it holds has been
  // released when this returns (a call through the app answers before the
  // worker's frame is gone).
  CallResult run_here(void (*command)(framework::Invocation), std::string_view name, json args) {
    std::optional<framework::Answer> answer;
    command(framework::Invocation(
        app_->handle(), std::string(name), std::move(args), std::string("main"),
        framework::Responder([&answer](framework::Answer given) { answer = std::move(given); })));
    if (!answer) return unexpected(std::string("unanswered"));
    if (answer->ok) return std::move(answer->json);
    return unexpected(std::move(answer->json));
  }
  CallResult get(json args) {
    return run_here(spatial_artifact_get, "spatial_artifact_get", std::move(args));
  }
  CallResult put_here(json args) {
    return run_here(spatial_artifact_put, "spatial_artifact_put", std::move(args));
  }
  static json get_args(const std::string& artifact_id) {
    return {{"ownerId", kOwner}, {"artifactId", artifact_id}};
  }

  // Seals `plaintext` as the stored payload of the artifact, in place of the
  // one its put sealed.
  void reseal(const std::string& artifact_id, std::string_view plaintext) {
    with_store([&](store::Connection& connection, ByteSpan root) {
      auto envelope = store::load_visible_current_envelope(connection, kOwner, kProject);
      ASSERT_TRUE(envelope && envelope->has_value());
      auto project_key =
          unwrap_project_key(root, kProject, 1, (*envelope)->nonce, (*envelope)->ciphertext);
      ASSERT_TRUE(project_key);
      auto chunk = seal_artifact_chunk(
          project_key->span(), kProject, artifact_id,
          {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
      ASSERT_TRUE(chunk);
      auto statement = connection.prepare(
          "UPDATE spatial_artifacts SET nonce = ?1, ciphertext = ?2, ciphertext_checksum = ?3 "
          "WHERE id = ?4");
      ASSERT_TRUE(statement);
      ASSERT_TRUE(statement->bind_blob(1, chunk->nonce));
      ASSERT_TRUE(statement->bind_blob(2, chunk->ciphertext));
      ASSERT_TRUE(
          statement->bind_text(3, sha256_hex(std::span<const std::uint8_t>(chunk->ciphertext))));
      ASSERT_TRUE(statement->bind_text(4, artifact_id));
      ASSERT_TRUE(statement->run());
    });
  }
};

TEST_F(ArtifactSecrets, AGetLeavesNoCopyOfThePayloadText) {
  ASSERT_TRUE(put("artifact-1"));
  const std::string payload_text =
      R"({"area":1234.5678901234567,"note":)" + std::string(kNoteJson) + "}";
  CallResult answer;
  {
    json args = get_args("artifact-1");
    FreedMemoryProbe probe(payload_text);
    answer = get(std::move(args));
    EXPECT_EQ(probe.hits(), 0U);
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find(payload_text), std::string::npos);
}

TEST_F(ArtifactSecrets, AGetOfAPayloadStoredInAnotherFormWipesItsTree) {
  ASSERT_TRUE(put("artifact-1"));
  // Not compact text: the get reads it into a tree.
  reseal("artifact-1",
         R"({ "note": )" + std::string(kNoteJson) + R"(, "area": 1234.5678901234567 })");
  CallResult answer;
  {
    json args = get_args("artifact-1");
    FreedMemoryProbe probe(kNote);
    answer = get(std::move(args));
    EXPECT_EQ(probe.hits(), 0U);
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find(R"("payload":{"area":1234.5678901234567,"note":)" +
                         std::string(kNoteJson) + "}"),
            std::string::npos);
}

TEST_F(ArtifactSecrets, FreshAndRepeatedPutsLeaveNoTreeOfThePayload) {
  // Each call's arguments are built before the probe looks.
  CallResult fresh;
  {
    json args = {{"input", put_input("artifact-1")}};
    FreedMemoryProbe probe(kNote);
    fresh = put_here(std::move(args));
    EXPECT_EQ(probe.hits(), 0U);
  }
  ASSERT_TRUE(fresh) << fresh.error();
  {
    // Answered from the stored payload, decrypted into a tree.
    json args = {{"input", put_input("artifact-1")}};
    FreedMemoryProbe probe(kNote);
    EXPECT_EQ(put_here(std::move(args)), fresh);
    EXPECT_EQ(probe.hits(), 0U);
  }
}

}  // namespace
}  // namespace vk::spatial
