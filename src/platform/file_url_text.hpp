#pragma once
// The path part of a file URL, shared by the back ends of `file_url`. Pure
// functions, thread-safe.
#include <string>
#include <string_view>

namespace vk::platform {

// Appends `bytes` (a path's, "/" as its separator: UTF-8 on Windows, as they
// are on Linux) to `out` with every byte outside the unreserved set (ASCII letters, digits, "-",
// ".", "_",
// "~") and "/" written as "%XX", upper-case hex. No byte is left that could
// start a query or fragment or end the path.
void append_url_path_bytes(std::string& out, std::string_view bytes);

}  // namespace vk::platform
