// GoogleTest prints an expected value by what it holds ("value ..." or
// "error ...") instead of its raw bytes, so a failed comparison of answers
// says which answer came.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

#include "common/expected.hpp"

namespace tl {

template <class T, class E>
void PrintTo(const expected<T, E>& result, std::ostream* out) {
  if (!result) {
    *out << "error " << ::testing::PrintToString(result.error());
  } else if constexpr (std::is_void_v<T>) {
    *out << "value (none)";
  } else {
    *out << "value " << ::testing::PrintToString(*result);
  }
}

}  // namespace tl
