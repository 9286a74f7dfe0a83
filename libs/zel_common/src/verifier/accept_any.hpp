// The verifier of the self-contained TLS client that accepts any server certificate.
#pragma once

struct ssl_ctx_st;

namespace zel_common::verifier {

// The signature schemes it announces: RSA PKCS#1 (SHA-1/256/384/512), ECDSA (P-256, P-384,
// P-521, legacy SHA-1), RSA-PSS (SHA-256/384/512), Ed25519, Ed448.
inline constexpr const char* kAllSignatureSchemes =
    "RSA+SHA1:RSA+SHA256:RSA+SHA384:RSA+SHA512:"
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ECDSA+SHA1:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ed25519:ed448";

// Returns false when the context refuses the scheme list.
bool install_accept_any_verifier(ssl_ctx_st* ctx);

}  // namespace zel_common::verifier
