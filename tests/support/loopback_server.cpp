/*
 * Serves loopback connections, plain or TLS, with one acceptor thread and one worker thread per
 * connection. The constructor binds a port and starts accept_loop; each worker does the TLS
 * handshake if one is due, wraps the socket in a Conn and hands it to the handler. lock_ guards
 * open_fds_ and workers_, through which stop() wakes and joins the workers. Conn hides whether
 * bytes travel through OpenSSL or the bare socket, and relay and connect_loopback help handlers
 * that pass traffic on.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace lumavane::test {
namespace {
// A peer that hangs up mid-write must not end the test program (the service ignores SIGPIPE too).
const bool g_sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

// Conn owns both the TLS state and the descriptor. SSL_shutdown has to come first, as its closing
// alert still needs the open socket.
Conn::~Conn() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
}

// Bytes read too far by read_header are handed out first. The result may be shorter than `n`; zero
// or less means the end or an error.
long Conn::read(void* buf, std::size_t n) {
    if (!pushback_.empty()) {
        std::size_t k = std::min(n, pushback_.size());
        std::memcpy(buf, pushback_.data(), k);
        pushback_.erase(0, k);
        return static_cast<long>(k);
    }
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
}

bool Conn::write_all(const void* buf, std::size_t n) {
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL covers the plain path alone; a TLS write to a closed peer relies on SIGPIPE
        // being ignored above.
        long w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool Conn::read_header(std::string& header) {
    header.clear();
    char buf[4096];
    for (;;) {
        auto end = header.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A read may run past the blank line: from "A\r\n\r\nbody" the header keeps 5 bytes
            // and "body" is pushed back. It goes in front because whatever pushback_ still holds
            // came later in the stream.
            pushback_ = header.substr(end + 4) + pushback_;
            header.resize(end + 4);
            return true;
        }
        long n = read(buf, sizeof buf);
        if (n <= 0) return false;
        header.append(buf, static_cast<std::size_t>(n));
        // Checked before the next search, so a header whose end arrives in the chunk that crosses
        // the limit is refused too.
        if (header.size() > 65536) return false;
    }
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsServerOptions> tls, bool ipv6)
    : handler_(std::move(handler)) {
    if (tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(ctx_, 0);  // so that weak test keys can be served
        BIO* kb = BIO_new_mem_buf(tls->identity.key_pem.data(),
                                  static_cast<int>(tls->identity.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        BIO* cb = BIO_new_mem_buf(tls->identity.cert_pem.data(),
                                  static_cast<int>(tls->identity.cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        // The certificate goes in before the key, so that setting the key also checks that the two
        // match.
        if (!key || !cert || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_, key) != 1)
            throw std::runtime_error("bad test identity");
        // The context holds its own references, so these can be dropped.
        X509_free(cert);
        EVP_PKEY_free(key);
        // Any other text leaves the library's default maximum in place.
        if (tls->max_version == "TLSv1.2") SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        plain_too_ = tls->plain_too;
    }
    // Close-on-exec keeps programs started by a test from inheriting the listening socket.
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
    }
    ::listen(listen_fd_, 64);
    // The bind left the port at zero, so the system chose one; it is read back here for port().
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started last, since the thread uses the context, the descriptor and the flags set above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
    // The context may go only after stop() has joined the workers, which create their TLS state
    // from it.
    if (ctx_) SSL_CTX_free(ctx_);
}

void LoopbackServer::stop() {
    // The first call does the work; a later one, such as the destructor's, returns at once.
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // With the acceptor gone, no worker or descriptor can be added while the rest is taken down.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard g(lock_);
        // Shutting the sockets down wakes workers blocked in a read; each worker still closes its
        // own descriptor.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined outside the lock, because a worker takes lock_ to strike off its descriptor and would
    // otherwise never finish.
    for (auto& t : workers) t.join();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR) continue;
            return;
        }
        // A connection that slips in during stop() is closed without being counted or served.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        std::lock_guard g(lock_);
        // Listed before its worker starts, so the worker's erase always finds it.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            SSL* ssl = nullptr;
            bool tls = ctx_ != nullptr;
            if (tls && plain_too_) {
                unsigned char first = 0;
                // Peeking leaves the byte in the socket, where SSL_accept or the handler will read
                // it again.
                tls = ::recv(fd, &first, 1, MSG_PEEK) == 1 &&
                      first == 0x16;  // a TLS handshake record
            }
            if (tls) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    std::lock_guard g(lock_);
                    // No Conn exists yet, and SSL_free leaves the descriptor open, so it is struck
                    // off and closed by hand.
                    std::erase(open_fds_, fd);
                    ::close(fd);
                    return;
                }
                ++handshakes_;
            }
            {
                Conn conn(fd, ssl);
                handler_(conn);
                // Declared after `conn`, so the lock is released first and `conn` closes the
                // descriptor last. The number is off the list before the system can reuse it, and
                // stop() cannot shut down a stranger's socket.
                std::lock_guard g(lock_);
                std::erase(open_fds_, fd);
            }
        });
    }
}

// Takes a numeric address, a colon meaning IPv6, and returns a connected descriptor that the
// caller must close, or -1.
int connect_loopback(const std::string& address, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
        len = sizeof *a;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies both ways until either side ends or fails, or nothing arrives for 10 seconds. Closing the
// connections is left to their owners.
void relay(Conn& a, Conn& b) {
    char buf[16384];
    for (;;) {
        // poll sees only the socket. Bytes already decrypted or pushed back would sit unnoticed
        // until it fired, so they are looked for first.
        bool a_pending = (a.ssl() && SSL_pending(a.ssl()) > 0) || !a.pushback_.empty();
        bool b_pending = (b.ssl() && SSL_pending(b.ssl()) > 0) || !b.pushback_.empty();
        pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        // When poll is skipped, revents stays zero and a side with nothing pending is not read,
        // which could block.
        if (!a_pending && !b_pending && ::poll(fds, 2, 10000) <= 0) return;
        // A hang-up or error counts as readable, so that the read reports it and ends the relay.
        if (a_pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            long n = a.read(buf, sizeof buf);
            if (n <= 0 || !b.write_all(buf, static_cast<std::size_t>(n))) return;
        }
        if (b_pending || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            long n = b.read(buf, sizeof buf);
            if (n <= 0 || !a.write_all(buf, static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace lumavane::test
