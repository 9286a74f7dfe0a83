// The configuration records as IPC payloads: `Socks5Server`, `Config` and `Config2`. Unlike
// the strict records of the catalogue they are read leniently: by name or by position, every
// field may be missing, and a value that cannot be read gives its field the default (a
// kFailsRecord field excepted). They are written like every record, from their declarations.
#pragma once

#include "ipc/record_codecs.hpp"
#include "ipc/shape_codecs.hpp"

namespace lumavane::ipc::codec {

template <class Decl>
struct Lenient {
    using type = typename Decl::type;
    using decl = Decl;
    static bool json(Reader& r, type& out);
    static bool buffered(Reader& r, BufferedValue& v, type& out);
    static void write(std::string& out, const type& v) { write_record<Decl>(out, v); }
};

#define F LUMAVANE_FIELD

struct Socks5ServerDecl {
    using type = Socks5Server;
    using Self = type;
    static constexpr std::string_view expecting = "struct Socks5Server";
    static constexpr auto fields =
        std::tuple{F(String, proxy), F(String, username), F(String, password)};
};
using Socks5ServerCodec = Lenient<Socks5ServerDecl>;

struct ConfigDecl {
    using type = Config;
    using Self = type;
    static constexpr std::string_view expecting = "struct Config";
    // an empty device ID is left out of the written form
    static constexpr auto fields = std::tuple{F(String, id, kOmitWhenEmpty), F(String, enc_id),
                                              F(String, password),           F(String, salt),
                                              F(KeyPairCodec, key_pair),     F(Bool, key_confirmed),
                                              F(MapOf<Bool>, keys_confirmed)};
};
using ConfigCodec = Lenient<ConfigDecl>;

struct Config2Decl {
    using type = Config2;
    using Self = type;
    static constexpr std::string_view expecting = "struct Config2";
    // a proxy setting that is neither null nor a record fails the whole payload
    static constexpr auto fields = std::tuple{F(String, rendezvous_server),
                                              F(I32, nat_type),
                                              F(I32, serial),
                                              F(String, unlock_pin),
                                              F(String, trusted_devices),
                                              F(Opt<Socks5ServerCodec>, socks, kFailsRecord),
                                              F(StringMapCodec, options)};
};
using Config2Codec = Lenient<Config2Decl>;

#undef F

extern template struct Lenient<Socks5ServerDecl>;
extern template struct Lenient<ConfigDecl>;
extern template struct Lenient<Config2Decl>;

}  // namespace lumavane::ipc::codec
