/*
 * Text helpers that work directly on UTF-8 bytes: repairing malformed input, counting characters,
 * and finding or escaping control characters. The control functions share control_at(), which
 * recognises both one-byte and two-byte controls. They expect no valid input and keep no state.
 */
#include "zel_common/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace zel_common {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // A positive result is the length of a valid sequence, otherwise its negation is the
        // number of malformed bytes to skip. Each malformed run becomes one U+FFFD, so the output
        // can outgrow the reserved size.
        long n = base::utf8_sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9 and counts once. The
// text is not validated.
std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

namespace {

// The control character at `pos` and its length in bytes, or 0 when there is none.
std::size_t control_at(std::string_view s, std::size_t pos, char32_t& c) {
    auto b = static_cast<std::uint8_t>(s[pos]);
    if (b < 0x20 || b == 0x7F) {
        c = b;
        return 1;
    }
    // U+0080 to U+009F are encoded as C2 followed by a byte equal to the code point, so C2 85 is
    // U+0085.
    if (b == 0xC2 && pos + 1 < s.size()) {
        auto next = static_cast<std::uint8_t>(s[pos + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            c = next;
            return 2;
        }
    }
    return 0;
}

}  // namespace

bool has_control_characters(std::string_view text) {
    char32_t c;
    // Stepping byte by byte gives no false hits in valid text, since neither C2 nor a byte below
    // 0x80 occurs inside a longer sequence.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (control_at(text, i, c)) return true;
    return false;
}

void append_control_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        if (std::size_t n = control_at(text, i, c)) {
            append_control_escape(out, c);
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace zel_common
