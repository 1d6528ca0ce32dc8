/*
 * Turns integers and finite doubles into decimal text inside a fixed NumberText buffer. A double
 * is first reduced to its shortest digits and decimal exponent, and that exponent then chooses
 * between fixed and exponential layout. The canonical and compact forms share both layouts and
 * part only on zero and on the exponents -6 and 16 to 20. The sign is written separately, because
 * the digit conversion works on the magnitude.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/fatal.hpp"

namespace vk::json::detail {
namespace {

// The shortest significand d1..dk (no trailing zeros) that reads back as the
// double, and its decimal exponent e: the magnitude is d1.d2..dk x 10^e.
struct Shortest {
  // Not NUL-terminated, so reads go by `count`; 17 significant digits are enough to round-trip a
  // double.
  char digits[17];
  int count = 0;
  int exponent = 0;
};

// std::to_chars without a precision yields the shortest round-trip text, and
// among equally short ones the nearest to the exact value.
Shortest shortest_of(double magnitude) {
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  check_invariant(ec == std::errc(), "shortest double conversion failed");
  Shortest s;
  const char* p = buffer;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    check_invariant(s.count < 17, "shortest double has more than 17 digits");
    s.digits[s.count++] = *p;
  }
  // Infinity and NaN have no 'e' in their text and trip this check, hence the finite precondition.
  check_invariant(p != end, "shortest double lacks an exponent");
  ++p;
  // std::from_chars accepts a minus sign but no plus.
  if (*p == '+') ++p;
  const auto parsed = std::from_chars(p, end, s.exponent);
  check_invariant(parsed.ec == std::errc() && parsed.ptr == end, "shortest double exponent");
  while (s.count > 1 && s.digits[s.count - 1] == '0') --s.count;
  return s;
}

void append_zeros(NumberText& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

// -5 <= e <= 15.
void append_fixed(NumberText& out, const Shortest& s) {
  const int k = s.count;
  const int e = s.exponent;
  if (e < 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and e is -4, so three zeros follow the point.
    append_zeros(out, -e - 1);
    out.append(s.digits, static_cast<std::size_t>(k));
  } else if (e < k - 1) {
    // 1234.5 has e = 3 and k = 5: four digits before the point, one after.
    out.append(s.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(s.digits + e + 1, static_cast<std::size_t>(k - e - 1));
  } else {
    out.append(s.digits, static_cast<std::size_t>(k));
    // 1200.0 has the digits "12" and e = 3, so two zeros come before the ".0".
    append_zeros(out, e + 1 - k);
    out += ".0";
  }
}

void append_exponential(NumberText& out, const Shortest& s) {
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  out += 'e';
  out += s.exponent < 0 ? '-' : '+';
  out +=
      unsigned_text(static_cast<std::uint64_t>(s.exponent < 0 ? -s.exponent : s.exponent)).view();
}

}  // namespace

NumberText& NumberText::operator+=(char c) { return append(1, c); }

NumberText& NumberText::append(const char* text, std::size_t size) {
  // Subtracting from the capacity, which `size_` never exceeds, keeps a huge `size` from wrapping
  // the comparison.
  check_invariant(size <= kCapacity - size_, "number text longer than its buffer");
  for (std::size_t i = 0; i < size; ++i) chars_[size_ + i] = text[i];
  size_ += size;
  return *this;
}

NumberText& NumberText::append(std::size_t count, char c) {
  check_invariant(count <= kCapacity - size_, "number text longer than its buffer");
  for (std::size_t i = 0; i < count; ++i) chars_[size_ + i] = c;
  size_ += count;
  return *this;
}

NumberText unsigned_text(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  NumberText out;
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
  return out;
}

NumberText signed_text(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  NumberText out;
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
  return out;
}

NumberText canonical_double_text(double value) {
  NumberText out;
  // Also true for -0.0, so both zeros come out as "0".
  if (value == 0.0) {
    out += '0';
    return out;
  }
  if (value < 0) out += '-';
  const Shortest s = shortest_of(std::fabs(value));
  const int e = s.exponent;
  if (e >= -5 && e <= 15) {
    append_fixed(out, s);
  } else if (e == -6) {
    out += "0.00000";
    out.append(s.digits, static_cast<std::size_t>(s.count));
  } else if (e >= 16 && e <= 20) {
    // There are at most 17 digits and e is at least 16, so none falls after the point: 1e16
    // becomes "1" and sixteen zeros, without ".0".
    out.append(s.digits, static_cast<std::size_t>(s.count));
    append_zeros(out, e + 1 - s.count);
  } else {
    append_exponential(out, s);
  }
  return out;
}

NumberText compact_double_text(double value) {
  NumberText out;
  // signbit rather than `value < 0`, since -0.0 is not less than zero and must keep its sign.
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return out;
  }
  const Shortest s = shortest_of(std::fabs(value));
  if (s.exponent >= -5 && s.exponent <= 15) {
    append_fixed(out, s);
  } else {
    append_exponential(out, s);
  }
  return out;
}

}  // namespace vk::json::detail
