// Started by the child-process tests. Without a mode it reports what it was
// given, one fact a line, every byte string in hexadecimal so that no byte is
// lost on the way (on Windows the UTF-8 of what it got as UTF-16). With a
// mode it behaves as the tests need a child to:
//   lines N CODE   "out i" on standard output and "err i" on standard error
//                  for i < N, then "tail" without a newline; exits with CODE
//   sleep          "started", then sleeps for ten minutes
//   quiet-sleep    sleeps for ten minutes
//   grandchild [CODE [detached|stubborn]]
//                  starts itself with "quiet-sleep" on the same pipes, prints
//                  that process's id, then "hi", and exits with CODE (0). On
//                  Windows "detached" starts the sleeper without our pipes or
//                  console, in a process group of its own, asking to leave the
//                  job (without when refused); "stubborn" starts it ignoring
//                  the console's polite ends (Ctrl-C, Ctrl-Break)
//   stubborn-sleep as quiet-sleep, ignoring the console's polite ends
//   long-line      a 1 MiB line, then "ok"
//   yes            "y" lines without end
//   cat            copies standard input to standard output until its end
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#else
#include <dirent.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
extern char** environ;
#endif

namespace {

void print_hex(const char* label, std::string_view bytes) {
  std::printf("%s ", label);
  for (const char c : bytes) std::printf("%02x", static_cast<unsigned char>(c));
  std::printf("\n");
}

#ifdef _WIN32
std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

int report() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; i < count; ++i) print_hex("arg", utf8(args[i]));
  LocalFree(args);
  wchar_t folder[32768];
  const DWORD length = GetCurrentDirectoryW(32768, folder);
  if (length > 0) print_hex("cwd", utf8(std::wstring_view(folder, length)));
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    print_hex("env", utf8(entry));
  }
  FreeEnvironmentStringsW(strings);
  return 0;
}

int start_sleeper(std::string_view variant) {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  if (length == 0 || length == 32768) return 1;
  const bool detached = variant == "detached";
  std::wstring line = L"\"" + std::wstring(self, length) + L"\" " +
                      (variant == "stubborn" ? L"stubborn-sleep" : L"quiet-sleep");
  STARTUPINFOW info{};
  info.cb = sizeof info;
  // The standard handles we were given are inheritable: the sleeper gets them,
  // unless it is detached.
  if (!detached) {
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  const DWORD flags = detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
  PROCESS_INFORMATION process{};
  const bool started = (detached && CreateProcessW(self, line.data(), nullptr, nullptr, FALSE,
                                                   flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                                                   nullptr, &info, &process)) ||
                       CreateProcessW(self, line.data(), nullptr, nullptr, detached ? FALSE : TRUE,
                                      flags, nullptr, nullptr, &info, &process);
  if (!started) return 1;
  std::printf("%lu\n", static_cast<unsigned long>(process.dwProcessId));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
#else
int report(char** argv) {
  for (char** arg = argv; *arg != nullptr; ++arg) print_hex("arg", *arg);
  char folder[4096];
  if (::getcwd(folder, sizeof folder) != nullptr) print_hex("cwd", folder);
  for (char** entry = environ; *entry != nullptr; ++entry) print_hex("env", *entry);

  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 1;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) std::printf("fd %d\n", fd);
  }
  ::closedir(fds);

  // Blocked and ignored signals, as the kernel reports them.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const bool blocked = line.rfind("SigBlk:\t", 0) == 0;
    const bool ignored = line.rfind("SigIgn:\t", 0) == 0;
    if (blocked || ignored) std::printf("%s %s\n", blocked ? "sigblk" : "sigign", line.c_str() + 8);
  }
  return 0;
}

int start_sleeper(const char* self) {
  char sleep_mode[] = "quiet-sleep";
  char* argv[] = {const_cast<char*>(self), sleep_mode, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 1;
  std::printf("%d\n", static_cast<int>(pid));
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" alone, as on Linux.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lines" && argc == 4) {
    const long count = std::atol(argv[2]);
    for (long i = 0; i < count; ++i) {
      std::fprintf(stdout, "out %ld\n", i);
      std::fprintf(stderr, "err %ld\n", i);
    }
    std::printf("tail");
    std::fflush(stdout);
    return std::atoi(argv[3]);
  }
  if (mode == "sleep" || mode == "quiet-sleep" || mode == "stubborn-sleep") {
#ifdef _WIN32
    if (mode == "stubborn-sleep") SetConsoleCtrlHandler(nullptr, TRUE);
#endif
    if (mode == "sleep") {
      std::printf("started\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  if (mode == "grandchild") {
#ifdef _WIN32
    if (start_sleeper(argc > 3 ? argv[3] : "") != 0) return 1;
#else
    if (start_sleeper(argv[0]) != 0) return 1;
#endif
    std::printf("hi\n");
    return argc > 2 ? std::atoi(argv[2]) : 0;
  }
  if (mode == "long-line") {
    const std::string line(1024 * 1024, 'x');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::printf("\nok\n");
    return 0;
  }
  if (mode == "cat") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) {
      std::fwrite(chunk, 1, got, stdout);
    }
    std::fflush(stdout);
    return 0;
  }
  if (mode == "yes") {
    for (;;) std::fputs("y\n", stdout);
  }
#ifdef _WIN32
  return report();
#else
  return report(argv);
#endif
}
