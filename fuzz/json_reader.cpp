// Fuzz entry: the strict JSON reader, the compact and canonical writers and
// the scan for a top-level member's text.
// Properties:
//  - what the reader refuses, it refuses without crashing (at any depth), and
//    the stored-text reader refuses it too;
//  - an accepted value is written by both writers; the compact text reads
//    back as an equal value (same number forms) and is a fixed point; the
//    canonical text reads back as the same value (a double written as an
//    integer, such as 1e16 or -0.0, reads back as that integer) and is a
//    fixed point; the stored-text reader, when it answers, gives the compact
//    text;
//  - the stricter duplicate-key readers accept only what the reader accepts,
//    with the same value; the digest exists exactly when no forbidden key does;
//  - every top-level member's text, as the scan finds it, reads as the member.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "json/scan.hpp"
#include "json/text_rules.hpp"

namespace {

using vk::json::NumberForm;
using vk::json::Value;

// `reread` is `original` read back from its canonical text.
bool same_after_canonical(const Value& original, const Value& reread) {
  if (original.is_number() && reread.is_number()) {
    const NumberForm form = vk::json::number_form(original);
    const NumberForm back = vk::json::number_form(reread);
    if (form == back) return vk::json::json_values_equal(original, reread);
    // An integral double is written without ".0" from 1e16 up, and -0.0 as 0.
    if (form != NumberForm::Double) return false;
    const double d = original.get<double>();
    const double magnitude = std::fabs(d);
    if (d != std::trunc(d) || (magnitude < 1e16 && d != 0.0)) return false;
    return back == NumberForm::Unsigned ? static_cast<double>(reread.get<std::uint64_t>()) == d
                                        : static_cast<double>(reread.get<std::int64_t>()) == d;
  }
  if (original.type() != reread.type()) return false;
  if (original.is_array()) {
    if (original.size() != reread.size()) return false;
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (!same_after_canonical(original[i], reread[i])) return false;
    }
    return true;
  }
  if (original.is_object()) {
    if (original.size() != reread.size()) return false;
    for (auto a = original.begin(), b = reread.begin(); a != original.end(); ++a, ++b) {
      if (a.key() != b.key() || !same_after_canonical(*a, *b)) return false;
    }
    return true;
  }
  return vk::json::json_values_equal(original, reread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto value = vk::json::read_json(text);
  vk::json::ReadOptions strict;
  strict.reject_duplicate_keys = true;
  const auto strict_value = vk::json::read_json(text, strict);
  vk::json::ReadOptions strict_top;
  strict_top.reject_duplicate_top_level_keys = true;
  const auto strict_top_value = vk::json::read_json(text, strict_top);
  const auto stored = vk::json::stored_json_compact_text(text);
  if (!value) {
    VK_FUZZ_CHECK(!strict_value && !strict_top_value && !stored);
    return 0;
  }
  VK_FUZZ_CHECK(vk::json::json_values_equal(*value, *value));
  if (strict_value) VK_FUZZ_CHECK(vk::json::json_values_equal(*strict_value, *value));
  if (strict_top_value) VK_FUZZ_CHECK(vk::json::json_values_equal(*strict_top_value, *value));
  if (strict_value) VK_FUZZ_CHECK(strict_top_value.has_value());

  const auto compact = vk::json::to_compact_json(*value);
  VK_FUZZ_CHECK(compact.has_value());
  const auto size_measured = vk::json::compact_json_size(*value);
  VK_FUZZ_CHECK(size_measured && *size_measured == compact->size());
  const auto compact_reread = vk::json::read_json(*compact);
  VK_FUZZ_CHECK(compact_reread.has_value());
  VK_FUZZ_CHECK(vk::json::json_values_equal(*value, *compact_reread));
  const auto compact_again = vk::json::to_compact_json(*compact_reread);
  VK_FUZZ_CHECK(compact_again && *compact_again == *compact);
  VK_FUZZ_CHECK(vk::json::stored_json_compact_text(*compact) == *compact);
  if (stored) VK_FUZZ_CHECK(*stored == *compact);

  const auto canonical = vk::json::to_canonical_json(*value);
  VK_FUZZ_CHECK(canonical.has_value());
  const auto canonical_reread = vk::json::read_json(*canonical);
  VK_FUZZ_CHECK(canonical_reread.has_value());
  VK_FUZZ_CHECK(same_after_canonical(*value, *canonical_reread));
  const auto canonical_again = vk::json::to_canonical_json(*canonical_reread);
  VK_FUZZ_CHECK(canonical_again && *canonical_again == *canonical);
  const auto digest = vk::json::canonical_sha256_hex(*value);
  VK_FUZZ_CHECK(digest.has_value() == vk::check_forbidden_keys(*value).has_value());
  if (digest) VK_FUZZ_CHECK(vk::is_lower_hex_digest(*digest));

  if (value->is_object()) {
    std::size_t checked = 0;
    for (const auto& [key, member] : value->items()) {
      if (++checked > 32) break;
      const auto member_text = vk::json::top_level_member_text(text, key);
      VK_FUZZ_CHECK(member_text.has_value());
      const auto member_value = vk::json::read_json(*member_text);
      VK_FUZZ_CHECK(member_value && vk::json::json_values_equal(*member_value, member));
    }
    if (!value->contains("id")) VK_FUZZ_CHECK(!vk::json::top_level_member_text(text, "id"));
  }
  return 0;
}
