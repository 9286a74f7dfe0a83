// The configuration records as IPC payloads: `Socks5Server`, `Config` and `Config2` read
// leniently (a missing or unreadable member keeps its default, except `socks`), by name or
// by position, and the `SyncConfig` and `SocksWs` pairs that carry them.
#pragma once

#include "ipc/value_codecs.hpp"

namespace lumavane::ipc::codec {

struct Socks5ServerCodec {
    using type = Socks5Server;
    static bool json(Reader& r, Socks5Server& out);
    static bool buffered(Reader& r, BufferedValue& v, Socks5Server& out);
};

// null: no proxy setting; an object or array: the record; anything else fails.
struct OptSocks5Server {
    using type = std::optional<Socks5Server>;
    static bool json(Reader& r, type& out);
    static bool buffered(Reader& r, BufferedValue& v, type& out);
};

struct ConfigCodec {
    using type = Config;
    static bool json(Reader& r, Config& out);
    static bool buffered(Reader& r, BufferedValue& v, Config& out);
};

struct Config2Codec {
    using type = Config2;
    static bool json(Reader& r, Config2& out);
    static bool buffered(Reader& r, BufferedValue& v, Config2& out);
};

struct SyncConfigCodec {
    using type = std::optional<SyncConfigPair>;
    static bool json(Reader& r, type& out);
    static bool buffered(Reader& r, BufferedValue& v, type& out);
};

struct SocksWsCodec {
    using type = std::optional<SocksWsPair>;
    static bool json(Reader& r, type& out);
    static bool buffered(Reader& r, BufferedValue& v, type& out);
};

}  // namespace lumavane::ipc::codec
