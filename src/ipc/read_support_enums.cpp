// Variant names, tags and unit contents: the parts of enum reading that depend only on the
// enum's names, shared by the envelopes and the externally tagged enums.
#include <fmt/format.h>

#include "ipc/read_support.hpp"

namespace lumavane::ipc::read {

using Kind = BufferedValue::Kind;

// Lists of one and two names have their own wording; any other size takes the loop, so an empty
// list yields just "one of ".
std::string expected_names(Names names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s.push_back('`');
        s += names[i];
        s.push_back('`');
    }
    return s;
}

// index is written only on a match, and the first of equal names wins.
bool variant_index(Reader& r, Names names, std::string_view name, int& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // the length and the first letter rule out nearly every other name
        const std::string_view n = names[i];
        // The empty test must come before n[0]; as the sizes are already equal, it covers name[0]
        // too.
        if (n.size() == name.size() && (n.empty() || n[0] == name[0]) && n == name) {
            index = static_cast<int>(i);
            return true;
        }
    }
    return r.value(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

bool variant_name_json(Reader& r, Names names, int& index) {
    // name may view scratch, so scratch has to live until variant_index has compared it and built
    // any message.
    std::string scratch;
    std::string_view name;
    if (!r.read_string(scratch, name)) return false;
    return variant_index(r, names, name, index);
}

// An integer is refused here, although identifier_buffered accepts one as an index.
bool identifier_json(Reader& r, Names names, int& index, std::string_view expecting) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c == '"') return variant_name_json(r, names, index);
    return invalid_type(r, expecting);
}

bool unit_value_json(Reader& r) {
    int c = r.peek_ws();
    // Only null passes on the text path; an empty object, which unit_value_buffered takes, is an
    // invalid type here.
    if (c == 'n') return r.read_literal("null");
    if (c == -1) return r.eof_value();
    return invalid_type(r, "unit");
}

bool tag_json(Reader& r, Names names, int& index) {
    if (!colon(r)) return false;
    int c = r.peek_ws();
    if (c == '"') return variant_name_json(r, names, index);
    if (c == -1) return r.eof_value();
    if (c != '{') return r.syntax("expected value");
    // The order follows the text: for `{"A":null}` the brace is entered, A is looked up, then come
    // the colon, null and the closing brace. close_single_member gives back the unit taken by
    // enter.
    return r.enter() && identifier_json(r, names, index) && colon(r) && unit_value_json(r) &&
           close_single_member(r);
}

bool close_single_member(Reader& r) {
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing an object");
    // A comma lands here too, so a second member is refused.
    if (c != '}') return r.syntax("expected value");
    r.bump();
    r.leave();
    return true;
}

bool identifier_buffered(Reader& r, Names names, const BufferedValue& v, int& index) {
    if (v.kind == Kind::Text) return variant_index(r, names, v.text(), index);
    if (v.kind == Kind::Unsigned) {
        // Compared at full 64-bit width before the cast, so a huge number cannot wrap into range.
        // With three names, 2 is accepted and 3 is an invalid value; a negative number has kind
        // Signed and falls through to the invalid type.
        if (v.u < names.size()) {
            index = static_cast<int>(v.u);
            return true;
        }
        return r.value(fmt::format(
            "invalid value: integer `{}`, expected variant index 0 <= i < {}", v.u, names.size()));
    }
    return invalid_type(r, v, "variant identifier");
}

bool unit_value_buffered(Reader& r, const BufferedValue& v) {
    if (v.kind == Kind::Null || (v.kind == Kind::Map && v.items.empty())) return true;
    return invalid_type(r, v, "unit");
}

bool tag_buffered(Reader& r, Names names, const BufferedValue& v, int& index) {
    if (v.kind == Kind::Text) return variant_index(r, names, v.text(), index);
    if (v.kind == Kind::Map) {
        // Two items are one key with its value. Repeated keys are kept, so `{"A":null,"A":null}`
        // has four items and is refused.
        if (v.items.size() != 2)
            return r.value("invalid value: map, expected map with a single key");
        // index is already set when the unit check fails, so callers must go by the result.
        return variant_index(r, names, v.items[0].text(), index) &&
               unit_value_buffered(r, v.items[1]);
    }
    return invalid_type(r, v, "string or map");
}

bool unit_json(Reader& r, std::string_view type, std::string_view variant) {
    int c = r.peek_ws();
    if (c == 'n') return r.read_literal("null");
    if (c == -1) return r.eof_value();
    return invalid_type(r, fmt::format("unit variant {}::{}", type, variant));
}

// Stricter than unit_value_buffered: an empty map is refused here.
bool unit_buffered(Reader& r, const BufferedValue& v, std::string_view type,
                   std::string_view variant) {
    if (v.kind == Kind::Null) return true;
    return invalid_type(r, v, fmt::format("unit variant {}::{}", type, variant));
}

// On success the array's nesting unit is still held; the caller reads the content and then closes
// the array, which gives it back.
bool tagged_array_head(Reader& r, Names names, std::string_view envelope, int& tag) {
    if (!r.enter()) return false;
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing a list");
    // `[]` has length 0 and `["A"]` length 1. In both cases the bracket is consumed and the unit
    // returned before the error is raised, so the array is already closed for the caller.
    if (c == ']') {
        r.bump();
        r.leave();
        return invalid_length(r, 0, envelope);
    }
    if (!identifier_json(r, names, tag)) return false;
    c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return invalid_length(r, 1, envelope);
    }
    if (c == -1) return r.syntax("EOF while parsing a list");
    if (c != ',') return r.syntax("expected `,` or `]`");
    r.bump();
    // Looks past the comma so that `["A",]` fails here as a trailing comma and the content reader
    // always starts at a character.
    c = r.peek_ws();
    if (c == ']') return r.syntax("trailing comma");
    if (c == -1) return r.eof_value();
    return true;
}

}  // namespace lumavane::ipc::read
