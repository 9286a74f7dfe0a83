// Codecs of single values, optional values, lists and text maps. Each codec names its C++
// type as `type` and reads it on both paths: `json` from the JSON text, `buffered` from a
// buffered value (which it may take apart); `write` appends its compact written form. They
// compose (Opt<List<SharedBytesCodec>>); fixed groups and newtypes are in shape_codecs.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sorted_map.hpp"
#include "ipc/payloads.hpp"
#include "ipc/read_support.hpp"
#include "zel_common/json/writer.hpp"

namespace lumavane::ipc::codec {

namespace json = zel_common::json;
using read::BufferedValue;
using read::Number;
using read::Reader;
using Kind = BufferedValue::Kind;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// An integer of a fixed width from a number already read (or buffered).
template <class T>
bool int_from(Reader& r, Number::Kind kind, std::uint64_t u, std::int64_t i, double f, T& out,
              std::string_view width) {
    switch (kind) {
        case Number::Kind::Unsigned:
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(u);
                return true;
            }
            return r.value(fmt::format("invalid value: integer `{}`, expected {}", u, width));
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<T>) {
                if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    out = static_cast<T>(i);
                    return true;
                }
            }
            return r.value(fmt::format("invalid value: integer `{}`, expected {}", i, width));
        case Number::Kind::Float:
            return r.value(fmt::format("invalid type: {}, expected {}",
                                       zel_common::json::describe_float(f), width));
    }
    return false;
}

// The common integer, taken without the general number reader: an optional minus sign and
// one to 18 digits without a leading zero, then no fraction or exponent. False when the text
// is anything else (the general reader then decides), with the reader where it was.
inline bool plain_integer(Reader& r, Number& n) {
    const std::string_view t = r.text();
    std::size_t p = r.pos();
    const bool neg = t[p] == '-';
    p += neg;
    std::size_t q = p;
    std::uint64_t v = 0;
    while (q < t.size() && q - p < 18 && t[q] >= '0' && t[q] <= '9') v = v * 10 + (t[q++] - '0');
    if (q == p || (t[p] == '0' && q - p > 1) || (neg && v == 0)) return false;
    if (q < t.size()) {
        const char c = t[q];
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') return false;
    }
    if (neg) {
        n.kind = Number::Kind::Signed;
        n.i = -static_cast<std::int64_t>(v);
    } else {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
    }
    r.advance(q - r.pos());
    return true;
}

template <class T>
bool read_int_json(Reader& r, T& out, std::string_view width) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (plain_integer(r, n)) return int_from(r, n.kind, n.u, n.i, n.f, out, width);
        if (!r.read_number(n)) return false;
        return int_from(r, n.kind, n.u, n.i, n.f, out, width);
    }
    return read::invalid_type(r, width);
}

template <class T>
bool read_int_buffered(Reader& r, BufferedValue& v, T& out, std::string_view width) {
    switch (v.kind) {
        case Kind::Unsigned:
            return int_from(r, Number::Kind::Unsigned, v.u, 0, 0, out, width);
        case Kind::Signed:
            return int_from(r, Number::Kind::Signed, 0, v.i, 0, out, width);
        default:
            return read::invalid_type(r, v, width);
    }
}

#define LUMAVANE_INT_CODEC(name, T, width)                                              \
    struct name {                                                                       \
        using type = T;                                                                 \
        static bool json(Reader& r, type& out) { return read_int_json(r, out, width); } \
        static bool buffered(Reader& r, BufferedValue& v, type& out) {                  \
            return read_int_buffered(r, v, out, width);                                 \
        }                                                                               \
        static void write(std::string& out, type v) {                                   \
            if constexpr (std::is_signed_v<type>)                                       \
                json::write_i64(out, v);                                                \
            else                                                                        \
                json::write_u64(out, v);                                                \
        }                                                                               \
    };
LUMAVANE_INT_CODEC(U8, std::uint8_t, "u8")
LUMAVANE_INT_CODEC(U16, std::uint16_t, "u16")
LUMAVANE_INT_CODEC(I32, std::int32_t, "i32")
LUMAVANE_INT_CODEC(U32, std::uint32_t, "u32")
LUMAVANE_INT_CODEC(I64, std::int64_t, "i64")
LUMAVANE_INT_CODEC(U64, std::uint64_t, "u64")
LUMAVANE_INT_CODEC(Usize, std::uint64_t, "usize")
#undef LUMAVANE_INT_CODEC

// A 32-bit float: every JSON number, rounded to the nearest f32 (beyond its range: infinity).
// Written as the shortest text that reads back, null when not finite.
struct F32 {
    using type = float;
    static float from(Number::Kind kind, std::uint64_t u, std::int64_t i, double f) {
        switch (kind) {
            case Number::Kind::Unsigned:
                return static_cast<float>(u);
            case Number::Kind::Signed:
                return static_cast<float>(i);
            case Number::Kind::Float:
                break;
        }
        return static_cast<float>(f);
    }
    static bool json(Reader& r, float& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '-' && (c < '0' || c > '9')) return read::invalid_type(r, "f32");
        Number n;
        if (!r.read_number(n)) return false;
        out = from(n.kind, n.u, n.i, n.f);
        return true;
    }
    static bool buffered(Reader& r, BufferedValue& v, float& out) {
        switch (v.kind) {
            case Kind::Unsigned:
                out = from(Number::Kind::Unsigned, v.u, 0, 0);
                return true;
            case Kind::Signed:
                out = from(Number::Kind::Signed, 0, v.i, 0);
                return true;
            case Kind::Float:
                out = from(Number::Kind::Float, 0, 0, v.f);
                return true;
            default:
                return read::invalid_type(r, v, "f32");
        }
    }
    static void write(std::string& out, float v) { json::write_f32(out, v); }
};

struct Bool {
    using type = bool;
    static bool json(Reader& r, bool& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c == 't') return out = true, r.read_literal("true");
        if (c == 'f') return out = false, r.read_literal("false");
        return read::invalid_type(r, "a boolean");
    }
    static bool buffered(Reader& r, BufferedValue& v, bool& out) {
        if (v.kind != Kind::Bool) return read::invalid_type(r, v, "a boolean");
        out = v.b;
        return true;
    }
    static void write(std::string& out, bool v) { json::write_bool(out, v); }
};

struct String {
    using type = std::string;
    static bool json(Reader& r, std::string& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '"') return read::invalid_type(r, "a string");
        std::string_view s;
        if (!r.read_string(out, s)) return false;
        if (s.data() == out.data()) return true;  // decoded in place
        // a text beyond the room at hand is made whole, without the general replacement
        if (s.size() > out.capacity())
            out = std::string(s);
        else
            out.assign(s);
        return true;
    }
    static bool buffered(Reader& r, BufferedValue& v, std::string& out) {
        if (v.kind != Kind::Text) return read::invalid_type(r, v, "a string");
        out = v.take_text();
        return true;
    }
    static void write(std::string& out, const std::string& v) { json::write_json_string(out, v); }
};

// One character (a Unicode scalar value), given as a string holding exactly one.
struct Char {
    using type = char32_t;
    static bool json(Reader& r, char32_t& out);
    static bool buffered(Reader& r, BufferedValue& v, char32_t& out);
    static void write(std::string& out, char32_t v);
};

// The elements of a byte list, the "[" under the reader.
bool read_byte_list_json(Reader& r, Bytes& out);
bool read_byte_list_buffered(Reader& r, BufferedValue& v, Bytes& out);

struct ByteVec {
    using type = Bytes;
    static bool json(Reader& r, Bytes& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '[') return read::invalid_type(r, "a sequence");
        return read_byte_list_json(r, out);
    }
    static bool buffered(Reader& r, BufferedValue& v, Bytes& out) {
        if (v.kind != Kind::List) return read::invalid_type(r, v, "a sequence");
        return read_byte_list_buffered(r, v, out);
    }
    static void write(std::string& out, const Bytes& v) { json::write_byte_vec(out, v); }
};

// A byte list, or a string whose bytes it takes (on the JSON text in raw form: control bytes
// and lone surrogate escapes are kept).
struct SharedBytesCodec {
    using type = SharedBytes;
    static bool json(Reader& r, SharedBytes& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        Bytes bytes;
        if (c == '[') {
            if (!read_byte_list_json(r, bytes)) return false;
        } else if (c == '"') {
            if (!r.read_raw_string(bytes)) return false;
        } else {
            return read::invalid_type(r, "byte array");
        }
        out = SharedBytes(std::move(bytes));
        return true;
    }
    static bool buffered(Reader& r, BufferedValue& v, SharedBytes& out) {
        Bytes bytes;
        if (v.kind == Kind::List) {
            if (!read_byte_list_buffered(r, v, bytes)) return false;
        } else if (v.kind == Kind::Text) {
            std::string_view t = v.text();
            bytes.assign(t.begin(), t.end());
        } else {
            return read::invalid_type(r, v, "byte array");
        }
        out = SharedBytes(std::move(bytes));
        return true;
    }
    static void write(std::string& out, const SharedBytes& v) {
        json::write_byte_array(out, v.data(), v.size());
    }
};

// null: absent; anything else: the inner value with the inner reader's errors.
template <class C>
struct Opt {
    using type = std::optional<typename C::type>;
    static bool json(Reader& r, type& out) {
        if (r.peek_ws() == 'n') {
            out.reset();
            return r.read_literal("null");
        }
        return C::json(r, out.emplace());
    }
    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        if (v.kind == Kind::Null) {
            out.reset();
            return true;
        }
        return C::buffered(r, v, out.emplace());
    }
    static void write(std::string& out, const type& v) {
        if (v)
            C::write(out, *v);
        else
            json::write_null(out);
    }
};

// Entries reserved ahead on the buffered path, where the count is known; longer lists grow.
inline constexpr std::size_t kListReserveLimit = 32768;

template <class C>
struct List {
    using type = std::vector<typename C::type>;
    static bool json(Reader& r, type& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '[') return read::invalid_type(r, "a sequence");
        if (!r.enter()) return false;
        bool first = true;
        for (;;) {
            int k = read::next_element(r, first);
            if (k < 0) return false;
            if (k == 0) return true;
            if (!C::json(r, out.emplace_back())) {
                if (read::is_value_error(r)) read::close_array_after_failure(r);
                return false;
            }
        }
    }
    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        if (v.kind != Kind::List) return read::invalid_type(r, v, "a sequence");
        out.reserve(std::min(v.items.size(), kListReserveLimit));
        for (auto& item : v.items)
            if (!C::buffered(r, item, out.emplace_back())) return false;
        return true;
    }
    static void write(std::string& out, const type& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            C::write(out, v[i]);
        }
        out.push_back(']');
    }
};

// Room to reserve for the text map at the reader, its "{" entered: a quarter of the quotes
// before the next "}", which is its entry count when no text holds a quote or a brace.
// `end` is map_end's.
std::size_t text_map_room(const Reader& r, std::size_t end);

// Where the first "}" after the reader is (the end of the text when there is none).
std::size_t map_end(const Reader& r);

// A map from text to the codec's type; a key given again keeps the later value. Text maps are
// the option maps of the configuration store.
template <class C>
struct MapOf {
    static constexpr bool text = std::is_same_v<C, String>;
    using type =
        std::conditional_t<text, StringMap, std::map<std::string, typename C::type, std::less<>>>;
    static bool json(Reader& r, type& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '{') return read::invalid_type(r, "a map");
        if (!r.enter()) return false;
        read::SpecialIndex index;
        if constexpr (text) {
            const std::size_t end = map_end(r);
            out.reserve(text_map_room(r, end));
            index.build(r.text(), r.pos(), end);
        }
        bool first = true;
        std::string scratch;
        for (;;) {
            std::string_view key;
            int taken = 0;
            if constexpr (text) {
                // the common member, its name and text found in one scan, the text made
                // straight in its entry
                std::string_view value;
                taken = read::plain_text_member(r, first, key, value, &index);
                if (taken == 2) {
                    put_text(out, key, value);
                    continue;
                }
            }
            if (taken == 0) {
                int k = read::next_key(r, first, scratch, key);
                if (k < 0) return false;
                if (k == 0) return true;
                if (!read::colon(r)) return false;
                if constexpr (text) {
                    std::string_view value;
                    if (read::plain_string(r, value)) {
                        put_text(out, key, value);
                        continue;
                    }
                }
            }
            // Read straight into the entry: a key given again has its value replaced, and a
            // failed map is dropped whole by its caller. `key` stays valid meanwhile, as
            // values are read into their own storage.
            if (!C::json(r, entry(out, key))) {
                if (read::is_value_error(r)) read::close_object_after_failure(r);
                return false;
            }
        }
    }
    // A text read whole: a new entry, or the value of a key given again replaced. The views
    // are taken where they were stored, by reference: a copy would load each as one 16-byte
    // word just after its two halves were stored, which the processor cannot forward.
    static void put_text(type& out, const std::string_view& key, const std::string_view& value) {
        auto [it, made] = out.try_emplace(key, value);
        if (!made) it->second.assign(value);
    }
    // The value stored under `key`: a new entry, or the one given earlier. Keys written by our
    // own writer come in order, and a new one is placed after a single comparison with the
    // last key (in a tree, a new node hinted at the end; a lookup by key, or an insertion
    // hinted at an entry, would take three). In a tree a key given again costs a node made
    // and dropped.
    static typename C::type& entry(type& out, std::string_view key) {
        if constexpr (text)
            return out.try_emplace(key).first->second;
        else
            return out
                .emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple())
                ->second;
    }
    // The last value given for a key wins.
    static void insert(type& out, std::string_view key, typename C::type&& value) {
        entry(out, key) = std::move(value);
    }
    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        if (v.kind != Kind::Map) return read::invalid_type(r, v, "a map");
        if constexpr (text) out.reserve(std::min(v.items.size() / 2, kListReserveLimit));
        for (std::size_t e = 0; e + 1 < v.items.size(); e += 2) {
            typename C::type value{};
            if (!C::buffered(r, v.items[e + 1], value)) return false;
            insert(out, v.items[e].text(), std::move(value));
        }
        return true;
    }
    static void write(std::string& out, const type& v) {
        json::write_map(out, v, [](std::string& o, const auto& x) { C::write(o, x); });
    }
};

using StringMapCodec = MapOf<String>;
using BoolMapCodec = MapOf<Bool>;

}  // namespace lumavane::ipc::codec
