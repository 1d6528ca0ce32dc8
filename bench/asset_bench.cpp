// The asset rows: decoding every asset of a synthetic table through the
// table beside bare one-shot Brotli decodes of the same streams into buffers
// of known size, and the perfect-hash lookup beside std::unordered_map over
// the same path-like keys.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assetgen.hpp"
#include "benches.hpp"
#include "config/asset_table.hpp"
#include "harness.hpp"

namespace vk::bench {
namespace {

// Minified-JavaScript-like text: varied identifiers and numbers, so that it
// compresses about as well as a bundle does.
std::string js_like(std::size_t size, std::uint32_t seed) {
  // The index below is taken modulo 20, which must stay equal to the number of words here.
  static constexpr const char* kWords[] = {
      "function", "return", "const", "let",  "if",   "else",  "this",   "new",    "await", "async",
      "export",   "import", "from",  "null", "true", "false", "typeof", "length", "push",  "map",
  };
  std::string out;
  // One round adds at most 16 characters (an 8-letter word, a space, a letter, three digits and a
  // 3-character ending), so the text overshoots by at most 15 and never outgrows the reserve.
  out.reserve(size + 64);
  while (out.size() < size) {
    // A xorshift step: the same seed gives the same text on every run. The seed must not be 0,
    // since 0 stays 0 and the text would repeat "function a0;" throughout.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    out += kWords[seed % 20];
    out += ' ';
    out += static_cast<char>('a' + (seed >> 8) % 26);
    out += std::to_string((seed >> 12) % 1000);
    out += (seed >> 20) % 3 == 0 ? ";\n" : "(){";
  }
  // Cuts the overshoot of the last round, so the size is exact even if the text ends in the middle
  // of a word.
  out.resize(size);
  return out;
}

// Each sixteenth byte is zero and the others are the low byte of the generator, which advances at
// the zero bytes too. The fixed seed makes the blob the same on every run.
std::string barely_compressible(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t seed = 2463534242U;
  for (std::size_t i = 0; i < size; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // Mostly random bytes with a little structure, as in an image or model.
    out[i] = i % 16 == 0 ? '\0' : static_cast<char>(seed);
  }
  return out;
}

// The table is a view of the generated data, so both live here together. Keys and buffers run in
// parallel: buffer i receives the content of key i.
struct DecodeFixture {
  assetgen::GeneratedTable generated;
  config::AssetTable table;
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> buffers;  // one per key, of the exact size
  // Sum of the decoded sizes, the work of one pass over all keys.
  std::size_t bytes = 0;
};

std::shared_ptr<DecodeFixture> decode_fixture() {
  std::vector<assetgen::SourceFile> files;
  files.push_back({"/index.html", "<!doctype html><script src=app.js></script>"});
  for (std::uint32_t i = 0; i < 24; ++i) {
    // The integer step is 8,260 bytes, so the sizes run from 10,000 for i = 0 to 199,980 for i =
    // 23.
    const std::size_t size = 10'000 + i * (190'000 / 23);  // 10 KB to 200 KB
    char key[64];
    std::snprintf(key, sizeof key, "/assets/chunk-%02u.js", i);
    // The multiplier is odd and the factors run from 1 to 24, so the seeds are distinct and none
    // is 0, as js_like needs.
    files.push_back({key, js_like(size, 0x9e3779b9U * (i + 1))});
  }
  files.push_back({"/models/weights.bin", barely_compressible(2U << 20)});
  auto fixture = std::make_shared<DecodeFixture>();
  // Keys and sizes are recorded first, because the files are moved into the table builder
  // afterwards.
  for (const auto& file : files) {
    fixture->keys.push_back(file.key);
    fixture->buffers.emplace_back(file.content.size());
    fixture->bytes += file.content.size();
  }
  auto generated =
      assetgen::build_table(std::move(files), {.quality = 11, .window = 22, .jobs = 0});
  require(generated.has_value(), "synthetic asset table");
  fixture->generated = std::move(*generated);
  // The view is taken only after the generated table has reached its final place in the fixture,
  // so nothing it refers to is moved afterwards.
  fixture->table = fixture->generated.view();
  return fixture;
}

// 559 path-like keys in the families of an interface build.
std::vector<std::string> path_keys() {
  // Four fixed names and 555 generated ones make 559: i from 0 to 289 gives 290 scripts, 290 to
  // 539 gives 250 chunks, and 540 to 554 gives the last 15.
  std::vector<std::string> keys = {"/index.html", "/velkor-logo.png", "/velkor-logo-96.png",
                                   "/vk-main-logo.png"};
  for (int i = 0; keys.size() < 559; ++i) {
    char key[96];
    if (i < 290) {
      // Even numbers give vendor and odd ones index. The product wraps as unsigned arithmetic and
      // differs for each i in this range, so no key occurs twice and the maps hold all 559.
      std::snprintf(key, sizeof key, "/assets/%s-%08x.js", i % 2 ? "index" : "vendor",
                    0x2f1a0b3cU * static_cast<unsigned>(i + 1));
    } else if (i < 540) {
      std::snprintf(key, sizeof key, "/studio/_next/static/chunks/%d-%08x.js", i,
                    0x51ed270bU * static_cast<unsigned>(i + 1));
    } else {
      std::snprintf(key, sizeof key, "/tesseract/tesseract-core-%d.wasm.js", i);
    }
    keys.emplace_back(key);
  }
  return keys;
}

// The hash every implementation of the table must compute for a key: the
// maps' index rule is SipHash-1-3 in its 128-bit form under the map's key
// (the generated displacements are valid for that hash alone), here folded
// to one word for a general-purpose map.
struct TableHash {
  // Must be the key of the table being compared; lookup_fixture supplies it, and the default 0
  // only serves a map that is not filled yet.
  std::uint64_t map_key = 0;
  std::size_t operator()(std::string_view key) const noexcept {
    const phf::Hash128 h = phf::siphash128<1, 3>(
        0, map_key, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    return static_cast<std::size_t>(h.h1 ^ h.h2);
  }
};

// The maps hold views of the entries' paths and pointers to the entries, so the generated table
// must live as long as they do.
struct LookupFixture {
  std::vector<std::string> keys = path_keys();
  assetgen::GeneratedTable generated;
  config::AssetTable table;
  std::unordered_map<std::string_view, const config::AssetEntry*> map;
  std::unordered_map<std::string_view, const config::AssetEntry*, TableHash> same_hash_map;
};

std::shared_ptr<LookupFixture> lookup_fixture() {
  auto fixture = std::make_shared<LookupFixture>();
  std::vector<assetgen::SourceFile> files;
  // Each file's content is its own key, and the lowest quality is used below, because only lookups
  // are timed and the content is never decoded.
  for (const std::string& key : fixture->keys) files.push_back({key, key});
  auto generated = assetgen::build_table(std::move(files), {.quality = 0});
  require(generated.has_value(), "lookup table");
  fixture->generated = std::move(*generated);
  fixture->table = fixture->generated.view();
  // A map's hasher is fixed when the map is made, and the table's key is known only now. The map
  // is therefore replaced by one that carries the key, before any entry goes in.
  fixture->same_hash_map =
      decltype(fixture->same_hash_map)(0, TableHash{fixture->table.parts().asset_key});
  for (const config::AssetEntry& entry : fixture->table.entries()) {
    fixture->map[entry.path] = &entry;
    fixture->same_hash_map[entry.path] = &entry;
  }
  return fixture;
}

}  // namespace

void register_asset_benchmarks(Registry& registry) {
  // One lazy fixture serves both decode benchmarks, so the slow compression at quality 11 is done
  // once, and not at all if neither runs.
  auto decode_once = std::make_shared<Lazy<DecodeFixture>>(&decode_fixture);
  benchmark::RegisterBenchmark("asset_get/all", [decode_once](benchmark::State& state) {
    DecodeFixture* decode = &decode_once->get();
    for (auto _ : state) {
      for (const std::string& key : decode->keys) {
        auto content = decode->table.get(key);
        // Checked for every key, so an asset that fails to decode cannot count as a fast one.
        require(content.has_value(), "asset does not decode");
        benchmark::DoNotOptimize(content->data());
      }
    }
    // Counts decoded bytes, not compressed ones, in both benchmarks, so the two rates can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decode->bytes));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("brotli_decompress/all", [decode_once](benchmark::State& state) {
    DecodeFixture* decode = &decode_once->get();
    for (auto _ : state) {
      for (std::size_t i = 0; i < decode->keys.size(); ++i) {
        // The floor finds its entry through the table too, so the lookup is in both times and the
        // row compares the decoding.
        const config::AssetEntry* entry = decode->table.find(decode->keys[i]);
        // Brotli reads this as the buffer's capacity and overwrites it with the decoded size, so
        // it must be set again before each call.
        std::size_t size = decode->buffers[i].size();
        const BrotliDecoderResult result = BrotliDecoderDecompress(
            entry->compressed.size(), entry->compressed.data(), &size, decode->buffers[i].data());
        require(result == BROTLI_DECODER_RESULT_SUCCESS, "bare decode");
        benchmark::DoNotOptimize(decode->buffers[i].data());
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decode->bytes));
  })->Unit(benchmark::kMillisecond);
  registry.rows.push_back({"asset get of every entry (24 scripts of 10-200 KB, one 2 MB blob)",
                           "bare BrotliDecoderDecompress into buffers of known size",
                           "asset_get/all", "brotli_decompress/all", 1.1, false});

  auto lookup_once = std::make_shared<Lazy<LookupFixture>>(&lookup_fixture);
  // Taken from the key list itself, so it follows when the number of keys changes; the benchmark
  // names spell 559 by hand.
  const auto per_key = static_cast<double>(path_keys().size());
  benchmark::RegisterBenchmark("asset_find/559", [lookup_once](benchmark::State& state) {
    LookupFixture* lookup = &lookup_once->get();
    for (auto _ : state) {
      for (const std::string& key : lookup->keys) {
        // The result is handed to DoNotOptimize so that the compiler cannot drop a lookup whose
        // answer nobody reads.
        benchmark::DoNotOptimize(lookup->table.find(key));
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookup->keys.size()));
  });
  benchmark::RegisterBenchmark("unordered_map_find/559", [lookup_once](benchmark::State& state) {
    LookupFixture* lookup = &lookup_once->get();
    for (auto _ : state) {
      for (const std::string& key : lookup->keys) {
        benchmark::DoNotOptimize(lookup->map.find(key));
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookup->keys.size()));
  });
  benchmark::RegisterBenchmark("unordered_map_table_hash_find/559", [lookup_once](
                                                                        benchmark::State& state) {
    LookupFixture* lookup = &lookup_once->get();
    for (auto _ : state) {
      for (const std::string& key : lookup->keys) {
        benchmark::DoNotOptimize(lookup->same_hash_map.find(key));
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookup->keys.size()));
  });
  // The floor computes the hash the table's format prescribes: a floor with
  // the standard library's cheaper hash measured the choice of hash, which
  // no implementation of this table can make (it stays as information).
  Comparison lookup_row{"asset lookup per key, 559 path-like keys",
                        "std::unordered_map<std::string_view, ...>::find hashing with the table's "
                        "SipHash-1-3-128, same keys",
                        "asset_find/559",
                        "unordered_map_table_hash_find/559",
                        1.5,
                        false};
  // One iteration looks up all 559 keys, so the row needs this count to speak of a single key.
  lookup_row.per_item = per_key;
  registry.rows.push_back(std::move(lookup_row));
  Comparison std_hash_row{"asset lookup per key, 559 path-like keys",
                          "std::unordered_map<std::string_view, ...>::find with std::hash, same "
                          "keys",
                          "asset_find/559", "unordered_map_find/559"};
  std_hash_row.per_item = per_key;
  std_hash_row.information = true;
  registry.rows.push_back(std::move(std_hash_row));
}

}  // namespace vk::bench
