// vk-fuzz-seeds: writes the seed inputs of the fuzzing corpora, made from the
// tests' fixtures (the reference snapshot, revisions built by the revision
// fixture with their real digests, the pinned runtime manifest, the
// reference recovery envelope) and from the shapes each parser reads.
//
//   vk-fuzz-seeds SOURCE_DIR OUT_DIR
//
// Each seed goes to OUT_DIR/<entry>/seed-<name>, replacing a file of that
// name; files the fuzzer added are left alone. The legacy migration's seeds
// come from the Node snapshot generator instead (README.md, "Fuzzing").
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact.hpp"
#include "json/reader.hpp"
#include "migration_recovery_reference.hpp"
#include "platform/credential_text.hpp"
#include "platform/single_instance.hpp"
#include "recovery_reference.hpp"
#include "spatial/revision_fixture.hpp"
#include "whatsapp/runtime_pins.hpp"

namespace {

namespace fs = std::filesystem;
using vk::json::Value;
namespace fixture = vk::spatial::testing;

// The owner and project ids are shared by the project, artifact, revision and invoke-line seeds,
// so that a request and the arguments inside it name the same owner and the same project.
constexpr std::string_view kOwner = "owner-7";
constexpr std::string_view kProject = "prj-0001";

// Every seed ends up in the first write() overload. A bad stream or a value that cannot be written
// only sets failed_, so the remaining seeds are still attempted, and main turns the flag into one
// exit status at the end.
class SeedWriter {
 public:
  explicit SeedWriter(fs::path out) : out_(std::move(out)) {}

  // The file is opened in binary mode because seeds hold NUL, carriage return and invalid UTF-8
  // bytes that must arrive unchanged on every platform. The size comes from the view, not from a
  // terminator, so a caller whose literal contains a NUL has to give the length itself.
  void write(std::string_view entry, std::string_view name, std::string_view bytes) {
    const fs::path folder = out_ / entry;
    fs::create_directories(folder);
    std::ofstream file(folder / ("seed-" + std::string(name)), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // This also catches a file that did not open: the stream is then already in a failed state and
    // the write above does nothing.
    if (!file) failed_ = true;
    // The attempt is counted even when it failed. That does no harm to the total main prints,
    // since it prints it only when nothing failed.
    ++count_;
  }
  void write(std::string_view entry, std::string_view name,
             const std::vector<std::uint8_t>& bytes) {
    write(entry, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The value is stored as compact text, so spacing, escapes and number spelling are the writer's
  // choice. A seed that depends on its exact spelling has to go through write() instead. When the
  // writer refuses the value, no file is made and the count stays as it was.
  void write_json(std::string_view entry, std::string_view name, const Value& value) {
    auto text = vk::json::to_compact_json(value);
    if (!text) {
      failed_ = true;
      return;
    }
    write(entry, name, *text);
  }

  // For a builder that could not even make its value, so that there is no write to record the
  // failure.
  void fail() { failed_ = true; }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] int count() const { return count_; }

 private:
  fs::path out_;
  bool failed_ = false;
  int count_ = 0;
};

// A file that cannot be opened gives an empty string and no error, so the caller has to notice.
// For the snapshot main does, because empty text is not a JSON value.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Repeats open, then puts inner, then repeats close as often. For example, depth 2 with "[" and
// "]" gives "[[]]". With the default empty close the text is left unterminated, which is how the
// very deep seeds are made.
std::string nested(std::string_view open, std::size_t depth, std::string_view inner = "",
                   std::string_view close = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth && !close.empty(); ++i) out += close;
  return out;
}

void json_seeds(SeedWriter& w, const std::string& snapshot_text) {
  w.write("json_reader", "reference-snapshot", snapshot_text);
  // The numbers sit on the edges of the number forms: 18446744073709551615 is the largest unsigned
  // 64-bit integer and the next entry is one more, -9223372036854775808 is the smallest signed
  // one, and 9007199254740993 is 2^53 + 1, which a double cannot hold. In "strings" the raw
  // literal keeps its backslashes as JSON escapes, while the ordinary literal after it adds real
  // UTF-8 bytes. In "keys", U+E000 sorts before the surrogate pair by code point but after it by
  // UTF-16 unit. Each repetition in the mixed seed opens two levels, so 20000 of them make 40000.
  const std::pair<const char*, std::string> texts[] = {
      {"numbers",
       "[0,-0,1,1.0,-1,1e16,1e21,1e-7,0.000001,5e-324,1.7976931348623157e308,"
       "18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
       "2.5E+3,-0.0,9007199254740993,123456789012345670000]"},
      {"strings",
       R"(["", "a\"b\\c\/d", "\b\f\n\r\t\u0001\u001f", "\u00e9\u2028\u2029", "\ud83d\ude00",)"
       " \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {"keys",
       R"({"b":1,"a":[true,null,"x"],"B":2,"aa":{},"\u00e9":[],"\ue000":1,"\ud800\udc00":2})"},
      {"duplicates", R"({"a":1,"b":{"c":1,"c":2},"a":3})"},
      {"forbidden", R"({"x":[{"constructor":1}],"__proto__":{"prototype":null}})"},
      {"white-space", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n"},
      {"byte-order-mark", "\xEF\xBB\xBF{}"},
      {"lone-surrogate", R"(["\ud800"])"},
      {"bad-utf8", "[\"\xc0\xaf\xed\xa0\x80\"]"},
      {"depth-128", nested("[", 128, "", "]")},
      {"depth-129", nested("[", 129, "", "]")},
      {"depth-100000-arrays", nested("[", 100000)},
      {"depth-20000-mixed", nested("[{\"\":", 20000)},
  };
  for (const auto& [name, text] : texts) w.write("json_reader", name, text);
  // Compact texts and their near misses, for the quick check.
  const std::pair<const char*, std::string> compact[] = {
      {"compact-object", R"({"a":[1,-2,0.5,1e+16,-0.0,true,null],"b":{"c":"\"\\\n\u0001"}})"},
      {"compact-numbers", "[18446744073709551615,-9223372036854775808,0.00001,1e-6,2.0]"},
      {"near-numbers", "[-0,01,1e16,18446744073709551616,1E+16,0.10000000000000001]"},
      {"near-strings", R"(["\u000a","\u001F","\/","\u0041"])"},
      {"near-keys", R"({"b":1,"a":2})"},
      {"image", R"({"data":")" + std::string(4096, 'A') + R"(","format":"png"})"},
  };
  // Each text goes to both corpora, because the json_reader entry also compares the stored-text
  // reader's answer with the compact writer's output.
  for (const auto& [name, text] : compact) {
    w.write("compact_check", name, text);
    w.write("json_reader", name, text);
  }
  w.write("compact_check", "reference-snapshot", snapshot_text);
}

void text_rule_seeds(SeedWriter& w) {
  // The "controls" literal is split in two because a hexadecimal escape takes every hex digit that
  // follows: written as one, the b would become part of \x7f. The two timestamps use 29 February
  // in 2024 and in year 0000, both leap years in the proleptic Gregorian calendar. The "bad-utf8"
  // bytes are an encoded surrogate, a code point above U+10FFFF and an overlong NUL.
  const std::pair<const char*, std::string_view> texts[] = {
      {"uuid7", "01890a5d-ac96-7001-8000-000000000001"},
      {"digest", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"timestamp", "2024-02-29T08:15:00.123456789+05:30"},
      {"timestamp-z", "0000-02-29T23:59:59Z"},
      {"locale", "en-IN"},
      {"identifier", "prj-0001:a.b_c"},
      {"white-space", "\xe3\x80\x80 owner \xc2\xa0"},
      {"controls",
       "a\x7f"
       "b\xc2\x85"},
      {"bad-utf8", "\xed\xa0\x80\xf4\x90\x80\x80\xc0\x80"},
      {"request-text", "artifact-1"},
  };
  for (const auto& [name, text] : texts) w.write("text_rules", name, text);
  // The codes cover both alphabets, with and without padding. In "Zh==" the last character has the
  // value 33, binary 100001. Only its top two bits belong to the single byte encoded, and the four
  // left over are not zero.
  const std::pair<const char*, std::string_view> codes[] = {
      {"padded", "Zm9vYg=="}, {"standard", "+/8A"}, {"url-safe", "-_8A"},
      {"unpadded", "Zm9vYg"}, {"bad-bits", "Zh=="}, {"empty", ""},
  };
  for (const auto& [name, text] : codes) w.write("base64", name, text);
}

// Used twice by spatial_seeds: alone as command arguments, and as the input of a
// spatial_project_create line.
Value project_create_input() {
  return Value{{"projectId", kProject},       {"ownerId", kOwner},
               {"organizationId", "org-1"},   {"title", "Riverside campus"},
               {"propertyProgram", "campus"}, {"locale", "en-IN"},
               {"displayUnit", "metre"},      {"createdAt", "2024-03-01T10:00:00Z"}};
}

// The revision id is the one revision_specs gives its base revision, so the artifact refers to a
// revision that the append seeds describe. engineProvenance is present but null, which is a
// different input from leaving the member out.
Value artifact_put_input() {
  return Value{{"artifactId", "artifact-1"},
               {"ownerId", kOwner},
               {"projectId", kProject},
               {"revisionId", fixture::revision_uuid(1)},
               {"kind", "report"},
               {"label", "Site report"},
               {"payload", Value{{"pages", 3}, {"scale", 1.5}}},
               {"engineVersion", "vk-layout 7"},
               {"engineProvenance", nullptr},
               {"createdAt", "2024-03-01T10:00:00Z"}};
}

// The envelope passes through the program's own writer and is read back, so the seed has the
// member names and text encodings of a real recovery file without repeating them here. If the
// written text did not read, the result would be a default Value.
Value recovery_envelope(const vk::fuzz::RecoveryReference& reference) {
  const auto envelope =
      vk::fuzz::recovery_envelope_of(reference.salt, reference.nonce, reference.ciphertext);
  auto value = vk::json::read_json(vk::spatial::write_recovery_envelope_json(envelope));
  return value ? *value : Value();
}

// Each spec starts as a copy of one base revision and changes only what its name says. The
// snapshot must hold at least one space and one element, as the first of each is used as the
// entity in the payloads. The name "set-verification" is also looked up by spatial_seeds, so it
// has to be changed in both places.
std::vector<std::pair<std::string, fixture::RevisionSpec>> revision_specs(const Value& snapshot) {
  fixture::RevisionSpec base;
  base.owner = kOwner;
  base.project = kProject;
  base.revision_id = fixture::revision_uuid(1);
  base.snapshot = snapshot;
  base.commands = {fixture::command(1), fixture::command(2)};
  // Gives the two commands of the base revision different devices. Only the specs that keep both
  // commands show this.
  base.commands[1].device = "device-2";

  std::vector<std::pair<std::string, fixture::RevisionSpec>> specs;
  specs.emplace_back("set-verification", base);

  auto with_payload = [&](const char* name, const char* type, Value payload) {
    fixture::RevisionSpec spec = base;
    // The base has two commands. Only the first is kept, so the type and payload set below belong
    // to the revision's single command.
    spec.commands.resize(1);
    spec.commands[0].type = type;
    spec.commands[0].payload = std::move(payload);
    specs.emplace_back(name, std::move(spec));
  };
  const Value& space = snapshot.at("spaces").at(0);
  const Value& element = snapshot.at("elements").at(0);
  with_payload("initialize", "snapshot.initialize", Value{{"snapshot", snapshot}});
  with_payload("restore", "snapshot.restore",
               Value{{"sourceRevisionHash", std::string(64, 'a')}, {"snapshot", snapshot}});
  with_payload("entity-create", "entity.create",
               Value{{"collection", "spaces"}, {"entity", space}});
  // before and after are the same entity, so this is a replacement that changes nothing.
  with_payload("entity-replace", "entity.replace",
               Value{{"collection", "spaces"}, {"before", space}, {"after", space}});
  with_payload("entity-delete", "entity.delete",
               Value{{"collection", "elements"}, {"deleted", element}});
  with_payload("attested", "revision.set-verification",
               Value{{"verificationState", "PROFESSIONALLY_VERIFIED"},
                     {"attestation", {{"verifierId", "v-1"}, {"credentialReference", "lic-9"}}}});

  // A second revision on top of the base one. The parent id is the base's own, but the parent hash
  // is 64 letters b: it has the length of a SHA-256 digest in hex and is not computed from the
  // base.
  fixture::RevisionSpec child = base;
  child.revision_id = fixture::revision_uuid(2);
  child.number = 2;
  child.parent_id = fixture::revision_uuid(1);
  child.parent_hash = std::string(64, 'b');
  specs.emplace_back("with-parent", std::move(child));

  fixture::RevisionSpec migration = base;
  migration.author = fixture::migration_actor();
  migration.migration_report = Value{{"sources", 12}, {"warnings", Value::array()}};
  specs.emplace_back("migration", std::move(migration));
  return specs;
}

// The project, artifact, envelope and append arguments are each built once, written as seeds of
// their own, and then placed inside the invoke lines further down. Both kinds of entry therefore
// start from the same arguments.
void spatial_seeds(SeedWriter& w, const Value& snapshot,
                   const vk::fuzz::RecoveryReference& reference) {
  w.write_json("snapshot", "reference", snapshot);
  // A copy of the reference in which only the entity collections are emptied; all its other
  // members stay as they were.
  Value empty = snapshot;
  for (const std::string_view collection : vk::spatial::kCollectionKeys) {
    empty[std::string(collection)] = Value::array();
  }
  w.write_json("snapshot", "no-entities", empty);

  Value append_args;
  for (auto& [name, spec] : revision_specs(snapshot)) {
    const auto built = fixture::build_revision(spec);
    Value args{{"ownerId", kOwner}, {"projectId", kProject}, {"input", built.input}};
    w.write_json("revision_append", name, args);
    // The move must come after write_json, which still reads args. Only this one revision is kept,
    // for the spatial_revision_append line below.
    if (name == "set-verification") append_args = std::move(args);
  }

  const Value create = project_create_input();
  const Value put = artifact_put_input();
  const Value envelope = recovery_envelope(reference);
  w.write_json("command_args", "project-create", create);
  // The create arguments by position instead of by name, in the order project_create_input lists
  // them. The null stands in the place of organizationId.
  w.write_json("command_args", "project-create-array",
               Value::array({kProject, kOwner, nullptr, "Plan", "residential", "en", "foot",
                             "2024-01-01T00:00:00Z"}));
  w.write_json("command_args", "artifact-put", put);
  w.write_json("command_args", "recovery-envelope", envelope);
  // The envelope by position, with the key derivation settings as an array inside the array. The
  // three encoded texts are taken from the object form, so both seeds carry the same ciphertext.
  w.write_json("command_args", "recovery-envelope-array",
               Value::array({1, Value::array({"ARGON2ID", 65536, 3, 1}), envelope.at("salt"),
                             envelope.at("nonce"), envelope.at("ciphertext")}));
  w.write_json("command_args", "actor", Value{{"kind", "user"}, {"id", kOwner}});
  w.write_json("command_args", "migration-access",
               Value{{"ownerId", kOwner},
                     {"runId", "run-1"},
                     {"inventoryChecksum", std::string(64, 'c')},
                     {"projectId", kProject}});
  w.write_json("command_args", "migration-begin",
               Value::array({"run-1", kOwner, std::string(64, 'c'), 3, "2024-05-01T10:00:00Z"}));
  w.write_json("command_args", "migration-backup-store",
               Value{{"backupId", "backup-1"},
                     {"ownerId", kOwner},
                     {"runId", "run-1"},
                     {"inventoryChecksum", std::string(64, 'c')},
                     {"snapshotChecksum", std::string(64, 'd')},
                     {"snapshot", Value{{"kind", "VELKOR_LEGACY_VASTU_PRE_MIGRATION"}}},
                     {"createdAt", "2024-05-01T10:00:00Z"}});
  w.write_json("command_args", "migration-item",
               Value{{"ownerId", kOwner},
                     {"runId", "run-1"},
                     {"sourceKey", "vk-vastu-floorplan"},
                     {"sourceChecksum", std::string(64, 'e')},
                     {"status", "PENDING"},
                     {"destination", nullptr},
                     {"updatedAt", "2024-05-01T10:00:00Z"}});
  // One value of each scalar kind, none of them an argument object. 4294967296 is 2^32, one more
  // than an unsigned 32-bit integer holds.
  w.write_json("command_args", "scalars",
               Value::array({1, -1, 4294967296U, 1.5, "x", true, nullptr}));

  const std::string envelope_text = vk::json::to_compact_json(envelope).value_or("");
  w.write("recovery_envelope", "reference", "\x00" + envelope_text);
  w.write("recovery_envelope", "reference-unmasked", std::string_view("\x01", 1));
  // 85 bytes: 0x01, then 83 zero bytes, then 0x80, so a single bit is set after the first byte.
  // The pieces are built by count because a NUL would end a plain literal.
  w.write("recovery_envelope", "tag-bit", std::string(1, '\x01') + std::string(83, '\0') + "\x80");

  // The lines vary the envelope around a command as well as the command: ids that are numbers,
  // texts and an object, a window that is named, null or absent, an extra origin member, and a
  // command outside the spatial_ names. The last line has neither id nor cmd.
  const Value lines[] = {
      Value{{"id", 1}, {"cmd", "spatial_repository_status"}},
      Value{{"id", 2}, {"cmd", "spatial_project_unlock"}},
      Value{{"id", 3}, {"cmd", "spatial_project_lock"}, {"window", "main"}},
      Value{{"id", "c"}, {"cmd", "spatial_project_create"}, {"args", {{"input", create}}}},
      Value{{"id", 4}, {"cmd", "spatial_project_list"}, {"args", {{"ownerId", kOwner}}}},
      Value{{"id", 5},
            {"cmd", "spatial_project_get"},
            {"args", {{"ownerId", kOwner}, {"projectId", kProject}}}},
      Value{{"id", 6},
            {"cmd", "spatial_revision_get"},
            {"args",
             {{"ownerId", kOwner},
              {"projectId", kProject},
              {"revisionId", fixture::revision_uuid(1)}}}},
      Value{{"id", 7}, {"cmd", "spatial_revision_append"}, {"args", append_args}},
      Value{{"id", 8}, {"cmd", "spatial_artifact_put"}, {"args", {{"input", put}}}},
      Value{{"id", 9},
            {"cmd", "spatial_artifact_get"},
            {"args", {{"ownerId", kOwner}, {"artifactId", "artifact-1"}}}},
      Value{{"id", 10},
            {"cmd", "spatial_recovery_export"},
            {"args", {{"passphrase", vk::fuzz::kRecoveryPassphrase}}}},
      Value{{"id", 11},
            {"cmd", "spatial_recovery_import"},
            {"args", {{"passphrase", vk::fuzz::kRecoveryPassphrase}, {"envelope", envelope}}}},
      Value{{"id", {{"z", 1}, {"a", Value::array({1.5})}}},
            {"cmd", "spatial_repository_status"},
            {"window", "call-1"}},
      Value{{"id", "x"}, {"cmd", "spatial_repository_status"}, {"window", nullptr}},
      Value{{"id", 12}, {"cmd", "spatial_repository_status"}, {"origin", "https://evil.example/"}},
      Value{{"id", 13}, {"cmd", "plugin:window|close"}},
      Value{{"close", "main"}},
  };
  int n = 0;
  for (const Value& line : lines) {
    // The running number keeps the names apart. spatial_repository_status occurs four times, so
    // without the number its later seeds would replace the first; with it they become
    // "0-spatial_repository_status", "12-spatial_repository_status" and so on. The line without a
    // cmd becomes "16-close".
    const std::string name = line.contains("cmd") ? line.at("cmd").get<std::string>() : "close";
    w.write_json("invoke_line", std::to_string(n++) + "-" + name, line);
  }
  w.write("invoke_line", "id-as-written", R"({"id" : 1E2 ,"cmd":"spatial_repository_status"})");
  w.write("invoke_line", "id-escaped-key",
          R"({"\u0069d":18446744073709551616,"cmd":"spatial_repository_status"})");
}

// The migration recovery file, as object and array, and two refusals of its
// reader.
void migration_recovery_seeds(SeedWriter& w) {
  const auto reference = vk::fuzz::make_migration_recovery_reference();
  // An empty ciphertext is the sign that the reference could not be made. The failure is recorded
  // and only this group of seeds is skipped; main goes on to the next group.
  if (reference.ciphertext.empty()) return w.fail();
  const auto value = vk::json::read_json(
      vk::migration::write_migration_recovery_envelope_json(reference.envelope));
  if (!value) return w.fail();
  w.write_json("migration_recovery", "reference", *value);
  Value array = Value::array();
  // In the array form a value is known only by its position, so the order of these names is part
  // of the seed.
  for (const char* key : {"version", "kind", "ownerId", "runId", "backupId", "inventoryChecksum",
                          "kdf", "salt", "nonce", "ciphertext", "ciphertextChecksum"}) {
    array.push_back(value->at(key));
  }
  w.write_json("migration_recovery", "reference-array", array);
  // A fresh copy with one member added. The next seed starts again from *value, so each of the two
  // differs from the reference in exactly one way.
  Value twelve = *value;
  twelve["extra"] = 1;
  w.write_json("migration_recovery", "twelve-members", twelve);
  Value text_version = *value;
  text_version["version"] = "1";
  w.write_json("migration_recovery", "text-version", text_version);
}

void whatsapp_seeds(SeedWriter& w) {
  // The payload is pasted in as it stands, without escaping, so it must already be JSON text. For
  // example, HELLO with {} gives {"v":1,"id":"ev-1","type":"HELLO","payload":{}}.
  auto frame = [](std::string_view type, std::string_view payload) {
    return R"({"v":1,"id":"ev-1","type":")" + std::string(type) + R"(","payload":)" +
           std::string(payload) + "}";
  };
  // Some payloads have the right shape but counts that disagree: "sync" has completed 10 of an
  // estimated 5 threads, and "batch" has completed 5 of a total of 1. The duplicate-id line is
  // written out by hand because frame() puts in only one id.
  const std::pair<const char*, std::string> events[] = {
      {"hello",
       frame("HELLO", R"({"protocolVersion":1,"connectorVersion":"0.1.0",)"
                      R"("whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31",)"
                      R"("capabilities":["qr_pairing","paged_sync","live_message_deltas",)"
                      R"("ordered_send","profile_erasure"]})")},
      {"state",
       frame("STATE_CHANGED", R"({"state":"needs_relink","reasonCode":"VK-WA-LOCAL-RELINK"})")},
      {"qr", frame("QR_CHANGED", R"({"qr":"2@abc","expiresAt":1700000000000,"sequence":3})")},
      {"sync", frame("SYNC_PROGRESS",
                     R"({"completedThreads":10,"estimatedThreads":5,)"
                     R"("completedMessages":3,"estimatedMessages":null,"firstPageReady":true})")},
      {"thread",
       frame("THREAD_UPSERTED", R"({"id":"t1","kind":"direct","displayName":"Ana",)"
                                R"("unreadCount":0,"lastMessageAt":null,"lastMessageId":"m1",)"
                                R"("archived":false,"muted":true})")},
      {"message", frame("MESSAGE_UPSERTED",
                        R"({"id":"m1","threadId":"t1","senderId":"s1",)"
                        R"("direction":"inbound","kind":"image","body":"hi","sentAt":5,)"
                        R"("delivery":"read","replyToId":null,"media":{"mimeType":"image/png",)"
                        R"("fileName":"a.png","sizeBytes":10,"width":640,"height":480,)"
                        R"("durationSeconds":null}})")},
      {"revoked", frame("MESSAGE_REVOKED", R"({"id":"m","threadId":"t","revokedAt":9})")},
      {"send-status",
       frame("SEND_STATUS", R"({"clientRequestId":"req-1","status":"failed",)"
                            R"("threadId":"t1","at":3,"errorCode":"VK-WA-LOCAL-UPSTREAM"})")},
      {"batch",
       frame("BATCH_PROGRESS", R"({"batchId":"b-1","state":"sending","total":1,"completed":5,)"
                               R"("sent":5,"failed":5,"cancelled":5,"currentRecipientId":"r1"})")},
      {"error",
       frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","recoveryAction":"retry",)"
                                R"("fatal":false})")},
      {"duplicate-id", R"({"v":1,"id":"e","type":"HELLO","id":"f","payload":{}})"},
  };
  for (const auto& [name, line] : events) w.write("connector_event", name, line);

  const std::pair<const char*, std::string_view> commands[] = {
      {"refresh", R"({"v":1,"id":"c1","type":"REFRESH","payload":{}})"},
      {"get-messages",
       R"({"v":1,"id":"c2","type":"GET_MESSAGES","payload":{"threadId":"t1","limit":50}})"},
      {"send",
       R"({"v":1,"id":"c3","type":"SEND_MESSAGE","payload":{"threadId":"t1","body":"hi","replyToId":"m1"}})"},
  };
  for (const auto& [name, text] : commands) w.write("renderer_command", name, text);

  using namespace vk::whatsapp;
  // Taken from the program's own list, as the other values come from its pins, so the seed follows
  // when they change and needs no edit here.
  Value capabilities = Value::array();
  for (const auto capability : kRequiredCapabilities)
    capabilities.push_back(std::string(capability));
  // The executable's digest is the one value not taken from a constant: it is 64 capital letters
  // A, which has the length of a SHA-256 digest in hex.
  const Value manifest{{"protocolVersion", kPinnedProtocolVersion},
                       {"connectorVersion", kPinnedConnectorVersion},
                       {"whatsappWebJsVersion", kPinnedWhatsappWebJsVersion},
                       {"puppeteerVersion", kPinnedPuppeteerVersion},
                       {"capabilities", capabilities},
                       {"browserRevision", kPinnedBrowserRevision},
                       {"browserVersion", kPinnedBrowserVersion},
                       {"browserArchiveSha256", kPinnedBrowserArchiveSha256},
                       {"browserExecutableSha256", std::string(64, 'A')},
                       {"relativeBrowserExecutable", kPinnedRelativeBrowserExecutable},
                       {"platform", kPinnedPlatform},
                       {"architecture", kPinnedArchitecture}};
  w.write_json("runtime_manifest", "pinned", manifest);
  // The same twelve values without their names. Their order is spelled out because position alone
  // tells them apart.
  Value array = Value::array();
  for (const char* key :
       {"protocolVersion", "connectorVersion", "whatsappWebJsVersion", "puppeteerVersion",
        "capabilities", "browserRevision", "browserVersion", "browserArchiveSha256",
        "browserExecutableSha256", "relativeBrowserExecutable", "platform", "architecture"}) {
    array.push_back(manifest.at(key));
  }
  w.write_json("runtime_manifest", "pinned-array", array);
}

void platform_seeds(SeedWriter& w) {
  for (const char* message : {"started 4242", "failed 2", "leader exited 0", "empty"}) {
    // The message is both the seed's name and its content, so these file names contain spaces.
    w.write("keeper_message", message, std::string_view(message));
  }
  // The line_splitter entry takes its settings from the first two bytes. 0x10 sets a bound of 16,
  // which every line here fits: "one", "two" with its carriage return, an empty line, and "three"
  // as the unterminated last one. The length 17 is the two setting bytes plus 15 bytes of stream.
  w.write("line_splitter", "lines", std::string("\x10\x05one\ntwo\r\n\nthree", 17));
  // The bound is 4 here, so "short" with 5 bytes and "much too long" are both dropped, and the
  // unterminated "end" with 3 bytes is kept as the last line.
  w.write("line_splitter", "long-line", std::string("\x04\x21") + "short\nmuch too long\nend");

  vk::platform::LaunchRequest plain{"/home/ana", {}};
  // The last argument is empty on purpose: it has to survive encoding as an argument of its own.
  vk::platform::LaunchRequest with_arguments{"/tmp", {"--open", "chart.vkc", ""}};
  w.write("launch_request", "plain", vk::platform::encode_launch_request(plain));
  w.write("launch_request", "arguments", vk::platform::encode_launch_request(with_arguments));
  const auto encoded = vk::platform::encode_launch_request(with_arguments);
  w.write("launch_request_length", "arguments", encoded);
  // A request cut short, one followed by the start of another, and one that
  // can only be too long.
  w.write("launch_request_length", "partial",
          std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + encoded.size() / 2));
  // A whole request and the first 6 bytes of the next one. The framing must answer with the length
  // of the first request, not with all the bytes at hand.
  auto two = encoded;
  two.insert(two.end(), encoded.begin(), encoded.begin() + 6);
  w.write("launch_request_length", "followed", two);
  // The length 12 is given because the literal contains zero bytes, which would otherwise end it.
  // Bytes 4 to 7 read as the little-endian count 1, so the entry goes past its count check to the
  // length that follows.
  w.write("launch_request_length", "too-long",
          std::string_view("VKL1\x01\0\0\0\xff\xff\xff\xff", 12));

  // The first pair is written with its type because the element type of the list is deduced from
  // it; the pair after it then needs only braces.
  for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"ascii", "hello"},
                                   {"non-ascii", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}) {
    // When the text cannot be encoded, this form is left out and that does not count as a failure.
    // The UTF-8 form below is written either way.
    if (auto encoded = vk::platform::encode_credential_text(text)) {
      w.write("credential_text", std::string(name) + "-utf16", std::string(encoded->view()));
    }
    w.write("credential_text", std::string(name) + "-utf8", text);
  }
  // In little-endian UTF-16 this is the high surrogate 0xD800 followed by the letter A instead of
  // a low surrogate. The length is needed because the first byte is zero.
  w.write("credential_text", "lone-surrogate", std::string_view("\x00\xd8\x41\x00", 4));
}

void asset_seeds(SeedWriter& w, const fs::path& source) {
  // "/%61pp.%6As" unescapes to "/app.js", the path of the "script" seed. The dot-dot seed writes
  // its escapes in both letter cases, and the bad one has an escape that is not hexadecimal and
  // one cut short by the end of the path.
  for (const auto& [name, path] : {std::pair<const char*, std::string_view>{"root", "/"},
                                   {"index", "/index.html"},
                                   {"query", "/studio/?tab=1#top"},
                                   {"script", "/app.js"},
                                   {"encoded", "/%61pp.%6As"},
                                   {"dot-dot", "/%2e%2e/%2E%2E/etc"},
                                   {"bad-escape", "/%zz%4"}}) {
    w.write("asset_request", name, path);
  }
  // Semantic versioning does not allow the leading zero in 1.02.3. The major number of "largest"
  // is the highest an unsigned 64-bit integer holds.
  for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"release", "0.11.18"},
                                   {"pre-release", "1.0.0-alpha.1+build.5"},
                                   {"leading-zero", "1.02.3"},
                                   {"largest", "18446744073709551615.0.0-0.a-b"}}) {
    w.write("semver", name, text);
  }
  w.write("inline_scripts", "ui-index", read_file(source / "ui" / "index.html"));
  // Script tags in places where HTML does not treat them as elements: a title, a comment, an
  // attribute value and a textarea. Among them are two real inline scripts, one() and two(), whose
  // end tags contain white space, a script with a src, and one that is never closed.
  w.write("inline_scripts", "tags",
          "<!doctype html><title><script>no</script></title><!-- <script>x</script> -->"
          "<div a='<script>'><script type=module>one()</script\t><SCRIPT src=x></SCRIPT>"
          "<textarea></script><script>t</textarea><script>two()\r\n</script ><script>open");
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the references are unusable or a seed failed, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vk-fuzz-seeds SOURCE_DIR OUT_DIR\n";
    return 2;
  }
  const fs::path source = argv[1];
  SeedWriter w{fs::path(argv[2])};
  const std::string snapshot_text =
      read_file(source / "tests" / "spatial" / "data" / "reference_snapshot.json");
  const auto snapshot = vk::json::read_json(snapshot_text);
  const auto reference = vk::fuzz::make_recovery_reference();
  // Checked before any seed is written: the snapshot is dereferenced below, and the reference
  // envelope goes into several of the spatial seeds.
  if (!snapshot || reference.ciphertext.empty()) {
    std::cerr << "vk-fuzz-seeds: the reference snapshot or envelope is unusable\n";
    return 1;
  }
  json_seeds(w, snapshot_text);
  text_rule_seeds(w);
  spatial_seeds(w, *snapshot, reference);
  migration_recovery_seeds(w);
  whatsapp_seeds(w);
  platform_seeds(w);
  asset_seeds(w, source);
  // Looked at only once every group has run, so a failure still leaves the other seeds on disk,
  // though the exit status is 1.
  if (w.failed()) {
    std::cerr << "vk-fuzz-seeds: a seed could not be written\n";
    return 1;
  }
  std::cout << "vk-fuzz-seeds: " << w.count() << " seeds written\n";
  return 0;
}
