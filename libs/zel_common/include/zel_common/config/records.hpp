// The configuration records, as plain data. The store that loads, seals and writes them lives
// in zel_common/config/; the IPC catalogue carries them in `SyncConfig`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Transparent, so keys can be looked up as string_view without a copy.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// The main configuration record, fields in their declared order. The static operations are
// the configuration store's; each is documented beside its definition's header:
// paths.hpp, config_file.hpp, options.hpp, config_store.hpp.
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

}  // namespace zel_common::config
