// The self-contained TLS client's stream: OpenSSL through asio::ssl over any byte stream.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel_common/tls/builtin_tls.hpp"

namespace zel_common::tls {
namespace {

namespace ssl = asio::ssl;

// Puts an asio::ssl stream behind the ByteStream interface. OpenSSL's state and the transport both
// live in `stream_`, so they end together.
class OpenSslImpl final : public ByteStreamImpl {
  public:
    OpenSslImpl(ByteStream next, ssl::context& ctx) : stream_(std::move(next), ctx) {}
    ssl::stream<ByteStream>& stream() { return stream_; }

    asio::any_io_executor executor() override { return stream_.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        stream_.async_read_some(b, std::move(h));
    }
    void write_some(asio::const_buffer b, IoHandler h) override {
        stream_.async_write_some(b, std::move(h));
    }
    void close() override { stream_.next_layer().close(); }

  private:
    ssl::stream<ByteStream> stream_;
};

}  // namespace

// Runs the client handshake over `next` and returns the encrypted stream. All per-connection
// settings go on the SSL handle, so the shared context in `config` is left alone.
asio::awaitable<Result<ByteStream>> builtin_tls_connect(ByteStream next, std::string server_name,
                                                        const TlsClientConfig& config) {
    // ssl::context takes over one reference and drops it when destroyed. Without the extra one,
    // the context in `config` would be freed too early. The stream outlives the local `ctx`
    // because its SSL handle holds its own reference.
    SSL_CTX_up_ref(config.native());
    ssl::context ctx(config.native());
    auto impl = std::make_unique<OpenSslImpl>(std::move(next), ctx);
    SSL* ssl_handle = impl->stream().native_handle();

    error_code ec;
    (void)asio::ip::make_address(server_name, ec);  // ec set: a DNS name, not an address
    if (!config.accept_invalid()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        // Chain checks alone do not tie a certificate to this server, so the expected name or
        // address is set before the handshake.
        int set = ec ? X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size())
                     : X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
        if (set != 1) co_return make_error("invalid TLS server name");
    }
    // SNI is for DNS names only, so addresses are left out.
    if (ec && !server_name.empty()) SSL_set_tlsext_host_name(ssl_handle, server_name.c_str());

    auto [hec] = co_await impl->stream().async_handshake(ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
    if (hec) {
        std::string text = hec.message();
        // The handshake error alone only says that verification failed; this adds the reason, such
        // as an expired certificate.
        long verify = SSL_get_verify_result(ssl_handle);
        if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
        impl->close();
        co_return make_error(std::move(text));
    }
    co_return ByteStream(std::move(impl));
}

}  // namespace zel_common::tls
