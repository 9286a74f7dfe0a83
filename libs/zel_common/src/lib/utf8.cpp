#include "zel_common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zel_common {
namespace {

// Length of the valid sequence starting at `pos`, or the negated length of the longest prefix
// that could have started one (at least 1) when it is invalid.
long sequence_at(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return -k;
        std::uint8_t b = byte(pos + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the common text, eight bytes at a time.
        std::uint64_t word;
        if (i + 8 <= bytes.size() &&
            (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
            continue;
        }
        long n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        long n = sequence_at(bytes, i);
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
