#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "common/fatal.hpp"
#include "platform/launch_desk.hpp"
#include "platform/single_instance_site.hpp"
#include "platform/unique_fd.hpp"

// Both the lock file and the socket live in a folder named after the
// identifier inside the user's runtime folder ($XDG_RUNTIME_DIR): the folder
// is 0700 and owned by the user, the socket 0600. Who is primary is decided
// by an flock on the lock file, so a primary that was killed leaves no claim
// behind: its stale socket is replaced by the next start.

namespace vk::platform {
namespace {

using detail::InstanceSite;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The primary's answer once its hearer has taken a request.
constexpr std::uint8_t kTaken = 'K';

// The instance folder, made 0700 if missing. It must be a real folder (not a
// link) owned by this user; one we own but left open to others is closed
// again, since the folder's mode is what keeps other users off the socket.
bool prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return false;
  return true;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// The later start's side: connect, check that the primary is this user's,
// send the request, and wait for the primary to say it took it.
bool send_request(const std::filesystem::path& socket_path, const LaunchRequest& request,
                  std::chrono::milliseconds timeout) {
  auto address = socket_address(socket_path);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  set_timeouts(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return false;
  if (peer_uid(fd.get()) != ::geteuid()) return false;
  if (!write_all(fd.get(), encode_launch_request(request))) return false;
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t answer = 0;
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), &answer, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 1 && answer == kTaken;
}

// The primary's resources: the held lock, the listening socket, the desk
// where requests wait to be taken, and the listener thread, which a write to
// `wake` rouses (a request decided, or requests refused).
struct Primary final : detail::InstancePrimary {
  Primary(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path,
          std::chrono::milliseconds timeout, SingleInstance::Callback callback)
      : lock(std::move(lock_fd)),
        listening(std::move(listen_fd)),
        socket_path(std::move(socket_path)),
        timeout(timeout),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake) fatal("single instance: cannot create an eventfd");
    desk = std::make_shared<detail::LaunchDesk>(std::move(callback), [fd = wake.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    });
    thread = std::thread([this] {
      // Named, so that a look at the process's threads tells it apart.
      ::pthread_setname_np(::pthread_self(), "vk-instance");
      listen();
      // Closed by the listener itself, as soon as it stops, so that a later
      // start finds no channel rather than one nobody answers. Removed while
      // the lock is still held, so it can only be our socket.
      listening.reset();
      ::unlink(this->socket_path.c_str());
      desk->close();
    });
  }

  ~Primary() override {
    Primary::close_channel();
    lock.reset();
  }

  // The desk decides between taken and refused under one lock; the listener
  // then closes the channel at its next step, answering only the starts
  // taken before.
  void refuse_requests() noexcept override { desk->refuse_all(); }

  void close_channel() override {
    refuse_requests();
    if (thread.joinable()) thread.join();
  }

  // The lock goes with the process: its descriptor is left open (it is
  // closed on exec, so a restart in place claims again), and nothing here
  // closes it any more.
  void keep_claim_until_process_end() override {
    close_channel();
    (void)lock.release();
  }

  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  Primary(Primary&&) = delete;
  Primary& operator=(Primary&&) = delete;

  // A later start whose request is arriving, or (with `answer`) has arrived
  // and waits to be taken.
  struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::vector<std::uint8_t> bytes;
    std::optional<detail::LaunchAnswer> answer;
  };

  // Serves every connection at once, each under its own deadline, so a peer
  // that stalls delays no one else. At most kMaxConnections are open, reading
  // or waiting to be taken alike; while they are, new ones wait in the listen
  // queue (and their senders retry) until one ends, by its deadline at the
  // latest.
  void listen() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    for (;;) {
      const bool accepting = open.size() < kMaxConnections;
      fds.assign({{wake.get(), POLLIN, 0}, {accepting ? listening.get() : -1, POLLIN, 0}});
      std::optional<Clock::time_point> first_deadline;
      for (const auto& connection : open) {
        // A waiting connection is watched only for its sender hanging up
        // (POLLHUP, which poll reports unasked): its sender has shut its
        // writing side, so it always reads as ready.
        fds.push_back({connection.fd.get(), static_cast<short>(connection.answer ? 0 : POLLIN), 0});
        if (!first_deadline || connection.deadline < *first_deadline) {
          first_deadline = connection.deadline;
        }
      }
      const int ready =
          ::poll(fds.data(), fds.size(), first_deadline ? remaining_ms(*first_deadline) : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake.get(), &count, sizeof count);
        if (desk->refusing()) break;
      }
      const auto now = Clock::now();
      // Backwards, so that removing one leaves the indices before it alone.
      for (std::size_t i = open.size(); i-- > 0;) {
        Connection& connection = open[i];
        const bool was_waiting = connection.answer.has_value();
        bool done = false;
        if (!was_waiting) {
          done = fds[i + 2].revents != 0 ? serve(connection) : now >= connection.deadline;
        }
        if (!done && connection.answer) {
          done = conclude(connection,
                          (was_waiting && fds[i + 2].revents != 0) || now >= connection.deadline);
        }
        if (done) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (accepting && fds[1].revents != 0) accept_waiting(open);
    }
    // Stopped: the starts taken before are answered, the rest refused as
    // their connections close.
    for (auto& connection : open) {
      if (connection.answer && connection.answer->settle() == detail::LaunchVerdict::Taken) {
        send_taken(connection);
      }
    }
  }

  void accept_waiting(std::vector<Connection>& open) {
    while (open.size() < kMaxConnections) {
      UniqueFd connection(
          ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) return;
      // Another user's connection is closed unread.
      if (peer_uid(connection.get()) != ::geteuid()) continue;
      open.push_back({std::move(connection), Clock::now() + timeout, {}, std::nullopt});
    }
  }

  // Reads what has arrived; true when the connection is finished with: it
  // failed, or its request came whole and was refused. A request handed
  // over waits on in `answer`.
  bool serve(Connection& connection) {
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t got = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (got < 0) return true;
      if (got == 0) break;
      if (connection.bytes.size() + static_cast<std::size_t>(got) > kMaxLaunchRequestSize) {
        return true;
      }
      connection.bytes.insert(connection.bytes.end(), chunk, chunk + got);
    }
    auto request = decode_launch_request(connection.bytes);
    connection.bytes = {};
    if (!request) return true;
    connection.answer = desk->hand_over(std::move(*request));
    return !connection.answer;
  }

  // A waiting connection: true once its answer is decided (and sent, when
  // taken). `give_up` refuses it now unless it was taken first: its deadline
  // passed or its sender hung up.
  bool conclude(Connection& connection, bool give_up) {
    const detail::LaunchVerdict verdict =
        give_up ? connection.answer->settle() : connection.answer->verdict();
    if (verdict == detail::LaunchVerdict::Waiting) return false;
    if (verdict == detail::LaunchVerdict::Taken) send_taken(connection);
    return true;
  }

  // One byte into an empty socket buffer: it never waits, and the sender
  // reads it even after the connection is closed.
  static void send_taken(const Connection& connection) {
    const std::uint8_t taken = kTaken;
    ::send(connection.fd.get(), &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static constexpr std::size_t kMaxConnections = 64;

  UniqueFd lock;
  UniqueFd listening;
  const std::filesystem::path socket_path;
  const std::chrono::milliseconds timeout;
  UniqueFd wake;
  std::shared_ptr<detail::LaunchDesk> desk;
  std::thread thread;
};

// The instance folder: the lock file that is the claim and the socket that
// is the channel.
class Site final : public InstanceSite {
 public:
  Site(UniqueFd lock, std::filesystem::path socket_path, sockaddr_un address)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)), address_(address) {}

  Attempt try_take_claim() override {
    int locked = 0;
    do {
      locked = ::flock(lock_.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return Attempt::Taken;
    return errno == EWOULDBLOCK ? Attempt::Held : Attempt::Failed;
  }

  bool hand_over(const LaunchRequest& request, std::chrono::milliseconds timeout) override {
    return send_request(socket_path_, request, timeout);
  }

  std::string channel_name() const override { return socket_path_.string(); }

  std::unique_ptr<detail::InstancePrimary> start_primary(
      std::chrono::milliseconds timeout, SingleInstance::Callback callback) override {
    // The lock is ours, so any socket left there belongs to a primary that
    // ended without removing it.
    if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) return nullptr;
    // Non-blocking, so that the listener takes what waits and goes back to poll.
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening) return nullptr;
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) !=
            0 ||
        ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listening.get(), 16) != 0) {
      ::unlink(socket_path_.c_str());
      return nullptr;
    }
    return std::make_unique<Primary>(std::move(lock_), std::move(listening), socket_path_, timeout,
                                     std::move(callback));
  }

 private:
  UniqueFd lock_;
  const std::filesystem::path socket_path_;
  const sockaddr_un address_;
};

}  // namespace

namespace detail {

std::unique_ptr<InstanceSite> open_instance_site(const SingleInstanceConfig& config) {
  std::filesystem::path runtime;
  if (config.runtime_folder) {
    runtime = *config.runtime_folder;
  } else if (const char* from_environment = std::getenv("XDG_RUNTIME_DIR")) {
    runtime = from_environment;
  }
  if (runtime.empty() || !runtime.is_absolute()) return nullptr;
  const auto folder = runtime / config.identifier;
  if (!prepare_folder(folder)) return nullptr;
  auto socket_path = folder / kSocketName;
  const auto address = socket_address(socket_path);
  if (!address) return nullptr;
  UniqueFd lock(
      ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return nullptr;
  return std::make_unique<Site>(std::move(lock), std::move(socket_path), *address);
}

}  // namespace detail

}  // namespace vk::platform
