// Files written in pieces, and who owns an entry.
#include "platform/output_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_owner.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using vk::testing::TempDir;

// Checks that output files take their content in pieces and that ownership of an entry is reported
// correctly. Each test works in its own temporary directory: one writes a list of pieces through a
// created file, syncs and closes it, then compares the whole content, and another tries exclusive
// creation where it must fail. The ownership test asks about entries it has just made, a missing
// one and the root folder.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(OutputFile, WritesPiecesInOrderAndSyncs) {
  const TempDir dir;
  std::string large(300'000, '\0');
  // The values step by 7 modulo 256, so all 256 byte values occur before the pattern repeats, zero
  // bytes and line ends among them.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const std::vector<std::string> pieces = {"head ", "", large, " tail"};
  for (const auto creation : {FileCreation::Exclusive, FileCreation::Replace}) {
    const auto path = dir / (creation == FileCreation::Exclusive ? "new" : "replaced");
    // Only the Replace pass opens this entry; the Exclusive pass needs "new" to be absent.
    vk::testing::write_file(dir / "replaced", "an earlier, longer content than the first piece");
    auto file = create_output_file(path, creation);
    ASSERT_TRUE(file);
    for (const auto& piece : pieces) ASSERT_TRUE(file->write_all(bytes_of(piece)));
    ASSERT_TRUE(file->sync_and_close());
    EXPECT_EQ(vk::testing::read_file(path), "head " + large + " tail");
  }
}

TEST(OutputFile, ExclusiveRefusesAnyEntryThereALinkIncluded) {
  const TempDir dir;
  vk::testing::write_file(dir / "taken", "kept");
  const auto refused = create_output_file(dir / "taken", FileCreation::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(vk::testing::read_file(dir / "taken"), "kept");
  EXPECT_FALSE(create_output_file(dir / "missing/below", FileCreation::Exclusive));

  // The target is never created, so the link dangles: an open that followed it would succeed and
  // create "target".
  if (!vk::testing::make_link(dir / "target", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  const auto through_link = create_output_file(dir / "link", FileCreation::Exclusive);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), std::errc::file_exists);
  EXPECT_TRUE(entry_missing(dir / "target"));
}

TEST(FileOwner, OwnEntriesAreOursAndMissingOnesAreNot) {
  const TempDir dir;
  vk::testing::write_file(dir / "file", "");
  EXPECT_TRUE(entry_owned_by_current_user(dir / "file"));
  EXPECT_TRUE(entry_owned_by_current_user(dir.path()));
#ifndef _WIN32
  EXPECT_FALSE(entry_owned_by_current_user(dir / "missing"));
  // The root folder is root's.
  if (::geteuid() != 0) {
    // Skipped for root, who does own this folder.
    EXPECT_FALSE(entry_owned_by_current_user("/"));
  }
#endif
}

}  // namespace
}  // namespace vk::platform
