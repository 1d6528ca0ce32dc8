#pragma once
// Reading a command's parameters: the calling window, application-wide states
// and keyed arguments, each failing with the framework's own text. A command
// reads them in its declared order and, at the first failure, rejects with the
// text as a JSON string (reject_parameter_error) and does nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "framework/repeated_keys.hpp"
#include "framework/value_reader.hpp"

namespace vk::framework {

inline constexpr std::string_view kNotWebviewWindow = "current webview is not a WebviewWindow";

// The calling webview seen as a window; the framework's argument error when
// the caller is not a webview window.
[[nodiscard]] Expected<WebviewWindow, std::string> calling_window(const Invocation& invocation);

// "state `{key}` of command `{command}` is not registered"
[[nodiscard]] std::string state_not_registered_message(std::string_view key,
                                                       std::string_view command);

// The registered state of type T; `key` names it in the error text.
template <class T>
[[nodiscard]] Expected<T*, std::string> state_arg(const Invocation& invocation,
                                                  std::string_view key = "state") {
  T* found = invocation.app().states().template try_state<T>();
  if (found == nullptr) return unexpected(state_not_registered_message(key, invocation.command()));
  return found;
}

// "invalid args `{key}` for command `{command}`: {cause}", the key and the
// command quoted as `quoted_name` (ipc.hpp) does.
[[nodiscard]] std::string invalid_args_message(std::string_view key, std::string_view command,
                                               std::string_view cause);

// "invalid args `{key}` for command `{command}`: command {command} missing
// required key {key}"
[[nodiscard]] std::string missing_required_key_message(std::string_view key,
                                                       std::string_view command);

// Converts one argument value to T, or gives the JSON reader's message
// (value_reader.hpp). This is the one place arguments meet the JSON reader.
// The basic types below read strictly; a record type brings its own
// specialisation beside its definition. Other types fall back to nlohmann's
// conversion, which is refused for numbers: it would truncate silently.
template <class T>
struct ArgReader {
  static_assert(!std::is_arithmetic_v<T>, "read numbers as std::int64_t");
  static Expected<T, std::string> read(const nlohmann::json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& error) {
      return unexpected(std::string(error.what()));
    }
  }
};

template <>
struct ArgReader<std::string> {
  static Expected<std::string, std::string> read(const nlohmann::json& value) {
    return read_text_value(value);
  }
};

template <>
struct ArgReader<std::int64_t> {
  static Expected<std::int64_t, std::string> read(const nlohmann::json& value) {
    return read_i64_value(value);
  }
};

template <>
struct ArgReader<std::uint64_t> {
  static Expected<std::uint64_t, std::string> read(const nlohmann::json& value) {
    return read_u64_value(value);
  }
};

template <>
struct ArgReader<bool> {
  static Expected<bool, std::string> read(const nlohmann::json& value) {
    return read_bool_value(value);
  }
};

// Any JSON value, null included, as it arrived.
template <>
struct ArgReader<nlohmann::json> {
  static Expected<nlohmann::json, std::string> read(const nlohmann::json& value) { return value; }
};

// Null reads as none; anything else as T.
template <class T>
struct ArgReader<std::optional<T>> {
  static Expected<std::optional<T>, std::string> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>();
    auto read = ArgReader<T>::read(value);
    if (!read) return unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  }
};

namespace detail {
// The value under `key`; null when the key is absent (or the arguments are
// not an object). A bytes payload gives the bytes-payload cause.
[[nodiscard]] Expected<const nlohmann::json*, std::string> lookup_argument(
    const Invocation& invocation, std::string_view key);
[[nodiscard]] Expected<nlohmann::json*, std::string> lookup_argument(Invocation& invocation,
                                                                     std::string_view key);

// A strict record's reader takes a second parameter, the scope in which it
// looks up the keys the page gave twice (repeated_keys.hpp).
template <class T>
concept ReadsRepeatedKeys = requires(const nlohmann::json& value, const RepeatedKeyScope& scope) {
  ArgReader<T>::read(value, scope);
};
template <class T>
concept TakesRepeatedKeys = requires(nlohmann::json& value, const RepeatedKeyScope& scope) {
  ArgReader<T>::take(value, scope);
};

template <class T>
[[nodiscard]] Expected<T, std::string> read_argument(const Invocation& invocation,
                                                     std::string_view key,
                                                     const nlohmann::json& value) {
  if constexpr (ReadsRepeatedKeys<T>) {
    return ArgReader<T>::read(value, RepeatedKeyScope::argument(invocation.repeated_keys(), key));
  } else {
    return ArgReader<T>::read(value);
  }
}
template <class T>
[[nodiscard]] Expected<T, std::string> take_argument(const Invocation& invocation,
                                                     std::string_view key, nlohmann::json& value) {
  if constexpr (TakesRepeatedKeys<T>) {
    return ArgReader<T>::take(value, RepeatedKeyScope::argument(invocation.repeated_keys(), key));
  } else {
    return ArgReader<T>::take(value);
  }
}
}  // namespace detail

// A required keyed argument.
template <class T>
[[nodiscard]] Expected<T, std::string> required_arg(const Invocation& invocation,
                                                    std::string_view key) {
  auto value = detail::lookup_argument(invocation, key);
  if (!value) return unexpected(invalid_args_message(key, invocation.command(), value.error()));
  if (*value == nullptr) return unexpected(missing_required_key_message(key, invocation.command()));
  auto read = detail::read_argument<T>(invocation, key, **value);
  if (!read) return unexpected(invalid_args_message(key, invocation.command(), read.error()));
  return std::move(*read);
}

// A record reader may also take a RepeatedKeyScope as its second parameter
// (read(value, scope), take(value, scope)); it is then given the argument's
// scope, so it can refuse keys the page gave twice.

// A required keyed argument read by `ArgReader<T>::take(nlohmann::json&)`,
// which may move what it keeps out of the invocation's arguments; failures
// read as `required_arg`'s.
template <class T>
[[nodiscard]] Expected<T, std::string> take_required_arg(Invocation& invocation,
                                                         std::string_view key) {
  auto value = detail::lookup_argument(invocation, key);
  if (!value) return unexpected(invalid_args_message(key, invocation.command(), value.error()));
  if (*value == nullptr) return unexpected(missing_required_key_message(key, invocation.command()));
  auto read = detail::take_argument<T>(invocation, key, **value);
  if (!read) return unexpected(invalid_args_message(key, invocation.command(), read.error()));
  return std::move(*read);
}

// An optional keyed argument: absent or null reads as none.
template <class T>
[[nodiscard]] Expected<std::optional<T>, std::string> optional_arg(const Invocation& invocation,
                                                                   std::string_view key) {
  auto value = detail::lookup_argument(invocation, key);
  if (!value) return unexpected(invalid_args_message(key, invocation.command(), value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto read = detail::read_argument<T>(invocation, key, **value);
  if (!read) return unexpected(invalid_args_message(key, invocation.command(), read.error()));
  return std::optional<T>(std::move(*read));
}

// Ends a command whose parameter could not be read.
void reject_parameter_error(Invocation& invocation, std::string_view message);

}  // namespace vk::framework
