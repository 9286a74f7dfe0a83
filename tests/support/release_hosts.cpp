/*
 * Runs two local HTTPS servers in place of the version host and the download host, and points the
 * process's update settings and TLS trust at them while a ReleaseHosts lives. Requests pass
 * through dispatch to the handler the test has set for that server. Because those settings are
 * process-wide, the constructor first takes the update test lock, and the destructor undoes the
 * changes before it stops the servers. zstd_bomb stands apart and builds compressed input that
 * decodes to a chosen size.
 */
#include "support/release_hosts.hpp"

#include <zstd.h>

#include <stdexcept>

#include "support/update_world.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/tls/trust.hpp"

namespace lumavane_test {

using lumavane::test::CannedResponse;
using lumavane::test::ReceivedRequest;
using zel_common::tls::TlsType;

ReleaseHosts::ReleaseHosts() : machine_lock_(acquire_update_test_lock()) {
    lumavane::test::TlsServerOptions tls{ca_.issue({}), ""};
    version_ = std::make_unique<lumavane::test::HttpsServer>(
        [this](const ReceivedRequest& r) { return dispatch(true, r); }, tls);
    download_ = std::make_unique<lumavane::test::HttpsServer>(
        [this](const ReceivedRequest& r) { return dispatch(false, r); }, tls);
    // Release URLs carry no port and so reach 443, which leads on to the download server. The
    // version host setting can name its port and needs no forwarder.
    forwarder_ = std::make_unique<PortForwarder>(443, download_->port());
    zel_common::tls::set_extra_trust_anchors(TlsType::BuiltinTls, ca_.cert_pem());
    zel_common::tls::set_extra_trust_anchors(TlsType::PlatformTls, ca_.cert_pem());
    zel_common::tls::reset_tls_type_cache();
    auto hosts = zel_common::build_settings::update_hosts();
    hosts.version_host = "127.0.0.1:" + std::to_string(version_->port());
    hosts.code_hosting_host = "127.0.0.1";
    zel_common::build_settings::set_update_hosts(hosts);
}

ReleaseHosts::~ReleaseHosts() {
    auto hosts = zel_common::build_settings::update_hosts();
    // The two hosts go back to the defaults of a fresh UpdateHosts, not to the values found at
    // construction; other fields keep what they hold now.
    zel_common::build_settings::UpdateHosts defaults;
    hosts.version_host = defaults.version_host;
    hosts.code_hosting_host = defaults.code_hosting_host;
    zel_common::build_settings::set_update_hosts(hosts);
    zel_common::tls::set_extra_trust_anchors(TlsType::BuiltinTls, "");
    zel_common::tls::set_extra_trust_anchors(TlsType::PlatformTls, "");
    zel_common::tls::reset_tls_type_cache();
    // The forwarder goes before the server it dials. Both servers end here, while the lock and
    // handlers that dispatch uses still exist.
    forwarder_.reset();
    download_.reset();
    version_.reset();
}

void ReleaseHosts::on_version(Handler h) {
    std::lock_guard g(lock_);
    version_handler_ = std::move(h);
}

void ReleaseHosts::on_download(Handler h) {
    std::lock_guard g(lock_);
    download_handler_ = std::move(h);
}

std::string ReleaseHosts::release_url(const std::string& version) {
    return "https://127.0.0.1/lumavane/lumavane/releases/tag/" + version;
}

CannedResponse ReleaseHosts::dispatch(bool version, const ReceivedRequest& r) {
    Handler h;
    {
        std::lock_guard g(lock_);
        // Copied under the lock and called outside it, so a slow handler blocks nobody and a
        // handler may itself call on_version or on_download.
        h = version ? version_handler_ : download_handler_;
    }
    if (!h) return {404, {}, "not found"};
    return h(r);
}

std::string zstd_bomb(std::size_t decoded_bytes) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    // Feeds zeros in pieces of at most 1 MiB, so the decoded data is never held whole: 2.5 MiB
    // goes in as 1, 1 and 0.5, the last with ZSTD_e_end. A size of 0 goes straight to the end mode
    // and gives an empty frame.
    for (std::size_t left = decoded_bytes;;) {
        std::size_t n = std::min(left, zeros.size());
        left -= n;
        ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{zeros.data(), n, 0};
        for (bool finished = false; !finished;) {
            ZSTD_outBuffer ob{buf, sizeof buf, 0};
            std::size_t pending = ZSTD_compressStream2(cctx.get(), &ob, &in, mode);
            if (ZSTD_isError(pending)) throw std::runtime_error(ZSTD_getErrorName(pending));
            out.append(buf, ob.pos);
            // The last piece is done only when zstd has nothing left to flush. Earlier ones are
            // done once their input is taken, as output still buffered comes with later calls.
            finished = mode == ZSTD_e_end ? pending == 0 : in.pos == in.size;
        }
        if (left == 0) return out;
    }
}

}  // namespace lumavane_test
