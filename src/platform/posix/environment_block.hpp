#pragma once
// The environment handed to a child process, built without touching this
// process's own: never setenv() to prepare a child, since other threads read
// the environment at any time.
#include <span>
#include <string_view>
#include <vector>

#include "common/secret_bytes.hpp"

namespace vk::platform {

struct EnvironmentVariable {
  std::string_view name;
  std::string_view value;
};

// A "NAME=value" array ending in a null pointer, ready for execve() and
// posix_spawn(). Every entry is one buffer that is wiped when the block goes
// away, since a child's variables may carry secrets. Move-only.
class EnvironmentBlock {
 public:
  // This process's environment, in its own order, without the entries whose
  // names `overrides` sets, followed by `overrides` in their order. Entries of
  // `environ` without "=" are kept as they are. The caller validates names
  // (non-empty, no "=" or NUL) and values (no NUL); a later override of the
  // same name wins over an earlier one. Reads `environ` once; that is safe as
  // long as nothing in the process calls setenv(), putenv() or unsetenv().
  static EnvironmentBlock inherit_with(std::span<const EnvironmentVariable> overrides);

  EnvironmentBlock(EnvironmentBlock&&) noexcept = default;
  EnvironmentBlock& operator=(EnvironmentBlock&&) noexcept = default;
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  // Valid while the block lives; the pointers never change after building.
  [[nodiscard]] char* const* envp() const noexcept { return pointers_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return pointers_.size() - 1; }

 private:
  EnvironmentBlock() = default;

  SecretBytes storage_;
  std::vector<char*> pointers_;
};

}  // namespace vk::platform
