/*
 * Reads JSON by moving one position, pos_, forward over the text, without building a tree. The
 * caller peeks at the next byte, picks the matching read or skip function, and that function
 * leaves pos_ just behind what it consumed. A failure records a message and a byte offset and
 * returns false, which callers pass straight up; the first failure recorded is the one kept. Line
 * and column are worked out from that offset only when finish_error is called, so successful reads
 * pay nothing for them. The describe functions phrase a value for use in such messages.
 */
#include "zel_common/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

namespace zel_common::json {

namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// The index of the first byte from `i` that ends a plain run of a string: a quote, a
// backslash or a control byte (n when there is none). Eight bytes at a time.
std::size_t plain_run_end(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // SSE2 has no unsigned byte comparison, so control bytes are found through the minimum: min(x,
    // 0x1F) equals x only for x up to 0x1F. A signed comparison would also catch the bytes from
    // 0x80 up, which are part of ordinary UTF-8 text.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                         _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        // The mask has one bit per byte, lowest for the first, so the count of trailing zeros is
        // the offset of the earliest hit.
        if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        // Multiplying `ones` by a byte repeats it eight times, and the XOR turns matching bytes
        // into zero.
        std::uint64_t q = w ^ (ones * '"');
        std::uint64_t b = w ^ (ones * '\\');
        // Subtracting one from a zero byte borrows and sets its top bit, and ~q drops bytes whose
        // top bit was set already. The last term finds bytes below 0x20 in the same way. A borrow
        // can flag a byte wrongly only above a true hit, so the lowest flag is right; on a
        // little-endian machine that is the first byte in the text.
        std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
        hit &= highs;
        if (hit) return i + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
        i += 8;
    }
    // The last bytes, too few for a full word, are tested singly so that nothing past `n` is read.
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        ++i;
    }
    return n;
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works for std::string and byte vectors alike through their value_type. Surrogates are not
// refused here, so the callers decide: 0x20AC becomes E2 82 AC, and 0xD800 would become ED A0 80.
template <class Out>
void put_utf8(Out& out, std::uint32_t cp) {
    auto put = [&](std::uint32_t b) { out.push_back(static_cast<typename Out::value_type>(b)); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string ReadError::to_string() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

// `end` is the number of bytes consumed, so the column counts bytes since the last newline, the
// final one included: for "ab\ncd" and end 4 the column is 1. Multi-byte characters count once per
// byte. An `end` beyond the text is clamped.
Position position_at(std::string_view text, std::size_t end) {
    if (end > text.size()) end = text.size();
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = end - line_start;
    return p;
}

std::string describe_integer(std::uint64_t value) {
    return fmt::format("integer `{}`", value);
}
std::string describe_integer(std::int64_t value) {
    return fmt::format("integer `{}`", value);
}
std::string describe_float(double value) {
    return fmt::format("floating point `{}`", format_f64(value));
}

// Quotes the text for a message and makes control characters visible, so input cannot break up the
// line. Other bytes, including multi-byte characters, pass unchanged. The `continue` statements
// move on to the next byte of the text.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Keeps the first failure, since later ones are usually its consequences. The result is false in
// every case, so that callers can write `return fail(...)`.
bool Reader::fail(std::string message, std::size_t end, ErrorClass cls) {
    if (!failed_) {
        failed_ = true;
        error_.message = std::move(message);
        error_.end = end;
        error_.cls = cls;
    }
    return false;
}

// The offset includes the offending byte at pos_, so the column points at it; at the end of the
// text it stays at the text's length.
bool Reader::syntax(std::string_view message) {
    return fail(std::string(message), pos_ < text_.size() ? pos_ + 1 : text_.size(),
                ErrorClass::Syntax);
}

bool Reader::syntax_at(std::size_t byte, std::string_view message) {
    return fail(std::string(message), byte < text_.size() ? byte + 1 : text_.size(),
                ErrorClass::Syntax);
}

// For a well-formed value that does not suit the caller: the offset ends at what has been
// consumed, without the next byte.
bool Reader::value(std::string message) {
    return fail(std::move(message), pos_, ErrorClass::Value);
}

// Like value(), but the byte at pos_ is counted too, for a complaint about something not yet
// consumed.
bool Reader::value_here(std::string message) {
    return fail(std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size(),
                ErrorClass::Value);
}

ReadError Reader::finish_error() const {
    Position p = position_at(text_, error_.end);
    return ReadError{error_.message, p.line, p.column};
}

// After the backslash. Decodes one escape into `out` (text mode) or `raw` (raw byte mode);
// with neither, only checks it.
bool Reader::read_escape(std::string* out, std::vector<std::uint8_t>* raw) {
    const std::size_t n = text_.size();
    if (pos_ >= n) return syntax("EOF while parsing a string");
    char c = text_[pos_];
    // Zero serves as the mark for 'u', since none of the one-letter escapes decodes to it.
    char simple = 0;
    switch (c) {
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '/':
            simple = '/';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            return syntax("invalid escape");
    }
    // Moved only once the letter is known to be good, so that "invalid escape" points at the
    // letter itself.
    ++pos_;
    if (simple) {
        if (out) out->push_back(simple);
        if (raw) raw->push_back(static_cast<std::uint8_t>(simple));
        return true;
    }
    // Reads exactly four hex digits. On failure pos_ stays on the bad byte, which is then the one
    // reported.
    auto hex4 = [&](std::uint32_t& unit) {
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= n) return syntax("EOF while parsing a string");
            int h = hex_value(static_cast<unsigned char>(text_[pos_]));
            if (h < 0) return syntax("invalid escape");
            unit = unit * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return true;
    };
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    auto put = [&](std::uint32_t cp) {
        if (out) put_utf8(*out, cp);
        if (raw) put_utf8(*raw, cp);
    };
    // A low surrogate with no high one before it is no character. Raw mode keeps it as three
    // bytes, while text mode and mere checking fail, because their results have to be valid
    // Unicode.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (raw) {
            put(unit);
            return true;
        }
        return fail("lone leading surrogate in hex escape", pos_, ErrorClass::Syntax);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (pos_ >= n) return syntax("EOF while parsing a string");
        if (text_[pos_] != '\\') {
            if (raw) {
                put(unit);
                return true;
            }
            return syntax("unexpected end of hex escape");
        }
        if (pos_ + 1 >= n) {
            ++pos_;
            return syntax("EOF while parsing a string");
        }
        if (text_[pos_ + 1] != 'u') {
            if (raw) {
                put(unit);  // the following escape is read on its own
                return true;
            }
            ++pos_;
            return syntax("unexpected end of hex escape");
        }
        pos_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF)
            return fail("lone leading surrogate in hex escape", pos_, ErrorClass::Syntax);
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
    }
    put(unit);
    return true;
}

// Returns the next byte without consuming it, as 0 to 255, so that -1 can stand only for the end
// of the text. Just the four JSON whitespace characters are passed over.
int Reader::skip_ws() {
    while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
    }
    return -1;
}

// Expects pos_ on the opening quote. Without escapes `out` is a view into the input and nothing is
// copied; otherwise it views `scratch`, which the caller must keep alive and unchanged while using
// `out`.
bool Reader::read_string_slow(std::string& scratch, std::string_view& out) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = ++pos_;
    std::size_t i = plain_run_end(s, start, n);
    if (i < n && s[i] == '"') {
        out = text_.substr(start, i - start);
        pos_ = i + 1;
        return true;
    }
    // pos_ moves to the stopping byte before the checks, so that an error reports that byte.
    pos_ = i;
    if (i < n && static_cast<unsigned char>(s[i]) < 0x20) return syntax(kControlInString);
    if (i >= n) return syntax("EOF while parsing a string");
    // What remains is a backslash at i. For ab\ncd the buffer starts as "ab", read_escape adds the
    // newline, and the loop then appends "cd".
    scratch.assign(s + start, i - start);
    for (;;) {
        if (pos_ >= n) return syntax("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(s[pos_]);
        if (c == '"') {
            ++pos_;
            out = scratch;
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (!read_escape(&scratch, nullptr)) return false;
            continue;
        }
        if (c < 0x20) return syntax(kControlInString);
        // The byte at pos_ is known to be plain here, so j is greater than pos_ and the loop
        // always advances.
        std::size_t j = plain_run_end(s, pos_, n);
        scratch.append(s + pos_, j - pos_);
        pos_ = j;
    }
}

// Applies the same rules as read_string_slow and stores nothing, so a malformed string fails even
// when its value is not wanted.
bool Reader::skip_string() {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    ++pos_;
    for (;;) {
        pos_ = plain_run_end(s, pos_, n);
        if (pos_ >= n) return syntax("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(s[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return syntax(kControlInString);
        // Quotes and control bytes are dealt with above, so this byte can only be a backslash.
        ++pos_;
        if (!read_escape(nullptr, nullptr)) return false;
    }
}

// Appends the bytes between the quotes to `out` without clearing it. Unlike the text readers it
// accepts unescaped control bytes, so the scan stops only at a quote or a backslash. On failure
// the bytes read so far remain in `out`.
bool Reader::read_raw_string(std::vector<std::uint8_t>& out) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    ++pos_;
    for (;;) {
        std::size_t j = pos_;
        while (j < n && s[j] != '"' && s[j] != '\\') ++j;
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(s + pos_),
                   reinterpret_cast<const std::uint8_t*>(s + j));
        pos_ = j;
        if (pos_ >= n) return syntax("EOF while parsing a string");
        if (s[pos_] == '"') {
            ++pos_;
            return true;
        }
        ++pos_;
        if (!read_escape(nullptr, &out)) return false;
    }
}

// Expects pos_ on a byte inside the text, which callers ensure by peeking first. Whole numbers
// become Unsigned or Signed when they fit 64 bits; a fraction, an exponent or a larger magnitude
// makes a Float.
bool Reader::read_number(Number& out) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    bool neg = false;
    if (s[pos_] == '-') {
        neg = true;
        ++pos_;
    }
    if (pos_ >= n) return eof_value();
    std::uint64_t acc = 0;
    bool overflow = false;
    std::size_t int_digits = 0;  // significant digits before the point
    if (s[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros, so "01" is an error and is not read as 0 followed by 1.
        if (pos_ < n && is_digit(s[pos_])) return syntax("invalid number");
    } else if (is_digit(s[pos_])) {
        while (pos_ < n && is_digit(s[pos_])) {
            std::uint64_t d = static_cast<std::uint64_t>(s[pos_] - '0');
            if (!overflow) {
                // Tests acc * 10 + d against the limit without computing it. With acc
                // 1844674407370955161 the digit 5 still fits, giving 2^64 - 1, and the digit 6
                // does not.
                if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                else
                    acc = acc * 10 + d;
            }
            // Counted even after an overflow, because the range decision at the end needs the true
            // length.
            ++int_digits;
            ++pos_;
        }
    } else {
        return syntax("invalid number");
    }
    bool is_float = overflow;
    std::size_t frac_zeros = 0;
    bool frac_nonzero = false;
    if (pos_ < n && s[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return eof_value();
        if (!is_digit(s[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(s[pos_])) {
            // Only the zeros ahead of the first other digit matter, as they place the leading
            // digit: 0.001 has two.
            if (!frac_nonzero) {
                if (s[pos_] == '0')
                    ++frac_zeros;
                else
                    frac_nonzero = true;
            }
            ++pos_;
        }
        is_float = true;
    }
    long long exp = 0;
    if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        bool eneg = false;
        if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) {
            eneg = s[pos_] == '-';
            ++pos_;
        }
        if (pos_ >= n) return eof_value();
        if (!is_digit(s[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(s[pos_])) {
            // Stops growing once it reaches a billion, so absurdly long exponents cannot overflow,
            // while further digits are still consumed. Such a value is already far outside the
            // range of a double.
            if (exp < 1000000000) exp = exp * 10 + (s[pos_] - '0');
            ++pos_;
        }
        if (eneg) exp = -exp;
        is_float = true;
    }
    if (!is_float) {
        if (!neg) {
            out.kind = Number::Kind::Unsigned;
            out.u = acc;
            return true;
        }
        // An integer has no negative zero, so "-0" becomes a Float to keep its sign.
        if (acc == 0) {
            out.kind = Number::Kind::Float;
            out.f = -0.0;
            return true;
        }
        // The negative side reaches one further than the positive. For 2^63 the unsigned negation
        // gives 2^63 again, and the cast turns that into the smallest int64. Larger magnitudes
        // fall through to Float.
        if (acc <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - acc);
            return true;
        }
    }
    out.kind = Number::Kind::Float;
    double v = 0;
    // Parsing starts behind the minus sign, which is applied at the end; a value that underflows
    // therefore still keeps its sign as -0.0.
    auto res = std::from_chars(s + start + (neg ? 1 : 0), s + pos_, v);
    // from_chars reports too large and too small alike and leaves `v` unset, so the two must be
    // told apart here.
    if (res.ec == std::errc::result_out_of_range) {
        // decide between overflow and underflow from the magnitude's decimal exponent
        bool zero = int_digits == 0 && !frac_nonzero;
        // The power of ten of the leading digit: 1e400 gives 400 and is an error, 0.001e400 gives
        // 397 and is one too, while 1e-400 gives -400 and is read as zero.
        long long mag = int_digits > 0 ? static_cast<long long>(int_digits) - 1 + exp
                                       : exp - static_cast<long long>(frac_zeros) - 1;
        if (!zero && mag > 0) return fail("number out of range", pos_, ErrorClass::Syntax);
        v = 0.0;
    } else if (std::isinf(v)) {
        return fail("number out of range", pos_, ErrorClass::Syntax);
    }
    out.f = neg ? -v : v;
    return true;
}

// The caller has matched the first letter already, so it is stepped over unchecked. What follows
// the word is not examined; the caller meets it at the next peek.
bool Reader::read_literal(std::string_view word) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (pos_ >= text_.size()) return eof_value();
        if (text_[pos_] != word[k]) return syntax("expected ident");
        ++pos_;
    }
    return true;
}

// Puts the next value into words for an error message. Scalars are read in full and can fail on
// bad syntax, while an array or object is only named, with pos_ left on its bracket.
bool Reader::describe_value(std::string& found) {
    int c = peek_ws();
    switch (c) {
        case -1:
            return eof_value();
        case 'n':
            if (!read_literal("null")) return false;
            found = "null";
            return true;
        case 't':
            if (!read_literal("true")) return false;
            found = "boolean `true`";
            return true;
        case 'f':
            if (!read_literal("false")) return false;
            found = "boolean `false`";
            return true;
        case '"': {
            std::string scratch;
            std::string_view s;
            if (!read_string(scratch, s)) return false;
            found = describe_string(s);
            return true;
        }
        case '[':
            found = "sequence";
            return true;
        case '{':
            found = "map";
            return true;
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        Number num;
        if (!read_number(num)) return false;
        switch (num.kind) {
            case Number::Kind::Unsigned:
                found = describe_integer(num.u);
                break;
            case Number::Kind::Signed:
                found = describe_integer(num.i);
                break;
            case Number::Kind::Float:
                found = describe_float(num.f);
                break;
        }
        return true;
    }
    return syntax("expected value");
}

// Checks and discards one complete value of any depth. Open containers are kept in a string
// instead of on the call stack, so deep nesting costs one byte per level. For {"a":[1,2]} the
// stack grows to "{[", shrinks at each closing bracket, and the function returns once it is empty.
bool Reader::skip_value() {
    std::string stack;  // '[' or '{' for each container still open
    auto colon = [&] {
        int c = peek_ws();
        if (c == -1) return syntax("EOF while parsing an object");
        if (c != ':') return syntax("expected `:`");
        ++pos_;
        return true;
    };
    for (;;) {
        // a value
        int c = peek_ws();
        bool opened = false;
        switch (c) {
            case -1:
                return eof_value();
            case '"':
                if (!skip_string()) return false;
                break;
            case 'n':
                if (!read_literal("null")) return false;
                break;
            case 't':
                if (!read_literal("true")) return false;
                break;
            case 'f':
                if (!read_literal("false")) return false;
                break;
            case '[': {
                ++pos_;
                // Looking ahead for the closing bracket settles the empty array at once; only a
                // non-empty one goes on the stack.
                int d = peek_ws();
                if (d == -1) return syntax("EOF while parsing a list");
                if (d == ']') {
                    ++pos_;
                } else {
                    stack.push_back('[');
                    opened = true;
                }
                break;
            }
            case '{': {
                ++pos_;
                int d = peek_ws();
                if (d == -1) return syntax("EOF while parsing an object");
                if (d == '}') {
                    ++pos_;
                } else {
                    if (d != '"') return syntax("key must be a string");
                    // The key and colon are taken here, so the next turn of the outer loop starts
                    // at the member's value in objects as it does in arrays.
                    if (!skip_string() || !colon()) return false;
                    stack.push_back('{');
                    opened = true;
                }
                break;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    Number num;
                    if (!read_number(num)) return false;
                    break;
                }
                return syntax("expected value");
        }
        // A container just opened has its first value next, so the closing step below must not run
        // yet.
        if (opened) continue;
        // after a value: close containers until one wants a further element
        for (;;) {
            // The outermost value is complete. Whatever follows it is left for the caller.
            if (stack.empty()) return true;
            int d = peek_ws();
            if (stack.back() == '[') {
                if (d == -1) return syntax("EOF while parsing a list");
                if (d == ']') {
                    ++pos_;
                    stack.pop_back();
                    // The container just closed was itself a value, so the one around it is
                    // examined next.
                    continue;
                }
                if (d != ',') return syntax("expected `,` or `]`");
                ++pos_;
                // Looking past the comma gives a trailing comma its own message; otherwise the
                // bracket would be reported as a missing value.
                int e = peek_ws();
                if (e == ']') return syntax("trailing comma");
                if (e == -1) return eof_value();
                break;
            }
            if (d == -1) return syntax("EOF while parsing an object");
            if (d == '}') {
                ++pos_;
                stack.pop_back();
                continue;
            }
            if (d != ',') return syntax("expected `,` or `}`");
            ++pos_;
            int e = peek_ws();
            if (e == '}') return syntax("trailing comma");
            if (e == -1) return eof_value();
            if (e != '"') return syntax("key must be a string");
            // As with the first member, the next key and its colon are consumed before control
            // returns to the outer loop for the value.
            if (!skip_string() || !colon()) return false;
            break;
        }
    }
}

}  // namespace zel_common::json
