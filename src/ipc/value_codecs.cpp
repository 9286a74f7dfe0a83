#include "ipc/value_codecs.hpp"

namespace lumavane::ipc::codec {

bool read_byte_list_json(Reader& r, Bytes& out) {
    if (!r.enter()) return false;
    const std::string_view text = r.text();
    bool first = true;
    for (;;) {
        int k = read::next_element(r, first);
        if (k < 0) return false;
        if (k == 0) return true;
        // The common element: one to three digits followed by a separator.
        std::size_t p = r.pos();
        unsigned v = 0;
        std::size_t q = p;
        while (q < text.size() && q - p < 4 && text[q] >= '0' && text[q] <= '9')
            v = v * 10 + static_cast<unsigned>(text[q++] - '0');
        const std::size_t len = q - p;
        if (len >= 1 && len <= 3 && v <= 255 && (len == 1 || text[p] != '0') &&
            q < text.size() && (text[q] == ',' || text[q] == ']')) {
            out.push_back(static_cast<std::uint8_t>(v));
            r.advance(len);
            continue;
        }
        std::uint8_t b = 0;
        if (!U8::json(r, b)) {
            if (read::is_value_error(r)) read::close_array_after_failure(r);
            return false;
        }
        out.push_back(b);
    }
}

bool read_byte_list_buffered(Reader& r, BufferedValue& v, Bytes& out) {
    out.reserve(v.items.size());
    for (auto& item : v.items) {
        std::uint8_t b = 0;
        if (!U8::buffered(r, item, b)) return false;
        out.push_back(b);
    }
    return true;
}

}  // namespace lumavane::ipc::codec
