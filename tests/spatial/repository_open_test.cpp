/*
 * Checks what opening a repository does with unfinished project key rotations and with database
 * paths that are not plain files. The rotation tests write their rows through a first opening,
 * close it, open again so that the pending rotations are handled, and then read the rows over a
 * separate connection. That order matters, since the rows have to be in place before the opening
 * under test. A rotation is either completed or, when it cannot be, the opening fails and its row
 * stays as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "crypto/crypto.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/repository_open.hpp"
#include "spatial/spatial_state.hpp"
#include "store/connection.hpp"
#include "store/key_rows.hpp"
#include "store/store_fixture.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;
using store::testing::insert_envelope;
using store::testing::insert_project;
using store::testing::insert_rotation;
using store::testing::query_optional_text;

constexpr SpatialError kIntegrity{SpatialErrorCode::Integrity};
constexpr SpatialError kConflict{SpatialErrorCode::Conflict};

// A project key sealed under `root_key` for any key version, as a rotation
// would have written it.
struct Sealed {
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> ciphertext;
};

// The wrapping key comes from the root key, and the associated data binds project id and version,
// so an envelope sealed for version 1 does not open as version 2. The nonce repeats the version
// number, for example twelve bytes of 2, which keeps the versions of one project apart.
Sealed seal_project_key(std::span<const std::uint8_t> root_key, std::string_view project_id,
                        std::uint64_t key_version) {
  Sealed sealed;
  sealed.nonce.fill(static_cast<std::uint8_t>(key_version));
  // The bytes after the first three are zero. The key is the same for each version, as a rotation
  // rewraps a project key and does not replace it.
  const std::array<std::uint8_t, 32> project_key{7, 7, 7};
  auto wrapping = derive_wrapping_key(root_key);
  auto aad = project_key_envelope_aad(project_id, key_version);
  auto out = crypto::aes256gcm_seal(wrapping->span(), sealed.nonce, *aad, project_key);
  sealed.ciphertext = *out;
  return sealed;
}

// Keeps one root key, one set of paths and one runtime for all openings in a test, so a later
// opening meets what an earlier one left on disk.
class RepositoryOpen : public ::testing::Test {
 protected:
  RepositoryOpen()
      : root_key_(store::testing::test_key(40)),
        state_(dir_.path() / "spatial" / "zudud-aziri.db", dir_.path() / "spatial" / "temporary",
               nullptr) {}

  // Builds folder and database when they are missing, which lets tests delete the whole folder
  // between cases and start again.
  SpatialResult<SpatialRepository> open() {
    return open_spatial_repository(root_key_, state_, runtime_);
  }

  // Opens the repository (creating it), lets `seed` write rows on the store
  // connection, and closes it again.
  template <class Seed>
  void seed(Seed&& writer) {
    // A failed ASSERT leaves only this helper, and the test itself goes on without its rows.
    auto repository = open();
    ASSERT_TRUE(repository);
    // Declared after repository, so the store lock is given up before the repository closes.
    auto hold = store::lock_repository_store(*repository->store);
    writer(*hold);
  }

  // Without a sealing key the envelope is sealed under the fixture's root key. Another key gives a
  // row that looks correct but cannot be opened.
  void add_envelope(store::Connection& connection, std::string_view project, std::int64_t version,
                    bool current, std::string_view created_at,
                    std::optional<std::array<std::uint8_t, 32>> sealing_key = std::nullopt) {
    const auto sealed = seal_project_key(sealing_key ? *sealing_key : root_key_, project,
                                         static_cast<std::uint64_t>(version));
    insert_envelope(connection, project, version, sealed.nonce, sealed.ciphertext, current,
                    created_at);
  }

  // A connection of our own on the closed file, for reading what opening left.
  store::Connection inspect() {
    // Connects directly with the derived database key. Going through open would handle pending
    // rotations again and could change the rows about to be read.
    auto database_key = derive_database_key(root_key_);
    auto connection = store::open_store_connection(state_.database_path,
                                                   store::DatabaseKey(database_key->data(), 32));
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  // Phase and time come back as one string, so a single comparison also catches a row that was
  // touched without changing phase.
  std::string rotation_of(store::Connection& connection, std::string_view project) {
    return query_optional_text(
               connection,
               "SELECT phase || ' ' || updated_at FROM spatial_project_key_rotations "
               "WHERE project_id = '" +
                   std::string(project) + "'")
        .value_or("<none>");
  }
  std::string current_of(store::Connection& connection, std::string_view project) {
    return query_optional_text(
               connection,
               "SELECT group_concat(key_version) FROM spatial_project_key_envelopes "
               "WHERE is_current = 1 AND project_id = '" +
                   std::string(project) + "'")
        .value_or("<none>");
  }

  // Must stay ahead of state_, whose initializer builds its paths from this folder.
  testing::TempDir dir_;
  std::array<std::uint8_t, 32> root_key_;
  SpatialRepositoryState state_;
  Runtime runtime_;
};

TEST_F(RepositoryOpen, FreshInstallationCreatesTheDatabaseAtTheNewestSchema) {
  {
    // The inner scope closes the repository before inspect opens its own connection.
    auto repository = open();
    ASSERT_TRUE(repository);
    EXPECT_TRUE(constant_time_equal(repository->root_key.span(), root_key_));
  }
  auto connection = inspect();
  EXPECT_EQ(
      query_optional_text(connection, "SELECT CAST(max(version) AS TEXT) FROM schema_version"),
      "2");
}

TEST_F(RepositoryOpen, APreparedRotationToTheNextVersionIsCompleted) {
  // The state between writing the new envelope and switching to it: version 2 is sealed and
  // stored, but version 1 is still the current one.
  seed([&](store::Connection& connection) {
    insert_project(connection, "owner-1", "p-1");
    add_envelope(connection, "p-1", 1, true, "2024-03-01T00:00:00Z");
    add_envelope(connection, "p-1", 2, false, "2024-03-09T12:00:00Z");
    insert_rotation(connection, "p-1", 1, 2, "PREPARED", "2024-03-09T11:00:00Z");
  });
  // The repository is a temporary that is closed by the end of this statement, before inspect
  // connects.
  ASSERT_TRUE(open());
  auto connection = inspect();
  EXPECT_EQ(current_of(connection, "p-1"), "2");
  // The rotation takes the target envelope's creation time, not the clock's.
  EXPECT_EQ(rotation_of(connection, "p-1"), "COMPLETE 2024-03-09T12:00:00Z");
}

// Rotations that cannot be finished keep the repository shut; those of
// projects no owner can see are left alone.
TEST_F(RepositoryOpen, UnfinishableRotationsFailTheOpening) {
  struct Case {
    const char* name;
    const char* phase;
    std::int64_t target;
    bool deleted;
    bool hidden_by_run;
    bool target_sealed_elsewhere;
    bool old_current;
    std::optional<SpatialError> expected;
  };
  // Rows differ from a rotation that can be completed in the phase, the target or the envelopes.
  // Skipping from version 1 to 3 and a target that does not open are integrity failures, while a
  // source envelope that is no longer current is a conflict. The same VERIFIED phase that fails
  // for a visible project is passed over when the project is deleted or hidden by a run.
  const std::vector<Case> cases = {
      {"verified", "VERIFIED", 2, false, false, false, true, kIntegrity},
      {"rewrapping", "REWRAPPING", 2, false, false, false, true, kIntegrity},
      {"verified on a deleted project", "VERIFIED", 2, true, false, false, true, std::nullopt},
      {"verified on a hidden project", "VERIFIED", 2, false, true, false, true, std::nullopt},
      {"one to three", "PREPARED", 3, false, false, false, true, kIntegrity},
      {"target under another root key", "PREPARED", 2, false, false, true, true, kIntegrity},
      {"old envelope not current", "PREPARED", 2, false, false, false, false, kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "spatial");
    seed([&](store::Connection& connection) {
      insert_project(connection, "owner-1", "p-1", c.deleted);
      add_envelope(connection, "p-1", 1, c.old_current, "2024-03-01T00:00:00Z");
      std::optional<std::array<std::uint8_t, 32>> other;
      // Seed 99 gives a key other than the fixture's, which uses 40.
      if (c.target_sealed_elsewhere) other = store::testing::test_key(99);
      add_envelope(connection, "p-1", c.target, false, "2024-03-02T00:00:00Z", other);
      insert_rotation(connection, "p-1", 1, c.target, c.phase, "2024-03-02T00:00:00Z");
      if (c.hidden_by_run)
        store::testing::insert_run(connection, "run-1", "owner-1", "p-1", "VERIFIED", "ACTIVE");
    });
    // The second attempt shows that a refusal lasts: the first must not have altered the rows in a
    // way that lets the next opening through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto repository = open();
      if (c.expected) {
        ASSERT_FALSE(repository);
        EXPECT_EQ(repository.error(), *c.expected);
      } else {
        EXPECT_TRUE(repository);
      }
    }
    auto connection = inspect();
    EXPECT_EQ(rotation_of(connection, "p-1"),
              std::string(c.phase) + " 2024-03-02T00:00:00Z");  // unchanged
    EXPECT_EQ(current_of(connection, "p-1"), c.old_current ? "1" : "<none>");
  }
}

// With equal start times the project id decides the order; a rotation
// finished before a later one fails stays finished.
TEST_F(RepositoryOpen, RotationsStartedTogetherRunInProjectIdOrder) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "p-a fails" : "p-b fails");
    fs::remove_all(dir_.path() / "spatial");
    seed([&](store::Connection& connection) {
      // Inserted in reverse, so handling them in insertion order would give the wrong result.
      for (const char* project : {"p-b", "p-a"}) {
        // With first_fails true, p-a compares true with true and fails, while p-b compares false
        // with true and does not; with false it is the other way round. The failing project gets
        // no current envelope, which causes the conflict.
        const bool fails = (std::string_view(project) == "p-a") == first_fails;
        insert_project(connection, "owner-1", project);
        add_envelope(connection, project, 1, !fails, "2024-03-01T00:00:00Z");
        add_envelope(connection, project, 2, false, "2024-03-05T00:00:00Z");
        insert_rotation(connection, project, 1, 2, "PREPARED", "2024-03-04T00:00:00Z");
      }
    });
    auto repository = open();
    ASSERT_FALSE(repository);
    EXPECT_EQ(repository.error(), kConflict);
    auto connection = inspect();
    const std::string completed = "COMPLETE 2024-03-05T00:00:00Z";
    const std::string pending = "PREPARED 2024-03-04T00:00:00Z";
    // If p-a fails, p-b is not reached and stays pending. If p-b fails, p-a is already complete
    // and is not rolled back, although the opening as a whole reports an error.
    EXPECT_EQ(rotation_of(connection, "p-a"), first_fails ? pending : completed);
    EXPECT_EQ(rotation_of(connection, "p-b"), pending);
  }
}

// The names in a folder (following a link to it), sorted.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, so two listings can be compared only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RepositoryOpen, UnsafeFilePathsFailBeforeAnyConnection) {
  const fs::path spatial = dir_.path() / "spatial";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // An arrangement that needs a link reports whether the system could make it.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; both folders
    // are passed in.
    bool (*arrange)(const fs::path& spatial, const fs::path& elsewhere);
  };
  const std::vector<Case> cases = {
      {"database is a directory",
       [](const fs::path& s, const fs::path&) {
         return fs::create_directories(s / "zudud-aziri.db");
       }},
      {"-wal is a link",
       [](const fs::path& s, const fs::path& e) {
         fs::create_directories(s);
         return testing::make_link(e / "target", s / "zudud-aziri.db-wal");
       }},
      {"-shm is a directory",
       [](const fs::path& s, const fs::path&) {
         return fs::create_directories(s / "zudud-aziri.db-shm");
       }},
      {"database is a link",
       [](const fs::path& s, const fs::path& e) {
         fs::create_directories(s);
         return testing::make_link(e / "target", s / "zudud-aziri.db");
       }},
      {"parent folder is a link",
       [](const fs::path& s, const fs::path& e) { return testing::make_link(e, s); }},
  };
  // Where links cannot be made, the directory cases still run, and the test reports itself as
  // skipped only at the end.
  bool linked_all = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spatial);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    // Gives the links a real target whose contents would show if something wrote through them.
    testing::write_file(elsewhere / "target", "keep");
    if (!c.arrange(spatial, elsewhere)) {
      linked_all = false;
      continue;
    }
    // For the linked parent folder this lists the folder behind the link, so files created there
    // would be noticed too.
    const auto before = entries_of(spatial);
    auto repository = open();
    ASSERT_FALSE(repository);
    EXPECT_EQ(repository.error(), kIntegrity);
    EXPECT_EQ(testing::read_file(elsewhere / "target"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "zudud-aziri.db"));
    // The same names as before mean that no database, -wal or -shm file was added, which is how a
    // connection would have shown itself.
    EXPECT_EQ(entries_of(spatial), before);
  }
  // Skipping does not hide a failure from an earlier case; the test then still counts as failed.
  if (!linked_all) GTEST_SKIP() << testing::kNoLinks;
}

}  // namespace
}  // namespace vk::spatial
