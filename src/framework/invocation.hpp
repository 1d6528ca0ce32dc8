#pragma once
// One call from a page: the command name, its arguments, the calling window,
// the application handle and the one-shot responder that answers it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_function.hpp"
#include "framework/app_handle.hpp"
#include "json/reader.hpp"

namespace vk::framework {

// An answer to a page's call: the result's JSON text, or an error as JSON text.
struct Answer {
  bool ok = false;
  std::string json;
};

// A result's JSON text made piece by piece, for a result too large to be held
// whole on the native side (a listing of large documents): the pieces joined
// are the text. Each piece ends at a character's end.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The next piece; empty once the text has ended (and every call after).
  // May block (it may read files): never called on the main thread, and by
  // one thread at a time.
  [[nodiscard]] virtual std::string next() = 0;
};

// Answers a call exactly once. Each answering method consumes the responder
// (call it on an rvalue); answering twice is a broken invariant. A responder
// destroyed unanswered rejects with an internal-error string, so no page call
// is ever left hanging. Move-only; may be used from any thread.
class Responder {
 public:
  using Sink = UniqueFunction<void(Answer)>;
  // Takes a streamed result over; called on the thread that resolves, which
  // it may keep until the result has been handed on.
  using StreamSink = UniqueFunction<void(std::unique_ptr<AnswerStream>)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  // A responder whose streamed results go to `stream_sink` as streams.
  Responder(Sink sink, StreamSink stream_sink)
      : sink_(std::move(sink)), stream_sink_(std::move(stream_sink)) {}
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Resolves with JSON text exactly as given.
  void resolve(std::string json_text) &&;
  // Resolves with a value written as compact JSON, members in their order.
  void resolve_json(const nlohmann::ordered_json& value) &&;
  // Resolves with the text `stream` makes: handed on as a stream when the
  // responder takes streams, otherwise joined here first (on this thread).
  // Blocking; never on the main thread.
  void resolve_stream(std::unique_ptr<AnswerStream> stream) &&;
  // Rejects with an error value written as compact JSON, members in their order.
  void reject(const nlohmann::ordered_json& error) &&;
  // Rejects with a JSON string.
  void reject_message(std::string_view message) &&;

  [[nodiscard]] bool answered() const noexcept { return !sink_; }

 private:
  void answer(Answer answer);
  Sink sink_;
  StreamSink stream_sink_;
};

// The text an unanswered responder rejects with.
inline constexpr std::string_view kUnansweredMessage = "command ended without answering";

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
[[nodiscard]] std::string write_compact(const nlohmann::ordered_json& value);

using RawBytes = std::vector<std::uint8_t>;
// The arguments: normally a JSON object, possibly a raw bytes payload.
using Arguments = std::variant<nlohmann::json, RawBytes>;

// Takes what a page sent with a call (its arguments and the keys it gave
// twice) over, to free it elsewhere: a parsed tree of millions of values
// takes seconds to free. Must not wait.
using ReleaseSent = UniqueFunction<void(Arguments, json::RepeatedKeys)>;

// Move-only. What the page sent goes with the invocation: it is freed where
// the invocation is destroyed, or handed to its release (set_release).
class Invocation {
 public:
  Invocation(AppHandle app, std::string command, Arguments arguments,
             std::optional<std::string> window_label, Responder responder)
      : app_(std::move(app)),
        command_(std::move(command)),
        sent_(std::move(arguments)),
        window_label_(std::move(window_label)),
        responder_(std::move(responder)) {}
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  [[nodiscard]] const AppHandle& app() const noexcept { return app_; }
  // The command's name: for a plugin's command, its name within the plugin
  // ("close" of "plugin:window|close").
  [[nodiscard]] const std::string& command() const noexcept { return command_; }
  void set_command(std::string command) { command_ = std::move(command); }
  [[nodiscard]] const Arguments& arguments() const noexcept { return sent_.arguments; }
  // For readers that take large values over instead of copying them.
  [[nodiscard]] Arguments& arguments() noexcept { return sent_.arguments; }
  // Overwrites a text argument's bytes with zeros and replaces it by null, for
  // secrets (passphrases) once the command has copied them into SecretBytes.
  void wipe_text_argument(std::string_view key) noexcept;
  // The calling webview's window label; absent when the caller is not a
  // webview window.
  [[nodiscard]] const std::optional<std::string>& window_label() const noexcept {
    return window_label_;
  }
  [[nodiscard]] Responder& responder() noexcept { return responder_; }

  // The URL-scope ids of the access grants the call was admitted under.
  [[nodiscard]] const std::vector<std::uint64_t>& scope_ids() const noexcept { return scope_ids_; }
  void set_scope_ids(std::vector<std::uint64_t> ids) { scope_ids_ = std::move(ids); }

  // The objects of the arguments in which the page gave a key twice, their
  // pointers relative to the arguments object ("/input"), as the reader of
  // the call's text recorded them; empty when the call was not read from
  // text. Strict record readers refuse the keys found here.
  [[nodiscard]] const json::RepeatedKeys& repeated_keys() const noexcept {
    return sent_.repeated_keys;
  }
  [[nodiscard]] json::RepeatedKeys& repeated_keys() noexcept { return sent_.repeated_keys; }
  void set_repeated_keys(json::RepeatedKeys keys) { sent_.repeated_keys = std::move(keys); }

  // Hands the arguments and repeated keys, as they are then, to `release`
  // when the invocation is destroyed or assigned over, instead of freeing
  // them there; a moved-from invocation hands nothing. Called on the thread
  // that destroys it.
  void set_release(ReleaseSent release) { sent_.release = std::move(release); }

 private:
  // What the page sent, with where it goes.
  struct Sent {
    explicit Sent(Arguments given) : arguments(std::move(given)) {}
    Sent(Sent&& other) noexcept = default;
    Sent& operator=(Sent&& other) noexcept;
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    ~Sent() { hand_over(); }
    // To `release`, if any (once).
    void hand_over() noexcept;

    Arguments arguments;
    json::RepeatedKeys repeated_keys;
    ReleaseSent release;
  };

  AppHandle app_;
  std::string command_;
  Sent sent_;
  std::optional<std::string> window_label_;
  Responder responder_;
  std::vector<std::uint64_t> scope_ids_;
};

// Who asked, for a reason on one line (an exit's, say): the key and the
// calling window, `plugin:process|exit from window "main"`; the label is
// written as a JSON string.
[[nodiscard]] std::string describe_call(const Invocation& invocation, std::string_view plugin);

}  // namespace vk::framework
