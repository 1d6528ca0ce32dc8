#pragma once
// The engine's TLS identity: a self-signed certificate for 127.0.0.1 with a
// fresh ECDSA P-256 key. The engine serves HTTPS with it; our client trusts
// it as its one root.
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace vk::engine {

inline constexpr std::string_view kTlsIdentityFailure =
    "Engine TLS identity could not be generated";

struct EngineTlsIdentity {
  // The certificate in PEM ("CERTIFICATE"): 64 base64 characters a line,
  // every line, the markers included, ending in CR LF.
  std::string certificate_pem;
  // The private key as unencrypted PKCS#8 in PEM ("PRIVATE KEY"), the same
  // line form. Wiped on release; only the launcher reads it.
  SecretBytes private_key_pem;
};

// Makes a new identity from a new key pair: X.509 v3; subject and issuer one
// common name; serial the first 20 bytes of SHA-256 over the public key's
// 65-byte uncompressed point, top bit cleared; valid from 1975-01-01 to
// 4096-01-01 UTC; one subject alternative name, the IP address 127.0.0.1; no
// basic constraints (so not a CA), no key usage, no extended key usage;
// signed with ECDSA and SHA-256 by its own key. Any failure of the library
// gives `kTlsIdentityFailure`. Any thread.
[[nodiscard]] Expected<EngineTlsIdentity, std::string> generate_engine_tls_identity();

}  // namespace vk::engine
