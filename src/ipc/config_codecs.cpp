#include "ipc/config_codecs.hpp"

namespace lumavane::ipc::codec {

namespace {

// Field i read through its codec into a fresh value, stored only when it was read, so a
// rejected value leaves the default in place.
template <class Decl>
bool field_json(Reader& r, typename Decl::type& rec, std::size_t i) {
    return Fields<Decl>::visit(i, [&](const auto& f) {
        using C = typename std::decay_t<decltype(f)>::codec;
        typename C::type v{};
        if (!C::json(r, v)) return false;
        rec.*f.member = std::move(v);
        return true;
    });
}

template <class Decl>
bool field_buffered(Reader& r, BufferedValue& b, typename Decl::type& rec, std::size_t i) {
    return Fields<Decl>::visit(i, [&](const auto& f) {
        using C = typename std::decay_t<decltype(f)>::codec;
        typename C::type v{};
        if (!C::buffered(r, b, v)) return false;
        rec.*f.member = std::move(v);
        return true;
    });
}

template <class Decl>
bool fails_record(std::size_t i) {
    return Fields<Decl>::visit(i, [](const auto& f) { return (f.flags & kFailsRecord) != 0; });
}

// One member or element of a lenient record. A value of the wrong kind, range or length
// gives the field its default and reading goes on, provided the field's reader left the
// text at the end of the value or before a value it did not enter. When it stopped inside
// the value, what follows must not be read as more of the record: the record fails.
template <class Decl>
bool lenient_field(Reader& r, typename Decl::type& rec, std::size_t i, char closer) {
    const int depth = r.depth();
    if (field_json<Decl>(r, rec, i)) return true;
    if (fails_record<Decl>(i) || !read::is_value_error(r)) return false;
    if (r.depth() == depth) {
        r.clear_error();
        return true;
    }
    int c = r.peek_ws();
    if (c == ',' || c == closer) return false;  // keeps the field's own error
    r.clear_error();
    if (c == -1)
        return r.syntax(closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    return r.syntax(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

}  // namespace

template <class Decl>
bool Lenient<Decl>::json(Reader& r, type& rec) {
    using Fs = Fields<Decl>;
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c == '{') {
        // a field whose earlier value was rejected counts as met
        std::uint32_t seen = 0;
        return Fs::members_json(r, seen,
                                [&](std::size_t i) { return lenient_field<Decl>(r, rec, i, '}'); });
    }
    if (c == '[') {
        if (!r.enter()) return false;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            int k = read::next_element(r, first);
            if (k < 0) return false;
            if (k == 0) return true;  // the fields not given keep their defaults
            if (i >= Fs::count) return r.syntax("trailing characters");
            if (!lenient_field<Decl>(r, rec, i, ']')) return false;
        }
    }
    return read::invalid_type(r, Decl::expecting);
}

template <class Decl>
bool Lenient<Decl>::buffered(Reader& r, BufferedValue& v, type& rec) {
    using Fs = Fields<Decl>;
    auto field = [&](BufferedValue& b, std::size_t i) {
        if (field_buffered<Decl>(r, b, rec, i)) return true;
        if (fails_record<Decl>(i)) return false;
        r.clear_error();
        return true;
    };
    if (v.kind == Kind::Map) {
        std::uint32_t seen = 0;
        return Fs::members_buffered(r, v, seen, field);
    }
    if (v.kind == Kind::List) {
        for (std::size_t i = 0; i < v.items.size() && i < Fs::count; ++i)
            if (!field(v.items[i], i)) return false;
        if (v.items.size() > Fs::count) return read::surplus_elements(r, v.items.size(), Fs::count);
        return true;
    }
    return read::invalid_type(r, v, Decl::expecting);
}

template struct Lenient<Socks5ServerDecl>;
template struct Lenient<ConfigDecl>;
template struct Lenient<Config2Decl>;

}  // namespace lumavane::ipc::codec
