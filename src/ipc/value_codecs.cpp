#include "ipc/value_codecs.hpp"

namespace lumavane::ipc::codec {

bool read_byte_list_json(Reader& r, Bytes& out) {
    if (!r.enter()) return false;
    const char* s = r.text().data();
    const std::size_t n = r.text().size();
    bool first = true;
    for (;;) {
        // The common element: one to three digits, no blanks, then "," or "]".
        std::size_t p = r.pos();
        if (!first && p < n && s[p] == ',') ++p;
        unsigned v = 0;
        std::size_t q = p;
        while (q < n && q - p < 4 && s[q] >= '0' && s[q] <= '9')
            v = v * 10 + static_cast<unsigned>(s[q++] - '0');
        const std::size_t len = q - p;
        if (len >= 1 && len <= 3 && v <= 255 && (len == 1 || s[p] != '0') && q < n &&
            (s[q] == ',' || s[q] == ']')) {
            out.push_back(static_cast<std::uint8_t>(v));
            r.advance(q - r.pos());
            first = false;
            continue;
        }
        int k = read::next_element(r, first);
        if (k < 0) return false;
        if (k == 0) return true;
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
