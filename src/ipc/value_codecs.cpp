#include "ipc/value_codecs.hpp"

#include <cstring>

namespace lumavane::ipc::codec {

bool read_byte_list_json(Reader& r, Bytes& out) {
    if (!r.enter()) return false;
    const char* s = r.text().data();
    const std::size_t n = r.text().size();
    // room for the elements the text up to the next "]" can hold, at about three bytes each
    if (const void* end = std::memchr(s + r.pos(), ']', n - r.pos()))
        out.reserve(static_cast<std::size_t>(static_cast<const char*>(end) - (s + r.pos())) / 3 +
                    1);
    bool first = true;
    for (;;) {
        // The common elements, taken without the general reader: no blanks, one to three
        // digits without a leading zero, a value up to 255, then "," or "]".
        std::size_t p = r.pos();
        std::uint8_t chunk[256];
        std::size_t count = 0;
        while (p + 5 <= n) {
            std::size_t q = p;
            if (!first) {
                if (s[q] != ',') break;
                ++q;
            }
            unsigned v = static_cast<unsigned char>(s[q]) - '0';
            if (v > 9) break;
            ++q;
            if (v != 0) {
                unsigned d = static_cast<unsigned char>(s[q]) - '0';
                if (d <= 9) {
                    v = v * 10 + d;
                    ++q;
                    d = static_cast<unsigned char>(s[q]) - '0';
                    if (d <= 9) {
                        v = v * 10 + d;
                        ++q;
                    }
                }
            }
            if (v > 255 || (s[q] != ',' && s[q] != ']')) break;
            chunk[count++] = static_cast<std::uint8_t>(v);
            if (count == sizeof chunk) {
                out.insert(out.end(), chunk, chunk + count);
                count = 0;
            }
            first = false;
            p = q;
        }
        out.insert(out.end(), chunk, chunk + count);
        r.advance(p - r.pos());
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
