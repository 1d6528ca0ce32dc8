// The user's folders as the system names them; one source for both platforms.
#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace vk::platform {
namespace {

TEST(KnownFolders, ResolveToTwoDistinctAbsoluteFolders) {
  auto app_data = roaming_app_data_folder();
  auto documents = documents_folder();
  ASSERT_TRUE(app_data) << app_data.error();
  ASSERT_TRUE(documents) << documents.error();
  EXPECT_TRUE(app_data->is_absolute()) << app_data->string();
  EXPECT_TRUE(documents->is_absolute()) << documents->string();
  EXPECT_NE(*app_data, *documents);
  // Looked up afresh each time, and the same each time.
  EXPECT_EQ(*roaming_app_data_folder(), *app_data);
  EXPECT_EQ(*documents_folder(), *documents);
}

}  // namespace
}  // namespace vk::platform
