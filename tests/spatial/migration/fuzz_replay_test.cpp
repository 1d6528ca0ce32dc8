// Replays the committed fuzz seeds through one fuzz entry (linked in by the
// build), together with their prefixes and single-byte changes, so the entry
// keeps building and keeps its properties between fuzzing runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  // A copy of exactly `size` bytes, so a read past the input is caught.
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

// VK_FUZZ_SUITE names the entry, so the replays of the entries tell apart.
TEST(VK_FUZZ_SUITE, SeedsTheirPrefixesAndChangedBytesKeepTheProperties) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VK_FUZZ_SEEDS)) {
    SCOPED_TRACE(entry.path().string());
    const std::string bytes = vk::testing::read_file(entry.path());
    ++seeds;
    run(bytes);
    const std::size_t step = bytes.size() / 16 + 1;
    for (std::size_t cut = 0; cut < bytes.size(); cut += step) {
      run(bytes.substr(0, cut));
      std::string changed = bytes;
      changed[cut] = static_cast<char>(changed[cut] ^ 0x20);
      run(changed);
    }
  }
  EXPECT_GT(seeds, 0u);
  run("");
}

}  // namespace
