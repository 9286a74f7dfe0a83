// The reader and writer of the table-driven wire codec.
#include "common/wire_format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/wire_fields.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::common::wire {

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    if (bytes.empty()) return;
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    data_ = block.get();
    owner_ = std::move(block);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

namespace {

// fixed32, fixed64, varint, length-delimited: the order values of one number are written in.
int write_rank(WireType t) {
    switch (t) {
        case WireType::Fixed32:
            return 0;
        case WireType::Fixed64:
            return 1;
        case WireType::Varint:
            return 2;
        default:
            return 3;
    }
}

bool written_before(const UnknownField* a, const UnknownField* b) {
    if (a->number != b->number) return a->number < b->number;
    return write_rank(a->wire_type) < write_rank(b->wire_type);
}

}  // namespace

std::vector<const UnknownField*> UnknownFields::written_order() const {
    std::vector<const UnknownField*> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(&f);
    std::stable_sort(out.begin(), out.end(), written_before);
    return out;
}

bool operator==(const UnknownFields& a, const UnknownFields& b) {
    if (a.fields_.size() != b.fields_.size()) return false;
    auto x = a.written_order(), y = b.written_order();
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(*x[i] == *y[i])) return false;
    return true;
}

namespace {

// ---- reading ----

enum class Fault : std::uint8_t {
    None,
    UnexpectedEof,
    IncorrectVarint,
    IncorrectTag,
    UnexpectedWireType,
    InvalidUtf8,
    OverRecursionLimit,
    TruncatedMessage,
    NewLimitTooLarge,
    LimitOverflow,
    Int32OutOfRange,
};

// A message's declared end as an offset into the input; the outermost message has none.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> input)
        : base_(input.data()), pos_(input.data()), end_(input.data() + input.size()) {}

    bool message(const MessageTable& table, void* message, std::uint64_t limit);

    zel_common::Error error() const {
        switch (fault_) {
            case Fault::UnexpectedEof:
                return zel_common::make_error("Unexpected EOF");
            case Fault::IncorrectVarint:
                return zel_common::make_error("Incorrect varint");
            case Fault::IncorrectTag:
                return zel_common::make_error("Incorrect tag");
            case Fault::UnexpectedWireType:
                return zel_common::make_error("Unexpected wire type");
            case Fault::InvalidUtf8:
                return zel_common::make_error("Invalid UTF-8 sequence");
            case Fault::OverRecursionLimit:
                return zel_common::make_error("Over recursion limit");
            case Fault::TruncatedMessage:
                return zel_common::make_error("Truncated message");
            case Fault::NewLimitTooLarge:
                return zel_common::make_error("New limit must not be greater than current limit");
            case Fault::LimitOverflow:
                return zel_common::make_error("Limit overflow");
            case Fault::Int32OutOfRange:
                return zel_common::make_error(
                    fmt::format("Value too large for i32: {}", bad_value_));
            case Fault::None:
                break;
        }
        return zel_common::make_error("Unexpected EOF");
    }

  private:
    bool fail(Fault f) {
        fault_ = f;
        return false;
    }
    std::uint64_t offset() const { return static_cast<std::uint64_t>(pos_ - base_); }
    const std::uint8_t* bound_of(std::uint64_t limit) const {
        const auto size = static_cast<std::uint64_t>(end_ - base_);
        return limit >= size ? end_ : base_ + limit;
    }

    // A varint of at most `Bytes` bytes whose last possible byte is at most `LastMax`.
    template <int Bytes, std::uint8_t LastMax, class T>
    bool varint(const std::uint8_t* bound, T& out) {
        if (pos_ < bound && *pos_ < 0x80) {
            out = *pos_++;
            return true;
        }
        T v = 0;
        for (int i = 0; i < Bytes; ++i) {
            if (pos_ == bound) return fail(Fault::UnexpectedEof);
            const std::uint8_t b = *pos_++;
            if (i == Bytes - 1 && b > LastMax) return fail(Fault::IncorrectVarint);
            v |= static_cast<T>(b & 0x7F) << (7 * i);
            if (b < 0x80) break;
        }
        out = v;
        return true;
    }
    // A tag, a uint32 or a length: at most 5 bytes, the fifth at most 15.
    bool varint32(const std::uint8_t* bound, std::uint32_t& out) {
        return varint<5, 0x0F>(bound, out);
    }
    // Any other varint: at most 10 bytes, the tenth at most 1.
    bool varint64(const std::uint8_t* bound, std::uint64_t& out) {
        return varint<10, 0x01>(bound, out);
    }
    bool fixed(const std::uint8_t* bound, int width, std::uint64_t& out) {
        if (bound - pos_ < width) return fail(Fault::UnexpectedEof);
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = v << 8 | pos_[i];
        pos_ += width;
        out = v;
        return true;
    }
    // The length of a string, bytes or unknown length-delimited value, checked against the
    // message's declared end before anything is taken, then against the input.
    bool length(const std::uint8_t* bound, std::uint64_t limit, std::size_t& out) {
        std::uint32_t n = 0;
        if (!varint32(bound, n)) return false;
        if (limit != kNoLimit && n > limit - offset()) return fail(Fault::TruncatedMessage);
        if (n > static_cast<std::size_t>(end_ - pos_)) return fail(Fault::UnexpectedEof);
        out = n;
        return true;
    }
    // `n` bytes at the position, sharing one copy of the input with every other value read.
    SharedBytes take_shared(std::size_t n) {
        if (n == 0) return {};
        if (!copy_) {
            const auto size = static_cast<std::size_t>(end_ - base_);
            auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
            std::memcpy(block.get(), base_, size);
            copy_ = std::move(block);
        }
        SharedBytes out(copy_, copy_.get() + (pos_ - base_), n);
        pos_ += n;
        return out;
    }

    bool known(const Field& f, void* message, const std::uint8_t* bound, std::uint64_t limit);
    bool nested(const Field& f, void* message, const std::uint8_t* bound, std::uint64_t limit);
    bool unknown(UnknownFields& into, std::uint32_t number, WireType type,
                 const std::uint8_t* bound, std::uint64_t limit);
    bool skip_group(const std::uint8_t* bound, std::uint64_t limit);

    const std::uint8_t* base_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::shared_ptr<std::uint8_t[]> copy_;
    int depth_ = 0;
    Fault fault_ = Fault::None;
    std::int64_t bad_value_ = 0;
};

bool Reader::message(const MessageTable& table, void* message, std::uint64_t limit) {
    const std::uint8_t* bound = bound_of(limit);
    while (pos_ < bound) {
        std::uint32_t tag = 0;
        if (!varint32(bound, tag)) return false;
        const std::uint32_t number = tag >> 3;
        const auto type = static_cast<WireType>(tag & 7);
        if (number == 0 || (tag & 7) > 5) return fail(Fault::IncorrectTag);
        const Field* f = table.find(number);
        if (f && f->wire_type() == type) {
            if (!known(*f, message, bound, limit)) return false;
        } else if (!unknown(table.unknown_of(message), number, type, bound, limit)) {
            return false;
        }
    }
    // A declared end past the input: the input ended inside the message.
    if (limit != kNoLimit && offset() < limit) return fail(Fault::UnexpectedEof);
    return true;
}

bool Reader::known(const Field& f, void* message, const std::uint8_t* bound, std::uint64_t limit) {
    switch (f.kind) {
        case Kind::Int32: {
            std::uint64_t v = 0;
            if (!varint64(bound, v)) return false;
            const auto s = static_cast<std::int64_t>(v);
            if (s < std::numeric_limits<std::int32_t>::min() ||
                s > std::numeric_limits<std::int32_t>::max()) {
                bad_value_ = s;
                return fail(Fault::Int32OutOfRange);
            }
            *static_cast<std::int32_t*>(f.slot(message)) = static_cast<std::int32_t>(s);
            return true;
        }
        case Kind::Int64: {
            std::uint64_t v = 0;
            if (!varint64(bound, v)) return false;
            *static_cast<std::int64_t*>(f.slot(message)) = static_cast<std::int64_t>(v);
            return true;
        }
        case Kind::UInt32: {
            std::uint32_t v = 0;
            if (!varint32(bound, v)) return false;
            *static_cast<std::uint32_t*>(f.slot(message)) = v;
            return true;
        }
        case Kind::Bool: {
            std::uint64_t v = 0;
            if (!varint64(bound, v)) return false;
            *static_cast<bool*>(f.slot(message)) = v != 0;
            return true;
        }
        case Kind::String: {
            std::size_t n = 0;
            if (!length(bound, limit, n)) return false;
            std::string_view text(reinterpret_cast<const char*>(pos_), n);
            if (!zel_common::is_valid_utf8(text)) return fail(Fault::InvalidUtf8);
            static_cast<std::string*>(f.slot(message))->assign(text);
            pos_ += n;
            return true;
        }
        case Kind::Bytes: {
            std::size_t n = 0;
            if (!length(bound, limit, n)) return false;
            *static_cast<SharedBytes*>(f.slot(message)) = take_shared(n);
            return true;
        }
        case Kind::Message:
            return nested(f, message, bound, limit);
    }
    return true;
}

bool Reader::nested(const Field& f, void* message, const std::uint8_t* bound, std::uint64_t limit) {
    if (depth_ >= kRecursionLimit) return fail(Fault::OverRecursionLimit);
    std::uint64_t n = 0;
    if (!varint64(bound, n)) return false;
    const std::uint64_t at = offset();
    if (n > std::numeric_limits<std::uint64_t>::max() - at) return fail(Fault::LimitOverflow);
    const std::uint64_t end = at + n;
    if (limit != kNoLimit && end > limit) return fail(Fault::NewLimitTooLarge);
    ++depth_;
    const bool ok = this->message(*f.nested, f.slot(message), end);
    --depth_;
    return ok;
}

bool Reader::unknown(UnknownFields& into, std::uint32_t number, WireType type,
                     const std::uint8_t* bound, std::uint64_t limit) {
    UnknownField field;
    field.number = number;
    field.wire_type = type;
    switch (type) {
        case WireType::Varint:
            if (!varint64(bound, field.value)) return false;
            break;
        case WireType::Fixed64:
            if (!fixed(bound, 8, field.value)) return false;
            break;
        case WireType::Fixed32:
            if (!fixed(bound, 4, field.value)) return false;
            break;
        case WireType::LengthDelimited: {
            std::size_t n = 0;
            if (!length(bound, limit, n)) return false;
            field.bytes = take_shared(n);
            break;
        }
        case WireType::StartGroup:
            return skip_group(bound, limit);
        case WireType::EndGroup:
            return fail(Fault::UnexpectedWireType);
    }
    into.add(std::move(field));
    return true;
}

// Reads a group up to its end-group tag, whatever that tag's number, and keeps nothing. A group
// left open when the message ends ends with it.
bool Reader::skip_group(const std::uint8_t* bound, std::uint64_t limit) {
    while (pos_ < bound) {
        std::uint32_t tag = 0;
        if (!varint32(bound, tag)) return false;
        if ((tag >> 3) == 0 || (tag & 7) > 5) return fail(Fault::IncorrectTag);
        std::uint64_t ignored = 0;
        switch (static_cast<WireType>(tag & 7)) {
            case WireType::Varint:
                if (!varint64(bound, ignored)) return false;
                break;
            case WireType::Fixed64:
                if (!fixed(bound, 8, ignored)) return false;
                break;
            case WireType::Fixed32:
                if (!fixed(bound, 4, ignored)) return false;
                break;
            case WireType::LengthDelimited: {
                std::size_t n = 0;
                if (!length(bound, limit, n)) return false;
                pos_ += n;
                break;
            }
            case WireType::StartGroup: {
                if (depth_ >= kRecursionLimit) return fail(Fault::OverRecursionLimit);
                ++depth_;
                const bool ok = skip_group(bound, limit);
                --depth_;
                if (!ok) return false;
                break;
            }
            case WireType::EndGroup:
                return true;
        }
    }
    return true;
}

// ---- writing ----

constexpr std::uint8_t varint_size(std::uint64_t v) {
    return detail::varint_size(v);
}

bool is_default(const Field& f, const void* v) {
    switch (f.kind) {
        case Kind::Int32:
            return *static_cast<const std::int32_t*>(v) == 0;
        case Kind::Int64:
            return *static_cast<const std::int64_t*>(v) == 0;
        case Kind::UInt32:
            return *static_cast<const std::uint32_t*>(v) == 0;
        case Kind::Bool:
            return !*static_cast<const bool*>(v);
        case Kind::String:
            return static_cast<const std::string*>(v)->empty();
        case Kind::Bytes:
            return static_cast<const SharedBytes*>(v)->empty();
        case Kind::Message:
            return false;
    }
    return false;
}

}  // namespace

bool writes(const Field& f, const void* value) {
    return f.presence || f.repeated || !is_default(f, value);
}

namespace {

void emit_unknown(const UnknownField& f, EmitState& st) {
    detail::put_varint(st, std::uint64_t{f.number} << 3 | static_cast<std::uint64_t>(f.wire_type));
    switch (f.wire_type) {
        case WireType::Varint:
            detail::put_varint(st, f.value);
            break;
        case WireType::Fixed64:
        case WireType::Fixed32: {
            const int width = f.wire_type == WireType::Fixed64 ? 8 : 4;
            for (int i = 0; i < width; ++i)
                *st.out++ = static_cast<std::uint8_t>(f.value >> (8 * i));
            break;
        }
        default:
            detail::put_varint(st, f.bytes.size());
            detail::copy_bytes(st, f.bytes.data(), f.bytes.size());
            break;
    }
}

}  // namespace

std::size_t unknown_size(const UnknownFields& fields) {
    std::size_t total = 0;
    for (const auto& f : fields.fields()) {
        total += varint_size(std::uint64_t{f.number} << 3);
        switch (f.wire_type) {
            case WireType::Varint:
                total += varint_size(f.value);
                break;
            case WireType::Fixed64:
                total += 8;
                break;
            case WireType::Fixed32:
                total += 4;
                break;
            default:
                total += varint_size(f.bytes.size()) + f.bytes.size();
                break;
        }
    }
    return total;
}

void emit_unknown_fields(const UnknownFields& fields, EmitState& st) {
    const auto list = fields.fields();
    bool in_order = true;
    for (std::size_t i = 1; i < list.size() && in_order; ++i)
        in_order = !written_before(&list[i], &list[i - 1]);
    if (in_order) {
        for (const auto& f : list) emit_unknown(f, st);
    } else {
        for (const UnknownField* f : fields.written_order()) emit_unknown(*f, st);
    }
}

zel_common::Status parse_into(const MessageTable& table, void* message,
                              std::span<const std::uint8_t> input) {
    Reader reader(input);
    if (!reader.message(table, message, kNoLimit)) return reader.error();
    return {};
}

Bytes write(const MessageTable& table, const void* message) {
    // Reused by every write on this thread: most messages nest only a few levels.
    thread_local std::vector<std::size_t> sizes;
    sizes.clear();
    SizeState sizing{sizes};
    const std::size_t total = table.body_size(message, sizing);
    Bytes out(total);
    EmitState emitting{out.data(), sizes.data()};
    table.body_emit(message, emitting);
    return out;
}

}  // namespace lumavane::common::wire
