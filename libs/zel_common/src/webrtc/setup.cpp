// Session set-up: offer or answer from the target alone, reuse of a cached session, the
// stack's settings, the handlers, the negotiation and the hand-off.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "webrtc/callbacks.hpp"
#include "webrtc/runtime.hpp"
#include "webrtc/sessions.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"
#include "zel_common/webrtc/endpoint.hpp"

namespace zel_common::webrtc {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kUdpBudget = 1024;
constexpr int kBindingRequestLimit = 74;

// Runs a stack operation whose completion callback may come on any thread, and resumes on this
// coroutine's executor with its result.
template <class T, class Start>
asio::awaitable<T> from_stack(Start start) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start = std::move(start), ex](auto handler) mutable {
            using Handler = decltype(handler);
            // The completion handler can only be moved, while a callback that the stack stores may
            // have to be copyable; the shared pointer allows that. The handler is used up by its
            // call, so start must report exactly one result.
            auto h = std::make_shared<Handler>(std::move(handler));
            start([h, ex](T value) {
                // Posting the handler instead of calling it keeps the coroutine from resuming on
                // the stack's thread, inside the stack's own call.
                asio::post(ex, [h, value = std::move(value)]() mutable {
                    std::move (*h)(std::move(value));
                });
            });
        },
        asio::use_awaitable);
}

// The role is part of the key, so an offerer and an answerer in one process that share an offer's
// fingerprint get entries of their own.
std::string session_key(bool offering, const std::string& fingerprint) {
    return std::string(offering ? "offer" : "answer") + ":" + fingerprint;
}

struct Made {
    std::shared_ptr<Session> session;
    HandlerContext context;
};

// Step from the peer connection on: an error closes the peer connection first.
asio::awaitable<Result<SetupHandoff>> fail_with_close(std::shared_ptr<stack::PeerConnection> peer,
                                                      Error error) {
    (void)peer->close();
    co_return std::move(error);
}

}  // namespace

// Looks at session level first, then in the application sections, and returns the text after the
// first colon as it stands: "a=fingerprint:sha-256 AB:CD" gives "sha-256 AB:CD". Fingerprints in
// other media sections are passed over. Nothing is normalised, so two spellings of one fingerprint
// make two cache keys.
Result<std::string> sdp_fingerprint(const std::string& sdp) {
    if (auto parsed = stack::parse_sdp(sdp); !parsed) return std::move(parsed).error();
    // The stack's parser does not keep attribute order: the raw lines are read.
    std::string_view text = sdp;
    // A fingerprint attribute without a value ends the search of its level: session_searched for
    // the session part, media_done for the current media section. media_done starts afresh at
    // every "m=" line, so a later application section can still supply the value.
    bool session_level = true, session_searched = false, application = false, media_done = false;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        // SDP lines normally end in CRLF; a carriage return left on would become part of the
        // fingerprint and so of the cache key.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("m=")) {
            session_level = false;
            // In "m=application 9 ..." the space is at 13, so 11 characters are taken. With no
            // space the count is huge and substr stops at the line's end.
            std::string_view media = line.substr(2, line.find(' ') - 2);
            application = media == "application";
            media_done = false;
            continue;
        }
        if (!line.starts_with("a=")) continue;
        std::string_view attribute = line.substr(2);
        auto colon = attribute.find(':');
        if (attribute.substr(0, colon) != "fingerprint") continue;
        if (session_level) {
            if (session_searched) continue;
            if (colon != std::string_view::npos) return std::string(attribute.substr(colon + 1));
            session_searched = true;
        } else if (application && !media_done) {
            if (colon != std::string_view::npos) return std::string(attribute.substr(colon + 1));
            media_done = true;
        }
    }
    return make_error("SDP fingerprint attribute not found");
}

// Needs webrtc_io_runtime to give a run time, which connect checks first. It decodes the target,
// tries the cache, creates the peer connection, negotiates, fills the session and stores it in the
// table. Errors after the peer connection exists go through fail_with_close. A returned hand-off
// is already counted in unclaimed_handoffs.
asio::awaitable<Result<SetupHandoff>> webrtc_setup_task(std::string endpoint,
                                                        std::uint64_t timeout_ms, bool relay_only) {
    Runtime& runtime = *webrtc_io_runtime();
    ZLOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());

    // The side follows from the target: a peer's offer is answered, nothing makes an offer.
    std::optional<SessionDescription> remote;
    std::string fingerprint;
    if (!endpoint.empty()) {
        auto decoded = decode_webrtc_endpoint(endpoint);
        if (!decoded) co_return decoded.error().to_error();
        // A target that decodes to nothing leaves remote unset and so leads to an offer, like an
        // empty target.
        if (!decoded->empty()) {
            auto read = read_session_description(*decoded);
            if (!read) co_return std::move(read).error();
            auto f = sdp_fingerprint(read->sdp);
            if (!f) co_return std::move(f).error();
            fingerprint = std::move(f.value());
            remote = std::move(read.value());
        }
    }
    const bool offering = !remote;

    // Only an answer can be looked up this early: its key comes from the peer's offer, while an
    // offerer learns its own fingerprint after create_offer.
    if (!offering && !fingerprint.empty()) {
        std::optional<WebRtcTransport> cached;
        std::optional<bool> ignored;  // the relay-only value of an entry not used
        // The usability check, the count and the clone happen under one hold of the table lock, so
        // no other holder of that lock finds the session chosen but its hand-off uncounted.
        WEBRTC_SESSIONS.write([&](SessionTable& table) {
            auto it = table.find(session_key(false, fingerprint));
            if (it == table.end()) return;
            if (usable_session(it->second, relay_only)) {
                WebRtcAccess::session(it->second).claim->unclaimed_handoffs.fetch_add(1);
                cached = it->second.clone();
            } else {
                ignored = it->second.relay_only();
            }
        });
        if (cached) {
            ZLOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
            co_return SetupHandoff(std::move(*cached));
        }
        if (ignored)
            ZLOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                       *ignored, relay_only);
    }

    // A process-wide switch, written again by each set-up that gets past the cache. Any value
    // other than exactly "Y" turns congestion control off.
    stack::WEBRTC_CONGESTION_CONTROL_OFF.store(
        config::Config::option("allow-webrtc-congestion-control") != "Y");

    stack::PeerConfig peer_config;
    peer_config.ice_servers = build_ice_servers(config::Config::option("ice-servers"));
    peer_config.relay_only = relay_only;
    if (!endpoint.empty()) peer_config.binding_request_limit = kBindingRequestLimit;

    auto session = std::make_shared<Session>();
    session->channel_state = std::make_shared<StateWatch>(ChannelState{}, runtime.executor());
    session->local_candidates = std::make_shared<CandidateQueue>();
    session->data_channel = std::make_shared<DataChannelSlot>();
    session->peer_disconnected = std::make_shared<std::atomic<bool>>(false);
    // The strand keeps work sent through it in sequence although two workers run. The peer cell
    // starts empty because the handlers are made before the peer connection exists; copies of the
    // context share the cell, and its weak pointer does not keep the peer connection alive.
    HandlerContext context{asio::make_strand(runtime.executor()), session->data_channel,
                           session->channel_state, session->peer_disconnected,
                           std::make_shared<std::weak_ptr<stack::PeerConnection>>()};

    // Every handler is registered before the negotiation starts.
    stack::PeerEvents events;
    events.on_ice_candidate = on_ice_candidate(context.strand, session->local_candidates);
    if (!offering) events.on_data_channel = on_data_channel(context);
    events.on_state = on_peer_connection_state(context);
    auto made = runtime.factory().create_peer_connection(peer_config, std::move(events));
    if (!made) co_return std::move(made).error();
    std::shared_ptr<stack::PeerConnection> peer = std::move(made.value());
    *context.peer = peer;

    if (offering) {
        // The channel has to exist before create_offer, or the offer would have no application
        // section to negotiate.
        auto channel = peer->create_data_channel("bootstrap");
        if (!channel) co_return co_await fail_with_close(peer, std::move(channel).error());
        channel.value()->on_open(on_bootstrap_open(session->channel_state));
        session->data_channel->channel = std::move(channel.value());
    } else {
        // Fills the slot before the remote description is applied, so a reader finds a channel
        // object there until the peer's own arrives.
        session->data_channel->channel = stack::placeholder_channel();
    }

    std::string local_endpoint;
    if (offering) {
        // The lambda captures by reference, which works because the locals stay in this
        // coroutine's frame while it is suspended.
        auto offer = co_await from_stack<Result<SessionDescription>>(
            [&](auto done) { peer->create_offer(std::move(done)); });
        if (!offer) co_return co_await fail_with_close(peer, std::move(offer).error());
        auto text = encode_webrtc_endpoint(*offer, relay_only);
        if (!text) co_return co_await fail_with_close(peer, std::move(text).error());
        local_endpoint = std::move(text.value());
        auto set = co_await from_stack<Status>(
            [&](auto done) { peer->set_local_description(*offer, std::move(done)); });
        if (!set) co_return co_await fail_with_close(peer, std::move(set).error());
        ZLOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)",
                   offer->sdp.size(), local_endpoint.size());
        auto f = sdp_fingerprint(offer->sdp);
        if (!f) co_return co_await fail_with_close(peer, std::move(f).error());
        // The offerer's own fingerprint becomes the key here; the answering side keeps the one
        // read from the peer's offer.
        fingerprint = std::move(f.value());
        ZLOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", fingerprint);
    } else {
        // An answer can only be created once the remote offer is applied, so this step cannot move
        // below create_answer.
        auto set_remote = co_await from_stack<Status>(
            [&](auto done) { peer->set_remote_description(*remote, std::move(done)); });
        if (!set_remote) co_return co_await fail_with_close(peer, std::move(set_remote).error());
        auto answer = co_await from_stack<Result<SessionDescription>>(
            [&](auto done) { peer->create_answer(std::move(done)); });
        if (!answer) co_return co_await fail_with_close(peer, std::move(answer).error());
        auto text = encode_webrtc_endpoint(*answer, relay_only);
        if (!text) co_return co_await fail_with_close(peer, std::move(text).error());
        local_endpoint = std::move(text.value());
        auto set = co_await from_stack<Status>(
            [&](auto done) { peer->set_local_description(*answer, std::move(done)); });
        if (!set) co_return co_await fail_with_close(peer, std::move(set).error());
        ZLOG_DEBUG(kLogTarget,
                   "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
                   remote->sdp.size(), local_endpoint.size());
        ZLOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", fingerprint);
    }
    if (local_endpoint.size() > kUdpBudget)
        ZLOG_WARN(kLogTarget,
                  "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over "
                  "UDP may never receive it",
                  local_endpoint.size(), kUdpBudget);

    // The remaining fields are filled before the table makes the session visible to other set-ups.
    // The handlers were given shared pieces, not the session, so they do not meet it half filled.
    session->session_fingerprint = fingerprint;
    session->peer_connection = peer;
    session->send_gate = std::make_shared<detail::Semaphore>(runtime.executor(), 1);
    session->recv_lock = std::make_shared<detail::Semaphore>(runtime.executor(), 1);
    session->claim = std::make_shared<PeerClaim>();
    session->local_endpoint = std::move(local_endpoint);
    // Made without ownership, and so stored; connect later marks the record it returns to its
    // caller as the owner.
    WebRtcTransport record = WebRtcAccess::make(session, timeout_ms, relay_only, false);

    // The first usable session stored under the key wins; a later set-up hands that one out.
    const std::string key = session_key(offering, fingerprint);
    // Another set-up for the same offer may have stored its session while this one was suspended
    // in the negotiation, so the table is checked a second time.
    std::optional<WebRtcTransport> winner;
    std::optional<WebRtcTransport> replaced;
    WEBRTC_SESSIONS.write([&](SessionTable& table) {
        auto it = table.find(key);
        if (it != table.end() && usable_session(it->second, relay_only)) {
            WebRtcAccess::session(it->second).claim->unclaimed_handoffs.fetch_add(1);
            winner = it->second.clone();
            return;
        }
        if (it != table.end()) {
            // Moved out so that the old record is destroyed after the lock is released, when
            // replaced goes out of scope.
            replaced = std::move(it->second);
            it->second = record.clone();
        } else {
            table.emplace(key, record.clone());
        }
        // Counts the hand-off returned below. Doing it under the lock means that nobody finds the
        // new entry in the table with a count of zero before it is handed out.
        session->claim->unclaimed_handoffs.store(1);
    });
    // The session built here never entered the table. The caller gets the stored one instead,
    // whose hand-off was counted under the lock above.
    if (winner) {
        spawn_on_webrtc_runtime(peer);
        co_return SetupHandoff(std::move(*winner));
    }
    co_return SetupHandoff(std::move(record));
}

}  // namespace zel_common::webrtc

namespace zel_common {

// Starts webrtc_setup_task on the run time, waits for its outcome on the caller's executor and
// turns the hand-off into a claimed, owning record.
boost::asio::awaitable<Result<WebRtcTransport>> WebRtcTransport::connect(std::string endpoint,
                                                                         std::uint64_t timeout_ms,
                                                                         bool relay_only) {
    namespace asio = boost::asio;
    using namespace webrtc;
    Runtime* runtime = webrtc_io_runtime();
    if (!runtime) co_return make_error("WebRTC I/O runtime unavailable");

    // The set-up runs to its end even when this caller stops waiting; an untaken hand-off is
    // dropped with the shared slot.
    struct Outcome {
        std::mutex lock;
        std::optional<Result<SetupHandoff>> result;
        std::optional<std::string> failure;
        detail::Notify done;
        explicit Outcome(asio::any_io_executor ex) : done(std::move(ex)) {}
    };
    auto outcome = std::make_shared<Outcome>(runtime->executor());
    // The coroutine lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's frame. Captures would live in the lambda object, which is gone once this
    // statement ends, while the task may still be running.
    asio::co_spawn(
        runtime->executor(),
        [](std::string endpoint, std::uint64_t timeout_ms, bool relay_only,
           std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
            auto r = co_await webrtc_setup_task(std::move(endpoint), timeout_ms, relay_only);
            std::lock_guard guard(outcome->lock);
            outcome->result.emplace(std::move(r));
        }(std::move(endpoint), timeout_ms, relay_only, outcome),
        [outcome](std::exception_ptr e) {
            if (e) {
                std::string what = "unknown failure";
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    what = ex.what();
                } catch (...) {
                }
                std::lock_guard guard(outcome->lock);
                outcome->failure = what;
            }
            // Comes after the result or the failure is stored and the lock released, so the woken
            // caller finds one of them. It may come before the caller waits, so done has to keep a
            // notification for a later wait.
            outcome->done.notify();
        });
    co_await outcome->done.wait();

    std::optional<Result<SetupHandoff>> result;
    {
        std::lock_guard guard(outcome->lock);
        if (outcome->failure)
            co_return make_error(fmt::format("WebRTC setup task failed: {}", *outcome->failure));
        result = std::move(outcome->result);
    }
    if (!result) co_return make_error("WebRTC setup task failed: no result");
    if (!*result) co_return std::move(*result).error();
    // Empties the hand-off, so its destructor finds no record to drop and the count is lowered by
    // hand below.
    auto stream = result->value().take();
    if (!stream) co_return make_error("WebRTC setup handoff was empty");
    Session& s = WebRtcAccess::session(*stream);
    // claimed is set before the count falls, so at no moment does the session show neither a claim
    // nor a pending hand-off.
    s.claim->claimed.store(true);
    s.claim->unclaimed_handoffs.fetch_sub(1);
    WebRtcAccess::own(*stream);
    co_return std::move(*stream);
}

}  // namespace zel_common
