#pragma once
// The build step that turns the interface's folder into the embedded asset
// table: it reads the files, stores each distinct content once as a Brotli
// stream, hashes the script files and every page's inline scripts, lays out
// the two perfect-hash maps, and writes the blob, its assembler wrapper and
// the C++ tables that the program compiles in.
//
// The same code builds in-memory tables for the tests (`GeneratedTable::view`).
// Output depends only on the files and the options: two runs over the same
// folder give the same bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "config/asset_table.hpp"
#include "config/phf.hpp"

namespace vk::assetgen {

// What went wrong, naming the file (by its key) where there is one.
struct GenError {
  std::string message;
};

struct SourceFile {
  std::string key;  // "/" + the path relative to the folder, "/"-separated
  std::string content;
};

struct Options {
  int quality = 11;   // Brotli quality, 0 to 11
  int window = 22;    // Brotli window bits, 10 to 24
  unsigned jobs = 0;  // compression threads; 0 for one per processor
};

// Reads every file under `root`, following links that stay inside it, in
// byte order of their keys. Fails, naming the file, for a name that is not
// UTF-8, a link that leads out of the folder or into a loop, a dangling link,
// anything that is neither a file nor a folder, a file that cannot be read,
// and when the folder has no "index.html" at its root.
[[nodiscard]] Expected<std::vector<SourceFile>, GenError> read_ui_folder(
    const std::filesystem::path& root);

struct StoredAsset {
  std::string path;
  std::size_t offset = 0;  // into the blob
  std::size_t size = 0;
};

struct StoredPage {
  std::string page;
  std::vector<std::string> hashes;
};

// A finished table. Maps are in slot order. Move-only: `view` refers into it.
class GeneratedTable {
 public:
  GeneratedTable() = default;
  GeneratedTable(GeneratedTable&&) noexcept = default;
  GeneratedTable& operator=(GeneratedTable&&) noexcept = default;
  GeneratedTable(const GeneratedTable&) = delete;
  GeneratedTable& operator=(const GeneratedTable&) = delete;

  std::vector<std::uint8_t> blob;  // every distinct Brotli stream, back to back
  std::uint64_t asset_key = 0;
  std::vector<phf::Displacement> asset_displacements;
  std::vector<StoredAsset> assets;
  std::vector<std::string> script_hashes;  // in key order
  std::uint64_t page_key = 0;
  std::vector<phf::Displacement> page_displacements;
  std::vector<StoredPage> pages;

  // A descriptor over this table's data, valid while the table lives (moves
  // included) and until it is changed.
  [[nodiscard]] config::AssetTable view() const;

 private:
  friend Expected<GeneratedTable, GenError> build_table(std::vector<SourceFile>, const Options&);
  void make_views();

  std::vector<config::AssetEntry> entry_views_;
  std::vector<config::HashSource> script_views_;
  std::vector<std::vector<config::HashSource>> page_hash_views_;
  std::vector<config::PageHashes> page_views_;
};

// The policy hash source of some bytes: "'sha256-" + padded Base64 + "'".
[[nodiscard]] std::string sha256_source(std::string_view bytes);

// Builds the table from files with distinct keys (each beginning with "/").
// Fails for a duplicate or malformed key, options out of range, or a
// compression failure. Identical contents are stored once.
[[nodiscard]] Expected<GeneratedTable, GenError> build_table(std::vector<SourceFile> files,
                                                             const Options& options);

// The C++ source that defines `vk::config::embedded_asset_table()` over the
// blob symbol that `render_blob_assembly` defines.
[[nodiscard]] std::string render_table_source(const GeneratedTable& table);

// The assembler source that places the blob file in .rodata.
[[nodiscard]] std::string render_blob_assembly(const std::filesystem::path& blob_path);

// Writes asset_blob.bin, asset_blob.S and asset_table.cpp into `out_dir`,
// leaving any file whose bytes would not change untouched.
[[nodiscard]] Expected<void, GenError> write_outputs(const GeneratedTable& table,
                                                     const std::filesystem::path& out_dir);

}  // namespace vk::assetgen
