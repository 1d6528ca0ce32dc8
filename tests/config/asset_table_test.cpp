// The asset table over tables the generator builds in memory: contents,
// shared storage, damaged streams, entry order and the policy hash lists.
#include "config/asset_table.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_fixture.hpp"

namespace vk::config {
namespace {

using testing::as_text;
using testing::make_table;
using testing::noise;

std::string js_like(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += "export function f" + std::to_string(i) + "(a, b) { return a * " +
           std::to_string(i % 97) + " + b; }\n";
  }
  out.resize(size);
  return out;
}

TEST(AssetTable, EveryFileComesBackByteForByteAndIdenticalFilesShareTheirBytes) {
  const std::vector<assetgen::SourceFile> files = {
      {"/index.html", "<!doctype html><title>x</title>"},
      {"/empty.txt", ""},
      {"/velkor-logo.png", noise(70000)},
      {"/vk-main-logo.png", noise(70000)},  // the same bytes under a second name
      {"/assets/app.js", js_like(300000)},
      {"/assets/caf\xc3\xa9.css", "body{}"},
  };
  const assetgen::GeneratedTable generated = make_table(files);
  const AssetTable table = generated.view();

  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& file : files) {
    const auto content = table.get(file.key);
    ASSERT_TRUE(content.has_value()) << file.key;
    EXPECT_EQ(as_text(*content), file.content) << file.key;
  }
  const AssetEntry* first = table.find("/velkor-logo.png");
  const AssetEntry* second = table.find("/vk-main-logo.png");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->compressed.data(), second->compressed.data());
  // The noise is stored once: the blob holds about one copy of it.
  EXPECT_LT(generated.blob.size(), 70000U + 70000U / 2);
}

TEST(AssetTable, EntriesFollowSlotOrderAndFindReturnsThem) {
  const assetgen::GeneratedTable generated =
      make_table({{"/index.html", "i"}, {"/a.js", "a"}, {"/b/c.css", "c"}, {"/d.png", "d"}});
  const AssetTable table = generated.view();
  ASSERT_EQ(table.entries().size(), generated.assets.size());
  for (std::size_t slot = 0; slot < generated.assets.size(); ++slot) {
    EXPECT_EQ(table.entries()[slot].path, generated.assets[slot].path);
    EXPECT_EQ(table.find(generated.assets[slot].path), &table.entries()[slot]);
  }
  for (const char* absent : {"index.html", "/index.html/", "/INDEX.html", "/a.j", ""}) {
    EXPECT_EQ(table.find(absent), nullptr) << absent;
    EXPECT_FALSE(table.get(absent).has_value()) << absent;
  }
}

TEST(AssetTable, ScriptHashesAreTheFilesThenThePagesOwn) {
  const assetgen::GeneratedTable generated = make_table({
      {"/index.html", "<script src=app.js></script>"},
      {"/app.js", "console.log(1)"},
      {"/worker.mjs", "postMessage(2)"},
      {"/studio/404.html", "<script>one()</script><script>two()</script>"},
  });
  const AssetTable table = generated.view();
  const auto texts = [](const std::vector<HashSource>& hashes) {
    std::vector<std::string> out;
    for (const HashSource& hash : hashes) {
      EXPECT_EQ(hash.kind, HashKind::Script);
      out.emplace_back(hash.text);
    }
    return out;
  };
  const std::vector<std::string> files = {assetgen::sha256_source("console.log(1)"),
                                          assetgen::sha256_source("postMessage(2)")};
  EXPECT_EQ(texts(table.script_hashes("/index.html")), files);
  EXPECT_EQ(texts(table.script_hashes("/not/a/page.html")), files);
  std::vector<std::string> studio = files;
  studio.push_back(assetgen::sha256_source("one()"));
  studio.push_back(assetgen::sha256_source("two()"));
  EXPECT_EQ(texts(table.script_hashes("/studio/404.html")), studio);
  EXPECT_EQ(table.pages().size(), 2U);  // every page has an entry, empty or not

  // 'sha256-' + 43 Base64 characters + '=' between single quotes.
  EXPECT_EQ(assetgen::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// What libbrotli's one-shot decoder makes of a stream, for comparison.
std::optional<std::string> reference_decode(const std::string& stream, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> decode(const std::string& stream) {
  auto out =
      decode_brotli_stream({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
  if (!out) return std::nullopt;
  return as_text(*out);
}

TEST(AssetTable, DamagedStreamsGiveNothingNeverPartialContent) {
  const std::string original = js_like(20000);
  const assetgen::GeneratedTable generated = make_table({{"/index.html", original}});
  const AssetEntry& entry = generated.view().entries()[0];
  const std::string stream(entry.compressed.begin(), entry.compressed.end());
  ASSERT_EQ(decode(stream), original);

  for (std::size_t size = 0; size < stream.size(); ++size) {
    EXPECT_FALSE(decode(stream.substr(0, size)).has_value()) << "cut to " << size;
  }
  EXPECT_FALSE(decode(stream + "x").has_value());
  EXPECT_FALSE(decode(stream + stream).has_value());

  // Brotli has no checksum, so a flip may still decode. Whatever we answer
  // must be what a whole successful decode gives, and every flip the decoder
  // rejects must give nothing. (The one-shot reference ignores bytes after a
  // stream that a flip ended early; we refuse them, so we may refuse more.)
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    std::string flipped = stream;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    const auto ours = decode(flipped);
    const auto reference = reference_decode(flipped, original.size() * 4);
    if (ours) {
      EXPECT_EQ(ours, reference) << "flip at " << at;
    }
    if (!reference) {
      EXPECT_FALSE(ours.has_value()) << "flip at " << at;
    }
    if (!ours) ++rejected;
  }
  EXPECT_GT(rejected, stream.size() / 2);
}

TEST(AssetTable, GetOfADamagedEntryIsAbsent) {
  const assetgen::GeneratedTable generated =
      make_table({{"/index.html", js_like(5000)}, {"/b.js", js_like(7000)}});
  const AssetTable whole = generated.view();
  std::vector<AssetEntry> cut(whole.entries().begin(), whole.entries().end());
  for (AssetEntry& entry : cut) {
    if (entry.path == "/b.js")
      entry.compressed = entry.compressed.first(entry.compressed.size() - 1);
  }
  AssetTableParts parts = whole.parts();
  parts.assets = cut;
  const AssetTable table(parts);
  EXPECT_NE(table.find("/b.js"), nullptr);  // present, but it does not decode
  EXPECT_FALSE(table.get("/b.js").has_value());
  EXPECT_TRUE(table.get("/index.html").has_value());
}

TEST(AssetTable, AnEmptyTableFindsNothing) {
  const AssetTable table;
  EXPECT_EQ(table.find("/index.html"), nullptr);
  EXPECT_TRUE(table.entries().empty());
  EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

}  // namespace
}  // namespace vk::config
