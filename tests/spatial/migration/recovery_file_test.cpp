// The migration recovery file: export and import through the commands, over
// a counted stand-in for the passphrase key derivation.
#include "spatial/migration/recovery_file.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "spatial/migration/backup_commands.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/run_commands.hpp"
#include "spatial/recovery_params.hpp"
#include "spatial/unlock.hpp"
#include "support/counted_derivation.hpp"
#include "support/hex_bytes.hpp"
#include "support/wait.hpp"

namespace vk::migration::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using spatial::CallResult;
using spatial::kLockedJson;
using spatial::kRecoveryFailedJson;
using spatial::kValidationJson;
using spatial::rejected;
using vk::testing::quick_derive;
using vk::testing::text_bytes;

constexpr std::string_view kExport = "spatial_migration_recovery_export";
constexpr std::string_view kImport = "spatial_migration_recovery_import";
// 28 bytes, well inside the 12 to 1024 that the export accepts, so tests about other rules do not
// trip over the length.
constexpr std::string_view kPassphrase = "correct horse battery staple";

const GeneratedSnapshot& full_snapshot() {
  static const GeneratedSnapshot snapshot = generate_snapshot(full_scenario());
  return snapshot;
}

// Only the commands that need nothing from the fixture are listed here. Export and import are
// added in the fixture's constructor, because their handlers hand over the counted derivation of
// that test object.
framework::CommandTable migration_table() {
  framework::CommandTable table;
  table.add("spatial_project_unlock", framework::CommandKind::Async,
            spatial::spatial_project_unlock);
  table.add("spatial_project_lock", framework::CommandKind::Async, spatial::spatial_project_lock);
  table.add("spatial_migration_begin", framework::CommandKind::Async, spatial_migration_begin);
  table.add("spatial_migration_backup_store", framework::CommandKind::Async,
            spatial_migration_backup_store);
  return table;
}

// CountedDerivation comes first among the bases, so it is built before the command table and
// destroyed after it. The handlers in the table use its counted_ through the captured this.
class MigrationRecoveryTest : protected vk::testing::CountedDerivation,
                              public MigrationCommandTest {
 protected:
  MigrationRecoveryTest() : MigrationCommandTest(migration_table()) {
    table_.add(kExport, framework::CommandKind::Async, [this](framework::Invocation inv) {
      spatial_migration_recovery_export_with(std::move(inv), counted_);
    });
    table_.add(kImport, framework::CommandKind::Async, [this](framework::Invocation inv) {
      spatial_migration_recovery_import_with(std::move(inv), counted_);
    });
  }

  // An unlocked repository with the run of the full snapshot and its backup.
  void prepare_run() {
    // The order is fixed: beginning a run needs the open repository, and a backup needs the run it
    // belongs to.
    unlock();
    begin_run(full_snapshot());
    ASSERT_TRUE(store_backup(store_input(full_snapshot())));
  }

  CallResult export_file(std::string_view passphrase = kPassphrase, std::string_view run_id = kRun,
                         std::string_view window = "main") {
    return call(kExport, {{"ownerId", kOwner}, {"runId", run_id}, {"passphrase", passphrase}},
                window);
  }
  json exported() {
    // This helper returns a value, so it cannot use ASSERT, which needs a void function. After a
    // failed export it records the failure and returns a null document instead of parsing an
    // error.
    auto text = export_file();
    EXPECT_TRUE(text) << text.error();
    return text ? json::parse(*text) : json();
  }

  // The import of `envelope` with the given expectations (the envelope's own
  // by default).
  CallResult import_file(const json& envelope, std::string_view passphrase = kPassphrase,
                         std::optional<json> expected = std::nullopt,
                         std::string_view window = "main") {
    json args = {{"passphrase", passphrase}, {"envelope", envelope}};
    // The expected names are read with at(), which throws when a member is absent. A test whose
    // envelope is an array, or whose names should differ from what is expected, therefore passes a
    // complete object in expected.
    const json& names = expected ? *expected : envelope;
    args["expectedOwnerId"] = names.at("ownerId");
    args["expectedRunId"] = names.at("runId");
    args["expectedBackupId"] = names.at("backupId");
    args["expectedInventoryChecksum"] = names.at("inventoryChecksum");
    return call(kImport, std::move(args), window);
  }

  static std::string import_answer() {
    // Built as text and not as a JSON value, so comparisons with it also pin the member order and
    // the exact bytes of the snapshot.
    const GeneratedSnapshot& snapshot = full_snapshot();
    return R"({"ownerId":")" + std::string(kOwner) + R"(","runId":")" + std::string(kRun) +
           R"(","backupId":")" + std::string(kBackup) + R"(","inventoryChecksum":")" +
           snapshot.inventory_checksum + R"(","snapshot":)" + compact_text(snapshot.snapshot) + "}";
  }

  // An envelope for the run sealed here, around `plaintext`.
  static json seal_by_hand(std::string_view plaintext) {
    // Fixed salt and nonce of the sizes the envelope requires, 16 and 12 bytes. Fixed values are
    // fine here because nothing depends on two envelopes being different.
    const std::vector<std::uint8_t> salt(16, 0x11);
    const std::vector<std::uint8_t> nonce(12, 0x22);
    const std::string& inventory = full_snapshot().inventory_checksum;
    auto key = quick_derive(text_bytes(kPassphrase), salt, spatial::kRecoveryArgon2id);
    // The four names are bound to the ciphertext as additional data and have to equal those
    // written into the envelope below. A difference in any of them would make the tag fail.
    auto aad = build_recovery_aad(kOwner, kRun, kBackup, inventory);
    EXPECT_TRUE(key && aad);
    auto sealed = crypto::aes256gcm_seal(key->span(), nonce, *aad, text_bytes(plaintext));
    EXPECT_TRUE(sealed);
    ordered_json envelope;
    envelope["version"] = 1;
    envelope["kind"] = "SPATIAL_MIGRATION_DATA";
    envelope["ownerId"] = kOwner;
    envelope["runId"] = kRun;
    envelope["backupId"] = kBackup;
    envelope["inventoryChecksum"] = inventory;
    envelope["kdf"] = {
        {"algorithm", "ARGON2ID"}, {"memoryKib", 65536}, {"iterations", 3}, {"parallelism", 1}};
    envelope["salt"] = base64_encode(salt);
    envelope["nonce"] = base64_encode(nonce);
    envelope["ciphertext"] = base64_encode(*sealed);
    // The checksum covers the sealed bytes, tag included, and not their base64 text.
    envelope["ciphertextChecksum"] = sha256_hex(std::span<const std::uint8_t>(*sealed));
    return json::parse(envelope.dump());
  }
};

TEST_F(MigrationRecoveryTest, ExportThenImportGivesTheBackupSnapshot) {
  prepare_run();
  const auto text = export_file();
  ASSERT_TRUE(text) << text.error();
  // Parsed as ordered_json because the plain json type sorts its members, which would hide the
  // order that the key list below checks.
  const ordered_json envelope = ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& member : envelope.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "ownerId", "runId", "backupId",
                                            "inventoryChecksum", "kdf", "salt", "nonce",
                                            "ciphertext", "ciphertextChecksum"}));
  // The dumped text tells an integer from a float: 1.0 would be written as 1.0 and not as 1.
  EXPECT_EQ(envelope["version"].dump(), "1");
  EXPECT_EQ(envelope["kind"], "SPATIAL_MIGRATION_DATA");
  EXPECT_EQ(envelope["ownerId"], kOwner);
  EXPECT_EQ(envelope["runId"], kRun);
  EXPECT_EQ(envelope["backupId"], kBackup);
  EXPECT_EQ(envelope["inventoryChecksum"], full_snapshot().inventory_checksum);
  EXPECT_EQ(envelope["kdf"].dump(),
            R"({"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,"parallelism":1})");
  // Base64 turns each started group of 3 bytes into 4 characters: a 16-byte salt gives 24 with
  // padding, a 12-byte nonce gives 16 without.
  EXPECT_EQ(envelope["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(envelope["nonce"].get<std::string>().size(), 16u);
  const auto ciphertext = base64_decode(envelope["ciphertext"].get<std::string>());
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(envelope["ciphertextChecksum"], sha256_hex(std::span<const std::uint8_t>(*ciphertext)));
  // Magic, canonical snapshot and tag.
  EXPECT_EQ(ciphertext->size(), 8 + compact_text(full_snapshot().snapshot).size() + 16);

  const json parsed = json::parse(*text);
  EXPECT_EQ(import_file(parsed), CallResult(import_answer()));
  // The array form of the same envelope.
  json as_array = json::array();
  // The array form is positional, so the values have to be taken from the ordered envelope. The
  // sorted one would put them in the wrong places. Dump and parse convert between the two JSON
  // types.
  for (const auto& member : envelope) as_array.push_back(json::parse(member.dump()));
  EXPECT_EQ(import_file(as_array, kPassphrase, parsed), CallResult(import_answer()));
  // One derivation for the export and one for each of the two imports.
  EXPECT_EQ(derivations_.load(), 3);

  // Each export seals afresh.
  const json second = exported();
  // A new salt gives a new key, and a new nonce goes with it, so the same snapshot under the same
  // passphrase yields a different ciphertext. Both files still open.
  EXPECT_NE(second["salt"], parsed["salt"]);
  EXPECT_NE(second["nonce"], parsed["nonce"]);
  EXPECT_NE(second["ciphertextChecksum"], parsed["ciphertextChecksum"]);
  EXPECT_EQ(import_file(second), CallResult(import_answer()));
  EXPECT_EQ(import_file(second, "correct horse battery stapler"), rejected(kRecoveryFailedJson));
}

TEST_F(MigrationRecoveryTest, ExportNeedsTheOpenRepositoryImportDoesNot) {
  prepare_run();
  const json envelope = exported();
  // Locking comes after the export, since the envelope can only be made while the repository is
  // open.
  lock();
  EXPECT_EQ(export_file(), rejected(kLockedJson));
  EXPECT_EQ(import_file(envelope), CallResult(import_answer()));
  // Another window is refused by both, before anything else.
  EXPECT_EQ(export_file(kPassphrase, kRun, "call-1"), rejected(kLockedJson));
  EXPECT_EQ(import_file(envelope, kPassphrase, std::nullopt, "call-1"), rejected(kLockedJson));
  // Only the first export and the import from the main window derived a key. The three refused
  // calls cost nothing.
  EXPECT_EQ(derivations_.load(), 2);
}

TEST_F(MigrationRecoveryTest, PassphraseLengthIsCheckedOnlyWhenSealing) {
  prepare_run();
  struct Case {
    std::string passphrase;
    std::string_view run_id;
    bool exports;
  };
  // The first two rows share a passphrase that is one byte too short and differ only in the run,
  // so the error shows which check comes first. The other rows pin the limits in bytes: 12 and
  // 1024 pass, 1025 fails.
  const Case cases[] = {
      {std::string(11, 'p'), "no-such-run", false},  // VALIDATION: the run comes first
      {std::string(11, 'p'), kRun, false},           // RECOVERY_FAILED after the run was found
      {"\u20ac\u20ac\u20ac\u20ac", kRun, true},      // four 3-byte characters: 12 bytes
      {std::string(1024, 'p'), kRun, true},         {std::string(1025, 'p'), kRun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase.size());
    const int before = derivations_.load();
    const auto text = export_file(c.passphrase, c.run_id);
    if (!c.exports) {
      // An unknown run gives VALIDATION even with a bad passphrase. A known run with a bad
      // passphrase gives RECOVERY_FAILED. Neither reaches the costly derivation.
      EXPECT_EQ(text, rejected(c.run_id == kRun ? kRecoveryFailedJson : kValidationJson));
      EXPECT_EQ(derivations_.load(), before);
      continue;
    }
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(import_file(json::parse(*text), c.passphrase), CallResult(import_answer()));
  }
  // Identifiers are request texts.
  EXPECT_EQ(export_file(kPassphrase, " run-1"), rejected(kValidationJson));
  EXPECT_EQ(export_file(kPassphrase, std::string(257, 'r')), rejected(kValidationJson));
}

TEST_F(MigrationRecoveryTest, ImportRefusesChangedFilesCheckingCheapThingsFirst) {
  prepare_run();
  const json envelope = exported();
  // The result always differs from the input and is still a base64 letter, so the text stays
  // decodable and the refusal is not one of encoding.
  const auto flip_first_char = [](std::string text) {
    // The first character changes bytes at the start, far from the padding.
    text[0] = text[0] == 'A' ? 'B' : 'A';
    return text;
  };
  struct Case {
    std::string name;
    json envelope;
    json expected;
    // 0 means the file is refused by a check on its plain fields, 1 that it gets as far as the
    // decryption. A check moved behind the derivation would fail this test although the error
    // stays the same.
    int derivations;  // how many the refusal costs
  };
  std::vector<Case> cases;
  // Each case starts from fresh copies of the good envelope, e for the file and x for the expected
  // names, so no change leaks into the next case. Changing only x, or both, decides whether the
  // comparison of names catches it.
  const auto changed = [&](std::string name, auto change, int derivations) {
    json e = envelope;
    json x = envelope;
    change(e, x);
    cases.push_back({std::move(name), std::move(e), std::move(x), derivations});
  };
  changed(
      "another expected backup", [](json&, json& x) { x["backupId"] = "backup-2"; }, 0);
  changed(
      "another expected inventory",
      [](json&, json& x) { x["inventoryChecksum"] = std::string(64, 'a'); }, 0);
  // The old checksum no longer fits the bytes, which is noticed without a key.
  changed(
      "changed ciphertext",
      [&](json& e, json&) {
        e["ciphertext"] = flip_first_char(e["ciphertext"].get<std::string>());
      },
      0);
  // File and expectation agree, so the comparison of names passes. The owner is part of the
  // additional data, however, and the tag fails after one derivation. The backup case that follows
  // works the same way.
  changed(
      "owner changed in envelope and expectation",
      [](json& e, json& x) { e["ownerId"] = x["ownerId"] = "owner-2"; }, 1);
  changed(
      "backup changed in envelope and expectation",
      [](json& e, json& x) { e["backupId"] = x["backupId"] = "backup-2"; }, 1);
  // With the checksum recomputed over the changed bytes, only the tag can tell that the ciphertext
  // was altered. The checksum needs no key, so it finds damage but proves no origin.
  changed(
      "changed ciphertext with its checksum",
      [&](json& e, json&) {
        e["ciphertext"] = flip_first_char(e["ciphertext"].get<std::string>());
        auto bytes = base64_decode(e["ciphertext"].get<std::string>());
        e["ciphertextChecksum"] = sha256_hex(std::span<const std::uint8_t>(*bytes));
      },
      1);
  // 15 bytes encode to 20 characters without padding, so this is valid base64 and only its length
  // is wrong.
  changed(
      "salt of 15 bytes",
      [](json& e, json&) { e["salt"] = base64_encode(std::vector<std::uint8_t>(15, 1)); }, 0);
  changed(
      "unpadded salt",
      [](json& e, json&) {
        // 16 bytes encode to 22 characters and two padding signs. Cutting at the first sign leaves
        // text that still carries all the bits but is refused for its form.
        const auto salt = e["salt"].get<std::string>();
        e["salt"] = salt.substr(0, salt.find('='));
      },
      0);
  changed(
      "nonce of 13 bytes",
      [](json& e, json&) { e["nonce"] = base64_encode(std::vector<std::uint8_t>(13, 1)); }, 0);
  changed(
      "lower-case algorithm", [](json& e, json&) { e["kdf"]["algorithm"] = "argon2id"; }, 0);
  changed(
      "iterations 4", [](json& e, json&) { e["kdf"]["iterations"] = 4; }, 0);
  changed(
      "version 2", [](json& e, json&) { e["version"] = 2; }, 0);
  changed(
      "another kind", [](json& e, json&) { e["kind"] = "SPATIAL_DATA"; }, 0);
  // A plain space and an ideographic one: a name of nothing but white space counts as blank beyond
  // ASCII too. It is set on both sides, so the comparison of names is not what refuses it.
  changed(
      "blank owner", [](json& e, json& x) { e["ownerId"] = x["ownerId"] = " \u3000"; }, 0);
  changed(
      "owner of 129 bytes",
      [](json& e, json& x) { e["ownerId"] = x["ownerId"] = std::string(129, 'o'); }, 0);
  changed(
      "upper-case checksum",
      [](json& e, json&) {
        // Upper-case digits stand for the same digest, yet the file is refused, so the checksum
        // has one accepted spelling. The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        auto sum = e["ciphertextChecksum"].get<std::string>();
        for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        e["ciphertextChecksum"] = sum;
      },
      0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = derivations_.load();
    EXPECT_EQ(import_file(c.envelope, kPassphrase, c.expected), rejected(kRecoveryFailedJson));
    EXPECT_EQ(derivations_.load() - before, c.derivations);
  }
  // White space around a name is not refused by the envelope's rules: such a
  // file fails only at the tag.
  json spaced = envelope;
  // The expectation defaults to this same envelope, so the names match. The spaces reach the
  // additional data unchanged, where they differ from what was sealed.
  spaced["runId"] = " run-1 ";
  const int before = derivations_.load();
  EXPECT_EQ(import_file(spaced), rejected(kRecoveryFailedJson));
  EXPECT_EQ(derivations_.load() - before, 1);
}

TEST_F(MigrationRecoveryTest, EnvelopeReadingErrorsRejectTheArguments) {
  prepare_run();
  const json envelope = exported();
  // Errors in reading the envelope name the argument and the command, unlike the uniform recovery
  // failure for a file that reads well but is not accepted.
  const auto args_error = [](std::string_view cause) {
    return spatial::invalid_args("envelope", kImport, cause);
  };
  struct Case {
    std::string name;
    json version;
    CallResult result;
  };
  // The first three are no u32 and fail while the argument is read. 2 is a proper u32, so it is
  // read and only then refused as a version, with the recovery error.
  const Case versions[] = {
      {"text", "1", args_error("invalid type: string \"1\", expected u32")},
      {"float", 1.0, args_error("invalid type: floating point `1.0`, expected u32")},
      {"negative", -1, args_error("invalid value: integer `-1`, expected u32")},
      {"two", 2, rejected(kRecoveryFailedJson)},
  };
  for (const Case& c : versions) {
    SCOPED_TRACE(c.name);
    json e = envelope;
    e["version"] = c.version;
    // The good envelope supplies the expected names, so the broken member is the only thing wrong
    // with the request.
    EXPECT_EQ(import_file(e, kPassphrase, envelope), c.result);
  }
  json twelve = envelope;
  twelve["extra"] = 1;
  const CallResult extra = import_file(twelve, kPassphrase, envelope);
  ASSERT_FALSE(extra);
  // Only the part that names the field is checked, so the rest of the message may vary.
  EXPECT_NE(extra.error().find("unknown field `extra`"), std::string::npos) << extra.error();
  json eleven = envelope;
  eleven.erase("salt");
  EXPECT_EQ(import_file(eleven, kPassphrase, envelope), args_error("missing field `salt`"));
  json kdf = envelope;
  // The nested kdf may be given as an array too, but then needs all four elements. Here
  // parallelism is left out.
  kdf["kdf"] = json::array({"ARGON2ID", 65536, 3});
  EXPECT_EQ(import_file(kdf, kPassphrase, envelope),
            args_error("invalid length 3, expected struct RecoveryKdf with 4 elements"));
  // The one derivation belongs to the export that made the envelope. None of the imports got that
  // far.
  EXPECT_EQ(derivations_.load(), 1);
}

TEST_F(MigrationRecoveryTest, OnlyTheMagicAndTheRunsCanonicalSnapshotOpen) {
  const std::string canonical = compact_text(full_snapshot().snapshot);
  json reordered = json::parse(canonical);
  struct Case {
    std::string name;
    std::string plaintext;
    bool opens;
  };
  // Each plaintext is sealed correctly, so the tag passes and the content alone decides. The magic
  // has to match exactly, with the canonical snapshot directly after it and nothing behind: a
  // single trailing space is enough to refuse the file.
  const Case cases[] = {
      {"the export's form", "VKMIGR01" + canonical, true},
      {"another magic", "VKMIGR02" + canonical, false},
      {"under 8 bytes", "VKMIGR0", false},
      {"the magic alone", "VKMIGR01", false},
      {"not canonical", "VKMIGR01" + reordered.dump(1), false},
      {"trailing bytes", "VKMIGR01" + canonical + " ", false},
  };
  // No repository: the import needs none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = derivations_.load();
    const CallResult result = import_file(seal_by_hand(c.plaintext));
    EXPECT_EQ(result, c.opens ? CallResult(import_answer()) : rejected(kRecoveryFailedJson));
    // The plaintext can be judged only after decryption, so good and bad content both cost one
    // derivation.
    EXPECT_EQ(derivations_.load() - before, 1);
  }
  // A valid snapshot of another inventory than the file names.
  const GeneratedSnapshot other = generate_snapshot(scenario_of({"vk-vastu-floorplan"}));
  // If both inventories were equal, the refusal below would prove nothing, so the difference is
  // asserted first.
  ASSERT_NE(other.inventory_checksum, full_snapshot().inventory_checksum);
  EXPECT_EQ(import_file(seal_by_hand("VKMIGR01" + compact_text(other.snapshot))),
            rejected(kRecoveryFailedJson));
}

TEST_F(MigrationRecoveryTest, ARecoveryCommandFailsAtOnceWhileADerivationRuns) {
  prepare_run();
  const json envelope = exported();
  // entered tells the test that the export is inside its derivation, and release lets it go on.
  // The shared future can be copied into the replacement function, which a plain future cannot.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  inner_ = [&entered, released](std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt,
                                const crypto::Argon2idParams& params) {
    // A promise can be set only once, so a second derivation through this function would throw.
    // The refused commands below must never get here.
    entered.set_value();
    released.wait();
    return quick_derive(password, salt, params);
  };
  auto first = std::async(std::launch::async, [this] { return export_file(); });
  // Without this wait, the next calls could run before the first export has started deriving, and
  // would then not be refused.
  vk::testing::get_within(entered.get_future(), "the first export, in its derivation");
  // Both answers must come while the first derivation is still held. Commands that queued behind
  // it would hang the test, since release is set only afterwards.
  EXPECT_EQ(export_file(), rejected(kRecoveryFailedJson));
  EXPECT_EQ(import_file(envelope), rejected(kRecoveryFailedJson));
  release.set_value();
  const CallResult sealed = vk::testing::get_within(std::move(first), "the first export");
  ASSERT_TRUE(sealed) << sealed.error();
  // The hook is replaced once the first export has finished, so no other thread is using it. The
  // import below derives a key as well and would otherwise set entered a second time.
  inner_ = quick_derive;
  // One for the envelope made at the start and one for the held export. The two refused commands
  // are not counted.
  EXPECT_EQ(derivations_.load(), 2);
  EXPECT_EQ(import_file(json::parse(*sealed)), CallResult(import_answer()));
}

TEST_F(MigrationRecoveryTest, AnyRunWithABackupExports) {
  unlock();
  begin_run(full_snapshot());
  // INVENTORIED: no backup yet.
  EXPECT_EQ(export_file(), rejected(kValidationJson));
  ASSERT_TRUE(store_backup(store_input(full_snapshot())));
  // The export depends on the backup and not on the run's progress: a run that was rolled back and
  // stands at a later stage can still be exported.
  set_run(kRun, "resolution = 'ROLLED_BACK', stage = 'VERIFIED'");
  const auto text = export_file();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(import_file(json::parse(*text)), CallResult(import_answer()));
  // Another owner's run is not found.
  EXPECT_EQ(call(kExport, {{"ownerId", "owner-2"}, {"runId", kRun}, {"passphrase", kPassphrase}}),
            rejected(kValidationJson));
}

}  // namespace
}  // namespace vk::migration::testing
