// Stands in for xdg-open: writes the arguments it was started with (after the
// first, which names the output file) to that file, each followed by a NUL,
// through a temporary file renamed into place so a reader sees all or nothing.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out = argv[1];
  const std::string partial = out + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::fwrite(arg.data(), 1, arg.size() + 1, file);
  }
  if (std::fclose(file) != 0) return 1;
  return std::rename(partial.c_str(), out.c_str()) == 0 ? 0 : 1;
}
