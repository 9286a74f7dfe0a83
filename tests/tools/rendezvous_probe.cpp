// Reads one encoded rendezvous envelope as hexadecimal text on standard input (white space
// between bytes is allowed) and prints the decoded message, fields by name and unknown fields
// by number, then a line "hex: " with the hexadecimal of the envelope written back; or the
// reading error (exit status 1). Input that is not hexadecimal exits with status 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "common/rendezvous_messages.hpp"
#include "support/hex.hpp"
#include "support/wire_text.hpp"

int main() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto bytes = lumavane::test::from_hex(text);
    if (!bytes) {
        std::fprintf(stderr, "input is not hexadecimal text\n");
        return 2;
    }
    auto envelope = lumavane::common::RendezvousEnvelope::parse_from_bytes(*bytes);
    if (!envelope) {
        std::printf("%s\n", envelope.error().message().c_str());
        return 1;
    }
    auto written = envelope->write_to_bytes();
    std::printf("%shex: %s\n", lumavane::test::envelope_text(*envelope).c_str(),
                lumavane::test::to_hex(*written).c_str());
    return 0;
}
