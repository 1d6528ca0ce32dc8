/*
 * Exercises a credential store that keeps bytes under a service and account, a wrapper that gives
 * several users separate scopes in one such store, and file helpers run on a real temporary
 * folder. Reads give a two-layer result: the outer one fails when the store fails, the inner one
 * is empty when there is no entry.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/file_system.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "platform/scoped_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

TEST(InMemoryCredentialStore, ReadsWritesAndDeletesByServiceAndAccount) {
  InMemoryCredentialStore store;
  const std::array<std::uint8_t, 3> value{1, 2, 3};
  // The arrow looks past the outer result: a missing entry is a successful read without a value.
  EXPECT_FALSE(store.read("svc", "acct")->has_value());
  ASSERT_TRUE(store.write("svc", "acct", value));
  EXPECT_FALSE(store.read("svc", "other")->has_value());
  EXPECT_FALSE(store.read("other", "acct")->has_value());
  auto read = store.read("svc", "acct");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->size(), 3U);
  EXPECT_EQ((*read)->data()[2], 3);
  EXPECT_EQ(*store.remove("svc", "acct"), CredentialDeleted::Deleted);
  EXPECT_EQ(*store.remove("svc", "acct"), CredentialDeleted::Missing);
}

TEST(ScopedCredentialStore, EachScopeSeesOnlyItsOwnEntries) {
  auto shared = std::make_shared<InMemoryCredentialStore>();
  ScopedCredentialStore first(shared, "one");
  ScopedCredentialStore second(shared, "two");
  const std::array<std::uint8_t, 1> value{9};
  ASSERT_TRUE(first.write("svc", "acct", value));
  EXPECT_TRUE(first.read("svc", "acct")->has_value());
  EXPECT_FALSE(second.read("svc", "acct")->has_value());
  EXPECT_FALSE(shared->read("svc", "acct")->has_value());
  // The scope becomes part of the service name underneath, so "svc" in scope "one" is stored as
  // "svc#one".
  EXPECT_TRUE(shared->read("svc#one", "acct")->has_value());
  // This runs while the first scope's entry still exists, so Missing shows that the scopes are
  // separate.
  EXPECT_EQ(*second.remove("svc", "acct"), CredentialDeleted::Missing);
  EXPECT_EQ(*first.remove("svc", "acct"), CredentialDeleted::Deleted);
  // Failures of the store underneath come through as they are.
  shared->set_faults({.cannot_read = true});
  EXPECT_FALSE(first.read("svc", "acct"));
}

TEST(InMemoryCredentialStore, InjectedFaults) {
  InMemoryCredentialStore store;
  const std::array<std::uint8_t, 2> value{7, 8};
  ASSERT_TRUE(store.write("s", "a", value));

  store.set_faults({.cannot_read = true});
  EXPECT_FALSE(store.read("s", "a"));
  // Each call replaces the earlier faults: reads work again below.
  store.set_faults({.cannot_write = true});
  EXPECT_FALSE(store.write("s", "a", value));
  // The write fault covers removal too.
  EXPECT_FALSE(store.remove("s", "a"));
  store.set_faults({.wrong_length = true});
  EXPECT_EQ((*store.read("s", "a"))->size(), 3U);
  store.set_faults({});
  // The extra byte was only in the faulty read; the stored value kept its two bytes.
  EXPECT_EQ((*store.read("s", "a"))->size(), 2U);
}

TEST(FileSystem, ListsAndRemovesEntriesWithoutFollowingLinks) {
  vk::testing::TempDir dir;
  std::filesystem::create_directory(dir / "inside");
  vk::testing::write_file(dir / "target", "t");
  std::filesystem::create_symlink(dir / "target", dir / "inside" / "link");
  auto listed = list_directory(dir / "inside");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  ASSERT_TRUE(remove_entry((*listed)[0]));
  EXPECT_TRUE(std::filesystem::exists(dir / "target"));
  // The folder is empty by now, so its contents are not the reason for the refusal.
  EXPECT_FALSE(remove_entry(dir / "inside"));  // never a folder
  EXPECT_FALSE(list_directory(dir / "absent"));
  EXPECT_TRUE(make_directories(dir / "a" / "b"));
  EXPECT_FALSE(make_directories(dir / "target" / "below"));
  EXPECT_TRUE(exists_following_links(dir / "target"));
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(exists_following_links(dir / "dangling"));
}

}  // namespace
}  // namespace vk::platform
