#pragma once
// The project's error-as-value type. tl::expected stands in for std::expected,
// which libstdc++ 12 offers only under C++23 and clang 14 cannot compile.
#include <tl/expected.hpp>

namespace vk {

template <class T, class E>
using Expected = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace vk
