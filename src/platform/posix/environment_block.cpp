/*
 * Builds a child's environment in two passes: the first picks the inherited entries that no
 * override names and adds up the bytes needed, the second appends the entries, each with its NUL,
 * to one buffer. Entries are noted as offsets while the buffer fills and become pointers only at
 * the end, into storage that the returned block owns.
 */
#include "platform/posix/environment_block.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

namespace vk::platform {
namespace {

// An entry without "=" is its own name, so an override of that name drops it too.
std::string_view name_of(std::string_view entry) {
  const auto equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

EnvironmentBlock EnvironmentBlock::inherit_with(std::span<const EnvironmentVariable> overrides) {
  // The last override of a name wins; earlier ones of the same name are skipped.
  auto overridden_later = [&](std::size_t index) {
    for (std::size_t j = index + 1; j < overrides.size(); ++j) {
      if (overrides[j].name == overrides[index].name) return true;
    }
    return false;
  };
  auto is_overridden = [&](std::string_view name) {
    for (const auto& variable : overrides) {
      if (variable.name == name) return true;
    }
    return false;
  };

  std::vector<std::string_view> inherited;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!is_overridden(name_of(text))) inherited.push_back(text);
  }

  // One reservation up front: the storage never moves, so the pointers stay
  // valid and no unwiped copy is left behind by growth.
  std::size_t total = 0;
  for (const auto text : inherited) total += text.size() + 1;
  // The 2 is for "=" and the NUL: PATH and /bin take 4 + 4 + 2 = 10 bytes. Skipped duplicates are
  // counted as well, so the total can be too high but not too low.
  for (const auto& variable : overrides) total += variable.name.size() + variable.value.size() + 2;

  EnvironmentBlock block;
  block.storage_.reserve(total);
  std::vector<std::size_t> offsets;
  auto add = [&](std::string_view name, std::string_view rest, bool with_equals) {
    offsets.push_back(block.storage_.size());
    block.storage_.append(name);
    if (with_equals) block.storage_.append(std::string_view("="));
    block.storage_.append(rest);
    // The length is given because a view made from plain "\0" would be empty.
    block.storage_.append(std::string_view("\0", 1));
  };
  for (const auto text : inherited) add(text, {}, false);
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    if (!overridden_later(i)) add(overrides[i].name, overrides[i].value, true);
  }

  block.pointers_.reserve(offsets.size() + 1);
  for (const auto offset : offsets) {
    block.pointers_.push_back(reinterpret_cast<char*>(block.storage_.data() + offset));
  }
  block.pointers_.push_back(nullptr);
  return block;
}

}  // namespace vk::platform
