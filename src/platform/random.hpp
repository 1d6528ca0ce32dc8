#pragma once
// The operating system's cryptographic random source. Every key, nonce, salt
// and token of the program is drawn through fill_random.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/expected.hpp"

namespace vk::platform {

// The random source failed; `error` is the errno value it reported (or EIO
// when it returned nothing without an error), on Windows the NTSTATUS.
struct RandomFailure {
  int error = 0;
};

// Fills `out` with bytes from the system's source: getrandom(2) on Linux,
// blocking until the kernel's pool is initialised; BCryptGenRandom with the
// system-preferred generator on Windows. Interrupted calls and short reads are continued until the
// whole span is filled; any other error fails and leaves `out` wiped (so no
// half-random key is ever used by mistake). Thread-safe; keeps no state.
[[nodiscard]] Expected<void, RandomFailure> fill_random(std::span<std::uint8_t> out);

// The filling loop over a given system call with getrandom's signature, so its
// handling of interruptions, short reads and errors can be exercised.
using GetRandomCall = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
[[nodiscard]] Expected<void, RandomFailure> fill_random_with(GetRandomCall call,
                                                             std::span<std::uint8_t> out);

}  // namespace vk::platform
