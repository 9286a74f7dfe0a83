// The stack's process-wide part: SSL, log forwarding, the three stack threads, the filtered
// network list, the SCTP associations and the peer-connection factory.
#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <call/call_factory.h>
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/clock.h>

#include <cstdlib>
#include <string>

#include "webrtc/stack/peer.hpp"
#include "zel_common/log.hpp"
#include "zel_common/webrtc/stack.hpp"

namespace zel_common::webrtc::stack {

std::atomic<bool> WEBRTC_CONGESTION_CONTROL_OFF{true};

namespace {

constexpr const char* kTarget = "zel_common::webrtc";

// The stack's records go to our log under `zel_common::webrtc`, with the stack's own file and
// line; its own stderr output is off. Records below WARN are not taken from the stack.
class LogForwarder final : public rtc::LogSink {
  public:
    void OnLogMessage(const std::string& message) override {
        forward(message, rtc::LS_INFO, "", 0);
    }
    void OnLogMessage(const rtc::LogLineRef& line) override {
        forward(line.message(), line.severity(), line.filename(), line.line());
    }

    static std::atomic<bool> enabled;

  private:
    static void forward(absl::string_view message, rtc::LoggingSeverity severity,
                        absl::string_view file, int line) {
        if (!enabled.load(std::memory_order_acquire)) return;
        log::Level level = severity >= rtc::LS_ERROR     ? log::Level::Error
                           : severity >= rtc::LS_WARNING ? log::Level::Warn
                           : severity >= rtc::LS_INFO    ? log::Level::Debug
                                                         : log::Level::Trace;
        if (!log::level_may_pass(level) || !log::enabled(level, kTarget)) return;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.remove_suffix(1);
        std::string file_text(file);
        log::write(level, kTarget, file_text.empty() ? nullptr : file_text.c_str(),
                   line > 0 ? static_cast<unsigned>(line) : 0,
                   std::string_view(message.data(), message.size()));
    }
};
std::atomic<bool> LogForwarder::enabled{true};

rtc::AdapterType adapter_type_of(const rtc::IPAddress& ip) {
    return rtc::IPIsLoopback(ip) ? rtc::ADAPTER_TYPE_LOOPBACK : rtc::ADAPTER_TYPE_ETHERNET;
}

bool allowed(const rtc::IPAddress& ip) {
    return !(ip.family() == AF_INET6 && rtc::IPIsLinkLocal(ip));
}

// The networks candidates are gathered on: the machine's (or a fixed list given for tests),
// without IPv6 link-local addresses. Runs on the network thread.
class FilteringNetworkManager final : public rtc::NetworkManagerBase, public sigslot::has_slots<> {
  public:
    FilteringNetworkManager(rtc::SocketFactory* sockets,
                            std::optional<std::vector<LocalNetwork>> fixed)
        : fixed_(std::move(fixed)) {
        if (!fixed_) machine_ = std::make_unique<rtc::BasicNetworkManager>(sockets);
    }

    void StartUpdating() override {
        ++start_count_;
        if (machine_) {
            if (start_count_ == 1)
                machine_->SignalNetworksChanged.connect(this, &FilteringNetworkManager::changed);
            machine_->StartUpdating();  // it answers every start with a change signal
            return;
        }
        // every start is answered with the list, as the allocator waits for it
        rtc::Thread::Current()->PostTask([this] { update(true); });
    }
    void StopUpdating() override {
        if (start_count_ > 0) --start_count_;
        if (machine_) machine_->StopUpdating();
    }

  private:
    void changed() { update(true); }
    void update(bool signal) {
        std::vector<std::unique_ptr<rtc::Network>> list;
        if (machine_) {
            for (const rtc::Network* n : machine_->GetNetworks()) {
                std::vector<rtc::InterfaceAddress> ips;
                for (const auto& ip : n->GetIPs())
                    if (allowed(ip)) ips.push_back(ip);
                if (ips.empty()) continue;
                auto copy = std::make_unique<rtc::Network>(*n);
                copy->SetIPs(ips, false);
                list.push_back(std::move(copy));
            }
        } else {
            for (const auto& entry : *fixed_) {
                rtc::IPAddress ip;
                if (!rtc::IPFromString(entry.address, &ip) || !allowed(ip)) continue;
                auto n = std::make_unique<rtc::Network>(entry.name, entry.name,
                                                        rtc::TruncateIP(ip, entry.prefix_length),
                                                        entry.prefix_length, adapter_type_of(ip));
                n->AddIP(ip);
                list.push_back(std::move(n));
            }
        }
        bool changed = false;
        MergeNetworkList(std::move(list), &changed);
        if (changed || signal) {
            SignalNetworksChanged();
        }
    }

    std::optional<std::vector<LocalNetwork>> fixed_;
    std::unique_ptr<rtc::BasicNetworkManager> machine_;
    int start_count_ = 0;
};

// Every SCTP association reads the congestion-control switch when it starts. The stack has no
// switch to turn its congestion control off; the nearest is a congestion window that starts
// large and that a loss found by SACK does not shrink below its start.
class SwitchingSocketFactory final : public dcsctp::DcSctpSocketFactory {
  public:
    static constexpr std::size_t kUncontrolledWindowMtus = 256;

    std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(
        absl::string_view log_prefix, dcsctp::DcSctpSocketCallbacks& callbacks,
        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
        const dcsctp::DcSctpOptions& options) override {
        dcsctp::DcSctpOptions chosen = options;
        if (WEBRTC_CONGESTION_CONTROL_OFF.load()) {
            chosen.cwnd_mtus_initial = kUncontrolledWindowMtus;
            chosen.cwnd_mtus_min = kUncontrolledWindowMtus;
        }
        return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks,
                                                   std::move(packet_observer), chosen);
    }
};

// UDP sockets with room for a burst of the SCTP association: at the kernel's default of about
// 208 KiB, bursts on a fast path (loopback) are dropped and each loss costs a retransmission
// time-out. Measured on loopback with congestion control off, 16 MiB echoed in about 1.3 s
// with 1 MiB against 5 to 9 s with the default; 4 MiB was slower again.
class RoomyPacketSocketFactory final : public rtc::BasicPacketSocketFactory {
  public:
    static constexpr int kUdpBuffer = 1024 * 1024;
    using rtc::BasicPacketSocketFactory::BasicPacketSocketFactory;
    rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                            uint16_t max_port) override {
        rtc::AsyncPacketSocket* socket =
            rtc::BasicPacketSocketFactory::CreateUdpSocket(local, min_port, max_port);
        if (socket) {
            socket->SetOption(rtc::Socket::OPT_RCVBUF, kUdpBuffer);
            socket->SetOption(rtc::Socket::OPT_SNDBUF, kUdpBuffer);
        }
        return socket;
    }
};

class SctpFactory final : public ::webrtc::SctpTransportFactoryInterface {
  public:
    explicit SctpFactory(rtc::Thread* network_thread) : network_thread_(network_thread) {}
    std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
        rtc::PacketTransportInternal* transport) override {
        return std::make_unique<::webrtc::DcSctpTransport>(
            network_thread_, transport, ::webrtc::Clock::GetRealTimeClock(),
            std::make_unique<SwitchingSocketFactory>());
    }

  private:
    rtc::Thread* network_thread_;
};

class StackFactory final : public Factory {
  public:
    std::unique_ptr<rtc::Thread> network_thread, worker_thread, signaling_thread;
    rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;

    Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config,
                                                                   PeerEvents events) override {
        return make_peer_connection(*factory, config, std::move(events));
    }
};

void stop_log_forwarding() {
    LogForwarder::enabled.store(false, std::memory_order_release);
}

// The stack's threads keep running while the process exits: every peer connection is closed
// before exit frees the SSL library's tables, which a close still under way would read.
void quiesce_at_exit() {
    close_all_peers();
}

}  // namespace

bool stack_ready() {
    static const bool ready = [] {
        // The log registry exists before the exit hook is registered, so the hook runs first.
        (void)log::enabled(log::Level::Error, kTarget);
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
        rtc::LogMessage::AddLogToStream(new LogForwarder, rtc::LS_WARNING);
        std::atexit(stop_log_forwarding);
        bool ssl = rtc::InitializeSSL();
        // Registered after the SSL library's own exit handler, so it runs before it.
        std::atexit(quiesce_at_exit);
        return ssl;
    }();
    return ready;
}

bool candidate_address_allowed(const std::string& address) {
    rtc::IPAddress ip;
    return rtc::IPFromString(address, &ip) && allowed(ip);
}

std::vector<std::string> filtered_network_addresses(const std::vector<LocalNetwork>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks)
        if (candidate_address_allowed(n.address)) out.push_back(n.address);
    return out;
}

Result<std::unique_ptr<Factory>> build_factory(const FactoryOptions& options) {
    const bool ssl_ready = stack_ready();
    if (!ssl_ready) return make_error("the WebRTC stack's SSL set-up failed");

    auto stack = std::make_unique<StackFactory>();
    stack->network_thread = rtc::Thread::CreateWithSocketServer();
    stack->worker_thread = rtc::Thread::Create();
    stack->signaling_thread = rtc::Thread::Create();
    stack->network_thread->SetName("network_thread", nullptr);
    stack->worker_thread->SetName("worker_thread", nullptr);
    stack->signaling_thread->SetName("signaling_thread", nullptr);
    if (!stack->network_thread->Start() || !stack->worker_thread->Start() ||
        !stack->signaling_thread->Start())
        return make_error("the WebRTC stack's threads could not start");

    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = stack->network_thread.get();
    deps.worker_thread = stack->worker_thread.get();
    deps.signaling_thread = stack->signaling_thread.get();
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = ::webrtc::CreateCallFactory();
    deps.event_log_factory =
        std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    deps.socket_factory = stack->network_thread->socketserver();
    deps.packet_socket_factory =
        std::make_unique<RoomyPacketSocketFactory>(stack->network_thread->socketserver());
    deps.network_manager = std::make_unique<FilteringNetworkManager>(
        stack->network_thread->socketserver(), options.networks);
    deps.sctp_factory = std::make_unique<SctpFactory>(stack->network_thread.get());
    stack->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!stack->factory) return make_error("the WebRTC peer-connection factory could not be made");
    if (options.networks) {
        // A fixed list is taken whole, loopback included.
        ::webrtc::PeerConnectionFactoryInterface::Options factory_options;
        factory_options.network_ignore_mask = 0;
        stack->factory->SetOptions(factory_options);
    }
    return std::unique_ptr<Factory>(std::move(stack));
}

}  // namespace zel_common::webrtc::stack
