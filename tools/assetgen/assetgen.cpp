#include "assetgen.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "config/asset_serving.hpp"
#include "inline_scripts.hpp"
#include "json/text_rules.hpp"

namespace vk::assetgen {
namespace fs = std::filesystem;
namespace {

// A key as it can be shown in a message: bytes that are not printable
// ASCII as \xNN.
std::string printable(std::string_view key) {
  std::string out;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

unexpected<GenError> fail(std::string message) { return unexpected(GenError{std::move(message)}); }

bool inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

Expected<std::string, GenError> read_file(const fs::path& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + printable(key));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + printable(key));
  return content;
}

struct Walk {
  fs::path root;                       // canonical
  std::vector<fs::path> open_folders;  // canonical, the current chain
  std::vector<SourceFile> files;
};

Expected<void, GenError> walk(Walk& w, const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("cannot list " + (prefix.empty() ? std::string("/") : printable(prefix)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot list " + printable(prefix));
    const std::string name = it->path().filename().native();
    const std::string key = prefix + "/" + name;
    if (!is_well_formed_utf8(name)) return fail("file name is not UTF-8: " + printable(key));

    fs::path target = it->path();
    const fs::file_status link_status = fs::symlink_status(target, ec);
    if (ec) return fail("cannot inspect " + printable(key));
    if (fs::is_symlink(link_status)) {
      target = fs::canonical(it->path(), ec);
      if (ec) return fail("link leads nowhere: " + printable(key));
      if (!inside(target, w.root) && target != w.root) {
        return fail("link leads out of the folder: " + printable(key));
      }
    }
    const fs::file_status status = fs::status(target, ec);
    if (ec) return fail("cannot inspect " + printable(key));
    if (fs::is_directory(status)) {
      const fs::path real = fs::canonical(target, ec);
      if (ec) return fail("cannot inspect " + printable(key));
      if (std::find(w.open_folders.begin(), w.open_folders.end(), real) != w.open_folders.end()) {
        return fail("link leads into a loop: " + printable(key));
      }
      w.open_folders.push_back(real);
      if (auto done = walk(w, target, key); !done) return done;
      w.open_folders.pop_back();
    } else if (fs::is_regular_file(status)) {
      auto content = read_file(target, key);
      if (!content) return unexpected(content.error());
      w.files.push_back({key, std::move(*content)});
    } else {
      return fail("neither a file nor a folder: " + printable(key));
    }
  }
  return {};
}

Expected<std::vector<std::uint8_t>, GenError> compress(std::string_view content,
                                                       const Options& options) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;  // past the library's bound: let it try
  size = std::max<std::size_t>(size, 64);
  std::vector<std::uint8_t> out(size);
  if (BrotliEncoderCompress(options.quality, options.window, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                            out.data()) != BROTLI_TRUE) {
    return fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Compresses each content on a small pool of threads; results by index.
Expected<std::vector<std::vector<std::uint8_t>>, GenError> compress_all(
    const std::vector<std::string_view>& contents, const Options& options) {
  std::vector<std::vector<std::uint8_t>> streams(contents.size());
  std::vector<std::string> errors(contents.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < contents.size(); i = next++) {
      auto stream = compress(contents[i], options);
      if (stream) {
        streams[i] = std::move(*stream);
      } else {
        errors[i] = stream.error().message;
      }
    }
  };
  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, contents.size()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) {
    if (!error.empty()) return fail(error);
  }
  return streams;
}

// A C++ string literal of any bytes: octal escapes for everything that is
// not plain printable ASCII, so no escape can swallow the next character.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(c);
    } else {
      char escaped[6];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  out.push_back('"');
  return out;
}

std::string hex64(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llxULL", static_cast<unsigned long long>(value));
  return text;
}

void render_displacements(std::ostringstream& out, const char* name,
                          const std::vector<phf::Displacement>& displacements) {
  if (displacements.empty()) return;
  out << "constinit const phf::Displacement " << name << "[] = {\n";
  for (const phf::Displacement& d : displacements)
    out << "    {" << d.d1 << "U, " << d.d2 << "U},\n";
  out << "};\n";
}

void render_hashes(std::ostringstream& out, const std::string& name,
                   const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  out << "constinit const HashSource " << name << "[] = {\n";
  for (const std::string& hash : hashes) {
    out << "    {HashKind::Script, " << cpp_literal(hash) << "},\n";
  }
  out << "};\n";
}

std::string span_of(bool empty, const std::string& name) { return empty ? "{}" : name; }

Expected<void, GenError> write_if_changed(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == bytes.size() && !ec) {
    std::ifstream in(path, std::ios::binary);
    std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (existing == bytes) return {};
  }
  // Written beside the target and renamed over it, so an interrupted run
  // never leaves a half-written output that looks current.
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) return fail("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

Expected<std::vector<SourceFile>, GenError> read_ui_folder(const fs::path& root) {
  std::error_code ec;
  Walk w;
  w.root = fs::canonical(root, ec);
  if (ec || !fs::is_directory(w.root, ec)) {
    return fail("not a folder: " + root.string());
  }
  w.open_folders.push_back(w.root);
  if (auto done = walk(w, w.root, ""); !done) return unexpected(done.error());
  std::sort(w.files.begin(), w.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  const bool has_index = std::any_of(w.files.begin(), w.files.end(),
                                     [](const SourceFile& f) { return f.key == "/index.html"; });
  if (!has_index) return fail("no index.html at the root of " + root.string());
  return std::move(w.files);
}

std::string sha256_source(std::string_view bytes) {
  const auto digest = sha256_digest(bytes);
  return "'sha256-" + base64_encode(digest) + "'";
}

Expected<GeneratedTable, GenError> build_table(std::vector<SourceFile> files,
                                               const Options& options) {
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) {
    return fail("Brotli quality must be 0 to 11");
  }
  if (options.window < BROTLI_MIN_WINDOW_BITS || options.window > BROTLI_MAX_WINDOW_BITS) {
    return fail("Brotli window must be 10 to 24 bits");
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].key.empty() || files[i].key.front() != '/') {
      return fail("key does not begin with /: " + printable(files[i].key));
    }
    if (i > 0 && files[i].key == files[i - 1].key) {
      return fail("two files under one key: " + printable(files[i].key));
    }
  }

  GeneratedTable table;

  // Distinct contents, in order of first appearance, each compressed once.
  std::unordered_map<std::string_view, std::size_t> content_index;
  std::vector<std::string_view> distinct;
  std::vector<std::size_t> stored_of(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto [found, fresh] = content_index.try_emplace(files[i].content, distinct.size());
    if (fresh) distinct.push_back(files[i].content);
    stored_of[i] = found->second;
  }
  auto streams = compress_all(distinct, options);
  if (!streams) return unexpected(streams.error());
  std::vector<std::size_t> offsets(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    offsets[i] = table.blob.size();
    table.blob.insert(table.blob.end(), (*streams)[i].begin(), (*streams)[i].end());
  }

  // The asset map.
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (const SourceFile& file : files) keys.push_back(file.key);
  auto asset_layout = phf::build_layout(keys);
  if (!asset_layout) return fail("no perfect-hash layout found for the asset map");
  table.asset_key = asset_layout->map_key;
  table.asset_displacements = std::move(asset_layout->displacements);
  for (const std::uint32_t file : asset_layout->key_at_slot) {
    const std::size_t stored = stored_of[file];
    table.assets.push_back({files[file].key, offsets[stored], (*streams)[stored].size()});
  }

  // Script files and pages, in key order.
  std::vector<StoredPage> pages;
  for (const SourceFile& file : files) {
    if (config::is_script_key(file.key)) table.script_hashes.push_back(sha256_source(file.content));
    if (config::is_page_key(file.key)) {
      StoredPage page{file.key, {}};
      for (const std::string& script : inline_scripts(file.content)) {
        page.hashes.push_back(sha256_source(script));
      }
      pages.push_back(std::move(page));
    }
  }
  std::vector<std::string_view> page_keys;
  for (const StoredPage& page : pages) page_keys.push_back(page.page);
  auto page_layout = phf::build_layout(page_keys);
  if (!page_layout) return fail("no perfect-hash layout found for the page map");
  table.page_key = page_layout->map_key;
  table.page_displacements = std::move(page_layout->displacements);
  for (const std::uint32_t page : page_layout->key_at_slot) {
    table.pages.push_back(std::move(pages[page]));
  }

  // Every key must find its own slot through the same lookup the program
  // uses; anything else is a broken builder, not bad input.
  table.make_views();
  const config::AssetTable view = table.view();
  for (const StoredAsset& asset : table.assets) {
    const config::AssetEntry* found = view.find(asset.path);
    if (found == nullptr || found->path.data() != asset.path.data()) {
      return fail("asset map does not place " + printable(asset.path));
    }
  }
  for (std::size_t slot = 0; slot < table.pages.size(); ++slot) {
    const auto found = phf::find_slot(table.page_key, table.page_displacements, table.pages.size(),
                                      table.pages[slot].page);
    if (!found || *found != slot) {
      return fail("page map does not place " + printable(table.pages[slot].page));
    }
  }
  return table;
}

void GeneratedTable::make_views() {
  entry_views_.clear();
  for (const StoredAsset& asset : assets) {
    entry_views_.push_back(
        {asset.path, std::span<const std::uint8_t>(blob).subspan(asset.offset, asset.size)});
  }
  script_views_.clear();
  for (const std::string& hash : script_hashes) {
    script_views_.push_back({config::HashKind::Script, hash});
  }
  page_hash_views_.clear();
  page_views_.clear();
  for (const StoredPage& page : pages) {
    std::vector<config::HashSource> hashes;
    for (const std::string& hash : page.hashes) hashes.push_back({config::HashKind::Script, hash});
    page_hash_views_.push_back(std::move(hashes));
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    page_views_.push_back({pages[i].page, page_hash_views_[i]});
  }
}

config::AssetTable GeneratedTable::view() const {
  return config::AssetTable(config::AssetTableParts{asset_key, asset_displacements, entry_views_,
                                                    script_views_, page_key, page_displacements,
                                                    page_views_});
}

std::string render_table_source(const GeneratedTable& table) {
  std::ostringstream out;
  out << "// Generated by vk-assetgen from the interface's files. Do not edit.\n"
      << "#include <cstdint>\n\n"
      << "#include \"config/embedded_assets.hpp\"\n\n"
      << "// The blob, placed by asset_blob.S.\n"
      << "extern \"C\" const std::uint8_t vk_asset_blob[" << table.blob.size() << "];\n\n"
      << "namespace vk::config {\nnamespace {\n\n";
  render_displacements(out, "kAssetDisplacements", table.asset_displacements);
  if (!table.assets.empty()) {
    out << "constinit const AssetEntry kAssets[] = {\n";
    for (const StoredAsset& asset : table.assets) {
      out << "    {" << cpp_literal(asset.path) << ", {vk_asset_blob + " << asset.offset << ", "
          << asset.size << "}},\n";
    }
    out << "};\n";
  }
  render_hashes(out, "kScriptHashes", table.script_hashes);
  render_displacements(out, "kPageDisplacements", table.page_displacements);
  for (std::size_t i = 0; i < table.pages.size(); ++i) {
    render_hashes(out, "kPageHashes" + std::to_string(i), table.pages[i].hashes);
  }
  if (!table.pages.empty()) {
    out << "constinit const PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < table.pages.size(); ++i) {
      out << "    {" << cpp_literal(table.pages[i].page) << ", "
          << span_of(table.pages[i].hashes.empty(), "kPageHashes" + std::to_string(i)) << "},\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\n"
      << "AssetTable embedded_asset_table() noexcept {\n"
      << "  return AssetTable(AssetTableParts{\n"
      << "      " << hex64(table.asset_key) << ",\n"
      << "      " << span_of(table.asset_displacements.empty(), "kAssetDisplacements") << ",\n"
      << "      " << span_of(table.assets.empty(), "kAssets") << ",\n"
      << "      " << span_of(table.script_hashes.empty(), "kScriptHashes") << ",\n"
      << "      " << hex64(table.page_key) << ",\n"
      << "      " << span_of(table.page_displacements.empty(), "kPageDisplacements") << ",\n"
      << "      " << span_of(table.pages.empty(), "kPages") << "});\n"
      << "}\n\n"
      << "}  // namespace vk::config\n";
  return out.str();
}

std::string render_blob_assembly(const fs::path& blob_path) {
  std::string quoted;
  for (const char c : blob_path.native()) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  // Preprocessed (.S): ELF on Linux, PE/COFF (no symbol visibility, types
  // or sizes; a read-only data section) for Windows.
  return "/* Generated by vk-assetgen. Do not edit. */\n"
         "#if defined(_WIN32)\n"
         "\t.section .rdata,\"dr\"\n"
         "#else\n"
         "\t.section .rodata\n"
         "#endif\n"
         "\t.balign 16\n"
         "\t.globl vk_asset_blob\n"
         "#if !defined(_WIN32)\n"
         "\t.hidden vk_asset_blob\n"
         "\t.type vk_asset_blob, @object\n"
         "#endif\n"
         "vk_asset_blob:\n"
         "\t.incbin \"" +
         quoted +
         "\"\n"
         "\t.globl vk_asset_blob_end\n"
         "#if !defined(_WIN32)\n"
         "\t.hidden vk_asset_blob_end\n"
         "#endif\n"
         "vk_asset_blob_end:\n"
         "#if !defined(_WIN32)\n"
         "\t.size vk_asset_blob, vk_asset_blob_end - vk_asset_blob\n"
         "\t.section .note.GNU-stack,\"\",@progbits\n"
         "#endif\n";
}

Expected<void, GenError> write_outputs(const GeneratedTable& table, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail("cannot create " + out_dir.string());
  const fs::path folder = fs::absolute(out_dir, ec);
  if (ec) return fail("cannot resolve " + out_dir.string());
  const fs::path blob_path = folder / "asset_blob.bin";
  const std::string_view blob(reinterpret_cast<const char*>(table.blob.data()), table.blob.size());
  if (auto done = write_if_changed(blob_path, blob); !done) return done;
  if (auto done = write_if_changed(folder / "asset_blob.S", render_blob_assembly(blob_path));
      !done) {
    return done;
  }
  return write_if_changed(folder / "asset_table.cpp", render_table_source(table));
}

}  // namespace vk::assetgen
