// Opening a WebSocket transport: the chain of handshake attempts over the TLS kinds, learned
// and remembered per host in the TLS kind cache.
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "os/error.hpp"
#include "websocket/message_stream.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/socket_client/name_lookup.hpp"
#include "zel_common/tls/builtin_tls.hpp"
#include "zel_common/tls/platform_tls.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tls::TlsType;
using websocket::kTarget;
using websocket::MessageStream;

// What a "ws://" or "wss://" URL asks for.
struct Endpoint {
    bool secure = false;
    std::string host;  // for the look-up and the TLS server name; IPv6 without brackets
    std::uint16_t port = 0;
    std::string authority;  // the Host header: host and port as written, no user information
    std::string target;     // path and query
};

Result<Endpoint> parse_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return make_error(fmt::format("URL error: {}", parsed.error().message()));
    const auto& u = *parsed;
    Endpoint e;
    if (u.scheme() == "wss")
        e.secure = true;
    else if (u.scheme() != "ws")
        return make_error("URL error: URL scheme not supported");
    if (!u.has_authority() || u.encoded_host().empty())
        return make_error("URL error: no host name in the URL");
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            e.host = u.host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::name:
            e.host = u.host();
            break;
        default:
            // Any other host form, such as an IPvFuture literal, has neither a name to look up nor
            // an address to connect to.
            return make_error("URL error: unsupported host");
    }
    e.port = e.secure ? 443 : 80;
    if (u.has_port() && !u.port().empty()) {
        auto text = u.port();
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The end pointer check refuses trailing characters. 70000 parses but fails the range
        // check, and a number too large for unsigned already fails in from_chars.
        if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535)
            return make_error("URL error: invalid port");
        e.port = static_cast<std::uint16_t>(value);
    }
    e.authority = u.encoded_host_and_port();
    e.target = u.encoded_path();
    if (e.target.empty()) e.target = "/";
    if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
    return e;
}

// A failure of the WebSocket client in one attempt: the fallback rules apply to it.
struct ClientError {
    const char* kind;  // "Io", "Tls", "Http" or "Protocol", for the debug form
    std::string text;
    std::optional<unsigned> http_status;

    std::string debug() const { return fmt::format("{}({:?})", kind, text); }
    bool redirected() const { return http_status && *http_status >= 300 && *http_status < 400; }
};

struct Connection {
    std::unique_ptr<MessageStream> stream;
    // Starts as an error only because a Result has no empty state; secure_and_open fills in the
    // real answer.
    Result<tcp::endpoint> peer = make_error("");
};

// Why an attempt did not connect: a client failure, which the fallback rules apply to, or an
// error that ends the chain (the deadline, a URL that makes no request, a platform TLS client
// that cannot be set up).
using AttemptFailure = std::variant<ClientError, Error>;

// One attempt ends connected or with its failure.
template <class T>
using AttemptResult = base::Expected<T, AttemptFailure>;
using AttemptOutcome = AttemptResult<Connection>;

// Which alternative of the variant is filled decides what follows: a ClientError from here may
// lead to another attempt, while an Error from fatal() stops the chain.
AttemptFailure failed(const char* kind, std::string text) {
    return ClientError{kind, std::move(text), std::nullopt};
}
AttemptFailure fatal(Error e) {
    return e;
}

// One step of the fallback chain. Besides what to try now, it carries what the cache said at the
// start, because later steps depend on that and not only on the step before.
struct Attempt {
    std::string url;
    std::uint64_t timeout_ms = 0;
    TlsType kind = TlsType::BuiltinTls;
    std::optional<bool> accept_invalid;  // none: undecided, which connects as no
    // The answer known before the first attempt. The move to the platform TLS starts from it
    // again, not from the value the built-in attempts ended with.
    std::optional<bool> initial_accept_invalid;
    bool kind_cached = false;
};

std::uint64_t remaining_ms(Clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left still counts as 1 and the result is 0 only once the deadline
    // is reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<std::uint64_t>(left);
}

// A TCP connection to the first address of the host that takes one, or why none did. Nagle's
// algorithm stays at the system's default.
asio::awaitable<AttemptResult<tcp::socket>> connect_tcp(const Endpoint& e,
                                                        Clock::time_point deadline) {
    Addresses addresses;
    error_code ec;
    // An address written in the URL needs no look-up; only when this parse fails is the host
    // treated as a name.
    auto literal = asio::ip::make_address(e.host, ec);
    if (!ec) {
        addresses.emplace_back(literal, e.port);
    } else {
        auto looked_up = co_await lookup_host(e.host, e.port, deadline);
        if (!looked_up) {
            std::string why = looked_up.error().full();
            // The deadline is told from other failures by its text alone, here and after each
            // connect below. If that text were wrapped or reworded on the way, a timeout would
            // turn into an "Io" failure and start the fallback attempts.
            if (why == kDeadlineElapsed) co_return fatal(make_error(kDeadlineElapsed));
            co_return failed("Io", why);
        }
        addresses = std::move(looked_up.value());
    }
    std::string last = "no address to connect to";
    for (const auto& remote : addresses) {
        // The local address must be of the same family as the remote one; port 0 lets the system
        // choose the port.
        tcp::endpoint bind(remote.address().is_v4()
                               ? asio::ip::address(asio::ip::address_v4::any())
                               : asio::ip::address(asio::ip::address_v6::any()),
                           0);
        // The addresses share one deadline: each gets only the time the earlier ones left over,
        // and a slow first address can use it all up.
        auto socket = co_await proxy::connect_with_timeout(bind, remote, remaining_ms(deadline));
        if (socket) {
            socket.value().set_option(tcp::no_delay(false), ec);
            co_return std::move(socket.value());
        }
        last = socket.error().full();
        if (last == kDeadlineElapsed) co_return fatal(make_error(kDeadlineElapsed));
    }
    co_return failed("Io", last);
}

Result<tcp::endpoint> peer_address(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // Asks the socket itself, since the connect loop does not tell which of the addresses was
    // taken. The endpoint is filled as raw bytes and then told its real length, which differs
    // between IPv4 and IPv6.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return make_error(os::error_message(errno));
    tcp::endpoint peer;
    std::memcpy(peer.data(), &storage, length);
    peer.resize(length);
    return peer;
}

enum class Security { Clear, Builtin, Platform };

// `transport` inside the attempt's TLS.
asio::awaitable<AttemptOutcome> secure_and_open(ByteStream transport, const Endpoint& e,
                                                Security security, bool accept_invalid,
                                                const std::optional<tls::TlsClientConfig>& config,
                                                int fd) {
    if (security == Security::Platform) {
        auto outcome =
            co_await tls::platform_tls_connect(std::move(transport), e.host, accept_invalid);
        // A platform client that cannot be set up ends the chain, whereas a failed TLS handshake
        // is a client failure that the fallback rules may answer with another attempt.
        if (!outcome && outcome.error().setup_failed)
            co_return fatal(make_error(outcome.error().code.message()));
        if (!outcome) co_return failed("Tls", outcome.error().code.message());
        transport = std::move(*outcome);
    } else if (security == Security::Builtin) {
        // config must be set here. run_attempt keeps to this by choosing Builtin only after it has
        // filled config.
        auto r = co_await tls::builtin_tls_connect(std::move(transport), e.host, *config);
        if (!r) co_return failed("Tls", r.error().full());
        transport = std::move(r.value());
    }
    // TLS was given the bare host name, while the Host header takes the authority with the port as
    // written in the URL.
    auto opened = co_await websocket::client_handshake(std::move(transport), e.authority, e.target);
    if (!opened) {
        const websocket::HandshakeError& why = opened.error();
        co_return AttemptFailure(
            ClientError{why.http_status ? "Http" : "Protocol", why.text, why.http_status});
    }
    // A failed address query does not fail the attempt: it travels in the Connection, and
    // WebSocketTransport::connect deals with it.
    co_return Connection{std::move(*opened), peer_address(fd)};
}

asio::awaitable<AttemptOutcome> run_attempt(const Attempt& a) {
    // The time limit is per attempt, not for the chain: with 10000 ms, a second attempt after a
    // failure at 3 s again has the full 10 s.
    auto deadline = deadline_after(a.timeout_ms);
    auto endpoint = parse_url(a.url);
    if (!endpoint) co_return fatal(std::move(endpoint).error());
    const Endpoint& e = endpoint.value();

    // An undecided value compares unequal to true and so counts as no. Testing the optional itself
    // would take a stored false for a yes.
    bool accept_invalid = a.accept_invalid == true;
    Security security = Security::Clear;
    std::optional<tls::TlsClientConfig> config;
    if (a.kind == TlsType::Plain) {
        // Not fatal, but still the last attempt, because no fallback rule applies to Plain.
        if (e.secure) co_return failed("Tls", "TLS is not enabled for this connection");
    } else if (a.kind == TlsType::PlatformTls) {
        if (e.secure) security = Security::Platform;
    } else {
        auto built = tls::tls_client_config(accept_invalid);
        if (built) {
            config.emplace(std::move(built.value()));
            if (e.secure) security = Security::Builtin;
        } else {
            ZLOG_WARN(kTarget, "Failed to get client config: {}, fallback to default connector",
                      built.error().full());
            // The client's default: the platform TLS with full certificate checks.
            if (e.secure) security = Security::Platform;
            accept_invalid = false;
        }
    }

    auto tcp = co_await connect_tcp(e, deadline);
    if (!tcp) co_return std::move(tcp).error();
    // Read before the move on the next line, after which the socket object no longer holds the
    // descriptor.
    int fd = tcp->native_handle();
    ByteStream transport = ByteStream::from_tcp(std::move(*tcp));

    // One deadline covers the whole attempt: past it the socket under every layer is closed.
    ByteStreamImpl* lowest = transport.layer();
    Watchdog watchdog(lowest->executor(), deadline, [lowest] { lowest->close(); });
    auto outcome =
        co_await secure_and_open(std::move(transport), e, security, accept_invalid, config, fd);
    // Read before disarming and checked before the outcome is used. A connection that opened just
    // as time ran out is dropped as well, since its socket may already be closed, and the error is
    // fatal so that a timeout starts no further attempt.
    bool expired = watchdog.expired();
    watchdog.disarm();
    if (expired) {
        if (outcome) outcome->stream->close();
        co_return fatal(make_error(kDeadlineElapsed));
    }
    co_return outcome;
}

Attempt next_attempt(const Attempt& a, TlsType kind, std::optional<bool> accept_invalid) {
    Attempt next = a;
    next.kind = kind;
    next.accept_invalid = accept_invalid;
    return next;
}

// One attempt, and the attempt that follows it when the fallback rules allow one.
asio::awaitable<Result<Connection>> websocket_client_handshake(Attempt a) {
    // With nothing cached and a client failure each time, four attempts run: BuiltinTls undecided,
    // BuiltinTls accepting, PlatformTls undecided, PlatformTls accepting. Each step waits for the
    // one after it, so the last result goes back unchanged through all of them.
    auto outcome = co_await run_attempt(a);
    if (outcome) {
        // Stored only after the WebSocket handshake succeeded, so a failed attempt leaves the
        // cache as it was. An undecided value is stored as false.
        tls::upsert_tls_cache(a.url, a.kind, a.accept_invalid == true);
        co_return std::move(*outcome);
    }
    // Fatal errors return here, before any fallback rule and without a log line.
    if (auto* ended = std::get_if<Error>(&outcome.error())) co_return *ended;
    const ClientError& e = std::get<ClientError>(outcome.error());
    // Only an undecided attempt is repeated. The repeat has a value, so this branch runs at most
    // once for each TLS kind.
    if (a.kind != TlsType::Plain && !a.accept_invalid.has_value()) {
        ZLOG_WARN(kTarget,
                  "WebSocket connection over {} failed, retrying with invalid certificates "
                  "accepted: {}, {}",
                  tls::tls_type_name(a.kind), a.url, e.debug());
        co_return co_await websocket_client_handshake(next_attempt(a, a.kind, true));
    }
    // A kind taken from the cache is not swapped for another: if BuiltinTls is remembered for this
    // URL and fails, the chain ends with its error.
    if (a.kind == TlsType::BuiltinTls && !a.kind_cached) {
        ZLOG_WARN(
            kTarget,
            "WebSocket connection over BuiltinTls failed, falling back to PlatformTls: {}, {}",
            a.url, e.debug());
        co_return co_await websocket_client_handshake(
            next_attempt(a, TlsType::PlatformTls, a.initial_accept_invalid));
    }
    ZLOG_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}",
               tls::tls_type_name(a.kind), a.url, e.debug());
    // A 3xx answer gets its own text because redirects are not followed; any other status falls
    // through to the general message.
    if (e.redirected())
        co_return make_error(fmt::format(
            "WebSocket connection failed ({}). The server may not support WebSocket.", e.text));
    co_return make_error(fmt::format("WebSocket error: {}", e.text));
}

}  // namespace

asio::awaitable<Result<WebSocketTransport>> WebSocketTransport::connect(std::string url,
                                                                        std::uint64_t timeout_ms) {
    Attempt first;
    auto kind = tls::cached_tls_kind(url);
    first.kind = kind.value_or(TlsType::BuiltinTls);
    // Kept apart from the kind, as a remembered BuiltinTls and the default BuiltinTls look the
    // same but follow different fallback rules.
    first.kind_cached = kind.has_value();
    first.accept_invalid = tls::cached_tls_accept_invalid(url);
    first.initial_accept_invalid = first.accept_invalid;
    first.timeout_ms = timeout_ms;
    // Moved last, because both cache look-ups above still need the URL.
    first.url = std::move(url);
    auto connected = co_await websocket_client_handshake(std::move(first));
    if (!connected) co_return std::move(connected).error();
    // The transport needs a peer address, so an open connection without one is closed and reported
    // as an error. The cache entry written by the successful attempt stays.
    if (!connected->peer) {
        connected->stream->close();
        co_return std::move(connected->peer).error();
    }
    co_return WebSocketTransport(std::move(connected->stream), connected->peer.value(), timeout_ms);
}

}  // namespace zel_common
