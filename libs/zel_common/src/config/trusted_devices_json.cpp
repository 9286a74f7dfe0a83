// The JSON form of the trusted-device list.
#include <limits>

#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/json/reader.hpp"
#include "zel_common/json/writer.hpp"

namespace zel_common::config {
namespace {

using json::Number;
using json::Reader;

// The end of input comes from peek_ws as -1 and fails this test, so read_number, which looks at
// its first byte without a bounds check, is reached only when there is a byte to read.
bool at_number(int c) {
    return c == '-' || (c >= '0' && c <= '9');
}

// Takes the bytes either as a JSON string, kept raw, or as an array of whole numbers from 0 to
// 255: [1, 255] appends 01 FF, while 256, -1 and 1.0 fail. Bytes read before a failure stay in
// `out`.
bool read_hwid(Reader& r, Bytes& out) {
    int c = r.peek_ws();
    if (c == '"') return r.read_raw_string(out);
    if (c != '[' || !r.enter()) return false;
    if (r.peek_ws() == ']') {
        r.bump();
        r.leave();
        return true;
    }
    for (;;) {
        // A number is demanded at the start of each turn, so a comma right before the closing
        // bracket fails here.
        Number n;
        if (!at_number(r.peek_ws()) || !r.read_number(n)) return false;
        if (n.kind != Number::Kind::Unsigned || n.u > 255) return false;
        out.push_back(static_cast<std::uint8_t>(n.u));
        c = r.peek_ws();
        r.bump();
        if (c == ']') break;
        if (c != ',') return false;
    }
    r.leave();
    return true;
}

// Accepts whole numbers in the signed 64-bit range. Forms such as 1.0 or 1e3 come back as Float
// and are refused.
bool read_time(Reader& r, std::int64_t& out) {
    Number n;
    if (!at_number(r.peek_ws()) || !r.read_number(n)) return false;
    if (n.kind == Number::Kind::Signed) {
        out = n.i;
        return true;
    }
    // A value above 2^63 - 1 would turn negative in the cast, so it is refused instead.
    if (n.kind == Number::Kind::Unsigned &&
        n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
        return true;
    }
    return false;
}

bool read_text(Reader& r, std::string& out) {
    if (r.peek_ws() != '"') return false;
    std::string scratch;
    std::string_view text;
    if (!r.read_string(scratch, text)) return false;
    // The view may point into `scratch`, which dies on return, so the text is copied out.
    out.assign(text);
    return true;
}

// Member `index` of the five, in declared order.
bool read_member(Reader& r, int index, TrustedDevice& d) {
    switch (index) {
        case 0:
            return read_hwid(r, d.hwid);
        case 1:
            return read_time(r, d.time);
        case 2:
            return read_text(r, d.id);
        case 3:
            return read_text(r, d.name);
        default:
            return read_text(r, d.platform);
    }
}

// The position returned is also the case number in read_member and the slot in `seen`, so all
// three must keep the same order. -1 marks an unknown name.
int member_index(std::string_view name) {
    static constexpr std::string_view kNames[] = {"hwid", "time", "id", "name", "platform"};
    for (int i = 0; i < 5; ++i)
        if (name == kNames[i]) return i;
    return -1;
}

// Members may come in any order, but each of the five must appear exactly once. An empty object is
// consumed normally and then fails the final check on `seen`.
bool read_object(Reader& r, TrustedDevice& d) {
    if (!r.enter()) return false;
    bool seen[5] = {};
    int c = r.peek_ws();
    if (c == '}') {
        r.bump();
    } else {
        for (;;) {
            if (r.peek_ws() != '"') return false;
            std::string scratch;
            std::string_view name;
            if (!r.read_string(scratch, name)) return false;
            int index = member_index(name);
            if (r.peek_ws() != ':') return false;
            r.bump();
            if (index < 0) {
                // An unknown member may hold any valid JSON value, which is checked and dropped.
                if (!r.skip_value()) return false;
            } else {
                if (seen[index] || !read_member(r, index, d)) return false;
                seen[index] = true;
            }
            c = r.peek_ws();
            r.bump();
            if (c == '}') break;
            if (c != ',') return false;
        }
    }
    r.leave();
    for (bool s : seen)
        if (!s) return false;
    return true;
}

// The nameless form holds exactly five values in index order. A sixth fails because a comma then
// stands where the closing bracket is required.
bool read_tuple(Reader& r, TrustedDevice& d) {
    if (!r.enter()) return false;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (r.peek_ws() != ',') return false;
            r.bump();
        }
        if (!read_member(r, i, d)) return false;
    }
    if (r.peek_ws() != ']') return false;
    r.bump();
    r.leave();
    return true;
}

bool read_device(Reader& r, TrustedDevice& d) {
    int c = r.peek_ws();
    if (c == '{') return read_object(r, d);
    if (c == '[') return read_tuple(r, d);
    return false;
}

}  // namespace

std::string serialize_trusted_devices(const std::vector<TrustedDevice>& devices) {
    std::string out = "[";
    json::Members list;
    for (const auto& d : devices) {
        list.next(out);
        out.push_back('{');
        json::Members m;
        json::write_key(out, m, "hwid");
        json::write_byte_vec(out, d.hwid);
        json::write_i64_field(out, m, "time", d.time);
        json::write_string_field(out, m, "id", d.id);
        json::write_string_field(out, m, "name", d.name);
        json::write_string_field(out, m, "platform", d.platform);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// One bad device, or anything but whitespace after the closing bracket, discards the whole list.
// An empty array gives an empty list, which callers can tell from nullopt.
std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view text) {
    Reader r(text);
    if (r.peek_ws() != '[' || !r.enter()) return std::nullopt;
    std::vector<TrustedDevice> out;
    if (r.peek_ws() == ']') {
        r.bump();
    } else {
        for (;;) {
            TrustedDevice d;
            if (!read_device(r, d)) return std::nullopt;
            out.push_back(std::move(d));
            int c = r.peek_ws();
            r.bump();
            if (c == ']') break;
            if (c != ',') return std::nullopt;
        }
    }
    r.leave();
    if (r.peek_ws() != -1) return std::nullopt;
    return out;
}

}  // namespace zel_common::config
