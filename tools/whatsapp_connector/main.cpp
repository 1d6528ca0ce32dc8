// vk-whatsapp-connector: the connector program of this build. The shell
// starts it beside itself with the connector's seven arguments (the entry
// script first); it replaces itself with the Node.js runtime found when the
// build was configured, passing those arguments unchanged, so the runtime runs
// the installed entry script. Environment and working folder are inherited
// as they are; no shell is involved.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  static constexpr const char* kRuntime = VK_CONNECTOR_NODE;
  std::vector<char*> arguments;
  arguments.reserve(static_cast<std::size_t>(argc) + 1);
  arguments.push_back(const_cast<char*>(kRuntime));
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(kRuntime, arguments.data());
  const int error = errno;
  std::fprintf(stderr, "vk-whatsapp-connector: cannot run %s: %s\n", kRuntime,
               std::strerror(error));
  return 127;
}
