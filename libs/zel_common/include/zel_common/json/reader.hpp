// A pull tokenizer over one JSON text: one token at a time, with the exact error texts and
// byte-based positions the service's readers report, a nesting counter for the values that
// are read, and skipping of whole values of any depth without recursion.
//
// Every fallible call returns false and leaves the first error in `error()`; callers stop at
// the first false. The reader never throws and never reads past the end of its text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/json/number_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel_common::json {

// The position of an error: line from 1, column in bytes on that line (0 for an empty text).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// A finished reading error, as callers outside the reader see it.
struct ReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<message> at line L column C"
    std::string to_string() const;
    bool operator==(const ReadError&) const = default;
};

// `end` counts the bytes the error covers: the column runs up to and including byte end-1.
Position position_at(std::string_view text, std::size_t end);

enum class ErrorClass : std::uint8_t {
    Syntax,  // a malformed text: never recoverable
    Value,   // well-formed JSON of the wrong kind, range or length
};

struct Error {
    std::string message;
    std::size_t end = 0;
    ErrorClass cls = ErrorClass::Syntax;
};

// The class of a JSON number, decided once when it is read.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Texts that describe a value met where another was wanted.
std::string describe_integer(std::uint64_t value);
std::string describe_integer(std::int64_t value);
std::string describe_float(double value);            // floating point `X`
std::string describe_string(std::string_view text);  // string "..." with special characters escaped

class Reader {
  public:
    static constexpr int kDefaultDepth = 128;

    explicit Reader(std::string_view text, int depth = kDefaultDepth)
        : text_(text), depth_(depth) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // The next byte after white space, or -1 at the end of the text. Nothing is consumed
    // beyond the white space.
    int peek_ws() {
        // compact text has no blank here: one test, the loop only past a blank or control byte
        if (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c > ' ') return c;
        }
        return skip_ws();
    }
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void bump() { ++pos_; }
    // Steps over bytes the caller has already examined.
    void advance(std::size_t n) { pos_ += n; }

    // Opening of an array or object that is read: takes one unit of the nesting counter.
    // Call with the reader at the bracket; it is consumed on success.
    bool enter() {
        if (--depth_ == 0) return syntax("recursion limit exceeded");
        ++pos_;
        return true;
    }
    void leave() { ++depth_; }
    int depth() const { return depth_; }

    // Errors. `syntax` is raised at the byte under the reader (or at the end of the text),
    // `value` where the reader stands after what it consumed, `value_here` at the byte under
    // the reader, counting that byte (a value seen but not entered).
    bool syntax(std::string_view message);
    bool syntax_at(std::size_t byte, std::string_view message);
    bool value(std::string message);
    bool value_here(std::string message);
    bool eof_value() { return syntax("EOF while parsing a value"); }

    const Error& error() const { return error_; }
    Error& error() { return error_; }
    bool failed() const { return failed_; }
    // Forget a recoverable error so reading can go on.
    void clear_error() { failed_ = false; }
    ReadError finish_error() const;

    // A string, the reader at its opening quote. A string without escapes is returned as a
    // view into the text; one with escapes is decoded into `scratch`.
    bool read_string(std::string& scratch, std::string_view& out) {
        std::size_t p = pos_;
        if (plain_string_at(p, out)) {
            pos_ = p;
            return true;
        }
        return read_string_slow(scratch, out);
    }
    // The common string, its opening quote at byte `p`: no escape or control byte, scanned 16
    // bytes at a time. True with `out` viewing it in the text and `p` after its closing quote;
    // false when it is another string (or ends within 16 bytes of the text's end), which
    // read_string's slower reading then decides. The reader does not move.
    bool plain_string_at(std::size_t& p, std::string_view& out) const {
        const std::size_t start = p + 1;
        const char* s = text_.data();
        for (std::size_t i = start; i + 16 <= text_.size(); i += 16) {
            unsigned mask = special_bytes_16(s + i);
            if (!mask) continue;
            const std::size_t end = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (s[end] != '"') return false;
            out = text_.substr(start, end - start);
            p = end + 1;
            return true;
        }
        return false;
    }
    // The common member `"name":"text"`, the name's opening quote at byte `p`: both strings
    // as plain_string_at takes them, found in one scan of their bytes. 2: `key` and `value`
    // view both strings and `p` stands after the value's closing quote; 1: only the name and
    // the colon right after it were taken (`p` after the colon), the value is left to the
    // general reading; 0: neither (`p` unchanged). The reader does not move.
    int plain_text_member_at(std::size_t& p, std::string_view& key, std::string_view& value) const {
        const char* s = text_.data();
        const std::size_t n = text_.size();
        // the name: its first special byte must be its closing quote, with the colon after it
        std::size_t block = p + 1;
        unsigned mask = 0;
        for (;; block += 16) {
            if (block + 16 > n) return 0;
            mask = special_bytes_16(s + block);
            if (mask != 0) break;
        }
        const std::size_t end = block + static_cast<std::size_t>(__builtin_ctz(mask));
        if (s[end] != '"' || end + 1 >= n || s[end + 1] != ':') return 0;
        key = std::string_view(s + p + 1, end - p - 1);
        const std::size_t open = end + 2;  // the value's opening quote, if it is a string
        p = open;
        if (open >= n || s[open] != '"') return 1;
        // the value: the bytes of the name's last block after its opening quote, then the
        // blocks after that one
        const std::size_t taken = open - block + 1;
        mask = taken < 16 ? mask & ~((1u << taken) - 1) : 0;
        if (mask == 0) {
            for (block = taken < 16 ? block + 16 : open + 1;; block += 16) {
                if (block + 16 > n) return 1;
                mask = special_bytes_16(s + block);
                if (mask != 0) break;
            }
        }
        const std::size_t close = block + static_cast<std::size_t>(__builtin_ctz(mask));
        if (s[close] != '"') return 1;
        value = std::string_view(s + open + 1, close - open - 1);
        p = close + 1;
        return 2;
    }
    // The same string rules without keeping anything.
    bool skip_string();
    // A string read as raw bytes: control bytes are taken as they stand and a lone surrogate
    // escape becomes the three bytes of its code unit's UTF-8 pattern.
    bool read_raw_string(std::vector<std::uint8_t>& out);

    // A number, the reader at its minus sign or first digit.
    bool read_number(Number& out);
    // The rest of a literal after its first letter, which the reader stands on.
    bool read_literal(std::string_view word);

    // Reads one well-formed value of any shape and depth and discards it. Skipped values do
    // not count against the nesting counter.
    bool skip_value();

    // Reads the value under the reader far enough to name it in an "invalid type" message:
    // scalars are consumed whole, an array or object is left unread ("sequence", "map").
    // A byte that cannot begin a value fails with "expected value".
    bool describe_value(std::string& found);

    // A bit for each of the 16 bytes at `p` that is a quote, a backslash or a control byte.
    static unsigned special_bytes_16(const char* p) {
#if defined(__SSE2__)
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
        unsigned mask = 0;
        for (int i = 0; i < 16; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c == '"' || c == '\\' || c < 0x20) mask |= 1u << i;
        }
        return mask;
#endif
    }

  private:
    int skip_ws();
    bool read_string_slow(std::string& scratch, std::string_view& out);
    bool fail(std::string message, std::size_t end, ErrorClass cls);
    bool read_escape(std::string* out, std::vector<std::uint8_t>* raw);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_;
    bool failed_ = false;
    Error error_;
};

// Where the quotes, backslashes and control bytes of a stretch of text are, one bit per byte,
// so that the end of each string in it is found without a loop over its bytes (whose exit
// would be mispredicted from one string to the next). It covers whole 64-byte words of the
// text from `from`, up to 4 KiB and the first word past `to`.
class SpecialIndex {
  public:
    static constexpr std::size_t kWords = 64;

    // An index of nothing: every lookup fails.
    SpecialIndex() = default;
    SpecialIndex(std::string_view text, std::size_t from, std::size_t to) { build(text, from, to); }

    void build(std::string_view text, std::size_t from, std::size_t to) {
        from_ = from;
        const char* s = text.data() + from;
        const std::size_t in_text = (text.size() - from) / 64;
        const std::size_t wanted = (to - from) / 64 + 2;
        count_ = std::min({kWords, in_text, wanted});
        for (std::size_t w = 0; w < count_; ++w) {
            std::uint64_t bits = 0;
            for (int q = 0; q < 4; ++q)
                bits |= std::uint64_t{Reader::special_bytes_16(s + 64 * w + 16 * q)} << (16 * q);
            words_[w] = bits;
        }
    }

    // The first quote, backslash or control byte at or after byte `x`, when the index holds
    // the 64 bytes from there and one of them is such a byte.
    bool next(std::size_t x, std::size_t& at) const {
        const std::size_t rel = x - from_;
        const std::size_t w = rel / 64;
        if (w + 1 >= count_) return false;
        const unsigned b = rel % 64;
        // the 64 bits from `x` on: the rest of word w, then the start of word w + 1
        const std::uint64_t m = words_[w] >> b | (words_[w + 1] << (63 - b)) << 1;
        if (m == 0) return false;
        at = x + static_cast<std::size_t>(__builtin_ctzll(m));
        return true;
    }

    // The member `"name":"text"` at byte `p` (the name's opening quote) as
    // Reader::plain_text_member_at takes it; -1 when the index does not reach far enough.
    int plain_text_member_at(std::string_view text, std::size_t& p, std::string_view& key,
                             std::string_view& value) const {
        const char* s = text.data();
        const std::size_t n = text.size();
        std::size_t end = 0;
        if (!next(p + 1, end)) return -1;
        if (s[end] != '"' || end + 1 >= n || s[end + 1] != ':') return 0;
        key = std::string_view(s + p + 1, end - p - 1);
        const std::size_t open = end + 2;
        p = open;
        if (open >= n || s[open] != '"') return 1;
        std::size_t close = 0;
        if (!next(open + 1, close) || s[close] != '"') return 1;
        value = std::string_view(s + open + 1, close - open - 1);
        p = close + 1;
        return 2;
    }

  private:
    std::size_t from_ = 0;
    std::size_t count_ = 0;
    std::uint64_t words_[kWords];  // the first count_ are set
};

// Reads the object under the reader (at its "{"), which takes one nesting level, handing each
// member's key to `member(std::string_view key)` with the reader at the member's value; it reads
// or skips the value and returns false on an error. Malformed objects fail with "EOF while
// parsing an object", "key must be a string", "expected `:`", "trailing comma" or "expected `,`
// or `}`". `key(std::string_view key)` sees each key first, as soon as it is read and before
// its ":"; it returns false on an error (a field seen twice, refused where its name ends).
template <class Key, class Member>
bool read_object(Reader& r, Key&& key_seen, Member&& member) {
    if (!r.enter()) return false;
    if (r.peek_ws() == '}') {
        r.bump();
        r.leave();
        return true;
    }
    for (;;) {
        int c = r.peek_ws();
        if (c < 0) return r.syntax("EOF while parsing an object");
        if (c != '"') return r.syntax("key must be a string");
        std::string scratch;
        std::string_view key;
        if (!r.read_string(scratch, key)) return false;
        const std::string name(key);
        if (!key_seen(std::string_view(name))) return false;
        c = r.peek_ws();
        if (c < 0) return r.syntax("EOF while parsing an object");
        if (c != ':') return r.syntax("expected `:`");
        r.bump();
        if (!member(std::string_view(name))) return false;
        c = r.peek_ws();
        if (c == ',') {
            r.bump();
            if (r.peek_ws() == '}') return r.syntax("trailing comma");
            continue;
        }
        if (c == '}') {
            r.bump();
            r.leave();
            return true;
        }
        return r.syntax(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    }
}

template <class Member>
bool read_object(Reader& r, Member&& member) {
    return read_object(
        r, [](std::string_view) { return true; }, std::forward<Member>(member));
}

}  // namespace zel_common::json
