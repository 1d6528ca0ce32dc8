// Minisign verification (OpenSSL) against keys and signatures made by
// libsodium: known answers in both forms, then each part of a signature
// changed and required to fail, then the parsers' refusals.
#include "framework/plugins/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vk::framework {
namespace {

using testing::MinisignSigner;

// The span borrows the text's storage and copies nothing, so the string behind it must outlive
// every use of the result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seed bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps in a byte. A constant seed and key
// id give the same key pair on each run, which lets the tests name the id's bytes outright.
MinisignSigner fixed_signer() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return MinisignSigner(seed, {1, 2, 3, 4, 5, 6, 7, 8});
}

// The lines of a signature file, and the file put back together.
std::vector<std::string> lines_of(const std::string& text) {
  // A line counts once its newline is found: "a\nb\n" gives {"a", "b"}, while "a\nb" gives {"a"}
  // and drops the tail. Rejoining therefore restores a text exactly when it ends in a newline.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}
// Every element gets a newline, the last included, so an empty last element adds a blank line to
// the file. The refusal cases below rely on that.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}
// The Base64 line with one bit of byte `index` of its bytes flipped.
std::string flip(const std::string& line, std::size_t index) {
  // value() and at() throw on a line that is not Base64 or an index past its end, so a wrong test
  // setup cannot pass as a refused signature.
  auto bytes = base64_decode(line).value();
  bytes.at(index) ^= 0x01;
  return base64_encode(bytes);
}

TEST(Minisign, SignaturesMadeByLibsodiumVerifyInBothFormsOverBytesAndFiles) {
  const MinisignSigner signer = fixed_signer();
  const auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(parse_minisign_public_key_base64(signer.public_key_setting())->key, key->key);
  testing::TempDir temp;
  // Empty data, 9 bytes, and 300 * 1024 + 4 = 307204 bytes. The last is no multiple of 1024, so a
  // reader working in such blocks has to handle a short final one.
  for (const std::string& data :
       {std::string(), std::string("a package"), std::string(300 * 1024, 'x') + "tail"}) {
    for (const bool prehashed : {false, true}) {
      SCOPED_TRACE(std::to_string(data.size()) + (prehashed ? " prehashed" : " plain"));
      const auto signature = parse_minisign_signature(signer.sign(data, prehashed));
      ASSERT_TRUE(signature) << signature.error();
      EXPECT_EQ(signature->algorithm,
                prehashed ? MinisignAlgorithm::Prehashed : MinisignAlgorithm::Plain);
      EXPECT_EQ(signature->trusted_comment, "timestamp:1\tfile:package");
      EXPECT_TRUE(verify_minisign(*key, *signature, bytes_of(data)));
      const auto file = temp.path() / "package";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before it is opened for verification. Truncation clears what the previous round
      // wrote.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
      const auto verified = verify_minisign_file(*key, *signature, file);
      EXPECT_TRUE(verified) << verified.error();
      // The Base64 form the manifest carries reads the same.
      EXPECT_TRUE(
          parse_minisign_signature_base64(MinisignSigner::base64_of(signer.sign(data, prehashed))));
    }
  }
}

TEST(Minisign, EveryChangedPartOfASignatureOrItsDataIsRefused) {
  const MinisignSigner signer = fixed_signer();
  const auto key = parse_minisign_public_key(signer.public_key_file()).value();
  const std::string data = "the package's bytes";
  for (const bool prehashed : {false, true}) {
    // Index 1 is the signature line, 2 the trusted comment and 3 the global signature. The decoded
    // signature line holds a two-byte algorithm tag, eight bytes of key id, then 64 signature
    // bytes.
    const std::vector<std::string> good = lines_of(signer.sign(data, prehashed));
    struct Case {
      std::string name;
      std::vector<std::string> lines;
      std::string data;
      std::string error;
    };
    std::vector<Case> cases;
    // Works on a copy of the good lines, so each case differs from a valid signature in one place.
    const auto with_line = [&](std::size_t index, std::string line) {
      auto lines = good;
      lines.at(index) = std::move(line);
      return lines;
    };
    cases.push_back({"data changed", good, "the package's bytez", "the signature does not verify"});
    cases.push_back(
        {"data truncated", good, data.substr(0, data.size() - 1), "the signature does not verify"});
    // Byte 20 lies within the signature bytes, which the global signature covers together with the
    // comment. Expecting the comment's error here also pins the order: the global signature is
    // checked before the one over the data.
    cases.push_back({"signature bit", with_line(1, flip(good[1], 20)), data,
                     "the trusted comment's signature does not verify"});
    // Byte 3 is the second byte of the key id, so the id's 2 becomes 3 and no longer matches the
    // key.
    cases.push_back({"key id", with_line(1, flip(good[1], 3)), data,
                     "the signature was made with another key"});
    // An empty error means that any refusal will do; the message comparison in the loop is
    // skipped.
    cases.push_back({"algorithm switched", with_line(1, flip(good[1], 1)), data, ""});
    cases.push_back({"trusted comment", with_line(2, good[2] + "x"), data,
                     "the trusted comment's signature does not verify"});
    cases.push_back({"global signature", with_line(3, flip(good[3], 0)), data,
                     "the trusted comment's signature does not verify"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (prehashed ? " prehashed" : " plain"));
      const auto signature = parse_minisign_signature(joined(c.lines));
      if (!signature) {
        // 'd' flipped to 'e' is no algorithm at all.
        EXPECT_EQ(c.name, "algorithm switched");
        // Without a parsed signature there is nothing to verify. The expectation above makes a
        // parser refusal in any other case a failure.
        continue;
      }
      const auto verified = verify_minisign(key, *signature, bytes_of(c.data));
      ASSERT_FALSE(verified);
      if (!c.error.empty()) {
        EXPECT_EQ(verified.error(), c.error);
      }
    }
    // The other form's tag over the same signature bytes.
    auto switched = good;
    // 'D' and 'd' differ by 0x20, so flip(), which changes the lowest bit, cannot turn one into
    // the other. Both tags parse, so the refusal has to come from verification.
    auto line = base64_decode(good[1]).value();
    line[1] = prehashed ? 'd' : 'D';
    switched[1] = base64_encode(line);
    const auto signature = parse_minisign_signature(joined(switched));
    ASSERT_TRUE(signature);
    EXPECT_FALSE(verify_minisign(key, *signature, bytes_of(data)));
  }
  // Another key with the same id.
  MinisignSigner other = MinisignSigner::random();
  const auto other_key = parse_minisign_public_key(other.public_key_file()).value();
  // Carries the other key's bytes under the signer's id, so it gets past the id comparison and
  // must be refused by the signature check itself.
  MinisignPublicKey impostor = other_key;
  impostor.key_id = key.key_id;
  const auto signature = parse_minisign_signature(signer.sign(data, true)).value();
  EXPECT_EQ(verify_minisign(other_key, signature, bytes_of(data)).error(),
            "the signature was made with another key");
  EXPECT_FALSE(verify_minisign(impostor, signature, bytes_of(data)));
}

TEST(Minisign, TheSignedFileNameIsTheCommentsOneFileField) {
  const MinisignSigner signer = fixed_signer();
  // Fields are separated by tabs alone: a space stays inside a file name, and "timestamp:1
  // file:x.deb" is a single field that names no file. An empty name counts as none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timestamp:1\tfile:velkor-orvane_1.0.1_amd64.deb", "velkor-orvane_1.0.1_amd64.deb"},
      {"timestamp:1\tfile:velkor-orvane-1.0.1-setup.exe\thashed", "velkor-orvane-1.0.1-setup.exe"},
      {"file:a b.deb\ttimestamp:1", "a b.deb"},
      {"timestamp:1", "error: the trusted comment names no file"},
      {"timestamp:1\tfile:", "error: the trusted comment names no file"},
      {"timestamp:1 file:x.deb", "error: the trusted comment names no file"},
      {"file:x.deb\tfile:y.deb", "error: the trusted comment names more than one file"},
  };
  for (const auto& [comment, expected] : cases) {
    SCOPED_TRACE(comment);
    const auto signature =
        parse_minisign_signature(signer.sign(bytes_of("x"), true, comment)).value();
    const auto name = minisign_signed_file_name(signature);
    // Success and failure are folded into one string, so the table can hold both kinds of outcome.
    EXPECT_EQ(name ? *name : "error: " + name.error(), expected);
  }
}

// The form's tag is outside what is signed: a prehashed signature relabelled
// as plain must not make a large package be read whole.
TEST(Minisign, APlainSignatureIsRefusedOverALargeFileAndWhereTheCommentSaysHashed) {
  const MinisignSigner signer = fixed_signer();
  const auto key = parse_minisign_public_key(signer.public_key_file()).value();
  testing::TempDir temp;
  const auto large = temp.path() / "large.deb";
  std::ofstream(large, std::ios::binary) << "head";
  std::filesystem::resize_file(large, 600ULL * 1024 * 1024);  // sparse: no disk used
  // Signs in the prehashed form and then rewrites the tag to plain. The global signature does not
  // cover the tag, so it still holds, and the comment passed in decides which refusal is reached.
  const auto relabelled = [&](std::string_view comment) {
    auto lines = lines_of(signer.sign(bytes_of("head"), true, comment));
    auto line = base64_decode(lines[1]).value();
    line[1] = 'd';
    lines[1] = base64_encode(line);
    return parse_minisign_signature(joined(lines)).value();
  };
  // The signature was made over "head", not over this padded file, so it could not verify anyway.
  // The exact message shows that the size was what refused it.
  const auto by_size = verify_minisign_file(key, relabelled("timestamp:1\tfile:large.deb"), large);
  ASSERT_FALSE(by_size);
  EXPECT_EQ(by_size.error(), "the package is too large for a plain signature (above " +
                                 std::to_string(kMaxPlainSignedBytes) + " bytes)");
  // The same oversized file now gives the form error, so the comment's "hashed" field is compared
  // before the size is.
  const auto hashed = relabelled("timestamp:1\tfile:large.deb\thashed");
  for (const auto& verified :
       {verify_minisign_file(key, hashed, large), verify_minisign(key, hashed, bytes_of("head"))}) {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the signature's form is not the one its comment names");
  }
  // Up to the limit a plain signature still verifies.
  const std::string small(kMaxPlainSignedBytes, 's');
  const auto small_file = temp.path() / "small.deb";
  std::ofstream(small_file, std::ios::binary) << small;
  const auto plain = parse_minisign_signature(signer.sign(small, false)).value();
  EXPECT_TRUE(verify_minisign_file(key, plain, small_file));
  // Appending one byte brings the file to kMaxPlainSignedBytes + 1, the first size above the
  // limit.
  std::ofstream(small_file, std::ios::binary | std::ios::app) << "!";
  EXPECT_FALSE(verify_minisign_file(key, plain, small_file));
}

TEST(Minisign, MalformedKeyAndSignatureFilesAreRefused) {
  const MinisignSigner signer = fixed_signer();
  const std::vector<std::string> key = lines_of(signer.public_key_file());
  const std::vector<std::string> sig = lines_of(signer.sign("x", true));
  // The prehashed tag is valid in a signature but not in a public key, which has to carry 'd'.
  auto key_bytes = base64_decode(key[1]).value();
  key_bytes[1] = 'D';
  // Dropping four Base64 characters removes three whole bytes: 42 become 39, still well-formed
  // Base64 but the wrong length for a key. Other entries lack the comment line, alter its prefix,
  // break the padding, add a blank line or exceed the size limit by one byte.
  const std::vector<std::string> bad_keys = {
      "",
      key[1] + "\n",
      "comment: x\n" + key[1] + "\n",
      key[0] + "\n" + key[1] + "=\n",
      key[0] + "\n" + key[1].substr(4) + "\n",
      key[0] + "\n" + base64_encode(key_bytes) + "\n",
      key[0] + "\n" + key[1] + "\n\n",
      std::string(kMaxMinisignFileBytes + 1, 'a'),
  };
  for (const auto& text : bad_keys) EXPECT_FALSE(parse_minisign_public_key(text)) << text;
  // A CR before the newline is accepted, and the last line needs no newline.
  EXPECT_TRUE(parse_minisign_public_key(key[0] + "\r\n" + key[1]));
  EXPECT_FALSE(parse_minisign_public_key_base64("not base64!"));

  // Each entry breaks one rule of the four-line layout: the number of lines, a comment's prefix, a
  // decoded length, or a stray CR.
  const std::vector<std::string> bad_signatures = {
      "",
      joined({sig[0], sig[1], sig[2]}),
      joined({sig[0], sig[1], "comment: x", sig[3]}),
      joined({"x", sig[1], sig[2], sig[3]}),
      joined({sig[0], sig[1].substr(4), sig[2], sig[3]}),
      joined({sig[0], sig[1], sig[2], sig[3].substr(4)}),
      joined({sig[0], sig[1], sig[2], sig[3], ""}),
      // A CR kept in the comment would read back as part of the line's end.
      joined({sig[0], sig[1], sig[2] + "\r\r", sig[3]}),
      joined({sig[0], sig[1], sig[2] + "\rx", sig[3]}),
  };
  for (const auto& text : bad_signatures) EXPECT_FALSE(parse_minisign_signature(text)) << text;
  // The CR of a CRLF ending is no part of the comment.
  const auto crlf = parse_minisign_signature(joined({sig[0], sig[1], sig[2] + "\r", sig[3]}));
  ASSERT_TRUE(crlf);
  // Putting the prefix back must give the original line, which shows that the CR was dropped and
  // nothing else.
  EXPECT_EQ("trusted comment: " + crlf->trusted_comment, sig[2]);
}

}  // namespace
}  // namespace vk::framework
