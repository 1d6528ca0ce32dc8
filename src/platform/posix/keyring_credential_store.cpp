#include "platform/posix/keyring_credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vk::platform {
namespace {

constexpr const char* kContentType = "application/octet-stream";

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    built.name = "com.velkor.orvane.Credential";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return schema;
}

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Service and account become D-Bus strings: valid UTF-8 without NUL.
bool valid_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos &&
         g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

AttributesPtr attributes_for(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  return AttributesPtr(secret_attributes_build(&credential_schema(), "service",
                                               service_text.c_str(), "account",
                                               account_text.c_str(), nullptr));
}

// Takes ownership of the items of a search result.
std::vector<ItemPtr> take_items(GList* list) {
  std::vector<ItemPtr> items;
  for (GList* node = list; node != nullptr; node = node->next) {
    items.emplace_back(static_cast<SecretItem*>(node->data));
  }
  g_list_free(list);
  return items;
}

// One credential operation: a chain of asynchronous libsecret calls, each
// started from the callback of the one before. The chain ends by setting
// `done`; `failed` says how.
struct Call {
  Call() : cancellable(g_cancellable_new()) {}
  virtual ~Call() { g_object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Releases the objects that belong to the call's main context; called on
  // that context once the chain has ended.
  virtual void drop_objects() { service.reset(); }

  void fail() {
    failed = true;
    done = true;
  }
  void succeed() {
    failed = false;
    done = true;
  }

  GCancellable* cancellable;
  AttributesPtr attributes;
  ServicePtr service;
  bool done = false;
  bool failed = true;
  bool abandoned = false;
};

gboolean cancel_on_timeout(gpointer data) {
  g_cancellable_cancel(static_cast<Call*>(data)->cancellable);
  return G_SOURCE_REMOVE;
}

gboolean abandon_on_timeout(gpointer data) {
  static_cast<Call*>(data)->abandoned = true;
  return G_SOURCE_REMOVE;
}

GSource* attach_timeout(GMainContext* context, guint milliseconds, GSourceFunc function,
                        Call* call) {
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, function, call, nullptr);
  g_source_attach(source, context);
  return source;
}

void remove_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

// Runs the chain that `start` begins on a private main context of this
// thread, so that libsecret's callbacks and the time limit are dispatched
// here and nowhere else. When the time is up the chain is cancelled; when it
// still has not ended after the grace period it is abandoned: its callbacks
// can then never run (nobody iterates that context again), so the call is
// deliberately leaked rather than freed under them. Returns the finished call,
// or null when it was abandoned.
template <class C, class Start>
std::unique_ptr<C> drive(std::unique_ptr<C> call, std::chrono::milliseconds timeout, Start start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto limit_ms =
      static_cast<guint>(std::min<std::chrono::milliseconds::rep>(timeout.count(), G_MAXUINT / 2));
  GSource* limit = attach_timeout(context, limit_ms, cancel_on_timeout, call.get());
  GSource* grace =
      attach_timeout(context, limit_ms + static_cast<guint>(kKeyringCancelGrace.count()),
                     abandon_on_timeout, call.get());
  start(*call);
  while (!call->done && !call->abandoned) g_main_context_iteration(context, TRUE);
  remove_source(limit);
  remove_source(grace);
  if (call->abandoned) {
    static_cast<void>(call.release());
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return nullptr;
  }
  // Drop the service (and with it its proxy's signal subscriptions) while its
  // context is still the current one, then let what it queued run out.
  call->drop_objects();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return call;
}

// Opens a fresh connection to the service with an encrypted session, then
// hands over to `next`. A connection per operation keeps nothing stale
// between operations: a keyring daemon that restarts is simply found anew.
void open_service(Call& call, GAsyncReadyCallback next) {
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable,
                      next, &call);
}

// Calls through a proxy wait as long as the operation's own limit lets them
// (its cancellation ends them), not D-Bus's default 25 seconds, which would
// end a call the keyring is still going to carry out.
void wait_for_the_keyring(gpointer proxy) {
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), G_MAXINT);
}

bool take_service(Call& call, GAsyncResult* result) {
  GError* raw_error = nullptr;
  call.service.reset(secret_service_open_finish(result, &raw_error));
  ErrorPtr error(raw_error);
  if (call.service == nullptr || error != nullptr) return false;
  wait_for_the_keyring(call.service.get());
  return true;
}

// Whether a call that failed this way may still have been carried out: it
// ended before its answer came (a D-Bus timeout on a call that does not go
// through a proxy), not because the keyring refused it.
bool outcome_unknown(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

// Searches every collection for the call's attributes, unlocking (through the
// keyring's own prompt) what it can.
void search(Call& call, SecretSearchFlags extra, GAsyncReadyCallback next) {
  secret_service_search(
      call.service.get(), &credential_schema(), call.attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra),
      call.cancellable, next, &call);
}

// The items found, or none when the search failed or any match stayed locked:
// a locked keyring must never read as an empty one.
std::optional<std::vector<ItemPtr>> take_unlocked_items(Call& call, GAsyncResult* result) {
  GError* raw_error = nullptr;
  GList* found = secret_service_search_finish(call.service.get(), result, &raw_error);
  ErrorPtr error(raw_error);
  auto items = take_items(found);
  if (error != nullptr) return std::nullopt;
  for (const auto& item : items) {
    if (secret_item_get_locked(item.get())) return std::nullopt;
    wait_for_the_keyring(item.get());
  }
  return items;
}

// What a search that loaded secrets found: the secret of the most recently
// modified match (null when there is none), or none when the search failed,
// a match stayed locked or its secret could not be had.
std::optional<ValuePtr> newest_secret(Call& call, GAsyncResult* result) {
  auto items = take_unlocked_items(call, result);
  if (!items) return std::nullopt;
  SecretItem* newest = nullptr;
  for (const auto& item : *items) {
    if (newest == nullptr ||
        secret_item_get_modified(item.get()) > secret_item_get_modified(newest))
      newest = item.get();
  }
  if (newest == nullptr) return ValuePtr();
  ValuePtr secret(secret_item_get_secret(newest));
  if (secret == nullptr) return std::nullopt;
  return secret;
}

// ---- read

struct ReadCall final : Call {
  std::optional<SecretBytes> value;
};

void read_found(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<ReadCall*>(data);
  auto secret = newest_secret(call, result);
  if (!secret) return call.fail();
  if (*secret == nullptr) return call.succeed();
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret->get(), &length);
  if (bytes == nullptr && length != 0) return call.fail();
  call.value.emplace(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
  call.succeed();
}

void read_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<ReadCall*>(data);
  if (!take_service(call, result)) return call.fail();
  search(call, SECRET_SEARCH_LOAD_SECRETS, read_found);
}

// ---- write

struct WriteCall final : Call {
  ValuePtr value;
  std::string label;
  const std::function<void()>* before_change = nullptr;
};

// After a store whose outcome is unknown: stored when the keyring now holds
// the value. The search goes on the same connection after the store, so the
// keyring answers it only once it has dealt with the store.
void write_read_back(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<WriteCall*>(data);
  auto secret = newest_secret(call, result);
  if (!secret || *secret == nullptr) return call.fail();
  gsize held_length = 0;
  const gchar* held = secret_value_get(secret->get(), &held_length);
  gsize sent_length = 0;
  const gchar* sent = secret_value_get(call.value.get(), &sent_length);
  if (held_length != sent_length || (sent_length != 0 && std::memcmp(held, sent, sent_length) != 0))
    return call.fail();
  call.succeed();
}

void write_stored(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<WriteCall*>(data);
  GError* raw_error = nullptr;
  const bool stored = secret_service_store_finish(call.service.get(), result, &raw_error);
  ErrorPtr error(raw_error);
  if (stored && error == nullptr) return call.succeed();
  if (!outcome_unknown(error.get())) return call.fail();
  search(call, SECRET_SEARCH_LOAD_SECRETS, write_read_back);
}

void write_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<WriteCall*>(data);
  if (!take_service(call, result)) return call.fail();
  if (call.before_change != nullptr && *call.before_change) (*call.before_change)();
  // Storing replaces an item with the same attributes in the collection.
  secret_service_store(call.service.get(), &credential_schema(), call.attributes.get(),
                       SECRET_COLLECTION_DEFAULT, call.label.c_str(), call.value.get(),
                       call.cancellable, write_stored, &call);
}

// ---- remove

struct RemoveCall final : Call {
  void drop_objects() override {
    items.clear();
    Call::drop_objects();
  }
  std::vector<ItemPtr> items;
  std::size_t next = 0;
  bool found = false;
  const std::function<void()>* before_change = nullptr;
};

void remove_next(RemoveCall& call);

// After a deletion whose outcome is unknown: removed when no matching item is
// left (asked on the same connection, so after the deletion).
void remove_read_back(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<RemoveCall*>(data);
  auto items = take_unlocked_items(call, result);
  if (!items || !items->empty()) return call.fail();
  call.succeed();
}

void remove_deleted(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<RemoveCall*>(data);
  GError* raw_error = nullptr;
  const bool deleted = secret_item_delete_finish(call.items[call.next].get(), result, &raw_error);
  ErrorPtr error(raw_error);
  if (!deleted || error != nullptr) {
    if (!outcome_unknown(error.get())) return call.fail();
    return search(call, SECRET_SEARCH_NONE, remove_read_back);
  }
  ++call.next;
  remove_next(call);
}

void remove_next(RemoveCall& call) {
  if (call.next == call.items.size()) return call.succeed();
  if (call.before_change != nullptr && *call.before_change) (*call.before_change)();
  secret_item_delete(call.items[call.next].get(), call.cancellable, remove_deleted, &call);
}

void remove_found(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<RemoveCall*>(data);
  auto items = take_unlocked_items(call, result);
  if (!items) return call.fail();
  call.items = std::move(*items);
  call.found = !call.items.empty();
  remove_next(call);
}

void remove_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<RemoveCall*>(data);
  if (!take_service(call, result)) return call.fail();
  search(call, SECRET_SEARCH_NONE, remove_found);
}

}  // namespace

Expected<std::optional<SecretBytes>, CredentialFailure> KeyringCredentialStore::read(
    std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) return unexpected(CredentialFailure{});
  auto call = std::make_unique<ReadCall>();
  call->attributes = attributes_for(service, account);
  call = drive(std::move(call), options_.timeout,
               [](ReadCall& started) { open_service(started, read_opened); });
  if (call == nullptr || call->failed) return unexpected(CredentialFailure{});
  return std::move(call->value);
}

Expected<void, CredentialFailure> KeyringCredentialStore::write(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> value) {
  if (value.size() > options_.size_limit) return unexpected(CredentialFailure{});
  if (!valid_name(service) || !valid_name(account)) return unexpected(CredentialFailure{});
  auto call = std::make_unique<WriteCall>();
  call->attributes = attributes_for(service, account);
  call->before_change = &options_.before_change;
  // The label the keyring shows: the account, a full stop and the service.
  call->label = std::string(account) + "." + std::string(service);
  // libsecret copies the bytes into its own memory, which it wipes on release.
  call->value.reset(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                     static_cast<gssize>(value.size()), kContentType));
  call = drive(std::move(call), options_.timeout,
               [](WriteCall& started) { open_service(started, write_opened); });
  if (call == nullptr || call->failed) return unexpected(CredentialFailure{});
  return {};
}

Expected<CredentialDeleted, CredentialFailure> KeyringCredentialStore::remove(
    std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) return unexpected(CredentialFailure{});
  auto call = std::make_unique<RemoveCall>();
  call->attributes = attributes_for(service, account);
  call->before_change = &options_.before_change;
  call = drive(std::move(call), options_.timeout,
               [](RemoveCall& started) { open_service(started, remove_opened); });
  if (call == nullptr || call->failed) return unexpected(CredentialFailure{});
  return call->found ? CredentialDeleted::Deleted : CredentialDeleted::Missing;
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
  return std::make_shared<KeyringCredentialStore>();
}

}  // namespace vk::platform
