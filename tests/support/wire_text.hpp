// A readable text form of messages of the table-driven wire codec, for test failures and the
// command-line probe: the fields a message would write, by name, then its unknown fields by
// number, one per line.
//
//   alternative: 21 NatProbeResponse
//   NatProbeResponse {
//     port: 5
//     server_list {
//       rendezvous_servers: "a"
//     }
//     #9 fixed32: 0x04030201
//   }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/rendezvous_messages.hpp"
#include "support/hex.hpp"

namespace lumavane::test {

namespace wire = common::wire;

// Puts text in quotes on a single line. A quote or backslash gets a backslash before it and
// control characters become hex, so a, quote, newline comes out as "a\"\x0a".
inline std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and be taken for
    // control characters. This way UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends one message at the given depth and calls itself for nested ones. `message` must point to
// the type that `table` describes, because each value is cast by its field's kind with no further
// check.
inline void append_message_text(std::string& out, const wire::MessageTable& table,
                                const void* message, int depth) {
    // Two spaces a level: depth 2 indents by 4.
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    for (const wire::Field& f : table.field_list()) {
        // A field that holds several values gives one line or block for each, and one that holds
        // none gives nothing.
        const std::size_t held = f.held(message);
        for (std::size_t i = 0; i < held; ++i) {
            const void* v = f.value(message, i);
            std::string text;
            switch (f.kind) {
                case wire::Kind::Int32:
                    text = std::to_string(*static_cast<const std::int32_t*>(v));
                    break;
                case wire::Kind::Int64:
                    text = std::to_string(*static_cast<const std::int64_t*>(v));
                    break;
                case wire::Kind::UInt32:
                    text = std::to_string(*static_cast<const std::uint32_t*>(v));
                    break;
                case wire::Kind::Bool:
                    text = *static_cast<const bool*>(v) ? "true" : "false";
                    break;
                case wire::Kind::String:
                    text = quoted_text(*static_cast<const std::string*>(v));
                    break;
                case wire::Kind::Bytes:
                    text = "0x" + to_hex(static_cast<const wire::SharedBytes*>(v)->span());
                    break;
                // A nested message writes its own lines and then skips the shared code below,
                // including the writes() test. An empty one that is held therefore still shows as
                // an opening and a closing line.
                case wire::Kind::Message:
                    out += pad + f.name + " {\n";
                    append_message_text(out, *f.nested, v, depth + 1);
                    out += pad + "}\n";
                    continue;
            }
            if (!wire::writes(f, v)) continue;  // what the writer leaves out is not shown
            out += pad + f.name + ": " + text + "\n";
        }
    }
    // Runs at every depth, so a nested message lists its unknown fields inside its own braces,
    // after the known ones.
    for (const wire::UnknownField* u : table.unknown_of(message).written_order()) {
        std::string value;
        switch (u->wire_type) {
            case wire::WireType::Varint:
                value = fmt::format("varint: {}", u->value);
                break;
            case wire::WireType::Fixed64:
                // Padded to the full width of the type, 16 digits for 8 bytes and 8 digits for 4,
                // so a fixed32 of 1 reads 0x00000001.
                value = fmt::format("fixed64: 0x{:016x}", u->value);
                break;
            case wire::WireType::Fixed32:
                value = fmt::format("fixed32: 0x{:08x}", u->value);
                break;
            // The wire types not named above are shown by their raw bytes.
            default:
                value = "bytes: 0x" + to_hex(u->bytes.span());
                break;
        }
        out += fmt::format("{}#{} {}\n", pad, u->number, value);
    }
}

// Number 0 means that no alternative is set. It is tested first so that the table is searched, and
// the entry found read for its name, only for a real field number.
inline std::string envelope_text(const common::RendezvousEnvelope& envelope) {
    const auto number = envelope.alternative_number();
    std::string out = number == 0
                          ? std::string("alternative: none\n")
                          : fmt::format("alternative: {} {}\n", number,
                                        common::RendezvousEnvelope::wire_table.find(number)->name);
    // The envelope is printed through its own table, so the chosen alternative appears as a nested
    // block under its field name.
    append_message_text(out, common::RendezvousEnvelope::wire_table, &envelope, 0);
    return out;
}

}  // namespace lumavane::test
