/*
 * Carries a root key out of and back into a spatial repository through a passphrase-sealed
 * envelope. The export command copies the key of the open repository, seals it on the blocking
 * pool and answers with the envelope's JSON; the import command opens an envelope, proves the key
 * against the existing database, saves it and then opens the repository. Both run under the lock
 * of the shared repository state, shared for export and exclusive for import, and both need the
 * single recovery permit before a key derivation starts. The seal and open functions in between
 * touch no repository state, so they depend only on their arguments and the fixed format
 * constants.
 */
#include "spatial/recovery.hpp"

#include <openssl/crypto.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "crypto/crypto.hpp"
#include "framework/app.hpp"
#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "platform/file_system.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/key_labels.hpp"
#include "spatial/recovery_params.hpp"
#include "spatial/repository_open.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_state.hpp"
#include "store/connection.hpp"

namespace vk::spatial {
namespace {

using RootKeySpan = std::span<const std::uint8_t, kRootKeySize>;

// Decoded buffers are not secret in themselves, but they are wiped like the
// rest so that no part of an envelope outlives the operation.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  // Growing to the full capacity first brings bytes left behind by an earlier, longer content into
  // the range that is cleansed. It cannot reallocate, because the new size equals the capacity.
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// ---- Reading: the command layer's JSON reader, so that an unreadable
// envelope is reported like any other unreadable argument.

using framework::field;
using framework::read_text_value;
using framework::read_u32_value;

// The order of the fields is also the order of the values when the record arrives as an array, so
// reordering them changes which inputs are accepted.
constexpr auto kKdfSpec = framework::record_spec(
    "RecoveryKdf", field<&RecoveryKdf::algorithm, read_text_value>("algorithm"),
    field<&RecoveryKdf::memory_kib, read_u32_value>("memoryKib"),
    field<&RecoveryKdf::iterations, read_u32_value>("iterations"),
    field<&RecoveryKdf::parallelism, read_u32_value>("parallelism"));

// Refers to kKdfSpec as a template argument, so that spec has to be declared above this one.
constexpr auto kEnvelopeSpec = framework::record_spec(
    "RecoveryEnvelope", field<&RecoveryEnvelope::version, read_u32_value>("version"),
    field<&RecoveryEnvelope::kdf, framework::read_nested<kKdfSpec>>("kdf"),
    field<&RecoveryEnvelope::salt, read_text_value>("salt"),
    field<&RecoveryEnvelope::nonce, read_text_value>("nonce"),
    field<&RecoveryEnvelope::ciphertext, read_text_value>("ciphertext"));

// ---- Checks

SpatialResult<void> check_passphrase_length(const SecretBytes& passphrase) {
  // Both bounds are inclusive and count bytes, not characters: six two-byte UTF-8 characters make
  // 12 bytes and pass.
  if (passphrase.size() < kMinPassphraseBytes || passphrase.size() > kMaxPassphraseBytes)
    return unexpected(kRecoveryFailed);
  return {};
}

// Every field of the envelope that can be checked without deriving a key.
SpatialResult<void> check_envelope_fields(const RecoveryEnvelope& envelope) {
  // Since only exact matches pass, the later steps can build the derivation cost and the
  // associated data from the constants instead of from the envelope. Changing one of these
  // constants makes envelopes exported before the change fail here.
  const bool format_matches = envelope.version == kRecoveryVersion &&
                              envelope.kdf.algorithm == kRecoveryAlgorithm &&
                              envelope.kdf.memory_kib == kRecoveryMemoryKib &&
                              envelope.kdf.iterations == kRecoveryIterations &&
                              envelope.kdf.parallelism == kRecoveryParallelism;
  // A coarse limit ahead of any decoding. The longest genuine text is the ciphertext, whose 56
  // bytes take 76 base64 characters.
  const bool texts_fit = envelope.salt.size() <= kMaxRecoveryFieldText &&
                         envelope.nonce.size() <= kMaxRecoveryFieldText &&
                         envelope.ciphertext.size() <= kMaxRecoveryFieldText;
  if (!format_matches || !texts_fit) return unexpected(kRecoveryFailed);
  return {};
}

// decode_base64_exact enforces only an upper bound, so the exact length is settled here. With size
// 16, a valid text of 12 bytes decodes without error and is then refused.
SpatialResult<SecretBytes> decode_exactly(std::string_view text, std::size_t size) {
  auto decoded = decode_base64_exact(text, size);
  if (!decoded) return decoded;
  if (decoded->size() != size) return unexpected(kRecoveryFailed);
  return decoded;
}

SpatialResult<SecretBytes> random_bytes(std::size_t size) {
  auto bytes = crypto::random_secret(size);
  if (!bytes) return unexpected(kRecoveryFailed);
  return std::move(*bytes);
}

// ---- Commands

SpatialResult<std::string> run_export(SpatialRepositoryState& state, Runtime& runtime,
                                      SecretBytes passphrase,
                                      const crypto::Argon2idFunction& derive) {
  // Held shared until the envelope is written, so no lock or import can
  // change the key underneath.
  auto hold = lock_spatial_state(state);
  // The lock guards an optional repository; an empty one means the repository is locked and there
  // is no key to export.
  if (!hold->has_value()) return unexpected(SpatialError(SpatialErrorCode::Locked));
  SecretBytes root_key((*hold)->root_key.span());
  // RootKeySpan has a fixed extent of 32, and building it over a buffer of another size would be
  // undefined, so the size is settled before the span is made in the task.
  if (root_key.size() != kRootKeySize) return unexpected(kRecoveryFailed);
  auto permit = state.recovery_permit.try_acquire();
  if (!permit) return unexpected(kRecoveryFailed);
  // The task owns the key, the passphrase and the permit, and moves the last two on into the
  // sealing, which is why the lambda is mutable. The result has two layers: the outer one fails
  // when the task could not be run, the inner one when the sealing itself failed.
  auto sealed = runtime.run_blocking(
      state.waits.blocking_work, [key = std::move(root_key), phrase = std::move(passphrase),
                                  held = std::move(*permit), derive]() mutable {
        return seal_recovery_envelope(RootKeySpan(key.data(), kRootKeySize), std::move(phrase),
                                      std::move(held), derive);
      });
  if (!sealed) return unexpected(kRecoveryFailed);
  if (!*sealed) return unexpected(sealed->error());
  return write_recovery_envelope_json(**sealed);
}

SpatialResult<void> run_import(SpatialRepositoryState& state, Runtime& runtime,
                               SecretBytes passphrase, const RecoveryEnvelope& envelope,
                               const crypto::Argon2idFunction& derive) {
  // Exclusive for the whole run: nothing may open, read or lock the
  // repository while its key is being replaced.
  auto hold = lock_spatial_state_exclusive(state);
  // Import is only for a repository that is not open; one that already holds its key is left
  // untouched.
  if (hold->has_value()) return unexpected(kRecoveryFailed);
  // An import restores the key of an existing database, so a missing file ends it before a permit
  // is taken or a key derived.
  if (!platform::exists_following_links(state.database_path)) return unexpected(kRecoveryFailed);
  auto permit = state.recovery_permit.try_acquire();
  if (!permit) return unexpected(kRecoveryFailed);

  auto opened = runtime.run_blocking(
      state.waits.blocking_work, [copy = envelope, phrase = std::move(passphrase),
                                  held = std::move(*permit), derive]() mutable {
        return open_recovery_envelope(copy, std::move(phrase), std::move(held), derive);
      });
  if (!opened) return unexpected(kRecoveryFailed);
  if (!*opened) return unexpected(opened->error());
  // This frame owns the restored key and `root` is only a view of it, so root_key must live until
  // the repository has been opened below. The view's 32 bytes are certain, because
  // open_recovery_envelope returns the 40-byte plaintext less its 8-byte magic.
  const SecretBytes root_key = std::move(**opened);
  const RootKeySpan root(root_key.data(), kRootKeySize);

  // Asked a second time because the derivation takes a while and the state lock does not keep the
  // file from being removed meanwhile.
  if (!platform::exists_following_links(state.database_path)) return unexpected(kRecoveryFailed);
  if (auto path = prepare_store_files(state.database_path, state.temporary_dir); !path)
    return unexpected(path.error());
  auto database_key = derive_database_key(root);
  if (!database_key) return unexpected(SpatialError(SpatialErrorCode::Integrity));

  // The proof: nothing is written unless the restored key opens this database.
  auto proof = runtime.run_blocking(state.waits.blocking_work, [path = state.database_path,
                                                                key = std::move(*database_key)] {
    return store::prove_database_key(path, store::DatabaseKey(key.data(), store::kDatabaseKeySize));
  });
  // Covers both a task that did not run and a key that does not fit the database; either way the
  // credential store has not been touched yet.
  if (!proof || !*proof) return unexpected(kRecoveryFailed);

  if (state.root_key_store == nullptr) return unexpected(kRecoveryFailed);
  // The closure carries its own wiped copy of the key instead of a view of root_key, so the call
  // does not rely on this frame's storage.
  auto saved =
      run_credential_call(state, runtime, [store = state.root_key_store, key = SecretBytes(root)] {
        return store->store_spatial_root_key(RootKeySpan(key.data(), kRootKeySize));
      });
  if (!saved || !*saved) return unexpected(kRecoveryFailed);

  // Opening comes after saving, so the state never holds a repository whose restored key was not
  // first accepted by the credential store.
  auto repository = open_spatial_repository(root, state, runtime);
  if (!repository) return unexpected(kRecoveryFailed);
  // Filling the optional while the exclusive lock is still held is what turns the state from
  // locked to open; other users of the state see it only once the lock is released.
  hold->emplace(std::move(*repository));
  return {};
}

// The `passphrase` argument, or the rejection already sent. The arguments'
// own copy of the passphrase is wiped as soon as it is read, readable or not.
std::optional<RecoveryPassphrase> passphrase_arg(framework::Invocation& invocation) {
  auto passphrase = framework::required_arg<RecoveryPassphrase>(invocation, "passphrase");
  invocation.wipe_text_argument("passphrase");
  if (!passphrase) {
    framework::reject_parameter_error(invocation, passphrase.error());
    return std::nullopt;
  }
  return std::move(*passphrase);
}

}  // namespace

RecoveryKdf current_recovery_kdf() {
  return RecoveryKdf{std::string(kRecoveryAlgorithm), kRecoveryMemoryKib, kRecoveryIterations,
                     kRecoveryParallelism};
}

Expected<RecoveryKdf, std::string> visit_recovery_kdf(const json::Value& value) {
  return framework::read_record(value, kKdfSpec);
}

Expected<RecoveryEnvelope, std::string> visit_recovery_envelope(const json::Value& value) {
  return framework::read_record(value, kEnvelopeSpec);
}

void write_recovery_kdf_json(std::string& out, const RecoveryKdf& kdf) {
  out += R"("kdf":{"algorithm":)";
  // The algorithm goes through the JSON string writer because a RecoveryKdf read from outside may
  // hold characters that need escaping; the numbers never do.
  json::append_json_string(out, kdf.algorithm);
  out += R"(,"memoryKib":)" + std::to_string(kdf.memory_kib);
  out += R"(,"iterations":)" + std::to_string(kdf.iterations);
  out += R"(,"parallelism":)" + std::to_string(kdf.parallelism);
  out += '}';
}

std::string write_recovery_envelope_json(const RecoveryEnvelope& envelope) {
  std::string out = R"({"version":)" + std::to_string(envelope.version) + ',';
  write_recovery_kdf_json(out, envelope.kdf);
  out += R"(,"salt":)";
  json::append_json_string(out, envelope.salt);
  out += R"(,"nonce":)";
  json::append_json_string(out, envelope.nonce);
  out += R"(,"ciphertext":)";
  json::append_json_string(out, envelope.ciphertext);
  out += '}';
  return out;
}

// Taking the bytes by value makes this call their last owner. The returned text is an ordinary
// string and is not wiped.
std::string encode_base64_standard(SecretBytes bytes) {
  return base64_encode(bytes.span(), Base64Alphabet::Standard, Base64Padding::Padded);
}

// The first test counts whole groups of four characters. For max_size 56 it allows (56 + 2) / 3 =
// 19 groups: 76 characters give 19 and pass, 80 give 20 and are refused. Lengths 77 to 79 also
// give 19 and are left to the decoder, which refuses them as incomplete groups. Nineteen full
// groups can still hold 57 bytes, so the decoded size is checked again afterwards.
SpatialResult<SecretBytes> decode_base64_exact(std::string_view text, std::size_t max_size) {
  // Longer than any encoding of max_size bytes: refused without decoding.
  if (text.size() / 4 > (max_size + 2) / 3) return unexpected(kRecoveryFailed);
  auto decoded = base64_decode_secret(text, Base64Alphabet::Standard, Base64Padding::Padded);
  if (!decoded || decoded->size() > max_size) return unexpected(kRecoveryFailed);
  return std::move(*decoded);
}

SpatialResult<SecretBytes> decode_recovery_salt(std::string_view text) {
  return decode_exactly(text, kRecoverySaltSize);
}

SpatialResult<SecretBytes> decode_recovery_nonce(std::string_view text) {
  return decode_exactly(text, kRecoveryNonceSize);
}

SpatialResult<SecretBytes> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                 std::span<const std::uint8_t> salt,
                                                 const crypto::Argon2idFunction& derive) {
  // Argon2 lengths are 32-bit. Sealing and opening already stop at 1024 bytes, so this bound
  // matters to callers that use the function directly.
  if (passphrase.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(kRecoveryFailed);
  auto key = derive(passphrase, salt, kRecoveryArgon2id);
  // `derive` is supplied by the caller, so the length of its output is checked before it is used
  // as a cipher key.
  if (!key || key->size() != kPassphraseKeySize) return unexpected(kRecoveryFailed);
  return std::move(*key);
}

// Takes no input, so sealing and opening get identical bytes. The tag covers them: a change to the
// label, a value or the order of the parts makes existing envelopes fail to open. The size check
// catches a change that alters the length.
SpatialResult<std::vector<std::uint8_t>> recovery_envelope_aad() {
  const auto version = be32_part(kRecoveryVersion);
  const auto memory = be32_part(kRecoveryMemoryKib);
  const auto passes = be32_part(kRecoveryIterations);
  const auto lanes = be32_part(kRecoveryParallelism);
  auto aad = build_length_prefixed_aad(
      {labels::bytes_of(labels::kRecoveryAad), version, memory, passes, lanes});
  if (!aad || aad->size() != kRecoveryAadSize) return unexpected(kRecoveryFailed);
  return std::move(*aad);
}

SpatialResult<RecoveryEnvelope> seal_recovery_envelope(RootKeySpan root_key, SecretBytes passphrase,
                                                       PermitGate::Hold permit,
                                                       const crypto::Argon2idFunction& derive) {
  // Locals are destroyed in reverse order, so declaring the permit first releases it last, after
  // the passphrase, derived key and plaintext declared below have been wiped.
  const PermitGate::Hold held = std::move(permit);
  const SecretBytes phrase = std::move(passphrase);
  if (auto length = check_passphrase_length(phrase); !length) return unexpected(length.error());
  // A new salt gives a new key on each export, and AES-GCM must not see the same key and nonce
  // twice. Exporting the same root key with the same passphrase therefore yields a different
  // envelope each time.
  auto salt = random_bytes(kRecoverySaltSize);
  if (!salt) return unexpected(salt.error());
  auto nonce = random_bytes(kRecoveryNonceSize);
  if (!nonce) return unexpected(nonce.error());
  auto key = derive_passphrase_key(phrase.span(), salt->span(), derive);
  if (!key) return unexpected(key.error());

  SecretBytes plaintext;
  // Reserving all 40 bytes (8 of magic, 32 of key) lets both appends write into one buffer instead
  // of moving the secret while it grows.
  plaintext.reserve(kRecoveryPlaintextSize);
  plaintext.append(kRecoveryMagic);
  plaintext.append(root_key);
  auto aad = recovery_envelope_aad();
  if (!aad) return unexpected(aad.error());
  auto sealed = crypto::aes256gcm_seal(key->span(), nonce->span(), *aad, plaintext.span());
  if (!sealed) return unexpected(kRecoveryFailed);
  // The cipher returns a plain vector, so its bytes move to wiped storage and the vector is
  // cleansed by hand before any check can return. The expected size is the 40-byte plaintext plus
  // the 16-byte tag.
  SecretBytes ciphertext{std::span<const std::uint8_t>(*sealed)};
  wipe(*sealed);
  if (ciphertext.size() != kRecoveryCiphertextSize) return unexpected(kRecoveryFailed);

  RecoveryEnvelope envelope;
  envelope.version = kRecoveryVersion;
  envelope.kdf = current_recovery_kdf();
  // Salt and nonce may be given away only now, after the derivation and the sealing have used
  // them.
  envelope.salt = encode_base64_standard(std::move(*salt));
  envelope.nonce = encode_base64_standard(std::move(*nonce));
  envelope.ciphertext = encode_base64_standard(std::move(ciphertext));
  return envelope;
}

SpatialResult<SecretBytes> open_recovery_envelope(const RecoveryEnvelope& envelope,
                                                  SecretBytes passphrase, PermitGate::Hold permit,
                                                  const crypto::Argon2idFunction& derive) {
  // The permit is declared first here too, so it outlives the secrets below.
  const PermitGate::Hold held = std::move(permit);
  const SecretBytes phrase = std::move(passphrase);
  // Everything that can be refused is refused before the costly derivation.
  if (auto fields = check_envelope_fields(envelope); !fields) return unexpected(fields.error());
  if (auto length = check_passphrase_length(phrase); !length) return unexpected(length.error());
  auto salt = decode_recovery_salt(envelope.salt);
  if (!salt) return unexpected(salt.error());
  auto nonce = decode_recovery_nonce(envelope.nonce);
  if (!nonce) return unexpected(nonce.error());
  auto ciphertext = decode_exactly(envelope.ciphertext, kRecoveryCiphertextSize);
  if (!ciphertext) return unexpected(ciphertext.error());

  auto key = derive_passphrase_key(phrase.span(), salt->span(), derive);
  if (!key) return unexpected(key.error());
  auto aad = recovery_envelope_aad();
  if (!aad) return unexpected(aad.error());
  // A wrong passphrase, a changed salt, nonce or ciphertext all end in a tag mismatch here. The
  // answer is the same error as for a malformed envelope, so the caller cannot tell which it was.
  auto plaintext = crypto::aes256gcm_open(key->span(), nonce->span(), *aad, ciphertext->span());
  if (!plaintext) return unexpected(kRecoveryFailed);
  // Tested after the tag has matched, this refuses content that was sealed correctly but is not a
  // root key in this format.
  if (plaintext->size() != kRecoveryPlaintextSize ||
      plaintext->view().substr(0, kRecoveryMagic.size()) != kRecoveryMagic)
    return unexpected(kRecoveryFailed);
  return SecretBytes(plaintext->span().subspan(kRecoveryMagic.size()));
}

void spatial_recovery_export_with(framework::Invocation invocation,
                                  const crypto::Argon2idFunction& derive) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  // The passphrase is read before the window is admitted, so an unreadable argument is answered
  // with the parameter error even when the call comes from another window.
  auto passphrase = passphrase_arg(invocation);
  if (!passphrase) return;
  if (!admit_main_caller(invocation, caller->window)) return;
  auto envelope =
      run_export(*caller->state, invocation.app().runtime(), std::move(passphrase->bytes), derive);
  if (!envelope) return reject_spatial(invocation, envelope.error());
  std::move(invocation.responder()).resolve(std::move(*envelope));
}

void spatial_recovery_import_with(framework::Invocation invocation,
                                  const crypto::Argon2idFunction& derive) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto passphrase = passphrase_arg(invocation);
  if (!passphrase) return;
  // By now the passphrase has been wiped from the arguments, so a rejected envelope leaves no copy
  // of it there.
  auto envelope = framework::required_arg<RecoveryEnvelope>(invocation, "envelope");
  if (!envelope) return framework::reject_parameter_error(invocation, envelope.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  auto imported = run_import(*caller->state, invocation.app().runtime(),
                             std::move(passphrase->bytes), *envelope, derive);
  // On failure the passphrase has already been consumed, so a retry needs a new invocation with
  // both arguments.
  if (!imported) return reject_spatial(invocation, imported.error());
  std::move(invocation.responder()).resolve(write_status_json(true));
}

void spatial_recovery_export(framework::Invocation invocation) {
  spatial_recovery_export_with(std::move(invocation), crypto::argon2id_derive);
}

void spatial_recovery_import(framework::Invocation invocation) {
  spatial_recovery_import_with(std::move(invocation), crypto::argon2id_derive);
}

}  // namespace vk::spatial

namespace vk::framework {

Expected<spatial::RecoveryPassphrase, std::string> ArgReader<spatial::RecoveryPassphrase>::read(
    const nlohmann::json& value) {
  // Numbers and other JSON types are refused rather than converted to text. The string is then
  // read by reference, which avoids a further unwiped copy; the one inside the arguments is wiped
  // by passphrase_arg.
  if (!value.is_string()) return unexpected(invalid_type_message(value, "a string"));
  return spatial::RecoveryPassphrase{SecretBytes::from_text(value.get_ref<const std::string&>())};
}

}  // namespace vk::framework
