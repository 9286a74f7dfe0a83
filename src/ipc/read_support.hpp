// The reading rules that every payload reader of the catalogue shares: list and object
// syntax on the JSON text, the checks that close a container after a failed element, the
// messages built from values, the buffered value that holds a payload met before its tag, and
// the variant names, tags and unit contents of enums.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/json/reader.hpp"

namespace lumavane::ipc::read {

using zel_common::json::ErrorClass;
using zel_common::json::Number;
using zel_common::json::Reader;
using zel_common::json::SpecialIndex;

// --- the JSON text ---------------------------------------------------------------------

// "invalid type: {found}, expected {expected}" for the value under the reader. Scalars are
// read whole first; an array or object is not entered.
bool invalid_type(Reader& r, std::string_view expected);

// The next element of a list whose "[" was entered. 1: an element follows (the reader
// stands at it); 0: the list ended ("]" consumed, nesting unit given back); -1: an error.
// next_key: the next member name of an object whose "{" was entered, likewise (1: `key`
// holds the decoded name). colon: the colon after a member name.
inline int next_element(Reader& r, bool& first) {
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing a list"), -1;
    if (c == ']') {
        r.bump();
        r.leave();
        return 0;
    }
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return r.syntax("expected `,` or `]`"), -1;
    r.bump();
    c = r.peek_ws();
    if (c == ']') return r.syntax("trailing comma"), -1;
    if (c == -1) return r.eof_value(), -1;
    return 1;
}

// The common member name, taken without the general reader: `"name"` with no blank before it
// or its comma (unless it is the first member) and no escape in it, and `:` right after it.
// True with `key` viewing the name in the text and the reader after its closing quote, where
// the general reading leaves it too; false with the reader where it was, for the general
// reading to read or refuse whatever stands there.
inline bool plain_key(Reader& r, bool& first, std::string_view& key) {
    const std::string_view t = r.text();
    std::size_t p = r.pos();
    if (!first) {
        if (p >= t.size() || t[p] != ',') return false;
        ++p;
    }
    if (p >= t.size() || t[p] != '"' || !r.plain_string_at(p, key)) return false;
    if (p >= t.size() || t[p] != ':') return false;
    r.advance(p - r.pos());
    first = false;
    return true;
}

// The next member name: 1 with `key` and the reader after its closing quote, 0 at the object's
// end (the reader after it), -1 on an error. The compact form is taken in one step, in the
// caller's own code; next_key_general reads every other form.
int next_key_general(Reader& r, bool& first, std::string& scratch, std::string_view& key);
inline int next_key(Reader& r, bool& first, std::string& scratch, std::string_view& key) {
    if (plain_key(r, first, key)) return 1;
    return next_key_general(r, first, scratch, key);
}

// The common member of a text map, `"name":"text"` in compact form: the name as plain_key
// takes it, the colon right after it and a string value without escapes, found in one scan.
// 2: `key` and `value` view both, the reader after the value; 1: the name and its colon were
// taken, the reader at the value, for the general reading; 0: the reader where it was, for
// next_key_general.
// `index` covers the map's text when it is given: the strings' ends are looked up there.
inline int plain_text_member(Reader& r, bool& first, std::string_view& key, std::string_view& value,
                             const SpecialIndex* index = nullptr) {
    const std::string_view t = r.text();
    std::size_t p = r.pos();
    if (!first) {
        if (p >= t.size() || t[p] != ',') return 0;
        ++p;
    }
    if (p >= t.size() || t[p] != '"') return 0;
    int taken = index ? index->plain_text_member_at(t, p, key, value) : -1;
    if (taken < 0) taken = r.plain_text_member_at(p, key, value);
    if (taken == 0) return 0;
    r.advance(p - r.pos());
    first = false;
    return taken;
}

// The common string value, taken without the general reader: at the reader (no blank before
// it), without escapes. True with `out` viewing it in the text; false with the reader where it
// was.
inline bool plain_string(Reader& r, std::string_view& out) {
    std::size_t p = r.pos();
    if (r.peek() != '"' || !r.plain_string_at(p, out)) return false;
    r.advance(p - r.pos());
    return true;
}

inline bool colon(Reader& r) {
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing an object");
    if (c != ':') return r.syntax("expected `:`");
    r.bump();
    return true;
}

// The end of a fixed-length array once its last element was read: "]" closes it, anything
// else is "trailing characters" (or "trailing comma" before "]").
bool end_fixed_array(Reader& r);

// Run after an element or entry of an entered container failed with a value error: blanks
// are skipped and a closing bracket is consumed (giving the unit back); an array's check
// also steps over a comma and the blanks after it. Raises nothing.
void close_array_after_failure(Reader& r);
void close_object_after_failure(Reader& r);

inline bool is_value_error(const Reader& r) {
    return r.error().cls == ErrorClass::Value;
}

// Messages built from values, at the reader's position: "invalid length {n}, expected
// {expected}"; "invalid length {n}, expected {count} elements in sequence";
// "duplicate field `{name}`"; "missing field `{name}`".
bool invalid_length(Reader& r, std::size_t n, std::string_view expected);
bool surplus_elements(Reader& r, std::size_t n, std::size_t count);
bool duplicate_field(Reader& r, std::string_view name);
bool missing_field(Reader& r, std::string_view name);

// --- buffered values -------------------------------------------------------------------

struct BufferedValue {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, List, Map };

    Kind kind = Kind::Null;
    bool b = false;
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };
    // A string without escapes points into the frame's text; a decoded one into `owned`,
    // whose heap text keeps its address when the value moves.
    std::string_view str;
    std::unique_ptr<std::string> owned;
    // List: the elements. Map: key and value alternately (keys are Text values), in the
    // order read, repeated keys included.
    std::vector<BufferedValue> items;

    std::string_view text() const { return str; }
    std::string take_text() { return owned ? std::move(*owned) : std::string(str); }
};

// After a member name: the colon, then one complete value of any shape.
bool read_buffered_member(Reader& r, BufferedValue& out);
// One complete value at the reader.
bool read_buffered_value(Reader& r, BufferedValue& out);

// What a buffered value is, as "invalid type" messages name it.
std::string describe(const BufferedValue& v);
// "invalid type: {found}, expected {expected}", at the reader's position.
bool invalid_type(Reader& r, const BufferedValue& v, std::string_view expected);

// --- enums: variant names, tags and unit contents ----------------------------------------

using Names = std::span<const std::string_view>;

// The list an unknown-variant message gives: "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(Names names);
// The index of `name` among `names`, exact and case-sensitive, or "unknown variant".
bool variant_index(Reader& r, Names names, std::string_view name, int& index);
// A variant name as a JSON string, the reader at its quote.
bool variant_name_json(Reader& r, Names names, int& index);
// A variant identifier on the JSON text: a string only; anything else is "invalid type" with
// `expecting` ("variant identifier" unless the enum names its own).
bool identifier_json(Reader& r, Names names, int& index,
                     std::string_view expecting = "variant identifier");
// The value of "t" after its name on the JSON text: the colon, then a name or a one-member
// object naming the variant with null.
bool tag_json(Reader& r, Names names, int& index);
// The end of a one-member object that names a variant: "}" after its one member.
bool close_single_member(Reader& r);
// The tag element of an envelope's array form held as a buffered value: a name or an index.
bool identifier_buffered(Reader& r, Names names, const BufferedValue& v, int& index);
// The value of "t" held as a buffered value: a name, or a map of one entry naming the variant
// with null or an empty map.
bool tag_buffered(Reader& r, Names names, const BufferedValue& v, int& index);
// The value that goes with a unit variant named by a one-member object: null, or (buffered
// only) an empty map.
bool unit_value_json(Reader& r);
bool unit_value_buffered(Reader& r, const BufferedValue& v);
// The content of unit variant `variant` of enum `type`: null only.
bool unit_json(Reader& r, std::string_view type, std::string_view variant);
bool unit_buffered(Reader& r, const BufferedValue& v, std::string_view type,
                   std::string_view variant);
// The array form [tag, content] of an envelope: from its "[" (not yet entered) up to the
// reader standing at the content. The array then ends as every fixed-length one does.
bool tagged_array_head(Reader& r, Names names, std::string_view envelope, int& tag);

}  // namespace lumavane::ipc::read
