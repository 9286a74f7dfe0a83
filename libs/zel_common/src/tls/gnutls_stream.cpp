// The platform TLS client's stream: GnuTLS over any byte stream through its push/pull
// callbacks. GnuTLS never touches the transport itself: pull serves bytes we already read,
// push collects bytes we then write, and every GnuTLS call is retried after the I/O it asked
// for.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zel_common/tls/platform_tls.hpp"
#include "zel_common/tls/trust.hpp"

namespace zel_common::tls {
namespace {

// Lets GnuTLS result codes travel as ordinary error_code values, so callers handle transport and
// TLS failures alike.
class GnuTlsCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "platform-tls"; }
    std::string message(int code) const override {
        const char* text = gnutls_strerror(code);
        if (text && *text) return text;
        return "error code " + std::to_string(code);
    }
};

error_code tls_error(int code) {
    return error_code(code, platform_tls_category());
}

// Joins GnuTLS's synchronous calls to an asynchronous transport. Ciphertext from `next_` waits in
// `in_` until pull takes it, and ciphertext from push waits in `out_` until drive writes it. init
// must succeed before handshake, and handshake before reads and writes.
class GnuTlsImpl final : public ByteStreamImpl {
  public:
    explicit GnuTlsImpl(ByteStream next) : next_(std::move(next)) {}
    ~GnuTlsImpl() override {
        // The session refers to the credentials without owning them, so it goes first. Either may
        // still be null when init stopped early.
        if (session_) gnutls_deinit(session_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    // Sets up trust, session, name checks and callbacks without any I/O. Returns 0 or the negative
    // GnuTLS code of the step that failed; what was allocated by then is left to the destructor.
    int init(const std::string& server_name, bool accept_invalid) {
        if (int r = gnutls_certificate_allocate_credentials(&cred_); r < 0) return r;
        // On success this returns the number of certificates loaded, so only a negative value is a
        // failure. The same holds for the extra anchors below, which add to the system's.
        if (int r = gnutls_certificate_set_x509_system_trust(cred_); r < 0) return r;
        if (auto extra = extra_trust_anchors(TlsType::PlatformTls); !extra.empty()) {
            gnutls_datum_t d{reinterpret_cast<unsigned char*>(extra.data()),
                             static_cast<unsigned>(extra.size())};
            if (int r = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_PEM);
                r < 0)
                return r;
        }
        if (int r = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK); r < 0) return r;
        if (int r = gnutls_set_default_priority(session_); r < 0) return r;
        if (int r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); r < 0)
            return r;

        error_code ec;
        auto address = asio::ip::make_address(server_name, ec);
        // A text that does not parse as an IP address is taken as a DNS name. The choice decides
        // both whether SNI is sent and how the certificate is matched.
        bool is_name = static_cast<bool>(ec);
        // SNI carries DNS names only, so an IP address is never sent in it.
        if (is_name && !server_name.empty()) {
            int r = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                           server_name.size());
            if (r < 0) return r;
        }
        // With `accept_invalid` no verification is registered, so the handshake does not check the
        // certificate at all.
        if (!accept_invalid) {
            if (is_name) {
                // GnuTLS keeps this pointer instead of a copy, so the string must live through the
                // handshake. platform_tls_connect holds it in its coroutine frame.
                gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
            } else {
                // GnuTLS matches IP addresses given as their binary form.
                if (address.is_v4()) {
                    auto b = address.to_v4().to_bytes();
                    ip_bytes_.assign(b.begin(), b.end());
                } else {
                    auto b = address.to_v6().to_bytes();
                    ip_bytes_.assign(b.begin(), b.end());
                }
                gnutls_typed_vdata_st data{GNUTLS_DT_IP_ADDRESS, ip_bytes_.data(),
                                           static_cast<unsigned>(ip_bytes_.size())};
                gnutls_session_set_verify_cert2(session_, &data, 1, 0);
            }
        }
        // The callbacks get `this` back as their first argument, so the object must stay at one
        // address; it is held by unique_ptr for that.
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_pull_function(session_, &GnuTlsImpl::pull);
        gnutls_transport_set_push_function(session_, &GnuTlsImpl::push);
        return 0;
    }

    // A transport error takes precedence over the GnuTLS code, which in that case may be a mere
    // "again".
    asio::awaitable<error_code> handshake() {
        auto [r, ec] = co_await drive([this] { return gnutls_handshake(session_); });
        if (ec) co_return ec;
        if (r < 0) co_return tls_error(r);
        co_return error_code();
    }

    asio::any_io_executor executor() override { return next_.get_executor(); }

    // The coroutine works on this object and on the caller's buffer, so both must stay alive until
    // the handler has run.
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        asio::co_spawn(next_.get_executor(), do_read(b), Completion{std::move(h)});
    }
    void write_some(asio::const_buffer b, IoHandler h) override {
        asio::co_spawn(next_.get_executor(), do_write(b), Completion{std::move(h)});
    }
    void close() override { next_.close(); }

  private:
    // Adapts the result of a spawned coroutine to an IoHandler. An exception becomes
    // asio::error::fault, so the handler is called in that case too.
    struct Completion {
        IoHandler handler;
        void operator()(std::exception_ptr e, std::tuple<error_code, std::size_t> r) {
            if (e) std::get<0>(r) = asio::error::fault;
            std::move(handler)(std::get<0>(r), std::get<1>(r));
        }
    };

    static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
        auto* self = static_cast<GnuTlsImpl*>(p);
        std::size_t avail = self->in_.size() - self->in_pos_;
        if (avail == 0) {
            // Returning 0 tells GnuTLS that the transport has ended, where -1 with EAGAIN means
            // "no bytes yet". `eof_` is looked at only once the buffer is empty, so bytes received
            // before the end are still delivered.
            if (self->eof_) return 0;
            // Tells drive that GnuTLS really needs more bytes, as opposed to an "again" for some
            // other reason.
            self->pull_dry_ = true;
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        // GnuTLS may ask for less than is buffered: with 100 bytes waiting and 5 wanted, 5 are
        // copied and `in_pos_` moves to 5, leaving 95 for the next call.
        std::size_t n = std::min(avail, size);
        std::memcpy(data, self->in_.data() + self->in_pos_, n);
        self->in_pos_ += n;
        if (self->in_pos_ == self->in_.size()) {
            self->in_.clear();
            self->in_pos_ = 0;
        }
        return static_cast<ssize_t>(n);
    }

    // Takes all the bytes and never fails or blocks; a write error shows up later, when drive
    // flushes `out_`.
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
        auto* self = static_cast<GnuTlsImpl*>(p);
        auto* bytes = static_cast<const unsigned char*>(data);
        self->out_.insert(self->out_.end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
    }

    // Runs one GnuTLS call to completion: flush what it pushed, and read the transport only
    // when pull ran dry (after a TLS 1.3 session ticket GnuTLS says "again" while bytes are
    // still buffered, and those must be consumed first).
    template <class Op>
    asio::awaitable<std::pair<long, error_code>> drive(Op op) {
        for (;;) {
            // Cleared before each call, so that it speaks of this attempt only.
            pull_dry_ = false;
            long r = op();
            // Flushing comes before any read: the peer may be waiting for these bytes, and reading
            // first could leave both sides waiting. It also happens when the call failed, so that
            // an alert still goes out.
            if (!out_.empty()) {
                auto [wec, n] = co_await asio::async_write(next_, asio::buffer(out_),
                                                           asio::as_tuple(asio::use_awaitable));
                out_.clear();
                if (wec) co_return std::pair{r, wec};
            }
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED)
                co_return std::pair{r, error_code()};
            if (!pull_dry_) continue;
            // Lives in the coroutine frame, so it stays valid while the read is suspended.
            unsigned char buf[16384];
            auto [rec, n] = co_await next_.async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
            if (rec == asio::error::eof) {
                // The end of the transport is not returned from here. The loop calls GnuTLS once
                // more, pull returns 0, and GnuTLS decides what an end at this point means.
                eof_ = true;
            } else if (rec) {
                co_return std::pair{r, rec};
            }
            in_.insert(in_.end(), buf, buf + n);
        }
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> do_read(asio::mutable_buffer b) {
        // An empty buffer must not reach GnuTLS, because a result of 0 is read below as the end of
        // the stream.
        if (b.size() == 0) co_return std::tuple{error_code(), std::size_t(0)};
        auto [r, ec] =
            co_await drive([&] { return gnutls_record_recv(session_, b.data(), b.size()); });
        if (ec) co_return std::tuple{ec, std::size_t(0)};
        // An orderly TLS close gives 0 and a transport that ends without one gives the premature
        // code; callers see eof for both.
        if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION)
            co_return std::tuple{error_code(asio::error::eof), std::size_t(0)};
        if (r < 0) co_return std::tuple{tls_error(static_cast<int>(r)), std::size_t(0)};
        co_return std::tuple{error_code(), static_cast<std::size_t>(r)};
    }

    // Completes once the ciphertext is written to the transport. One call sends at most one
    // record, so the count can be smaller than the buffer and the caller must send the rest.
    asio::awaitable<std::tuple<error_code, std::size_t>> do_write(asio::const_buffer b) {
        if (b.size() == 0) co_return std::tuple{error_code(), std::size_t(0)};
        // A retry after "again" must repeat the same pointer and size, which the lambda does by
        // capturing `b`.
        auto [r, ec] =
            co_await drive([&] { return gnutls_record_send(session_, b.data(), b.size()); });
        if (ec) co_return std::tuple{ec, std::size_t(0)};
        if (r < 0) co_return std::tuple{tls_error(static_cast<int>(r)), std::size_t(0)};
        co_return std::tuple{error_code(), static_cast<std::size_t>(r)};
    }

    ByteStream next_;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    std::vector<unsigned char> ip_bytes_;
    std::vector<unsigned char> in_;
    // Index of the first byte of `in_` not yet given to GnuTLS; both are reset once all is taken.
    std::size_t in_pos_ = 0;
    std::vector<unsigned char> out_;
    bool pull_dry_ = false;
    bool eof_ = false;
};

}  // namespace

const boost::system::error_category& platform_tls_category() {
    // A single static object, because error codes compare their categories by identity.
    static const GnuTlsCategory category;
    return category;
}

asio::awaitable<base::Expected<ByteStream, PlatformTlsError>> platform_tls_connect(
    ByteStream next, std::string server_name, bool accept_invalid) {
    auto impl = std::make_unique<GnuTlsImpl>(std::move(next));
    if (int r = impl->init(server_name, accept_invalid); r < 0) {
        impl->close();
        // The flag marks a failure in local setup, before any byte went to the peer; handshake
        // failures leave it at its default.
        co_return PlatformTlsError{tls_error(r), true};
    }
    if (auto ec = co_await impl->handshake()) {
        impl->close();
        co_return PlatformTlsError{ec};
    }
    co_return ByteStream(std::move(impl));
}

}  // namespace zel_common::tls
