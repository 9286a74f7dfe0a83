/*
 * Appends JSON values to the end of a caller's string: quoted strings, integers, floats and arrays
 * of byte values. Two tables built at compile time drive the per-byte work, one giving the escape
 * for a string byte and the other the decimal text of a byte value. Separators between values and
 * the nesting around them are left to the caller.
 */
#include "zel_common/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zel_common/json/number_text.hpp"

namespace zel_common::json {

namespace {

// 0: copied as is; otherwise the escape's second character ('u' for \u00XX).
constexpr std::array<char, 256> make_escapes() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// "N," for every byte value, with the length of the digits.
struct ByteText {
    char text[4];
    std::uint8_t len;
};
constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (int v = 0; v < 256; ++v) {
        ByteText b{};
        if (v >= 100) {
            b.text[0] = static_cast<char>('0' + v / 100);
            b.text[1] = static_cast<char>('0' + v / 10 % 10);
            b.text[2] = static_cast<char>('0' + v % 10);
            b.len = 3;
        } else if (v >= 10) {
            b.text[0] = static_cast<char>('0' + v / 10);
            b.text[1] = static_cast<char>('0' + v % 10);
            b.len = 2;
        } else {
            b.text[0] = static_cast<char>('0' + v);
            b.len = 1;
        }
        b.text[b.len] = ',';
        t[v] = b;
    }
    return t;
}
constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

}  // namespace

// Bytes that need no escape are appended in runs, with run as the index of the first byte not yet
// copied. For a"b the quote at index 1 flushes a, adds \" and sets run to 2; the last append
// copies b. Bytes from 0x80 up pass through unchanged, so the encoding is not checked.
void write_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Plain char may be signed, so without the cast a byte above 0x7f could give a negative
        // index.
        char e = kEscapes[static_cast<unsigned char>(s[i])];
        if (!e) continue;
        out.append(s + run, i - run);
        run = i + 1;
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(s[i]);
            char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
    }
    out.append(s + run, n - run);
    out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t value) {
    // The longest 64-bit value takes 20 characters, so the conversion always fits and r.ec needs
    // no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_f32(std::string& out, float value) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    out += format_f32(value);
}

void write_byte_array(std::string& out, const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        out += "[]";
        return;
    }
    const std::size_t start = out.size();
    // Sized for the worst case of three digits and a comma per byte, then cut to the real length
    // at the end.
    out.resize(start + 1 + size * 4 + 1);
    char* p = out.data() + start;
    *p++ = '[';
    for (std::size_t i = 0; i < size; ++i) {
        const ByteText& b = kByteTexts[data[i]];
        std::memcpy(p, b.text, 4);  // the table entry is four bytes; only len + 1 count
        // Steps past the digits and comma only, so the next copy overwrites the padding. The bytes
        // 7 and 200 give [7,200, and the last comma then becomes the closing bracket.
        p += b.len + 1;
    }
    p[-1] = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace zel_common::json
