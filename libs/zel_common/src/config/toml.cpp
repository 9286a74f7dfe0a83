/*
 * Translates between TOML text and the program's own value type. Reading runs through parse_toml,
 * which lets toml++ do the parsing and copies its tree into TomlValue, so callers never handle the
 * library's types. The typed getters then look up one key each and treat a wrong type like a
 * missing key. Writing goes through TomlWriter, which appends text in call order and does not
 * rearrange it. Plain keys must therefore be written before the first table header, since TOML
 * assigns the keys after a header to that table.
 */
#include "zel_common/config/toml.hpp"

#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "zel_common/utf8.hpp"

namespace zel_common::config {
namespace {

// Recursive for arrays and tables. Only the member that matches kind is filled, so kind must be
// checked before a value is read.
TomlValue convert(const toml::node& node) {
    TomlValue v;
    if (auto* s = node.as_string()) {
        v.kind = TomlValue::Kind::String;
        v.string = s->get();
    } else if (auto* i = node.as_integer()) {
        v.kind = TomlValue::Kind::Integer;
        v.integer = i->get();
    } else if (auto* f = node.as_floating_point()) {
        v.kind = TomlValue::Kind::Float;
        v.floating = f->get();
    } else if (auto* b = node.as_boolean()) {
        v.kind = TomlValue::Kind::Boolean;
        v.boolean = b->get();
    } else if (auto* a = node.as_array()) {
        v.kind = TomlValue::Kind::Array;
        for (const auto& item : *a) v.items.push_back(convert(item));
    } else if (auto* t = node.as_table()) {
        v.kind = TomlValue::Kind::Table;
        for (const auto& [k, item] : *t) v.table.emplace(std::string(k.str()), convert(item));
    } else {
        // For dates and times only the kind is kept, not the value.
        v.kind = TomlValue::Kind::DateTime;
    }
    return v;
}

// Bare keys consist of ASCII letters, digits, "_" and "-". An empty key or one with a dot must be
// quoted; unquoted, "a.b" would mean key b inside table a.
bool is_bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Null for a value that is not a table, so look-ups can be made without checking first. The
// pointer refers to this object's own table and must not outlive it.
const TomlValue* TomlValue::find(std::string_view key) const {
    if (kind != Kind::Table) return nullptr;
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::optional<std::string> TomlValue::get_string(std::string_view key) const {
    const TomlValue* v = find(key);
    if (!v || !v->is(Kind::String)) return std::nullopt;
    return v->string;
}

std::optional<bool> TomlValue::get_bool(std::string_view key) const {
    const TomlValue* v = find(key);
    if (!v || !v->is(Kind::Boolean)) return std::nullopt;
    return v->boolean;
}

std::optional<std::int64_t> TomlValue::get_integer(std::string_view key) const {
    const TomlValue* v = find(key);
    if (!v || !v->is(Kind::Integer)) return std::nullopt;
    return v->integer;
}

// Out-of-range numbers count as missing instead of being cut down: 2147483648 gives nullopt.
std::optional<std::int32_t> TomlValue::get_int32(std::string_view key) const {
    auto v = get_integer(key);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<OptionMap> TomlValue::get_string_table(std::string_view key) const {
    const TomlValue* v = find(key);
    if (!v || !v->is(Kind::Table)) return std::nullopt;
    OptionMap out;
    for (const auto& [k, item] : v->table) {
        // One entry that is not a string rejects the whole table, so a caller never gets part of
        // it.
        if (!item.is(Kind::String)) return std::nullopt;
        out.emplace(k, item.string);
    }
    return out;
}

Result<TomlValue> parse_toml(std::string_view text) {
    try {
        toml::table doc = toml::parse(text);
        return convert(doc);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << e.source().begin;
        return make_error(fmt::format("{} at {}", e.description(), where.str()));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

void TomlWriter::quoted(std::string_view s) {
    // Only lowers the flag, which no method here raises again; the text is still written. One bad
    // string thus marks the whole output.
    if (!is_valid_utf8(s)) ok_ = false;
    out_ += '"';
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the test below 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out_ += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else
                    out_ += static_cast<char>(c);
        }
    }
    out_ += '"';
}

void TomlWriter::key(std::string_view k) {
    if (is_bare_key(k))
        out_ += k;
    else
        quoted(k);
    out_ += " = ";
}

void TomlWriter::string(std::string_view k, std::string_view value) {
    key(k);
    quoted(value);
    out_ += '\n';
}

void TomlWriter::integer(std::string_view k, std::int64_t value) {
    key(k);
    out_ += fmt::format("{}\n", value);
}

void TomlWriter::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true\n" : "false\n";
}

// Elements are quoted one by one, so an invalid string among them also lowers ok_. An empty list
// gives "[]".
void TomlWriter::string_array(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out_ += ", ";
        quoted(values[i]);
    }
    out_ += "]\n";
}

void TomlWriter::integer_array(std::string_view k, const std::vector<std::int64_t>& values) {
    key(k);
    out_ += fmt::format("[{}]\n", fmt::join(values, ", "));
}

// Writes bytes as decimal numbers in nested arrays: {1, 2} and {255} give [[1, 2], [255]]. The
// pointers are dereferenced without a check and must not be null.
void TomlWriter::byte_arrays(std::string_view k,
                             const std::vector<const std::vector<std::uint8_t>*>& arrays) {
    key(k);
    out_ += '[';
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        if (a) out_ += ", ";
        out_ += fmt::format("[{}]", fmt::join(*arrays[a], ", "));
    }
    out_ += "]\n";
}

// A blank line separates the header from earlier output, but is left out at the very start. The
// name is quoted as a single key, so a dot in it does not create nested tables.
void TomlWriter::table(std::string_view name) {
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    if (is_bare_key(name))
        out_ += name;
    else
        quoted(name);
    out_ += "]\n";
}

}  // namespace zel_common::config
