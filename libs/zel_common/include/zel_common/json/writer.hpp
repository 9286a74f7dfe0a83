// Compact JSON writing primitives shared by every JSON text the service writes: no white
// space, members in the order they are written, strings escaped with the short escapes and
// \u00XX for the other control bytes, everything else (including "/" and non-ASCII) raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel_common::json {

// The comma rule of one object or array being written.
struct Members {
    bool first = true;
    void next(std::string& out) {
        if (!first) out.push_back(',');
        first = false;
    }
};

void write_json_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
inline void write_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}
inline void write_null(std::string& out) {
    out += "null";
}
// null for NaN and the infinities, else the shortest decimal that reads back the same.
void write_f32(std::string& out, float value);
// An array of the byte values in decimal: [0,17,255].
void write_byte_array(std::string& out, const std::uint8_t* data, std::size_t size);
inline void write_byte_vec(std::string& out, const std::vector<std::uint8_t>& bytes) {
    write_byte_array(out, bytes.data(), bytes.size());
}

// A member name and its colon, after the comma rule. Names are plain ASCII identifiers.
inline void write_key(std::string& out, Members& m, std::string_view name) {
    m.next(out);
    out.push_back('"');
    out += name;
    out += "\":";
}

inline void write_bool_field(std::string& out, Members& m, std::string_view name, bool v) {
    write_key(out, m, name);
    write_bool(out, v);
}
inline void write_string_field(std::string& out, Members& m, std::string_view name,
                               std::string_view v) {
    write_key(out, m, name);
    write_json_string(out, v);
}
inline void write_opt_string_field(std::string& out, Members& m, std::string_view name,
                                   const std::optional<std::string>& v) {
    write_key(out, m, name);
    if (v)
        write_json_string(out, *v);
    else
        write_null(out);
}
inline void write_i32_field(std::string& out, Members& m, std::string_view name, std::int32_t v) {
    write_key(out, m, name);
    write_i64(out, v);
}
inline void write_u32_field(std::string& out, Members& m, std::string_view name, std::uint32_t v) {
    write_key(out, m, name);
    write_u64(out, v);
}
inline void write_i64_field(std::string& out, Members& m, std::string_view name, std::int64_t v) {
    write_key(out, m, name);
    write_i64(out, v);
}
inline void write_u64_field(std::string& out, Members& m, std::string_view name, std::uint64_t v) {
    write_key(out, m, name);
    write_u64(out, v);
}
inline void write_f32_field(std::string& out, Members& m, std::string_view name, float v) {
    write_key(out, m, name);
    write_f32(out, v);
}
inline void write_i32_element(std::string& out, Members& m, std::int32_t v) {
    m.next(out);
    write_i64(out, v);
}

inline void write_string_pair(std::string& out, std::string_view a, std::string_view b) {
    out.push_back('[');
    write_json_string(out, a);
    out.push_back(',');
    write_json_string(out, b);
    out.push_back(']');
}

// A string-keyed map in its own iteration order; `value` writes one mapped value.
template <class Map, class WriteValue>
void write_map(std::string& out, const Map& map, WriteValue value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, k);
        out.push_back(':');
        value(out, v);
    }
    out.push_back('}');
}

template <class Map>
void write_string_map(std::string& out, const Map& map) {
    write_map(out, map, [](std::string& o, const auto& v) { write_json_string(o, v); });
}

}  // namespace zel_common::json
