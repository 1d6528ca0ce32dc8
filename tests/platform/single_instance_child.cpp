// A later start of the program, for the single-instance tests.
//
//   single_instance_child RUNTIME IDENTIFIER hand-over [ARG...]
//     claims with its working folder and ARGs; exits 0 when it handed over,
//     3 when it started alone, 4 when it became the primary (released at once),
//     5 when the claim's holder did not answer.
//   single_instance_child RUNTIME IDENTIFIER primary
//     claims, writes "primary", "handed over", "alone" or "unanswered" and a
//     line feed to standard output, and then waits until it is killed; as the
//     primary, it takes every later start at once.
//   single_instance_child RUNTIME IDENTIFIER keep
//     claims; as the primary, keeps the claim until the process ends, ends
//     its SingleInstance and writes "kept" (otherwise as "primary" does), and
//     then waits until it is killed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace vk::platform;
  if (argc < 4) return 2;
  SingleInstanceConfig config{.identifier = argv[2], .runtime_folder = argv[1]};
  LaunchRequest launch{.working_folder = std::filesystem::current_path().string()};
  for (int i = 4; i < argc; ++i) launch.arguments.emplace_back(argv[i]);
  auto claim =
      claim_single_instance(config, launch, [](PendingLaunch later) { (void)later.take(); });
  const std::string mode = argv[3];
  if (mode == "primary" || mode == "keep") {
    const char* said = "unanswered";
    if (claim.role == InstanceRole::Primary) said = "primary";
    if (claim.role == InstanceRole::Primary && mode == "keep") {
      claim.primary->keep_claim_until_process_end();
      claim.primary.reset();
      said = "kept";
    }
    if (claim.role == InstanceRole::HandedOver) said = "handed over";
    if (claim.role == InstanceRole::Alone) said = "alone";
    std::puts(said);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  switch (claim.role) {
    case InstanceRole::HandedOver:
      return 0;
    case InstanceRole::Alone:
      return 3;
    case InstanceRole::Primary:
      return 4;
    case InstanceRole::Unanswered:
      return 5;
  }
  return 2;
}
