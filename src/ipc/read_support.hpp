// The reading rules that every payload reader of the catalogue shares: list and object
// syntax on the JSON text, the checks that close a container after a failed element, and the
// buffered value that holds a payload met before its tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/json/reader.hpp"

namespace lumavane::ipc::read {

using zel_common::json::ErrorClass;
using zel_common::json::Number;
using zel_common::json::Reader;

// --- the JSON text ---------------------------------------------------------------------

// "invalid type: {found}, expected {expected}" for the value under the reader. Scalars are
// read whole first; an array or object is not entered.
bool invalid_type(Reader& r, std::string_view expected);

// The next element of a list whose "[" was entered. 1: an element follows (the reader
// stands at it); 0: the list ended ("]" consumed, nesting unit given back); -1: an error.
int next_element(Reader& r, bool& first);

// The next member name of an object whose "{" was entered. 1: `key` holds the decoded name;
// 0: the object ended ("}" consumed, unit given back); -1: an error.
int next_key(Reader& r, bool& first, std::string& scratch, std::string_view& key);

// The colon after a member name.
bool colon(Reader& r);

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

// --- buffered values -------------------------------------------------------------------

struct BufferedValue {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, List, Map };

    Kind kind = Kind::Null;
    bool b = false;
    bool own = false;  // the text was decoded into `owned`
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view borrowed;  // a string without escapes, inside the frame's text
    std::string owned;
    // List: the elements. Map: key and value alternately (keys are Text values), in the
    // order read, repeated keys included.
    std::vector<BufferedValue> items;

    std::string_view text() const { return own ? std::string_view(owned) : borrowed; }
    std::string take_text() { return own ? std::move(owned) : std::string(borrowed); }
    std::size_t map_size() const { return items.size() / 2; }
};

// After a member name: the colon, then one complete value of any shape.
bool read_buffered_member(Reader& r, BufferedValue& out);
// One complete value at the reader.
bool read_buffered_value(Reader& r, BufferedValue& out);

// What a buffered value is, as "invalid type" messages name it.
std::string describe(const BufferedValue& v);
// "invalid type: {found}, expected {expected}", at the reader's position.
bool invalid_type(Reader& r, const BufferedValue& v, std::string_view expected);

}  // namespace lumavane::ipc::read
