// Runs every file of the corpus of each entry the build lists in
// fuzz_entries.inc (fuzz/corpus/<entry>/) through the entry, and the empty
// input, so the entries' properties are checked on every known input by each
// compiler's build, without libFuzzer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#define VK_FUZZ_ENTRY(name) \
  extern "C" int vk_fuzz_entry_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_entries.inc"
#undef VK_FUZZ_ENTRY

namespace {

struct Entry {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

// Names the entry in the test's parameter, instead of its bytes.
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.name; }

#define VK_FUZZ_ENTRY(name) Entry{#name, vk_fuzz_entry_##name},
const Entry kEntries[] = {
#include "fuzz_entries.inc"
};
#undef VK_FUZZ_ENTRY

// The input being replayed, named on standard error when an entry aborts
// (a failed property), since the test's own report never comes then.
char g_current[4096];

void name_input_on_abort(int /*signal*/) {
  constexpr std::string_view kPrefix = "fuzz entry failed on ";
  (void)!::write(STDERR_FILENO, kPrefix.data(), kPrefix.size());
  (void)!::write(STDERR_FILENO, g_current, std::strlen(g_current));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

class FuzzCorpus : public ::testing::TestWithParam<Entry> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheProperties) {
  const Entry& entry = GetParam();
  struct sigaction action {};
  action.sa_handler = name_input_on_abort;
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGABRT, &action, nullptr);

  std::vector<std::filesystem::path> inputs;
  const std::filesystem::path folder = std::filesystem::path(VK_FUZZ_CORPUS) / entry.name;
  if (std::filesystem::is_directory(folder)) {
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      if (file.is_regular_file()) inputs.push_back(file.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_FALSE(inputs.empty()) << "no corpus in " << folder;
  for (const auto& path : inputs) {
    const std::string name = path.string();
    std::snprintf(g_current, sizeof g_current, "%s", name.c_str());
    const std::string bytes = vk::testing::read_file(path);
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    entry.run(input.data(), input.size());
  }
  std::snprintf(g_current, sizeof g_current, "the empty input");
  entry.run(nullptr, 0);
}

std::string entry_name(const ::testing::TestParamInfo<Entry>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Entries, FuzzCorpus, ::testing::ValuesIn(kEntries), entry_name);

}  // namespace
