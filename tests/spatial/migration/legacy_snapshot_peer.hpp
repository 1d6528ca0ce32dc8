#pragma once
// Runs the Node snapshot generator (tests/peers/legacy-snapshot/generate.mjs),
// the independent oracle of the legacy source and snapshot rules. The tests
// that use it need node: without it they fail rather than skip.
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace vk::migration::testing {

// Runs `node generate.mjs args...` and waits for it. Adds a test failure
// (with the generator's standard error) and returns false when node cannot be
// started or exits non-zero.
bool run_generator(const std::vector<std::string>& args);

// Reads a JSON file with the strict reader (duplicate keys refused); a file
// that does not read adds a test failure and gives null.
json::Value read_json_file(const std::filesystem::path& path);

// Writes `value` as its compact text, which keeps every number's form (the
// canonical text writes the double 0.0 as 0).
void write_json_file(const std::filesystem::path& path, const json::Value& value);

// The compact text of a value; failures as `canonical_text`.
std::string compact_text(const json::Value& value);

// The canonical text of a value; a value that cannot be written adds a test
// failure and gives an empty text.
std::string canonical_text(const json::Value& value);

}  // namespace vk::migration::testing
