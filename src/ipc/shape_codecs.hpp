// Codecs of fixed groups read by position (pairs, triples, tuple variants) and of newtypes, a
// struct carried on the wire as the one member it holds.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "ipc/value_codecs.hpp"

namespace lumavane::ipc::codec {

template <class P>
struct member_of;
template <class O, class M>
struct member_of<M O::*> {
    using owner = O;
    using value = M;
};

// The struct is read and written as its member `Member`, through `C`.
template <auto Member, class C>
struct Newtype {
    using type = typename member_of<decltype(Member)>::owner;
    using inner = C;
    static_assert(std::is_same_v<typename member_of<decltype(Member)>::value, typename C::type>);
    static bool json(Reader& r, type& out) { return C::json(r, out.*Member); }
    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        return C::buffered(r, v, out.*Member);
    }
    static void write(std::string& out, const type& v) { C::write(out, v.*Member); }
};

// Elements of a group: the I-th of a std::tuple or std::pair, or a member of a struct.
template <class C, std::size_t I>
struct Nth {
    using codec = C;
    template <class T>
    static auto& get(T& t) {
        return std::get<I>(t);
    }
};
template <class C, auto Member>
struct Mem {
    using codec = C;
    template <class T>
    static auto& get(T& t) {
        return t.*Member;
    }
};

// The expecting texts of a group: `not_array` when the value is no array, `too_short` when it
// ends early ("invalid length {K}, expected {too_short}").
template <std::size_t N>
struct TupleOfSize {
    static_assert(N < 10);
    static constexpr char text[] = {'a',
                                    ' ',
                                    't',
                                    'u',
                                    'p',
                                    'l',
                                    'e',
                                    ' ',
                                    'o',
                                    'f',
                                    ' ',
                                    's',
                                    'i',
                                    'z',
                                    'e',
                                    ' ',
                                    static_cast<char>('0' + N)};
    static constexpr std::string_view not_array{text, sizeof text};
    static constexpr std::string_view too_short = not_array;
};

// A JSON array of exactly the group's elements, in order. A surplus element is "trailing
// characters" on the JSON text and a length error on a buffered value.
template <class Shape, class T, class... Elems>
struct Tuple {
    using type = T;
    using elements = std::tuple<Elems...>;
    static constexpr std::size_t size = sizeof...(Elems);

    static bool json(Reader& r, T& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c != '[') return read::invalid_type(r, Shape::not_array);
        if (!r.enter()) return false;
        bool first = true;
        if (!json_elements(r, out, first, std::index_sequence_for<Elems...>{})) return false;
        return read::end_fixed_array(r);
    }
    static bool buffered(Reader& r, BufferedValue& v, T& out) {
        if (v.kind != Kind::List) return read::invalid_type(r, v, Shape::not_array);
        if (!buffered_elements(r, v, out, std::index_sequence_for<Elems...>{})) return false;
        if (v.items.size() > size) return read::surplus_elements(r, v.items.size(), size);
        return true;
    }
    static void write(std::string& out, const T& v) {
        out.push_back('[');
        write_elements(out, v, std::index_sequence_for<Elems...>{});
        out.push_back(']');
    }

  private:
    template <std::size_t... I>
    static bool json_elements(Reader& r, T& out, bool& first, std::index_sequence<I...>) {
        return (json_element<I, Elems>(r, out, first) && ...);
    }
    template <std::size_t I, class E>
    static bool json_element(Reader& r, T& out, bool& first) {
        int k = read::next_element(r, first);
        if (k < 0) return false;
        if (k == 0) return read::invalid_length(r, I, Shape::too_short);
        if (E::codec::json(r, E::get(out))) return true;
        if (read::is_value_error(r)) read::close_array_after_failure(r);
        return false;
    }
    template <std::size_t... I>
    static bool buffered_elements(Reader& r, BufferedValue& v, T& out, std::index_sequence<I...>) {
        return (buffered_element<I, Elems>(r, v, out) && ...);
    }
    template <std::size_t I, class E>
    static bool buffered_element(Reader& r, BufferedValue& v, T& out) {
        if (v.items.size() <= I) return read::invalid_length(r, v.items.size(), Shape::too_short);
        return E::codec::buffered(r, v.items[I], E::get(out));
    }
    template <std::size_t... I>
    static void write_elements(std::string& out, const T& v, std::index_sequence<I...>) {
        ((I ? out.push_back(',') : void(), Elems::codec::write(out, Elems::get(v))), ...);
    }
};

template <class A, class B>
using Pair =
    Tuple<TupleOfSize<2>, std::pair<typename A::type, typename B::type>, Nth<A, 0>, Nth<B, 1>>;

// Two byte strings of any length: the secret key, then the public key.
using KeyPairCodec = Tuple<TupleOfSize<2>, KeyPair, Mem<ByteVec, &KeyPair::secret_key>,
                           Mem<ByteVec, &KeyPair::public_key>>;

}  // namespace lumavane::ipc::codec
