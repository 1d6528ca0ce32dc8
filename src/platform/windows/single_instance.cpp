// One running instance per user on Windows: a named mutex says a primary
// runs, a named pipe open to this user alone carries later starts' requests.
#include "platform/single_instance.hpp"

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "common/fatal.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

// The claim is a named mutex and the channel a named pipe, both named after
// the identifier and the user's SID (and the runtime folder when one is
// given, which keeps tests apart) and open to that user alone. The mutex
// lives as long as the primary process: a later start that finds it hands
// over through the pipe, after checking that the pipe's server runs as the
// same user. The request ends where its own lengths say, as a pipe has no
// half-close.

namespace vk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows::UniqueHandle;

// The primary's answer once it has taken a request whole.
constexpr std::uint8_t kTaken = 'K';
constexpr DWORD kPipeBuffer = 64 * 1024;

struct LocalMemory {
  explicit LocalMemory(void* memory = nullptr) : pointer(memory) {}
  ~LocalMemory() {
    if (pointer != nullptr) LocalFree(pointer);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void* pointer;
};

// The SID of the user a process token runs as, in its text form.
std::optional<std::wstring> token_user_sid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  const LocalMemory owned(text);
  return std::wstring(text);
}

std::optional<std::wstring> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  const UniqueHandle owned(token);
  return token_user_sid(token);
}

// FNV-1a: the runtime folder only has to give a short, stable name part.
std::uint64_t name_hash(std::wstring_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const wchar_t c : text) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Security attributes that let this user (and no one else) use an object.
class OwnerOnly {
 public:
  explicit OwnerOnly(const std::wstring& sid) {
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
      memory_.pointer = descriptor;
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor;
      attributes_.bInheritHandle = FALSE;
    }
  }
  [[nodiscard]] bool valid() const { return memory_.pointer != nullptr; }
  [[nodiscard]] SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  LocalMemory memory_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Clock::time_point::max() waits without end.
DWORD remaining_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

// One overlapped operation on `handle`, waited for until the deadline or until
// `stop` is set; cancelled (and its end awaited) when it does not complete.
// The bytes moved, or none.
std::optional<DWORD> await(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE stop,
                           Clock::time_point deadline) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {overlapped.hEvent, stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, remaining_ms(deadline));
  DWORD moved = 0;
  if (woke != WAIT_OBJECT_0) CancelIoEx(handle, &overlapped);
  if (!GetOverlappedResult(handle, &overlapped, &moved, TRUE)) return std::nullopt;
  if (woke != WAIT_OBJECT_0) return std::nullopt;
  return moved;
}

bool write_all(HANDLE pipe, HANDLE event, std::span<const std::uint8_t> bytes,
               Clock::time_point deadline) {
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPipeBuffer));
    const BOOL started = WriteFile(pipe, bytes.data(), chunk, nullptr, &overlapped);
    const auto written = await(pipe, overlapped, started, nullptr, deadline);
    if (!written || *written == 0) return false;
    bytes = bytes.subspan(*written);
  }
  return true;
}

// The later start's side: connect, check that the primary runs as this
// user, send the request, and wait for the primary to say it took it.
bool hand_over(const std::wstring& pipe_name, const std::wstring& sid, const LaunchRequest& request,
               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) break;
    const DWORD error = GetLastError();
    // A primary that has only just started may not listen yet, or be busy.
    if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || Clock::now() >= deadline) {
      return false;
    }
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe_name.c_str(), std::max<DWORD>(1, remaining_ms(deadline)));
    } else {
      Sleep(10);
    }
  }
  ULONG server_id = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server_id)) return false;
  const UniqueHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_id));
  if (!server || process_user_sid(server.get()) != sid) return false;

  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  if (!write_all(pipe.get(), event.get(), encode_launch_request(request), deadline)) return false;
  std::uint8_t answer = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL started = ReadFile(pipe.get(), &answer, 1, nullptr, &overlapped);
  const auto got = await(pipe.get(), overlapped, started, nullptr, deadline);
  return got == 1u && answer == kTaken;
}

}  // namespace

// The primary's resources: the mutex that marks it, the pipe's first
// instance and the listener thread, which `stop` ends.
struct SingleInstance::Primary {
  Primary(UniqueHandle mutex_handle, UniqueHandle first_pipe, std::wstring name,
          std::wstring user_sid, std::chrono::milliseconds timeout, Callback callback)
      : mutex(std::move(mutex_handle)),
        pipe(std::move(first_pipe)),
        pipe_name(std::move(name)),
        sid(std::move(user_sid)),
        timeout(timeout),
        callback(std::move(callback)),
        stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!stop || !io_event) fatal("single instance: cannot create an event");
    thread = std::thread([this] { listen(); });
  }

  ~Primary() {
    SetEvent(stop.get());
    thread.join();
  }

  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  void listen() {
    for (;;) {
      if (!pipe && !next_instance()) return;
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_event.get();
      const BOOL started = ConnectNamedPipe(pipe.get(), &overlapped);
      bool connected = false;
      if (!started && GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else {
        connected = await(pipe.get(), overlapped, started, stop.get(), Clock::time_point::max())
                        .has_value();
        if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
      }
      if (connected) serve();
      DisconnectNamedPipe(pipe.get());
      // An instance that failed to connect is replaced, never retried as it is.
      if (!connected) pipe.reset();
    }
  }

  // Another instance of the pipe, after one failed to connect.
  bool next_instance() {
    OwnerOnly security(sid);
    if (!security.valid()) return false;
    pipe.reset(CreateNamedPipeW(
        pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get()));
    return pipe.valid();
  }

  void serve() {
    auto request = receive();
    if (!request) return;
    const std::uint8_t taken = kTaken;
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_event.get();
    const auto deadline = Clock::now() + timeout;
    const BOOL started = WriteFile(pipe.get(), &taken, 1, nullptr, &overlapped);
    if (!await(pipe.get(), overlapped, started, stop.get(), deadline)) return;
    // Disconnecting discards what the peer has not read yet: wait (bounded)
    // for it to close its end, which it does once it has the answer.
    std::uint8_t ignored = 0;
    OVERLAPPED closing{};
    closing.hEvent = io_event.get();
    const BOOL reading = ReadFile(pipe.get(), &ignored, 1, nullptr, &closing);
    (void)await(pipe.get(), closing, reading, stop.get(), deadline);
    if (callback) callback(std::move(*request));
  }

  // The request, once it has arrived whole within the timeout.
  std::optional<LaunchRequest> receive() {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_event.get();
      const BOOL started = ReadFile(pipe.get(), chunk, sizeof chunk, nullptr, &overlapped);
      const auto got = await(pipe.get(), overlapped, started, stop.get(), deadline);
      if (!got || *got == 0) return std::nullopt;
      bytes.insert(bytes.end(), chunk, chunk + *got);
      const auto length = detail::launch_request_length(bytes);
      if (!length) continue;
      if (*length != bytes.size()) return std::nullopt;
      return decode_launch_request(bytes);
    }
  }

  UniqueHandle mutex;
  UniqueHandle pipe;
  const std::wstring pipe_name;
  const std::wstring sid;
  const std::chrono::milliseconds timeout;
  Callback callback;
  UniqueHandle stop;
  UniqueHandle io_event;
  std::thread thread;
};

SingleInstance::SingleInstance(std::unique_ptr<Primary> primary) : primary_(std::move(primary)) {}

SingleInstance::~SingleInstance() = default;

InstanceClaim claim_single_instance(const SingleInstanceConfig& config,
                                    const LaunchRequest& this_launch,
                                    SingleInstance::Callback on_later_launch) {
  InstanceClaim alone;
  if (!detail::valid_instance_identifier(config.identifier)) return alone;
  const auto identifier = windows::widen(config.identifier);
  if (!identifier) return alone;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return alone;
  const UniqueHandle own_token(token);
  const auto sid = token_user_sid(token);
  if (!sid) return alone;

  std::wstring name = *identifier + L"." + *sid;
  if (config.runtime_folder) {
    std::error_code error;
    const auto folder = std::filesystem::absolute(*config.runtime_folder, error);
    if (error) return alone;
    name += L"." + std::to_wstring(name_hash(folder.native()));
  }
  const std::wstring mutex_name = L"Local\\" + name;
  const std::wstring pipe_name = L"\\\\.\\pipe\\" + name;

  OwnerOnly security(*sid);
  if (!security.valid()) return alone;
  UniqueHandle mutex(CreateMutexW(security.get(), FALSE, mutex_name.c_str()));
  // Refused: someone else's object holds the name.
  if (!mutex) return alone;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!hand_over(pipe_name, *sid, this_launch, config.handover_timeout)) return alone;
    return InstanceClaim{InstanceRole::HandedOver, nullptr};
  }

  // The first instance of the name, so no one else's pipe can be answering
  // under it.
  UniqueHandle pipe(CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get()));
  if (!pipe) return alone;
  auto primary = std::make_unique<SingleInstance::Primary>(std::move(mutex), std::move(pipe),
                                                           pipe_name, *sid, config.handover_timeout,
                                                           std::move(on_later_launch));
  return InstanceClaim{InstanceRole::Primary,
                       std::unique_ptr<SingleInstance>(new SingleInstance(std::move(primary)))};
}

}  // namespace vk::platform
