/*
 * Turns JSON text under a Reader, one value at a time, into member names, buffered value trees and
 * error messages. Containers follow one protocol: the caller enters the bracket, the key and
 * element steppers return 1, 0 or -1, and the step that consumes the closing bracket also calls
 * leave, so nesting stays balanced. read_buffered_value recurses through these steppers and stores
 * strings with set_text, which decides between a view into the text and an owned copy. Failures
 * are raised on the Reader and passed up as false or -1, so a caller stops at the first one.
 */
#include "ipc/read_support.hpp"

#include <fmt/format.h>

namespace lumavane::ipc::read {

namespace json = zel_common::json;

bool invalid_type(Reader& r, std::string_view expected) {
    std::string found;
    if (!r.describe_value(found)) return false;
    std::string message = fmt::format("invalid type: {}, expected {}", found, expected);
    // A scalar has been consumed by now, while an array or object still stands unread at its
    // bracket, so the two cases raise the error through different calls.
    int c = r.peek();
    if (c == '[' || c == '{') return r.value_here(std::move(message));
    return r.value(std::move(message));
}

// Slow path of next_key, reached when plain_key declined and left the reader unmoved. For `{"a":1
// , "b":2}` the blank before the comma brings the second name here: blanks are skipped, the comma
// is consumed, and the quote starts read_string.
int next_key_general(Reader& r, bool& first, std::string& scratch, std::string_view& key) {
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing an object"), -1;
    // Tested before the comma, so it ends both an empty object and one whose last member was just
    // read; a brace after a comma is refused further down.
    if (c == '}') {
        r.bump();
        r.leave();
        return 0;
    }
    if (!first) {
        if (c != ',') return r.syntax("expected `,` or `}`"), -1;
        r.bump();
        c = r.peek_ws();
        if (c == '}') return r.syntax("trailing comma"), -1;
        if (c == -1) return r.eof_value(), -1;
    }
    first = false;
    if (c != '"') return r.syntax("key must be a string"), -1;
    // The key may view scratch instead of the text, so it must be used or stored before scratch
    // changes.
    return r.read_string(scratch, key) ? 1 : -1;
}

bool end_fixed_array(Reader& r) {
    int c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (c == -1) return r.syntax("EOF while parsing a list");
    // With two elements expected, `[1,2,]` reports a trailing comma and `[1,2,3]` trailing
    // characters; the comma has to be consumed first to tell them apart.
    if (c == ',') {
        r.bump();
        // a surplus element is a wrong length, not a malformed text
        if (r.peek_ws() == ']') return r.value_here("trailing comma");
        return r.value_here("trailing characters");
    }
    return r.value_here("trailing characters");
}

// The nesting unit is given back only together with a consumed bracket. After a comma the array is
// still open and the reader stands at whatever follows.
void close_array_after_failure(Reader& r) {
    int c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
    } else if (c == ',') {
        r.bump();
        r.peek_ws();
    }
}

void close_object_after_failure(Reader& r) {
    if (r.peek_ws() == '}') {
        r.bump();
        r.leave();
    }
}

bool invalid_length(Reader& r, std::size_t n, std::string_view expected) {
    return r.value(fmt::format("invalid length {}, expected {}", n, expected));
}

// For callers that know the whole length, as with a buffered list: n = 3 and count = 2 give
// "invalid length 3, expected 2 elements in sequence".
bool surplus_elements(Reader& r, std::size_t n, std::size_t count) {
    return r.value(fmt::format("invalid length {}, expected {} elements in sequence", n, count));
}

bool duplicate_field(Reader& r, std::string_view name) {
    return r.value(fmt::format("duplicate field `{}`", name));
}

bool missing_field(Reader& r, std::string_view name) {
    return r.value(fmt::format("missing field `{}`", name));
}

bool read_buffered_member(Reader& r, BufferedValue& out) {
    return colon(r) && read_buffered_value(r, out);
}

namespace {

// Consumes scratch when the string was decoded there, so the caller must not use s afterwards.
void set_text(Reader& r, BufferedValue& out, std::string& scratch, std::string_view s) {
    out.kind = BufferedValue::Kind::Text;
    const char* base = r.text().data();
    // The address range tells the cases apart: a string lying inside the frame's text needs no
    // copy, but the text must then outlive the value.
    if (s.data() >= base && s.data() + s.size() <= base + r.text().size()) {
        out.str = s;
    } else {
        out.owned = std::make_unique<std::string>(std::move(scratch));
        // The view is taken again from the new string, because moving a short string can change
        // the address of its characters.
        out.str = *out.owned;
    }
}

}  // namespace

// The first character picks the kind, which is set before the content is read; after a false
// return out may therefore be partly filled.
bool read_buffered_value(Reader& r, BufferedValue& out) {
    using Kind = BufferedValue::Kind;
    int c = r.peek_ws();
    switch (c) {
        case -1:
            return r.eof_value();
        case 'n':
            out.kind = Kind::Null;
            return r.read_literal("null");
        case 't':
            out.kind = Kind::Bool;
            out.b = true;
            return r.read_literal("true");
        case 'f':
            out.kind = Kind::Bool;
            out.b = false;
            return r.read_literal("false");
        case '"': {
            std::string scratch;
            std::string_view s;
            if (!r.read_string(scratch, s)) return false;
            set_text(r, out, scratch, s);
            return true;
        }
        case '[': {
            if (!r.enter()) return false;
            out.kind = Kind::List;
            bool first = true;
            for (;;) {
                int k = next_element(r, first);
                if (k < 0) return false;
                if (k == 0) return true;
                // The slot is appended first and filled in place. Its reference stays valid during
                // the recursion, which grows only the child's own items.
                out.items.emplace_back();
                if (!read_buffered_value(r, out.items.back())) return false;
            }
        }
        case '{': {
            if (!r.enter()) return false;
            out.kind = Kind::Map;
            bool first = true;
            std::string scratch;
            for (;;) {
                std::string_view key;
                int k = next_key(r, first, scratch, key);
                if (k < 0) return false;
                if (k == 0) return true;
                // Key and value take two slots: `{"a":1,"b":2}` ends as four items, a, 1, b, 2.
                // back() is called again after the second append, since growth may move the
                // earlier slots.
                out.items.emplace_back();
                set_text(r, out.items.back(), scratch, key);
                // A moved-from string has an unspecified value, so it is emptied before the next
                // key uses it.
                scratch.clear();
                out.items.emplace_back();
                if (!read_buffered_member(r, out.items.back())) return false;
            }
        }
        default:
            break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n)) return false;
        // kind and the union member are set together; readers must pick u, i or f by kind.
        switch (n.kind) {
            case Number::Kind::Unsigned:
                out.kind = Kind::Unsigned;
                out.u = n.u;
                break;
            case Number::Kind::Signed:
                out.kind = Kind::Signed;
                out.i = n.i;
                break;
            case Number::Kind::Float:
                out.kind = Kind::Float;
                out.f = n.f;
                break;
        }
        return true;
    }
    return r.syntax("expected value");
}

std::string describe(const BufferedValue& v) {
    using Kind = BufferedValue::Kind;
    switch (v.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.b ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned:
            return json::describe_integer(v.u);
        case Kind::Signed:
            return json::describe_integer(v.i);
        case Kind::Float:
            return json::describe_float(v.f);
        case Kind::Text:
            return json::describe_string(v.text());
        case Kind::List:
            return "sequence";
        case Kind::Map:
            return "map";
    }
    return "null";
}

// Reads nothing from the reader, since the value was consumed when it was buffered.
bool invalid_type(Reader& r, const BufferedValue& v, std::string_view expected) {
    return r.value(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace lumavane::ipc::read
