// One running instance per user on Windows: a named mutex says a primary
// runs, a named pipe open to this user alone carries later starts' requests.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "platform/launch_desk.hpp"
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

// The primary's answer once its hearer has taken a request.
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
  // The primary's deadline for the request began before this one, so it is
  // the primary that refuses a request nobody took.
  std::uint8_t answer = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL started = ReadFile(pipe.get(), &answer, 1, nullptr, &overlapped);
  const auto got = await(pipe.get(), overlapped, started, Clock::now() + timeout);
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
// then holds it until this object is destroyed (or, kept, until the process
// ends): a mutex is owned by a thread, and this one lives exactly as long as
// the claim.
class ClaimHolder {
 public:
  using Attempt = InstanceSite::Attempt;

  explicit ClaimHolder(HANDLE mutex) : hold_(std::make_shared<Hold>()) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), mutex, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return;
    }
    hold_->mutex.reset(own);
    hold_->release.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!hold_->release) return;
    std::promise<Attempt> outcome;
    auto told = outcome.get_future();
    // The thread shares the handles, so that one kept for the process
    // outlives this object.
    thread_ = std::thread([hold = hold_, outcome = std::move(outcome)]() mutable {
      const DWORD got = WaitForSingleObject(hold->mutex.get(), 0);
      if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        outcome.set_value(got == WAIT_TIMEOUT ? Attempt::Held : Attempt::Failed);
        return;
      }
      outcome.set_value(Attempt::Taken);
      // Waits for the claim's end, however long the program runs.
      WaitForSingleObject(hold->release.get(), INFINITE);
      ReleaseMutex(hold->mutex.get());
    });
    attempt_ = told.get();
  }

  ~ClaimHolder() {
    if (!thread_.joinable()) return;
    SetEvent(hold_->release.get());
    thread_.join();
  }

  ClaimHolder(const ClaimHolder&) = delete;
  ClaimHolder& operator=(const ClaimHolder&) = delete;
  ClaimHolder(ClaimHolder&&) = delete;
  ClaimHolder& operator=(ClaimHolder&&) = delete;

  [[nodiscard]] Attempt attempt() const { return attempt_; }

  // The holding thread is left to wait for the rest of the process: nothing
  // signals its release any more, and the system abandons the mutex when
  // the process ends, which the next start takes.
  void keep_until_process_end() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  struct Hold {
    UniqueHandle mutex;
    UniqueHandle release;
  };

  std::shared_ptr<Hold> hold_;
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
    Waiting,    // for the request to be taken; a read watches for a hang-up
    Answering,  // that the request was taken
    Closing,    // until the peer has read the answer and closed its end
  };

  UniqueHandle handle;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  Stage stage = Stage::Listening;
  bool pending = false;
  // The answer was written: the end must not discard it before the peer has
  // read it.
  bool answered = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk;
  std::optional<detail::LaunchAnswer> answer;
};

// The primary's resources: the claim, the pipe's first instance, the desk
// where requests wait to be taken, and the listener thread, which `wake_`
// rouses (a request decided, or requests refused).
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
        wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!wake_) fatal("single instance: cannot create an event");
    desk_ = std::make_shared<detail::LaunchDesk>(std::move(callback),
                                                 [event = wake_.get()] { SetEvent(event); });
    thread_ = std::thread([this] { listen(); });
  }

  // The claim goes after the channel, with the members.
  ~Primary() override { Primary::close_channel(); }

  // The desk decides between taken and refused under one lock; the listener
  // then closes every instance of the pipe at its next step, answering only
  // the starts taken before. With no instance left, the pipe's name is gone
  // for later starts.
  void refuse_requests() noexcept override { desk_->refuse_all(); }

  void close_channel() override {
    refuse_requests();
    if (thread_.joinable()) thread_.join();
  }

  void keep_claim_until_process_end() override {
    close_channel();
    claim_->keep_until_process_end();
  }

  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  Primary(Primary&&) = delete;
  Primary& operator=(Primary&&) = delete;

 private:
  // One wait covers the wake event and every instance's event.
  static constexpr std::size_t kMaxInstances = MAXIMUM_WAIT_OBJECTS - 1;
  // How soon to try again when no instance could be made to listen.
  static constexpr DWORD kRetryMs = 100;

  // Serves every connected instance at once, each under its own deadline,
  // so a peer that stalls delays no one else; one more instance listens
  // while fewer than kMaxInstances exist, reading or waiting to be taken
  // alike. When all are busy, later starts wait for one (and retry) until
  // one ends, by its deadline at the latest.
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
      waits.assign({wake_.get()});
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
      if (woke == WAIT_FAILED || desk_->refusing()) break;
      const auto now = Clock::now();
      // Backwards, so that removing one leaves the indices before it alone.
      for (std::size_t i = instances.size(); i-- > 0;) {
        PipeInstance& one = *instances[i];
        bool keep = true;
        if (WaitForSingleObject(one.event.get(), 0) == WAIT_OBJECT_0) {
          keep = advance(one);
        } else if (one.stage != PipeInstance::Stage::Listening && now >= one.deadline) {
          keep = one.stage == PipeInstance::Stage::Waiting && give_up(one);
        }
        // Taken meanwhile (or on this thread, by the callback): answer it.
        if (keep && one.stage == PipeInstance::Stage::Waiting &&
            one.answer->verdict() != detail::LaunchVerdict::Waiting) {
          keep = conclude(one);
        }
        if (!keep) {
          end(one);
          instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // Stopped: the starts taken before are answered, the rest refused.
    for (const auto& one : instances) {
      if (one->stage == PipeInstance::Stage::Waiting &&
          one->answer->settle() == detail::LaunchVerdict::Taken) {
        cancel(*one);
        answer_at_close(*one);
      } else if (one->stage == PipeInstance::Stage::Answering) {
        cancel(*one);
      }
      end(*one);
    }
    instances.clear();
    first_pipe_.reset();
    desk_->close();
  }

  // At the close: writes the answer of a request taken but not yet answered,
  // and waits for the write to end (one byte into an empty buffer: at once).
  static void answer_at_close(PipeInstance& one) {
    static constexpr std::uint8_t kAnswer = kTaken;
    OVERLAPPED overlapped{};
    overlapped.hEvent = one.event.get();
    ResetEvent(one.event.get());
    const BOOL started = WriteFile(one.handle.get(), &kAnswer, 1, nullptr, &overlapped);
    DWORD moved = 0;
    if (started || GetLastError() == ERROR_IO_PENDING) {
      one.answered = GetOverlappedResult(one.handle.get(), &overlapped, &moved, TRUE) && moved == 1;
    }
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

  // A one-byte read that ends only when the peer writes more or closes its
  // end: how a waiting or answered instance sees its peer go.
  static bool watch_peer(PipeInstance& one) {
    return start(one, [&one](OVERLAPPED& overlapped) {
      return ReadFile(one.handle.get(), one.chunk.data(), 1, nullptr, &overlapped);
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
      case PipeInstance::Stage::Waiting:
        // The peer hung up (or wrote past its request): refused, unless it
        // was taken first, and then the peer is gone anyway.
        return give_up(one);
      case PipeInstance::Stage::Answering:
        if (!done) return false;
        one.answered = true;
        // Disconnecting discards what the peer has not read yet: wait (until
        // the deadline) for it to close its end, which it does once it has
        // the answer.
        one.stage = PipeInstance::Stage::Closing;
        return watch_peer(one);
      case PipeInstance::Stage::Closing:
        return false;
    }
    return false;
  }

  // A request that arrived whole is handed over and waits to be taken,
  // unless requests are refused by now; reads on while it has not come
  // whole.
  bool take(PipeInstance& one) {
    // The length is known once the last text's length has come, which may
    // be before that text has come whole.
    const auto length = detail::launch_request_length(one.bytes);
    if (length && *length > kMaxLaunchRequestSize) return false;
    if (!length || *length > one.bytes.size()) return read_more(one);
    if (*length != one.bytes.size()) return false;
    auto request = decode_launch_request(one.bytes);
    one.bytes = {};
    if (!request) return false;
    one.answer = desk_->hand_over(std::move(*request));
    if (!one.answer) return false;
    one.stage = PipeInstance::Stage::Waiting;
    return watch_peer(one);
  }

  // A waiting instance whose deadline passed or whose peer went: refused
  // (false), unless it was taken first and is answered now.
  bool give_up(PipeInstance& one) {
    return one.answer->settle() == detail::LaunchVerdict::Taken && conclude(one);
  }

  // A waiting instance whose request was decided: answers it when taken
  // (the watching read is cancelled first, as one operation at a time uses
  // the instance's OVERLAPPED); false when refused.
  bool conclude(PipeInstance& one) {
    if (one.answer->verdict() != detail::LaunchVerdict::Taken) return false;
    cancel(one);
    one.stage = PipeInstance::Stage::Answering;
    // The peer has its own deadline for the answer from the end of its
    // request, so this one may begin afresh.
    one.deadline = Clock::now() + timeout_;
    return start(one, [&one](OVERLAPPED& overlapped) {
      static constexpr std::uint8_t kAnswer = kTaken;
      return WriteFile(one.handle.get(), &kAnswer, 1, nullptr, &overlapped);
    });
  }

  // Cancels what is under way and waits for it to end, as the operation
  // uses the instance's memory. A write that had completed stays written.
  static void cancel(PipeInstance& one) {
    if (!one.pending) return;
    CancelIoEx(one.handle.get(), &one.overlapped);
    DWORD moved = 0;
    const bool done = GetOverlappedResult(one.handle.get(), &one.overlapped, &moved, TRUE) != 0;
    if (one.stage == PipeInstance::Stage::Answering && done && moved == 1) one.answered = true;
    one.pending = false;
  }

  // Cancels what is under way and lets the peer go. An answer written is
  // left for the peer to read: closing the handle keeps it, disconnecting
  // would discard it.
  static void end(PipeInstance& one) {
    cancel(one);
    if (!one.answered) DisconnectNamedPipe(one.handle.get());
  }

  // Destroyed last: the claim outlives the pipe.
  const std::unique_ptr<ClaimHolder> claim_;
  UniqueHandle first_pipe_;
  const std::wstring pipe_name_;
  const std::wstring sid_;
  const std::chrono::milliseconds timeout_;
  UniqueHandle wake_;
  std::shared_ptr<detail::LaunchDesk> desk_;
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
