// The Windows errors that callers tell apart must compare equal to the
// std::errc condition a Linux back end reports for the same failure.
#include "platform/windows/system_error.hpp"

#include <gtest/gtest.h>

namespace vk::platform::windows {
namespace {

TEST(WindowsSystemError, KnownErrorsMatchTheirPortableConditions) {
  struct Case {
    DWORD error;
    std::errc condition;
  };
  // Several Windows errors share one condition: file, path and directory errors all become
  // no_such_file_or_directory, so the resulting code no longer tells which one occurred.
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_DIRECTORY, std::errc::no_such_file_or_directory},
      {ERROR_FILE_EXISTS, std::errc::file_exists},
      {ERROR_ALREADY_EXISTS, std::errc::file_exists},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_BAD_EXE_FORMAT, std::errc::executable_format_error},
      {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
      {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    const std::error_code code = system_error(c.error);
    // Comparing with a std::errc goes through the category's equivalence rules, which is how
    // callers test a code.
    EXPECT_EQ(code, c.condition) << "Windows error " << c.error << " gave " << code.message();
    // Stricter than the line above: two error codes are equal only when value and category both
    // match, so the result must itself be a generic-category code.
    EXPECT_EQ(code, std::make_error_code(c.condition)) << "Windows error " << c.error;
  }
}

TEST(WindowsSystemError, OtherErrorsStayWindowsErrors) {
  // Sharing violation is not in the table above, so its number must come through unchanged under
  // the system category.
  const std::error_code code = system_error(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code.category(), std::system_category());
  EXPECT_EQ(code.value(), static_cast<int>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace vk::platform::windows
