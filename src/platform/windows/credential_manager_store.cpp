/*
 * Stores, reads and deletes secrets as generic credentials in the Windows Credential Manager. Each
 * operation first turns the UTF-8 service and account into one wide target name, so a secret is
 * found again only under the same pair. A missing entry is a normal answer, kept apart from
 * failure; every other error becomes a CredentialFailure without the system's code.
 */
#include "platform/windows/credential_manager_store.hpp"

#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/system_credential_store.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {
namespace {

struct Names {
  std::wstring target;
  std::wstring user;
};

// Joins account first, then service: service "app" and account "alice" give the target "alice.app"
// and the user "alice". Nothing is returned when either text cannot be widened.
std::optional<Names> names_of(std::string_view service, std::string_view account) {
  auto wide_service = windows::widen(service);
  auto wide_account = windows::widen(account);
  if (!wide_service || !wide_account) return std::nullopt;
  return Names{*wide_account + L"." + *wide_service, *wide_account};
}

// Frees what CredReadW handed out, its blob wiped first.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const noexcept {
    if (credential->CredentialBlob != nullptr)
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
  }
};

}  // namespace

// The Credential Manager's own limit on a blob: five 512-byte blocks. Spelled
// out because mingw-w64's wincred.h still gives CRED_MAX_CREDENTIAL_BLOB_SIZE
// its old value, 512.
constexpr std::size_t kCredentialManagerBlobLimit = 5 * 512;
// Stops the build if the shared default drifts from this limit; a larger default would be silently
// clamped below.
static_assert(kCredentialManagerBlobLimit == kDefaultCredentialSizeLimit);

// A caller can only lower the limit: 1000 stays 1000, while 4000 becomes 2560.
CredentialManagerStore::CredentialManagerStore(std::size_t size_limit) noexcept
    : size_limit_(std::min(size_limit, kCredentialManagerBlobLimit)) {}

Expected<std::optional<SecretBytes>, CredentialFailure> CredentialManagerStore::read(
    std::string_view service, std::string_view account) {
  const auto names = names_of(service, account);
  if (!names) return unexpected(CredentialFailure{});
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(names->target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::optional<SecretBytes>();
    return unexpected(CredentialFailure{});
  }
  // Owns the system's buffer from here, so it is wiped and freed once SecretBytes has been built
  // from it.
  const std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
  return std::optional<SecretBytes>(SecretBytes(
      std::span<const std::uint8_t>(credential->CredentialBlob, credential->CredentialBlobSize)));
}

Expected<void, CredentialFailure> CredentialManagerStore::write(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> value) {
  // Checked before any system call; it also keeps the narrowing to DWORD below lossless.
  if (value.size() > size_limit_) return unexpected(CredentialFailure{});
  auto names = names_of(service, account);
  if (!names) return unexpected(CredentialFailure{});
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // These point into `names`, which must outlive the CredWriteW call.
  credential.TargetName = names->target.data();
  credential.UserName = names->user.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  // The API takes a non-const pointer but only reads the blob.
  credential.CredentialBlob = const_cast<std::uint8_t*>(value.data());
  // An existing credential with the same target and type is replaced.
  if (!CredWriteW(&credential, 0)) return unexpected(CredentialFailure{});
  return {};
}

Expected<CredentialDeleted, CredentialFailure> CredentialManagerStore::remove(
    std::string_view service, std::string_view account) {
  const auto names = names_of(service, account);
  if (!names) return unexpected(CredentialFailure{});
  if (CredDeleteW(names->target.c_str(), CRED_TYPE_GENERIC, 0)) return CredentialDeleted::Deleted;
  // Deleting what is not there counts as success, reported as Missing.
  if (GetLastError() == ERROR_NOT_FOUND) return CredentialDeleted::Missing;
  return unexpected(CredentialFailure{});
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace vk::platform
