// The pre-migration snapshot parse, judged against snapshots that the Node
// generator builds and reads on its own: every case must give what the case
// intends, what the generator expects, and the same details on both sides.
#include "spatial/migration/pre_migration_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/legacy_snapshot_peer.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration {
namespace {

using json::Value;
using migration::testing::canonical_text;
using migration::testing::legacy_texts;

// The two places a capture can come from. The parse compares them with each other, so the tables
// below check their rows as a pair.
constexpr std::string_view kCaptureKey = "vk-vastu-3d-capture";
constexpr std::string_view kIndexedDbKey = "indexeddb:velkor-vastu/captures";

// A scenario source given as ordinary UTF-8 text; the generator turns it into the raw UTF-16LE
// bytes that the snapshot carries.
Value text_source(std::string_view text) { return {{"text", text}}; }

// A source given as bare UTF-16 code units, so that a case can hold a lone surrogate, which
// well-formed UTF-8 text has no way to express.
Value units_source(std::vector<std::uint16_t> units) { return {{"units", std::move(units)}}; }

// Records are written as JSON text to keep the exact form of a number, such as 5.0 against 5. The
// read result is dereferenced unchecked, so the literal must be valid JSON.
Value records_source(std::string_view records) { return {{"records", *json::read_json(records)}}; }

// One IndexedDB record in the accepted shape: exactly these three members, the key in lower case
// and savedAt as an integer. The tables below show that a departure from any of these is refused.
Value capture_record(std::string_view data_url) {
  Value record = {{"key", "3d"}, {"dataUrl", data_url}, {"savedAt", 1700000000000}};
  return {{"records", Value::array({record})}};
}

// A scenario of the given sources and further scenario members.
Value scenario(std::vector<std::pair<std::string_view, Value>> sources,
               Value extra = Value::object()) {
  // The extra members go in first and "sources" is then set afresh, so a "sources" member in
  // `extra` would be lost.
  Value s = extra;
  s["sources"] = Value::object();
  for (auto& [key, source] : sources) s["sources"][std::string(key)] = std::move(source);
  return s;
}

// `valid` switches the text sources only; the IndexedDB record is usable either way. With valid
// texts it disagrees with the text capture and both rows conflict, while with malformed texts it
// stands alone and stays VALID.
Value every_key(bool valid) {
  std::vector<std::pair<std::string_view, Value>> sources;
  for (const auto& texts : legacy_texts()) {
    sources.emplace_back(texts.key, text_source(valid ? texts.valid : texts.malformed));
  }
  sources.emplace_back(kIndexedDbKey, capture_record("data:image/jpeg;base64,BBBB"));
  return scenario(std::move(sources));
}

// Builds the list by push_back, so the result is an array whatever the steps hold, and [] for no
// steps. A string step names a member and a number is a zero-based index: {"sources", 11} reaches
// the twelfth entry.
Value path(std::initializer_list<Value> steps) {
  Value list = Value::array();
  for (const Value& step : steps) list.push_back(step);
  return list;
}

// One "set" mutation for the generator. It can add a member as well as replace one: the case "a
// fifth member" sets "note", which the document does not have.
Value set(Value at, Value value) {
  return {{"op", "set"}, {"path", std::move(at)}, {"value", std::move(value)}};
}

// Gives the result the form of extra scenario members, ready to be merged into a base scenario.
// Mutations are kept in the order given.
Value mutations(std::initializer_list<Value> list) {
  Value extra = Value::object();
  // path() serves here as a plain list builder; the elements are mutation objects, not path steps.
  extra["mutations"] = path(list);
  return extra;
}

// `row` is the entry's fixed zero-based place in the snapshot's source list, which missing sources
// hold too. In the tables below row 1 is vk-vastu-plan and row 11 the IndexedDB source.
Value entry_path(std::size_t row, std::string_view member) {
  return Value::array({"sources", row, member});
}

// One line of a test table: what to generate, the outcome it must have and, for accepted snapshots
// only, the rows worth spelling out. Rows left out are still compared with the generator's
// expectation.
struct SnapshotCase {
  // Also the case's key in the generator's input and output, so it must be unique within a table.
  // A second case of the same name would replace the first one's scenario and then find its
  // snapshot already moved out.
  std::string name;
  Value scenario;
  std::string_view outcome;  // "ok" or the error code
  // Rows to check: source key and "STATUS" or "STATUS WARNING".
  std::vector<std::pair<std::string_view, std::string_view>> rows = {};
};

// What the generator gives for one case. The checksum is the one it declares, which a lying case
// makes false on purpose, and `expected` holds the generator's own verdict under "result".
struct Generated {
  Value snapshot;
  std::string checksum;
  Value expected;
};

// Generates every case in one run of the generator.
std::vector<Generated> generate(const std::vector<SnapshotCase>& cases) {
  vk::testing::TempDir dir;
  Value input = Value::object();
  for (const SnapshotCase& c : cases) input[c.name] = c.scenario;
  testing::write_json_file(dir / "cases.json", input);
  std::vector<Generated> generated;
  if (!testing::run_generator(
          {"--cases", (dir / "cases.json").string(), "--out", (dir / "out.json").string()})) {
    // An empty list reports the failed run: run_table compares its size with the number of cases
    // and stops there.
    return generated;
  }
  Value out = testing::read_json_file(dir / "out.json");
  // Looked up by name in table order, so that generated[i] belongs to cases[i] whatever order the
  // output object has.
  for (const SnapshotCase& c : cases) {
    Value& one = out[c.name];
    generated.push_back(Generated{std::move(one["snapshot"]), one["checksum"].get<std::string>(),
                                  std::move(one["expected"])});
  }
  return generated;
}

// Joins the status and its warnings with single spaces, in the order the parse stored them:
// MALFORMED with the one warning PARSE_FAILED gives "MALFORMED PARSE_FAILED", and VALID without
// warnings gives just "VALID".
std::string row_text(const LegacySourceResult& source) {
  std::string text(parsed_status_text(source.parsed_status));
  for (const std::string& warning : source.warnings) text += " " + warning;
  return text;
}

// A value as the generator gives it: null for none, its canonical text, or
// {"sha256"} of that text for a large one.
void expect_value(const std::optional<Value>& got, const Value& want) {
  if (want.is_null()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  // Leaves only this helper on failure; the caller goes on to the next source, so one run can
  // report several differing rows.
  ASSERT_TRUE(got.has_value());
  const std::string text = canonical_text(*got);
  // An object can only mean the digest form here. A parsed value that is itself an object arrives
  // as its canonical text, hence as a string.
  if (want.is_object()) {
    EXPECT_EQ(sha256_hex(text), want.at("sha256").get<std::string>());
  } else {
    EXPECT_EQ(text, want.get<std::string>());
  }
}

// The parse agrees in every detail with what the generator expects.
void expect_agreement(const spatial::SpatialResult<ParsedPreMigrationSnapshot>& got,
                      const Generated& generated) {
  // The verdict is either {"error": code} or {"ok": {...}}. A refused snapshot has only its code
  // to compare, so the function returns early for it.
  const Value& result = generated.expected.at("result");
  if (result.contains("error")) {
    // Must be an ASSERT: reading error() of an accepted result below would not be valid.
    ASSERT_FALSE(got.has_value()) << "accepted; the generator expects "
                                  << result.at("error").get<std::string>();
    EXPECT_EQ(got.error().code_text(), result.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(got.has_value()) << "refused with " << got.error().code_text();
  const Value& ok = result.at("ok");
  // Size and digest together tie the canonical bytes the parse produced to those the generator
  // hashed, so the two canonical writers are compared as well as the two parsers.
  EXPECT_EQ(got->canonical_bytes.size(), generated.expected.at("canonicalSize").get<std::size_t>());
  EXPECT_EQ(sha256_hex(got->canonical_bytes.span()), generated.checksum);
  EXPECT_EQ(got->inventory_checksum, ok.at("inventoryChecksum").get<std::string>());
  const Value& sources = ok.at("sources");
  // Equal sizes make the indexing below valid. The rows are then compared place by place, which
  // checks their order too.
  ASSERT_EQ(got->sources.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const LegacySourceResult& source = got->sources[i];
    const Value& want = sources[i];
    SCOPED_TRACE(source.source_key);
    EXPECT_EQ(source.source_key, want.at("sourceKey").get<std::string>());
    EXPECT_EQ(source.source_checksum, want.at("sourceChecksum").get<std::string>());
    EXPECT_EQ(parsed_status_text(source.parsed_status), want.at("parsedStatus").get<std::string>());
    EXPECT_EQ(source.role, want.at("role").get<std::string>());
    EXPECT_EQ(source.warnings, want.at("warnings").get<std::vector<std::string>>());
    expect_value(source.parsed_content, want.at("value"));
  }
  expect_value(got->floor_plan, ok.at("floorPlan"));
}

// An accepted snapshot read back from its canonical bytes parses to the same result.
void expect_reparse(const ParsedPreMigrationSnapshot& first) {
  // Starts from the canonical bytes alone, with the checksum computed anew from the value read. A
  // canonical form that lost or altered something on the way would show as a refusal or a
  // difference below.
  auto value = json::read_json(first.canonical_bytes.view());
  ASSERT_TRUE(value.has_value());
  auto checksum = json::canonical_sha256_hex(*value);
  ASSERT_TRUE(checksum.has_value());
  auto again = parse_pre_migration_snapshot(*value, *checksum);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->canonical_bytes.view(), first.canonical_bytes.view());
  EXPECT_EQ(again->inventory_checksum, first.inventory_checksum);
  ASSERT_EQ(again->sources.size(), first.sources.size());
  for (std::size_t i = 0; i < first.sources.size(); ++i) {
    EXPECT_EQ(row_text(again->sources[i]), row_text(first.sources[i]));
    // Presence is compared first, and then the contents only if the first parse had some.
    EXPECT_EQ(again->sources[i].parsed_content.has_value(),
              first.sources[i].parsed_content.has_value());
    if (first.sources[i].parsed_content) {
      EXPECT_EQ(canonical_text(*again->sources[i].parsed_content),
                canonical_text(*first.sources[i].parsed_content));
    }
  }
}

// Judges each case from three sides: the table against the generator, the parse against the
// generator, and the listed rows against the parse. Accepted snapshots are also read back from
// their canonical bytes.
void run_table(const std::vector<SnapshotCase>& cases) {
  const std::vector<Generated> generated = generate(cases);
  // Also catches a failed generator run, which gives an empty list, before generated[i] is used.
  ASSERT_EQ(generated.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SnapshotCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value& result = generated[i].expected.at("result");
    const std::string generator_outcome =
        result.contains("error") ? result.at("error").get<std::string>() : "ok";
    // Checked apart from the parse, so that a failure tells a mistaken table entry or generator
    // from a mistaken parser.
    EXPECT_EQ(generator_outcome, c.outcome) << "the generator judges otherwise";
    const auto got = parse_pre_migration_snapshot(generated[i].snapshot, generated[i].checksum);
    expect_agreement(got, generated[i]);
    // A refused snapshot has no rows to look at, and its error code was compared just above.
    if (!got) continue;
    for (const auto& [key, want] : c.rows) {
      // The lambda takes its own copy of the key, because a structured binding cannot portably be
      // captured by its plain name.
      const auto found = std::find_if(got->sources.begin(), got->sources.end(),
                                      [key = key](const auto& s) { return s.source_key == key; });
      // Stops before the end iterator would be dereferenced when the source is not in the result.
      ASSERT_NE(found, got->sources.end()) << key;
      EXPECT_EQ(row_text(*found), want) << key;
    }
    expect_reparse(*got);
  }
}

// Each case here expects "ok": content that does not read sets the status and warning of its own
// row and leaves the snapshot acceptable. The document rules that do refuse a snapshot are tested
// in the next table.
TEST(PreMigrationSnapshot, ContentAndCaptureScenariosAgreeWithTheGenerator) {
  const std::vector<std::uint16_t> lone_high{'[', 0xD800, ']'};
  // The same shape as the pair below, a quoted string in an array, so only the missing high half
  // makes this one MALFORMED and the other VALID.
  const std::vector<std::uint16_t> lone_low{'[', '"', 0xDC00, '"', ']'};
  // 0xD834 and 0xDD1E join to one character: 0x10000 + (0x34 << 10) + 0x11E = U+1D11E.
  const std::vector<std::uint16_t> pair{'[', '"', 0xD834, 0xDD1E, '"', ']'};
  // Equal images warn DUPLICATE_CAPTURE_SOURCE and differing ones CONFLICTING_CAPTURE_SOURCE, with
  // the status CONFLICTING for both. White space around the text, or a JSON object with a
  // "capture" member, does not make an image differ. When the text is unreadable, there is nothing
  // to compare and the IndexedDB row stays VALID.
  run_table({
      {"all sources missing", scenario({}), "ok"},
      {"every key valid",
       every_key(true),
       "ok",
       {{"vk-vastu-floorplan", "VALID"},
        {"vk-vastu-property", "VALID"},
        {kCaptureKey, "CONFLICTING CONFLICTING_CAPTURE_SOURCE"},
        {kIndexedDbKey, "CONFLICTING CONFLICTING_CAPTURE_SOURCE"}}},
      {"every key malformed",
       every_key(false),
       "ok",
       {{"vk-vastu-floorplan", "MALFORMED PARSE_FAILED"},
        {"vk-vastu-world-jobs", "MALFORMED PARSE_FAILED"},
        {kCaptureKey, "MALFORMED PARSE_FAILED"},
        {kIndexedDbKey, "VALID"}}},
      {"the same capture in both stores",
       scenario({{kCaptureKey, text_source("  data:image/png;base64,AAAA\n")},
                 {kIndexedDbKey, capture_record("data:image/png;base64,AAAA")}}),
       "ok",
       {{kCaptureKey, "CONFLICTING DUPLICATE_CAPTURE_SOURCE"},
        {kIndexedDbKey, "CONFLICTING DUPLICATE_CAPTURE_SOURCE"}}},
      {"the bare prefix in both stores",
       scenario({{kCaptureKey, text_source(R"({"capture": "data:image/"})")},
                 {kIndexedDbKey, capture_record("data:image/")}}),
       "ok",
       {{kIndexedDbKey, "CONFLICTING DUPLICATE_CAPTURE_SOURCE"}}},
      {"a record without an image",
       scenario({{kCaptureKey, text_source("data:image/png;base64,AAAA")},
                 {kIndexedDbKey, capture_record("blob:1234")}}),
       "ok",
       {{kCaptureKey, "CONFLICTING CONFLICTING_CAPTURE_SOURCE"}}},
      {"only the IndexedDB capture usable",
       scenario({{kCaptureKey, text_source("not an image")},
                 {kIndexedDbKey, capture_record("data:image/png;base64,AAAA")}}),
       "ok",
       {{kCaptureKey, "MALFORMED PARSE_FAILED"}, {kIndexedDbKey, "VALID"}}},
      {"a lone high surrogate",
       scenario({{"vk-vastu-world-jobs", units_source(lone_high)}}),
       "ok",
       {{"vk-vastu-world-jobs", "MALFORMED PARSE_FAILED"}}},
      {"a lone low surrogate",
       scenario({{"vk-vastu-plan", units_source(lone_low)}}),
       "ok",
       {{"vk-vastu-plan", "MALFORMED PARSE_FAILED"}}},
      {"a surrogate pair",
       scenario({{"vk-vastu-plan", units_source(pair)}}),
       "ok",
       {{"vk-vastu-plan", "VALID"}}},
      {"an empty text",
       scenario({{"vk-vastu-property", text_source("")}}),
       "ok",
       {{"vk-vastu-property", "MALFORMED PARSE_FAILED"}}},
      {"a malformed floor plan",
       scenario({{"vk-vastu-floorplan", text_source(legacy_texts()[0].malformed)}}),
       "ok",
       {{"vk-vastu-floorplan", "MALFORMED PARSE_FAILED"}}},
      {"members in reverse order with white space",
       scenario({{"vk-vastu-property", text_source("home")}}, {{"layout", "reversed"}}), "ok"},
  });
}

TEST(PreMigrationSnapshot, DocumentAndEntryRulesAgreeWithTheGenerator) {
  // Three raw bytes with their own checksum: only the odd length is wrong.
  const std::vector<std::uint8_t> three{0x41, 0x00, 0x42};
  const std::string three_sum = sha256_hex(std::span<const std::uint8_t>(three));
  // The base of most cases below: one VALID source, one MALFORMED and the rest missing. "[1]" is
  // three UTF-16 units, so entry 1 has a byteSize of 6; the cases with 6.0 and 5 rest on that.
  const Value plan_present = scenario(
      {{"vk-vastu-plan", text_source("[1]")}, {"vk-vastu-property", text_source("homes")}});
  // Lays further members over a copy of the base, so the cases do not affect each other. A member
  // is replaced whole, not merged: two "mutations" members would leave only the later one.
  const auto with = [&plan_present](Value extra) {
    Value s = plan_present;
    for (auto& [key, value] : extra.items()) s[key] = value;
    return s;
  };
  // The second base, for rules that need a present IndexedDB source; in plan_present entry 11 is a
  // missing one.
  const Value idb = scenario({{kIndexedDbKey, capture_record("data:image/png;base64,AAAA")}});
  const auto idb_with = [&idb](Value extra) {
    Value s = idb;
    for (auto& [key, value] : extra.items()) s[key] = value;
    return s;
  };
  // 9007199254740991 is 2^53 - 1, the largest integer that a JavaScript number holds without
  // sharing its value with a neighbour. It is the last savedAt accepted, and the next constant is
  // the first refused.
  const Value record_savedat_max =
      records_source(R"([{"key":"3d","dataUrl":"x","savedAt":9007199254740991}])");
  const Value record_savedat_over =
      records_source(R"([{"key":"3d","dataUrl":"x","savedAt":9007199254740992}])");
  // Cases with 1.0, 0.0, 6.0 and 5.0 expect a refusal although the values are whole: an integer
  // must also be written as one. The list must have exactly twelve entries in their fixed order,
  // so eleven, thirteen and two swapped ones are refused alike.
  run_table({
      {"an honest snapshot",
       plan_present,
       "ok",
       {{"vk-vastu-plan", "VALID"}, {"vk-vastu-property", "MALFORMED PARSE_FAILED"}}},
      {"wrong kind and wrong checksum", with([] {
         // Two things are false at once, and the answer is VALIDATION. The false checksum alone,
         // in the next case, gives INTEGRITY, so the pair pins which of the two errors is reported
         // first.
         Value extra = mutations({set(path({"kind"}), "VELKOR_LEGACY_VASTU_POST_MIGRATION")});
         extra["lieSnapshotChecksum"] = true;
         return extra;
       }()),
       "VALIDATION"},
      {"wrong checksum only", with({{"lieSnapshotChecksum", true}}), "INTEGRITY"},
      {"version 1.0", with(mutations({set(path({"version"}), 1.0)})), "VALIDATION"},
      {"a fifth member", with(mutations({set(path({"note"}), "x")})), "VALIDATION"},
      {"inventory checksum in capitals",
       with(mutations({set(path({"inventoryChecksum"}), std::string(64, 'A'))})), "VALIDATION"},
      {"a false inventory checksum", with({{"lieInventoryChecksum", true}}), "VALIDATION"},
      {"eleven sources", with(mutations({{{"op", "delete"}, {"path", path({"sources", 11})}}})),
       "VALIDATION"},
      {"thirteen sources",
       with(mutations({{{"op", "append"}, {"path", path({"sources"})}, {"value", nullptr}}})),
       "VALIDATION"},
      {"entries 3 and 4 swapped",
       with(mutations({{{"op", "swap"}, {"path", path({"sources"})}, {"a", 3}, {"b", 4}}})),
       "VALIDATION"},
      {"an eleventh member in an entry",
       with(mutations({set(entry_path(1, "readError"), nullptr)})), "VALIDATION"},
      {"byteSize 0.0 of a missing source", with(mutations({set(entry_path(0, "byteSize"), 0.0)})),
       "VALIDATION"},
      {"byteSize 6.0", with(mutations({set(entry_path(1, "byteSize"), 6.0)})), "VALIDATION"},
      {"byteSize -1", with(mutations({set(entry_path(0, "byteSize"), -1)})), "VALIDATION"},
      {"readStatus in lower case", with(mutations({set(entry_path(2, "readStatus"), "missing")})),
       "VALIDATION"},
      {"readStatus of another word", with(mutations({set(entry_path(2, "readStatus"), "ABSENT")})),
       "VALIDATION"},
      {"storage kind of the other store",
       with(mutations({set(entry_path(2, "storageKind"), "INDEXED_DB")})), "VALIDATION"},
      {"missing source without warnings",
       with(mutations({set(entry_path(2, "warnings"), Value::array())})), "VALIDATION"},
      {"missing source warned twice",
       with(mutations(
           {set(entry_path(2, "warnings"), Value::array({"SOURCE_MISSING", "SOURCE_MISSING"}))})),
       "VALIDATION"},
      {"missing source with the digest of nothing",
       with(mutations({set(entry_path(2, "sourceChecksum"), sha256_hex(std::string_view()))})),
       "VALIDATION"},
      {"missing source with a raw checksum",
       with(mutations({set(entry_path(2, "rawChecksum"), std::string(64, '0'))})), "VALIDATION"},
      {"base64 without its padding",
       scenario({{"vk-vastu-plan", {{"text", "[12]"}, {"base64", "unpadded"}}}}), "VALIDATION"},
      {"base64 with a line break",
       scenario({{"vk-vastu-plan", {{"text", "[12]"}, {"base64", "line-break"}}}}), "VALIDATION"},
      {"three raw bytes",
       with(mutations({set(entry_path(1, "rawUtf16Le"), base64_encode(three)),
                       set(entry_path(1, "byteSize"), 3),
                       set(entry_path(1, "sourceChecksum"), three_sum),
                       set(entry_path(1, "rawChecksum"), three_sum)})),
       "VALIDATION"},
      {"a byte size one short", with(mutations({set(entry_path(1, "byteSize"), 5)})), "VALIDATION"},
      {"a raw checksum unlike the source checksum",
       with(mutations({set(entry_path(1, "rawChecksum"), std::string(64, 'b'))})), "VALIDATION"},
      {"records on a localStorage source",
       with(mutations({set(entry_path(1, "indexedDbRecords"), Value::array())})), "VALIDATION"},
      {"malformed content declared VALID",
       with({{"declare",
              {{"vk-vastu-property", {{"parsedStatus", "VALID"}, {"warnings", Value::array()}}}}}}),
       "VALIDATION"},
      {"malformed content declared without its warning",
       with({{"declare", {{"vk-vastu-property", {{"warnings", Value::array()}}}}}}), "VALIDATION"},
      {"valid content declared with a warning",
       with({{"declare", {{"vk-vastu-plan", {{"warnings", Value::array({"PARSE_FAILED"})}}}}}}),
       "VALIDATION"},
      {"a missing source declared MALFORMED",
       with({{"declare", {{"vk-vastu-cad", {{"parsedStatus", "MALFORMED"}}}}}}), "VALIDATION"},
      {"the IndexedDB source", idb, "ok", {{kIndexedDbKey, "VALID"}}},
      {"two IndexedDB records",
       scenario({{kIndexedDbKey, records_source(R"([{"key":"3d","dataUrl":"a","savedAt":1},
                                     {"key":"3d","dataUrl":"b","savedAt":2}])")}}),
       "VALIDATION"},
      {"an IndexedDB record of key 3D",
       scenario({{kIndexedDbKey, records_source(R"([{"key":"3D","dataUrl":"a","savedAt":1}])")}}),
       "VALIDATION"},
      {"an IndexedDB record with an extra member",
       scenario({{kIndexedDbKey,
                  records_source(R"([{"key":"3d","dataUrl":"a","savedAt":1,"size":1}])")}}),
       "VALIDATION"},
      {"savedAt 2^53 - 1", scenario({{kIndexedDbKey, record_savedat_max}}), "ok"},
      {"savedAt 2^53", scenario({{kIndexedDbKey, record_savedat_over}}), "VALIDATION"},
      {"savedAt 5.0",
       scenario({{kIndexedDbKey, records_source(R"([{"key":"3d","dataUrl":"a","savedAt":5.0}])")}}),
       "VALIDATION"},
      {"the IndexedDB source with raw text",
       idb_with(mutations({set(entry_path(11, "rawUtf16Le"), "AAAA")})), "VALIDATION"},
      {"the IndexedDB source with a wrong size",
       idb_with(mutations({set(entry_path(11, "byteSize"), 1)})), "VALIDATION"},
  });
}

TEST(PreMigrationSnapshot, MemberOrderAndWhiteSpaceLeaveTheChecksumAsItIs) {
  vk::testing::TempDir dir;
  Value scenario_value = scenario({{"vk-vastu-plan", text_source("[1]")}});
  testing::write_json_file(dir / "scenario.json", scenario_value);
  // The only difference between the two scenarios is the layout, so the snapshots differ in their
  // text and not in their content.
  scenario_value["layout"] = "reversed";
  testing::write_json_file(dir / "reversed.json", scenario_value);
  ASSERT_TRUE(testing::run_generator(
      {"--scenario", (dir / "scenario.json").string(), "--out", (dir / "a").string()}));
  ASSERT_TRUE(testing::run_generator(
      {"--scenario", (dir / "reversed.json").string(), "--out", (dir / "b").string()}));
  const std::string a = vk::testing::read_file(dir / "a" / "snapshot.json");
  const std::string b = vk::testing::read_file(dir / "b" / "snapshot.json");
  // Without this the test could pass on two identical files and prove nothing about order or white
  // space.
  ASSERT_NE(a, b);
  const std::string checksum = vk::testing::read_file(dir / "a" / "checksum.txt");
  EXPECT_EQ(vk::testing::read_file(dir / "b" / "checksum.txt"), checksum);
  // Both texts are parsed with the checksum of the first, which fits the second only if it is
  // taken over the canonical form and not over the file's bytes.
  auto first = parse_pre_migration_snapshot(*json::read_json(a), checksum);
  auto second = parse_pre_migration_snapshot(*json::read_json(b), checksum);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->canonical_bytes.view(), second->canonical_bytes.view());
}

TEST(PreMigrationSnapshot, LiesDeclaredByTheGeneratorsFlagsAreRefused) {
  vk::testing::TempDir dir;
  testing::write_json_file(dir / "scenario.json", every_key(true));
  // Runs the generator with the given flags into a directory of its own and parses what it wrote.
  // The scenario file is shared, so the flags alone make the results differ.
  const auto run = [&dir](std::vector<std::string> flags, const std::string& out) {
    std::vector<std::string> args{"--scenario", (dir / "scenario.json").string(), "--out",
                                  (dir / out).string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda has
    // to return the parse result.
    EXPECT_TRUE(testing::run_generator(args));
    const Value snapshot = *json::read_json(vk::testing::read_file(dir / out / "snapshot.json"));
    return parse_pre_migration_snapshot(snapshot,
                                        vk::testing::read_file(dir / out / "checksum.txt"));
  };
  // Each lie contradicts the scenario with every key valid: the CAD source reads well, and the two
  // captures hold different images, so DUPLICATE_CAPTURE_SOURCE is false. Only the lie about the
  // snapshot's own checksum gives INTEGRITY.
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> lies{
      {{"--lie-status", "vk-vastu-cad=MALFORMED"}, "VALIDATION"},
      {{"--lie-warnings", "vk-vastu-3d-capture=DUPLICATE_CAPTURE_SOURCE"}, "VALIDATION"},
      {{"--lie-inventory-checksum"}, "VALIDATION"},
      {{"--lie-snapshot-checksum"}, "INTEGRITY"},
  };
  int n = 0;
  for (const auto& [flags, code] : lies) {
    SCOPED_TRACE(flags.front());
    // The counter gives each lie its own output directory, lie0 to lie3.
    const auto got = run(flags, "lie" + std::to_string(n++));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code_text(), code);
  }
}

TEST(PreMigrationSnapshot, CanonicalTextOf16MiBPassesAndOneByteMoreIsRefused) {
  vk::testing::TempDir dir;
  testing::write_json_file(dir / "scenario.json",
                           scenario({{"vk-vastu-property", text_source("land")}}));
  // The last size accepted and the first refused, so a limit that is off by one in either
  // direction fails the test.
  for (const std::size_t size : {kMaxSnapshotCanonicalBytes, kMaxSnapshotCanonicalBytes + 1}) {
    SCOPED_TRACE(size);
    const auto out = dir / std::to_string(size);
    ASSERT_TRUE(testing::run_generator({"--scenario", (dir / "scenario.json").string(), "--out",
                                        out.string(), "--pad-to", std::to_string(size)}));
    Generated generated{testing::read_json_file(out / "snapshot.short.json"),
                        vk::testing::read_file(out / "checksum.txt"),
                        testing::read_json_file(out / "expected.json")};
    // canonicalSize counts the padded document, not the short form that was just read.
    EXPECT_EQ(generated.expected.at("canonicalSize").get<std::size_t>(), size);
    // Reading 16 MiB of JSON is slow under the sanitizers; the short form
    // with its padding put back is the same document, which the checksum
    // proves below.
    generated.snapshot["sources"][11]["indexedDbRecords"][0]["dataUrl"]
        .get_ref<std::string&>()
        .append(generated.expected.at("padding").get<std::size_t>(), 'x');
    const std::string canonical = canonical_text(generated.snapshot);
    // Size and digest are asserted before the parse: if the padding had been put back differently,
    // the verdict below would concern another document and say nothing about the limit.
    ASSERT_EQ(canonical.size(), size);
    ASSERT_EQ(sha256_hex(canonical), generated.checksum);

    const auto got = parse_pre_migration_snapshot(generated.snapshot, generated.checksum);
    expect_agreement(got, generated);
    // Pins the verdict to the limit itself; expect_agreement only shows that both sides judge
    // alike.
    EXPECT_EQ(got.has_value(), size == kMaxSnapshotCanonicalBytes);
  }
}

TEST(PreMigrationSnapshot, ArgumentsRefusedBeforeTheDocumentIsRead) {
  vk::testing::TempDir dir;
  testing::write_json_file(dir / "scenario.json", scenario({}));
  ASSERT_TRUE(testing::run_generator(
      {"--scenario", (dir / "scenario.json").string(), "--out", (dir / "out").string()}));
  const Value snapshot = *json::read_json(vk::testing::read_file(dir / "out" / "snapshot.json"));
  const std::string checksum = vk::testing::read_file(dir / "out" / "checksum.txt");
  // Shows that the snapshot and its checksum are accepted as they are, so the refusals below come
  // from the altered argument alone.
  ASSERT_TRUE(parse_pre_migration_snapshot(snapshot, checksum).has_value());

  std::string upper = checksum;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest in capitals, then one digit too few (63), one too many (65) and none. They
  // give VALIDATION and not INTEGRITY: a malformed checksum is an argument error, not a mismatch.
  for (const std::string& bad : {upper, checksum.substr(1), checksum + "0", std::string()}) {
    const auto got = parse_pre_migration_snapshot(snapshot, bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), spatial::kValidation);
  }
  // A value that has no canonical text (a NaN) is refused before anything else.
  Value with_nan = snapshot;
  // JSON text cannot express a NaN, so it is set on the value in memory. The checksum no longer
  // fits either, yet the expected error is VALIDATION.
  with_nan["sources"][0]["byteSize"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(parse_pre_migration_snapshot(with_nan, checksum).error(), spatial::kValidation);
  EXPECT_EQ(parse_pre_migration_snapshot(Value("text"), checksum).error(), spatial::kValidation);
}

TEST(PreMigrationSnapshot, HelperRules) {
  std::string text;
  // One whole unit, 'A', and half of another: the length is judged apart from the content, with a
  // result of its own.
  const std::vector<std::uint8_t> odd{0x41, 0x00, 0x42};
  EXPECT_EQ(decode_utf16le_text(odd, text), Utf16Decode::OddLength);
  // Low byte first: 41 00 is A, E9 00 is é, 34 D8 1E DD is the pair for U+1D11E and AC 20 is €. In
  // UTF-8 they take 1, 2, 4 and 3 bytes, so each encoded length is covered once.
  const std::vector<std::uint8_t> mixed{0x41, 0x00, 0xE9, 0x00, 0x34, 0xD8, 0x1E, 0xDD, 0xAC, 0x20};
  ASSERT_EQ(decode_utf16le_text(mixed, text), Utf16Decode::Text);
  EXPECT_EQ(text, "Aé𝄞€");
  // The same two halves with the low one first; order matters, not just that both are there.
  const std::vector<std::uint8_t> reversed_pair{0x1E, 0xDD, 0x34, 0xD8};
  EXPECT_EQ(decode_utf16le_text(reversed_pair, text), Utf16Decode::NotText);
  // `text` still held the result of the successful decode above, so this proves that a failed one
  // clears it.
  EXPECT_TRUE(text.empty());
  // A high surrogate as the last unit: the decoder must notice that no unit follows rather than
  // read past the end.
  const std::vector<std::uint8_t> trailing_high{0x41, 0x00, 0x34, 0xD8};
  EXPECT_EQ(decode_utf16le_text(trailing_high, text), Utf16Decode::NotText);

  const auto read = [](std::string_view t) { return *json::read_json(t); };
  EXPECT_TRUE(check_exact_object_keys(read(R"({"a":1,"b":2})"), {"a", "b"}));
  EXPECT_FALSE(check_exact_object_keys(read(R"({"a":1})"), {"a", "b"}));
  // The count is right but one name is not, so comparing sizes alone would let this through.
  EXPECT_FALSE(check_exact_object_keys(read(R"({"a":1,"c":2})"), {"a", "b"}));
  EXPECT_FALSE(check_exact_object_keys(read(R"(["a","b"])"), {"a", "b"}));

  // In a top-level array, an object's "image" is found, while a string inside a nested array is
  // passed over even though it comes first.
  EXPECT_EQ(find_capture_image(read(R"([1, ["data:image/no"], {"image":"data:image/yes"}])")),
            "data:image/yes");
  // Here the object lies one array deeper than in the case above, and the search does not go that
  // far.
  EXPECT_FALSE(find_capture_image(read(R"([[{"image":"data:image/no"}]])")).has_value());

  const std::vector<std::string> list{"A", "B"};
  EXPECT_TRUE(json_string_array_equals(read(R"(["A","B"])"), list));
  EXPECT_FALSE(json_string_array_equals(read(R"(["B","A"])"), list));
  // The list matches as far as it goes, but one element is left over, so the lengths have to agree
  // as well.
  EXPECT_FALSE(json_string_array_equals(read(R"(["A","B",1])"), list));
  EXPECT_FALSE(json_string_array_equals(read(R"({"A":"B"})"), list));
}

}  // namespace
}  // namespace vk::migration
