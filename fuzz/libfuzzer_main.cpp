// The libFuzzer program of one entry: the entry is compiled under a name of
// its own (VK_FUZZ_ENTRY), and this gives it back the name libFuzzer calls.
#include <cstddef>
#include <cstdint>

extern "C" int VK_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return VK_FUZZ_ENTRY(data, size);
}
