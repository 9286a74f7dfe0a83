// Building the field tables of the wire codec (wire_format.hpp): a field's kind, tag and
// operations all follow from the type of the member that holds it.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/wire_format.hpp"

namespace lumavane::common::wire {

namespace detail {

// Splits a pointer-to-member type into its class and its value type. The primary template has no
// definition, so any other type fails to compile.
template <class T>
struct member;
template <class C, class V>
struct member<V C::*> {
    using owner = C;
    using value = V;
};

// These traits match the bare type only; a const or reference type counts as neither, which is why
// callers strip those first.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Matches exact types, and anything not listed falls through to Message. An unsupported member
// type such as double therefore fails to compile in table_of, where it has no wire_table.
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

// Seven bits go into each byte: 127 takes one byte, 128 takes two, and a full 64-bit value takes
// ten. Zero still takes one.
constexpr std::uint8_t varint_size(std::uint64_t v) {
    std::uint8_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The tables hold untyped pointers, and this turns one back into the member M. The cast is
// unchecked, so `m` must point to an object of the class that owns M.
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
// The index is ignored; it is there so that the signature matches element_value.
template <auto M>
const void* plain_value(const void* m, std::size_t) {
    return &of<M>(m);
}
template <auto M>
void* optional_slot(void* m) {
    // Replaces a message already held with a fresh default one, so a second call starts from
    // empty.
    return &of<M>(m).emplace();
}
template <auto M>
std::size_t optional_count(const void* m) {
    return of<M>(m).has_value() ? 1 : 0;
}
// Dereferences without a test, so it may be called only when optional_count gives 1.
template <auto M>
const void* optional_value(const void* m, std::size_t) {
    return &*of<M>(m);
}
template <auto M>
void* append_slot(void* m) {
    // The pointer is good until the vector next grows, so the element has to be filled before
    // another is appended.
    return &of<M>(m).emplace_back();
}
template <auto M>
std::size_t vector_count(const void* m) {
    return of<M>(m).size();
}
// `i` must be below vector_count, as the index is not checked.
template <auto M>
const void* element_value(const void* m, std::size_t i) {
    return &of<M>(m)[i];
}
// Setting one member destroys whichever alternative was held before, so at most one is set at a
// time.
template <auto M, std::size_t I>
void* oneof_slot(void* m) {
    return &of<M>(m).template emplace<I>();
}
// The variant's index doubles as the oneof's case: 0 means none is set, and other values match
// Field::oneof_member.
template <auto M>
std::size_t oneof_case(const void* m) {
    return of<M>(m).index();
}
template <auto M, std::size_t I>
std::size_t oneof_count(const void* m) {
    return of<M>(m).index() == I ? 1 : 0;
}
template <auto M, std::size_t I>
const void* oneof_value(const void* m, std::size_t) {
    return std::get_if<I>(&of<M>(m));
}

// ---- the writer's operations, made for each member type ----

inline void put_varint(EmitState& st, std::uint64_t v) {
    // The low seven bits go first, and the high bit marks that more follow: 300 becomes 0xAC 0x02.
    // The buffer must already have room for varint_size(v) bytes.
    while (v >= 0x80) {
        *st.out++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *st.out++ = static_cast<std::uint8_t>(v);
}

// Most values are short: a call into the library's copy would cost more than the copy.
inline void copy_bytes(EmitState& st, const void* data, std::size_t n) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    std::uint8_t* to = st.out;
    st.out += n;
    // Two fixed-size copies that overlap cover any length between the size and twice it.
    if (n >= 8 && n <= 16) {
        // For 11 bytes this copies bytes 0 to 7 and then 3 to 10; the overlap is written twice
        // with the same values.
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        // The same method with halves of four: 5 bytes are copied as 0 to 3 and 1 to 4.
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        // With a length of zero the loop does not run, so the source pointer is not read.
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

// Decides whether a plain field is left out. A message held by value does not count as default, so
// it is written even when empty.
template <class T>
bool is_default(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedBytes>)
        return v.empty();
    else if constexpr (kind_of<T>() == Kind::Message)
        return false;
    else
        return v == T{};
}

// A value's bytes after its tag.
template <class T>
std::size_t value_size(const T& v, SizeState& st) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // Sign-extended to 64 bits first, so -1 takes ten bytes. emit_value widens in the same
        // way, or the counted size would be wrong.
        return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return varint_size(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return varint_size(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedBytes>) {
        // The length prefix counts too: a string of 200 bytes takes 2 + 200 = 202.
        return varint_size(v.size()) + v.size();
    } else {
        // The slot is reserved before the nested body is measured, which puts an outer size ahead
        // of its inner ones: A holding B, followed by C, gives A, B, C. emit_value reads them in
        // that order. An index is kept instead of a reference because nested push_backs may move
        // the storage.
        const std::size_t slot = st.sizes.size();
        st.sizes.push_back(0);
        const std::size_t n = T::wire_table.body_size(&v, st);
        st.sizes[slot] = n;
        return varint_size(n) + n;
    }
}

// Mirrors value_size branch by branch; a change to one needs the same change in the other, since
// the buffer is filled by what the size pass counted.
template <class T>
void emit_value(const T& v, EmitState& st) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        put_varint(st, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        put_varint(st, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        put_varint(st, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        *st.out++ = v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedBytes>) {
        put_varint(st, v.size());
        copy_bytes(st, v.data(), v.size());
    } else {
        // Takes this message's size and steps past it before the body is written, because nested
        // messages take the sizes that follow.
        put_varint(st, *st.sizes++);
        T::wire_table.body_emit(&v, st);
    }
}

// Plain fields are left out at their default; optional messages when absent; every element of
// a repeated field is written.
template <auto M>
std::size_t field_size(const Field& f, const void* m, SizeState& st) {
    const auto& v = of<M>(m);
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (is_vector<V>::value) {
        // Each element carries its own tag: the uint32 values 1, 2 and 300 under a one-byte tag
        // take 3 + 1 + 1 + 2 = 7 bytes. An empty vector takes none.
        std::size_t total = f.tag_size * v.size();
        for (const auto& e : v) total += value_size(e, st);
        return total;
    } else if constexpr (is_optional<V>::value) {
        // An empty message that is present still costs its tag and a zero length byte, which keeps
        // it distinct from an absent one.
        return v ? f.tag_size + value_size(*v, st) : 0;
    } else {
        return is_default(v) ? 0 : f.tag_size + value_size(v, st);
    }
}

// Skips under the same conditions as field_size and visits elements in the same order; otherwise
// the recorded sizes would be matched to the wrong messages.
template <auto M>
void emit_field(const Field& f, const void* m, EmitState& st) {
    const auto& v = of<M>(m);
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (is_vector<V>::value) {
        for (const auto& e : v) {
            put_varint(st, f.tag);
            emit_value(e, st);
        }
    } else if constexpr (is_optional<V>::value) {
        if (!v) return;
        put_varint(st, f.tag);
        emit_value(*v, st);
    } else {
        if (is_default(v)) return;
        put_varint(st, f.tag);
        emit_value(v, st);
    }
}

// Called only while member I is the one set: written even at its default.
template <auto M, std::size_t I>
std::size_t oneof_size(const Field& f, const void* m, SizeState& st) {
    // The pointer is not null here because body_size calls this only for the alternative that is
    // held.
    return f.tag_size + value_size(*std::get_if<I>(&of<M>(m)), st);
}

template <auto M, std::size_t I>
void oneof_emit(const Field& f, const void* m, EmitState& st) {
    put_varint(st, f.tag);
    emit_value(*std::get_if<I>(&of<M>(m)), st);
}

// Fills in what follows from the value type alone; field and oneof_field then add the operations
// that depend on the container.
template <class T>
constexpr Field typed(std::uint32_t number, const char* name, bool repeated, bool presence) {
    Field f;
    f.number = number;
    f.kind = kind_of<T>();
    f.repeated = repeated;
    f.presence = presence;
    f.name = name;
    f.nested = table_of<T>();
    // The number sits above three bits of wire type: field 5 with wire type 2 gives 5 * 8 + 2 =
    // 42, a one-byte tag. From field 16 on the tag needs two bytes. wire_type() is asked of f, so
    // the members above are set first.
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
        f.size = &detail::field_size<M>;
        f.emit = &detail::emit_field<M>;
        f.count = &detail::vector_count<M>;
        f.value = &detail::element_value<M>;
        return f;
    } else if constexpr (detail::is_optional<V>::value) {
        // Presence is tracked for messages only, so an optional integer or string is stopped at
        // compile time.
        static_assert(detail::kind_of<typename V::value_type>() == Kind::Message);
        Field f = detail::typed<typename V::value_type>(number, name, false, true);
        f.slot = &detail::optional_slot<M>;
        f.size = &detail::field_size<M>;
        f.emit = &detail::emit_field<M>;
        f.count = &detail::optional_count<M>;
        f.value = &detail::optional_value<M>;
        return f;
    } else {
        Field f = detail::typed<V>(number, name, false, false);
        f.slot = &detail::plain_slot<M>;
        f.size = &detail::field_size<M>;
        f.emit = &detail::emit_field<M>;
        f.value = &detail::plain_value<M>;
        return f;
    }
}

// Member I of the oneof held by the std::variant member M (alternative 0 is std::monostate,
// none set).
template <auto M, std::size_t I>
constexpr Field oneof_field(std::uint32_t number, const char* name) {
    using V = typename detail::member<decltype(M)>::value;
    static_assert(I > 0 && I < 256 &&
                  std::is_same_v<std::variant_alternative_t<0, V>, std::monostate>);
    Field f = detail::typed<std::variant_alternative_t<I, V>>(number, name, false, true);
    f.oneof_member = static_cast<std::uint8_t>(I);
    // Members of the same variant get the same function pointer here, which is how make_table
    // tells one oneof from two.
    f.oneof_case = &detail::oneof_case<M>;
    f.slot = &detail::oneof_slot<M, I>;
    f.size = &detail::oneof_size<M, I>;
    f.emit = &detail::oneof_emit<M, I>;
    f.count = &detail::oneof_count<M, I>;
    f.value = &detail::oneof_value<M, I>;
    return f;
}

namespace detail {

// Gives the list's length when there is no oneof, which callers use as the sign for none. The
// bound is tested before the element is read.
template <const auto& Fields>
constexpr std::size_t first_oneof_member() {
    std::size_t i = 0;
    while (i < std::size(Fields) && Fields[i].oneof_member == 0) ++i;
    return i;
}

// The writer's passes over one message, unrolled over its field list: every field's operation
// is a constant here, so each is called directly. A oneof member is reached only while set.
template <class M, const auto& Fields, std::size_t... I>
std::size_t body_size(const void* m, SizeState& st, std::index_sequence<I...>) {
    constexpr std::size_t kOneof = first_oneof_member<Fields>();
    std::size_t chosen = 0;
    // Without a oneof, kOneof is one past the last field, so this branch must be dropped at
    // compile time to avoid indexing there.
    if constexpr (kOneof < sizeof...(I)) {
        constexpr auto which = Fields[kOneof].oneof_case;
        chosen = which(m);
    }
    std::size_t total = 0;
    // The position comes in as a type, which keeps K a constant inside the lambda and lets
    // Fields[K] and its operation be constants too.
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        constexpr const Field& f = Fields[K];
        constexpr auto size = f.size;
        // Plain fields have member 0 and pass. When no alternative is set `chosen` is 0, which
        // matches no oneof member, as those start at 1.
        if (f.oneof_member == 0 || chosen == f.oneof_member) total += size(f, m, st);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    const auto& unknown = static_cast<const M*>(m)->unknown_fields;
    if (!unknown.empty()) total += unknown_size(unknown);
    return total;
}

template <class M, const auto& Fields, std::size_t... I>
void body_emit(const void* m, EmitState& st, std::index_sequence<I...>) {
    constexpr std::size_t kOneof = first_oneof_member<Fields>();
    std::size_t chosen = 0;
    if constexpr (kOneof < sizeof...(I)) {
        constexpr auto which = Fields[kOneof].oneof_case;
        chosen = which(m);
    }
    // Goes through the fields in the same order and under the same test as body_size, so that
    // nested sizes are consumed in the order they were recorded.
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        constexpr const Field& f = Fields[K];
        constexpr auto emit = f.emit;
        if (f.oneof_member == 0 || chosen == f.oneof_member) emit(f, m, st);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    // Unknown fields are written after the known ones, whatever their numbers; body_size has
    // counted them by the same test.
    const auto& unknown = static_cast<const M*>(m)->unknown_fields;
    if (!unknown.empty()) emit_unknown_fields(unknown, st);
}

// Supplies the index sequence that body_size unrolls over, leaving a plain signature that fits the
// table's function pointer.
template <class M, const auto& Fields>
std::size_t size_of_body(const void* m, SizeState& st) {
    return body_size<M, Fields>(m, st, std::make_index_sequence<std::size(Fields)>{});
}

template <class M, const auto& Fields>
void emit_body(const void* m, EmitState& st) {
    body_emit<M, Fields>(m, st, std::make_index_sequence<std::size(Fields)>{});
}

}  // namespace detail

// The table of message M from its field list, a constant array in the order the fields are
// written. A message has at most one oneof, whose members follow all its other fields:
//
//   constexpr wire::Field kPointFields[] = {...};
//   constinit const wire::MessageTable Point::wire_table =
//       wire::make_table<Point, kPointFields>("Point");
template <class M, const auto& Fields>
constexpr MessageTable make_table(const char* name) {
    static_assert(std::is_standard_layout_v<M>, "unknown_fields is found by its offset");
    MessageTable t;
    t.name = name;
    t.fields = Fields;
    t.field_count = std::size(Fields);
    t.unknown_offset = offsetof(M, unknown_fields);
    t.body_size = &detail::size_of_body<M, Fields>;
    t.body_emit = &detail::emit_body<M, Fields>;
    // -1 marks a number without a field, since 0 is the valid position of the first one. Numbers
    // from kIndexed upwards are not entered in the index.
    for (auto& i : t.index) i = -1;
    bool in_oneof = false;
    for (std::size_t i = 0; i < std::size(Fields); ++i) {
        const Field& f = Fields[i];
        if (f.number < MessageTable::kIndexed) t.index[f.number] = static_cast<std::int8_t>(i);
        // When the table is built as a constant, reaching a throw stops compilation, so a badly
        // ordered field list does not get as far as running.
        if (in_oneof && f.oneof_member == 0) throw "a oneof's members must come last";
        // Reading Fields[i - 1] is in range because in_oneof can be true only after a first field
        // has been seen.
        if (in_oneof && f.oneof_case != Fields[i - 1].oneof_case) throw "one oneof per message";
        in_oneof = f.oneof_member != 0;
    }
    return t;
}

}  // namespace lumavane::common::wire
