// Owns a job-object tree until it is killed; driven by the job-object tree
// test. The leader is the probe program in its "grandchild" mode (with the
// grandchild's VARIANT, see the probe): this prints the grandchild's process
// id, then waits.
//
//   job_tree_owner PROBE [VARIANT]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/owned_process_tree.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  std::vector<std::string> arguments{"grandchild"};
  if (argc == 3) arguments.insert(arguments.end(), {"0", argv[2]});
  auto spawned = vk::platform::spawn_owned_process_tree({}, {argv[1], arguments});
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message().c_str());
    return 1;
  }
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(spawned->stdout_read.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    line += c;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}
