// The handler's configuration-name table and the rows that read the stored records directly.
#include <source_location>

#include "ipc/handler.hpp"
#include "ipc/handler_rows.hpp"
#include "server/audio_service/audio_service.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/local_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using cfg::Config;

namespace {

constexpr const char* kTarget = "liblumavane::ipc";

// The comma goes in front of each element but the first, so {"a", "b"} becomes "a,b", a single
// element stands alone and an empty list gives an empty text.
std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

// An empty result stands for an unknown name as well as for a value held back; handle_config
// replies with the name either way, so the asker still gets an answer.
std::optional<std::string> config_query(const std::string& name) {
    if (name == "id") return Config::get_id();
    if (name == "salt") return Config::get_salt();
    if (name == "unlock-pin") return Config::unlock_pin();
    if (name == "voice-call-input") return server::audio_service::voice_call_input_device();
    if (name == "temporary-password") return zel_common::config::one_time_password();
    if (name == "hide_cm") {
        // Under the product's own name the flag is not reported at all, which differs from
        // reporting "false".
        if (!custom_client_active()) return std::nullopt;
        return std::string(cfg::hide_cm_enabled() ? "true" : "false");
    }
    if (name == "fingerprint") {
        // Until the key is confirmed there is no fingerprint to give, the same condition under
        // which a ConfirmedKey query is answered without a pair.
        if (!Config::get_key_confirmed()) return std::nullopt;
        return fingerprint_text(Config::get_key_pair().public_key);
    }
    if (name == "trusted-devices") return Config::trusted_devices_json();
    // The single server comes first and the whole list follows: "a" with the list {"a", "b"} gives
    // "a,a,b", and an empty list leaves "a,".
    if (name == "rendezvous_server")
        return zel_common::config::Config::rendezvous_server() + "," +
               join(zel_common::config::Config::rendezvous_servers());
    if (name == "rendezvous_servers") return join(zel_common::config::Config::rendezvous_servers());
    if (name == "permanent-password-set")
        return std::string(Config::has_permanent_password() ? "Y" : "N");
    if (name == "permanent-password-is-preset")
        return std::string(Config::is_permanent_password_preset() ? "Y" : "N");
    if (name == "permanent-password-storage-and-salt") {
        // Both fields come from one copy of the record, so the password and the salt belong
        // together; two separate reads could fall on either side of a write.
        const Config record = Config::get();
        return record.password + "\n" + record.salt;
    }
    return std::nullopt;
}

// Applies a set; true when the name is one whose set is logged.
bool config_set(const std::string& name, const std::string& value) {
    if (name == "id") {
        // An empty id is refused before anything is changed, and the false result keeps
        // handle_config from logging an update.
        if (value.empty()) {
            ZLOG_WARN(kTarget, "Ignoring empty id write over IPC");
            return false;
        }
        // The confirmation is withdrawn before the id is stored, so the new id does not stand for
        // a moment beside a confirmation made for the old one.
        Config::put_key_confirmed(false);
        Config::put_id(value);
        return true;
    }
    if (name == "salt") {
        Config::put_salt(value);
        return true;
    }
    if (name == "unlock-pin") {
        Config::put_unlock_pin(value);
        return true;
    }
    if (name == "voice-call-input") {
        server::audio_service::put_voice_call_input_device(value, true);
        return true;
    }
    // The value sent is not used: a set under this name asks for a refresh, and the password is
    // read with a query.
    if (name == "temporary-password") {
        zel_common::config::refresh_one_time_password();
        return true;
    }
    return false;
}

// A message without a value is a query, one with a value a set. Queries and the permanent password
// get a reply; the other sets get none, so their sender must not wait for one.
asio::awaitable<void> handle_config(msg::Config& m, IpcConnection& conn) {
    auto& [name, value] = m.value;
    if (!value) {
        LUMAVANE_REPLY(conn, Data(msg::Config{NamedValue{name, config_query(name)}}));
        co_return;
    }
    // This name is kept out of config_set because its outcome goes back to the sender: "Y" when
    // the store took the password, "N" when changing it is disabled or the store declined.
    if (name == "permanent-password") {
        bool accepted = false;
        if (cfg::is_disable_change_permanent_password()) {
            ZLOG_WARN(kTarget, "Changing permanent password is disabled");
        } else {
            accepted = Config::put_permanent_password(*value);
        }
        LUMAVANE_REPLY(conn,
                       Data(msg::Config{NamedValue{name, std::string(accepted ? "Y" : "N")}}));
        if (accepted) ZLOG_INFO(kTarget, "{} updated", name);
        co_return;
    }
    if (config_set(name, *value)) ZLOG_INFO(kTarget, "{} updated", name);
}

}  // namespace

// Takes the kinds that handle_other does not answer itself. A kind that has no case here either is
// dropped without a reply.
asio::awaitable<void> handle_config_rows(Data& data, IpcConnection& conn) {
    switch (data.kind()) {
        case DataKind::Config:
            co_await handle_config(*data.get_if<msg::Config>(), conn);
            break;
        case DataKind::OnlineStatus:
            LUMAVANE_REPLY(conn,
                           Data(msg::OnlineStatus{OnlineStatus{0, Config::get_key_confirmed()}}));
            break;
        case DataKind::ConfirmedKey:
            // A ConfirmedKey that already carries a pair gets no reply and changes nothing.
            if (!data.get_if<msg::ConfirmedKey>()->value) {
                std::optional<KeyPair> pair;
                if (Config::get_key_confirmed()) pair = Config::get_key_pair();
                LUMAVANE_REPLY(conn, Data(msg::ConfirmedKey{std::move(pair)}));
            }
            break;
        case DataKind::WaylandScreencastRestoreToken: {
            auto& [key, action] = data.get_if<msg::WaylandScreencastRestoreToken>()->value;
            if (action == "get") {
                std::string v = cfg::get_local_option_with_default(key);
                LUMAVANE_REPLY(conn, Data(msg::WaylandScreencastRestoreToken{StringPair{key, v}}));
            } else if (action == "clear") {
                cfg::LocalSettings::put_option(key, "");
                LUMAVANE_REPLY(conn, Data(msg::WaylandScreencastRestoreToken{StringPair{key, ""}}));
            }
            break;
        }
        case DataKind::RemoveTrustedDevices: {
            // The ids are gathered first, so the store is called once for the whole message, with
            // an empty list too.
            std::vector<cfg::Bytes> hwids;
            for (const auto& id : data.get_if<msg::RemoveTrustedDevices>()->value)
                hwids.push_back(id.bytes());
            Config::remove_trusted_devices(hwids);
            break;
        }
        case DataKind::ClearTrustedDevices:
            Config::put_trusted_devices({});
            break;
        default:
            break;
    }
}

}  // namespace lumavane::ipc
