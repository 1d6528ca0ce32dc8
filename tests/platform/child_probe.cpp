// Started by the child-process tests: reports what it was given, one fact a
// line, every byte string in hexadecimal so that no byte is lost on the way.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void print_hex(const char* label, const char* bytes, std::size_t size) {
  std::printf("%s ", label);
  for (std::size_t i = 0; i < size; ++i) {
    std::printf("%02x", static_cast<unsigned char>(bytes[i]));
  }
  std::printf("\n");
}

void print_hex(const char* label, const char* text) { print_hex(label, text, std::strlen(text)); }

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) print_hex("arg", argv[i]);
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
