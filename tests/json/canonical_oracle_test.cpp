// The canonical text of a double is the ECMAScript Number-to-String text for
// every non-integral double and every integral one of 10^16 and above. Node.js
// is the reference.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/canonical.hpp"
#include "support/temp_dir.hpp"

namespace vk::json {
namespace {

// The shell reports a nonzero status when the program cannot be found, which counts as not
// available. Both output streams are discarded to keep the test log quiet.
bool node_available() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Integral values below 1e16 are left out because the canonical text keeps a .0 there: 2.0 stays
// 2.0, where ECMAScript writes 2.
bool compared_with_ecmascript(double d) {
  if (!std::isfinite(d) || d == 0.0) return false;
  return std::trunc(d) != d || std::fabs(d) >= 1e16;
}

std::vector<double> sample_doubles() {
  // The fixed seed makes the generator repeat the same sequence, though the distributions below
  // may map it differently in another standard library.
  std::mt19937_64 random(20240611);
  std::vector<double> out;
  // Every bit pattern: mostly huge and tiny magnitudes, all exponent ranges.
  while (out.size() < 2000) {
    const double d = std::bit_cast<double>(random());
    if (compared_with_ecmascript(d)) out.push_back(d);
  }
  // Values near the switches between notations (10^-7 .. 10^22).
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> power(-8, 23);
  while (out.size() < 4000) {
    double d = unit(random) * std::pow(10.0, power(random));
    if (random() & 1) d = -d;
    if (compared_with_ecmascript(d)) out.push_back(d);
  }
  // Short decimal values that arithmetic tends to produce.
  for (int i = 1; i < 500; ++i) {
    out.push_back(i / 10.0);
    out.push_back(i * 1e-7);
    // Runs from 1.5e19 to 4.995e21 and so crosses 1e21, where fixed notation gives way to an
    // exponent.
    out.push_back(i * 1e19 + 0.5e19);
  }
  for (const double d : {5e-324, 1.7976931348623157e308, 1e16, 1e21, 1e-7, 1.5e-7, 0.1 + 0.2,
                         9007199254740993.0 * 2, 123456789012345680000.0}) {
    out.push_back(d);
    out.push_back(-d);
  }
  // The fixed lists above are added unfiltered: i / 10.0 at i = 10 is 1.0, an integral value below
  // 1e16, and is dropped here.
  std::erase_if(out, [](double d) { return !compared_with_ecmascript(d); });
  return out;
}

TEST(CanonicalJsonOracle, DoublesMatchEcmaScriptNumberToString) {
  if (!node_available()) GTEST_SKIP() << "node is not installed; the ECMAScript oracle is skipped";
  const std::vector<double> doubles = sample_doubles();

  testing::TempDir dir;
  std::ostringstream patterns;
  for (const double d : doubles) {
    // Sixteen zero-padded hex digits and the terminating null. Passing bits rather than decimal
    // text hands each double over exactly.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    patterns << hex << '\n';
  }
  testing::write_file(dir / "in.txt", patterns.str());
  const std::string script = std::string(VK_SOURCE_DIR) + "/tests/json/ecmascript_number_oracle.js";
  const std::string command = "node '" + script + "' < '" + (dir / "in.txt").string() + "' > '" +
                              (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::istringstream expected(testing::read_file(dir / "out.txt"));
  std::string line;
  std::size_t index = 0;
  std::size_t mismatches = 0;
  while (std::getline(expected, line)) {
    // Output line n answers input line n. Surplus lines stop here before the index runs past the
    // end; too few are caught by the final count.
    ASSERT_LT(index, doubles.size());
    const double d = doubles[index++];
    const std::string ours = to_canonical_json(Value(d)).value();
    // The counter rises on each mismatch, but only the first ten are printed in detail.
    if (ours != line && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(d) << ": ours " << ours
                    << ", ECMAScript " << line;
    }
  }
  EXPECT_EQ(index, doubles.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vk::json
