/*
 * Makes an OpenSSL context accept every certificate chain and sets its signature algorithms; only
 * a rejected algorithm list makes the installation report failure.
 */
#include "verifier/accept_any.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zel_common::verifier {
namespace {

int accept_every_certificate(X509_STORE_CTX*, void*) {
    return 1;
}

}  // namespace

bool install_accept_any_verifier(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, accept_every_certificate, nullptr);
    return SSL_CTX_set1_sigalgs_list(ctx, kAllSignatureSchemes) == 1;
}

}  // namespace zel_common::verifier
