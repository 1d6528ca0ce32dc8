// A process that appends revisions to one project for as long as it lives, so
// that a test can kill it at any moment. Arguments: the application-data
// folder and the snapshot file; the 32-byte root key arrives on standard
// input. Prints "ready" once the repository is open, then one line
// "appended <number> <revision id> <content hash>" after each answered append.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/command_surface.hpp"
#include "framework/invoke.hpp"
#include "json/reader.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_state.hpp"
#include "store/connection.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"
#include "store/project_queries.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vk;

constexpr const char* kOwner = "owner-7";
constexpr const char* kProject = "prj-0001";

int fail(const std::string& why) {
  std::fprintf(stderr, "revision_append_child: %s\n", why.c_str());
  return 2;
}

bool read_root_key(std::array<std::uint8_t, spatial::kRootKeySize>& key) {
  std::size_t have = 0;
  while (have < key.size()) {
    const ssize_t got = ::read(STDIN_FILENO, key.data() + have, key.size() - have);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: revision_append_child <app-data-dir> <snapshot>");
  std::array<std::uint8_t, spatial::kRootKeySize> root_key{};
  if (!read_root_key(root_key)) return fail("no root key on standard input");
  auto snapshot = json::read_json(vk::testing::read_file(argv[2]));
  if (!snapshot) return fail("unreadable snapshot");

  auto credentials = std::make_shared<platform::InMemoryCredentialStore>();
  const framework::CommandTable table = app::build_command_table();
  framework::App app(table, framework::AppPaths{std::filesystem::path(argv[1])});
  if (!spatial::setup_spatial_repository(app, credentials)) return fail("setup failed");
  auto* state = app.states().try_state<spatial::SpatialRepositoryState>();

  // Opened like unlock does, but without its read-only probe of the main
  // file, which a kill during a checkpoint leaves unreadable on its own (the
  // journal still holds the committed pages). The store connection, the
  // migrations, the pool and both integrity checks are the real ones.
  {
    auto database_key = spatial::derive_database_key(root_key);
    if (!database_key) return fail("cannot derive the database key");
    const store::DatabaseKey key(database_key->data(), store::kDatabaseKeySize);
    auto connection = store::open_store_connection(state->database_path, key);
    if (!connection) return fail("open: " + connection.error().message());
    if (auto migrated = store::run_migrations(*connection); !migrated)
      return fail("migrations: " + migrated.error().message());
    if (auto intact = store::check_store_integrity(*connection); !intact)
      return fail("integrity: " + intact.error().message());
    auto pool = store::build_keyed_pool(state->database_path, key, 2);
    if (!pool) return fail("pool: " + pool.error().message());
    auto local_store = std::make_shared<store::LocalStore>(
        state->database_path, std::move(*connection), std::move(*pool));
    auto hold = spatial::lock_spatial_state_exclusive(*state);
    hold->emplace(spatial::SpatialRepository{std::move(local_store),
                                             SecretBytes(std::span<const std::uint8_t>(root_key))});
  }

  std::optional<store::SpatialProject> project;
  {
    auto hold = spatial::lock_spatial_state(*state);
    auto store_hold = store::lock_repository_store(*(*hold)->store);
    auto loaded = store::load_visible_project(*store_hold, kOwner, kProject);
    if (!loaded || !*loaded) return fail("no project");
    project = std::move(**loaded);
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
    spec.commands.emplace_back();
    spec.commands.back().id = spatial::testing::command_uuid(static_cast<std::uint64_t>(next));
    spec.commands.back().key = "key-" + std::to_string(next);
    auto built = spatial::testing::build_revision(spec);
    auto answer = framework::invoke(
        app, "spatial_revision_append",
        nlohmann::json{{"ownerId", kOwner}, {"projectId", kProject}, {"input", built.input}},
        std::string("main"));
    if (!answer) return fail("append " + std::to_string(next) + ": " + answer.error());
    std::printf("appended %lld %s %s\n", static_cast<long long>(next), spec.revision_id.c_str(),
                built.content_hash.c_str());
    std::fflush(stdout);
    head_id = spec.revision_id;
    head_hash = built.content_hash;
    number = next;
  }
}
