// A table-driven codec for the Protocol Buffers wire format (proto3), as the rendezvous server
// reads and writes it. A message is a plain struct; its field table, declared once beside it,
// names each field's number and member, and one reader and one writer serve every message:
//
//   struct Point {
//       std::int32_t x = 0;
//       std::optional<Label> label;
//       wire::UnknownFields unknown_fields;
//       static const wire::MessageTable wire_table;
//   };
//   constexpr wire::Field kPointFields[] = {wire::field<&Point::x>(1, "x"),
//                                           wire::field<&Point::label>(2, "label")};
//   const wire::MessageTable Point::wire_table = wire::make_table<Point>("Point", kPointFields);
//
// A table is a constant expression, so it is ready before any code runs.
//
// Member types: std::int32_t, std::int64_t, std::uint32_t, bool, std::string, SharedBytes, a
// message, std::optional<message> (present or absent), std::vector of any of the last four
// (repeated), and std::variant<std::monostate, ...> for a oneof (oneof_field). Fields are
// written in table order, so a table lists them by number with oneof members where they go.
//
// Where these rules and the general protobuf rules differ, these hold: a repeated message
// field or oneof member replaces what was read before instead of merging; an int32 outside its
// range, a tag, uint32 or length longer than 5 bytes, and an end-group tag outside a group are
// errors; groups are skipped, not kept; unknown fields are kept per field number and written
// back after the known fields, by number, fixed32 first, then fixed64, varint and
// length-delimited values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zel_common/bytes_codec.hpp"
#include "zel_common/result.hpp"

namespace lumavane::common::wire {

using zel_common::Bytes;

// An immutable byte string whose copies share one buffer. Values read from a message share
// one copy of the input.
class SharedBytes {
  public:
    SharedBytes() = default;
    explicit SharedBytes(std::span<const std::uint8_t> bytes);
    explicit SharedBytes(std::string_view bytes)
        : SharedBytes(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}
    SharedBytes(std::initializer_list<std::uint8_t> bytes)
        : SharedBytes(std::span(bytes.begin(), bytes.size())) {}
    // A view of `size` bytes at `data`, which lie inside `owner`.
    SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data,
                std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    Bytes to_bytes() const { return Bytes(begin(), end()); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

  private:
    std::shared_ptr<const std::uint8_t[]> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

struct UnknownField {
    std::uint32_t number = 0;
    WireType wire_type = WireType::Varint;
    std::uint64_t value = 0;  // varint, fixed64 and fixed32 values
    SharedBytes bytes;        // length-delimited values

    bool operator==(const UnknownField&) const = default;
};

// The fields a message did not know, kept to be written back. For each field number four
// lists: its varints, fixed64 values, fixed32 values and length-delimited values, each in the
// order read.
class UnknownFields {
  public:
    bool empty() const { return fields_.empty(); }
    void add(UnknownField field) { fields_.push_back(std::move(field)); }
    // In the order read, all numbers and kinds mixed.
    std::span<const UnknownField> fields() const { return fields_; }
    // In the order they are written: by number, then fixed32, fixed64, varint, length-delimited.
    std::vector<const UnknownField*> written_order() const;

    // Equal when every number holds the same lists.
    friend bool operator==(const UnknownFields& a, const UnknownFields& b);

  private:
    std::vector<UnknownField> fields_;
};

enum class Kind : std::uint8_t { Int32, Int64, UInt32, Bool, String, Bytes, Message };

struct MessageTable;

// One field of a message table. Values are reached through small accessors made for the
// member, so the reader and writer need no code of their own per message.
struct Field {
    std::uint32_t number = 0;
    Kind kind = Kind::Int32;
    bool repeated = false;
    // Written whenever held, even at its default (an optional message, a oneof member).
    bool presence = false;
    std::uint8_t tag_size = 0;
    std::uint32_t tag = 0;
    const char* name = "";
    // The storage for the next value read: the member itself, a new element, or a fresh
    // default that replaces what an optional message or oneof held.
    void* (*slot)(void* message) = nullptr;
    // How many values are held (0 or 1 for an optional message or oneof member, the elements
    // of a repeated field); null for a plain field, which always holds one.
    std::size_t (*count)(const void* message) = nullptr;
    const void* (*value)(const void* message, std::size_t index) = nullptr;
    const MessageTable* nested = nullptr;  // Kind::Message

    constexpr WireType wire_type() const {
        return kind == Kind::String || kind == Kind::Bytes || kind == Kind::Message
                   ? WireType::LengthDelimited
                   : WireType::Varint;
    }
    std::size_t held(const void* message) const { return count ? count(message) : 1; }
};

struct MessageTable {
    static constexpr std::size_t kIndexed = 32;

    const char* name = "";
    const Field* fields = nullptr;
    std::size_t field_count = 0;
    UnknownFields* (*unknown)(void* message) = nullptr;
    // Field number -> position in `fields`, -1 when unknown; numbers from kIndexed on are
    // looked up in the list.
    std::array<std::int8_t, kIndexed> index{};

    std::span<const Field> field_list() const { return {fields, field_count}; }
    const Field* find(std::uint32_t number) const {
        if (number < kIndexed) {
            const int i = index[number];
            return i < 0 ? nullptr : fields + i;
        }
        for (const Field& f : field_list())
            if (f.number == number) return &f;
        return nullptr;
    }
    const UnknownFields& unknown_of(const void* message) const {
        return *unknown(const_cast<void*>(message));
    }
};

// The nesting a reader allows: messages and the groups inside skipped groups.
inline constexpr int kRecursionLimit = 100;

// Reads one complete encoding of `table`'s message into `message`, a default value: every
// byte of `input` belongs to it. On failure `message` is left half-read and the error carries
// one of the texts "Unexpected EOF", "Incorrect varint", "Incorrect tag", "Unexpected wire
// type", "Invalid UTF-8 sequence", "Over recursion limit", "Truncated message", "New limit must
// not be greater than current limit", "Limit overflow" and "Value too large for i32: {}".
zel_common::Status parse_into(const MessageTable& table, void* message,
                              std::span<const std::uint8_t> input);

// The encoding, in a buffer whose capacity is its length.
Bytes write(const MessageTable& table, const void* message);

// Whether the writer writes `value`, one value held by `f`: a plain field only when it is not
// its default (0, false, empty), anything else always.
bool writes(const Field& f, const void* value);

template <class M>
zel_common::Result<M> parse(std::span<const std::uint8_t> input) {
    M message;
    auto read = parse_into(M::wire_table, &message, input);
    if (!read) return std::move(read).error();
    return message;
}

template <class M>
Bytes write(const M& message) {
    return write(M::wire_table, &message);
}

// ---- building tables ----

namespace detail {

template <class T>
struct member;
template <class C, class V>
struct member<V C::*> {
    using owner = C;
    using value = V;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<T, std::int32_t>)
        return Kind::Int32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return Kind::Int64;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return Kind::UInt32;
    else if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<T, SharedBytes>)
        return Kind::Bytes;
    else
        return Kind::Message;
}

template <class T>
constexpr const MessageTable* table_of() {
    if constexpr (kind_of<T>() == Kind::Message)
        return &T::wire_table;
    else
        return nullptr;
}

constexpr std::uint8_t varint_size(std::uint64_t v) {
    std::uint8_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

template <auto M>
auto& of(void* m) {
    return static_cast<typename member<decltype(M)>::owner*>(m)->*M;
}
template <auto M>
const auto& of(const void* m) {
    return static_cast<const typename member<decltype(M)>::owner*>(m)->*M;
}

template <auto M>
void* plain_slot(void* m) {
    return &of<M>(m);
}
template <auto M>
const void* plain_value(const void* m, std::size_t) {
    return &of<M>(m);
}
template <auto M>
void* optional_slot(void* m) {
    return &of<M>(m).emplace();
}
template <auto M>
std::size_t optional_count(const void* m) {
    return of<M>(m).has_value() ? 1 : 0;
}
template <auto M>
const void* optional_value(const void* m, std::size_t) {
    return &*of<M>(m);
}
template <auto M>
void* append_slot(void* m) {
    return &of<M>(m).emplace_back();
}
template <auto M>
std::size_t vector_count(const void* m) {
    return of<M>(m).size();
}
template <auto M>
const void* element_value(const void* m, std::size_t i) {
    return &of<M>(m)[i];
}
template <auto M, std::size_t I>
void* oneof_slot(void* m) {
    return &of<M>(m).template emplace<I>();
}
template <auto M, std::size_t I>
std::size_t oneof_count(const void* m) {
    return of<M>(m).index() == I ? 1 : 0;
}
template <auto M, std::size_t I>
const void* oneof_value(const void* m, std::size_t) {
    return std::get_if<I>(&of<M>(m));
}

template <class T>
constexpr Field typed(std::uint32_t number, const char* name, bool repeated, bool presence) {
    Field f;
    f.number = number;
    f.kind = kind_of<T>();
    f.repeated = repeated;
    f.presence = presence;
    f.name = name;
    f.nested = table_of<T>();
    f.tag = number << 3 | static_cast<std::uint32_t>(f.wire_type());
    f.tag_size = varint_size(f.tag);
    return f;
}

}  // namespace detail

// A field held by the member M: a value, an optional message or a repeated field.
template <auto M>
constexpr Field field(std::uint32_t number, const char* name) {
    using V = typename detail::member<decltype(M)>::value;
    if constexpr (detail::is_vector<V>::value) {
        Field f = detail::typed<typename V::value_type>(number, name, true, false);
        f.slot = &detail::append_slot<M>;
        f.count = &detail::vector_count<M>;
        f.value = &detail::element_value<M>;
        return f;
    } else if constexpr (detail::is_optional<V>::value) {
        static_assert(detail::kind_of<typename V::value_type>() == Kind::Message);
        Field f = detail::typed<typename V::value_type>(number, name, false, true);
        f.slot = &detail::optional_slot<M>;
        f.count = &detail::optional_count<M>;
        f.value = &detail::optional_value<M>;
        return f;
    } else {
        Field f = detail::typed<V>(number, name, false, false);
        f.slot = &detail::plain_slot<M>;
        f.value = &detail::plain_value<M>;
        return f;
    }
}

// Member I of the oneof held by the std::variant member M (alternative 0 is std::monostate,
// none set).
template <auto M, std::size_t I>
constexpr Field oneof_field(std::uint32_t number, const char* name) {
    using V = typename detail::member<decltype(M)>::value;
    Field f = detail::typed<std::variant_alternative_t<I, V>>(number, name, false, true);
    f.slot = &detail::oneof_slot<M, I>;
    f.count = &detail::oneof_count<M, I>;
    f.value = &detail::oneof_value<M, I>;
    return f;
}

template <class M, std::size_t N>
constexpr MessageTable make_table(const char* name, const Field (&fields)[N]) {
    MessageTable t;
    t.name = name;
    t.fields = fields;
    t.field_count = N;
    t.unknown = [](void* m) { return &static_cast<M*>(m)->unknown_fields; };
    for (auto& i : t.index) i = -1;
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].number < MessageTable::kIndexed)
            t.index[fields[i].number] = static_cast<std::int8_t>(i);
    return t;
}

}  // namespace lumavane::common::wire
