#include "ipc/handler.hpp"

#include <source_location>

#include "ipc/client.hpp"
#include "ipc/handler_rows.hpp"
#include "ipc/option_guard.hpp"
#include "ipc/sync_config_reply.hpp"
#include "os/identity.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "rendezvous_mediator/restart.hpp"
#include "server/audio_service/audio_service.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/config/proxy_setting.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
using zel_common::config::Config;
using zel_common::config::Config2;

namespace {

constexpr const char* kTarget = "liblumavane::ipc";

void note_send_failure(const zel_common::IoStatus& st, const std::source_location& site) {
    if (st) return;
    ZLOG_DEBUG(kTarget, "{}, {}, {}:{}:{}", st.error().message, kTarget, site.file_name(),
               site.line(), site.column());
}

}  // namespace

asio::awaitable<void> reply(IpcConnection& conn, const Data& data, std::source_location site) {
    note_send_failure(co_await conn.send(data), site);
}

namespace {

// The stored pair written straight from the stores: the most frequent query of the protected
// endpoint, answered without copying either record.
std::string stored_sync_config_text() {
    std::string text;
    text.reserve(1024);
    write_stored_sync_config(text);
    return text;
}
// Where a failed send of that answer is reported from, whichever way it was sent.
const std::source_location kSyncConfigAnswerSite = std::source_location::current();

asio::awaitable<void> handle_sync_config(msg::SyncConfig& m, IpcConnection& conn) {
    if (!m.value) {
        const std::string text = stored_sync_config_text();
        note_send_failure(co_await conn.send_text(text), kSyncConfigAnswerSite);
        co_return;
    }
    OptionChangeGuard guard;
    Config::put(std::move(m.value->first));
    Config2::put(std::move(m.value->second));
    LUMAVANE_REPLY(conn, Data(msg::SyncConfig{}));
    // The guard compares as it goes out of scope, after the reply (also when this is abandoned).
}

asio::awaitable<void> finish_reply(IpcConnection& conn, std::source_location site) {
    note_send_failure(co_await conn.flush(), site);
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
    if (auto it = m.value->find("privacy-mode-impl-key"); it != m.value->end())
        privacy_mode::switch_privacy_mode_impl(it->second);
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
    static constinit zel_common::config::ProcessObject<HandlerServices> services;
    return services.get();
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

namespace {

// The kinds answered here rather than by a handler of their own.
asio::awaitable<void> handle_other(Data& data, IpcConnection& conn) {
    auto& services = handler_services();
    switch (data.kind()) {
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
                            Config::file_path(""), os::current_user_name());
            LUMAVANE_REPLY(conn, Data(msg::SystemInfo{text}));
            break;
        }
        case DataKind::NatType:
            LUMAVANE_REPLY(conn, Data(msg::NatType{Config::nat_type()}));
            break;
        case DataKind::TestRendezvousServer:
            if (auto& probe = services.spawn_rendezvous_probe_thread) probe();
            break;
        case DataKind::CheckHwcodec:
            if (auto& check = services.check_hwcodec_config) check();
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
        case DataKind::SocksWs:
            if (!data.get_if<msg::SocksWs>()->value)
                LUMAVANE_REPLY(conn, Data(msg::SocksWs{SocksWsPair{
                                         Config::socks(), Config::option("allow-websocket")}}));
            break;
        default:
            co_await handle_config_rows(data, conn);
            break;
    }
}

}  // namespace

bool answer_now(Data& data, IpcConnection& conn, std::optional<asio::awaitable<void>>& rest) {
    // The stored pair, as `handle_sync_config` answers it, while no earlier reply is unsent.
    const auto* query = data.get_if<msg::SyncConfig>();
    if (!query || query->value || !conn.write_idle()) return false;
    const std::string text = stored_sync_config_text();
    if (auto st = conn.send_text_now(text)) {
        note_send_failure(*st, kSyncConfigAnswerSite);
    } else {
        rest.emplace(finish_reply(conn, kSyncConfigAnswerSite));
    }
    return true;
}

// Not a coroutine itself: it hands over the task of the kind's handler, so that a query pays
// for no frame of its own here (a coroutine's frame holds room for every reply of every kind
// it answers, too large for the run time's reuse of freed frames).
asio::awaitable<void> handle_ipc_message(Data& data, IpcConnection& conn) {
    if (is_session_row(data.kind())) return handle_session_rows(data, conn);
    switch (data.kind()) {
        case DataKind::SyncConfig:
            return handle_sync_config(*data.get_if<msg::SyncConfig>(), conn);
        case DataKind::Options:
            return handle_options(*data.get_if<msg::Options>(), conn);
        default:
            return handle_other(data, conn);
    }
}

}  // namespace lumavane::ipc
