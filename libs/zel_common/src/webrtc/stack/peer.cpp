// Peer connections and data channels of the stack behind our plain interface.
#include "webrtc/stack/peer.hpp"

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "zel_common/config/process_store.hpp"

namespace zel_common::webrtc::stack {
namespace {

// Unread messages a channel keeps before it gives the peer up.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

// Unspecified has no counterpart in the stack, so it yields an empty optional, which to_stack
// reports as an error before parsing anything.
std::optional<::webrtc::SdpType> stack_type(SdpType type) {
    switch (type) {
        case SdpType::Offer:
            return ::webrtc::SdpType::kOffer;
        case SdpType::Pranswer:
            return ::webrtc::SdpType::kPrAnswer;
        case SdpType::Answer:
            return ::webrtc::SdpType::kAnswer;
        case SdpType::Rollback:
            return ::webrtc::SdpType::kRollback;
        case SdpType::Unspecified:
            break;
    }
    return std::nullopt;
}

SdpType our_type(::webrtc::SdpType type) {
    switch (type) {
        case ::webrtc::SdpType::kOffer:
            return SdpType::Offer;
        case ::webrtc::SdpType::kPrAnswer:
            return SdpType::Pranswer;
        case ::webrtc::SdpType::kAnswer:
            return SdpType::Answer;
        case ::webrtc::SdpType::kRollback:
            return SdpType::Rollback;
    }
    return SdpType::Unspecified;
}

std::string parse_error_text(const ::webrtc::SdpParseError& error) {
    return fmt::format("Failed to parse SessionDescription. {} {}", error.line, error.description);
}

// The type is checked before the text, so a description with both wrong reports only the type. The
// caller owns the result, and the set methods of Peer move it on into the stack.
Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> to_stack(
    const SessionDescription& description) {
    auto type = stack_type(description.type);
    if (!type) return make_error("SessionDescription of type Unspecified cannot be applied");
    ::webrtc::SdpParseError error;
    auto out = ::webrtc::CreateSessionDescription(*type, description.sdp, &error);
    if (!out) return make_error(parse_error_text(error));
    return out;
}

// Messages arrive on the signalling thread and wait in queue_ until a reader takes them with pop.
// Callbacks are copied or moved out under lock_ and run after it is released, because a callback
// may call pop or set_wakeups, which take the same non-recursive mutex.
class Channel final : public DataChannel, public ::webrtc::DataChannelObserver {
  public:
    explicit Channel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel)
        : channel_(std::move(channel)) {
        // The stack is given a bare pointer to this object, so the destructor must unregister it.
        // The body runs after all the fields are initialised, so a callback arriving at once finds
        // them ready.
        channel_->RegisterObserver(this);
    }
    ~Channel() override { channel_->UnregisterObserver(); }

    std::string label() const override { return channel_->label(); }
    // A limit counts as soon as it is set, whatever its value: a channel with a retransmit limit
    // of 0 is not reliable.
    bool ordered_and_reliable() const override {
        return channel_->ordered() && !channel_->maxRetransmitsOpt() &&
               !channel_->maxPacketLifeTime();
    }
    bool is_open() const override {
        return channel_->state() == ::webrtc::DataChannelInterface::kOpen;
    }
    void on_open(std::function<void()> handler) override {
        {
            std::lock_guard guard(lock_);
            on_open_ = std::move(handler);
        }
        // The handler is stored before the state is checked; the other way round, an opening
        // between the two steps would be missed. If OnStateChange sees the same opening,
        // run_open_handler still lets only one of the two run the handler.
        if (is_open()) run_open_handler();
    }
    // This does not set ended_ itself; that happens when the stack reports the closing state to
    // OnStateChange. Messages already queued can still be read afterwards.
    Status close() override {
        channel_->Close();
        return {};
    }

    // Queued messages come first, then the error, then the end, so nothing accepted before a
    // failure or a close is lost. With two messages queued on a closed channel, two calls return
    // them and the third reports the end. The error is copied, not taken, so later calls report it
    // again.
    Read pop() override {
        std::lock_guard guard(lock_);
        Read out;
        if (!queue_.empty()) {
            out.message = std::move(queue_.front());
            queue_.pop_front();
            // The size is read from the moved message, since the queue's entry is already gone.
            queued_bytes_ -= out.message->size();
        } else if (error_) {
            out.error = error_;
        } else {
            out.ended = ended_;
        }
        return out;
    }
    Status send(std::span<const std::uint8_t> message) override {
        ::webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(message.data(), message.size()), true);
        if (channel_->Send(buffer)) return {};
        auto state = channel_->state();
        auto error = channel_->error();
        // The channel's own error is preferred when it has a text; otherwise the message names the
        // state the channel was in just after the failed send.
        if (!error.ok() && error.message()[0])
            return make_error(fmt::format("data channel send failed: {}", error.message()));
        return make_error(fmt::format("data channel send failed: the channel is {}",
                                      ::webrtc::DataChannelInterface::DataStateString(state)));
    }
    std::uint64_t buffered_amount() const override { return channel_->buffered_amount(); }
    // Neither callback is run here, even if messages are already waiting, so a reader should call
    // pop after setting them. Both are replaced together, and an empty function turns a wake-up
    // off.
    void set_wakeups(std::function<void()> readable, std::function<void()> writable) override {
        std::lock_guard guard(lock_);
        readable_ = std::move(readable);
        writable_ = std::move(writable);
    }

    // ::webrtc::DataChannelObserver, on the signalling thread
    void OnStateChange() override {
        auto state = channel_->state();
        if (state == ::webrtc::DataChannelInterface::kOpen) {
            run_open_handler();
            return;
        }
        // Closing and closed are both handled, so the wake-ups can run twice for one channel and
        // must tolerate that.
        if (state == ::webrtc::DataChannelInterface::kClosing ||
            state == ::webrtc::DataChannelInterface::kClosed) {
            // These are declared outside the locked block so that the unused open handler is
            // destroyed only after lock_ is released and the wake-ups have run. Destroying it may
            // drop the last reference to this channel, and with it the mutex.
            std::function<void()> readable, writable, never_run;
            {
                std::lock_guard guard(lock_);
                ended_ = true;
                never_run = std::move(on_open_);  // it may hold this channel
                on_open_ = nullptr;
                // The wake-ups are copied rather than moved, as later events need them again.
                readable = readable_;
                writable = writable_;
            }
            if (readable) readable();
            if (writable) writable();
        }
    }
    void OnMessage(const ::webrtc::DataBuffer& buffer) override {
        std::function<void()> readable;
        {
            std::lock_guard guard(lock_);
            if (ended_ || error_) return;
            // The limit covers the unread bytes together with the new message, and reaching it
            // exactly is allowed. With 16,777,000 bytes queued, a message of 216 bytes still fits
            // into 16,777,216, while one of 217 sets error_ and is dropped. From then on every
            // message is dropped, even after the reader has emptied the queue.
            if (queued_bytes_ + buffer.size() > kMaxQueuedBytes) {
                error_ = fmt::format("more than {} unread bytes", kMaxQueuedBytes);
            } else {
                queue_.emplace_back(buffer.data.cdata(), buffer.data.cdata() + buffer.size());
                queued_bytes_ += buffer.size();
            }
            // The reader is woken on overflow too, or it would not learn of the error.
            readable = readable_;
        }
        if (readable) readable();
    }
    // The amount passed in is ignored; the writer is woken on each change and can ask
    // buffered_amount itself.
    void OnBufferedAmountChange(uint64_t) override {
        std::function<void()> writable;
        {
            std::lock_guard guard(lock_);
            writable = writable_;
        }
        if (writable) writable();
    }

  private:
    void run_open_handler() {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            handler = std::move(on_open_);
            // A moved-from std::function has no guaranteed value, so it is cleared explicitly.
            // This makes a handler run at most once, whichever of on_open and OnStateChange gets
            // here first.
            on_open_ = nullptr;
        }
        if (handler) handler();
    }

    rtc::scoped_refptr<::webrtc::DataChannelInterface> channel_;
    mutable std::mutex lock_;
    std::function<void()> on_open_;
    std::function<void()> readable_, writable_;
    std::deque<Bytes> queue_;
    // The sum of the sizes of the messages in queue_; both change together under lock_.
    std::size_t queued_bytes_ = 0;
    bool ended_ = false;
    std::optional<std::string> error_;
};

// Handlers given to this channel are dropped, not kept, so they have to be set again on the real
// channel. Sending fails with an error that says the channel is connecting.
class Placeholder final : public DataChannel {
  public:
    std::string label() const override { return {}; }
    bool ordered_and_reliable() const override { return true; }
    bool is_open() const override { return false; }
    void on_open(std::function<void()>) override {}
    Status close() override { return {}; }
    Read pop() override { return {}; }
    Status send(std::span<const std::uint8_t>) override {
        return make_error("data channel send failed: the channel is connecting");
    }
    std::uint64_t buffered_amount() const override { return 0; }
    void set_wakeups(std::function<void()>, std::function<void()>) override {}
};

class DescriptionObserver : public ::webrtc::CreateSessionDescriptionObserver {
  public:
    explicit DescriptionObserver(std::function<void(Result<SessionDescription>)> done)
        : done_(std::move(done)) {}
    void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
        // The stack hands over ownership of the description with this call, so it is held at once
        // and freed on both paths below.
        std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
        SessionDescription out;
        out.type = our_type(owned->GetType());
        if (!owned->ToString(&out.sdp)) {
            done_(make_error("the session description could not be written"));
            return;
        }
        done_(std::move(out));
    }
    void OnFailure(::webrtc::RTCError error) override { done_(make_error(error.message())); }

  private:
    std::function<void(Result<SessionDescription>)> done_;
};

// A description set locally or remotely: the stack's outcome as a status.
template <class Interface>
class SetObserver : public Interface {
  public:
    explicit SetObserver(std::function<void(Status)> done) : done_(std::move(done)) {}

  protected:
    // Both observers below end here, because the stack's two interfaces differ only in the name of
    // their completion method.
    void complete(const ::webrtc::RTCError& error) {
        done_(error.ok() ? Status() : Status(make_error(error.message())));
    }

  private:
    std::function<void(Status)> done_;
};

class LocalObserver : public SetObserver<::webrtc::SetLocalDescriptionObserverInterface> {
  public:
    using SetObserver::SetObserver;
    void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { complete(error); }
};

class RemoteObserver : public SetObserver<::webrtc::SetRemoteDescriptionObserverInterface> {
  public:
    using SetObserver::SetObserver;
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { complete(error); }
};

PeerState our_state(::webrtc::PeerConnectionInterface::PeerConnectionState s) {
    using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (s) {
        case S::kNew:
            return PeerState::New;
        case S::kConnecting:
            return PeerState::Connecting;
        case S::kConnected:
            return PeerState::Connected;
        case S::kDisconnected:
            return PeerState::Disconnected;
        case S::kFailed:
            return PeerState::Failed;
        case S::kClosed:
            return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

class Peer;

// Every peer connection of the process, and the closes and tear-downs under way, so that the
// process's exit can wait until the stack's threads no longer use what exit frees.
struct Registry {
    std::mutex lock;
    std::condition_variable idle;
    // Weak references, so that the registry does not keep a peer alive after its users drop it.
    std::vector<std::weak_ptr<Peer>> peers;
    // The number of Busy objects alive, guarded by lock; idle is signalled when it returns to 0.
    int busy = 0;
};
// Never destroyed: still there while the exit handlers run.
constinit zel_common::config::ProcessObject<Registry> g_registry;
Registry& registry() {
    return g_registry.get();
}
void add_to_registry(const std::shared_ptr<Peer>& peer) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Entries of destroyed peers are removed on each addition, so the list does not grow with
    // every peer ever made. Of three entries with two expired, one stays and the new one makes
    // two.
    std::erase_if(r.peers, [](const auto& w) { return w.expired(); });
    r.peers.push_back(peer);
}
// Marks a close or tear-down for as long as it is in scope. It takes the registry's lock on entry
// and on exit, so it must not be created or destroyed by a thread that holds that lock.
class Busy {
  public:
    Busy() {
        std::lock_guard guard(registry().lock);
        ++registry().busy;
    }
    ~Busy() {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        if (--r.busy == 0) r.idle.notify_all();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// The stack reports to this object through a bare pointer, so it must outlive the connection in
// pc_. Events arrive on the signalling thread, while users may replace a handler from another,
// hence lock_ around events_.
class Peer final : public PeerConnection, public ::webrtc::PeerConnectionObserver {
  public:
    explicit Peer(PeerEvents events) : events_(std::move(events)) {}
    ~Peer() override {
        // Declared first so that it is released last, after the stack's connection has been let
        // go.
        Busy busy;
        if (pc_) pc_->Close();
        pc_ = nullptr;  // the stack's peer connection goes while this observer still exists
    }
    // Must be called before any other method is used, as they follow pc_ without a check; only the
    // destructor allows for an empty one.
    void attach(rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc) { pc_ = std::move(pc); }

    void create_offer(std::function<void(Result<SessionDescription>)> done) override {
        pc_->CreateOffer(rtc::make_ref_counted<DescriptionObserver>(std::move(done)).get(),
                         ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    }
    void create_answer(std::function<void(Result<SessionDescription>)> done) override {
        pc_->CreateAnswer(rtc::make_ref_counted<DescriptionObserver>(std::move(done)).get(),
                          ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    }
    void set_local_description(SessionDescription description,
                               std::function<void(Status)> done) override {
        auto desc = to_stack(description);
        // A description that cannot be converted is reported by calling done directly, before this
        // method returns. Otherwise the observer calls it when the stack has finished.
        if (!desc) return done(std::move(desc).error());
        pc_->SetLocalDescription(std::move(desc.value()),
                                 rtc::make_ref_counted<LocalObserver>(std::move(done)));
    }
    void set_remote_description(SessionDescription description,
                                std::function<void(Status)> done) override {
        auto desc = to_stack(description);
        if (!desc) return done(std::move(desc).error());
        pc_->SetRemoteDescription(std::move(desc.value()),
                                  rtc::make_ref_counted<RemoteObserver>(std::move(done)));
    }
    Status add_ice_candidate(const std::string& candidate) override {
        ::webrtc::SdpParseError error;
        // Only the candidate's text is given, so it goes in with an empty media id and index 0,
        // the first media section.
        std::unique_ptr<::webrtc::IceCandidateInterface> c(
            ::webrtc::CreateIceCandidate("", 0, candidate, &error));
        if (!c) return make_error(parse_error_text(error));
        // Well-formed text can still be refused, for example when no remote description has been
        // set yet.
        if (!pc_->AddIceCandidate(c.get())) return make_error("the ICE candidate was not taken");
        return {};
    }
    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                             bool ordered) override {
        ::webrtc::DataChannelInit init;
        // No retransmit or lifetime limit is set, so channels made here are reliable, and only
        // their ordering varies.
        init.ordered = ordered;
        auto made = pc_->CreateDataChannelOrError(label, &init);
        if (!made.ok()) return make_error(made.error().message());
        return std::shared_ptr<DataChannel>(std::make_shared<Channel>(made.MoveValue()));
    }
    // Candidates reported earlier are not repeated to the new handler. A call already under way
    // finishes with the old one, as it works on a copy.
    void set_on_ice_candidate(
        std::function<void(std::optional<Result<std::string>>)> handler) override {
        std::lock_guard guard(lock_);
        events_.on_ice_candidate = std::move(handler);
    }
    PeerState state() const override { return our_state(pc_->peer_connection_state()); }
    Status close() override {
        Busy busy;
        // pc_ is kept after closing, so state and the other methods still have an object to ask.
        pc_->Close();
        return {};
    }

    // ::webrtc::PeerConnectionObserver, on the signalling thread
    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
        // Without a handler the wrapper is destroyed on return, which unregisters it and drops its
        // reference to the channel.
        auto wrapped = std::make_shared<Channel>(std::move(channel));
        if (auto handler = copy(&PeerEvents::on_data_channel)) handler(std::move(wrapped));
    }
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override {
        if (state != ::webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
        // An empty optional tells the handler that gathering is complete; a candidate, or a
        // failure to write one, comes as a filled one.
        if (auto handler = copy(&PeerEvents::on_ice_candidate)) handler(std::nullopt);
    }
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
        auto handler = copy(&PeerEvents::on_ice_candidate);
        if (!handler) return;
        std::string text;
        if (candidate->ToString(&text))
            handler(Result<std::string>(std::move(text)));
        else
            handler(Result<std::string>(make_error("the candidate could not be written")));
    }
    void OnConnectionChange(
        ::webrtc::PeerConnectionInterface::PeerConnectionState new_state) override {
        if (auto handler = copy(&PeerEvents::on_state)) handler(our_state(new_state));
    }

  private:
    // Returns the chosen handler by value so that it runs without lock_ held and may itself call
    // set_on_ice_candidate.
    template <class F>
    F copy(F PeerEvents::*member) {
        std::lock_guard guard(lock_);
        return events_.*member;
    }

    std::mutex lock_;
    PeerEvents events_;
    rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;
};

}  // namespace

const char* peer_state_text(PeerState state) {
    switch (state) {
        case PeerState::Unspecified:
            return "Unspecified";
        case PeerState::New:
            return "new";
        case PeerState::Connecting:
            return "connecting";
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
    }
    return "Unspecified";
}

std::shared_ptr<DataChannel> placeholder_channel() {
    return std::make_shared<Placeholder>();
}

Status parse_sdp(const std::string& sdp) {
    (void)stack_ready();  // the parser logs
    ::webrtc::SdpParseError error;
    // The text is always parsed as an offer, since the parser needs some type, and the parsed
    // result is thrown away.
    if (!::webrtc::CreateSessionDescription(::webrtc::SdpType::kOffer, sdp, &error))
        return make_error(parse_error_text(error));
    return {};
}

Result<std::shared_ptr<PeerConnection>> make_peer_connection(
    ::webrtc::PeerConnectionFactoryInterface& factory, const PeerConfig& config,
    PeerEvents events) {
    ::webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
    rtc_config.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : config.ice_servers) {
        ::webrtc::PeerConnectionInterface::IceServer s;
        s.urls = server.urls;
        s.username = server.username;
        s.password = server.credential;
        rtc_config.servers.push_back(std::move(s));
    }
    rtc_config.type = config.relay_only ? ::webrtc::PeerConnectionInterface::kRelay
                                        : ::webrtc::PeerConnectionInterface::kAll;
    // When no limit is given, the field stays unset and the stack uses its own default.
    if (config.binding_request_limit)
        rtc_config.ice_unwritable_min_checks = *config.binding_request_limit;

    // The peer is made first because the stack needs its observer when the connection is created.
    // If creation fails, the peer is destroyed with pc_ still empty.
    auto peer = std::make_shared<Peer>(std::move(events));
    auto made = factory.CreatePeerConnectionOrError(
        rtc_config, ::webrtc::PeerConnectionDependencies(peer.get()));
    if (!made.ok()) return make_error(made.error().message());
    peer->attach(made.MoveValue());
    // Registered only after attach, because close_all_peers may call close from then on, and close
    // needs pc_.
    add_to_registry(peer);
    return std::shared_ptr<PeerConnection>(std::move(peer));
}

// Collects strong references under the lock but closes after releasing it: close creates a Busy,
// which takes the same lock and would deadlock. A peer already being destroyed can no longer be
// locked here; the wait on busy is there for such tear-downs on other threads.
void close_all_peers() {
    std::vector<std::shared_ptr<Peer>> live;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        for (const auto& w : r.peers)
            if (auto p = w.lock()) live.push_back(std::move(p));
    }
    for (const auto& p : live) (void)p->close();
    live.clear();  // a peer held only here is torn down now, on this thread
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    // Returns at once if nothing is under way and gives up after two seconds, so a stuck close
    // cannot hold up the exit for ever. The outcome is ignored.
    r.idle.wait_for(guard, std::chrono::seconds(2), [&] { return r.busy == 0; });
}

}  // namespace zel_common::webrtc::stack
