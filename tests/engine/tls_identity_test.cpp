/*
 * Generates TLS identities and checks their PEM text, certificate and private key. OpenSSL parses
 * each PEM back in process, and a Node child reads one identity as a second opinion. The helpers
 * turn a parsed certificate into plain values, such as serial bytes and a broken-down time, which
 * the tests compare with fixed or recomputed ones. The tests share no state, each generating what
 * it needs, so they can run in any order.
 */
#include "engine/tls_identity.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "platform/child_process.hpp"
#include "support/fake_engine.hpp"

namespace vk::engine {
namespace {

// The free function is part of the type, so the deleter stores nothing and one template serves the
// aliases below.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// GENERAL_NAMES_free releases the names together with the stack that holds them; freeing the stack
// alone would leak its elements.
struct NamesDeleter {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};

// The BIO reads the caller's bytes in place, without a copy, so the text must outlive it. The
// length is passed along, so no terminating NUL is needed.
BioPtr bio_of(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An empty pointer comes back if the PEM cannot be read. The parsed certificate owns its data, so
// the BIO may be freed on return.
X509Ptr parse_certificate(const EngineTlsIdentity& identity) {
  auto bio = bio_of(identity.certificate_pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every line ends in CR LF; the markers come first and last; the body lines
// are 64 characters, the last one at most 64.
void expect_pem_lines(std::string_view pem, std::string_view label) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < pem.size();) {
    const auto end = pem.find("\r\n", start);
    // A fatal assertion leaves only this function; the calling test carries on after it.
    ASSERT_NE(end, std::string_view::npos) << "a line without CR LF in " << label;
    lines.push_back(pem.substr(start, end - start));
    start = end + 2;
  }
  // One body line between the two markers is the least. This also guards front() and back(), which
  // need a non-empty vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + std::string(label) + "-----");
  EXPECT_EQ(lines.back(), "-----END " + std::string(label) + "-----");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // The split cuts only at the CR LF pair, so a lone LF or CR stays inside a line and is caught
    // here.
    EXPECT_EQ(lines[i].find('\n'), std::string_view::npos);
    EXPECT_EQ(lines[i].find('\r'), std::string_view::npos);
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

// The result counts years from 1900 and months from 0, as std::tm does.
std::tm time_of(const ASN1_TIME* time) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  return parts;
}

// Gives the magnitude in big-endian order without leading zero bytes, the same form
// expected_serial produces.
std::vector<unsigned char> serial_bytes(X509* certificate) {
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(serial.get())));
  BN_bn2bin(serial.get(), bytes.data());
  return bytes;
}

// The first 20 bytes of SHA-256 over the 65-byte point, top bit cleared, as
// an unsigned number (leading zero bytes dropped).
std::vector<unsigned char> expected_serial(X509* certificate) {
  const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(certificate);
  // 65 bytes are one format byte and two 32-byte coordinates of a P-256 point.
  EXPECT_EQ(ASN1_STRING_length(point), 65);
  EXPECT_EQ(ASN1_STRING_get0_data(point)[0], 0x04);  // uncompressed
  unsigned char digest[32];
  EVP_Digest(ASN1_STRING_get0_data(point), static_cast<std::size_t>(ASN1_STRING_length(point)),
             digest, nullptr, EVP_sha256(), nullptr);
  // With the top bit set, DER would need an extra zero byte to keep the number positive, 21 bytes
  // instead of 20. For example, 0xF3 becomes 0x73.
  digest[0] &= 0x7F;
  std::vector<unsigned char> bytes(digest, digest + 20);
  while (!bytes.empty() && bytes.front() == 0) bytes.erase(bytes.begin());
  return bytes;
}

TEST(EngineTlsIdentity, CertificateAsOpenSslReadsIt) {
  const auto identity = generate_engine_tls_identity();
  ASSERT_TRUE(identity.has_value());
  expect_pem_lines(identity->certificate_pem, "CERTIFICATE");
  const auto certificate = parse_certificate(*identity);
  ASSERT_TRUE(certificate);
  X509* cert = certificate.get();

  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* public_key = X509_get0_pubkey(cert);
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char group[64] = {};
  std::size_t group_size = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, &group_size), 1);
  EXPECT_STREQ(group, "prime256v1");
  // X509_verify tests the signature alone and X509_check_issued looks at the names without
  // verifying the signature, so both are asked.
  EXPECT_EQ(X509_verify(cert, public_key), 1) << "self-signature";
  EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);

  // One common name, subject and issuer alike.
  const X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  // The one extension is the alternative name: IP 127.0.0.1, no DNS name;
  // no basic constraints, key usage or extended key usage, so not a CA.
  EXPECT_EQ(X509_get_ext_count(cert), 1);
  // The decoded names are a new object the caller must free. Null comes back if the extension is
  // absent or occurs more than once.
  std::unique_ptr<GENERAL_NAMES, NamesDeleter> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  // name->d is a union: d.ip may be read only once the type is known to be GEN_IPADD.
  ASSERT_EQ(name->type, GEN_IPADD);
  const std::string address(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.ip)),
                            static_cast<std::size_t>(ASN1_STRING_length(name->d.ip)));
  // The explicit length keeps the zero bytes; without it the string would end after 0x7f.
  EXPECT_EQ(address, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  // Without a DNS alternative name OpenSSL falls back to the common name, so this also shows that
  // the common name does not match localhost.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);

  const auto not_before = time_of(X509_get0_notBefore(cert));
  const auto not_after = time_of(X509_get0_notAfter(cert));
  EXPECT_EQ((std::vector<int>{not_before.tm_year + 1900, not_before.tm_mon, not_before.tm_mday,
                              not_before.tm_hour, not_before.tm_min, not_before.tm_sec}),
            (std::vector<int>{1975, 0, 1, 0, 0, 0}));
  // UTCTime ends with 2049, so this date needs GeneralizedTime; ASN1_TIME_to_tm reads both forms.
  EXPECT_EQ((std::vector<int>{not_after.tm_year + 1900, not_after.tm_mon, not_after.tm_mday,
                              not_after.tm_hour, not_after.tm_min, not_after.tm_sec}),
            (std::vector<int>{4096, 0, 1, 0, 0, 0}));

  EXPECT_EQ(serial_bytes(cert), expected_serial(cert));
  EXPECT_LE(serial_bytes(cert).size(), 20u);
}

TEST(EngineTlsIdentity, KeyIsUnencryptedPkcs8OfTheCertificate) {
  const auto identity = generate_engine_tls_identity();
  ASSERT_TRUE(identity.has_value());
  // This is a view into the identity, which must stay alive while the view and the BIO over it are
  // used.
  const auto key_pem = identity->private_key_pem.view();
  expect_pem_lines(key_pem, "PRIVATE KEY");

  // Readable as PKCS#8 without any passphrase.
  auto info_bio = bio_of(key_pem);
  Pkcs8Ptr info(PEM_read_bio_PKCS8_PRIV_KEY_INFO(info_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(info);
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);

  const auto certificate = parse_certificate(*identity);
  ASSERT_TRUE(certificate);
  // EVP_PKEY_eq compares the public parts and returns 1 only for a match; 0 and negative values
  // mean different or not comparable.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()), 1);
}

// The serial is derived from the public key, so a fresh key brings a fresh serial too.
TEST(EngineTlsIdentity, EveryIdentityHasItsOwnKeyAndSerial) {
  const auto first = generate_engine_tls_identity();
  const auto second = generate_engine_tls_identity();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->private_key_pem.view(), second->private_key_pem.view());
  const auto a = parse_certificate(*first);
  const auto b = parse_certificate(*second);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
  EXPECT_NE(serial_bytes(a.get()), serial_bytes(b.get()));
}

// A second, independent reader: Node's crypto.X509Certificate.
TEST(EngineTlsIdentity, CertificateAsNodeReadsIt) {
  const auto identity = generate_engine_tls_identity();
  ASSERT_TRUE(identity.has_value());
  const auto certificate = parse_certificate(*identity);
  const auto serial = serial_bytes(certificate.get());
  std::string serial_hex;
  // Two uppercase digits per byte, leading zero kept, as Node prints serials: byte 0x0A gives
  // "0A".
  for (const auto byte : serial) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    serial_hex += kDigits[byte >> 4];
    serial_hex += kDigits[byte & 0xF];
  }

  // JSON.stringify drops undefined properties, so the script turns undefined into null to keep
  // those keys in the output.
  constexpr const char* kScript = R"(
const c = require('node:crypto');
const x = new c.X509Certificate(process.env.VK_CERT);
const key = c.createPrivateKey(process.env.VK_KEY);
process.stdout.write(JSON.stringify({
  subjectAltName: x.subjectAltName, ca: x.ca, validFrom: x.validFrom, validTo: x.validTo,
  serialNumber: x.serialNumber, curve: x.publicKey.asymmetricKeyDetails.namedCurve,
  selfIssued: x.checkIssued(x), verifies: x.verify(x.publicKey),
  keyUsage: x.keyUsage === undefined ? null : x.keyUsage, keyType: key.asymmetricKeyType,
  keyMatches: x.checkPrivateKey(key), ipMatch: x.checkIP('127.0.0.1') ?? null,
  hostMatch: x.checkHost('localhost') ?? null,
}) + '\n');
)";
  auto started = platform::ChildCommand(testing::kNode)
                     .arg("-e")
                     .arg(kScript)
                     .env("VK_CERT", identity->certificate_pem)
                     .env("VK_KEY", identity->private_key_pem.view())
                     .start();
  ASSERT_TRUE(started.has_value()) << "node is needed: " << started.error().message();
  std::string out;
  std::string err;
  std::optional<platform::ExitStatus> status;
  // One deadline covers the whole conversation, not each event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto next = started->events->next_until(deadline);
    // An empty outer value means the deadline passed; an empty inner one means the events have
    // ended, which is the normal way out of the loop.
    ASSERT_TRUE(next.has_value()) << "node did not finish";
    if (!next->has_value()) break;
    if (auto* line = std::get_if<platform::StdoutLine>(&**next)) out += line->bytes;
    if (auto* line = std::get_if<platform::StderrLine>(&**next)) err += line->bytes + "\n";
    // The loop goes on after the exit status is stored, until the event stream itself ends.
    if (auto* end = std::get_if<platform::ChildTerminated>(&**next)) status = end->status;
  }
  // This also fails if the events ended without a termination event; the child's error output then
  // serves as the message.
  ASSERT_TRUE(status && status->code == 0) << err;
  const auto facts = json::read_json(out).value();
  EXPECT_EQ(facts["subjectAltName"], "IP Address:127.0.0.1");
  EXPECT_EQ(facts["ca"], false);
  // The day is padded to two columns, hence the two spaces.
  EXPECT_EQ(facts["validFrom"], "Jan  1 00:00:00 1975 GMT");
  EXPECT_EQ(facts["validTo"], "Jan  1 00:00:00 4096 GMT");
  EXPECT_EQ(facts["serialNumber"], serial_hex);
  EXPECT_EQ(facts["curve"], "prime256v1");
  EXPECT_EQ(facts["selfIssued"], true);
  EXPECT_EQ(facts["verifies"], true);
  EXPECT_TRUE(facts["keyUsage"].is_null());
  EXPECT_EQ(facts["keyType"], "ec");
  EXPECT_EQ(facts["keyMatches"], true);
  EXPECT_EQ(facts["ipMatch"], "127.0.0.1");
  EXPECT_TRUE(facts["hostMatch"].is_null());
}

}  // namespace
}  // namespace vk::engine
