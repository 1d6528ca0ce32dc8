#include "app/desktop/key_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/documents.hpp"
#include "app/desktop/user_files.hpp"
#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "common/utf8.hpp"
#include "crypto/random_token.hpp"
#include "framework/params.hpp"
#include "json/reader.hpp"
#include "json/scan.hpp"
#include "platform/credential_text.hpp"
#include "platform/file_system.hpp"

namespace vk::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStateFolder = ".state";
constexpr std::string_view kStoreFile = "store.json";

const unexpected<KeyStoreFailure> kFailed{KeyStoreFailure{}};

fs::path companion(const fs::path& store_json, std::string_view suffix) {
  return sibling_path(store_json, suffix);
}

// Removes a file; a missing one is fine.
KeyStoreResult<void> remove_if_present(const fs::path& path) {
  auto removed = platform::remove_entry(path);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) return kFailed;
  return {};
}

// Each allowed member must hold a non-empty string.
bool allowed_members_well_formed(const json::Value& object) {
  for (std::string_view key : kAllowedStoreKeys) {
    auto member = object.find(std::string(key));
    if (member == object.end()) continue;
    if (!member->is_string() || member->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

bool holds_allowed_member(const json::Value& object) {
  return std::any_of(kAllowedStoreKeys.begin(), kAllowedStoreKeys.end(),
                     [&](std::string_view key) { return object.contains(std::string(key)); });
}

// The credential read after the legacy file's values have moved in.
KeyStoreResult<std::optional<SecretBytes>> read_secure_value(platform::CredentialStore& credentials,
                                                             const std::optional<fs::path>& legacy,
                                                             std::string_view key) {
  if (legacy) {
    if (auto migrated = migrate_legacy_store(credentials, *legacy); !migrated) return kFailed;
  }
  return read_credential(credentials, key);
}

std::string_view text_of(const SecretBytes& bytes) { return bytes.view(); }

// The state's credential store as one command sees it: each call runs on the
// blocking pool when its turn comes and is waited for at most the state's
// bound, turn included; a call not answered by then fails. One that has
// started runs on to its end (nothing can stop a credential call), and the
// next call's turn comes after it; one that has not started never does.
class BoundedCredentials final : public platform::CredentialStore {
 public:
  BoundedCredentials(const StoreState& state, Runtime& runtime)
      : store_(state.credentials),
        turns_(state.turns),
        bound_(state.credential_bound),
        runtime_(runtime) {}

  Expected<std::optional<SecretBytes>, platform::CredentialFailure> read(
      std::string_view service, std::string_view account) override {
    return call([service = std::string(service), account = std::string(account)](
                    platform::CredentialStore& store) { return store.read(service, account); });
  }
  Expected<void, platform::CredentialFailure> write(std::string_view service,
                                                    std::string_view account,
                                                    std::span<const std::uint8_t> value) override {
    return call([service = std::string(service), account = std::string(account),
                 value = SecretBytes(value)](platform::CredentialStore& store) {
      return store.write(service, account, value.span());
    });
  }
  Expected<platform::CredentialDeleted, platform::CredentialFailure> remove(
      std::string_view service, std::string_view account) override {
    return call([service = std::string(service), account = std::string(account)](
                    platform::CredentialStore& store) { return store.remove(service, account); });
  }

 private:
  // What the waiting side and the call share: whether the wait was given up.
  struct Ticket {
    bool abandoned = false;  // under the turns' mutex
  };

  template <class F>
  auto call(F job) -> std::invoke_result_t<F&, platform::CredentialStore&> {
    using Result = std::invoke_result_t<F&, platform::CredentialStore&>;
    auto ticket = std::make_shared<Ticket>();
    // The job owns everything it touches: it may run on after this command.
    auto outcome = runtime_.run_blocking(
        bound_, [store = store_, turns = turns_, ticket, job = std::move(job)]() mutable -> Result {
          {
            MutexLock hold(turns->mutex);
            hold.wait(turns->changed, [&]() VK_REQUIRES(turns->mutex) {
              return !turns->busy || ticket->abandoned;
            });
            if (ticket->abandoned) return unexpected(platform::CredentialFailure{});
            turns->busy = true;
          }
          struct EndTurn {
            CredentialTurns& turns;
            ~EndTurn() {
              {
                MutexLock hold(turns.mutex);
                turns.busy = false;
              }
              turns.changed.notify_all();
            }
          } end_turn{*turns};
          return job(*store);
        });
    if (outcome) return std::move(*outcome);
    {
      MutexLock hold(turns_->mutex);
      ticket->abandoned = true;
    }
    turns_->changed.notify_all();
    return unexpected(platform::CredentialFailure{});
  }

  const std::shared_ptr<platform::CredentialStore> store_;
  const std::shared_ptr<CredentialTurns> turns_;
  const std::chrono::milliseconds bound_;
  Runtime& runtime_;
};

}  // namespace

bool is_allowed_store_key(std::string_view key) noexcept {
  return std::find(kAllowedStoreKeys.begin(), kAllowedStoreKeys.end(), key) !=
         kAllowedStoreKeys.end();
}

std::optional<fs::path> legacy_store_path(const framework::PathResolver& paths) {
  auto root = documents_root(paths);
  if (!root) return std::nullopt;
  return *root / kStateFolder / kStoreFile;
}

KeyStoreResult<std::optional<SecretBytes>> read_credential(platform::CredentialStore& credentials,
                                                           std::string_view key) {
  auto stored = credentials.read(kKeyStoreService, key);
  if (!stored) return kFailed;
  if (!*stored || (*stored)->empty()) return std::optional<SecretBytes>();
  auto text = platform::decode_credential_text((*stored)->span());
  if (!text) return kFailed;
  return std::optional<SecretBytes>(std::move(*text));
}

KeyStoreResult<void> write_credential(platform::CredentialStore& credentials, std::string_view key,
                                      std::string_view value) {
  auto encoded = platform::encode_credential_text(value);
  if (!encoded) return kFailed;
  if (!credentials.write(kKeyStoreService, key, encoded->span())) return kFailed;
  return {};
}

KeyStoreResult<LegacyStore> read_legacy_store(const fs::path& path) {
  auto text = read_user_file(path, kMaxLegacyStoreBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory)
      return LegacyStore{{}, json::Value::object()};
    return kFailed;
  }
  auto object = legacy_store_from_text(*text);
  if (!object) return kFailed;
  return LegacyStore{std::move(*text), std::move(*object)};
}

KeyStoreResult<json::Value> legacy_store_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return kFailed;
  auto value = json::read_json(text);
  if (!value || !value->is_object()) return kFailed;
  return std::move(*value);
}

std::optional<std::string> legacy_store_without(std::string_view text,
                                                std::span<const std::string_view> keys) {
  auto members = json::top_level_members(text);
  std::erase_if(members, [&](const json::MemberText& member) {
    return std::find(keys.begin(), keys.end(), member.key) != keys.end();
  });
  if (members.empty()) return std::nullopt;
  // Stable, so that a repeated member keeps its order and the last one still
  // wins for a reader.
  std::stable_sort(
      members.begin(), members.end(),
      [](const json::MemberText& a, const json::MemberText& b) { return a.key < b.key; });
  std::string out = "{";
  for (const json::MemberText& member : members) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    out += member.key_text;
    out += ": ";
    out += member.value_text;
  }
  out += "\n}";
  return out;
}

KeyStoreResult<void> rewrite_legacy_store(const fs::path& path,
                                          const std::optional<std::string>& text) {
  if (!text) return remove_if_present(path);
  const fs::path migrating = path.parent_path() / "store.json.migrating";
  // The file keeps secrets in plain text: the new one is its owner's alone,
  // and never more open than the one it replaces.
  if (!replace_file(migrating, path, *text, secret_file_permissions(path))) return kFailed;
  return {};
}

KeyStoreResult<void> migrate_legacy_store(platform::CredentialStore& credentials,
                                          const fs::path& store_json) {
  const fs::path tmp = companion(store_json, ".tmp");
  auto main = read_legacy_store(store_json);
  if (!main) return kFailed;
  auto second = read_legacy_store(tmp);
  if (!second) return kFailed;
  if (!allowed_members_well_formed(main->object) || !allowed_members_well_formed(second->object)) {
    return kFailed;
  }
  if (!holds_allowed_member(main->object) && !holds_allowed_member(second->object)) {
    return remove_if_present(tmp);
  }
  for (std::string_view key : kAllowedStoreKeys) {
    const std::string name(key);
    const json::Value* legacy = nullptr;
    if (auto found = main->object.find(name); found != main->object.end()) {
      legacy = &*found;
    } else if (auto other = second->object.find(name); other != second->object.end()) {
      legacy = &*other;
    }
    if (legacy == nullptr) continue;
    auto existing = read_credential(credentials, key);
    if (!existing) return kFailed;
    if (*existing) continue;  // the credential store's value wins
    if (!write_credential(credentials, key, legacy->get_ref<const std::string&>())) return kFailed;
  }
  if (!rewrite_legacy_store(store_json, legacy_store_without(main->text, kAllowedStoreKeys))) {
    return kFailed;
  }
  return remove_if_present(tmp);
}

std::optional<SecretBytes> store_get(StoreState& state, Runtime& runtime,
                                     const framework::PathResolver& paths, std::string_view key) {
  if (!is_allowed_store_key(key)) return std::nullopt;
  MutexLock hold(state.lock);
  if (!state.credentials) return std::nullopt;
  BoundedCredentials credentials(state, runtime);
  auto value = read_secure_value(credentials, legacy_store_path(paths), key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool store_set(StoreState& state, Runtime& runtime, const framework::PathResolver& paths,
               std::string_view key, std::string_view value) {
  if (!is_allowed_store_key(key) || value.empty()) return false;
  MutexLock hold(state.lock);
  if (!state.credentials) return false;
  BoundedCredentials credentials(state, runtime);
  const auto legacy = legacy_store_path(paths);
  if (!write_credential(credentials, key, value)) return false;
  if (!legacy) return true;
  return migrate_legacy_store(credentials, *legacy).has_value();
}

Expected<bool, std::string_view> store_delete(StoreState& state, Runtime& runtime,
                                              const framework::PathResolver& paths,
                                              std::string_view key) {
  MutexLock hold(state.lock);
  const auto legacy = legacy_store_path(paths);
  if (!is_allowed_store_key(key)) return unexpected(kKeyNotAllowed);
  if (!state.credentials) return unexpected(kDeletionFailed);
  BoundedCredentials credentials(state, runtime);
  bool removed_from_file = false;
  if (legacy) {
    // The member goes first, so a malformed legacy value of this very key
    // cannot block the migration that follows.
    const fs::path files[] = {*legacy, companion(*legacy, ".tmp")};
    LegacyStore stores[2];
    for (int i = 0; i < 2; ++i) {
      auto store = read_legacy_store(files[i]);
      if (!store) return unexpected(kDeletionFailed);
      stores[i] = std::move(*store);
    }
    const std::string_view only[] = {key};
    for (int i = 0; i < 2; ++i) {
      if (!stores[i].object.contains(std::string(key))) continue;
      removed_from_file = true;
      if (!rewrite_legacy_store(files[i], legacy_store_without(stores[i].text, only))) {
        return unexpected(kDeletionFailed);
      }
    }
    if (!migrate_legacy_store(credentials, *legacy)) return unexpected(kDeletionFailed);
  }
  auto deleted = credentials.remove(kKeyStoreService, key);
  if (!deleted) return unexpected(kDeletionFailed);
  return *deleted == platform::CredentialDeleted::Deleted || removed_from_file;
}

std::optional<SecretBytes> secret_get_or_create(StoreState& state, Runtime& runtime,
                                                const framework::PathResolver& paths) {
  MutexLock hold(state.lock);
  if (!state.credentials) return std::nullopt;
  BoundedCredentials credentials(state, runtime);
  const auto legacy = legacy_store_path(paths);
  auto existing = read_secure_value(credentials, legacy, kClientDataKey);
  // Only a key confirmed absent is made anew: one that could not be read may
  // still exist, and replacing it would lose everything sealed under it.
  if (!existing) return std::nullopt;
  if (*existing) return std::move(*existing);
  auto token = generate_state_nonce();
  if (!token) return std::nullopt;
  SecretBytes made = SecretBytes::from_text(*token);
  std::fill(token->begin(), token->end(), '\0');
  if (!write_credential(credentials, kClientDataKey, text_of(made))) return std::nullopt;
  if (legacy && !migrate_legacy_store(credentials, *legacy)) return std::nullopt;
  return made;
}

namespace {

// The work's outcome; `failure` when the job was refused or the work threw
// (memory exhausted while reading a legacy file, say), so that the command
// answers either way and the queue goes on. Steps the work had completed
// before it threw stay done, as after any failure on its way.
template <class T, class Work>
T outcome_or(const JobStart& start, T failure, Work&& work) {
  if (!start) return failure;
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return failure;
  }
}

void answer_secret(framework::Invocation& invocation, const std::optional<SecretBytes>& value) {
  // The answer is the page's to keep; the copy in the JSON text is the
  // responder's, the one here is wiped with `value`.
  nlohmann::ordered_json answer = nullptr;
  if (value) answer = std::string(value->view());
  std::move(invocation.responder()).resolve_json(answer);
}

}  // namespace

// Each command reads its arguments on the main thread, where the calls come
// in the order the page made them, and queues its work there; the queue runs
// the work in that order, one command at a time, so the order and atomicity
// the commands had on the main thread hold unchanged, while a credential
// store that is slow to answer holds up only the key store. A command that
// cannot run (no thread, or the exit closed the queue) answers its failure
// value without doing anything.
void vk_store_get(framework::Invocation invocation) {
  auto key = framework::required_arg<std::string>(invocation, "key");
  if (!key) return framework::reject_parameter_error(invocation, key.error());
  auto state = framework::state_arg<StoreState>(invocation);
  if (!state) return framework::reject_parameter_error(invocation, state.error());
  Runtime& runtime = invocation.app().runtime();
  (*state)->commands.submit(runtime, [state = *state, invocation = std::move(invocation),
                                      key = std::move(*key)](JobStart start) mutable {
    const auto value = outcome_or(start, std::optional<SecretBytes>(), [&] {
      return store_get(*state, invocation.app().runtime(), invocation.app().paths(), key);
    });
    answer_secret(invocation, value);
  });
}

void vk_store_set(framework::Invocation invocation) {
  auto key = framework::required_arg<std::string>(invocation, "key");
  if (!key) return framework::reject_parameter_error(invocation, key.error());
  auto value = framework::required_arg<std::string>(invocation, "value");
  if (!value) return framework::reject_parameter_error(invocation, value.error());
  invocation.wipe_text_argument("value");
  SecretBytes secret = SecretBytes::from_text(*value);
  std::fill(value->begin(), value->end(), '\0');
  auto state = framework::state_arg<StoreState>(invocation);
  if (!state) return framework::reject_parameter_error(invocation, state.error());
  Runtime& runtime = invocation.app().runtime();
  (*state)->commands.submit(
      runtime, [state = *state, invocation = std::move(invocation), key = std::move(*key),
                secret = std::move(secret)](JobStart start) mutable {
        const bool stored = outcome_or(start, false, [&] {
          return store_set(*state, invocation.app().runtime(), invocation.app().paths(), key,
                           text_of(secret));
        });
        std::move(invocation.responder()).resolve_json(stored);
      });
}

void vk_store_delete(framework::Invocation invocation) {
  auto key = framework::required_arg<std::string>(invocation, "key");
  if (!key) return framework::reject_parameter_error(invocation, key.error());
  auto state = framework::state_arg<StoreState>(invocation);
  if (!state) return framework::reject_parameter_error(invocation, state.error());
  Runtime& runtime = invocation.app().runtime();
  (*state)->commands.submit(runtime, [state = *state, invocation = std::move(invocation),
                                      key = std::move(*key)](JobStart start) mutable {
    const Expected<bool, std::string_view> failed =
        unexpected(is_allowed_store_key(key) ? kDeletionFailed : kKeyNotAllowed);
    const auto deleted = outcome_or(start, failed, [&] {
      return store_delete(*state, invocation.app().runtime(), invocation.app().paths(), key);
    });
    if (!deleted) return std::move(invocation.responder()).reject_message(deleted.error());
    std::move(invocation.responder()).resolve_json(*deleted);
  });
}

void vk_secret_get_or_create(framework::Invocation invocation) {
  auto state = framework::state_arg<StoreState>(invocation);
  if (!state) return framework::reject_parameter_error(invocation, state.error());
  Runtime& runtime = invocation.app().runtime();
  (*state)->commands.submit(
      runtime, [state = *state, invocation = std::move(invocation)](JobStart start) mutable {
        const auto value = outcome_or(start, std::optional<SecretBytes>(), [&] {
          return secret_get_or_create(*state, invocation.app().runtime(), invocation.app().paths());
        });
        answer_secret(invocation, value);
      });
}

}  // namespace vk::app
