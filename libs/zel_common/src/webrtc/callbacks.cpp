/*
 * Turns the stack's events into session state and ends sessions that have failed, closed or been
 * abandoned. Candidate, remote-channel and peer-state events are posted to the peer connection's
 * strand, while channel opens publish straight to the state watch, which has its own lock. A
 * Failed or Closed peer publishes the closed state first, then closes the channel, then takes its
 * records out of the session table. The closing coroutines run detached on the WebRTC run time,
 * started by the data path's failures or by the last unclaimed set-up handoff.
 */
#include "webrtc/callbacks.hpp"

#include <boost/asio/post.hpp>

#include "webrtc/sessions.hpp"
#include "zel_common/json/writer.hpp"
#include "zel_common/log.hpp"

namespace zel_common::webrtc {
namespace {

namespace asio = boost::asio;

// What the candidate handler keeps between its events: the sending end, until gathering ends.
struct CandidateHandlerState {
    // Null once gathering has ended. The posted jobs share this one state, so a reset by one is
    // seen by those after it.
    std::shared_ptr<CandidateSender> sender;
};

// The open handler of a refused remote channel: the channel is closed once it opens.
std::function<void()> close_rejected_data_channel(std::shared_ptr<stack::DataChannel> channel) {
    // The handler owns the channel and so keeps it alive until it opens. The pointer is moved into
    // the posted job, so the handler serves one opening only. With no run time at that moment
    // nothing is posted and the channel is not closed here.
    return [channel = std::move(channel)]() mutable {
        Runtime* runtime = webrtc_io_runtime();
        if (!runtime) return;
        asio::post(runtime->executor(), [channel = std::move(channel)] {
            if (auto closed = channel->close(); !closed)
                ZLOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}",
                           closed.error().message());
        });
    };
}

}  // namespace

std::string candidate_json(const std::string& candidate) {
    std::string out = "{";
    json::Members m;
    json::write_string_field(out, m, "candidate", candidate);
    json::write_string_field(out, m, "sdpMid", "");
    json::write_u32_field(out, m, "sdpMLineIndex", 0);
    json::write_opt_string_field(out, m, "usernameFragment", std::nullopt);
    out += "}";
    return out;
}

std::function<void(std::optional<Result<std::string>>)> on_ice_candidate(
    Strand strand, std::shared_ptr<CandidateQueue> queue) {
    auto state = std::make_shared<CandidateHandlerState>();
    state->sender = std::make_shared<CandidateSender>(queue);
    // An empty optional means gathering ended, while a Result holding an error is one candidate
    // that could not be converted. The strand keeps the end behind the candidates that came before
    // it, so none of those is lost to the reset.
    return [strand, state](std::optional<Result<std::string>> candidate) {
        asio::post(strand, [state, candidate = std::move(candidate)] {
            if (!candidate) {
                state->sender.reset();  // gathering ended: the queue ends with the last sender
                return;
            }
            auto sender = state->sender;
            // A candidate that arrives after the end of gathering is dropped.
            if (!sender) return;
            if (!*candidate) {
                ZLOG_WARN(kLogTarget, "failed to convert local ICE candidate to JSON: {}",
                          candidate->error().message());
                return;
            }
            sender->push(candidate_json(candidate->value()));
        });
    };
}

std::function<void()> on_bootstrap_open(std::shared_ptr<StateWatch> channel_state) {
    return [channel_state = std::move(channel_state)]() mutable {
        ZLOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
        channel_state->publish(ChannelState{ChannelState::Kind::Open, {}});
        // Good for one call: the watch is let go after the publish, so a second call would have no
        // watch to publish to.
        channel_state.reset();
    };
}

std::function<void(std::shared_ptr<stack::DataChannel>)> on_data_channel(
    const HandlerContext& context) {
    // Shared by all copies of the handler, so one peer connection accepts one channel however
    // often the handler is copied.
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    return [context, accepted](std::shared_ptr<stack::DataChannel> channel) {
        asio::post(context.strand, [context, accepted, channel = std::move(channel)] {
            std::string label = channel->label();
            if (!channel->ordered_and_reliable()) {
                ZLOG_WARN(kLogTarget,
                          "Rejecting WebRTC data channel {}: not ordered and fully reliable",
                          label);
                channel->on_open(close_rejected_data_channel(channel));
                return;
            }
            // The reliability check comes first, so a refused unreliable channel does not use up
            // the one place. If an unreliable channel, then A, then B arrive, A is taken and the
            // other two are closed once they open.
            if (accepted->exchange(true)) {
                ZLOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
                channel->on_open(close_rejected_data_channel(channel));
                return;
            }
            ZLOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
            {
                // The slot is filled before the open handler is set, so whoever is woken by Open
                // finds this channel there and not the earlier one.
                std::lock_guard guard(context.data_channel->lock);
                context.data_channel->channel = channel;
            }
            channel->on_open([watch = context.channel_state] {
                watch->publish(ChannelState{ChannelState::Kind::Open, {}});
            });
        });
    };
}

std::function<void(stack::PeerState)> on_peer_connection_state(const HandlerContext& context) {
    return [context](stack::PeerState state) {
        asio::post(context.strand, [context, state] {
            const char* text = stack::peer_state_text(state);
            ZLOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", text);
            // Disconnected is not final: it only makes `usable_session` refuse the session until
            // Connected clears the flag again. The other states leave the flag as it was.
            if (state == stack::PeerState::Disconnected) context.peer_disconnected->exchange(true);
            if (state == stack::PeerState::Connected) context.peer_disconnected->exchange(false);
            if (state != stack::PeerState::Failed && state != stack::PeerState::Closed) return;

            // Published before the channel is closed, so a coroutine in `open_wait` fails with
            // this state's text as its reason.
            context.channel_state->publish(ChannelState{ChannelState::Kind::Closed, text});
            ZLOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", text);
            (void)context.data_channel->get()->close();
            ZLOG_DEBUG(kLogTarget, "WebRTC session stream closed");

            auto peer = context.peer->lock();
            if (!peer) return;
            // Lets go of the candidate handler, and with it the sender that handler holds, so the
            // candidate queue can end even if gathering never did.
            peer->set_on_ice_candidate(nullptr);
            // Records are dropped after the lock is released: the last one closes its peer.
            std::vector<std::pair<std::string, WebRtcTransport>> removed;
            WEBRTC_SESSIONS.write([&](SessionTable& table) {
                for (auto it = table.begin(); it != table.end();) {
                    // Records are matched by peer and not by key, so a session stored under the
                    // same key with another peer stays.
                    if (WebRtcAccess::session(it->second).peer_connection == peer) {
                        removed.emplace_back(it->first, std::move(it->second));
                        it = table.erase(it);
                    } else {
                        ++it;
                    }
                }
            });
            for (const auto& [key, record] : removed)
                ZLOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
        });
    };
}

asio::awaitable<void> close_peer_connection(std::shared_ptr<stack::PeerConnection> peer,
                                            detail::Permit permit) {
    if (auto closed = peer->close(); !closed)
        ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().message());
    // The permit goes back only after the close, so a sender waiting at the gate cannot write to
    // the stream before the close has been tried.
    permit.reset();
    peer.reset();
    co_return;
}

asio::awaitable<void> close_abandoned_peer(WebRtcTransport record) {
    Session& s = WebRtcAccess::session(record);
    // The claim is looked at again and `closing` is set in one step under the table's write lock.
    // Code holding that lock therefore sees either a session still open to claims or one marked as
    // closing, which `usable_session` refuses.
    bool close = WEBRTC_SESSIONS.write([&](SessionTable&) {
        if (s.claim->unclaimed_handoffs.load() != 0 || s.claim->claimed.load()) return false;
        s.claim->closing.store(true);
        return true;
    });
    // Closed with the table lock released, since the peer's Closed state leads to a handler that
    // takes the same lock.
    if (close) {
        if (auto closed = s.peer_connection->close(); !closed)
            ZLOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}",
                       closed.error().message());
    }
    co_return;
}

void spawn_on_webrtc_runtime(const std::shared_ptr<stack::PeerConnection>& peer,
                             detail::Permit permit) {
    Runtime* runtime = webrtc_io_runtime();
    if (!runtime || !peer) return;  // the permit goes back as it is dropped
    spawn_detached(*runtime, close_peer_connection(peer, std::move(permit)));
}

void SetupHandoff::drop() {
    if (!stream_) return;
    // Emptying `stream_` first makes a second drop do nothing, so each handoff is counted down
    // once.
    auto record = std::exchange(stream_, std::nullopt);
    if (!WebRtcAccess::shared(*record)) return;
    Session& s = WebRtcAccess::session(*record);
    // `fetch_sub` gives the value from before. With two handoffs the first drop reads 2, leaves 1
    // and returns; the second reads 1, leaves 0 and goes on to the close unless the session was
    // claimed.
    std::size_t left = s.claim->unclaimed_handoffs.fetch_sub(1) - 1;
    if (left != 0 || s.claim->claimed.load()) return;
    if (Runtime* runtime = webrtc_io_runtime())
        spawn_detached(*runtime, close_abandoned_peer(std::move(*record)));
}

// A session that is still connecting counts as usable, since only the Closed kind is refused. The
// relay setting must match exactly, in both directions.
bool usable_session(const WebRtcTransport& entry, bool relay_only) {
    Session& s = WebRtcAccess::session(entry);
    return entry.relay_only() == relay_only && !s.claim->closing.load() &&
           !s.peer_disconnected->load() &&
           s.channel_state->current().kind != ChannelState::Kind::Closed;
}

std::vector<std::string> session_keys_for_test() {
    return WEBRTC_SESSIONS.read([](const SessionTable& table) {
        std::vector<std::string> keys;
        for (const auto& [key, record] : table) keys.push_back(key);
        return keys;
    });
}

}  // namespace zel_common::webrtc
