// Configuration of the self-contained TLS client: its root store or its accept-any verifier.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/trust_store.hpp"
#include "verifier/accept_any.hpp"
#include "zel_common/log.hpp"
#include "zel_common/tls/builtin_tls.hpp"
#include "zel_common/tls/trust.hpp"

namespace zel_common::tls {
namespace detail {
// Needs `extern`, as a const at namespace scope is otherwise private to its own source file.
extern const std::string_view kBuiltinAnchors[];
extern const std::size_t kBuiltinAnchorCount;
}  // namespace detail

namespace {

constexpr const char* kTarget = "zel_common::tls";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest queued error and drops the rest, so that nothing stale is blamed on a later
// call.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Adds every certificate of a PEM text; returns the texts of the ones that did not parse.
std::vector<std::string> add_pem_certificates(X509_STORE* store, std::string_view pem) {
    std::vector<std::string> errors;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return {"out of memory"};
    for (;;) {
        // Each call goes on where the last one stopped in the BIO, so a bundle yields one
        // certificate per turn.
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            unsigned long code = ERR_peek_last_error();
            // At the end of the text the PEM reader reports a missing start line. That is the
            // normal way out, also for an empty text, and not an error.
            bool at_end = ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
            if (!at_end && code != 0) errors.push_back(openssl_error_text());
            ERR_clear_error();
            break;
        }
        // The store takes its own reference, so `cert` still frees ours.
        if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // duplicates
    }
    return errors;
}

Result<std::string> read_file(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    // The message is built at once, before another call can change errno.
    if (!f) return make_error(fmt::format("{}: {}", path, os::error_message(errno)));
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
    return out;
}

}  // namespace

std::size_t builtin_trust_anchor_count() {
    return detail::kBuiltinAnchorCount;
}

void add_builtin_trust_anchors(X509_STORE* store) {
    for (std::size_t i = 0; i < detail::kBuiltinAnchorCount; ++i)
        add_pem_certificates(store, detail::kBuiltinAnchors[i]);
}

// Builds the context shared by connections. Unless `accept_invalid` is set, trust is the sum of
// the built-in anchors, the system bundle and the extra anchors.
Result<TlsClientConfig> tls_client_config(bool accept_invalid) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx) return make_error(openssl_error_text());
    // Lets OpenSSL free the buffers of idle connections, which saves memory when many stay open.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    if (accept_invalid) {
        if (!verifier::install_accept_any_verifier(ctx.get()))
            return make_error(openssl_error_text());
        // The flag goes along with the context because builtin_tls_connect reads it to leave out
        // the name check.
        return TlsClientConfig(std::move(ctx), true);
    }

    X509_STORE* store = X509_STORE_new();
    if (!store) return make_error(openssl_error_text());
    // Ownership moves without a new reference, so `store` must not be freed here; it stays usable
    // as long as `ctx` lives.
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
    add_builtin_trust_anchors(store);

    std::vector<std::string> errors;
    std::string system;
    // A missing or unreadable bundle is not fatal: `system` stays empty, the built-in anchors
    // still apply, and the problem is only logged.
    if (auto read = read_file(os::system_trust_bundle_path()))
        system = std::move(*read);
    else
        errors.push_back(read.error().message());
    auto parse_errors = add_pem_certificates(store, system);
    errors.insert(errors.end(), parse_errors.begin(), parse_errors.end());
    if (!errors.empty())
        ZLOG_WARN(kTarget, "native root CA certificate loading errors: [{}]",
                  fmt::join(errors, ", "));

    if (auto extra = extra_trust_anchors(TlsType::BuiltinTls); !extra.empty())
        add_pem_certificates(store, extra);

    // With this mode a client handshake fails when the server's chain does not verify.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return TlsClientConfig(std::move(ctx), false);
}

}  // namespace zel_common::tls
