#pragma once
// The frame every migration command runs in. A command opens its call with
// MigrationCall::open_with: the calling window, the repository state and its
// keyed arguments in the order it lists them (the first failure rejects with
// the framework's argument error), then only the window "main" is admitted
// (else LOCKED); then the command's own rules that need no stored data, with no
// lock held (VALIDATION); then, holding the state's lock shared, its store
// operations (no open repository: LOCKED), each under its own hold of the
// store lock, with opening, parsing and sealing between them, never under
// it; then the answer: the result's JSON, or the SpatialError object (a
// store error mapped by its kind alone). Everything runs on the runtime's
// worker that runs the command; nothing goes to the blocking pool. A
// MigrationCall answers the call at most once; after any step that
// answered, the command returns.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "spatial/spatial_state.hpp"
#include "store/local_store.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::migration {

using spatial::SpatialError;
using spatial::SpatialRepository;
using spatial::SpatialResult;

// A store result as the migration commands see it: the error mapped by kind.
template <class T>
[[nodiscard]] SpatialResult<T> from_store(store::StoreResult<T> result) {
  if (!result) return unexpected(spatial::spatial_error_from_store(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// One store operation that only reads: `read(connection)`, which returns a
// StoreResult, under one hold of the repository's store lock, released before
// this returns; the error mapped by kind. Blocks while it waits in line.
template <class Read>
[[nodiscard]] auto read_store(const SpatialRepository& repository, Read&& read) {
  auto hold = store::lock_repository_store(*repository.store);
  return from_store(std::forward<Read>(read)(*hold));
}

// How an argument is read: by ArgReader<T>::read, by ArgReader<T>::take
// (large values taken over from the arguments), or read and then wiped from
// the arguments whether it read or not.
enum class ArgMode { Read, Take, ReadThenWipe };

// One keyed argument of a migration command, read into `out` when the call
// opens; build it with `arg`, `take_arg` or `secret_arg`.
template <class T, ArgMode Mode>
struct MigrationArg {
  std::string_view key;
  T* out;
};

// The argument `key` (strict records see the keys the page gave twice).
template <class T>
[[nodiscard]] MigrationArg<T, ArgMode::Read> arg(std::string_view key, T& out) {
  return {key, &out};
}
// As `arg`, for readers that take large values over from the arguments.
template <class T>
[[nodiscard]] MigrationArg<T, ArgMode::Take> take_arg(std::string_view key, T& out) {
  return {key, &out};
}
// As `arg`; the arguments' own copy of the text is wiped, whether it reads
// or not.
template <class T>
[[nodiscard]] MigrationArg<T, ArgMode::ReadThenWipe> secret_arg(std::string_view key, T& out) {
  return {key, &out};
}

// One migration command's call; borrows the invocation, which must outlive it.
class MigrationCall {
 public:
  // Opens the call: the calling window, then the repository state, then
  // `args` in the order given, then the admission of the window labelled
  // exactly "main". The first failure answers the call (the framework's text,
  // or LOCKED for another window) and gives none. Nothing is validated or
  // locked here.
  template <class... T, ArgMode... Modes>
  [[nodiscard]] static std::optional<MigrationCall> open_with(framework::Invocation& invocation,
                                                              MigrationArg<T, Modes>... args) {
    auto caller = spatial::read_spatial_caller(invocation);
    if (!caller) return std::nullopt;
    MigrationCall call(invocation, std::move(*caller));
    if (!(call.read(args) && ...)) return std::nullopt;
    if (!spatial::admit_main_caller(invocation, call.caller_.window)) return std::nullopt;
    return call;
  }

  // Runs `work(repository)`, which returns a SpatialResult,
  // holding the state's lock shared; LOCKED when no repository is open. The
  // lock is released before this returns, whatever the outcome. Blocks while
  // unlock, lock or a recovery import holds or awaits the lock.
  template <class Work>
  [[nodiscard]] auto with_repository(Work&& work)
      -> std::invoke_result_t<Work&&, const SpatialRepository&> {
    auto hold = spatial::lock_spatial_state(*caller_.state);
    if (!hold->has_value()) return unexpected(spatial::kLocked);
    const SpatialRepository& repository = **hold;
    return std::forward<Work>(work)(repository);
  }

  // Resolves with the JSON text, or rejects with the error object.
  void answer(SpatialResult<std::string> result) {
    if (!result) return reject(result.error());
    std::move(invocation_->responder()).resolve(std::move(*result));
  }
  void reject(SpatialError error) { spatial::reject_spatial(*invocation_, error); }

  // The repository state the call addresses, for what it holds besides the
  // repository (the recovery permit, the wait bounds).
  [[nodiscard]] spatial::SpatialRepositoryState& state() const { return *caller_.state; }

 private:
  MigrationCall(framework::Invocation& invocation, spatial::SpatialCaller caller)
      : invocation_(&invocation), caller_(std::move(caller)) {}

  // Reads one argument; a failure rejects the call and gives false.
  template <class T, ArgMode Mode>
  bool read(const MigrationArg<T, Mode>& arg) {
    auto read = [&] {
      if constexpr (Mode == ArgMode::Take) {
        return framework::take_required_arg<T>(*invocation_, arg.key);
      } else {
        return framework::required_arg<T>(*invocation_, arg.key);
      }
    }();
    if (read) {
      *arg.out = std::move(*read);
    } else {
      framework::reject_parameter_error(*invocation_, read.error());
    }
    if constexpr (Mode == ArgMode::ReadThenWipe) invocation_->wipe_text_argument(arg.key);
    return read.has_value();
  }

  framework::Invocation* invocation_;
  spatial::SpatialCaller caller_;
};

// A command of one argument, "input": opens the call with it, rejects with
// what `validate(input)` refuses (no lock held), then answers
// `run(repository, input)` under the state's lock.
template <class Input, class Validate, class Run>
void run_input_command(framework::Invocation invocation, Validate validate, Run run) {
  Input input;
  auto call = MigrationCall::open_with(invocation, arg("input", input));
  if (!call) return;
  if (auto valid = validate(input); !valid) return call->reject(valid.error());
  call->answer(call->with_repository(
      [&](const SpatialRepository& repository) { return run(repository, input); }));
}

}  // namespace vk::migration
