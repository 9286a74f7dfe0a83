/*
 * Makes RSA keys and X.509 certificates in memory for tests and returns them as PEM text. TestCa
 * builds its root once and keeps it only as PEM; issue reads that back and signs a server
 * certificate with it, while self_signed_cert needs no authority. In each path make_cert sets
 * subject, key and validity, the caller adds issuer and extensions, and the signature comes last
 * because it covers all the rest.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace lumavane::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key(int bits) {
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

std::string to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    // data points into memory owned by the BIO, so the string must copy it before bio is freed on
    // return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores a copy, so ext stays owned here and is freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const std::string& cn, int days) {
    CertPtr cert(X509_new(), &X509_free);
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    // The counter separates certificates of one process and the time separates runs: with a time
    // remainder of 42 the first serial is 1001 + 42000 = 43001.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                     ++serial + static_cast<long>(time(nullptr) % 100000) * 1000);
    // Valid from an hour ago, so a small clock difference does not reject it. Three days put the
    // end 259200 s ahead, and a negative count gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

std::string san_of(const CertOptions& o) {
    std::string san;
    for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    return san;
}

CertPtr cert_from_pem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

KeyPtr key_from_pem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

}  // namespace

TestCa::TestCa(std::string common_name) {
    auto key = make_key(2048);
    auto cert = make_cert(key.get(), common_name, 3);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier is a hash of the public key, so make_cert must have set the key already.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), key.get(), EVP_sha256());
    ca_ = {to_pem(key.get()), to_pem(cert.get())};
}

KeyAndCert TestCa::issue(const CertOptions& options) const {
    auto ca_key = key_from_pem(ca_.key_pem);
    auto ca_cert = cert_from_pem(ca_.cert_pem);
    auto key = make_key(options.rsa_bits);
    auto cert = make_cert(key.get(), options.dns_names.empty() ? "test" : options.dns_names.front(),
                          options.valid_days);
    // The issuer name must equal the subject of the root, or a verifier cannot build the chain.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san_of(options));
    X509_sign(cert.get(), ca_key.get(), EVP_sha256());
    return {to_pem(key.get()), to_pem(cert.get())};
}

KeyAndCert self_signed_cert(const CertOptions& options) {
    auto key = make_key(options.rsa_bits);
    auto cert = make_cert(key.get(), options.dns_names.empty() ? "test" : options.dns_names.front(),
                          options.valid_days);
    // Issuer and subject are the same and its own key signs it, so it verifies only where it is
    // itself trusted.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_subject_alt_name, san_of(options));
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {to_pem(key.get()), to_pem(cert.get())};
}

}  // namespace lumavane::test
