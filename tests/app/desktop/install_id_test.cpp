// The install identity in a real application-data folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop/install_id.hpp"
#include "support/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Expected<void, std::string> failing_random(std::span<std::uint8_t>) {
  return unexpected(std::string("no random bytes"));
}

class InstallId : public ::testing::Test {
 protected:
  std::string load() { return load_or_create_install_id(app_, random_); }

  TempDir dir_;
  fs::path app_ = dir_ / "app";
  fs::path file_ = app_ / "install-id";
  RandomSource random_{os_random_bytes};
};

TEST_F(InstallId, IsMadeOnceAsAVersionFourUuid) {
  const std::string id = load();
  ASSERT_TRUE(is_install_id(id)) << id;
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(read_file(file_), id + "\n");
  EXPECT_EQ(load(), id);
  // Only the identity is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_), fs::directory_iterator()), 1);
}

TEST_F(InstallId, AnAcceptedFileIsAnsweredAsStored) {
  const std::string id = "0F3D2C1B-AAAA-4bbb-8ccc-0123456789ab";
  for (const std::string& text :
       {id + "\n", "  " + id, id + "\r\n", "\t" + id + " \n\n", "\xC2\xA0" + id + "\xE2\x80\x83"}) {
    fs::create_directories(app_);
    write_file(file_, text);
    EXPECT_EQ(load(), id) << text;
    EXPECT_EQ(read_file(file_), text);
  }
}

TEST_F(InstallId, AnInvalidFileIsReplaced) {
  const std::string id = "0f3d2c1b-aaaa-4bbb-8ccc-0123456789ab";
  const std::vector<std::string> texts = {id.substr(1),
                                          "0f3d2c1ba-aaa-4bbb-8ccc-0123456789ab",
                                          "0f3d2c1b-aaaa-4bbb-8ccc-0123456789ag",
                                          "{" + id + "}",
                                          "",
                                          id + "x",
                                          "\xFF"};
  for (const std::string& text : texts) {
    fs::create_directories(app_);
    write_file(file_, text);
    const std::string made = load();
    EXPECT_TRUE(is_install_id(made)) << text;
    EXPECT_NE(made, id);
    EXPECT_EQ(read_file(file_), made + "\n");
  }
}

TEST_F(InstallId, ALinkIsNeitherFollowedNorChanged) {
  const fs::path outside = dir_ / "outside";
  write_file(outside, "not an identity");
  fs::create_directories(app_);
  fs::create_symlink(outside, file_);
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(read_file(outside), "not an identity");

  // The same with a valid identity behind the link: it is not read either.
  write_file(outside, "0f3d2c1b-aaaa-4bbb-8ccc-0123456789ab\n");
  EXPECT_EQ(load(), "");

  // A folder where the file belongs, and a linked application-data folder.
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(load(), "");
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  const fs::path linked = dir_ / "linked";
  fs::create_directory_symlink(real, linked);
  EXPECT_EQ(load_or_create_install_id(linked, random_), "");
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(InstallId, AFileOverTheLimitIsDamagedAndReplacedUnread) {
  const std::string kept = "0F3D2C1B-AAAA-4BBB-8CCC-0123456789AB";
  // At the limit, white space and all, it is read.
  fs::create_directories(app_);
  write_file(file_, kept + std::string(kMaxInstallIdBytes - kept.size(), ' '));
  EXPECT_EQ(load(), kept);
  // One byte over, it is damaged; so is a sparse one of 1 GiB, which is
  // replaced without being read.
  write_file(file_, kept + std::string(kMaxInstallIdBytes - kept.size() + 1, ' '));
  const std::string first = load();
  EXPECT_TRUE(is_install_id(first));
  EXPECT_NE(first, kept);
  EXPECT_EQ(read_file(file_), first + "\n");
  fs::resize_file(file_, std::uintmax_t{1} << 30);
  const std::string second = load();
  EXPECT_TRUE(is_install_id(second));
  EXPECT_EQ(read_file(file_), second + "\n");
}

#ifndef _WIN32
TEST_F(InstallId, ASpecialFileIsNeitherWaitedOnNorReplaced) {
  fs::create_directories(app_);
  // A FIFO with no writer, and a link to a device that never ends.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(load(), "");
  EXPECT_EQ(fs::status(file_).type(), fs::file_type::fifo);
  fs::remove(file_);
  fs::create_symlink("/dev/zero", file_);
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(fs::is_symlink(file_));
}
#endif

TEST_F(InstallId, FailuresAnswerEmptyAndWriteNothing) {
  EXPECT_EQ(load_or_create_install_id(app_, RandomSource(failing_random)), "");
  EXPECT_FALSE(fs::exists(app_));

  // A folder that cannot be made; the next call tries again.
  write_file(dir_ / "file", "x");
  EXPECT_EQ(load_or_create_install_id(dir_ / "file" / "app", random_), "");
  fs::remove(dir_ / "file");
  EXPECT_TRUE(is_install_id(load_or_create_install_id(dir_ / "file" / "app", random_)));
  EXPECT_EQ(load_or_create_install_id(fs::path(), random_), "");
}

}  // namespace
}  // namespace vk::app
