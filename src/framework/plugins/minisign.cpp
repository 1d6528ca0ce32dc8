/*
 * Parses minisign public key and signature files, plain or wrapped once more in Base64, and checks
 * data or a file on disk against them. Parsing settles lengths, tags and line layout, and copies
 * what it keeps, so the verifying code works on fixed-size arrays and results outlive the input
 * text. Both verifiers first pass the envelope check, which proves the trusted comment, and then
 * check the signature over the content itself. The tag read while parsing picks the path: plain
 * signs the raw bytes, prehashed signs their BLAKE2b-512 digest. Failures come back as a sentence
 * in the error.
 */
#include "framework/plugins/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.hpp"

namespace vk::framework {
namespace {

// The trailing space is part of each prefix: a line without it is refused, and cutting the prefix
// off leaves the comment exactly as it was signed.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines at LF; a CR before the LF and one final LF are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so they last no longer than the caller's buffer. Empty text gives
  // no lines, and "a\nb\n" gives two, but "a\nb\n\n" gives three, the last one empty. The parsers
  // compare exact counts, so one extra blank line at the end makes them refuse a file.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the length of `text`, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Insists on the exact decoded size, which is what lets the parsers index and copy at fixed
// offsets without further bounds checks.
Expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line,
                                                             std::size_t size,
                                                             std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return unexpected("the " + std::string(what) + " is not Base64");
  if (bytes->size() != size) {
    return unexpected("the " + std::string(what) + " is not " + std::to_string(size) + " bytes");
  }
  return std::move(*bytes);
}

Expected<std::string, std::string> decode_file_base64(std::string_view text,
                                                      std::string_view what) {
  // A cheap bound before decoding. Base64 grows data by about a third, so twice the file limit
  // leaves room for any file of allowed size; the exact limit is applied to the decoded text by
  // the parser it is handed to.
  if (text.size() > kMaxMinisignFileBytes * 2) {
    return unexpected("the " + std::string(what) + " is too long");
  }
  auto bytes = base64_decode(text);
  if (!bytes) return unexpected("the " + std::string(what) + " is not Base64");
  return std::string(bytes->begin(), bytes->end());
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// True solely for a signature that verifies; a key OpenSSL rejects or a failed allocation also
// gives false, so callers cannot tell these from a mismatch.
bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  MdCtx context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // No digest is named because Ed25519 does its own hashing. OpenSSL offers it as a one-shot call,
  // hence the whole message must be in memory here.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A null pointer with length 0 is what OpenSSL wants for an empty message.
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* bytes = message.empty() ? &kNothing : message.data();
  // OpenSSL may return 0 or a negative value on failure, so the result is compared with 1 and not
  // used as a truth value.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes,
                          message.size()) == 1;
}

// Streams BLAKE2b-512 over what `feed` hands out; nullopt when OpenSSL lacks it
// or `feed` fails.
class Blake2b512 {
 public:
  Blake2b512() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    // Once a step fails `ok_` stays false and later updates do nothing, so callers can feed every
    // chunk unchecked and look at the result of finish() alone.
    if (ok_ && !bytes.empty())
      ok_ = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Ends the stream: the context is finalised and not set up again, so call it once, after the
  // last update.
  std::optional<std::array<std::uint8_t, 64>> finish() {
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != 64) {
      return std::nullopt;
    }
    return digest;
  }

 private:
  MdCtx context_;
  bool ok_ = false;
};

// The trusted comment's tab-separated fields.
std::vector<std::string_view> comment_fields(std::string_view comment) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = comment.find('\t');
    fields.push_back(comment.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    comment.remove_prefix(tab + 1);
  }
}

// Shared by both verifiers, so a mismatch reads the same for data in memory and for a file.
std::string_view bad_signature() { return "the signature does not verify"; }

}  // namespace

Expected<void, std::string> verify_minisign_envelope(const MinisignPublicKey& key,
                                                     const MinisignSignature& signature) {
  // Comparing ids gives a clearer message than a failed signature would; it proves nothing by
  // itself, as the proof comes from the Ed25519 checks.
  if (signature.key_id != key.key_id) {
    return unexpected(std::string("the signature was made with another key"));
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text
  // without its prefix. This order and the missing separator are part of the format; changing
  // either makes valid files fail.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, global)) {
    return unexpected(std::string("the trusted comment's signature does not verify"));
  }
  // The form's tag is not signed; the comment is. A prehashed signature
  // relabelled as plain would otherwise only fail after a whole read.
  const auto fields = comment_fields(signature.trusted_comment);
  // A field must equal "hashed" exactly to count. The test follows the signature check above, so
  // the comment it relies on is already proven.
  if (signature.algorithm == MinisignAlgorithm::Plain &&
      std::find(fields.begin(), fields.end(), "hashed") != fields.end()) {
    return unexpected(std::string("the signature's form is not the one its comment names"));
  }
  return {};
}

Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxMinisignFileBytes) {
    return unexpected(std::string("the public key file is too long"));
  }
  const auto lines = split_lines(file_text);
  if (lines.size() != 2) return unexpected(std::string("the public key file is not two lines"));
  if (!starts_with(lines[0], kUntrusted)) {
    return unexpected(std::string("the public key file has no untrusted comment"));
  }
  // 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte key, which gives the
  // offsets 2 and 10 used below.
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return unexpected(std::move(bytes.error()));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return unexpected(std::string("the public key is not an Ed25519 key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(
    std::string_view base64_text) {
  auto text = decode_file_base64(base64_text, "public key");
  if (!text) return unexpected(std::move(text.error()));
  // `text` is local, which is fine because the parsed key holds copies and no views into it.
  return parse_minisign_public_key(*text);
}

Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  if (file_text.size() > kMaxMinisignFileBytes) {
    return unexpected(std::string("the signature file is too long"));
  }
  const auto lines = split_lines(file_text);
  if (lines.size() != 4) return unexpected(std::string("the signature file is not four lines"));
  if (!starts_with(lines[0], kUntrusted)) {
    return unexpected(std::string("the signature file has no untrusted comment"));
  }
  if (!starts_with(lines[2], kTrusted)) {
    return unexpected(std::string("the signature file has no trusted comment"));
  }
  // 74 bytes are the 2-byte tag, the 8-byte key id and the 64-byte signature; the global signature
  // on the last line has neither tag nor id, hence 64.
  auto bytes = decode_line(lines[1], 74, "signature");
  if (!bytes) return unexpected(std::move(bytes.error()));
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return unexpected(std::move(global.error()));
  MinisignSignature signature;
  // The case of the second letter alone decides: "Ed" is plain, "ED" is prehashed.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::Plain;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::Prehashed;
  } else {
    return unexpected(std::string("the signature's algorithm is not Ed25519"));
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // Only the line's ending may hold a CR: one inside the comment would read
  // back as part of that ending, so the comment signed would not be the one
  // read (or shown).
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // split_lines drops a single CR per line, so a comment ending in "\r\r\n" still holds one here
  // and is refused.
  if (comment.find('\r') != std::string_view::npos) {
    return unexpected(std::string("the trusted comment holds a carriage return"));
  }
  signature.trusted_comment = std::string(comment);
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

Expected<MinisignSignature, std::string> parse_minisign_signature_base64(
    std::string_view base64_text) {
  auto text = decode_file_base64(base64_text, "signature");
  if (!text) return unexpected(std::move(text.error()));
  return parse_minisign_signature(*text);
}

// Reads the name without verifying anything, so it can be relied on only after the envelope check
// has passed for the same signature. With the fields "timestamp:1", "file:a.zip" and "hashed" the
// result is "a.zip".
Expected<std::string, std::string> minisign_signed_file_name(const MinisignSignature& signature) {
  constexpr std::string_view kFile = "file:";
  std::optional<std::string_view> name;
  for (std::string_view field : comment_fields(signature.trusted_comment)) {
    if (!starts_with(field, kFile)) continue;
    // A second file field fails even if the first was empty, since `name` is then set, though to
    // an empty view.
    if (name) return unexpected(std::string("the trusted comment names more than one file"));
    name = field.substr(kFile.size());
  }
  if (!name || name->empty()) return unexpected(std::string("the trusted comment names no file"));
  return std::string(*name);
}

Expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                            const MinisignSignature& signature,
                                            std::span<const std::uint8_t> data) {
  // Runs first so that a wrong key or an altered comment is reported before any data is hashed.
  if (auto envelope = verify_minisign_envelope(key, signature); !envelope) return envelope;
  bool verified = false;
  if (signature.algorithm == MinisignAlgorithm::Plain) {
    verified = ed25519_verify(key, signature.signature, data);
  } else {
    Blake2b512 digest;
    digest.update(data);
    auto hash = digest.finish();
    if (!hash) return unexpected(std::string("BLAKE2b-512 is not available"));
    verified = ed25519_verify(key, signature.signature, *hash);
  }
  if (!verified) return unexpected(std::string(bad_signature()));
  return {};
}

Expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::filesystem::path& file,
                                                 std::size_t max_plain_bytes) {
  // Done before the file is opened, so a bad envelope costs no read at all.
  if (auto envelope = verify_minisign_envelope(key, signature); !envelope) return envelope;
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected(std::string("the package cannot be read"));
  if (signature.algorithm == MinisignAlgorithm::Plain) {
    // Refused by its size before anything is read; the read below is bounded
    // too, in case the file grows meanwhile.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) return unexpected(std::string("the package cannot be read"));
    if (size > max_plain_bytes) {
      return unexpected("the package is too large for a plain signature (above " +
                        std::to_string(max_plain_bytes) + " bytes)");
    }
  }
  // With a prehashed signature this buffer is all the file data held at once, whatever the file's
  // size. A plain one needs the whole content in memory, which is why `max_plain_bytes` applies to
  // that form alone.
  std::vector<std::uint8_t> chunk(64 * 1024);
  const auto read_chunk = [&]() -> std::size_t {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // reports its bytes; the read after it gives 0 and ends the loop. A file of 150000 bytes
    // arrives as 65536, 65536, 18928 and 0.
    return static_cast<std::size_t>(in.gcount());
  };
  bool verified = false;
  if (signature.algorithm == MinisignAlgorithm::Plain) {
    std::vector<std::uint8_t> whole;
    for (std::size_t got = read_chunk(); got > 0; got = read_chunk()) {
      // Checked before the append, so `whole` never grows past the limit; a file of exactly
      // `max_plain_bytes` is accepted.
      if (whole.size() + got > max_plain_bytes) {
        return unexpected("the package is too large for a plain signature (above " +
                          std::to_string(max_plain_bytes) + " bytes)");
      }
      whole.insert(whole.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (in.bad()) return unexpected(std::string("the package cannot be read"));
    verified = ed25519_verify(key, signature.signature, whole);
  } else {
    Blake2b512 digest;
    for (std::size_t got = read_chunk(); got > 0; got = read_chunk()) {
      digest.update(std::span<const std::uint8_t>(chunk.data(), got));
    }
    // A count of 0 means either the end or a read error, and bad() tells them apart. Without it a
    // file cut short by an I/O error would be reported as a signature mismatch.
    if (in.bad()) return unexpected(std::string("the package cannot be read"));
    auto hash = digest.finish();
    if (!hash) return unexpected(std::string("BLAKE2b-512 is not available"));
    verified = ed25519_verify(key, signature.signature, *hash);
  }
  if (!verified) return unexpected(std::string(bad_signature()));
  return {};
}

}  // namespace vk::framework
