/*
 * Turns the outcome of a page's call into one Answer for the call's sink. Resolving and rejecting
 * end in answer(), except when a stream sink takes a stream over. A non-empty sink_ marks the call
 * as still open, so it is emptied before anything is called out to. Invocation::Sent treats its
 * release the same way, which keeps the hand-over of the page's arguments to one.
 */
#include "framework/invocation.hpp"

#include <openssl/crypto.h>

#include "common/fatal.hpp"
#include "json/compact.hpp"

namespace vk::framework {

std::string write_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // A responder still open rejects its own call before it takes the other's sinks; overwriting
    // sink_ directly would lose that call's answer.
    if (sink_) answer(Answer{false, write_compact(kUnansweredMessage)});
    sink_ = std::move(other.sink_);
    stream_sink_ = std::move(other.stream_sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) answer(Answer{false, write_compact(kUnansweredMessage)});
}

void Responder::resolve(std::string json_text) && { answer(Answer{true, std::move(json_text)}); }

void Responder::resolve_json(const nlohmann::ordered_json& value) && {
  answer(Answer{true, write_compact(value)});
}

void Responder::resolve_stream(std::unique_ptr<AnswerStream> stream) && {
  check_invariant(static_cast<bool>(sink_), "a call was answered twice");
  if (stream_sink_) {
    // Emptied before the stream is handed on, so answered() already holds during the call and the
    // destructor has nothing left to reject.
    sink_ = Sink();
    auto stream_sink = std::move(stream_sink_);
    stream_sink_ = StreamSink();
    stream_sink(std::move(stream));
    return;
  }
  std::string text;
  // Pieces "[1,", "2]" and "" give "[1,2]". sink_ stays set while reading, so if next() throws,
  // destroying the responder still rejects the call.
  for (std::string piece = stream->next(); !piece.empty(); piece = stream->next()) {
    text.append(piece);
  }
  answer(Answer{true, std::move(text)});
}

void Responder::reject(const nlohmann::ordered_json& error) && {
  answer(Answer{false, write_compact(error)});
}

void Responder::reject_message(std::string_view message) && {
  answer(Answer{false, write_compact(message)});
}

void Responder::answer(Answer answer) {
  check_invariant(static_cast<bool>(sink_), "a call was answered twice");
  auto sink = std::move(sink_);
  sink_ = Sink();
  stream_sink_ = StreamSink();
  sink(std::move(answer));
}

Invocation::Sent& Invocation::Sent::operator=(Sent&& other) noexcept {
  if (this != &other) {
    // The old contents go to their own release first; the assignments below would free them on
    // this thread.
    hand_over();
    arguments = std::move(other.arguments);
    repeated_keys = std::move(other.repeated_keys);
    release = std::move(other.release);
  }
  return *this;
}

void Invocation::Sent::hand_over() noexcept {
  if (!release) return;
  ReleaseSent taking = std::move(release);
  release = ReleaseSent();
  try {
    taking(std::move(arguments), std::move(repeated_keys));
  } catch (...) {
    // It could not be handed over (no memory for the hand-over): whatever
    // of it is left is freed here, with the invocation.
  }
}

void Invocation::wipe_text_argument(std::string_view key) noexcept {
  auto* json = std::get_if<nlohmann::json>(&sent_.arguments);
  auto* members = json == nullptr ? nullptr : json->get_ptr<nlohmann::json::object_t*>();
  if (members == nullptr) return;
  // Compared member by member, through the accessors that cannot throw:
  // finding by a string_view key builds a string.
  for (auto& [name, value] : *members) {
    if (name != key) continue;
    auto* text = value.get_ptr<std::string*>();
    if (text == nullptr) return;
    // Must come before the assignment of null, which gives up the string's buffer.
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    value = nullptr;
    return;
  }
}

std::string describe_call(const Invocation& invocation, std::string_view plugin) {
  std::string text = "plugin:";
  text.append(plugin).append("|").append(invocation.command());
  if (const auto& label = invocation.window_label()) {
    text += " from window ";
    json::append_json_string(text, *label);
  }
  return text;
}

}  // namespace vk::framework
