#include "ipc/config_codecs.hpp"

#include <array>

namespace lumavane::ipc::codec {

namespace {

// Reads one field with codec C into a fresh value and stores it only when it was read, so
// a rejected value leaves the default in place.
template <class C, class T>
bool field_json(Reader& r, T& field) {
    typename C::type v{};
    if (!C::json(r, v)) return false;
    field = std::move(v);
    return true;
}
template <class C, class T>
bool field_buffered(Reader& r, BufferedValue& b, T& field) {
    typename C::type v{};
    if (!C::buffered(r, b, v)) return false;
    field = std::move(v);
    return true;
}

struct SocksTraits {
    using type = Socks5Server;
    static constexpr std::string_view expecting = "struct Socks5Server";
    static constexpr std::array<std::string_view, 3> names = {"proxy", "username", "password"};
    static std::string& text(Socks5Server& s, std::size_t i) {
        return i == 0 ? s.proxy : i == 1 ? s.username : s.password;
    }
    static bool strict(std::size_t) { return false; }
    static bool json(Reader& r, Socks5Server& s, std::size_t i) {
        return field_json<String>(r, text(s, i));
    }
    static bool buffered(Reader& r, BufferedValue& b, Socks5Server& s, std::size_t i) {
        return field_buffered<String>(r, b, text(s, i));
    }
};

// Reads field i of a record on either path through the codec its traits' `visit` names.
template <class Traits, class Record>
struct VisitedFields {
    static bool json(Reader& r, Record& c, std::size_t i) {
        return Traits::visit(
            c, i, [&](auto codec, auto& field) { return field_json<decltype(codec)>(r, field); });
    }
    static bool buffered(Reader& r, BufferedValue& b, Record& c, std::size_t i) {
        return Traits::visit(c, i, [&](auto codec, auto& field) {
            return field_buffered<decltype(codec)>(r, b, field);
        });
    }
};

struct ConfigTraits : VisitedFields<ConfigTraits, Config> {
    using type = Config;
    static constexpr std::string_view expecting = "struct Config";
    static constexpr std::array<std::string_view, 7> names = {
        "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
    static bool strict(std::size_t) { return false; }
    template <class F>
    static bool visit(Config& c, std::size_t i, F&& f) {
        switch (i) {
            case 0:
                return f(String{}, c.id);
            case 1:
                return f(String{}, c.enc_id);
            case 2:
                return f(String{}, c.password);
            case 3:
                return f(String{}, c.salt);
            case 4:
                return f(KeyPairCodec{}, c.key_pair);
            case 5:
                return f(Bool{}, c.key_confirmed);
            default:
                return f(BoolMapCodec{}, c.keys_confirmed);
        }
    }
};

struct Config2Traits : VisitedFields<Config2Traits, Config2> {
    using type = Config2;
    static constexpr std::string_view expecting = "struct Config2";
    static constexpr std::array<std::string_view, 7> names = {
        "rendezvous_server", "nat_type", "serial", "unlock_pin",
        "trusted_devices",   "socks",    "options"};
    static bool strict(std::size_t i) { return i == 5; }
    template <class F>
    static bool visit(Config2& c, std::size_t i, F&& f) {
        switch (i) {
            case 0:
                return f(String{}, c.rendezvous_server);
            case 1:
                return f(I32{}, c.nat_type);
            case 2:
                return f(I32{}, c.serial);
            case 3:
                return f(String{}, c.unlock_pin);
            case 4:
                return f(String{}, c.trusted_devices);
            case 5:
                return f(OptSocks5Server{}, c.socks);
            default:
                return f(StringMapCodec{}, c.options);
        }
    }
};

template <class Traits>
int field_index(std::string_view name) {
    for (std::size_t i = 0; i < Traits::names.size(); ++i)
        if (Traits::names[i] == name) return static_cast<int>(i);
    return -1;
}

// One member or element of a lenient record. A value of the wrong kind, range or length
// gives the field its default and reading goes on, provided the field's reader left the
// text at the end of the value or before a value it did not enter. When it stopped inside
// the value, what follows must not be read as more of the record: the record fails.
template <class Traits>
bool lenient_field(Reader& r, typename Traits::type& rec, std::size_t i, char closer) {
    const int depth = r.depth();
    if (Traits::json(r, rec, i)) return true;
    if (Traits::strict(i) || !read::is_value_error(r)) return false;
    if (r.depth() == depth) {
        r.clear_error();
        return true;
    }
    int c = r.peek_ws();
    if (c == ',' || c == closer) return false;  // keeps the field's own error
    r.clear_error();
    if (c == -1)
        return r.syntax(closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    return r.syntax(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

template <class Traits>
bool record_json(Reader& r, typename Traits::type& rec) {
    constexpr std::size_t count = Traits::names.size();
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c == '{') {
        if (!r.enter()) return false;
        bool first = true;
        unsigned seen = 0;
        std::string scratch;
        for (;;) {
            std::string_view key;
            int k = read::next_key(r, first, scratch, key);
            if (k < 0) return false;
            if (k == 0) return true;
            int i = field_index<Traits>(key);
            if (i < 0) {
                if (!read::colon(r) || !r.skip_value()) return false;
                continue;
            }
            if (seen & (1u << i))
                return r.value(fmt::format("duplicate field `{}`", Traits::names[i]));
            seen |= 1u << i;
            if (!read::colon(r)) return false;
            if (!lenient_field<Traits>(r, rec, static_cast<std::size_t>(i), '}')) return false;
        }
    }
    if (c == '[') {
        if (!r.enter()) return false;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            int k = read::next_element(r, first);
            if (k < 0) return false;
            if (k == 0) return true;
            if (i >= count) return r.syntax("trailing characters");
            if (!lenient_field<Traits>(r, rec, i, ']')) return false;
        }
    }
    return read::invalid_type(r, Traits::expecting);
}

template <class Traits>
bool record_buffered(Reader& r, BufferedValue& v, typename Traits::type& rec) {
    constexpr std::size_t count = Traits::names.size();
    auto field = [&](BufferedValue& b, std::size_t i) {
        if (Traits::buffered(r, b, rec, i)) return true;
        if (Traits::strict(i)) return false;
        r.clear_error();
        return true;
    };
    if (v.kind == Kind::Map) {
        unsigned seen = 0;
        for (std::size_t e = 0; e + 1 < v.items.size(); e += 2) {
            int i = field_index<Traits>(v.items[e].text());
            if (i < 0) continue;
            if (seen & (1u << i))
                return r.value(fmt::format("duplicate field `{}`", Traits::names[i]));
            seen |= 1u << i;
            if (!field(v.items[e + 1], static_cast<std::size_t>(i))) return false;
        }
        return true;
    }
    if (v.kind == Kind::List) {
        for (std::size_t i = 0; i < v.items.size() && i < count; ++i)
            if (!field(v.items[i], i)) return false;
        if (v.items.size() > count)
            return r.value(fmt::format("invalid length {}, expected {} elements in sequence",
                                       v.items.size(), count));
        return true;
    }
    return read::invalid_type(r, v, Traits::expecting);
}

// The pair shape shared by `SyncConfig` and `SocksWs`: [first, second] on the JSON text.
template <class First, class Second>
bool pair_json(Reader& r, First first_reader, Second second_reader) {
    if (!r.enter()) return false;
    bool first = true;
    int k = read::next_element(r, first);
    if (k < 0) return false;
    if (k == 0) return r.value("invalid length 0, expected a tuple of size 2");
    if (!first_reader()) return false;
    k = read::next_element(r, first);
    if (k < 0) return false;
    if (k == 0) return r.value("invalid length 1, expected a tuple of size 2");
    if (!second_reader()) return false;
    // a third element is a malformed pair, whatever follows it
    int c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (c == -1) return r.syntax("EOF while parsing a list");
    if (c == ',') {
        r.bump();
        if (r.peek_ws() == ']') return r.syntax("trailing comma");
    }
    return r.syntax("trailing characters");
}

template <class First, class Second>
bool pair_buffered(Reader& r, BufferedValue& v, First first_reader, Second second_reader) {
    if (v.items.empty()) return r.value("invalid length 0, expected a tuple of size 2");
    if (!first_reader(v.items[0])) return false;
    if (v.items.size() < 2) return r.value("invalid length 1, expected a tuple of size 2");
    if (!second_reader(v.items[1])) return false;
    if (v.items.size() > 2)
        return r.value(
            fmt::format("invalid length {}, expected 2 elements in sequence", v.items.size()));
    return true;
}

}  // namespace

bool Socks5ServerCodec::json(Reader& r, Socks5Server& out) {
    return record_json<SocksTraits>(r, out);
}
bool Socks5ServerCodec::buffered(Reader& r, BufferedValue& v, Socks5Server& out) {
    return record_buffered<SocksTraits>(r, v, out);
}

bool OptSocks5Server::json(Reader& r, type& out) {
    if (r.peek_ws() == 'n') {
        out.reset();
        return r.read_literal("null");
    }
    return Socks5ServerCodec::json(r, out.emplace());
}
bool OptSocks5Server::buffered(Reader& r, BufferedValue& v, type& out) {
    if (v.kind == Kind::Null) {
        out.reset();
        return true;
    }
    return Socks5ServerCodec::buffered(r, v, out.emplace());
}

bool ConfigCodec::json(Reader& r, Config& out) {
    return record_json<ConfigTraits>(r, out);
}
bool ConfigCodec::buffered(Reader& r, BufferedValue& v, Config& out) {
    return record_buffered<ConfigTraits>(r, v, out);
}
bool Config2Codec::json(Reader& r, Config2& out) {
    return record_json<Config2Traits>(r, out);
}
bool Config2Codec::buffered(Reader& r, BufferedValue& v, Config2& out) {
    return record_buffered<Config2Traits>(r, v, out);
}

bool SyncConfigCodec::json(Reader& r, type& out) {
    int c = r.peek_ws();
    if (c == 'n') {
        out.reset();
        return r.read_literal("null");
    }
    if (c == -1) return r.eof_value();
    if (c != '[') return read::invalid_type(r, kTuple2);
    SyncConfigPair& pair = out.emplace();
    if (pair_json(
            r, [&] { return ConfigCodec::json(r, pair.first); },
            [&] { return Config2Codec::json(r, pair.second); }))
        return true;
    out.reset();
    return false;
}

bool SyncConfigCodec::buffered(Reader& r, BufferedValue& v, type& out) {
    if (v.kind == Kind::Null) {
        out.reset();
        return true;
    }
    if (v.kind != Kind::List) return read::invalid_type(r, v, kTuple2);
    SyncConfigPair pair;
    if (!pair_buffered(
            r, v, [&](BufferedValue& b) { return ConfigCodec::buffered(r, b, pair.first); },
            [&](BufferedValue& b) { return Config2Codec::buffered(r, b, pair.second); }))
        return false;
    out = std::move(pair);
    return true;
}

bool SocksWsCodec::json(Reader& r, type& out) {
    int c = r.peek_ws();
    if (c == 'n') {
        out.reset();
        return r.read_literal("null");
    }
    if (c == -1) return r.eof_value();
    if (c != '[') return read::invalid_type(r, kTuple2);
    SocksWsPair pair;
    if (!pair_json(
            r, [&] { return OptSocks5Server::json(r, pair.first); },
            [&] { return String::json(r, pair.second); }))
        return false;
    out = std::move(pair);
    return true;
}

bool SocksWsCodec::buffered(Reader& r, BufferedValue& v, type& out) {
    if (v.kind == Kind::Null) {
        out.reset();
        return true;
    }
    if (v.kind != Kind::List) return read::invalid_type(r, v, kTuple2);
    SocksWsPair pair;
    if (!pair_buffered(
            r, v, [&](BufferedValue& b) { return OptSocks5Server::buffered(r, b, pair.first); },
            [&](BufferedValue& b) { return String::buffered(r, b, pair.second); }))
        return false;
    out = std::move(pair);
    return true;
}

}  // namespace lumavane::ipc::codec
