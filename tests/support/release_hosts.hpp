// The product's version host and download host on loopback, over HTTPS with certificates made
// at test time and trusted through the TLS layers' extra anchors. The download host answers on
// 127.0.0.1:443 (release URLs carry no port), forwarded to its server; the version host on its
// own port. The build settings point at both while the object lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/https_server.hpp"
#include "support/port_forwarder.hpp"
#include "support/test_certs.hpp"

namespace lumavane_test {

class ReleaseHosts {
  public:
    using Handler = lumavane::test::HttpsServer::Handler;
    ReleaseHosts();
    ~ReleaseHosts();

    // False when port 443 could not be bound (the test should skip).
    bool ok() const { return forwarder_ && forwarder_->ok(); }

    void on_version(Handler h);
    void on_download(Handler h);

    // "https://127.0.0.1/lumavane/lumavane/releases/tag/<version>"
    static std::string release_url(const std::string& version);
    lumavane::test::HttpsServer& version_server() { return *version_; }
    lumavane::test::HttpsServer& download_server() { return *download_; }

  private:
    lumavane::test::CannedResponse dispatch(bool version, const lumavane::test::ReceivedRequest& r);
    std::shared_ptr<void> machine_lock_;
    std::mutex lock_;
    Handler version_handler_, download_handler_;
    lumavane::test::TestCa ca_;
    std::unique_ptr<lumavane::test::HttpsServer> version_, download_;
    std::unique_ptr<PortForwarder> forwarder_;
};

// A small zstd frame that decodes to `decoded_bytes` zero bytes.
std::string zstd_bomb(std::size_t decoded_bytes);

}  // namespace lumavane_test
