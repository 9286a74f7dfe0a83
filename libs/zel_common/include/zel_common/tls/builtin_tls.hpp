// The self-contained TLS client (BuiltinTls): its configuration and its handshake over any
// byte stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "zel_common/byte_stream.hpp"
#include "zel_common/result.hpp"

struct x509_store_st;
struct ssl_ctx_st;

namespace zel_common::tls {

class TlsClientConfig {
  public:
    explicit TlsClientConfig(std::shared_ptr<ssl_ctx_st> ctx, bool accept_invalid)
        : ctx_(std::move(ctx)), accept_invalid_(accept_invalid) {}
    ssl_ctx_st* native() const { return ctx_.get(); }
    bool accept_invalid() const { return accept_invalid_; }

  private:
    std::shared_ptr<ssl_ctx_st> ctx_;
    bool accept_invalid_;
};

// With `accept_invalid`, every server certificate is accepted; otherwise the server's chain
// and name are verified against the built-in anchors and the system roots (loaded anew on
// every call).
Result<TlsClientConfig> tls_client_config(bool accept_invalid);

// Appends the built-in public root certificate authorities, in their stored order.
void add_builtin_trust_anchors(x509_store_st* store);
std::size_t builtin_trust_anchor_count();

// Runs the client handshake over `next`, presenting and checking `server_name` (an IP
// address text is checked as an address and not sent as SNI).
boost::asio::awaitable<Result<ByteStream>> builtin_tls_connect(ByteStream next,
                                                               std::string server_name,
                                                               const TlsClientConfig& config);

}  // namespace zel_common::tls
