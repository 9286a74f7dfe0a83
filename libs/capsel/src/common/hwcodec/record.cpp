/*
 * Converts the codec record between JSON text and HwCodecConfig, and renders it for the log.
 * Parser is a recursive descent over the shared reader: record picks the object or array form,
 * infos and info descend into the codec lists, and the generic object and array loops handle the
 * punctuation while callbacks consume the values. The writers go the other way, one indented and
 * one compact, with the same members in the same order. Both directions share the two name tables,
 * which are indexed by enumerator value.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "capsel/hwcodec.hpp"
#include "zel_common/json/reader.hpp"
#include "zel_common/json/writer.hpp"

namespace capsel {
namespace {

using zel_common::make_error;
namespace json = zel_common::json;

// The order must match CodecFormat, since a position is cast to the enumerator and back: "VP9" is
// at index 3 and CodecFormat::VP9 has value 3. Reordering only one of them would silently swap
// formats.
constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
// Tied to the order of HwDeviceType in the same way, so a new device type needs its name at the
// same position here.
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

// Strict reading over the shared tokenizer: every helper returns false at the first fault,
// with the reason in `error`.
class Parser {
  public:
    explicit Parser(std::string_view text) : r_(text) {}

    // No member is required at this level: whatever the text leaves out keeps its default in
    // `out`. Both {} and [] therefore give signature 0 and two empty lists. On failure `out` may
    // be partly filled, and the caller must discard it.
    bool record(HwCodecConfig& out) {
        int c = r_.peek_ws();
        if (c == '{') {
            bool seen[3] = {};
            return object([&](std::string_view key) {
                static constexpr std::string_view keys[] = {"signature", "ram_encode",
                                                            "ram_decode"};
                for (int i = 0; i < 3; ++i)
                    if (key == keys[i]) {
                        // Checked before the value is read, so a repeated list is refused and not
                        // appended to the first one.
                        if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
                        seen[i] = true;
                        return i == 0 ? unsigned64(out.signature)
                                      : infos(i == 1 ? out.ram_encode : out.ram_decode);
                    }
                // An unknown member is read past, which leaves the reader at the comma or brace
                // that object expects next.
                return skip();
            });
        }
        if (c == '[') {
            int n = 0;
            return array([&] {
                // The position selects the field. [7] sets the signature to 7 and leaves the lists
                // empty, while a fourth element fails whatever it holds.
                switch (n++) {
                    case 0:
                        return unsigned64(out.signature);
                    case 1:
                        return infos(out.ram_encode);
                    case 2:
                        return infos(out.ram_decode);
                    default:
                        return fail("invalid length, expected at most 3 elements");
                }
            });
        }
        return fail("expected a struct HwCodecConfig");
    }

    // Called after record, because record stops right behind its closing bracket. Trailing
    // whitespace is accepted; anything else before the end of input, which peek_ws reports as -1,
    // is an error.
    bool finish() {
        if (r_.peek_ws() != -1) return fail("trailing characters");
        return true;
    }

    std::string error;

  private:
    // Keeps the first message, so the innermost cause survives when outer code fails as well. It
    // returns false in every case, which lets callers write `return fail(...)` or `x ||
    // fail(...)`.
    bool fail(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }
    bool reader_failed() { return fail(r_.error().message); }

    // Reads members until the closing brace. The callback gets the name with the reader just
    // behind the colon and must consume exactly one value. A trailing comma is refused, because
    // after a comma the loop demands another quoted name. Error paths skip leave(), so the parser
    // must not be used further once a call has failed.
    template <class Member>
    bool object(Member member) {
        if (!r_.enter()) return reader_failed();
        if (r_.peek_ws() == '}') {
            r_.bump();
            r_.leave();
            return true;
        }
        for (;;) {
            if (r_.peek_ws() != '"') return fail("expected a member name");
            std::string scratch;
            std::string_view key;
            if (!r_.read_string(scratch, key)) return reader_failed();
            std::string owned(key);
            if (r_.peek_ws() != ':') return fail("expected `:`");
            r_.bump();
            if (!member(owned)) return false;
            int c = r_.peek_ws();
            r_.bump();
            if (c == '}') break;
            if (c != ',') return fail("expected `,` or `}`");
        }
        r_.leave();
        return true;
    }

    // The counterpart of object for sequences: the callback consumes one element and keeps its own
    // count if position matters. An empty array never calls it. After a trailing comma the
    // callback meets the closing bracket and fails, so [1,] is refused.
    template <class Element>
    bool array(Element element) {
        if (!r_.enter()) return reader_failed();
        if (r_.peek_ws() == ']') {
            r_.bump();
            r_.leave();
            return true;
        }
        for (;;) {
            if (!element()) return false;
            int c = r_.peek_ws();
            r_.bump();
            if (c == ']') break;
            if (c != ',') return fail("expected `,` or `]`");
        }
        r_.leave();
        return true;
    }

    bool skip() {
        // Checked first so that text ending right after a colon gets its own message.
        if (r_.peek_ws() == -1) return fail("EOF while parsing a value");
        return r_.skip_value() || reader_failed();
    }

    bool number(json::Number& n) {
        int c = r_.peek_ws();
        // The first character decides, so a string, null or a list is reported as a wrong type
        // before the reader tries to read a number.
        if (c != '-' && (c < '0' || c > '9')) return fail("expected an integer");
        return r_.read_number(n) || reader_failed();
    }

    bool unsigned64(std::uint64_t& out) {
        json::Number n;
        if (!number(n)) return false;
        // The reader sorts numbers by kind, so a negative value such as -1 is refused here and
        // never wraps to a large signature.
        if (n.kind != json::Number::Kind::Unsigned) return fail("expected u64");
        out = n.u;
        return true;
    }

    // Both integer kinds are accepted and each is range checked before the cast: 2147483647
    // passes, 2147483648 fails, and -2147483648 is the lowest value allowed.
    bool int32(std::int32_t& out) {
        json::Number n;
        if (!number(n)) return false;
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        // The limit is converted to unsigned, not the value to signed, so that numbers above the
        // signed 64-bit range compare correctly.
        if (n.kind == json::Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(hi))
            out = static_cast<std::int32_t>(n.u);
        else if (n.kind == json::Number::Kind::Signed && n.i >= lo && n.i <= hi)
            out = static_cast<std::int32_t>(n.i);
        else
            return fail("expected i32");
        return true;
    }

    bool string(std::string& out) {
        if (r_.peek_ws() != '"') return fail("expected a string");
        std::string scratch;
        std::string_view v;
        if (!r_.read_string(scratch, v)) return reader_failed();
        // Copied out because the view may point into `scratch`, which ends with this call.
        out.assign(v);
        return true;
    }

    // A variant name as a string, or {"Name": null}.
    template <std::size_t N>
    bool variant(const std::array<std::string_view, N>& names, std::size_t& out) {
        // Gives the index of the name in the table, which format and device cast to their
        // enumerator. The comparison is exact, so "h264" does not match "H264".
        auto lookup = [&](std::string_view name) {
            for (std::size_t i = 0; i < N; ++i)
                if (names[i] == name) {
                    out = i;
                    return true;
                }
            return fail(fmt::format("unknown variant `{}`", name));
        };
        int c = r_.peek_ws();
        if (c == '"') {
            std::string name;
            return string(name) && lookup(name);
        }
        if (c != '{') return fail("expected a variant name");
        int members = 0;
        return object([&](std::string_view name) {
                   // The count rises before the name is looked up, so a second member is reported
                   // as one too many even if its name is known. For {"VP8": null} the count ends
                   // at 1 and the index is 2.
                   if (members++ > 0) return fail("expected exactly one variant");
                   if (!lookup(name)) return false;
                   // Tested ahead of read_literal so that a payload such as {"VP8": 1} is named as
                   // a wrong variant kind and not as a bad literal.
                   if (r_.peek_ws() != 'n') return fail("expected unit variant");
                   return r_.read_literal("null") || reader_failed();
               }) &&
               (members == 1 || fail("expected exactly one variant"));
    }

    bool format(CodecFormat& out) {
        std::size_t i = 0;
        if (!variant(kFormatNames, i)) return false;
        out = static_cast<CodecFormat>(i);
        return true;
    }
    bool device(HwDeviceType& out) {
        std::size_t i = 0;
        if (!variant(kDeviceNames, i)) return false;
        out = static_cast<HwDeviceType>(i);
        return true;
    }

    // Unlike record, a codec must be complete: all four fields in the object form, exactly four
    // elements in the array form. mc_name is not among the keys, so in an object it is skipped as
    // unknown and stays unset.
    bool info(CodecInfo& out) {
        int c = r_.peek_ws();
        if (c == '{') {
            bool seen[4] = {};
            static constexpr std::string_view keys[] = {"name", "format", "priority", "hwdevice"};
            bool ok = object([&](std::string_view key) {
                for (int i = 0; i < 4; ++i)
                    if (key == keys[i]) {
                        if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
                        seen[i] = true;
                        switch (i) {
                            case 0:
                                return string(out.name);
                            case 1:
                                return format(out.format);
                            case 2:
                                return int32(out.priority);
                            default:
                                return device(out.hwdevice);
                        }
                    }
                return skip();
            });
            if (!ok) return false;
            // Runs after the whole object was read, since members may come in any order. The first
            // absent one in the order of `keys` is the one reported.
            for (int i = 0; i < 4; ++i)
                if (!seen[i]) return fail(fmt::format("missing field `{}`", keys[i]));
            return true;
        }
        if (c == '[') {
            int n = 0;
            bool ok = array([&] {
                switch (n++) {
                    case 0:
                        return string(out.name);
                    case 1:
                        return format(out.format);
                    case 2:
                        return int32(out.priority);
                    case 3:
                        return device(out.hwdevice);
                    default:
                        return fail("invalid length, expected 4 elements");
                }
            });
            // `n` counts the elements begun. A fifth fails inside the callback, but a short list
            // such as ["a", "H264", 0] ends normally with n at 3 and is caught only here.
            return ok && (n == 4 || fail("invalid length, expected 4 elements"));
        }
        return fail("expected a struct CodecInfo");
    }

    // Appends to `out`, so the list must start empty. A codec is added only after it was read in
    // full, and one bad codec fails the whole record.
    bool infos(std::vector<CodecInfo>& out) {
        if (r_.peek_ws() != '[') return fail("expected a sequence");
        return array([&] {
            CodecInfo i;
            if (!info(i)) return false;
            out.push_back(std::move(i));
            return true;
        });
    }

    json::Reader r_;
};

// Two spaces a level, so level 3 gives six.
void indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// One member holding a list of codecs, at nesting level 1.
void write_codec_infos_pretty(std::string& out, std::string_view key,
                              const std::vector<CodecInfo>& infos) {
    // Ends right after the closing bracket, with neither comma nor newline, because only the
    // caller knows whether another member follows. An empty list stays on one line as [].
    indent(out, 1);
    json::write_json_string(out, key);
    out += ": ";
    if (infos.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const auto& c = infos[i];
        indent(out, 2);
        out += "{\n";
        // One member of the codec object at level 3; the last one ends without a comma.
        auto member = [&out](std::string_view name, auto write_value, bool last) {
            indent(out, 3);
            json::write_json_string(out, name);
            out += ": ";
            write_value();
            out += last ? "\n" : ",\n";
        };
        member(
            "name", [&] { json::write_json_string(out, c.name); }, false);
        member(
            "format", [&] { json::write_json_string(out, codec_format_name(c.format)); }, false);
        member(
            "priority", [&] { json::write_i64(out, c.priority); }, false);
        member(
            "hwdevice", [&] { json::write_json_string(out, hwdevice_type_name(c.hwdevice)); },
            true);
        indent(out, 2);
        // The last codec takes no comma, as JSON allows none before the closing bracket.
        out += i + 1 < infos.size() ? "},\n" : "}\n";
    }
    indent(out, 1);
    out += "]";
}

void write_codec_infos_compact(std::string& out, const std::vector<CodecInfo>& infos) {
    out.push_back('[');
    // Each nesting level needs its own Members: `list` separates the codecs, and a fresh `m` for
    // each codec separates its fields. Sharing one would misplace the commas.
    json::Members list;
    for (const auto& c : infos) {
        list.next(out);
        out.push_back('{');
        json::Members m;
        json::write_string_field(out, m, "name", c.name);
        json::write_string_field(out, m, "format", codec_format_name(c.format));
        json::write_i32_field(out, m, "priority", c.priority);
        json::write_string_field(out, m, "hwdevice", hwdevice_type_name(c.hwdevice));
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) {
    // at() throws std::out_of_range for a value cast from outside the enumeration, where plain
    // indexing would read past the table.
    return kFormatNames.at(static_cast<std::size_t>(format));
}

std::string_view hwdevice_type_name(HwDeviceType type) {
    return kDeviceNames.at(static_cast<std::size_t>(type));
}

zel_common::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text) {
    Parser p(text);
    HwCodecConfig config;
    // The short circuit matters: finish runs only once the record was read, so `error` holds the
    // real cause and not a complaint about leftover text. A half-filled `config` is dropped here.
    if (!p.record(config) || !p.finish()) return make_error(p.error);
    return config;
}

// Parsing this text gives an equal record as long as no codec has mc_name set, since that field is
// left out. There is no newline after the last brace.
std::string hwcodec_config_pretty(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    out += "{\n";
    indent(out, 1);
    out += "\"signature\": ";
    json::write_u64(out, config.signature);
    out += ",\n";
    write_codec_infos_pretty(out, "ram_encode", config.ram_encode);
    out += ",\n";
    write_codec_infos_pretty(out, "ram_decode", config.ram_decode);
    out += "\n}";
    return out;
}

zel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    out.push_back('{');
    json::Members m;
    json::write_u64_field(out, m, "signature", config.signature);
    json::write_key(out, m, "ram_encode");
    write_codec_infos_compact(out, config.ram_encode);
    json::write_key(out, m, "ram_decode");
    write_codec_infos_compact(out, config.ram_decode);
    out.push_back('}');
    return out;
}

// For logs, not for parsing. The {:?} form quotes and escapes the strings, so a name with a line
// break stays on one line, and doubled braces print as single ones.
std::string describe_hwcodec_config(const HwCodecConfig& config) {
    auto list = [](const std::vector<CodecInfo>& infos) {
        std::string out = "[";
        for (std::size_t i = 0; i < infos.size(); ++i) {
            const auto& c = infos[i];
            if (i) out += ", ";
            out += fmt::format(
                "CodecInfo {{ name: {:?}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                c.name, c.mc_name ? fmt::format("Some({:?})", *c.mc_name) : "None",
                codec_format_name(c.format), c.priority, hwdevice_type_name(c.hwdevice));
        }
        return out + "]";
    };
    return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}",
                       config.signature, list(config.ram_encode), list(config.ram_decode));
}

// Copies element by element in order, mc_name included, so the result shares no storage with the
// source.
std::vector<CodecInfo> clone_codec_infos(const std::vector<CodecInfo>& infos) {
    return std::vector<CodecInfo>(infos.begin(), infos.end());
}

}  // namespace capsel
