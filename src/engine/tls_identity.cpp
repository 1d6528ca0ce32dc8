#include "engine/tls_identity.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>

#include "common/openssl_handle.hpp"

namespace vk::engine {
namespace {

using PkeyPtr = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslHandle<X509, X509_free>;
using NamePtr = OpenSslHandle<X509_NAME, X509_NAME_free>;
using TimePtr = OpenSslHandle<ASN1_TIME, ASN1_TIME_free>;
using BignumPtr = OpenSslHandle<BIGNUM, BN_free>;
using IntegerPtr = OpenSslHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using OctetsPtr = OpenSslHandle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using GeneralNamePtr = OpenSslHandle<GENERAL_NAME, GENERAL_NAME_free>;
using BioPtr = OpenSslHandle<BIO, BIO_free>;
using GeneralNamesPtr = OpenSslHandle<GENERAL_NAMES, GENERAL_NAMES_free>;

constexpr const char* kCommonName = "Velkor Orvane engine";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr std::size_t kSerialBytes = 20;

bool set_serial_from_public_key(X509* certificate) {
  const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(certificate);
  if (point == nullptr) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(point), static_cast<std::size_t>(ASN1_STRING_length(point)),
                 digest.data(), &digest_size, EVP_sha256(), nullptr) != 1 ||
      digest_size < kSerialBytes) {
    return false;
  }
  // Cleared so that the DER integer is positive and needs no 21st byte.
  digest[0] &= 0x7F;
  BignumPtr number(BN_bin2bn(digest.data(), static_cast<int>(kSerialBytes), nullptr));
  if (!number) return false;
  IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  return serial && X509_set_serialNumber(certificate, serial.get()) == 1;
}

bool set_validity(X509* certificate) {
  TimePtr not_before(ASN1_TIME_new());
  TimePtr not_after(ASN1_TIME_new());
  // The function picks UTCTime for 1975 and GeneralizedTime for 4096, as RFC
  // 5280 requires.
  return not_before && not_after && ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) == 1 &&
         ASN1_TIME_set_string_X509(not_after.get(), kNotAfter) == 1 &&
         X509_set1_notBefore(certificate, not_before.get()) == 1 &&
         X509_set1_notAfter(certificate, not_after.get()) == 1;
}

bool set_names(X509* certificate) {
  NamePtr name(X509_NAME_new());
  return name &&
         X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                    0) == 1 &&
         X509_set_subject_name(certificate, name.get()) == 1 &&
         X509_set_issuer_name(certificate, name.get()) == 1;
}

bool add_loopback_ip_name(X509* certificate) {
  static constexpr unsigned char kLoopback[] = {127, 0, 0, 1};
  OctetsPtr address(ASN1_OCTET_STRING_new());
  if (!address || ASN1_OCTET_STRING_set(address.get(), kLoopback, sizeof kLoopback) != 1) {
    return false;
  }
  GeneralNamePtr entry(GENERAL_NAME_new());
  if (!entry) return false;
  GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address.release());
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names || sk_GENERAL_NAME_push(names.get(), entry.get()) == 0) return false;
  entry.release();  // owned by `names` now
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) ==
         1;
}

// PEM as OpenSSL writes it ("\n" line ends), then every "\n" turned into CR LF.
template <class Write>
bool write_pem_crlf(BIO* bio, Write write, SecretBytes& out) {
  if (!write(bio)) return false;
  BUF_MEM* written = nullptr;
  BIO_get_mem_ptr(bio, &written);
  if (written == nullptr) return false;
  const std::string_view pem(written->data, written->length);
  std::size_t lines = 0;
  for (const char c : pem) lines += c == '\n' ? 1 : 0;
  out.reserve(pem.size() + lines);
  for (std::size_t start = 0; start < pem.size();) {
    const auto end = pem.find('\n', start);
    if (end == std::string_view::npos) {
      out.append(pem.substr(start));
      break;
    }
    out.append(pem.substr(start, end - start));
    out.append(std::string_view("\r\n"));
    start = end + 1;
  }
  return true;
}

Expected<EngineTlsIdentity, std::string> generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) return unexpected(std::string());
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      !set_serial_from_public_key(certificate.get()) || !set_names(certificate.get()) ||
      !set_validity(certificate.get()) || !add_loopback_ip_name(certificate.get()) ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return unexpected(std::string());
  }

  EngineTlsIdentity identity;
  BioPtr certificate_bio(BIO_new(BIO_s_mem()));
  SecretBytes certificate_pem;
  if (!certificate_bio ||
      !write_pem_crlf(
          certificate_bio.get(),
          [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; },
          certificate_pem)) {
    return unexpected(std::string());
  }
  identity.certificate_pem.assign(certificate_pem.view());

  // The secure memory BIO wipes its buffer, growth included, when freed.
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (!key_bio || !write_pem_crlf(
                      key_bio.get(),
                      [&](BIO* bio) {
                        // Unencrypted PKCS#8: "-----BEGIN PRIVATE KEY-----".
                        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0,
                                                        nullptr, nullptr) == 1;
                      },
                      identity.private_key_pem)) {
    return unexpected(std::string());
  }
  return identity;
}

}  // namespace

Expected<EngineTlsIdentity, std::string> generate_engine_tls_identity() {
  auto identity = generate();
  if (!identity) return unexpected(std::string(kTlsIdentityFailure));
  return identity;
}

}  // namespace vk::engine
