// Writer to reader over every variant and sub-variant of the catalogue. The values are
// generated from the codec declarations themselves: every variant of every enum, and every
// field of every record and group filled from a few edge values of its kind, so a variant or
// field added to a declaration is covered without a line here.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/catalogue_codecs.hpp"

namespace lumavane::ipc {
namespace {

using namespace codec;

template <class>
inline constexpr bool kNoSamples = false;

// Gen<C>::all(): values of C's type covering each alternative of C at every depth.
template <class C>
struct Gen {
    using T = typename C::type;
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
        for (auto&& v : Gen<C>::all()) out.emplace_back(std::move(v));
        return out;
    }
};

template <class C>
struct Gen<List<C>> {
    static std::vector<typename List<C>::type> all() { return {{}, Gen<C>::all()}; }
};

template <class C>
struct Gen<MapOf<C>> {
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
        assign(t, values[k % values.size()]);
    }
};
template <class Values, class Assign>
Setter<Values, Assign> setter(Values values, Assign assign) {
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
    return std::apply(
        [](const auto&... f) {
            return zip<T>(setter(Gen<typename std::decay_t<decltype(f)>::codec>::all(),
                                 [&f](T& t, const auto& v) { t.*f.member = v; })...);
        },
        Decl::fields);
}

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
    static std::vector<T> all() {
        std::vector<T> out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (add<I>(out), ...);
        }
        (std::make_index_sequence<E::count>{});
        return out;
    }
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
            D::template select<J>(v) = std::move(s);
            out.push_back(std::move(v));
        }
    }
};

std::vector<Data> every_message() {
    std::vector<Data> out;
    for (auto& v : Gen<DataCodec>::all()) out.emplace_back(std::move(v));
    return out;
}

TEST(RoundTripTest, EveryVariantAndSubVariantReadsBackEqualInEveryForm) {
    const auto messages = every_message();
    std::set<std::size_t> kinds;
    for (const Data& d : messages) {
        kinds.insert(d.index());
        const std::string text = write_data(d);
        auto back = read_data(text);
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back, d) << text;
        EXPECT_EQ(write_data(*back), text);

        // the payload before its tag, at the top level only
        const std::string head = "{\"t\":\"" + std::string(d.name()) + "\"";
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
        if (text.size() > head.size() + 1) {
            const std::string c = text.substr(head.size() + 5, text.size() - head.size() - 6);
            auto swapped = read_data("{\"c\":" + c + ",\"t\":\"" + std::string(d.name()) + "\"}");
            ASSERT_TRUE(swapped) << text << ": " << swapped.error().to_string();
            EXPECT_EQ(*swapped, d) << text;
            auto array = read_data("[\"" + std::string(d.name()) + "\"," + c + "]");
            ASSERT_TRUE(array) << text << ": " << array.error().to_string();
            EXPECT_EQ(*array, d) << text;
        }

        // every object's members in name order: each "c" before its "t" at every depth, so
        // every nested payload is read from its buffered value
        const std::string sorted = nlohmann::json::parse(text).dump();
        auto deep = read_data(sorted);
        ASSERT_TRUE(deep) << sorted << ": " << deep.error().to_string();
        EXPECT_EQ(*deep, d) << sorted;
    }
    EXPECT_EQ(kinds.size(), kDataVariantCount);
    EXPECT_GT(messages.size(), 600u);
}

TEST(RoundTripTest, GeneratedValuesReachEverySubVariant) {
    std::set<std::size_t> fs, keys, mouse, portable, events;
    for (const Data& d : every_message()) {
        if (auto* m = d.get_if<msg::FS>()) fs.insert(m->value.index());
        if (auto* m = d.get_if<msg::Keyboard>())
            std::visit(
                [&](const auto& k) {
                    if constexpr (requires { k.key; }) keys.insert(InputKeyDecl::index(k.key));
                },
                m->value);
        if (auto* m = d.get_if<msg::Mouse>()) mouse.insert(m->value.index());
        if (auto* m = d.get_if<msg::DataPortableService>()) portable.insert(m->value.index());
        if (auto* m = d.get_if<msg::Whiteboard>()) events.insert(m->value.second.index());
    }
    EXPECT_EQ(fs.size(), 18u);
    EXPECT_EQ(keys.size(), 82u);
    EXPECT_EQ(mouse.size(), 8u);
    EXPECT_EQ(portable.size(), 11u);
    EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace lumavane::ipc
