// The HTTP/1.1 exchange on Boost.Beast. This is the only translation unit that includes Beast.
#include <sodium.h>
#include <zstd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "zel_common/deadline.hpp"
#include "zel_common/result.hpp"
#include "zels_http/http_client/connect.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::zels_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using zel_common::ByteStream;
using zel_common::error_code;

std::string HttpError::text() const {
    // A kind without a case of its own falls through to the bare cause.
    switch (kind) {
        case Kind::Builder:
            return fmt::format("builder error for url ({})", url);
        case Kind::Request:
            return fmt::format("error sending request for url ({})", url);
        case Kind::Redirect:
            return fmt::format("error following redirect for url ({})", url);
        case Kind::Body:
            return fmt::format("error reading a body from connection for url ({})", url);
        case Kind::Decode:
            return fmt::format("error decoding response body for url ({})", url);
    }
    return cause;
}

std::string HttpError::detailed() const {
    std::string t = text();
    // On a timeout the cause is only the deadline marker, so a readable phrase takes its place.
    if (timed_out) return t + ": operation timed out";
    if (!cause.empty()) t += ": " + cause;
    return t;
}

namespace detail {
namespace {

HttpError make(HttpError::Kind kind, std::string url, std::string cause) {
    HttpError e;
    e.kind = kind;
    e.url = std::move(url);
    e.cause = std::move(cause);
    // A timeout is recognised by its exact text, so callers must pass kDeadlineElapsed unaltered.
    e.timed_out = e.cause == zel_common::kDeadlineElapsed;
    return e;
}

// Response headers past this size are refused: room for large real headers, no more.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Interim (1xx) answers skipped before the final one, at most.
constexpr int kMaxInterimResponses = 16;
// Raw body bytes taken from the connection per read.
constexpr std::size_t kReadSize = 16384;
// Decoded bytes produced per decoding step: what a small input may expand to at one time.
constexpr std::size_t kDecodeStep = 65536;
// The largest zstd window accepted (8 MiB, what HTTP content coding allows an encoder to use);
// a frame asking more is refused instead of allocating it.
constexpr int kZstdWindowLogMax = 23;

// Decodes a zstd body in bounded steps: compressed input waits here until the decoded bytes
// before it have been handed out.
struct ZstdDecoder {
    ZSTD_DCtx* ctx = nullptr;
    std::string input;
    std::size_t input_pos = 0;
    bool output_full = false;  // the last step filled its room: the decoder may hold more
    bool in_frame = false;     // a frame has begun and not ended

    ZstdDecoder() : ctx(ZSTD_createDCtx()) {
        ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    }
    ~ZstdDecoder() { ZSTD_freeDCtx(ctx); }
    // Copying is ruled out because two owners would free the same context.
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    // Consumed input alone does not mean finished: zstd may still hold decoded bytes after a full
    // step. Without `output_full` the tail of a body could be lost.
    bool has_work() const { return input_pos < input.size() || output_full; }
    void feed(std::string_view raw) {
        // fill feeds only once has_work is false, so the buffer is emptied here and holds a single
        // read of at most 16384 bytes.
        if (input_pos == input.size()) {
            input.clear();
            input_pos = 0;
        }
        input.append(raw);
    }
    // Replaces `out` by at most `room` decoded bytes; fails on corrupt input.
    zel_common::Status step(std::string& out, std::size_t room) {
        out.resize(room);
        ZSTD_outBuffer ob{out.data(), room, 0};
        ZSTD_inBuffer ib{input.data() + input_pos, input.size() - input_pos, 0};
        while (ob.pos < ob.size) {
            std::size_t in_before = ib.pos, out_before = ob.pos;
            // Calling zstd between frames with no input would start waiting for a new frame and
            // return non-zero. `in_frame` would then be set and a complete body taken for a
            // truncated one.
            if (!in_frame && ib.pos == ib.size) break;  // between frames, nothing more to read
            std::size_t r = ZSTD_decompressStream(ctx, &ob, &ib);
            if (ZSTD_isError(r)) {
                out.clear();
                return zel_common::make_error(ZSTD_getErrorName(r));
            }
            // Zero means the frame is fully decoded and flushed; other non-error values mean more
            // is to come.
            in_frame = r != 0;
            if (r == 0 && ib.pos < ib.size)
                ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);       // concatenated frames
            // A call that neither reads nor writes would repeat forever, so the step ends and
            // waits for the next feed.
            if (ib.pos == in_before && ob.pos == out_before) break;  // needs more input
        }
        input_pos += ib.pos;
        // If a frame decodes to exactly 65536 bytes, this is true although nothing is left; the
        // next step produces no bytes and clears it.
        output_full = ob.pos == ob.size;
        out.resize(ob.pos);
        return {};
    }
};

}  // namespace

// State of one response on one connection. start fills in the status, headers and URL, then fill
// brings the body piece by piece into `pending`, where the bytes from `pending_pos` onward are
// still to be handed out.
struct Exchange {
    ByteStream stream;
    // Outlives each parser, since a read may already have taken in bytes of the following message.
    beast::flat_buffer buffer;
    // A Beast parser handles one message; the optional lets next_message build a new one in place.
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::unique_ptr<ZstdDecoder> zstd;
    std::string pending;  // decoded bytes not yet handed out
    std::size_t pending_pos = 0;
    std::size_t max_body = 0;
    // Compressed and decoded sizes are counted apart and each is held to `max_body`, so a small
    // body that expands greatly is stopped too.
    std::size_t raw_total = 0;      // body bytes taken from the connection
    std::size_t decoded_total = 0;  // bytes the decoder produced
    unsigned status = 0;
    std::string reason;
    Headers headers;
    std::string url;
    bool done = false;

    explicit Exchange(std::size_t max_body_bytes) : max_body(max_body_bytes) {
        next_message(false);
    }

    // A fresh parser for the next response on the connection (after an interim one).
    void next_message(bool head) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        // Beast's own default body limit would otherwise apply beside `max_body`.
        parser->body_limit(boost::none);  // counted here, after decoding too
        // A HEAD response may state a Content-Length but has no body; without skip the parser
        // would wait for those bytes.
        if (head) parser->skip(true);
    }

    HttpStatus within_limit(HttpError::Kind kind, std::size_t total) const {
        // A body of exactly `max_body` bytes passes; one byte more fails.
        if (total <= max_body) return {};
        return make(kind, url,
                    fmt::format("the {}response body exceeds the limit of {} bytes",
                                kind == HttpError::Kind::Decode ? "decoded " : "", max_body));
    }

    // Reads the next piece of the body into `pending`.
    asio::awaitable<HttpStatus> fill(std::optional<Clock::time_point> deadline) {
        // Returns at once while unread bytes remain. Otherwise it loops until there is something
        // to hand out or the body is over, because a single read may yield no decoded bytes, such
        // as one that brings only part of a zstd frame.
        while (pending_pos >= pending.size() && !done) {
            pending.clear();
            pending_pos = 0;
            // Waiting input is decoded before more is read, which keeps memory bounded: one read
            // of input and one step of output.
            if (zstd && zstd->has_work()) {
                if (auto stepped = zstd->step(pending, kDecodeStep); !stepped)
                    co_return make(HttpError::Kind::Decode, url, stepped.error().message());
                decoded_total += pending.size();
                if (auto within = within_limit(HttpError::Kind::Decode, decoded_total); !within)
                    co_return within;
                continue;
            }
            // The parser can be done while the decoder still has work, so the end is tested only
            // after the decoder has run dry. A frame still open then means a cut-off body, which
            // is an error and not a short success.
            if (parser->is_done()) {
                if (zstd && zstd->in_frame)
                    co_return make(HttpError::Kind::Decode, url,
                                   "the body ends inside a zstd frame");
                done = true;
                break;
            }
            char raw[kReadSize];
            // buffer_body makes the parser write straight into `raw` and reduce `size` by what it
            // wrote, so both have to be set again before each read.
            parser->get().body().data = raw;
            parser->get().body().size = sizeof raw;
            auto* layer = stream.layer();
            std::optional<zel_common::Watchdog> watchdog;
            if (deadline)
                watchdog.emplace(layer->executor(), *deadline, [layer] { layer->close(); });
            auto [ec, n] = co_await http::async_read(stream, buffer, *parser,
                                                     asio::as_tuple(asio::use_awaitable));
            // Expiry is looked at before `ec`, because the watchdog's close shows up as an
            // ordinary read error.
            bool expired = watchdog && watchdog->expired();
            if (watchdog) watchdog->disarm();
            if (expired) co_return make(HttpError::Kind::Body, url, zel_common::kDeadlineElapsed);
            // need_buffer only says that `raw` is full, which is normal for a long body.
            if (ec && ec != http::error::need_buffer)
                co_return make(HttpError::Kind::Body, url, ec.message());
            // With 12384 of the 16384 bytes left over, 4000 were received.
            std::size_t got = sizeof raw - parser->get().body().size;
            raw_total += got;
            if (auto within = within_limit(HttpError::Kind::Body, raw_total); !within)
                co_return within;
            if (zstd)
                zstd->feed(std::string_view(raw, got));
            else
                pending.append(raw, got);
        }
        co_return HttpStatus{};
    }
};

namespace {

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a signed char can give; hence
    // the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct ParsedUrl {
    Target target;
    std::string origin_form;  // path and query
    std::string host_header;
    std::string absolute;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return std::nullopt;
    std::string scheme = lower(std::string(r->scheme()));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    ParsedUrl p;
    p.target.https = scheme == "https";
    if (r->host_type() == boost::urls::host_type::ipv6)
        p.target.host = std::string(r->encoded_host_address());
    else
        p.target.host = lower(r->host());
    if (p.target.host.empty()) return std::nullopt;
    std::uint16_t def = p.target.https ? 443 : 80;
    p.target.port = def;
    if (r->has_port() && !r->port().empty()) {
        // At most five digits reach stoul, so it cannot overflow before the range test.
        if (r->port().size() > 5 || std::stoul(std::string(r->port())) > 65535) return std::nullopt;
        p.target.port = static_cast<std::uint16_t>(std::stoul(std::string(r->port())));
    }
    p.origin_form = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
    if (r->has_query()) p.origin_form += "?" + std::string(r->encoded_query());
    // Brackets are put back around an IPv6 address for the header and the URL, while `target.host`
    // stays bare for connecting.
    std::string host =
        r->host_type() == boost::urls::host_type::ipv6 ? "[" + p.target.host + "]" : p.target.host;
    p.host_header = p.target.port == def ? host : fmt::format("{}:{}", host, p.target.port);
    p.absolute = fmt::format("{}://{}{}", scheme, p.host_header, p.origin_form);
    return p;
}

std::optional<Clock::time_point> deadline_of(const ClientSettings& s) {
    // Without a timeout the request may take any length of time. Otherwise the moment is fixed
    // once, before the first connection.
    if (!s.timeout) return std::nullopt;
    return Clock::now() + *s.timeout;
}

// One request and its response header, following redirects.
asio::awaitable<HttpResult<std::unique_ptr<Exchange>>> start(
    const ClientSettings& settings, HttpRequest request,
    std::optional<Clock::time_point> deadline) {
    std::string url = request.url;
    // Each hop opens a new stream but keeps the same deadline, so a chain of redirects gets no
    // extra time.
    for (int redirects = 0;; ++redirects) {
        auto parsed = parse_url(url);
        if (!parsed) co_return make(HttpError::Kind::Builder, url, "invalid URL");
        auto opened = co_await open_stream(settings, parsed->target, deadline);
        if (!opened) {
            // Errors from open_stream have neither URL nor timeout flag, so both are added here.
            HttpError e = opened.error();
            e.url = parsed->absolute;
            e.timed_out = e.cause == zel_common::kDeadlineElapsed;
            co_return e;
        }
        auto ex = std::make_unique<Exchange>(settings.max_body_bytes);
        ex->stream = std::move(opened.value().stream);
        ex->url = parsed->absolute;

        http::request<http::string_body> req;
        // The match is on exact upper-case names, and Beast throws when given an unknown verb, so
        // `request.method` has to be a standard name such as GET.
        auto method = http::string_to_verb(request.method);
        req.method(method);
        req.target(opened.value().forward ? parsed->absolute : parsed->origin_form);
        req.version(11);
        req.set(http::field::host, parsed->host_header);
        req.set(http::field::accept, "*/*");
        // Only zstd is offered because it is the only coding the body reader can undo.
        req.set(http::field::accept_encoding, "zstd");
        if (opened.value().forward && settings.proxy && settings.proxy->credentials) {
            // plain http through the proxy carries the credentials on every request
            std::string plain =
                settings.proxy->credentials->username + ":" + settings.proxy->credentials->password;
            // The length from libsodium includes the closing NUL, which the resize below removes
            // so it does not end up in the header. "a:b" needs 5 bytes here and leaves 4
            // characters.
            std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                            '\0');
            sodium_bin2base64(b64.data(), b64.size(),
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              sodium_base64_VARIANT_ORIGINAL);
            b64.resize(std::strlen(b64.c_str()));
            req.set(http::field::proxy_authorization, "Basic " + b64);
            sodium_memzero(plain.data(), plain.size());
            sodium_memzero(b64.data(), b64.size());
        }
        // Set after the defaults, so a caller's Accept or Host replaces the one above; of two
        // entries with the same name the last wins.
        for (auto& [name, value] : request.headers) req.set(name, value);
        // POST and PUT get a Content-Length even when the body is empty; other methods without a
        // body get none.
        if (!request.body.empty() || method == http::verb::post || method == http::verb::put) {
            req.body() = request.body;
            req.prepare_payload();
        }

        auto* layer = ex->stream.layer();
        std::optional<zel_common::Watchdog> watchdog;
        // One watchdog covers the write and all the header reads that follow.
        if (deadline) watchdog.emplace(layer->executor(), *deadline, [layer] { layer->close(); });
        auto [wec, wn] =
            co_await http::async_write(ex->stream, req, asio::as_tuple(asio::use_awaitable));
        error_code rec;
        std::string refused;
        if (!wec) {
            // Interim answers (100 Continue, 103 Early Hints, ...) precede the final one.
            bool head = method == http::verb::head;
            ex->next_message(head);
            // A final status leaves the loop, while a 1xx answer is dropped and the next header
            // read. Counting starts at 0, so sixteen interim answers are skipped and the
            // seventeenth is refused.
            for (int interim = 0;; ++interim) {
                auto [hec, hn] = co_await http::async_read_header(
                    ex->stream, ex->buffer, *ex->parser, asio::as_tuple(asio::use_awaitable));
                rec = hec;
                if (rec) break;
                unsigned code = ex->parser->get().result_int();
                if (code < 100 || code > 199) break;
                // After a 101 the connection no longer speaks HTTP/1.1, so no final answer can be
                // expected.
                if (code == 101) {
                    refused = "unexpected switch of protocols (101)";
                    break;
                }
                if (interim == kMaxInterimResponses) {
                    refused = fmt::format("more than {} interim responses", kMaxInterimResponses);
                    break;
                }
                ex->next_message(head);
            }
        }
        bool expired = watchdog && watchdog->expired();
        if (watchdog) watchdog->disarm();
        // The order of these tests matters: an expired watchdog also leaves an error in `wec` or
        // `rec`, which would hide the timeout.
        if (expired)
            co_return make(HttpError::Kind::Request, ex->url, zel_common::kDeadlineElapsed);
        if (wec) co_return make(HttpError::Kind::Request, ex->url, wec.message());
        if (rec) co_return make(HttpError::Kind::Request, ex->url, rec.message());
        if (!refused.empty()) co_return make(HttpError::Kind::Request, ex->url, refused);

        auto& res = ex->parser->get();
        ex->status = res.result_int();
        ex->reason = std::string(res.reason());
        for (const auto& f : res)
            ex->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

        bool redirect = ex->status == 301 || ex->status == 302 || ex->status == 303 ||
                        ex->status == 307 || ex->status == 308;
        auto location = res.find(http::field::location);
        // A redirect status without a Location is returned to the caller as the final answer.
        if (redirect && location != res.end()) {
            // `redirects` counts those already followed: with a maximum of 0 the first is refused,
            // with 3 the fourth.
            if (redirects >= settings.max_redirects)
                co_return make(HttpError::Kind::Redirect, ex->url, "too many redirects");
            auto base = boost::urls::parse_uri(ex->url);
            auto ref = boost::urls::parse_uri_reference(location->value());
            if (!base || !ref)
                co_return make(HttpError::Kind::Redirect, ex->url, "invalid location");
            boost::urls::url next;
            if (auto rr = boost::urls::resolve(*base, *ref, next); !rr)
                co_return make(HttpError::Kind::Redirect, ex->url, "invalid location");
            // Parsing the result here also refuses schemes other than http and https before
            // anything is opened.
            auto next_parsed = parse_url(std::string(next.buffer()));
            if (!next_parsed)
                co_return make(HttpError::Kind::Redirect, ex->url, "invalid location");
            if (settings.https_only_redirects && !next_parsed->target.https)
                co_return make(
                    HttpError::Kind::Redirect, ex->url,
                    "redirect to a non-HTTPS URL refused: " + std::string(next.buffer()));
            // Credentials go only to the origin they were given for: the same scheme, host and
            // port.
            const Target& from = parsed->target;
            const Target& to = next_parsed->target;
            if (to.https != from.https || to.host != from.host || to.port != from.port) {
                // The headers are removed from the request itself, so they stay gone on later
                // hops, even on one that leads back to the first origin.
                std::erase_if(request.headers, [](const auto& h) {
                    auto n = lower(h.first);
                    return n == "authorization" || n == "cookie" || n == "proxy-authorization";
                });
            }
            // 303 turns everything but HEAD into GET, and 301 and 302 do so for POST only. A PUT
            // answered by 302, and any method answered by 307 or 308, is repeated with its body.
            if ((ex->status == 303 && method != http::verb::head) ||
                ((ex->status == 301 || ex->status == 302) && method == http::verb::post)) {
                request.method = "GET";
                request.body.clear();
            }
            url = std::string(next.buffer());
            // `ex` is destroyed here, so the redirect's own body is never read.
            continue;
        }
        // A HEAD answer may name zstd without having a body, so it gets no decoder and is marked
        // done; fill then returns without reading.
        auto encoding = res.find(http::field::content_encoding);
        if (encoding != res.end() && lower(std::string(encoding->value())) == "zstd" &&
            method != http::verb::head)
            ex->zstd = std::make_unique<ZstdDecoder>();
        if (method == http::verb::head) ex->done = true;
        co_return std::move(ex);
    }
}

}  // namespace

struct BlockingContext {
    asio::io_context io;

    // Runs one coroutine to its end on the calling thread and returns its value. The optional lets
    // T be a type without a default constructor.
    template <class T>
    T run(asio::awaitable<T> op) {
        std::optional<T> out;
        std::exception_ptr failure;
        // No captures: the operation is moved into the coroutine's frame as a parameter, and `out`
        // refers to a local that lives until io.run() returns.
        auto body = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
            out.emplace(co_await std::move(op));
        };
        asio::co_spawn(io, body(std::move(op), out), [&](std::exception_ptr e) { failure = e; });
        // An io_context that has run out of work stays stopped; without restart the second call
        // would return at once and leave `out` empty. restart must not be called while another run
        // is in progress, so a client and its responses have to take turns.
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
};

}  // namespace detail

AsyncHttpClient::AsyncHttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

asio::awaitable<HttpResult<HttpResponse>> AsyncHttpClient::execute(HttpRequest request) const {
    // Here one deadline spans the connection, any redirects and the whole body.
    auto deadline = detail::deadline_of(settings_);
    auto started = co_await detail::start(settings_, std::move(request), deadline);
    if (!started) co_return started.error();
    auto& ex = *started.value();
    HttpResponse response;
    response.status = ex.status;
    response.reason = ex.reason;
    response.headers = ex.headers;
    response.url = ex.url;
    for (;;) {
        if (auto filled = co_await ex.fill(deadline); !filled) co_return filled.error();
        // Both conditions are needed: `done` may be set while decoded bytes are still waiting in
        // `pending`.
        if (ex.done && ex.pending_pos >= ex.pending.size()) break;
        response.body.append(ex.pending, ex.pending_pos);
        ex.pending_pos = ex.pending.size();
    }
    co_return response;
}

BlockingResponse::BlockingResponse(std::shared_ptr<detail::BlockingContext> ctx,
                                   std::unique_ptr<detail::Exchange> ex,
                                   std::optional<std::chrono::milliseconds> timeout)
    : ctx_(std::move(ctx)), ex_(std::move(ex)), timeout_(timeout) {}
BlockingResponse::BlockingResponse(BlockingResponse&&) noexcept = default;
BlockingResponse& BlockingResponse::operator=(BlockingResponse&&) noexcept = default;
BlockingResponse::~BlockingResponse() = default;

unsigned BlockingResponse::status() const {
    return ex_->status;
}
const std::string& BlockingResponse::reason() const {
    return ex_->reason;
}
const Headers& BlockingResponse::headers() const {
    return ex_->headers;
}
const std::string& BlockingResponse::url() const {
    return ex_->url;
}

// Returns 0 at the end of the body but also for an empty `out`, so a caller looking for the end
// must pass room for at least one byte.
HttpResult<std::size_t> BlockingResponse::read(std::span<char> out,
                                               std::optional<Clock::time_point> deadline) {
    if (out.empty()) return std::size_t(0);
    if (ex_->pending_pos >= ex_->pending.size() && !ex_->done) {
        // The timeout starts anew each time more body is needed, so it limits waiting and not the
        // whole download. The earlier moment wins: with a 30-second timeout and a deadline 10
        // seconds away, the deadline holds.
        if (timeout_ && (!deadline || Clock::now() + *timeout_ < *deadline))
            deadline = Clock::now() + *timeout_;
        auto filled = ctx_->run(ex_->fill(deadline));
        if (!filled) return filled.error();
    }
    // Hands out at most what is already decoded: with 65536 bytes pending and an `out` of 8192,
    // eight calls are served before the connection is needed again.
    std::size_t n = std::min(out.size(), ex_->pending.size() - ex_->pending_pos);
    std::memcpy(out.data(), ex_->pending.data() + ex_->pending_pos, n);
    ex_->pending_pos += n;
    return n;
}

// Memory stays bounded because fill refuses bodies beyond the client's limit. After an error, the
// part already read is discarded.
HttpResult<std::string> BlockingResponse::read_all() {
    std::string body;
    char buf[8192];
    for (;;) {
        auto n = read(buf);
        if (!n) return n.error();
        if (n.value() == 0) return body;
        body.append(buf, n.value());
    }
}

BlockingHttpClient::BlockingHttpClient(ClientSettings settings)
    : settings_(std::move(settings)), ctx_(std::make_shared<detail::BlockingContext>()) {}

HttpResult<BlockingResponse> BlockingHttpClient::send(HttpRequest request) const {
    auto deadline = detail::deadline_of(settings_);
    auto started = ctx_->run(detail::start(settings_, std::move(request), deadline));
    if (!started) return started.error();
    // Only the header has been read by now. The response shares ownership of the context, so its
    // body can still be read after the client is gone.
    return BlockingResponse(ctx_, std::move(started.value()), settings_.timeout);
}

}  // namespace lumavane::zels_http
