// Enums. `Tagged` is the adjacently tagged envelope {"t": variant name, "c": content} that
// `Data` and its nested enums share: the object form with its members in either order, the
// [tag, content] array form, and the content buffered when it comes before its tag. `External`
// is the externally tagged enum: a unit variant as its name, a variant with a value as a
// one-member object {"name": value}.
//
// A `Tagged` declaration names the enum (`name`), its variants in declaration order (`names`)
// and one content codec per variant (`contents`): UnitContent for a variant without content,
// else a codec whose `type` is the variant's alternative. The left-out "c" follows from it: a
// unit variant is complete, one whose content is optional reads as absent, any other is
// "missing field `c`". `access` selects and reads the alternative of a variant; the default
// serves std::variant.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "ipc/catalogue.hpp"
#include "ipc/shape_codecs.hpp"

namespace lumavane::ipc::codec {

template <class T>
struct UnitContent {
    using type = T;
    static constexpr bool unit = true;
};

template <class C>
constexpr Left left_of() {
    if constexpr (requires { C::unit; })
        return Left::Unit;
    else if constexpr (requires { typename C::inner; })
        return is_optional_v<typename C::inner::type> ? Left::Optional : Left::Required;
    else
        return is_optional_v<typename C::type> ? Left::Optional : Left::Required;
}

template <class V>
struct VariantAccess {
    template <std::size_t I>
    static auto& select(V& v) {
        return v.template emplace<I>();
    }
    static std::size_t index(const V& v) { return v.index(); }
    template <std::size_t I>
    static const auto& get(const V& v) {
        return *std::get_if<I>(&v);
    }
};

template <class Decl>
auto access_of() {
    if constexpr (requires { typename Decl::access; })
        return typename Decl::access{};
    else
        return VariantAccess<typename Decl::type>{};
}

// {make(0), make(1), ..., make(N-1)} with each index a compile-time constant: the table of a
// function template's instances by variant index.
template <class Fn, std::size_t N, class Make>
constexpr std::array<Fn, N> table_of(Make make) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Fn, N>{make(std::integral_constant<std::size_t, I>{})...};
    }
    (std::make_index_sequence<N>{});
}

template <class Decl>
struct Tagged {
    using type = typename Decl::type;
    using decl = Decl;
    using contents = typename Decl::contents;
    using access = decltype(access_of<Decl>());
    static constexpr std::size_t count = std::tuple_size_v<contents>;
    static_assert(count == Decl::names.size());

    static constexpr std::array<Left, count> left =
        []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Left, count>{left_of<std::tuple_element_t<I, contents>>()...};
    }
    (std::make_index_sequence<count>{});

    // "adjacently tagged enum {name}"
    static const std::string& envelope() {
        static const std::string text = "adjacently tagged enum " + std::string(Decl::name);
        return text;
    }

    static bool json(Reader& r, type& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        if (c == '{') return object_json(r, out);
        if (c == '[') {
            int tag = -1;
            return read::tagged_array_head(r, Decl::names, envelope(), tag) &&
                   content_json(r, static_cast<std::size_t>(tag), out) && read::end_fixed_array(r);
        }
        return read::invalid_type(r, envelope());
    }

    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        if (v.kind == Kind::Map) return object_buffered(r, v, out);
        if (v.kind != Kind::List) return read::invalid_type(r, v, envelope());
        if (v.items.empty()) return read::invalid_length(r, 0, envelope());
        int tag = -1;
        if (!read::identifier_buffered(r, Decl::names, v.items[0], tag)) return false;
        if (v.items.size() < 2) return read::invalid_length(r, 1, envelope());
        if (!content_buffered(r, static_cast<std::size_t>(tag), v.items[1], out)) return false;
        if (v.items.size() > 2) return read::surplus_elements(r, v.items.size(), 2);
        return true;
    }

    static void write(std::string& out, const type& v) {
        const std::size_t i = access::index(v);
        write_envelope(out, i, [&](std::string& o) { write_content(o, i, v); });
    }
    // The envelope of variant i around the content `content(out)` appends (not called for a
    // unit variant): for a writer that has the content somewhere else than in a `type`.
    template <class WriteContent>
    static void write_envelope(std::string& out, std::size_t i, WriteContent&& content) {
        out += "{\"t\":\"";
        out += Decl::names[i];  // names are plain identifiers
        out.push_back('"');
        if (left[i] != Left::Unit) {
            out += ",\"c\":";
            content(out);
        }
        out.push_back('}');
    }

    // The content of variant i, from the JSON text or from a buffered value.
    static bool content_json(Reader& r, std::size_t i, type& out) {
        static constexpr auto table = table_of<bool (*)(Reader&, type&), count>(
            [](auto k) { return &content_json_at<decltype(k)::value>; });
        return table[i](r, out);
    }
    static bool content_buffered(Reader& r, std::size_t i, BufferedValue& v, type& out) {
        static constexpr auto table = table_of<bool (*)(Reader&, BufferedValue&, type&), count>(
            [](auto k) { return &content_buffered_at<decltype(k)::value>; });
        return table[i](r, v, out);
    }

  private:
    template <std::size_t I>
    static bool content_json_at(Reader& r, type& out) {
        using C = std::tuple_element_t<I, contents>;
        if constexpr (left[I] == Left::Unit) {
            if (!read::unit_json(r, Decl::name, Decl::names[I])) return false;
            access::template select<I>(out);
            return true;
        } else {
            return C::json(r, access::template select<I>(out));
        }
    }
    template <std::size_t I>
    static bool content_buffered_at(Reader& r, BufferedValue& v, type& out) {
        using C = std::tuple_element_t<I, contents>;
        if constexpr (left[I] == Left::Unit) {
            if (!read::unit_buffered(r, v, Decl::name, Decl::names[I])) return false;
            access::template select<I>(out);
            return true;
        } else {
            return C::buffered(r, v, access::template select<I>(out));
        }
    }
    template <std::size_t I>
    static void write_content_at(std::string& out, const type& v) {
        using C = std::tuple_element_t<I, contents>;
        if constexpr (left[I] != Left::Unit) C::write(out, access::template get<I>(v));
    }
    static void write_content(std::string& out, std::size_t i, const type& v) {
        static constexpr auto table = table_of<void (*)(std::string&, const type&), count>(
            [](auto k) { return &write_content_at<decltype(k)::value>; });
        table[i](out, v);
    }

    // A left-out "c": complete for a unit variant, absent for an optional content.
    static bool content_missing(Reader& r, std::size_t i, type& out) {
        static constexpr auto table = table_of<void (*)(type&), count>(
            [](auto k) { return &select_default<decltype(k)::value>; });
        if (left[i] == Left::Required) return r.value("missing field `c`");
        table[i](out);
        return true;
    }
    template <std::size_t I>
    static void select_default(type& out) {
        access::template select<I>(out);
    }

    static bool object_json(Reader& r, type& out) {
        if (!r.enter()) return false;
        bool first = true;
        int tag = -1;
        bool content = false;
        std::optional<BufferedValue> held;  // made only when the content comes first
        std::string scratch;
        for (;;) {
            std::string_view key;
            int k = read::next_key(r, first, scratch, key);
            if (k < 0) return false;
            if (k == 0) break;
            if (key == "t") {
                if (tag >= 0) return r.value("duplicate field `t`");
                if (!read::tag_json(r, Decl::names, tag)) return false;
                if (held && !content_buffered(r, static_cast<std::size_t>(tag), *held, out))
                    return false;
            } else if (key == "c") {
                if (content) return r.value("duplicate field `c`");
                content = true;
                if (tag >= 0) {
                    if (!read::colon(r) || !content_json(r, static_cast<std::size_t>(tag), out))
                        return false;
                } else {
                    // the content comes before its tag: held until the tag names its reader
                    if (!read::read_buffered_member(r, held.emplace())) return false;
                }
            } else if (!read::colon(r) || !r.skip_value()) {
                return false;
            }
        }
        if (tag < 0) return r.value("missing field `t`");
        if (!content) return content_missing(r, static_cast<std::size_t>(tag), out);
        return true;
    }

    static bool object_buffered(Reader& r, BufferedValue& v, type& out) {
        int tag = -1;
        bool content = false;
        BufferedValue* held = nullptr;
        for (std::size_t e = 0; e + 1 < v.items.size(); e += 2) {
            const std::string_view key = v.items[e].text();
            BufferedValue& value = v.items[e + 1];
            if (key == "t") {
                if (tag >= 0) return r.value("duplicate field `t`");
                if (!read::tag_buffered(r, Decl::names, value, tag)) return false;
                if (held && !content_buffered(r, static_cast<std::size_t>(tag), *held, out))
                    return false;
            } else if (key == "c") {
                if (content) return r.value("duplicate field `c`");
                content = true;
                if (tag < 0)
                    held = &value;
                else if (!content_buffered(r, static_cast<std::size_t>(tag), value, out))
                    return false;
            }
        }
        if (tag < 0) return r.value("missing field `t`");
        if (!content) return content_missing(r, static_cast<std::size_t>(tag), out);
        return true;
    }
};

// An externally tagged enum. The declaration gives its `names` in declaration order, the
// number of leading unit variants (`units`, set by `set_unit`), one codec per variant with a
// value after them (`newtypes`, whose alternatives `select`, `get` and `index` reach), and
// `identifier`, the expecting text of an object key that is not a string.
template <class Decl>
struct External {
    using type = typename Decl::type;
    using decl = Decl;
    using newtypes = typename Decl::newtypes;
    static constexpr std::size_t units = Decl::units;
    static constexpr std::size_t count = units + std::tuple_size_v<newtypes>;
    static_assert(count == Decl::names.size());

    static bool json(Reader& r, type& out) {
        int c = r.peek_ws();
        if (c == -1) return r.eof_value();
        int i = -1;
        if (c == '"') {
            if (!read::variant_name_json(r, Decl::names, i)) return false;
            return name_only(r, static_cast<std::size_t>(i), out);
        }
        if (c != '{') return r.syntax("expected value");
        if (!r.enter()) return false;
        if (!read::identifier_json(r, Decl::names, i, Decl::identifier) || !read::colon(r))
            return false;
        const std::size_t n = static_cast<std::size_t>(i);
        if (n < units) {
            if (!read::unit_value_json(r)) return false;
            Decl::set_unit(n, out);
        } else if (!newtype_json(r, n - units, out)) {
            return false;
        }
        return read::close_single_member(r);
    }

    static bool buffered(Reader& r, BufferedValue& v, type& out) {
        int i = -1;
        if (v.kind == Kind::Text) {
            if (!read::variant_index(r, Decl::names, v.text(), i)) return false;
            return name_only(r, static_cast<std::size_t>(i), out);
        }
        if (v.kind != Kind::Map) return read::invalid_type(r, v, "string or map");
        if (v.items.size() != 2)
            return r.value("invalid value: map, expected map with a single key");
        if (!read::variant_index(r, Decl::names, v.items[0].text(), i)) return false;
        const std::size_t n = static_cast<std::size_t>(i);
        if (n >= units) return newtype_buffered(r, n - units, v.items[1], out);
        if (!read::unit_value_buffered(r, v.items[1])) return false;
        Decl::set_unit(n, out);
        return true;
    }

    static void write(std::string& out, const type& v) {
        const std::size_t i = Decl::index(v);
        if (i < units) {
            out.push_back('"');
            out += Decl::names[i];
            out.push_back('"');
            return;
        }
        out += "{\"";
        out += Decl::names[i];
        out += "\":";
        write_newtype(out, i - units, v);
        out.push_back('}');
    }

  private:
    // A variant named by a plain string: only a unit variant can stand alone.
    static bool name_only(Reader& r, std::size_t i, type& out) {
        if (i >= units) return r.value("invalid type: unit variant, expected newtype variant");
        Decl::set_unit(i, out);
        return true;
    }

    template <std::size_t J>
    static bool newtype_json_at(Reader& r, type& out) {
        return std::tuple_element_t<J, newtypes>::json(r, Decl::template select<J>(out));
    }
    template <std::size_t J>
    static bool newtype_buffered_at(Reader& r, BufferedValue& v, type& out) {
        return std::tuple_element_t<J, newtypes>::buffered(r, v, Decl::template select<J>(out));
    }
    template <std::size_t J>
    static void write_newtype_at(std::string& out, const type& v) {
        std::tuple_element_t<J, newtypes>::write(out, Decl::template get<J>(v));
    }
    static constexpr std::size_t kNewtypes = std::tuple_size_v<newtypes>;
    static bool newtype_json(Reader& r, std::size_t j, type& out) {
        static constexpr auto table = table_of<bool (*)(Reader&, type&), kNewtypes>(
            [](auto k) { return &newtype_json_at<decltype(k)::value>; });
        return table[j](r, out);
    }
    static bool newtype_buffered(Reader& r, std::size_t j, BufferedValue& v, type& out) {
        static constexpr auto table = table_of<bool (*)(Reader&, BufferedValue&, type&), kNewtypes>(
            [](auto k) { return &newtype_buffered_at<decltype(k)::value>; });
        return table[j](r, v, out);
    }
    static void write_newtype(std::string& out, std::size_t j, const type& v) {
        static constexpr auto table = table_of<void (*)(std::string&, const type&), kNewtypes>(
            [](auto k) { return &write_newtype_at<decltype(k)::value>; });
        table[j](out, v);
    }
};

}  // namespace lumavane::ipc::codec
