#pragma once
// The secure key store: a few small secrets of the page, kept in the
// credential store under the service "com.velkor.orvane.desktop" (one entry
// per key, the key as its account, the value as UTF-16LE text), and only for
// the three keys of the allow-list. Earlier versions kept the same values in
// a plaintext file, "store.json" in ".state" of the document root (with a
// companion "store.json.tmp"); every command first moves allowed values out
// of it into the credential store and strips them from the file, which only
// ever shrinks.
//
// Every function below that takes a StoreState takes its lock itself, in the
// order the commands need: get and set check the key (and set the value)
// before taking it; delete takes it first. Each of their credential calls
// runs on the runtime's blocking pool, one at a time across the state, and is
// waited for until the credential store answers: at most the state's
// credential bound, which lies beyond the store's own time limit, so a
// failure they report is the store's own answer (or, past the store's limit,
// a call whose effect may still land). They block (files, the credential
// store; a minute or more at a keyring's unlock prompt): never on the main
// thread; call from a runtime task or a test's thread, never from the
// blocking pool. They may throw std::bad_alloc. The commands queue them on
// the state, to run one at a time in the order asked.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop/store_state.hpp"
#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "common/secret_bytes.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "json/value.hpp"
#include "platform/credential_store.hpp"

namespace vk::app {

inline constexpr std::string_view kKeyStoreService = "com.velkor.orvane.desktop";
inline constexpr std::string_view kClientDataKey = "vk-client-data-key";
// In the order a migration handles them.
inline constexpr std::array<std::string_view, 3> kAllowedStoreKeys = {
    "vk-astrologer-session", "vk-client-data-key", "vk-orvane-ai"};

inline constexpr std::string_view kKeyNotAllowed = "Secure storage key is not allowed";
inline constexpr std::string_view kDeletionFailed = "Native secure storage deletion failed";

// Something on the way failed (credential store, legacy file). Carries no
// detail: nothing about a secret or its entry is reported.
struct KeyStoreFailure {};

template <class T>
using KeyStoreResult = Expected<T, KeyStoreFailure>;

// Byte-for-byte membership of the allow-list.
[[nodiscard]] bool is_allowed_store_key(std::string_view key) noexcept;

// The legacy key file (document root / ".state" / "store.json"), or none when
// the document root cannot be resolved. Creates the document folders, never
// ".state".
[[nodiscard]] std::optional<std::filesystem::path> legacy_store_path(
    const framework::PathResolver& paths);

// The key's value as UTF-8 text; none when the entry is missing or empty. A
// stored value that is not UTF-16LE text is a failure.
[[nodiscard]] KeyStoreResult<std::optional<SecretBytes>> read_credential(
    platform::CredentialStore& credentials, std::string_view key);
// Creates or replaces the key's entry; a value over the store's size limit
// fails and writes nothing.
[[nodiscard]] KeyStoreResult<void> write_credential(platform::CredentialStore& credentials,
                                                    std::string_view key, std::string_view value);

// The most a legacy key file may hold: 1 MiB. A longer one cannot be read.
inline constexpr std::size_t kMaxLegacyStoreBytes = std::size_t{1} << 20;

// A legacy file as read: its text exactly, and the object the text holds.
// json::Value's constructors are not marked noexcept, though its default one
// allocates nothing, hence the NOLINT.
struct LegacyStore {  // NOLINT(bugprone-exception-escape)
  std::string text;
  json::Value object;
};

// A legacy file: the empty object (and empty text) for a missing file; a
// failure for a link, a folder or any other entry that is not a regular file
// (refused at once, never waited on), a file over kMaxLegacyStoreBytes, any
// other read error, bytes that are not UTF-8, text that is not JSON or JSON
// that is not an object.
[[nodiscard]] KeyStoreResult<LegacyStore> read_legacy_store(const std::filesystem::path& path);

// The object a legacy file's bytes hold, with the same failures.
[[nodiscard]] KeyStoreResult<json::Value> legacy_store_from_text(std::string_view text);

// The legacy text without its members named in `keys`, in the file's own
// layout: "{", a line per member indented by two spaces ("key": value), the
// members in ascending byte order of their decoded keys, "}", no line break
// at the end. Each kept member's key and value text is exactly as read (a
// number no double holds, escapes, the value's inner white space); a repeated
// member is kept as often as it stood, in its order. None when no member is
// left. `text` must be one that legacy_store_from_text accepted.
[[nodiscard]] std::optional<std::string> legacy_store_without(
    std::string_view text, std::span<const std::string_view> keys);

// Deletes the file when `text` is none (a missing file is fine); otherwise
// writes `text` to a fresh "store.json.migrating" beside it (a stale one, or
// a link there, removed first; never written through), flushed, and renames
// that over `path`. The new file has the permissions of the one at `path`
// less everything but the owner's read and write (0600 when they cannot be
// read), set before the text is written.
[[nodiscard]] KeyStoreResult<void> rewrite_legacy_store(const std::filesystem::path& path,
                                                        const std::optional<std::string>& text);

// Moves every allowed value of "store.json" (else of "store.json.tmp") into
// the credential store, where no non-empty value is kept yet; strips the
// allowed keys from "store.json" and deletes "store.json.tmp". A file that
// cannot be read, or an allowed member that is not a non-empty string, fails
// before anything changes. Caller holds the state's lock.
[[nodiscard]] KeyStoreResult<void> migrate_legacy_store(platform::CredentialStore& credentials,
                                                        const std::filesystem::path& store_json);

// The four operations behind the commands. A failed credential call answers
// as the commands' failure values: null, false, kDeletionFailed.
// The value, or none when the key is not allowed, absent, or anything failed.
[[nodiscard]] std::optional<SecretBytes> store_get(StoreState& state, Runtime& runtime,
                                                   const framework::PathResolver& paths,
                                                   std::string_view key);
// True when the value was stored and the legacy file migrated.
[[nodiscard]] bool store_set(StoreState& state, Runtime& runtime,
                             const framework::PathResolver& paths, std::string_view key,
                             std::string_view value);
// True when a value was removed from the credential store or a legacy file,
// false when there was none; kKeyNotAllowed or kDeletionFailed otherwise.
[[nodiscard]] Expected<bool, std::string_view> store_delete(StoreState& state, Runtime& runtime,
                                                            const framework::PathResolver& paths,
                                                            std::string_view key);
// The client-data key, made (43 characters, random) when confirmed absent.
// None when anything failed, and then nothing is written: a key that exists
// but could not be read is never replaced, so nothing sealed under it is lost.
[[nodiscard]] std::optional<SecretBytes> secret_get_or_create(StoreState& state, Runtime& runtime,
                                                              const framework::PathResolver& paths);

// The commands, reading their arguments as the router's table declares and
// then the StoreState, on the main thread; each then queues its operation on
// the state's command queue and returns, answering from the queue's thread.
// Nothing here waits on the main thread. A command refused its turn (no
// thread, or the queue closed for the exit) answers its failure value
// without doing anything; one whose operation throws answers its failure
// value too, and the commands behind it run.
//
// Once the exit is asked for, the queue closes (the setup hook arranges it):
// commands still waiting answer their failure values and never run; one
// running (waiting for the credential store) is abandoned with the runtime,
// unanswered, and its effect may still land.
void vk_store_get(framework::Invocation invocation);
void vk_store_set(framework::Invocation invocation);
void vk_store_delete(framework::Invocation invocation);
void vk_secret_get_or_create(framework::Invocation invocation);

}  // namespace vk::app
