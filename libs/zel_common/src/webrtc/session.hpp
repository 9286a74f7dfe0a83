// The shared state of one WebRTC session, as every clone of its stream record sees it, and the
// pieces the stack's handlers hold on their own (so that no handler keeps the session alive).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "webrtc/async_sync.hpp"
#include "zel_common/webrtc/fragments.hpp"
#include "zel_common/webrtc/stack.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace zel_common::webrtc {

inline constexpr const char* kLogTarget = "zel_common::webrtc";

struct ChannelState {
    enum class Kind { Connecting, Open, Closed };
    Kind kind = Kind::Connecting;
    std::string reason;  // Closed: why
};
using StateWatch = detail::Watch<ChannelState>;

struct PeerClaim {
    std::atomic<std::size_t> unclaimed_handoffs{0};
    std::atomic<bool> claimed{false};
    std::atomic<bool> closing{false};
};

// The channel that carries the stream: the offerer's own, or the first remote channel the
// answerer accepts (a never-opened placeholder until then).
struct DataChannelSlot {
    std::mutex lock;
    std::shared_ptr<stack::DataChannel> channel;

    std::shared_ptr<stack::DataChannel> get() {
        std::lock_guard guard(lock);
        return channel;
    }
};

// The local candidates as JSON texts. The stack's handler holds the one sending end; the queue
// ends when it is dropped. Texts pushed once the receiving end is gone are dropped.
struct CandidateQueue {
    std::mutex lock;
    std::deque<std::string> texts;
    bool ended = false;
};
class CandidateSender {
  public:
    explicit CandidateSender(const std::shared_ptr<CandidateQueue>& queue) : queue_(queue) {}
    ~CandidateSender() {
        if (auto q = queue_.lock()) {
            std::lock_guard guard(q->lock);
            q->ended = true;
        }
    }
    void push(std::string text) {
        if (auto q = queue_.lock()) {
            std::lock_guard guard(q->lock);
            q->texts.push_back(std::move(text));
        }
    }

  private:
    std::weak_ptr<CandidateQueue> queue_;
};

// The data channel as the data path reads and writes it, with the wake-ups of its reader and
// its writer.
struct DetachedChannel {
    std::shared_ptr<stack::DataChannel> channel;
    detail::Notify readable;
    detail::Notify writable;
    DetachedChannel(std::shared_ptr<stack::DataChannel> c, boost::asio::any_io_executor ex)
        : channel(std::move(c)), readable(ex), writable(ex) {}
};

struct Session {
    std::string session_fingerprint;
    std::shared_ptr<stack::PeerConnection> peer_connection;
    std::shared_ptr<DataChannelSlot> data_channel;
    std::shared_ptr<StateWatch> channel_state;
    std::shared_ptr<CandidateQueue> local_candidates;

    std::mutex detached_lock;
    std::shared_ptr<DetachedChannel> detached_channel;

    std::shared_ptr<detail::Semaphore> send_gate;
    // `recv_lock` is held for a whole receive; it guards `reassembly`.
    std::shared_ptr<detail::Semaphore> recv_lock;
    Reassembly reassembly;

    std::atomic<bool> key_installed{false};
    std::shared_ptr<PeerClaim> claim;
    std::string local_endpoint;
    std::atomic<std::uint64_t> bytes_received{0};
    std::shared_ptr<std::atomic<bool>> peer_disconnected;
    std::atomic<std::size_t> max_frame_size{kMaxFrameSize};
};

// What the set-up hands out: a clone of the session's record, counted in its claim until it is
// taken. Dropping one still holding its record may close an abandoned session.
class SetupHandoff {
  public:
    SetupHandoff() = default;
    explicit SetupHandoff(WebRtcTransport stream) : stream_(std::move(stream)) {}
    SetupHandoff(SetupHandoff&& other) noexcept
        : stream_(std::exchange(other.stream_, std::nullopt)) {}
    SetupHandoff& operator=(SetupHandoff&& other) noexcept {
        if (this != &other) {
            drop();
            stream_ = std::exchange(other.stream_, std::nullopt);
        }
        return *this;
    }
    ~SetupHandoff() { drop(); }

    std::optional<WebRtcTransport> take() { return std::exchange(stream_, std::nullopt); }

  private:
    void drop();
    std::optional<WebRtcTransport> stream_;
};

}  // namespace zel_common::webrtc
