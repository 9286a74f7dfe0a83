// Certificates made at test time with OpenSSL: a test certificate authority and server
// certificates it signs, or self-signed ones, all in PEM.
#pragma once

#include <string>
#include <vector>

namespace lumavane::test {

struct CertOptions {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
    int rsa_bits = 2048;
    int valid_days = 2;
};

struct KeyAndCert {
    std::string key_pem;
    std::string cert_pem;
};

class TestCa {
  public:
    explicit TestCa(std::string common_name = "Lumavane Test CA");
    const std::string& cert_pem() const { return ca_.cert_pem; }
    // A server certificate for `options`' names, signed by this authority.
    KeyAndCert issue(const CertOptions& options = {}) const;

  private:
    KeyAndCert ca_;
};

KeyAndCert self_signed_cert(const CertOptions& options = {});

}  // namespace lumavane::test
