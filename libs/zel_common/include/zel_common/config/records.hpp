// The configuration records, as plain data. The store that loads, seals and writes them lives
// in zel_common/config/; the IPC catalogue carries them in `SyncConfig`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sorted_map.hpp"

namespace zel_common::config {

using Bytes = std::vector<std::uint8_t>;

// Proxy setting: the address, and credentials used only when both are non-empty.
struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;  // plain in memory, stored-secret form in the file

    bool operator==(const Socks5Server&) const = default;
};

// The signing key pair: a 64-byte secret key and a 32-byte public key, both empty when none.
struct KeyPair {
    Bytes secret_key;
    Bytes public_key;

    bool operator==(const KeyPair&) const = default;
};

// A device the user chose to trust; the list is kept sealed in `Config2.trusted_devices`.
struct TrustedDevice {
    Bytes hwid;             // hardware identifier, compared byte for byte
    std::int64_t time = 0;  // when it was trusted, milliseconds since 1970 (UTC)
    std::string id;
    std::string name;
    std::string platform;

    bool operator==(const TrustedDevice&) const = default;
};

// Text to text, in key order, looked up by string_view without a copy.
using OptionMap = base::SortedMap<std::string>;

// The main configuration record, fields in their declared order. The static operations are
// the configuration store's; each is documented beside its definition's header:
// paths.hpp, config_file.hpp, options.hpp, config_store.hpp, password.hpp,
// rendezvous_server.hpp, trusted_devices.hpp, local_settings.hpp.
struct Config {
    std::string id;      // plain device ID, in memory only
    std::string enc_id;  // sealed device ID
    std::string password;
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool, std::less<>> keys_confirmed;

    bool operator==(const Config&) const = default;

    // Paths (paths.hpp).
    static std::string file_path(std::string_view suffix);
    static std::string in_config_dir(std::string_view name);
    static std::string log_dir();
    static std::string ipc_socket_dir(std::uint32_t uid, std::string_view postfix);
    static std::string ipc_socket_path(std::string_view postfix);

    // The main file (config_file.hpp).
    static Config load();
    static void store(const Config& record);

    // The main store, device ID and key pair (config_store.hpp).
    static Config get();
    static bool put(Config record);
    static bool get_key_confirmed();  // field names take the plain names
    static void put_key_confirmed(bool flag);
    static std::string get_id();
    static void put_id(std::string new_id);
    static std::optional<std::string> generate_id();
    static std::optional<std::string> mac_derived_id();
    static KeyPair get_key_pair();

    // Options (options.hpp).
    static std::string option(std::string_view key);
    static void put_option(std::string_view key, std::string_view value);
    static OptionMap options();
    static void put_options(OptionMap map);
    static std::string get_option(std::string_view key) { return option(key); }
    static void set_option(std::string_view key, std::string_view value) { put_option(key, value); }

    // The proxy setting (proxy_setting.hpp): forced, else stored, else default.
    static std::optional<Socks5Server> socks();
    static void put_socks(std::optional<Socks5Server> setting);

    // Fields of the options record (config2.hpp).
    static std::int32_t nat_type();
    static void put_nat_type(std::int32_t value);
    static std::int32_t serial();
    static void put_serial(std::int32_t value);

    // Permanent password, salt and unlock PIN (password.hpp).
    static std::pair<std::string, std::string> permanent_password_storage_and_salt();
    static bool has_permanent_password();
    static bool is_permanent_password_preset();
    static std::string get_salt();  // `salt` names the field
    static void put_salt(std::string salt);
    static bool put_permanent_password(std::string password);
    static std::string unlock_pin();
    static void put_unlock_pin(std::string pin);

    // Rendezvous server and online state (rendezvous_server.hpp).
    static std::string rendezvous_server();
    static std::vector<std::string> rendezvous_servers();
    static void clear_online_state();
    static void record_latency(std::string server, std::int64_t latency);

    // Trusted devices (trusted_devices.hpp).
    static void put_trusted_devices(std::vector<TrustedDevice> devices);
    static std::vector<TrustedDevice> trusted_devices();
    static std::string trusted_devices_json();
    static void remove_trusted_devices(const std::vector<Bytes>& hwids);
};

// The options configuration record, fields in their declared order.
struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;       // plain in memory
    std::string trusted_devices;  // always the encrypted text
    std::optional<Socks5Server> socks;
    OptionMap options;

    bool operator==(const Config2&) const = default;

    // config2.hpp
    static Config2 load();
    static void store(const Config2& record);
    static Config2 get();
    static bool put(Config2 record);
};

// The per-user local settings, fields in their declared order. The service reads and changes
// only `options`; the other fields are carried through unchanged.
struct LocalSettings {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<std::int32_t, 4> size{};
    std::vector<std::string> fav;
    OptionMap options;
    OptionMap ui_flutter;

    bool operator==(const LocalSettings&) const = default;

    // local_settings.hpp
    static LocalSettings load();
    static void store(const LocalSettings& record);
    static std::string option(std::string_view key);
    static void put_option(std::string key, std::string value);
};

}  // namespace zel_common::config
