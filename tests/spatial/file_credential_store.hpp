#pragma once
// A credential store kept in one file, for tests whose processes must find
// what an earlier process saved: the spatial repository's root key across a
// crash. A kill leaves the whole value or none (written beside, synced,
// renamed). One entry: whatever service and account are named.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/file_system.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial::testing {

class FileCredentialStore final : public platform::CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  Expected<std::optional<SecretBytes>, platform::CredentialFailure> read(
      std::string_view /*service*/, std::string_view /*account*/) override {
    if (!std::filesystem::exists(file_)) return std::optional<SecretBytes>();
    const std::string bytes = vk::testing::read_file(file_);
    return std::optional<SecretBytes>(SecretBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }

  Expected<void, platform::CredentialFailure> write(std::string_view /*service*/,
                                                    std::string_view /*account*/,
                                                    std::span<const std::uint8_t> value) override {
    std::filesystem::path staged = file_;
    staged += ".new";
    const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
    if (!platform::write_file_synced(staged, bytes, platform::FileCreation::Replace) ||
        !platform::rename_entry(staged, file_))
      return unexpected(platform::CredentialFailure{});
    return {};
  }

  Expected<platform::CredentialDeleted, platform::CredentialFailure> remove(
      std::string_view /*service*/, std::string_view /*account*/) override {
    return unexpected(platform::CredentialFailure{});
  }

 private:
  std::filesystem::path file_;
};

}  // namespace vk::spatial::testing
