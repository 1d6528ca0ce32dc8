// One running instance per user on Windows: a named mutex says a primary
// runs, a named pipe open to this user alone carries later starts' requests.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "platform/single_instance_site.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

// The claim is ownership of a named mutex and the channel a named pipe, both
// named after the identifier and the user's SID (and the runtime folder when
// one is given, which keeps tests apart) and open to that user alone. A
// mutex belongs to the thread that took it, so a thread of the claim's own
// holds it for as long as the claim lives; a primary that was killed leaves
// it abandoned, which the next start takes. A later start that finds it
// owned hands over through the pipe, after checking that the pipe's server
// runs as the same user. The request ends where its own lengths say, as a
// pipe has no half-close.

namespace vk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using detail::InstanceSite;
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

DWORD remaining_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

// One overlapped operation on `handle`, waited for until the deadline;
// cancelled (and its end awaited) when it does not complete. The bytes
// moved, or none.
std::optional<DWORD> await(HANDLE handle, OVERLAPPED& overlapped, BOOL started,
                           Clock::time_point deadline) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  const DWORD woke = WaitForSingleObject(overlapped.hEvent, remaining_ms(deadline));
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
    const auto written = await(pipe, overlapped, started, deadline);
    if (!written || *written == 0) return false;
    bytes = bytes.subspan(*written);
  }
  return true;
}

// The later start's side: connect, check that the primary runs as this
// user, send the request, and wait for the primary to say it took it.
bool send_request(const std::wstring& pipe_name, const std::wstring& sid,
                  const LaunchRequest& request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A primary that is starting, ending or has every instance busy is tried
  // again by the caller.
  const UniqueHandle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe) return false;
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
  const auto got = await(pipe.get(), overlapped, started, deadline);
  return got == 1u && answer == kTaken;
}

// A new instance of the pipe; `first` refuses the name if it is in use. The
// system's error is left for GetLastError.
UniqueHandle create_pipe(const std::wstring& name, const std::wstring& sid, bool first) {
  UniqueHandle pipe;
  DWORD error = 0;
  {
    OwnerOnly security(sid);
    if (!security.valid()) return pipe;
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    pipe.reset(CreateNamedPipeW(
        name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get()));
    error = GetLastError();
  }
  // Freeing the security descriptor may overwrite it.
  SetLastError(error);
  return pipe;
}

// Tries once, without waiting, to take the named mutex, on a thread that
// then holds it until this object is destroyed: a mutex is owned by a
// thread, and this one lives exactly as long as the claim.
class ClaimHolder {
 public:
  using Attempt = InstanceSite::Attempt;

  explicit ClaimHolder(HANDLE mutex) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), mutex, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return;
    }
    mutex_.reset(own);
    release_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!release_) return;
    std::promise<Attempt> outcome;
    auto told = outcome.get_future();
    thread_ = std::thread([this, outcome = std::move(outcome)]() mutable {
      const DWORD got = WaitForSingleObject(mutex_.get(), 0);
      if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        outcome.set_value(got == WAIT_TIMEOUT ? Attempt::Held : Attempt::Failed);
        return;
      }
      outcome.set_value(Attempt::Taken);
      // Waits for the claim's end, however long the program runs.
      WaitForSingleObject(release_.get(), INFINITE);
      ReleaseMutex(mutex_.get());
    });
    attempt_ = told.get();
  }

  ~ClaimHolder() {
    if (!thread_.joinable()) return;
    SetEvent(release_.get());
    thread_.join();
  }

  ClaimHolder(const ClaimHolder&) = delete;
  ClaimHolder& operator=(const ClaimHolder&) = delete;
  ClaimHolder(ClaimHolder&&) = delete;
  ClaimHolder& operator=(ClaimHolder&&) = delete;

  [[nodiscard]] Attempt attempt() const { return attempt_; }

 private:
  UniqueHandle mutex_;
  UniqueHandle release_;
  Attempt attempt_ = Attempt::Failed;
  std::thread thread_;
};

// One instance of the pipe and the later start it serves. Every instance
// the listener keeps has exactly one operation under way, which signals
// `event` when it ends.
struct PipeInstance {
  enum class Stage : std::uint8_t {
    Listening,  // for a later start to connect
    Reading,    // its request
    Answering,  // that the request was taken
    Closing,    // until the peer has read the answer and closed its end
  };

  UniqueHandle handle;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  Stage stage = Stage::Listening;
  bool pending = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk;
  std::optional<LaunchRequest> request;
};

// The primary's resources: the claim, the pipe's first instance and the
// listener thread, which `stop` ends.
class Primary final : public detail::InstancePrimary {
 public:
  Primary(std::unique_ptr<ClaimHolder> claim, UniqueHandle first_pipe, std::wstring name,
          std::wstring user_sid, std::chrono::milliseconds timeout,
          SingleInstance::Callback callback)
      : claim_(std::move(claim)),
        first_pipe_(std::move(first_pipe)),
        pipe_name_(std::move(name)),
        sid_(std::move(user_sid)),
        timeout_(timeout),
        callback_(std::move(callback)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!stop_) fatal("single instance: cannot create an event");
    thread_ = std::thread([this] { listen(); });
  }

  // The claim goes after the channel, with the members.
  ~Primary() override { Primary::close_channel(); }

  // The listener checks `refusing_` right before it starts an answer, and
  // looks at `stop_` only between steps: an answer already being written is
  // finished and handed to the callback first, every other request refused.
  // It closes every instance of the pipe as soon as it stops; with none
  // left, the pipe's name is gone for later starts.
  void refuse_requests() noexcept override {
    refusing_.store(true);
    SetEvent(stop_.get());
  }

  void close_channel() override {
    refuse_requests();
    if (thread_.joinable()) thread_.join();
  }

  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  Primary(Primary&&) = delete;
  Primary& operator=(Primary&&) = delete;

 private:
  // One wait covers the stop event and every instance's event.
  static constexpr std::size_t kMaxInstances = MAXIMUM_WAIT_OBJECTS - 1;
  // How soon to try again when no instance could be made to listen.
  static constexpr DWORD kRetryMs = 100;

  // Serves every connected instance at once, each under its own deadline,
  // so a peer that stalls delays no one else; one more instance listens
  // while fewer than kMaxInstances exist. When all are busy, later starts
  // wait for one (and retry) until one ends, by its deadline at the latest.
  void listen() {
    std::vector<std::unique_ptr<PipeInstance>> instances;
    std::vector<HANDLE> waits;
    for (;;) {
      bool short_of_listener = false;
      bool listening = std::any_of(instances.begin(), instances.end(), [](const auto& one) {
        return one->stage == PipeInstance::Stage::Listening;
      });
      // A peer may connect as soon as an instance exists, so a new one may
      // already be serving when it has only just been made.
      while (!listening && instances.size() < kMaxInstances) {
        auto added = next_instance();
        if (!added || !connect(*added)) {
          if (added) end(*added);
          short_of_listener = true;
          break;
        }
        listening = added->stage == PipeInstance::Stage::Listening;
        instances.push_back(std::move(added));
      }
      waits.assign({stop_.get()});
      std::optional<Clock::time_point> first_deadline;
      for (const auto& one : instances) {
        waits.push_back(one->event.get());
        if (one->stage != PipeInstance::Stage::Listening &&
            (!first_deadline || one->deadline < *first_deadline)) {
          first_deadline = one->deadline;
        }
      }
      DWORD wait_ms = first_deadline ? remaining_ms(*first_deadline) : INFINITE;
      if (short_of_listener) wait_ms = std::min(wait_ms, kRetryMs);
      const DWORD woke =
          WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
      const auto now = Clock::now();
      // Backwards, so that removing one leaves the indices before it alone.
      for (std::size_t i = instances.size(); i-- > 0;) {
        PipeInstance& one = *instances[i];
        bool keep = true;
        if (WaitForSingleObject(one.event.get(), 0) == WAIT_OBJECT_0) {
          keep = advance(one);
        } else if (one.stage != PipeInstance::Stage::Listening && now >= one.deadline) {
          keep = false;
        }
        if (!keep) {
          end(one);
          instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (const auto& one : instances) {
      if (one->stage == PipeInstance::Stage::Answering) finish_answer(*one);
      end(*one);
    }
    instances.clear();
    first_pipe_.reset();
  }

  // At the close: the sender of a request whose answer is being written
  // takes it as taken, so the callback has it too.
  void finish_answer(PipeInstance& one) {
    DWORD moved = 0;
    const bool written = GetOverlappedResult(one.handle.get(), &one.overlapped, &moved, TRUE) != 0;
    one.pending = false;
    if (written && moved == 1 && callback_) callback_(std::move(*one.request));
  }

  // The first instance made at the claim, then new ones.
  std::unique_ptr<PipeInstance> next_instance() {
    UniqueHandle handle =
        first_pipe_ ? std::move(first_pipe_) : create_pipe(pipe_name_, sid_, false);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!handle || !event) return nullptr;
    auto made = std::make_unique<PipeInstance>();
    made->handle = std::move(handle);
    made->event = std::move(event);
    made->chunk.resize(kPipeBuffer);
    return made;
  }

  // Starts one overlapped operation; false when it failed at once.
  template <typename Operation>
  static bool start(PipeInstance& one, Operation operation) {
    ResetEvent(one.event.get());
    one.overlapped = OVERLAPPED{};
    one.overlapped.hEvent = one.event.get();
    if (!operation(one.overlapped) && GetLastError() != ERROR_IO_PENDING) return false;
    one.pending = true;
    return true;
  }

  bool connect(PipeInstance& one) {
    one.stage = PipeInstance::Stage::Listening;
    ResetEvent(one.event.get());
    one.overlapped = OVERLAPPED{};
    one.overlapped.hEvent = one.event.get();
    if (ConnectNamedPipe(one.handle.get(), &one.overlapped) == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        one.pending = true;
        return true;
      }
      // Connected before the call: no operation is under way.
      if (error != ERROR_PIPE_CONNECTED) return false;
    }
    return begin_reading(one);
  }

  bool begin_reading(PipeInstance& one) {
    one.stage = PipeInstance::Stage::Reading;
    one.deadline = Clock::now() + timeout_;
    return read_more(one);
  }

  static bool read_more(PipeInstance& one) {
    return start(one, [&one](OVERLAPPED& overlapped) {
      return ReadFile(one.handle.get(), one.chunk.data(), static_cast<DWORD>(one.chunk.size()),
                      nullptr, &overlapped);
    });
  }

  // The operation under way on `one` ended: takes its result and starts the
  // next one; false when the instance is finished with.
  bool advance(PipeInstance& one) {
    DWORD moved = 0;
    const bool done = GetOverlappedResult(one.handle.get(), &one.overlapped, &moved, FALSE) != 0;
    one.pending = false;
    switch (one.stage) {
      case PipeInstance::Stage::Listening:
        return (done || GetLastError() == ERROR_PIPE_CONNECTED) && begin_reading(one);
      case PipeInstance::Stage::Reading:
        if (!done || moved == 0) return false;
        one.bytes.insert(one.bytes.end(), one.chunk.begin(), one.chunk.begin() + moved);
        return take(one);
      case PipeInstance::Stage::Answering:
        if (!done) return false;
        if (callback_) callback_(std::move(*one.request));
        // Disconnecting discards what the peer has not read yet: wait (until
        // the deadline) for it to close its end, which it does once it has
        // the answer.
        one.stage = PipeInstance::Stage::Closing;
        return start(one, [&one](OVERLAPPED& overlapped) {
          return ReadFile(one.handle.get(), one.chunk.data(), 1, nullptr, &overlapped);
        });
      case PipeInstance::Stage::Closing:
        return false;
    }
    return false;
  }

  // Answers a request that arrived whole, unless requests are refused by
  // now; reads on while it has not.
  bool take(PipeInstance& one) {
    // The length is known once the last text's length has come, which may
    // be before that text has come whole.
    const auto length = detail::launch_request_length(one.bytes);
    if (length && *length > kMaxLaunchRequestSize) return false;
    if (!length || *length > one.bytes.size()) return read_more(one);
    if (*length != one.bytes.size()) return false;
    one.request = decode_launch_request(one.bytes);
    if (!one.request || refusing_.load()) return false;
    one.stage = PipeInstance::Stage::Answering;
    return start(one, [&one](OVERLAPPED& overlapped) {
      static constexpr std::uint8_t kAnswer = kTaken;
      return WriteFile(one.handle.get(), &kAnswer, 1, nullptr, &overlapped);
    });
  }

  // Cancels what is under way (and waits for it to end, as the operation
  // uses the instance's memory) and disconnects the peer.
  static void end(PipeInstance& one) {
    if (one.pending) {
      CancelIoEx(one.handle.get(), &one.overlapped);
      DWORD moved = 0;
      GetOverlappedResult(one.handle.get(), &one.overlapped, &moved, TRUE);
      one.pending = false;
    }
    DisconnectNamedPipe(one.handle.get());
  }

  // Destroyed last: the claim outlives the pipe.
  const std::unique_ptr<ClaimHolder> claim_;
  UniqueHandle first_pipe_;
  const std::wstring pipe_name_;
  const std::wstring sid_;
  const std::chrono::milliseconds timeout_;
  SingleInstance::Callback callback_;
  UniqueHandle stop_;
  std::atomic<bool> refusing_{false};
  std::thread thread_;
};

// The mutex that is the claim and the pipe that is the channel.
class Site final : public InstanceSite {
 public:
  Site(UniqueHandle mutex, std::wstring pipe_name, std::wstring sid)
      : mutex_(std::move(mutex)), pipe_name_(std::move(pipe_name)), sid_(std::move(sid)) {}

  Attempt try_take_claim() override {
    auto holder = std::make_unique<ClaimHolder>(mutex_.get());
    const Attempt attempt = holder->attempt();
    if (attempt == Attempt::Taken) claim_ = std::move(holder);
    return attempt;
  }

  bool hand_over(const LaunchRequest& request, std::chrono::milliseconds timeout) override {
    return send_request(pipe_name_, sid_, request, timeout);
  }

  std::string channel_name() const override {
    return windows::narrow(pipe_name_).value_or(std::string());
  }

  std::unique_ptr<detail::InstancePrimary> start_primary(
      std::chrono::milliseconds timeout, SingleInstance::Callback callback) override {
    // The first instance of the name, so no one else's pipe can be answering
    // under it. A peer of the primary before may still hold its end of that
    // primary's pipe for a moment, which keeps the name in use.
    const auto deadline = Clock::now() + timeout;
    UniqueHandle first = create_pipe(pipe_name_, sid_, true);
    while (!first && GetLastError() == ERROR_ACCESS_DENIED && Clock::now() < deadline) {
      Sleep(10);
      first = create_pipe(pipe_name_, sid_, true);
    }
    if (!first) return nullptr;
    return std::make_unique<Primary>(std::move(claim_), std::move(first), pipe_name_, sid_, timeout,
                                     std::move(callback));
  }

 private:
  UniqueHandle mutex_;
  const std::wstring pipe_name_;
  const std::wstring sid_;
  std::unique_ptr<ClaimHolder> claim_;
};

}  // namespace

namespace detail {

std::unique_ptr<InstanceSite> open_instance_site(const SingleInstanceConfig& config) {
  const auto identifier = windows::widen(config.identifier);
  if (!identifier) return nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  const UniqueHandle own_token(token);
  const auto sid = token_user_sid(token);
  if (!sid) return nullptr;

  std::wstring name = *identifier + L"." + *sid;
  if (config.runtime_folder) {
    std::error_code error;
    const auto folder = std::filesystem::absolute(*config.runtime_folder, error);
    if (error) return nullptr;
    name += L"." + std::to_wstring(name_hash(folder.native()));
  }
  OwnerOnly security(*sid);
  if (!security.valid()) return nullptr;
  UniqueHandle mutex(CreateMutexW(security.get(), FALSE, (L"Local\\" + name).c_str()));
  // Refused: someone else's object holds the name.
  if (!mutex) return nullptr;
  return std::make_unique<Site>(std::move(mutex), L"\\\\.\\pipe\\" + name, *sid);
}

}  // namespace detail

}  // namespace vk::platform
