// A process that appends revisions to one project for as long as it lives, so
// that a test can kill it at any moment. Arguments: the application-data
// folder and the snapshot file; the 32-byte root key arrives in hexadecimal
// in VK_TEST_ROOT_KEY. Prints "ready" once the repository is open, then one
// line "appended <number> <revision id> <content hash> ." after each answered
// append (the closing "." tells a whole line from one cut short by a kill),
// and "checkpoint" and "checkpointed" around every copy of the journal back
// into the database file, which is what a kill damages most (the file alone
// is left half new). It checkpoints as SQLite's automatic checkpoint does,
// passively after a commit once the journal is long enough, only sooner (so
// that a run sees several) and announced.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/invoke.hpp"
#include "json/reader.hpp"
#include "platform/environment_variable.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_commands.hpp"
#include "spatial/spatial_state.hpp"
#include "store/project_queries.hpp"
#include "support/hex_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

using namespace vk;

constexpr const char* kOwner = "owner-7";
constexpr const char* kProject = "prj-0001";
// SQLite's automatic checkpoint (the same passive checkpoint, at a fifth of
// its journal size), announced so that the test can aim kills into it.
constexpr int kCheckpointPages = 200;
int checkpoint_announced(void* /*context*/, sqlite3* db, const char* name, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  std::fputs("checkpoint\n", stdout);
  std::fflush(stdout);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  std::fputs("checkpointed\n", stdout);
  std::fflush(stdout);
  return SQLITE_OK;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "revision_append_child: %s\n", why.c_str());
  return 2;
}

bool read_root_key(std::array<std::uint8_t, spatial::kRootKeySize>& key) {
  const auto text = platform::environment_variable("VK_TEST_ROOT_KEY");
  if (!text || text->size() != key.size() * 2) return false;
  try {
    const std::vector<std::uint8_t> bytes = testing::hex_bytes(*text);
    std::copy(bytes.begin(), bytes.end(), key.begin());
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: revision_append_child <app-data-dir> <snapshot>");
  std::array<std::uint8_t, spatial::kRootKeySize> root_key{};
  if (!read_root_key(root_key)) return fail("no root key in VK_TEST_ROOT_KEY");
  auto snapshot = json::read_json(vk::testing::read_file(argv[2]));
  if (!snapshot) return fail("unreadable snapshot");

  auto credentials = std::make_shared<platform::InMemoryCredentialStore>();
  const framework::CommandTable table = spatial::spatial_command_table();
  auto owned = vk::testing::make_test_app(table, std::filesystem::path(argv[1]));
  framework::App& app = *owned;
  if (!spatial::setup_spatial_repository(app.handle(), credentials)) return fail("setup failed");
  auto* state = app.states().try_state<spatial::SpatialRepositoryState>();

  // Unlocked exactly as the interface does: the root key is the stored
  // credential, and the opening proves it against whatever the last kill left.
  if (!credentials->write(spatial::kRootKeyService, spatial::kRootKeyAccount, root_key))
    return fail("cannot store the root key");
  auto unlocked =
      framework::invoke(app, "spatial_project_unlock", nlohmann::json::object(), "main");
  if (!unlocked || *unlocked != R"({"state":"UNLOCKED"})")
    return fail("unlock: " + (unlocked ? *unlocked : unlocked.error()));

  std::optional<store::SpatialProject> project;
  {
    auto hold = spatial::lock_spatial_state(*state);
    auto store_hold = store::lock_repository_store(*(*hold)->store);
    auto loaded = store::load_visible_project(*store_hold, kOwner, kProject);
    if (!loaded || !*loaded) return fail("no project");
    project = std::move(**loaded);
    sqlite3_wal_hook(store_hold->handle(), checkpoint_announced, nullptr);
    // A killed process loses nothing that reached the page cache, so the
    // syncs (there against power loss) change no outcome here; without them a
    // checkpoint is all copying, and a kill aimed into it lands in the copy.
    if (!store_hold->execute_batch("PRAGMA synchronous = OFF;")) return fail("synchronous");
  }
  std::optional<std::string> head_id = project->active_revision_id;
  std::optional<std::string> head_hash = project->active_revision_hash;
  std::int64_t number = project->active_revision_number;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  while (true) {
    const std::int64_t next = number + 1;
    spatial::testing::RevisionSpec spec;
    spec.owner = kOwner;
    spec.project = kProject;
    spec.revision_id = spatial::testing::revision_uuid(static_cast<std::uint64_t>(next));
    spec.number = next;
    spec.parent_id = head_id;
    spec.parent_hash = head_hash;
    spec.snapshot = *snapshot;
    spec.commands.push_back(spatial::testing::command(static_cast<std::uint64_t>(next)));
    auto built = spatial::testing::build_revision(spec);
    auto answer = framework::invoke(
        app, "spatial_revision_append",
        nlohmann::json{{"ownerId", kOwner}, {"projectId", kProject}, {"input", built.input}},
        std::string("main"));
    if (!answer) return fail("append " + std::to_string(next) + ": " + answer.error());
    std::printf("appended %lld %s %s .\n", static_cast<long long>(next), spec.revision_id.c_str(),
                built.content_hash.c_str());
    std::fflush(stdout);
    head_id = spec.revision_id;
    head_hash = built.content_hash;
    number = next;
  }
}
