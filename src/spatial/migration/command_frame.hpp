#pragma once
// The frame every migration command runs in. A command reads the calling
// window, the repository state and its keyed arguments in its own order
// (MigrationCall::open, arg, take_arg; the first failure rejects with the
// framework's argument error); then only the window "main" is admitted (else
// LOCKED); then the command's own rules that need no stored data, with no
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

// One migration command's call; borrows the invocation, which must outlive it.
class MigrationCall {
 public:
  // The calling window, then the repository state. The
  // first failure rejects the call with the framework's text; none is given.
  [[nodiscard]] static std::optional<MigrationCall> open(framework::Invocation& invocation) {
    auto caller = spatial::read_spatial_caller(invocation);
    if (!caller) return std::nullopt;
    return MigrationCall(invocation, std::move(*caller));
  }

  // The argument `key`, read by ArgReader<T> (strict records see the
  // keys the page gave twice). A failure rejects the call with the
  // framework's argument error; none is given.
  template <class T>
  [[nodiscard]] std::optional<T> arg(std::string_view key) {
    return settle(framework::required_arg<T>(*invocation_, key));
  }
  // As `arg`, for readers that take large values over from the arguments.
  template <class T>
  [[nodiscard]] std::optional<T> take_arg(std::string_view key) {
    return settle(framework::take_required_arg<T>(*invocation_, key));
  }

  // True for the window labelled exactly "main"; otherwise the call
  // is rejected with LOCKED. Nothing is validated or locked before it.
  [[nodiscard]] bool admit() { return spatial::admit_main_caller(*invocation_, caller_.window); }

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

  template <class T>
  std::optional<T> settle(Expected<T, std::string> read) {
    if (read) return std::move(*read);
    framework::reject_parameter_error(*invocation_, read.error());
    return std::nullopt;
  }

  framework::Invocation* invocation_;
  spatial::SpatialCaller caller_;
};

}  // namespace vk::migration
