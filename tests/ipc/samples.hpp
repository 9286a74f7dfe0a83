// Values generated from the codec declarations themselves: every variant of every enum, and
// every field of every record and group filled from a few edge values of its kind, so a
// variant or field added to a declaration is covered without a line in the tests.
#pragma once

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ipc/catalogue_codecs.hpp"

namespace lumavane::ipc::testing {

using namespace codec;

// False for each type, yet dependent on the template parameter, so the static_assert in Gen fires
// only when Gen is instantiated for a codec whose type has no samples, and not when the template
// is merely parsed.
template <class>
inline constexpr bool kNoSamples = false;

// Gen<C>::all(): values of C's type covering each alternative of C at every depth.
template <class C>
struct Gen {
    using T = typename C::type;
    // The choice goes by the C++ type and not by the codec, so codecs that share a type share
    // their samples. Composite codecs are handled by the specialisations below.
    static std::vector<T> all() {
        if constexpr (std::is_same_v<T, bool>) {
            return {true, false};
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return {std::numeric_limits<std::int32_t>::min(), -1, 7,
                    std::numeric_limits<std::int32_t>::max()};
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return {0, 1, std::numeric_limits<std::uint32_t>::max()};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return {std::numeric_limits<std::int64_t>::min(), 0,
                    std::numeric_limits<std::int64_t>::max()};
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return {0, 1024, std::numeric_limits<std::uint64_t>::max()};
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            return {0, 36, 65535};
        } else if constexpr (std::is_same_v<T, float>) {
            // -0.0f equals 0.0f, so a lost sign shows only when the written texts are compared.
            // 0.1f has no exact binary form, 16777216 is 2^24, where floats begin to skip odd
            // integers, and 3.4028235e38f is the largest float. A NaN would not fit here: it is
            // unequal to itself and would fail the round trip's equality check.
            return {1.5f, -0.0f, 0.1f, 1e-7f, 16777216.0f, 3.4028235e38f, -1e13f};
        } else if constexpr (std::is_same_v<T, char32_t>) {
            return {U'a', U'"', U'\u00e9', U'\U0001F600', U'\n'};
        } else if constexpr (std::is_same_v<T, std::string>) {
            return {"", "q\"\\\t\x01/\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"};
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return {Bytes{}, Bytes{0, 17, 255}};
        } else if constexpr (std::is_same_v<T, SharedBytes>) {
            return {SharedBytes(), SharedBytes(Bytes{1, 2, 3})};
        } else {
            static_assert(kNoSamples<C>, "no samples for this codec");
        }
    }
};

template <class C>
struct Gen<Opt<C>> {
    static std::vector<typename Opt<C>::type> all() {
        std::vector<typename Opt<C>::type> out{std::nullopt};
        // With auto&& the loop also accepts std::vector<bool>, whose iterators return a temporary
        // proxy that auto& could not bind to.
        for (auto&& v : Gen<C>::all()) out.emplace_back(std::move(v));
        return out;
    }
};

template <class C>
struct Gen<List<C>> {
    // Two lists: an empty one, and one that holds all the samples of the element.
    static std::vector<typename List<C>::type> all() { return {{}, Gen<C>::all()}; }
};

template <class C>
struct Gen<MapOf<C>> {
    // Takes the first and the last sample of the value, so Gen<C> must give at least one. The
    // second key holds a newline and a quote, which makes the writer escape names as well as
    // values.
    static std::vector<typename MapOf<C>::type> all() {
        auto values = Gen<C>::all();
        return {{}, {{"a", values.front()}, {"b\n\"", values.back()}}};
    }
};

template <auto M, class C>
struct Gen<Newtype<M, C>> {
    using T = typename Newtype<M, C>::type;
    static std::vector<T> all() {
        std::vector<T> out;
        for (auto&& v : Gen<C>::all()) {
            T t{};
            // M is a pointer to the wrapped member. The rest of the value keeps its default.
            t.*M = std::move(v);
            out.push_back(std::move(t));
        }
        return out;
    }
};

// Groups and records: the k-th value takes the k-th sample of every element or field, each
// list repeated as needed, so every sample of every field appears.
template <class T, class... Setters>
std::vector<T> zip(Setters... set) {
    // The longest list sets the count, so a bool beside an i32 gives four values, with true,
    // false, true, false next to the four integers, and not the eight of a full product. At least
    // one setter is needed, as std::max cannot take an empty list.
    const std::size_t n = std::max({set.size...});
    std::vector<T> out(n);
    for (std::size_t k = 0; k < n; ++k) (set(out[k], k), ...);
    return out;
}

template <class Values, class Assign>
struct Setter {
    Values values;
    Assign assign;
    std::size_t size;
    template <class T>
    void operator()(T& t, std::size_t k) const {
        // Wraps round at the end of a shorter list. The list must not be empty, or this divides by
        // zero.
        assign(t, values[k % values.size()]);
    }
};
template <class Values, class Assign>
Setter<Values, Assign> setter(Values values, Assign assign) {
    // Read before the move: the braces below initialise from left to right, so a size taken there
    // would come from a vector already moved from.
    const std::size_t n = values.size();
    return {std::move(values), assign, n};
}

template <class S, class T, class... E>
struct Gen<Tuple<S, T, E...>> {
    static std::vector<T> all() {
        return zip<T>(
            setter(Gen<typename E::codec>::all(), [](T& t, const auto& v) { E::get(t) = v; })...);
    }
};

template <class Decl>
std::vector<typename Decl::type> record_samples() {
    using T = typename Decl::type;
    // Decl::fields is a tuple of field descriptions, and apply unpacks it so that each field
    // becomes one setter, built from the samples of its own codec and writing through its member
    // pointer.
    return std::apply(
        [](const auto&... f) {
            return zip<T>(setter(Gen<typename std::decay_t<decltype(f)>::codec>::all(),
                                 [&f](T& t, const auto& v) { t.*f.member = v; })...);
        },
        Decl::fields);
}

template <class E>
struct Gen<Compiled<E>> : Gen<E> {};

template <class D>
struct Gen<Record<D>> {
    static std::vector<typename D::type> all() { return record_samples<D>(); }
};
template <class D>
struct Gen<Lenient<D>> {
    static std::vector<typename D::type> all() { return record_samples<D>(); }
};

template <class D>
struct Gen<Tagged<D>> {
    using E = Tagged<D>;
    using T = typename E::type;
    // Calls add for each variant index in turn, so the values come out in declaration order.
    static std::vector<T> all() {
        std::vector<T> out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (add<I>(out), ...);
        }
        (std::make_index_sequence<E::count>{});
        return out;
    }
    // A variant without content gives one value, any other gives one for each sample of its
    // content.
    template <std::size_t I>
    static void add(std::vector<T>& out) {
        using C = std::tuple_element_t<I, typename E::contents>;
        // built in place: a default alternative moved about trips the compiler's
        // uninitialised-value analysis
        if constexpr (E::left[I] == Left::Unit) {
            E::access::template select<I>(out.emplace_back());
        } else {
            for (auto&& s : Gen<C>::all()) E::access::template select<I>(out.emplace_back()) = s;
        }
    }
};

template <class D>
struct Gen<External<D>> {
    using T = typename D::type;
    static std::vector<T> all() {
        std::vector<T> out;
        // The variants without content come first, by their own index from 0.
        for (std::size_t i = 0; i < D::units; ++i) {
            T v{};
            D::set_unit(i, v);
            out.push_back(v);
        }
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            (add<J>(out), ...);
        }
        (std::make_index_sequence<std::tuple_size_v<typename D::newtypes>>{});
        return out;
    }
    template <std::size_t J>
    static void add(std::vector<T>& out) {
        for (auto&& s : Gen<std::tuple_element_t<J, typename D::newtypes>>::all()) {
            T v{};
            // J counts within D::newtypes and starts again at 0; it is not offset by the number of
            // unit variants.
            D::template select<J>(v) = std::move(s);
            out.push_back(std::move(v));
        }
    }
};

// Every message the generator makes: each variant of `Data` with each of its samples.
inline std::vector<Data> every_message() {
    std::vector<Data> out;
    for (auto& v : Gen<DataCodec>::all()) out.emplace_back(std::move(v));
    return out;
}

// Where a message stands among the variants: its variant's name, then the names of the
// nested variants that it carries ("FS/WriteBlock", "Keyboard/KeyDown/Return").
inline std::string variant_path(const Data& d) {
    std::string path(d.name());
    auto add = [&](std::string_view name) {
        path += '/';
        path += name;
    };
    // The names are looked up by the alternative's index, so each declaration's names must stand
    // in the same order as its alternatives.
    if (auto* m = d.get_if<msg::FS>()) add(FsDecl::names[m->value.index()]);
    if (auto* m = d.get_if<msg::Keyboard>()) {
        add(KeyboardDecl::names[m->value.index()]);
        // Among the keyboard alternatives only KeyDown gets a third part; the others end at the
        // alternative's name.
        if (auto* k = std::get_if<keyboard::KeyDown>(&m->value))
            add(InputKeyDecl::names[InputKeyDecl::index(k->key)]);
    }
    if (auto* m = d.get_if<msg::Mouse>()) {
        add(MouseDecl::names[m->value.index()]);
        if (auto* b = std::get_if<mouse::Click>(&m->value))
            add(PointerButtonDecl::names[PointerButtonDecl::index(b->button)]);
    }
    if (auto* m = d.get_if<msg::DataPortableService>()) add(PortableDecl::names[m->value.index()]);
    if (auto* m = d.get_if<msg::Whiteboard>()) add(CustomEventDecl::names[m->value.second.index()]);
    // The state is the second element of the tuple that this message carries.
    if (auto* m = d.get_if<msg::PrivacyModeState>())
        add(PrivacyStateDecl::names[PrivacyStateDecl::access::index(std::get<1>(m->value))]);
    if (auto* m = d.get_if<msg::SwitchSidesUuid>())
        add(SwitchSidesActionDecl::names[SwitchSidesActionDecl::index(m->value.action)]);
    if (auto* m = d.get_if<msg::ReadJobInitResult>())
        add(BytesResultDecl::names[m->value.result.value.index()]);
    if (auto* m = d.get_if<msg::AllFilesResult>())
        add(BytesResultDecl::names[m->value.result.value.index()]);
    return path;
}

// One message for each variant path: the one with the longest text, so it carries most.
inline std::map<std::string, Data> one_per_variant() {
    std::map<std::string, Data> out;
    for (Data& d : every_message()) {
        // A new path stores a copy of the message. For a known path try_emplace changes nothing
        // and returns the stored entry.
        auto [it, fresh] = out.try_emplace(variant_path(d), d);
        // Strictly longer, so among texts of equal length the first one generated stays.
        if (!fresh && write_data(d).size() > write_data(it->second).size()) it->second = d;
    }
    return out;
}

}  // namespace lumavane::ipc::testing
