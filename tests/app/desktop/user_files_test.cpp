// The user's files rewritten through a temporary: what is at the target or
// at the temporary beforehand, and what a failed rewrite leaves.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "app/desktop/user_files.hpp"
#include "support/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

bool planted(const fs::path& path, const std::string& content) {
  write_file(path, content);
  return true;
}

class UserFiles : public ::testing::Test {
 public:  // the cases plant through it
  TempDir dir_;
  fs::path target_ = dir_ / "store.json";
  fs::path temporary_ = dir_ / "store.json.migrating";
  fs::path outside_ = dir_ / "outside";
};

#ifndef _WIN32
platform::FilePermissions mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return static_cast<platform::FilePermissions>(info.st_mode & 07777);
}

// Whatever stood at the target or the temporary, and whatever the umask, a
// secret-holding file is rewritten as its owner's alone, never more open
// than before, and stays so through the rewrites that follow; nothing is
// written through a link.
TEST_F(UserFiles, ASecretFileStaysOwnerOnlyThroughEveryRewrite) {
  struct Case {
    const char* name;
    std::function<void(UserFiles&)> plant;
    platform::FilePermissions after;
  };
  const auto file = [](const char* which, platform::FilePermissions mode) {
    return [which, mode](UserFiles& t) {
      const fs::path path = std::string(which) == "target" ? t.target_ : t.temporary_;
      write_file(path, "old secret");
      fs::permissions(path, static_cast<fs::perms>(mode));
    };
  };
  const auto link = [](const char* which) {
    return [which](UserFiles& t) {
      write_file(t.outside_, "outside");
      fs::permissions(t.outside_, static_cast<fs::perms>(0644));
      fs::create_symlink(t.outside_, std::string(which) == "target" ? t.target_ : t.temporary_);
    };
  };
  const Case cases[] = {
      {"nothing there", [](UserFiles&) {}, 0600},
      {"target 0600", file("target", 0600), 0600},
      {"target 0644", file("target", 0644), 0600},
      {"target 0666", file("target", 0666), 0600},
      {"target 0640", file("target", 0640), 0600},
      {"target 0400", file("target", 0400), 0400},
      {"target 0200", file("target", 0200), 0200},
      {"target a link to a 0644 file", link("target"), 0600},
      {"a 0666 temporary left behind", file("temporary", 0666), 0600},
      {"a link as the temporary", link("temporary"), 0600},
  };
  const mode_t umask_before = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& path : {target_, temporary_, outside_}) fs::remove(path);
    c.plant(*this);
    const bool outside_planted = fs::exists(outside_);
    for (const std::string content : {"{\"a\":\"1\"}", "{}", "{\"a\":\"333\",\"b\":\"x\"}"}) {
      ASSERT_TRUE(replace_file(temporary_, target_, content, secret_file_permissions(target_)));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
      EXPECT_EQ(mode_of(target_), c.after);
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_)));
      if ((mode_of(target_) & 0400) != 0) {
        EXPECT_EQ(read_file(target_), content);
      }
    }
    if (outside_planted) {
      EXPECT_EQ(read_file(outside_), "outside");
      EXPECT_EQ(mode_of(outside_), 0644u);
    }
  }
  ::umask(umask_before);
}

// A rewrite replaces the file: one who opened the old file reads it whole
// after the rewrite (Windows refuses to replace a file open for reading), and the target holds
// exactly the new content.
TEST_F(UserFiles, ARewriteComesIntoPlaceWhole) {
  const std::string before(256 * 1024, 'o');
  const std::string after(300 * 1024, 'n');
  write_file(target_, before);
  std::ifstream reader(target_, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(replace_file(temporary_, target_, after));
  const std::string seen{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
  EXPECT_EQ(seen, before);
  EXPECT_EQ(read_file(target_), after);
  EXPECT_FALSE(fs::exists(temporary_));
}
#endif

// A rewrite that cannot be made leaves the target as it was, removes only
// what it made, and never waits on what stands in its way.
TEST_F(UserFiles, AFailedRewriteLeavesTheTargetAndWhatItDidNotMake) {
  struct Case {
    const char* name;
    std::function<void(UserFiles&)> plant;
    std::optional<fs::file_type> temporary_after;  // none: nothing there
    bool target_is_file;
  };
  const Case cases[] = {
      {"a folder as the temporary",
       [](UserFiles& t) {
         fs::create_directory(t.temporary_);
         write_file(t.temporary_ / "inside", "kept");
       },
       fs::file_type::directory, true},
#ifndef _WIN32
      {"a FIFO with no writer as the temporary",
       [](UserFiles& t) { ASSERT_EQ(::mkfifo(t.temporary_.c_str(), 0600), 0); },
       fs::file_type::fifo, true},
#endif
      {"a folder with files as the target",
       [](UserFiles& t) {
         fs::remove(t.target_);
         fs::create_directory(t.target_);
         write_file(t.target_ / "inside", "kept");
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& path : {target_, temporary_}) fs::remove_all(path);
    write_file(target_, "old");
    c.plant(*this);
    EXPECT_FALSE(replace_file(temporary_, target_, "new"));
    if (c.target_is_file) {
      EXPECT_EQ(read_file(target_), "old");
    } else {
      EXPECT_EQ(read_file(target_ / "inside"), "kept");
    }
    if (c.temporary_after) {
      EXPECT_EQ(fs::symlink_status(temporary_).type(), *c.temporary_after);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_)));
    }
  }
  // A missing folder: nothing is made anywhere.
  EXPECT_FALSE(replace_file(dir_ / "absent" / "t", dir_ / "absent" / "f", "new"));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// What a bounded read of a user's file answers, by what stands at the path.
TEST_F(UserFiles, ABoundedReadTakesOnlyARegularFileWithinItsLimit) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: the system cannot
    std::size_t limit;
    std::optional<std::errc> error;  // none: the content is read
  };
  const Case cases[] = {
      {"a file within the limit", [](const fs::path& p) { return planted(p, "12345"); }, 5,
       std::nullopt},
      {"a file over the limit", [](const fs::path& p) { return planted(p, "123456"); }, 5,
       std::errc::file_too_large},
      {"nothing", [](const fs::path&) { return true; }, 5, std::errc::no_such_file_or_directory},
      {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, 5,
       std::errc::is_a_directory},
#ifndef _WIN32
      {"a link to a file",
       [this](const fs::path& p) {
         write_file(outside_, "12345");
         fs::create_symlink(outside_, p);
         return true;
       },
       5, std::errc::too_many_symbolic_link_levels},
      {"a FIFO with no writer", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, 5,
       std::errc::invalid_argument},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    if (!c.plant(path)) {
      ADD_FAILURE() << "could not plant " << c.name;
      continue;
    }
    auto read = read_user_file(path, c.limit);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::make_error_code(*c.error));
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, "12345");
    }
  }
}

}  // namespace
}  // namespace vk::app
