// Sealed messages of 1 KiB and 1 MiB echoed over loopback: the WebSocket carrier beside the
// framed TCP stream, both through the transport stream with a version-0 key. Each peer is a
// small echo server on its own thread that hands back what it gets (the WebSocket one unmasks
// the client's frames and answers with unmasked ones). Bytes per second count the payload one
// way; the goal is WebSocket throughput of at least 0.8 times the framed stream's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zel_common/stream/transport_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace zel_common;

// Measures the round trip of sealed messages through two carriers that share one client path. The
// benchmark body starts an echo peer on its own thread, connects to the peer's port, sets a key
// and then sends one message and waits for its echo in each iteration. The peer works with
// blocking reads and writes built on two helpers that loop over partial transfers, while the
// client runs as a coroutine on an io_context. The two sides share only the socket and the port
// number, which is fixed before the thread starts. The client has to close its connection before
// the peer is destroyed, because the destructor waits for the serving thread.
bool read_all(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        // Zero means the peer closed and a negative value an error. Both give false, so true means
        // that exactly n bytes arrived.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(buf);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the process instead of returning an error.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// One connection on 127.0.0.1, served on a thread until the client goes.
class EchoPeer {
  public:
    explicit EchoPeer(bool websocket) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one, and getsockname reads it back into
        // addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        // The socket already listens here, so a client may connect before the thread reaches
        // accept. The flag is captured by value because the thread outlives the constructor call.
        thread_ = std::thread([this, websocket] {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            // A WebSocket frame goes out as a small header write and then its payload. With
            // Nagle's algorithm on, the later small write could wait for an acknowledgement and
            // distort the timing.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (websocket)
                serve_websocket(fd);
            else
                serve_bytes(fd);
            ::close(fd);
        });
    }
    ~EchoPeer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        // If no client ever connected, the shutdown above wakes accept on Linux. With a client
        // connected, this waits until that connection ends.
        thread_.join();
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    static void serve_bytes(int fd) {
        std::vector<std::uint8_t> buf(1 << 20);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
            if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
    }

    static std::string accept_key(const std::string& key) {
        std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        // SHA-1 gives 20 bytes, which Base64 turns into 28 characters plus a NUL, so 64 bytes are
        // enough. The returned length leaves the NUL out.
        unsigned char digest[20];
        unsigned int digest_len = 0;
        EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha1(), nullptr);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, static_cast<int>(digest_len));
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    static void serve_websocket(int fd) {
        std::string request;
        // The request is read byte by byte so that nothing after the blank line is consumed; those
        // bytes would belong to the first frame.
        char c;
        while (!request.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) request += c;
        auto at = request.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return;
        // 19 is the length of the header name with its colon and space.
        at += 19;
        std::string key = request.substr(at, request.find("\r\n", at) - at);
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_key(key) + "\r\n\r\n";
        if (!write_all(fd, answer.data(), answer.size())) return;
        // Each frame is echoed as it arrives, as the byte echo does: header first, then the
        // payload chunk by chunk, unmasked.
        std::vector<std::uint8_t> chunk(1 << 20);
        for (;;) {
            std::uint8_t head[2];
            if (!read_all(fd, head, 2)) return;
            // The low seven bits hold lengths up to 125; 126 announces two more length bytes and
            // 127 eight, big-endian. For 1024 the extra bytes are 04 00, and the loop gives (4 <<
            // 8) | 0.
            std::uint64_t len = head[1] & 0x7f;
            if (len == 126 || len == 127) {
                std::uint8_t ext[8];
                std::size_t n = len == 126 ? 2 : 8;
                if (!read_all(fd, ext, n)) return;
                len = 0;
                for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
            }
            // An unmasked frame keeps the zero mask, which makes the XOR below a no-op.
            std::uint8_t mask[4] = {};
            if ((head[1] & 0x80) && !read_all(fd, mask, 4)) return;
            if ((head[0] & 0x0f) == 0x8) return;  // close
            // Copying the first byte keeps the FIN bit and opcode, so a fragmented message comes
            // back in the same fragments.
            std::uint8_t out[10] = {head[0]};
            std::size_t out_len = 2;
            if (len < 126) {
                out[1] = static_cast<std::uint8_t>(len);
            } else if (len < 65536) {
                out[1] = 126;
                out[2] = static_cast<std::uint8_t>(len >> 8);
                out[3] = static_cast<std::uint8_t>(len);
                out_len = 4;
            } else {
                // 1 MiB is 0x100000, so the eight bytes are 00 00 00 00 00 10 00 00.
                out[1] = 127;
                for (int i = 0; i < 8; ++i)
                    out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
                out_len = 10;
            }
            if (!write_all(fd, out, out_len)) return;
            // The mask repeated twice lets eight bytes be unmasked at once. If 1029 bytes are
            // done, the phase is 1029 & 3 = 1, and rotating right by 8 bits puts mask[1] first in
            // little-endian memory.
            std::uint64_t mask_word;
            for (int i = 0; i < 8; ++i)
                reinterpret_cast<std::uint8_t*>(&mask_word)[i] = mask[i & 3];
            std::uint64_t done = 0;
            while (done < len) {
                // The request is capped at what remains of this frame, so the next frame's header
                // stays in the socket.
                ssize_t got =
                    ::read(fd, chunk.data(), std::min<std::uint64_t>(len - done, chunk.size()));
                if (got <= 0) return;
                auto n = static_cast<std::size_t>(got);
                // The mask runs on from where the last chunk left it.
                std::uint64_t word = std::rotr(mask_word, static_cast<int>(8 * (done & 3)));
                std::size_t i = 0;
                for (; i + 8 <= n; i += 8) {
                    std::uint64_t v;
                    std::memcpy(&v, chunk.data() + i, 8);
                    v ^= word;
                    std::memcpy(chunk.data() + i, &v, 8);
                }
                // The last seven bytes or fewer take their mask byte from the position in the
                // whole frame, matching the rotated word.
                for (; i < n; ++i) chunk[i] ^= mask[(done + i) & 3];
                if (!write_all(fd, chunk.data(), n)) return;
                done += n;
            }
        }
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The values travel as the benchmark's first argument and are cast back in the body.
enum Carrier { kFramedTcp = 0, kWebSocket = 1 };

asio::awaitable<Result<TransportStream>> open_carrier(Carrier carrier, std::uint16_t port) {
    if (carrier == kWebSocket) {
        auto ws =
            co_await WebSocketTransport::connect("ws://127.0.0.1:" + std::to_string(port), 18000);
        if (!ws) co_return std::move(ws).error();
        co_return TransportStream(std::move(ws.value()));
    }
    auto tcp = co_await open_tcp_direct(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        std::nullopt, 18000);
    if (!tcp) co_return std::move(tcp).error();
    co_return TransportStream(std::move(tcp.value()));
}

void BM_SealedEcho(benchmark::State& state) {
    auto carrier = static_cast<Carrier>(state.range(0));
    const Bytes payload(static_cast<std::size_t>(state.range(1)), 0x5a);
    // Declared before the io_context, so the peer is destroyed after it. The stream lives in the
    // coroutine and is gone once that finishes, which lets the peer's thread end.
    EchoPeer peer(carrier == kWebSocket);
    asio::io_context io;
    std::string failure;
    // The coroutine reads its captures through this closure, so the closure is kept in a named
    // variable that outlives io.run().
    auto body = [&]() -> asio::awaitable<void> {
        auto opened = co_await open_carrier(carrier, peer.port());
        if (!opened) {
            failure = opened.error().full();
            co_return;
        }
        TransportStream& stream = opened.value();
        // The peer never receives the key: it returns the sealed bytes, and the same stream opens
        // what it sealed.
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        (void)stream.set_key(SecretKey(key), true,
                             KeyExchangeParams{Bytes(32, 1), Bytes(32, 2), 0, 0});
        for (auto _ : state) {
            auto sent = co_await stream.send_bytes(payload);
            auto got = co_await stream.next();
            // The optional inside the result is tested before its size is read. Only the length is
            // compared, not the content.
            if (!sent || !got || !got.value() || got.value()->size() != payload.size()) {
                failure = "echo failed";
                co_return;
            }
        }
    };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Returns once the coroutine has finished; an exception from it is rethrown here.
    io.run();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
    state.SetLabel(carrier == kWebSocket ? "WebSocket" : "framed TCP");
}

// Wall-clock time is used because much of each round trip is spent waiting for the peer's thread,
// which the main thread's CPU time would miss.
BENCHMARK(BM_SealedEcho)
    ->ArgNames({"carrier", "bytes"})
    ->Args({kFramedTcp, 1024})
    ->Args({kWebSocket, 1024})
    ->Args({kFramedTcp, 1 << 20})
    ->Args({kWebSocket, 1 << 20})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
