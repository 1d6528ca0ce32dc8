// Saves one chart over and over until it is killed: version n is the text
// "n;" repeated, so a file holding a mix of two versions, or only part of one,
// is told apart from every whole version.
#include <cstdlib>
#include <string>

#include "app/desktop/documents.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path target = argv[1];
  for (unsigned long version = 1;; ++version) {
    std::string text;
    const std::string unit = std::to_string(version) + ";";
    while (text.size() < 256 * 1024) text += unit;
    if (!vk::app::write_file_atomically(target, text)) return 1;
  }
}
