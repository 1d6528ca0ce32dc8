#pragma once
// Random JSON trees and texts for property tests. Everything comes from one
// seeded std::mt19937_64 and no library distribution, so a seed gives the same
// values with every compiler and library; a failing case names its seed.
//
// Trees lean on what writers and readers get wrong: numbers at the edges of
// their forms (-0.0, 1e-7, 1e16, 2^53 + 1, 2^64 - 1, -2^63, subnormals,
// integral doubles), texts with quotation marks, reverse solidi, control
// characters, U+2028, astral characters and NUL, keys whose byte order and
// UTF-16 order differ, and nesting far deeper than any fixture.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace vk::testing {

class RandomJson {
 public:
  struct Options {
    // Deepest nesting of arrays and objects below the root (the root counts 1).
    std::size_t max_depth = 8;
    // Chance in 1000 that a container is a deep chain of single-child
    // containers instead of a bushy one: half of them any length up to
    // max_chain, half ending within a few levels of `chain_edge` (a reader's
    // depth limit, where off-by-one faults live).
    std::uint32_t deep_chain_permille = 20;
    std::size_t max_chain = 100;
    std::size_t chain_edge = 128;
    // Chance in 1000 that a text is not well-formed UTF-8 (stray
    // continuation, overlong form, encoded surrogate, truncated sequence).
    std::uint32_t ill_formed_permille = 0;
  };

  explicit RandomJson(std::uint64_t seed) : rng_(seed) {}
  RandomJson(std::uint64_t seed, Options options) : rng_(seed), options_(options) {}

  // A random tree; the root is an object or array two times in three.
  json::Value tree() { return below(3) == 0 ? scalar() : container(1); }

  // A random number of any form.
  json::Value number() {
    switch (below(3)) {
      case 0: {
        static constexpr std::array<std::uint64_t, 9> kEdges{0,
                                                             1,
                                                             9,
                                                             10,
                                                             9007199254740992ULL,
                                                             9007199254740993ULL,
                                                             9223372036854775807ULL,
                                                             9223372036854775808ULL,
                                                             18446744073709551615ULL};
        return json::Value(chance(500) ? kEdges[below(kEdges.size())] : rng_() >> below(64));
      }
      case 1: {
        static constexpr std::array<std::int64_t, 5> kEdges{
            -1, -9, -9007199254740993LL, -9223372036854775807LL - 1, -9223372036854775807LL};
        const std::int64_t drawn = chance(500)
                                       ? kEdges[below(kEdges.size())]
                                       : -static_cast<std::int64_t>((rng_() >> 1) >> below(63)) - 1;
        return json::Value(drawn);
      }
      default:
        return json::Value(finite_double());
    }
  }

  // A random text; well-formed UTF-8 unless the options ask otherwise.
  std::string text() {
    std::string out;
    const std::size_t length = below(4) == 0 ? below(40) : below(8);
    for (std::size_t i = 0; i < length; ++i) append_character(out);
    if (chance(options_.ill_formed_permille)) {
      static constexpr std::array<std::string_view, 6> kIllFormed{
          "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"};
      out.insert(below(out.size() + 1), kIllFormed[below(kIllFormed.size())]);
    }
    return out;
  }

  // A JSON text of `value` in a random form that reads back as `value`:
  // white space anywhere between tokens, members in any order, characters
  // escaped or not (\u escapes, surrogate pairs, "\/"), numbers in other
  // spellings ("1E2", "-0", "0.5e0"). Texts must be well-formed UTF-8.
  std::string loose_text(const json::Value& value) {
    std::string out;
    space(out);
    write_loose(out, value);
    space(out);
    return out;
  }

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(std::uint32_t permille) { return below(1000) < permille; }

 private:
  json::Value value(std::size_t depth) {
    if (depth < options_.max_depth && below(3) == 0) return container(depth);
    return scalar();
  }

  json::Value container(std::size_t depth) {
    if (chance(options_.deep_chain_permille)) return chain(depth);
    if (below(2) == 0) {
      json::Value array = json::Value::array();
      const std::size_t count = below(6);
      for (std::size_t i = 0; i < count; ++i) array.push_back(value(depth + 1));
      return array;
    }
    json::Value object = json::Value::object();
    const std::size_t count = below(6);
    for (std::size_t i = 0; i < count; ++i) object[key()] = value(depth + 1);
    return object;
  }

  // Single-child containers down to a random depth.
  json::Value chain(std::size_t depth) {
    std::size_t length = 1 + below(options_.max_chain);
    if (below(2) == 0 && options_.chain_edge > depth + 4) {
      length = options_.chain_edge - depth - 4 + below(9);  // total depth edge - 3 .. edge + 5
    }
    json::Value inner = scalar();
    for (std::size_t i = 0; i < length; ++i) {
      json::Value outer =
          below(2) == 0 ? json::Value::array({std::move(inner)}) : json::Value::object();
      if (outer.is_object()) outer[key()] = std::move(inner);
      inner = std::move(outer);
    }
    return inner;
  }

  json::Value scalar() {
    switch (below(6)) {
      case 0:
        return json::Value(nullptr);
      case 1:
        return json::Value(below(2) == 0);
      case 2:
      case 3:
        return number();
      default:
        return json::Value(text());
    }
  }

  std::string key() {
    // Keys that sort differently by bytes and by UTF-16 units, and the empty key.
    static constexpr std::array<std::string_view, 6> kKeys{
        "", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", "a", "A", "\xC3\xA9"};
    return chance(300) ? std::string(kKeys[below(kKeys.size())]) : text();
  }

  double finite_double() {
    static constexpr std::array<double, 18> kEdges{0.0,
                                                   -0.0,
                                                   0.1,
                                                   0.00001,
                                                   0.000001,
                                                   1e-7,
                                                   1e15,
                                                   1e16,
                                                   1e21,
                                                   2.0,
                                                   100.0,
                                                   -1.5e-7,
                                                   4.9406564584124654e-324,
                                                   2.2250738585072014e-308,
                                                   1.7976931348623157e308,
                                                   9007199254740993.0,
                                                   123456789012345680.0,
                                                   -0.3};
    if (chance(500)) return kEdges[below(kEdges.size())];
    while (true) {
      const double d = std::bit_cast<double>(rng_());
      if (std::isfinite(d)) return d;
    }
  }

  void append_character(std::string& out) {
    static constexpr std::array<std::string_view, 14> kSpecial{"\"",
                                                               "\\",
                                                               "/",
                                                               "\b",
                                                               "\f",
                                                               "\n",
                                                               "\r",
                                                               "\t",
                                                               std::string_view("\0", 1),
                                                               "\x1F",
                                                               "\x7F",
                                                               "\xE2\x80\xA8",
                                                               "\xF0\x9F\x98\x80",
                                                               "\xF4\x8F\xBF\xBF"};
    switch (below(5)) {
      case 0:
        out += kSpecial[below(kSpecial.size())];
        return;
      case 1: {
        // Any scalar value but the surrogates.
        char32_t cp = static_cast<char32_t>(below(0x110000));
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
        append_utf8(out, cp);
        return;
      }
      default:
        out += static_cast<char>(0x20 + below(0x5F));
    }
  }

  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void space(std::string& out) {
    static constexpr std::array<char, 4> kSpace{' ', '\t', '\n', '\r'};
    if (below(3) != 0) return;
    const std::size_t count = 1 + below(3);
    for (std::size_t i = 0; i < count; ++i) out += kSpace[below(kSpace.size())];
  }

  void write_loose(std::string& out, const json::Value& value) {
    switch (value.type()) {
      case json::Value::value_t::null:
        out += "null";
        return;
      case json::Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
      case json::Value::value_t::number_unsigned:
      case json::Value::value_t::number_integer:
        write_integer(out, value);
        return;
      case json::Value::value_t::number_float:
        write_double(out, value.get<double>());
        return;
      case json::Value::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        return;
      case json::Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const json::Value& element : value) {
          if (!first) out += ',';
          first = false;
          space(out);
          write_loose(out, element);
          space(out);
        }
        out += ']';
        return;
      }
      case json::Value::value_t::object: {
        std::vector<std::pair<const std::string*, const json::Value*>> members;
        for (const auto& [key, member] : value.items()) members.emplace_back(&key, &member);
        for (std::size_t i = members.size(); i > 1; --i)
          std::swap(members[i - 1], members[below(i)]);
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out += ',';
          first = false;
          space(out);
          write_string(out, *key);
          space(out);
          out += ':';
          space(out);
          write_loose(out, *member);
          space(out);
        }
        out += '}';
        return;
      }
      default:
        return;
    }
  }

  void write_integer(std::string& out, const json::Value& value) {
    const std::string digits = value.dump();
    if (digits == "0" && chance(300)) {
      out += "-0";  // reads as the integer 0
      return;
    }
    out += digits;
  }

  void write_double(std::string& out, double d) {
    char buffer[64];
    switch (below(3)) {
      case 0: {
        // Shortest digits, always with an exponent so they stay a double.
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
        std::string text(buffer, end);
        if (below(2) == 0) {
          for (char& c : text) {
            if (c == 'e') c = 'E';
          }
        }
        out += text;
        return;
      }
      case 1: {
        // Seventeen significant digits: a longer spelling of the same double.
        const int written = std::snprintf(buffer, sizeof buffer, "%.16e", d);
        out.append(buffer, static_cast<std::size_t>(written));
        return;
      }
      default: {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
        std::string text(buffer, end);
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        out += text;
        return;
      }
    }
  }

  void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto lead = static_cast<unsigned char>(text[pos]);
      const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string_view character = text.substr(pos, size);
      pos += size;
      const char32_t cp = decode(character);
      const bool must_escape = cp == '"' || cp == '\\' || cp < 0x20;
      if (!must_escape && below(5) != 0) {
        if (cp == '/' && below(2) == 0) {
          out += "\\/";
        } else {
          out += character;
        }
        continue;
      }
      if (cp < 0x10000) {
        if (cp == '\n' && below(2) == 0) {
          out += "\\n";
          continue;
        }
        if (cp == '"' && below(2) == 0) {
          out += "\\\"";
          continue;
        }
        if (cp == '\\' && below(2) == 0) {
          out += "\\\\";
          continue;
        }
        append_u_escape(out, static_cast<std::uint16_t>(cp), kHex);
      } else {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)), kHex);
        append_u_escape(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), kHex);
      }
    }
    out += '"';
  }

  void append_u_escape(std::string& out, std::uint16_t unit, const char* hex) {
    // Upper- or lower-case hex digits: both read.
    const bool upper = below(2) == 0;
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      char digit = hex[(unit >> shift) & 0xF];
      if (upper && digit >= 'a') digit = static_cast<char>(digit - 'a' + 'A');
      out += digit;
    }
  }

  static char32_t decode(std::string_view c) {
    const auto b = [&](std::size_t i) {
      return static_cast<char32_t>(static_cast<unsigned char>(c[i]));
    };
    switch (c.size()) {
      case 1:
        return b(0);
      case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
  }

  std::mt19937_64 rng_;
  Options options_;
};

}  // namespace vk::testing
