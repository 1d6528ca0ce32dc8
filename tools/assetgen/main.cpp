// vk-assetgen: turns the interface's build folder into the embedded asset
// table (asset_blob.bin, asset_blob.S, asset_table.cpp).
//
//   vk-assetgen --ui-dir DIR --out-dir DIR [--quality 0-11] [--window 10-24] [--jobs N]
//
// Exits 1, naming the file, when the folder cannot become a table; 2 for a
// bad command line.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "assetgen.hpp"

namespace {

// Turns flags into two paths and an Options value, then reads, builds and writes in that order,
// each step taking the result of the one before and the first failure ending the run. The output
// folder reaches only the last step, so a failed read or build never touches it.
int usage(const char* message) {
  std::fprintf(stderr,
               "vk-assetgen: %s\nusage: vk-assetgen --ui-dir DIR --out-dir DIR [--quality 0-11] "
               "[--window 10-24] [--jobs N]\n",
               message);
  return 2;
}

// The end check refuses trailing text: "11x" parses as 11 but stops before the "x". Empty or
// overflowing text sets the error; a leading minus is accepted.
bool parse_int(std::string_view text, int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path ui_dir;
  std::filesystem::path out_dir;
  vk::assetgen::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("every option takes a value");
    const std::string_view value = argv[++i];
    int number = 0;
    if (flag == "--ui-dir") {
      ui_dir = value;
    } else if (flag == "--out-dir") {
      out_dir = value;
    } else if (flag == "--quality" && parse_int(value, number)) {
      // Only the syntax is checked here: "--quality 12" gets through and build_table refuses it,
      // so the exit status is 1, not 2.
      options.quality = number;
    } else if (flag == "--window" && parse_int(value, number)) {
      options.window = number;
    } else if (flag == "--jobs" && parse_int(value, number) && number >= 0) {
      // A negative count must be stopped before the cast, which would wrap -1 to the largest
      // unsigned value.
      options.jobs = static_cast<unsigned>(number);
    } else {
      // A known flag whose number fails to parse also falls through to here.
      return usage("unknown option or bad value");
    }
  }
  if (ui_dir.empty() || out_dir.empty()) return usage("--ui-dir and --out-dir are required");

  auto files = vk::assetgen::read_ui_folder(ui_dir);
  if (!files) {
    std::fprintf(stderr, "vk-assetgen: %s\n", files.error().message.c_str());
    return 1;
  }
  // The file contents are moved into the builder, so `files` must not be read after this.
  auto table = vk::assetgen::build_table(std::move(*files), options);
  if (!table) {
    std::fprintf(stderr, "vk-assetgen: %s\n", table.error().message.c_str());
    return 1;
  }
  if (auto written = vk::assetgen::write_outputs(*table, out_dir); !written) {
    std::fprintf(stderr, "vk-assetgen: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
