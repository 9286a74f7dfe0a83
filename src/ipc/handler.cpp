#include "ipc/handler.hpp"

#include <cstdlib>
#include <source_location>

#include "ipc/client.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "ipc/handler_rows.hpp"
#include "ipc/option_guard.hpp"
#include "platform/macos/service.hpp"
#include "rendezvous_mediator/restart.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/session_tables.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/proxy_setting.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
namespace sc = server::connection;
using zel_common::config::Config;
using zel_common::config::Config2;

asio::awaitable<void> reply(IpcConnection& conn, const Data& data, std::source_location site) {
    if (auto st = co_await conn.send(data); !st) {
        ZLOG_DEBUG("liblumavane::ipc", "{}, {}, {}:{}:{}", st.error().message, "liblumavane::ipc",
                   site.file_name(), site.line(), site.column());
    }
}

namespace {

constexpr const char* kTarget = "liblumavane::ipc";

asio::awaitable<void> handle_sync_config(msg::SyncConfig& m, IpcConnection& conn) {
    if (!m.value) {
        LUMAVANE_REPLY(conn, Data(msg::SyncConfig{SyncConfigPair{Config::get(), Config2::get()}}));
        co_return;
    }
    OptionChangeGuard guard;
    Config::put(std::move(m.value->first));
    Config2::put(std::move(m.value->second));
    LUMAVANE_REPLY(conn, Data(msg::SyncConfig{}));
    // The guard compares as it goes out of scope, after the reply (also when this is abandoned).
}

asio::awaitable<void> handle_options(msg::Options& m, IpcConnection& conn) {
    if (!m.value) {
        LUMAVANE_REPLY(conn, Data(msg::Options{Config::options()}));
        co_return;
    }
    // Declared first so it compares last, after the NAT test start.
    OptionChangeGuard guard;
    struct NatTestStart {
        bool was_direct;
        ~NatTestStart() {
            if (auto& start = handler_services().start_nat_type_test) start(was_direct);
        }
    } nat_test{is_direct_network_mode()};
    if (auto it = m.value->find("privacy-mode-impl-key"); it != m.value->end()) {
        if (auto& sw = handler_services().switch_privacy_mode_impl) sw(it->second);
    }
    Config::put_options(std::move(*m.value));
    LUMAVANE_REPLY(conn, Data(msg::Options{}));
}

void handle_socks(msg::Socks& m) {
    const bool was_direct = is_direct_network_mode();
    if (!m.value || m.value->proxy.empty()) {
        Config::put_socks(std::nullopt);
    } else {
        Config::put_socks(std::move(*m.value));
    }
    rendezvous_mediator::request_rendezvous_restart();
    ZLOG_INFO(kTarget, "socks updated");
    if (auto& start = handler_services().start_nat_type_test) start(was_direct);
}

}  // namespace

HandlerServices& handler_services() {
    static HandlerServices services;
    return services;
}

bool custom_client_active() {
    return zel_common::config::app_name() != "Lumavane";
}

std::string fingerprint_text(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    std::size_t pos = 0;
    for (std::uint8_t b : bytes) {
        for (char c : {digits[b >> 4], digits[b & 0xf]}) {
            if (pos > 0 && pos % 4 == 0) out += ' ';
            out += c;
            ++pos;
        }
    }
    return out;
}

asio::awaitable<void> handle_ipc_message(Data& data, IpcConnection& conn) {
    auto& services = handler_services();
    switch (data.kind()) {
        case DataKind::SyncConfig:
            co_await handle_sync_config(*data.get_if<msg::SyncConfig>(), conn);
            break;
        case DataKind::Options:
            co_await handle_options(*data.get_if<msg::Options>(), conn);
            break;
        case DataKind::Socks: {
            auto& m = *data.get_if<msg::Socks>();
            if (!m.value) {
                LUMAVANE_REPLY(conn, Data(msg::Socks{Config::socks()}));
            } else {
                handle_socks(m);
            }
            break;
        }
        case DataKind::SystemInfo: {
            const std::string text =
                fmt::format("log_path: {}, config: {}, username: {}", Config::log_dir(),
                            Config::file_path(""), platform::macos::current_user_name());
            LUMAVANE_REPLY(conn, Data(msg::SystemInfo{text}));
            break;
        }
        case DataKind::ClickTime:
            LUMAVANE_REPLY(conn, Data(msg::ClickTime{sc::LAST_CLICK_TIME.load()}));
            break;
        case DataKind::MouseMoveTime:
            LUMAVANE_REPLY(conn, Data(msg::MouseMoveTime{sc::LAST_MOUSE_MOVE_TIME.load()}));
            break;
        case DataKind::Close:
            if (auto& close = services.handle_close_request) {
                co_await close();
            } else {
                ZLOG_INFO(kTarget, "Receive close message");
                std::exit(-1);
            }
            break;
        case DataKind::NatType:
            LUMAVANE_REPLY(conn, Data(msg::NatType{Config::nat_type()}));
            break;
        case DataKind::TestRendezvousServer:
            if (auto& probe = services.spawn_rendezvous_probe_thread) probe();
            break;
        case DataKind::Deployed:
            rendezvous_mediator::RENDEZVOUS_DEPLOY_FLAG.store(false);
            rendezvous_mediator::request_rendezvous_restart();
            break;
        case DataKind::SwitchSidesRequest: {
            std::string id = std::move(data.get_if<msg::SwitchSidesRequest>()->value);
            const auto uuid = sc::new_uuid();
            sc::insert_switch_sides_request(id, uuid);
            if (auto& grant = services.spawn_switch_grant_registration) grant(id);
            LUMAVANE_REPLY(conn, Data(msg::SwitchSidesRequest{sc::uuid_to_string(uuid)}));
            break;
        }
        case DataKind::CheckHwcodec:
            if (auto& check = services.check_hwcodec_config) check();
            break;
        case DataKind::VideoConnCount:
            if (!data.get_if<msg::VideoConnCount>()->value)
                LUMAVANE_REPLY(conn, Data(msg::VideoConnCount{sc::video_conn_count()}));
            break;
        case DataKind::HwCodecConfig: {
            auto& m = *data.get_if<msg::HwCodecConfig>();
            if (m.value) {
                if (auto& set = services.set_hwcodec_config) set(std::move(*m.value));
            } else {
                std::optional<std::string> json;
                if (auto& get = services.get_hwcodec_config_json) json = get();
                LUMAVANE_REPLY(conn, Data(msg::HwCodecConfig{std::move(json)}));
            }
            break;
        }
        case DataKind::InstallOption:
            break;
        case DataKind::ControllingSessionCount:
            sc::CONTROLLING_SESSION_COUNT.store(data.get_if<msg::ControllingSessionCount>()->value);
            break;
        case DataKind::SocksWs:
            if (!data.get_if<msg::SocksWs>()->value)
                LUMAVANE_REPLY(conn, Data(msg::SocksWs{SocksWsPair{
                                         Config::socks(), Config::option("allow-websocket")}}));
            break;
        case DataKind::HasNoActiveConns:
            if (!data.get_if<msg::HasNoActiveConns>()->value)
                LUMAVANE_REPLY(conn, Data(msg::HasNoActiveConns{sc::has_no_active_conns()}));
            break;
        case DataKind::ControlPermissionsRemoteModify:
            LUMAVANE_REPLY(
                conn,
                Data(msg::ControlPermissionsRemoteModify{sc::control_permissions_remote_modify()}));
            break;
        default:
            co_await handle_config_rows(data, conn);
            break;
    }
}

}  // namespace lumavane::ipc
