#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using vk::testing::TempDir;

TEST(ReadOnlyFile, ReadsInPiecesToTheEnd) {
  TempDir dir;
  std::string bytes(10'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  vk::testing::write_file(dir / "file", bytes);
  std::filesystem::create_symlink(dir / "file", dir / "link");

  for (const char* name : {"file", "link"}) {
    auto file = open_file_for_reading(dir / name);
    ASSERT_TRUE(file.has_value()) << name;
    std::array<std::uint8_t, 4096> buffer{};
    std::string read;
    for (;;) {
      auto n = file->read_some(buffer);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      read.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(read, bytes) << name;
  }
}

TEST(ReadOnlyFile, FailsForAMissingFileAndAFolder) {
  TempDir dir;
  EXPECT_FALSE(open_file_for_reading(dir / "absent").has_value());
  auto folder = open_file_for_reading(dir.path());
  ASSERT_TRUE(folder.has_value());
  std::array<std::uint8_t, 16> buffer{};
  const auto n = folder->read_some(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), std::make_error_code(std::errc::is_a_directory));
}

}  // namespace
}  // namespace vk::platform
