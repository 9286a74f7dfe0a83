// Records. One declaration per record lists its fields in declaration order, each with its
// JSON name, its codec and the member it fills:
//
//     struct ChatMessageDecl {
//         using type = ipc::ChatMessage;
//         using Self = type;
//         static constexpr std::string_view expecting = "struct variant Data::ChatMessage";
//         static constexpr auto fields = std::tuple{LUMAVANE_FIELD(String, text)};
//     };
//
// The declaration drives the reader of both paths, the writer (members in declaration order)
// and the order in which missing fields are reported. `Record` reads the strict form (a JSON
// object holding every field once, other members skipped); a declaration that gives
// `positional` (the expecting text of a short array) also takes an array of the fields in
// declaration order; `written_tag` puts a leading "t" member in the written form.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/value_codecs.hpp"

namespace lumavane::ipc::codec {

enum FieldFlag : unsigned {
    kOmitWhenEmpty = 1,  // not written while empty
    kFailsRecord = 2,    // in a lenient record, a rejected value fails the record
};

template <class C, class T, class M>
struct Field {
    using codec = C;
    std::string_view name;
    M T::*member;
    unsigned flags = 0;
};

template <class C, class T, class M>
constexpr Field<C, T, M> field(std::string_view name, M T::*member, unsigned flags = 0) {
    static_assert(std::is_same_v<typename C::type, M>, "the codec reads another type");
    return {name, member, flags};
}

// A field whose JSON name is its member's name; used inside a declaration that names `Self`.
#define LUMAVANE_FIELD(Codec, member, ...) \
    ::lumavane::ipc::codec::field<Codec>(#member, &Self::member __VA_OPT__(, ) __VA_ARGS__)

// What the reader and the writer take from a declaration's field list.
template <class Decl>
struct Fields {
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Decl::fields)>>;
    static_assert(count > 0 && count <= 32);
    static constexpr std::uint32_t all = count == 32 ? ~0u : (1u << count) - 1;

    static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::get<I>(Decl::fields).name...};
    }
    (std::make_index_sequence<count>{});

    // The index of the field named `key`, or -1. The search starts at `hint`, the field after
    // the one found last, so members in declaration order match at the first comparison.
    static int find(std::string_view key, std::size_t& hint) {
        for (std::size_t n = 0, i = hint; n < count; ++n, i = i + 1 == count ? 0 : i + 1) {
            if (names[i] == key) {
                hint = i + 1 == count ? 0 : i + 1;
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // f(field i).
    template <class F>
    static bool visit(std::size_t i, F&& f) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = false;
            (void)((i == I && (ok = f(std::get<I>(Decl::fields)), true)) || ...);
            return ok;
        }
        (std::make_index_sequence<count>{});
    }

    // The field i of `rec` read from the JSON text or from a buffered value.
    template <class T>
    static bool json(Reader& r, T& rec, std::size_t i) {
        return visit(i, [&](const auto& f) {
            return std::decay_t<decltype(f)>::codec::json(r, rec.*f.member);
        });
    }
    template <class T>
    static bool buffered(Reader& r, BufferedValue& v, T& rec, std::size_t i) {
        return visit(i, [&](const auto& f) {
            return std::decay_t<decltype(f)>::codec::buffered(r, v, rec.*f.member);
        });
    }

    // The members of an object, its "{" under the reader: a member of another name is
    // skipped with its value, a field met twice fails as its name is read, and `field(i)`
    // reads the value of field i after its colon. `seen` gets the bit of each field met.
    template <class ReadField>
    static bool members_json(Reader& r, std::uint32_t& seen, ReadField&& field) {
        if (!r.enter()) return false;
        bool first = true;
        std::size_t hint = 0;
        std::string scratch;
        for (;;) {
            std::string_view key;
            int k = read::next_key(r, first, scratch, key);
            if (k < 0) return false;
            if (k == 0) return true;
            int i = find(key, hint);
            if (i < 0) {
                if (!read::colon(r) || !r.skip_value()) return false;
                continue;
            }
            const std::uint32_t bit = 1u << i;
            if (seen & bit) return read::duplicate_field(r, names[i]);
            seen |= bit;
            if (!read::colon(r) || !field(static_cast<std::size_t>(i))) return false;
        }
    }
    // The same over the entries of a buffered map; `field(value, i)` reads one.
    template <class ReadField>
    static bool members_buffered(Reader& r, BufferedValue& v, std::uint32_t& seen,
                                 ReadField&& field) {
        std::size_t hint = 0;
        for (std::size_t e = 0; e + 1 < v.items.size(); e += 2) {
            int i = find(v.items[e].text(), hint);
            if (i < 0) continue;
            const std::uint32_t bit = 1u << i;
            if (seen & bit) return read::duplicate_field(r, names[i]);
            seen |= bit;
            if (!field(v.items[e + 1], static_cast<std::size_t>(i))) return false;
        }
        return true;
    }

    // "missing field" for the first field, in declaration order, whose bit is not in `seen`.
    static bool complete(Reader& r, std::uint32_t seen) {
        if (seen == all) return true;
        return read::missing_field(r, names[static_cast<std::size_t>(std::countr_zero(~seen))]);
    }
};

template <class T>
concept HasEmpty = requires(const T& t) {
    t.empty();
};

// The written form: every field in declaration order (a kOmitWhenEmpty one only when it is
// not empty), after the declaration's `written_tag` if it has one.
template <class Decl, class T>
void write_record(std::string& out, const T& v) {
    json::Members m;
    out.push_back('{');
    if constexpr (requires { Decl::written_tag; })
        json::write_string_field(out, m, "t", Decl::written_tag);
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& value = v.*fd.member;
                if constexpr (HasEmpty<std::decay_t<decltype(value)>>)
                    if ((fd.flags & kOmitWhenEmpty) && value.empty()) return;
                json::write_key(out, m, fd.name);
                std::decay_t<decltype(fd)>::codec::write(out, value);
            };
            (one(f), ...);
        },
        Decl::fields);
    out.push_back('}');
}

template <class Decl>
struct Record {
    using type = typename Decl::type;
    using decl = Decl;
    using F = Fields<Decl>;
    static constexpr bool positional = requires { Decl::positional; };

    static bool json(Reader& r, type& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c == '{') return object_json(r, out);
        if constexpr (positional)
            if (c == '[') return array_json(r, out);
        return read::invalid_type(r, Decl::expecting);
    }

    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        if (v.kind == Kind::Map) {
            std::uint32_t seen = 0;
            return F::members_buffered(r, v, seen,
                                       [&](BufferedValue& b, std::size_t i) {
                                           return F::buffered(r, b, out, i);
                                       }) &&
                   F::complete(r, seen);
        }
        if constexpr (positional) {
            if (v.kind == Kind::List) {
                const std::size_t n = v.items.size();
                for (std::size_t i = 0; i < n && i < F::count; ++i)
                    if (!F::buffered(r, v.items[i], out, i)) return false;
                if (n < F::count) return read::invalid_length(r, n, Decl::positional);
                if (n > F::count) return read::surplus_elements(r, n, F::count);
                return true;
            }
        }
        return read::invalid_type(r, v, Decl::expecting);
    }

    static void write(std::string& out, const type& v) { write_record<Decl>(out, v); }

  private:
    // every field once, in any order; the first one missing is named at the closing brace
    static bool object_json(Reader& r, type& out) {
        std::uint32_t seen = 0;
        return F::members_json(r, seen, [&](std::size_t i) { return F::json(r, out, i); }) &&
               F::complete(r, seen);
    }

    static bool array_json(Reader& r, type& out) {
        if (!r.enter()) return false;
        bool first = true;
        for (std::size_t i = 0; i < F::count; ++i) {
            int k = read::next_element(r, first);
            if (k < 0) return false;
            if (k == 0) return read::invalid_length(r, i, Decl::positional);
            if (!F::json(r, out, i)) return false;
        }
        return read::end_fixed_array(r);
    }
};

}  // namespace lumavane::ipc::codec
