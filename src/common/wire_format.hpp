// A table-driven codec for the Protocol Buffers wire format (proto3), as the rendezvous server
// reads and writes it. A message is a plain struct; its field table (wire_fields.hpp), declared
// once beside it, names each field's number and member, and one reader and one writer serve
// every message:
//
//   struct Point {
//       std::int32_t x = 0;
//       std::optional<Label> label;
//       wire::UnknownFields unknown_fields;
//       static const wire::MessageTable wire_table;
//   };
//   constexpr wire::Field kPointFields[] = {wire::field<&Point::x>(1, "x"),
//                                           wire::field<&Point::label>(2, "label")};
//   constinit const wire::MessageTable Point::wire_table =
//       wire::make_table<Point, kPointFields>("Point");
//
// A table is a constant, checked and ready before any code runs.
//
// Member types: std::int32_t, std::int64_t, std::uint32_t, bool, std::string, SharedBytes, a
// message, std::optional<message> (present or absent), std::vector of any of the last four
// (repeated), and std::variant<std::monostate, ...> for a oneof (oneof_field). Fields are
// written in table order, so a table lists them by number, a oneof's members last.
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
struct Field;

// The writer works in two passes over one message: the first sizes every nested message
// (keeping the sizes in the order the second pass meets them), the second writes each byte
// into one buffer of the final size.
struct SizeState {
    std::vector<std::size_t>& sizes;
};
struct EmitState {
    std::uint8_t* out;
    const std::size_t* sizes;
};
// The writer's handling of unknown fields, which every message's passes end with.
std::size_t unknown_size(const UnknownFields& fields);
void emit_unknown_fields(const UnknownFields& fields, EmitState& state);

// One field of a message table. Values are reached through small accessors made for the
// member, so the reader and writer need no code of their own per message.
struct Field {
    std::uint32_t number = 0;
    Kind kind = Kind::Int32;
    bool repeated = false;
    // Written whenever held, even at its default (an optional message, a oneof member).
    bool presence = false;
    // A oneof member: the index of its alternative in the oneof's variant; 0 otherwise.
    std::uint8_t oneof_member = 0;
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
    // The bytes the field's values take, tags included, and writing them; a oneof member's
    // operations are used only while it is the member set.
    std::size_t (*size)(const Field& f, const void* message, SizeState& state) = nullptr;
    void (*emit)(const Field& f, const void* message, EmitState& state) = nullptr;
    // A oneof member: the index of the alternative its oneof holds.
    std::size_t (*oneof_case)(const void* message) = nullptr;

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
    std::size_t unknown_offset = 0;  // of the message's `unknown_fields`
    // The writer's two passes over the message's fields (unknown fields included), made from
    // the field list at compile time.
    std::size_t (*body_size)(const void* message, SizeState& state) = nullptr;
    void (*body_emit)(const void* message, EmitState& state) = nullptr;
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
    UnknownFields& unknown_of(void* message) const {
        return *reinterpret_cast<UnknownFields*>(static_cast<char*>(message) + unknown_offset);
    }
    const UnknownFields& unknown_of(const void* message) const {
        return *reinterpret_cast<const UnknownFields*>(static_cast<const char*>(message) +
                                                       unknown_offset);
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

}  // namespace lumavane::common::wire
