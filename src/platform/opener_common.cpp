// What both desktop openers and the recording one share: the check of a file
// to open, and failures in words.
#include <cerrno>
#include <system_error>

#include "platform/opener.hpp"

namespace vk::platform {
namespace {

// A number of the C library's own is described by the text for it; any
// other keeps its category's text, which the number alone would lose.
OpenFailure failure_from(const std::error_code& error) {
  if (error.category() == std::generic_category()) return OpenFailure{error.value()};
  return OpenFailure{error.value(), error.message()};
}

}  // namespace

std::string describe(const OpenFailure& failure) {
  if (!failure.reason.empty()) return failure.reason;
  return std::generic_category().message(failure.error);
}

Expected<std::filesystem::path, OpenFailure> openable_file(const std::filesystem::path& file) {
  const auto& text = file.native();
  using Char = std::filesystem::path::value_type;
  if (text.empty() || text.find(Char{}) != std::filesystem::path::string_type::npos) {
    return unexpected(OpenFailure{EINVAL, "the path is empty or holds a NUL"});
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return unexpected(failure_from(error));
  const auto status = std::filesystem::status(absolute, error);
  if (error) return unexpected(failure_from(error));
  if (std::filesystem::is_directory(status)) return unexpected(OpenFailure{EISDIR});
  if (!std::filesystem::is_regular_file(status)) {
    return unexpected(OpenFailure{EINVAL, "not a regular file"});
  }
  return absolute;
}

}  // namespace vk::platform
