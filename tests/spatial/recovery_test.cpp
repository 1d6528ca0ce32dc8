/*
 * Takes a root key out of an installation under a passphrase and puts it back, through the command
 * layer, then checks the envelope format underneath. Most tests begin with exported_then_lost,
 * which unlocks, exports, locks and drops the stored credential, and then hand an intact or
 * altered envelope to import_envelope. Results are judged by the command's answer and by shared
 * counters of derivations and credential writes. Those counters run on through a test, so expected
 * totals include the export's own derivation and the first unlock's write. The closing tests need
 * no repository and call the derivation, associated data and base64 functions directly.
 */
#include "spatial/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/crypto.hpp"
#include "framework/invoke.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/recovery_params.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_state.hpp"
#include "spatial/unlock.hpp"
#include "support/counted_derivation.hpp"
#include "support/hex_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::spatial {
namespace {

using nlohmann::json;
using vk::testing::quick_derive;
using vk::testing::read_file;
using vk::testing::text_bytes;

// At 28 bytes this lies inside the accepted range of 12 to 1024, so a refusal in a test using it
// has another cause.
constexpr const char* kPassphrase = "correct horse battery staple";

// One repository folder with its state, the real unlock, lock and status
// commands, and the recovery commands over a counted derivation that a test
// can stall.
class Recovery : protected vk::testing::CountedDerivation, public SpatialCommandTest {
 protected:
  // The table starts empty and is filled here. The two recovery handlers capture this, so they
  // must not outlive the fixture. CountedDerivation is the first base, which means it is
  // constructed before the command fixture and destroyed after it.
  Recovery() : SpatialCommandTest(framework::CommandTable{}) {
    table_.add("spatial_repository_status", framework::CommandKind::Async,
               spatial_repository_status);
    table_.add("spatial_project_unlock", framework::CommandKind::Async, spatial_project_unlock);
    table_.add("spatial_project_lock", framework::CommandKind::Async, spatial_project_lock);
    // The handler passes counted_ as the derivation, so derivations_ shows whether a request got
    // as far as deriving a key, and inner_ decides what that derivation does.
    table_.add("spatial_recovery_export", framework::CommandKind::Async,
               [this](framework::Invocation inv) {
                 spatial_recovery_export_with(std::move(inv), counted_);
               });
    table_.add("spatial_recovery_import", framework::CommandKind::Async,
               [this](framework::Invocation inv) {
                 spatial_recovery_import_with(std::move(inv), counted_);
               });
  }

  // The envelope goes out as raw JSON, so a test can send an array, null or a damaged object and
  // see how the command layer answers it.
  Expected<std::string, std::string> import_envelope(const json& envelope,
                                                     const std::string& passphrase = kPassphrase) {
    return call("spatial_recovery_import", {{"passphrase", passphrase}, {"envelope", envelope}});
  }

  // A failed read and an absent entry both come back as an empty vector. Tests that expect no key
  // compare with empty, and tests that expect one compare the bytes.
  std::vector<std::uint8_t> stored_root_key() {
    auto stored = credentials_->read(kRootKeyService, kRootKeyAccount);
    if (!stored || !stored->has_value()) return {};
    return {(*stored)->data(), (*stored)->data() + (*stored)->size()};
  }

  // Unlocks a fresh installation, exports its key, locks and loses the
  // credential: the situation an import is for. Returns the envelope.
  json exported_then_lost(const std::string& passphrase = kPassphrase) {
    // value_or turns a refused command into the text "failed", so it shows up as a plain mismatch
    // instead of access to a value that is not there.
    EXPECT_EQ(call("spatial_project_unlock").value_or("failed"), kUnlockedState);
    // Read before the credential is removed below; afterwards there is nothing left to compare an
    // import's result with.
    root_key_ = stored_root_key();
    auto envelope = call("spatial_recovery_export", {{"passphrase", passphrase}});
    // ASSERT macros need a function returning void, so this helper uses EXPECT and carries on.
    // After a failed export the parse below then yields a JSON null rather than throwing.
    EXPECT_TRUE(envelope) << envelope.error();
    lock_and_lose_key();
    return json::parse(envelope.value_or("null"));
  }
  // Locking comes first because an import into an unlocked repository is refused, whatever the
  // credential store holds.
  void lock_and_lose_key() {
    EXPECT_EQ(call("spatial_project_lock").value_or("failed"), R"({"state":"LOCKED"})");
    EXPECT_TRUE(credentials_->remove(kRootKeyService, kRootKeyAccount));
  }
  std::string status() { return call("spatial_repository_status").value_or("failed"); }

  // Empty until exported_then_lost has run.
  std::vector<std::uint8_t> root_key_;
};

// The real command surface and the real Argon2id, end to end.
TEST_F(Recovery, ExportThenImportRestoresTheLostRootKey) {
  // These handlers come from spatial_command_table and not from the fixture's table, but the app
  // works on the same folder and credential store, so stored_root_key still sees what its commands
  // save.
  const auto surface = spatial_command_table();
  auto owned = vk::testing::make_test_app(surface, dir_.path());
  framework::App& app = *owned;
  ASSERT_TRUE(setup_spatial_repository(app.handle(), credentials_));
  auto call_real = [&app](const char* command, json args) {
    return framework::invoke(app, command, std::move(args), std::string("main"));
  };

  ASSERT_EQ(call_real("spatial_project_unlock", json::object()).value_or("failed"), kUnlockedState);
  const auto original = stored_root_key();
  ASSERT_EQ(original.size(), 32U);
  auto exported = call_real("spatial_recovery_export", {{"passphrase", kPassphrase}});
  ASSERT_TRUE(exported) << exported.error();
  // The lengths follow from the sizes. A 16-byte salt takes 22 characters and two pads, and a
  // 12-byte nonce takes exactly 16. The ciphertext is 8 bytes of magic, 32 of key and a 16-byte
  // tag, 56 in all, which gives 75 characters and one pad. Member order is part of the match as
  // well.
  const std::regex shape(
      R"(\{"version":1,"kdf":\{"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,)"
      R"("parallelism":1\},"salt":"[A-Za-z0-9+/]{22}==","nonce":"[A-Za-z0-9+/]{16}",)"
      R"("ciphertext":"[A-Za-z0-9+/]{75}="\})");
  EXPECT_TRUE(std::regex_match(*exported, shape)) << *exported;

  ASSERT_EQ(call_real("spatial_project_lock", json::object()).value_or("failed"),
            R"({"state":"LOCKED"})");
  ASSERT_TRUE(credentials_->remove(kRootKeyService, kRootKeyAccount));
  // With a database present and no credential, unlock has to refuse. A newly made key could not
  // open the existing file.
  EXPECT_EQ(call_real("spatial_project_unlock", json::object()).error(), kLockedJson);

  auto imported = call_real("spatial_recovery_import",
                            {{"passphrase", kPassphrase}, {"envelope", json::parse(*exported)}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, kUnlockedState);
  EXPECT_EQ(stored_root_key(), original);
  EXPECT_EQ(call_real("spatial_repository_status", json::object()).value_or(""), kUnlockedState);

  // From here on the credential store alone is enough.
  ASSERT_TRUE(call_real("spatial_project_lock", json::object()));
  EXPECT_EQ(call_real("spatial_project_unlock", json::object()).value_or("failed"), kUnlockedState);
}

// The unlock makes the one credential write that the count at the end allows for; two exports must
// add none.
TEST_F(Recovery, ExportsOfOneKeyShareNothingButTheFormat) {
  ASSERT_EQ(call("spatial_project_unlock").value_or("failed"), kUnlockedState);
  auto first = call("spatial_recovery_export", {{"passphrase", kPassphrase}});
  auto second = call("spatial_recovery_export", {{"passphrase", kPassphrase}});
  ASSERT_TRUE(first && second);
  const auto a = json::parse(*first);
  const auto b = json::parse(*second);
  // The same passphrase and salt derive the same key, and AES-GCM must not see a nonce twice under
  // one key. Fresh values for both also make the ciphertexts of one root key differ.
  for (const char* member : {"salt", "nonce", "ciphertext"}) EXPECT_NE(a[member], b[member]);
  EXPECT_EQ(a["kdf"], b["kdf"]);
  // Export changes nothing.
  EXPECT_EQ(credentials_->writes(), 1);
  EXPECT_EQ(status(), kUnlockedState);
}

// The positional form is read too, "kdf" itself as an object or an array.
TEST_F(Recovery, ImportReadsThePositionalForm) {
  for (bool kdf_as_array : {false, true}) {
    SCOPED_TRACE(kdf_as_array);
    const auto envelope = exported_then_lost();
    const auto& kdf = envelope["kdf"];
    const json kdf_value = kdf_as_array ? json::array({kdf["algorithm"], kdf["memoryKib"],
                                                       kdf["iterations"], kdf["parallelism"]})
                                        : kdf;
    // Position alone tells the members apart here, so this order is part of the format: version,
    // kdf, salt, nonce, ciphertext, and inside kdf algorithm, memory, iterations, parallelism.
    const json positional = json::array({envelope["version"], kdf_value, envelope["salt"],
                                         envelope["nonce"], envelope["ciphertext"]});
    EXPECT_EQ(import_envelope(positional).value_or("failed"), kUnlockedState);
    EXPECT_EQ(stored_root_key(), root_key_);
    // Locks again so that the next round's helper starts from a locked repository whose key the
    // import has put back.
    ASSERT_TRUE(call("spatial_project_lock"));
  }
}

TEST_F(Recovery, AWrongPassphraseWritesNothing) {
  const auto envelope = exported_then_lost();
  // Taken after the helper, whose unlock has already written once, so the comparison covers the
  // import alone.
  const int writes = credentials_->writes();
  // One letter longer than the right passphrase, 29 bytes, so it passes the length check and the
  // refusal comes from trying to open the envelope.
  EXPECT_EQ(import_envelope(envelope, "correct horse battery stapler").error(),
            kRecoveryFailedJson);
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_TRUE(stored_root_key().empty());
  EXPECT_EQ(status(), R"({"state":"LOCKED"})");
}

// An envelope that opens under its passphrase but holds another database's
// key is stopped by the proof: nothing saved, the file unchanged.
TEST_F(Recovery, AnEnvelopeOfAnotherDatabaseFailsAtTheProof) {
  // Only the situation matters here, so the returned envelope is dropped.
  exported_then_lost();
  const std::vector<std::uint8_t> other_key(32, 0x5A);
  // Sealing asks for a permit. Taking it from a private gate leaves the repository's own
  // recovery_permit free for the import below. The temporary permit lives to the end of the
  // sealing statement and so covers the whole call.
  PermitGate gate;
  auto sealed = seal_recovery_envelope(std::span<const std::uint8_t, 32>(other_key.data(), 32),
                                       SecretBytes::from_text(kPassphrase), *gate.try_acquire(),
                                       quick_derive);
  ASSERT_TRUE(sealed);
  // The whole file is compared byte for byte later, so a change made while trying the foreign key
  // would show even if the database still opened.
  const auto before = read_file(database());
  const int writes = credentials_->writes();

  EXPECT_EQ(import_envelope(json::parse(write_recovery_envelope_json(*sealed))).error(),
            kRecoveryFailedJson);
  EXPECT_EQ(derivations_.load(), 2);  // the export's and this one: the envelope did open
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_TRUE(stored_root_key().empty());
  EXPECT_EQ(read_file(database()), before);
  EXPECT_EQ(status(), R"({"state":"LOCKED"})");
}

// An emptied database file proves no envelope, not even its own
// installation's: nothing is saved and the file stays empty. A stored key is
// not replaced by another installation's either.
TEST_F(Recovery, NoEnvelopeIsProvedAgainstAnEmptiedDatabase) {
  const auto own = exported_then_lost();
  // A zero-length file holds nothing a key could be checked against, so a key that merely opens it
  // has not been shown to belong to it.
  vk::testing::write_file(database(), "");
  const int writes = credentials_->writes();
  EXPECT_EQ(import_envelope(own).error(), kRecoveryFailedJson);
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_TRUE(stored_root_key().empty());

  const std::vector<std::uint8_t> kept(32, 0x11);
  // The second half starts with a credential in place, to show that a failed import leaves an
  // existing key as it was and does not only refrain from adding one.
  store_key(kept);
  const std::vector<std::uint8_t> other_key(32, 0x5A);
  PermitGate gate;
  auto sealed = seal_recovery_envelope(std::span<const std::uint8_t, 32>(other_key.data(), 32),
                                       SecretBytes::from_text(kPassphrase), *gate.try_acquire(),
                                       quick_derive);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(import_envelope(json::parse(write_recovery_envelope_json(*sealed))).error(),
            kRecoveryFailedJson);
  EXPECT_EQ(stored_root_key(), kept);
  EXPECT_EQ(std::filesystem::file_size(database()), 0U);
  // SQLite keeps the write-ahead log beside the database, so a file of this name would be a trace
  // of the attempt even with the database still at zero bytes.
  EXPECT_FALSE(std::filesystem::exists(database().string() + "-wal"));
  EXPECT_EQ(status(), R"({"state":"LOCKED"})");
}

// Every field check comes before the costly derivation.
TEST_F(Recovery, FieldChecksRefuseBeforeAnyDerivation) {
  const auto valid = exported_then_lost();
  const std::string salt = valid["salt"];
  // Gives correct base64 for any byte count, so in the cases that use it the length is the only
  // thing wrong.
  auto encoded = [](std::size_t size) {
    return base64_encode(std::vector<std::uint8_t>(size, 0x11));
  };
  // The pointer is a JSON pointer to the single field that value replaces; the rest of the
  // envelope stays valid.
  struct Case {
    const char* name;
    const char* pointer;
    json value;
  };
  // Each row breaks one rule. Cutting the 24-character salt to 22 removes only its padding. The
  // line break falls between two groups of four, where a lenient decoder would skip it. In
  // "leftover bits" the last character before the padding is B, whose low bits lie beyond the 128
  // that 16 bytes need and must be zero. The 516 characters are well-formed base64 for 387 bytes,
  // so only their length is wrong. Ciphertexts of 55 and 57 bytes sit on either side of the
  // required 56.
  const std::vector<Case> cases = {
      {"version 2", "/version", 2},
      {"version 0", "/version", 0},
      {"lower-case algorithm", "/kdf/algorithm", "argon2id"},
      {"algorithm with a space", "/kdf/algorithm", "ARGON2ID "},
      {"memory 65535", "/kdf/memoryKib", 65535},
      {"iterations 4", "/kdf/iterations", 4},
      {"parallelism 2", "/kdf/parallelism", 2},
      {"salt of 15 bytes", "/salt", encoded(15)},
      {"salt of 17 bytes", "/salt", encoded(17)},
      {"salt without padding", "/salt", salt.substr(0, 22)},
      {"salt with a line break", "/salt", salt.substr(0, 12) + "\n" + salt.substr(12)},
      {"salt with leftover bits", "/salt", "AAAAAAAAAAAAAAAAAAAAAB=="},
      {"salt of 516 characters", "/salt", std::string(516, 'A')},
      {"nonce of 11 bytes", "/nonce", encoded(11)},
      {"nonce of 13 bytes", "/nonce", encoded(13)},
      {"ciphertext of 55 bytes", "/ciphertext", encoded(55)},
      {"ciphertext of 57 bytes", "/ciphertext", encoded(57)},
      {"ciphertext with a space", "/ciphertext", " " + valid["ciphertext"].get<std::string>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = valid;
    envelope[json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(import_envelope(envelope).error(), kRecoveryFailedJson);
  }
  // One byte below and one byte above the accepted range, with an otherwise valid envelope.
  for (std::size_t length : {11U, 1025U}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(import_envelope(valid, std::string(length, 'p')).error(), kRecoveryFailedJson);
  }
  EXPECT_EQ(derivations_.load(), 1);  // the export's own
  EXPECT_EQ(credentials_->writes(), 1);
  EXPECT_EQ(status(), R"({"state":"LOCKED"})");
  // The unaltered envelope still imports after all the refusals, so the cases failed because of
  // their changes and not because of the repository's state.
  EXPECT_EQ(import_envelope(valid).value_or("failed"), kUnlockedState);
}

// An altered envelope never releases a key.
TEST_F(Recovery, TamperedEnvelopesFailTheTagCheck) {
  const auto valid = exported_then_lost();
  for (const char* member : {"salt", "nonce", "ciphertext"}) {
    auto bytes = *base64_decode(valid[member].get<std::string>());
    for (std::size_t index : {std::size_t{0}, bytes.size() - 1}) {
      SCOPED_TRACE(std::string(member) + " byte " + std::to_string(index));
      auto altered = bytes;
      // Flipping one bit and encoding again keeps the length and the base64 valid, so the field
      // checks pass and the refusal has to come from opening. An altered salt derives a different
      // key; an altered nonce or ciphertext no longer fits the tag.
      altered[index] ^= 0x01;
      auto envelope = valid;
      envelope[member] = base64_encode(altered);
      EXPECT_EQ(import_envelope(envelope).error(), kRecoveryFailedJson);
    }
  }
  EXPECT_TRUE(stored_root_key().empty());
}

// Sealed correctly, but not a recovery plaintext: refused after opening.
TEST_F(Recovery, TheMagicAndPlaintextLengthAreChecked) {
  exported_then_lost();
  const std::vector<std::uint8_t> salt(16, 1), nonce(12, 2);
  // The envelope is built by hand with the same passphrase, cost and associated data an import
  // uses, so its tag is right and the plaintext is the only thing wrong.
  auto key = quick_derive(text_bytes(kPassphrase), salt, kRecoveryArgon2id);
  auto aad = recovery_envelope_aad();
  ASSERT_TRUE(key && aad);
  // The real root key follows the wrong label. Without the magic check this import would pass the
  // database proof and succeed.
  const auto wrong_magic = text_bytes("VKRECOV2" + std::string(root_key_.begin(), root_key_.end()));
  // Both plaintexts are 40 bytes long, so with the tag they reach the 56 bytes that the field
  // check asks for and get as far as being opened.
  for (const auto& plaintext : {wrong_magic, std::vector<std::uint8_t>(wrong_magic.size(), 0)}) {
    auto sealed = crypto::aes256gcm_seal(key->span(), nonce, *aad, plaintext);
    ASSERT_TRUE(sealed);
    const json envelope = {{"version", 1},
                           {"kdf", json::parse(R"({"algorithm":"ARGON2ID","memoryKib":65536,)"
                                               R"("iterations":3,"parallelism":1})")},
                           {"salt", base64_encode(salt)},
                           {"nonce", base64_encode(nonce)},
                           {"ciphertext", base64_encode(*sealed)}};
    EXPECT_EQ(import_envelope(envelope).error(), kRecoveryFailedJson);
  }
  EXPECT_TRUE(stored_root_key().empty());
}

TEST_F(Recovery, UnreadableArgumentsAreRefusedByTheCommandLayer) {
  const auto valid = exported_then_lost();
  // The refusal is itself a JSON string, so dump adds the outer quotes and escapes those inside a
  // reason such as string "1".
  auto refusal = [](const char* key, const std::string& reason) {
    return json("invalid args `" + std::string(key) +
                "` for command `spatial_recovery_import`: " + reason)
        .dump();
  };
  struct Case {
    const char* name;
    json envelope;
    std::string reason;
  };
  // Assigning through a JSON pointer creates a member that is not there yet, which is how the
  // "extra" rows get theirs.
  auto with = [&valid](const char* pointer, json value) {
    auto envelope = valid;
    envelope[json::json_pointer(pointer)] = std::move(value);
    return envelope;
  };
  auto without = [&valid](const char* member) {
    auto envelope = valid;
    envelope.erase(member);
    return envelope;
  };
  // These answers name the argument and the reason, unlike the uniform recovery error for a
  // readable envelope with bad contents. Type counts as well as value: 1.0 is refused although it
  // equals 1, and 4294967296 is one more than a u32 can hold. The array of six is refused for its
  // length although its later strings are not usable fields either.
  const std::vector<Case> cases = {
      {"extra member", with("/extra", 1),
       "unknown field `extra`, expected one of `version`, `kdf`, `salt`, `nonce`, `ciphertext`"},
      {"extra kdf member", with("/kdf/salt", "x"),
       "unknown field `salt`, expected one of `algorithm`, `memoryKib`, `iterations`, "
       "`parallelism`"},
      {"missing member", without("nonce"), "missing field `nonce`"},
      {"version 1.0", with("/version", 1.0), "invalid type: floating point `1.0`, expected u32"},
      {"version -1", with("/version", -1), "invalid value: integer `-1`, expected u32"},
      {"memory 2^32", with("/kdf/memoryKib", 4294967296ULL),
       "invalid value: integer `4294967296`, expected u32"},
      {"version as text", with("/version", "1"), "invalid type: string \"1\", expected u32"},
      {"salt as number", with("/salt", 16), "invalid type: integer `16`, expected a string"},
      {"kdf as text", with("/kdf", "ARGON2ID"),
       "invalid type: string \"ARGON2ID\", expected struct RecoveryKdf"},
      {"kdf array of 3", with("/kdf", json::array({"ARGON2ID", 65536, 3})),
       "invalid length 3, expected struct RecoveryKdf with 4 elements"},
      {"array of 6", json::array({1, valid["kdf"], "a", "b", "c", "d"}),
       "invalid length 6, expected fewer elements in array"},
      {"null", json(nullptr), "invalid type: null, expected struct RecoveryEnvelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import_envelope(c.envelope).error(), refusal("envelope", c.reason));
  }
  // The passphrase is read first, and only from a JSON string.
  EXPECT_EQ(call("spatial_recovery_import", {{"passphrase", 42}, {"envelope", nullptr}}).error(),
            refusal("passphrase", "invalid type: integer `42`, expected a string"));
  EXPECT_EQ(derivations_.load(), 1);
}

TEST_F(Recovery, PassphrasesAreTwelveTo1024BytesUsedAsGiven) {
  ASSERT_EQ(call("spatial_project_unlock").value_or("failed"), kUnlockedState);
  const std::string six_two_byte_chars = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // Makes sure the compiler stored the literal as UTF-8, two bytes for each character; the cases
  // below depend on that.
  ASSERT_EQ(six_two_byte_chars.size(), 12U);
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  // The limits count bytes, not characters: six two-byte characters make 12 and pass, five make 10
  // and fail. The spaced passphrase is 17 bytes as given.
  const std::vector<Case> cases = {
      {std::string(11, 'p'), false},
      {std::string(12, 'p'), true},
      {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false},
      {six_two_byte_chars, true},
      {"  twelve  bytes  ", true},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase.size());
    // Read anew in each round, because the accepted cases before it add derivations for both
    // export and import.
    const int before = derivations_.load();
    auto exported = call("spatial_recovery_export", {{"passphrase", c.passphrase}});
    EXPECT_EQ(static_cast<bool>(exported), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(exported.error(), kRecoveryFailedJson);
      EXPECT_EQ(derivations_.load(), before);
      continue;
    }
    // Round trip: the same bytes open it, trimmed or altered ones do not.
    const auto root = stored_root_key();
    lock_and_lose_key();
    const auto envelope = json::parse(*exported);
    // Trimmed, the passphrase is still 13 bytes, so the length check lets it through and it fails
    // because it derives another key.
    if (c.passphrase.front() == ' ') {
      EXPECT_EQ(import_envelope(envelope, "twelve  bytes").error(), kRecoveryFailedJson);
    }
    // Also leaves the repository unlocked with its key stored, which the next round's export
    // needs.
    EXPECT_EQ(import_envelope(envelope, c.passphrase).value_or("failed"), kUnlockedState);
    EXPECT_EQ(stored_root_key(), root);
  }
}

TEST_F(Recovery, ASecondRecoveryCommandFailsAtOnce) {
  ASSERT_EQ(call("spatial_project_unlock").value_or("failed"), kUnlockedState);
  std::promise<void> entered, release;
  // A shared future can be copied into the lambda, and waiting on it does not use it up.
  auto released = release.get_future().share();
  // Reports that the derivation has begun and then holds it there. A promise can be set only once,
  // so a second command reaching this point would throw instead of passing unnoticed.
  inner_ = [&entered, released](std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt,
                                const crypto::Argon2idParams& params) {
    entered.set_value();
    released.wait();
    return quick_derive(password, salt, params);
  };
  // The async policy forces a thread of its own. A deferred call would not start until its result
  // was asked for, and the wait for entered would run out.
  auto first = std::async(std::launch::async, [this] {
    return call("spatial_recovery_export", {{"passphrase", kPassphrase}});
  });
  // Once the derivation has begun the first export holds the permit; calling the second any
  // earlier would be a race.
  vk::testing::get_within(entered.get_future(), "the first export, in its derivation");
  // Both exports hold the state shared; the second finds the permit taken
  // and answers without waiting for the first.
  EXPECT_EQ(call("spatial_recovery_export", {{"passphrase", kPassphrase}}).error(),
            kRecoveryFailedJson);
  // Has to come before waiting for the first export, which is blocked on it. The check above is an
  // EXPECT for the same reason: leaving early would destroy the async future, whose destructor
  // waits for that blocked export.
  release.set_value();
  auto envelope = vk::testing::get_within(std::move(first), "the first export");
  ASSERT_TRUE(envelope);
  // The stalling function refers to local promises and would set entered a second time, so it is
  // replaced before the next derivation.
  inner_ = quick_derive;

  // An import finds the permit taken by a recovery command that holds no
  // state lock (the migration recovery import).
  lock_and_lose_key();
  {
    // Held only to the end of this block; the last import of the test needs the permit back.
    auto permit = state().recovery_permit.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(import_envelope(json::parse(*envelope)).error(), kRecoveryFailedJson);
  }
  EXPECT_EQ(derivations_.load(), 1);
  EXPECT_EQ(import_envelope(json::parse(*envelope)).value_or("failed"), kUnlockedState);
}

TEST_F(Recovery, StateAndCallerRules) {
  EXPECT_EQ(call("spatial_recovery_export", {{"passphrase", kPassphrase}}).error(), kLockedJson);
  // No database file yet.
  const json some_envelope = json::array({1, json::array({"ARGON2ID", 65536, 3, 1}),
                                          "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAA", ""});
  EXPECT_EQ(import_envelope(some_envelope).error(), kRecoveryFailedJson);

  const auto envelope = exported_then_lost();
  // Differs from the import that succeeds below only in the last argument, and is refused with the
  // locked answer rather than the recovery one.
  EXPECT_EQ(call("spatial_recovery_import", {{"passphrase", kPassphrase}, {"envelope", envelope}},
                 "call-1")
                .error(),
            kLockedJson);
  ASSERT_EQ(import_envelope(envelope).value_or("failed"), kUnlockedState);
  // The repository is unlocked at this point, so the locked answer here comes from the last
  // argument and not from the state.
  EXPECT_EQ(call("spatial_recovery_export", {{"passphrase", kPassphrase}}, "call-1").error(),
            kLockedJson);
  // Already unlocked.
  EXPECT_EQ(import_envelope(envelope).error(), kRecoveryFailedJson);
  // One for the export and one for the import that succeeded; the five refused calls ran none.
  EXPECT_EQ(derivations_.load(), 2);
}

TEST_F(Recovery, AFailedSaveLeavesTheRepositoryLocked) {
  const auto envelope = exported_then_lost();
  credentials_->set_faults({.cannot_write = true});
  // Envelope and passphrase are right, so saving is the step that fails. Unlocking all the same
  // would leave a repository that could not be opened again after its next lock.
  EXPECT_EQ(import_envelope(envelope).error(), kRecoveryFailedJson);
  EXPECT_EQ(status(), R"({"state":"LOCKED"})");
  credentials_->set_faults({});
  EXPECT_EQ(import_envelope(envelope).value_or("failed"), kUnlockedState);
}

// A database path that is a link or a folder fails its check after the
// envelope has opened: that is an integrity failure, not a recovery one.
TEST_F(Recovery, ADatabasePathThatIsNotAFileIsAnIntegrityFailure) {
  const auto envelope = exported_then_lost();
  const auto real = dir_ / "real.db";
  std::filesystem::rename(database(), real);
  // The link leads to the genuine database, so being a link is the only thing wrong with the path.
  std::filesystem::create_symlink(real, database());
  EXPECT_EQ(import_envelope(envelope).error(), kIntegrityJson);
  // Removes the link itself and not its target, which frees the name for the folder.
  std::filesystem::remove(database());
  std::filesystem::create_directory(database());
  EXPECT_EQ(import_envelope(envelope).error(), kIntegrityJson);
  EXPECT_TRUE(stored_root_key().empty());
}

// The derivation passes the fixed cost to Argon2id in the right places: the
// result matches a vector computed independently at that cost.
TEST(PassphraseKey, MatchesArgon2idAtTheRecoveryCost) {
  std::vector<std::uint8_t> salt;
  for (std::uint8_t i = 0; i < 16; ++i) salt.push_back(i);
  // Memory 65536, iterations 3 and parallelism 1 all differ, so swapping two of them would give
  // another key. The ascending salt bytes would likewise reveal a reordered or shortened salt.
  auto key =
      derive_passphrase_key(text_bytes("correct horse battery"), salt, crypto::argon2id_derive);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_lower_hex(key->span()),
            "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc");
}

TEST(PassphraseKey, AFailingOrShortDerivationIsRecoveryFailed) {
  const std::vector<std::uint8_t> salt(16, 0);
  const crypto::Argon2idFunction failing = [](auto, auto, const auto&) {
    return Expected<SecretBytes, crypto::CryptoError>(unexpected(crypto::CryptoError::Backend));
  };
  // Reports success but delivers 16 bytes where a 32-byte key is needed, so checking for an error
  // alone would not be enough.
  const crypto::Argon2idFunction short_key = [](auto, auto, const auto&) {
    return Expected<SecretBytes, crypto::CryptoError>(SecretBytes(16));
  };
  for (const auto& derive : {failing, short_key}) {
    auto key = derive_passphrase_key(text_bytes(kPassphrase), salt, derive);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), SpatialErrorCode::RecoveryFailed);
  }
}

// The associated data is part of the format: label, version and cost.
TEST(RecoveryFormat, AssociatedDataIsFixed) {
  auto aad = recovery_envelope_aad();
  ASSERT_TRUE(aad);
  // Each part is preceded by its length in four big-endian bytes. The label has 20 bytes, hence
  // 00000014, and each number takes four: version 1, memory 0x00010000 or 65536, iterations 3,
  // parallelism 1. Any change here makes existing envelopes fail to open.
  EXPECT_EQ(to_lower_hex(*aad), "00000014" + to_lower_hex(text_bytes("vk-za-recovery-ad-v1")) +
                                    "0000000400000001"
                                    "0000000400010000"
                                    "0000000400000003"
                                    "0000000400000001");
}

TEST(RecoveryFormat, Base64DecodingIsExact) {
  struct Case {
    const char* text;
    std::size_t max_size;
    int decoded_size;  // -1: refused
  };
  // Sixteen bytes need 22 characters and two pads. With 23 characters and one pad the text decodes
  // to 17 bytes, and 24 characters give 18, both over the limit. The others lack padding, carry a
  // space or have nonzero leftover bits. Empty text is valid and gives zero bytes.
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA==", 16, 16},
      {"AAAAAAAAAAAAAAAAAAAAAAA=", 16, -1},
      {"AAAAAAAAAAAAAAAAAAAAAA", 16, -1},
      {"AAAAAAAAAAAAAAAAAAAAAB==", 16, -1},
      {"AAAA AAAAAAAAAAAAAAAAA==", 16, -1},
      {"AAAAAAAAAAAAAAAAAAAAAA=", 16, -1},
      {"", 16, 0},
      {"AAAAAAAAAAAAAAAAAAAAAAAA", 16, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64_exact(c.text, c.max_size);
    EXPECT_EQ(decoded ? static_cast<int>(decoded->size()) : -1, c.decoded_size);
  }
  // decode_base64_exact takes a size limit and accepts less, while the salt and nonce decoders
  // want the exact size. Empty text is therefore no salt, 16 bytes are no nonce, and 16 characters
  // give the 12 bytes a nonce has.
  EXPECT_FALSE(decode_recovery_salt(""));
  EXPECT_FALSE(decode_recovery_nonce("AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_TRUE(decode_recovery_nonce("AAAAAAAAAAAAAAAA"));
}

}  // namespace
}  // namespace vk::spatial
