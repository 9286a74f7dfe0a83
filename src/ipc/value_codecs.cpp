#include "ipc/value_codecs.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumavane::ipc::codec {

namespace {

// The one Unicode scalar value that `s` holds in UTF-8, or -1 when it holds none, several, or
// bytes that are not UTF-8.
long single_scalar(std::string_view s) {
    if (s.empty()) return -1;
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
        len = 1;
        cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        return -1;
    }
    if (s.size() != len) return -1;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return static_cast<long>(cp);
}

bool char_from_text(Reader& r, std::string_view text, char32_t& out) {
    const long cp = single_scalar(text);
    if (cp < 0)
        return r.value(fmt::format("invalid value: {}, expected a character",
                                   zel_common::json::describe_string(text)));
    out = static_cast<char32_t>(cp);
    return true;
}

void append_utf8(std::string& s, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    auto put8 = [&](std::uint32_t b) { s.push_back(static_cast<char>(b)); };
    if (cp < 0x80) {
        put8(cp);
    } else if (cp < 0x800) {
        put8(0xC0 | (cp >> 6));
        put8(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put8(0xE0 | (cp >> 12));
        put8(0x80 | ((cp >> 6) & 0x3F));
        put8(0x80 | (cp & 0x3F));
    } else {
        put8(0xF0 | (cp >> 18));
        put8(0x80 | ((cp >> 12) & 0x3F));
        put8(0x80 | ((cp >> 6) & 0x3F));
        put8(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool Char::json(Reader& r, char32_t& out) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c != '"') return read::invalid_type(r, "a character");
    std::string scratch;
    std::string_view text;
    if (!r.read_string(scratch, text)) return false;
    return char_from_text(r, text, out);
}

bool Char::buffered(Reader& r, BufferedValue& v, char32_t& out) {
    if (v.kind != Kind::Text) return read::invalid_type(r, v, "a character");
    return char_from_text(r, v.text(), out);
}

void Char::write(std::string& out, char32_t v) {
    std::string text;
    append_utf8(text, v);
    json::write_json_string(out, text);
}

namespace {
// Four bytes of the text, the first in the lowest byte.
std::uint32_t four_bytes(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// The bytes of a 32-byte window that matter to a byte list, one bit per byte (the first byte
// in the lowest bit).
struct ListBytes {
    std::uint32_t digit = 0;
    std::uint32_t comma = 0;
    std::uint32_t zero = 0;    // '0'
    std::uint32_t two = 0;     // '2'
    std::uint32_t five = 0;    // '5'
    std::uint32_t above2 = 0;  // '3' to '9'
    std::uint32_t above5 = 0;  // '6' to '9'
};

ListBytes list_bytes_32(const char* p) {
    ListBytes b;
#if defined(__SSE2__)
    for (int h = 0; h < 2; ++h) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h));
        // a byte less '0' is at most 9, as an unsigned byte, for a digit only
        const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
        auto bits = [&](__m128i m) {
            return static_cast<std::uint32_t>(_mm_movemask_epi8(m)) << (16 * h);
        };
        auto at_most = [&](int k) { return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(k)), d); };
        const __m128i digit = at_most(9);
        b.digit |= bits(digit);
        b.comma |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')));
        b.zero |= bits(_mm_cmpeq_epi8(d, _mm_setzero_si128()));
        b.two |= bits(_mm_cmpeq_epi8(d, _mm_set1_epi8(2)));
        b.five |= bits(_mm_cmpeq_epi8(d, _mm_set1_epi8(5)));
        b.above2 |= bits(_mm_andnot_si128(at_most(2), digit));
        b.above5 |= bits(_mm_andnot_si128(at_most(5), digit));
    }
#else
    for (int i = 0; i < 32; ++i) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        const char c = p[i];
        if (c == ',') b.comma |= bit;
        if (c < '0' || c > '9') continue;
        b.digit |= bit;
        if (c == '0') b.zero |= bit;
        if (c == '2') b.two |= bit;
        if (c == '5') b.five |= bit;
        if (c > '2') b.above2 |= bit;
        if (c > '5') b.above5 |= bit;
    }
#endif
    return b;
}

#if defined(__SSE2__)
// At each of the 32 bytes at `p`, the value of the run of digits that ends there, for runs of
// one to three digits (exact up to 255, anything larger wrapped), all at once; the two bytes
// before `p` must be readable. Elsewhere each element's value is taken from its digits.
void run_values_32(const char* p, std::uint8_t* out) {
    const __m128i zero_digit = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    // the digit values of the 16 bytes at `q`, 0 at every other byte, with a mask of the digits
    auto digits = [&](const char* q, __m128i& is_digit) {
        const __m128i d =
            _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), zero_digit);
        is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
        return _mm_and_si128(d, is_digit);
    };
    for (int h = 0; h < 2; ++h) {
        const char* q = p + 16 * h;
        __m128i unused;
        __m128i before;
        __m128i two_before;
        const __m128i ones = digits(q, unused);
        const __m128i tens = digits(q - 1, before);
        // a hundreds digit counts only while the digit between belongs to the same run
        const __m128i hundreds = _mm_and_si128(digits(q - 2, two_before), before);
        const __m128i t2 = _mm_add_epi8(tens, tens);
        const __m128i t8 = _mm_add_epi8(_mm_add_epi8(t2, t2), _mm_add_epi8(t2, t2));
        const __m128i h4 =
            _mm_add_epi8(_mm_add_epi8(hundreds, hundreds), _mm_add_epi8(hundreds, hundreds));
        const __m128i h8 = _mm_add_epi8(h4, h4);
        const __m128i h32 = _mm_add_epi8(_mm_add_epi8(h8, h8), _mm_add_epi8(h8, h8));
        const __m128i h96 = _mm_add_epi8(_mm_add_epi8(h32, h32), h32);
        const __m128i v =
            _mm_add_epi8(_mm_add_epi8(ones, _mm_add_epi8(t8, t2)), _mm_add_epi8(h96, h4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * h), v);
    }
}
#endif

// The value of the one to three digits at `p`, the text holding four bytes there.
unsigned small_number(const char* p, unsigned digits) {
    // the digits moved to bytes 0..2, leading ones zero
    const std::uint32_t z = (four_bytes(p) ^ 0x30303030u) << (8 * (3 - digits));
    return (z & 0xFF) * 100 + (z >> 8 & 0xFF) * 10 + (z >> 16 & 0xFF);
}
}  // namespace

bool read_byte_list_json(Reader& r, Bytes& out) {
    if (!r.enter()) return false;
    const char* s = r.text().data();
    const std::size_t n = r.text().size();
    // room for the elements the text up to the next "]" can hold, at about three bytes each
    if (const void* end = std::memchr(s + r.pos(), ']', n - r.pos()))
        out.reserve(static_cast<std::size_t>(static_cast<const char*>(end) - (s + r.pos())) / 3 +
                    1);
    bool first = true;
    for (;;) {
        // The common elements, taken without the general reader: no blanks, one to three
        // digits without a leading zero, a value up to 255, then "," or "]".
        std::size_t p = r.pos();
        std::uint8_t chunk[256];
        std::size_t count = 0;
        auto put = [&](unsigned v) {
            chunk[count++] = static_cast<std::uint8_t>(v);
            if (count == sizeof chunk) {
                out.insert(out.end(), chunk, chunk + count);
                count = 0;
            }
        };
        // Thirty-two bytes at a time while the text holds enough, the window starting at an
        // element's digits: the elements that end in it (at a comma, or at the "]" before any
        // other byte) are checked together on masks of the window's bytes, then taken one per
        // mask bit without a test each. A window where one of them breaks a rule (an empty or
        // four-digit element, a leading zero, a value above 255) is left to the reading below,
        // which stops at that element.
        for (;;) {
            const std::size_t start = first ? p : p + 1;
            if (n - p < 36 || (!first && s[p] != ',')) break;
            const ListBytes b = list_bytes_32(s + start);
            const std::uint32_t other = ~(b.digit | b.comma);
            const std::uint32_t before_other = (other & -other) - 1;  // all ones when none
            std::uint32_t stops = b.comma & before_other;
            bool closes = false;
            if (other && s[start + static_cast<std::size_t>(std::countr_zero(other))] == ']') {
                stops |= other & -other;
                closes = true;
            }
            if (!stops) break;
            const auto last = static_cast<unsigned>(31 - std::countl_zero(stops));
            const std::uint32_t inside = (std::uint32_t{1} << last) - 1;  // the elements' digits
            const std::uint32_t run_start = b.digit & ~(b.digit << 1);
            const std::uint32_t three = run_start & b.digit >> 1 & b.digit >> 2;
            const std::uint32_t empty = stops & (1u | stops << 1);
            const std::uint32_t four_digits = b.digit & b.digit << 1 & b.digit << 2 & b.digit << 3;
            const std::uint32_t leading_zero = b.zero & run_start & b.digit >> 1;
            // "3xx" to "9xx", "26x" to "29x", "256" to "259"
            const std::uint32_t above255 =
                three & (b.above2 | (b.two & (b.above5 >> 1 | (b.five >> 1 & b.above5 >> 2))));
            const std::uint32_t broken = empty | four_digits | leading_zero | above255;
            if (broken & (inside | stops)) break;
            if (count + 32 > sizeof chunk) {
                out.insert(out.end(), chunk, chunk + count);
                count = 0;
            }
#if defined(__SSE2__)
            // every element ends at a digit before its stop (none is empty)
            if (start >= 2) {
                std::uint8_t values[32];
                run_values_32(s + start, values);
                do {
                    chunk[count++] = values[std::countr_zero(stops) - 1];
                    stops &= stops - 1;
                } while (stops);
            } else
#endif
            {
                std::size_t from = 0;
                do {
                    const auto end = static_cast<std::size_t>(std::countr_zero(stops));
                    chunk[count++] = static_cast<std::uint8_t>(
                        small_number(s + start + from, static_cast<unsigned>(end - from)));
                    from = end + 1;
                    stops &= stops - 1;
                } while (stops);
            }
            first = false;
            p = start + last;
            if (closes) break;  // the last stop is the "]", the reading below ends the list
        }
        while (p + 5 <= n) {
            std::size_t q = p;
            if (!first) {
                if (s[q] != ',') break;
                ++q;
            }
            // The digits among the next four bytes, counted without a branch per digit (their
            // count varies from element to element and would defeat prediction): each byte
            // xor '0' is 0 to 9 for a digit only, and a byte above 9 gets its top bit from
            // adding 0x76 (a carry out of a byte only spoils the bytes after it).
            const std::uint32_t x = four_bytes(s + q) ^ 0x30303030u;
            const std::uint32_t above9 = ((x + 0x76767676u) | x) & 0x80808080u;
            const unsigned digits =
                above9 ? static_cast<unsigned>(std::countr_zero(above9)) / 8 : 4;
            if (digits == 0 || digits == 4 || (digits > 1 && (x & 0xFF) == 0)) break;
            const unsigned v = small_number(s + q, digits);
            q += digits;
            if (v > 255 || (s[q] != ',' && s[q] != ']')) break;
            put(v);
            first = false;
            p = q;
        }
        out.insert(out.end(), chunk, chunk + count);
        r.advance(p - r.pos());
        int k = read::next_element(r, first);
        if (k < 0) return false;
        if (k == 0) return true;
        std::uint8_t b = 0;
        if (!U8::json(r, b)) {
            if (read::is_value_error(r)) read::close_array_after_failure(r);
            return false;
        }
        out.push_back(b);
    }
}

std::size_t map_end(const Reader& r) {
    const std::string_view t = r.text();
    const void* brace = std::memchr(t.data() + r.pos(), '}', t.size() - r.pos());
    return brace ? static_cast<std::size_t>(static_cast<const char*>(brace) - t.data()) : t.size();
}

std::size_t text_map_room(const Reader& r, std::size_t end) {
    // the quotes before the next "}" (found first), counted without a test per block
    const char* s = r.text().data() + r.pos();
    const std::size_t n = end - r.pos();
    std::size_t quotes = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // each byte of `sum` counts the quotes met at its place, up to 255 blocks at a time
    const __m128i zero = _mm_setzero_si128();
    const __m128i quote = _mm_set1_epi8('"');
    while (i + 16 <= n) {
        __m128i sum = zero;
        for (unsigned blocks = 0; blocks < 255 && i + 16 <= n; ++blocks, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            sum = _mm_sub_epi8(sum, _mm_cmpeq_epi8(x, quote));
        }
        const __m128i halves = _mm_sad_epu8(sum, zero);
        quotes += static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
    }
#endif
    for (; i < n; ++i) quotes += s[i] == '"';
    return std::min(quotes / 4, kListReserveLimit);
}

bool read_byte_list_buffered(Reader& r, BufferedValue& v, Bytes& out) {
    out.reserve(v.items.size());
    for (auto& item : v.items) {
        std::uint8_t b = 0;
        if (!U8::buffered(r, item, b)) return false;
        out.push_back(b);
    }
    return true;
}

}  // namespace lumavane::ipc::codec
