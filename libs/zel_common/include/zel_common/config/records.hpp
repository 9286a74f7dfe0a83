// The configuration records, as plain data. The store that loads, seals and writes them lives
// in zel_common/config/; the IPC catalogue carries them in `SyncConfig`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

// The main configuration record, fields in their declared order.
struct Config {
    std::string id;      // plain device ID, in memory only
    std::string enc_id;  // sealed device ID
    std::string password;
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;

    bool operator==(const Config&) const = default;
};

// The options configuration record, fields in their declared order.
struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;       // plain in memory
    std::string trusted_devices;  // always the encrypted text
    std::optional<Socks5Server> socks;
    std::map<std::string, std::string> options;

    bool operator==(const Config2&) const = default;
};

}  // namespace zel_common::config
